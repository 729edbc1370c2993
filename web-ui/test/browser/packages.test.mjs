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

// A package whose directory understates what a part inflates to (a file of some tens of kilobytes that unpacks to
// 40 MB) is refused before the library reads it; the same package told honestly is what the directory's limits
// decide: the presentation is drawn, the Word document (its text part over the page's limit) offered to be opened.
test('Office packages that inflate past what their directory announces are not drawn', async () => {
  fs.mkdirSync(F('.bench'), { recursive: true });
  const kinds = [
    ['presentacion.pptx', 'ppt/slides/slide1.xml', 'la presentación', () => document.querySelector('#preview .pptx-slot[data-drawn]')],
    ['informe.docx', 'word/document.xml', 'el documento', () => document.querySelector('#preview .officehost .toolarge')],
  ];
  const hits = [];
  for (const [name, part] of kinds) {
    const z = await JSZip.loadAsync(fs.readFileSync(F(name)));
    const xml = await z.file(part).async('string');
    z.file(part, xml + ' '.repeat(40 * 1048576));
    const honest = await z.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
    const ext = name.split('.').pop();
    fs.writeFileSync(F('.bench/inflado.' + ext), announceSize(honest, part, Buffer.byteLength(xml)));
    fs.writeFileSync(F('.bench/honesto.' + ext), honest);
    hits.push(fileHit('.bench/inflado.' + ext), fileHit('.bench/honesto.' + ext));
  }
  const page = await env.page({ hits });
  for (const [k, [name, part, what, drawn]] of kinds.entries()) {
    await page.click('#results [data-i="' + (2 * k) + '"]');
    await settle(page);
    await page.waitForFunction(() => /No se pudo/.test(document.querySelector('#preview .officehost')?.textContent), { timeout: 30000 });
    assert.equal(await text(page, '#preview .officehost'), 'No se pudo renderizar: entrada dañada en ' + what + ': ' + part, name);
    await page.click('#results [data-i="' + (2 * k + 1) + '"]');
    await settle(page);
    await page.waitForFunction(drawn, { timeout: 30000 });
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
