// The preview pane: head, actions and a body drawn by the hit's kind; the mail card with its attachment chips;
// query highlighting in rendered content; the pane's position, visibility and divider.

let lastPreviewId = null;
let pvSeq = 0;
// The newest preview's stop signal: a newer preview or message, or the drop of a preview on its way, aborts it,
// which stops its file reads and its workbook's worker.
let pvWork = new AbortController();
// Previews whose work is not over yet (a later one may have taken the pane meanwhile).
let pvPending = 0;
// A preview dropped by a search or a key press on its way: a refresh that keeps the selection, or a key that does
// not move it, previews it again. Cleared when a preview or a message takes the pane.
let pvDropped = false;
// When a search field was last edited (performance.now()): a heavy preview of a search's first hit waits for the
// typing to pause from then on.
let lastTypedAt = -Infinity;

function queryText() { return searchText(); }

// A new preview's number: every step of an older one sees that it is no longer current and stops.
function nextPreview() {
  pvWork.abort();
  pvWork = new AbortController();
  return ++pvSeq;
}

// A message in place of any preview; a preview still on its way is dropped, as for a newer selection.
function showPaneMessage(html) {
  nextPreview();
  pvDropped = false;
  $('preview').innerHTML = '<div class="empty">' + html + '</div>';
}

// Drops the preview on its way, if any: its remaining steps see a newer number and stop. With nothing under way,
// the preview shown stays current until the list it belongs to is replaced.
function dropPreview() {
  if (pvPending === 0) return;
  nextPreview();
  pvDropped = true;
}

// What a frame or an Office box shows until its document is taken in.
const PV_WAIT = '<div class="empty pv-wait">Cargando…</div>';

// Takes out the pane's frames whose document has not loaded yet: that stops their load and the web view's work on
// them (its PDF viewer's above all), which would otherwise hold the page's thread for the next key or selection.
// The web view's PDF viewer never reports its frame loaded, so a PDF frame goes too: the pane is about to be
// replaced anyway. The pane then counts as dropped, so a refresh that keeps the selection shows it again.
function stopLoadingFrames() {
  for (const f of document.querySelectorAll('#preview iframe.pv-frame:not([data-loaded])')) {
    f.insertAdjacentHTML('afterend', PV_WAIT);
    f.remove();
    pvDropped = true;
  }
}

// A frame marks itself loaded when its document has come in.
function watchFrames(root) {
  for (const f of root.querySelectorAll('iframe.pv-frame')) f.addEventListener('load', () => { f.dataset.loaded = '1'; }, { once: true });
}

// A key that edits a search field: a heavy preview of the first hit waits for the typing to pause from now on, and
// a preview on its way stops with its frames still loading: the list it belongs to is about to change.
function noteTyping() {
  lastTypedAt = performance.now();
  dropPreview();
  stopLoadingFrames();
}

function wirePreviewTiming() {
  document.addEventListener('input', (e) => {
    const el = e.target;
    if (el && (el.id === 'q' || (el.closest && el.closest('#results .filterrow')))) noteTyping();
  }, true);
}

// Answers true once the typing has paused for TYPING_PAUSE_MS (at once when it already has), or false as soon as
// the preview is no longer current.
function afterTypingPause(current) {
  return new Promise((resolve) => {
    const check = () => {
      if (!current()) return resolve(false);
      const left = previewWaitLeft(lastTypedAt, performance.now());
      if (left <= 0) resolve(true);
      else setTimeout(check, left);
    };
    check();
  });
}

// The preview of a selection starts once the frame that shows the selection is drawn; a newer selection or
// search before then takes its place, so holding an arrow key previews only where it stops. `first`: the hit a
// search selected by itself, whose heavy preview waits for the typing to pause; any other starts at once.
function queuePreview(hit, first = false) {
  const my = nextPreview();
  stopLoadingFrames();
  pvDropped = false;
  pvPending++;
  return new Promise((resolve) => afterFrame(() => {
    pvPending--;
    resolve(my === pvSeq ? showPreview(hit, first) : undefined);
  }));
}

// The path from which a hit's file loads; attachments are copied out first. Null when there is none.
async function loadablePath(hit) {
  if (hit.source !== 'attachment') return hit.uri || null;
  try {
    const cmd = String(hit.id).startsWith('outlook:') ? 'outlook_attachment_path' : 'attachment_temp_path';
    return await invoke(cmd, { id: hit.id });
  } catch (e) {
    return null;
  }
}

// Where the program can show a document in a view of its own (host.showDocument), PDFs and HTML files go there:
// the view has a web process of its own, so taking in a PDF of tens of megabytes or laying out an HTML page of
// several never holds the page's thread, nor the keys typed meanwhile. The pane then holds the document's place
// (`.pv-doc`), over which the view is kept (placeDocView). Elsewhere (a browser without the program) they are
// framed in the page.
const DOC_VIEW = typeof host.showDocument === 'function' && typeof host.hideDocument === 'function';

function docPlace(url) {
  return '<div class="pv-frame pv-doc" data-url="' + escAttr(url) + '"></div>';
}

function pdfFrame(path) {
  const url = host.fileUrl(path) + '#toolbar=1&view=FitH';
  if (DOC_VIEW) return docPlace(url);
  return '<iframe class="pv-frame" src="' + escAttr(url) + '"></iframe>';
}
function imageBody(path) {
  return '<div class="pv-imgwrap"><img class="pv-img" alt="" src="' + escAttr(host.fileUrl(path)) + '"></div>';
}

// HTML files are shown from their own address in a frame without any permission: no script runs, and as a
// document of another origin it cannot reach the page, nor the page it. Its style sheets and relative images
// apply inside it; the local-file scheme's own policy keeps it from loading anything outside this machine.
function htmlFrame(path) {
  if (DOC_VIEW) return docPlace(host.fileUrl(path));
  return '<iframe class="pv-frame" sandbox="" src="' + escAttr(host.fileUrl(path)) + '"></iframe>';
}

// The document view follows its place in the pane: shown over it, clipped to the pane, while it is in the page
// and nothing of the page lies over it (a dialog, the context menu, the pane hidden); hidden otherwise, which
// also ends its work on the document. Checked once a frame after any change that can move it.
let docShown = null;
let docQueued = false;
// Only the newest request to show or hide the view tells its failure: an older one's, answered late, is not of the
// document shown.
const docViewAnswers = answerSlot();

function placeDocView() {
  if (!DOC_VIEW || docQueued) return;
  docQueued = true;
  requestAnimationFrame(() => {
    docQueued = false;
    syncDocView();
  });
}

function docViewArea() {
  const el = document.querySelector('#preview .pv-doc');
  if (!el || settingsOpen() || olkOpen() || ctxOpen() || document.body.classList.contains('preview-hidden')) return null;
  const r = el.getBoundingClientRect();
  const pane = $('preview').getBoundingClientRect();
  const left = Math.max(r.left, pane.left);
  const top = Math.max(r.top, pane.top);
  const right = Math.min(r.right, pane.right);
  const bottom = Math.min(r.bottom, pane.bottom);
  if (right - left < 1 || bottom - top < 1) return null;
  return { url: el.dataset.url, x: Math.round(left), y: Math.round(top), width: Math.round(right - left), height: Math.round(bottom - top) };
}

function syncDocView() {
  const want = docViewArea();
  const same = want === null ? docShown === null
    : docShown !== null && ['url', 'x', 'y', 'width', 'height'].every((k) => want[k] === docShown[k]);
  if (same) return;
  docShown = want;
  const current = docViewAnswers.ask();
  const sent = want ? host.showDocument(want.url, want) : host.hideDocument();
  sent.catch((e) => {
    // Not shown: the status line says so, with the document's Open button still in the head.
    if (want && current()) setStatus('No se pudo mostrar el documento: ', outside(errText(e)));
  });
}

function wireDocView() {
  if (!DOC_VIEW) return;
  new MutationObserver(placeDocView).observe($('preview'), { childList: true, subtree: true });
  const attrs = { attributes: true, attributeFilter: ['class'] };
  for (const el of [document.body, $('settings'), $('olkFolders'), $('ctx')]) new MutationObserver(placeDocView).observe(el, attrs);
  new ResizeObserver(placeDocView).observe($('preview'));
  window.addEventListener('resize', placeDocView);
  document.addEventListener('scroll', placeDocView, true);
  // The pane's entry animation moves the place while it plays: the view goes where it ends.
  for (const kind of ['animationend', 'transitionend']) $('preview').addEventListener(kind, placeDocView);
}

// In place of a file too large to draw: the size, and the button that opens it in its program.
function tooLargeBody(hit, size = hit.size) {
  return tooLargeNote(size, '<div class="toolarge-open"><button class="btn primary" data-a="open-large">' + icon('i-open') +
    esc(t('pv.open')) + '</button></div>');
}

// In place of a document too large to draw inside a preview (an Office file's, an attachment's): the size, and
// what follows it (`after`, markup). A hit's file is checked against its size before it is read; an attachment's
// size is known only from its copy.
function tooLargeNote(size, after = '') {
  return '<div class="empty toolarge">' + esc(t('pv.toolarge')) + ' (' + esc(fmtSize(size)) + ')' + after + '</div>';
}

// A Markdown file's text, read whole up to its kind's limit (a larger file is refused as too large): the pane then
// shows the whole document, and the matches it counts are those it shows.
async function mdText(path, signal) {
  const bytes = await readFileBytes(path, previewLimit('md'), signal);
  return new TextDecoder().decode(bytes);
}

async function mdBody(path) {
  return '<div class="pv-md">' + cleanRich(mdToHtml(await mdText(path))) + '</div>';
}

// A long document is drawn a part at a time: `drawNext` draws the next part and answers false when none is left.
// The first part is drawn at once and each next one after a frame, so converting, sanitising and laying out half
// a megabyte never holds the page's thread for long. It stops when `current()` turns false (a newer preview, or
// the box gone from the page); the preview counts as under way until its last part is in.
function drawInFrames(drawNext, current) {
  if (!drawNext()) return;
  pvPending++;
  const step = () => {
    let more = false;
    try {
      more = current() && drawNext();
    } finally {
      if (more) afterFrame(step);
      else pvPending--;
    }
  };
  afterFrame(step);
}

// The first mark of a preview drawn in parts, brought to the middle of the view as soon as it is drawn and again
// after each later part (parts drawn under it may let it come to the middle), ending where one scroll after the
// whole drawing would put it, unless the user moves the view meanwhile (a wheel turn, a click or a key in `pane`):
// it then stays theirs. `seen(...nodes)` once after each part is in the page (nodes: what it added, or nodes holding
// it and maybe more), `stop()` once the drawing is over or dropped. Each scroll lays out the whole document drawn so
// far: it is made once a part, never once a node (a long Word body put in a node at a time spent seconds a frame).
function followFirstMark(pane) {
  let mark = null;
  let moved = false;
  // What is drawn after the mark goes below it: once more than a window's height of it is in, the mark is in the
  // middle for good, and later parts are not followed (nor laid out for it).
  let placed = false;
  const watch = new AbortController();
  for (const kind of ['wheel', 'pointerdown', 'keydown', 'touchstart'])
    pane.addEventListener(kind, () => { moved = true; }, { capture: true, passive: true, signal: watch.signal });
  return {
    seen(...nodes) {
      for (let i = 0; !mark && i < nodes.length; i++) {
        const n = nodes[i];
        if (n.tagName === 'MARK') mark = n;
        else if (n.querySelector) mark = n.querySelector('mark');
      }
      if (!mark || moved || placed) return;
      mark.scrollIntoView({ block: 'center' });
      const last = nodes[nodes.length - 1];
      const el = last && last.nodeType === Node.TEXT_NODE ? last.parentElement : last;
      if (el && el.getBoundingClientRect && el.getBoundingClientRect().bottom - mark.getBoundingClientRect().bottom > window.innerHeight) {
        placed = true;
      }
    },
    stop() { watch.abort(); },
  };
}

const MD_PART_CHARS = 16384;

// Draws a Markdown document a part at a time with the query's matches marked; `counted(n)` hears the number of
// matches drawn so far after each part, and the view follows the first one.
function drawMarkdown(box, text, current, query = '', counted = () => {}) {
  const parts = mdParts(text, MD_PART_CHARS);
  const marks = followFirstMark(box.closest('.preview') || box);
  let count = 0;
  drawInFrames(() => {
    const r = parts.next();
    if (r.done) { marks.stop(); return false; }
    const tpl = document.createElement('template');
    tpl.innerHTML = cleanRich(r.value.html);
    highlightIn(tpl.content, query, false);
    count += tpl.content.querySelectorAll('mark').length;
    // A part that goes on with the list the last part ended: its items join that list.
    const first = tpl.content.firstElementChild;
    const last = box.lastElementChild;
    if (r.value.continues && first && last && first.tagName === last.tagName) {
      last.append(...first.childNodes);
      first.remove();
    }
    box.append(tpl.content);
    counted(count);
    marks.seen(box);
    return true;
  }, () => {
    const on = current() && box.isConnected;
    if (!on) marks.stop();
    return on;
  });
}

// A text the program cut says so above it; the head's count is of the matches shown.
function cutNote(pv) {
  const note = cutNoteText(t, pv && pv.cutAt);
  return note ? '<div class="pv-cut">' + esc(note) + '</div>' : '';
}

function textBody(pv) { return cutNote(pv) + '<div class="pv-body">' + cleanMarks(pv.html) + '</div>'; }

async function showPreview(hit, first = false) {
  const my = nextPreview();
  const signal = pvWork.signal;
  const pane = $('preview');
  const current = () => my === pvSeq;
  pvPending++;
  pane.innerHTML = '<div class="empty">Cargando…</div>';
  try {
    const t0 = performance.now();
    const pv = await invoke('get_preview', { id: hit.id, query: queryText() });
    const ms = performance.now() - t0;
    if (!current()) return;
    if (pv === null || pv === undefined) {
      pane.innerHTML = '<div class="empty">No se pudo cargar el documento.</div>';
      return;
    }
    const { kind, ext } = previewKind(hit, pv.title);
    // A file whose text the program could not read (empty, cut short, damaged) is told so in place of its
    // viewer, which would find nothing to show or fail on it; it still opens in its own program.
    const unread = unreadNoteText(hit);
    // A file whose text was read in part is shown whole by its viewer where it has one, but only the words before
    // the point its reader stopped at are found: the head says so, whatever the pane shows below it.
    const partial = partialNoteText(hit);
    let large = !unread && previewTooLarge(ext, hit.size);
    let size = hit.size;
    let body = '';
    // A frame's markup, put in once the typing has paused when it is a heavy preview of a search's first hit.
    let frame = null;
    let mail = null;
    let md = null;
    if (unread) {
      body = '<div class="empty unread">' + esc(unread) + '</div>';
    } else if (large && (kind === 'pdf' || kind === 'image' || kind === 'html' || kind === 'md' || kind === 'office')) {
      body = tooLargeBody(hit);
    } else if (kind === 'pdf' || kind === 'image' || kind === 'html' || kind === 'md') {
      const path = await loadablePath(hit);
      // A hit listed without its size (an attachment whose mail gave none) is measured from its copy.
      const measured = path && !(Number(hit.size) > 0) ? await announcedSize(path) : null;
      if (measured !== null) size = measured;
      if (!path) body = textBody(pv);
      else if (previewTooLarge(ext, measured)) {
        large = true;
        body = tooLargeBody(hit, measured);
      } else if (kind === 'pdf') frame = pdfFrame(path);
      else if (kind === 'image') body = imageBody(path);
      else if (kind === 'html') frame = htmlFrame(path);
      else {
        try {
          md = await mdText(path, signal);
          body = '<div class="pv-md"></div>';
        } catch (e) {
          if (!current()) return;
          body = textBody(pv);
        }
      }
    } else if (kind === 'mail') {
      mail = await mailCard(hit, pv);
      body = mail.html;
    } else if (kind === 'office' || kind === 'csv') {
      body = '<div class="pv-office officehost"></div>';
    } else {
      body = textBody(pv);
    }
    if (!current()) return;
    const wait = first && !large && previewIsHeavy(kind, size);
    if (frame !== null) body = wait ? PV_WAIT : frame;
    const isAtt = hit.source === 'attachment';
    pane.innerHTML = '<div class="pv-head"><div class="ic">' + hitIcon(hit) + '</div><div><div class="pv-title">' + esc(pv.title) +
      '</div><div class="pv-path">' + bdiHtml(pv.uri) + '  ·  <span class="pv-count">' + esc(matchesText(t, md === null ? pv.matchCount : 0)) +
      '</span>  ·  ' + fmtDec1(ms) + ' ms</div>' +
      (partial ? '<div class="pv-partial">' + esc(partial) + '</div>' : '') + '</div></div><div class="pv-actions">' +
      '<button class="btn primary" data-a="open">' + icon('i-open') + esc(t('pv.open')) + '</button>' +
      '<button class="btn" data-a="folder">' + icon('i-folder') + esc(t('pv.openfolder')) + '</button>' +
      '<button class="btn" data-a="copy">' + icon('i-copy') + esc(t('pv.copypath')) + '</button>' +
      (isAtt ? '<button class="btn" data-a="mail">' + icon('fi-mail') + esc(t('pv.seemail')) + '</button>' : '') +
      '</div><div class="pv-content">' + body + '</div>';
    if (hit.id !== lastPreviewId) {
      pane.classList.remove('anim');
      void pane.offsetWidth;
      pane.classList.add('anim');
      lastPreviewId = hit.id;
    }
    pane.querySelector('[data-a="open"]').addEventListener('click', () => openHit(hit));
    pane.querySelector('[data-a="folder"]').addEventListener('click', () => openFolder(hit.uri));
    pane.querySelector('[data-a="copy"]').addEventListener('click', () => copyText(hit.uri));
    if (isAtt) pane.querySelector('[data-a="mail"]').addEventListener('click', () => openParentMail(hit));
    if (large) pane.querySelector('[data-a="open-large"]').addEventListener('click', () => openHit(hit));
    if (mail) wireMail(pane, hit, mail.bodyHtml, mail.attError);
    if (md !== null) {
      // The head counts the matches the pane shows, as they are drawn.
      const count = pane.querySelector('.pv-count');
      drawMarkdown(pane.querySelector('.pv-md'), md, current, queryText(), (n) => { count.textContent = matchesText(t, n); });
    }
    if (frame !== null) {
      // The head and the actions are shown meanwhile; a key pressed or another hit chosen before the pause ends
      // drops the frame before it is made.
      if (wait && !(await afterTypingPause(current))) return;
      const place = pane.querySelector('.pv-content');
      if (wait) place.innerHTML = frame;
      watchFrames(place);
    }
    if (!unread && !large && (kind === 'office' || kind === 'csv')) {
      const box = pane.querySelector('.officehost');
      const path = await loadablePath(hit);
      if (!current()) return;
      if (path && kind === 'office') {
        if (wait) {
          box.innerHTML = PV_WAIT;
          if (!(await afterTypingPause(current))) return;
        }
        // Not waited for: the head and actions are in place while the document is drawn.
        pvPending++;
        renderOfficeInto(box, ext, path, current, signal).finally(() => { pvPending--; });
      } else if (path) {
        box.innerHTML = '<div class="empty">Cargando…</div>';
        let text = null;
        try { text = await invoke('read_text_raw', { path }); } catch (e) { text = null; }
        if (!current()) return;
        if (text === null) box.innerHTML = textBody(pv);
        else renderCsv(box, text, queryText(), current);
      }
    }
    if (!current()) return;
    const mark = pane.querySelector('mark');
    if (mark) mark.scrollIntoView({ block: 'center' });
  } catch (e) {
    if (current()) pane.innerHTML = '<div class="empty">Error: ' + esc(errText(e)) + '</div>';
  } finally {
    pvPending--;
  }
}

// The parent mail of an attachment: the id cut at its last "#att:", as everywhere else.
function openParentMail(hit) {
  return showPreview({ id: parentMailId(hit.id), source: 'mail', ext: '', uri: hit.uri, title: '' });
}

async function mailCard(hit, pv) {
  const rows = [];
  const row = (label, value) => '<div class="mc-row"><span class="mc-l">' + esc(label) + '</span><span class="mc-v">' + esc(value) + '</span></div>';
  if (hit.from) rows.push(row(t('col.from'), hit.from));
  if (hit.to) rows.push(row(t('col.to'), hit.to));
  if (hit.folder) rows.push(row(t('col.folder'), hit.folder));
  const date = fmtDate(hit.modifiedMs);
  if (date) rows.push(row(t('col.date'), date));
  // Attachments that could not be listed are not told as none: the row says so, with the error and a press that
  // takes the preview again (wireMail).
  let attError = null;
  if (String(hit.id).startsWith('pst:')) {
    let atts = [];
    try { atts = await invoke('mail_attachments', { id: hit.id }); } catch (e) { attError = errText(e); }
    if (attError === null && !Array.isArray(atts)) attError = 'respuesta no válida';
    if (attError !== null) {
      rows.push('<div class="mc-row"><span class="mc-l">' + esc(t('mc.attachments')) + '</span><span class="mc-v att-failed"></span></div>');
    } else if (atts.length) {
      const chips = atts.map((a) => '<button class="attchip" data-idx="' + escAttr(a.idx) + '" title="' + escAttr('Abrir ' + a.name) + '">' +
        icon('fi-doc') + '<span>' + esc(a.name) + '</span></button>').join('');
      rows.push('<div class="mc-row"><span class="mc-l">' + esc(t('mc.attachments')) + '</span><span class="mc-v att-chips">' + chips + '</span></div>');
    }
  }
  const bodyHtml = cutNote(pv) + '<div class="pv-body mailbody">' + cleanMarks(mailBodyHtml(pv.html)) + '</div>';
  return { html: '<div class="mailcard">' + rows.join('') + '</div><div class="mailviewer">' + bodyHtml + '</div>', bodyHtml, attError };
}

function wireMail(pane, hit, bodyHtml, attError) {
  const viewer = pane.querySelector('.mailviewer');
  const attFailed = pane.querySelector('.att-failed');
  if (attFailed) failedNote(attFailed, 'mc.attFailed', attError, () => queuePreview(hit));
  // The chip clicked last owns the viewer: an earlier chip whose attachment comes later, or one whose pane was
  // replaced meanwhile, draws nothing.
  const chipAnswers = answerSlot();
  for (const chip of pane.querySelectorAll('.attchip')) {
    chip.addEventListener('click', async () => {
      const newest = chipAnswers.ask();
      const current = () => newest() && viewer.isConnected;
      const id = hit.id + '#att:' + chip.dataset.idx;
      const name = chip.textContent.trim();
      const ext = trailingExt(name);
      const back = '<button id="backToMail" class="btn">' + icon('fi-mail') + esc(t('pv.backmail')) + '</button>';
      viewer.innerHTML = back + '<div class="empty">Cargando adjunto…</div>';
      setStatus('Adjunto: ', outside(name));
      let content;
      if (OFFICE_EXTS.includes(ext)) {
        viewer.innerHTML = back + '<div class="att-title">' + esc(name) + '</div><div class="pv-office officehost"></div>';
        const box = viewer.querySelector('.officehost');
        let path = null;
        try { path = await invoke('attachment_temp_path', { id }); } catch (e) { path = null; }
        if (!current()) return;
        if (path) renderOfficeInto(box, ext, path, () => current() && box.isConnected);
        else box.innerHTML = '<div class="empty">No se pudo abrir el adjunto.</div>';
      } else {
        content = await attachmentBody(id, name);
        if (!current()) return;
        viewer.innerHTML = back + '<div class="att-title">' + esc(name) + '</div>' + content;
        watchFrames(viewer);
      }
      viewer.querySelector('#backToMail').addEventListener('click', () => { viewer.innerHTML = bodyHtml; });
    });
  }
}

// The body of an attachment picked in a mail card, as markup.
async function attachmentBody(id, name) {
  const { kind } = previewKind({ ext: trailingExt(name) }, name);
  // An attachment's size is known only from its copy: one over its kind's limit gets the note and its text.
  let note = '';
  if (kind === 'pdf' || kind === 'image' || kind === 'html' || kind === 'md') {
    let path = null;
    try { path = await invoke('attachment_temp_path', { id }); } catch (e) { path = null; }
    const size = path ? await announcedSize(path) : null;
    if (previewTooLarge(trailingExt(name), size)) note = tooLargeNote(size);
    else if (path) {
      if (kind === 'pdf') return pdfFrame(path);
      if (kind === 'image') return imageBody(path);
      if (kind === 'html') return htmlFrame(path);
      try {
        return await mdBody(path);
      } catch (e) {
        // Falls back to the text preview below.
      }
    }
  }
  try {
    const pv = await invoke('get_preview', { id, query: queryText() });
    if (pv) return note + textBody(pv);
  } catch (e) {
    // No preview of any kind.
  }
  return note || '<div class="empty">No se pudo previsualizar el adjunto.</div>';
}

// A CSV table: its head and first rows, and a button for the next rows, up to MAXROWS rows in all (the head
// included). Rows are read from the text only as they are shown, and drawn a part per frame as a sheet's are
// (`drawSheetRows`): a table of thousands of rows is laid out on the page's thread, so it is never drawn at once.
// The view goes to the first match of the first rows shown. `current` tells whether this preview is still shown.
const CSV_ROWS_PER_PAGE = 200;

function renderCsv(box, text, query, current = () => box.isConnected) {
  const reader = csvRows(text, csvDelimiter(text));
  const head = takeRows(reader, 1);
  if (!head.length) {
    box.innerHTML = '<div class="empty">CSV vacío.</div>';
    return;
  }
  box.innerHTML = '<div class="xls-sheet">' + csvTableHtml(head) + '</div>';
  highlightIn(box, query, false);
  const sheet = box.querySelector('.xls-sheet');
  const body = sheet.querySelector('tbody');
  let shown = 1;
  // The row after those shown, read ahead to know whether there is one.
  let ahead = takeRows(reader, 1);
  const drawPage = (first) => {
    const rows = ahead.concat(takeRows(reader, Math.min(CSV_ROWS_PER_PAGE, MAXROWS - shown) - ahead.length));
    shown += rows.length;
    ahead = shown < MAXROWS ? takeRows(reader, 1) : [];
    // A match in the head is in view already; otherwise the first page's first mark is brought to the middle.
    const toMark = first && !sheet.querySelector('mark');
    drawSheetRows(body, rows, query, toMark, () => current() && sheet.isConnected, () => {
      if (!ahead.length) return;
      const more = moreRowsButton(sheet);
      more.querySelector('button').addEventListener('click', () => {
        more.remove();
        drawPage(false);
      });
    });
  };
  drawPage(true);
}

// The "more rows" button under a table of a sheet or a CSV file.
function moreRowsButton(sheet) {
  sheet.insertAdjacentHTML('beforeend', '<div class="xls-more"><button class="btn">' + esc(t('xls.more')) + '</button></div>');
  return sheet.lastElementChild;
}

// Wraps the query's matches in the text under root (frames not entered) and scrolls to the first one, unless
// `scroll` is false.
function highlightIn(root, query, scroll = true) {
  if (!root) return;
  const pattern = hlPattern(hlTerms(query));
  if (!pattern) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(n) {
      if (!n.nodeValue || !n.nodeValue.trim()) return NodeFilter.FILTER_REJECT;
      const p = n.parentElement;
      if (p && (p.tagName === 'SCRIPT' || p.tagName === 'STYLE' || p.tagName === 'MARK')) return NodeFilter.FILTER_REJECT;
      return NodeFilter.FILTER_ACCEPT;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  let first = null;
  for (const node of nodes) {
    const text = node.nodeValue;
    const ranges = hlRanges(text, pattern);
    if (!ranges.length) continue;
    const frag = document.createDocumentFragment();
    let at = 0;
    for (const [a, b] of ranges) {
      if (a > at) frag.appendChild(document.createTextNode(text.slice(at, a)));
      const m = document.createElement('mark');
      m.textContent = text.slice(a, b);
      if (!first) first = m;
      frag.appendChild(m);
      at = b;
    }
    if (at < text.length) frag.appendChild(document.createTextNode(text.slice(at)));
    node.parentNode.replaceChild(frag, node);
  }
  if (first && scroll) first.scrollIntoView({ block: 'center' });
}

function setPreviewPos(pos) {
  document.body.classList.toggle('preview-bottom', pos === 'bottom');
  document.body.classList.remove('preview-hidden');
  $('posRight').classList.toggle('on', pos !== 'bottom');
  $('posBottom').classList.toggle('on', pos === 'bottom');
  $('togglePv').classList.remove('on');
  if (cfgReady && cfg) {
    cfg.ui = cfg.ui || {};
    cfg.ui.preview = Object.assign({}, cfg.ui.preview, { position: pos, visible: true });
    saveCfg();
  }
}

function setSplitVar(bottom, fraction) {
  document.documentElement.style.setProperty(bottom ? '--split-bottom' : '--split-right', (fraction * 100).toFixed(1) + '%');
}

function wirePreviewLayout() {
  $('posRight').addEventListener('click', () => setPreviewPos('right'));
  $('posBottom').addEventListener('click', () => setPreviewPos('bottom'));
  $('togglePv').addEventListener('click', () => {
    const hidden = document.body.classList.toggle('preview-hidden');
    $('togglePv').classList.toggle('on', hidden);
    if (cfgReady && cfg) {
      cfg.ui = cfg.ui || {};
      cfg.ui.preview = Object.assign({}, cfg.ui.preview, { visible: !hidden });
      saveCfg();
    }
  });
  $('divider').addEventListener('mousedown', (e) => {
    e.preventDefault();
    const box = $('main').getBoundingClientRect();
    const bottom = document.body.classList.contains('preview-bottom');
    document.body.classList.add('dragging');
    const move = (ev) => {
      const f = bottom ? splitFraction(ev.clientY, box.top, box.height) : splitFraction(ev.clientX, box.left, box.width);
      setSplitVar(bottom, f);
      if (cfgReady && cfg) {
        cfg.ui = cfg.ui || {};
        cfg.ui.preview = Object.assign({}, cfg.ui.preview, bottom ? { splitBottom: f } : { splitRight: f });
      }
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      document.body.classList.remove('dragging');
      saveCfg();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}
