// The mock of the native side, installed in the page before its script runs (as the shell injects its object).
// It answers the commands from a generated index of `total` documents and from the fixture files, records every
// call, and lets a test delay or fail a command, emit events and change the stored settings "natively".
export function mockHost(config) {
  const defaults = {
    version: 1,
    indexing: { paths: ['/home/ana/Documentos'], disabledPaths: [], pstPaths: [], fileTypes: ['pdf', 'docx', 'xlsx', 'xlsm', 'xls',
      'pptx', 'txt', 'csv', 'md', 'markdown', 'html', 'htm', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'ico', 'tif', 'tiff'], excluded: [] },
    mail: { outlookEnabled: false, outlookCursorMs: 0, outlookFolders: [] },
    language: { ui: 'es', content: ['es', 'en'], default: 'es' },
    ui: { theme: 'system', density: 'comfortable', hotkey: 'Alt+Space', view: 'list',
      preview: { visible: true, position: 'right', splitRight: 0.42, splitBottom: 0.3 }, columnWidths: {},
      sortDefault: { field: 'relevance', dir: 'desc' } },
    cache: {}, searches: { recent: [], saved: [] },
  };
  const exts = ['pdf', 'docx', 'xlsx', 'txt', 'md', 'csv', 'pptx', 'html', 'png'];
  const m = window.__mock = {
    calls: [], pending: 0, listeners: {}, delays: config.delays || {}, fail: config.fail || {}, answers: {}, before: {},
    config: Object.assign(JSON.parse(JSON.stringify(defaults)), config.config || {}),
    total: config.total === undefined ? 1234 : config.total,
    hits: config.hits || null,
    previews: config.previews || {},
    virtual: config.virtual || {},
    confirm: config.confirm === undefined ? true : config.confirm,
    pick: config.pick === undefined ? null : config.pick,
    counts: config.counts || { files: 1200, mail: 30, attachments: 4 },
    // path -> { mails, attachments } of pst_infos (10 and 3 for a path not given).
    pstCounts: config.pstCounts || {},
    // path -> what the program kept of the file's last job, answered by pst_infos as the row's "state" (none: read
    // whole, or no job yet).
    pstStates: config.pstStates || {},
    // path -> the listed path under which the file it names is indexed (the file listed under both), answered by
    // pst_infos as the row's "sameAs" while that path is listed.
    pstSameAs: config.pstSameAs || {},
    indexStatus: config.indexStatus || { state: { running: false, paused: false }, progress: null },
    hotkeyProblem: config.hotkeyProblem || null,
    // As the program, a PST job keeps what it tells of a listed file not read whole before it sends "pst:state".
    emit(name, payload) {
      if (name === 'pst:state' && payload && typeof payload.path === 'string') {
        if (payload.complete !== true && m.config.indexing.pstPaths.includes(payload.path)) m.pstStates[payload.path] = payload;
        else delete m.pstStates[payload.path];
        // As the program, a job that finds its file listed first under another name records that name.
        if (payload.complete === true && typeof payload.sameAs === 'string') m.pstSameAs[payload.path] = payload.sameAs;
        else if (payload.complete === true) delete m.pstSameAs[payload.path];
      }
      for (const h of (m.listeners[name] || [])) h({ event: name, payload });
    },
    // A delay of 'hold' keeps a command's answer back until the test lets it go (release): the oldest one held, or
    // the one at `at` among those still held in the order they were called (negative from the newest: -1), so
    // answers can come in another order than their calls, as from the program's threads.
    held: {},
    release(cmd, at = 0) {
      const list = m.held[cmd] || [];
      const i = at < 0 ? list.length + at : at;
      if (i < 0 || i >= list.length) throw new Error('nothing held for ' + cmd + ' at ' + at);
      list.splice(i, 1)[0]();
    },
    hit(i) {
      const ext = exts[i % exts.length];
      return { id: '/home/ana/Documentos/doc-' + i + '.' + ext, title: 'doc-' + i + '.' + ext, score: 0, ext, source: 'file',
        modifiedMs: 1700000000000 - i * 3600000, size: 1000 + i * 37, uri: '/home/ana/Documentos/doc-' + i + '.' + ext,
        snippet: 'texto del documento <mark>' + i + '</mark>', from: '', to: '', folder: '' };
    },
  };
  m.inputs = [];
  document.addEventListener('input', () => m.inputs.push(performance.now()), true);
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function fixtureBytes(p) {
    if (Object.prototype.hasOwnProperty.call(m.virtual, p)) return new TextEncoder().encode(m.virtual[p]);
    if (!p.startsWith(config.fixtures + '/')) throw new Error('No such file or directory (os error 2)');
    const r = await fetch('/__fixtures/' + p.slice(config.fixtures.length + 1));
    if (!r.ok) throw new Error('No such file or directory (os error 2)');
    return new Uint8Array(await r.arrayBuffer());
  }
  const handlers = {
    get_config: () => JSON.parse(JSON.stringify(m.config)),
    set_config: (a) => { m.config = JSON.parse(JSON.stringify(a.config)); return null; },
    index_counts: () => m.counts,
    num_docs: () => m.counts.files + m.counts.mail + m.counts.attachments,
    index_path: () => '/home/ana/.local/share/Yelto/data',
    search: (a) => {
      // A test may answer each text with a list of its own (byText), else every text with `hits`.
      const all = (m.byText && Object.prototype.hasOwnProperty.call(m.byText, a.text) ? m.byText[a.text] : m.hits) || null;
      const total = all ? all.length : m.total;
      const hits = [];
      for (let i = a.offset; i < Math.min(total, a.offset + 200); i++) hits.push(all ? all[i] : m.hit(i));
      return { total, hits };
    },
    get_preview: (a) => (Object.prototype.hasOwnProperty.call(m.previews, a.id) ? m.previews[a.id]
      : { title: a.id.split('/').pop(), uri: a.id, html: 'Texto de ' + a.id + '\ncon <mark>coincidencia</mark>', matchCount: 1 }),
    read_file_bytes: (a) => fixtureBytes(a.path),
    // As the program's command: its first 2,000,000 bytes.
    read_text_raw: async (a) => new TextDecoder().decode((await fixtureBytes(a.path)).subarray(0, 2000000)),
    folder_infos: () => m.config.indexing.paths.map((p) => Object.assign({ path: p, count: 42, enabled: !m.config.indexing.disabledPaths.includes(p) },
      (m.unfollowed || []).includes(p) ? { unfollowed: true } : {}, (m.unreadFiles || {})[p] ? { unreadFiles: m.unreadFiles[p] } : {},
      (m.partialFiles || {})[p] ? { partialFiles: m.partialFiles[p] } : {},
      (m.unreadable || []).includes(p) ? { unreadable: true } : {}, m.folderUnread && m.folderUnread[p] ? { unread: m.folderUnread[p] } : {})),
    // As the program answers: `count` holds the mails and the attachments together, told apart beside it.
    pst_infos: () => m.config.indexing.pstPaths.map((p) => {
      const c = (m.pstCounts || {})[p] || { mails: 10, attachments: 3 };
      const row = { path: p, count: c.mails + c.attachments, enabled: true, mails: c.mails, attachments: c.attachments };
      if ((m.pstStates || {})[p]) Object.assign(row, { state: m.pstStates[p] });
      const same = (m.pstSameAs || {})[p];
      if (same && m.config.indexing.pstPaths.includes(same)) Object.assign(row, { sameAs: same });
      return row;
    }),
    outlook_status: () => ({ enabled: m.config.mail.outlookEnabled, lastSyncMs: m.config.mail.outlookCursorMs }),
    set_folder_enabled: (a) => {
      const d = m.config.indexing.disabledPaths;
      if (a.enabled) m.config.indexing.disabledPaths = d.filter((x) => x !== a.path);
      else if (!d.includes(a.path)) d.push(a.path);
      return null;
    },
    start_index: (a) => { if (!m.config.indexing.paths.includes(a.path)) m.config.indexing.paths.push(a.path); return null; },
    remove_folder: (a) => { m.config.indexing.paths = m.config.indexing.paths.filter((x) => x !== a.path); return null; },
    add_pst: (a) => {
      if (!m.config.indexing.pstPaths.includes(a.path)) { m.config.indexing.pstPaths.push(a.path); delete m.pstStates[a.path]; }
      return null;
    },
    remove_pst: (a) => {
      m.config.indexing.pstPaths = m.config.indexing.pstPaths.filter((x) => x !== a.path);
      delete m.pstStates[a.path];
      delete m.pstSameAs[a.path];
      return null;
    },
    set_file_types: (a) => { m.config.indexing.fileTypes = a.types; return null; },
    set_excluded: (a) => { m.config.indexing.excluded = a.excluded; return null; },
    set_hotkey: (a) => { m.config.ui.hotkey = a.hotkey.trim(); m.hotkeyProblem = null; return null; },
    hotkey_status: () => m.hotkeyProblem,
    set_outlook_enabled: (a) => { m.config.mail.outlookEnabled = a.enabled; if (a.enabled) m.config.mail.outlookCursorMs = 0; return null; },
    set_outlook_folders: (a) => { m.config.mail.outlookFolders = a.paths; return null; },
    outlook_folders: () => ({ folders: [], selected: m.config.mail.outlookFolders }),
    index_status: () => m.indexStatus,
    mail_attachments: () => [],
    attachment_temp_path: () => { throw new Error('no se pudo leer el adjunto'); },
    outlook_attachment_path: () => { throw new Error('no se pudo guardar el adjunto'); },
  };
  // Reads through the local-file scheme are recorded as calls of '#file' ({ path }), and can be held back
  // (`delays['#file']`) like a command; a virtual file is answered here, any other goes to the file server.
  const fetchOf = window.fetch.bind(window);
  window.fetch = async function (input, init) {
    const url = typeof input === 'string' ? input : input.url;
    if (!url.startsWith(config.fileOrigin + '/')) return fetchOf(input, init);
    const p = url.slice(config.fileOrigin.length).split(/[?#]/)[0].split('/').map(decodeURIComponent).join('/');
    const call = { cmd: '#file', args: { path: p }, t: performance.now() };
    m.calls.push(call);
    m.pending++;
    try {
      const d = m.delays['#file'];
      const delay = d ? (typeof d === 'number' ? d : d.shift() || 0) : 0;
      if (delay) await sleep(delay);
      // A read given up by the page while it was held back.
      if (init && init.signal && init.signal.aborted) call.aborted = true;
      if (Object.prototype.hasOwnProperty.call(m.virtual, p)) return new Response(m.virtual[p]);
      return await fetchOf(input, init);
    } finally {
      m.pending--;
    }
  };
  // Records a call and answers it with `answer()`'s value or failure (`m.fail[cmd]` fails it), held back as
  // `m.delays[cmd]` says.
  function respond(cmd, args, answer) {
    m.calls.push({ cmd, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)), t: performance.now() });
    // What the program did on its other threads just before this call came (`m.before[cmd]`).
    if (m.before[cmd]) m.before[cmd](args);
    m.pending++;
    // The answer reflects the state when the command was called; a delay only holds it back.
    // A list gives the delays of the calls to come, one each; a number or 'hold' holds back every call.
    const given = m.delays[cmd];
    const delay = given ? (Array.isArray(given) ? given.shift() || 0 : given) : 0;
    const settled = (async () => {
      if (m.fail[cmd] !== undefined) throw m.fail[cmd];
      return answer();
    })().then((v) => ({ v }), (e) => ({ e }));
    return (async () => {
      try {
        const got = await settled;
        if (delay === 'hold') await new Promise((go) => (m.held[cmd] = m.held[cmd] || []).push(go));
        else if (delay) await sleep(delay);
        if ('e' in got) throw got.e;
        return got.v;
      } finally {
        m.pending--;
      }
    })();
  }
  const host = {
    invoke(cmd, args) {
      return respond(cmd, args, async () => {
        if (Object.prototype.hasOwnProperty.call(m.answers, cmd)) return JSON.parse(JSON.stringify(m.answers[cmd]));
        const h = handlers[cmd];
        if (!h) return null;
        try { return await h(args || {}); } catch (e) { throw e && e.message !== undefined ? e.message : String(e); }
      });
    },
    listen(name, handler) {
      (m.listeners[name] = m.listeners[name] || []).push(handler);
      return Promise.resolve(() => {});
    },
    fileUrl(p) {
      return config.fileOrigin + String(p).split('/').map((s) => encodeURIComponent(s)).join('/');
    },
    pickFolder(o) { m.calls.push({ cmd: '#pickFolder', args: o }); return m.pick === 'reject' ? Promise.reject('sin diálogo') : Promise.resolve(m.pick); },
    pickFile(o) { m.calls.push({ cmd: '#pickFile', args: o }); return m.pick === 'reject' ? Promise.reject('sin diálogo') : Promise.resolve(m.pick); },
    message(text) { m.calls.push({ cmd: '#message', args: text }); return Promise.resolve(); },
    // The program's document view, when the test asks for it (config.docView): recorded, shown unless the test
    // fails or holds its calls as a command's.
    ...(config.docView ? {
      showDocument(url, r) { return respond('#showDocument', { url, x: r.x, y: r.y, width: r.width, height: r.height }, () => null); },
      hideDocument() { return respond('#hideDocument', {}, () => null); },
    } : {}),
    confirm(text) {
      m.calls.push({ cmd: '#confirm', args: text });
      return m.confirm === 'reject' ? Promise.reject(new Error('no dialog')) : Promise.resolve(m.confirm);
    },
  };
  Object.defineProperty(window, 'yeltoHost', { value: Object.freeze(host), writable: false, configurable: false });
}
