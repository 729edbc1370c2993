// The page's texts as a user reads them: placeholders in the form of this system's paths, counts of one, the
// hotkey's refusal, and the settings footer at the default window size.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, settle, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

async function openSettings(page) {
  await page.click('#openSettings');
  await settle(page);
}

test('the exclusions placeholder shows paths of this system in every language', async () => {
  const page = await env.page();
  await openSettings(page);
  const placeholder = () => page.$eval('#exclInput', (el) => el.placeholder);
  assert.equal(await placeholder(), 'p. ej. /node_modules/, /.git/, /tmp/');
  for (const [lang, want] of [['en', 'e.g. /node_modules/, /.git/, /tmp/'], ['fr', 'p. ex. /node_modules/, /.git/, /tmp/'],
    ['de', 'z. B. /node_modules/, /.git/, /tmp/']]) {
    await page.select('#lang', lang);
    assert.equal(await placeholder(), want, lang);
  }
  await page.close();
});

test('a refused hotkey says so once', async () => {
  const page = await env.page();
  await openSettings(page);
  const cases = [['Atajo no válido: unknown key "Nope"', 'Atajo no válido: unknown key "Nope"'],
    ['estado bloqueado', 'Atajo no válido: estado bloqueado']];
  for (const [answer, want] of cases) {
    await page.evaluate((a) => { window.__mock.fail.set_hotkey = a; }, answer);
    await page.$eval('#hotkeyInput', (el) => { el.value = 'Ctrl+Nope'; el.focus(); });
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal(await text(page, '#status'), want);
  }
  await page.close();
});

test('one hit and one match read in the singular, in the language shown', async () => {
  const hit = { id: '/d/acta.txt', title: 'acta.txt', score: 0, ext: 'txt', source: 'file', modifiedMs: 1700000000000, size: 10,
    uri: '/d/acta.txt', snippet: '<mark>acta</mark>', from: null, to: null, folder: '/d' };
  const page = await env.page({ hits: [hit] });
  await page.type('#q', 'acta');
  await settle(page);
  assert.match(await text(page, '#count'), /^1 resultado · [\d,]+ ms$/);
  assert.match(await text(page, '#preview .pv-path'), /^\/d\/acta\.txt {2}· {2}1 coincidencia {2}· {2}[\d,]+ ms$/);
  await page.select('#lang', 'en');
  await settle(page);
  assert.match(await text(page, '#count'), /^1 result · [\d,]+ ms$/);
  assert.match(await text(page, '#preview .pv-path'), / {2}1 match {2}/);
  await page.evaluate(() => { window.__mock.previews['/d/acta.txt'] = { title: 'acta.txt', uri: '/d/acta.txt', html: '<mark>a</mark> <mark>a</mark>', matchCount: 2 }; });
  await page.$eval('#q', (el) => { el.value = ''; });
  await page.type('#q', 'a');
  await settle(page);
  assert.match(await text(page, '#preview .pv-path'), / {2}2 matches {2}/);
  await page.close();
});

test('the settings footer keeps its buttons on one line at the default window size', async () => {
  const long = '/home/ana-maria-de-los-angeles/.local/share/Yelto/data/una/ruta/bastante/larga/para/el/indice/de/prueba';
  for (const [lang, path] of [['es', null], ['es', long], ['fr', long], ['de', long]]) {
    const page = await env.page();
    if (path) await page.evaluate((p) => { window.__mock.answers.index_path = p; }, path);
    await page.select('#lang', lang);
    await openSettings(page);
    const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, right: r.right }; };
    const foot = await page.$eval('#settings .sfoot', box);
    const buttons = await page.$$eval('#settings .sfoot .btn', (els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, right: r.right };
    }));
    assert.equal(buttons.length, 3);
    for (const b of buttons) {
      assert.equal(b.top, buttons[0].top, lang + ' ' + path);
      assert.ok(b.right <= foot.right, lang + ' ' + path);
    }
    // The buttons sit beside the texts, not on a line of their own under them.
    const texts = await page.$eval('#idxPath', box);
    assert.ok(buttons[0].top < texts.bottom, lang + ' ' + path + ': buttons at ' + buttons[0].top + ', path ends at ' + texts.bottom);
    assert.equal(await text(page, '#idxPath'), path || '/home/ana/.local/share/Yelto/data');
    await page.close();
  }
});
