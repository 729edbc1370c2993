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
