import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();
const marks = (text, query) => {
  const p = L.hlPattern(L.hlTerms(query));
  return p ? Array.from(L.hlRanges(text, p), ([a, b]) => text.slice(a, b)) : [];
};

test('terms', () => {
  assert.deepEqual([...L.hlTerms('  Canción  x  canción AÑO ')], ['cancion', 'ano']);
  assert.deepEqual([...L.hlTerms('e-mail')], ['mail']);
  assert.deepEqual([...L.hlTerms('pre-view re-do')], ['pre', 'view', 're', 'do']);
  assert.deepEqual([...L.hlTerms('a')], []);
  assert.deepEqual([...L.hlTerms('')], []);
});

test('matches ignore case and accents and keep the source characters', () => {
  const cases = [
    ['La CANCIÓN del año', 'cancion ano', ['CANCIÓN', 'año']],
    ['Straße', 'strasse', []],
    ['Straße', 'straß', ['Straß']],
    ['reporting report', 'rep report', ['rep', 'rep']],
    ['x', 'x', []],
    ['a.b*c', 'b*c', []],
    ['😀 Ñandú 😀 ñandu', 'nandu', ['Ñandú', 'ñandu']],
    ['data-set dataset', 'data-set', ['data', 'set', 'data', 'set']],
  ];
  for (const [text, q, want] of cases) assert.deepEqual(marks(text, q), want, text + ' / ' + q);
});

test('one megabyte of text is searched in one pass', () => {
  const text = 'lorem ipsum dolor sit amet canción '.repeat(30000);
  const p = L.hlPattern(L.hlTerms('cancion dolor'));
  assert.equal(L.hlRanges(text, p).length, 60000);
});
