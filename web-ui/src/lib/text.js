// Text helpers of the page: escaping, number, size and date formats, path parts, character folding and the
// document-key splits. Pure functions: node:test loads this file as it is, and the build inlines it into the page.

function esc(s) {
  if (s === undefined || s === null) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function escAttr(s) {
  return esc(s).replace(/"/g, '&quot;');
}

// A name from outside (a path, a title, an error's text) set into the page's own words, as markup: isolated from
// the text around it, so right-to-left characters or marks in it cannot reorder the words after it.
function bdiHtml(s) {
  return '<bdi>' + esc(s) + '</bdi>';
}

// The page's one number format: every number it shows is written in the Spanish (Spain) format, whatever the
// language: 1234 stays ungrouped, 12345 is "12.345", and a decimal is "1,5".
const NUM_ES = new Intl.NumberFormat('es-ES');
const NUM_ES_1 = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// A count; a missing value counts as 0.
function fmtN(n) {
  const v = Number(n);
  return NUM_ES.format(Number.isFinite(v) ? v : 0);
}

// A number with one decimal ("8,4"); a missing value counts as 0.
function fmtDec1(n) {
  const v = Number(n);
  return NUM_ES_1.format(Number.isFinite(v) ? v : 0);
}

// A count and its noun, in the singular for exactly one: "1 correo", "12.345 correos".
function countOf(n, one, many) {
  return fmtN(n) + ' ' + (Number(n) === 1 ? one : many);
}

function fmtSize(bytes) {
  if (bytes === undefined || bytes === null) return '';
  let v = Number(bytes);
  if (!Number.isFinite(v) || v <= 0) return '';
  const units = ['B', 'KB', 'MB', 'GB'];
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (v < 10 && u > 0 ? fmtDec1(v) : fmtN(Math.round(v))) + ' ' + units[u];
}

// The date alone in the webview's default locale; empty for a missing time or a time that cannot be formatted.
// One formatter per locale (making one per call costs more than painting the row).
const DATE_FORMATS = new Map();
function fmtDate(ms, locale) {
  if (!ms) return '';
  try {
    const d = new Date(Number(ms));
    if (Number.isNaN(d.getTime())) return '';
    const key = locale || '';
    let f = DATE_FORMATS.get(key);
    if (!f) { f = new Intl.DateTimeFormat(locale); DATE_FORMATS.set(key, f); }
    return f.format(d);
  } catch (e) {
    return '';
  }
}

// True when markup holds nothing but text, character references and mark elements without attributes: such
// markup cannot do anything else, and needs no sanitiser pass (snippets and text previews come this way). One
// pass removes the mark tags where they stand, then no other angle bracket may remain; linear in the text (a
// pattern over every character costs more than painting the row).
function onlyMarks(html) {
  return !/[<>]/.test(String(html).replace(/<\/?mark>/g, ''));
}

// Only "/" separates folders in this system's paths; "\\" is a character of a name.
function folderOf(uri) {
  const s = uri ? String(uri) : '';
  const i = s.lastIndexOf('/');
  return i < 0 ? '' : s.slice(0, i);
}

function folderName(path) {
  const s = String(path || '');
  const i = s.lastIndexOf('/');
  const tail = i < 0 ? s : s.slice(i + 1);
  return tail === '' ? s : tail;
}

// One folded unit per character (code point): the first UTF-16 unit of its canonical decomposition, lower-cased.
// "Á" gives "a", "ß" stays "ß"; a character outside the BMP gives its first surrogate.
function foldChars(s) {
  const out = [];
  for (const ch of String(s)) out.push(foldChar(ch));
  return out;
}

const FOLD_CACHE = new Map();
function foldChar(ch) {
  const c = ch.charCodeAt(0);
  if (c < 128) return c >= 65 && c <= 90 ? String.fromCharCode(c + 32) : ch;
  let f = FOLD_CACHE.get(ch);
  if (f === undefined) {
    f = ch.normalize('NFD').charAt(0).toLowerCase().charAt(0);
    if (FOLD_CACHE.size < 4096) FOLD_CACHE.set(ch, f);
  }
  return f;
}

// The folded text of s as one string, with one unit per character; ASCII text is only lower-cased.
function foldString(s) {
  const str = String(s);
  return str.replace(/[A-Z]+|[^\x00-\x7f]/gu, (m) => (m.charCodeAt(0) < 128 ? m.toLowerCase() : foldChar(m)));
}

// Document keys are split at the last "#att:", so paths that hold "#att:" themselves still work.
function splitAttachmentId(id) {
  const s = String(id);
  const i = s.lastIndexOf('#att:');
  if (i < 0) return null;
  return { owner: s.slice(0, i), index: s.slice(i + 5) };
}

function parentMailId(id) {
  const parts = splitAttachmentId(id);
  return parts ? parts.owner : String(id);
}

// The run of ASCII letters and digits after the last "." at the very end of a name, lower-cased, or "".
function trailingExt(name) {
  const m = /\.([A-Za-z0-9]+)$/.exec(String(name || ''));
  return m ? m[1].toLowerCase() : '';
}
