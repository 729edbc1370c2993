// Builds the page's asset folder: index.html with its style sheet and script inlined and the content-security
// policy that admits exactly them, the font, the logo and the vendor scripts.
//   node tools/build.mjs OUT_DIR
// Writes OUT_DIR/{index.html, csp.txt, fonts/manrope.woff2, kelvoran.png, vendor/*.js, vendor/NOTICE.txt}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { LIB_FILES, APP_FILES } from './sources.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
const nm = path.join(root, 'node_modules');
const out = path.resolve(process.argv[2] || path.join(root, 'dist'));
const read = (p) => fs.readFileSync(path.join(root, p), 'utf8');
const sha256 = (text) => "'sha256-" + crypto.createHash('sha256').update(text, 'utf8').digest('base64') + "'";

export function policy(scriptText, styleText) {
  return [
    "default-src 'none'",
    "script-src 'self' " + sha256(scriptText),
    "style-src 'self' " + sha256(styleText),
    // Rendered documents position their parts with style attributes; style elements stay limited to the hash.
    "style-src-attr 'unsafe-inline'",
    "img-src 'self' yelto-file: data: blob:",
    "font-src 'self' data: blob:",
    "media-src yelto-file: data: blob:",
    "frame-src yelto-file: blob:",
    "worker-src blob:",
    "connect-src 'self' yelto-file:",
    "base-uri 'self' yelto-file:",
    "form-action 'none'",
    "object-src 'none'",
  ].join('; ');
}

function copy(from, to) {
  fs.mkdirSync(path.dirname(path.join(out, to)), { recursive: true });
  fs.copyFileSync(from, path.join(out, to));
}

async function main() {
  fs.mkdirSync(path.join(out, 'vendor'), { recursive: true });
  fs.mkdirSync(path.join(out, 'fonts'), { recursive: true });

  const style = read('src/style.css');
  const script = '"use strict";\n' + [...LIB_FILES, ...APP_FILES].map(read).join('\n');
  if (script.includes('</script') || style.includes('</style')) throw new Error('an inlined file closes its element');
  const csp = policy(script, style);
  let html = read('src/index.html');
  for (const [mark, text] of [['@CSP@', csp], ['@STYLE@', style], ['@SCRIPT@', script]]) {
    if (html.split(mark).length !== 2) throw new Error('template mark ' + mark + ' must occur once');
    html = html.split(mark).join(text);
  }
  fs.writeFileSync(path.join(out, 'index.html'), html);
  fs.writeFileSync(path.join(out, 'csp.txt'), csp + '\n');

  copy(path.join(nm, '@fontsource-variable/manrope/files/manrope-latin-wght-normal.woff2'), 'fonts/manrope.woff2');
  copy(path.join(root, 'assets/kelvoran.png'), 'kelvoran.png');
  copy(path.join(nm, 'jszip/dist/jszip.min.js'), 'vendor/jszip.min.js');
  copy(path.join(nm, 'docx-preview/dist/docx-preview.min.js'), 'vendor/docx-preview.min.js');
  copy(path.join(nm, 'dompurify/dist/purify.min.js'), 'vendor/purify.min.js');
  fs.writeFileSync(path.join(out, 'vendor/xlsx-worker.js'), fs.readFileSync(path.join(nm, 'xlsx/dist/xlsx.full.min.js'), 'utf8') +
    '\n' + read('src/lib/zip.js') + '\n' + read('src/vendor-src/xlsx-worker.js'));
  await build({
    entryPoints: [path.join(root, 'src/vendor-src/pptx-adapter.js')], bundle: true, minify: true, format: 'iife',
    target: 'es2020', outfile: path.join(out, 'vendor/pptx-bundle.js'), legalComments: 'eof', logLevel: 'warning',
  });

  const notices = ['jszip', 'docx-preview', 'dompurify', 'xlsx', 'pptx-preview', 'echarts', 'lodash', 'uuid', 'tslib', 'pako',
    '@fontsource-variable/manrope'].map((p) => {
    const dir = path.join(nm, p);
    const lic = fs.readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    const ver = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
    return '== ' + p + ' ' + ver + '\n' + (lic ? fs.readFileSync(path.join(dir, lic), 'utf8') : '') + '\n';
  });
  fs.writeFileSync(path.join(out, 'vendor/NOTICE.txt'), notices.join('\n'));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main().catch((e) => { console.error(e.message || e); process.exit(1); });
}
