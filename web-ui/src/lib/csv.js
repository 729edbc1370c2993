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

function parseCSV(text, delim) {
  const s = String(text);
  const rows = [];
  let row = [];
  let field = '';
  let inQ = false;
  let stopped = false;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (inQ) {
      if (c === '"') {
        if (s[i + 1] === '"') { field += '"'; i++; } else inQ = false;
      } else field += c;
    } else if (c === '"') inQ = true;
    else if (c === delim) { row.push(field); field = ''; }
    else if (c === '\n') {
      row.push(field); rows.push(row); row = []; field = '';
      if (rows.length >= MAXROWS) { stopped = true; break; }
    } else if (c !== '\r') field += c;
  }
  if (!stopped && (field !== '' || row.length > 0)) { row.push(field); rows.push(row); }
  return rows;
}

// The table markup of the rows: the first row is the head; every field is escaped.
function csvTableHtml(rows) {
  let h = '<table><thead><tr>' + rows[0].map((f) => '<th>' + esc(f) + '</th>').join('') + '</tr></thead><tbody>';
  for (let r = 1; r < rows.length; r++) h += '<tr>' + rows[r].map((f) => '<td>' + esc(f) + '</td>').join('') + '</tr>';
  return h + '</tbody></table>';
}
