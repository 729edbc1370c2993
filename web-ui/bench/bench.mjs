// Page benchmarks in headless Chromium against the test mock (median of several runs, milliseconds):
// painting 200 and 2,000 result rows (list and table), a language switch with 2,000 rows, first paint of a
// 20-page docx and a 50-slide pptx (cold: libraries loaded first; warm: loaded), highlighting 1 MB of text.
//   node bench/bench.mjs            (KEL_WEBUI_DIST names the built page; default web-ui/dist)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startEnv, settle, fixtures } from '../test/browser/harness.mjs';
import { makePptx } from '../test/fixtures/make-pptx.mjs';
import { loadLib } from '../test/unit/load.mjs';

const dir = path.join(fixtures, '.bench');
fs.mkdirSync(dir, { recursive: true });
if (!fs.existsSync(path.join(dir, 'informe-20.docx'))) execFileSync('/usr/bin/python3', [path.join(fixtures, 'make_office.py'), dir, '20']);
if (!fs.existsSync(path.join(dir, 'slides-50.pptx'))) fs.writeFileSync(path.join(dir, 'slides-50.pptx'), await makePptx(50));

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
const report = (name, xs) => { results.push([name, median(xs), Math.min(...xs), Math.max(...xs)]); };
{
  // The matching itself, in node: 1 MB of text with and without accented letters.
  const L = loadLib();
  const p = L.hlPattern(L.hlTerms('cancion dolor'));
  for (const [name, unit] of [['accented', 'lorem ipsum dolor sit amet canción '], ['ASCII', 'lorem ipsum dolor sit amet cancion ']]) {
    const text = unit.repeat(Math.ceil(1048576 / unit.length));
    const xs = [];
    for (let r = 0; r < 7; r++) { const t0 = performance.now(); L.hlRanges(text, p); xs.push(performance.now() - t0); }
    report(`highlight matching over 1 MB (${name}, node)`, xs);
  }
}
const env = await startEnv();
try {
  const page = await env.page();
  const paintRows = (n, view) => page.evaluate((n, view) => {
    rawHits = Array.from({ length: n }, (_, i) => window.__mock.hit(i));
    totalHits = n;
    viewMode = view;
    lastPaintKey = '';
    const t0 = performance.now();
    paint();
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, n, view);
  for (const view of ['list', 'table']) {
    for (const n of [200, 2000]) {
      const xs = [];
      for (let r = 0; r < 15; r++) xs.push(await paintRows(n, view));
      report(`paint ${n} rows (${view})`, xs);
    }
  }
  const more = [];
  for (let r = 0; r < 11; r++) {
    await paintRows(2000, 'list');
    more.push(await page.evaluate(() => {
      const from = rawHits.length;
      rawHits = rawHits.concat(Array.from({ length: 200 }, (_, i) => window.__mock.hit(from + i)));
      totalHits = rawHits.length;
      const t0 = performance.now();
      paintMore(from);
      void document.body.offsetHeight;
      return performance.now() - t0;
    }));
  }
  report('a further page of 200 rows after 2000 shown (list)', more);
  const xs = [];
  for (let r = 0; r < 11; r++) {
    await paintRows(2000, 'table');
    xs.push(await page.evaluate((code) => {
      const t0 = performance.now();
      applyLang(code);
      lastPaintKey = '';
      paint();
      refreshSavedList();
      void document.body.offsetHeight;
      return performance.now() - t0;
    }, r % 2 ? 'es' : 'en'));
  }
  report('language switch with 2000 rows (texts + table rebuilt)', xs);

  // A first page as search as you type gets it: 200 hits with snippets of the length the engine writes, from the
  // answer to the end of the frame that shows it (a task queued from that frame's animation callback).
  const snippet = (i) => ('el controlador del <mark>kernel</mark> atiende la interrupción y devuelve el búfer al ' +
    'dispositivo; la <mark>memoria</mark> compartida se libera cuando el hilo termina ').repeat(2) + i;
  await page.evaluate((snips) => {
    window.__mock.hits = snips.map((snip, i) => Object.assign(window.__mock.hit(i), { snippet: snip }));
  }, Array.from({ length: 200 }, (_, i) => snippet(i)));
  for (const view of ['list', 'table']) {
    const frame = [];
    for (let r = 0; r < 15; r++) {
      frame.push(await page.evaluate((view) => new Promise((resolve) => {
        viewMode = view;
        lastPaintKey = '';
        const q = document.getElementById('q');
        q.value = 'kernel ' + Math.random();
        let t0 = 0;
        const count = document.getElementById('count');
        const obs = new MutationObserver(() => {
          obs.disconnect();
          requestAnimationFrame(() => {
            const ch = new MessageChannel();
            ch.port1.onmessage = () => resolve(performance.now() - t0);
            ch.port2.postMessage(0);
          });
        });
        obs.observe(count, { childList: true, characterData: true, subtree: true });
        // The mock answers at once: the time after the call is the page's own.
        t0 = performance.now();
        doSearch();
      }), view));
      await settle(page, 60);
    }
    report(`first page of 200 hits with snippets, call to frame done (${view})`, frame);
  }

  const hl = [];
  for (let r = 0; r < 5; r++) {
    hl.push(await page.evaluate(() => {
      const box = document.createElement('div');
      const para = 'Lorem ipsum dolor sit amet, la canción del verano y el balance anual de ventas. '.repeat(6);
      for (let i = 0; i < 2200; i++) { const p = document.createElement('p'); p.textContent = para; box.appendChild(p); }
      document.body.appendChild(box);
      const t0 = performance.now();
      highlightIn(box, 'cancion balance');
      const ms = performance.now() - t0;
      box.remove();
      return ms;
    }));
  }
  report('highlight 1 MB of text in 2200 paragraphs (DOM)', hl);
  await page.close();

  for (const [file, ext] of [['informe-20.docx', 'docx'], ['slides-50.pptx', 'pptx']]) {
    const p = path.join(dir, file);
    const cold = [];
    const warm = [];
    for (let r = 0; r < 3; r++) {
      const pg = await env.page({ total: 0 });
      for (let k = 0; k < 3; k++) {
        const ms = await pg.evaluate(async (p, ext) => {
          const box = document.createElement('div');
          box.className = 'pv-office officehost';
          document.getElementById('preview').replaceChildren(box);
          const t0 = performance.now();
          await renderOfficeInto(box, ext, p);
          void document.body.offsetHeight;
          if (/No se pudo/.test(box.textContent)) throw new Error(box.textContent);
          return performance.now() - t0;
        }, p, ext);
        (k === 0 ? cold : warm).push(ms);
      }
      await pg.close();
    }
    report(`first paint ${file} (cold)`, cold);
    report(`first paint ${file} (warm)`, warm);
  }
} finally {
  await env.close();
}
for (const [name, med, lo, hi] of results) console.log(`${name.padEnd(58)} median ${med.toFixed(1).padStart(7)} ms, best ${lo.toFixed(1).padStart(7)} ms, worst ${hi.toFixed(1)} ms`);
