import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();
const plain = (v) => JSON.parse(JSON.stringify(v));
const NOW = 1700000000000;
const base = { text: '', activeTypes: [], scope: 'all', searchIn: 'both', colF: {}, fDate: '', fSize: '', attOn: false,
  sortField: 'relevance', sortDir: 'asc', now: NOW };
const args = (over, offset = 0) => plain(L.buildSearchArgs({ ...base, ...over }, offset));
const unset = { name: '', from: '', to: '', folder: '', ext: '', dateFromMs: 0, sizeMin: 0, sizeMax: 0, hasAtt: false };

test('the request for the untouched controls lists everything', () => {
  assert.deepEqual(args({}), { text: '', types: [], scope: 'all', searchIn: 'both', filters: unset,
    sort: { field: 'relevance', dir: 'asc' }, offset: 0 });
  assert.equal(args({ text: '  informe anual ' }, 200).text, 'informe anual');
  assert.equal(args({}, 200).offset, 200);
});

test('a search sends its first 32 words, up to the end of the typed word that holds the last', () => {
  const words = (n, from = 0) => Array.from({ length: n }, (_, i) => 'w' + (from + i)).join(' ');
  const cases = [
    [words(31), words(31), false],
    [words(32), words(32), false],
    [words(32) + ' ?! ', words(32) + ' ?! ', false],            // nothing that is a word after it
    [words(33), words(32), true],
    [words(31) + ' iso-8859-1 nota', words(31) + ' iso-8859-1', true],  // "iso" is the last word kept
    [words(31) + ' fin sigue', words(31) + ' fin', true],         // a no-break space ends a word
    [words(31) + ' fin_x', words(31) + ' fin_x', true],                 // "_" separates words, not typed words
    [words(31) + ' año 𝟘', words(31) + ' año', true],                  // a mathematical digit is a word
    [words(20) + ' -- … -- ' + words(12, 20), words(20) + ' -- … -- ' + words(12, 20), false],
  ];
  for (const [text, want, cut] of cases) assert.deepEqual(plain(L.capQueryWords(text)), { text: want, cut }, text);
  const pasted = 'ab '.repeat(3000000);
  assert.deepEqual(plain(L.capQueryWords(pasted)), { text: 'ab '.repeat(31) + 'ab', cut: true });
  assert.equal(args({ text: ' ' + pasted }).text, 'ab '.repeat(31) + 'ab');
  const tr = (k) => ({ 'count.item': 'elemento', 'count.items': 'elementos' })[k];
  assert.equal(L.shownStatus(tr, 12, false), '12 elementos');
  assert.equal(L.shownStatus(tr, 1, true), '1 elemento · Solo se buscan las primeras 32 palabras.');
});

test('type chips expand to their extensions', () => {
  const cases = [[['xlsx'], ['xlsx', 'xlsm', 'xls']], [['md', 'html'], ['md', 'markdown', 'html', 'htm']],
    [['image', 'pdf'], ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'tif', 'tiff', 'pdf']],
    [['weird', 'pdf', 'weird'], ['weird', 'pdf']], [[], []]];
  for (const [keys, want] of cases) assert.deepEqual(args({ activeTypes: keys }).types, want, keys.join());
});

test('filters from each control', () => {
  const cases = [
    [{ fDate: '1' }, { dateFromMs: NOW - 86400000 }],
    [{ fDate: '365' }, { dateFromMs: NOW - 365 * 86400000 }],
    [{ fSize: '0-102400' }, { sizeMin: 0, sizeMax: 102400 }],
    [{ fSize: '10485760-' }, { sizeMin: 10485760, sizeMax: 0 }],
    [{ fSize: '102400-1048576' }, { sizeMin: 102400, sizeMax: 1048576 }],
    [{ attOn: true, scope: 'mail' }, { hasAtt: true }],
    [{ attOn: true, scope: 'mailonly' }, { hasAtt: true }],
    [{ attOn: true, scope: 'files' }, {}],
    [{ colF: { name: ' plan ', type: 'PDF', folder: 'x', date: 'ignored' } }, { name: 'plan', ext: 'PDF', folder: 'x' }],
    [{ scope: 'mail', colF: { subject: ' hola ', from: 'ana', to: 'bo', mfolder: 'Inbox', name: 'not this set' } },
      { name: 'hola', from: 'ana', to: 'bo', folder: 'Inbox' }],
    [{ scope: 'attachments', colF: { aname: 'a.pdf', correo: 'reunión', from: 'ana' } }, { name: 'a.pdf', to: 'reunión', from: 'ana' }],
    [{ scope: 'files', colF: { from: 'ana', subject: 'x' } }, {}],
  ];
  for (const [over, want] of cases) assert.deepEqual(args(over).filters, { ...unset, ...want }, JSON.stringify(over));
});

test('sort changes', () => {
  const cases = [
    [{ field: 'relevance', dir: 'asc' }, 'date', false, { field: 'date', dir: 'desc' }],
    [{ field: 'date', dir: 'desc' }, 'name', false, { field: 'name', dir: 'asc' }],
    [{ field: 'date', dir: 'desc' }, 'relevance', false, { field: 'relevance', dir: 'asc' }],
    [{ field: 'name', dir: 'asc' }, 'name', true, { field: 'name', dir: 'desc' }],
    [{ field: 'name', dir: 'desc' }, 'name', true, { field: 'name', dir: 'asc' }],
    [{ field: 'name', dir: 'asc' }, 'size', true, { field: 'size', dir: 'desc' }],
    [{ field: 'name', dir: 'asc' }, 'from', true, { field: 'from', dir: 'asc' }],
    [{ field: 'date', dir: 'asc' }, 'date', false, { field: 'date', dir: 'desc' }],
  ];
  for (const [cur, field, fromHeader, want] of cases) assert.deepEqual(plain(L.nextSort(cur, field, fromHeader)), want);
});

test('table modes', () => {
  const cases = [['all', 'list', 'files', false], ['files', 'table', 'files', true], ['mail', 'list', 'mail', true],
    ['mailonly', 'list', 'mail', true], ['attachments', 'list', 'attach', true]];
  for (const [scope, view, mode, table] of cases) {
    assert.equal(L.tableMode(scope), mode);
    assert.equal(L.isTableView(scope, view), table);
  }
});

test('counter texts', () => {
  const es = (k) => L.tr('es', k);
  assert.equal(L.countText(es, 200, 1234, 'x', 8.43), '200 de 1234 resultados · 8,4 ms');
  assert.equal(L.countText(es, 400, 1234, 'x'), '400 de 1234 resultados');
  assert.equal(L.countText(es, 200, 12345, '', 3), '200 de 12.345 documentos · 3,0 ms');
  assert.equal(L.countText(es, 0, 0, 'zz', 1.25), '0 resultados · 1,3 ms');
  assert.equal(L.shownText(es, 1), '1 elemento');
  assert.equal(L.shownText((k) => L.tr('en', k), 12345), '12.345 items');
  assert.equal(L.docsText(es, { files: 12000, mail: 3 }), '12.000 ficheros · 3 correos · 0 adjuntos');
});

test('one hit or match takes the singular, in every language', () => {
  const cases = [
    ['es', [1, 'x'], '1 resultado', [1, ''], '1 documento', 1, '1 coincidencia', 2, '2 coincidencias'],
    ['en', [1, 'x'], '1 result', [1, ''], '1 document', 1, '1 match', 0, '0 matches'],
    ['fr', [1, 'x'], '1 résultat', [1, ''], '1 document', 1, '1 correspondance', 3, '3 correspondances'],
    ['de', [1, 'x'], '1 Ergebnis', [1, ''], '1 Dokument', 1, '1 Treffer', 5, '5 Treffer'],
  ];
  for (const [lang, [n1, t1], c1, [n2, t2], c2, m1, w1, m2, w2] of cases) {
    const tr = (k) => L.tr(lang, k);
    assert.equal(L.countText(tr, n1, n1, t1), c1, lang);
    assert.equal(L.countText(tr, n2, n2, t2), c2, lang);
    assert.equal(L.matchesText(tr, m1), w1, lang);
    assert.equal(L.matchesText(tr, m2), w2, lang);
  }
  const docs = [
    ['es', { files: 1, mail: 1, attachments: 1 }, '1 fichero · 1 correo · 1 adjunto'],
    ['en', { files: 1, mail: 2, attachments: 1 }, '1 file · 2 emails · 1 attachment'],
    ['fr', { files: 1, mail: 1, attachments: 0 }, '1 fichier · 1 courriel · 0 pièces jointes'],
    ['de', { files: 2, mail: 1, attachments: 1 }, '2 Dateien · 1 E-Mail · 1 Anhang'],
  ];
  for (const [lang, counts, want] of docs) assert.equal(L.docsText((k) => L.tr(lang, k), counts), want, lang);
  const es = (k) => L.tr('es', k);
  assert.equal(L.countText(es, 0, 1, 'x', 2), '0 de 1 resultado · 2,0 ms');
  assert.equal(L.countText(es, 2, 2, 'x'), '2 resultados');
  assert.equal(L.matchesText(es, undefined), '0 coincidencias');
  assert.equal(L.matchesText(es, 12345), '12.345 coincidencias');
});

test('a cut preview names the characters it shows; anything else says nothing', () => {
  const es = (k) => L.tr('es', k);
  assert.equal(L.cutNoteText(es, 60000), 'Vista previa de los primeros 60.000 caracteres: el resto del texto está en el archivo.');
  for (const odd of [undefined, null, 0, -5, 1.5, 'x', true, {}]) assert.equal(L.cutNoteText(es, odd), '', String(odd));
});

test('column widths are stored as whole pixels, at least 50', () => {
  assert.equal(L.dragWidth(300, 12.6), 313);
  assert.equal(L.dragWidth(160, -400), 50);
  assert.ok(Number.isInteger(L.dragWidth(120.25, 0.5)));
});

test('preview kinds', () => {
  const cases = [
    [{ ext: 'PDF' }, '', 'pdf'], [{ ext: '' }, 'Informe.DocX', 'office'], [{ ext: 'tif' }, '', 'text'],
    [{ ext: 'avif' }, '', 'image'], [{ ext: 'xlsm' }, '', 'office'], [{ ext: 'csv' }, '', 'csv'],
    [{ ext: 'markdown' }, '', 'md'], [{ ext: 'htm' }, '', 'html'], [{ ext: 'txt' }, '', 'text'],
    [{ ext: '', source: 'mail' }, 'Minutes.pdf', 'mail'], [{ ext: 'png', source: 'attachment' }, '', 'image'],
  ];
  for (const [hit, title, want] of cases) assert.equal(L.previewKind(hit, title).kind, want, JSON.stringify(hit) + title);
});

test('files over their kind\'s preview limit', () => {
  const MB = 1048576;
  const cases = [
    // Everyday documents: scans, manuals and saved pages of several megabytes are shown.
    ['pdf', 30 * MB, false], ['pdf', 64 * MB, false], ['PDF', 64 * MB + 1, true], ['html', 2 * MB, false], ['HTML', 8 * MB, false],
    ['htm', 8 * MB + 1, true], ['md', 8 * MB, false], ['markdown', 8 * MB + 1, true],
    ['xls', 40 * MB, true], ['xlsm', 40 * MB, true], ['docx', 20 * MB, true], ['pptx', 20 * MB, false], ['avif', 40 * MB, true],
    // Kinds bounded where they are read, and hits without a size.
    ['csv', 900 * MB, false], ['txt', 900 * MB, false], ['pdf', undefined, false], ['pdf', null, false],
  ];
  for (const [ext, size, want] of cases) assert.equal(L.previewTooLarge(ext, size), want, ext + ' ' + size);
});

test('heavy previews wait for the typing to pause; the others start at once', () => {
  const KB = 1024;
  const cases = [
    ['pdf', 2000, true], ['pdf', undefined, true], ['office', 5000, true], ['html', 64 * KB, false], ['html', 64 * KB + 1, true],
    ['html', undefined, true], ['html', 0, true], ['md', 8 * 1048576, false], ['image', 30 * 1048576, false], ['csv', 9e8, false],
    ['text', 9e8, false], ['mail', 9e8, false],
  ];
  for (const [kind, size, want] of cases) assert.equal(L.previewIsHeavy(kind, size), want, kind + ' ' + size);
  const pause = L.TYPING_PAUSE_MS;
  assert.ok(pause > 100, 'longer than the search\'s own pause');
  assert.deepEqual([[5000, 5000], [5000, 5000 + pause - 1], [5000, 5000 + pause], [5000, 9e9], [-Infinity, 0]]
    .map(([key, now]) => L.previewWaitLeft(key, now)), [pause, 1, 0, 0, 0]);
});

test('a Word package is measured by its largest XML part, not by its pictures', () => {
  const entries = [{ name: 'word/document.xml', size: 400000 }, { name: '_rels/.rels', size: 600000 }, { name: 'word/styles.XML', size: 450000 },
    { name: 'word/media/image1.png', size: 9000000 }, { name: '[Content_Types].xml', size: 1200 }];
  assert.equal(L.wordLargestPart(entries), 450000);
  assert.equal(L.wordLargestPart([]), 0);
});

test('mail body without its header lines', () => {
  assert.equal(L.mailBodyHtml('Subject\nDe: <mark>Ana</mark>\nPara: Bo\nCarpeta: Inbox\n\n  Hola\nDe: stays'), 'Hola\nDe: stays');
  assert.equal(L.mailBodyHtml('Subject\nDe: a\nPara: b\nCarpeta: c'), '(sin contenido)');
  assert.equal(L.mailBodyHtml('Subject\nde: lower case stays'), 'de: lower case stays');
});

test('a failed search says what to do; damaged index files lead to the rebuild', () => {
  const es = (k) => L.tr('es', k);
  const damaged = { text: es('fail.damaged'), rebuild: true };
  const other = { text: es('fail.other'), rebuild: false };
  const cases = [
    // Found by the check of a file written over under the running program, and by a read after a restart.
    ['Data corrupted: \'Data corruption (in file `"3f.store"`): the file was written over while in use: its bytes do ' +
      'not match its checksum; the index must be rebuilt.\'', damaged],
    ['Data corrupted: \'Data corruption (in file `"3f.store"`): its bytes do not match its checksum; the ' +
      'index must be rebuilt.\'', damaged],
    ['Data corrupted: \'Data corruption (in file `"3f.idx"`): the file could not be read while in use (it was cut short, ' +
      'or the disk failed); the index must be rebuilt.\'', damaged],
    ['estado bloqueado', other],
    ['Data corrupted: \'Data corruption (in file `"3f.store"`): document 7: LZ4 block decoding failed at input byte 3.\'', other],
    ['', other],
  ];
  for (const [error, want] of cases) assert.deepEqual(plain(L.searchFailure(es, error)), want, error);
  // In the window's language, with the name of its rebuild button.
  for (const lang of L.LANGS) {
    const said = L.searchFailure((k) => L.tr(lang, k), cases[0][0]).text;
    assert.ok(said.includes(L.tr(lang, 'btn.rebuild')), lang + ': ' + said);
    if (lang !== 'es') assert.notEqual(said, es('fail.damaged'), lang);
  }
});
