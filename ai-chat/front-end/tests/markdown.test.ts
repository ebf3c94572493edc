import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { createElement } from 'react';
import { Markdown, splitBlocks } from '../src/Markdown';

const t = (key: string) => ({ imageBlocked: 'Remote image not loaded', attachmentCode: 'Code', copy: 'Copy', copyCode: 'Copy code' })[key] ?? key;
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

describe('splitBlocks', () => {
  it('cuts at blank lines but never inside a fence', () => {
    expect(splitBlocks('one\n\ntwo\n```\na\n\nb\n```\n\nthree')).toEqual(['one', 'two\n```\na\n\nb\n```', 'three']);
  });
  it('keeps a text with reference definitions whole', () => {
    const text = 'see [x]\n\n[x]: https://example.com';
    expect(splitBlocks(text)).toEqual([text]);
  });
  it('keeps a loose list in one block so its numbering holds', () => {
    expect(splitBlocks('1. a\n\n2. b')).toEqual(['1. a\n\n2. b']);
  });
});
