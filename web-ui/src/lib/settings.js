// Settings-side helpers: which parts of the settings record the page owns, progress and timing texts, the folder
// and PST rows and the hotkey's failure, the recent searches, the file-type chips, the exclusion list and the Outlook
// folder tree.

// The members of the settings record that the page writes through set_config. Everything else (folders, PST
// files, file types, exclusions, hotkey, Outlook settings and cursor) is changed natively by its own command.
const OWNED_PATHS = [
  ['language', 'ui'], ['ui', 'theme'], ['ui', 'sortDefault'], ['ui', 'view'], ['ui', 'columnWidths', 'files'],
  ['ui', 'preview'], ['searches', 'recent'], ['searches', 'saved'],
];

function clonePlain(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

// The record to store: the freshly read record with the page's own members put in from the page's copy.
function mergeOwned(fresh, mine) {
  const out = clonePlain(fresh) || {};
  for (const path of OWNED_PATHS) {
    let src = mine;
    for (const k of path) src = src && typeof src === 'object' ? src[k] : undefined;
    if (src === undefined) continue;
    let dst = out;
    for (let i = 0; i < path.length - 1; i++) {
      if (!dst[path[i]] || typeof dst[path[i]] !== 'object') dst[path[i]] = {};
      dst = dst[path[i]];
    }
    dst[path[path.length - 1]] = clonePlain(src);
  }
  return out;
}

// Progress row: {pct, text} for an "index:progress" payload.
function progressView(tr, p) {
  const done = Number(p && p.done) || 0;
  const total = Number(p && p.total) || 0;
  if (!total) return { pct: 100, text: tr('prog.indexing') + ' ' + fmtN(done) + '…' };
  const pct = Math.floor(done * 100 / total + 0.5);
  return { pct, text: tr('prog.indexing') + ' ' + fmtN(done) + ' / ' + fmtN(total) + ' (' + fmtN(pct) + '%)' };
}

// One line of the timing footer for an "index:timing" payload: [phase, line].
function timingLine(p) {
  const phase = p && p.phase ? String(p.phase) : 'Índice';
  const n = (k) => Number(p && p[k]) || 0;
  const secs = fmtDec1(n('totalMs') / 1000);
  const ms = (k) => fmtN(n(k)) + ' ms';
  if (phase === 'Correo (.pst)') {
    return [phase, phase + ': ' + secs + 's (' + countOf(n('mails'), 'correo', 'correos') + ' · ' +
      countOf(n('attachments'), 'adjunto', 'adjuntos') + ' · leer-bytes ' + ms('readMs') + ' · extraer-texto ' + ms('extractMs') +
      ' · resto ' + fmtN(n('walkMs') - n('readMs') - n('extractMs')) + ' ms)'];
  }
  return [phase, phase + ': ' + secs + 's (' + fmtN(n('files')) + ' · barrido ' + ms('scanMs') + ' · extracción ' + ms('extractMs') + ')'];
}

// A folder row's line, as markup, in the page's language (`tr`): its path and indexed count, while a job of that
// folder alone runs the job's progress ("/docs · 0 indexados · indexando 256 de 1.000"), and when the system could
// not watch every folder below it (`unfollowed`), that its changes are not all followed; `gone`, when given, is the
// note of a folder that can no longer be read; `unreadFiles` of the `count` files are indexed by their name alone,
// their text not read, and are told apart; `notRead`, when given, is what the folder's last pass could not read
// (folderUnreadText); `partialFiles` of the indexed files had their text read in part (the words after the point
// their reader stopped at are not found), and are told too. `job` is {done, total} or null.
function folderMetaHtml(tr, path, count, job, unfollowed, gone = '', unreadFiles = 0, notRead = '', partialFiles = 0) {
  const n = (v) => Math.max(0, Math.floor(Number(v) || 0));
  let s = countOf(Math.max(0, n(count) - n(unreadFiles)), tr('row.indexed'), tr('row.indexedMany'));
  if (job && Number(job.total) > 0) {
    s += ' · ' + tr('row.indexing').replace('{done}', fmtN(job.done)).replace('{total}', fmtN(job.total));
  }
  if (unfollowed) s += ' · ' + tr('row.unfollowed');
  if (gone) s += ' · ' + gone;
  if (n(unreadFiles)) s += ' · ' + unreadFilesText(tr, n(unreadFiles));
  if (n(partialFiles)) s += ' · ' + tr('row.partialFiles').replace('{n}', countOf(n(partialFiles), tr('docs.file'), tr('docs.files')));
  if (notRead) s += ' · ' + notRead;
  return bdiHtml(path) + esc(' · ' + s);
}

// What a folder row says of the files below it indexed by their name alone, their text not read (empty or
// damaged): they are not among its indexed files.
function unreadFilesText(tr, n) {
  return tr('row.unreadFiles').replace('{n}', countOf(n, tr('docs.file'), tr('docs.files')));
}

// Why a pass could not read a listed folder or a folder below it ("folder:state", folder_infos' `unread`), each
// with its text's key; `noAnswer`: a share that stopped answering (the program reads it again by itself once it
// answers); `diskFull`: what a pass or a change found in the folder was left out of the index, whose disk is full (the
// program reads the folder again once there is room); `text` and `textPart`: a file below it whose text was not read,
// or read in part. A reason the page does not know is told as a folder that could not be read.
const UNREAD_WHY = { unreadable: 'unread.unreadable', noAnswer: 'unread.noAnswer', elsewhere: 'unread.elsewhere',
  text: 'unread.text', textPart: 'unread.textPart', diskFull: 'unread.diskFull' };
// The lead of the files named below a folder for each reason that names files; folders are named after the others.
const UNREAD_FILE_LEAD = { text: 'unread.below', textPart: 'unread.partBelow' };
// At most this many folders are named for one reason; the others are counted.
const UNREAD_NAMED = 3;

// The parts a pass could not read, kept from outside input: [{path, why}] with text members only.
function unreadParts(list) {
  return Array.isArray(list) ? list.filter((u) => u && typeof u.path === 'string' && typeof u.why === 'string') : [];
}

// What the last pass over the listed folder `root` could not read, in the page's language: the folder itself
// ("ahora lleva a otro sitio: quítala y vuelve a añadirla") and the folders below it by reason, named below the
// folder ("carpetas sin leer: privado, viejo/cerrado (no se pudo leer)"), the files whose text was not read
// ("sin leer: cuentas.xls (texto sin leer)") and those whose text was read in part ("leídos en parte: informe.docx
// (texto leído en parte)"), parts joined by "; ". Empty when nothing is left unread.
function folderUnreadText(tr, root, unread) {
  const whyText = (why) => tr(Object.prototype.hasOwnProperty.call(UNREAD_WHY, why) ? UNREAD_WHY[why] : UNREAD_WHY.unreadable);
  const parts = [];
  const below = new Map();
  for (const u of unreadParts(unread)) {
    if (u.path === root) {
      if (!parts.includes(whyText(u.why))) parts.push(whyText(u.why));
      continue;
    }
    const base = String(root).endsWith('/') ? String(root) : root + '/';
    const name = u.path.startsWith(base) ? u.path.slice(base.length) : u.path;
    const text = whyText(u.why);
    const lead = Object.prototype.hasOwnProperty.call(UNREAD_FILE_LEAD, u.why) ? UNREAD_FILE_LEAD[u.why] : 'unread.folders';
    if (!below.has(text)) below.set(text, { lead: tr(lead), names: [] });
    below.get(text).names.push(name);
  }
  for (const [text, { lead, names }] of below) {
    const more = names.length - UNREAD_NAMED;
    parts.push(lead + names.slice(0, UNREAD_NAMED).join(', ') +
      (more > 0 ? ' ' + tr('unread.more').replace('{n}', fmtN(more)) : '') + ' (' + text + ')');
  }
  return parts.join('; ');
}

// How the status line starts its telling of a folder's last pass: what it found left out of the index for want of
// space, the folder itself not read, or read in part.
function folderUnreadLead(tr, root, unread) {
  const own = unreadParts(unread).filter((u) => u.path === root);
  if (own.some((u) => u.why === 'diskFull')) return tr('status.folderfull');
  return own.length ? tr('status.foldernot') : tr('status.folderpart');
}


// What start_index answers when it refuses a folder, each the start of its error ahead of the path, with the key
// of the text that says it in the page's language.
const FOLDER_REFUSALS = [['ruta no absoluta: ', 'folder.relative'], ['no existe la carpeta: ', 'folder.missing'],
  ['no es una carpeta: ', 'folder.notdir'], ['no se puede leer la carpeta: ', 'folder.unreadable']];

// The status text of a refused folder (followed by its path), or null for any other failure.
function folderRefusalText(tr, error) {
  const s = String(error);
  const found = FOLDER_REFUSALS.find(([start]) => s.startsWith(start));
  return found ? tr(found[1]) : null;
}

// A PST file's row, as markup, from its pst_infos entry: its path, its mails and its attachments apart
// ("/m/a.pst · 71 correos · 70 adjuntos"; `count` holds both together), and `note`, when given, what its last job
// could not do (pstNoteText). An entry that does not tell them apart shows its count as items, never as mails. A
// path that names the file of another listed path ("sameAs", which holds the file's mail) says so in place of its
// counts, which would read as a file without mail.
function pstMetaHtml(tr, info, note) {
  const f = info || {};
  const n = (v) => Math.max(0, Math.floor(Number(v) || 0));
  const apart = typeof f.mails === 'number' && typeof f.attachments === 'number';
  const counts = apart
    ? countOf(n(f.mails), tr('docs.mail'), tr('docs.mails')) + ' · ' + countOf(n(f.attachments), tr('docs.att'), tr('docs.atts'))
    : countOf(n(f.count), tr('count.item'), tr('count.items'));
  const what = typeof f.sameAs === 'string' && f.sameAs ? pstSameAsHtml(tr, f.sameAs) : esc(counts);
  return bdiHtml(f.path) + esc(' · ') + what + esc(note ? ' · ' + note : '');
}

// "el mismo archivo que /m/a.pst: sus correos se indexan con ese nombre", as markup: the other path isolated as the
// row's own path is.
function pstSameAsHtml(tr, path) {
  const text = tr('pst.sameAs');
  const at = text.indexOf('{path}');
  if (at < 0) return esc(text);
  return esc(text.slice(0, at)) + bdiHtml(path) + esc(text.slice(at + '{path}'.length));
}

// What a PST job that could not read its file whole ("pst:state" with `complete` false) read, and what it could
// not, in the page's language: "12 correos leídos; sin leer: 1 correo, 2 carpetas, 1 adjunto". A file read no
// further than its opening is one that did not open; one read without a loss it could count was cut short. The
// mails of the copy read before that the index keeps, not read again, follow ("; se conservan de antes: 71
// correos").
function pstUnreadText(tr, p) {
  const n = (k) => Math.max(0, Math.floor(Number(p && p[k]) || 0));
  const lost = [];
  if (n('unreadMails')) lost.push(countOf(n('unreadMails'), tr('docs.mail'), tr('docs.mails')));
  if (n('unreadFolders')) lost.push(countOf(n('unreadFolders'), tr('pst.folder'), tr('pst.folders')));
  if (n('unreadAttachments')) lost.push(countOf(n('unreadAttachments'), tr('docs.att'), tr('docs.atts')));
  const read = countOf(n('mails'), tr('pst.readOne'), tr('pst.readMany'));
  let s;
  if (lost.length) s = read + '; ' + tr('unread.below') + lost.join(', ');
  else if (n('mails') === 0) s = tr('pst.notOpened');
  else s = read + '; ' + tr('pst.cut');
  if (n('kept')) s += '; ' + tr('pst.kept').replace('{n}', countOf(n('kept'), tr('docs.mail'), tr('docs.mails')));
  return s;
}

// A PST file's last job as its row tells it ("pst:state" with `complete` false): not at its path (its mail left the
// index until it is back), or read in part (pstUnreadText), saying so when the file changed since it was read
// whole.
function pstNoteText(tr, p) {
  if (p && p.missing === true) return tr('pst.missing') + tr('pst.back');
  return tr(p && p.changed === true ? 'pst.changed' : 'pst.part') + pstUnreadText(tr, p);
}

// How the status line tells of a PST file its last job could not read whole, ahead of its path, and what follows
// it in brackets.
function pstStatusParts(tr, p) {
  if (p && p.missing === true) return [tr('status.pstmissing'), tr('pst.back')];
  return [tr(p && p.changed === true ? 'status.pstchanged' : 'status.pstpart'), pstUnreadText(tr, p)];
}

// What a pst_infos answer says of the PST files' last jobs, taken into `told` (path -> the "pst:state" of a file not
// read whole, as the events fill it), which it changes in place; answers whether it changed anything. Each row's
// "state" is its last job's as the program kept it, and its absence says read whole or not read yet: the row's file
// then is told of no longer, and so is a file the answer does not list. But an event heard after the list was asked
// for (`heardSince(path)` true) may be newer than the answer (of a file listed since, too), which then says nothing
// of that file: the events go on telling of it. An answer that is no list says nothing.
function takePstStates(told, list, heardSince) {
  if (!Array.isArray(list)) return false;
  const before = JSON.stringify([...told]);
  const rows = list.filter((f) => f && typeof f.path === 'string');
  for (const path of [...told.keys()]) if (!heardSince(path) && !rows.some((f) => f.path === path)) told.delete(path);
  for (const f of rows) {
    if (heardSince(f.path)) continue;
    const s = f.state;
    if (s && typeof s === 'object' && !Array.isArray(s) && s.complete !== true) told.set(f.path, Object.assign({}, s, { path: f.path }));
    else told.delete(f.path);
  }
  return JSON.stringify([...told]) !== before;
}

// The events name the job they belong to: a folder job its folders ({folders: [...]}), a PST job its file
// ({pst}). The folder whose row shows a job's progress: the job's only folder, or none.
function jobFolder(p) {
  const f = p && Array.isArray(p.folders) && p.folders.length === 1 ? p.folders[0] : null;
  return typeof f === 'string' ? f : null;
}

// The Outlook folder picker's count ("1 de 1 carpeta marcada").
function olkCountText(ticked, all) {
  return fmtN(ticked) + ' de ' + countOf(all, 'carpeta marcada', 'carpetas marcadas');
}

// The status line after set_hotkey failed: "Atajo no válido: " and the error, whose text may already say so.
const HOTKEY_INVALID = 'Atajo no válido: ';
function hotkeyFailureText(error) {
  const s = String(error);
  return s.startsWith(HOTKEY_INVALID) ? s : HOTKEY_INVALID + s;
}

function pushRecentList(list, query) {
  const out = (list || []).filter((q) => q !== query);
  out.unshift(query);
  return out.slice(0, 12);
}

const ALL_TYPES = [
  ['pdf', 'PDF'], ['docx', 'Word · docx'], ['xlsx', 'Excel · xlsx'], ['pptx', 'PowerPoint · pptx'], ['txt', 'Texto · txt'],
  ['csv', 'CSV'], ['md', 'Markdown · md'], ['html', 'HTML'], ['image', 'Imágenes'],
];
const DEFAULT_TYPES = expandTypes(ALL_TYPES.map((x) => x[0]));

function typeChipOn(list, key) {
  return TYPE_GROUPS[key].every((e) => list.includes(e));
}

// A click on a file-type chip: all of its group removed when all are present, else the missing ones appended.
function toggleTypeChip(list, key) {
  const group = TYPE_GROUPS[key];
  if (typeChipOn(list, key)) return list.filter((e) => !group.includes(e));
  const out = list.slice();
  for (const e of group) if (!out.includes(e)) out.push(e);
  return out;
}

function parseExclusions(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter((s) => s !== '');
}

// Outlook folder tree: depth, shown name, and the descendant relation by path prefix.
function olkDepth(path) { return (String(path).match(/\//g) || []).length; }
function olkName(path) { const s = String(path); const i = s.lastIndexOf('/'); return i < 0 ? s : s.slice(i + 1); }
function olkIsDescendant(d, b) { return d.startsWith(b + '/'); }

// Indeterminate marks for ticked states `on` (array of booleans) of `paths`: a box with descendants is marked when
// some but not all of them are ticked.
function olkIndeterminate(paths, on) {
  return paths.map((b, bi) => {
    let n = 0; let ticked = 0;
    paths.forEach((d, di) => { if (di !== bi && olkIsDescendant(d, b)) { n++; if (on[di]) ticked++; } });
    return n > 0 && ticked > 0 && ticked < n;
  });
}
