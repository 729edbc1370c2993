// The list's keys act on the list of the text in the box, and the list keeps its place: a refresh after the
// documents changed keeps the selected hit, the scroll position and the pages loaded, and the arrow keys carry
// the selection past the rows drawn and the pages loaded.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, clearCalls, settle, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const fileHit = (name, i = 0) => ({ id: '/home/ana/' + name, title: name, score: 0, ext: name.split('.').pop(), source: 'file',
  modifiedMs: 1700000000000 - i, size: 100 + i, uri: '/home/ana/' + name, snippet: '', from: '', to: '', folder: '' });
const opened = async (page) => (await calls(page, 'open_in_source')).map((c) => c.args.path);
// Waits (without settling: a held answer keeps a command pending) until the page has asked a search for `q`.
const asked = (page, q) => page.waitForFunction((w) => window.__mock.calls.some((c) => c.cmd === 'search' && c.args.text === w), {}, q);

// The user replaces the text and presses the keys at once, before the new search answered (held here) or even
// started (its 100 ms pause): what the keys do belongs to the new text's list.
test('Enter and the arrows pressed before the new list came act on the new list', async () => {
  const older = ['zumbador-pagina.html', 'zumbador.txt', 'zumbador-2.txt'].map(fileHit);
  const newer = ['acta-enero.txt', 'acta-febrero.txt', 'acta-marzo.txt'].map(fileHit);
  const page = await env.page({ hits: older });
  const cases = [
    { keys: ['Enter'], want: ['/home/ana/acta-enero.txt'] },
    { keys: ['ArrowDown', 'ArrowDown', 'Enter'], want: ['/home/ana/acta-marzo.txt'] },
    { keys: ['ArrowDown', 'ArrowUp', 'ArrowDown', 'Enter'], want: ['/home/ana/acta-febrero.txt'] },
  ];
  for (const { keys, want } of cases) {
    await page.evaluate((o) => { window.__mock.hits = o; document.getElementById('q').value = ''; doSearch(); }, older);
    await settle(page);
    assert.equal(await text(page, '#results .hit.sel .title'), 'zumbador-pagina.html');
    await clearCalls(page);
    // Every answer is held (a slow machine may search a first letter on its own before the rest is typed).
    await page.evaluate((n) => { window.__mock.hits = n; window.__mock.delays.search = Array(10).fill('hold'); }, newer);
    await page.focus('#q');
    await page.keyboard.type('acta');
    for (const k of keys) await page.keyboard.press(k);
    await asked(page, 'acta');
    // Nothing of the old list was opened while the new one was on its way.
    assert.deepEqual(await opened(page), [], keys.join(' '));
    await page.evaluate(() => {
      window.__mock.delays.search = [];
      while ((window.__mock.held.search || []).length) window.__mock.release('search');
    });
    await settle(page);
    assert.deepEqual(await opened(page), want, keys.join(' '));
    await page.evaluate(() => { document.getElementById('q').value = ''; });
  }
  // A new search that fails shows no list: the keys pressed for the new text open nothing.
  await page.evaluate((o) => { window.__mock.hits = o; doSearch(); }, older);
  await settle(page);
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.fail.search = 'índice ocupado'; });
  await page.focus('#q');
  await page.keyboard.type('acta');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual(await opened(page), []);
  assert.equal(await page.$$eval('#results [data-i]', (els) => els.length), 0);
  assert.equal(await text(page, '#status'), 'La búsqueda falló: índice ocupado');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A refresh that the user's search overtook is over: when the documents change again while the user's next search
// is on its way, that search is asked again, never a refresh of the list shown before it, which would take its
// place (the box saying one text, the list and the keys acting on another's).
test('a refresh never takes the place of a newer search of the user', async () => {
  const older = ['zumbador-pagina.html', 'zumbador.txt'].map(fileHit);
  const actas = ['acta-enero.txt', 'acta-febrero.txt'].map(fileHit);
  const informes = ['informe-anual.txt', 'informe-mensual.txt'].map(fileHit);
  const page = await env.page({ hits: older });
  const hold = () => page.evaluate(() => { window.__mock.delays.search = Array(10).fill('hold'); });
  const releaseAll = async () => {
    await page.evaluate(() => {
      window.__mock.delays.search = [];
      while ((window.__mock.held.search || []).length) window.__mock.release('search');
    });
    await settle(page);
  };
  const titles = () => page.$$eval('#results .hit .title', (els) => els.map((el) => el.textContent));
  await page.evaluate((l) => { window.__mock.byText = l; }, { '': older, acta: actas, informe: informes });
  // A refresh on its way when the user types: the user's search overtakes it.
  await hold();
  await page.evaluate(() => window.__mock.emit('docs:changed', { count: 1 }));
  await page.focus('#q');
  await page.keyboard.type('acta');
  await asked(page, 'acta');
  await releaseAll();
  assert.deepEqual(await titles(), ['acta-enero.txt', 'acta-febrero.txt']);
  // The next text's search is on its way when the documents change again, and Enter is pressed.
  await clearCalls(page);
  await hold();
  await page.$eval('#q', (el) => el.select());
  await page.keyboard.type('informe');
  await asked(page, 'informe');
  await page.evaluate(() => window.__mock.emit('docs:changed', { count: 1 }));
  await page.keyboard.press('Enter');
  await releaseAll();
  assert.equal(await page.$eval('#q', (el) => el.value), 'informe');
  assert.deepEqual(await titles(), ['informe-anual.txt', 'informe-mensual.txt']);
  assert.deepEqual(await opened(page), ['/home/ana/informe-anual.txt']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A change in an indexed folder runs the list again; the user's place in it stays.
test('a refresh after the documents changed keeps the selected hit, the scroll position and the pages loaded', async () => {
  const page = await env.page({ total: 1234 });
  // Two pages loaded, the list scrolled down, a hit of the second page chosen.
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight; });
  await settle(page);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 400);
  await page.evaluate(() => select(246));
  const row = await page.$('#results .hit[data-i="246"]');
  await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  await settle(page);
  const top = await page.$eval('#results', (el) => el.scrollTop);
  assert.ok(top > 5000, String(top));
  const pane = await text(page, '#preview .pv-title');
  assert.equal(pane, 'doc-246.txt');

  const refresh = async (change) => {
    await clearCalls(page);
    if (change) await page.evaluate(change);
    await page.evaluate(() => window.__mock.emit('docs:changed', { count: 1 }));
    await settle(page);
    return {
      rows: await page.$$eval('#results .hit', (els) => els.length),
      sel: await page.$$eval('#results .hit.sel', (els) => els.map((el) => el.querySelector('.title').textContent)),
      top: await page.$eval('#results', (el) => el.scrollTop),
      offsets: (await calls(page, 'search')).map((c) => c.args.offset),
      previews: (await calls(page, 'get_preview')).map((c) => c.args.id.split('/').pop()),
      count: await text(page, '#count'),
    };
  };
  // Nothing moved: the same two pages are asked again, and the preview shown stays.
  assert.deepEqual(await refresh(), { rows: 400, sel: ['doc-246.txt'], top, offsets: [0, 200], previews: [], count: '400 de 1234 documentos' });
  // A new document comes first: the selection follows its hit to the next row.
  const first = await refresh(() => {
    const m = window.__mock;
    m.hits = [Object.assign(m.hit(5000), { id: '/home/ana/Documentos/nuevo.txt', title: 'nuevo.txt' })]
      .concat(Array.from({ length: m.total }, (_, i) => m.hit(i)));
  });
  assert.deepEqual(first, { rows: 400, sel: ['doc-246.txt'], top, offsets: [0, 200], previews: [], count: '400 de 1235 documentos' });
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '247');
  // The selected document itself changed: its preview is taken again.
  const changed = await refresh(() => { window.__mock.hits[247] = Object.assign({}, window.__mock.hits[247], { size: 99999 }); });
  assert.deepEqual([changed.sel, changed.previews, changed.top], [['doc-246.txt'], ['doc-246.txt'], top]);
  // It went: the row in its place is selected and previewed.
  const gone = await refresh(() => { window.__mock.hits.splice(247, 1); });
  assert.deepEqual([gone.sel, gone.previews, gone.top], [['doc-247.md'], ['doc-247.md'], top]);
  assert.equal(await text(page, '#preview .pv-title'), 'doc-247.md');
  // The same text typed again is a new search: it starts from the top.
  await page.type('#q', 'x');
  await settle(page);
  assert.equal(await page.$eval('#results', (el) => el.scrollTop), 0);
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '0');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('ArrowDown keeps the selected row in view and goes on past the first page', async () => {
  const page = await env.page({ total: 12345 });
  await page.focus('#q');
  await clearCalls(page);
  const inView = () => page.evaluate(() => {
    const box = document.getElementById('results').getBoundingClientRect();
    const r = document.querySelector('#results .hit.sel').getBoundingClientRect();
    return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
  });
  for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowDown');
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '30');
  assert.equal(await inView(), true);
  for (let i = 30; i < 205; i++) await page.keyboard.press('ArrowDown');
  await settle(page);
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '205');
  assert.equal(await inView(), true);
  assert.deepEqual((await calls(page, 'search')).map((c) => c.args.offset), [200]);
  assert.equal(await text(page, '#count'), '400 de 12.345 documentos');
  // ArrowUp from there comes back up, in view.
  for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowUp');
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '195');
  assert.equal(await inView(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// At either end of the list an arrow key has nowhere to go: the hit and its preview stay as they are.
test('an arrow key that cannot move the selection takes no new preview', async () => {
  const page = await env.page({ total: 3 });
  await page.focus('#q');
  await settle(page);
  await clearCalls(page);
  await page.keyboard.press('ArrowUp');
  await settle(page);
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '0');
  assert.deepEqual(await calls(page), []);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await settle(page);
  await clearCalls(page);
  await page.keyboard.press('ArrowDown');
  await settle(page);
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '2');
  assert.deepEqual(await calls(page), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
