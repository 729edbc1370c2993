// The page's own Markdown converter. Every part of the source reaches the output only through esc (inline text or
// code blocks), so HTML written in the source shows as text; the only elements produced are the converter's own.

function mdAttr(s) {
  return s.replace(/"/g, '&quot;');
}

function mdInline(s) {
  let h = esc(s);
  h = h.replace(/`([^`]+)`/g, '<code>$1</code>');
  h = h.replace(/!\[([^\]]*)\]\(([^)\s]+)\)/g, (m, alt, src) => '<img alt="' + mdAttr(alt) + '" src="' + mdAttr(src) + '">');
  h = h.replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, (m, text, target) => {
    const href = /^(?:https?:|mailto:|#|\/)/i.test(target) ? target : '#';
    return '<a href="' + mdAttr(href) + '" target="_blank" rel="noopener">' + text + '</a>';
  });
  // Emphasis, strong and strike may hold the elements made above (a link or code inside bold text) but never begin
  // or end inside one: each pattern steps over whole tags, so a "_" in a link target or in the target="_blank" of
  // two links on one line cannot open an element inside an attribute.
  const steps = [
    [/<[^>]*>|\*\*((?:[^*<]|<[^>]*>)+)\*\*/g, 'strong'], [/<[^>]*>|__((?:[^_<]|<[^>]*>)+)__/g, 'strong'],
    [/<[^>]*>|(?<!\*)\*((?:[^*<]|<[^>]*>)+)\*/g, 'em'], [/<[^>]*>|(?<!_)_((?:[^_<]|<[^>]*>)+)_/g, 'em'],
    [/<[^>]*>|~~((?:[^~<]|<[^>]*>)+)~~/g, 'del'],
  ];
  for (const [re, tag] of steps) {
    h = h.replace(re, (m, inner) => (inner === undefined ? m : '<' + tag + '>' + inner + '</' + tag + '>'));
  }
  return h;
}

const MD_FENCE = /^```/;
const MD_BLANK = /^\s*$/;
const MD_HEADING = /^(#{1,6})\s(.*)$/;
const MD_HEADING_START = /^#{1,6}\s/;
const MD_RULE = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const MD_SPACED_RULE = /^\s*([-*_])\s+\1(?:\s*\1)+\s*$/;
const MD_QUOTE = /^\s*>/;
const MD_DELIM_ROW = /^\s*\|?[\s:|-]+\|[\s:|-]*$/;
const MD_BULLET = /^\s*[-*+]\s+(.*)$/;
const MD_BULLET_START = /^\s*[-*+]\s/;
const MD_NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const MD_NUMBERED_START = /^\s*\d+[.)]\s/;

function mdCells(row) {
  return row.replace(/^\s*\|/, '').replace(/\|\s*$/, '').split('|').map((c) => c.trim());
}

function mdToHtml(src) {
  return [...mdParts(src, Infinity)].map((p) => p.html).join('\n');
}

// The converted text in parts {html, continues} of at least `partChars` characters of markup (the last may be
// shorter), so a long file can be drawn a part at a time. Each part is whole elements. A part is cut where the
// converter starts afresh (a blank line outside any block), or between two items of a list: then the part ends
// by closing the list, and the next one (`continues` true) opens it again; its items belong to the list that
// ends the part before. Parts joined with "\n", after taking those two tags away, are mdToHtml's output.
function* mdParts(src, partChars) {
  const lines = String(src).replace(/\r\n?/g, '\n').split('\n');
  let out = [];
  let size = 0;
  let yielded = false;
  let continues = false;
  let list = null;
  const cut = () => {
    const part = { html: out.join('\n'), continues };
    yielded = true;
    out = [];
    size = 0;
    continues = false;
    return part;
  };
  const push = (html) => { out.push(html); size += html.length; };
  const closeList = () => {
    if (list) { push('</' + list + '>'); list = null; }
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if (MD_FENCE.test(line)) {
      closeList();
      i++;
      const taken = [];
      while (i < lines.length && !MD_FENCE.test(lines[i])) taken.push(lines[i++]);
      i++;
      push('<pre><code>' + esc(taken.join('\n')) + '</code></pre>');
      continue;
    }
    if (MD_BLANK.test(line)) {
      closeList();
      i++;
      if (out.length && size >= partChars) yield cut();
      continue;
    }
    if ((m = MD_HEADING.exec(line))) {
      closeList();
      const n = m[1].length;
      push('<h' + n + '>' + mdInline(m[2].trim()) + '</h' + n + '>');
      i++;
      continue;
    }
    if (MD_RULE.test(line)) { closeList(); push('<hr>'); i++; continue; }
    if (MD_QUOTE.test(line)) {
      closeList();
      const taken = [];
      while (i < lines.length && MD_QUOTE.test(lines[i])) taken.push(lines[i++].replace(/^\s*>\s?/, ''));
      push('<blockquote>' + mdToHtml(taken.join('\n')) + '</blockquote>');
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && MD_DELIM_ROW.test(lines[i + 1])) {
      closeList();
      let h = '<table><thead><tr>' + mdCells(line).map((c) => '<th>' + mdInline(c) + '</th>').join('') + '</tr></thead><tbody>';
      i += 2;
      while (i < lines.length && lines[i].includes('|') && !MD_BLANK.test(lines[i])) {
        h += '<tr>' + mdCells(lines[i]).map((c) => '<td>' + mdInline(c) + '</td>').join('') + '</tr>';
        i++;
      }
      push(h + '</tbody></table>');
      continue;
    }
    const bullet = MD_BULLET.exec(line);
    const numbered = bullet ? null : MD_NUMBERED.exec(line);
    if (bullet || numbered) {
      const kind = bullet ? 'ul' : 'ol';
      if (list !== kind) { closeList(); push('<' + kind + '>'); list = kind; }
      push('<li>' + mdInline((bullet || numbered)[1].trim()) + '</li>');
      i++;
      if (size >= partChars) {
        push('</' + kind + '>');
        yield cut();
        push('<' + kind + '>');
        continues = true;
      }
      continue;
    }
    closeList();
    const taken = [line];
    i++;
    while (i < lines.length) {
      const l = lines[i];
      if (MD_BLANK.test(l) || MD_HEADING_START.test(l) || MD_FENCE.test(l) || MD_QUOTE.test(l) ||
          MD_BULLET_START.test(l) || MD_NUMBERED_START.test(l) || MD_SPACED_RULE.test(l)) break;
      taken.push(l);
      i++;
    }
    push('<p>' + mdInline(taken.join(' ').trim()) + '</p>');
  }
  closeList();
  if (out.length || !yielded) yield cut();
}
