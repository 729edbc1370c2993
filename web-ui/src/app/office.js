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
// step after a wait checks it, so a preview replaced meanwhile stops where it is instead of drawing unseen; its
// `signal`, when given, aborts the file's read and the workbook's worker at once.
async function renderOfficeInto(host_, ext, path, current = () => host_.isConnected, signal = undefined) {
  host_.innerHTML = '<div class="empty">Renderizando…</div>';
  try {
    let bytes;
    try {
      bytes = await readFileBytes(path, previewLimit(ext), signal);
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
      if (current()) await renderSheet(host_, bytes, query, url, current, signal);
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

const DOCX_OPTIONS = Object.freeze({ className: 'docxv', inWrapper: true, ignoreWidth: false });
// Characters of a Word document's body parsed in one task (the web view's XML parser takes about 200 ms a
// megabyte), and characters scanned in one task to cut the body into such parts.
const WORD_PART_CHARS = 64 * 1024;
const WORD_SCAN_CHARS = 1024 * 1024;
// Elements of a drawn Word document put into the page in one frame: each is sanitised, marked and laid out there
// (in the program's window, 500 elements held a frame 60 to 130 ms on a busy machine; half of that here).
const WORD_PART_NODES = 250;

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// Nodes of a parsed Word body (paragraphs, runs, texts, table cells…) that the library draws in one task: its
// drawing costs about 40 ms a megabyte of body, and an 8 MB body drawn at once held the page's thread for a third
// of a second or more.
const WORD_DRAW_NODES = 6000;

// The parsed body's elements cut into runs of at most `limit` nodes each (an element larger than that alone), in
// order. A body with a section break inside it is not cut: each section has its own page settings, which a part
// drawn apart would lose.
function wordDrawParts(children, limit) {
  if (children.some((el) => el && el.props && el.props.sectionProps)) return [children];
  const size = (el) => {
    let n = 1;
    const stack = [el];
    while (stack.length) {
      const x = stack.pop();
      if (x && Array.isArray(x.children)) { n += x.children.length; stack.push(...x.children); }
    }
    return n;
  };
  const parts = [];
  let part = [];
  let cost = 0;
  for (const el of children) {
    const n = size(el);
    if (part.length && cost + n > limit) { parts.push(part); part = []; cost = 0; }
    part.push(el);
    cost += n;
  }
  if (part.length || !parts.length) parts.push(part);
  return parts;
}

// A Word document is drawn into a shadow tree of its own with its style rules adopted there: whatever its styles
// say, they apply to the document alone and never restyle the page (nor the next document). Its body is parsed a
// part per task, drawn by the library a part of bounded size per task (WORD_DRAW_NODES), and put into the page a
// part per frame, so that none of it holds the page's thread for long. Each drawn part after the first goes on in
// the last page drawn before it (its own first page's contents are joined there; a page break inside it starts a
// page as it would in one drawing).
async function renderDocx(host_, bytes, query, current) {
  const entries = checkZipLimits(bytes, OFFICE_ZIP_LIMITS, 'el documento');
  if (wordLargestPart(entries) > PREVIEW_LIMITS.docxPart) {
    host_.innerHTML = tooLargeNote(bytes.length);
    return;
  }
  try { await ensureDocx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
  if (!current()) return;
  // The limits above are what the directory announces; the library inflates each part whole whatever it says.
  const zip = await JSZip.loadAsync(bytes, { checkCRC32: false });
  await checkInflatedSizes(zip, 'el documento');
  if (!current()) return;
  const doc = await parseWord(zip, current);
  if (!doc || !current()) return;
  const body = doc.documentPart.body;
  const parts = wordDrawParts(body.children || [], WORD_DRAW_NODES);
  const stage = document.createElement('div');
  const styles = document.createElement('div');
  body.children = parts[0];
  await docx.renderDocument(doc, stage, styles, DOCX_OPTIONS);
  if (!current()) return;
  // The pages' contents wait outside; the rest (wrapper, pages, headers and footers, notes) goes in at once.
  const waiting = [];
  for (const article of stage.querySelectorAll('article')) {
    for (const node of [...article.childNodes]) {
      node.remove();
      if (node.nodeType === Node.ELEMENT_NODE || node.nodeType === Node.TEXT_NODE) waiting.push([article, node]);
    }
  }
  cleanInPlace(stage);
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(DOCX_MARK_CSS + '\n' + [...styles.querySelectorAll('style')].map((el) => el.textContent).join('\n'));
  const view = document.createElement('div');
  view.className = 'docx-view';
  const root = view.attachShadow({ mode: 'open' });
  root.adoptedStyleSheets = [sheet];
  root.append(...stage.childNodes);
  host_.replaceChildren(view);
  highlightIn(root, query, false);
  const marks = followFirstMark(host_.closest('.preview') || host_);
  marks.seen(root);
  let next = 0;
  // Parts of the body still to be drawn by the library: the drawing into the page waits for them.
  let drawing = parts.length > 1;
  drawInFrames(() => {
    if (next >= waiting.length) {
      if (drawing && view.isConnected) return true;
      marks.stop();
      return false;
    }
    const added = [];
    for (let cost = 0; next < waiting.length && cost < WORD_PART_NODES; next++) {
      const [article, node] = waiting[next];
      // Sanitised inside a box of its own, so that an element the sanitiser drops (a frame the library makes for
      // an embedded page) goes as it would inside the document.
      const box = document.createElement('div');
      box.appendChild(node);
      cost += 1 + box.getElementsByTagName('*').length;
      cleanInPlace(box);
      highlightIn(box, query, false);
      const nodes = [...box.childNodes];
      article.append(...nodes);
      added.push(...nodes);
    }
    marks.seen(...added);
    return true;
  }, () => {
    if (current() && view.isConnected) return true;
    marks.stop();
    return false;
  });
  const wrapper = root.querySelector('.' + DOCX_OPTIONS.className + '-wrapper') || root;
  try {
    for (let k = 1; k < parts.length; k++) {
      await nextTask();
      if (!current() || !view.isConnected) return;
      const more = document.createElement('div');
      body.children = parts[k];
      await docx.renderDocument(doc, more, document.createElement('div'), DOCX_OPTIONS);
      if (!current() || !view.isConnected) return;
      const pages = [...more.querySelectorAll('section.' + DOCX_OPTIONS.className)];
      pages.forEach((pageEl, i) => {
        const article = pageEl.querySelector('article');
        const nodes = article ? [...article.childNodes] : [];
        for (const n of nodes) n.remove();
        const lastArticle = [...wrapper.querySelectorAll('article')].pop();
        if (i === 0 && lastArticle) {
          // The part's first page goes on in the last page drawn; its notes join that page.
          for (const n of nodes) waiting.push([lastArticle, n]);
          for (const notes of pageEl.querySelectorAll(':scope > ol')) {
            cleanInPlace(notes);
            lastArticle.parentNode.appendChild(notes);
          }
          return;
        }
        cleanInPlace(pageEl);
        wrapper.appendChild(pageEl);
        const into = pageEl.querySelector('article') || pageEl;
        for (const n of nodes) waiting.push([into, n]);
      });
    }
  } finally {
    drawing = false;
  }
}

// The parsed document of a Word package (null when the preview is no longer current). The library parses each
// part of the package whole; the main part's body, which makes most of a long document, is cut out before it
// reads the package and parsed here a part per task with the library's own parser.
async function parseWord(zip, current) {
  const path = await wordMainPart(zip);
  const file = zip.file(path);
  let cut = null;
  if (file) {
    const scan = wordBodyScan(await file.async('string'), WORD_PART_CHARS, WORD_SCAN_CHARS);
    for (let r = scan.next(); ; r = scan.next()) {
      if (r.done) {
        cut = r.value;
        break;
      }
      await nextTask();
      if (!current()) return null;
    }
    if (cut && cut.parts.length) zip.file(path, cut.head + cut.sectPr + cut.tail);
    else cut = null;
  }
  const doc = await parseWordPackage(zip);
  if (!cut) return doc;
  const children = [];
  for (const part of cut.parts) {
    await nextTask();
    if (!current()) return null;
    const xml = new DOMParser().parseFromString(cut.head + part + cut.tail, 'application/xml');
    const error = xml.getElementsByTagName('parsererror')[0];
    if (error) throw new Error(error.textContent);
    const body = [...xml.documentElement.children].find((el) => el.localName === 'body');
    children.push(...doc._parser.parseBodyElements(body));
  }
  doc.documentPart.body.children = children;
  return doc;
}

// The library reads its package with JSZip.loadAsync, called as the parse starts: for that one call it is handed
// the package already read here (with its main part cut).
function parseWordPackage(zip) {
  const load = JSZip.loadAsync;
  JSZip.loadAsync = () => Promise.resolve(zip);
  try {
    return docx.parseAsync(null, DOCX_OPTIONS);
  } finally {
    JSZip.loadAsync = load;
  }
}

// The path of a Word package's main part, as its relationships name it (the usual one when they do not).
async function wordMainPart(zip) {
  const rels = zip.file('_rels/.rels');
  if (rels) {
    const xml = new DOMParser().parseFromString(await rels.async('string'), 'application/xml');
    for (const rel of xml.getElementsByTagName('*')) {
      if (rel.localName !== 'Relationship' || !/\/officeDocument$/.test(rel.getAttribute('Type') || '')) continue;
      const target = String(rel.getAttribute('Target') || '').replace(/^\//, '');
      if (target) return target;
    }
  }
  return 'word/document.xml';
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
async function renderSheet(host_, bytes, query, workerUrl, current, signal) {
  if (sheetWorker) sheetWorker.stop();
  const book = sheetWorker = startSheetWorker(workerUrl);
  if (signal) signal.addEventListener('abort', () => book.stop(), { once: true });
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
// last part. With `toMark`, the view follows the first mark as it is drawn (followFirstMark).
// Each part also has the web view lay the rows drawn before it out again (about 2 µs a cell: a table's column
// widths depend on every row), so on a wide sheet's later pages a part costs more whatever its size.
function drawSheetRows(body, rows, query, toMark, current, done) {
  if (!rows.length) {
    done();
    return;
  }
  const parts = sheetParts(rows, SHEET_PART_CELLS);
  const marks = toMark ? followFirstMark(body.closest('.preview') || body.closest('.pv-office') || body) : null;
  const live = () => {
    if (current()) return true;
    if (marks) marks.stop();
    return false;
  };
  drawInFrames(() => {
    const r = parts.next();
    if (r.done) {
      if (marks) marks.stop();
      return false;
    }
    const part = document.createElement('tbody');
    part.innerHTML = sheetRowsHtml(rows.slice(r.value.from, r.value.to));
    highlightIn(part, query, false);
    body.append(...part.childNodes);
    if (marks) marks.seen(body);
    if (r.value.to === rows.length) done();
    return true;
  }, live);
}
