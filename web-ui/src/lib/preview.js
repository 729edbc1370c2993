// When a preview starts: a heavy preview of the hit a search selected by itself waits for the typing to pause,
// so a key press never meets the web view busy loading a viewer; a preview the user chose starts at once.

// The pause in the typing after which the first hit's heavy preview starts. A key pressed while the web view's
// viewer takes in a PDF waits for it (0.7 to 0.9 s for 7 and 30 MB in the program's window on a busy machine).
// Chosen there with bench_window 'heavy' (real key presses 120-280 ms apart, 350-650 ms between words, the first
// hit of every word a 30 MB PDF), key press to frame done p95: no wait 355 ms, 300 ms 377, 500 ms 139 (11 viewers
// started between words), 700 ms 73 (4 started), 1000 ms 89 (none). 700 ms is the
// shortest wait that keeps the viewers out of such typing, and shows the preview the soonest after it.
const TYPING_PAUSE_MS = 700;

// An HTML file up to this size is laid out in its frame in about a frame's time; a larger one is a heavy preview.
// Measured in the program's window (bench_window 'load', on a busy machine): a page of 0.2 MB holds the page's
// thread about 115 ms while its frame takes it in, 0.7 MB 280 ms, 3.9 MB a second.
const HTML_LIGHT_BYTES = 64 * 1024;

// True when a preview of this kind (previewKind) and size holds the web view's thread long enough that it waits
// for the typing to pause: the web view's PDF viewer, Office files (read, parsed and drawn) and large HTML files.
// A missing size counts as large.
function previewIsHeavy(kind, size) {
  if (kind === 'pdf' || kind === 'office') return true;
  if (kind !== 'html') return false;
  const n = Number(size);
  return !(Number.isFinite(n) && n > 0 && n <= HTML_LIGHT_BYTES);
}

// How long (ms) a heavy preview still waits, the last key having been pressed at `lastKey` (ms, same clock as now).
function previewWaitLeft(lastKey, now) {
  return Math.max(0, lastKey + TYPING_PAUSE_MS - now);
}
