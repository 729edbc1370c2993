// When a preview starts: a heavy preview of the hit a search selected by itself waits for the typing to pause,
// so a key press never meets the web view busy loading a viewer; a preview the user chose starts at once.

// The pause in the typing after which the first hit's heavy preview starts. Measured in the program's window
// (bench_window 'heavy'): the search's results are on the screen some 150 ms after the last key, and a key pressed
// while the web view's viewer takes in a PDF waits for it (about 70 ms and 65 ms a megabyte more: half a second
// for 7 MB, two seconds for 30). People typing a word press a key every 100 to 400 ms; between words and while
// they think they stop longer. Started 700 ms after the last key, a heavy preview never starts between two keys
// of one word at those rates, and shows about half a second after the results.
const TYPING_PAUSE_MS = 700;

// An HTML file up to this size is laid out in its frame in about a frame's time; a larger one is a heavy preview.
const HTML_LIGHT_BYTES = 256 * 1024;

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
