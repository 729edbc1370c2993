// Answers that come back in another order than their requests, as the program's threads answer them: every part of
// the page that an answer writes (the footer's counts, the settings panel's count, fields, Outlook state and picker,
// the status line, the settings copy, the document view's failure) shows the answer of the newest request made for
// it, never an older one.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, settle, text, fixtures } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const mock = (page, fn, ...args) => page.evaluate(fn, ...args);
// The next `n` answers of `cmd` are held back until released.
const hold = (page, cmd, n = 1) => mock(page, (c, k) => { window.__mock.delays[c] = Array(k).fill('hold'); }, cmd, n);
const heldNow = (page, cmd, n) => page.waitForFunction((c, k) => (window.__mock.held[c] || []).length === k, {}, cmd, n);
// Lets the newest answer held go first, then the oldest: each time the page must show what the newest request got.
const releaseNewest = (page, cmd) => mock(page, (c) => window.__mock.release(c, -1), cmd);
const releaseOldest = (page, cmd) => mock(page, (c) => window.__mock.release(c, 0), cmd);
const emit = (page, name, payload) => mock(page, (n, p) => window.__mock.emit(n, p), name, payload);
const visible = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).display !== 'none');
const waitText = (page, sel, want) => page.waitForFunction((s, w) => document.querySelector(s).textContent === w, {}, sel, want);

async function openSettings(page) {
  await page.click('#openSettings');
  await settle(page);
}

// What each request of the counts gets: counts, or a failure (as over damaged index files).
const answer = (page, a) => mock(page, (x) => {
  if (x.fail) window.__mock.fail.index_counts = x.fail; else delete window.__mock.fail.index_counts;
  if (x.counts) window.__mock.counts = x.counts;
}, a);
const ask = (page, how) => (how === 'lang' ? page.select('#lang', 'en') : emit(page, 'docs:changed', { count: 1 }));

test('the footer shows the counts of the newest request, whatever order the answers come in', async () => {
  const failed = { fail: 'Data corrupted: its bytes do not match its checksum; the index must be rebuilt.' };
  const cases = [
    // An older failure does not take good counts (nor the welcome of an empty index) away.
    { name: 'older failure', first: failed, second: { counts: { files: 0, mail: 0, attachments: 0 } }, how: 'docs',
      docs: '0 ficheros · 0 correos · 0 adjuntos', welcome: true },
    // An older answer does not bring earlier counts back after a newer failure (here of a change of language).
    { name: 'older counts after a failure', first: { counts: { files: 5, mail: 1, attachments: 0 } }, second: failed, how: 'lang',
      docs: 'The documents could not be counted', welcome: false },
    { name: 'older counts', first: { counts: { files: 5, mail: 1, attachments: 0 } }, second: { counts: { files: 7, mail: 2, attachments: 1 } },
      how: 'docs', docs: '7 ficheros · 2 correos · 1 adjunto', welcome: false },
  ];
  for (const c of cases) {
    const page = await env.page();
    await hold(page, 'index_counts', 2);
    await answer(page, c.first);
    await ask(page, 'docs');
    await heldNow(page, 'index_counts', 1);
    await answer(page, c.second);
    await ask(page, c.how);
    await heldNow(page, 'index_counts', 2);
    await releaseNewest(page, 'index_counts');
    await waitText(page, '#docs', c.docs);
    await releaseOldest(page, 'index_counts');
    await settle(page);
    assert.equal(await text(page, '#docs'), c.docs, c.name);
    assert.equal(await visible(page, '#welcome'), c.welcome, c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  }
});

// A count that could not be made (damaged index files) says so, as the footer does, instead of an earlier count.
test('the settings panel\'s count is that of the newest request', async () => {
  const cases = [
    ['older count answered last', [{ files: 5 }, { files: 9 }], '9 elementos'],
    ['older count after a failure', [{ files: 5 }, { fail: 'Datos dañados' }], 'No se pudieron contar los documentos'],
  ];
  for (const [name, answers, want] of cases) {
    const page = await env.page();
    await openSettings(page);
    // A folder list drawn again after each change asks for it.
    await hold(page, 'num_docs', 2);
    for (const [i, a] of answers.entries()) {
      await mock(page, (x) => {
        if (x.fail) window.__mock.fail.num_docs = x.fail; else delete window.__mock.fail.num_docs;
        if (x.files) window.__mock.counts = { files: x.files, mail: 0, attachments: 0 };
      }, a);
      await emit(page, 'docs:changed', { count: 1 });
      await heldNow(page, 'num_docs', i + 1);
    }
    await releaseNewest(page, 'num_docs');
    await waitText(page, '#settingsCount', want);
    await releaseOldest(page, 'num_docs');
    await settle(page);
    assert.equal(await text(page, '#settingsCount'), want, name);
    await page.close();
  }
});

// A synchronisation's end asks for the state, then Outlook is switched off natively and a failed one asks again.
test('the Outlook section shows the state of the newest request', async () => {
  const page = await env.page();
  await openSettings(page);
  const section = () => page.evaluate(() => [document.getElementById('olkSwitch').classList.contains('on'), document.getElementById('olkStatus').textContent]);
  await hold(page, 'outlook_status', 2);
  await mock(page, () => { window.__mock.config.mail.outlookEnabled = true; window.__mock.config.mail.outlookCursorMs = 1700000000000; });
  await emit(page, 'outlook:state', { ok: true, mails: 3 });
  await heldNow(page, 'outlook_status', 1);
  await mock(page, () => { window.__mock.config.mail.outlookEnabled = false; });
  await emit(page, 'outlook:state', { ok: false, error: 'Outlook no responde' });
  await heldNow(page, 'outlook_status', 2);
  await releaseNewest(page, 'outlook_status');
  await waitText(page, '#olkStatus', 'Desactivado.');
  await releaseOldest(page, 'outlook_status');
  await settle(page);
  assert.deepEqual(await section(), [false, 'Desactivado.']);
  assert.equal(await text(page, '#status'), 'Outlook: Outlook no responde');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The folder and PST lists are read again at each change of the documents, the Outlook state at each end of a
// synchronisation: whichever answer comes last, the newest request's shows, its failure told as a failure.
test('the settings lists and the Outlook state show the newest answer, a failure as a failure', async () => {
  const parts = [
    { cmd: 'folder_infos', box: '#folderList', ask: ['docs:changed', { count: 1 }] },
    { cmd: 'pst_infos', box: '#pstList', ask: ['docs:changed', { count: 1 }] },
    { cmd: 'outlook_status', box: '#olkStatus', ask: ['outlook:state', { ok: true, mails: 1 }] },
  ];
  // What the part shows: 'failed', or 'read' (rows, or Outlook's state).
  const shows = (page, c) => page.$eval(c.box, (el, cmd) => {
    if (el.querySelector('.retry')) return 'failed';
    if (cmd === 'outlook_status') return el.textContent.startsWith('Activado') ? 'read' : el.textContent;
    return el.querySelectorAll('.srow').length === 1 ? 'read' : el.textContent;
  }, c.cmd);
  for (const c of parts) {
    for (const [older, newer] of [['failed', 'read'], ['read', 'failed']]) {
      const name = c.cmd + ': ' + older + ' then ' + newer;
      const page = await env.page({ config: {
        indexing: { paths: ['/home/ana/Documentos'], disabledPaths: [], pstPaths: ['/m/archivo.pst'], fileTypes: ['pdf'], excluded: [] },
        mail: { outlookEnabled: true, outlookCursorMs: 0, outlookFolders: [] } } });
      await openSettings(page);
      await hold(page, c.cmd, 2);
      for (const [i, outcome] of [older, newer].entries()) {
        await mock(page, (cmd, f) => { if (f) window.__mock.fail[cmd] = 'estado bloqueado'; else delete window.__mock.fail[cmd]; }, c.cmd, outcome === 'failed');
        await emit(page, ...c.ask);
        await heldNow(page, c.cmd, i + 1);
      }
      await releaseNewest(page, c.cmd);
      await page.waitForFunction((sel, want) => {
        const el = document.querySelector(sel);
        return want === 'failed' ? el.querySelector('.retry') !== null : el.querySelector('.retry') === null;
      }, {}, c.box, newer);
      await releaseOldest(page, c.cmd);
      await settle(page);
      assert.equal(await shows(page, c), newer, name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  }
});

test('the status line tells the outcome of the newest press of the Outlook switch', async () => {
  const page = await env.page();
  await openSettings(page);
  await hold(page, 'set_outlook_enabled', 2);
  await page.click('#olkSwitch');
  await heldNow(page, 'set_outlook_enabled', 1);
  // The switch shows Outlook on (a synchronisation's end read it), and is pressed again: off.
  await emit(page, 'outlook:state', { ok: true, mails: 0 });
  await page.waitForFunction(() => document.getElementById('olkSwitch').classList.contains('on'));
  await page.click('#olkSwitch');
  await heldNow(page, 'set_outlook_enabled', 2);
  assert.deepEqual((await calls(page, 'set_outlook_enabled')).map((c) => c.args.enabled), [true, false]);
  await releaseNewest(page, 'set_outlook_enabled');
  await waitText(page, '#status', 'Outlook desactivado.');
  await releaseOldest(page, 'set_outlook_enabled');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Outlook desactivado.');
  assert.equal(await page.$eval('#olkSwitch', (el) => el.classList.contains('on')), false);
  await page.close();
});

test('the hotkey\'s note is not brought back by a look-up older than the hotkey set since', async () => {
  const page = await env.page({ hotkeyProblem: 'Alt+Space: otro programa ya usa este atajo' });
  await hold(page, 'hotkey_status', 1);
  await page.click('#openSettings');
  await heldNow(page, 'hotkey_status', 1);
  await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+Alt+K'; });
  await page.focus('#hotkeyInput');
  await page.keyboard.press('Enter');
  await waitText(page, '#status', 'Atajo global: Ctrl+Alt+K');
  await releaseOldest(page, 'hotkey_status');
  await settle(page);
  assert.equal(await page.$eval('#hotkeyNote', (el) => el.classList.contains('hidden')), true);
  assert.equal(await text(page, '#hotkeyNote'), '');
  await page.close();
});

// A refused hotkey stores nothing: the stored one's problem, looked up as the panel opened, is still told.
test('a refused hotkey leaves the note of the stored one, looked up before it', async () => {
  const problem = 'Alt+Space: otro programa ya usa este atajo';
  const page = await env.page({ hotkeyProblem: problem, fail: { set_hotkey: 'Atajo no válido: Ctrl+Nada' } });
  await hold(page, 'hotkey_status', 1);
  await page.click('#openSettings');
  await heldNow(page, 'hotkey_status', 1);
  await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+Nada'; });
  await page.focus('#hotkeyInput');
  await page.keyboard.press('Enter');
  await waitText(page, '#status', 'Atajo no válido: Ctrl+Nada');
  await releaseOldest(page, 'hotkey_status');
  await settle(page);
  assert.equal(await page.$eval('#hotkeyNote', (el) => el.classList.contains('hidden')), false);
  assert.equal(await text(page, '#hotkeyNote'), problem);
  assert.equal(await page.$eval('#hotkeyInput', (el) => el.value), 'Alt+Space');
  await page.close();
});

// A field's first change fails, its second is stored; the failure is answered last.
test('a field of the settings says the outcome of its newest change', async () => {
  const cases = [
    { field: '#exclInput', cmd: 'set_excluded', first: '/tmp/', second: '/node_modules/, /.git/',
      status: 'Exclusiones guardadas (aplican al reindexar).' },
    { field: '#hotkeyInput', cmd: 'set_hotkey', first: 'Ctrl+Alt+J', second: 'Ctrl+Alt+K', status: 'Atajo global: Ctrl+Alt+K' },
  ];
  for (const c of cases) {
    const page = await env.page();
    await openSettings(page);
    await hold(page, c.cmd, 2);
    for (const [value, fail] of [[c.first, 'disco lleno'], [c.second, undefined]]) {
      await mock(page, (cmd, f) => { if (f) window.__mock.fail[cmd] = f; else delete window.__mock.fail[cmd]; }, c.cmd, fail);
      await page.$eval(c.field, (el, v) => { el.value = v; el.dispatchEvent(new Event('change')); }, value);
    }
    await heldNow(page, c.cmd, 2);
    await releaseNewest(page, c.cmd);
    await waitText(page, '#status', c.status);
    await releaseOldest(page, c.cmd);
    await settle(page);
    assert.equal(await text(page, '#status'), c.status, c.cmd);
    assert.equal(await page.$eval(c.field, (el) => el.value), c.second, c.cmd);
    await page.close();
  }
});

// The settings copy is read again after a folder is added and before each save of the page's preferences; a read
// asked before a file type was switched off, answered after it, neither shows it on again nor stores it again.
test('a reading of the settings older than a file-type change does not bring the older types back', async () => {
  const pdfOn = (page) => page.$eval('#typeList .stype[data-k="pdf"]', (el) => el.classList.contains('on'));
  const storedTypes = (page) => page.evaluate(() => window.__mock.config.indexing.fileTypes);
  const reads = [
    ['the read after adding a folder', async (page) => {
      await page.$eval('#folderInput', (el) => { el.value = '/home/ana/Nuevos'; });
      await page.click('#addFolder');
    }],
    ['the read of a preference save', (page) => page.select('#theme', 'dark')],
  ];
  for (const [name, start] of reads) {
    const page = await env.page();
    await openSettings(page);
    await hold(page, 'get_config', 1);
    await start(page);
    await heldNow(page, 'get_config', 1);
    await page.click('#typeList .stype[data-k="pdf"]');
    await page.waitForFunction(() => !document.querySelector('#typeList .stype[data-k="pdf"]').classList.contains('on') &&
      !document.querySelector('#typeList .stype.pending'));
    await releaseOldest(page, 'get_config');
    await settle(page);
    assert.equal((await storedTypes(page)).includes('pdf'), false, name);
    await page.click('#doneSettings');
    await openSettings(page);
    assert.equal(await pdfOn(page), false, name);
    // The next chip pressed changes only its own types.
    await page.click('#typeList .stype[data-k="csv"]');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_file_types')).at(-1).args.types.filter((x) => x === 'pdf' || x === 'csv'), [], name);
    await page.close();
  }
});

// A folder is looked up before it is added, on a thread of its own, and stored only then, while its request is on
// its way; a save of the page's preferences meanwhile must not read the settings before that and write them back
// after it, without the folder.
test('a preference saved while a folder is being added keeps the folder', async () => {
  const page = await env.page();
  await openSettings(page);
  await mock(page, () => {
    const m = window.__mock;
    // The folder is stored as its answer goes, or earlier, just before a save of the whole record arrives.
    let stored = false;
    m.storeFolder = () => { if (!stored) { stored = true; m.config.indexing.paths.push('/home/ana/Nuevos'); } };
    m.before.set_config = m.storeFolder;
    m.answers.start_index = null;
    m.delays.start_index = ['hold'];
  });
  await page.$eval('#folderInput', (el) => { el.value = '/home/ana/Nuevos'; });
  await page.click('#addFolder');
  await heldNow(page, 'start_index', 1);
  await page.select('#theme', 'dark');
  // The save's time comes while the folder is still being looked up.
  await page.waitForFunction(() => cfgTimer === null);
  await mock(page, () => { window.__mock.storeFolder(); window.__mock.release('start_index'); });
  await settle(page);
  const stored = await page.evaluate(() => window.__mock.config);
  assert.deepEqual(stored.indexing.paths, ['/home/ana/Documentos', '/home/ana/Nuevos']);
  assert.equal(stored.ui.theme, 'dark');
  assert.deepEqual(await page.$$eval('#folderList .srow', (rows) => rows.map((r) => r.dataset.path)), stored.indexing.paths);
  await page.close();
});

test('saving the Outlook folders closes the picker it was saved from, not one opened since', async () => {
  const page = await env.page();
  await openSettings(page);
  await mock(page, () => {
    window.__mock.answers.outlook_folders = { folders: ['Ana', 'Ana/Inbox'].map((path) => ({ path, count: -1 })), selected: [] };
  });
  const open = async () => {
    await page.click('#olkChoose');
    await page.waitForFunction(() => document.querySelectorAll('#olkTree input').length === 2 && !document.getElementById('olkFoldersSave').disabled);
  };
  await open();
  await hold(page, 'set_outlook_folders', 1);
  await page.click('#olkFoldersSave');
  await heldNow(page, 'set_outlook_folders', 1);
  await page.click('#olkFoldersCancel');
  await open();
  await releaseOldest(page, 'set_outlook_folders');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Carpetas guardadas. Reindexando Outlook…');
  assert.equal(await page.$eval('#olkFolders', (el) => el.classList.contains('hidden')), false);
  assert.equal(await page.$$eval('#olkTree input', (els) => els.length), 2);
  await page.close();
});

// In the program, a PDF is shown by a view of its own: a request to show one that failed is told only while it is
// the newest request, not once another document was shown since.
test('a document view that could not be shown is told only while no newer one was asked for', async () => {
  const hit = (name) => ({ id: fixtures + '/' + name, title: name, score: 0, ext: 'pdf', source: 'file', modifiedMs: 1700000000000,
    size: 1000, uri: fixtures + '/' + name, snippet: '', from: '', to: '', folder: '' });
  const page = await env.page({ docView: true, hits: [hit('manual.pdf'), hit('anexo.pdf')] });
  const failing = (on) => mock(page, (f) => { if (f) window.__mock.fail['#showDocument'] = 'la vista no responde'; else delete window.__mock.fail['#showDocument']; }, on);
  const lastShown = () => page.evaluate(() => (window.__mock.calls.filter((c) => c.cmd === '#showDocument').at(-1) || {}).args.url);
  // The first hit's view is placed where the preview ends up once drawn (it may move as the page lays out): only
  // then is the next request the click's.
  await page.waitForFunction(() => {
    const want = docViewArea();
    return want !== null && docShown !== null && window.__mock.pending === 0 &&
      ['url', 'x', 'y', 'width', 'height'].every((k) => want[k] === docShown[k]);
  });
  await hold(page, '#showDocument', 1);
  await failing(true);
  await page.click('#results [data-i="1"]');
  await heldNow(page, '#showDocument', 1);
  await failing(false);
  await page.click('#results [data-i="0"]');
  await page.waitForFunction(() => window.__mock.pending === 1 && docShown && docShown.url.includes('manual.pdf'));
  assert.match(await lastShown(), /manual\.pdf/);
  await releaseOldest(page, '#showDocument');
  await settle(page);
  assert.doesNotMatch(await text(page, '#status'), /No se pudo mostrar/);
  // The newest request's failure is told.
  await failing(true);
  await page.click('#results [data-i="1"]');
  await settle(page);
  assert.equal(await text(page, '#status'), 'No se pudo mostrar el documento: la vista no responde');
  await page.close();
});

// The settings panel shows in a field what is stored: closed and opened again, it shows the newest change stored,
// not an older one answered after it, nor the value before a change still on its way; once the newest change
// failed, an older one stored after it shows.
test('the exclusions and the hotkey shown are the newest stored, whatever order the answers come in', async () => {
  const fields = [
    { field: '#exclInput', cmd: 'set_excluded', first: '/tmp/', second: '/node_modules/, /.git/', before: '',
      stored: (page) => page.evaluate(() => window.__mock.config.indexing.excluded.join(', ')) },
    { field: '#hotkeyInput', cmd: 'set_hotkey', first: 'Ctrl+Alt+J', second: 'Ctrl+Alt+K', before: 'Alt+Space',
      stored: (page) => page.evaluate(() => window.__mock.config.ui.hotkey) },
  ];
  const reopen = async (page) => { await page.click('#doneSettings'); await openSettings(page); };
  const failing = (page, c, on) => mock(page, (cmd, f) => { if (f) window.__mock.fail[cmd] = 'disco lleno'; else delete window.__mock.fail[cmd]; }, c.cmd, on);
  const change = (page, c, value) => page.$eval(c.field, (el, v) => { el.value = v; el.dispatchEvent(new Event('change')); }, value);
  const shown = (page, c) => page.$eval(c.field, (el) => el.value);
  const scenarios = [
    // Both stored, the older answered last: opened again, the panel shows the newer.
    ['older answered last', async (page, c) => {
      await hold(page, c.cmd, 2);
      await change(page, c, c.first);
      await change(page, c, c.second);
      await heldNow(page, c.cmd, 2);
      await releaseNewest(page, c.cmd);
      await releaseOldest(page, c.cmd);
      await settle(page);
      await reopen(page);
      return c.second;
    }],
    // The panel closed and opened again while the change is on its way.
    ['reopened meanwhile', async (page, c) => {
      await hold(page, c.cmd, 1);
      await change(page, c, c.second);
      await heldNow(page, c.cmd, 1);
      // Opened again without waiting for the change held (the fields are written as the panel shows).
      await page.click('#doneSettings');
      await page.click('#openSettings');
      await page.waitForSelector('#settings:not(.hidden)');
      assert.equal(await shown(page, c), c.second, c.cmd + ', while on its way');
      await releaseOldest(page, c.cmd);
      await settle(page);
      return c.second;
    }],
    // The newer change fails first; the older one is stored after it.
    ['older stored after the newer failed', async (page, c) => {
      await hold(page, c.cmd, 2);
      await change(page, c, c.first);
      await failing(page, c, true);
      await change(page, c, c.second);
      await failing(page, c, false);
      await heldNow(page, c.cmd, 2);
      await releaseNewest(page, c.cmd);
      await page.waitForFunction((s, v) => document.querySelector(s).value === v, {}, c.field, c.before);
      await releaseOldest(page, c.cmd);
      await settle(page);
      return c.first;
    }],
  ];
  for (const c of fields) {
    for (const [name, run] of scenarios) {
      const page = await env.page();
      await openSettings(page);
      const want = await run(page, c);
      assert.equal(await shown(page, c), want, c.cmd + ', ' + name);
      await reopen(page);
      assert.equal(await shown(page, c), want, c.cmd + ', ' + name + ', opened again');
      assert.equal(await c.stored(page), want, c.cmd + ', ' + name + ', stored');
      assert.deepEqual(page.errors, [], c.cmd + ', ' + name);
      await page.close();
    }
  }
});

// Each opening is answered once the desktop's opener has failed or run a moment, on a thread of its own: a failure
// of an older opening that comes after a newer one began names what could not be opened, since the status line
// says by then that the newer one is under way.
test('a failed opening answered after a newer one began says what could not be opened', async () => {
  const h = (id, source, title, uri) => ({ id, title, score: 0, ext: 'txt', source, modifiedMs: 0, size: 1, uri, snippet: '' });
  const hits = [h('/d/a.txt', 'file', 'a.txt', '/d/a.txt'), h('pst:/m/a.pst#9', 'mail', 'Acta', '/m/a.pst'),
    h('/e/b.txt', 'file', 'b.txt', '/e/b.txt')];
  const row = (i) => '#results [data-i="' + i + '"]';
  const cases = [
    [0, 'open_in_source', (page) => page.click(row(0), { count: 2 }), 'No se pudo abrir: /d/a.txt (sin programa)'],
    [1, 'open_mail', (page) => page.click(row(1), { count: 2 }), 'No se pudo abrir el correo: Acta (sin programa)'],
    [0, 'open_containing_folder', async (page) => {
      await page.click(row(0));
      await page.waitForSelector('#preview [data-a="folder"]');
      await page.click('#preview [data-a="folder"]');
    }, 'No se pudo abrir la carpeta: /d/a.txt (sin programa)'],
  ];
  for (const [i, cmd, open, told] of cases) {
    const page = await env.page({ hits });
    await mock(page, (c) => {
      window.__mock.delays[c] = ['hold'];
      window.__mock.delays.open_in_source = c === 'open_in_source' ? ['hold', 'hold'] : ['hold'];
      window.__mock.fail[c] = 'sin programa';
    }, cmd);
    await open(page);
    await heldNow(page, cmd, 1);
    await mock(page, (c) => { delete window.__mock.fail[c]; }, cmd);
    await page.click(row(2), { count: 2 });
    await heldNow(page, 'open_in_source', cmd === 'open_in_source' ? 2 : 1);
    await releaseNewest(page, 'open_in_source');
    await waitText(page, '#status', 'Abriendo /e/b.txt');
    await releaseOldest(page, cmd);
    await settle(page);
    assert.equal(await text(page, '#status'), told, cmd);
    assert.equal(await page.$eval('#status bdi', (el) => el.textContent), i === 1 ? 'Acta' : '/d/a.txt', cmd);
    await page.close();
  }
});

// A folder is looked up before it is added, each on a thread of its own: a failure of an older addition that
// comes after a newer one began names its folder, since the status line says by then that the newer one is indexed.
test('a folder that could not be added, answered after a newer addition began, is named', async () => {
  const page = await env.page();
  await openSettings(page);
  await hold(page, 'start_index', 2);
  for (const [path, fail] of [['/srv/lento', 'No space left on device (os error 28)'], ['/home/ana/Nuevos', undefined]]) {
    await mock(page, (f) => { if (f) window.__mock.fail.start_index = f; else delete window.__mock.fail.start_index; }, fail);
    await page.$eval('#folderInput', (el, p) => { el.value = p; }, path);
    await page.click('#addFolder');
  }
  await heldNow(page, 'start_index', 2);
  await releaseNewest(page, 'start_index');
  await waitText(page, '#status', 'Indexando /home/ana/Nuevos …');
  await releaseOldest(page, 'start_index');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Error: /srv/lento (No space left on device (os error 28))');
  await page.close();
});

// A waiting job announces that it is paused until it sees a resume. A resume that failed lets those announcements
// show the job paused again, but not when the failure is of an older press answered after a newer resume.
test('a refused older press of the pause button leaves the newest resume standing', async () => {
  const page = await env.page();
  const job = { folders: ['/home/ana/Documentos'] };
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  await hold(page, 'pause_index', 3);
  await mock(page, () => { window.__mock.fail.pause_index = 'estado bloqueado'; });
  await page.click('#pauseBtn');
  await heldNow(page, 'pause_index', 1);
  await mock(page, () => { delete window.__mock.fail.pause_index; });
  await page.click('#pauseBtn');
  await page.click('#pauseBtn');
  await heldNow(page, 'pause_index', 3);
  assert.deepEqual((await calls(page, 'pause_index')).map((c) => c.args.paused), [false, true, false]);
  await releaseOldest(page, 'pause_index');
  await page.waitForFunction(() => window.__mock.pending === 2);
  // The job was still waiting: its announcement went before it saw the newest resume.
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  await releaseOldest(page, 'pause_index');
  await releaseOldest(page, 'pause_index');
  await settle(page);
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  await page.close();
});
