// Start-up: guards and sanitiser first, then every control and event listener, then the settings, the counts
// and the first search (the full listing).

installGuards();
installSanitizer();
installIconMasks();
wireSearch();
wirePreviewLayout();
wirePreviewTiming();
wireDocView();
wireOpen();
wireSettings();
wireOutlook();
host.listen('index:progress', (ev) => onProgress(ev.payload));
host.listen('index:state', (ev) => onState(ev.payload));
host.listen('index:timing', (ev) => onTiming(ev.payload));
host.listen('docs:changed', () => onDocsChanged());
host.listen('outlook:state', (ev) => onOutlookState(ev.payload));
host.listen('pst:state', (ev) => onPstState(ev.payload));
host.listen('folder:state', (ev) => onFolderState(ev.payload));
askIndexState();
// Events sent before the page listened are gone: what the start's PST jobs found (or those of the run before the
// page was loaded anew) is told beside "Listo." while the settings are closed. A list that cannot be read changes
// nothing here: the panel tells it when it opens.
askPsts();
$('q').focus();

(async () => {
  await loadPrefs();
  await refreshDocs();
  await doSearch();
})();
