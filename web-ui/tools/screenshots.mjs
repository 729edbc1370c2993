// Screenshots of the page in both themes against the test mock:  node tools/screenshots.mjs OUT_DIR
// (KEL_WEBUI_DIST names the built page, as for the browser tests).
import path from 'node:path';
import { startEnv, settle, sleep, fixtures } from '../test/browser/harness.mjs';

const out = path.resolve(process.argv[2] || '.');
const F = (n) => fixtures + '/' + n;
const hit = (name, i, over = {}) => ({ id: F(name), title: name, score: 0, ext: name.split('.').pop(), source: 'file',
  modifiedMs: 1765000000000 - i * 86400000 * 3, size: 20000 + i * 7919, uri: F(name), from: '', to: '', folder: '',
  snippet: '… el <mark>balance</mark> <mark>anual</mark> de la región norte y las ventas del trimestre …', ...over });
const hits = [hit('informe.docx', 0), hit('ventas.xlsx', 1), hit('presentacion.pptx', 2), hit('manual.pdf', 3),
  hit('debian.csv', 4), hit('zstd-examples.md', 5), hit('client.html', 6), hit('icon.png', 7),
  { id: 'pst:/home/ana/correo.pst#42', title: 'Cierre del balance anual', ext: '', source: 'mail', modifiedMs: 1764000000000, size: 5400,
    uri: '/home/ana/correo.pst', snippet: 'Hola, adjunto el <mark>balance</mark> <mark>anual</mark> revisado…', from: 'Ana Ruiz <ana@example.org>',
    to: 'Equipo de finanzas', folder: 'Bandeja de entrada' }];

const previews = { 'pst:/home/ana/correo.pst#42': { title: 'Cierre del balance anual', uri: '/home/ana/correo.pst', matchCount: 2,
  html: 'Cierre del balance anual\nDe: Ana Ruiz\nPara: Equipo de finanzas\nCarpeta: Bandeja de entrada\n\nHola a todos:\n\nAdjunto el <mark>balance</mark> <mark>anual</mark> revisado con las cifras de diciembre.\nQuedo atenta a vuestros comentarios.\n\nAna' } };
const env = await startEnv();
try {
  for (const theme of ['light', 'dark']) {
    const page = await env.page({ hits, previews, config: { ui: { theme, view: 'list', preview: { visible: true, position: 'right', splitRight: 0.4 },
      sortDefault: { field: 'relevance', dir: 'desc' }, columnWidths: {} } } });
    await page.type('#q', 'balance anual');
    await settle(page);
    await page.click('#results [data-i="' + (theme === 'light' ? 0 : 1) + '"]');
    await settle(page);
    await page.waitForFunction(() => !/Renderizando|Cargando/.test(document.getElementById('preview').textContent), { timeout: 30000 });
    await sleep(300);
    await page.screenshot({ path: path.join(out, 'webui-' + theme + '.png') });
    await page.click('#viewTable');
    await page.click('#results [data-i="8"]');
    await settle(page);
    await sleep(400);
    await page.screenshot({ path: path.join(out, 'webui-' + theme + '-table-mail.png') });
    await page.evaluate(() => { window.__mock.config.indexing.pstPaths = ['/home/ana/correo.pst']; });
    await page.click('#openSettings');
    await settle(page);
    await sleep(400);
    await page.screenshot({ path: path.join(out, 'webui-' + theme + '-settings.png') });
    await page.close();
  }
} finally {
  await env.close();
}
