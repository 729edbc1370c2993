// Office previews: the libraries loaded on first need, Word through docx-preview, presentations through the
// pptx bundle, workbooks parsed in a worker (the spreadsheet parser never runs in the page itself).

const _scriptCache = {};

function loadScript(src) {
  if (_scriptCache[src]) return _scriptCache[src];
  _scriptCache[src] = new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error('no carga ' + src));
    document.head.appendChild(s);
  });
  return _scriptCache[src];
}

function ensureDocx() {
  return loadScript('vendor/jszip.min.js').then(() => loadScript('vendor/docx-preview.min.js'));
}
function ensurePptx() { return loadScript('vendor/pptx-bundle.js'); }

// The workbook worker's code, fetched once from the page's own origin and started from a blob: address.
function ensureXlsx() {
  const src = 'vendor/xlsx-worker.js';
  if (_scriptCache[src]) return _scriptCache[src];
  _scriptCache[src] = fetch(src).then((r) => {
    if (!r.ok) throw new Error('no carga ' + src);
    return r.text();
  }, () => { throw new Error('no carga ' + src); }).then((code) => URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
  return _scriptCache[src];
}

// Marks inside a Word document's own shadow tree (the page's rule for marks does not reach in there).
const DOCX_MARK_CSS = 'mark { background: #ffe69a; color: #7a5a00; border-radius: 3px; padding: 0 2px; font-weight: 500; }';

// Renders one Office file into host_. `current` tells whether the preview that asked is still the one shown: every
// step after a wait checks it, so a preview replaced meanwhile stops where it is instead of drawing unseen.
async function renderOfficeInto(host_, ext, path, current = () => host_.isConnected) {
  host_.innerHTML = '<div class="empty">Renderizando…</div>';
  try {
    let bytes;
    try {
      bytes = await readFileBytes(path, previewLimit(ext));
    } catch (e) {
      if (!e || e.tooLarge === undefined) throw e;
      if (current()) host_.innerHTML = tooLargeNote(e.tooLarge);
      return;
    }
    if (!current()) return;
    const query = queryText();
    if (ext === 'docx') await renderDocx(host_, bytes, query, current);
    else if (ext === 'xlsx' || ext === 'xlsm' || ext === 'xls') {
      let url;
      try { url = await ensureXlsx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
      if (current()) await renderSheet(host_, bytes, query, url, current);
    } else if (ext === 'pptx') {
      try { await ensurePptx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
      if (!current()) return;
      host_.replaceChildren();
      // Each slide is marked as it is drawn; only the first mark drawn by the time the call returns is scrolled
      // to. Scrolling to every newly drawn slide's mark would draw the next ones and run down the deck.
      await PptxViewer.open(bytes, host_, {
        zipLimits: PPTX_ZIP_LIMITS,
        listOptions: { windowed: true },
        beforeAttach: cleanInPlace,
        afterAttach: (el) => highlightIn(el, query, false),
      });
      const first = host_.querySelector('mark');
      if (first && current()) first.scrollIntoView({ block: 'center' });
    }
  } catch (e) {
    if (current()) host_.innerHTML = '<div class="empty">No se pudo renderizar: ' + esc(errText(e)) + '</div>';
  }
}

// A Word document is drawn into a shadow tree of its own with its style rules adopted there: whatever its styles
// say, they apply to the document alone and never restyle the page (nor the next document).
async function renderDocx(host_, bytes, query, current) {
  const entries = checkZipLimits(bytes, OFFICE_ZIP_LIMITS, 'el documento');
  if (wordLargestPart(entries) > PREVIEW_LIMITS.docxPart) {
    host_.innerHTML = tooLargeNote(bytes.length);
    return;
  }
  try { await ensureDocx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
  if (!current()) return;
  // The limits above are what the directory announces; the library inflates each part whole whatever it says.
  await checkInflatedSizes(await JSZip.loadAsync(bytes, { checkCRC32: false }), 'el documento');
  if (!current()) return;
  const stage = document.createElement('div');
  const styles = document.createElement('div');
  await docx.renderAsync(bytes, stage, styles, { className: 'docxv', inWrapper: true, ignoreWidth: false });
  if (!current()) return;
  cleanInPlace(stage);
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(DOCX_MARK_CSS + '\n' + [...styles.querySelectorAll('style')].map((el) => el.textContent).join('\n'));
  const view = document.createElement('div');
  view.className = 'docx-view';
  const root = view.attachShadow({ mode: 'open' });
  root.adoptedStyleSheets = [sheet];
  root.append(...stage.childNodes);
  host_.replaceChildren(view);
  highlightIn(root, query);
}

let sheetWorker = null;

// The workbook worker with its requests under way. Each request carries a number that its answer repeats, so an
// answer settles its own request however many are waiting (two quick tab clicks); a request without an answer
// after the limit stops the worker and fails every request still waiting.
function startSheetWorker(url) {
  const w = { worker: new Worker(url), pending: new Map(), next: 0 };
  const failAll = (err) => {
    for (const p of w.pending.values()) { clearTimeout(p.timer); p.reject(err); }
    w.pending.clear();
  };
  w.worker.onmessage = (ev) => {
    const data = ev.data || {};
    const p = w.pending.get(data.id);
    if (!p) return;
    w.pending.delete(data.id);
    clearTimeout(p.timer);
    if (data.error !== undefined) p.reject(new Error(data.error));
    else p.resolve(data);
  };
  w.worker.onerror = (ev) => { ev.preventDefault(); failAll(new Error(ev.message || 'error del libro')); };
  w.stop = () => { w.worker.terminate(); failAll(new Error('libro cerrado')); };
  w.call = (msg, transfer) => new Promise((resolve, reject) => {
    const id = ++w.next;
    const timer = setTimeout(() => { w.worker.terminate(); failAll(new Error('tiempo agotado leyendo el libro')); }, 60000);
    w.pending.set(id, { resolve, reject, timer });
    w.worker.postMessage(Object.assign({ id }, msg), transfer || []);
  });
  return w;
}

// The workbook: a tab per sheet and the shown sheet's first rows as text, with a button for the next rows. The
// worker reads the workbook; the page only draws the rows it is given, a part per frame (`drawSheetRows`).
async function renderSheet(host_, bytes, query, workerUrl, current) {
  if (sheetWorker) sheetWorker.stop();
  const book = sheetWorker = startSheetWorker(workerUrl);
  const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const first = await book.call({ op: 'open', bytes: buf, limits: SHEET_LIMITS, zipLimits: OFFICE_ZIP_LIMITS }, [buf]);
  if (!current()) {
    book.stop();
    return;
  }
  const names = first.names;
  host_.innerHTML = '<div class="xls-tabs">' + names.map((n, i) => '<button class="xls-tab' + (i === 0 ? ' on' : '') +
    '" data-s="' + escAttr(n) + '">' + esc(n) + '</button>').join('') + '</div><div class="xls-sheet"></div>';
  const sheet = host_.querySelector('.xls-sheet');
  // The page of rows being drawn; a newer one (another tab's first rows) stops it at its next part.
  let drawing = 0;
  // Draws a page of rows: the first replaces the sheet's table, later ones are added under it. The button for
  // the next rows comes with the last part. A first page goes to its first mark as soon as that is drawn.
  const draw = (name, page, from, toMark) => {
    const my = ++drawing;
    if (from === 0) sheet.innerHTML = '<table><tbody></tbody></table>';
    drawSheetRows(sheet.querySelector('tbody'), page.rows, query, toMark, () => my === drawing && current() && sheet.isConnected, () => {
      if (!page.more) return;
      const more = moreRowsButton(sheet);
      more.querySelector('button').addEventListener('click', async () => {
        more.querySelector('button').disabled = true;
        let next = null;
        // The request counts as preview work under way, so a search that starts meanwhile and fails shows the
        // preview again instead of leaving these rows half drawn.
        pvPending++;
        try { next = await book.call({ op: 'rows', name, from: from + page.rows.length }); } catch (e) { next = null; } finally { pvPending--; }
        // Another tab was chosen meanwhile: its own rows are shown.
        if (!more.isConnected) return;
        more.remove();
        if (next) draw(name, next, from + page.rows.length, false);
        else sheet.insertAdjacentHTML('beforeend', '<div class="empty">No se pudo renderizar: libro cerrado</div>');
      });
    });
  };
  draw(names[0], first, 0, true);
  for (const tab of host_.querySelectorAll('.xls-tab')) {
    tab.addEventListener('click', async () => {
      for (const other of host_.querySelectorAll('.xls-tab')) other.classList.toggle('on', other === tab);
      let r = null;
      let failure = null;
      pvPending++;
      try { r = await book.call({ op: 'rows', name: tab.dataset.s, from: 0 }); } catch (e) { failure = e; } finally { pvPending--; }
      // A later click has moved on to another tab: its own answer draws the sheet.
      if (!tab.classList.contains('on')) return;
      if (failure) {
        drawing++;
        sheet.innerHTML = '<div class="empty">No se pudo renderizar: ' + esc(errText(failure)) + '</div>';
        return;
      }
      draw(tab.dataset.s, r, 0, true);
    });
  }
}

// Adds rows of cell texts to a sheet's table body, a part of about SHEET_PART_CELLS cells at once and each next
// part after a frame: the web view lays a table's new rows out in the frame that follows, and a page of 200 rows
// of a wide sheet laid out in one frame held the page's thread for half a second. `done` runs after the
// last part. With `toMark`, the view goes to the first mark once it is drawn, and again after each later part
// (rows drawn under it may let it come to the middle), ending where one scroll after the whole page would,
// unless the user moves the view meanwhile (a wheel turn, a click or a key in the pane): it then stays theirs.
// Each part also has the web view lay the rows drawn before it out again (about 2 µs a cell: a table's column
// widths depend on every row), so on a wide sheet's later pages a part costs more whatever its size.
function drawSheetRows(body, rows, query, toMark, current, done) {
  if (!rows.length) {
    done();
    return;
  }
  const parts = sheetParts(rows, SHEET_PART_CELLS);
  let mark = null;
  let moved = false;
  const watch = new AbortController();
  const pane = toMark ? body.closest('.preview') || body.closest('.pv-office') : null;
  if (pane) {
    for (const kind of ['wheel', 'pointerdown', 'keydown', 'touchstart'])
      pane.addEventListener(kind, () => { moved = true; }, { capture: true, passive: true, signal: watch.signal });
  }
  const live = () => {
    if (current()) return true;
    watch.abort();
    return false;
  };
  drawInFrames(() => {
    const r = parts.next();
    if (r.done) {
      watch.abort();
      return false;
    }
    const part = document.createElement('tbody');
    part.innerHTML = sheetRowsHtml(rows.slice(r.value.from, r.value.to));
    highlightIn(part, query, false);
    if (toMark && !mark) mark = part.querySelector('mark');
    body.append(...part.childNodes);
    if (mark && !moved) mark.scrollIntoView({ block: 'center' });
    if (r.value.to === rows.length) done();
    return true;
  }, live);
}
