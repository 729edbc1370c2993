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
let loadingMore = false;
let lastPaintKey = '';

function controlsState() {
  return {
    text: $('q').value, activeTypes, scope, searchIn, colF, fDate: $('fDate').value, fSize: $('fSize').value,
    attOn: $('attOnly').classList.contains('on'), sortField, sortDir, now: Date.now(),
  };
}

async function doSearch() {
  const state = controlsState();
  const text = state.text.trim();
  const my = ++seq;
  const t0 = performance.now();
  let page;
  try {
    page = await invoke('search', buildSearchArgs(state, 0));
  } catch (e) {
    if (my === seq) setStatus('Error: ' + errText(e));
    return;
  }
  if (my !== seq) return;
  const ms = performance.now() - t0;
  rawHits = Array.isArray(page && page.hits) ? page.hits : [];
  totalHits = Number(page && page.total) || 0;
  selected = -1;
  paint();
  // A first page is shown from its top (its first hit is selected), wherever the list was scrolled to before.
  $('results').scrollTop = 0;
  $('count').textContent = countText(t, rawHits.length, totalHits, text, ms);
  if (totalHits === 0) {
    showPaneMessage(text ? esc(t('empty.noresults')) + ' "' + esc(text) + '".' : esc(t('empty.noscope')));
    return;
  }
  select(0);
}

async function loadMore() {
  if (loadingMore || rawHits.length >= totalHits) return;
  loadingMore = true;
  const my = seq;
  try {
    const state = controlsState();
    const page = await invoke('search', buildSearchArgs(state, rawHits.length));
    if (my === seq) {
      const from = rawHits.length;
      rawHits = rawHits.concat(Array.isArray(page && page.hits) ? page.hits : []);
      if (page && page.total) totalHits = Number(page.total);
      paintMore(from);
      $('count').textContent = countText(t, rawHits.length, totalHits, state.text.trim());
    }
  } catch (e) {
    // A failed further page is tried again at the next scroll.
  } finally {
    loadingMore = false;
  }
}

function queueSearch(delay) {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => { timer = null; doSearch(); }, delay);
}

function paint() {
  const mode = tableMode(scope);
  const table = isTableView(scope, viewMode);
  const key = mode + '|' + (table ? 't' : 'l');
  const box = $('results');
  if (table && box.querySelector('table.tbl') && key === lastPaintKey) renderColsBody();
  else if (table) renderColsTable();
  else renderList();
  lastPaintKey = key;
  updateShown();
}

// A further page adds its rows after the ones shown (the rows before it are unchanged); any other change of the
// view paints everything.
function paintMore(from) {
  const table = isTableView(scope, viewMode);
  const key = tableMode(scope) + '|' + (table ? 't' : 'l');
  const box = $('results');
  if (key !== lastPaintKey || box.querySelectorAll('[data-i]').length !== from) { paint(); return; }
  if (table) box.querySelector('tbody').insertAdjacentHTML('beforeend', colsRowsHtml(from));
  else box.insertAdjacentHTML('beforeend', listRowsHtml(from));
  markSelection();
  updateShown();
}

function renderList() {
  $('results').innerHTML = listRowsHtml(0);
  markSelection();
}

function listRowsHtml(from) {
  let h = '';
  for (let i = from; i < rawHits.length; i++) {
    const hit = rawHits[i];
    const meta = [String(hit.ext || '').toUpperCase(), fmtDate(hit.modifiedMs), fmtSize(hit.size)].filter((x) => x).join('  ·  ');
    h += '<div class="hit" data-i="' + i + '"><div class="ic">' + hitIcon(hit) + '</div><div class="body"><div class="title">' +
      esc(hit.title) + '</div>' + (hit.snippet ? '<div class="snip">' + cleanMarks(hit.snippet) + '</div>' : '') +
      '<div class="meta">' + esc(meta) + '</div></div></div>';
  }
  return h;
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
  $('results').querySelector('tbody').innerHTML = colsRowsHtml(0);
  markSelection();
}

function colsRowsHtml(from) {
  const cols = currentCols();
  let h = '';
  for (let i = from; i < rawHits.length; i++) {
    const hit = rawHits[i];
    h += '<tr data-i="' + i + '">';
    cols.forEach((c, ci) => {
      const v = colValue(c, hit);
      h += '<td title="' + escAttr(v) + '"' + (ci === 0 ? ' class="col-name">' + hitIcon(hit) : '>') + esc(v) + '</td>';
    });
    h += '</tr>';
  }
  return h;
}

function markSelection() {
  for (const el of $('results').querySelectorAll('[data-i]')) el.classList.toggle('sel', Number(el.dataset.i) === selected);
}

function select(i) {
  if (i < 0 || i >= rawHits.length) return;
  selected = i;
  markSelection();
  return showPreview(rawHits[i]);
}

function updateShown() { setStatus(shownText(t, totalHits)); }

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

async function refreshDocs() {
  let counts;
  try { counts = await invoke('index_counts', {}); } catch (e) { return; }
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
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      select(selected < 0 ? 0 : Math.min(selected + 1, rawHits.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      select(selected < 0 ? 0 : Math.max(selected - 1, 0));
    } else if (e.key === 'Enter') {
      if (selected >= 0 && rawHits[selected]) openHit(rawHits[selected]);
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
  $('fDate').addEventListener('change', doSearch);
  $('fSize').addEventListener('change', doSearch);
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
  box.addEventListener('scroll', () => {
    if (box.scrollTop + box.clientHeight >= box.scrollHeight - 300) loadMore();
  });
}
