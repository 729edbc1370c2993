// Opening hits in the program that owns them, the context menu of the rows, recent and saved searches.

// Every opening (a hit, a mail, an attachment, a folder) is answered on a thread of its own once the opener has
// failed or has been running a moment, so an older one's failure can come after a newer opening began and the
// status line says that one is under way: it then names what could not be opened (failedStatus).
const openAnswers = answerSlot();

async function openHit(hit) {
  const title = hit.title || '';
  if (hit.source === 'attachment' || hit.source === 'mail') {
    pushRecent(searchText());
    const outlook = String(hit.id).startsWith('outlook:');
    const isAtt = hit.source === 'attachment';
    const cmd = isAtt ? (outlook ? 'open_outlook_attachment' : 'open_attachment') : (outlook ? 'open_outlook_mail' : 'open_mail');
    // As for files (openSource): what is under way at once, a failure replacing it.
    const current = openAnswers.ask();
    setStatus(isAtt ? 'Abriendo adjunto: ' : 'Abriendo correo: ', outside(title));
    try {
      await invoke(cmd, { id: hit.id });
    } catch (e) {
      failedStatus(current, isAtt ? 'No se pudo abrir el adjunto: ' : 'No se pudo abrir el correo: ', title || String(hit.id), e);
    }
    return;
  }
  await openSource(hit.uri);
}

// The native side answers once the opener has failed or has been running a moment, so the status says what is
// under way at once and a failure replaces it.
async function openSource(path) {
  pushRecent(searchText());
  const current = openAnswers.ask();
  setStatus('Abriendo ', outside(path));
  try {
    await invoke('open_in_source', { path });
  } catch (e) {
    failedStatus(current, 'No se pudo abrir: ', path, e);
  }
}

async function openFolder(path) {
  const current = openAnswers.ask();
  try {
    await invoke('open_containing_folder', { path });
  } catch (e) {
    failedStatus(current, 'No se pudo abrir la carpeta: ', path, e);
  }
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try { document.execCommand('copy'); } catch (e2) { /* the status says it either way */ }
    area.remove();
  }
  setStatus('Ruta copiada.');
}

function hideCtx() { $('ctx').classList.add('hidden'); }
function ctxOpen() { return !$('ctx').classList.contains('hidden'); }

function showCtx(x, y, hit) {
  const menu = $('ctx');
  const entries = [['open', 'i-open', 'Abrir'], ['folder', 'i-folder', 'Abrir carpeta contenedora'], ['copy', 'i-copy', 'Copiar ruta']];
  menu.innerHTML = entries.map(([a, ic, text]) => '<div class="ci" data-a="' + a + '">' + icon(ic) + '<span>' + esc(text) + '</span></div>').join('');
  for (const el of menu.querySelectorAll('.ci')) {
    el.addEventListener('click', (e) => {
      e.stopPropagation();
      hideCtx();
      if (el.dataset.a === 'open') openHit(hit);
      else if (el.dataset.a === 'folder') openFolder(hit.uri);
      else copyText(hit.uri);
    });
  }
  menu.style.left = Math.min(x, window.innerWidth - 220) + 'px';
  menu.style.top = Math.min(y, window.innerHeight - 130) + 'px';
  menu.classList.remove('hidden');
}

function pushRecent(query) {
  if (!cfg || !query) return;
  cfg.searches = cfg.searches || { recent: [], saved: [] };
  cfg.searches.recent = pushRecentList(cfg.searches.recent, query);
  saveCfg();
  refreshSavedList();
}

function refreshSavedList() {
  const s = (cfg && cfg.searches) || {};
  const saved = Array.isArray(s.saved) ? s.saved : [];
  const recent = Array.isArray(s.recent) ? s.recent : [];
  let h = '<option value="">' + esc(t('saved.ph')) + '</option>';
  if (saved.length) {
    h += '<optgroup label="' + escAttr(t('saved.group')) + '">' +
      saved.map((x, i) => '<option value="s:' + i + '">' + esc(x.name || x.query) + '</option>').join('') + '</optgroup>';
  }
  if (recent.length) {
    h += '<optgroup label="' + escAttr(t('recent.group')) + '">' +
      recent.map((q, i) => '<option value="r:' + i + '">' + esc(q) + '</option>').join('') + '</optgroup>';
  }
  const list = $('savedList');
  const keep = list.value;
  list.innerHTML = h;
  if ([...list.options].some((o) => o.value === keep)) list.value = keep;
}

function applySearch(s) {
  $('q').value = s.query || '';
  $('kk').classList.toggle('hidden', $('q').value !== '');
  activeTypes = Array.isArray(s.types) ? s.types.slice() : [];
  markTypeChips();
  scope = s.scope || 'all';
  markSeg('scopeSeg', 'data-s', scope);
  updateAttChipVis();
  searchIn = s.searchIn || 'both';
  markSeg('inSeg', 'data-i', searchIn);
  lastPaintKey = '';
  doSearch();
}

function wireOpen() {
  document.addEventListener('click', hideCtx);
  window.addEventListener('blur', hideCtx);
  $('savedList').addEventListener('change', () => {
    const v = $('savedList').value;
    const s = (cfg && cfg.searches) || {};
    if (v.startsWith('s:')) {
      const x = (s.saved || [])[Number(v.slice(2))];
      if (x) applySearch(x);
    } else if (v.startsWith('r:')) {
      const q = (s.recent || [])[Number(v.slice(2))];
      if (q !== undefined) applySearch({ query: q, types: activeTypes, scope, searchIn });
    }
  });
  $('saveSearch').addEventListener('click', () => {
    const query = searchText();
    if (!query) { setStatus('Escribe una búsqueda antes de guardarla.'); return; }
    const answer = window.prompt('Nombre para la búsqueda guardada:', query);
    const name = answer === null || answer === undefined ? '' : String(answer).trim();
    if (!name || !cfg) return;
    cfg.searches = cfg.searches || { recent: [], saved: [] };
    cfg.searches.saved = (cfg.searches.saved || []).concat([{ name, query, types: activeTypes.slice(), scope, searchIn }]);
    saveCfg();
    refreshSavedList();
    setStatus('Búsqueda guardada: ', outside(name));
  });
  $('delSaved').addEventListener('click', () => {
    const v = $('savedList').value;
    if (!v.startsWith('s') || !cfg || !cfg.searches) { setStatus('Selecciona una búsqueda guardada para borrarla.'); return; }
    cfg.searches.saved = (cfg.searches.saved || []).filter((_, i) => i !== Number(v.slice(2)));
    saveCfg();
    $('savedList').value = '';
    refreshSavedList();
    setStatus('Búsqueda guardada borrada.');
  });
}
