import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();
const plain = (v) => JSON.parse(JSON.stringify(v));
const es = (k) => L.tr('es', k);

test('a save keeps what was changed natively and writes only the page\'s members', () => {
  const fresh = { version: 1, indexing: { paths: ['/a', '/b'], disabledPaths: ['/b'], fileTypes: ['pdf'] },
    mail: { outlookEnabled: true, outlookCursorMs: 99, outlookFolders: ['X/Inbox'] },
    language: { ui: 'es', content: ['es'], default: 'es' },
    ui: { theme: 'system', density: 'comfortable', hotkey: 'Alt+Space', view: 'list',
      preview: { visible: true, position: 'right', splitRight: 0.42, splitBottom: 0.3 },
      columnWidths: { files: { name: 300 }, other: { x: 1 } }, sortDefault: { field: 'relevance', dir: 'desc' } },
    cache: {}, searches: { recent: [], saved: [] } };
  const mine = plain(fresh);
  mine.indexing.disabledPaths = []; mine.mail.outlookEnabled = false; mine.mail.outlookCursorMs = 0;
  mine.ui.hotkey = 'stale'; mine.language.ui = 'de'; mine.ui.theme = 'dark';
  mine.ui.columnWidths.files = { name: 313 }; mine.searches.recent = ['q'];
  const out = plain(L.mergeOwned(fresh, mine));
  assert.deepEqual(out.indexing, fresh.indexing);
  assert.deepEqual(out.mail, fresh.mail);
  assert.equal(out.ui.hotkey, 'Alt+Space');
  assert.equal(out.language.ui, 'de');
  assert.deepEqual(out.language.content, ['es']);
  assert.equal(out.ui.theme, 'dark');
  assert.deepEqual(out.ui.columnWidths, { files: { name: 313 }, other: { x: 1 } });
  assert.deepEqual(out.searches.recent, ['q']);
  assert.equal(fresh.language.ui, 'es');
});

test('progress texts', () => {
  const cases = [[{ done: 3, total: 8 }, 38, 'Indexando 3 / 8 (38%)'], [{ done: 0, total: 0 }, 100, 'Indexando 0…'],
    [{ done: 12345 }, 100, 'Indexando 12.345…'], [{ done: 1, total: 3 }, 33, 'Indexando 1 / 3 (33%)'],
    [{ done: 12345, total: 20000 }, 62, 'Indexando 12.345 / 20.000 (62%)']];
  for (const [p, pct, text] of cases) assert.deepEqual(plain(L.progressView(es, p)), { pct, text });
});

test('timing lines', () => {
  assert.deepEqual(plain(L.timingLine({ phase: 'Ficheros', files: 10, scanMs: 5, totalMs: 1250, extractMs: 1245 })),
    ['Ficheros', 'Ficheros: 1,3s (10 · barrido 5 ms · extracción 1245 ms)']);
  assert.deepEqual(plain(L.timingLine({ phase: 'Correo (.pst)', mails: 7, attachments: 2, countMs: 1, walkMs: 900,
    totalMs: 901, readMs: 100, extractMs: 300 })),
    ['Correo (.pst)', 'Correo (.pst): 0,9s (7 correos · 2 adjuntos · leer-bytes 100 ms · extraer-texto 300 ms · resto 500 ms)']);
  assert.deepEqual(plain(L.timingLine({ phase: 'Correo (.pst)', mails: 1, attachments: 1, countMs: 1, walkMs: 23456,
    totalMs: 23457, readMs: 0, extractMs: 12000 }))[1],
    'Correo (.pst): 23,5s (1 correo · 1 adjunto · leer-bytes 0 ms · extraer-texto 12.000 ms · resto 11.456 ms)');
  assert.equal(L.timingLine({ phase: 'Ficheros', files: 12345, scanMs: 10000, totalMs: 61000, extractMs: 51000 })[1],
    'Ficheros: 61,0s (12.345 · barrido 10.000 ms · extracción 51.000 ms)');
  assert.equal(L.timingLine({ totalMs: 0 })[0], 'Índice');
});

test('recent searches', () => {
  let list = [];
  for (let i = 0; i < 13; i++) list = L.pushRecentList(list, 'q' + i);
  assert.equal(list.length, 12);
  assert.equal(list[0], 'q12');
  assert.ok(!list.includes('q0'));
  assert.deepEqual(plain(L.pushRecentList(['a', 'b', 'a'], 'a')), ['a', 'b']);
});

test('file-type chips', () => {
  assert.deepEqual(plain(L.DEFAULT_TYPES), ['pdf', 'docx', 'xlsx', 'xlsm', 'xls', 'pptx', 'txt', 'csv', 'md', 'markdown',
    'html', 'htm', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'tif', 'tiff']);
  assert.equal(L.typeChipOn(['pdf', 'xlsx'], 'xlsx'), false);
  assert.deepEqual(plain(L.toggleTypeChip(['xls', 'pdf'], 'xlsx')), ['xls', 'pdf', 'xlsx', 'xlsm']);
  assert.deepEqual(plain(L.toggleTypeChip(['xlsm', 'pdf', 'xls', 'xlsx'], 'xlsx')), ['pdf']);
  assert.deepEqual(plain(L.parseExclusions(' \\node_modules\\ ,, \\.git\\ ,')), ['\\node_modules\\', '\\.git\\']);
  assert.deepEqual(plain(L.parseExclusions('')), []);
});

test('Outlook tree relations', () => {
  const paths = ['Store', 'Store/Inbox', 'Store/Inbox/A', 'Store/Inbox/B', 'Store/Inbox2', 'Store/Sent'];
  assert.equal(L.olkDepth('Store/Inbox/A'), 2);
  assert.equal(L.olkName('Store/Inbox/A'), 'A');
  assert.equal(L.olkIsDescendant('Store/Inbox2', 'Store/Inbox'), false);
  assert.deepEqual(plain(L.olkIndeterminate(paths, [true, true, true, false, true, true])), [true, true, false, false, false, false]);
  assert.deepEqual(plain(L.olkIndeterminate(['S', 'S/only'], [true, false])), [false, false]);
});

test('every language has every key', () => {
  const keys = Object.keys(L.I18N.es);
  assert.equal(keys.length, 195);
  for (const lang of L.LANGS) assert.deepEqual(Object.keys(L.I18N[lang]).sort(), [...keys].sort(), lang);
  assert.equal(L.tr('xx', 'status.ready'), 'Listo.');
  assert.equal(L.tr('en', 'no.such'), 'no.such');
  for (const lang of L.LANGS) assert.doesNotMatch(L.tr(lang, 'foot.local'), /cifrad|encrypt|chiffr|verschl/i);
});

test('folder rows and the hotkey\'s refusal', () => {
  // The path is isolated from the row's own words, which follow it.
  assert.equal(L.folderMetaHtml(es, '/srv/a', 12000, null), '<bdi>/srv/a</bdi> · 12.000 indexados');
  assert.equal(L.folderMetaHtml(es, '/srv/a', 0, { done: 256, total: 12000 }), '<bdi>/srv/a</bdi> · 0 indexados · indexando 256 de 12.000');
  assert.equal(L.folderMetaHtml(es, '/srv/a', '42', { done: 0, total: 0 }), '<bdi>/srv/a</bdi> · 42 indexados');
  assert.equal(L.folderMetaHtml(es, '/srv/a', 1, { done: 1, total: 1 }), '<bdi>/srv/a</bdi> · 1 indexado · indexando 1 de 1');
  assert.equal(L.folderMetaHtml(es, '/srv/<b>', 2, null), '<bdi>/srv/&lt;b&gt;</bdi> · 2 indexados');
  // Changes below the folder are not all followed (a folder below it could not be watched or listed), job or not.
  assert.equal(L.folderMetaHtml(es, '/srv/a', 3, null, true), '<bdi>/srv/a</bdi> · 3 indexados · sin seguir todos sus cambios: una carpeta no se pudo vigilar o leer (límite de vigilancia del sistema, permisos o red); se reintenta en breve');
  // Files indexed by their name alone, their text not read, are counted apart.
  assert.equal(L.folderMetaHtml(es, '/srv/a', 60, null, false, '', 1), '<bdi>/srv/a</bdi> · 59 indexados · texto sin leer: 1 fichero, solo por su nombre');
  assert.equal(L.folderMetaHtml(es, '/srv/a', '3', null, false, '', '3'), '<bdi>/srv/a</bdi> · 0 indexados · texto sin leer: 3 ficheros, solo por su nombre');
  assert.equal(L.folderMetaHtml(es, '/srv/a', 2, null, false, '', undefined), '<bdi>/srv/a</bdi> · 2 indexados');
  // Files whose text was read in part are indexed (with the words before the point their reader stopped at), and
  // told beside the count in every language.
  const partialRows = [['es', '<bdi>/srv/a</bdi> · 59 indexados · texto sin leer: 1 fichero, solo por su nombre · texto leído en parte: 2 ficheros'],
    ['en', '<bdi>/srv/a</bdi> · 59 indexed · text not read: 1 file, found by name only · text read in part: 2 files'],
    ['fr', '<bdi>/srv/a</bdi> · 59 indexés · texte non lu : 1 fichier, trouvés par leur nom seulement · texte lu en partie : 2 fichiers'],
    ['de', '<bdi>/srv/a</bdi> · 59 indiziert · Text nicht gelesen: 1 Datei, nur über den Namen gefunden · Text nur teilweise gelesen: 2 Dateien']];
  for (const [lang, want] of partialRows) {
    assert.equal(L.folderMetaHtml((k) => L.tr(lang, k), '/srv/a', 60, null, false, '', 1, '', 2), want, lang);
  }
  assert.equal(L.folderMetaHtml(es, '/srv/a', 3, null, false, '', 0, '', '1'), '<bdi>/srv/a</bdi> · 3 indexados · texto leído en parte: 1 fichero');
  assert.equal(L.folderMetaHtml(es, '/srv/a', 3, null, false, 'cannot be read: missing or not accessible'),
    '<bdi>/srv/a</bdi> · 3 indexados · cannot be read: missing or not accessible');
  // A folder the program refused is said in the page's language; any other failure is not taken for one.
  const cases = [['ruta no absoluta: docs', 'es', 'La ruta de la carpeta debe ser absoluta (empezar por /): '],
    ['no existe la carpeta: /home/ana/Documnetos', 'en', 'The folder does not exist: '],
    ['no es una carpeta: /home/ana/notas.txt', 'fr', 'Ce n’est pas un dossier : '],
    ['no se puede leer la carpeta: /root', 'de', 'Der Ordner kann nicht gelesen werden: '],
    ['cola bloqueada', 'es', null], ['Error: no existe la carpeta: /x', 'es', null]];
  for (const [error, lang, want] of cases) assert.equal(L.folderRefusalText((k) => L.tr(lang, k), error), want, error);
  assert.equal(L.folderMetaHtml(es, '/srv/a', 3, { done: 1, total: 2 }, true),
    '<bdi>/srv/a</bdi> · 3 indexados · indexando 1 de 2 · sin seguir todos sus cambios: una carpeta no se pudo vigilar o leer (límite de vigilancia del sistema, permisos o red); se reintenta en breve');
  // A PST row tells its mails and attachments apart; `count` (both together) is never shown as mails.
  const pstRows = [
    [{ path: '/m/enron.pst', count: 141, mails: 71, attachments: 70 }, 'es', '<bdi>/m/enron.pst</bdi> · 71 correos · 70 adjuntos'],
    [{ path: '/m/a.pst', count: 2, mails: 1, attachments: 1 }, 'es', '<bdi>/m/a.pst</bdi> · 1 correo · 1 adjunto'],
    [{ path: '/m/a.pst', count: 12000, mails: 12000, attachments: 0 }, 'es', '<bdi>/m/a.pst</bdi> · 12.000 correos · 0 adjuntos'],
    [{ path: '/m/a.pst', count: 141, mails: 71, attachments: 70 }, 'en', '<bdi>/m/a.pst</bdi> · 71 emails · 70 attachments'],
    [{ path: '/m/a.pst', count: 2, mails: 1, attachments: 1 }, 'fr', '<bdi>/m/a.pst</bdi> · 1 courriel · 1 pièce jointe'],
    [{ path: '/m/a.pst', count: 141, mails: 71, attachments: 70 }, 'de', '<bdi>/m/a.pst</bdi> · 71 E-Mails · 70 Anhänge'],
    // An answer without the two apart shows its count as items.
    [{ path: '/m/a.pst', count: 141 }, 'es', '<bdi>/m/a.pst</bdi> · 141 elementos'],
    [{ path: '/m/<b>.pst', count: 1, mails: 'x' }, 'en', '<bdi>/m/&lt;b&gt;.pst</bdi> · 1 item'],
    // The other name of a file listed twice holds no mail of its own: it says which listed name holds it, never
    // "0 correos".
    [{ path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: '/m/a.pst' }, 'es',
      '<bdi>/m/b.pst</bdi> · el mismo archivo que <bdi>/m/a.pst</bdi>: sus correos se indexan con ese nombre'],
    [{ path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: '/m/<a>.pst' }, 'en',
      '<bdi>/m/b.pst</bdi> · the same file as <bdi>/m/&lt;a&gt;.pst</bdi>: its emails are indexed under that name'],
    [{ path: '/m/b.pst', count: 0, sameAs: '/m/a.pst' }, 'fr',
      '<bdi>/m/b.pst</bdi> · le même fichier que <bdi>/m/a.pst</bdi> : ses courriels sont indexés sous ce nom'],
    [{ path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: '/m/a.pst' }, 'de',
      '<bdi>/m/b.pst</bdi> · dieselbe Datei wie <bdi>/m/a.pst</bdi>: ihre E-Mails werden unter diesem Namen indexiert'],
    // A "sameAs" that names nothing is no such row.
    [{ path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: '' }, 'es', '<bdi>/m/b.pst</bdi> · 0 correos · 0 adjuntos'],
    [{ path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: 7 }, 'es', '<bdi>/m/b.pst</bdi> · 0 correos · 0 adjuntos'],
  ];
  for (const [info, lang, want] of pstRows) assert.equal(L.pstMetaHtml((k) => L.tr(lang, k), info), want, JSON.stringify(info) + lang);
  assert.equal(L.pstMetaHtml(es, { path: '/m/a.pst', count: 4, mails: 3, attachments: 1 }, 'leído en parte: 3 correos leídos; sin leer: 1 correo'),
    '<bdi>/m/a.pst</bdi> · 3 correos · 1 adjunto · leído en parte: 3 correos leídos; sin leer: 1 correo');
  assert.equal(L.pstMetaHtml(es, { path: '/m/b.pst', count: 0, mails: 0, attachments: 0, sameAs: '/m/a.pst' }, 'leído en parte: no se pudo abrir'),
    '<bdi>/m/b.pst</bdi> · el mismo archivo que <bdi>/m/a.pst</bdi>: sus correos se indexan con ese nombre · leído en parte: no se pudo abrir');
  assert.equal(L.hotkeyFailureText('Atajo no válido: unknown key "X"'), 'Atajo no válido: unknown key "X"');
  assert.equal(L.hotkeyFailureText('estado bloqueado'), 'Atajo no válido: estado bloqueado');
});

test('what a folder\'s last pass could not read', () => {
  const cases = [
    // Folders below it, named below it, by reason; at most three named for one reason.
    ['es', '/srv/d', [{ path: '/srv/d/a', why: 'unreadable' }, { path: '/srv/d/b/c', why: 'unreadable' }], 'carpetas sin leer: a, b/c (no se pudo leer)'],
    ['es', '/srv/d/', [{ path: '/srv/d/a', why: 'unreadable' }], 'carpetas sin leer: a (no se pudo leer)'],
    ['es', '/srv/d', ['a', 'b', 'c', 'd', 'e'].map((n) => ({ path: '/srv/d/' + n, why: 'unreadable' })), 'carpetas sin leer: a, b, c y 2 más (no se pudo leer)'],
    // The folder itself: what to do when it leads elsewhere.
    ['es', '/srv/d', [{ path: '/srv/d', why: 'elsewhere' }], 'ahora lleva a otro sitio: quítala y vuelve a añadirla'],
    ['en', '/srv/d', [{ path: '/srv/d', why: 'noAnswer' }], 'not answering; read again as soon as it answers'],
    ['es', '/srv/d', [{ path: '/srv/d/nas', why: 'noAnswer' }], 'carpetas sin leer: nas (no responde; se volverá a leer en cuanto responda)'],
    ['fr', '/srv/d', [{ path: '/srv/d', why: 'elsewhere' }], 'mène maintenant ailleurs : retirez-le puis ajoutez-le de nouveau'],
    ['de', '/srv/d', [{ path: '/srv/d', why: 'unreadable' }, { path: '/srv/d/x', why: 'unreadable' }], 'nicht lesbar; nicht gelesene Ordner: x (nicht lesbar)'],
    // A path outside the folder is named whole; an unknown reason is a folder that could not be read; what is not a
    // part is left out.
    ['es', '/srv/d', [{ path: '/otra/x', why: 'rara' }, null, { path: 7, why: 'unreadable' }, 'x'], 'carpetas sin leer: /otra/x (no se pudo leer)'],
    ['es', '/srv/d', [], ''], ['es', '/srv/d', 'nada', ''],
    // A file below it found by its name alone, its text not read.
    ['es', '/srv/d', [{ path: '/srv/d/cuentas.xls', why: 'text' }, { path: '/srv/d/x', why: 'unreadable' }],
      'sin leer: cuentas.xls (texto sin leer); carpetas sin leer: x (no se pudo leer)'],
    ['en', '/srv/d', [{ path: '/srv/d/a/cuentas.xls', why: 'text' }], 'not read: a/cuentas.xls (text not read)'],
    // Files whose text was read in part, named apart from those not read at all.
    ['es', '/srv/d', [{ path: '/srv/d/informe.docx', why: 'textPart' }, { path: '/srv/d/cuentas.xls', why: 'text' },
      { path: '/srv/d/b/plano.pdf', why: 'textPart' }],
    'leídos en parte: informe.docx, b/plano.pdf (texto leído en parte); sin leer: cuentas.xls (texto sin leer)'],
    ['en', '/srv/d', [{ path: '/srv/d/informe.docx', why: 'textPart' }], 'read in part: informe.docx (text read in part)'],
    ['fr', '/srv/d', [{ path: '/srv/d/informe.docx', why: 'textPart' }], 'lus en partie : informe.docx (texte lu en partie)'],
    ['de', '/srv/d', [{ path: '/srv/d/informe.docx', why: 'textPart' }], 'teilweise gelesen: informe.docx (Text nur teilweise gelesen)'],
    // What a full disk left out of the index: what to do, in each language, beside what else was not read.
    ['es', '/srv/d', [{ path: '/srv/d', why: 'diskFull' }, { path: '/srv/d/x', why: 'unreadable' }],
      'disco lleno: libera espacio en el disco del índice; se indexará en cuanto haya sitio; carpetas sin leer: x (no se pudo leer)'],
    ['en', '/srv/d', [{ path: '/srv/d', why: 'diskFull' }], 'disk full: free some space on the index’s disk; it is indexed as soon as there is room'],
    ['fr', '/srv/d', [{ path: '/srv/d', why: 'diskFull' }],
      'disque plein : libérez de l’espace sur le disque de l’index ; il sera indexé dès qu’il y aura de la place'],
    ['de', '/srv/d', [{ path: '/srv/d', why: 'diskFull' }],
      'Datenträger voll: gib Speicherplatz auf dem Datenträger des Index frei; er wird indiziert, sobald Platz ist'],
  ];
  for (const [lang, root, unread, want] of cases) {
    assert.equal(L.folderUnreadText((k) => L.tr(lang, k), root, unread), want, lang + ' ' + JSON.stringify(unread));
  }
  assert.equal(L.folderUnreadLead(es, '/srv/d', [{ path: '/srv/d', why: 'noAnswer' }]), 'Carpeta sin leer: ');
  assert.equal(L.folderUnreadLead(es, '/srv/d', [{ path: '/srv/d/a', why: 'unreadable' }]), 'Carpeta leída en parte: ');
  // A folder whose finds a full disk left out is not indexed, whatever else of it was not read.
  for (const [lang, want] of [['es', 'Carpeta sin indexar: '], ['en', 'Folder not indexed: '], ['fr', 'Dossier non indexé : '],
    ['de', 'Ordner nicht indiziert: ']]) {
    assert.equal(L.folderUnreadLead((k) => L.tr(lang, k), '/srv/d',
      [{ path: '/srv/d/a', why: 'unreadable' }, { path: '/srv/d', why: 'diskFull' }]), want, lang);
  }
  assert.equal(L.folderMetaHtml(es, '/srv/<d>', 3, null, false, '', 0, 'sin leer: <a> (no se pudo leer)'),
    '<bdi>/srv/&lt;d&gt;</bdi> · 3 indexados · sin leer: &lt;a&gt; (no se pudo leer)');
  // Beside the workbooks indexed by their name alone, what is not read below the folder says it is folders.
  const privado = [{ path: '/srv/d/privado', why: 'unreadable' }];
  for (const [lang, notRead] of [['es', 'carpetas sin leer: privado (no se pudo leer)'], ['en', 'folders not read: privado (could not be read)'],
    ['fr', 'dossiers non lus : privado (illisible)'], ['de', 'nicht gelesene Ordner: privado (nicht lesbar)']]) {
    assert.equal(L.folderMetaHtml(es, '/srv/d', 41, null, false, '', 1, L.folderUnreadText((k) => L.tr(lang, k), '/srv/d', privado)),
      '<bdi>/srv/d</bdi> · 40 indexados · texto sin leer: 1 fichero, solo por su nombre · ' + notRead, lang);
  }
  // The whole row is in the page's language, as what it says beside the counts is.
  const rows = [
    ['en', 41, 1, { done: 1, total: 12000 }, true,
      '40 indexed · indexing 1 of 12.000 · changes not all followed: a folder could not be watched or read (the system’s limit of watches, rights or network); tried again shortly · text not read: 1 file, found by name only · folders not read: privado (could not be read)'],
    ['fr', 3, 2, null, false, '1 indexé · texte non lu : 2 fichiers, trouvés par leur nom seulement · dossiers non lus : privado (illisible)'],
    ['de', 5, 3, { done: 2, total: 4 }, false,
      '2 indiziert · indiziere 2 von 4 · Text nicht gelesen: 3 Dateien, nur über den Namen gefunden · nicht gelesene Ordner: privado (nicht lesbar)'],
    ['es', 2, 1, null, true,
      '1 indexado · sin seguir todos sus cambios: una carpeta no se pudo vigilar o leer (límite de vigilancia del sistema, permisos o red); se reintenta en breve · texto sin leer: 1 fichero, solo por su nombre · carpetas sin leer: privado (no se pudo leer)'],
  ];
  for (const [lang, count, unreadFiles, job, unfollowed, want] of rows) {
    const tr = (k) => L.tr(lang, k);
    assert.equal(L.folderMetaHtml(tr, '/srv/d', count, job, unfollowed, '', unreadFiles, L.folderUnreadText(tr, '/srv/d', privado)),
      '<bdi>/srv/d</bdi> · ' + want, lang);
  }
});

test('the folder a job\'s events name', () => {
  const cases = [[{ running: true, folders: ['/srv/A'] }, '/srv/A'], [{ done: 0, total: 5, folders: ['/a', '/b'] }, null],
    [{ running: true, pst: '/m/a.pst' }, null], [{ running: true }, null], [{ folders: [7] }, null], [null, null], [{ folders: '/a' }, null]];
  for (const [p, want] of cases) assert.equal(L.jobFolder(p), want, JSON.stringify(p));
  assert.equal(L.olkCountText(1, 1), '1 de 1 carpeta marcada');
  assert.equal(L.olkCountText(1, 12345), '1 de 12.345 carpetas marcadas');
});

test('what a PST file read in part reports', () => {
  const cases = [
    [{ mails: 12, unreadMails: 1, unreadFolders: 2, unreadAttachments: 1 }, '12 correos leídos; sin leer: 1 correo, 2 carpetas, 1 adjunto'],
    [{ mails: 1, unreadMails: 0, unreadFolders: 0, unreadAttachments: 3 }, '1 correo leído; sin leer: 3 adjuntos'],
    [{ mails: 25000, unreadMails: 7 }, '25.000 correos leídos; sin leer: 7 correos'],
    // Nothing read and no loss counted: the file did not open (not a PST, or unreadable).
    [{ mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0 }, 'no se pudo abrir'],
    // Read without a counted loss, but not whole (cut short).
    [{ mails: 40 }, '40 correos leídos; no se terminó de leer'],
    // Outside values that are no counts count as none.
    [{ mails: 'x', unreadMails: -3, unreadFolders: 1.5 }, '0 correos leídos; sin leer: 1 carpeta'],
    // The mails of the copy read before that the index keeps.
    [{ mails: 0, kept: 71 }, 'no se pudo abrir; se conservan de antes: 71 correos'],
    [{ mails: 20, unreadFolders: 2, kept: 1 }, '20 correos leídos; sin leer: 2 carpetas; se conservan de antes: 1 correo'],
  ];
  for (const [p, want] of cases) assert.equal(L.pstUnreadText(es, p), want, JSON.stringify(p));
});

// A PST file's row tells what its last job could not do in the page's language: not at its path (its mail left
// the index), changed and read in part with what was kept, or read in part; and the status line the same, by name.
test('what a PST file\'s row and the status line say of a file not there, changed or read in part', () => {
  const missing = { path: '/m/a.pst', mails: 0, complete: false, missing: true };
  const changed = { path: '/m/a.pst', mails: 0, complete: false, changed: true, kept: 71 };
  const part = { path: '/m/a.pst', mails: 40, unreadMails: 1, complete: false };
  const cases = [
    [missing, 'es', 'no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo',
      ['.pst no encontrado: ', 'sus correos vuelven al índice en cuanto vuelva el archivo']],
    [missing, 'en', 'not at its path: its emails come back to the index as soon as the file is back',
      ['.pst not found: ', 'its emails come back to the index as soon as the file is back']],
    [missing, 'fr', 'absent de son emplacement : ses courriels reviennent dans l’index dès le retour du fichier',
      ['.pst introuvable : ', 'ses courriels reviennent dans l’index dès le retour du fichier']],
    [missing, 'de', 'nicht unter ihrem Pfad: ihre E-Mails kommen in den Index zurück, sobald die Datei wieder da ist',
      ['.pst nicht gefunden: ', 'ihre E-Mails kommen in den Index zurück, sobald die Datei wieder da ist']],
    [changed, 'es', 'cambió y se leyó en parte: no se pudo abrir; se conservan de antes: 71 correos',
      ['.pst cambiado y leído en parte: ', 'no se pudo abrir; se conservan de antes: 71 correos']],
    [changed, 'en', 'changed and read in part: could not be opened; kept from before: 71 emails',
      ['.pst changed and read in part: ', 'could not be opened; kept from before: 71 emails']],
    [changed, 'fr', 'modifié et lu en partie : n’a pas pu être ouvert; gardés d’avant : 71 courriels',
      ['.pst modifié et lu en partie : ', 'n’a pas pu être ouvert; gardés d’avant : 71 courriels']],
    [changed, 'de', 'geändert und teilweise gelesen: konnte nicht geöffnet werden; von vorher behalten: 71 E-Mails',
      ['.pst geändert und teilweise gelesen: ', 'konnte nicht geöffnet werden; von vorher behalten: 71 E-Mails']],
    [part, 'es', 'leído en parte: 40 correos leídos; sin leer: 1 correo', ['.pst leído en parte: ', '40 correos leídos; sin leer: 1 correo']],
    [part, 'en', 'read in part: 40 emails read; not read: 1 email', ['.pst read in part: ', '40 emails read; not read: 1 email']],
    [part, 'fr', 'lu en partie : 40 courriels lus; non lus : 1 courriel', ['.pst lu en partie : ', '40 courriels lus; non lus : 1 courriel']],
    [part, 'de', 'teilweise gelesen: 40 E-Mails gelesen; nicht gelesen: 1 E-Mail', ['.pst teilweise gelesen: ', '40 E-Mails gelesen; nicht gelesen: 1 E-Mail']],
  ];
  for (const [p, lang, row, status] of cases) {
    const tr = (k) => L.tr(lang, k);
    assert.equal(L.pstNoteText(tr, p), row, lang + ' ' + JSON.stringify(p));
    assert.deepEqual(plain(L.pstStatusParts(tr, p)), status, lang + ' ' + JSON.stringify(p));
  }
  // The row of a file not there shows what the index holds of it now, and why.
  assert.equal(L.pstMetaHtml(es, { path: '/m/a.pst', count: 0, mails: 0, attachments: 0 }, L.pstNoteText(es, missing)),
    '<bdi>/m/a.pst</bdi> · 0 correos · 0 adjuntos · no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo');
});

// What pst_infos says of each file's last job, taken beside what the events told: the answer's "state" is the job's
// as the program kept it, its absence says read whole, and an event heard since the list was asked for is newer.
test('a PST list\'s states are taken unless an event told of the file since the list was asked for', () => {
  const missing = { path: '/m/a.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, missing: true };
  const part = { path: '/m/a.pst', mails: 40, unreadMails: 1, unreadFolders: 0, unreadAttachments: 2, complete: false };
  const row = (state) => Object.assign({ path: '/m/a.pst', count: 0, enabled: true, mails: 0, attachments: 0 }, state === undefined ? {} : { state });
  // [name, told before, answer, heard since, told after, changed]
  const cases = [
    ['a state of a job the page did not hear', [], [row(missing)], false, [['/m/a.pst', missing]], true],
    ['no state: read whole since', [['/m/a.pst', part]], [row()], false, [], true],
    ['a state told complete', [['/m/a.pst', part]], [row(Object.assign({}, part, { complete: true }))], false, [], true],
    ['a newer state replaces an older one', [['/m/a.pst', part]], [row(missing)], false, [['/m/a.pst', missing]], true],
    ['the same state again', [['/m/a.pst', missing]], [row(missing)], false, [['/m/a.pst', missing]], false],
    ['an event heard since keeps its state', [['/m/a.pst', part]], [row()], true, [['/m/a.pst', part]], false],
    ['an event heard since keeps its read whole', [], [row(missing)], true, [], false],
    ['a file no longer listed', [['/m/a.pst', part]], [], false, [], true],
    // Listed since the list was asked for, and told of by its job.
    ['a file not listed yet, heard since', [['/m/a.pst', part]], [], true, [['/m/a.pst', part]], false],
    // The path is the row's: a state naming another file does not move it there.
    ['a state naming another path', [], [row(Object.assign({}, missing, { path: '/m/b.pst' }))], false, [['/m/a.pst', missing]], true],
    ['a state that is no object', [['/m/a.pst', part]], [row('roto'), row(null)], false, [], true],
    ['a state that is a list', [['/m/a.pst', part]], [row([1])], false, [], true],
    ['rows without a path are passed over', [['/m/a.pst', part]], [null, 7, { count: 1 }, row(part)], false, [['/m/a.pst', part]], false],
    ['an answer that is no list', [['/m/a.pst', part]], { path: '/m/a.pst' }, false, [['/m/a.pst', part]], false],
  ];
  for (const [name, before, answer, heard, after, changed] of cases) {
    const told = new Map(before);
    assert.equal(L.takePstStates(told, answer, () => heard), changed, name);
    assert.deepEqual(plain([...told]), plain(after), name);
  }
  // Only the files heard since keep what the events said; the others follow the answer.
  const told = new Map([['/m/a.pst', part], ['/m/b.pst', Object.assign({}, part, { path: '/m/b.pst' })]]);
  assert.equal(L.takePstStates(told, [row(), Object.assign(row(), { path: '/m/b.pst' })], (p) => p === '/m/a.pst'), true);
  assert.deepEqual(plain([...told]), plain([['/m/a.pst', part]]));
});
