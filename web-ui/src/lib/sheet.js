// Workbook previews: the worker answers a sheet's cells as text, a page of rows at a time, and the page draws them
// as an escaped table. A sheet of a quarter of a million cells is never drawn whole: its first rows come first
// and more on request.

// Rows per request, columns per row and characters per cell that the worker answers.
const SHEET_LIMITS = Object.freeze({ rows: 200, cols: 100, cellChars: 1000 });

// The table rows of a list of rows of cell texts; every cell is escaped.
function sheetRowsHtml(rows) {
  let h = '';
  for (const row of rows) {
    h += '<tr>';
    for (const cell of row) h += '<td>' + esc(cell) + '</td>';
    h += '</tr>';
  }
  return h;
}
