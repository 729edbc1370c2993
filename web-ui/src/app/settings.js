// Start-up preferences, the native events (progress, state, timing, document and Outlook changes), the welcome
// screen, the page-wide keys and the settings panel.

let isPaused = false;
// The user pressed "Reanudar" and the job has not said yet that it runs again: a paused announcement sent before
// the job saw the request is stale, and is not shown.
let resumeAsked = false;
// A cancel was asked for and the job has not ended yet: the running batch finishes first, which can take a while,
// so the cancel button shows at once that the request was taken and stays disabled until the end announcement.
let isCancelling = false;
const lastTimings = new Map();
// The running job as its events name it, with its progress: {folder, done, total}, where `folder` is the job's
// only folder (null for a job of several folders, a PST file or Outlook); null while no job runs.
let runningJob = null;
// Whether an indexing event came since the page started listening: the state asked for at start is then older.
let heardIndexing = false;
// The PST files whose last job could not read them whole, or found them not at their path: path -> the job's
// "pst:state", or what pst_infos says of it (a job that ended before the page listened, or before it was loaded
// anew). Each is told of until a job reads it whole or it is removed.
const pstUnread = new Map();
// The "pst:state" events heard since the page started listening, numbered as they come (pstHeard, the newest's),
// and each file's newest: a pst_infos answer asked for before it may be older, and says nothing of that file.
let pstHeard = 0;
const pstHeardAt = new Map();
// The listed folders whose last pass could not read them whole: path -> what it could not read ([{path, why}],
// as its "folder:state" or the state asked for at start said). Each is told of until a pass reads it whole or it
// is switched off or removed.
const folderUnread = new Map();
// The folders a "folder:state" told of since the page started listening: for them the state asked for at start
// is older; it still tells of the others.
const heardFolderState = new Set();
// What the last removal of a folder or PST file left in the index, as the worker's idle "index:state" says it;
// told on the status line, beside "Listo." or a search's count, until an idle state comes without it (the worker
// removed what was left).
let removalProblem = '';
// Folders whose switch was pressed and whose answer has not come: their switch takes no further press.
const switching = new Set();
// The hotkey text last sent or stored: Enter and then leaving the field make one request, not two.
let hotkeyApplied = null;
// A file-type change on its way: the chips take no further press until it is answered.
let typesSaving = false;
// A folder chooser is open (or opening): a second press of an add button opens no second one.
let choosing = false;
// The presses of the pause button: only the newest one's failure gives the job's announcements the button back.
const pauseAnswers = answerSlot();

// The pause button says what a press does, and the cancel button whether a cancel is under way. A language switch
// writes their markup keys' texts into them, so the labels are put back after one.
//
// A label is written only when its text changes. A paused job announces its state several times a second, and each
// announcement shows the labels: writing the same text again would put a new text node under the pointer, and WebKit
// makes no click of a press and a release that such a write falls between (the pressed node is gone), so a press on
// "Cancelar" or "Reanudar" held as long as a hand holds it would do nothing.
function showProgressLabels() {
  setLabel($('pauseBtn'), isPaused ? t('prog.resume') : t('prog.pause'));
  setLabel($('cancelBtn'), isCancelling ? t('prog.cancelling') : t('prog.cancel'));
  $('cancelBtn').disabled = isCancelling;
}

function setLabel(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

async function loadPrefs() {
  try {
    cfg = await invoke('get_config', {});
  } catch (e) {
    cfgUnread = errText(e);
    setStatus('Sin prefs guardadas: ', outside(cfgUnread));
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
// preference changed moments before is still waiting for its save, which writes them from this copy. A reading
// overtaken by a newer one, or by a member stored since (a file type switched off), leaves the copy as it is.
async function reloadCfg() {
  const current = cfgReads.ask();
  let fresh;
  try { fresh = await invoke('get_config', {}); } catch (e) { return; /* the copy stays as it was */ }
  if (!current()) return;
  const had = cfg !== null;
  cfg = mergeOwned(fresh, cfg);
  cfgUnread = null;
  // The panel that said the settings could not be read shows them now.
  if (!had && settingsOpen()) showCopy();
}

function onState(p) {
  heardIndexing = true;
  const running = p && p.running;
  if (!running) {
    removalProblem = p && typeof p.removalError === 'string' ? p.removalError : '';
    runningJob = null;
    showFolderProgress();
    $('progress').classList.add('hidden');
    isPaused = false;
    resumeAsked = false;
    isCancelling = false;
    showProgressLabels();
    showReady();
    return;
  }
  followJob(p);
  $('progress').classList.remove('hidden');
  if (p.paused !== undefined && !(p.paused && resumeAsked)) {
    isPaused = !!p.paused;
    if (!isPaused) resumeAsked = false;
    showProgressLabels();
  }
}

function onProgress(p) {
  heardIndexing = true;
  const v = progressView(t, p);
  $('progBar').style.width = v.pct + '%';
  $('progTxt').textContent = v.text;
  // A job's first announcement may have gone before the page listened: its progress shows the row all the same.
  $('progress').classList.remove('hidden');
  followJob(p, Number(p && p.done) || 0, Number(p && p.total) || 0);
}

// Takes the job an event names as the running one (its progress kept while it is the same job) and shows the
// progress on its folder's row.
function followJob(p, done, total) {
  const folder = jobFolder(p);
  if (!runningJob || runningJob.folder !== folder) runningJob = { folder, done: 0, total: 0 };
  if (done !== undefined) { runningJob.done = done; runningJob.total = total; }
  showFolderProgress();
}

function jobProgressOf(path) { return runningJob && runningJob.folder === path ? runningJob : null; }

function showFolderProgress() {
  for (const row of $('folderList').querySelectorAll('.srow')) row.querySelector('.smeta').innerHTML = rowMetaHtml(row);
}

// A folder row's line from what its drawing kept on it (folderMetaHtml), in the page's language now. What the
// last pass could not read is not said again beside a folder that cannot be read at all, nor the files whose text
// was not read or was read in part, which the row counts apart already (`unreadFiles`, `partialFiles`).
function rowMetaHtml(row) {
  const path = row.dataset.path;
  const gone = row.dataset.unreadable === '1';
  let unread = [];
  try { unread = JSON.parse(row.dataset.unread || '[]'); } catch (e) { unread = []; }
  unread = unreadParts(unread).filter((u) => u.why !== 'text' && u.why !== 'textPart' &&
    !(gone && u.path === path && u.why === 'unreadable'));
  return folderMetaHtml(t, path, row.dataset.count, jobProgressOf(path), row.dataset.unfollowed === '1',
    gone ? t('folder.gone') : '', row.dataset.unreadFiles, folderUnreadText(t, path, unread), row.dataset.partialFiles);
}

// Events sent before the page listened are gone: the page asks what runs now, unless an event told it already.
async function askIndexState() {
  let now;
  try { now = await invoke('index_status', {}); } catch (e) { return; }
  // The status line tells what is left undone as its own words go (the list's count, or "Listo.").
  // What the last passes could not read, but of a folder a pass has told of since.
  let unread = false;
  if (now && Array.isArray(now.unread)) {
    for (const f of now.unread) if (!(f && heardFolderState.has(f.path))) takeFolderState(f);
    unread = folderUnread.size > 0;
  }
  if (heardIndexing || !now || !now.state) {
    if (unread && !runningJob) tellUndone();
    return;
  }
  if (!now.state.running) {
    // A removal left undone before the page listened (as the worker started, or before the page was loaded anew)
    // is told as its event would have told it.
    removalProblem = typeof now.state.removalError === 'string' ? now.state.removalError : '';
    if (removalProblem || unread) tellUndone();
    return;
  }
  onState(now.state);
  if (now.progress) onProgress(now.progress);
}

function onTiming(p) {
  const [phase, line] = timingLine(p);
  lastTimings.set(phase, line);
  $('timing').textContent = '⏱ ' + [...lastTimings.values()].join('   |   ');
  console.log('TIMING ' + JSON.stringify(p));
}

// "Listo.", the removal left undone, and each PST file and folder that could not be read whole.
function showReady() { setStatus(t('status.ready'), ...undoneParts(' ')); }

// The status line tells what is left undone as its own words go (the list's count, or "Listo.").
function tellUndone() { if (shownArgs) updateShown(); else showReady(); }

// What is left undone, after the line's own words and `sep`: the removal the worker could not finish, each PST
// file that could not be read whole, by name, with what was read of it, and each listed folder whose last pass
// could not read it whole, with what and why. Every search writes the line anew (one follows every job's end),
// and these are told until they are done, not until the next search.
function undoneParts(sep) {
  const parts = [];
  if (removalProblem) parts.push(sep, outside(removalProblem), '.');
  for (const [path, p] of pstUnread) {
    const [lead, what] = pstStatusParts(t, p);
    parts.push(parts.length ? ' ' : sep, lead, outside(path), ' (' + what + ').');
  }
  for (const [path, unread] of folderUnread) {
    parts.push(parts.length ? ' ' : sep, folderUnreadLead(t, path, unread), outside(path),
      ' (' + folderUnreadText(t, path, unread) + ').');
  }
  return parts;
}

function onPstState(p) {
  if (!p || typeof p.path !== 'string') return;
  pstHeardAt.set(p.path, ++pstHeard);
  if (p.complete === true) pstUnread.delete(p.path); else pstUnread.set(p.path, p);
  // The job's end came just before: the status line says "Listo." unless another job runs already.
  if (!runningJob) showReady();
  if (settingsOpen()) renderPsts();
}

// Takes what a pass said of one listed folder ({path, complete, unread}); answers whether it was one.
function takeFolderState(p) {
  if (!p || typeof p.path !== 'string') return false;
  const unread = unreadParts(p.unread);
  if (p.complete === true || !unread.length) folderUnread.delete(p.path); else folderUnread.set(p.path, unread);
  return true;
}

function onFolderState(p) {
  if (!takeFolderState(p)) return;
  heardFolderState.add(p.path);
  // The pass's end came just before: the status line says "Listo." unless another job runs already.
  if (!runningJob) showReady();
  if (settingsOpen()) renderFolders();
}

function onDocsChanged() {
  refreshDocs();
  refreshSearch();
  if (settingsOpen()) { renderFolders(); renderPsts(); }
}

function onOutlookState(p) {
  const s = p || {};
  const mails = () => countOf(Number(s.mails) || 0, 'correo', 'correos');
  if (s.ok && s.partial) { setStatus('Sincronizando Outlook… ' + mails()); return; }
  if (s.ok) setStatus('Outlook sincronizado: ' + mails() + '.');
  else if (s.error) setStatus('Outlook: ', outside(s.error));
  else setStatus('Outlook: error de sincronización');
  if (settingsOpen()) refreshOutlook();
}

async function pickFolder() {
  try {
    const p = await host.pickFolder({ title: 'Elige una carpeta a indexar' });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch (e) {
    setStatus('No se pudo abrir el selector: ', outside(errText(e)));
    return null;
  }
}

async function pickPst() {
  try {
    const p = await host.pickFile({ title: 'Elige un archivo .pst', multiple: false, filters: [{ name: 'Outlook PST', extensions: ['pst'] }] });
    return typeof p === 'string' && p !== '' ? p : null;
  } catch (e) {
    setStatus('No se pudo abrir el selector: ', outside(errText(e)));
    return null;
  }
}

function settingsOpen() { return !$('settings').classList.contains('hidden'); }

// The hotkey as stored: "Alt+Space" when the settings have none; an empty text means no hotkey.
function storedHotkey() {
  const hk = cfg && cfg.ui ? cfg.ui.hotkey : undefined;
  return typeof hk === 'string' ? hk : 'Alt+Space';
}

// Why the settings could not be read while the page has no copy of them (its start and the panel's openings
// could not read them); null once a copy is read. The panel then shows no stored value it does not know: the file
// types say why, with a press that reads the settings again, and the exclusions and the hotkey stay empty and take
// no change (a change replaces the whole stored list, which nobody could see).
let cfgUnread = null;

function copyUnread() { return !cfg && cfgUnread !== null; }

// Reads the settings copy when the page has none; answers once it is read or could not be.
async function readMissingCopy() {
  if (cfg) return;
  const current = cfgReads.ask();
  try {
    const fresh = await invoke('get_config', {});
    if (current()) { cfg = cfg ? mergeOwned(fresh, cfg) : fresh; cfgUnread = null; }
  } catch (e) {
    if (current() && !cfg) cfgUnread = errText(e);
  }
}

// The members of the panel that show the copy; a change on its way is what its field holds.
function showCopy() {
  if (!exclSending) showStoredExclusions();
  if (!hotkeySending) showStoredHotkey();
  renderTypeChips();
}

function showStoredExclusions() {
  const ix = (cfg && cfg.indexing) || {};
  $('exclInput').value = Array.isArray(ix.excluded) ? ix.excluded.join(', ') : '';
  $('exclInput').disabled = copyUnread();
}

function showStoredHotkey() {
  hotkeyApplied = storedHotkey();
  $('hotkeyInput').value = copyUnread() ? '' : hotkeyApplied;
  $('hotkeyInput').disabled = copyUnread();
}

// Why the stored hotkey does not work (another program holds it, or the text is no shortcut), by its field: the
// program found it at start, where only its standard error would say it. Nothing once one is set that works.
function showHotkeyNote(problem) {
  const note = $('hotkeyNote');
  note.textContent = problem ? String(problem) : '';
  note.classList.toggle('hidden', !problem);
}

// The note, as the newest look-up or hotkey set says it: a look-up asked before a hotkey was set tells of the one
// before it.
const hotkeyNoteAnswers = answerSlot();

async function refreshHotkeyNote() {
  const current = hotkeyNoteAnswers.ask();
  let problem = null;
  try { problem = await invoke('hotkey_status', {}); } catch (e) { /* the note stays as it was */ return; }
  if (current()) showHotkeyNote(problem);
}

// The keys go where the user looks: into the dialog when it opens (so Enter no longer opens the hit behind it),
// back to the search box when it closes.
async function openSettings() {
  await readMissingCopy();
  const m = $('settings');
  const wasOpen = settingsOpen();
  m.classList.remove('hidden');
  m.classList.add('open');
  if (!wasOpen && !olkOpen()) m.querySelector('.sheet').focus();
  showCopy();
  refreshHotkeyNote();
  await renderFolders();
  await renderPsts();
  await refreshOutlook();
  try { $('idxPath').textContent = await invoke('index_path', {}); } catch (e) { /* the path stays as it was */ }
}

// Tab and Shift+Tab go round the open dialog's controls: from its last to its first and back, never to the page
// behind it (from outside the dialog, into it).
function keepTabIn(sheet, e) {
  const items = [...sheet.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0 && !el.closest('.hidden'));
  if (!items.length) { e.preventDefault(); sheet.focus(); return; }
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (!sheet.contains(document.activeElement) || document.activeElement === sheet) next = e.shiftKey ? items.at(-1) : items[0];
  else if (e.shiftKey && at === 0) next = items.at(-1);
  else if (!e.shiftKey && at === items.length - 1) next = items[0];
  else if (at < 0) next = items[0];
  if (next) { e.preventDefault(); next.focus(); }
}

function closeSettings() {
  if (!settingsOpen()) return;
  $('settings').classList.add('hidden');
  $('settings').classList.remove('open');
  if (!olkOpen()) $('q').focus();
}

// Redraws the controls of `box` with `draw` and gives the focus back to the control that had it (known by its
// data-f key) as it is drawn again, so a key press on a switch, a chip or a remove button leaves the keys there;
// where that control is gone (its row removed), to the same kind of control of the row now in its place, else to
// `fallback`.
async function keepingFocus(box, draw, fallback) {
  const had = document.activeElement && box.contains(document.activeElement) ? document.activeElement : null;
  const key = had ? had.dataset.f : undefined;
  const kind = had ? had.dataset.a : undefined;
  const at = had ? [...box.querySelectorAll('[data-f]')].filter((el) => el.dataset.a === kind).indexOf(had) : -1;
  await draw();
  if (key === undefined || (document.activeElement && document.activeElement !== document.body && box.contains(document.activeElement))) return;
  const all = [...box.querySelectorAll('[data-f]')];
  const same = all.find((el) => el.dataset.f === key) || all.filter((el) => el.dataset.a === kind)[at] ||
    all.filter((el) => el.dataset.a === kind).at(-1);
  if (same) same.focus();
  else if (fallback && (document.activeElement === null || document.activeElement === document.body)) fallback.focus();
}

// `metaHtml` is markup (folderMetaHtml, pstMetaHtml); `pending` marks a switch whose press awaits its answer.
// `path` keys the row's controls for keepingFocus.
function settingsRow(sym, name, metaHtml, withSwitch, on, pending, path = name) {
  return '<div class="srow">' + icon(sym) + '<div class="sinfo"><div class="sname">' + bdiHtml(name) + '</div><div class="smeta">' + metaHtml +
    '</div></div>' + (withSwitch ? '<button class="sw' + (on ? ' on' : '') + (pending ? ' pending' : '') + '" data-a="sw" data-f="' +
    escAttr('sw:' + path) + '" role="switch" aria-checked="' + (on ? 'true' : 'false') + '"' + (pending ? ' aria-busy="true"' : '') +
    ' title="' + escAttr(t('t.toggle')) + '"></button>' : '') +
    '<button class="icBtn" data-a="rm" data-f="' + escAttr('rm:' + path) + '" title="Quitar">' + icon('i-trash') + '</button></div>';
}

function renderFolders() { return keepingFocus($('folderList'), drawFolders, $('folderInput')); }

// The answer of a command that lists (folder_infos, pst_infos) as [list, null], or [null, the error's text] when it
// failed or answered no list.
async function listAnswer(cmd) {
  let list;
  try { list = await invoke(cmd, {}); } catch (e) { return [null, errText(e)]; }
  return Array.isArray(list) ? [list, null] : [null, 'respuesta no válida'];
}

// Each drawing asks for the list anew, and answers can come in any order: only the newest one is drawn (an older
// one would show a switch as it was before a later press).
const folderAnswers = answerSlot();
const pstAnswers = answerSlot();

// A list that could not be read is no empty list: it says so, in place of the rows of an earlier answer, with
// the error and a press that asks again. What its folders' passes could not read stays told meanwhile.
async function drawFolders() {
  const current = folderAnswers.ask();
  const [list, error] = await listAnswer('folder_infos');
  if (!current()) return;
  const box = $('folderList');
  if (error !== null) {
    box.replaceChildren(failedNote(noteEl(), 'list.foldersFailed', error, () => renderFolders()));
    updateSettingsCount();
    return;
  }
  // A folder no longer listed, or switched off, is no longer told of.
  for (const path of [...folderUnread.keys()]) {
    if (!list.some((f) => f && f.path === path && f.enabled !== false)) folderUnread.delete(path);
  }
  if (!list.length) {
    box.innerHTML = '<div class="note">Aún no has añadido carpetas.</div>';
  } else {
    box.innerHTML = list.map((f) => settingsRow('i-folder', folderName(f.path), '', true, f.enabled, switching.has(f.path),
      f.path)).join('');
    box.querySelectorAll('.srow').forEach((row, i) => {
      const f = list[i];
      row.dataset.path = f.path;
      row.dataset.count = String(f.count);
      row.dataset.unfollowed = f.unfollowed === true ? '1' : '';
      row.dataset.unreadable = f.unreadable === true ? '1' : '';
      row.dataset.unreadFiles = String(Number(f.unreadFiles) || 0);
      row.dataset.partialFiles = String(Number(f.partialFiles) || 0);
      row.dataset.unread = JSON.stringify(unreadParts(f.unread));
      row.querySelector('.smeta').innerHTML = rowMetaHtml(row);
      // The switch is pending until the answer: a second press would read the unchanged switch and repeat the
      // first request. A taken change shows on the switch at once, so a press before the row is drawn again asks
      // for the other state.
      row.querySelector('[data-a="sw"]').addEventListener('click', async (e) => {
        if (switching.has(f.path)) return;
        const sw = e.currentTarget;
        const enabled = !sw.classList.contains('on');
        switching.add(f.path);
        sw.classList.add('pending');
        sw.setAttribute('aria-busy', 'true');
        try {
          await invokeStoring('set_folder_enabled', { path: f.path, enabled });
          sw.classList.toggle('on', enabled);
          sw.setAttribute('aria-checked', enabled ? 'true' : 'false');
          setStatus(enabled ? 'Carpeta activada: ' : 'Carpeta desactivada: ', outside(f.path));
        } catch (err) {
          setStatus('Error: ', outside(errText(err)));
        }
        switching.delete(f.path);
        sw.classList.remove('pending');
        sw.removeAttribute('aria-busy');
        await renderFolders();
      });
      row.querySelector('[data-a="rm"]').addEventListener('click', async () => {
        if (!(await confirmAsk('¿Quitar esta carpeta del índice?\n' + f.path))) return;
        try {
          await invokeStoring('remove_folder', { path: f.path });
          setStatus('Carpeta quitada: ', outside(f.path));
        } catch (err) {
          setStatus('Error: ', outside(errText(err)));
        }
        await reloadCfg();
        await renderFolders();
      });
    });
  }
  updateSettingsCount();
}

// Each drawing of the folders and each change of language asks for the count: the newest request's answer shows.
// A count that could not be made (damaged index files) says so, as the footer's does, instead of an earlier one.
const settingsCountAnswers = answerSlot();

async function updateSettingsCount() {
  const current = settingsCountAnswers.ask();
  let n;
  try {
    n = await invoke('num_docs', {});
  } catch (e) {
    if (current()) $('settingsCount').textContent = t('docs.failed');
    return;
  }
  if (current()) $('settingsCount').textContent = countOf(n, t('count.item'), t('count.items'));
}

function renderPsts() { return keepingFocus($('pstList'), drawPsts, $('pstInput')); }

// Asks pst_infos; answers [list, null], or [null, the error's text], or null for an answer older than a newer
// request's. What the newest answer says of each file's last job is taken (takePstStates), unless an event told of
// that file since it was asked for; the status line then tells it, unless a job runs.
async function askPsts() {
  const current = pstAnswers.ask();
  const askedAt = pstHeard;
  const answer = await listAnswer('pst_infos');
  if (!current()) return null;
  const [list] = answer;
  if (list && takePstStates(pstUnread, list, (path) => (pstHeardAt.get(path) || 0) > askedAt) && !runningJob) tellUndone();
  return answer;
}

async function drawPsts() {
  const answer = await askPsts();
  if (answer === null) return;
  const [list, error] = answer;
  const box = $('pstList');
  if (error !== null) {
    box.replaceChildren(failedNote(noteEl(), 'list.pstsFailed', error, () => renderPsts()));
    return;
  }
  if (!list.length) {
    box.innerHTML = '<div class="note">Aún no has añadido archivos .pst.</div>';
    return;
  }
  box.innerHTML = list.map((f) => settingsRow('i-archive', folderName(f.path),
    pstMetaHtml(t, f, pstUnread.has(f.path) ? pstNoteText(t, pstUnread.get(f.path)) : null), false, false, false, f.path)).join('');
  box.querySelectorAll('.srow').forEach((row, i) => {
    const f = list[i];
    row.querySelector('[data-a="rm"]').addEventListener('click', async () => {
      if (!(await confirmAsk('¿Quitar este .pst del índice?\n' + f.path))) return;
      try {
        await invokeStoring('remove_pst', { path: f.path });
        pstUnread.delete(f.path);
        setStatus('.pst quitado: ', outside(f.path));
      } catch (err) {
        setStatus('Error: ', outside(errText(err)));
      }
      await reloadCfg();
      await renderPsts();
    });
  });
}

// The chooser of `pick` once at a time: a second press while one is open (a double click) opens none.
async function chooseOnce(pick) {
  if (choosing) return null;
  choosing = true;
  try { return await pick(); } finally { choosing = false; }
}

// Starts indexing a folder; a path the program refuses (not absolute, missing, not a folder) is said in the
// user's language and stays in the field to be corrected. Each folder is looked up on a thread of its own, so an
// older addition can be answered after a newer one: its other failures then name its folder (failedStatus).
const addFolderAnswers = answerSlot();

async function indexFolder(path) {
  const current = addFolderAnswers.ask();
  try {
    await invokeStoring('start_index', { path });
  } catch (e) {
    const refused = folderRefusalText(t, errText(e));
    if (refused) setStatus(refused, outside(path)); else failedStatus(current, 'Error: ', path, e);
    return false;
  }
  setStatus('Indexando ', outside(path), ' …');
  return true;
}

async function addFolder() {
  let path = $('folderInput').value.trim();
  if (!path) path = await chooseOnce(pickFolder);
  if (!path) return;
  if (await indexFolder(path) && $('folderInput').value.trim() === path) $('folderInput').value = '';
  await reloadCfg();
  await renderFolders();
}

async function addPst() {
  let path = $('pstInput').value.trim();
  if (!path) path = await chooseOnce(pickPst);
  if (!path) return;
  try {
    await invokeStoring('add_pst', { path });
    $('pstInput').value = '';
    setStatus('Indexando correo de ', outside(path), ' …');
  } catch (e) {
    setStatus('Error: ', outside(errText(e)));
  }
  await reloadCfg();
  await renderPsts();
}

// The chips show what is stored: a press changes the page's copy only once the command stored the new list; a
// failure says so and leaves the chips as they were.
function renderTypeChips() {
  if (copyUnread()) {
    $('typeList').replaceChildren(failedNote(noteEl(), 'settings.failed', cfgUnread, async () => {
      await readMissingCopy();
      showCopy();
      // The press's button is gone with the note it stood in: the keys stay in the section.
      if (!document.activeElement || document.activeElement === document.body) $('typeList').querySelector('button').focus();
    }));
    return;
  }
  const list = cfg && cfg.indexing && Array.isArray(cfg.indexing.fileTypes) ? cfg.indexing.fileTypes : DEFAULT_TYPES;
  const box = $('typeList');
  const had = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.k : null;
  box.innerHTML = ALL_TYPES.map(([k, label]) => {
    const on = typeChipOn(list, k);
    return '<button class="stype' + (on ? ' on' : '') + (typesSaving ? ' pending' : '') + '" data-k="' + k + '"' +
      (typesSaving ? ' aria-busy="true"' : '') + '>' + (on ? icon('i-check') : '') + esc(label) + '</button>';
  }).join('');
  for (const chip of box.querySelectorAll('.stype')) {
    chip.addEventListener('click', async () => {
      if (!cfg || typesSaving) return;
      const stored = cfg.indexing && Array.isArray(cfg.indexing.fileTypes) ? cfg.indexing.fileTypes : DEFAULT_TYPES;
      const next = toggleTypeChip(stored, chip.dataset.k);
      typesSaving = true;
      renderTypeChips();
      let saved = false;
      try {
        await invokeStoring('set_file_types', { types: next });
        cfg.indexing = cfg.indexing || {};
        cfg.indexing.fileTypes = next;
        saved = true;
      } catch (e) {
        setStatus('Error: ', outside(errText(e)));
      }
      typesSaving = false;
      renderTypeChips();
      if (saved && $('q').value.trim()) doSearch();
    });
  }
  // The chip that had the focus keeps it as it is drawn again.
  if (had !== null && had !== undefined) {
    const same = [...box.querySelectorAll('.stype')].find((el) => el.dataset.k === had);
    if (same) same.focus();
  }
}

// The field keeps what was typed once it is stored; a failure says so and shows the stored list again. The
// program stores the lists in the order asked, so the copy holds the list of the newest change that succeeded,
// whatever order the answers come in. The status line and the field tell the outcome of the newest change only (an
// older change's failure, answered late, is no longer what the field holds). While a change is on its way the field
// holds what it sends, and opening the panel leaves it there; once the newest change has failed, an older one
// stored after it shows.
const exclAnswers = answerSlot();
const exclStores = storeOrder();
let exclSending = false;

async function applyExclusions() {
  const list = parseExclusions($('exclInput').value);
  const current = exclAnswers.ask();
  const stored = exclStores.ask();
  exclSending = true;
  let failure = null;
  try {
    await invokeStoring('set_excluded', { excluded: list });
  } catch (e) {
    failure = e;
  }
  if (current()) exclSending = false;
  if (failure === null && stored()) {
    if (cfg) { cfg.indexing = cfg.indexing || {}; cfg.indexing.excluded = list; }
    if (!current() && !exclSending) showStoredExclusions();
  }
  if (!current()) return;
  if (failure !== null) {
    setStatus('Error: ', outside(errText(failure)));
    showStoredExclusions();
    return;
  }
  setStatus('Exclusiones guardadas (aplican al reindexar).');
}

// One request per change (Enter, then leaving the field, is one change); a refusal shows the stored hotkey again.
// As for the exclusions, the copy holds the hotkey of the newest change stored, and the status line, the field and
// the note tell the outcome of the newest change. A refused change stores nothing: the stored hotkey's note, whose
// look-up its request made older, is looked up again.
const hotkeyAnswers = answerSlot();
const hotkeyStores = storeOrder();
let hotkeySending = false;

async function applyHotkey() {
  const hk = $('hotkeyInput').value.trim();
  if (hk === hotkeyApplied) return;
  hotkeyApplied = hk;
  const current = hotkeyAnswers.ask();
  const stored = hotkeyStores.ask();
  const noteCurrent = hotkeyNoteAnswers.ask();
  hotkeySending = true;
  let failure = null;
  try {
    await invokeStoring('set_hotkey', { hotkey: hk });
  } catch (e) {
    failure = e;
  }
  if (current()) hotkeySending = false;
  if (failure === null && stored()) {
    if (cfg) { cfg.ui = cfg.ui || {}; cfg.ui.hotkey = hk; }
    if (noteCurrent()) showHotkeyNote(null);
    if (!current() && !hotkeySending) showStoredHotkey();
  } else if (failure !== null && noteCurrent()) {
    refreshHotkeyNote();
  }
  if (!current()) return;
  if (failure !== null) {
    setStatus(hotkeyFailureText(errText(failure)));
    showStoredHotkey();
    return;
  }
  if (hk) setStatus('Atajo global: ', outside(hk)); else setStatus('Atajo global desactivado.');
}

// Opening the settings, a synchronisation's end, a press of the switch and a change of language each ask for the
// state: the newest request's answer shows.
const outlookAnswers = answerSlot();
// The status line tells the outcome of the newest press of the switch.
const outlookSwitchAnswers = answerSlot();

// A state that could not be read is not shown as Outlook switched off: the section says so, with the error and a
// press that asks again, and the switch takes no press until a state is read (a press would ask for the opposite
// of a state nobody knows, and switching Outlook on again synchronises it in full).
async function refreshOutlook() {
  const current = outlookAnswers.ask();
  let st;
  let error = null;
  try { st = await invoke('outlook_status', {}); } catch (e) { error = errText(e); }
  if (!current()) return;
  if (error === null && !(st && typeof st === 'object')) error = 'respuesta no válida';
  const sw = $('olkSwitch');
  const el = $('olkStatus');
  sw.disabled = error !== null;
  if (error !== null) {
    sw.classList.remove('on');
    el.className = 'note';
    failedNote(el, 'olk.failed', error, async () => {
      await refreshOutlook();
      // The press's button is gone with the note it stood in: the keys stay in the section.
      if (!document.activeElement || document.activeElement === document.body) (el.querySelector('.retry') || sw).focus();
    });
    return;
  }
  const on = !!st.enabled;
  sw.classList.toggle('on', on);
  delete el.dataset.k;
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
    try { await invoke('reindex', {}); setStatus('Reindexando (solo cambios)…'); } catch (e) { setStatus('Error: ', outside(errText(e))); }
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
      const current = outlookSwitchAnswers.ask();
      try {
        await invokeStoring('set_outlook_enabled', { enabled: on });
        if (current()) setStatus(on ? 'Outlook activado: sincronizando…' : 'Outlook desactivado.');
      } catch (err) {
        if (current()) setStatus('Error: ', outside(errText(err)));
      }
      if (current()) await refreshOutlook();
    } else if (id === 'olkSync') {
      try { await invoke('sync_outlook_now', { full: false }); setStatus('Sincronizando Outlook…'); } catch (err) { setStatus('Error: ', outside(errText(err))); }
    } else if (id === 'olkChoose') {
      openOlkFolders();
    }
  });
  $('pauseBtn').addEventListener('click', async () => {
    isPaused = !isPaused;
    resumeAsked = !isPaused;
    const paused = isPaused;
    const current = pauseAnswers.ask();
    showProgressLabels();
    try {
      await invoke('pause_index', { paused });
    } catch (e) {
      // Not taken: what the job announces next is the truth again, unless a newer press was made since (its
      // resume stands).
      if (!paused && current()) resumeAsked = false;
    }
  });
  $('cancelBtn').addEventListener('click', async () => {
    if (isCancelling) return;
    // The request goes out before the button changes, so nothing the label does can keep it from being sent.
    const sent = invoke('cancel_index', {});
    isCancelling = true;
    showProgressLabels();
    try {
      await sent;
    } catch (e) {
      // The job runs on: the button is offered again and the status says why.
      isCancelling = false;
      showProgressLabels();
      setStatus('Error: ', outside(errText(e)));
    }
  });
  $('welcomeAdd').addEventListener('click', async () => {
    const path = await chooseOnce(pickFolder);
    if (!path) return;
    if (await indexFolder(path)) await reloadCfg();
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
      e.preventDefault();
      $('q').focus();
      $('q').select();
    } else if ((e.ctrlKey || e.metaKey) && e.key === ',') {
      e.preventDefault();
      openSettings();
    } else if (e.key === 'Escape' && ctxOpen()) {
      e.preventDefault();
      hideCtx();
    } else if (e.key === 'Escape' && olkOpen()) {
      // The dialog on top closes first: the picker before the settings beneath it.
      e.preventDefault();
      closeOlkFolders();
    } else if (e.key === 'Escape' && settingsOpen()) {
      e.preventDefault();
      closeSettings();
    } else if (e.key === 'Tab' && (olkOpen() || settingsOpen())) {
      keepTabIn($(olkOpen() ? 'olkFolders' : 'settings').querySelector('.sheet'), e);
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
    showFolderProgress();
    retellFailures();
    if (settingsOpen()) { refreshOutlook(); updateSettingsCount(); renderPsts(); }
  });
  $('theme').addEventListener('change', () => {
    const v = $('theme').value;
    applyTheme(v);
    if (cfg) { cfg.ui = cfg.ui || {}; cfg.ui.theme = v; saveCfg(); }
  });
}
