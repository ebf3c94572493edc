import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { createElement } from 'react';
import ReactMarkdown from 'react-markdown';
import { BlockSplitter, Markdown, markdownOptions, splitBlocks } from '../src/Markdown';

const t = (key: string, params?: Record<string, unknown>) =>
  ({ imageBlocked: 'Remote image not loaded', attachmentCode: 'Code', copy: 'Copy', copyCode: 'Copy code', footnotes: 'Fußnoten', footnoteBack: `Zurück zum Verweis ${params?.n}` })[key] ?? key;
const render = (text: string) => renderToStaticMarkup(createElement(Markdown, { text, translate: t, onCopy: () => {}, onLink: () => {} }));

describe('Markdown', () => {
  it('shows a note with the alternative text in place of an image', () => {
    const html = render('Look ![a cat](https://example.com/cat.png) here');
    expect(html).not.toContain('<img');
    expect(html).toContain('Remote image not loaded · a cat');
  });

  it('skips raw HTML entirely', () => {
    const html = render('before <script>alert(1)</script> <b>bold</b> after\n\n<div onclick="x">block</div>');
    expect(html).not.toMatch(/<script|<b>|onclick/);
    expect(html).not.toContain('block');
    expect(html).toContain('before');
  });

  it('turns links into buttons without an address the page could follow', () => {
    const html = render('[site](https://example.com) and https://auto.example.org');
    expect(html).not.toContain('<a ');
    expect(html.match(/class="md-link"/g)?.length).toBe(2);
  });

  it('gives footnotes buttons to their place in the answer, their heading and ways back in the chosen language', () => {
    const html = render('Said[^1] twice[^1].\n\n[^1]: The source.');
    expect(html).not.toContain('<a ');
    expect(html).not.toContain('md-link');
    expect(html).toContain('Fußnoten');
    expect(html).toMatch(/<button type="button" id="user-content-fnref-1" class="md-anchor"/);
    expect(html).toContain('aria-label="Zurück zum Verweis 1"');
    expect(html).toContain('aria-label="Zurück zum Verweis 1-2"');
    expect(html).toContain('<li id="user-content-fn-1">');
  });

  it('gives code blocks their language and a copy button', () => {
    const html = render('```python\nprint(1)\n```\n\n```\nplain\n```');
    expect(html).toContain('<span>python</span>');
    expect(html).toContain('<span>Code</span>');
    expect(html).toContain('aria-label="Copy code"');
  });

  it('renders GitHub tables and strikethrough', () => {
    const html = render('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~');
    expect(html).toContain('<table>');
    expect(html).toContain('<del>gone</del>');
  });
});

// The same components over the whole text in one parse: what any splitting must give.
const renderWhole = (text: string) =>
  renderToStaticMarkup(
    createElement('div', { className: 'markdown' },
      createElement(ReactMarkdown, markdownOptions(t, () => {}, () => {}), text)),
  );
const renderPieces = (pieces: string[]) =>
  renderToStaticMarkup(
    createElement('div', { className: 'markdown' },
      ...pieces.flatMap((piece, index) => [
        index > 0 ? '\n' : null,
        createElement(ReactMarkdown, { key: index, ...markdownOptions(t, () => {}, () => {}) }, piece),
      ])),
  );

// CommonMark and GFM texts whose blocks hold blank lines, or end where a blank line does not.
const examples: Array<[string, string]> = [
  ['indented code with a blank line', 'Code:\n\n    first\n\n    second\n\nafter'],
  ['a quote with paragraphs and a list', '> one\n>\n> two\n>\n> - a\n>\n>   b\n\nout'],
  ['a lazy quote line', '> quoted\nlazy line\n\nnext'],
  ['a loose list after a paragraph', 'Steps:\n- first\n\n  more of first\n- second\n\n      code in item\n\nend'],
  ['an ordered loose list', '3. a\n\n4. b\n\n   still b\n\ntext'],
  ['a table between paragraphs', 'Intro\n\n| a | b |\n|---|:-:|\n| 1 | 2 |\n| x | `y` |\n\n~~gone~~ and https://auto.example'],
  ['footnotes', 'Note[^1] and more[^long].\n\n[^1]: First.\n\n[^long]: Second,\n\n    with a paragraph.\n\nEnd'],
  ['reference links', 'see [x] and [y][]\n\n[x]: https://example.com\n[y]: https://example.org "Y"'],
  ['a fence with blank lines and a setext heading', 'Title\n=====\n\n```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\n- [ ] task\n- [x] done'],
  ['an unclosed fence', 'text\n\n```\nopen\n\nstill code'],
  ['html skipped between blocks', 'a\n\n<div>\n\nb\n\n</div>\n\nc'],
];

describe('splitBlocks', () => {
  it.each(examples)('with %s, the pieces render as the whole text does', (_, text) => {
    const pieces = splitBlocks(text);
    expect(pieces.join('')).toBe(text);
    expect(renderPieces(pieces)).toBe(renderWhole(text));
    expect(render(text)).toBe(renderWhole(text));
  });

  it('cuts a text of several blocks into several pieces', () => {
    expect(splitBlocks('one\n\n    code\n\n    more\n\n> q\n\nend')).toEqual(['one\n\n', '    code\n\n    more\n\n', '> q\n\n', 'end']);
  });

  it('at every prefix of a streamed answer, the growing pieces render as the whole prefix does', async () => {
    const answer = examples.filter(([name]) => !['footnotes', 'reference links'].includes(name)).map(([, text]) => text).join('\n\n');
    const splitter = new BlockSplitter();
    for (let end = 0; end <= answer.length; end += 1) {
      // The worker's calls to the runner time out while a loop holds its thread.
      if (end % 100 === 0) await new Promise((resolve) => setTimeout(resolve, 0));
      const prefix = answer.slice(0, end);
      const pieces = splitter.split(prefix);
      expect(pieces.join('')).toBe(prefix);
      expect(renderPieces(pieces), JSON.stringify(prefix)).toBe(renderWhole(prefix));
    }
    expect(splitter.split(answer).length).toBeGreaterThan(10);
  }, 300_000); // renders every prefix whole: seconds on an idle core, a minute or more on a loaded one
});
