// Start-up preferences, the native events (progress, state, timing, document and Outlook changes), the welcome
// screen, the page-wide keys and the settings panel.

let isPaused = false;
// A cancel was asked for and the job has not ended yet: the running batch finishes first, which can take a while,
// so the cancel button shows at once that the request was taken and stays disabled until the end announcement.
let isCancelling = false;
const lastTimings = new Map();
// The folder whose indexing the page asked for, and its job's progress. Progress events name no folder: the job is
// taken to be the one whose first progress event ({done 0}) comes after the request, and it ends with the next
// idle state. {path, started, done, total} or null.
let folderJob = null;

// The pause button says what a press does, and the cancel button whether a cancel is under way. A language switch
// writes their markup keys' texts into them, so the labels are put back after one.
function showProgressLabels() {
  $('pauseBtn').textContent = isPaused ? t('prog.resume') : t('prog.pause');
  $('cancelBtn').textContent = isCancelling ? t('prog.cancelling') : t('prog.cancel');
  $('cancelBtn').disabled = isCancelling;
}

async function loadPrefs() {
  try {
    cfg = await invoke('get_config', {});
  } catch (e) {
    setStatus('Sin prefs guardadas: ' + errText(e));
    return;
  }
  const ui = (cfg && cfg.ui) || {};
  const code = (cfg.language && cfg.language.ui) || 'es';
  $('lang').value = code;
  applyLang(code);
  showProgressLabels();
  const theme = ui.theme || 'system';
  $('theme').value = theme;
  applyTheme(theme);
  sortField = (ui.sortDefault && ui.sortDefault.field) || 'relevance';
  sortDir = (ui.sortDefault && ui.sortDefault.dir) || 'asc';
  if ([...$('sort').options].some((o) => o.value === sortField)) $('sort').value = sortField;
  const pv = ui.preview || {};
  setSplitVar(false, pv.splitRight || 0.42);
  setSplitVar(true, pv.splitBottom || 0.40);
  const bottom = pv.position === 'bottom';
  document.body.classList.toggle('preview-bottom', bottom);
  $('posRight').classList.toggle('on', !bottom);
  $('posBottom').classList.toggle('on', bottom);
  const hidden = pv.visible === false;
  document.body.classList.toggle('preview-hidden', hidden);
  $('togglePv').classList.toggle('on', hidden);
  const widths = (ui.columnWidths && ui.columnWidths.files) || {};
  for (const [k, v] of Object.entries(widths)) if (Number(v) > 0) colW[k] = Math.round(Number(v));
  viewMode = ui.view === 'table' ? 'table' : 'list';
  $('viewList').classList.toggle('on', viewMode === 'list');
  $('viewTable').classList.toggle('on', viewMode === 'table');
  refreshSavedList();
  cfgReady = true;
}

// Reads the settings again after a folder or PST change. The page's own members keep the page's values: a
// preference changed moments before is still waiting for its save, which writes them from this copy.
async function reloadCfg() {
  try { cfg = mergeOwned(await invoke('get_config', {}), cfg); } catch (e) { /* the copy stays as it was */ }
}

function onState(p) {
  const running = p && p.running;
  if (!running && folderJob && folderJob.started) folderJob = null;
  if (!running) {
    $('progress').classList.add('hidden');
    isPaused = false;
    isCancelling = false;
    showProgressLabels();
    setStatus(t('status.ready'));
    return;
  }
  $('progress').classList.remove('hidden');
  if (p.paused !== undefined) {
    isPaused = !!p.paused;
    showProgressLabels();
  }
}

function onProgress(p) {
  const v = progressView(t, p);
  $('progBar').style.width = v.pct + '%';
  $('progTxt').textContent = v.text;
  followFolderJob(p);
}

function followFolderJob(p) {
  if (!folderJob) return;
  const done = Number(p && p.done) || 0;
  if (!folderJob.started) {
    if (done !== 0) return;  // a job queued before the page's request
    folderJob.started = true;
  }
  folderJob.done = done;
  folderJob.total = Number(p && p.total) || 0;
  for (const row of $('folderList').querySelectorAll('.srow')) {
    if (row.dataset.path === folderJob.path) row.querySelector('.smeta').textContent = folderMeta(folderJob.path, row.dataset.count, folderJob);
  }
}

// Called before start_index, so that none of the job's events can come before it.
function expectFolderJob(path) { folderJob = { path, started: false, done: 0, total: 0 }; }
function folderJobOf(path) { return folderJob && folderJob.started && folderJob.path === path ? folderJob : null; }

function onTiming(p) {
  const [phase, line] = timingLine(p);
  lastTimings.set(phase, line);
  $('timing').textContent = '⏱ ' + [...lastTimings.values()].join('   |   ');
  console.log('TIMING ' + JSON.stringify(p));
}

function onDocsChanged() {
  refreshDocs();
  doSearch();
  if (settingsOpen()) { renderFolders(); renderPsts(); }
}

function onOutlookState(p) {
  const s = p || {};
  if (s.ok && s.partial) { setStatus('Sincronizando Outlook… ' + (Number(s.mails) || 0) + ' correos'); return; }
  if (s.ok) setStatus('Outlook sincronizado: ' + (Number(s.mails) || 0) + ' correos.');
  else setStatus('Outlook: ' + (s.error || 'error de sincronización'));
  if (settingsOpen()) refreshOutlook();
}

async function pickFolder() {
  try {
    const p = await host.pickFolder({ title: 'Elige una carpeta a indexar' });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch (e) {
    setStatus('No se pudo abrir el selector: ' + errText(e));
    return null;
  }
}

async function pickPst() {
  try {
    const p = await host.pickFile({ title: 'Elige un archivo .pst', multiple: false, filters: [{ name: 'Outlook PST', extensions: ['pst'] }] });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch (e) {
    setStatus('No se pudo abrir el selector: ' + errText(e));
    return null;
  }
}

function settingsOpen() { return !$('settings').classList.contains('hidden'); }

async function openSettings() {
  if (!cfg) { try { cfg = await invoke('get_config', {}); } catch (e) { cfg = null; } }
  const m = $('settings');
  m.classList.remove('hidden');
  m.classList.add('open');
  const ix = (cfg && cfg.indexing) || {};
  $('exclInput').value = Array.isArray(ix.excluded) ? ix.excluded.join(', ') : '';
  $('hotkeyInput').value = (cfg && cfg.ui && cfg.ui.hotkey) || 'Alt+Space';
  renderTypeChips();
  await renderFolders();
  await renderPsts();
  await refreshOutlook();
  try { $('idxPath').textContent = await invoke('index_path', {}); } catch (e) { /* the path stays as it was */ }
}

function closeSettings() {
  $('settings').classList.add('hidden');
  $('settings').classList.remove('open');
}

function settingsRow(sym, name, meta, withSwitch, on) {
  return '<div class="srow">' + icon(sym) + '<div class="sinfo"><div class="sname">' + esc(name) + '</div><div class="smeta">' + esc(meta) +
    '</div></div>' + (withSwitch ? '<button class="sw' + (on ? ' on' : '') + '" data-a="sw" title="' + escAttr(t('t.toggle')) + '"></button>' : '') +
    '<button class="icBtn" data-a="rm" title="Quitar">' + icon('i-trash') + '</button></div>';
}

async function renderFolders() {
  let list = [];
  try { list = await invoke('folder_infos', {}); } catch (e) { list = []; }
  const box = $('folderList');
  if (!Array.isArray(list) || !list.length) {
    box.innerHTML = '<div class="note">Aún no has añadido carpetas.</div>';
  } else {
    box.innerHTML = list.map((f) => settingsRow('i-folder', folderName(f.path), folderMeta(f.path, f.count, folderJobOf(f.path)), true, f.enabled)).join('');
    box.querySelectorAll('.srow').forEach((row, i) => {
      const f = list[i];
      row.dataset.path = f.path;
      row.dataset.count = String(f.count);
      row.querySelector('[data-a="sw"]').addEventListener('click', async (e) => {
        const enabled = !e.currentTarget.classList.contains('on');
        try {
          await invoke('set_folder_enabled', { path: f.path, enabled });
          setStatus((enabled ? 'Carpeta activada: ' : 'Carpeta desactivada: ') + f.path);
        } catch (err) {
          setStatus('Error: ' + errText(err));
        }
        await renderFolders();
      });
      row.querySelector('[data-a="rm"]').addEventListener('click', async () => {
        if (!(await confirmAsk('¿Quitar esta carpeta del índice?\n' + f.path))) return;
        try {
          await invoke('remove_folder', { path: f.path });
          setStatus('Carpeta quitada: ' + f.path);
        } catch (err) {
          setStatus('Error: ' + errText(err));
        }
        await reloadCfg();
        await renderFolders();
      });
    });
  }
  updateSettingsCount();
}

async function updateSettingsCount() {
  try { $('settingsCount').textContent = (await invoke('num_docs', {})) + ' ' + t('count.items'); } catch (e) { /* unchanged */ }
}

async function renderPsts() {
  let list = [];
  try { list = await invoke('pst_infos', {}); } catch (e) { list = []; }
  const box = $('pstList');
  if (!Array.isArray(list) || !list.length) {
    box.innerHTML = '<div class="note">Aún no has añadido archivos .pst.</div>';
    return;
  }
  box.innerHTML = list.map((f) => settingsRow('i-archive', folderName(f.path), pstMeta(f.path, f.count), false)).join('');
  box.querySelectorAll('.srow').forEach((row, i) => {
    const f = list[i];
    row.querySelector('[data-a="rm"]').addEventListener('click', async () => {
      if (!(await confirmAsk('¿Quitar este .pst del índice?\n' + f.path))) return;
      try {
        await invoke('remove_pst', { path: f.path });
        setStatus('.pst quitado: ' + f.path);
      } catch (err) {
        setStatus('Error: ' + errText(err));
      }
      await reloadCfg();
      await renderPsts();
    });
  });
}

async function addFolder() {
  let path = $('folderInput').value.trim();
  if (!path) path = await pickFolder();
  if (!path) return;
  expectFolderJob(path);
  try {
    await invoke('start_index', { path });
    $('folderInput').value = '';
    setStatus('Indexando ' + path + ' …');
  } catch (e) {
    folderJob = null;
    setStatus('Error: ' + errText(e));
  }
  await reloadCfg();
  await renderFolders();
}

async function addPst() {
  let path = $('pstInput').value.trim();
  if (!path) path = await pickPst();
  if (!path) return;
  try {
    await invoke('add_pst', { path });
    $('pstInput').value = '';
    setStatus('Indexando correo de ' + path + ' …');
  } catch (e) {
    setStatus('Error: ' + errText(e));
  }
  await reloadCfg();
  await renderPsts();
}

function renderTypeChips() {
  const list = cfg && cfg.indexing && Array.isArray(cfg.indexing.fileTypes) ? cfg.indexing.fileTypes : DEFAULT_TYPES;
  const box = $('typeList');
  box.innerHTML = ALL_TYPES.map(([k, label]) => {
    const on = typeChipOn(list, k);
    return '<button class="stype' + (on ? ' on' : '') + '" data-k="' + k + '">' + (on ? icon('i-check') : '') + esc(label) + '</button>';
  }).join('');
  for (const chip of box.querySelectorAll('.stype')) {
    chip.addEventListener('click', async () => {
      if (!cfg) return;
      cfg.indexing = cfg.indexing || {};
      if (!Array.isArray(cfg.indexing.fileTypes)) cfg.indexing.fileTypes = DEFAULT_TYPES.slice();
      const next = toggleTypeChip(cfg.indexing.fileTypes, chip.dataset.k);
      cfg.indexing.fileTypes = next;
      renderTypeChips();
      try { await invoke('set_file_types', { types: next }); } catch (e) { /* ignored */ }
      if ($('q').value.trim()) doSearch();
    });
  }
}

async function applyExclusions() {
  const list = parseExclusions($('exclInput').value);
  if (cfg) { cfg.indexing = cfg.indexing || {}; cfg.indexing.excluded = list; }
  try {
    await invoke('set_excluded', { excluded: list });
    setStatus('Exclusiones guardadas (aplican al reindexar).');
  } catch (e) { /* ignored */ }
}

async function applyHotkey() {
  const hk = $('hotkeyInput').value.trim();
  try {
    await invoke('set_hotkey', { hotkey: hk });
    setStatus(hk ? 'Atajo global: ' + hk : 'Atajo global desactivado.');
    if (cfg) { cfg.ui = cfg.ui || {}; cfg.ui.hotkey = hk; }
  } catch (e) {
    setStatus(hotkeyFailureText(errText(e)));
  }
}

async function refreshOutlook() {
  let st;
  try { st = await invoke('outlook_status', {}); } catch (e) { st = { enabled: false, lastSyncMs: 0 }; }
  const on = !!(st && st.enabled);
  $('olkSwitch').classList.toggle('on', on);
  const el = $('olkStatus');
  if (on) {
    el.textContent = t('olk.enabled') + ' · ' + (st.lastSyncMs > 0 ? t('olk.lastsync') + ' ' + fmtDate(st.lastSyncMs) : t('olk.never'));
    el.className = 'note ok';
  } else {
    el.textContent = t('olk.disabled');
    el.className = 'note';
  }
}

function wireSettings() {
  $('openSettings').addEventListener('click', openSettings);
  $('closeSettings').addEventListener('click', closeSettings);
  $('doneSettings').addEventListener('click', closeSettings);
  $('settings').addEventListener('click', (e) => { if (e.target === $('settings')) closeSettings(); });
  $('addFolder').addEventListener('click', addFolder);
  $('folderInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addFolder(); } });
  $('addPst').addEventListener('click', addPst);
  $('pstInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addPst(); } });
  $('exclInput').addEventListener('change', applyExclusions);
  $('hotkeyInput').addEventListener('change', applyHotkey);
  $('hotkeyInput').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); applyHotkey(); } });
  $('reindexBtn').addEventListener('click', async () => {
    try { await invoke('reindex', {}); setStatus('Reindexando (solo cambios)…'); } catch (e) { setStatus('Error: ' + errText(e)); }
  });
  $('footReindex').addEventListener('click', async () => {
    try { await invoke('reindex', {}); setStatus('Reindexando (solo cambios)…'); } catch (e) { /* ignored */ }
  });
  $('rebuildBtn').addEventListener('click', async () => {
    if (!(await confirmAsk('¿Reconstruir el índice desde cero?\nRe-extrae todos los ficheros y correos. Puede tardar.'))) return;
    try { await invoke('rebuild', {}); setStatus('Reconstruyendo índice desde cero…'); } catch (e) { /* ignored */ }
  });
  $('idxPath').addEventListener('click', async () => {
    const p = $('idxPath').textContent;
    if (p) { try { await invoke('open_in_source', { path: p }); } catch (e) { /* ignored */ } }
  });
  document.addEventListener('click', async (e) => {
    const id = e.target.closest ? (e.target.closest('#olkSwitch, #olkSync, #olkChoose') || {}).id : null;
    if (id === 'olkSwitch') {
      const on = !$('olkSwitch').classList.contains('on');
      try {
        await invoke('set_outlook_enabled', { enabled: on });
        setStatus(on ? 'Outlook activado: sincronizando…' : 'Outlook desactivado.');
      } catch (err) {
        setStatus('Error: ' + errText(err));
      }
      await refreshOutlook();
    } else if (id === 'olkSync') {
      try { await invoke('sync_outlook_now', { full: false }); setStatus('Sincronizando Outlook…'); } catch (err) { setStatus('Error: ' + errText(err)); }
    } else if (id === 'olkChoose') {
      openOlkFolders();
    }
  });
  $('pauseBtn').addEventListener('click', async () => {
    isPaused = !isPaused;
    try { await invoke('pause_index', { paused: isPaused }); } catch (e) { /* ignored */ }
    showProgressLabels();
  });
  $('cancelBtn').addEventListener('click', async () => {
    // The request goes out before the button changes, so nothing the label does can keep it from being sent.
    const sent = invoke('cancel_index', {});
    isCancelling = true;
    showProgressLabels();
    try { await sent; } catch (e) { /* ignored */ }
  });
  $('welcomeAdd').addEventListener('click', async () => {
    const path = await pickFolder();
    if (!path) return;
    expectFolderJob(path);
    try {
      await invoke('start_index', { path });
      setStatus('Indexando ' + path + ' …');
      await reloadCfg();
    } catch (e) {
      folderJob = null;
      setStatus('Error: ' + errText(e));
    }
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      $('q').focus();
      $('q').select();
    } else if ((e.ctrlKey || e.metaKey) && e.key === ',') {
      e.preventDefault();
      openSettings();
    } else if (e.key === 'Escape' && settingsOpen()) {
      e.preventDefault();
      closeSettings();
    }
  });
  $('lang').addEventListener('change', () => {
    const code = $('lang').value;
    applyLang(code);
    showProgressLabels();
    if (cfg) {
      if (!cfg.language) cfg.language = { ui: 'es', content: ['es', 'en'], default: 'es' };
      cfg.language.ui = code;
      saveCfg();
    }
    lastPaintKey = '';
    doSearch();
    refreshDocs();
    refreshSavedList();
    if (settingsOpen()) { refreshOutlook(); updateSettingsCount(); }
  });
  $('theme').addEventListener('change', () => {
    const v = $('theme').value;
    applyTheme(v);
    if (cfg) { cfg.ui = cfg.ui || {}; cfg.ui.theme = v; saveCfg(); }
  });
}
