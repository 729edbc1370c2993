// Answers that come back in another order than their requests, as the program's threads answer them: every part of
// the page that an answer writes (the footer's counts, the settings panel's count, lists, fields and Outlook state,
// the status line, the settings copy) shows the answer of the newest request made for it, never an older one.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEnv, settle, text } from './harness.mjs';

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const mock = (page, fn, ...args) => page.evaluate(fn, ...args);
// The next `n` answers of `cmd` are held back until released.
const hold = (page, cmd, n = 1) => mock(page, (c, k) => { window.__mock.delays[c] = Array(k).fill('hold'); }, cmd, n);
const heldNow = (page, cmd, n) => page.waitForFunction((c, k) => (window.__mock.held[c] || []).length === k, {}, cmd, n);
// Lets the newest answer held go first, then the oldest: each time the page must show what the newest request got.
const releaseNewest = (page, cmd) => mock(page, (c) => window.__mock.release(c, -1), cmd);
const releaseOldest = (page, cmd) => mock(page, (c) => window.__mock.release(c, 0), cmd);
const emit = (page, name, payload) => mock(page, (n, p) => window.__mock.emit(n, p), name, payload);
const visible = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).display !== 'none');
const waitText = (page, sel, want) => page.waitForFunction((s, w) => document.querySelector(s).textContent === w, {}, sel, want);

// What each request of the counts gets: counts, or a failure (as over damaged index files).
const answer = (page, a) => mock(page, (x) => {
  if (x.fail) window.__mock.fail.index_counts = x.fail; else delete window.__mock.fail.index_counts;
  if (x.counts) window.__mock.counts = x.counts;
}, a);
const ask = (page, how) => (how === 'lang' ? page.select('#lang', 'en') : emit(page, 'docs:changed', { count: 1 }));

test('the footer shows the counts of the newest request, whatever order the answers come in', async () => {
  const failed = { fail: 'Data corrupted: its bytes do not match its checksum; the index must be rebuilt.' };
  const cases = [
    // An older failure does not take good counts (nor the welcome of an empty index) away.
    { name: 'older failure', first: failed, second: { counts: { files: 0, mail: 0, attachments: 0 } }, how: 'docs',
      docs: '0 ficheros · 0 correos · 0 adjuntos', welcome: true },
    // An older answer does not bring earlier counts back after a newer failure (here of a change of language).
    { name: 'older counts after a failure', first: { counts: { files: 5, mail: 1, attachments: 0 } }, second: failed, how: 'lang',
      docs: 'The documents could not be counted', welcome: false },
    { name: 'older counts', first: { counts: { files: 5, mail: 1, attachments: 0 } }, second: { counts: { files: 7, mail: 2, attachments: 1 } },
      how: 'docs', docs: '7 ficheros · 2 correos · 1 adjunto', welcome: false },
  ];
  for (const c of cases) {
    const page = await env.page();
    await hold(page, 'index_counts', 2);
    await answer(page, c.first);
    await ask(page, 'docs');
    await heldNow(page, 'index_counts', 1);
    await answer(page, c.second);
    await ask(page, c.how);
    await heldNow(page, 'index_counts', 2);
    await releaseNewest(page, 'index_counts');
    await waitText(page, '#docs', c.docs);
    await releaseOldest(page, 'index_counts');
    await settle(page);
    assert.equal(await text(page, '#docs'), c.docs, c.name);
    assert.equal(await visible(page, '#welcome'), c.welcome, c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  }
});
