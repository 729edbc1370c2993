import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();
const plain = (v) => JSON.parse(JSON.stringify(v));

const HEAD = '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:background w:color="FFFFFF"/><w:body>';
const TAIL = '</w:body></w:document>';
// Top-level elements of a body, each with markup that a plain search for tags would take for the body's end or a
// new element: nested tables, a comment, a CDATA section, an attribute value holding '>' and '/>', a
// self-closing element, a content control.
const P1 = '<w:p><w:r><w:t>uno &lt;w:p&gt;</w:t></w:r></w:p>';
const TBL = '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>celda</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>';
const COMMENTED = '<w:p><!-- </w:body></w:document> --><w:r><w:t><![CDATA[</w:p></w:body>]]></w:t></w:r></w:p>';
const QUOTED = '<w:p><w:pPr><w:pStyle w:val="a>b/>c"/><w:jc w:val=\'x>\'/></w:pPr></w:p>';
const MARK = '<w:bookmarkEnd w:id="0"/>';
const SDT = '<w:sdt><w:sdtContent><w:p><w:r><w:t>control</w:t></w:r></w:p></w:sdtContent></w:sdt>';
const SECT = '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr>';
const ITEMS = [P1, TBL, COMMENTED, QUOTED, MARK, SDT];
const DOC = '\uFEFF<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n' + HEAD + ITEMS.join('\n') + SECT + TAIL + '\n';

test('a Word body is cut between its top-level elements, whatever markup they hold', () => {
  const r = L.wordBodyParts(DOC, 1);
  assert.deepEqual(plain(r), { head: HEAD, parts: ITEMS, sectPr: SECT, tail: TAIL + '\n' });
  // Parts join top-level elements up to the size asked for; one larger than that is a part of its own.
  const cases = [
    [Infinity, [ITEMS.join('\n')]],
    [P1.length + 1 + TBL.length, [P1 + '\n' + TBL, COMMENTED + '\n' + QUOTED, MARK + '\n' + SDT]],
    [COMMENTED.length + 1 + QUOTED.length, [P1, TBL, COMMENTED + '\n' + QUOTED, MARK + '\n' + SDT]],
  ];
  for (const [size, parts] of cases) assert.deepEqual(plain(L.wordBodyParts(DOC, size).parts), parts, String(size));
  // The section properties may stand anywhere among the body's children; none makes an empty body.
  assert.deepEqual(plain(L.wordBodyParts(HEAD + SECT + P1 + TAIL, 100)), { head: HEAD, parts: [P1], sectPr: SECT, tail: TAIL });
  assert.deepEqual(plain(L.wordBodyParts(HEAD + TAIL, 100)), { head: HEAD, parts: [], sectPr: '', tail: TAIL });
  // Another prefix, or none.
  const bare = '<document xmlns="urn:x"><body><p>a</p><p>b</p></body></document>';
  assert.deepEqual(plain(L.wordBodyParts(bare, 1)), { head: '<document xmlns="urn:x"><body>', parts: ['<p>a</p>', '<p>b</p>'], sectPr: '', tail: '</body></document>' });
});

test('a text without a body, or whose tags do not nest, is not cut', () => {
  const cases = [
    '', 'texto', '<w:document><w:body/></w:document>', '<w:document><w:p/></w:document>',
    // The body of an element inside the root's child, not of the root.
    '<w:document><w:x><w:body><w:p/></w:body></w:x></w:document>',
    HEAD + P1 + '</w:body>', HEAD + '<w:p>' + TAIL, HEAD + '</w:p>' + P1 + TAIL, HEAD + '<w:p w:a="x>' + TAIL,
    HEAD + '<!-- sin cerrar' + TAIL, HEAD + '<![CDATA[ sin cerrar' + TAIL, HEAD + P1 + TAIL + '</w:document>',
  ];
  for (const xml of cases) assert.equal(L.wordBodyParts(xml, 10), null, xml);
});

test('the scan lets other work run between slices and comes to the same parts', () => {
  const long = HEAD + Array.from({ length: 200 }, (_, i) => ITEMS[i % ITEMS.length]).join('') + SECT + TAIL;
  const scan = L.wordBodyScan(long, 300, 1000);
  let pauses = 0;
  let r = scan.next();
  for (; !r.done; r = scan.next()) pauses++;
  assert.ok(pauses >= Math.floor(long.length / 1000) - 1 && pauses <= Math.ceil(long.length / 1000), String(pauses));
  assert.deepEqual(plain(r.value), plain(L.wordBodyParts(long, 300)));
  assert.equal(r.value.parts.join(''), long.slice(HEAD.length, long.length - SECT.length - TAIL.length));
});
