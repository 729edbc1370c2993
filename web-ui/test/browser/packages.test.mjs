import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { startEnv, settle, text, fixtures } from './harness.mjs';
import { announceSize } from '../fixtures/make-package.mjs';

const require = createRequire(import.meta.url);
const JSZip = require('../../node_modules/jszip');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const F = (name) => fixtures + '/' + name;
const fileHit = (name) => ({ id: F(name), title: name.split('/').pop(), score: 0, ext: name.split('.').pop(), source: 'file',
  modifiedMs: 1700000000000, size: 1000, uri: F(name), snippet: '', from: '', to: '', folder: '' });

// A presentation whose directory understates what a slide inflates to (a file of some tens of kilobytes that
// unpacks to 40 MB) is refused before the renderer reads it; the same presentation told honestly is drawn.
test('a presentation that inflates past what its directory announces is not drawn', async () => {
  const z = await JSZip.loadAsync(fs.readFileSync(F('presentacion.pptx')));
  const slide = await z.file('ppt/slides/slide1.xml').async('string');
  z.file('ppt/slides/slide1.xml', slide + ' '.repeat(40 * 1048576));
  const honest = await z.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
  fs.mkdirSync(F('.bench'), { recursive: true });
  fs.writeFileSync(F('.bench/inflada.pptx'), announceSize(honest, 'ppt/slides/slide1.xml', Buffer.byteLength(slide)));
  fs.writeFileSync(F('.bench/honesta.pptx'), honest);
  const page = await env.page({ hits: [fileHit('.bench/inflada.pptx'), fileHit('.bench/honesta.pptx')] });
  for (const [i, done, want] of [
    [0, () => /No se pudo/.test(document.querySelector('#preview .officehost')?.textContent), 'No se pudo renderizar: entrada dañada en la presentación: ppt/slides/slide1.xml'],
    [1, () => document.querySelector('#preview .pptx-slot[data-drawn]'), null],
  ]) {
    await page.click('#results [data-i="' + i + '"]');
    await settle(page);
    await page.waitForFunction(done, { timeout: 30000 });
    if (want) assert.equal(await text(page, '#preview .officehost'), want);
    else assert.equal(await page.$$eval('#preview .pptx-slot', (els) => els.length), 3);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
