// What the search controls send and how the results are counted and shown: type groups, filters, the search
// request, table modes and column sets, sort changes, counters, preview kinds and the mail body.

const TYPE_GROUPS = {
  pdf: ['pdf'], docx: ['docx'], xlsx: ['xlsx', 'xlsm', 'xls'], pptx: ['pptx'], txt: ['txt'], csv: ['csv'],
  md: ['md', 'markdown'], html: ['html', 'htm'],
  image: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'tif', 'tiff'],
};

function expandTypes(keys) {
  const out = [];
  for (const k of keys) {
    for (const ext of (TYPE_GROUPS[k] || [k])) if (!out.includes(ext)) out.push(ext);
  }
  return out;
}

const COLW_DEFAULT = { name: 300, type: 80, date: 120, size: 90, folder: 260 };

const COLDEFS = {
  files: [
    { key: 'name', head: 'col.name', w: 300, val: 'title', sort: 'name', ph: 'ph.filter', filter: 'name' },
    { key: 'type', head: 'col.type', w: 80, val: 'ext', sort: 'type', ph: 'ph.type', filter: 'ext' },
    { key: 'date', head: 'col.modified', w: 120, val: 'date', sort: 'date' },
    { key: 'size', head: 'col.size', w: 90, val: 'size', sort: 'size' },
    { key: 'folder', head: 'col.folder', w: 260, val: 'folderOfUri', sort: 'folder', ph: 'ph.folder', filter: 'folder' },
  ],
  mail: [
    { key: 'subject', head: 'col.subject', w: 340, val: 'title', sort: 'name', ph: 'ph.subject', filter: 'name' },
    { key: 'from', head: 'col.from', w: 220, val: 'from', sort: 'from', ph: 'ph.from', filter: 'from' },
    { key: 'to', head: 'col.to', w: 220, val: 'to', sort: 'to', ph: 'ph.to', filter: 'to' },
    { key: 'mfolder', head: 'col.folder', w: 200, val: 'folder', sort: 'mfolder', ph: 'ph.folder', filter: 'folder' },
    { key: 'date', head: 'col.date', w: 120, val: 'date', sort: 'date' },
  ],
  attach: [
    { key: 'aname', head: 'col.aname', w: 300, val: 'title', sort: 'name', ph: 'ph.aname', filter: 'name' },
    { key: 'from', head: 'col.from', w: 200, val: 'from', sort: 'from', ph: 'ph.from', filter: 'from' },
    { key: 'correo', head: 'col.correo', w: 300, val: 'to', sort: 'to', ph: 'ph.correo', filter: 'to' },
    { key: 'mfolder', head: 'col.folder', w: 180, val: 'folder', sort: 'mfolder', ph: 'ph.folder', filter: 'folder' },
    { key: 'date', head: 'col.date', w: 120, val: 'date', sort: 'date' },
  ],
};

function tableMode(scope) {
  if (scope === 'mail' || scope === 'mailonly') return 'mail';
  if (scope === 'attachments') return 'attach';
  return 'files';
}

function isTableView(scope, viewMode) {
  return tableMode(scope) !== 'files' || viewMode === 'table';
}

// The text a column shows for a hit.
function colValue(col, hit) {
  switch (col.val) {
    case 'ext': return String(hit.ext || '').toUpperCase();
    case 'date': return fmtDate(hit.modifiedMs);
    case 'size': return fmtSize(hit.size);
    case 'folderOfUri': return folderOf(hit.uri);
    default: {
      const v = hit[col.val];
      return v === undefined || v === null ? '' : String(v);
    }
  }
}

// The Filters record sent with every search. `state`: colF (column key -> text), scope, fDate (days or ""),
// fSize ("min-max" or ""), attOn (the "with attachments" chip), now (milliseconds).
function buildFilters(state) {
  const f = { name: '', from: '', to: '', folder: '', ext: '', dateFromMs: 0, sizeMin: 0, sizeMax: 0, hasAtt: false };
  for (const col of COLDEFS[tableMode(state.scope)]) {
    if (!col.filter) continue;
    const v = String((state.colF || {})[col.key] || '').trim();
    if (v) f[col.filter] = v;
  }
  if (state.fDate) f.dateFromMs = state.now - Number(state.fDate) * 86400000;
  if (state.fSize) {
    const [lo, hi] = String(state.fSize).split('-');
    f.sizeMin = lo ? parseInt(lo, 10) || 0 : 0;
    f.sizeMax = hi ? parseInt(hi, 10) || 0 : 0;
  }
  f.hasAtt = !!state.attOn && (state.scope === 'mail' || state.scope === 'mailonly');
  return f;
}

// The most words a search looks for, the first ones (the program's kMaxQueryWords, text_rules.h): each is a clause
// of the query. Words are counted as the program cuts them: runs of letters and digits, so "ISO-8859-1" is three.
const MAX_QUERY_WORDS = 32;
const QUERY_WORD = /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]+/gu;
// The white space that ends a typed word (the program's is_unicode_whitespace).
const QUERY_SPACE = /[\t-\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]/u;

// The search text as it is sent: up to the end of the typed word that holds its MAX_QUERY_WORDS-th word, so that
// the program sees the same words, each with what follows it; `cut` when words came after that one (the program
// drops them). A pasted text of any length is read only that far.
function capQueryWords(text) {
  const s = String(text);
  const word = new RegExp(QUERY_WORD.source, 'gu');
  for (let n = 0, m; (m = word.exec(s)) !== null;) {
    if (++n < MAX_QUERY_WORDS) continue;
    const after = m.index + m[0].length;
    let end = after;
    while (end < s.length && !QUERY_SPACE.test(s[end])) end++;
    word.lastIndex = after;
    if (word.exec(s) === null) break;
    return { text: s.slice(0, end), cut: true };
  }
  return { text: s, cut: false };
}

// The status line under a list: "12 elementos", and when the search was cut, which words it looked for.
function shownStatus(tr, total, cut) {
  const shown = shownText(tr, total);
  return cut ? shown + ' · Solo se buscan las primeras ' + MAX_QUERY_WORDS + ' palabras.' : shown;
}

function buildSearchArgs(state, offset) {
  return {
    text: capQueryWords(String(state.text || '').trim()).text,
    types: expandTypes(state.activeTypes || []),
    scope: state.scope,
    searchIn: state.searchIn,
    filters: buildFilters(state),
    sort: { field: state.sortField, dir: state.sortDir },
    offset,
  };
}

// The sort after a change from the drop-down (fromHeader false) or a table header (true).
function nextSort(cur, field, fromHeader) {
  if (fromHeader && cur.field === field) return { field, dir: cur.dir === 'asc' ? 'desc' : 'asc' };
  return { field, dir: field === 'date' || field === 'size' ? 'desc' : 'asc' };
}

// "200 de 12.345 resultados · 8,4 ms", "1 resultado"; `tr` looks a key up in the current language.
function countText(tr, loaded, total, text, ms) {
  const one = Number(total) === 1;
  const noun = text ? tr(one ? 'count.result' : 'count.results') : tr(one ? 'count.doc' : 'count.docs');
  const head = loaded < total ? fmtN(loaded) + ' ' + tr('count.of') + ' ' + fmtN(total) : fmtN(total);
  let s = head + ' ' + noun;
  if (ms !== undefined && ms !== null) s += ' · ' + fmtDec1(ms) + ' ms';
  return s;
}

// What the place of the list says when a search failed: what to do, in the window's language, and whether that is
// the index's rebuild. The engine ends the text of every error of an index file whose bytes are damaged with "the
// index must be rebuilt" (however the damage was found); any other failure may pass, and is tried again.
function searchFailure(tr, error) {
  const rebuild = String(error).includes('the index must be rebuilt');
  return { text: tr(rebuild ? 'fail.damaged' : 'fail.other'), rebuild };
}

// The preview's "3 coincidencias", "1 coincidencia".
function matchesText(tr, n) {
  return countOf(Number(n) || 0, tr('pv.match'), tr('pv.matches'));
}

// The note over a preview whose text the program cut ("Vista previa de los primeros 60.000 caracteres…"), from
// the characters it shows; none for a text shown whole, or an answer that does not say a number.
function cutNoteText(tr, cutAt) {
  if (typeof cutAt !== 'number' || !Number.isInteger(cutAt) || cutAt <= 0) return '';
  return tr('pv.cut1') + fmtN(cutAt) + tr('pv.cut2');
}

function shownText(tr, total) {
  return countOf(total, tr('count.item'), tr('count.items'));
}

// "12.000 ficheros · 1 correo · 0 adjuntos": each count with its noun, in the singular for one.
function docsText(tr, counts) {
  const c = counts || {};
  const part = (n, one, many) => countOf(n, tr(one), tr(many));
  return part(c.files, 'docs.file', 'docs.files') + ' · ' + part(c.mail, 'docs.mail', 'docs.mails') + ' · ' +
    part(c.attachments, 'docs.att', 'docs.atts');
}

function docsTotal(counts) {
  const c = counts || {};
  return (Number(c.files) || 0) + (Number(c.mail) || 0) + (Number(c.attachments) || 0);
}

const PREVIEW_IMAGE_EXTS = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'avif'];
const OFFICE_EXTS = ['docx', 'xlsx', 'xlsm', 'xls', 'pptx'];

// The preview kind of a hit: mail, pdf, image, html, md, office, csv or text, with the extension it used.
function previewKind(hit, previewTitle) {
  if (hit.source === 'mail') return { kind: 'mail', ext: '' };
  const ext = String(hit.ext || '').toLowerCase() || trailingExt(previewTitle);
  let kind = 'text';
  if (ext === 'pdf') kind = 'pdf';
  else if (PREVIEW_IMAGE_EXTS.includes(ext)) kind = 'image';
  else if (ext === 'html' || ext === 'htm') kind = 'html';
  else if (ext === 'md' || ext === 'markdown') kind = 'md';
  else if (OFFICE_EXTS.includes(ext)) kind = 'office';
  else if (ext === 'csv') kind = 'csv';
  return { kind, ext };
}

// The largest file, in bytes, that each kind of preview draws; a larger one is offered to be opened instead.
// The limits keep the page's process from growing by gigabytes; how long a preview may hold the page's thread is
// not theirs to bound. No long work runs where typing can meet it: Markdown, sheets and Word documents are drawn a
// part at a time, and a heavy preview of a search's first hit waits for the typing to pause (lib/preview.js). A
// PDF is shown by the web view's own viewer (about 70 ms and 65 ms a megabyte more of the page's thread, measured
// in the program's window); HTML is laid out in its frame. A Word document is also bounded by the size of its
// parts (docxPart: the largest XML part, as its ZIP directory announces it), which is what its drawing costs, not
// the file's size, which pictures make up. A Markdown file is read whole up to its limit, so its preview shows and
// counts every match; CSV and text previews are bounded where they are read.
const PREVIEW_LIMITS = Object.freeze({
  pdf: 64 * 1048576, image: 32 * 1048576, html: 8 * 1048576, md: 8 * 1048576,
  docx: 16 * 1048576, docxPart: 8 * 1048576, pptx: 64 * 1048576, xlsx: 32 * 1048576, xls: 32 * 1048576,
});
const PREVIEW_LIMIT_OF_EXT = { htm: 'html', markdown: 'md', xlsm: 'xlsx' };

// The largest file of this extension that its preview draws (Infinity for kinds bounded where they are read).
function previewLimit(ext) {
  const e = String(ext || '').toLowerCase();
  const key = PREVIEW_IMAGE_EXTS.includes(e) ? 'image' : (PREVIEW_LIMIT_OF_EXT[e] || e);
  return Object.prototype.hasOwnProperty.call(PREVIEW_LIMITS, key) ? PREVIEW_LIMITS[key] : Infinity;
}

// True when a file of this extension and size is beyond its kind's limit; a missing size is not.
function previewTooLarge(ext, size) {
  const n = Number(size);
  return Number.isFinite(n) && n > previewLimit(ext);
}

// The bytes the largest XML part of a Word package unpacks to, as its ZIP directory announces it ([{name, size}]).
function wordLargestPart(entries) {
  let n = 0;
  for (const e of entries) if (/\.xml$/i.test(e.name) && e.size > n) n = e.size;
  return n;
}

// The body of a mail preview: the subject line and the header lines ("De:", "Para:", "Carpeta:", tested with
// every tag removed) are dropped; "(sin contenido)" when nothing remains.
function mailBodyHtml(html) {
  const lines = String(html || '').split('\n');
  let i = 1;
  while (i < lines.length && /^(De:|Para:|Carpeta:)/.test(lines[i].replace(/<[^>]*>/g, ''))) i++;
  const body = lines.slice(i).join('\n').replace(/^\s+/, '');
  return body === '' ? '(sin contenido)' : body;
}

// The icon symbol and tint of a hit.
function iconFor(hit) {
  if (hit.source === 'mail') return { sym: 'fi-mail', tint: 't-doc' };
  const ext = String(hit.ext || '').toLowerCase();
  if (TYPE_GROUPS.image.includes(ext)) return { sym: 'fi-img', tint: 't-img' };
  if (ext === 'html' || ext === 'htm') return { sym: 'fi-web', tint: 't-html' };
  if (ext === 'md' || ext === 'markdown') return { sym: 'fi-md', tint: 't-md' };
  const tint = ext === 'pdf' ? 't-pdf' : (ext === 'docx' || ext === 'doc') ? 't-doc'
    : (ext === 'xlsx' || ext === 'xlsm' || ext === 'xls') ? 't-xls' : (ext === 'pptx' || ext === 'ppt') ? 't-ppt' : 't-txt';
  return { sym: 'fi-doc', tint };
}

// A dragged column width as stored: a whole number of pixels, at least 50 (the settings keep widths as u32).
function dragWidth(startWidth, dx) {
  return Math.max(50, Math.round(startWidth + dx));
}

// The list's share of the main area while the divider is dragged, clamped to 0.15 … 0.85.
function splitFraction(pointer, boxStart, boxSize) {
  if (!(boxSize > 0)) return 0.5;
  return Math.min(0.85, Math.max(0.15, (pointer - boxStart) / boxSize));
}
