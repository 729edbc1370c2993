// Previews of everyday sizes, and when the heavy ones start: the first hit's heavy preview waits for the typing to
// pause, a hit the user chooses previews at once, and a key press stops what is still loading.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startEnv, calls, clearCalls, settle, sleep, fixtures } from './harness.mjs';
import { longDocx } from '../fixtures/make-package.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const MB = 1048576;
const F = (name) => fixtures + '/' + name;
const fileHit = (name, over = {}) => ({ id: F(name), title: name.split('/').pop(), score: 0, ext: name.split('.').pop(), source: 'file',
  modifiedMs: 1700000000000, size: fs.existsSync(F(name)) ? fs.statSync(F(name)).size : 1000, uri: F(name), snippet: '', from: '',
  to: '', folder: '', ...over });

// Large files are made here, from the small real fixtures.
function makeLargeFiles() {
  fs.mkdirSync(F('.bench'), { recursive: true });
  // The real manual, then zeros up to 10 MiB (a sparse file).
  fs.writeFileSync(F('.bench/manual-10mb.pdf'), fs.readFileSync(F('manual.pdf')));
  fs.truncateSync(F('.bench/manual-10mb.pdf'), 10 * MB);
  // A saved page of 2 MiB: paragraphs of a real text, then a last one.
  const lines = fs.readFileSync(F('zstd-examples.md'), 'utf8').split('\n').filter((l) => l.trim());
  const paras = [];
  for (let size = 0, i = 0; size < 2 * MB; i++) {
    const p = '<p>' + lines[i % lines.length].replace(/&/g, '&amp;').replace(/</g, '&lt;') + '</p>\n';
    paras.push(p);
    size += p.length;
  }
  fs.writeFileSync(F('.bench/pagina-2mb.html'), '<!DOCTYPE html><html><head><title>Página</title></head><body>' + paras.join('') +
    '<p>fin de la página</p></body></html>');
}

// The times (page clock) at which the pane took in a frame, and at which it took in a drawn Word document.
const watchStarts = (page) => page.evaluate(() => {
  window.__starts = { frame: [], word: [] };
  new MutationObserver(() => {
    const now = performance.now();
    for (const f of document.querySelectorAll('#preview iframe.pv-frame')) {
      if (!f.__seen) { f.__seen = true; window.__starts.frame.push(now); }
    }
    const v = document.querySelector('#preview .docx-view');
    if (v && !v.__seen) { v.__seen = true; window.__starts.word.push(now); }
  }).observe(document.getElementById('preview'), { childList: true, subtree: true });
});

test('everyday sizes are shown: a 10 MB PDF, a 2 MB HTML page and a Word file with a 2 MB document part', async () => {
  makeLargeFiles();
  fs.writeFileSync(F('.bench/largo-2mb.docx'), await longDocx(2 * MB, 'fin del documento'));
  const hits = [fileHit('.bench/manual-10mb.pdf'), fileHit('.bench/pagina-2mb.html'), fileHit('.bench/largo-2mb.docx')];
  const page = await env.page({ hits });
  await page.type('#q', 'balance');
  await settle(page);

  await page.click('#results [data-i="0"]');
  await page.waitForFunction(() => document.querySelector('#preview iframe.pv-frame[data-loaded]'), { timeout: 30000 });
  assert.equal(await page.$eval('#preview iframe.pv-frame', (f) => f.getAttribute('src')),
    env.fileOrigin + F('.bench/manual-10mb.pdf') + '#toolbar=1&view=FitH');
  assert.equal(await page.$$eval('#preview .toolarge', (els) => els.length), 0);

  await page.click('#results [data-i="1"]');
  let shown = null;
  for (let i = 0; i < 200 && !shown; i++) {
    const f = page.frames().find((x) => x.url().endsWith('/pagina-2mb.html'));
    shown = f ? await f.evaluate(() => document.body && document.body.lastElementChild && document.body.lastElementChild.textContent).catch(() => null) : null;
    if (shown !== 'fin de la página') { shown = null; await sleep(100); }
  }
  assert.equal(shown, 'fin de la página');
  assert.equal(await page.$eval('#preview iframe.pv-frame', (f) => f.getAttribute('sandbox')), '');

  // The Word document is drawn by the library in bounded parts, comes in over many frames, and ends as the
  // library draws it in one piece.
  await page.evaluate(() => {
    window.__wordSteps = [];
    const look = () => {
      const a = document.querySelector('#preview .docx-view')?.shadowRoot.querySelector('article');
      if (a && a.childElementCount !== window.__wordSteps.at(-1)) window.__wordSteps.push(a.childElementCount);
      requestAnimationFrame(look);
    };
    look();
  });
  // The library draws the body a bounded part per task: each of its drawings is recorded with its nodes.
  await page.evaluate(async () => {
    await ensureDocx();
    window.__drawn = [];
    const draw = docx.renderDocument;
    const nodes = (list) => {
      let n = 0;
      const stack = [...list];
      while (stack.length) { const x = stack.pop(); n++; if (x && Array.isArray(x.children)) stack.push(...x.children); }
      return n;
    };
    docx.renderDocument = function (doc, ...rest) {
      window.__drawn.push(nodes(doc.documentPart.body.children));
      return draw.call(this, doc, ...rest);
    };
    // Each scroll to the first mark lays out the whole document drawn so far: the drawing makes at most one a frame.
    window.__scrolls = 0;
    const scroll = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (...a) { window.__scrolls++; return scroll.apply(this, a); };
  });
  await page.click('#results [data-i="2"]');
  await page.waitForFunction(() => /fin del documento$/.test(document.querySelector('#preview .docx-view')?.shadowRoot.querySelector('article')?.textContent),
    { timeout: 180000 });
  await settle(page);
  const got = await page.evaluate(async (path) => {
    const bytes = new Uint8Array(await (await fetch(window.yeltoHost.fileUrl(path))).arrayBuffer());
    const whole = document.createElement('div');
    await docx.renderAsync(bytes, whole, null, { className: 'docxv', inWrapper: true, ignoreWidth: false });
    const mine = document.querySelector('#preview .docx-view').shadowRoot;
    const words = (el) => el.textContent;
    return { steps: window.__wordSteps, same: words(mine.querySelector('.docxv-wrapper')) === words(whole.querySelector('.docxv-wrapper')),
      children: [mine.querySelector('article').childElementCount, whole.querySelector('article').childElementCount],
      marks: mine.querySelectorAll('article mark').length, sections: mine.querySelectorAll('section.docxv').length };
  }, F('.bench/largo-2mb.docx'));
  assert.ok(got.steps.length > 10, String(got.steps));
  const scrolls = await page.evaluate(() => window.__scrolls);
  assert.ok(scrolls <= 2 * got.steps.length + 5, scrolls + ' scrolls over ' + got.steps.length + ' frames');
  const drawn = await page.evaluate(() => window.__drawn);
  assert.ok(drawn.length > 3 && drawn.every((n) => n <= 6000), String(drawn));
  assert.equal(got.same, true);
  assert.equal(got.children[0], got.children[1]);
  assert.ok(got.marks > 1000, String(got.marks));
  assert.equal(got.sections, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a heavy first-hit preview does not start while keys keep coming within the pause, and starts after it', async () => {
  makeLargeFiles();
  const pause = await (async () => { const p = await env.page({ total: 0 }); const v = await p.evaluate(() => TYPING_PAUSE_MS); await p.close(); return v; })();
  for (const [name, kind] of [['.bench/manual-10mb.pdf', 'frame'], ['informe.docx', 'word'], ['.bench/pagina-2mb.html', 'frame']]) {
    const page = await env.page({ hits: [fileHit(name), fileHit('notas.txt')] });
    await page.click('#results [data-i="1"]');
    await settle(page);
    await clearCalls(page);
    await watchStarts(page);
    // Keys a little further apart than the search's own pause: each brings a search, whose first hit is selected.
    await page.evaluate(() => { window.__mock.inputs.length = 0; });
    await page.type('#q', 'informe anual', { delay: 160 });
    await page.waitForFunction((kind) => window.__starts[kind].length > 0, { timeout: 20000 }, kind);
    await settle(page);
    const { starts, inputs } = await page.evaluate((kind) => ({ starts: window.__starts[kind], inputs: window.__mock.inputs }), kind);
    const reads = (await calls(page, '#file')).filter((c) => c.args.path === F(name)).map((c) => c.t);
    const heads = (await calls(page, 'get_preview')).filter((c) => c.args.id === F(name));
    // The hit was selected and its head shown for search after search; its heavy part started once, after the last
    // key had been followed by the whole pause.
    assert.ok(heads.length >= 3, name + ': ' + heads.length + ' selections');
    assert.equal(starts.length, 1, name);
    const lastKey = inputs.at(-1);
    assert.equal(inputs.length, 'informe anual'.length);
    assert.ok(starts[0] >= lastKey + pause - 1, name + ': started ' + (starts[0] - lastKey).toFixed(0) + ' ms after the last key');
    if (kind === 'word') assert.ok(reads.length === 1 && reads[0] >= lastKey + pause - 1, name + ': read at ' + reads.map((t) => t - lastKey));
    else assert.equal(reads.length, 0, 'a frame loads its document itself');
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a chosen hit previews at once, and a key press stops what is still loading', async () => {
  makeLargeFiles();
  const hits = [fileHit('.bench/manual-10mb.pdf'), fileHit('informe.docx'), fileHit('notas.txt'), fileHit('manual.pdf')];
  const page = await env.page({ hits });
  await watchStarts(page);
  // The typing never pauses long enough here: the first hit's heavy part never starts on its own.
  await page.evaluate(() => { previewWaitLeft = () => 1e9; });
  await page.type('#q', 'manual');
  await page.waitForFunction(() => document.querySelector('#preview .pv-title')?.textContent === 'manual-10mb.pdf');
  await sleep(500);
  assert.deepEqual(await page.evaluate(() => [window.__starts.frame.length, !!document.querySelector('#preview .pv-wait')]), [0, true]);
  // Chosen by a click, by the arrow keys: drawn at once.
  await page.click('#results [data-i="0"]');
  await page.waitForFunction(() => window.__starts.frame.length === 1);
  await page.focus('#q');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.querySelector('#preview .docx-view'), { timeout: 15000 });

  // A chosen PDF whose document is still on its way when a key is pressed: its frame is taken out at once.
  env.fileDelays[F('manual.pdf')] = 3000;
  try {
    await page.click('#results [data-i="3"]');
    await page.waitForFunction(() => window.__starts.frame.length === 2);
    await page.evaluate(() => {
      document.getElementById('q').addEventListener('input', () => {
        window.__atKey = [document.querySelectorAll('#preview iframe').length, !!document.querySelector('#preview .pv-wait')];
      }, { once: true });
    });
    await page.type('#q', 'x');
    assert.deepEqual(await page.evaluate(() => window.__atKey), [0, true]);
  } finally {
    delete env.fileDelays[F('manual.pdf')];
  }
  await settle(page);
  // A chosen Word document whose bytes are still on their way: the read is aborted, not taken again by the
  // command, and nothing is drawn.
  await page.evaluate(() => { window.__mock.delays['#file'] = 800; });
  await clearCalls(page);
  await page.click('#results [data-i="1"]');
  await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === '#file'));
  await page.type('#q', 'y');
  await sleep(1200);
  await settle(page);
  assert.deepEqual((await calls(page, '#file')).map((c) => [c.args.path, c.aborted]), [[F('informe.docx'), true]]);
  assert.equal((await calls(page, 'read_file_bytes')).length, 0);
  assert.equal(await page.$$eval('#preview .docx-view', (els) => els.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
