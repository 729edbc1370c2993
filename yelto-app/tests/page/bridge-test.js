// Drives the bridge from the page side and reports every outcome through the "report" command.
'use strict';
(async () => {
  const host = window.yeltoHost;
  const out = {};
  const report = (key, value) => host.invoke('report', { key, value: JSON.stringify(value) });
  try {
    out.frozen = Object.isFrozen(host);
    out.echo = await host.invoke('echo', { text: 'héllo', n: 3, list: [1, null, true] });
    const bytes = await host.invoke('reverse_bytes', new Uint8Array([1, 2, 3, 0, 255]));
    out.bytes = (bytes instanceof Uint8Array) ? Array.from(bytes) : 'not bytes: ' + typeof bytes;
    try { await host.invoke('fails', {}); out.error = 'resolved'; } catch (e) { out.error = [typeof e, e]; }
    try { await host.invoke('nope'); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
    try { await host.invoke('@confirm', {}); out.reserved = 'resolved'; } catch (e) { out.reserved = e; }
    // An argument over the bound never leaves the page.
    try { await host.invoke('echo', { text: 'ab '.repeat(3000000) }); out.huge = 'resolved'; } catch (e) { out.huge = e; }
    try { await host.invoke('reverse_bytes', new Uint8Array(9 * 1048576)); out.hugeBytes = 'resolved'; }
    catch (e) { out.hugeBytes = e; }
    out.confirm = await host.confirm('¿Seguro?', { title: 'T', okLabel: 'Sí', cancelLabel: 'No' });
    out.folder = await host.pickFolder({ title: 'Carpeta' });
    out.fileUrl = host.fileUrl('/tmp/a b/ñ.pdf');
    // Local files through the local-file scheme: allowed ones load, others are refused.
    const paths = await host.invoke('paths', {});
    out.allowedFile = await (await fetch(host.fileUrl(paths.allowed))).text();
    out.deniedFile = (await fetch(host.fileUrl(paths.denied))).status;
    // A local file still on its way holds up no command: the file is served once a command sent
    // after its request was answered.
    const slow = fetch(host.fileUrl(paths.slow)).then((r) => r.text());
    while (!(await host.invoke('file_requested', {}))) await new Promise((r) => setTimeout(r, 20));
    await host.invoke('release_file', {});
    out.slowFile = await slow;
    // The page's policy keeps remote origins out.
    try { await fetch('http://127.0.0.1:9/x'); out.remoteFetch = 'fetched'; } catch (e) { out.remoteFetch = 'blocked'; }
    // A forged call without the bridge's token is refused.
    try {
      const r = await window.webkit.messageHandlers.yelto.postMessage({ t: 'forged', c: 'echo', a: '{}' });
      out.forged = r;
    } catch (e) { out.forged = String(e); }
    // Events: listen, then ask the native side to send one.
    const got = new Promise((resolve) => {
      host.listen('index:progress', (e) => resolve(e));
    });
    await host.invoke('send_event', {});
    out.event = await got;
    document.getElementById('status').textContent = 'done';
  } catch (e) {
    out.failure = String(e);
  }
  await report('result', out);
})();
