import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, lastCall, clearCalls, settle, sleep, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const emit = (page, name, payload) => page.evaluate((n, p) => window.__mock.emit(n, p), name, payload);
const shown = (page, sel) => page.$eval(sel, (el) => !el.classList.contains('hidden'));

test('progress row, pause and cancel, timing line and Outlook outcomes', async () => {
  const page = await env.page();
  await emit(page, 'index:state', { running: true, paused: false });
  await emit(page, 'index:progress', { done: 3, total: 8 });
  assert.equal(await shown(page, '#progress'), true);
  assert.equal(await text(page, '#progTxt'), 'Indexando 3 / 8 (38%)');
  assert.equal(await page.$eval('#progBar', (el) => el.style.width), '38%');
  await emit(page, 'index:progress', { done: 12345, total: 0 });
  assert.equal(await text(page, '#progTxt'), 'Indexando 12.345…');
  assert.equal(await page.$eval('#progBar', (el) => el.style.width), '100%');
  await clearCalls(page);
  await page.click('#pauseBtn');
  await settle(page);
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  assert.deepEqual((await lastCall(page, 'pause_index')).args, { paused: true });
  await emit(page, 'index:state', { running: true });
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  // A language switch while paused keeps the button saying what a press does.
  await page.select('#lang', 'en');
  assert.equal(await text(page, '#pauseBtn'), 'Resume');
  await page.select('#lang', 'es');
  assert.equal(await text(page, '#pauseBtn'), 'Reanudar');
  await page.click('#cancelBtn');
  await settle(page);
  assert.equal((await calls(page, 'cancel_index')).length, 1);
  // The cancel shows at once that it was taken, while the running batch still ends (progress keeps coming); a
  // language switch keeps that.
  assert.equal(await shown(page, '#progress'), true);
  assert.equal(await text(page, '#cancelBtn'), 'Cancelando…');
  assert.equal(await page.$eval('#cancelBtn', (el) => el.disabled), true);
  await emit(page, 'index:progress', { done: 4, total: 8 });
  assert.equal(await text(page, '#cancelBtn'), 'Cancelando…');
  await page.select('#lang', 'en');
  assert.equal(await text(page, '#cancelBtn'), 'Cancelling…');
  await page.select('#lang', 'es');
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await shown(page, '#progress'), false);
  assert.equal(await text(page, '#pauseBtn'), 'Pausar');
  assert.equal(await text(page, '#cancelBtn'), 'Cancelar');
  assert.equal(await page.$eval('#cancelBtn', (el) => el.disabled), false);
  assert.equal(await text(page, '#status'), 'Listo.');

  await emit(page, 'index:timing', { phase: 'Ficheros', files: 10, scanMs: 5, totalMs: 1250, extractMs: 1245 });
  await emit(page, 'index:timing', { phase: 'Correo (.pst)', mails: 7, attachments: 2, countMs: 1, walkMs: 900, totalMs: 901, readMs: 100, extractMs: 300 });
  await emit(page, 'index:timing', { phase: 'Ficheros', files: 2, scanMs: 1, totalMs: 40, extractMs: 39 });
  assert.equal(await text(page, '#timing'), '⏱ Ficheros: 0,0s (2 · barrido 1 ms · extracción 39 ms)   |   Correo (.pst): 0,9s (7 correos · 2 adjuntos · leer-bytes 100 ms · extraer-texto 300 ms · resto 500 ms)');

  const cases = [[{ ok: true, partial: true, mails: 300 }, 'Sincronizando Outlook… 300 correos'], [{ ok: true, synced: 5, mails: 310 }, 'Outlook sincronizado: 310 correos.'],
    [{ ok: false, error: 'sin Outlook' }, 'Outlook: sin Outlook'], [{ ok: false }, 'Outlook: error de sincronización']];
  for (const [p, want] of cases) {
    await emit(page, 'outlook:state', p);
    assert.equal(await text(page, '#status'), want);
  }
  await page.close();
});

test('settings panel: lists, types, exclusions, hotkey, footer texts and keys', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos', '/srv/Informes'], disabledPaths: ['/srv/Informes'], pstPaths: [],
    fileTypes: ['pdf', 'xlsx', 'xls'], excluded: ['\\node_modules\\'] } } });
  await clearCalls(page);
  await page.keyboard.down('Control');
  await page.keyboard.press(',');
  await page.keyboard.up('Control');
  await settle(page);
  assert.equal(await shown(page, '#settings'), true);
  assert.deepEqual((await calls(page)).map((c) => c.cmd),
    ['hotkey_status', 'folder_infos', 'num_docs', 'pst_infos', 'outlook_status', 'index_path']);
  assert.deepEqual(await page.$$eval('#folderList .srow', (els) => els.map((e) => [e.querySelector('.sname').textContent, e.querySelector('.smeta').textContent, e.querySelector('.sw').classList.contains('on')])),
    [['Documentos', '/home/ana/Documentos · 42 indexados', true], ['Informes', '/srv/Informes · 42 indexados', false]]);
  assert.equal(await text(page, '#pstList'), 'Aún no has añadido archivos .pst.');
  assert.equal(await text(page, '#settingsCount'), '1234 elementos');
  assert.equal(await text(page, '#idxPath'), '/home/ana/.local/share/Yelto/data');
  assert.equal(await page.$eval('#exclInput', (el) => el.value), '\\node_modules\\');
  assert.equal(await text(page, '#olkStatus'), 'Desactivado.');
  assert.equal(await text(page, '.sfoot [data-i18n="foot.local"]'), 'El índice se guarda solo en este equipo');
  assert.deepEqual(await page.$$eval('#typeList .stype.on', (els) => els.map((e) => e.dataset.k)), ['pdf']);

  await clearCalls(page);
  await page.click('#typeList .stype[data-k="xlsx"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_file_types')).args, { types: ['pdf', 'xlsx', 'xls', 'xlsm'] });
  assert.equal((await calls(page, 'search')).length, 0, 'no search while the box is empty');
  await page.$eval('#exclInput', (el) => { el.value = ''; el.focus(); });
  await page.keyboard.type(' \\node_modules\\ ,, \\.git\\ ');
  await page.keyboard.press('Tab');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_excluded')).args, { excluded: ['\\node_modules\\', '\\.git\\'] });
  assert.equal(await text(page, '#status'), 'Exclusiones guardadas (aplican al reindexar).');
  await page.$eval('#hotkeyInput', (el) => { el.value = ''; el.focus(); });
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_hotkey')).args, { hotkey: '' });
  assert.equal(await text(page, '#status'), 'Atajo global desactivado.');

  // Switching a folder off is a native change; a later preference save keeps it.
  await clearCalls(page);
  await page.click('#folderList .srow .sw');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_folder_enabled')).args, { path: '/home/ana/Documentos', enabled: false });
  assert.equal(await text(page, '#status'), 'Carpeta desactivada: /home/ana/Documentos');
  await page.select('#lang', 'en');
  assert.equal(await text(page, '#olkStatus'), 'Disabled.');
  await sleep(500);
  await settle(page);
  const saved = (await lastCall(page, 'set_config')).args.config;
  assert.deepEqual(saved.indexing.disabledPaths, ['/srv/Informes', '/home/ana/Documentos']);
  assert.deepEqual(saved.indexing.fileTypes, ['pdf', 'xlsx', 'xls', 'xlsm']);
  assert.equal(saved.ui.hotkey, '');
  assert.equal(saved.language.ui, 'en');
  assert.equal(await text(page, '.sfoot [data-i18n="foot.local"]'), 'The index is kept only on this computer');

  await page.keyboard.press('Escape');
  assert.equal(await shown(page, '#settings'), false);
  await page.close();
});

test('removing and rebuilding need consent; no dialog means no', async () => {
  for (const [answer, sent] of [[false, 0], ['reject', 0], [true, 1]]) {
    const page = await env.page({ confirm: answer });
    await page.click('#openSettings');
    await settle(page);
    await clearCalls(page);
    await page.click('#folderList .srow [data-a="rm"]');
    await settle(page);
    assert.equal((await calls(page, '#confirm'))[0].args, '¿Quitar esta carpeta del índice?\n/home/ana/Documentos');
    assert.equal((await calls(page, 'remove_folder')).length, sent, 'answer ' + answer);
    await clearCalls(page);
    await page.click('#rebuildBtn');
    await settle(page);
    assert.equal((await calls(page, 'rebuild')).length, sent, 'answer ' + answer);
    await page.close();
  }
});

test('adding folders and PST files with the pickers; a preference changed just before is kept', async () => {
  const page = await env.page({ pick: '/home/ana/Nuevos' });
  await page.click('#openSettings');
  await settle(page);
  await clearCalls(page);
  await page.click('#addFolder');
  await settle(page);
  assert.deepEqual((await calls(page)).map((c) => c.cmd).slice(0, 4), ['#pickFolder', 'start_index', 'get_config', 'folder_infos']);
  assert.equal(await text(page, '#status'), 'Indexando /home/ana/Nuevos …');
  assert.equal(await page.$$eval('#folderList .srow', (els) => els.length), 2);
  await clearCalls(page);
  await page.type('#pstInput', ' /m/archivo.pst ');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'add_pst')).args, { path: '/m/archivo.pst' });
  assert.equal(await text(page, '#pstList .smeta'), '/m/archivo.pst · 10 correos · 3 adjuntos');
  // A preference changed just before an addition re-reads the settings is still saved.
  await clearCalls(page);
  await page.evaluate(() => {
    const theme = document.getElementById('theme');
    theme.value = 'dark';
    theme.dispatchEvent(new Event('change'));
    document.getElementById('folderInput').value = '/srv/Actas';
    document.getElementById('addFolder').click();
  });
  await sleep(600);
  await settle(page);
  assert.equal((await lastCall(page, 'set_config')).args.config.ui.theme, 'dark');
  await page.evaluate(() => { window.__mock.fail.start_index = 'cola bloqueada'; });
  await page.click('#addFolder');
  await settle(page);
  assert.equal(await text(page, '#status'), 'Error: cola bloqueada');
  await page.close();
});

test('Outlook switch and folder picker', async () => {
  const page = await env.page();
  await page.click('#openSettings');
  await settle(page);
  await clearCalls(page);
  await page.click('#olkSwitch');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_outlook_enabled')).args, { enabled: true });
  assert.equal(await text(page, '#status'), 'Outlook activado: sincronizando…');
  assert.equal(await text(page, '#olkStatus'), 'Activado · aún sin sincronizar');

  await page.evaluate(() => {
    window.__mock.answers.outlook_folders = { folders: ['Ana', 'Ana/Inbox', 'Ana/Inbox/A', 'Ana/Inbox/B', 'Ana/Inbox2', 'Ana/Sent "x"']
      .map((path) => ({ count: -1, path })), selected: ['Ana/Inbox', 'Ana/Inbox/A', 'Ana/Inbox/B', 'Gone'] };
  });
  await page.click('#olkChoose');
  await settle(page);
  const state = () => page.$$eval('#olkTree input', (els) => els.map((e) => (e.checked ? 'x' : '-') + (e.indeterminate ? '~' : '')).join(' '));
  assert.equal(await state(), '-~ x x x - -');
  assert.equal(await text(page, '#olkTreeCount'), '3 de 6 carpetas marcadas');
  assert.equal(await page.$$eval('#olkTree .cnt', (els) => els.length), 0);
  assert.equal(await page.$eval('#olkTree label:nth-child(3)', (el) => el.style.paddingLeft), '36px');
  await page.click('#olkTree input[data-p="Ana/Inbox/B"]');
  assert.equal(await state(), '-~ x~ x - - -');
  await page.click('#olkTree input[data-p="Ana"]');
  assert.equal(await state(), 'x x x x x x');
  await page.click('#olkNone');
  assert.equal(await text(page, '#olkTreeCount'), '0 de 6 carpetas marcadas');
  await page.click('#olkTree input[data-p="Ana/Sent &quot;x&quot;"], #olkTree input[data-p=\'Ana/Sent "x"\']');
  await clearCalls(page);
  await page.click('#olkFoldersSave');
  await settle(page);
  assert.deepEqual((await calls(page)).filter((c) => !c.cmd.startsWith('#')).map((c) => [c.cmd, c.args]),
    [['set_outlook_folders', { paths: ['Ana/Sent "x"'] }], ['sync_outlook_now', { full: true }]]);
  assert.equal(await shown(page, '#olkFolders'), false);
  assert.equal(await text(page, '#status'), 'Carpetas guardadas. Reindexando Outlook…');

  // Cancelling saves nothing, and the next opening shows the saved selection again.
  await page.evaluate(() => { window.__mock.answers.outlook_folders.selected = ['Ana/Sent "x"']; });
  await page.click('#olkChoose');
  await settle(page);
  await page.click('#olkAll');
  await clearCalls(page);
  await page.click('#olkFoldersCancel');
  assert.equal(await shown(page, '#olkFolders'), false);
  await page.click('#olkChoose');
  await settle(page);
  assert.equal(await state(), '-~ - - - - x');
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ['outlook_folders']);
  // Escape closes the dialog on top: the picker first, then the settings beneath it.
  await page.keyboard.press('Escape');
  assert.deepEqual([await shown(page, '#settings'), await shown(page, '#olkFolders')], [true, false]);
  await page.keyboard.press('Escape');
  assert.deepEqual([await shown(page, '#settings'), await shown(page, '#olkFolders')], [false, false]);
  await page.click('#openSettings');
  await settle(page);

  // Saving waits for the folders to be read: a press before then, or after a failed read, keeps the stored choice
  // (an empty list would mean every folder, with a full sync).
  await page.evaluate(() => { window.__mock.delays.outlook_folders = ['hold']; });
  await page.click('#olkChoose');
  await page.waitForFunction(() => window.__mock.held.outlook_folders && window.__mock.held.outlook_folders.length === 1);
  await clearCalls(page);
  await page.click('#olkFoldersSave');
  await page.evaluate(() => window.__mock.release('outlook_folders'));
  await settle(page);
  assert.deepEqual((await calls(page)).filter((c) => !c.cmd.startsWith('#')).map((c) => c.cmd), []);
  assert.equal(await shown(page, '#olkFolders'), true);
  assert.equal(await state(), '-~ - - - - x');
  await page.click('#olkFoldersCancel');
  await page.evaluate(() => { window.__mock.fail.outlook_folders = 'Outlook no respondio'; });
  await page.click('#olkChoose');
  await settle(page);
  assert.equal(await text(page, '#olkTree'), 'No se pudo leer Outlook: Outlook no respondio');
  await clearCalls(page);
  await page.click('#olkFoldersSave');
  await settle(page);
  assert.deepEqual((await calls(page)).filter((c) => !c.cmd.startsWith('#')), []);
  assert.equal(await page.$eval('#olkFoldersSave', (el) => el.disabled), true);
  await page.close();
});

test('without stored settings nothing is ever saved', async () => {
  const page = await env.page({ fail: { get_config: 'estado bloqueado' } });
  assert.equal(await page.evaluate(() => cfgReady), false);
  assert.equal(await text(page, '#status'), '1234 elementos');
  await page.select('#theme', 'dark');
  await page.click('#viewTable');
  await sleep(600);
  assert.deepEqual((await calls(page)).filter((c) => /_config$/.test(c.cmd)).map((c) => c.cmd), ['get_config']);
  assert.equal(await page.evaluate(() => document.body.classList.contains('theme-dark')), true);
  await page.close();
});

// Settings that neither the start nor the opening of the panel could read are not shown as the defaults: the file
// types say why, in the window's language, the exclusions and the hotkey stay empty and take no change (a change
// would replace a stored list nobody could see), and a press reads them again.
test('settings that could not be read are not shown as the defaults', async () => {
  const page = await env.page({ config: { indexing: { paths: [], disabledPaths: [], pstPaths: [], fileTypes: ['pdf'], excluded: ['/tmp/'] } },
    fail: { get_config: 'Datos dañados' } });
  await page.click('#openSettings');
  await settle(page);
  const fields = () => page.evaluate(() => ['exclInput', 'hotkeyInput'].map((id) => [document.getElementById(id).value, document.getElementById(id).disabled]));
  assert.equal(await text(page, '#typeList'), 'No se pudieron leer los ajustes: Datos dañadosReintentar');
  assert.equal(await page.$$eval('#typeList .stype', (els) => els.length), 0);
  assert.deepEqual(await fields(), [['', true], ['', true]]);
  await page.select('#lang', 'de');
  assert.equal(await text(page, '#typeList'), 'Die Einstellungen konnten nicht gelesen werden: Datos dañadosErneut versuchen');
  await page.evaluate(() => { delete window.__mock.fail.get_config; });
  await page.click('#typeList .retry');
  await settle(page);
  assert.deepEqual(await page.$$eval('#typeList .stype.on', (els) => els.map((e) => e.dataset.k)), ['pdf']);
  assert.deepEqual(await fields(), [['/tmp/', false], ['Alt+Space', false]]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a PST file\'s row counts its mails and its attachments apart, in the page\'s language', async () => {
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/enron.pst', '/m/uno.pst'] } },
    pstCounts: { '/m/enron.pst': { mails: 71, attachments: 70 }, '/m/uno.pst': { mails: 1, attachments: 1 } } });
  await page.click('#openSettings');
  await settle(page);
  const rows = () => page.$$eval('#pstList .smeta', (els) => els.map((e) => e.textContent));
  assert.deepEqual(await rows(), ['/m/enron.pst · 71 correos · 70 adjuntos', '/m/uno.pst · 1 correo · 1 adjunto']);
  // The open list follows a language switch.
  const langs = [['en', ['/m/enron.pst · 71 emails · 70 attachments', '/m/uno.pst · 1 email · 1 attachment']],
    ['fr', ['/m/enron.pst · 71 courriels · 70 pièces jointes', '/m/uno.pst · 1 courriel · 1 pièce jointe']],
    ['de', ['/m/enron.pst · 71 E-Mails · 70 Anhänge', '/m/uno.pst · 1 E-Mail · 1 Anhang']],
    ['es', ['/m/enron.pst · 71 correos · 70 adjuntos', '/m/uno.pst · 1 correo · 1 adjunto']]];
  for (const [code, want] of langs) {
    await page.select('#lang', code);
    await settle(page);
    assert.deepEqual(await rows(), want, code);
  }
  await page.close();
});

test('a PST file that could not be read whole is told of by name until it is read whole or removed', async () => {
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/roto.pst', '/m/bien.pst'] } } });
  // A PST job ends with its idle state, its timing, then what became of its file.
  const endJob = async (state) => {
    await emit(page, 'index:state', { running: true, pst: state.path });
    await emit(page, 'index:state', { running: false, paused: false });
    await emit(page, 'pst:state', state);
  };
  const told = 'Listo. .pst leído en parte: /m/roto.pst (40 correos leídos; sin leer: 1 correo, 2 adjuntos).';
  await endJob({ path: '/m/roto.pst', mails: 40, unreadMails: 1, unreadFolders: 0, unreadAttachments: 2, complete: false });
  assert.equal(await text(page, '#status'), told);
  assert.equal(await page.$eval('#status bdi', (el) => el.textContent), '/m/roto.pst');
  // Another file read whole adds nothing, and later jobs keep telling of the first.
  await endJob({ path: '/m/bien.pst', mails: 5, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
  assert.equal(await text(page, '#status'), told);
  await emit(page, 'index:state', { running: true, folders: ['/srv/a'] });
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await text(page, '#status'), told);
  // The settings list says it on the file's row.
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await page.$$eval('#pstList .smeta', (els) => els.map((e) => e.textContent)),
    ['/m/roto.pst · 10 correos · 3 adjuntos · leído en parte: 40 correos leídos; sin leer: 1 correo, 2 adjuntos',
      '/m/bien.pst · 10 correos · 3 adjuntos']);
  // Read whole at last: no longer told of.
  await endJob({ path: '/m/roto.pst', mails: 41, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
  await settle(page);
  assert.equal(await text(page, '#status'), 'Listo.');
  assert.equal(await text(page, '#pstList .smeta'), '/m/roto.pst · 10 correos · 3 adjuntos');
  // Damaged again, then removed: no longer told of.
  await endJob({ path: '/m/roto.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false });
  await settle(page);
  assert.equal(await text(page, '#status'), 'Listo. .pst leído en parte: /m/roto.pst (no se pudo abrir).');
  await page.click('#pstList .srow [data-a="rm"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'remove_pst')).args, { path: '/m/roto.pst' });
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await text(page, '#status'), 'Listo.');
  await page.close();
});

// A listed PST file deleted on disk: its job takes its mail out of the index and says it is not there; the row and
// the status line tell it in the page's language, and a file changed and read in part what was kept, until a job
// reads the file whole.
test('a PST file not at its path, or changed and read in part, is told on its row and beside "Listo."', async () => {
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/ido.pst', '/m/corto.pst'] } },
    pstCounts: { '/m/ido.pst': { mails: 0, attachments: 0 }, '/m/corto.pst': { mails: 71, attachments: 70 } } });
  const endJob = async (state) => {
    await emit(page, 'index:state', { running: true, pst: state.path });
    await emit(page, 'index:state', { running: false, paused: false });
    await emit(page, 'pst:state', state);
  };
  const rows = () => page.$$eval('#pstList .smeta', (els) => els.map((e) => e.textContent));
  await endJob({ path: '/m/ido.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, missing: true });
  await endJob({ path: '/m/corto.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, changed: true, kept: 71 });
  assert.equal(await text(page, '#status'), 'Listo. .pst no encontrado: /m/ido.pst (sus correos vuelven al índice en cuanto ' +
    'vuelva el archivo). .pst cambiado y leído en parte: /m/corto.pst (no se pudo abrir; se conservan de antes: 71 correos).');
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await rows(), [
    '/m/ido.pst · 0 correos · 0 adjuntos · no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo',
    '/m/corto.pst · 71 correos · 70 adjuntos · cambió y se leyó en parte: no se pudo abrir; se conservan de antes: 71 correos']);
  await page.select('#lang', 'de');
  await settle(page);
  assert.deepEqual(await rows(), [
    '/m/ido.pst · 0 E-Mails · 0 Anhänge · nicht unter ihrem Pfad: ihre E-Mails kommen in den Index zurück, sobald die Datei wieder da ist',
    '/m/corto.pst · 71 E-Mails · 70 Anhänge · geändert und teilweise gelesen: konnte nicht geöffnet werden; von vorher behalten: 71 E-Mails']);
  await page.select('#lang', 'es');
  await settle(page);
  // Back and read whole: no longer told of.
  for (const path of ['/m/ido.pst', '/m/corto.pst']) {
    await endJob({ path, mails: 71, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
  }
  await settle(page);
  assert.equal(await text(page, '#status'), 'Listo.');
  assert.deepEqual(await rows(), ['/m/ido.pst · 0 correos · 0 adjuntos', '/m/corto.pst · 71 correos · 70 adjuntos']);
  await page.close();
});

// One file listed under two names is indexed under the name listed first: the other name's row says which listed
// name holds its mail, never "0 correos", as pst_infos answers at start (before any job ran, from what the program
// recorded) and as its job tells while the settings are open; once it holds the mail itself, it counts it again.
test('the other name of a PST file listed twice says on its row which name holds its mail', async () => {
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/buzon.pst', '/m/otro.pst'] } },
    pstCounts: { '/m/buzon.pst': { mails: 71, attachments: 70 }, '/m/otro.pst': { mails: 0, attachments: 0 } },
    pstSameAs: { '/m/otro.pst': '/m/buzon.pst' } });
  const rows = () => page.$$eval('#pstList .smeta', (els) => els.map((e) => e.textContent));
  const counts = (c) => page.evaluate((v) => Object.assign(window.__mock.pstCounts, v), c);
  const endJob = async (state) => {
    await emit(page, 'index:state', { running: true, pst: state.path });
    await emit(page, 'index:state', { running: false, paused: false });
    await emit(page, 'pst:state', Object.assign({ mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0 }, state));
  };
  const same = '/m/otro.pst · el mismo archivo que /m/buzon.pst: sus correos se indexan con ese nombre';
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await rows(), ['/m/buzon.pst · 71 correos · 70 adjuntos', same]);
  // The other path is isolated from the row's words as the row's own path is.
  assert.deepEqual(await page.$$eval('#pstList .srow:nth-child(2) .smeta bdi', (els) => els.map((e) => e.textContent)),
    ['/m/otro.pst', '/m/buzon.pst']);
  await page.select('#lang', 'de');
  await settle(page);
  assert.deepEqual(await rows(), ['/m/buzon.pst · 71 E-Mails · 70 Anhänge',
    '/m/otro.pst · dieselbe Datei wie /m/buzon.pst: ihre E-Mails werden unter diesem Namen indexiert']);
  await page.select('#lang', 'es');
  await settle(page);

  // The first name gone: the other one holds the mail, and counts it.
  await counts({ '/m/buzon.pst': { mails: 0, attachments: 0 }, '/m/otro.pst': { mails: 71, attachments: 70 } });
  await endJob({ path: '/m/buzon.pst', complete: false, missing: true });
  await endJob({ path: '/m/otro.pst', mails: 71, complete: true });
  await settle(page);
  assert.deepEqual(await rows(), [
    '/m/buzon.pst · 0 correos · 0 adjuntos · no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo',
    '/m/otro.pst · 71 correos · 70 adjuntos']);

  // Back, naming the same file: its job reads it, and the other name's job leaves it to it again.
  await counts({ '/m/buzon.pst': { mails: 71, attachments: 70 }, '/m/otro.pst': { mails: 0, attachments: 0 } });
  await endJob({ path: '/m/buzon.pst', mails: 71, complete: true });
  await endJob({ path: '/m/otro.pst', complete: true, sameAs: '/m/buzon.pst' });
  await settle(page);
  assert.deepEqual(await rows(), ['/m/buzon.pst · 71 correos · 70 adjuntos', same]);
  assert.equal(await text(page, '#status'), 'Listo.', 'a name that holds no mail of its own is no file read in part');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The start's PST jobs often end before the page listens, and a page loaded anew forgets what it heard: what the
// program kept of each file's last job comes with pst_infos, asked for at start, and is told as the events tell it.
test('a PST file\'s last job that ended before the page listened is told beside "Listo." and on its row', async () => {
  const missing = { path: '/m/ido.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, missing: true };
  const changed = { path: '/m/corto.pst', mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, changed: true, kept: 71 };
  const told = '.pst no encontrado: /m/ido.pst (sus correos vuelven al índice en cuanto vuelva el archivo). ' +
    '.pst cambiado y leído en parte: /m/corto.pst (no se pudo abrir; se conservan de antes: 71 correos).';
  const rows = (page) => page.$$eval('#pstList .smeta', (els) => els.map((e) => e.textContent));
  // The list's first search answers before or after the PST list asked for.
  for (const searchFirst of [true, false]) {
    const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/ido.pst', '/m/corto.pst', '/m/bien.pst'] } },
      pstCounts: { '/m/ido.pst': { mails: 0, attachments: 0 }, '/m/corto.pst': { mails: 71, attachments: 70 } },
      pstStates: { '/m/ido.pst': missing, '/m/corto.pst': changed }, delays: searchFirst ? { pst_infos: 200 } : { search: 200 } });
    await settle(page, 400);
    const name = 'search first: ' + searchFirst;
    assert.equal(await text(page, '#status'), '1234 elementos · ' + told, name);
    assert.equal((await calls(page, 'pst_infos')).length, 1, name);
    await page.click('#openSettings');
    await settle(page);
    assert.deepEqual(await rows(page), [
      '/m/ido.pst · 0 correos · 0 adjuntos · no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo',
      '/m/corto.pst · 71 correos · 70 adjuntos · cambió y se leyó en parte: no se pudo abrir; se conservan de antes: 71 correos',
      '/m/bien.pst · 10 correos · 3 adjuntos'], name);
    // The file back and read whole: its job says so, and the program keeps nothing of it any more.
    await emit(page, 'pst:state', { path: '/m/ido.pst', mails: 71, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
    await emit(page, 'docs:changed', {});
    await settle(page);
    assert.equal(await text(page, '#status'), '1234 elementos · .pst cambiado y leído en parte: /m/corto.pst (no se pudo abrir; ' +
      'se conservan de antes: 71 correos).', name);
    assert.deepEqual((await rows(page))[0], '/m/ido.pst · 0 correos · 0 adjuntos', name);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
  // A list that cannot be read at start tells nothing of the files there: the panel tells the failure.
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/ido.pst'] } }, pstStates: { '/m/ido.pst': missing },
    fail: { pst_infos: 'estado bloqueado' } });
  await settle(page, 400);
  assert.equal(await text(page, '#status'), '1234 elementos');
  await page.evaluate(() => { delete window.__mock.fail.pst_infos; });
  await page.click('#openSettings');
  await settle(page);
  assert.equal(await text(page, '#status'), '1234 elementos · .pst no encontrado: /m/ido.pst (sus correos vuelven al índice en cuanto vuelva el archivo).');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A pst_infos answer is as old as its request: an event heard while it was on its way may be newer and is kept, one
// heard after it replaces it, and of two answers the newest request's is taken, whichever comes last.
test('what the PST list says of a file\'s last job gives way to an event heard since it was asked for, and to a newer list', async () => {
  const path = '/m/a.pst';
  const missing = { path, mails: 0, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: false, missing: true };
  const whole = { path, mails: 71, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true };
  const toldMissing = '.pst no encontrado: /m/a.pst (sus correos vuelven al índice en cuanto vuelva el archivo).';
  const noteMissing = '/m/a.pst · 10 correos · 3 adjuntos · no está en su ruta: sus correos vuelven al índice en cuanto vuelva el archivo';
  const plainRow = '/m/a.pst · 10 correos · 3 adjuntos';
  const mock = (page, fn, ...args) => page.evaluate(fn, ...args);
  const keep = (page, state) => mock(page, (p, s) => { if (s) window.__mock.pstStates[p] = s; else delete window.__mock.pstStates[p]; }, path, state);
  const hold = (page, n) => mock(page, (k) => { window.__mock.delays.pst_infos = Array(k).fill('hold'); }, n);
  const heldNow = (page, n) => page.waitForFunction((k) => (window.__mock.held.pst_infos || []).length === k, {}, n);
  const release = (page, at) => mock(page, (i) => window.__mock.release('pst_infos', i), at);
  const open = async (config) => {
    const page = await env.page({ config: { indexing: { paths: [], pstPaths: [path] } }, pstStates: config });
    await page.click('#openSettings');
    await settle(page);
    return page;
  };
  const shows = async (page) => [await text(page, '#pstList .smeta'), (await text(page, '#status')).endsWith(toldMissing)];

  // Gone while the start's list was read whole: its job's event comes while the settings are closed (nothing asks
  // for the list again), before the older answer, which does not clear it.
  let page = await env.page({ config: { indexing: { paths: [], pstPaths: [path] } }, delays: { pst_infos: ['hold'] }, unsettled: true });
  await heldNow(page, 1);
  await keep(page, missing);
  await emit(page, 'pst:state', missing);
  await release(page, 0);
  await settle(page);
  assert.equal((await text(page, '#status')).endsWith(toldMissing), true, 'event heard while the start\'s answer was on its way');
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await shows(page), [noteMissing, true], 'event heard while the start\'s answer was on its way');
  await page.close();
  // The same with the settings open: the event asks for the list anew, and the older answer is not the newest.
  page = await open({});
  await hold(page, 1);
  await emit(page, 'docs:changed', {});
  await heldNow(page, 1);
  await keep(page, missing);
  await emit(page, 'pst:state', missing);
  await release(page, 0);
  await settle(page);
  assert.deepEqual(await shows(page), [noteMissing, true], 'event heard while the answer was on its way');
  // A list asked after the event follows the program again: back and read whole, told by its event and its list.
  await keep(page, null);
  await emit(page, 'pst:state', whole);
  await emit(page, 'docs:changed', {});
  await settle(page);
  assert.deepEqual(await shows(page), [plainRow, false], 'event heard after the answer');
  // Gone again, told by the start's list then read whole: the event heard after the answer clears it.
  await page.close();
  page = await open({ [path]: missing });
  assert.deepEqual(await shows(page), [noteMissing, true], 'told by the list');
  await keep(page, null);
  await emit(page, 'pst:state', whole);
  await settle(page);
  assert.deepEqual(await shows(page), [plainRow, false], 'event heard after the list');
  assert.deepEqual(page.errors, []);
  await page.close();

  // Two lists asked one after the other, the program's state changed between them, answered in either order.
  for (const [older, newer] of [[missing, null], [null, missing]]) {
    for (const first of ['newest', 'oldest']) {
      const name = 'older ' + (older ? 'missing' : 'whole') + ', newer ' + (newer ? 'missing' : 'whole') + ', ' + first + ' answered first';
      page = await open({});
      await hold(page, 2);
      await keep(page, older);
      await emit(page, 'docs:changed', {});
      await heldNow(page, 1);
      await keep(page, newer);
      await emit(page, 'docs:changed', {});
      await heldNow(page, 2);
      if (first === 'newest') { await release(page, -1); await release(page, 0); } else { await release(page, 0); await release(page, 0); }
      await settle(page);
      assert.deepEqual(await shows(page), newer ? [noteMissing, true] : [plainRow, false], name);
      assert.deepEqual(page.errors, [], name);
      await page.close();
    }
  }
});

test('a folder pass that could not read everything is told beside "Listo." and on the row until a pass reads it', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/srv/docs', '/srv/equipo', '/srv/nas'], disabledPaths: [] } } });
  const meta = () => page.$$eval('#folderList .smeta', (els) => els.map((e) => e.textContent));
  // A pass ends with its idle state, its timing, then what it could not read, one folder at a time.
  const endPass = async (folders, states) => {
    await emit(page, 'index:state', { running: true, folders });
    await emit(page, 'index:state', { running: false, paused: false });
    for (const st of states) await emit(page, 'folder:state', st);
  };
  const part = { path: '/srv/docs', complete: false,
    unread: [{ path: '/srv/docs/privado', why: 'unreadable' }, { path: '/srv/docs/viejo/cerrado', why: 'unreadable' }] };
  const elsewhere = { path: '/srv/equipo', complete: false, unread: [{ path: '/srv/equipo', why: 'elsewhere' }] };
  const partText = 'Carpeta leída en parte: /srv/docs (carpetas sin leer: privado, viejo/cerrado (no se pudo leer)).';
  const elsewhereText = 'Carpeta sin leer: /srv/equipo (ahora lleva a otro sitio: quítala y vuelve a añadirla).';
  await endPass(['/srv/docs', '/srv/equipo', '/srv/nas'], [part, elsewhere]);
  assert.equal(await text(page, '#status'), 'Listo. ' + partText + ' ' + elsewhereText);
  assert.deepEqual(await page.$$eval('#status bdi', (els) => els.map((e) => e.textContent)), ['/srv/docs', '/srv/equipo']);
  // Later jobs that do not read those folders keep telling of them.
  await emit(page, 'index:state', { running: true, pst: '/m/a.pst' });
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await text(page, '#status'), 'Listo. ' + partText + ' ' + elsewhereText);
  // The settings list says it on each folder's row, as the program keeps it; in the user's language.
  await page.evaluate((a, b) => { window.__mock.folderUnread = { '/srv/docs': a, '/srv/equipo': b }; }, part.unread, elsewhere.unread);
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await meta(page), ['/srv/docs · 42 indexados · carpetas sin leer: privado, viejo/cerrado (no se pudo leer)',
    '/srv/equipo · 42 indexados · ahora lleva a otro sitio: quítala y vuelve a añadirla', '/srv/nas · 42 indexados']);
  await page.select('#lang', 'en');
  await settle(page);
  assert.deepEqual(await meta(page), ['/srv/docs · 42 indexed · folders not read: privado, viejo/cerrado (could not be read)',
    '/srv/equipo · 42 indexed · now leads elsewhere: remove it and add it again', '/srv/nas · 42 indexed']);
  assert.equal(await text(page, '#status'), '1234 items · Folder read in part: /srv/docs (folders not read: privado, viejo/cerrado ' +
    '(could not be read)). Folder not read: /srv/equipo (now leads elsewhere: remove it and add it again).');
  await page.select('#lang', 'es');
  await settle(page);
  // A pass that reads the folder whole says so: no longer told of, on the line or on its row.
  await page.evaluate(() => { delete window.__mock.folderUnread['/srv/docs']; });
  await endPass(['/srv/docs'], [{ path: '/srv/docs', complete: true, unread: [] }]);
  await settle(page);
  assert.equal(await text(page, '#status'), 'Listo. ' + elsewhereText);
  assert.equal((await meta(page))[0], '/srv/docs · 42 indexados');
  // A share that did not answer; then the folder that leads elsewhere is removed: no longer told of.
  await endPass(['/srv/nas'], [{ path: '/srv/nas', complete: false, unread: [{ path: '/srv/nas', why: 'noAnswer' }] }]);
  assert.equal(await text(page, '#status'), 'Listo. ' + elsewhereText + ' Carpeta sin leer: /srv/nas (no responde; se volverá a leer en cuanto responda).');
  await page.click('#folderList .srow:nth-child(2) [data-a="rm"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'remove_folder')).args, { path: '/srv/equipo' });
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await text(page, '#status'), 'Listo. Carpeta sin leer: /srv/nas (no responde; se volverá a leer en cuanto responda).');
  await page.close();
});

test('a workbook whose cells could not be read is told beside "Listo." from pass to pass, and on its row by the count alone', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/srv/docs'], disabledPaths: [] } } });
  const notRead = { path: '/srv/docs', complete: false, unread: [{ path: '/srv/docs/cuentas.xls', why: 'text' }] };
  await emit(page, 'index:state', { running: true, folders: ['/srv/docs'] });
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'folder:state', notRead);
  assert.equal(await text(page, '#status'), 'Listo. Carpeta leída en parte: /srv/docs (sin leer: cuentas.xls (texto sin leer)).');
  await page.evaluate((u) => { window.__mock.folderUnread = { '/srv/docs': u }; window.__mock.unreadFiles = { '/srv/docs': 1 }; },
    notRead.unread);
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await page.$$eval('#folderList .smeta', (els) => els.map((e) => e.textContent)),
    ['/srv/docs · 41 indexados · texto sin leer: 1 fichero, solo por su nombre']);
  // In the user's language, as the rest of the row.
  await page.select('#lang', 'de');
  await settle(page);
  assert.deepEqual(await page.$$eval('#folderList .smeta', (els) => els.map((e) => e.textContent)), ['/srv/docs · 41 indiziert · Text nicht gelesen: 1 Datei, nur über den Namen gefunden']);
  await page.select('#lang', 'es');
  await settle(page);
  // Read once it changed: the pass says the folder is read whole.
  await emit(page, 'folder:state', { path: '/srv/docs', complete: true, unread: [] });
  assert.equal(await text(page, '#status'), 'Listo.');
  await page.close();
});

test('files whose text was read in part are told beside "Listo." from pass to pass, and on the row by the count alone', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/srv/docs'], disabledPaths: [] } } });
  const part = { path: '/srv/docs', complete: false, unread: [{ path: '/srv/docs/informe.docx', why: 'textPart' },
    { path: '/srv/docs/cuentas.xls', why: 'text' }] };
  await emit(page, 'index:state', { running: true, folders: ['/srv/docs'] });
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'folder:state', part);
  assert.equal(await text(page, '#status'),
    'Listo. Carpeta leída en parte: /srv/docs (leídos en parte: informe.docx (texto leído en parte); sin leer: cuentas.xls (texto sin leer)).');
  await page.evaluate((u) => {
    window.__mock.folderUnread = { '/srv/docs': u }; window.__mock.unreadFiles = { '/srv/docs': 1 }; window.__mock.partialFiles = { '/srv/docs': 1 };
  }, part.unread);
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await page.$$eval('#folderList .smeta', (els) => els.map((e) => e.textContent)),
    ['/srv/docs · 41 indexados · texto sin leer: 1 fichero, solo por su nombre · texto leído en parte: 1 fichero']);
  await page.select('#lang', 'fr');
  await settle(page);
  assert.match(await text(page, '#status'), /lus en partie : informe\.docx \(texte lu en partie\)/);
  await page.select('#lang', 'es');
  await settle(page);
  // Read whole once it changed: the pass says the folder is read whole.
  await emit(page, 'folder:state', { path: '/srv/docs', complete: true, unread: [] });
  assert.equal(await text(page, '#status'), 'Listo.');
  await page.close();
});

test('a full disk that left a folder\'s finds out of the index is told beside "Listo." and on the row, with what to do', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/srv/docs', '/srv/nas'], disabledPaths: [] } } });
  const meta = () => page.$$eval('#folderList .smeta', (els) => els.map((e) => e.textContent));
  const full = { path: '/srv/docs', complete: false, unread: [{ path: '/srv/docs', why: 'diskFull' }] };
  // The pass ends as any pass does, then tells what the disk left out.
  await emit(page, 'index:state', { running: true, folders: ['/srv/docs'] });
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'folder:state', full);
  assert.equal(await text(page, '#status'), 'Listo. Carpeta sin indexar: /srv/docs (disco lleno: libera espacio en el disco del ' +
    'índice; se indexará en cuanto haya sitio).');
  await page.evaluate((u) => { window.__mock.folderUnread = { '/srv/docs': u }; }, full.unread);
  await page.click('#openSettings');
  await settle(page);
  assert.deepEqual(await meta(page), ['/srv/docs · 42 indexados · disco lleno: libera espacio en el disco del índice; se indexará ' +
    'en cuanto haya sitio', '/srv/nas · 42 indexados']);
  await page.select('#lang', 'de');
  await settle(page);
  assert.equal((await meta(page))[0], '/srv/docs · 42 indiziert · Datenträger voll: gib Speicherplatz auf dem Datenträger des Index ' +
    'frei; er wird indiziert, sobald Platz ist');
  assert.match(await text(page, '#status'), / · Ordner nicht indiziert: \/srv\/docs \(Datenträger voll: .*sobald Platz ist\)\.$/);
  await page.select('#lang', 'es');
  await settle(page);
  // Once there is room the program reads the folder again; a pass that stores what it found ends the notice.
  await page.evaluate(() => { delete window.__mock.folderUnread['/srv/docs']; });
  await emit(page, 'index:state', { running: true, folders: ['/srv/docs'] });
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'folder:state', { path: '/srv/docs', complete: true, unread: [] });
  await settle(page);
  assert.equal(await text(page, '#status'), 'Listo.');
  assert.equal((await meta(page))[0], '/srv/docs · 42 indexados');
  await page.close();
});

test('what the last passes could not read before the page listened is told by the state the page asks for at start', async () => {
  const unread = [{ path: '/srv/docs', complete: false, unread: [{ path: '/srv/docs/a', why: 'unreadable' },
    { path: '/srv/docs/b', why: 'unreadable' }, { path: '/srv/docs/c', why: 'unreadable' }, { path: '/srv/docs/d', why: 'unreadable' },
    { path: '/srv/docs/e', why: 'unreadable' }] }];
  const page = await env.page({ config: { indexing: { paths: ['/srv/docs'], disabledPaths: [] } },
    indexStatus: { state: { running: false, paused: false }, progress: null, unread } });
  await settle(page, 400);
  assert.equal(await text(page, '#status'), '1234 elementos · Carpeta leída en parte: /srv/docs (carpetas sin leer: a, b, c y 2 más (no se pudo leer)).');
  await page.close();
});

test('a pass that tells of one folder before the state asked for at start answers leaves the others told', async () => {
  const part = (root, name) => ({ path: root, complete: false, unread: [{ path: root + '/' + name, why: 'unreadable' }] });
  const page = await env.page({ config: { indexing: { paths: ['/srv/a', '/srv/b'], disabledPaths: [] } },
    indexStatus: { state: { running: false, paused: false }, progress: null, unread: [part('/srv/a', 'x'), part('/srv/b', 'y')] },
    delays: { index_status: 3000 } });
  // Loaded anew: the state asked for at start is still on its way when a pass reads /srv/a whole.
  await page.reload();
  await page.waitForFunction(() => window.__mock && (window.__mock.listeners['folder:state'] || []).length > 0 &&
    window.__mock.calls.some((c) => c.cmd === 'index_status'));
  await emit(page, 'folder:state', { path: '/srv/a', complete: true, unread: [] });
  assert.ok(await page.evaluate(() => window.__mock.pending > 0), 'the state asked for at start has not answered yet');
  await settle(page, 200);
  assert.equal(await text(page, '#status'), '1234 elementos · Carpeta leída en parte: /srv/b (carpetas sin leer: y (no se pudo leer)).');
  await page.close();
});

test('a removal the worker could not finish is told beside "Listo." until it is done', async () => {
  const failure = 'No se pudieron quitar del índice los documentos de /srv/<b>viejo</b>: disco lleno';
  const page = await env.page();
  await emit(page, 'index:state', { running: false, paused: false, removalError: failure });
  assert.equal(await text(page, '#status'), 'Listo. ' + failure + '.');
  assert.equal(await page.$eval('#status bdi', (el) => el.textContent), failure);
  assert.equal(await page.$$eval('#status b', (els) => els.length), 0);
  // Other jobs run and end while it is still undone: each idle state tells it again.
  await emit(page, 'index:state', { running: true, folders: ['/srv/a'] });
  await emit(page, 'index:state', { running: false, paused: false, removalError: failure });
  assert.equal(await text(page, '#status'), 'Listo. ' + failure + '.');
  // The worker removed what was left: its idle state no longer carries it.
  await emit(page, 'index:state', { running: false, paused: false });
  assert.equal(await text(page, '#status'), 'Listo.');
  await page.close();
});

test('a removal left undone stays told after the list is searched again, until it is done', async () => {
  const failure = 'No se pudieron quitar del índice los documentos de /srv/viejo: disco lleno';
  const page = await env.page();
  // The worker's failed removal ends as it does: its idle state, then "docs:changed", whose refresh of the list
  // writes the line anew.
  await emit(page, 'index:state', { running: false, paused: false, removalError: failure });
  await emit(page, 'docs:changed', {});
  await settle(page);
  assert.equal(await text(page, '#status'), '1234 elementos · ' + failure + '.');
  assert.equal(await page.$eval('#status bdi', (el) => el.textContent), failure);
  // A search of the user's own.
  await page.type('#q', 'informe');
  await settle(page, 400);
  assert.equal(await text(page, '#status'), '1234 elementos · ' + failure + '.');
  // Done: the next idle state drops it, and the searches after it tell the count alone.
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'docs:changed', {});
  await settle(page);
  assert.equal(await text(page, '#status'), '1234 elementos');
  await page.close();
});

test('a PST file read in part stays told after the list is searched again, beside a removal left undone', async () => {
  const page = await env.page({ config: { indexing: { paths: [], pstPaths: ['/m/roto.pst'] } } });
  await settle(page, 400);
  const unread = '.pst leído en parte: /m/roto.pst (40 correos leídos; sin leer: 1 correo, 2 adjuntos).';
  // The list's answers come after the events that ask for them, as the program's do: held until every event
  // below is in, however slow the machine.
  await page.evaluate(() => { window.__mock.delays.search = Array(10).fill('hold'); });
  // The PST job ends as it does: its last commit's "docs:changed" (whose refresh of the list writes the line
  // anew), its idle state, then what became of its file.
  await emit(page, 'index:state', { running: true, pst: '/m/roto.pst' });
  await emit(page, 'docs:changed', {});
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'pst:state', { path: '/m/roto.pst', mails: 40, unreadMails: 1, unreadFolders: 0, unreadAttachments: 2, complete: false });
  assert.equal(await text(page, '#status'), 'Listo. ' + unread);
  // Then the held answers come (a call may still be on its way to being held): every one, as it is held.
  await page.waitForFunction(() => (window.__mock.held.search || []).length > 0);
  await page.evaluate(() => {
    delete window.__mock.delays.search;
    const m = window.__mock;
    m.letGo = setInterval(() => { while ((m.held.search || []).length) m.release('search'); }, 10);
  });
  await settle(page, 400);
  await page.evaluate(() => clearInterval(window.__mock.letGo));
  assert.equal(await text(page, '#status'), '1234 elementos · ' + unread);
  // A search of the user's own keeps it, and so does a removal the worker could not finish, told first.
  const failure = 'No se pudieron quitar del índice los documentos de /srv/viejo: disco lleno';
  await emit(page, 'index:state', { running: false, paused: false, removalError: failure });
  await page.type('#q', 'informe');
  await settle(page, 400);
  assert.equal(await text(page, '#status'), '1234 elementos · ' + failure + '. ' + unread);
  // Read whole at last: the count alone once the removal is done too.
  await emit(page, 'pst:state', { path: '/m/roto.pst', mails: 41, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
  await emit(page, 'index:state', { running: false, paused: false });
  await emit(page, 'docs:changed', {});
  await settle(page, 400);
  assert.equal(await text(page, '#status'), '1234 elementos');
  await page.close();
});

test('a removal left undone before the page listened is told by the state the page asks for at start', async () => {
  const failure = 'No se pudieron quitar del índice los documentos de las carpetas y archivos PST quitados: disco lleno';
  for (const searchFirst of [true, false]) {
    // The list's first search answers before or after the state asked for.
    const page = await env.page({ indexStatus: { state: { running: false, paused: false, removalError: failure }, progress: null },
      delays: searchFirst ? { index_status: 200 } : { search: 200 } });
    await settle(page, 400);
    assert.equal(await text(page, '#status'), '1234 elementos · ' + failure + '.', 'search first: ' + searchFirst);
    await page.close();
  }
});

test('many PST files not read whole, or a very long path, keep the status line on one line with the whole text in its title', async () => {
  const page = await env.page();
  const box = () => page.evaluate(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    const footer = document.querySelector('footer').getBoundingClientRect();
    return { footerHeight: footer.height, footerRight: footer.right, statusHeight: r('status').height,
      docsRight: r('docs').right, docsWidth: r('docs').width, pageWidth: document.documentElement.scrollWidth,
      view: window.innerWidth, title: document.getElementById('status').title };
  });
  await emit(page, 'index:state', { running: false, paused: false });
  const plain = await box();
  assert.equal(await text(page, '#status'), 'Listo.');
  const cases = [
    ['twelve files', Array.from({ length: 12 }, (_, i) => '/home/ana/correo/archivo-' + i + '.pst')],
    ['one long path', ['/' + 'carpeta-muy-larga/'.repeat(40) + 'roto.pst']],
  ];
  for (const [name, paths] of cases) {
    for (const p of paths) {
      await emit(page, 'pst:state', { path: p, mails: 3, unreadMails: 1, unreadFolders: 0, unreadAttachments: 0, complete: false });
    }
    const now = await box();
    const whole = await text(page, '#status');
    for (const p of paths) assert.ok(whole.includes(p), name + ': the status text names ' + p);
    assert.equal(now.title, whole, name + ': the whole text is in the title');
    assert.equal(now.footerHeight, plain.footerHeight, name + ': the footer keeps its height');
    assert.equal(now.statusHeight, plain.statusHeight, name + ': the status line keeps to one line');
    assert.ok(now.pageWidth <= now.view, name + ': the page is no wider than the window');
    assert.ok(now.docsRight <= now.footerRight && now.docsWidth === plain.docsWidth, name + ': the count beside it is whole');
    assert.equal(await page.$eval('#status', (el) => getComputedStyle(el).textOverflow), 'ellipsis', name);
    for (const p of paths) await emit(page, 'pst:state', { path: p, mails: 3, unreadMails: 0, unreadFolders: 0, unreadAttachments: 0, complete: true });
  }
  assert.equal(await text(page, '#status'), 'Listo.');
  await page.close();
});

// A list or a state that the program could not read says so where it stands, in the window's language, with the
// error and a press that asks again: never the empty list's words, Outlook switched off, or the rows of an earlier
// answer. Each is read well first, then asked again (a change of the documents, a synchronisation's end) and fails.
test('a settings list or the Outlook state that could not be read is told, never shown as empty or off', async () => {
  const error = 'estado bloqueado';
  const parts = [
    { cmd: 'folder_infos', box: '#folderList', ask: ['docs:changed', { count: 1 }],
      shown: (page) => page.$$eval('#folderList .srow', (rows) => rows.map((r) => r.dataset.path).join()), good: '/home/ana/Documentos',
      es: 'No se pudo leer la lista de carpetas: ', en: 'The list of folders could not be read: ' },
    { cmd: 'pst_infos', box: '#pstList', ask: ['docs:changed', { count: 1 }],
      shown: (page) => page.$$eval('#pstList .srow .sname', (rows) => rows.map((r) => r.textContent).join()), good: 'archivo.pst',
      es: 'No se pudo leer la lista de archivos .pst: ', en: 'The list of .pst files could not be read: ' },
    { cmd: 'outlook_status', box: '#olkStatus', ask: ['outlook:state', { ok: true, mails: 1 }],
      shown: (page) => page.$eval('#olkSwitch', (sw) => (sw.classList.contains('on') ? 'on' : 'off') + (sw.disabled ? ',disabled' : '') + ' ' +
        document.getElementById('olkStatus').textContent), good: 'on Activado · aún sin sincronizar',
      es: 'No se pudo leer el estado de Outlook: ', en: 'The state of Outlook could not be read: ' },
  ];
  for (const c of parts) {
    const page = await env.page({ config: {
      indexing: { paths: ['/home/ana/Documentos'], disabledPaths: [], pstPaths: ['/m/archivo.pst'], fileTypes: ['pdf'], excluded: [] },
      mail: { outlookEnabled: true, outlookCursorMs: 0, outlookFolders: [] } } });
    await page.click('#openSettings');
    await settle(page);
    assert.equal(await c.shown(page), c.good, c.cmd);
    await page.evaluate((cmd, e) => { window.__mock.fail[cmd] = e; }, c.cmd, error);
    await emit(page, ...c.ask);
    await settle(page);
    assert.equal(await text(page, c.box), c.es + error + 'Reintentar', c.cmd);
    assert.equal(await page.$eval(c.box, (el) => el.querySelectorAll('.srow').length), 0, c.cmd);
    if (c.cmd === 'outlook_status') {
      // Off and not to be pressed: a press would ask for the opposite of a state nobody knows.
      assert.deepEqual(await page.$eval('#olkSwitch', (sw) => [sw.classList.contains('on'), sw.disabled]), [false, true]);
      await clearCalls(page);
      await page.click('#olkSwitch');
      await settle(page);
      assert.equal((await calls(page, 'set_outlook_enabled')).length, 0);
    }
    await page.select('#lang', 'en');
    await settle(page);
    assert.equal(await text(page, c.box), c.en + error + 'Try again', c.cmd);
    await page.select('#lang', 'es');
    await settle(page);
    assert.equal(await text(page, c.box), c.es + error + 'Reintentar', c.cmd);
    // The press asks again; the answer read now shows.
    await page.evaluate((cmd) => { delete window.__mock.fail[cmd]; }, c.cmd);
    await page.click(c.box + ' .retry');
    await settle(page);
    assert.equal(await c.shown(page), c.good, c.cmd + ', asked again');
    assert.deepEqual(page.errors, [], c.cmd);
    await page.close();
  }
});
