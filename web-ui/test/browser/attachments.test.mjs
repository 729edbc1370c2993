import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, calls, clearCalls, settle, sleep, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// Two chips of a mail card clicked one after the other: whichever attachment answers last, the viewer shows the
// one clicked last, and its back button brings the mail's body back.
test('the attachment chip clicked last owns the mail viewer', async () => {
  const mail = { id: 'pst:/m/a.pst#3', title: 'Reunión', ext: '', source: 'mail', modifiedMs: 1700000000000, size: 1,
    uri: '/m/a.pst', from: 'Ana', to: 'Bo', folder: 'Inbox' };
  const page = await env.page({ hits: [mail], previews: { [mail.id]: { title: 'Reunión', uri: '/m/a.pst',
    html: 'Reunión\nDe: Ana\n\nCuerpo del correo', matchCount: 0 } } });
  await page.evaluate(() => { window.__mock.answers.mail_attachments = [{ idx: 0, name: 'acta.txt' }, { idx: 1, name: 'plan.txt' }]; });
  await page.click('#results [data-i="0"]');
  await settle(page);
  await page.waitForFunction(() => document.querySelectorAll('#preview .attchip').length === 2);
  // [delay of the first chip's answer, of the second's]
  for (const delays of [[600, 0], [0, 600], [300, 300]]) {
    await clearCalls(page);
    await page.evaluate((d) => {
      window.__mock.delays.get_preview = d.slice();
      for (const i of ['0', '1']) document.querySelector('#preview .attchip[data-idx="' + i + '"]').click();
    }, delays);
    await sleep(Math.max(...delays) + 200);
    await settle(page);
    assert.deepEqual((await calls(page, 'get_preview')).map((c) => c.args.id), [mail.id + '#att:0', mail.id + '#att:1'], String(delays));
    assert.equal(await text(page, '#preview .att-title'), 'plan.txt', String(delays));
    assert.match(await text(page, '#preview .mailviewer'), /Texto de pst:\/m\/a\.pst#3#att:1\n/, String(delays));
    assert.doesNotMatch(await text(page, '#preview .mailviewer'), /#att:0/, String(delays));
    await page.click('#backToMail');
    assert.equal(await text(page, '#preview .mailbody'), 'Cuerpo del correo', String(delays));
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A mail whose attachments could not be listed (its PST file gone, damaged) does not look like a mail without
// attachments: its card says so, in the window's language, with the error and a press that takes the preview again.
test('attachments that could not be listed are told, not shown as none', async () => {
  const mail = { id: 'pst:/m/a.pst#3', title: 'Reunión', ext: '', source: 'mail', modifiedMs: 1700000000000, size: 1,
    uri: '/m/a.pst', from: 'Ana', to: 'Bo', folder: 'Inbox' };
  const cases = [['es', 'AdjuntosNo se pudieron leer los adjuntos: ', 'Reintentar'],
    ['fr', 'Pièces jointesLes pièces jointes n’ont pas pu être lues : ', 'Réessayer']];
  for (const [lang, said, again] of cases) {
    const page = await env.page({ hits: [mail], config: { language: { ui: lang, content: ['es', 'en'], default: 'es' } },
      previews: { [mail.id]: { title: 'Reunión', uri: '/m/a.pst', html: 'Reunión\nDe: Ana\n\nCuerpo del correo', matchCount: 0 } } });
    await page.evaluate(() => { window.__mock.fail.mail_attachments = 'no se pudo abrir el .pst'; });
    await page.click('#results [data-i="0"]');
    await settle(page);
    assert.equal(await page.$eval('#preview .att-failed', (el) => el.closest('.mc-row').textContent), said + 'no se pudo abrir el .pst' + again, lang);
    assert.equal(await page.$$eval('#preview .attchip', (els) => els.length), 0, lang);
    assert.equal(await text(page, '#preview .mailbody'), 'Cuerpo del correo', lang);
    await page.evaluate(() => {
      delete window.__mock.fail.mail_attachments;
      window.__mock.answers.mail_attachments = [{ idx: 0, name: 'acta.txt' }];
    });
    await page.click('#preview .att-failed .retry');
    await page.waitForFunction(() => document.querySelectorAll('#preview .attchip').length === 1);
    assert.equal(await page.$$eval('#preview .retry', (els) => els.length), 0, lang);
    assert.deepEqual(page.errors, [], lang);
    await page.close();
  }
});
