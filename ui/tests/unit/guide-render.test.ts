import { describe, expect, it } from 'vitest';
import { headingSlug, inlineMarkup, renderGuide } from '../../tools/guide/render';

const pic = (name: string) => `./guide/img/en/${name}.webp`;
const html = (md: string) => renderGuide(md, pic).html.html;

describe('guide headings', () => {
  it('gives repeated, punctuation-only, accented and anchored headings their ids', () => {
    const r = renderGuide(
      ['# Title', '## Copy', '## Copy', '### Copy', '## ?!…', '## ***', '## Été à Noël', '## Keys {#keys}', '## Keys', '#### **Bold** `code` [link](#x)'].join(
        '\n',
      ),
      pic,
    );
    expect(r.headings).toEqual([
      { level: 1, id: 'title', text: 'Title' },
      { level: 2, id: 'copy', text: 'Copy' },
      { level: 2, id: 'copy-2', text: 'Copy' },
      { level: 3, id: 'copy-3', text: 'Copy' },
      { level: 2, id: 'section', text: '?!…' },
      { level: 2, id: 'section-2', text: '' },
      { level: 2, id: 'ete-a-noel', text: 'Été à Noël' },
      { level: 2, id: 'keys', text: 'Keys' },
      { level: 2, id: 'keys-2', text: 'Keys' },
      { level: 4, id: 'bold-code-link', text: 'Bold code link' },
    ]);
    expect(r.html.html).toContain('<h2 id="keys">Keys</h2>');
    expect(r.html.html).toContain('<h4 id="bold-code-link"><strong>Bold</strong> <code>code</code> <a href="#x">link</a></h4>');
  });

  it('registers given anchors, so a later text id steps aside', () => {
    const r = renderGuide('## First {#copy}\n## Copy\n## Again {#copy}', pic);
    expect(r.headings.map((h) => h.id)).toEqual(['copy', 'copy-2', 'copy-3']);
  });

  it.each([
    ['Été', 'ete'],
    ['Ｆｕｌｌ　Ｗｉｄｔｈ', 'full-width'],
    ['  Copy, move & delete  ', 'copy-move-delete'],
    ['ﬁle', 'file'],
    ['日本語', 'section'],
    ['a--b__c', 'a-b-c'],
  ])('slug of %j is %j', (text, id) => {
    expect(headingSlug(text)).toBe(id);
  });

  it('needs white space after one to four marks', () => {
    expect(html('#nospace')).toBe('<p>#nospace</p>');
    expect(html('##### five')).toBe('<p>##### five</p>');
  });
});

describe('guide blocks', () => {
  it.each([
    ['a dash row without colons', '| A | B |\n|---|---|\n| 1 | 2 |', '<thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody>'],
    ['a dash row with colons', '| A | B |\n|:--|--:|\n| 1 | 2 |', '<thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody>'],
    ['an empty header row', '| | |\n|--|--|\n| 1 | 2 |', '<tbody><tr><td>1</td><td>2</td></tr></tbody>'],
    ['no dash row', '| A | B |\n| 1 | 2 |', '<tbody><tr><td>A</td><td>B</td></tr><tr><td>1</td><td>2</td></tr></tbody>'],
    ['a single dash is no dash row', '| A |\n| - |', '<tbody><tr><td>A</td></tr><tr><td>-</td></tr></tbody>'],
    ['an escaped bar and leading blanks', '  | a \\| b | c |', '<tbody><tr><td>a | b</td><td>c</td></tr></tbody>'],
  ])('table: %s', (_, md, inner) => {
    expect(html(md)).toBe(`<div class="table-wrap"><table>${inner}</table></div>`);
  });

  it('continues a list item on a line indented by two blanks, not by one', () => {
    expect(html('- one\n  more\n- two')).toBe('<ul><li>one more</li><li>two</li></ul>');
    expect(html('- one\n more')).toBe('<ul><li>one</li></ul>\n<p>more</p>');
    expect(html('1. first\n    deep\n2. second')).toBe('<ol><li>first deep</li><li>second</li></ol>');
    expect(html('* star\n\n- dash')).toBe('<ul><li>star</li></ul>\n<ul><li>dash</li></ul>');
  });

  it('reads notes, rules, code blocks, figures and paragraphs', () => {
    expect(html('> one\n>\n>two')).toBe('<div class="note"><p>one</p><p>two</p></div>');
    expect(html('---  ')).toBe('<hr>');
    expect(html('```\n<b>**x**</b>\n\n```\nafter')).toBe('<pre><code>&lt;b&gt;**x**&lt;/b&gt;\n</code></pre>\n<p>after</p>');
    expect(html('```\nopen to the end')).toBe('<pre><code>open to the end</code></pre>');
    expect(html('![The **main** window](main)')).toBe(
      '<figure><img src="./guide/img/en/main.webp" alt="The main window" loading="lazy"><figcaption>The <strong>main</strong> window</figcaption></figure>',
    );
    expect(html('![](drives)')).toBe('<figure><img src="./guide/img/en/drives.webp" alt="" loading="lazy"></figure>');
    expect(html('one\n  two\nthree\n## Next')).toBe('<p>one two three</p>\n<h2 id="next">Next</h2>');
    expect(html('text\n- item\nmore\n| a |\n> n\n---\n![x](y)\n```\nc\n```')).toBe(
      '<p>text</p>\n<ul><li>item</li></ul>\n<p>more</p>\n<div class="table-wrap"><table><tbody><tr><td>a</td></tr></tbody></table></div>\n' +
        '<div class="note"><p>n</p></div>\n<hr>\n<figure><img src="./guide/img/en/y.webp" alt="x" loading="lazy"><figcaption>x</figcaption></figure>\n' +
        '<pre><code>c</code></pre>',
    );
  });

  it('splits lines at CR LF, CR and LF', () => {
    expect(html('# A\r\nb\rc\n\nd')).toBe('<h1 id="a">A</h1>\n<p>b c</p>\n<p>d</p>');
  });
});

describe('guide inline formatting', () => {
  it.each([
    ['escape before formatting', '**<b>** & "q"', '<strong>&lt;b&gt;</strong> &amp; &quot;q&quot;'],
    ['code keeps its stars and brackets', '`**x** [a](#b)` and **y**', '<code>**x** [a](#b)</code> and <strong>y</strong>'],
    ['emphasis', '*one* a*b*c (*x*) * no* **', '<em>one</em> a*b*c (<em>x</em>) * no* **'],
    ['emphasis not before a word character', '*a*b', '*a*b'],
    ['a link to a heading', 'see [the keys](#keys)', 'see <a href="#keys">the keys</a>'],
    ['a plain relative link', '[file](docs/a_b-1.txt)', '<a href="docs/a_b-1.txt">file</a>'],
    ['http in any case', '[site](HTTPS://example.org/a?b=1&c=2)', '<a href="HTTPS://example.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">site</a>'],
    ['mailto', '[mail](mailto:a@b.c)', '<a href="mailto:a@b.c" target="_blank" rel="noopener noreferrer">mail</a>'],
    ['a foreign scheme is plain text', '[run](javascript:alert(1))', 'run)'],
    ['a file scheme is plain text', '[f](file:///etc/passwd)', 'f'],
    ['a relative target with other characters is plain text', '[q](a?b)', 'q'],
    ['a star inside an address stays', '[x](http://a/*b*/c)', '<a href="http://a/*b*/c" target="_blank" rel="noopener noreferrer">x</a>'],
    ['the link text is formatted', '[**bold**](#b)', '<a href="#b"><strong>bold</strong></a>'],
  ])('%s', (_, md, out) => {
    expect(inlineMarkup(md)).toBe(out);
  });
});

describe('guide lines cannot add markup of their own', () => {
  it.each([
    ['an attribute in a link target', '[x](http://a/"onmouseover="alert(1))'],
    ['a tag in a link target', '[x](#a<script>)'],
    ['a code span in a link target', '[x](http://a/`"onclick="b`)'],
    ['a figure source with a quote', '![a](x"onerror="alert(1))'],
    ['a figure source with a scheme', '![a](javascript:alert(1))'],
    ['a figure source with a path', '![a](../../etc/passwd)'],
    ['a figure alt text with a quote', '![a" onerror="alert(1)](main)'],
    ['a heading with markup', '## <img src=x onerror=alert(1)>'],
    ['forged protection marks', '\uE0000\uE001 [x](#a)\uE000L0\uE001 `c`'],
    ['a table cell', '| <i>a</i> | "b" |'],
    ['a note', '> <script>alert(1)</script>'],
  ])('%s', (_, md) => {
    const out = html(md);
    // Every element is one the renderer makes; every attribute is one of its own, quoted.
    const tags = [...out.matchAll(/<\/?([a-z0-9]+)/g)].map((m) => m[1]);
    for (const t of tags) expect(['a', 'p', 'h2', 'em', 'strong', 'code', 'figure', 'img', 'figcaption', 'div', 'table', 'tbody', 'tr', 'td']).toContain(t);
    for (const m of out.matchAll(/<[a-z0-9]+((?:\s[^>]*)?)>/g)) {
      const attrs = m[1]!.trim();
      if (!attrs) continue;
      expect(attrs).toMatch(/^(?:[a-z]+="[^"<>]*"\s?)+$/);
      for (const a of attrs.matchAll(/([a-z]+)="/g)) expect(['href', 'target', 'rel', 'src', 'alt', 'loading', 'class', 'id']).toContain(a[1]);
    }
    if (out.includes('<img')) expect(out).toMatch(/src="\.\/guide\/img\/en\/[A-Za-z0-9_-]+\.webp"/);
  });

  it('shows a figure line with a source that is no picture name as text', () => {
    expect(html('![a](x"y)')).toBe('<p>!a</p>');
    expect(html('![a](../x)')).toBe('<p>!<a href="../x">a</a></p>');
  });
});
