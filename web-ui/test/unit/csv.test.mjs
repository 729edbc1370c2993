import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();
const plain = (v) => JSON.parse(JSON.stringify(v));

test('delimiter from the first line', () => {
  const cases = [['a;b;c\n1,2', ';'], ['a,b;c', ','], ['a\tb\tc', '\t'], ['single', ','], ['x;y\r\nz', ';'], ['', ',']];
  for (const [text, want] of cases) assert.equal(L.csvDelimiter(text), want, JSON.stringify(text));
});

test('quotes, line breaks and empty lines', () => {
  const cases = [
    ['a,b\n1,2', ',', [['a', 'b'], ['1', '2']]],
    ['a,b\n1,2\n', ',', [['a', 'b'], ['1', '2']]],
    ['"x\ny",z', ',', [['x\ny', 'z']]],
    ['"say ""hi""",2', ',', [['say "hi"', '2']]],
    ['ab"c,d"e,f', ',', [['abc,de', 'f']]],
    ['a\r\nb\r\n', ',', [['a'], ['b']]],
    ['a\n\nb', ',', [['a'], [''], ['b']]],
    ['a;b\n"1;2";3', ';', [['a', 'b'], ['1;2', '3']]],
    ['', ',', []],
  ];
  for (const [text, d, want] of cases) assert.deepEqual(plain(L.parseCSV(text, d)), want, JSON.stringify(text));
});

test('at most 3000 rows, the header included', () => {
  const text = Array.from({ length: 5000 }, (_, i) => 'r' + i + ',x').join('\n');
  const rows = L.parseCSV(text, ',');
  assert.equal(rows.length, 3000);
  assert.deepEqual(plain(rows[2999]), ['r2999', 'x']);
  const exact = Array.from({ length: 3000 }, (_, i) => 'r' + i).join('\n');
  assert.equal(L.parseCSV(exact, ',').length, 3000);
});

test('table cells are escaped', () => {
  assert.equal(L.csvTableHtml([['<b>'], ['a&b', '"q"']]), '<table><thead><tr><th>&lt;b&gt;</th></tr></thead><tbody><tr><td>a&amp;b</td><td>"q"</td></tr></tbody></table>');
});

test('workbook rows are drawn as escaped text, cell by cell', () => {
  assert.equal(L.sheetRowsHtml([['<b>x</b>', 'a&b'], ['', '<mark>']]),
    '<tr><td>&lt;b&gt;x&lt;/b&gt;</td><td>a&amp;b</td></tr><tr><td></td><td>&lt;mark&gt;</td></tr>');
  assert.equal(L.sheetRowsHtml([]), '');
});

test('a page of workbook rows is cut into parts of whole rows within the budget, every row once and in order', () => {
  const row = (n, text = 'x') => Array.from({ length: n }, () => text);
  // [rows, budget, parts as [from, to]]: a row costs 4, a cell with text 1 and a 1/100 per character, an empty one 1/4.
  const cases = [
    [[], 100, []],
    [[row(6)], 10, [[0, 1]]],
    [Array.from({ length: 5 }, () => row(6)), 10.06, [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]],
    [Array.from({ length: 5 }, () => row(6)), 20.12, [[0, 2], [2, 4], [4, 5]]],
    [Array.from({ length: 5 }, () => row(6)), 20.11, [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]],
    [[row(2), row(400, ''), row(2)], 50, [[0, 1], [1, 2], [2, 3]]],
    [[row(1, 'y'.repeat(1000)), row(1), row(1)], 20, [[0, 1], [1, 3]]],
    [[row(100, ''), row(100, ''), row(100, '')], 58, [[0, 2], [2, 3]]],
  ];
  for (const [rows, budget, want] of cases) {
    assert.deepEqual([...L.sheetParts(rows, budget)].map((p) => [p.from, p.to]), want, rows.length + ' rows, budget ' + budget);
  }
});

test('rows read a few at a time are the rows read at once', () => {
  const texts = ['a,b\n1,2\n3,4\n5,6', 'a,b\n"x\ny",2\n\n', '"q,""r"""\n', 'solo', ''];
  for (const text of texts) {
    const whole = plain(L.parseCSV(text, ','));
    const reader = L.csvRows(text, ',');
    const got = [];
    for (let n = 1; ; n++) {
      const rows = plain(L.takeRows(reader, n));
      got.push(...rows);
      if (rows.length < n) break;
    }
    assert.deepEqual(got, whole, JSON.stringify(text));
  }
});
