import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();

test('escaping', () => {
  assert.equal(L.esc('<a href="x">&\'</a>'), '&lt;a href="x"&gt;&amp;\'&lt;/a&gt;');
  assert.equal(L.escAttr('a"b<'), 'a&quot;b&lt;');
  assert.equal(L.esc(null), '');
  assert.equal(L.esc(undefined), '');
  assert.equal(L.esc(0), '0');
});

test('counts in the es-ES format', () => {
  const cases = [[0, '0'], [999, '999'], [1234, '1234'], [12345, '12.345'], [1234567, '1.234.567'], [undefined, '0'], ['x', '0']];
  for (const [n, want] of cases) assert.equal(L.fmtN(n), want, String(n));
});

test('a count with its noun takes the singular for one only', () => {
  const cases = [[1, '1 correo'], [0, '0 correos'], [2, '2 correos'], [12345, '12.345 correos'], ['1', '1 correo'], [undefined, '0 correos']];
  for (const [n, want] of cases) assert.equal(L.countOf(n, 'correo', 'correos'), want, String(n));
  assert.equal(L.fmtDec1(8.43), '8,4');
  assert.equal(L.fmtDec1(12345.67), '12.345,7');
});

test('sizes', () => {
  // In the page's one number format, as every count beside them: "1,5 KB" beside "12.345".
  const cases = [[0, ''], [undefined, ''], [1, '1 B'], [1023, '1023 B'], [1024, '1,0 KB'], [1536, '1,5 KB'],
    [10240, '10 KB'], [1048575, '1024 KB'], [1048576, '1,0 MB'], [10485760, '10 MB'], [5 * 2 ** 30, '5,0 GB'], [2 ** 50, '1.048.576 GB']];
  for (const [n, want] of cases) assert.equal(L.fmtSize(n), want, String(n));
});

test('dates', () => {
  assert.equal(L.fmtDate(0), '');
  assert.equal(L.fmtDate(undefined), '');
  assert.equal(L.fmtDate(NaN), '');
  assert.equal(L.fmtDate(8.64e15 + 1), '');
  assert.equal(L.fmtDate(Date.UTC(2024, 2, 5, 12), 'es-ES'), '5/3/2024');
  assert.equal(L.fmtDate(Date.UTC(2024, 2, 5, 12), 'en-US'), '3/5/2024');
});

test('folders and names: only "/" separates', () => {
  const cases = [
    ['/home/u/doc.pdf', '/home/u', 'doc.pdf'],
    ['/tmp/<script>alert(1)<\\script> notes.txt', '/tmp', '<script>alert(1)<\\script> notes.txt'],
    ['/srv/a\\b/c\\d', '/srv/a\\b', 'c\\d'],
    ['C:\\a\\b.txt', '', 'C:\\a\\b.txt'],
    ['plain', '', 'plain'],
    ['/srv/docs/', '/srv/docs', '/srv/docs/'],
  ];
  for (const [path, folder, name] of cases) {
    assert.equal(L.folderOf(path), folder, path);
    assert.equal(L.folderName(path), name, path);
  }
});

test('folding keeps one unit per character', () => {
  const cases = [['Á', ['a']], ['ÉñÇü', ['e', 'n', 'c', 'u']], ['ß', ['ß']], ['Ø', ['ø']], ['Æ', ['æ']], ['İ', ['i']],
    ['ǅ', ['ǆ']], ['ﬁ', ['ﬁ']], ['😀x', ['\ud83d', 'x']], ['', []]];
  for (const [s, want] of cases) assert.deepEqual([...L.foldChars(s)], want, s);
});

test('the folded string agrees with the folded characters', () => {
  for (const s of ['Plain ASCII Text', 'Canción ÑANDÚ straße', '😀 Émoji ǅ İ', '', 'a\u0301b']) {
    assert.equal(L.foldString(s), [...L.foldChars(s)].join(''), s);
  }
});

test('attachment ids split at the last "#att:"', () => {
  assert.equal(L.parentMailId('pst:C:\\m#att:x.pst#12#att:3'), 'pst:C:\\m#att:x.pst#12');
  assert.equal(L.parentMailId('outlook:AB#att:0'), 'outlook:AB');
  assert.equal(L.parentMailId('pst:a#1'), 'pst:a#1');
  assert.equal(L.trailingExt('Report.Final.DocX'), 'docx');
  assert.equal(L.trailingExt('notes.'), '');
  assert.equal(L.trailingExt('a.tar.gz '), '');
});

test('markup that can only be text and marks', () => {
  const cases = [['a &amp; b <mark>c</mark> d', true], ['', true], ['x < y', false], ['<mark class="x">', false], ['<MARK>', false],
    ['<img src=x onerror=alert(1)>', false], ['<mark>a</mark><b>', false], ['a > b', false], ['&lt;script&gt;', true],
    // Removing one tag must not make another out of the text around it.
    ['</<mark>mark>', false], ['<<mark>mark>', false], ['<mark<mark>>', false], ['</mark></mark><mark>', true]];
  for (const [html, want] of cases) assert.equal(L.onlyMarks(html), want, html);
});
