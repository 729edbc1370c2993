// Page frame: the shell interface, text lookup and language, theme, the settings copy and its save, the status
// line, sanitising of outside markup, and the guards that keep the page from navigating away.

const host = window.yeltoHost;
const invoke = host.invoke.bind(host);

let lang = 'es';
let cfg = null;
let cfgReady = false;
// The readings of the whole settings record (get_config) that write the page's copy. A command that stores a
// member behind the copy (invokeStoring) makes every reading asked before it, or while it is on its way, older than
// what it stored: some store on a thread of their own, after a look-up (a folder being added), at any time until
// they answer.
const cfgReads = answerSlot();
// Those commands on their way, each as a promise settled once it is answered.
const storesOnWay = new Set();
let cfgTimer = null;
let cfgSaving = Promise.resolve();

function $(id) { return document.getElementById(id); }

// Calls a command that stores members of the settings record itself (a file type, a folder, the hotkey, Outlook).
function invokeStoring(cmd, args) {
  cfgReads.drop();
  const sent = invoke(cmd, args);
  const answered = sent.then(() => {}, () => {}).then(() => {
    storesOnWay.delete(answered);
    cfgReads.drop();
  });
  storesOnWay.add(answered);
  return sent;
}
function t(key) { return tr(lang, key); }
function errText(e) { return e && e.message !== undefined ? e.message : String(e); }

// The status line: the page's own words, and names from outside (a path, a title, an error's text) given as
// outside(text), each set in an isolating element of its own so that it cannot reorder the words around it.
// The line is one line whatever it holds (many names, a long path): what does not fit ends in an ellipsis, and
// the whole text is its title.
function outside(text) { return { outside: String(text === undefined || text === null ? '' : text) }; }
function setStatus(...parts) {
  const line = $('status');
  line.replaceChildren(...parts.map((p) => {
    if (!p || typeof p !== 'object') return String(p);
    const el = document.createElement('bdi');
    el.textContent = p.outside;
    return el;
  }));
  line.title = line.textContent;
}

// A request's failure on the status line, after the fixed words `prefix`. Requests that go on while they are
// answered (an opening, a folder being added) are answered in any order: the failure of an older one that comes
// after a newer one began names what it was of (`name`), since the line tells of the newer one by then.
function failedStatus(current, prefix, name, e) {
  if (current()) setStatus(prefix, outside(errText(e)));
  else setStatus(prefix, outside(name), ' (', outside(errText(e)), ')');
}

// Fills `el` with what a part of the page says when its answer failed (`key`: what could not be read, in the
// window's language), the error as the program gave it, and the press that asks again (`retry`), and answers it.
// It stands in place of what an earlier answer showed there. A change of language writes its words again
// (retellFailures).
function failedNote(el, key, error, retry) {
  const what = document.createElement('span');
  what.className = 'what';
  const why = document.createElement('bdi');
  why.className = 'why';
  why.textContent = error;
  const again = document.createElement('button');
  again.className = 'btn retry';
  again.dataset.a = 'retry';
  again.dataset.f = 'retry';
  again.addEventListener('click', retry);
  el.classList.add('failed');
  el.dataset.k = key;
  el.replaceChildren(what, why, again);
  retellFailure(el);
  return el;
}

function retellFailure(el) {
  el.querySelector('.what').textContent = t(el.dataset.k);
  el.querySelector('.retry').textContent = t('list.retry');
}

function retellFailures() {
  for (const el of document.querySelectorAll('.failed[data-k]')) retellFailure(el);
}

function noteEl() {
  const el = document.createElement('div');
  el.className = 'note';
  return el;
}

// A file's bytes for a preview, read through the local-file scheme: they reach the page as bytes, where the
// read_file_bytes command's answer brings them as Base64 text that the page's thread must take in and decode
// (hundreds of milliseconds for a workbook of a few megabytes, with typing and frames held meanwhile). A file
// above `limit` is not read past it: the error then carries its size (as announced, or as far as it was read)
// as `tooLarge`. Where the scheme does not answer with the whole file, the command reads it, and its refusal is
// the error.
// The length a local-file answer announces, or null when it does not say.
function announcedLength(res) {
  const text = res.headers.get('content-length');
  const n = text === null || text === '' ? NaN : Number(text);
  return Number.isFinite(n) ? n : null;
}

async function readFileBytes(path, limit = Infinity, signal = undefined) {
  const tooLarge = (size) => Object.assign(new Error(t('pv.toolarge')), { tooLarge: size });
  // An aborted read ends there: it is not taken again by the command.
  const stopped = () => { if (signal && signal.aborted) throw new Error('lectura cancelada'); };
  let res = null;
  try { res = await fetch(host.fileUrl(path), { cache: 'no-store', signal }); } catch (e) { res = null; }
  stopped();
  if (res && res.ok && res.body) {
    const announced = announcedLength(res);
    if (announced !== null && announced > limit) {
      res.body.cancel().catch(() => {});
      throw tooLarge(announced);
    }
    const reader = res.body.getReader();
    const parts = [];
    let size = 0;
    let whole = false;
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) { whole = true; break; }
        size += value.length;
        if (size > limit) break;
        parts.push(value);
      }
    } catch (e) {
      // A read that fails on the way is taken again by the command.
    }
    if (!whole) reader.cancel().catch(() => {});
    stopped();
    if (size > limit) throw tooLarge(size);
    if (whole) {
      if (parts.length === 1) return parts[0];
      const bytes = new Uint8Array(size);
      let at = 0;
      for (const p of parts) { bytes.set(p, at); at += p.length; }
      return bytes;
    }
  } else if (res && res.body) {
    res.body.cancel().catch(() => {});
  }
  const bytes = await invoke('read_file_bytes', { path });
  if (bytes.length > limit) throw tooLarge(bytes.length);
  return bytes;
}

// A file's size as the local-file scheme announces it, without reading the file; null when it does not say.
async function announcedSize(path) {
  try {
    const res = await fetch(host.fileUrl(path), { cache: 'no-store' });
    if (res.body) res.body.cancel().catch(() => {});
    return res.ok ? announcedLength(res) : null;
  } catch (e) {
    return null;
  }
}

// An icon by reference to a symbol of the sprite.
function icon(sym, cls) {
  return '<svg class="' + (cls || 'ico') + '"><use href="#' + sym + '"/></svg>';
}

// The kind icon of a hit, drawn in its tint through a mask made once from the sprite's symbol: a list of 200
// rows then holds 200 plain elements instead of 200 copies of the symbol's drawing.
const FILE_ICON_SYMBOLS = ['fi-doc', 'fi-mail', 'fi-img', 'fi-web', 'fi-md'];
function hitIcon(hit) {
  const ic = iconFor(hit);
  return '<i class="ficon ' + ic.sym + ' ' + ic.tint + '"></i>';
}

function installIconMasks() {
  for (const sym of FILE_ICON_SYMBOLS) {
    const el = document.getElementById(sym);
    if (!el) continue;
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="' + el.getAttribute('viewBox') + '" fill="none" stroke="#000" ' +
      'stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' + el.innerHTML + '</svg>';
    document.documentElement.style.setProperty('--' + sym, 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")');
  }
}

// Runs fn once the next frame has been drawn (a task queued from the frame's animation callback runs after its
// layout and paint); without frames (a hidden window) it runs after 250 ms all the same.
function afterFrame(fn) {
  let done = false;
  const run = () => { if (!done) { done = true; fn(); } };
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, 250);
}

function applyLang(code) {
  lang = Object.prototype.hasOwnProperty.call(I18N, code) ? code : 'es';
  document.documentElement.lang = lang;
  const dict = I18N[lang];
  const has = (k) => Object.prototype.hasOwnProperty.call(dict, k);
  for (const el of document.querySelectorAll('[data-i18n]')) if (has(el.dataset.i18n)) el.textContent = dict[el.dataset.i18n];
  for (const el of document.querySelectorAll('[data-i18n-ph]')) if (has(el.dataset.i18nPh)) el.placeholder = dict[el.dataset.i18nPh];
  for (const el of document.querySelectorAll('[data-i18n-title]')) if (has(el.dataset.i18nTitle)) el.title = dict[el.dataset.i18nTitle];
}

function applyTheme(value) {
  document.body.classList.remove('theme-light', 'theme-dark');
  if (value === 'light') document.body.classList.add('theme-light');
  else if (value === 'dark') document.body.classList.add('theme-dark');
}

// Schedules one save of the page's members of the settings 400 ms after the last change. Each save reads the
// stored record first and writes it back with only the page's own members replaced, so a save never undoes what
// a command changed natively (a folder switched off, the Outlook settings and cursor, the hotkey).
function saveCfg() {
  if (!cfgReady || !cfg) return;
  if (cfgTimer) clearTimeout(cfgTimer);
  cfgTimer = setTimeout(() => {
    cfgTimer = null;
    cfgSaving = cfgSaving.then(flushCfg);
  }, 400);
}

// A command that stores a member while the record is on its way (a file type switched off just then) makes that
// reading older than the record: it is read again, so the save does not put the older member back; overtaken every
// time, the save is made later. A reading waits for the storing commands on their way: one that stores on a thread
// of its own could store after the reading and before the save, which would put the record back without it. The
// jobs (the Outlook cursor) can still store between the reading and the save.
const CFG_READ_TRIES = 5;

async function flushCfg() {
  try {
    for (let tries = 0; tries < CFG_READ_TRIES; tries++) {
      while (storesOnWay.size) await Promise.all(storesOnWay);
      const current = cfgReads.ask();
      const fresh = await invoke('get_config', {});
      if (!current()) continue;
      const merged = mergeOwned(fresh, cfg);
      await invoke('set_config', { config: merged });
      if (current()) cfg = mergeOwned(merged, cfg);
      return;
    }
    saveCfg();
  } catch (e) {
    setStatus('No se pudo guardar prefs: ', outside(errText(e)));
  }
}

// Outside markup. Snippets and text previews carry only the mark elements the native side adds; rendered
// documents keep their structure but lose scripts, handlers and every address outside this machine.
let localFilePrefix = '';
const MARK_ONLY = { ALLOWED_TAGS: ['mark'], ALLOWED_ATTR: [] };
const RICH = {
  ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|blob|yelto-file):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
  ADD_DATA_URI_TAGS: ['img', 'image'],
  FORBID_TAGS: ['base', 'link', 'meta', 'form', 'iframe', 'frame', 'object', 'embed'],
};
const URL_ATTRS = ['src', 'srcset', 'poster', 'background', 'xlink:href', 'data'];

function isLocalUrl(u) {
  const s = String(u || '').trim();
  return s === '' || s.startsWith('#') || s.startsWith('data:') || s.startsWith('blob:') ||
    (localFilePrefix !== '' && s.startsWith(localFilePrefix));
}

function installSanitizer() {
  localFilePrefix = host.fileUrl('/');
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (!node.getAttribute) return;
    for (const a of URL_ATTRS) if (node.hasAttribute(a) && !isLocalUrl(node.getAttribute(a))) node.removeAttribute(a);
    if (node.tagName !== 'A' && node.hasAttribute('href') && !isLocalUrl(node.getAttribute('href'))) node.removeAttribute('href');
    if (node.hasAttribute('style') && /url\s*\(/i.test(node.getAttribute('style'))) {
      const style = node.getAttribute('style');
      if ([...style.matchAll(/url\s*\(\s*['"]?([^'")]*)/gi)].some((m) => !isLocalUrl(m[1]))) node.removeAttribute('style');
    }
  });
}

function cleanMarks(html) { const s = String(html || ''); return onlyMarks(s) ? s : DOMPurify.sanitize(s, MARK_ONLY); }
function cleanRich(html) { return DOMPurify.sanitize(String(html || ''), RICH); }
function cleanInPlace(el) { DOMPurify.sanitize(el, Object.assign({ IN_PLACE: true }, RICH)); }

// The page never leaves itself: links in previews and rendered documents do not navigate, nothing opens a new
// window, and a file dropped on the window is not opened in place of the page.
function installGuards() {
  const stopLink = (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (a && !a.getAttribute('href').startsWith('#')) e.preventDefault();
  };
  document.addEventListener('click', stopLink, true);
  document.addEventListener('auxclick', stopLink, true);
  document.addEventListener('submit', (e) => e.preventDefault(), true);
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  window.open = () => null;
}

// Asks for consent; "no" whenever no dialog could be shown, so nothing is removed or rebuilt without it.
async function confirmAsk(message) {
  try {
    return (await host.confirm(message, { title: 'Yelto', kind: 'warning' })) === true;
  } catch (e) {
    return false;
  }
}
