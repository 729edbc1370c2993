# The built page in WebKitGTK 4.1 (the engine of the program's window), served from the yelto and yelto-file
# schemes as the shell serves them, with the test mock injected at document start. It starts the page, shows a
# Word, workbook, HTML, presentation, Markdown, image and CSV preview, a failed search, and answers that come in
# another order than their requests, and fails on any script error, policy violation or state that does not
# appear. Needs python3-gi, gir1.2-webkit2-4.1 and a display (xvfb-run):
#   node web-ui/test/webkit/inject.mjs /tmp/inject.js
#   xvfb-run -a /usr/bin/python3 web-ui/test/webkit/smoke.py DIST_DIR /tmp/inject.js
import json, mimetypes, os, sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
gi.require_version('Soup', '3.0')
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2

DIST, INJECT = sys.argv[1], sys.argv[2]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fixtures')

def serve(req):
    path = GLib.Uri.unescape_string(req.get_path(), None) or '/'
    if req.get_scheme() == 'yelto':
        if path.startswith('/__fixtures/'):
            f = os.path.join(FIXTURES, path[len('/__fixtures/'):])
        else:
            f = os.path.join(DIST, 'index.html' if path in ('', '/') else path.lstrip('/'))
    else:
        f = path
    try:
        with open(f, 'rb') as fh:
            data = fh.read()
    except OSError as e:
        req.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), str(e), Gio.IOErrorEnum.NOT_FOUND))
        return
    resp = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data))
    resp.set_content_type('text/javascript' if f.endswith('.js') else (mimetypes.guess_type(f)[0] or 'application/octet-stream'))
    if req.get_scheme() == 'yelto-file':
        # As the shell's local-file scheme answers: the page's origin may read it, and a document from the user's
        # files gets its policy.
        headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
        headers.append('Access-Control-Allow-Origin', 'yelto://app')
        headers.append('Content-Length', str(len(data)))
        headers.append('Access-Control-Expose-Headers', 'Content-Length')
        if f.endswith(('.html', '.htm', '.svg')):
            headers.append('Content-Security-Policy', "sandbox; default-src 'none'; img-src yelto-file: data: blob:; "
                           "style-src 'unsafe-inline' yelto-file:; font-src yelto-file: data:")
        resp.set_http_headers(headers)
    req.finish_with_response(resp)

ctx = WebKit2.WebContext.get_default()
for scheme in ('yelto', 'yelto-file'):
    ctx.register_uri_scheme(scheme, serve)
    ctx.get_security_manager().register_uri_scheme_as_secure(scheme)
    ctx.get_security_manager().register_uri_scheme_as_cors_enabled(scheme)
ucm = WebKit2.UserContentManager()
with open(INJECT) as fh:
    ucm.add_script(WebKit2.UserScript.new(fh.read(), WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
view = WebKit2.WebView.new_with_user_content_manager(ucm)
win = Gtk.Window()
win.set_default_size(1500, 980)
win.add(view)
win.show_all()

# (what to do, condition that must become true, description)
PANE = "document.querySelector('#preview')"
EMPTY_COUNTS = '0 ficheros · 0 correos · 0 adjuntos'
STEPS = [
    (None, "document.getElementById('count').textContent.startsWith('7 documentos')", 'start-up lists the hits'),
    ("document.querySelector('#results [data-i=\"0\"]').click()",
     "(() => { const v = document.querySelector('#preview .docx-view'); const w = v && v.shadowRoot.querySelector('.docxv-wrapper');"
     " return !!w && getComputedStyle(w).backgroundColor !== 'rgba(0, 0, 0, 0)' && document.adoptedStyleSheets.length === 0; })()",
     'Word preview with its styles, kept inside its own tree'),
    ("document.querySelector('#results [data-i=\"1\"]').click()",
     "document.querySelectorAll('#preview .xls-tab').length === 2 && !!document.querySelector('#preview .xls-sheet table')", 'workbook from the worker'),
    ("document.addEventListener('load', (e) => { if (e.target.matches && e.target.matches('iframe.pv-frame')) window.__frameLoaded = true; }, true);"
     " document.querySelector('#results [data-i=\"2\"]').click()",
     "(() => { const f = document.querySelector('#preview iframe.pv-frame'); return !!f && f.getAttribute('sandbox') === '' &&"
     " f.src.endsWith('/client.html') && f.contentDocument === null && window.__frameLoaded === true; })()",
     'HTML preview in a frame the page cannot reach'),
    ("document.querySelector('#results [data-i=\"3\"]').click()", "!!document.querySelector('#preview .pptx-slot[data-drawn]')", 'presentation'),
    ("document.querySelector('#results [data-i=\"4\"]').click()", "!!document.querySelector('#preview .pv-md li')", 'Markdown'),
    ("document.querySelector('#results [data-i=\"5\"]').click()",
     "(() => { const i = document.querySelector('#preview img.pv-img'); return !!(i && i.complete && i.naturalWidth > 0); })()", 'image through yelto-file'),
    ("document.querySelector('#results [data-i=\"6\"]').click()", "!!document.querySelector('#preview .xls-sheet th')", 'CSV table'),
    # The Office files above came through the local-file scheme, not the command; its length reaches the page.
    ("announcedSize(rawHits[1].uri).then((n) => { window.__announced = n; })",
     "window.__announced === %d && __mock.calls.some((c) => c.cmd === '#file') && !__mock.calls.some((c) => c.cmd === 'read_file_bytes')"
     % os.path.getsize(os.path.join(FIXTURES, 'ventas.xlsx')), "files read through yelto-file, their length announced"),
    # A search over damaged index files leaves nothing of the list before it, and its button leads to the rebuild.
    ("__mock.fail.search = \"Data corrupted: 'Data corruption (in file `\\\"3f.store\\\"`): its bytes do not match its checksum; "
     "the index must be rebuilt.'\"; document.getElementById('q').value = 'propia33'; doSearch()",
     "(() => { const f = document.querySelector('#results .search-failed'); return !!f && !!f.querySelector('button') &&"
     " document.querySelectorAll('#results [data-i]').length === 0 && document.getElementById('count').textContent === '' &&"
     " !document.querySelector('#preview .pv-title, #preview .xls-sheet'); })()", 'a failed search shows no earlier answer'),
    ("document.querySelector('#results .search-failed button').click()",
     "document.activeElement && document.activeElement.id === 'rebuildBtn'", 'its button leads to the rebuild'),
    # Two requests answered in the other order: the newest one's answer stays, for the footer's counts (an older
    # failure after counts of an empty index) and for the Outlook section (an older state after a newer one).
    ("__mock.delays.index_counts = ['hold', 'hold']; __mock.fail.index_counts = 'x'; __mock.emit('docs:changed', {count: 0});"
     " delete __mock.fail.index_counts; __mock.counts = {files: 0, mail: 0, attachments: 0}; __mock.emit('docs:changed', {count: 0})",
     "__mock.held.index_counts.length === 2", 'two counts asked'),
    ("__mock.release('index_counts', -1)", "document.getElementById('docs').textContent === '%s'" % EMPTY_COUNTS,
     'the newest counts answered first'),
    ("__mock.release('index_counts', 0)", "__mock.pending === 0 && document.getElementById('docs').textContent === '%s' &&"
     " document.body.classList.contains('empty-index')" % EMPTY_COUNTS, 'an older failure answered last changes nothing'),
    ("__mock.delays.outlook_status = ['hold', 'hold']; __mock.config.mail.outlookEnabled = true; __mock.emit('outlook:state', {ok: true, mails: 1});"
     " __mock.config.mail.outlookEnabled = false; __mock.emit('outlook:state', {ok: false, error: 'x'})",
     "__mock.held.outlook_status.length === 2", 'two Outlook states asked'),
    ("__mock.release('outlook_status', -1)", "document.getElementById('olkStatus').textContent === 'Desactivado.'",
     'the newest Outlook state answered first'),
    ("__mock.release('outlook_status', 0)", "__mock.pending === 0 && document.getElementById('olkStatus').textContent === 'Desactivado.' &&"
     " !document.getElementById('olkSwitch').classList.contains('on')", 'an older Outlook state answered last changes nothing'),
]
state = {'step': 0, 'tries': 0, 'failed': False}

def js(code, then):
    view.evaluate_javascript(code, -1, None, None, None, lambda w, res, d: then(w.evaluate_javascript_finish(res).to_string()), None)

def finish(ok, message):
    print(('ok: ' if ok else 'FAILED: ') + message, flush=True)
    state['failed'] = state['failed'] or not ok
    Gtk.main_quit()

def check():
    def got(problems):
        p = json.loads(problems)
        if p['errs'] or p['csp']:
            finish(False, 'script errors or policy violations: ' + problems)
            return
        step = STEPS[state['step']]
        js('String(' + step[1] + ')', lambda v: advance(v == 'true', step))
    js("JSON.stringify({errs: __errs, csp: __csp})", got)
    return False

def advance(ok, step):
    if not ok:
        state['tries'] += 1
        if state['tries'] > 120:
            finish(False, step[2])
        else:
            GLib.timeout_add(250, check)
        return
    print('ok: ' + step[2], flush=True)
    state['step'] += 1
    state['tries'] = 0
    if state['step'] == len(STEPS):
        finish(True, 'every step')
        return
    action = STEPS[state['step']][0]
    js(action + '; "done"', lambda v: GLib.timeout_add(250, check))

view.connect('load-changed', lambda w, e: GLib.timeout_add(250, check) if e == WebKit2.LoadEvent.FINISHED else None)
view.load_uri('yelto://app/index.html')
GLib.timeout_add(180000, lambda: finish(False, 'time-out'))
Gtk.main()
sys.exit(1 if state['failed'] else 0)
