import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startEnv, calls, lastCall, clearCalls, settle, sleep, text, fixtures } from './harness.mjs';
import { makePptx } from '../fixtures/make-pptx.mjs';
import { makeXlsx, editedDocx, announceSize } from '../fixtures/make-package.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const F = (name) => fixtures + '/' + name;
const fileHit = (name, over = {}) => ({ id: F(name), title: name, score: 0, ext: name.split('.').pop(), source: 'file',
  modifiedMs: 1700000000000, size: 1000, uri: F(name), snippet: '', from: '', to: '', folder: '', ...over });

// The text of the preview frame whose address ends in `name`, read inside the frame (the page cannot reach into
// it), once it matches `want`.
async function frameText(page, name, want) {
  for (let i = 0; i < 150; i++) {
    const f = page.frames().find((x) => x.url().endsWith('/' + name));
    const got = f ? await f.evaluate(() => document.body && document.body.textContent).catch(() => null) : null;
    if (got && want.test(got)) return got;
    await sleep(100);
  }
  throw new Error('the frame of ' + name + ' did not show ' + want);
}

// Selects hit i and waits for the pane.
async function show(page, i, ready) {
  await page.click('#results [data-i="' + i + '"]');
  await settle(page);
  if (ready) await page.waitForFunction(ready, { timeout: 15000 });
}

test('every preview kind on real files', async () => {
  const names = ['informe.docx', 'ventas.xlsx', 'macros.xlsm', 'antiguo.xls', 'presentacion.pptx', 'debian.csv', 'zstd-examples.md',
    'icon.png', 'icon.avif', 'imagen.tif', 'client.html', 'manual.pdf'];
  const page = await env.page({ hits: names.map((n) => fileHit(n)) });
  await page.type('#q', 'balance anual');
  await settle(page);
  const pane = (sel, fn) => page.$eval('#preview ' + sel, fn);

  await show(page, 0, () => { const v = document.querySelector('#preview .docx-view'); return v && v.shadowRoot.querySelector('section.docxv'); });
  // The document lives in the shadow tree of its view.
  const word = await page.$eval('#preview .officehost .docx-view', (v) => {
    const r = v.shadowRoot;
    return { text: r.textContent, handlers: r.querySelectorAll('img[onerror]').length,
      marks: [...r.querySelectorAll('mark')].filter((m) => /^(balance|anual)$/i.test(m.textContent)).length,
      wrapper: getComputedStyle(r.querySelector('.docxv-wrapper')).backgroundColor };
  });
  assert.match(word.text, /Informe trimestral de ventas/);
  assert.match(word.text, /<img src=x onerror=alert\(1\)> se muestra como texto/);
  assert.equal(word.handlers, 0);
  assert.ok(word.marks >= 2);
  assert.notEqual(word.wrapper, 'rgba(0, 0, 0, 0)', 'docx styles applied');
  assert.equal(await page.evaluate(() => document.adoptedStyleSheets.length), 0, 'the page itself takes none of its styles');

  for (const [i, tabs] of [[1, ['Resumen', 'Detalle "2024"']], [2, ['Resumen', 'Detalle "2024"']], [3, ['Hoja1', 'Hoja2']]]) {
    await show(page, i, () => document.querySelector('#preview .xls-sheet table'));
    assert.deepEqual(await page.$$eval('#preview .xls-tab', (els) => els.map((e) => e.textContent)), tabs);
    assert.ok(await page.$$eval('#preview .xls-sheet mark', (els) => els.length) >= 2);
  }
  assert.match(await text(page, '#preview .xls-sheet'), /Antiguo/);
  await show(page, 1, () => document.querySelector('#preview .xls-sheet table'));
  assert.match(await text(page, '#preview .xls-sheet'), /<b>negrita<\/b>/);
  await page.click('#preview .xls-tab[data-s=\'Detalle "2024"\']');
  await page.waitForFunction(() => /Enero/.test(document.querySelector('#preview .xls-sheet').textContent));
  // Two tabs clicked before the first answer: the sheet shown is the tab marked, the second click's.
  const summary = await page.evaluate(() => new Promise((resolve) => {
    const tabs = document.querySelectorAll('#preview .xls-tab');
    tabs[0].click();
    setTimeout(() => resolve(document.querySelector('#preview .xls-sheet').textContent), 1500);
  }));
  await page.evaluate(() => { const tabs = document.querySelectorAll('#preview .xls-tab'); tabs[1].click(); tabs[0].click(); });
  await sleep(1500);
  assert.equal(await text(page, '#preview .xls-tab.on'), 'Resumen');
  assert.equal(await text(page, '#preview .xls-sheet'), summary);
  assert.equal(await page.evaluate(() => typeof window.XLSX), 'undefined', 'the workbook parser never runs in the page');

  await show(page, 4, () => document.querySelector('#preview .pptx-slot[data-drawn]'));
  assert.equal(await page.$$eval('#preview .pptx-slot', (els) => els.length), 3);
  assert.match(await text(page, '#preview .pptx-slot[data-slide="1"]'), /Diapositiva 1: balance anual/);
  assert.ok(await page.$$eval('#preview .pptx-slot mark', (els) => els.length) >= 1);
  assert.equal(await page.$$eval('#preview .pptx-slot img[onerror]', (els) => els.length), 0);

  await show(page, 5, () => document.querySelector('#preview .xls-sheet table'));
  assert.deepEqual(await page.$$eval('#preview .xls-sheet th', (els) => els.slice(0, 3).map((e) => e.textContent)), ['version', 'codename', 'series']);
  assert.equal(await page.$$eval('#preview .xls-sheet tbody tr', (els) => els.length), 22);

  await show(page, 6, () => document.querySelector('#preview .pv-md'));
  assert.equal(await text(page, '#preview .pv-md li a'), 'Simple compression');
  assert.equal(await page.$eval('#preview .pv-md li a', (a) => a.getAttribute('href')), '#');

  for (const i of [7, 8]) {
    await show(page, i, () => { const img = document.querySelector('#preview img.pv-img'); return img && img.complete && img.naturalWidth > 0; });
    assert.ok((await pane('img.pv-img', (el) => el.src)).startsWith(env.fileOrigin + fixtures));
  }
  await show(page, 9, () => document.querySelector('#preview .pv-body'));
  assert.match(await text(page, '#preview .pv-body'), /imagen\.tif/);

  await show(page, 10, () => document.querySelector('#preview iframe.pv-frame'));
  const client = await frameText(page, 'client.html', /WebSocket/);
  assert.match(client, /WebSocket/);
  assert.equal(await pane('iframe.pv-frame', (f) => f.getAttribute('sandbox')), '');

  await show(page, 11, () => document.querySelector('#preview iframe.pv-frame'));
  assert.equal(await pane('iframe.pv-frame', (f) => f.getAttribute('src')), env.fileOrigin + fixtures + '/manual.pdf#toolbar=1&view=FitH');
  assert.match(await text(page, '#preview .pv-path'), /manual\.pdf {2}· {2}1 coincidencia {2}· {2}\d+,\d ms/);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(env.remoteHits, []);
  await page.close();
});

test('markup from files and mail runs nothing and loads nothing remote', async () => {
  const R = env.remoteOrigin;
  fs.mkdirSync(fixtures + '/.bench', { recursive: true });
  fs.writeFileSync(fixtures + '/.bench/pagina.html', '<html><head><script>window.parent.__pwned=7; window.__ran=1</script>' +
    '<link rel="stylesheet" href="' + R + '/s.css"><style>body{color:rgb(1, 2, 3)} p{background:url(' + R + '/bg.png)}</style></head>' +
    '<body onload="window.parent.__pwned=8"><p>Página local</p><img src="' + R + '/h.png"><img src="x" onerror="window.parent.__pwned=9">' +
    '<iframe src="' + R + '/frame"></iframe><a href="' + R + '/away">fuera</a><form action="' + R + '/post"><button>go</button></form></body></html>');
  const evil = '<img src=x onerror="window.__pwned=1"><img src="' + R + '/img.png"><iframe src="' + R + '/f"></iframe><a href="javascript:window.__pwned=2">x</a>';
  const hits = [
    fileHit('notas.txt', { snippet: 'antes ' + evil + ' <mark>después</mark>', title: 'T<img src=x onerror="window.__pwned=3">' }),
    fileHit('leeme.md', { id: '/v/leeme.md', uri: '/v/leeme.md' }),
    fileHit('.bench/pagina.html', { title: 'pagina.html' }),
    { id: 'pst:/m/a.pst#7', title: 'Asunto', score: 0, ext: '', source: 'mail', modifiedMs: 1700000000000, size: 10, uri: '/m/a.pst',
      snippet: '', from: 'Ana <img src=x onerror="window.__pwned=4">', to: '"><svg onload="window.__pwned=5">', folder: 'Inbox' },
  ];
  const page = await env.page({
    hits,
    previews: {
      [F('notas.txt')]: { title: 'notas.txt', uri: F('notas.txt'), html: 'texto ' + evil, matchCount: 0 },
      'pst:/m/a.pst#7': { title: 'Asunto', uri: '/m/a.pst', html: 'Asunto\nDe: Ana\nPara: Bo\nCarpeta: Inbox\n\nCuerpo ' + evil, matchCount: 0 },
    },
    virtual: {
      '/v/leeme.md': '# Hola\n\n![remota](' + R + '/md.png) <img src=x onerror="window.__pwned=6">\n\n[js](javascript:alert) [web](' + R + '/page)\n',
    },
  });
  await page.evaluate(() => {
    window.__mock.answers.mail_attachments = [{ idx: 0, name: 'a"><img src=x onerror="window.__pwned=10">.pdf' }, { idx: 1, name: 'informe.docx' }];
  });
  await show(page, 0, () => document.querySelector('#preview .pv-body'));
  await show(page, 1, () => document.querySelector('#preview .pv-md'));
  assert.equal(await page.$eval('#preview .pv-md img', (el) => el.hasAttribute('src')), false);
  // A link to a remote page, clicked and middle-clicked, opens nothing (its address is kept, so it is the guard
  // that stops it).
  const pages = (await env.browser.pages()).length;
  await page.click('#preview .pv-md a[href="' + R + '/page"]');
  await page.click('#preview .pv-md a[href="' + R + '/page"]', { button: 'middle' });
  await sleep(500);
  assert.equal(await page.evaluate(() => location.pathname), '/index.html');
  assert.equal((await env.browser.pages()).length, pages);
  await show(page, 2, () => document.querySelector('#preview iframe.pv-frame'));
  await frameText(page, 'pagina.html', /Página local/);
  await sleep(300);
  // The file's own style applies inside its frame; none of its scripts ran; it cannot reach the page, nor the
  // page it; its form cannot be sent.
  const inside = await page.frames().find((x) => x.url().endsWith('/pagina.html')).evaluate(() => {
    let parent;
    try { parent = window.parent.document.title; } catch (e) { parent = 'blocked'; }
    let parentVar;
    try { window.parent.__pwned = 11; parentVar = 'set'; } catch (e) { parentVar = 'blocked'; }
    const form = document.querySelector('form');
    form.submit();
    return [getComputedStyle(document.querySelector('p')).color, window.__ran === undefined, window.origin, parent, parentVar];
  });
  assert.deepEqual(inside, ['rgb(1, 2, 3)', true, 'null', 'blocked', 'blocked']);
  assert.deepEqual(await page.$eval('#preview iframe.pv-frame', (f) => [f.getAttribute('sandbox'), f.contentDocument]), ['', null]);
  await show(page, 3, () => document.querySelector('#preview .mailcard'));
  assert.equal(await page.$$eval('#preview .attchip', (els) => els.length), 2);
  assert.match(await page.$eval('#preview .attchip', (el) => el.title), /^Abrir a"><img src=x onerror/);
  assert.match(await text(page, '#preview .mailcard'), /Ana <img src=x onerror/);
  assert.equal(await text(page, '#preview .mailbody').then((s) => s.startsWith('Cuerpo')), true);
  assert.equal(await page.evaluate(() => window.open('http://example.invalid/')), null);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.$$eval('[onerror], [onload]', (els) => els.length), 0);
  assert.deepEqual(env.remoteHits, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('mail card, attachment chips, parent mail and the back button', async () => {
  const hits = [
    { id: 'pst:/m/a#att:x.pst#12', title: 'Reunión', ext: '', source: 'mail', modifiedMs: 1700000000000, size: 1, uri: '/m/a#att:x.pst', from: 'Ana', to: 'Bo', folder: 'Inbox' },
    { id: 'outlook:AAA', title: 'De Outlook', ext: '', source: 'mail', modifiedMs: 0, size: 1, uri: '', from: 'Eva', to: '', folder: '' },
    { id: 'pst:/m/a#att:x.pst#12#att:1', title: 'plan.txt', ext: 'txt', source: 'attachment', modifiedMs: 0, size: 1, uri: '/m/a#att:x.pst' },
  ];
  const page = await env.page({ hits, previews: { 'pst:/m/a#att:x.pst#12': { title: 'Reunión.pdf', uri: '/m/a#att:x.pst', html: 'Reunión\nDe: <mark>Ana</mark>\nPara: Bo\nCarpeta: Inbox', matchCount: 1 } } });
  await page.evaluate(() => { window.__mock.answers.mail_attachments = [{ idx: 0, name: 'acta.txt' }, { idx: 1, name: 'plan.txt' }]; });
  await show(page, 0, () => document.querySelector('#preview .mailcard'));
  assert.equal(await text(page, '#preview .mailbody'), '(sin contenido)');
  assert.deepEqual(await page.$$eval('#preview .mc-l', (els) => els.map((e) => e.textContent)), ['De', 'Para', 'Carpeta', 'Fecha', 'Adjuntos']);
  await clearCalls(page);
  await page.click('#preview .attchip[data-idx="1"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'get_preview')).args.id, 'pst:/m/a#att:x.pst#12#att:1');
  assert.equal(await text(page, '#status'), 'Adjunto: plan.txt');
  await page.click('#backToMail');
  assert.equal(await text(page, '#preview .mailbody'), '(sin contenido)');
  await clearCalls(page);
  await show(page, 1, () => document.querySelector('#preview .mailcard'));
  assert.equal((await calls(page, 'mail_attachments')).length, 0);
  assert.equal(await page.$$eval('#preview .attchip', (els) => els.length), 0);
  await show(page, 2, () => document.querySelector('#preview [data-a="mail"]'));
  await clearCalls(page);
  await page.click('#preview [data-a="mail"]');
  await settle(page);
  assert.equal((await lastCall(page, 'get_preview')).args.id, 'pst:/m/a#att:x.pst#12', 'cut at the last "#att:"');
  await page.close();
});

test('an attachment over its kind\'s limit is not drawn, and an Office one not read past the limit', async () => {
  fs.mkdirSync(fixtures + '/.bench', { recursive: true });
  // Over the PDF limit: the real manual, then zeros up to 65 MiB (a sparse file, made here).
  fs.writeFileSync(fixtures + '/.bench/grande.pdf', fs.readFileSync(F('manual.pdf')));
  fs.truncateSync(fixtures + '/.bench/grande.pdf', 65 * 1048576);
  const hits = [{ id: 'pst:/m/a.pst#7', title: 'Con adjuntos', score: 0, ext: '', source: 'mail', modifiedMs: 0, size: 1, uri: '/m/a.pst', snippet: '' },
    // An attachment listed without a size (its mail gave none).
    { id: 'pst:/m/a.pst#7#att:1', title: 'grande.pdf', score: 0, ext: 'pdf', source: 'attachment', modifiedMs: 0, size: 0, uri: '/m/a.pst', snippet: '' }];
  const page = await env.page({ hits });
  await page.evaluate((pdf) => {
    window.__mock.virtual['/v/enorme.xlsx'] = 'x'.repeat(33 * 1048576);
    window.__mock.answers.mail_attachments = [{ idx: 0, name: 'enorme.xlsx' }, { idx: 1, name: 'grande.pdf' }];
    window.__copies = ['/v/enorme.xlsx', pdf];
  }, F('.bench/grande.pdf'));
  await show(page, 0, () => document.querySelector('#preview .attchip'));
  const cases = [
    // A workbook copy that announces no size: read up to the limit, then refused.
    [0, '.officehost', /^Este archivo es demasiado grande para la vista previa \(3[23] MB\)$/],
    // A PDF copy whose size the scheme announces: refused before its frame is made; its text is shown.
    [1, '', /^Este archivo es demasiado grande para la vista previa \(65 MB\)Texto de pst:\/m\/a\.pst#7#att:1\ncon coincidencia$/],
  ];
  for (const [idx, sel, want] of cases) {
    await page.evaluate((idx) => { window.__mock.answers.attachment_temp_path = window.__copies[idx]; }, idx);
    await clearCalls(page);
    await page.click('#preview .attchip[data-idx="' + idx + '"]');
    await page.waitForFunction(() => document.querySelector('#preview .mailviewer .toolarge'));
    await settle(page);
    assert.match(await page.$eval('#preview .mailviewer', (v, sel) => (sel ? v.querySelector(sel) : v).textContent
      .replace(/^Volver al correo/, '').replace(/^grande\.pdf/, ''), sel), want, 'chip ' + idx);
    assert.equal((await calls(page, 'read_file_bytes')).length, 0);
    assert.equal(await page.$$eval('#preview .xls-sheet, #preview iframe', (els) => els.length), 0);
    await page.click('#backToMail');
  }
  // The attachment as a hit of its own, listed without a size: measured from its copy, offered to be opened.
  await page.evaluate((pdf) => { window.__mock.answers.attachment_temp_path = pdf; }, F('.bench/grande.pdf'));
  await show(page, 1, () => document.querySelector('#preview .toolarge'));
  assert.equal(await text(page, '#preview .toolarge'), 'Este archivo es demasiado grande para la vista previa (65 MB)Abrir');
  assert.equal(await page.$$eval('#preview iframe', (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a library that does not load fails at once every later time; layout controls', async () => {
  const page = await env.page({ hits: [fileHit('ventas.xlsx'), fileHit('antiguo.xls')], block: ['/vendor/xlsx-worker.js'] });
  await page.waitForFunction(() => /No se pudo renderizar/.test(document.querySelector('#preview .officehost').textContent));
  assert.equal(await text(page, '#preview .officehost'), 'No se pudo renderizar: Error: no carga vendor/xlsx-worker.js');
  await show(page, 1, () => /No se pudo renderizar/.test(document.querySelector('#preview .officehost').textContent));
  assert.equal(page.blocked.length, 1);

  await clearCalls(page);
  await page.click('#posBottom');
  assert.equal(await page.evaluate(() => document.body.classList.contains('preview-bottom')), true);
  const main = await (await page.$('#main')).boundingBox();
  const div = await (await page.$('#divider')).boundingBox();
  await page.mouse.move(div.x + 100, div.y + 3);
  await page.mouse.down();
  await page.mouse.move(div.x + 100, main.y + main.height + 200, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--split-bottom')), '85.0%');
  await page.click('#togglePv');
  assert.equal(await page.evaluate(() => document.body.classList.contains('preview-hidden')), true);
  await page.click('#posRight');
  assert.deepEqual(await page.evaluate(() => [...document.body.classList].filter((c) => c.startsWith('preview'))), []);
  // Inside the limits the fraction is stored as measured; only the style value is cut to one decimal.
  const div2 = await (await page.$('#divider')).boundingBox();
  const x = Math.round(main.x + main.width * 0.5) + 7;
  await page.mouse.move(div2.x + 3, div2.y + 100);
  await page.mouse.down();
  await page.mouse.move(x, div2.y + 100, { steps: 4 });
  await page.mouse.up();
  const fraction = (x - main.x) / main.width;
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--split-right')), (fraction * 100).toFixed(1) + '%');
  await sleep(500);
  await settle(page);
  const saved = (await lastCall(page, 'set_config')).args.config.ui.preview;
  assert.deepEqual(saved, { visible: true, position: 'right', splitRight: fraction, splitBottom: 0.85 });
  await page.close();
});

test('a presentation whose every slide matches opens at its first slide, drawing only the slides near the view', async () => {
  fs.mkdirSync(fixtures + '/.bench', { recursive: true });
  fs.writeFileSync(fixtures + '/.bench/slides-12.pptx', await makePptx(12));
  const page = await env.page({ hits: [fileHit('.bench/slides-12.pptx', { title: 'slides-12.pptx' })] });
  await page.type('#q', 'balance');
  await settle(page);
  await page.waitForFunction(() => document.querySelector('#preview .pptx-slot[data-drawn] mark'), { timeout: 15000 });
  await sleep(800);
  const [top, slotHeight, drawn] = await page.$eval('#preview .officehost', (h) =>
    [h.scrollTop, h.querySelector('.pptx-slot').offsetHeight, h.querySelectorAll('.pptx-slot[data-drawn]').length]);
  assert.ok(top < slotHeight, 'scrolled to ' + top + ' (a slide is ' + slotHeight + ' px)');
  assert.ok(drawn < 12, drawn + ' slides drawn');
  // Slides drawn later are marked too, without moving the view.
  await page.$eval('#preview .officehost', (h) => { h.scrollTop = h.scrollHeight; });
  await page.waitForFunction(() => document.querySelector('#preview .pptx-slot[data-slide="12"][data-drawn] mark'), { timeout: 15000 });
  await sleep(300);
  assert.equal(await page.$eval('#preview .officehost', (h) => h.scrollTop + h.clientHeight >= h.scrollHeight - 1), true);
  await page.close();
});

test('a slower earlier preview never replaces a newer selection or a search without hits', async () => {
  const page = await env.page();
  const previewed = () => calls(page, 'get_preview').then((c) => c.map((x) => x.args.id.split('/').pop()));
  // Hit 1's preview answers after hit 2's: hit 2 stays shown.
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.delays.get_preview = [700, 0]; select(1); });
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'get_preview'));
  await page.evaluate(() => select(2));
  await sleep(1200);
  await settle(page);
  assert.deepEqual(await previewed(), ['doc-1.docx', 'doc-2.xlsx']);
  assert.match(await text(page, '#preview .pv-title'), /^doc-2\./);
  // Selections made before the frame that shows them: only the last one is previewed.
  await clearCalls(page);
  await page.evaluate(() => { select(3); select(4); select(5); });
  await settle(page);
  assert.deepEqual(await previewed(), ['doc-5.csv']);
  // A search without hits while hit 3's preview is on its way: the no-hits text stays.
  await page.evaluate(() => { window.__mock.delays.get_preview = [700]; select(3); });
  await page.waitForFunction(() => window.__mock.pending > 0);
  await page.evaluate(() => {
    window.__mock.hits = [];
    document.getElementById('q').value = 'zzz';
    doSearch();
  });
  await sleep(1200);
  await settle(page);
  assert.equal(await text(page, '#preview'), 'Sin resultados para "zzz".');
  await page.close();
});

// The preview of the list before a search that failed is of no list shown: neither the one that search dropped on
// its way nor one of a search after it that fails too comes back.
test('a preview dropped by a search that fails, and one after it that fails, is not shown again', async () => {
  const page = await env.page({});
  await settle(page);
  await page.evaluate(() => { window.__mock.delays = { get_preview: [800], search: [1500, 0] }; select(1); });
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'get_preview' && c.args.id.includes('doc-1.')));
  // The first search drops the preview on its way and fails late; by the second nothing is under way.
  await page.evaluate(() => { window.__mock.fail.search = 'índice ocupado'; doSearch(); });
  await page.waitForFunction(() => pvPending === 0, { timeout: 5000 });
  await page.evaluate(() => doSearch());
  await sleep(1800);
  await settle(page);
  assert.equal(await page.$('#preview .pv-title'), null);
  assert.equal(await text(page, '#preview'), '');
  assert.equal(await page.$$eval('#results [data-i]', (els) => els.length), 0);
  assert.match(await text(page, '#status'), /índice ocupado/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an Office preview replaced while its file is read draws nothing; a search drops the preview on its way', async () => {
  const page = await env.page({ hits: [fileHit('ventas.xlsx'), fileHit('notas.txt'), fileHit('informe.docx')] });
  await settle(page);
  await page.waitForFunction(() => document.querySelector('#preview .xls-sheet table'));
  // The workbook's bytes come late; another hit is chosen meanwhile.
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.delays['#file'] = 600; select(2); });
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === '#file'));
  await page.evaluate(() => select(1));
  await sleep(1200);
  await settle(page);
  assert.match(await text(page, '#preview .pv-title'), /notas\.txt/);
  assert.equal(await page.evaluate(() => typeof window.docx), 'undefined', 'the Word library was never needed');
  // A search started while a preview waits for its text: the preview stops there, the new first hit is shown.
  await clearCalls(page);
  await page.evaluate(() => { window.__mock.delays = { get_preview: [500, 0] }; select(0); });
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'get_preview'));
  await page.evaluate(() => {
    window.__mock.hits = window.__mock.hits.slice(1);
    document.getElementById('q').value = 'otra';
    doSearch();
  });
  await sleep(1000);
  await settle(page);
  assert.equal((await calls(page, '#file')).length + (await calls(page, 'read_file_bytes')).length, 0,
    'the dropped workbook preview read nothing');
  assert.deepEqual((await calls(page, 'get_preview')).map((c) => c.args.query), ['', 'otra']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('bounded previews: a long sheet a page of rows at a time, files over their limit offered to open, Word packages checked and kept apart', async () => {
  const MB = 1048576;
  fs.mkdirSync(fixtures + '/.bench', { recursive: true });
  const rows = Array.from({ length: 1000 }, (_, i) => [[0, 'fila ' + (i + 1)], [1, i === 4 ? 'balance anual' : 'x' + i]]);
  rows[0].push([149, 'columna 150']);
  rows[1].push([2, 'y'.repeat(5000)]);
  fs.writeFileSync(fixtures + '/.bench/largo.xlsx', await makeXlsx({ Largo: rows, Otra: [[[0, 'segunda hoja']]] }));
  fs.writeFileSync(fixtures + '/.bench/bomba.docx', announceSize(fs.readFileSync(F('informe.docx')), 'word/document.xml', 300 * MB));
  fs.writeFileSync(fixtures + '/.bench/extenso.docx', announceSize(fs.readFileSync(F('informe.docx')), 'word/document.xml', 9 * MB));
  fs.writeFileSync(fixtures + '/.bench/estilos.docx', await editedDocx((xml) =>
    xml.replace('<w:rFonts w:asciiTheme="minorHAnsi"', '<w:rFonts w:ascii="X}body{background:rgb(9,9,9)}.y{" w:asciiTheme="minorHAnsi"')));
  const hits = [fileHit('.bench/largo.xlsx', { title: 'largo.xlsx' }), fileHit('manual.pdf', { size: 65 * MB }),
    fileHit('client.html', { size: 9 * MB }), fileHit('informe.docx', { size: 20 * MB }), fileHit('.bench/bomba.docx', { title: 'bomba.docx' }),
    fileHit('.bench/estilos.docx', { title: 'estilos.docx' }), fileHit('.bench/extenso.docx', { title: 'extenso.docx' }),
    fileHit('zstd-examples.md', { size: 9 * MB })];
  const page = await env.page({ hits });
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.type('#q', 'balance');
  await settle(page);

  // The sheet: its first 200 rows, 100 columns, cells cut at 1,000 characters, then 200 more rows per click.
  await page.waitForFunction(() => document.querySelectorAll('#preview .xls-sheet tbody tr').length > 0, { timeout: 15000 })
    .catch(async (e) => { throw new Error(e.message + ': ' + await text(page, '#preview')); });
  await settle(page);
  const sheet = () => page.$eval('#preview .xls-sheet', (el) => {
    const trs = [...el.querySelectorAll('tbody tr')];
    return { rows: trs.length, first: trs.map((tr) => tr.cells[0].textContent), cols: trs[0].cells.length,
      long: trs[1] ? trs[1].cells[2].textContent : null, marks: el.querySelectorAll('mark').length, more: el.querySelector('.xls-more button')?.textContent };
  });
  let got = await sheet();
  assert.deepEqual([got.rows, got.cols, got.long.length, got.long.endsWith('…'), got.marks, got.more], [200, 100, 1001, true, 1, 'Mostrar más filas']);
  assert.deepEqual(got.first.slice(0, 3), ['fila 1', 'fila 2', 'fila 3']);
  for (const want of [400, 600, 800, 1000]) {
    await page.click('#preview .xls-more button');
    await page.waitForFunction((n) => document.querySelectorAll('#preview .xls-sheet tbody tr').length === n, { timeout: 15000 }, want)
      .catch(async (e) => { throw new Error(e.message + ': ' + (await text(page, '#preview .xls-sheet')).slice(-300)); });
  }
  got = await sheet();
  assert.deepEqual(got.first, Array.from({ length: 1000 }, (_, i) => 'fila ' + (i + 1)));
  assert.equal(got.more, undefined, 'no button once every row is shown');
  await page.click('#preview .xls-tab[data-s="Otra"]');
  await page.waitForFunction(() => /segunda hoja/.test(document.querySelector('#preview .xls-sheet').textContent));
  assert.equal((await sheet()).rows, 1);
  assert.equal(await page.evaluate(() => typeof window.XLSX), 'undefined', 'the workbook parser never runs in the page');

  // Files over their kind's limit: the head, the size and a button that opens the file; nothing of it is read.
  for (const [i, size, cmd] of [[1, '65 MB', 'open_in_source'], [2, '9,0 MB', null], [3, '20 MB', null], [7, '9,0 MB', null]]) {
    await clearCalls(page);
    await show(page, i, () => document.querySelector('#preview .toolarge'));
    assert.equal(await text(page, '#preview .toolarge'), 'Este archivo es demasiado grande para la vista previa (' + size + ')Abrir');
    assert.equal(await page.$$eval('#preview iframe', (els) => els.length), 0);
    assert.deepEqual((await calls(page)).map((c) => c.cmd).filter((c) => c.startsWith('read_')), []);
    if (cmd) {
      await page.click('#preview [data-a="open-large"]');
      await settle(page);
      assert.deepEqual((await lastCall(page, cmd)).args, { path: F('manual.pdf') });
    }
  }
  // A language switch searches again (and previews the first hit): it is over before the next selection.
  await page.select('#lang', 'de');
  await settle(page);
  await show(page, 3, () => document.querySelector('#preview .toolarge'));
  assert.match(await text(page, '#preview .toolarge'), /^Diese Datei ist zu groß für die Vorschau \(20 MB\)Öffnen$/);
  await page.select('#lang', 'es');
  await settle(page);

  // A Word package whose directory announces more than the limit is refused before the library is loaded.
  await show(page, 4, () => /No se pudo renderizar/.test(document.querySelector('#preview .officehost')?.textContent));
  assert.equal(await text(page, '#preview .officehost'), 'No se pudo renderizar: entrada demasiado grande en el documento: word/document.xml');
  assert.equal(await page.evaluate(() => typeof window.docx), 'undefined');
  // One whose text part unpacks to more than its limit is offered to be opened from the head instead.
  await show(page, 6, () => document.querySelector('#preview .officehost .toolarge')).catch(async (e) => { throw new Error(e.message + ': ' + await text(page, '#preview')); });
  assert.equal(await text(page, '#preview .officehost'), 'Este archivo es demasiado grande para la vista previa (' +
    (fs.statSync(fixtures + '/.bench/extenso.docx').size / 1024).toFixed(0) + ' KB)');
  assert.equal(await page.evaluate(() => typeof window.docx), 'undefined');
  // A Word document's style rules, however written, restyle nothing outside its preview.
  await show(page, 5, () => document.querySelector('#preview .docx-view')?.shadowRoot.querySelector('section.docxv'));
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background);
  assert.equal(await page.evaluate(() => document.adoptedStyleSheets.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A workbook whose first sheet has 450 rows of 12 columns (words of a real text, some cells empty, "balance" in
// rows 150 and 330) and a second of 300 rows: more than one part of rows each page, so the parts can be watched.
async function partsWorkbook() {
  const words = fs.readFileSync(F('zstd-examples.md'), 'utf8').split(/\s+/).filter((w) => /^[a-z]{3,}$/i.test(w) && !/balance/i.test(w));
  const grid = (n, tag) => Array.from({ length: n }, (_, r) => Array.from({ length: 12 }, (_, c) =>
    (r + c) % 7 === 3 ? '' : c === 0 ? tag + ' ' + (r + 1) : (r === 149 || r === 329) && c === 5 ? 'balance anual' :
      words.slice((r * 12 + c) % (words.length - 4), (r * 12 + c) % (words.length - 4) + 1 + (c % 4)).join(' ')));
  const sheets = { Largo: grid(450, 'fila'), Otra: grid(300, 'otra') };
  const xml = (rows) => rows.map((row) => row.map((text, c) => [c, text]).filter(([, text]) => text !== ''));
  fs.mkdirSync(fixtures + '/.bench', { recursive: true });
  fs.writeFileSync(fixtures + '/.bench/partes.xlsx', await makeXlsx({ Largo: xml(sheets.Largo), Otra: xml(sheets.Otra) }));
  return sheets;
}

// Records, for every change of the shown sheet's table, its row count and whether the "more rows" button is there.
const watchSheet = (page) => page.evaluate(() => {
  window.__sheetSteps = [];
  new MutationObserver(() => {
    const sheet = document.querySelector('#preview .xls-sheet');
    if (!sheet || !sheet.querySelector('tbody')) return;
    const step = [sheet.querySelectorAll('tbody tr').length, !!sheet.querySelector('.xls-more')];
    if (String(step) !== String(window.__sheetSteps.at(-1))) window.__sheetSteps.push(step);
  }).observe(document.getElementById('preview'), { childList: true, subtree: true });
});

// The table as the page drew a whole page at once: the rows' escaped cells with the query marked.
const wholeTable = (page, rows) => page.evaluate((rows) => {
  const body = document.createElement('tbody');
  body.innerHTML = sheetRowsHtml(rows);
  highlightIn(body, queryText(), false);
  return body.innerHTML;
}, rows);

test('the rows of a sheet are drawn a part per frame into one table, with its first mark in view and more rows after', async () => {
  const sheets = await partsWorkbook();
  const page = await env.page({ hits: [fileHit('notas.txt'), fileHit('.bench/partes.xlsx', { title: 'partes.xlsx' })] });
  await page.type('#q', 'balance');
  await settle(page);
  await watchSheet(page);
  await show(page, 1, () => document.querySelector('#preview .xls-more'));
  const steps = () => page.evaluate(() => window.__sheetSteps.splice(0));
  const table = () => page.$eval('#preview .xls-sheet tbody', (b) => b.innerHTML);
  // Several parts, the first under a page, each adding rows; the button comes with the last.
  let got = await steps();
  assert.ok(got.length > 2 && got[0][0] < 100, JSON.stringify(got));
  assert.deepEqual(got.at(-1), [200, true]);
  assert.deepEqual(got.filter(([, more]) => more), [[200, true]]);
  got.reduce((a, b) => { assert.ok(b[0] > a[0], JSON.stringify(got)); return b; });
  assert.equal(await table(), await wholeTable(page, sheets.Largo.slice(0, 200)));
  // The first mark (row 150, in a later part) ends in the middle of the box, as one scroll after the whole page
  // puts it.
  const view = () => page.evaluate(() => [document.querySelector('#preview .officehost').scrollTop, document.getElementById('preview').scrollTop]);
  const shown = await view();
  assert.ok(shown[0] > 0, String(shown));
  await page.$eval('#preview .xls-sheet mark', (m) => m.scrollIntoView({ block: 'center' }));
  assert.deepEqual(await view(), shown);
  assert.equal(await page.$eval('#preview .xls-sheet mark', (m) => m.closest('tr').cells[0].textContent), 'fila 150');
  // The next rows: again in parts, under the same table.
  for (const [n, more] of [[400, true], [450, false]]) {
    await page.click('#preview .xls-more button');
    await settle(page);
    await page.waitForFunction((n) => document.querySelectorAll('#preview .xls-sheet tbody tr').length === n, {}, n);
    got = await steps();
    assert.ok(got.length > 1 || n === 450, JSON.stringify(got));
    assert.deepEqual(got.at(-1), [n, more]);
    assert.equal(await table(), await wholeTable(page, sheets.Largo.slice(0, n)));
  }
  assert.equal(await page.$$eval('#preview .xls-sheet table', (els) => els.length), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a newer preview or tab click while the parts of a sheet are drawn stops them: only the newer one is shown', async () => {
  const sheets = await partsWorkbook();
  const page = await env.page({ hits: [fileHit('notas.txt'), fileHit('.bench/partes.xlsx', { title: 'partes.xlsx' })] });
  await settle(page);
  // As soon as the first part is in, `act` runs in the same task; the rows drawn by then are counted.
  const onFirstPart = (act) => page.evaluate((act) => {
    window.__atAct = null;
    const obs = new MutationObserver(() => {
      const body = document.querySelector('#preview .xls-sheet tbody');
      if (!body || !body.rows.length) return;
      obs.disconnect();
      window.__oldBody = body;
      window.__atAct = body.rows.length;
      if (act === 'preview') select(0);
      else document.querySelector('#preview .xls-tab[data-s="Otra"]').click();
    });
    obs.observe(document.getElementById('preview'), { childList: true, subtree: true });
  }, act);

  // A newer preview: the old table stops at its first part and is gone; the text preview stays.
  await onFirstPart('preview');
  await page.evaluate(() => select(1));
  await page.waitForFunction(() => window.__atAct !== null, { timeout: 15000 });
  await settle(page);
  await sleep(300);
  const old = await page.evaluate(() => [window.__atAct, window.__oldBody.rows.length, window.__oldBody.isConnected]);
  assert.ok(old[0] < 200, String(old));
  assert.deepEqual(old.slice(1), [old[0], false]);
  assert.match(await text(page, '#preview .pv-title'), /notas\.txt/);
  assert.equal(await page.$$eval('#preview .xls-sheet', (els) => els.length), 0);

  // A tab clicked while the first sheet's parts are drawn: its rows replace them, and nothing of the first sheet
  // (rows, its "more rows" button) is added after.
  await onFirstPart('tab');
  await show(page, 1, () => document.querySelector('#preview .xls-tab.on[data-s="Otra"]') && document.querySelector('#preview .xls-more'));
  await sleep(300);
  assert.ok(await page.evaluate(() => window.__atAct) < 200);
  const cells = () => page.$$eval('#preview .xls-sheet tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  assert.deepEqual(await cells(), sheets.Otra.slice(0, 200).map((r) => r[0]));
  assert.equal(await page.$$eval('#preview .xls-more', (els) => els.length), 1);
  assert.equal(await page.$eval('#preview .xls-sheet tbody', (b) => b.innerHTML), await wholeTable(page, sheets.Otra.slice(0, 200)));
  await page.click('#preview .xls-more button');
  await settle(page);
  await page.waitForFunction(() => document.querySelectorAll('#preview .xls-sheet tbody tr').length === 300);
  assert.deepEqual(await cells(), sheets.Otra.map((r) => r[0]));
  assert.equal(await page.$$eval('#preview .xls-more', (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a user who moves the view while the parts of a sheet come in keeps the place they moved it to', async () => {
  await partsWorkbook();
  const page = await env.page({ hits: [fileHit('notas.txt'), fileHit('.bench/partes.xlsx', { title: 'partes.xlsx' })] });
  await page.type('#q', 'balance');
  await settle(page);
  // As the first part comes in (the first mark, row 150, is in a later one), the user turns the wheel over it.
  await page.evaluate(() => {
    const obs = new MutationObserver(() => {
      const box = document.querySelector('#preview .officehost');
      if (!box || !box.querySelector('.xls-sheet tbody tr')) return;
      obs.disconnect();
      box.dispatchEvent(new WheelEvent('wheel', { bubbles: true, deltaY: 40 }));
      box.scrollTop = 40;
    });
    obs.observe(document.getElementById('preview'), { childList: true, subtree: true });
  });
  await show(page, 1, () => document.querySelector('#preview .xls-more'));
  assert.equal(await page.$eval('#preview .officehost', (b) => b.scrollTop), 40);
  assert.equal(await page.$eval('#preview .xls-sheet mark', (m) => m.closest('tr').cells[0].textContent), 'fila 150');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A long Markdown file (a real one, repeated to near its limit, then a list of 3,000 items, which is cut between
// parts) is drawn a part at a time: the pane shows its beginning at once and the rest in later tasks, ending with
// the same document as one conversion would give (one list); a newer selection before the end stops the drawing.
test('a long Markdown file is drawn a part at a time, and stops for a newer selection', async () => {
  const one = fs.readFileSync(fixtures + '/zstd-examples.md', 'utf8');
  const list = Array.from({ length: 3000 }, (_, i) => '- cambio ' + i + ' [ref](#r' + i + ')').join('\n') + '\n';
  const long = (one + '\n\n').repeat(Math.floor((500 * 1024 - list.length) / (one.length + 2))) + list;
  const page = await env.page({
    hits: [fileHit('largo.md', { id: '/v/largo.md', uri: '/v/largo.md', size: long.length }), fileHit('nada.txt')],
    virtual: { '/v/largo.md': long },
  });
  await settle(page);
  for (const interrupt of [false, true]) {
    await page.evaluate(() => {
      window.__parts = [];
      window.__obs = new MutationObserver(() => {
        const box = document.querySelector('#preview .pv-md');
        if (box && box.childElementCount !== window.__parts.at(-1)) window.__parts.push(box.childElementCount);
      });
      window.__obs.observe(document.getElementById('preview'), { childList: true, subtree: true });
    });
    await page.click('#results [data-i="1"]');
    await settle(page);
    await page.click('#results [data-i="0"]');
    if (interrupt) {
      await page.waitForFunction(() => window.__parts.length > 0 && window.__parts[0] > 0);
      const old = await page.evaluateHandle(() => document.querySelector('#preview .pv-md'));
      await page.click('#results [data-i="1"]');
      await settle(page);
      const [drawn, total, attached] = await page.evaluate((box) => {
        const whole = document.createElement('div');
        whole.innerHTML = cleanRich(mdToHtml(window.__mock.virtual['/v/largo.md']));
        return [box.childElementCount, whole.childElementCount, box.isConnected];
      }, old);
      assert.equal(attached, false);
      assert.ok(drawn < total, drawn + ' of ' + total);
      assert.match(await text(page, '#preview .pv-body'), /Texto de .*nada\.txt/);
      continue;
    }
    await settle(page);
    const got = await page.evaluate(() => {
      window.__obs.disconnect();
      const box = document.querySelector('#preview .pv-md');
      const whole = document.createElement('div');
      whole.innerHTML = cleanRich(mdToHtml(window.__mock.virtual['/v/largo.md']));
      return { parts: window.__parts, same: box.innerHTML.replace(/\n/g, '') === whole.innerHTML.replace(/\n/g, ''),
        total: whole.childElementCount };
    });
    assert.equal(got.same, true);
    assert.equal(await page.$$eval('#preview .pv-md > ul:last-child > li', (els) => els.length), 3000);
    assert.ok(got.parts.length > 10 && got.parts[0] < got.total / 10, String(got.parts));
    assert.equal(got.parts.at(-1), got.total);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// In the program, a PDF or an HTML file is shown by a view of its own (host.showDocument), kept over the document's
// place in the pane: the page loads nothing of the file, the head keeps its Open button, and the view goes while a
// dialog or the context menu lies over the pane, or another kind of hit is shown.
test('PDF and HTML previews go to the program\'s document view, kept over their place in the pane', async () => {
  const page = await env.page({ docView: true, hits: [fileHit('manual.pdf', { size: 40 * 1048576 }), fileHit('client.html', { size: 8 * 1048576 }),
    fileHit('nota.txt')] });
  const docCalls = async () => (await calls(page)).filter((c) => c.cmd === '#showDocument' || c.cmd === '#hideDocument')
    .map((c) => (c.cmd === '#hideDocument' ? 'hide' : c.args));
  const place = () => page.$eval('#preview .pv-doc', (el) => {
    const r = el.getBoundingClientRect();
    const p = document.getElementById('preview').getBoundingClientRect();
    return { x: Math.round(Math.max(r.left, p.left)), y: Math.round(Math.max(r.top, p.top)), width: Math.round(Math.min(r.right, p.right) - Math.max(r.left, p.left)),
      height: Math.round(Math.min(r.bottom, p.bottom) - Math.max(r.top, p.top)) };
  });
  const step = async (act) => { await clearCalls(page); await act(); await settle(page); return docCalls(page); };
  // The first hit, the PDF, is shown at start; then the HTML page chosen, then the PDF again.
  assert.deepEqual(await page.evaluate(() => docShown), { url: env.fileOrigin + F('manual.pdf') + '#toolbar=1&view=FitH', ...await place() });
  for (const [i, name] of [[1, 'client.html'], [0, 'manual.pdf'], [1, 'client.html']]) {
    const got = await step(() => page.click('#results [data-i="' + i + '"]'));
    const url = env.fileOrigin + F(name) + (name.endsWith('.pdf') ? '#toolbar=1&view=FitH' : '');
    // Shown at once, and moved where the pane's entry animation ends.
    assert.ok(got.length >= 1 && got.every((c) => c.url === url), name + ' ' + JSON.stringify(got));
    assert.deepEqual(got.at(-1), { url, ...await place() }, name);
    assert.equal(await page.$$eval('#preview iframe', (els) => els.length), 0, name);
    assert.equal(await page.$$eval('#preview [data-a="open"]', (els) => els.length), 1, name);
    assert.deepEqual((await calls(page, '#file')).filter((c) => c.args.path.endsWith(name)), [], name);
  }
  // A dialog over the pane hides the view; closing it shows it again where it was.
  const shownAt = await place();
  assert.deepEqual(await step(() => page.click('#openSettings')), ['hide']);
  assert.deepEqual(await step(() => page.click('#doneSettings')), [{ url: env.fileOrigin + F('client.html'), ...shownAt }]);
  // The pane moved under the list: the view follows.
  const moved = await step(() => page.click('#posBottom'));
  assert.deepEqual(moved, [{ url: env.fileOrigin + F('client.html'), ...await place() }]);
  assert.notDeepEqual(moved[0].y, shownAt.y);
  // The pane hidden, then a text hit: no view.
  assert.deepEqual(await step(() => page.click('#togglePv')), ['hide']);
  await step(() => page.click('#togglePv'));
  assert.deepEqual(await step(() => page.click('#results [data-i="2"]')), ['hide']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A file whose text the program could not read (empty, as a file manager's "New document" makes it, or cut short)
// is told so in the pane, in the language shown, and handed to no viewer, which would have nothing to show or fail
// on it; it still opens in its own program. A file that was read is drawn as before.
test('a file whose text could not be read is told so in the pane and drawn by no viewer', async () => {
  const names = ['vacio.pdf', 'vacio.docx', 'vacio.xlsx', 'vacio.pptx'];
  fs.mkdirSync(F('.bench'), { recursive: true });
  for (const name of names) fs.writeFileSync(F('.bench/' + name), '');
  const why = 'el fichero está vacío';
  const hits = names.map((n) => fileHit('.bench/' + n, { title: n, size: 0, unread: why }));
  const page = await env.page({ docView: true, hits: [...hits, fileHit('informe.docx')] });
  await settle(page);
  const cases = [['es', 'texto sin leer: '], ['en', 'text not read: '], ['fr', 'texte non lu: '], ['de', 'Text nicht gelesen: ']];
  for (const [lang, lead] of cases) {
    await page.select('#lang', lang);
    await settle(page);
    for (let i = 0; i < names.length; i++) {
      await clearCalls(page);
      await page.click('#results [data-i="' + i + '"]');
      await settle(page);
      await page.waitForFunction((title, note) => {
        const shown = document.querySelector('#preview .pv-title');
        const told = document.querySelector('#preview .pv-content .unread');
        return shown && shown.textContent === title && told && told.textContent === note;
      }, { timeout: 15000 }, names[i], lead + why);
      assert.equal(await text(page, '#preview .pv-content'), lead + why, names[i] + ' ' + lang);
      assert.equal(await page.$$eval('#preview .officehost, #preview iframe, #preview .pv-doc', (els) => els.length), 0, names[i]);
      assert.deepEqual((await calls(page)).filter((c) => c.cmd === '#showDocument' || c.cmd === 'read_file_bytes'), [], names[i]);
      assert.equal(await page.$$eval('#preview [data-a="open"]', (els) => els.length), 1, names[i]);
    }
  }
  await page.select('#lang', 'es');
  await settle(page);
  await show(page, names.length, () => { const v = document.querySelector('#preview .docx-view'); return v && v.shadowRoot.querySelector('section.docxv'); });
  assert.equal(await page.$$eval('#preview .pv-content .unread', (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A file whose text was read in part is drawn as any other (its viewer may show what the program could not read),
// and the pane's head says that only the words before the point its reader stopped at are found, and why, in the
// language shown. A file read whole says nothing of the kind.
test('a file whose text was read in part is drawn, and the pane says so and why', async () => {
  const why = 'el texto pasa de 16 MiB: solo se guardó su principio';
  const page = await env.page({ hits: [fileHit('notas.txt', { partial: why }), fileHit('informe.docx', { partial: 'la página 3 no se pudo leer' }),
    fileHit('otra.txt')] });
  await page.evaluate((id) => {
    window.__mock.previews[id] = { title: 'notas.txt', uri: id, html: 'Principio del <mark>texto</mark> leído', matchCount: 1 };
  }, F('notas.txt'));
  await settle(page);
  const cases = [['es', 'texto leído en parte: '], ['en', 'text read in part: '], ['fr', 'texte lu en partie: '], ['de', 'Text nur teilweise gelesen: ']];
  for (const [lang, lead] of cases) {
    await page.select('#lang', lang);
    await settle(page);
    await show(page, 2, () => document.querySelector('#preview .pv-body') && !document.querySelector('#preview .pv-partial'));
    await page.click('#results [data-i="0"]');
    await page.waitForFunction((note) => {
      const told = document.querySelector('#preview .pv-head .pv-partial');
      return told && told.textContent === note && document.querySelector('#preview .pv-body');
    }, { timeout: 15000 }, lead + why);
    assert.equal(await text(page, '#preview .pv-body'), 'Principio del texto leído', lang);
    assert.equal(await page.$$eval('#preview .pv-content .unread', (els) => els.length), 0, lang);
  }
  // A Word file's viewer still draws it, below the same note.
  await page.select('#lang', 'es');
  await settle(page);
  await show(page, 1, () => { const v = document.querySelector('#preview .docx-view'); return v && v.shadowRoot.querySelector('section.docxv'); });
  assert.equal(await text(page, '#preview .pv-partial'), 'texto leído en parte: la página 3 no se pudo leer');
  await show(page, 2, () => document.querySelector('#preview .pv-body'));
  assert.equal(await page.$$eval('#preview .pv-partial', (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A Markdown file longer than what read_text_raw answers (its first 2,000,000 bytes), found by a word near its end:
// the pane shows it whole, with the word marked and in view, and the head counts the matches the pane shows, not
// the program's count of its first characters (0 here).
test('a long Markdown file found by a word near its end shows the word, and the head counts what is shown', async () => {
  const filler = '## Sección\n\n' + 'Texto corriente sin la palabra buscada, línea tras línea.\n'.repeat(40) + '\n';
  const long = filler.repeat(Math.ceil(2300000 / filler.length)) + 'Al final se firmó el **acta** y otra acta más.\n';
  const page = await env.page({
    hits: [fileHit('largo.md', { id: '/v/largo.md', uri: '/v/largo.md', size: new TextEncoder().encode(long).length })],
    virtual: { '/v/largo.md': long },
    previews: { '/v/largo.md': { title: 'largo.md', uri: '/v/largo.md', html: 'Texto corriente', matchCount: 0 } },
  });
  await page.type('#q', 'acta');
  await settle(page);
  assert.deepEqual(await page.$$eval('#preview .pv-md mark', (els) => els.map((el) => el.textContent)), ['acta', 'acta']);
  assert.match(await text(page, '#preview .pv-path'), /^\/v\/largo\.md {2}· {2}2 coincidencias {2}· /);
  const inView = await page.$eval('#preview .pv-md mark', (el) => {
    const pane = el.closest('.pv-content') || el.closest('.preview');
    const r = el.getBoundingClientRect();
    const p = pane.getBoundingClientRect();
    return r.top >= p.top && r.bottom <= p.bottom;
  });
  assert.equal(inView, true);
  assert.equal(await page.$$eval('#preview [data-a="open"]', (els) => els.length), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A text the program cut at the characters its preview shows says so above the text, in the language shown, and keeps
// its Open button; a text shown whole says nothing.
test('a plain-text or mail preview cut by the program says so and keeps its Open button', async () => {
  const mail = { id: 'pst:/m/a.pst#7', title: 'Informe', score: 0, ext: '', source: 'mail', modifiedMs: 1700000000000, size: 10,
    uri: '/m/a.pst', snippet: '', from: 'Ana', to: 'Bo', folder: 'Inbox' };
  const page = await env.page({
    hits: [fileHit('largo.txt', { id: '/v/largo.txt', uri: '/v/largo.txt' }), fileHit('corto.txt', { id: '/v/corto.txt', uri: '/v/corto.txt' }), mail],
    previews: {
      '/v/largo.txt': { title: 'largo.txt', uri: '/v/largo.txt', html: 'el <mark>acta</mark> ' + 'texto '.repeat(2000), matchCount: 1, cutAt: 60000 },
      '/v/corto.txt': { title: 'corto.txt', uri: '/v/corto.txt', html: 'el <mark>acta</mark>', matchCount: 1 },
      'pst:/m/a.pst#7': { title: 'Informe', uri: '/m/a.pst', html: 'Informe\nDe: Ana\n\nCuerpo <mark>acta</mark>', matchCount: 1, cutAt: 60000 },
    },
  });
  await page.type('#q', 'acta');
  await settle(page);
  const note = () => page.$$eval('#preview .pv-cut', (els) => els.map((el) => el.textContent));
  const cases = [
    ['es', 'Vista previa de los primeros 60.000 caracteres: el resto del texto está en el archivo.'],
    ['en', 'Preview of the first 60.000 characters: the rest of the text is in the file.'],
    ['fr', 'Aperçu des 60.000 premiers caractères : la suite du texte est dans le fichier.'],
    ['de', 'Vorschau der ersten 60.000 Zeichen: der Rest des Textes steht in der Datei.'],
  ];
  for (const [lang, want] of cases) {
    await page.select('#lang', lang);
    await settle(page);
    await show(page, 0, () => document.querySelector('#preview .pv-body'));
    assert.deepEqual(await note(), [want], lang);
    assert.match(await text(page, '#preview .pv-path'), / {2}1 [^ ]+ {2}/, lang);
  }
  await page.select('#lang', 'es');
  await settle(page);
  await show(page, 0, () => document.querySelector('#preview .pv-cut'));
  await clearCalls(page);
  await page.click('#preview [data-a="open"]');
  await settle(page);
  assert.deepEqual((await lastCall(page, 'open_in_source')).args, { path: '/v/largo.txt' });
  await show(page, 1, () => document.querySelector('#preview .pv-body'));
  assert.deepEqual(await note(), []);
  await show(page, 2, () => document.querySelector('#preview .mailbody'));
  assert.deepEqual(await note(), [cases[0][1]]);
  assert.equal(await page.$$eval('#preview [data-a="open"]', (els) => els.length), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A CSV file of more rows than a preview shows: its head and first 200 rows, then 200 more a click, up to 3000
// rows with the head, each page drawn in parts; matches are marked in every page of rows and the view goes to the
// first one shown.
test('a long CSV file shows its first rows and more on request, up to its limit', async () => {
  const lines = ['número;palabra'];
  for (let i = 1; i <= 3500; i++) lines.push(i + ';' + (i === 150 || i === 2500 ? 'balance "anual"' : 'fila ' + i));
  const csv = lines.join('\n') + '\n';
  const page = await env.page({ hits: [fileHit('largo.csv', { id: '/v/largo.csv', uri: '/v/largo.csv' })], virtual: { '/v/largo.csv': csv } });
  await watchSheet(page);
  await page.type('#q', 'balance');
  await settle(page);
  // The rows come a part per frame, the button with the last part.
  const steps = await page.evaluate(() => window.__sheetSteps.splice(0));
  assert.ok(steps.some(([n]) => n > 0 && n < 200), JSON.stringify(steps));
  assert.deepEqual(steps.filter(([, more]) => more), [[200, true]]);
  const look = () => page.$eval('#preview .xls-sheet', (el) => ({ head: [...el.querySelectorAll('th')].map((c) => c.textContent),
    rows: el.querySelectorAll('tbody tr').length, last: el.querySelector('tbody tr:last-child').textContent,
    marks: [...el.querySelectorAll('mark')].map((m) => m.closest('tr').cells[0].textContent), more: !!el.querySelector('.xls-more button') }));
  assert.deepEqual(await look(), { head: ['número', 'palabra'], rows: 200, last: '200fila 200', marks: ['150'], more: true });
  const box = await page.$eval('#preview .officehost', (el) => [el.scrollTop > 0, el.querySelector('mark').getBoundingClientRect().top > el.getBoundingClientRect().top]);
  assert.deepEqual(box, [true, true]);
  for (let n = 400; n <= 2999; n = Math.min(2999, n + 200)) {
    await page.click('#preview .xls-more button');
    await settle(page);
    const got = await look();
    assert.deepEqual([got.rows, got.last, got.more], [n, n + 'fila ' + n, n < 2999], String(n));
    if (n === 2999) break;
  }
  assert.deepEqual((await look()).marks, ['150', '2500']);
  // A search that fails takes the table of the list before it away.
  await page.evaluate(() => { window.__mock.fail.search = 'índice ocupado'; });
  await page.type('#q', 'x');
  await page.waitForFunction(() => /índice ocupado/.test(document.getElementById('status').textContent));
  await settle(page);
  assert.equal(await page.$('#preview .xls-sheet'), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('what the pane shows when a command fails or finds nothing', async () => {
  const att = (name, over = {}) => ({ id: 'pst:/m/a.pst#7#att:0', title: name, score: 0, ext: name.split('.').pop(), source: 'attachment',
    modifiedMs: 0, size: 1, uri: '/m/a.pst', snippet: '', ...over });
  const hits = [fileHit('nada.txt'), fileHit('roto.txt'), fileHit('leeme.md', { id: '/nope/leeme.md', uri: '/nope/leeme.md' }),
    fileHit('datos.csv', { id: '/nope/datos.csv', uri: '/nope/datos.csv' }), fileHit('carta.docx', { id: '/nope/carta.docx', uri: '/nope/carta.docx' }),
    att('plano.pdf'), att('acta.docx'),
    { id: 'pst:/m/a.pst#7', title: 'Con adjuntos', score: 0, ext: '', source: 'mail', modifiedMs: 0, size: 1, uri: '/m/a.pst', snippet: '' }];
  const page = await env.page({ hits, previews: { [F('nada.txt')]: null } });
  const pane = (sel) => page.$eval('#preview ' + sel, (el) => el.textContent);
  const cases = [
    [0, null, '.empty', 'No se pudo cargar el documento.'],
    [1, { get_preview: 'estado bloqueado' }, '.empty', 'Error: estado bloqueado'],
    [2, null, '.pv-content > .pv-body', 'Texto de /nope/leeme.md\ncon coincidencia'],
    [3, null, '.officehost > .pv-body', 'Texto de /nope/datos.csv\ncon coincidencia'],
    [4, null, '.officehost', 'No se pudo renderizar: No such file or directory (os error 2)'],
    [5, null, '.pv-content > .pv-body', 'Texto de pst:/m/a.pst#7#att:0\ncon coincidencia'],
    [6, null, '.officehost', ''],
  ];
  for (const [i, fail, sel, want] of cases) {
    await page.evaluate((f) => { window.__mock.fail = f || {}; }, fail);
    await show(page, i);
    await sleep(300);
    assert.equal(await pane(sel), want, 'hit ' + i);
  }
  assert.equal(await page.$$eval('#preview iframe', (els) => els.length), 0, 'a PDF attachment without a copy shows its text');
  // Chips of a mail: an Office attachment without a copy, and one with no preview of any kind.
  await page.evaluate(() => { window.__mock.fail = {}; window.__mock.answers.mail_attachments = [{ idx: 0, name: 'acta.docx' }, { idx: 1, name: 'raro.bin' }]; });
  await show(page, 7, () => document.querySelector('#preview .attchip'));
  await page.click('#preview .attchip[data-idx="0"]');
  await settle(page);
  assert.equal(await pane('.mailviewer .officehost'), 'No se pudo abrir el adjunto.');
  await page.evaluate(() => { window.__mock.fail.get_preview = 'estado bloqueado'; });
  await page.click('#preview .attchip[data-idx="1"]');
  await settle(page);
  assert.equal(await pane('.mailviewer .empty'), 'No se pudo previsualizar el adjunto.');
  assert.deepEqual(page.errors, []);
  await page.close();
});
