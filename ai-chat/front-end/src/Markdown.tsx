import { Fragment, memo, useMemo, useRef, type ReactNode } from 'react';
import ReactMarkdown, { type Components, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { ExternalLink, Image as ImageIcon } from 'lucide-react';
import type { Translate } from './i18n';

export interface MarkdownProps {
  text: string;
  translate: Translate;
  onCopy: (text: string) => void;
  onLink: (url: string) => void;
}

function textOf(node: ReactNode): string {
  if (node === null || node === undefined || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(textOf).join('');
  if (typeof node === 'object' && 'props' in node) return textOf((node.props as { children?: ReactNode }).children);
  return '';
}

const parser = unified().use(remarkParse).use(remarkGfm);

// Reference and footnote definitions reach across blocks: a text that may hold one is one piece.
const DEFINITION = /^ {0,3}\[[^\]]+\]:/m;

// Where the parser itself starts each top-level block, as the offsets of those lines' starts.
function blockStarts(text: string): number[] {
  const starts: number[] = [];
  for (const node of parser.parse(text).children) {
    const offset = node.position?.start.offset;
    if (offset === undefined) continue;
    const line = text.lastIndexOf('\n', offset - 1) + 1;
    if (starts.length === 0 || line > starts[starts.length - 1]) starts.push(line);
  }
  if (starts.length === 0 || starts[0] > 0) starts.unshift(0);
  return starts;
}

function piecesAt(text: string, starts: number[]): string[] {
  return starts.map((start, index) => text.slice(start, starts[index + 1] ?? text.length));
}

// The pieces of a text, cut where its top-level blocks start; rendered one by one they give what
// the whole text gives, since no block reaches into another.
export function splitBlocks(text: string): string[] {
  if (text === '' || DEFINITION.test(text)) return [text];
  return piecesAt(text, blockStarts(text));
}

// Splits the growing text of a streamed answer. Text added at the end changes the last top-level
// block, or joins it to the one before (a paragraph "4" that becomes the item "4." of the list
// above it); the blocks before those two stay as they are, and only the rest is parsed again.
export class BlockSplitter {
  private text = '';
  private blocks: string[] = [];

  split(text: string): string[] {
    if (text === '' || DEFINITION.test(text)) {
      this.text = text;
      this.blocks = [text];
      return this.blocks;
    }
    let kept: string[] = [];
    let offset = 0;
    if (this.blocks.length > 2 && text.startsWith(this.text)) {
      kept = this.blocks.slice(0, -2);
      offset = kept.reduce((length, block) => length + block.length, 0);
    }
    const rest = text.slice(offset);
    this.text = text;
    this.blocks = kept.concat(piecesAt(rest, blockStarts(rest)));
    return this.blocks;
  }
}

// A link to a place in the same answer (a footnote's mark, its way back) scrolls there. Footnote
// names repeat from answer to answer, so the place is looked for in the link's own answer.
function scrollWithinAnswer(from: HTMLElement, fragment: string) {
  let decoded = fragment;
  try {
    decoded = decodeURIComponent(fragment);
  } catch {
    // kept as written
  }
  const answer = from.closest('.markdown');
  const target = [...(answer?.querySelectorAll<HTMLElement>('[id]') ?? [])].find((node) => node.id === fragment || node.id === decoded);
  target?.scrollIntoView({ block: 'center' });
}

function markdownComponents(translate: Translate, onCopy: (text: string) => void, onLink: (url: string) => void): Components {
  return {
    img: ({ alt }) => (
      <span className="image-blocked">
        <ImageIcon size={14} aria-hidden />
        {translate('imageBlocked')}
        {alt ? ` · ${alt}` : ''}
      </span>
    ),
    a: ({ href, children, id, className, ...attributes }) => {
      if (href?.startsWith('#')) {
        const { 'aria-label': label, 'aria-describedby': describedBy } = attributes as Record<string, string | undefined>;
        return (
          <button
            type="button"
            id={id}
            className={className ? `md-anchor ${className}` : 'md-anchor'}
            aria-label={label}
            aria-describedby={describedBy}
            onClick={(event) => scrollWithinAnswer(event.currentTarget, href.slice(1))}
          >
            {children}
          </button>
        );
      }
      return (
        <button type="button" className="md-link" onClick={() => href && onLink(href)}>
          {children}
          <ExternalLink size={12} aria-hidden />
        </button>
      );
    },
    pre: ({ children }) => {
      const code = Array.isArray(children) ? children[0] : children;
      const className = (code as { props?: { className?: string } })?.props?.className ?? '';
      const language = /(?:^|\s)language-(\S+)/.exec(className)?.[1];
      const source = textOf(children).replace(/\n$/, '');
      return (
        <div className="code-block">
          <div className="code-head">
            <span>{language ?? translate('attachmentCode')}</span>
            <button type="button" aria-label={translate('copyCode')} onClick={() => onCopy(source)}>
              {translate('copy')}
            </button>
          </div>
          <pre>{children}</pre>
        </div>
      );
    },
  };
}

// The renderer's settings: GitHub's extensions, raw HTML skipped, the replaced elements, and the
// footnotes' heading and ways back in the chosen language.
export function markdownOptions(translate: Translate, onCopy: (text: string) => void, onLink: (url: string) => void): Options {
  return {
    remarkPlugins: [remarkGfm],
    skipHtml: true,
    components: markdownComponents(translate, onCopy, onLink),
    remarkRehypeOptions: {
      footnoteLabel: translate('footnotes'),
      footnoteBackLabel: (reference, again) => translate('footnoteBack', { n: again > 1 ? `${reference + 1}-${again}` : reference + 1 }),
    },
  };
}

const Block = memo(function Block({ source, options }: { source: string; options: Options }) {
  return <ReactMarkdown {...options}>{source}</ReactMarkdown>;
});

export function Markdown({ text, translate, onCopy, onLink }: MarkdownProps) {
  const options = useMemo(() => markdownOptions(translate, onCopy, onLink), [translate, onCopy, onLink]);
  const splitter = useRef<BlockSplitter | null>(null);
  splitter.current ??= new BlockSplitter();
  const blocks = splitter.current.split(text);
  // The line break between two blocks is the one the whole text's rendering has.
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        <Fragment key={index}>
          {index > 0 ? '\n' : null}
          <Block source={block} options={options} />
        </Fragment>
      ))}
    </div>
  );
}
