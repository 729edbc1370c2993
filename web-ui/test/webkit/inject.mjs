// Writes the script that the WebKitGTK check injects at document start: the test mock of the native side (with
// the local-file scheme as the shell serves it) and a collector of errors and policy violations.
//   node inject.mjs OUT.js
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { mockHost } from '../browser/mock.mjs';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const hit = (n) => ({ id: fixtures + '/' + n, title: n, score: 0, ext: n.split('.').pop(), source: 'file', modifiedMs: 1700000000000,
  size: 1000, uri: fixtures + '/' + n, snippet: 'texto <mark>balance</mark>', from: '', to: '', folder: '' });
const config = { fileOrigin: 'yelto-file://localhost', fixtures,
  hits: ['informe.docx', 'ventas.xlsx', 'client.html', 'presentacion.pptx', 'zstd-examples.md', 'icon.png', 'debian.csv'].map(hit) };
const collector = "window.__errs=[];window.__csp=[];addEventListener('error',(e)=>__errs.push(String(e.message)));" +
  "addEventListener('unhandledrejection',(e)=>__errs.push('rejected: '+String(e.reason)));" +
  "document.addEventListener('securitypolicyviolation',(e)=>__csp.push(e.effectiveDirective+' '+e.blockedURI));";
fs.writeFileSync(process.argv[2], collector + '(' + mockHost.toString() + ')(' + JSON.stringify(config) + ');');
