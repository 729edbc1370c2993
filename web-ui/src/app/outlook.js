// The Outlook folder picker: a tree of check boxes over the folders Outlook lists, saved with a full sync.

function olkBoxes() { return [...$('olkTree').querySelectorAll('input[type=checkbox]')]; }

function olkRefreshIndeterminate() {
  const boxes = olkBoxes();
  const marks = olkIndeterminate(boxes.map((b) => b.dataset.p), boxes.map((b) => b.checked));
  boxes.forEach((b, i) => { b.indeterminate = marks[i]; });
}

function olkUpdateCount() {
  const boxes = olkBoxes();
  $('olkTreeCount').textContent = olkCountText(boxes.filter((b) => b.checked).length, boxes.length);
}

function olkOpen() { return !$('olkFolders').classList.contains('hidden'); }

// Each opening reads the folders off the window's thread, so answers can come in any order: only the latest
// opening's answer, while the picker is still open, fills the tree (an older one would undo the ticks made since).
// Closing drops the opening under way. `olkShown` is the opening the picker shows, as its `current`.
const olkOpenings = answerSlot();
let olkShown = () => false;

// Saving is offered only once the folders are read and shown: before then, or after a failed read, the ticks
// say nothing of the stored choice, and saving them would replace it with none (every folder) and sync in full.
function olkSaveReady(ready) { $('olkFoldersSave').disabled = !ready; }

async function openOlkFolders() {
  const m = $('olkFolders');
  const current = olkOpenings.ask();
  olkShown = current;
  m.classList.remove('hidden');
  m.classList.add('open');
  m.querySelector('.sheet').focus();
  olkSaveReady(false);
  const tree = $('olkTree');
  tree.innerHTML = '<div class="empty">Leyendo carpetas de Outlook…</div>';
  let list;
  let failure = null;
  try {
    list = await invoke('outlook_folders', {});
  } catch (e) {
    failure = e;
  }
  if (!current() || !olkOpen()) return;
  if (failure !== null) {
    tree.innerHTML = '<div class="empty">No se pudo leer Outlook: ' + esc(errText(failure)) + '</div>';
    return;
  }
  const folders = Array.isArray(list && list.folders) ? list.folders : [];
  const sel = Array.isArray(list && list.selected) ? list.selected : [];
  if (!folders.length) {
    tree.innerHTML = '<div class="empty">Sin carpetas (¿Outlook abierto?)</div>';
    return;
  }
  tree.innerHTML = folders.map((f) => {
    const p = String(f.path);
    const ticked = sel.length === 0 || sel.includes(p);
    return '<label data-depth="' + olkDepth(p) + '"><input type="checkbox" data-p="' + escAttr(p) + '"' + (ticked ? ' checked' : '') + '>' +
      '<span>' + esc(olkName(p)) + '</span>' + (Number(f.count) >= 0 ? '<span class="cnt">' + esc(fmtN(f.count)) + '</span>' : '') + '</label>';
  }).join('');
  for (const label of tree.querySelectorAll('label')) label.style.paddingLeft = (Number(label.dataset.depth) * 18) + 'px';
  for (const box of olkBoxes()) {
    box.addEventListener('change', () => {
      for (const d of olkBoxes()) {
        if (olkIsDescendant(d.dataset.p, box.dataset.p)) { d.checked = box.checked; d.indeterminate = false; }
      }
      olkRefreshIndeterminate();
      olkUpdateCount();
    });
  }
  olkRefreshIndeterminate();
  olkUpdateCount();
  olkSaveReady(true);
}

// Closing forgets the opening under way, and gives the focus back to where the picker was opened from.
function closeOlkFolders() {
  if (!olkOpen()) return;
  olkOpenings.drop();
  $('olkFolders').classList.add('hidden');
  $('olkFolders').classList.remove('open');
  if (settingsOpen()) $('olkChoose').focus(); else $('q').focus();
}

function wireOutlook() {
  document.addEventListener('click', (e) => {
    const id = e.target.closest ? (e.target.closest('#olkFoldersClose, #olkFoldersCancel, #olkAll, #olkNone') || {}).id : null;
    if (e.target === $('olkFolders') || id === 'olkFoldersClose' || id === 'olkFoldersCancel') closeOlkFolders();
    else if (id === 'olkAll' || id === 'olkNone') {
      for (const b of olkBoxes()) { b.checked = id === 'olkAll'; b.indeterminate = false; }
      olkUpdateCount();
    }
  });
  document.addEventListener('click', async (e) => {
    if (!e.target.closest || !e.target.closest('#olkFoldersSave') || $('olkFoldersSave').disabled) return;
    const paths = olkBoxes().filter((b) => b.checked).map((b) => b.dataset.p);
    // The stored choice closes the picker it was made in, not one opened since (closed and opened again meanwhile).
    const savedFrom = olkShown;
    try {
      await invokeStoring('set_outlook_folders', { paths });
    } catch (err) {
      setStatus('Error: ', outside(errText(err)));
      return;
    }
    if (savedFrom()) closeOlkFolders();
    try {
      await invoke('sync_outlook_now', { full: true });
    } catch (err) {
      setStatus('Error: ', outside(errText(err)));
      return;
    }
    setStatus('Carpetas guardadas. Reindexando Outlook…');
  });
}
