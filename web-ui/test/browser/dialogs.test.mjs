// The settings and the Outlook picker under the keyboard and hurried hands: the keys stay in the dialog on top
// and on the control pressed, one press makes one request or one chooser, and a folder the program refuses is
// said in the user's language.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, clearCalls, settle, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const shown = (page, sel) => page.$eval(sel, (el) => !el.classList.contains('hidden'));
// The focused element: its id, or its data-f key (a row's control), or its chip key.
const focusedKey = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  return el.id || el.dataset.f || (el.dataset.k ? 'type:' + el.dataset.k : el.tagName);
});

async function openSettings(page) {
  await page.click('#openSettings');
  await settle(page);
}

test('Tab and Shift+Tab go round the dialog on top and never reach the page behind it', async () => {
  const page = await env.page({ answers: {} });
  await page.evaluate(() => { window.__mock.answers.outlook_folders = { folders: [{ path: 'Ana' }, { path: 'Ana/Inbox' }], selected: [] }; });
  await openSettings(page);
  const inside = (sel) => page.evaluate((s) => !!document.activeElement.closest(s), sel);
  // Round the settings, forwards and backwards, twice as many presses as it has controls.
  for (const shift of [false, true]) {
    if (shift) await page.keyboard.down('Shift');
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inside('#settings .sheet'), true, (shift ? 'Shift+Tab ' : 'Tab ') + i + ' ' + await focusedKey(page));
    }
    if (shift) await page.keyboard.up('Shift');
  }
  // From the last control, Tab goes to the first; from the first, Shift+Tab to the last.
  await page.focus('#doneSettings');
  await page.keyboard.press('Tab');
  assert.equal(await focusedKey(page), 'closeSettings');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.equal(await focusedKey(page), 'doneSettings');
  // The picker over the settings keeps the keys to itself.
  await page.click('#olkChoose');
  await settle(page);
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await inside('#olkFolders .sheet'), true, 'picker ' + i + ' ' + await focusedKey(page));
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a switch, a file-type chip and a remove button pressed with the keyboard keep the focus', async () => {
  const page = await env.page({ config: { indexing: { paths: ['/home/ana/Documentos', '/srv/Actas', '/srv/Notas'], disabledPaths: [],
    pstPaths: ['/m/a.pst'], fileTypes: ['pdf', 'txt'], excluded: [] } } });
  await openSettings(page);
  const press = async (sel, key = 'Enter') => {
    await page.focus(sel);
    await page.keyboard.press(key);
    await settle(page);
  };
  await press('#folderList .srow:nth-child(2) .sw');
  assert.equal(await focusedKey(page), 'sw:/srv/Actas');
  await press('#folderList .srow:nth-child(2) .sw', ' ');
  assert.equal(await focusedKey(page), 'sw:/srv/Actas');
  assert.deepEqual((await calls(page, 'set_folder_enabled')).map((c) => c.args.enabled), [false, true]);
  await press('#typeList .stype[data-k="md"]');
  assert.equal(await focusedKey(page), 'type:md');
  assert.deepEqual((await calls(page, 'set_file_types')).length, 1);
  // A removal refused by its command leaves the row, and the focus on its button.
  await page.evaluate(() => { window.__mock.fail.remove_folder = 'cola bloqueada'; });
  await press('#folderList .srow:nth-child(2) [data-a="rm"]');
  assert.equal(await focusedKey(page), 'rm:/srv/Actas');
  // A removed row: the focus goes to the remove button of the row now in its place, then to the last one left.
  await page.evaluate(() => { delete window.__mock.fail.remove_folder; });
  await press('#folderList .srow:nth-child(2) [data-a="rm"]');
  assert.equal(await focusedKey(page), 'rm:/srv/Notas');
  await press('#folderList .srow:nth-child(2) [data-a="rm"]');
  assert.equal(await focusedKey(page), 'rm:/home/ana/Documentos');
  // The last of the list: to the field under it.
  await press('#folderList .srow [data-a="rm"]');
  assert.equal(await focusedKey(page), 'folderInput');
  await press('#pstList .srow [data-a="rm"]');
  assert.equal(await focusedKey(page), 'pstInput');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a double click on an add button opens one chooser', async () => {
  const page = await env.page();
  await openSettings(page);
  for (const [button, picker] of [['#addFolder', '#pickFolder'], ['#addPst', '#pickFile']]) {
    // The chooser stays open until the test answers for the user.
    await page.evaluate(() => { window.__mock.pick = new Promise((go) => { window.__choose = go; }); });
    await clearCalls(page);
    await page.click(button, { clickCount: 2 });
    await page.click(button);
    await page.waitForFunction((p) => window.__mock.calls.some((c) => c.cmd === p), {}, picker);
    await page.evaluate(() => window.__choose(null));
    await settle(page);
    assert.equal((await calls(page, picker)).length, 1, button);
  }
  // The welcome screen's button too.
  await page.click('#doneSettings');
  await page.evaluate(() => { window.__mock.pick = new Promise((go) => { window.__choose = go; }); });
  await clearCalls(page);
  await page.$eval('#welcomeAdd', (el) => { el.click(); el.click(); });
  await page.evaluate(() => window.__choose('/home/ana/Nuevos'));
  await settle(page);
  assert.deepEqual([(await calls(page, '#pickFolder')).length, (await calls(page, 'start_index')).length], [1, 1]);
  await page.close();
});

test('a switch pressed again after its answer, before its row is drawn again, asks for the other state', async () => {
  const page = await env.page();
  await openSettings(page);
  await clearCalls(page);
  // The list after the answer is held back: the row on screen is the one pressed.
  await page.evaluate(() => { window.__mock.delays.folder_infos = ['hold']; });
  await page.click('#folderList .srow .sw');
  await page.waitForFunction(() => window.__mock.held.folder_infos && window.__mock.held.folder_infos.length === 1);
  assert.equal(await page.$eval('#folderList .srow .sw', (el) => [el.classList.contains('on'), el.classList.contains('pending')].join()), 'false,false');
  await page.click('#folderList .srow .sw');
  await page.evaluate(() => window.__mock.release('folder_infos'));
  await settle(page);
  assert.deepEqual((await calls(page, 'set_folder_enabled')).map((c) => c.args.enabled), [false, true]);
  assert.equal(await page.$eval('#folderList .srow .sw', (el) => el.classList.contains('on')), true);
  await page.close();
});

test('a folder the program refuses is said in the page\'s language, and stays in the field to be corrected', async () => {
  const page = await env.page();
  await openSettings(page);
  const cases = [
    ['es', 'no existe la carpeta: /home/ana/Documnetos', '/home/ana/Documnetos', 'La carpeta no existe: /home/ana/Documnetos'],
    ['en', 'ruta no absoluta: Documentos', 'Documentos', 'The folder path must be absolute (start with /): Documentos'],
    ['fr', 'no es una carpeta: /home/ana/notas.txt', '/home/ana/notas.txt', 'Ce n’est pas un dossier : /home/ana/notas.txt'],
    ['de', 'no se puede leer la carpeta: /root/x', '/root/x', 'Der Ordner kann nicht gelesen werden: /root/x'],
  ];
  for (const [lang, answer, path, want] of cases) {
    await page.select('#lang', lang);
    await page.evaluate((a) => { window.__mock.fail.start_index = a; }, answer);
    await page.$eval('#folderInput', (el, p) => { el.value = p; }, path);
    await page.click('#addFolder');
    await settle(page);
    assert.equal(await text(page, '#status'), want, lang);
    assert.equal(await page.$eval('#folderInput', (el) => el.value), path, lang);
  }
  // A listed folder that can no longer be read is still listed, and says so.
  await page.select('#lang', 'es');
  await page.evaluate(() => {
    window.__mock.answers.folder_infos = [{ path: '/media/usb/fotos', count: 7, enabled: true, unreadable: true }];
  });
  await page.click('#doneSettings');
  await openSettings(page);
  assert.equal(await text(page, '#folderList .smeta'), '/media/usb/fotos · 7 indexados · no se puede leer: no existe o no es accesible');
  await page.close();
});
