import { memo, useMemo, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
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

// Splits at blank lines outside code fences, so that a streamed answer re-parses only its last block.
// Reference definitions and footnotes reach across blocks: such a text is rendered whole.
export function splitBlocks(text: string): string[] {
  if (/^ {0,3}\[[^\]]+\]:/m.test(text)) return [text];
  const blocks: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split('\n')) {
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (marker) {
      if (fence === null) fence = marker;
      else if (marker[0] === fence[0] && marker.length >= fence.length) fence = null;
    }
    if (fence === null && line.trim() === '' && current.length && !/^\s*([-*+]|\d+[.)])\s/.test(current[0])) {
      blocks.push(current.join('\n'));
      current = [];
      continue;
    }
    current.push(line);
  }
  if (current.length) blocks.push(current.join('\n'));
  return blocks;
}

function components(translate: Translate, onCopy: (text: string) => void, onLink: (url: string) => void): Components {
  return {
    img: ({ alt }) => (
      <span className="image-blocked">
        <ImageIcon size={14} aria-hidden />
        {translate('imageBlocked')}
        {alt ? ` · ${alt}` : ''}
      </span>
    ),
    a: ({ href, children }) => (
      <button type="button" className="md-link" onClick={() => href && onLink(href)}>
        {children}
        <ExternalLink size={12} aria-hidden />
      </button>
    ),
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

const Block = memo(function Block({ source, parts }: { source: string; parts: Components }) {
  return (
    <ReactMarkdown remarkPlugins={[remarkGfm]} skipHtml components={parts}>
      {source}
    </ReactMarkdown>
  );
});

export function Markdown({ text, translate, onCopy, onLink }: MarkdownProps) {
  const parts = useMemo(() => components(translate, onCopy, onLink), [translate, onCopy, onLink]);
  const blocks = splitBlocks(text);
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        <Block key={index} source={block} parts={parts} />
      ))}
    </div>
  );
}
