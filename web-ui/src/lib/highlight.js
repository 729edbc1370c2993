// Query highlighting in content the page renders itself: terms folded like foldChars (case and accents ignored),
// matches found in the folded text and mapped back to the source characters.

function hlTerms(query) {
  const q = String(query || '').trim();
  if (!q) return [];
  const folded = foldString(q);
  const seen = new Set();
  const terms = [];
  for (const piece of folded.split(/[^\p{L}\p{N}]+/u)) {
    if (piece.length < 2 || seen.has(piece)) continue;
    seen.add(piece);
    terms.push(piece);
  }
  return terms;
}

function hlPattern(terms) {
  if (!terms.length) return null;
  return new RegExp(terms.map((t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|'), 'g');
}

// Matches of the pattern in a text, as [start, end) ranges of the source's UTF-16 positions, left to right,
// without overlap. A character outside the BMP folds to one unit but spans two in the source.
function hlRanges(text, pattern) {
  const s = String(text);
  const folded = foldString(s);
  // Without surrogate pairs a folded position is the source position; otherwise map them.
  let starts = null;
  if (folded.length !== s.length) {
    starts = [];
    let pos = 0;
    for (const ch of s) { starts.push(pos); pos += ch.length; }
    starts.push(pos);
  }
  const at = (i) => (starts ? starts[i] : i);
  const ranges = [];
  pattern.lastIndex = 0;
  let m;
  while ((m = pattern.exec(folded)) !== null) {
    if (m[0].length === 0) { pattern.lastIndex++; continue; }
    ranges.push([at(m.index), at(m.index + m[0].length)]);
  }
  return ranges;
}
