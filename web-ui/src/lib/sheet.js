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

// What one part of a sheet's rows may cost to draw, in cells (see drawSheetRows). Measured in the program's
// window: laying out a part costs about 20 µs a cell with text, and as much again per 100 characters; an empty
// cell costs a quarter of that and a row about four cells of its own. 1,000 keeps a part's layout near 20 ms.
const SHEET_PART_CELLS = 1000;

function sheetRowCost(row) {
  let cost = 4;
  for (const cell of row) cost += cell === '' ? 0.25 : 1 + cell.length / 100;
  return cost;
}

// Cuts rows into parts of whole rows, each costing at most `budget` (sheetRowCost) unless one row alone costs
// more: yields {from, to} row indexes, in order, covering every row once.
function* sheetParts(rows, budget) {
  let from = 0;
  while (from < rows.length) {
    let to = from + 1;
    let cost = sheetRowCost(rows[from]);
    while (to < rows.length) {
      const next = sheetRowCost(rows[to]);
      if (cost + next > budget) break;
      cost += next;
      to++;
    }
    yield { from, to };
    from = to;
  }
}
