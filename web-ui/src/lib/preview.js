// When a preview starts: a heavy preview of the hit a search selected by itself waits for the typing to pause,
// so a key press never meets the web view busy loading a viewer; a preview the user chose starts at once.

// The pause in the typing after which the first hit's heavy preview starts. A key pressed while the web view's
// viewer takes in a PDF waits for it (0.7 to 1 s for 7 and 30 MB in the program's window on a busy machine).
// Chosen there with bench_window 'heavy' (real key presses 120-280 ms apart, 350-650 ms between words, the first
// hit of every word a 30 MB PDF): with no wait, 30 viewers started while the typing went on and key press to frame
// done reached p95 270-390 ms; with 500 ms 11 started, with 700 ms 3 or 4 (keys a busy machine delivers late make
// longer gaps), each holding the next keys up to half a second; with 1000 ms none, p95 89 ms. The preview then
// shows a second after the last key.
const TYPING_PAUSE_MS = 1000;

// An HTML file up to this size is laid out in its frame in a few frames' time; a larger one is a heavy preview.
// Measured in the program's window (bench_window 'load', on a busy machine): while its frame takes it in, a page of
// 64 KB holds the page's thread 30 to 55 ms, 0.2 MB 60 to 120 ms, 0.7 MB about 300 ms, 3.9 MB over a second.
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
