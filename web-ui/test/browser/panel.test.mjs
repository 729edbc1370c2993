// The settings panel and the progress row tell what the native side holds: each folder's own progress, saves that
// failed, one request per change, focus where the keys go, names that cannot reorder the page's words, and counts
// in the one number format.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, clearCalls, settle, sleep, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const emit = (page, name, payload) => page.evaluate((n, p) => window.__mock.emit(n, p), name, payload);
const shown = (page, sel) => page.$eval(sel, (el) => !el.classList.contains('hidden'));
const meta = (page) => page.$$eval('#folderList .srow .smeta', (els) => els.map((e) => e.textContent));
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return { id: el ? el.id : '', inSettings: !!(el && el.closest('#settings [role="dialog"]')), inPicker: !!(el && el.closest('#olkFolders [role="dialog"]')) };
});

async function openSettings(page) {
  await page.click('#openSettings');
  await settle(page);
}

async function addFolder(page, path) {
  await page.$eval('#folderInput', (el, p) => { el.value = p; }, path);
  await page.click('#addFolder');
  await settle(page);
}

test('a folder\'s row shows the progress of the job its events name, and only that job\'s', async () => {
  const page = await env.page();
  await openSettings(page);
  // The start-up job of the first folder is running when two folders are added quickly.
  await emit(page, 'index:state', { running: true, paused: false, folders: ['/home/ana/Documentos'] });
  await addFolder(page, '/srv/A');
  await addFolder(page, '/srv/B');
  await emit(page, 'index:progress', { done: 0, total: 40, folders: ['/home/ana/Documentos'] });
  await emit(page, 'index:progress', { done: 20, total: 40, folders: ['/home/ana/Documentos'] });
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados · indexando 20 de 40', '/srv/A · 42 indexados', '/srv/B · 42 indexados']);
  await emit(page, 'index:state', { running: false, paused: false, folders: ['/home/ana/Documentos'] });
  // A's job: on A's row, not on B's, the folder added last.
  await emit(page, 'index:state', { running: true, paused: false, folders: ['/srv/A'] });
  await emit(page, 'index:progress', { done: 0, total: 500, folders: ['/srv/A'] });
  await emit(page, 'index:progress', { done: 256, total: 500, folders: ['/srv/A'] });
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados · indexando 256 de 500', '/srv/B · 42 indexados']);
  // A rebuild of the list while it runs (an intermediate commit) keeps it.
  await emit(page, 'docs:changed', { count: 1 });
  await settle(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados · indexando 256 de 500', '/srv/B · 42 indexados']);
  await emit(page, 'index:state', { running: false, paused: false, folders: ['/srv/A'] });
  // B's own job is shown when it comes.
  await emit(page, 'index:state', { running: true, paused: false, folders: ['/srv/B'] });
  await emit(page, 'index:progress', { done: 0, total: 10, folders: ['/srv/B'] });
  await emit(page, 'index:progress', { done: 5, total: 10, folders: ['/srv/B'] });
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados', '/srv/B · 42 indexados · indexando 5 de 10']);
  await emit(page, 'index:state', { running: false, paused: false, folders: ['/srv/B'] });
  // A pass over several folders, a PST job and an unnamed job belong to no single row.
  for (const named of [{ folders: ['/srv/A', '/srv/B'] }, { pst: '/srv/A' }, {}]) {
    await emit(page, 'index:state', { running: true, paused: false, ...named });
    await emit(page, 'index:progress', { done: 3, total: 9, ...named });
    assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados', '/srv/B · 42 indexados'], JSON.stringify(named));
    await emit(page, 'index:state', { running: false, paused: false, ...named });
  }
  await page.close();
});

test('a folder whose changes the system cannot all follow says so on its row, through its job\'s progress', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos', '/srv/A'], disabledPaths: [], pstPaths: [],
    fileTypes: ['pdf'], excluded: [] } } });
  await page.evaluate(() => { window.__mock.unfollowed = ['/srv/A']; });
  await openSettings(page);
  const unfollowed = '/srv/A · 42 indexados · sin seguir todos sus cambios: una carpeta no se pudo vigilar o leer (límite de vigilancia del sistema, permisos o red); se reintenta en breve';
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', unfollowed]);
  await emit(page, 'index:state', { running: true, paused: false, folders: ['/srv/A'] });
  await emit(page, 'index:progress', { done: 1, total: 4, folders: ['/srv/A'] });
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados',
    '/srv/A · 42 indexados · indexando 1 de 4 · sin seguir todos sus cambios: una carpeta no se pudo vigilar o leer (límite de vigilancia del sistema, permisos o red); se reintenta en breve']);
  await emit(page, 'index:state', { running: false, paused: false, folders: ['/srv/A'] });
  // Watched again in full (a raised limit, the folder switched off and on): the next listing drops the words.
  await page.evaluate(() => { window.__mock.unfollowed = []; });
  await emit(page, 'docs:changed', { count: 1 });
  await settle(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados']);
  await page.close();
});

test('a folder with files whose text was read in part tells them on its row, among its indexed files', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos', '/srv/A'], disabledPaths: [], pstPaths: [],
    fileTypes: ['docx'], excluded: [] } } });
  await page.evaluate(() => { window.__mock.partialFiles = { '/srv/A': 2 }; window.__mock.unreadFiles = { '/srv/A': 1 }; });
  await openSettings(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados',
    '/srv/A · 41 indexados · texto sin leer: 1 fichero, solo por su nombre · texto leído en parte: 2 ficheros']);
  await page.select('#lang', 'en');
  await settle(page);
  assert.equal((await meta(page))[1], '/srv/A · 41 indexed · text not read: 1 file, found by name only · text read in part: 2 files');
  await page.select('#lang', 'es');
  await settle(page);
  // Until a pass or a change reads them whole (the next listing no longer has them).
  await page.evaluate(() => { window.__mock.partialFiles = {}; window.__mock.unreadFiles = {}; });
  await emit(page, 'docs:changed', { count: 1 });
  await settle(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados']);
  await page.close();
});

test('a folder with files whose text could not be read counts them apart from its indexed files, on its row', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos', '/srv/A'], disabledPaths: [], pstPaths: [],
    fileTypes: ['xls'], excluded: [] } } });
  await page.evaluate(() => { window.__mock.unreadFiles = { '/srv/A': 1 }; });
  await openSettings(page);
  const told = '/srv/A · 41 indexados · texto sin leer: 1 fichero, solo por su nombre';
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', told]);
  // Through a job's progress, and until a pass reads them (the next listing no longer has them).
  await emit(page, 'index:state', { running: true, paused: false, folders: ['/srv/A'] });
  await emit(page, 'index:progress', { done: 1, total: 4, folders: ['/srv/A'] });
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados',
    '/srv/A · 41 indexados · indexando 1 de 4 · texto sin leer: 1 fichero, solo por su nombre']);
  await emit(page, 'index:state', { running: false, paused: false, folders: ['/srv/A'] });
  await page.evaluate(() => { window.__mock.unreadFiles = { '/srv/A': 3 }; });
  await emit(page, 'docs:changed', { count: 1 });
  await settle(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 39 indexados · texto sin leer: 3 ficheros, solo por su nombre']);
  await page.evaluate(() => { window.__mock.unreadFiles = {}; });
  await emit(page, 'docs:changed', { count: 1 });
  await settle(page);
  assert.deepEqual(await meta(page), ['/home/ana/Documentos · 42 indexados', '/srv/A · 42 indexados']);
  await page.close();
});

test('the keys go into a dialog when it opens and back to the search box when it closes', async () => {
  const page = await env.page();
  assert.equal(await page.$$eval('#settings [role="dialog"][aria-modal="true"], #olkFolders [role="dialog"][aria-modal="true"]', (els) => els.length), 2);
  // The first hit is selected; Enter in the dialog does not open it.
  await page.keyboard.down('Control');
  await page.keyboard.press(',');
  await page.keyboard.up('Control');
  await settle(page);
  assert.equal((await focused(page)).inSettings, true);
  await clearCalls(page);
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await calls(page)).map((c) => c.cmd), []);
  // Escape from a field of the dialog closes it, and the keys go to the search box, not to the page's body.
  await page.click('#exclInput');
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, '#settings'), false);
  assert.equal((await focused(page)).id, 'q');
  // The Outlook folder picker takes the keys while it is open and gives them back to the settings.
  await openSettings(page);
  await page.click('#olkChoose');
  await settle(page);
  assert.equal((await focused(page)).inPicker, true);
  await page.click('#olkFoldersCancel');
  assert.equal((await focused(page)).id, 'olkChoose');
  await page.click('#doneSettings');
  assert.equal((await focused(page)).id, 'q');
  // Escape closes the context menu.
  await page.click('#results .hit[data-i="2"]', { button: 'right' });
  assert.equal(await shown(page, '#ctx'), true);
  await page.keyboard.press('Escape');
  assert.equal(await shown(page, '#ctx'), false);
  await page.close();
});

test('only the latest opening of the Outlook folder picker fills its tree', async () => {
  const page = await env.page();
  await openSettings(page);
  await page.evaluate(() => {
    window.__mock.answers.outlook_folders = { folders: ['Ana', 'Ana/Inbox', 'Ana/Sent'].map((path) => ({ path, count: -1 })), selected: [] };
    window.__mock.delays.outlook_folders = ['hold', 0];
  });
  await page.click('#olkChoose');
  await page.click('#olkFoldersCancel');
  await page.click('#olkChoose');
  await page.waitForFunction(() => document.querySelectorAll('#olkTree input').length === 3);
  await page.click('#olkTree input[data-p="Ana/Sent"]');
  // The first opening's answer arrives only now, after the second one's tree was drawn and changed.
  await page.evaluate(() => window.__mock.release('outlook_folders'));
  await settle(page);
  // The first opening's late answer did not rebuild the tree: the untick stands.
  assert.deepEqual(await page.$$eval('#olkTree input', (els) => els.map((e) => e.checked)), [true, true, false]);
  assert.equal(await text(page, '#olkTreeCount'), '2 de 3 carpetas marcadas');
  // An answer that comes after the picker was closed fills nothing.
  await page.click('#olkFoldersCancel');
  await page.evaluate(() => { window.__mock.delays.outlook_folders = ['hold']; window.__mock.fail.outlook_folders = 'Outlook no respondio'; });
  await page.click('#olkChoose');
  await page.click('#olkFoldersCancel');
  await page.evaluate(() => window.__mock.release('outlook_folders'));
  await settle(page);
  assert.equal(await shown(page, '#olkFolders'), false);
  assert.equal(await text(page, '#olkTree'), 'Leyendo carpetas de Outlook…');
  await page.close();
});

test('a hotkey the program could not register at start is said by its field until one that works is set', async () => {
  const problem = 'No se pudo registrar el atajo Alt+Space: Alt+Space is taken by another program or refused by the system';
  const page = await env.page({ hotkeyProblem: problem });
  await openSettings(page);
  assert.equal(await shown(page, '#hotkeyNote'), true);
  assert.equal(await text(page, '#hotkeyNote'), problem);
  // A refused change leaves it; one that works takes it away, also when the panel opens again.
  await page.evaluate(() => { window.__mock.fail.set_hotkey = 'Ctrl+K is taken by another program'; });
  await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+K'; el.dispatchEvent(new Event('change')); });
  await settle(page);
  assert.equal(await text(page, '#hotkeyNote'), problem);
  await page.evaluate(() => { delete window.__mock.fail.set_hotkey; });
  await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+J'; el.dispatchEvent(new Event('change')); });
  await settle(page);
  assert.equal(await shown(page, '#hotkeyNote'), false);
  await page.click('#doneSettings');
  await openSettings(page);
  assert.equal(await shown(page, '#hotkeyNote'), false);
  await page.close();

  const fine = await env.page();
  await openSettings(fine);
  assert.equal(await shown(fine, '#hotkeyNote'), false);
  await fine.close();
});

test('file types, exclusions and the hotkey show what is stored; a failed save says so', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos'], disabledPaths: [], pstPaths: [], fileTypes: ['pdf'], excluded: ['/tmp/'] } } });
  await openSettings(page);
  const chipsOn = () => page.$$eval('#typeList .stype.on', (els) => els.map((e) => e.dataset.k));
  await page.evaluate(() => { window.__mock.fail.set_file_types = 'escritura rota'; window.__mock.fail.set_excluded = 'escritura rota'; });
  await page.click('#typeList .stype[data-k="xlsx"]');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Error: escritura rota');
  assert.deepEqual(await chipsOn(), ['pdf']);
  await page.$eval('#exclInput', (el) => { el.value = ''; el.focus(); });
  await page.keyboard.type('/node_modules/');
  await page.keyboard.press('Tab');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Error: escritura rota');
  assert.equal(await page.$eval('#exclInput', (el) => el.value), '/tmp/');
  // Opened again, the panel shows what is stored.
  await page.click('#doneSettings');
  await openSettings(page);
  assert.deepEqual(await chipsOn(), ['pdf']);
  assert.equal(await page.$eval('#exclInput', (el) => el.value), '/tmp/');

  // A press while a file-type change is on its way is not taken: one change at a time, from what is stored.
  await page.evaluate(() => { delete window.__mock.fail.set_file_types; window.__mock.delays.set_file_types = ['hold']; });
  await clearCalls(page);
  await page.click('#typeList .stype[data-k="xlsx"]');
  // The second press lands on the chip as it is now (the list may have been drawn again for the first one).
  await page.$eval('#typeList .stype[data-k="xlsx"]', (el) => el.click());
  await page.evaluate(() => window.__mock.release('set_file_types'));
  await settle(page);
  assert.deepEqual((await calls(page, 'set_file_types')).map((c) => c.args.types), [['pdf', 'xlsx', 'xlsm', 'xls']]);
  assert.deepEqual(await chipsOn(), ['pdf', 'xlsx']);

  // Enter and then leaving the field is one change: one request. A refused hotkey shows the stored one again.
  await clearCalls(page);
  await page.$eval('#hotkeyInput', (el) => { el.value = ''; el.focus(); });
  await page.keyboard.type('Ctrl+Shift+K');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  await settle(page);
  assert.deepEqual((await calls(page, 'set_hotkey')).map((c) => c.args.hotkey), ['Ctrl+Shift+K']);
  assert.equal(await text(page, '#status'), 'Atajo global: Ctrl+Shift+K');
  await page.evaluate(() => { window.__mock.fail.set_hotkey = 'Atajo no válido: unknown key "Nope"'; });
  await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+Nope'; el.focus(); });
  await page.keyboard.press('Enter');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Atajo no válido: unknown key "Nope"');
  assert.equal(await page.$eval('#hotkeyInput', (el) => el.value), 'Ctrl+Shift+K');
  // No hotkey stored reads as an empty field, not as the default one.
  await page.evaluate(() => { delete window.__mock.fail.set_hotkey; });
  await page.$eval('#hotkeyInput', (el) => { el.value = ''; el.dispatchEvent(new Event('change')); });
  await settle(page);
  await page.click('#doneSettings');
  await openSettings(page);
  assert.equal(await page.$eval('#hotkeyInput', (el) => el.value), '');
  await page.close();
});

test('a folder\'s switch takes one press until its answer', async () => {
  const page = await env.page();
  await openSettings(page);
  await page.evaluate(() => { window.__mock.delays.set_folder_enabled = ['hold']; });
  await clearCalls(page);
  await page.click('#folderList .srow .sw');
  // A list rebuilt meanwhile (documents changed) keeps the switch pending; the second press is on the new row.
  await page.$eval('#folderList .srow .sw', (el) => { el.dataset.before = '1'; });
  await emit(page, 'docs:changed', { count: 1 });
  await page.waitForFunction(() => { const el = document.querySelector('#folderList .srow .sw'); return el && !el.dataset.before; });
  await page.click('#folderList .srow .sw');
  await page.evaluate(() => window.__mock.release('set_folder_enabled'));
  await settle(page);
  assert.deepEqual((await calls(page, 'set_folder_enabled')).map((c) => c.args), [{ path: '/home/ana/Documentos', enabled: false }]);
  assert.equal(await page.$eval('#folderList .srow .sw', (el) => el.classList.contains('on')), false);
  assert.equal(await page.$eval('#folderList .srow .sw', (el) => el.classList.contains('pending')), false);
  await page.click('#folderList .srow .sw');
  await settle(page);
  assert.deepEqual((await calls(page, 'set_folder_enabled')).map((c) => c.args.enabled), [false, true]);
  await page.close();
});

test('the progress row is shown while a job runs, also when its first events came before the page listened', async () => {
  // A job already running when the page starts: the page asks for it.
  let page = await env.page({ indexStatus: { state: { running: true, paused: true, folders: ['/home/ana/Documentos'] },
    progress: { done: 5, total: 10, folders: ['/home/ana/Documentos'] } } });
  assert.equal(await shown(page, '#progress'), true);
  assert.equal(await text(page, '#progTxt'), 'Indexando 5 / 10 (50%)');
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  await page.close();

  page = await env.page();
  assert.equal(await shown(page, '#progress'), false);
  // Progress alone (its job's start announcement was lost) shows the row.
  await emit(page, 'index:progress', { done: 256, total: 1000, folders: ['/home/ana/Documentos'] });
  assert.equal(await shown(page, '#progress'), true);
  assert.equal(await text(page, '#progTxt'), 'Indexando 256 / 1000 (26%)');
  // A failed cancel says so and offers the button again.
  await page.evaluate(() => { window.__mock.fail.cancel_index = 'cola bloqueada'; });
  await page.click('#cancelBtn');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Error: cola bloqueada');
  assert.equal(await text(page, '#cancelBtn'), 'Cancelar');
  assert.equal(await page.$eval('#cancelBtn', (el) => el.disabled), false);
  await page.close();
});

test('a paused announcement sent before a resume reached the job leaves the button on "Pausar"', async () => {
  const page = await env.page();
  const job = { folders: ['/home/ana/Documentos'] };
  await emit(page, 'index:state', { running: true, paused: false, ...job });
  await page.click('#pauseBtn');
  await settle(page);
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  await page.click('#pauseBtn');
  await settle(page);
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  // The job was waiting when the resume came: its last paused announcement arrives after it.
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  // The job says it runs again; a later pause is shown as ever.
  await emit(page, 'index:state', { running: true, paused: false, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  await page.click('#pauseBtn');
  await settle(page);
  await emit(page, 'index:state', { running: true, paused: true, ...job });
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  await page.close();
});

test('a press held on the buttons of a paused job while it announces its state is a click all the same', async () => {
  // A paused job announces its state several times a second. WebKit makes no click of a press and a release when
  // the text node pressed on was put back in between, so the announcements must leave the buttons' text as it is.
  const cases = [
    { button: '#pauseBtn', command: 'pause_index', args: { paused: false }, label: 'Pausar' },
    { button: '#cancelBtn', command: 'cancel_index', args: {}, label: 'Cancelando…' },
  ];
  for (const c of cases) {
    const page = await env.page();
    const job = { folders: ['/home/ana/Documentos'] };
    await emit(page, 'index:state', { running: true, paused: true, ...job });
    await page.evaluate((sel) => {
      const button = document.querySelector(sel);
      window.__pressedText = button.firstChild;
      window.__rewritten = 0;
      new MutationObserver((list) => { window.__rewritten += list.length; })
        .observe(button, { childList: true, characterData: true, subtree: true });
    }, c.button);
    const box = await (await page.$(c.button)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 0; i < 3; i++) await emit(page, 'index:state', { running: true, paused: true, ...job });
    const held = await page.$eval(c.button, (el) => ({ same: el.firstChild === window.__pressedText, rewritten: window.__rewritten }));
    assert.deepEqual(held, { same: true, rewritten: 0 }, c.button);
    await page.mouse.up();
    await settle(page);
    assert.deepEqual((await calls(page, c.command)).map((x) => x.args), [c.args], c.button);
    assert.equal(await text(page, c.button), c.label);
    await page.close();
  }
});

// Centres of the characters of `part` as laid out inside the element, in the text's logical order.
const charXs = (page, sel, part) => page.$eval(sel, (el, part) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  const nodes = [];
  let all = '';
  while (walker.nextNode()) { nodes.push([walker.currentNode, all.length]); all += walker.currentNode.data; }
  const at = all.indexOf(part);
  if (at < 0) return null;
  const xs = [];
  for (let i = at; i < at + part.length; i++) {
    if (part[i - at] === ' ') continue;
    const [node, off] = nodes.filter(([, o]) => o <= i).at(-1);
    const r = document.createRange();
    r.setStart(node, i - off);
    r.setEnd(node, i - off + 1);
    const box = r.getBoundingClientRect();
    xs.push(box.left + box.width / 2);
  }
  return xs;
}, part);

// The page's words `after` are read left to right and stand right of the name's visible text `name`.
async function readsAfter(page, sel, name, after) {
  const n = await charXs(page, sel, name);
  const a = await charXs(page, sel, after);
  assert.ok(n && a, sel + ': ' + JSON.stringify(await text(page, sel)));
  for (let i = 1; i < a.length; i++) assert.ok(a[i] > a[i - 1], sel + ': "' + after + '" is reversed: ' + a.join(' '));
  assert.ok(Math.min(...a) > Math.max(...n), sel + ': "' + after + '" stands before the name: ' + a.join(' ') + ' / ' + n.join(' '));
}

test('a right-to-left override in a name does not reverse the page\'s words after it', async () => {
  const odd = '/srv/\u202Eacta';
  const hit = { id: odd + '.txt', title: 'acta.txt', score: 0, ext: 'txt', source: 'file', modifiedMs: 1700000000000, size: 10,
    uri: odd + '.txt', snippet: 'x', from: null, to: null, folder: '/srv' };
  const page = await env.page({ hits: [hit], config: { indexing: { paths: [odd], disabledPaths: [], pstPaths: [], fileTypes: ['pdf'], excluded: [] } } });
  await readsAfter(page, '#preview .pv-path', 'acta.txt', '1 coincidencia');
  await openSettings(page);
  await readsAfter(page, '#folderList .smeta', 'acta', '42 indexados');
  await addFolder(page, odd + '2');
  assert.equal(await text(page, '#status'), 'Indexando ' + odd + '2 …');
  await readsAfter(page, '#status', 'acta2', '…');
  await page.click('#doneSettings');
  await page.evaluate(() => { window.__mock.hits = []; });
  await page.type('#q', 'x\u202Ey');
  await settle(page);
  await readsAfter(page, '#preview', 'y', '".');
  await page.close();
});

test('every count in the one number format, one in the singular, in every language', async () => {
  const hit = { id: '/d/a.txt', title: 'a.txt', score: 0, ext: 'txt', source: 'file', modifiedMs: 1700000000000, size: 1536,
    uri: '/d/a.txt', snippet: 'x', from: null, to: null, folder: '/d' };
  const page = await env.page({ hits: [hit], counts: { files: 1, mail: 0, attachments: 0 } });
  assert.match(await text(page, '#results .hit .meta'), / {2}· {2}1,5 KB$/);
  await openSettings(page);
  for (const [lang, one, many] of [['es', '1 elemento', '12.345 elementos'], ['en', '1 item', '12.345 items'], ['fr', '1 élément', '12.345 éléments'],
    ['de', '1 Element', '12.345 Elemente']]) {
    await page.evaluate(() => { window.__mock.counts = { files: 1, mail: 0, attachments: 0 }; });
    await page.select('#lang', lang);
    await settle(page);
    assert.equal(await text(page, '#settingsCount'), one, lang);
    await page.evaluate(() => { window.__mock.counts = { files: 12345, mail: 0, attachments: 0 }; });
    await page.select('#lang', lang === 'es' ? 'en' : 'es');
    await page.select('#lang', lang);
    await settle(page);
    assert.equal(await text(page, '#settingsCount'), many, lang);
  }
  await page.select('#lang', 'es');
  await emit(page, 'index:progress', { done: 12345, total: 20000 });
  assert.equal(await text(page, '#progTxt'), 'Indexando 12.345 / 20.000 (62%)');
  for (const [p, want] of [[{ ok: true, partial: true, mails: 1 }, 'Sincronizando Outlook… 1 correo'], [{ ok: true, synced: 1, mails: 1 }, 'Outlook sincronizado: 1 correo.'],
    [{ ok: true, synced: 5, mails: 12345 }, 'Outlook sincronizado: 12.345 correos.']]) {
    await emit(page, 'outlook:state', p);
    assert.equal(await text(page, '#status'), want);
  }
  await emit(page, 'index:timing', { phase: 'Correo (.pst)', mails: 1, attachments: 12345, countMs: 1, walkMs: 12000, totalMs: 12001, readMs: 0, extractMs: 0 });
  assert.equal(await text(page, '#timing'), '⏱ Correo (.pst): 12,0s (1 correo · 12.345 adjuntos · leer-bytes 0 ms · extraer-texto 0 ms · resto 12.000 ms)');
  await page.evaluate(() => { window.__mock.answers.outlook_folders = { folders: [{ path: 'Ana', count: 12345 }], selected: [] }; });
  await page.click('#olkChoose');
  await settle(page);
  assert.equal(await text(page, '#olkTreeCount'), '1 de 1 carpeta marcada');
  assert.equal(await text(page, '#olkTree .cnt'), '12.345');
  await page.close();
});
