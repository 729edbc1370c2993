import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { startEnv, settle, text, fixtures } from './harness.mjs';
import { announceSize, makeXlsx } from '../fixtures/make-package.mjs';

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

// Workbooks whose sheet's cells begin further down (row 6, row 251), in both formats and without a dimension record:
// the pages, at most 200 rows each, put together show the rows of the sheet's whole reading in order (the
// first column's texts; every row from 'fila N' of its first cell on), and the last page has no button.
test('a sheet whose cells begin further down shows its rows a page at a time', async () => {
  const XLSX = require('../../node_modules/xlsx');
  fs.mkdirSync(F('.bench'), { recursive: true });
  const cases = [];
  for (const start of [5, 250]) {
    const ws = {};
    for (let r = start; r < start + 450; r++) ws[XLSX.utils.encode_cell({ r, c: 1 })] = { t: 's', v: 'fila ' + (r + 1) };
    ws['!ref'] = XLSX.utils.encode_range({ s: { r: start, c: 1 }, e: { r: start + 449, c: 1 } });
    const wb = XLSX.utils.book_new();
    XLSX.utils.book_append_sheet(wb, ws, 'Hoja');
    for (const [ext, bookType] of [['xlsx', 'xlsx'], ['xls', 'biff8']]) {
      const name = '.bench/desde-' + (start + 1) + '.' + ext;
      fs.writeFileSync(F(name), XLSX.write(wb, { type: 'buffer', bookType }));
      cases.push([name, start]);
    }
    const name = '.bench/desde-' + (start + 1) + '-sin-dimension.xlsx';
    fs.writeFileSync(F(name), await makeXlsx({ Hoja: Array.from({ length: start + 450 }, (_, r) => (r < start ? [] : [[1, 'fila ' + (r + 1)]])) }));
    cases.push([name, start]);
  }
  const page = await env.page({ hits: cases.map(([name]) => fileHit(name)) });
  const rows = () => page.$$eval('#preview .xls-sheet tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  const more = () => page.$$eval('#preview .xls-more button', (b) => b.length);
  for (const [i, [name, start]] of cases.entries()) {
    await page.click('#results [data-i="' + i + '"]');
    await settle(page);
    await page.waitForFunction(() => document.querySelector('#preview .xls-sheet tbody'), { timeout: 15000 });
    const pages = [(await rows()).length];
    while (await more() && pages.length < 10) {
      const shown = pages.reduce((a, b) => a + b, 0);
      await page.click('#preview .xls-more button');
      await page.waitForFunction((k) => !document.querySelector('#preview .xls-more button:disabled') &&
        document.querySelectorAll('#preview .xls-sheet tbody tr').length > k, { timeout: 15000 }, shown)
        .catch(async (e) => { throw new Error(name + ': ' + e.message + ' after ' + pages); });
      pages.push((await rows()).length - shown);
    }
    const sheet = XLSX.read(fs.readFileSync(F(name)), { type: 'buffer' }).Sheets.Hoja;
    const range = XLSX.utils.decode_range(sheet['!ref']);
    const whole = [];
    for (let r = range.s.r; r <= range.e.r; r++) {
      const cell = sheet[XLSX.utils.encode_cell({ r, c: range.s.c })];
      whole.push(cell ? XLSX.utils.format_cell(cell) : '');
    }
    assert.deepEqual(await rows(), whole, name + ' pages ' + pages);
    assert.deepEqual(whole.filter((x) => x !== ''), Array.from({ length: 450 }, (_, k) => 'fila ' + (start + 1 + k)), name);
    assert.ok(pages.every((n) => n > 0 && n <= 200), name + ' pages ' + pages);
    assert.equal(await more(), 0, name);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});
