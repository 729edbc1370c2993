import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadLib } from './load.mjs';

const L = loadLib();

test('inline forms', () => {
  const cases = [
    ['a <b> & c', 'a &lt;b&gt; &amp; c'],
    ['use `x<y` now', 'use <code>x&lt;y</code> now'],
    ['![logo](pic.png)', '<img alt="logo" src="pic.png">'],
    ['![x](http://h/a?b=1&c=2)', '<img alt="x" src="http://h/a?b=1&amp;c=2">'],
    ['[doc](notes.txt)', '<a href="#" target="_blank" rel="noopener">doc</a>'],
    ['[s](HTTPS://x.org/p)', '<a href="HTTPS://x.org/p" target="_blank" rel="noopener">s</a>'],
    ['[m](mailto:a@b) [h](#top) [r](/abs)', '<a href="mailto:a@b" target="_blank" rel="noopener">m</a> <a href="#top" target="_blank" rel="noopener">h</a> <a href="/abs" target="_blank" rel="noopener">r</a>'],
    ['[j](javascript:alert(1))', '<a href="#" target="_blank" rel="noopener">j</a>)'],
    ['[j](javascript:alert)', '<a href="#" target="_blank" rel="noopener">j</a>'],
    ['[q](http://x/"onmouseover=1)', '<a href="http://x/&quot;onmouseover=1" target="_blank" rel="noopener">q</a>'],
    ['**bold** and __also__', '<strong>bold</strong> and <strong>also</strong>'],
    ['*em* _em_ ~~del~~', '<em>em</em> <em>em</em> <del>del</del>'],
    // Emphasis may hold the converter's own elements, but never starts or ends inside one of their attributes.
    ['**see [docs](http://x)**', '<strong>see <a href="http://x" target="_blank" rel="noopener">docs</a></strong>'],
    ['*a `b` c*', '<em>a <code>b</code> c</em>'],
    ['~~old [x](#y)~~', '<del>old <a href="#y" target="_blank" rel="noopener">x</a></del>'],
    ['[a](http://x/a_b) c_d_e ![i](p_q_r.png)', '<a href="http://x/a_b" target="_blank" rel="noopener">a</a> c<em>d</em>e <img alt="i" src="p_q_r.png">'],
    ['***x*** **a*b**', '<em><strong>x</strong></em> **a<em>b</em>*'],
  ];
  for (const [src, want] of cases) assert.equal(L.mdInline(src), want, src);
});

test('blocks', () => {
  const cases = [
    ['# T\n\ntext', '<h1>T</h1>\n<p>text</p>'],
    ['#x\n####### seven', '<p>#x ####### seven</p>'],
    ['###### six #', '<h6>six #</h6>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['---\n* * *\n___', '<hr>\n<hr>\n<hr>'],
    ['para\n---', '<p>para ---</p>'],
    ['para\n_ _ _', '<p>para</p>\n<hr>'],
    ['1) one\n2) two', '<ol>\n<li>one</li>\n<li>two</li>\n</ol>'],
    ['- a\n\n- b', '<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>'],
    ['- a\n1. b', '<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>'],
    ['> one\n> two', '<blockquote><p>one two</p></blockquote>'],
    ['```js ignored\na < b && c\n```\nafter', '<pre><code>a &lt; b &amp;&amp; c</code></pre>\n<p>after</p>'],
    ['```\nopen\n# not a heading', '<pre><code>open\n# not a heading</code></pre>'],
    ['a | b\n|---|:-:|\n1 | 2 | 3\n\nnext', '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td><td>3</td></tr></tbody></table>\n<p>next</p>'],
    ['x\r\ny\rz', '<p>x y z</p>'],
  ];
  for (const [src, want] of cases) assert.equal(L.mdToHtml(src), want, JSON.stringify(src));
});

test('only the converter\'s own elements appear', () => {
  const src = '# <img src=x onerror=alert(1)>\n- <iframe src=//h>\n> <style>x</style>\n| <a> | b |\n|---|---|\n| c | <svg onload=1> |\n';
  const html = L.mdToHtml(src);
  const tags = new Set([...html.matchAll(/<\/?([a-z0-9]+)/g)].map((m) => m[1]));
  for (const tag of tags) assert.ok(['h1', 'ul', 'li', 'blockquote', 'p', 'table', 'thead', 'tbody', 'tr', 'th', 'td'].includes(tag), tag);
});

// A long file is drawn a part at a time: whatever the part size, the parts joined (a list cut between two parts
// made one again) are the whole conversion, and each part is whole elements (every block it opens it closes).
test('parts of a conversion', () => {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const real = fs.readFileSync(path.join(here, '..', 'fixtures', 'zstd-examples.md'), 'utf8');
  const sources = [
    real,
    '',
    '\n\n\n',
    'one line',
    '- a\n- b\n\n- c\n\n1. x\n2. y\n\ntext\nmore text\n\n',
    Array.from({ length: 60 }, (_, i) => '- item ' + i).join('\n') + '\n1. uno\n2. dos\n\n- a\n- b\n',
    '```\ncode\n\nstill code\n```\n\nafter\n\n```\nnot closed\n\nat all',
    '> quoted\n> lines\n\n> again\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n# head\n\n---\n\nend',
    'a\r\n\r\nb\r\n\r\n- c\r\n',
  ];
  const blocks = ['ul', 'ol', 'pre', 'blockquote', 'table', 'p'];
  for (const src of sources) {
    const whole = L.mdToHtml(src);
    for (const size of [0, 1, 20, 200, 4096, Infinity]) {
      const parts = [...L.mdParts(src, size)];
      let joined = parts[0].html;
      for (const p of parts.slice(1)) {
        joined = p.continues ? joined.replace(/\n<\/(ul|ol)>$/, '') + '\n' + p.html.replace(/^<(ul|ol)>\n?/, '') : joined + '\n' + p.html;
      }
      assert.equal(joined, whole, JSON.stringify(src.slice(0, 30)) + ' ' + size);
      assert.equal(parts[0].continues, false);
      if (size === 20 && src.startsWith('- item')) assert.ok(parts.filter((p) => p.continues).length > 5);
      for (const { html: part } of parts) {
        for (const tag of blocks) {
          const open = part.split('<' + tag + '>').length - 1;
          assert.equal(part.split('</' + tag + '>').length - 1, open, tag + ' in ' + JSON.stringify(part.slice(0, 60)));
        }
      }
      if (size === 1 && src === real) assert.ok(parts.length > 5, String(parts.length));
    }
  }
});
