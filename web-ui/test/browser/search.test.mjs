import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, lastCall, clearCalls, settle, sleep, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const unset = { name: '', from: '', to: '', folder: '', ext: '', dateFromMs: 0, sizeMin: 0, sizeMax: 0, hasAtt: false };

test('start-up reads the settings, the counts, then lists everything and previews the first hit', async () => {
  const page = await env.page();
  const seq = (await calls(page)).map((c) => c.cmd);
  // What runs now, and what the PST files' last jobs found, is asked for as the events are listened to, before the
  // settings.
  assert.deepEqual(seq.slice(0, 6), ['index_status', 'pst_infos', 'get_config', 'index_counts', 'search', 'get_preview']);
  assert.deepEqual((await lastCall(page, 'search')).args, { text: '', types: [], scope: 'all', searchIn: 'both', filters: unset,
    sort: { field: 'relevance', dir: 'desc' }, offset: 0 });
  assert.match(await text(page, '#count'), /^200 de 1234 documentos · \d+,\d ms$/);
  assert.equal(await text(page, '#status'), '1234 elementos');
  assert.equal(await text(page, '#docs'), '1200 ficheros · 30 correos · 4 adjuntos');
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 200);
  assert.equal(await page.$eval('#results .hit.sel', (el) => el.dataset.i), '0');
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.csp, []);
  await page.close();
});

test('12,345 hits are counted in the es-ES format and paged 300 px before the end', async () => {
  const page = await env.page({ total: 12345 });
  assert.match(await text(page, '#count'), /^200 de 12\.345 documentos · /);
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.delays.search = 300; });
  // 301 px before the end: nothing; 299 px: one further page, and only one while it loads.
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight - 301; });
  await sleep(150);
  assert.equal((await calls(page, 'search')).length, 0);
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight - 299; });
  await sleep(50);
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight; });
  await settle(page);
  const more = await calls(page, 'search');
  assert.equal(more.length, 1);
  assert.equal(more[0].args.offset, 200);
  assert.equal(await text(page, '#count'), '400 de 12.345 documentos');
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 400);
  // A new search from down the list shows its first page from the top, with its first hit selected in view,
  // and asks for no further page by itself.
  await clearCalls(page);
  await page.type('#q', 'abc');
  await settle(page);
  assert.deepEqual((await calls(page, 'search')).map((c) => [c.args.text, c.args.offset]).at(-1), ['abc', 0]);
  assert.equal((await calls(page, 'search')).filter((c) => c.args.offset > 0).length, 0);
  assert.equal(await page.$eval('#results', (el) => el.scrollTop), 0);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 200);
  await page.close();
});

// A further page belongs to the list shown: it is asked with the arguments of that list's first page, and not while
// a newer search is on its way or waits for its timer (that list is about to be replaced). Otherwise a page of the
// new query would be added at the old list's length: 400 rows, the old query's then the new one's.
const titleOf = (i) => 'doc-' + i + '.' + ['pdf', 'docx', 'xlsx', 'txt', 'md', 'csv', 'pptx', 'html', 'png'][i % 9];
const searches = async (page) => (await calls(page, 'search')).map((c) => [c.args.text, c.args.offset]);
const titles = (page) => page.$$eval('#results .hit .title', (els) => els.map((el) => el.textContent));

test('no further page is asked while a new first page is on its way', async () => {
  const page = await env.page({ total: 12345 });
  await clearCalls(page);
  await page.evaluate(() => {
    window.__mock.delays.search = ['hold'];
    document.getElementById('q').value = 'abc';
    doSearch();
    loadMore();
  });
  // Before the new first page: the old list alone.
  assert.deepEqual(await searches(page), [['abc', 0]]);
  assert.equal((await titles(page)).length, 200);
  assert.match(await text(page, '#count'), /^200 de 12\.345 documentos/);
  await page.evaluate(() => window.__mock.release('search'));
  await settle(page);
  assert.deepEqual(await searches(page), [['abc', 0]]);
  assert.match(await text(page, '#count'), /^200 de 12\.345 resultados/);
  await page.close();
});

test('a new first page that fails shows no earlier list, and asks for no further page of one', async () => {
  const page = await env.page({ total: 12345 });
  await clearCalls(page);
  // Only the first page fails (a command's failure is decided when it is called), after 300 ms.
  await page.evaluate(() => {
    window.__mock.fail.search = 'estado bloqueado';
    window.__mock.delays.search = [300];
    document.getElementById('q').value = 'abc';
    doSearch();
    delete window.__mock.fail.search;
    loadMore();
  });
  await settle(page);
  assert.equal(await text(page, '#status'), 'La búsqueda falló: estado bloqueado');
  assert.deepEqual(await searches(page), [['abc', 0]]);
  assert.deepEqual(await titles(page), []);
  assert.equal(await text(page, '#count'), '');
  assert.equal(await text(page, '#results .search-failed p'), 'No se pudo hacer la búsqueda. Vuelve a intentarlo en un momento.');
  // Nothing is listed, so nothing is continued by a scroll or a key.
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight; el.dispatchEvent(new Event('scroll')); });
  await page.focus('#q');
  await page.keyboard.press('ArrowDown');
  await settle(page);
  assert.deepEqual(await searches(page), [['abc', 0]]);
  // The next search that answers is shown as any other.
  await page.type('#q', 'd');
  await settle(page);
  assert.deepEqual((await searches(page)).at(-1), ['abcd', 0]);
  assert.equal((await titles(page)).length, 200);
  assert.match(await text(page, '#count'), /^200 de 12\.345 resultados/);
  assert.equal(await page.$('#results .search-failed'), null);
  await page.close();
});

test('a scroll within the pause after typing asks for no further page', async () => {
  const page = await env.page({ total: 12345 });
  await clearCalls(page);
  // A key and a scroll to the end in one task: the scroll comes within the pause, whatever the machine's load.
  await page.evaluate(() => {
    const q = document.getElementById('q');
    q.value = 'abc';
    q.dispatchEvent(new Event('input', { bubbles: true }));
    const box = document.getElementById('results');
    box.scrollTop = box.scrollHeight;
    box.dispatchEvent(new Event('scroll'));
  });
  await settle(page);
  assert.deepEqual(await searches(page), [['abc', 0]]);
  assert.equal((await titles(page)).length, 200);
  assert.match(await text(page, '#count'), /^200 de 12\.345 resultados/);
  // Once the new list is shown, its further pages are asked with its own text.
  await clearCalls(page);
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight; });
  await settle(page);
  assert.deepEqual(await searches(page), [['abc', 200]]);
  await page.close();
});

test('typing searches 100 ms after the last key; an older answer is dropped', async () => {
  const page = await env.page();
  await clearCalls(page);
  await page.type('#q', 'inf');
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'search' && c.args.text === 'inf'));
  await settle(page);
  const s = await calls(page, 'search');
  const inputs = await page.evaluate(() => window.__mock.inputs);
  const gaps = inputs.slice(1).map((x, i) => x - inputs[i]);
  // A pause of 100 ms searches once its timer has run; on a busy machine the timer may run late and
  // the next key can come first, so only pauses well past the timer are sure to have searched.
  const sure = gaps.filter((g) => g >= 250).length + 1;
  const possible = gaps.filter((g) => g >= 100).length + 1;
  assert.ok(s.length >= sure && s.length <= possible, `one search per pause of 100 ms: ${s.length} for gaps ${gaps}`);
  assert.equal(s.at(-1).args.text, 'inf');
  const wait = s.at(-1).t - inputs.at(-1);
  assert.ok(wait >= 99 && wait < 600, 'debounce ' + wait);
  assert.equal(await page.$eval('#kk', (el) => el.classList.contains('hidden')), true);
  // A second search while the first (slower) answer is pending: only the second one's hits are painted.
  await page.evaluate(() => {
    window.__mock.delays.search = [400, 0];
    doSearch();
    window.__mock.total = 3;
    doSearch();
  });
  await settle(page, 200);
  await sleep(100);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 3);
  assert.match(await text(page, '#count'), /^3 resultados · /);
  await page.close();
});

test('each control sends its part of the request', async () => {
  const page = await env.page();
  const run = async (action) => { await clearCalls(page); await action(); await settle(page); return (await lastCall(page, 'search')).args; };
  let a = await run(() => page.click('.chip.type[data-t="xlsx"]'));
  assert.deepEqual(a.types, ['xlsx', 'xlsm', 'xls']);
  await run(() => page.click('.chip.type[data-t="xlsx"]'));
  await run(() => page.click('.chip.type[data-t="md"]'));
  a = await run(() => page.click('.chip.type[data-t="html"]'));
  assert.deepEqual(a.types, ['md', 'markdown', 'html', 'htm']);
  assert.equal(await page.$eval('.chip.type[data-t=""]', (el) => el.classList.contains('on')), false);
  await run(() => page.click('.chip.type[data-t="md"]'));
  a = await run(() => page.click('.chip.type[data-t="html"]'));
  assert.deepEqual(a.types, []);
  assert.equal(await page.$eval('.chip.type[data-t=""]', (el) => el.classList.contains('on')), true);

  const before = Date.now();
  a = await run(() => page.select('#fDate', '1'));
  assert.ok(Math.abs(a.filters.dateFromMs - (before - 86400000)) < 5000);
  a = await run(() => page.select('#fSize', '10485760-'));
  assert.deepEqual([a.filters.sizeMin, a.filters.sizeMax], [10485760, 0]);
  a = await run(() => page.select('#fSize', '0-102400'));
  assert.deepEqual([a.filters.sizeMin, a.filters.sizeMax], [0, 102400]);
  a = await run(() => page.click('#inSeg [data-i="name"]'));
  assert.equal(a.searchIn, 'name');

  assert.equal(await page.$eval('#attOnly', (el) => el.classList.contains('hidden')), true);
  a = await run(() => page.click('#scopeSeg [data-s="mail"]'));
  assert.equal(a.scope, 'mail');
  assert.equal(await page.$eval('#attOnly', (el) => el.classList.contains('hidden')), false);
  a = await run(() => page.click('#attOnly'));
  assert.equal(a.filters.hasAtt, true);
  a = await run(() => page.click('#scopeSeg [data-s="files"]'));
  assert.equal(a.filters.hasAtt, false);
  assert.equal(await page.$eval('#attOnly', (el) => el.classList.contains('hidden')), true);

  a = await run(() => page.select('#sort', 'date'));
  assert.deepEqual(a.sort, { field: 'date', dir: 'desc' });
  a = await run(() => page.select('#sort', 'name'));
  assert.deepEqual(a.sort, { field: 'name', dir: 'asc' });
  await page.close();
});

test('table view: headers sort, column filters search after 160 ms and keep the focus, widths are stored whole', async () => {
  const page = await env.page({ config: { ui: { view: 'table', sortDefault: { field: 'relevance', dir: 'asc' }, preview: {}, columnWidths: { files: { name: 333 } } } } });
  assert.equal(await page.$$eval('#results table.tbl tbody tr', (els) => els.length), 200);
  assert.equal(await page.$eval('col[data-k="name"]', (el) => el.style.width), '333px');
  const run = async (action) => { await clearCalls(page); await action(); await settle(page); return (await lastCall(page, 'search')).args; };
  let a = await run(() => page.click('th[data-k="size"]'));
  assert.deepEqual(a.sort, { field: 'size', dir: 'desc' });
  a = await run(() => page.click('th[data-k="size"]'));
  assert.deepEqual(a.sort, { field: 'size', dir: 'asc' });
  assert.equal(await page.$eval('th[data-k="size"] .sortarrow', (el) => el.textContent), '▲');
  a = await run(() => page.click('th[data-k="folder"]'));
  assert.deepEqual(a.sort, { field: 'folder', dir: 'asc' });

  await clearCalls(page);
  await page.click('.filterrow input[data-k="type"]');
  await page.keyboard.type(' pdf ');
  await settle(page);
  const s = await calls(page, 'search');
  const inputs = await page.evaluate(() => window.__mock.inputs);
  const wait = s.at(-1).t - inputs.at(-1);
  assert.ok(wait >= 159 && wait < 700, 'column filter delay ' + wait);
  assert.equal(s.at(-1).args.filters.ext, 'pdf');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.k), 'type');
  assert.equal(await page.$eval('.filterrow input[data-k="type"]', (el) => el.placeholder), 'p. ej. pdf');

  // A mail table filter under "Asunto" is the name filter; a drag of 12.6 px is stored as a whole number.
  a = await run(() => page.click('#scopeSeg [data-s="mailonly"]'));
  assert.equal(a.filters.ext, '');
  await page.type('.filterrow input[data-k="subject"]', 'hola');
  await settle(page);
  assert.equal((await lastCall(page, 'search')).args.filters.name, 'hola');
  await clearCalls(page);
  const h = await page.$('th[data-k="from"] .resizer');
  const box = await h.boundingBox();
  await page.mouse.move(box.x + 3, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(box.x + 10, box.y + 5, { steps: 3 });
  // This engine's mouse events carry whole pixels; a zoomed view in another gives fractions, so the last move is
  // played with an event that carries one.
  await page.evaluate((x, y) => document.dispatchEvent(new PointerEvent('mousemove', { clientX: x, clientY: y, bubbles: true })),
    box.x + 15.6, box.y + 5);
  await page.mouse.up();
  await sleep(600);
  await settle(page);
  const saves = await calls(page, 'set_config');
  assert.equal(saves.length, 1);
  const widths = saves[0].args.config.ui.columnWidths.files;
  assert.ok(Number.isInteger(widths.from) && widths.from >= 220, JSON.stringify(widths));
  assert.equal(widths.name, 333);
  assert.equal((await calls(page, 'search')).length, 0, 'a drag does not sort');
  await page.close();
});

test('a save re-reads the settings and puts back only the page\'s own members', async () => {
  const page = await env.page();
  await page.evaluate(() => {
    // Changed natively after the page read its copy.
    window.__mock.config.indexing.disabledPaths = ['/home/ana/Documentos'];
    window.__mock.config.mail.outlookCursorMs = 1700000999000;
  });
  await clearCalls(page);
  // Three changes 100 ms apart, made inside the page so the test's own latency does not stretch the gaps.
  const tLast = await page.evaluate(() => new Promise((resolve) => {
    const change = (id, v) => { const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('change')); };
    change('theme', 'dark');
    setTimeout(() => change('lang', 'de'), 100);
    setTimeout(() => { document.getElementById('viewTable').click(); resolve(performance.now()); }, 200);
  }));
  await sleep(700);
  await settle(page);
  const saves = await calls(page, 'set_config');
  assert.equal(saves.length, 1, 'one save for a burst of changes: ' + JSON.stringify((await calls(page)).map((x) => [x.cmd, Math.round(x.t)])));
  const c = saves[0].args.config;
  assert.deepEqual(c.indexing.disabledPaths, ['/home/ana/Documentos']);
  assert.equal(c.mail.outlookCursorMs, 1700000999000);
  assert.equal(c.ui.theme, 'dark');
  assert.equal(c.language.ui, 'de');
  assert.equal(c.ui.view, 'table');
  const all = await calls(page);
  const at = all.findIndex((x) => x.cmd === 'set_config');
  assert.equal(all[at - 1].cmd, 'get_config');
  assert.ok(all[at - 1].t - tLast >= 399, 'saved ' + (all[at - 1].t - tLast) + ' ms after the last change');
  await page.close();
});

test('language and theme switches', async () => {
  const page = await env.page();
  await clearCalls(page);
  await page.select('#lang', 'en');
  await settle(page);
  assert.equal(await page.$eval('#q', (el) => el.placeholder), 'Search your documents…');
  assert.equal(await text(page, '#docs'), '1200 files · 30 emails · 4 attachments');
  assert.equal(await text(page, '#status'), '1234 items');
  assert.match(await text(page, '#count'), /^200 of 1234 documents/);
  assert.equal(await page.$eval('#viewTable', (el) => el.title), 'Table view');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.ok((await calls(page, 'search')).length >= 1);
  await page.click('#viewTable');
  assert.equal(await text(page, 'th[data-k="modified"], th[data-k="date"]'), 'Modified');
  await page.select('#lang', 'fr');
  await settle(page);
  assert.equal(await text(page, 'th[data-k="date"]'), 'Modifié');
  assert.equal(await text(page, '#docs'), '1200 fichiers · 30 courriels · 4 pièces jointes');
  await page.select('#lang', 'es');
  await settle(page);
  assert.equal(await text(page, 'th[data-k="date"]'), 'Modificado');

  const bg = () => page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--bg').trim());
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  assert.equal(await bg(), '#1c1c1e');
  await page.select('#theme', 'light');
  assert.equal(await bg(), '#ffffff');
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.select('#theme', 'dark');
  assert.equal(await bg(), '#1c1c1e');
  await page.select('#theme', 'system');
  assert.equal(await bg(), '#ffffff');
  await page.close();
});

test('keyboard, selection and opening', async () => {
  const page = await env.page();
  // The entry animation plays for a newly shown hit only.
  await page.evaluate(() => document.getElementById('preview').classList.remove('anim'));
  await page.click('#results .hit[data-i="0"]');
  await settle(page);
  assert.equal(await page.$eval('#preview', (el) => el.classList.contains('anim')), false);
  await page.click('#results .hit[data-i="1"]');
  await settle(page);
  assert.equal(await page.$eval('#preview', (el) => el.classList.contains('anim')), true);
  await page.click('#results .hit[data-i="0"]');
  await settle(page);
  await page.focus('#q');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.$eval('#results .sel', (el) => el.dataset.i), '1');
  await clearCalls(page);
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'open_in_source')).args, { path: '/home/ana/Documentos/doc-1.docx' });
  assert.equal(await text(page, '#status'), 'Abriendo /home/ana/Documentos/doc-1.docx');
  // A "docs:changed" event refreshes the counts and runs the search again; the selection stays on its hit, whose
  // preview is not taken again.
  await clearCalls(page);
  await page.evaluate(() => window.__mock.emit('docs:changed', { count: 5 }));
  await settle(page);
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ['index_counts', 'search']);
  assert.equal(await page.$eval('#results .sel', (el) => el.dataset.i), '1');
  // Context menu near the bottom right corner stays inside the window.
  const last = await page.$('#results .hit[data-i="3"]');
  const b = await last.boundingBox();
  await page.mouse.click(b.x + 5, b.y + 5, { button: 'right' });
  const pos = await page.$eval('#ctx', (el) => [el.classList.contains('hidden'), el.textContent]);
  assert.deepEqual(pos, [false, 'AbrirAbrir carpeta contenedoraCopiar ruta']);
  await page.evaluate(() => showCtx(5000, 5000, rawHits[0]));
  assert.deepEqual(await page.$eval('#ctx', (el) => [el.style.left, el.style.top]), [(1500 - 220) + 'px', (980 - 130) + 'px']);
  await clearCalls(page);
  await page.click('#ctx .ci[data-a="folder"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'open_containing_folder')).args, { path: '/home/ana/Documentos/doc-0.pdf' });
  assert.equal(await page.$eval('#ctx', (el) => el.classList.contains('hidden')), true);
  await page.close();
});

test('a first page draws a screenful with its frame and the rest in chunks after it; its preview starts after that frame', async () => {
  const page = await env.page();
  for (const [view, pos] of [['list', 'right'], ['table', 'right'], ['table', 'bottom'], ['list', 'bottom']]) {
    if (view === 'table') await page.click('#viewTable');
    else await page.click('#viewList');
    await page.click(pos === 'bottom' ? '#posBottom' : '#posRight');
    await page.evaluate(() => { document.getElementById('q').value = ''; });
    await settle(page);
    await clearCalls(page);
    // What the results hold when the answer is first drawn, how many previews had been asked for by then, and
    // whether its rows reach down to the bottom of the list's visible part.
    await page.evaluate(() => {
      window.__seen = [];
      const box = document.getElementById('results');
      window.__obs = new MutationObserver(() => {
        const rows = box.querySelectorAll('[data-i]');
        const last = rows[rows.length - 1];
        window.__seen.push({ rows: rows.length, previews: window.__mock.calls.filter((c) => c.cmd === 'get_preview').length,
          covers: !!last && last.getBoundingClientRect().bottom >= box.getBoundingClientRect().bottom });
      });
      window.__obs.observe(box, { childList: true, subtree: true });
    });
    const word = view === 'list' ? 'abc' : 'abcd';
    await page.type('#q', word);
    await settle(page);
    const seen = await page.evaluate(() => { window.__obs.disconnect(); return window.__seen; });
    const screenful = await page.evaluate((table) => firstScreenRows(table), view === 'table');
    const what = view + ' ' + pos;
    assert.deepEqual(seen[0], { rows: screenful, previews: 0, covers: true }, what);
    assert.ok(screenful < (pos === 'bottom' ? 20 : 40), what + ' ' + screenful);
    // The rest comes in several chunks, none of them the whole rest.
    const counts = seen.map((x) => x.rows).filter((n, i, a) => n !== a[i - 1]);
    assert.ok(counts.length > 2 && counts.every((n, i) => i === 0 || n - counts[i - 1] <= 50), what + ' ' + counts);
    assert.equal(seen.at(-1).rows, 200, what);
    // The same rows in the same order as one painting would give, the first selected; only the first screenful
    // fades in.
    const rows = await page.$$eval('#results [data-i]', (els) => els.map((el) => [Number(el.dataset.i), el.classList.contains('sel'),
      el.classList.contains('fade'), el.textContent.includes('doc-' + el.dataset.i + '.')]));
    assert.deepEqual(rows, Array.from({ length: 200 }, (_, i) => [i, i === 0, i < screenful, true]), what);
    assert.deepEqual((await lastCall(page, 'get_preview')).args, { id: '/home/ana/Documentos/doc-0.pdf', query: word });
    // The selection moves onto a row drawn after the frame.
    await page.evaluate((n) => select(n), screenful + 5);
    assert.deepEqual(await page.$$eval('#results .sel', (els) => els.map((el) => el.dataset.i)), [String(screenful + 5)]);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The rows drawn after the frame belong to the list shown when they are drawn, whatever came between the two
// halves: a newer search's answer (longer or shorter than a screenful) gets none of the older list's rows, and
// arrow keys pressed before the rest is drawn move the selection onto rows not drawn yet, which carry it when
// they come. Everything below runs in one task, so no frame comes in between.
test('between a first screenful and the rest: a newer answer and arrow keys', async () => {
  const page = await env.page();
  for (const view of ['list', 'table']) {
    if (view === 'table') await page.click('#viewTable');
    for (const newer of [5, 60, 250]) {
      await settle(page);
      const got = await page.evaluate(async (n) => {
        const q = document.getElementById('q');
        window.__mock.hits = null;
        q.value = 'viejo';
        await doSearch();
        const older = document.querySelectorAll('#results [data-i]').length;
        window.__mock.hits = Array.from({ length: n }, (_, i) => Object.assign(window.__mock.hit(i), { id: '/nuevo/' + i + '.txt',
          title: 'nuevo-' + i + '.txt', uri: '/nuevo/' + i + '.txt', ext: 'txt' }));
        q.value = 'nuevo';
        await doSearch();
        return [older, document.querySelectorAll('#results [data-i]').length];
      }, newer);
      const screenful = await page.evaluate((table) => firstScreenRows(table), view === 'table');
      assert.deepEqual(got, [screenful, Math.min(newer, screenful)], view + ' ' + newer);
      await settle(page);
      const shown = Math.min(newer, 200);
      const rows = await page.$$eval('#results [data-i]', (els) => els.map((el) => [Number(el.dataset.i),
        el.textContent.includes('nuevo-' + el.dataset.i + '.txt'), el.textContent.includes('doc-'), el.classList.contains('sel')]));
      assert.deepEqual(rows, Array.from({ length: shown }, (_, i) => [i, true, false, i === 0]), view + ' ' + newer);
    }

    // Arrow keys before the rest is drawn: the selection goes past the first screenful and the row that has it is
    // drawn selected; Enter opens that hit; only where the keys stopped is previewed.
    await page.evaluate(() => { window.__mock.hits = null; });
    await settle(page);
    await clearCalls(page);
    const steps = await page.evaluate(async () => {
      const q = document.getElementById('q');
      q.value = 'teclas';
      await doSearch();
      const drawn = document.querySelectorAll('#results [data-i]').length;
      const key = (k) => q.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      for (let i = 0; i < drawn + 6; i++) key('ArrowDown');
      key('ArrowUp');
      key('Enter');
      return [drawn, selected, document.querySelectorAll('#results [data-i]').length];
    });
    // The rows down to the lowest one the selection reached (drawn + 6) are drawn ahead of their chunks, to be
    // brought into view; the rows after it wait.
    const [drawn] = steps;
    assert.deepEqual(steps, [drawn, drawn + 5, drawn + 7], view);
    await settle(page);
    assert.deepEqual(await page.$$eval('#results .sel', (els) => els.map((el) => Number(el.dataset.i))), [drawn + 5], view);
    assert.equal(await page.$$eval('#results [data-i]', (els) => els.length), 200, view);
    const want = '/home/ana/Documentos/doc-' + (drawn + 5) + '.';
    assert.ok((await lastCall(page, 'open_in_source')).args.path.startsWith(want), view);
    assert.deepEqual((await calls(page, 'get_preview')).map((c) => c.args.id.startsWith(want)), [true], view);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A scroll that reaches the end of the rows drawn so far, before the rest is drawn: the rest comes at once, and
// a further page is asked for only when the end of all 200 rows is near (once, not for the drawn part's end).
test('scrolling before the rest of a first page is drawn draws it at once', async () => {
  const page = await env.page();
  for (const view of ['list', 'table']) {
    if (view === 'table') await page.click('#viewTable');
    await settle(page);
    await clearCalls(page);
    const got = await page.evaluate(async () => {
      const q = document.getElementById('q');
      const box = document.getElementById('results');
      q.value = 'desplazar';
      await doSearch();
      const drawn = box.querySelectorAll('[data-i]').length;
      box.scrollTop = box.scrollHeight;
      await new Promise((r) => box.addEventListener('scroll', r, { once: true }));
      return [drawn, box.querySelectorAll('[data-i]').length];
    });
    assert.ok(got[0] < 200, view + ' ' + got);
    assert.equal(got[1], 200, view);
    await settle(page);
    assert.deepEqual((await calls(page, 'search')).map((c) => c.args.offset), [0], view);
    // At the end of all the rows, one further page.
    await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight; });
    await settle(page);
    assert.deepEqual((await calls(page, 'search')).map((c) => c.args.offset), [0, 200], view);
    assert.equal(await page.$$eval('#results [data-i]', (els) => els.length), 400, view);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an empty index shows the welcome screen', async () => {
  const page = await env.page({ total: 0, counts: { files: 0, mail: 0, attachments: 0 } });
  assert.equal(await page.$eval('#welcome', (el) => getComputedStyle(el).display), 'flex');
  assert.equal(await page.$eval('#results', (el) => getComputedStyle(el).display), 'none');
  assert.match(await text(page, '#preview'), /No hay documentos en este ámbito/);
  // The hint's key caps: 11 px in the page's own font.
  assert.deepEqual(await page.$$eval('#welcome kbd', (ks) => ks.map((k) => [k.textContent, getComputedStyle(k).fontSize,
    getComputedStyle(k).fontFamily.split(',')[0]])), [['Ctrl', '11px', 'Manrope'], [',', '11px', 'Manrope']]);
  // Its button: a cancelled picker does nothing, a failing one says so, a chosen folder is indexed.
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.pick = null; });
  await page.click('#welcomeAdd');
  await settle(page);
  assert.deepEqual((await calls(page)).map((c) => c.cmd), ['#pickFolder']);
  assert.deepEqual((await calls(page))[0].args, { title: 'Elige una carpeta a indexar' });
  await page.evaluate(() => { window.__mock.pick = 'reject'; });
  await page.click('#welcomeAdd');
  await settle(page);
  assert.equal(await text(page, '#status'), 'No se pudo abrir el selector: sin diálogo');
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.pick = '/home/ana/Fotos'; });
  await page.click('#welcomeAdd');
  await settle(page);
  assert.deepEqual((await calls(page)).map((c) => [c.cmd, c.args && c.args.path]), [['#pickFolder', undefined], ['start_index', '/home/ana/Fotos'], ['get_config', undefined]]);
  assert.equal(await text(page, '#status'), 'Indexando /home/ana/Fotos …');
  await page.evaluate(() => { window.__mock.counts = { files: 3, mail: 0, attachments: 0 }; window.__mock.emit('docs:changed', {}); });
  await settle(page);
  assert.equal(await page.$eval('#welcome', (el) => getComputedStyle(el).display), 'none');
  await page.close();
});

test('the page\'s policy is in force: an inline handler that got into the page does not run', async () => {
  const page = await env.page();
  // The harness serves the local-file scheme from a second local origin; put the scheme back to read the policy.
  const csp = (await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content)).split(env.fileOrigin).join('yelto-file:');
  assert.match(csp, /^default-src 'none'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self' 'sha256-/);
  assert.doesNotMatch(csp, /unsafe-eval|script-src[^;]*unsafe-inline|https?:/);
  await page.evaluate(() => {
    const d = document.createElement('div');
    d.innerHTML = '<img src="x" onerror="window.__pwned = 1">';
    document.body.appendChild(d);
    const s = document.createElement('script');
    s.textContent = 'window.__pwned = 2';
    document.body.appendChild(s);
  });
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(page.csp.length >= 2, 'violations reported: ' + page.csp.length);
  await page.close();
});

test('recent and saved searches', async () => {
  const page = await env.page();
  page.removeAllListeners('dialog');
  page.on('dialog', (d) => d.accept('Mis informes'));
  await page.type('#q', 'informe');
  await settle(page);
  await page.click('.chip.type[data-t="pdf"]');
  await page.click('#scopeSeg [data-s="files"]');
  await settle(page);
  await page.click('#saveSearch');
  assert.equal(await text(page, '#status'), 'Búsqueda guardada: Mis informes');
  await page.focus('#q');
  await page.keyboard.press('Enter');
  await settle(page);
  assert.deepEqual(await page.$$eval('#savedList optgroup', (gs) => gs.map((g) => [g.label, [...g.children].map((o) => o.value + '=' + o.textContent)])),
    [['Guardadas', ['s:0=Mis informes']], ['Recientes', ['r:0=informe']]]);
  // Applying the saved search restores its chips, scope and search-in, keeping the date filter.
  await page.click('.chip.type[data-t=""]');
  await page.click('#scopeSeg [data-s="all"]');
  await page.select('#fDate', '7');
  await page.$eval('#q', (el) => { el.value = ''; });
  await settle(page);
  await clearCalls(page);
  await page.select('#savedList', 's:0');
  await settle(page);
  const a = (await lastCall(page, 'search')).args;
  assert.deepEqual([a.text, a.types, a.scope, a.searchIn, a.filters.dateFromMs > 0], ['informe', ['pdf'], 'files', 'both', true]);
  await page.select('#savedList', 'r:0');
  await page.click('#delSaved');
  assert.equal(await text(page, '#status'), 'Selecciona una búsqueda guardada para borrarla.');
  await page.select('#savedList', 's:0');
  await page.click('#delSaved');
  assert.equal(await text(page, '#status'), 'Búsqueda guardada borrada.');
  await sleep(500);
  await settle(page);
  const s = (await lastCall(page, 'set_config')).args.config.searches;
  assert.deepEqual(s, { recent: ['informe'], saved: [] });
  await page.close();
});

test('no hits, and mail tables with quotes in their values', async () => {
  const mail = { id: 'pst:/m/a.pst#1', title: 'Re: "Plan" <2025>', score: 0, ext: '', source: 'mail', modifiedMs: 1700000000000, size: 1,
    uri: '/m/a.pst', snippet: '', from: 'Ana "la jefa" <ana@x.org>', to: 'Bo', folder: 'Inbox' };
  const page = await env.page({ hits: [mail] });
  await page.click('#scopeSeg [data-s="attachments"]');
  await settle(page);
  assert.deepEqual(await page.$$eval('#results th.sortable', (ths) => ths.map((th) => th.dataset.sort)), ['name', 'from', 'to', 'mfolder', 'date']);
  await page.type('.filterrow input[data-k="correo"]', ' acta ');
  await settle(page);
  assert.equal((await lastCall(page, 'search')).args.filters.to, 'acta');
  await page.click('#scopeSeg [data-s="mail"]');
  await settle(page);
  assert.deepEqual(await page.$$eval('#results tbody tr:first-child td', (tds) => tds.slice(0, 2).map((td) => [td.textContent, td.title])),
    [['Re: "Plan" <2025>', 'Re: "Plan" <2025>'], ['Ana "la jefa" <ana@x.org>', 'Ana "la jefa" <ana@x.org>']]);
  assert.equal(await page.$$eval('#results tbody td', (tds) => tds.length), 5);
  await page.evaluate(() => { window.__mock.hits = []; });
  await page.$eval('#q', (el) => { el.value = ''; });
  await page.type('#q', 'zzz');
  await settle(page);
  assert.match(await text(page, '#count'), /^0 resultados · \d+,\d ms$/);
  assert.equal(await text(page, '#status'), '0 elementos');
  assert.equal(await text(page, '#preview'), 'Sin resultados para "zzz".');
  await page.$eval('#q', (el) => { el.value = ''; el.dispatchEvent(new Event('input')); });
  await settle(page);
  assert.equal(await text(page, '#preview'), 'No hay documentos en este ámbito. Abre Ajustes y añade una carpeta o un .pst.');
  await page.close();
});

test('a workbook whose cells could not be read is found by its name, and its hit says so and why', async () => {
  const base = { score: 0, source: 'file', modifiedMs: 1700000000000, size: 14336, snippet: '', from: '', to: '', folder: '/d' };
  const unread = { ...base, id: '/d/cuentas.xls', title: 'cuentas.xls', ext: 'xls', uri: '/d/cuentas.xls', unread: 'libro protegido con contraseña' };
  const read = { ...base, id: '/d/ventas.xls', title: 'ventas.xls', ext: 'xls', uri: '/d/ventas.xls' };
  const page = await env.page({ hits: [unread, read] });
  const metas = await page.$$eval('#results .hit .meta', (els) => els.map((e) => e.textContent));
  assert.match(metas[0], /^XLS {2}· {2}.+ {2}· {2}14 KB {2}· {2}texto sin leer: libro protegido con contraseña$/);
  assert.doesNotMatch(metas[1], /sin leer/);
  assert.equal(await page.$$eval('#results .hit .meta .unread', (els) => els.length), 1);
  // In the table, beside its name, and why in the name's tooltip.
  await page.click('#viewTable');
  await settle(page);
  assert.deepEqual(await page.$$eval('#results tbody tr td.col-name', (tds) => tds.map((td) => [td.textContent, td.title])),
    [['cuentas.xls · texto sin leer', 'cuentas.xls · texto sin leer: libro protegido con contraseña'], ['ventas.xls', 'ventas.xls']]);
  // In the page's language; why stays the program's own text.
  await page.select('#lang', 'en');
  await settle(page);
  assert.equal(await page.$eval('#results tbody tr td.col-name', (td) => td.title), 'cuentas.xls · text not read: libro protegido con contraseña');
  await page.close();
});

test('a file whose text was read in part is found by the words before that point, and its hit says so and why', async () => {
  const base = { score: 0, source: 'file', modifiedMs: 1700000000000, size: 48213, from: '', to: '', folder: '/d' };
  const why = 'word/document.xml: XML ilegible a partir de un punto';
  const partial = { ...base, id: '/d/informe.docx', title: 'informe.docx', ext: 'docx', uri: '/d/informe.docx',
    snippet: 'Informe <mark>trimestral</mark> de ventas', partial: why };
  const whole = { ...base, id: '/d/acta.docx', title: 'acta.docx', ext: 'docx', uri: '/d/acta.docx', snippet: 'Acta <mark>trimestral</mark>' };
  const page = await env.page({ hits: [partial, whole] });
  const metas = await page.$$eval('#results .hit .meta', (els) => els.map((e) => e.textContent));
  assert.match(metas[0], new RegExp('^DOCX {2}· {2}.+ {2}· {2}47 KB {2}· {2}texto leído en parte: ' + why + '$'));
  assert.doesNotMatch(metas[1], /en parte|sin leer/);
  // Its snippet is shown as any other: the words before the point are found.
  assert.equal(await text(page, '#results .hit .snip'), 'Informe trimestral de ventas');
  // In the table, beside its name, and why in the name's tooltip; in the page's language, why the program's text.
  await page.click('#viewTable');
  await settle(page);
  assert.deepEqual(await page.$$eval('#results tbody tr td.col-name', (tds) => tds.map((td) => [td.textContent, td.title])),
    [['informe.docx · texto leído en parte', 'informe.docx · texto leído en parte: ' + why], ['acta.docx', 'acta.docx']]);
  for (const [lang, lead] of [['en', 'text read in part'], ['fr', 'texte lu en partie'], ['de', 'Text nur teilweise gelesen']]) {
    await page.select('#lang', lang);
    await settle(page);
    assert.deepEqual(await page.$eval('#results tbody tr td.col-name', (td) => [td.textContent, td.title]),
      ['informe.docx · ' + lead, 'informe.docx · ' + lead + ': ' + why], lang);
  }
  await page.close();
});

test('failed searches, counts and saves', async () => {
  const page = await env.page();
  await page.waitForFunction(() => document.querySelector('#preview').textContent.includes('doc-0'));
  await page.evaluate(() => { window.__mock.fail = { search: 'estado bloqueado', index_counts: 'x' }; });
  await page.type('#q', 'abc');
  await settle(page);
  // Neither the list, its count nor its preview of the search before: what failed, and what to do.
  assert.equal(await text(page, '#status'), 'La búsqueda falló: estado bloqueado');
  assert.equal(await text(page, '#count'), '');
  assert.equal(await page.$$eval('#results [data-i]', (els) => els.length), 0);
  assert.equal(await text(page, '#preview'), '');
  assert.equal(await text(page, '#results .search-failed p'), 'No se pudo hacer la búsqueda. Vuelve a intentarlo en un momento.');
  assert.equal(await text(page, '#results .search-failed .why'), 'estado bloqueado');
  assert.equal(await page.$('#results .search-failed button'), null);
  // A further page that fails changes nothing; the next scroll asks again.
  await page.evaluate(() => { delete window.__mock.fail.search; });
  await page.type('#q', 'd');
  await settle(page);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 200);
  assert.match(await text(page, '#count'), /^200 de 1234 resultados/);
  await page.evaluate(() => { window.__mock.fail.search = 'estado bloqueado'; });
  await clearCalls(page);
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight; });
  await settle(page);
  assert.equal((await calls(page, 'search')).length, 1);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 200);
  assert.match(await text(page, '#count'), /^200 de 1234 resultados/);
  await page.evaluate(() => { delete window.__mock.fail.search; });
  await page.$eval('#results', (el) => { el.scrollTop = el.scrollHeight - el.clientHeight - 10; });
  await settle(page);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 400);
  // Counts that cannot be read show no earlier counts: the footer says they failed.
  await page.evaluate(() => window.__mock.emit('docs:changed', {}));
  await settle(page);
  assert.equal(await text(page, '#docs'), 'No se pudieron contar los documentos');
  // A save that fails says so; the next change sends the record again.
  await page.evaluate(() => { window.__mock.fail.set_config = 'serialización: x'; });
  await page.select('#theme', 'dark');
  await sleep(500);
  await settle(page);
  assert.equal(await text(page, '#status'), 'No se pudo guardar prefs: serialización: x');
  await page.evaluate(() => { delete window.__mock.fail.set_config; });
  await page.select('#sort', 'name');
  await sleep(500);
  await settle(page);
  const c = (await lastCall(page, 'set_config')).args.config;
  assert.deepEqual([c.ui.theme, c.ui.sortDefault], ['dark', { field: 'name', dir: 'asc' }]);
  await page.close();
});

// Damaged index files fail every search with the engine's "… the index must be rebuilt": the list, its count and
// its preview go, also on a refresh and on a search of other words; the place of the list says, in the window's
// language, that the index must be rebuilt, and its button opens the settings on the rebuild button.
test('a search over damaged index files leads to Reconstruir, in the window\'s language', async () => {
  const damage = 'Data corrupted: \'Data corruption (in file `"3f.store"`): its bytes do not match its checksum; ' +
    'the index must be rebuilt.\'';
  const page = await env.page({ total: 3 });
  await page.waitForFunction(() => document.querySelector('#preview').textContent.includes('doc-0'));
  await page.evaluate((d) => { window.__mock.fail.search = d; }, damage);
  // A refresh of the list shown (the documents changed) fails as a search of new words does.
  await page.evaluate(() => window.__mock.emit('docs:changed', {}));
  await settle(page);
  const shown = () => page.evaluate(() => ({
    rows: document.querySelectorAll('#results [data-i]').length, count: document.getElementById('count').textContent,
    preview: document.getElementById('preview').textContent,
    note: (document.querySelector('#results .search-failed p') || {}).textContent,
    button: (document.querySelector('#results .search-failed button') || {}).textContent,
    why: (document.querySelector('#results .search-failed .why') || {}).textContent,
  }));
  const es = { rows: 0, count: '', preview: '', button: 'Abrir Ajustes', why: damage,
    note: 'Los archivos del índice están dañados: ninguna búsqueda puede responder hasta que se reconstruya el índice. ' +
      'Abre Ajustes y pulsa Reconstruir.' };
  assert.deepEqual(await shown(), es);
  assert.equal(await text(page, '#status'), 'La búsqueda falló: ' + damage);
  await page.type('#q', 'propia33');
  await settle(page);
  assert.deepEqual(await shown(), es);
  // In the table view its column filters stay, with no rows.
  await page.click('#viewTable');
  await settle(page);
  assert.deepEqual(await shown(), es);
  assert.equal(await page.$$eval('#results .filterrow input', (els) => els.length), 3);
  assert.equal(await text(page, '#status'), 'La búsqueda falló: ' + damage);
  await page.click('#viewList');
  // The button leads to the rebuild.
  await page.click('#results .search-failed button');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'rebuildBtn');
  assert.equal(await page.$eval('#settings', (el) => el.classList.contains('hidden')), false);
  await page.click('#closeSettings');
  // Another language says it in its own words (the search runs again, and fails again).
  for (const [lang, button, words] of [['en', 'Open Settings', 'press Rebuild'], ['fr', 'Ouvrir les réglages', 'Reconstruire'],
    ['de', 'Einstellungen öffnen', '„Neu aufbauen“']]) {
    await page.select('#lang', lang);
    await settle(page);
    const said = await shown();
    assert.equal(said.button, button, lang);
    assert.ok(said.note.includes(words), lang + ': ' + said.note);
    assert.equal(said.rows, 0, lang);
  }
  // Rebuilt, the next search answers and shows its list.
  await page.select('#lang', 'es');
  await page.evaluate(() => { delete window.__mock.fail.search; });
  await page.type('#q', ' ');
  await settle(page);
  assert.equal(await page.$$eval('#results .hit', (els) => els.length), 3);
  assert.equal(await text(page, '#count').then((c) => c.startsWith('3 resultados')), true);
  assert.equal(await page.$('#results .search-failed'), null);
  await page.close();
});

// Counts that fail over damaged index files are no empty index: after a failed search, a change ("docs:changed")
// whose counts fail keeps the message that the index must be rebuilt in view, with no welcome screen over it and no
// zero (nor earlier) count in the footer; so does the start over such an index. An index that truly holds nothing
// still shows the welcome, and counts that fail after it take it away.
test('counts that fail over a damaged index keep the rebuild message, never the welcome of an empty index', async () => {
  const damage = 'Data corrupted: \'Data corruption (in file `"3f.store"`): its bytes do not match its checksum; ' +
    'the index must be rebuilt.\'';
  const rebuild = 'Los archivos del índice están dañados: ninguna búsqueda puede responder hasta que se reconstruya el ' +
    'índice. Abre Ajustes y pulsa Reconstruir.';
  const shown = (page) => page.evaluate(() => ({
    welcome: getComputedStyle(document.getElementById('welcome')).display !== 'none',
    results: getComputedStyle(document.getElementById('results')).display !== 'none',
    note: (document.querySelector('#results .search-failed p') || {}).textContent || null,
    docs: document.getElementById('docs').textContent,
  }));
  const damaged = { welcome: false, results: true, note: rebuild, docs: 'No se pudieron contar los documentos' };

  const page = await env.page({ total: 3 });
  await page.waitForFunction(() => document.querySelector('#preview').textContent.includes('doc-0'));
  await page.evaluate((d) => { window.__mock.fail.search = d; }, damage);
  await page.type('#q', 'propia33');
  await settle(page);
  assert.equal((await shown(page)).note, rebuild);
  await page.evaluate((d) => { window.__mock.fail.index_counts = d; }, damage);
  await page.evaluate(() => window.__mock.emit('docs:changed', { count: 0 }));
  await settle(page);
  assert.deepEqual(await shown(page), damaged);
  // In the window's language.
  await page.select('#lang', 'de');
  await settle(page);
  assert.equal((await shown(page)).docs, 'Die Dokumente konnten nicht gezählt werden');
  await page.select('#lang', 'es');
  await settle(page);

  // Rebuilt and empty: the welcome; damaged again, the message that the index must be rebuilt in its place.
  await page.evaluate(() => {
    delete window.__mock.fail.search;
    delete window.__mock.fail.index_counts;
    window.__mock.total = 0;
    window.__mock.counts = { files: 0, mail: 0, attachments: 0 };
    window.__mock.emit('docs:changed', { count: 0 });
  });
  await settle(page);
  assert.deepEqual(await shown(page), { welcome: true, results: false, note: null, docs: '0 ficheros · 0 correos · 0 adjuntos' });
  await page.evaluate((d) => {
    window.__mock.fail = { search: d, index_counts: d };
    window.__mock.emit('docs:changed', { count: 0 });
  }, damage);
  await settle(page);
  assert.deepEqual(await shown(page), damaged);
  await page.close();

  // Started over damaged index files whose counts fail as well.
  const started = await env.page({ fail: { search: damage, index_counts: damage } });
  await settle(started);
  assert.deepEqual(await shown(started), damaged);
  assert.deepEqual(started.errors, []);
  await started.close();
});

// The opening commands answer once the desktop's opener has failed or has run a moment (a mail or an attachment
// is read and copied first): the status line says what is under way before that answer.
test('opening any kind of hit says so before its command answers', async () => {
  const h = (id, source, title, uri) => ({ id, title, score: 0, ext: '', source, modifiedMs: 0, size: 1, uri, snippet: '' });
  const hits = [h('/d/a.txt', 'file', 'a.txt', '/d/a.txt'), h('pst:/m/a.pst#9', 'mail', 'Acta', '/m/a.pst'),
    h('outlook:AB12', 'mail', 'Hola', ''), h('pst:/m/a.pst#9#att:1', 'attachment', 'plan.pdf', '/m/a.pst'),
    h('outlook:AB12#att:0', 'attachment', 'foto.png', '')];
  const page = await env.page({ hits });
  await page.type('#q', 'acta');
  await settle(page);
  const cases = [
    [0, 'open_in_source', 'Abriendo /d/a.txt'],
    [1, 'open_mail', 'Abriendo correo: Acta'],
    [2, 'open_outlook_mail', 'Abriendo correo: Hola'],
    [3, 'open_attachment', 'Abriendo adjunto: plan.pdf'],
    [4, 'open_outlook_attachment', 'Abriendo adjunto: foto.png'],
  ];
  for (const [i, cmd, opening] of cases) {
    await page.click('#results tr[data-i="' + i + '"], #results .hit[data-i="' + i + '"]');
    await settle(page);
    await page.evaluate((c) => { window.__mock.delays[c] = 3000; window.__mock.fail[c] = 'sin programa'; }, cmd);
    await page.click('#preview [data-a="open"]');
    await sleep(400);
    assert.equal(await text(page, '#status'), opening, cmd);
    await settle(page);
    assert.match(await text(page, '#status'), /^No se pudo abrir.*: sin programa$/, cmd);
    await page.evaluate((c) => { delete window.__mock.delays[c]; delete window.__mock.fail[c]; }, cmd);
  }
  await page.close();
});

test('each kind of hit opens through its own command, and records the query', async () => {
  const h = (id, source, title, uri) => ({ id, title, score: 0, ext: '', source, modifiedMs: 0, size: 1, uri, snippet: '' });
  const hits = [h('/d/a.txt', 'file', 'a.txt', '/d/a.txt'), h('pst:/m/a.pst#9', 'mail', 'Acta', '/m/a.pst'),
    h('outlook:AB12', 'mail', 'Hola', ''), h('pst:/m/a.pst#9#att:1', 'attachment', 'plan.pdf', '/m/a.pst'),
    h('outlook:AB12#att:0', 'attachment', 'foto.png', '')];
  const page = await env.page({ hits });
  await page.type('#q', 'acta');
  await settle(page);
  const cases = [
    [0, 'open_in_source', { path: '/d/a.txt' }, 'Abriendo /d/a.txt', 'No se pudo abrir: '],
    [1, 'open_mail', { id: 'pst:/m/a.pst#9' }, 'Abriendo correo: Acta', 'No se pudo abrir el correo: '],
    [2, 'open_outlook_mail', { id: 'outlook:AB12' }, 'Abriendo correo: Hola', 'No se pudo abrir el correo: '],
    [3, 'open_attachment', { id: 'pst:/m/a.pst#9#att:1' }, 'Abriendo adjunto: plan.pdf', 'No se pudo abrir el adjunto: '],
    [4, 'open_outlook_attachment', { id: 'outlook:AB12#att:0' }, 'Abriendo adjunto: foto.png', 'No se pudo abrir el adjunto: '],
  ];
  for (const [i, cmd, args, ok, failed] of cases) {
    await clearCalls(page);
    await page.click('#results tr[data-i="' + i + '"], #results .hit[data-i="' + i + '"]', { count: 2 });
    await settle(page);
    assert.deepEqual((await calls(page)).filter((c) => c.cmd.startsWith('open_')).map((c) => [c.cmd, c.args]), [[cmd, args]]);
    assert.equal(await text(page, '#status'), ok);
    await page.evaluate((c) => { window.__mock.fail[c] = 'sin programa'; }, cmd);
    await page.click('#preview [data-a="open"]');
    await settle(page);
    assert.equal(await text(page, '#status'), failed + 'sin programa');
  }
  await sleep(500);
  await settle(page);
  assert.deepEqual((await lastCall(page, 'set_config')).args.config.searches.recent, ['acta']);
  // The pane's folder and copy buttons use the hit's uri for every kind.
  await clearCalls(page);
  await page.click('#preview [data-a="folder"]');
  await page.click('#preview [data-a="copy"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'open_containing_folder')).args, { path: '' });
  assert.equal(await text(page, '#status'), 'Ruta copiada.');
  await page.close();
});
