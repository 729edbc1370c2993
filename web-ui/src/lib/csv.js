// CSV reading for the preview table: the delimiter guessed from the first line, quotes as spreadsheets write them,
// at most MAXROWS rows (the header included).

const MAXROWS = 3000;

function csvDelimiter(text) {
  const s = String(text);
  const nl = s.indexOf('\n');
  let first = nl < 0 ? s : s.slice(0, nl);
  if (first.endsWith('\r')) first = first.slice(0, -1);
  let best = ',';
  let bestCount = -1;
  for (const d of [',', ';', '\t']) {
    const count = first.split(d).length;
    if (count > bestCount) { best = d; bestCount = count; }
  }
  return best;
}

// The rows one at a time, read only as far as they are asked for (a preview shows its first rows of a long file).
function* csvRows(text, delim) {
  const s = String(text);
  let row = [];
  let field = '';
  let inQ = false;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (inQ) {
      if (c === '"') {
        if (s[i + 1] === '"') { field += '"'; i++; } else inQ = false;
      } else field += c;
    } else if (c === '"') inQ = true;
    else if (c === delim) { row.push(field); field = ''; }
    else if (c === '\n') {
      row.push(field);
      yield row;
      row = [];
      field = '';
    } else if (c !== '\r') field += c;
  }
  if (field !== '' || row.length > 0) { row.push(field); yield row; }
}

// The first `n` rows still to come from a csvRows reader (fewer at its end).
function takeRows(reader, n) {
  const rows = [];
  while (rows.length < n) {
    const r = reader.next();
    if (r.done) break;
    rows.push(r.value);
  }
  return rows;
}

function parseCSV(text, delim) {
  return takeRows(csvRows(text, delim), MAXROWS);
}

// The table markup of the rows: the first row is the head; every field is escaped.
function csvTableHtml(rows) {
  return '<table><thead><tr>' + rows[0].map((f) => '<th>' + esc(f) + '</th>').join('') + '</tr></thead><tbody>' +
    csvRowsHtml(rows, 1, rows.length) + '</tbody></table>';
}

// The body rows from `from` up to `to` (not included).
function csvRowsHtml(rows, from, to) {
  let h = '';
  for (let r = from; r < to; r++) h += '<tr>' + rows[r].map((f) => '<td>' + esc(f) + '</td>').join('') + '</tr>';
  return h;
}
