// Browser test harness: the built page served from a local server, the local-file scheme stood in by a second
// server, a third server that stands for every remote origin (it must never be asked), and headless Chromium
// driven through the DevTools protocol with the mock of the native side installed before the page's script.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { mockHost } from './mock.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const fixtures = path.resolve(here, '..', 'fixtures');
const dist = path.resolve(process.env.KEL_WEBUI_DIST || path.join(here, '..', '..', 'dist'));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.png': 'image/png', '.woff2': 'font/woff2',
  '.pdf': 'application/pdf', '.avif': 'image/avif', '.tif': 'image/tiff', '.csv': 'text/csv', '.md': 'text/plain; charset=utf-8',
  '.txt': 'text/plain' };

function listen(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}
const origin = (s) => 'http://127.0.0.1:' + s.address().port;

function sendFile(res, file, headers = {}) {
  if (!fs.existsSync(file) || !fs.statSync(file).isFile()) { res.writeHead(404, headers); res.end(); return; }
  const body = fs.readFileSync(file);
  res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'content-length': body.length, ...headers });
  res.end(body);
}

// The policy the local-file scheme sends with a document from the user's files (yelto-app's file_scheme.cc),
// with this server's origin in place of the scheme.
const localDocumentPolicy = (fileOrigin) => ("sandbox; default-src 'none'; img-src yelto-file: data: blob:; " +
  "style-src 'unsafe-inline' yelto-file:; font-src yelto-file: data:").replace(/yelto-file:/g, fileOrigin);

export async function startEnv() {
  const remoteHits = [];
  const remote = await listen((req, res) => { remoteHits.push(req.url); res.writeHead(200, { 'content-type': 'image/png' }); res.end(); });
  let fileOrigin = '';
  let appOrigin = '';
  // Files whose answer is held back (path -> ms), as a slow disk would.
  const fileDelays = {};
  const files = await listen((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // As the local-file scheme, every answer lets the page's origin read it.
    const allow = { 'access-control-allow-origin': appOrigin, 'access-control-expose-headers': 'content-length' };
    if (!p.startsWith(fixtures + '/')) { res.writeHead(403, allow); res.end(); return; }
    const send = () => sendFile(res, p, /\.(html?|svg)$/.test(p) ? { ...allow, 'content-security-policy': localDocumentPolicy(fileOrigin) } : allow);
    if (fileDelays[p]) setTimeout(send, fileDelays[p]); else send();
  });
  fileOrigin = origin(files);
  const appHits = [];
  const app = await listen((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    appHits.push(p);
    if (p.startsWith('/__fixtures/')) {
      const f = path.join(fixtures, p.slice('/__fixtures/'.length));
      if (f.startsWith(fixtures + '/')) sendFile(res, f); else { res.writeHead(403); res.end(); }
      return;
    }
    const file = path.join(dist, p === '/' ? 'index.html' : p);
    if (!file.startsWith(dist)) { res.writeHead(403); res.end(); return; }
    if (p === '/' || p === '/index.html') {
      // The page's policy names the local-file scheme; here that scheme is the file server's origin.
      const html = fs.readFileSync(file, 'utf8').replace(/yelto-file:/g, fileOrigin);
      res.writeHead(200, { 'content-type': TYPES['.html'] });
      res.end(html);
      return;
    }
    sendFile(res, file);
  });
  appOrigin = origin(app);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-webui-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.KEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1500,980'],
  });
  const env = {
    appOrigin: origin(app), fileOrigin, remoteOrigin: origin(remote), remoteHits, appHits, browser, fileDelays,
    async page(config = {}) {
      const page = await browser.newPage();
      await page.setViewport({ width: 1500, height: 980 });
      page.errors = [];
      page.csp = [];
      page.on('pageerror', (e) => page.errors.push(e.stack || String(e)));
      page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) page.csp.push(m.text()); });
      page.on('dialog', (d) => d.dismiss());
      page.blocked = [];
      if (config.block) {
        // Requests for these paths fail, as an asset that cannot be loaded.
        await page.setRequestInterception(true);
        page.on('request', (r) => {
          if (config.block.some((b) => r.url().endsWith(b))) { page.blocked.push(r.url()); r.abort(); } else r.continue();
        });
      }
      await page.evaluateOnNewDocument(mockHost, { fileOrigin, fixtures, ...config });
      await page.goto(env.appOrigin + '/index.html');
      await page.waitForFunction(() => window.__mock && window.__mock.calls.some((c) => c.cmd === 'search'));
      // A page whose start holds an answer back (config.unsettled) is handed over as soon as it searched.
      if (!config.unsettled) await settle(page);
      return page;
    },
    async close() {
      await browser.close();
      for (const s of [app, files, remote]) s.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
  return env;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until no command is pending, no preview is waiting for its frame or its answers, and no command has been
// called for two quiet intervals (longer than the page's 100 and 160 ms timers).
export async function settle(page, quiet = 150) {
  let last = -1;
  let still = 0;
  for (let i = 0; i < 300; i++) {
    const [n, pending] = await page.evaluate(() => [window.__mock.calls.length, window.__mock.pending + (typeof pvPending === 'number' ? pvPending : 0)]);
    still = n === last && pending === 0 ? still + 1 : 0;
    if (still >= 2) return;
    last = n;
    await sleep(quiet);
  }
}

export const calls = (page, cmd) => page.evaluate((c) => window.__mock.calls.filter((x) => !c || x.cmd === c), cmd);
export const lastCall = async (page, cmd) => (await calls(page, cmd)).at(-1);
export const clearCalls = (page) => page.evaluate(() => { window.__mock.calls.length = 0; });
export const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
