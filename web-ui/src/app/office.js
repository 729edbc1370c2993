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

let officeSheet = null;

// docx-preview writes its style elements into a detached container; their rules are applied through a style
// sheet object (the page's policy admits no style elements it did not ship).
function adoptOfficeStyles(container) {
  const css = [...container.querySelectorAll('style')].map((s) => s.textContent).join('\n');
  if (!officeSheet) {
    officeSheet = new CSSStyleSheet();
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, officeSheet];
  }
  officeSheet.replaceSync(css);
}

async function renderOfficeInto(host_, ext, path) {
  host_.innerHTML = '<div class="empty">Renderizando…</div>';
  try {
    const bytes = await invoke('read_file_bytes', { path });
    const query = queryText();
    if (ext === 'docx') {
      try { await ensureDocx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
      const stage = document.createElement('div');
      const styles = document.createElement('div');
      await docx.renderAsync(bytes, stage, styles, { className: 'docxv', inWrapper: true, ignoreWidth: false });
      adoptOfficeStyles(styles);
      cleanInPlace(stage);
      host_.replaceChildren(...stage.childNodes);
      highlightIn(host_, query);
    } else if (ext === 'xlsx' || ext === 'xlsm' || ext === 'xls') {
      let url;
      try { url = await ensureXlsx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
      await renderSheet(host_, bytes, query, url);
    } else if (ext === 'pptx') {
      try { await ensurePptx(); } catch (e) { throw new Error('Error: ' + errText(e)); }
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
      if (first) first.scrollIntoView({ block: 'center' });
    }
  } catch (e) {
    host_.innerHTML = '<div class="empty">No se pudo renderizar: ' + esc(errText(e)) + '</div>';
  }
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

async function renderSheet(host_, bytes, query, workerUrl) {
  if (sheetWorker) sheetWorker.stop();
  const book = sheetWorker = startSheetWorker(workerUrl);
  const buf = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const first = await book.call({ op: 'open', bytes: buf }, [buf]);
  const names = first.names;
  host_.innerHTML = '<div class="xls-tabs">' + names.map((n, i) => '<button class="xls-tab' + (i === 0 ? ' on' : '') +
    '" data-s="' + escAttr(n) + '">' + esc(n) + '</button>').join('') + '</div><div class="xls-sheet"></div>';
  const sheet = host_.querySelector('.xls-sheet');
  sheet.innerHTML = cleanRich(first.html);
  highlightIn(sheet, query);
  for (const tab of host_.querySelectorAll('.xls-tab')) {
    tab.addEventListener('click', async () => {
      for (const other of host_.querySelectorAll('.xls-tab')) other.classList.toggle('on', other === tab);
      let r = null;
      let failure = null;
      try { r = await book.call({ op: 'sheet', name: tab.dataset.s }); } catch (e) { failure = e; }
      // A later click has moved on to another tab: its own answer draws the sheet.
      if (!tab.classList.contains('on')) return;
      if (failure) {
        sheet.innerHTML = '<div class="empty">No se pudo renderizar: ' + esc(errText(failure)) + '</div>';
        return;
      }
      sheet.innerHTML = cleanRich(r.html);
      highlightIn(sheet, query);
    });
  }
}
