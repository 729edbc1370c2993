// The searching half of the page: controls, the first and further pages, list and table painting, selection,
// column filters, sorting and resizing, counters and the keyboard of the search box.

let activeTypes = [];
let scope = 'all';
let searchIn = 'both';
let viewMode = 'list';
let colF = {};
let colW = Object.assign({}, COLW_DEFAULT);
let sortField = 'relevance';
let sortDir = 'asc';
let rawHits = [];
let totalHits = 0;
let selected = -1;
let seq = 0;
let timer = null;
// The further page on its way, as a promise; null when none is.
let loadingMore = null;
let lastPaintKey = '';
// The arguments of the first page of the list shown: its further pages are asked with them (at their own offsets),
// whatever the controls say now. Null before the first list.
let shownArgs = null;
// A first page asked for and not answered yet: the list shown is about to be replaced.
let firstPending = false;
// The list shown is of a search that looks for only the first words of the text typed.
let shownCut = false;
// The number (seq) of the search whose answer is the list shown; it differs from seq while a newer search is on
// its way, and after a newer search failed.
let shownSeq = 0;
// The promise of the newest search, settled once its answer is shown or dropped.
let searching = Promise.resolve();
// Keys of the list (arrows, Enter) pressed while the list shown is not yet the answer to the text in the box: they
// wait, in the order pressed, for that answer and act on it.
let keyWait = null;
// The newest search on its way is a refresh of the list shown (doSearch with `keep`); a search of the user's that
// overtakes a refresh ends it.
let refreshing = false;
// The error of the newest search while it stands in the place of a list (showFailure); null once a search answers.
let failedWith = null;
// Whether rows drawn with a painting fade in: a refresh redraws the same rows in place, without it.
let paintFade = true;

// The search text as the searches, previews, recent and saved searches use it: its first words only.
function searchText() { return capQueryWords($('q').value.trim()).text; }

function controlsState() {
  return {
    text: $('q').value, activeTypes, scope, searchIn, colF, fDate: $('fDate').value, fSize: $('fSize').value,
    attOn: $('attOnly').classList.contains('on'), sortField, sortDir, now: Date.now(),
  };
}

// Runs the search of the controls as they are now. `keep`: a refresh of the list shown after the documents changed
// (the same arguments): the selected hit (by its id, while it is still listed), the scroll position and the pages
// already loaded stay, and the preview stays unless its hit changed.
function doSearch(keep = false) {
  if (timer && !keep) { clearTimeout(timer); timer = null; }
  refreshing = keep;
  searching = runSearch(keep);
  return searching;
}

async function runSearch(keep) {
  const state = controlsState();
  const text = state.text.trim();
  const my = ++seq;
  firstPending = true;
  // A preview on its way is of a list about to be replaced: its remaining work is dropped. A refresh keeps it.
  if (!keep) dropPreview();
  const t0 = performance.now();
  const args = keep && shownArgs ? shownArgs : buildSearchArgs(state, 0);
  let page;
  try {
    page = await invoke('search', args);
    if (keep && my === seq) page = await refreshedPages(page, args, my);
  } catch (e) {
    if (my === seq) {
      firstPending = false;
      showFailure(errText(e));
    }
    return;
  }
  if (my !== seq) return;
  firstPending = false;
  shownSeq = my;
  failedWith = null;
  const ms = performance.now() - t0;
  const hits = Array.isArray(page && page.hits) ? page.hits : [];
  if (keep && shownArgs === args) {
    showRefreshed(hits, Number(page && page.total) || 0);
    return;
  }
  shownArgs = args;
  shownCut = capQueryWords(text).cut;
  rawHits = hits;
  totalHits = Number(page && page.total) || 0;
  selected = -1;
  // A first page is shown from its top (its first hit is selected), wherever the list was scrolled to before.
  // Scrolled before the rows change, the list is not laid out again just to be scrolled.
  $('results').scrollTop = 0;
  paint();
  $('count').textContent = countText(t, rawHits.length, totalHits, text, ms);
  if (totalHits === 0) {
    showPaneMessage(text ? esc(t('empty.noresults')) + ' "' + bdiHtml(args.text) + '".' : esc(t('empty.noscope')));
    return;
  }
  select(0, true);
}

// A search that failed (a refresh of the list shown included) shows nothing of an earlier answer: the list, its
// count and its preview go, and the place of the list says what happened and what to do, in the window's language;
// damaged index files lead to the rebuild in the settings. No list is shown then: keys, further pages and refreshes
// wait for the next search that answers.
function showFailure(error) {
  failedWith = error;
  shownArgs = null;
  shownCut = false;
  rawHits = [];
  totalHits = 0;
  selected = -1;
  paint();
  $('count').textContent = '';
  showPaneMessage('');
  setStatus(t('fail.status'), outside(error));
}

// What stands in the place of the list while failedWith is set (paint draws it below the table's head, if any).
function failureNote(error) {
  const failure = searchFailure(t, error);
  const note = document.createElement('div');
  note.className = 'empty search-failed';
  const say = document.createElement('p');
  say.textContent = failure.text;
  note.append(say);
  if (failure.rebuild) {
    const go = document.createElement('button');
    go.className = 'btn primary';
    go.textContent = t('fail.settings');
    go.addEventListener('click', showRebuild);
    note.append(go);
  }
  const why = document.createElement('bdi');
  why.className = 'why';
  why.textContent = error;
  note.append(why);
  return note;
}

// The settings, with the keys on their rebuild button.
async function showRebuild() {
  await openSettings();
  $('rebuildBtn').focus();
  $('rebuildBtn').scrollIntoView({ block: 'nearest' });
}

// A refresh asks again for as many hits as the list shown holds: its first page (`first`, answered) and the
// further ones after it, one at a time, until that many are in or the search has no more. Null-free: answers the
// pages joined as one. A newer search meanwhile leaves the rest unasked.
async function refreshedPages(first, args, my) {
  let hits = Array.isArray(first && first.hits) ? first.hits : [];
  let total = Number(first && first.total) || 0;
  const want = rawHits.length;
  while (my === seq && hits.length < want && hits.length < total) {
    const more = await invoke('search', Object.assign({}, args, { offset: hits.length }));
    const got = Array.isArray(more && more.hits) ? more.hits : [];
    if (!got.length) break;
    hits = hits.concat(got);
    if (more && more.total) total = Number(more.total);
  }
  return { hits, total };
}

// Shows a refreshed list in place of the one shown: the selection follows its hit, the view keeps its scroll
// position, and the preview is taken again only when its hit changed (or went).
function showRefreshed(hits, total) {
  const box = $('results');
  const top = box.scrollTop;
  const was = selected >= 0 && selected < rawHits.length ? rawHits[selected] : null;
  const at = was ? hits.findIndex((h) => h.id === was.id) : -1;
  rawHits = hits;
  totalHits = total;
  selected = at >= 0 ? at : (hits.length ? Math.min(Math.max(selected, 0), hits.length - 1) : -1);
  paintFade = false;
  try { paint(); } finally { paintFade = true; }
  // The rows down to where the view was are drawn before it is scrolled back there.
  if (top > 0) { flushRest(); box.scrollTop = top; }
  $('count').textContent = countText(t, rawHits.length, totalHits, shownArgs.text);
  if (totalHits === 0) {
    showPaneMessage(shownArgs.text ? esc(t('empty.noresults')) + ' "' + bdiHtml(shownArgs.text) + '".' : esc(t('empty.noscope')));
    return;
  }
  const now = hits[selected];
  const same = was && now.id === was.id && now.modifiedMs === was.modifiedMs && now.size === was.size;
  if (same && !pvDropped) markSelection();
  else select(selected);
}

// Runs the list again after the documents changed. A search on its way or waiting for its timer is of other
// controls, or is itself a refresh: it is let run (a timer's) or asked again in full (an answer may predate the
// change).
function refreshSearch() {
  if (timer) return;
  if (!shownArgs || (firstPending && !refreshing)) { doSearch(); return; }
  doSearch(true);
}

// True once the list shown is the answer to the controls as they are now: a search waiting for its timer is
// started at once, one on its way is waited for. False when that search failed (the list shown is older).
async function listOfControls() {
  for (;;) {
    if (timer) doSearch();
    if (!firstPending) return shownSeq === seq;
    await searching;
  }
}

// Acts on the list of the text in the box: at once when the list shown is its answer, else once it is.
function onListKey(action) {
  if (!keyWait && !timer && !firstPending) { action(); return; }
  const mine = keyWait = (keyWait || Promise.resolve()).then(listOfControls).then((ok) => { if (ok) action(); })
    .finally(() => { if (keyWait === mine) keyWait = null; });
}

// Moves the selection by a key: the row comes into view (drawn first if it was still waiting), and a move past
// the last hit loaded asks for the next page, as scrolling does, and goes on onto it.
function stepSelection(delta) {
  if (!rawHits.length) return;
  if (selected < 0) { selectInView(0); return; }
  const next = selected + delta;
  if (next >= rawHits.length) {
    if (rawHits.length < totalHits) loadMore().then(() => { if (selected + delta < rawHits.length) selectInView(selected + delta); });
    return;
  }
  selectInView(Math.max(next, 0));
}

function selectInView(i) {
  // Only the rows down to the one selected are drawn ahead of their chunks.
  if (restPaint && i >= restPaint.from) drawRest(restPaint, Math.min(rawHits.length, i + 1));
  // A key that cannot move the selection (ArrowUp on the first hit) leaves its preview alone: taking it again
  // would start a heavy one over for nothing.
  if (i !== selected || pvDropped) select(i);
  const row = $('results').querySelector('[data-i="' + i + '"]');
  if (row) row.scrollIntoView({ block: 'nearest' });
}

// A further page continues the list shown, asked with the arguments of its first page. None is asked while a newer
// search is on its way or waits for its timer: that list is about to be replaced, and a page of the new query
// would be added at the old list's length.
function loadMore() {
  if (loadingMore) return loadingMore;
  if (rawHits.length >= totalHits || !shownArgs || firstPending || timer) return Promise.resolve();
  loadingMore = loadPage().finally(() => { loadingMore = null; });
  return loadingMore;
}

async function loadPage() {
  // A first page that replaces the list meanwhile drops this one.
  const my = seq;
  const base = rawHits;
  const args = Object.assign({}, shownArgs, { offset: base.length });
  try {
    const page = await invoke('search', args);
    if (my === seq && rawHits === base) {
      const from = rawHits.length;
      rawHits = rawHits.concat(Array.isArray(page && page.hits) ? page.hits : []);
      if (page && page.total) totalHits = Number(page.total);
      paintMore(from);
      $('count').textContent = countText(t, rawHits.length, totalHits, args.text);
    }
  } catch (e) {
    // A failed further page is tried again at the next scroll.
  }
}

function queueSearch(delay) {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => { timer = null; doSearch(); }, delay);
}

// Painting draws the rows that fill the list's visible height with the frame, and the rest after it, a chunk per
// frame, so neither the frame that shows a new list nor the next key press waits for rows below the view. Every
// row carries its selection state as it is drawn.
let restPaint = null;
const REST_ROWS_PER_FRAME = 50;
// The list's visible height, as its last layout gave it (read without asking for a layout of its own).
let resultsHeight = 0;
// The least height a row can have: a list row holds a title and a meta line (and a snippet when there is one),
// a table row one line of text.
const ROW_MIN_PX = { list: 56, table: 30 };

function firstScreenRows(table) {
  const h = resultsHeight > 0 ? resultsHeight : window.innerHeight;
  return Math.ceil(h / ROW_MIN_PX[table ? 'table' : 'list']) + 1;
}

function paint() {
  const mode = tableMode(scope);
  const table = isTableView(scope, viewMode);
  const key = mode + '|' + (table ? 't' : 'l');
  const box = $('results');
  for (const note of box.querySelectorAll('.search-failed')) note.remove();
  if (table && box.querySelector('table.tbl') && key === lastPaintKey) renderColsBody();
  else if (table) renderColsTable();
  else renderList();
  lastPaintKey = key;
  // The status line of a failed search keeps saying why (showFailure).
  if (failedWith !== null) box.append(failureNote(failedWith));
  else updateShown();
}

// Rows from `from` on are added after the next frames, a chunk after each; a later painting takes their place.
function paintRestLater(from) {
  const job = restPaint = { from };
  if (from >= rawHits.length) { restPaint = null; return; }
  const step = () => {
    if (restPaint !== job) return;
    drawRest(job, Math.min(rawHits.length, job.from + REST_ROWS_PER_FRAME));
    if (restPaint === job) afterFrame(step);
  };
  afterFrame(step);
}

// Draws every row still waiting at once (a further page, or a scroll that needs them).
function flushRest() {
  if (restPaint) drawRest(restPaint, rawHits.length);
}

function drawRest(job, to) {
  if (job.from < to) {
    const box = $('results');
    if (isTableView(scope, viewMode)) {
      const body = box.querySelector('tbody');
      if (body) body.insertAdjacentHTML('beforeend', colsRowsHtml(job.from, to, false));
    } else box.insertAdjacentHTML('beforeend', listRowsHtml(job.from, to, false));
    job.from = to;
  }
  if (job.from >= rawHits.length && restPaint === job) restPaint = null;
}

// A further page adds its rows after the ones shown (the rows before it are unchanged); any other change of the
// view paints everything.
function paintMore(from) {
  const table = isTableView(scope, viewMode);
  const key = tableMode(scope) + '|' + (table ? 't' : 'l');
  const box = $('results');
  if (restPaint) {
    // Rows of the earlier pages still waiting are drawn first, the new page's rows after them.
    restPaint.from = Math.min(restPaint.from, from);
    flushRest();
    updateShown();
    return;
  }
  if (key !== lastPaintKey || box.querySelectorAll('[data-i]').length !== from) { paint(); return; }
  // Those of the new rows that can come into view at once fade in; the others are drawn after the frame.
  const now = Math.min(rawHits.length, from + firstScreenRows(table));
  if (table) box.querySelector('tbody').insertAdjacentHTML('beforeend', colsRowsHtml(from, now, true));
  else box.insertAdjacentHTML('beforeend', listRowsHtml(from, now, true));
  paintRestLater(now);
  updateShown();
}

function renderList() {
  const n = Math.min(rawHits.length, firstScreenRows(false));
  $('results').innerHTML = listRowsHtml(0, n, true);
  paintRestLater(n);
}

function rowClass(base, i, fade) {
  return base + (i === selected ? ' sel' : '') + (fade && paintFade ? ' fade' : '');
}

function listRowsHtml(from, to, fade) {
  let h = '';
  for (let i = from; i < to; i++) {
    const hit = rawHits[i];
    const meta = [String(hit.ext || '').toUpperCase(), fmtDate(hit.modifiedMs), fmtSize(hit.size)].filter((x) => x).join('  ·  ');
    h += '<div class="' + rowClass('hit', i, fade) + '" data-i="' + i + '"><div class="ic">' + hitIcon(hit) +
      '</div><div class="body"><div class="title">' + esc(hit.title) + '</div>' +
      (hit.snippet ? '<div class="snip">' + cleanMarks(hit.snippet) + '</div>' : '') +
      '<div class="meta">' + esc(meta) + unreadNoteHtml(hit, meta ? '  ·  ' : '') + '</div></div></div>';
  }
  return h;
}

// A hit of a file found by its name alone, its text not read (empty or damaged), says so and why; '' for any other
// hit.
function unreadNoteText(hit) {
  return typeof hit.unread === 'string' ? t('hit.unread') + ': ' + hit.unread : '';
}
// A hit of a file whose text was read in part (the words after the point its reader stopped at are not found) says
// so and why; '' for any other hit.
function partialNoteText(hit) {
  return typeof hit.partial === 'string' ? t('hit.partial') + ': ' + hit.partial : '';
}
// The note of a hit whose text was not read whole, and its short form for the table's name column.
function textNote(hit) {
  const unread = unreadNoteText(hit);
  if (unread) return { text: unread, short: t('hit.unread') };
  const partial = partialNoteText(hit);
  return partial ? { text: partial, short: t('hit.partial') } : null;
}
function unreadNoteHtml(hit, sep) {
  const note = textNote(hit);
  return note ? '<span class="unread">' + esc(sep + note.text) + '</span>' : '';
}

function currentCols() { return COLDEFS[tableMode(scope)]; }

function renderColsTable() {
  const cols = currentCols();
  let h = '<table class="tbl"><colgroup>';
  for (const c of cols) h += '<col data-k="' + c.key + '">';
  h += '</colgroup><thead><tr>';
  for (const c of cols) {
    const arrow = c.sort === sortField ? '<span class="sortarrow">' + (sortDir === 'asc' ? '▲' : '▼') + '</span>' : '';
    h += '<th class="sortable" data-sort="' + c.sort + '" data-k="' + c.key + '">' + esc(t(c.head)) + arrow + '<span class="resizer"></span></th>';
  }
  h += '</tr><tr class="filterrow">';
  for (const c of cols) {
    h += c.filter ? '<th><input type="text" data-k="' + c.key + '" placeholder="' + escAttr(t(c.ph)) + '" value="' + escAttr(colF[c.key] || '') + '"></th>' : '<th></th>';
  }
  h += '</tr></thead><tbody></tbody></table>';
  const box = $('results');
  box.innerHTML = h;
  const colEls = box.querySelectorAll('col');
  cols.forEach((c, i) => { colEls[i].style.width = (colW[c.key] || c.w) + 'px'; });
  for (const th of box.querySelectorAll('th.sortable')) {
    th.addEventListener('click', () => setSort(th.dataset.sort, true));
    wireResizer(th.querySelector('.resizer'), th.dataset.k);
  }
  for (const input of box.querySelectorAll('.filterrow input')) {
    input.addEventListener('input', () => {
      colF[input.dataset.k] = input.value.trim();
      queueSearch(160);
    });
  }
  renderColsBody();
}

function renderColsBody() {
  if (selected >= rawHits.length) selected = -1;
  const n = Math.min(rawHits.length, firstScreenRows(true));
  $('results').querySelector('tbody').innerHTML = colsRowsHtml(0, n, true);
  paintRestLater(n);
}

function colsRowsHtml(from, to, fade) {
  const cols = currentCols();
  let h = '';
  for (let i = from; i < to; i++) {
    const hit = rawHits[i];
    const cls = rowClass('', i, fade).trim();
    h += '<tr' + (cls ? ' class="' + cls + '"' : '') + ' data-i="' + i + '">';
    cols.forEach((c, ci) => {
      const v = colValue(c, hit);
      const note = ci === 0 ? textNote(hit) : null;
      h += '<td title="' + escAttr(note ? v + ' · ' + note.text : v) + '"' + (ci === 0 ? ' class="col-name">' + hitIcon(hit) : '>') +
        esc(v) + (note ? ' <span class="unread">· ' + esc(note.short) + '</span>' : '') + '</td>';
    });
    h += '</tr>';
  }
  return h;
}

// Only the rows whose state changes are touched: the one that had the selection and the one that gets it.
function markSelection() {
  const box = $('results');
  for (const el of box.querySelectorAll('[data-i].sel')) if (Number(el.dataset.i) !== selected) el.classList.remove('sel');
  const row = selected >= 0 ? box.querySelector('[data-i="' + selected + '"]') : null;
  if (row) row.classList.add('sel');
}

// `first`: the first hit, selected by a new search rather than by the user.
function select(i, first = false) {
  if (i < 0 || i >= rawHits.length) return;
  selected = i;
  markSelection();
  return queuePreview(rawHits[i], first);
}

function updateShown() { setStatus(shownStatus(t, totalHits, shownCut), ...undoneParts(' · ')); }

function setSort(field, fromHeader) {
  const next = nextSort({ field: sortField, dir: sortDir }, field, fromHeader);
  sortField = next.field;
  sortDir = next.dir;
  if (cfgReady && cfg) {
    cfg.ui = cfg.ui || {};
    cfg.ui.sortDefault = { field: sortField, dir: sortDir };
    saveCfg();
  }
  lastPaintKey = '';
  doSearch();
}

function wireResizer(handle, key) {
  handle.addEventListener('click', (e) => e.stopPropagation());
  handle.addEventListener('mousedown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const col = $('results').querySelector('col[data-k="' + key + '"]');
    const startX = e.clientX;
    const startW = parseFloat(col && col.style.width) || 160;
    document.body.classList.add('dragging');
    const move = (ev) => {
      const w = dragWidth(startW, ev.clientX - startX);
      colW[key] = w;
      if (col) col.style.width = w + 'px';
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      document.body.classList.remove('dragging');
      if (cfgReady && cfg) {
        cfg.ui = cfg.ui || {};
        cfg.ui.columnWidths = cfg.ui.columnWidths || {};
        cfg.ui.columnWidths.files = Object.assign({}, colW);
        saveCfg();
      }
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

// The footer's counts, and the welcome of an empty index in place of the results while the counts are three zeros.
// Counts that could not be made (damaged index files, say) tell no empty index: the welcome stays away, so the
// place of the list keeps saying what failed and what to do, and the footer says that the counts failed instead of
// showing earlier ones. Changes and a change of language ask again, often before the last answer: only the newest
// request's answer is shown, its failure as its counts.
const docsAnswers = answerSlot();

async function refreshDocs() {
  const current = docsAnswers.ask();
  let counts;
  try {
    counts = await invoke('index_counts', {});
  } catch (e) {
    if (!current()) return;
    document.body.classList.remove('empty-index');
    $('docs').textContent = t('docs.failed');
    return;
  }
  if (!current()) return;
  document.body.classList.toggle('empty-index', docsTotal(counts) === 0);
  $('docs').textContent = docsText(t, counts);
}

function markTypeChips() {
  for (const chip of document.querySelectorAll('.chip.type')) {
    chip.classList.toggle('on', chip.dataset.t === '' ? activeTypes.length === 0 : activeTypes.includes(chip.dataset.t));
  }
}

function markSeg(segId, attr, value) {
  for (const b of $(segId).querySelectorAll('button')) b.classList.toggle('on', b.getAttribute(attr) === value);
}

function updateAttChipVis() {
  const shown = scope === 'mail' || scope === 'mailonly';
  $('attOnly').classList.toggle('hidden', !shown);
  if (!shown) $('attOnly').classList.remove('on');
}

function setView(mode) {
  viewMode = mode;
  $('viewList').classList.toggle('on', mode === 'list');
  $('viewTable').classList.toggle('on', mode === 'table');
  paint();
  if (rawHits.length) select(selected >= 0 ? selected : 0);
  if (cfgReady && cfg) {
    cfg.ui = cfg.ui || {};
    cfg.ui.view = mode;
    saveCfg();
  }
}

function wireSearch() {
  const q = $('q');
  q.addEventListener('input', () => {
    $('kk').classList.toggle('hidden', q.value !== '');
    queueSearch(100);
  });
  q.addEventListener('keydown', (e) => {
    // The keys of the list act on the list of the text in the box, never on an older one still shown.
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      onListKey(() => stepSelection(1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      onListKey(() => stepSelection(-1));
    } else if (e.key === 'Enter') {
      onListKey(() => { if (selected >= 0 && rawHits[selected]) openHit(rawHits[selected]); });
    }
  });
  for (const chip of document.querySelectorAll('.chip.type')) {
    chip.addEventListener('click', () => {
      const k = chip.dataset.t;
      if (k === '') activeTypes = [];
      else if (activeTypes.includes(k)) activeTypes = activeTypes.filter((x) => x !== k);
      else activeTypes = activeTypes.concat([k]);
      markTypeChips();
      doSearch();
    });
  }
  for (const b of $('scopeSeg').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      scope = b.dataset.s;
      markSeg('scopeSeg', 'data-s', scope);
      updateAttChipVis();
      doSearch();
    });
  }
  for (const b of $('inSeg').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      searchIn = b.dataset.i;
      markSeg('inSeg', 'data-i', searchIn);
      doSearch();
    });
  }
  $('attOnly').addEventListener('click', () => { $('attOnly').classList.toggle('on'); doSearch(); });
  $('fDate').addEventListener('change', () => doSearch());
  $('fSize').addEventListener('change', () => doSearch());
  $('sort').addEventListener('change', () => setSort($('sort').value, false));
  $('viewList').addEventListener('click', () => setView('list'));
  $('viewTable').addEventListener('click', () => setView('table'));
  const box = $('results');
  const rowOf = (e) => {
    const el = e.target.closest('[data-i]');
    return el && box.contains(el) ? Number(el.dataset.i) : -1;
  };
  box.addEventListener('click', (e) => { const i = rowOf(e); if (i >= 0) select(i); });
  box.addEventListener('dblclick', (e) => {
    const i = rowOf(e);
    if (i >= 0) { select(i); openHit(rawHits[i]); }
  });
  box.addEventListener('contextmenu', (e) => {
    const i = rowOf(e);
    if (i < 0) return;
    e.preventDefault();
    select(i);
    showCtx(e.clientX, e.clientY, rawHits[i]);
  });
  new ResizeObserver((entries) => { resultsHeight = entries[entries.length - 1].contentRect.height; }).observe(box);
  box.addEventListener('scroll', () => {
    const nearEnd = () => box.scrollTop + box.clientHeight >= box.scrollHeight - 300;
    if (!nearEnd()) return;
    // Near the end of the rows drawn so far: those still waiting come first, and only their end asks for more.
    if (restPaint) {
      flushRest();
      if (!nearEnd()) return;
    }
    loadMore();
  });
}
