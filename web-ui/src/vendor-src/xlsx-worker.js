// The workbook reader's worker (appended to the SheetJS build and the page's ZIP directory reader). It holds one
// workbook and answers its sheet names and pages of a sheet's rows as cell texts; it has no page, no document and
// no access to the shell. Every answer repeats the number of the request it answers.
//   open  {bytes, limits: {rows, cols, cellChars}, zipLimits}  -> {names, rows, more}: the first sheet's first rows
//   rows  {name, from}                                          -> {rows, more}: rows from `from` on
// A package whose ZIP directory announces more than zipLimits is refused before anything is inflated. The first
// reading stops after the rows the first answers need; a request for rows beyond them reads the whole workbook
// once.
'use strict';
let bytes = null;
let book = null;
let whole = false;
let limits = null;
let readRows = 0;

function read(rowsWanted) {
  const opts = { type: 'array', cellHTML: false, cellFormula: false, cellStyles: false };
  if (rowsWanted) opts.sheetRows = rowsWanted;
  return XLSX.read(bytes, opts);
}

// Rows from `from` on of a sheet. A partial reading holds `readRows` rows from the top of each sheet: when it was
// cut there, the sheet may go on; rows beyond it need the whole workbook.
function rowsOf(name, from) {
  let sheet = book.Sheets[name];
  if (!sheet) throw new Error('hoja desconocida');
  if (!whole && from + limits.rows >= readRows) {
    book = read(0);
    whole = true;
    sheet = book.Sheets[name];
    if (!sheet) throw new Error('hoja desconocida');
  }
  if (!sheet['!ref']) return { rows: [], more: false };
  const range = XLSX.utils.decode_range(sheet['!ref']);
  const first = range.s.r + from;
  const last = Math.min(range.e.r, first + limits.rows - 1);
  const lastCol = Math.min(range.e.c, range.s.c + limits.cols - 1);
  const rows = [];
  for (let r = first; r <= last; r++) {
    const row = [];
    for (let c = range.s.c; c <= lastCol; c++) {
      const cell = sheet[XLSX.utils.encode_cell({ r, c })];
      let text = cell ? String(XLSX.utils.format_cell(cell)) : '';
      if (text.length > limits.cellChars) text = text.slice(0, limits.cellChars) + '…';
      row.push(text);
    }
    rows.push(row);
  }
  const cut = !whole && range.e.r >= readRows - 1;
  return { rows, more: last < range.e.r || cut };
}

self.onmessage = (ev) => {
  const msg = ev.data || {};
  try {
    if (msg.op === 'open') {
      bytes = new Uint8Array(msg.bytes);
      limits = msg.limits;
      if (isZip(bytes)) checkZipLimits(bytes, msg.zipLimits, 'el libro');
      readRows = limits.rows + 1;
      book = read(readRows);
      whole = false;
      const names = book.SheetNames || [];
      if (!names.length) throw new Error('el libro no tiene hojas');
      self.postMessage(Object.assign({ id: msg.id, names }, rowsOf(names[0], 0)));
    } else if (msg.op === 'rows') {
      if (!book) throw new Error('libro cerrado');
      self.postMessage(Object.assign({ id: msg.id }, rowsOf(msg.name, msg.from)));
    }
  } catch (e) {
    self.postMessage({ id: msg.id, error: String(e && e.message !== undefined ? e.message : e) });
  }
};
