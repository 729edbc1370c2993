// A Word document's main part cut into parts of its body, so that the page parses it a part at a time: the
// browser's XML parser takes a megabyte in some 200 ms, and a document part may be several.

// The body of a WordprocessingML main document part, cut between its top-level elements into parts of about
// `partChars` characters (an element larger than that is a part of its own): {head, parts, sectPr, tail}, where
// head + part + tail is a whole document holding that part of the body, and head + sectPr + tail one holding the
// body's own section properties (its top-level sectPr elements) alone. head starts at the root element (the XML
// declaration and a byte-order mark are left out). Null when the text has no body element inside its root, or
// when its tags do not nest: the whole part is then parsed as it is.
// The scan yields (undefined) after each `sliceChars` characters, so that a caller can let other work run between
// slices; the result is the generator's return value (wordBodyParts runs it through).
function wordBodyParts(xml, partChars) {
  const scan = wordBodyScan(xml, partChars, Infinity);
  for (;;) {
    const r = scan.next();
    if (r.done) return r.value;
  }
}

function* wordBodyScan(xml, partChars, sliceChars) {
  const s = String(xml);
  const n = s.length;
  let depth = 0;
  let rootStart = -1;
  let bodyOpenEnd = -1;
  let bodyCloseStart = -1;
  let childStart = -1;
  let childName = '';
  const children = [];
  // The index just past the next `marker` from `from`, or -1 when there is none.
  const after = (marker, from) => {
    const k = s.indexOf(marker, from);
    return k < 0 ? -1 : k + marker.length;
  };
  // The local name of the tag whose name starts at `from`.
  const nameAt = (from) => {
    let k = from;
    while (k < n) {
      const c = s.charCodeAt(k);
      if (c === 32 || c === 9 || c === 10 || c === 13 || c === 47 || c === 62) break;
      k++;
    }
    const qname = s.slice(from, k);
    return qname.slice(qname.indexOf(':') + 1);
  };
  let pause = sliceChars;
  for (let i = s.indexOf('<'); i >= 0; ) {
    if (i >= pause) {
      yield;
      pause = i + sliceChars;
    }
    let end;
    const next = s.charCodeAt(i + 1);
    if (next === 63) end = after('?>', i + 2);
    else if (s.startsWith('<!--', i)) end = after('-->', i + 4);
    else if (s.startsWith('<![CDATA[', i)) end = after(']]>', i + 9);
    else if (next === 33) end = after('>', i + 2);
    else {
      // A tag ends at the first '>' outside a quoted attribute value.
      let j = i + 1;
      let quote = 0;
      for (; j < n; j++) {
        const c = s.charCodeAt(j);
        if (quote !== 0) { if (c === quote) quote = 0; } else if (c === 34 || c === 39) quote = c; else if (c === 62) break;
      }
      if (j >= n) return null;
      end = j + 1;
      if (next === 47) {
        depth--;
        if (depth < 0) return null;
        if (depth === 2 && childStart >= 0) {
          children.push({ from: childStart, to: end, name: childName });
          childStart = -1;
        } else if (depth === 1 && bodyOpenEnd >= 0 && bodyCloseStart < 0) bodyCloseStart = i;
      } else {
        const selfClosing = s.charCodeAt(j - 1) === 47;
        if (depth === 0 && rootStart < 0) rootStart = i;
        if (depth === 1 && bodyOpenEnd < 0 && !selfClosing && nameAt(i + 1) === 'body') bodyOpenEnd = end;
        else if (depth === 2 && bodyOpenEnd >= 0 && bodyCloseStart < 0) {
          if (selfClosing) children.push({ from: i, to: end, name: nameAt(i + 1) });
          else { childStart = i; childName = nameAt(i + 1); }
        }
        if (!selfClosing) depth++;
      }
    }
    if (end < 0) return null;
    i = s.indexOf('<', end);
  }
  if (depth !== 0 || rootStart < 0 || bodyOpenEnd < 0 || bodyCloseStart < 0) return null;
  const parts = [];
  let sectPr = '';
  let from = -1;
  let to = -1;
  for (const c of children) {
    if (c.name === 'sectPr') {
      sectPr += s.slice(c.from, c.to);
      continue;
    }
    if (from >= 0 && c.to - from > partChars) {
      parts.push(s.slice(from, to));
      from = -1;
    }
    if (from < 0) from = c.from;
    to = c.to;
  }
  if (from >= 0) parts.push(s.slice(from, to));
  return { head: s.slice(rootStart, bodyOpenEnd), parts, sectPr, tail: s.slice(bodyCloseStart) };
}
