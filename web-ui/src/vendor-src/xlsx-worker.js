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

function sheetOf(name) {
  const sheet = book.Sheets[name];
  if (!sheet) throw new Error('hoja desconocida');
  return sheet;
}

// The rows `first` to `last` (from 0, in the sheet's grid) a page of a sheet shows from its `from`th row with
// cells, and whether rows follow them; null for a sheet without cells.
function span(sheet, from) {
  const extent = sheet['!fullref'] || sheet['!ref'];
  if (!extent) return null;
  const range = XLSX.utils.decode_range(extent);
  const first = range.s.r + from;
  const last = Math.min(range.e.r, first + limits.rows - 1);
  return { range, first, last, more: last < range.e.r };
}

// The page from a partial reading, or null when it needs the whole workbook. A partial reading holds rows 1 to
// `readRows` of each sheet's grid, wherever its cells begin, and keeps the sheet's whole extent in "!fullref"
// when it knows it (its "!ref" then covers only what was read; a sheet without a dimension record has no
// "!fullref", and its "!ref" ending at the last row read says only that the sheet may go on). A first page ends
// with the rows the reading holds; any other page that goes past them, and a sheet that shows no cells (they
// may all lie further down), need the whole workbook.
function partialPage(sheet, from) {
  const held = readRows - 1;
  const page = span(sheet, from);
  if (!page) return null;
  const goesOn = sheet['!fullref'] ? page.range.e.r > held : page.range.e.r >= held;
  if (!goesOn || page.first + limits.rows - 1 <= held) return { ...page, more: page.more || goesOn };
  if (from === 0 && page.first <= held) return { ...page, last: held, more: true };
  return null;
}

// Rows from `from` on of a sheet (counted from its first row with cells), as cell texts.
function rowsOf(name, from) {
  let sheet = sheetOf(name);
  let page = whole ? span(sheet, from) : partialPage(sheet, from);
  if (!whole && !page) {
    book = read(0);
    whole = true;
    sheet = sheetOf(name);
    page = span(sheet, from);
  }
  if (!page) return { rows: [], more: false };
  const { range, first, last } = page;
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
  return { rows, more: page.more };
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
