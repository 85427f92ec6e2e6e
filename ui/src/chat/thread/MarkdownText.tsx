import { Fragment, memo, useRef, type MouseEvent, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { blocksRenderAsWhole, GrowingBlocks } from './streamBlocks';
import { isRemoteUrl, safeMarkdownUrl } from './urlRule';

function copyText(text: string): void {
  try {
    void navigator.clipboard?.writeText(text).catch(() => undefined);
  } catch {
    // no clipboard: the click does nothing
  }
}

function MarkdownLink({ href, children }: { href?: string; children?: ReactNode }) {
  const target = href ?? '';
  const onClick = (e: MouseEvent<HTMLAnchorElement>) => {
    // Links never navigate: a click copies the target instead.
    e.preventDefault();
    if (target) copyText(target);
  };
  return (
    <a className="md-link" href={target || undefined} title={target ? `Click to copy URL (${target})` : undefined}
      onClick={onClick} rel="noreferrer noopener">
      {children}
    </a>
  );
}

// Remote images are never fetched: the answer shows the image's text and keeps the address as a tooltip.
function MarkdownImage({ src, alt }: { src?: string | Blob; alt?: string }) {
  const url = typeof src === 'string' ? src : '';
  if (!url || isRemoteUrl(url)) {
    return (
      <span className="md-image-blocked" title={url ? `Remote image not loaded (${url})` : undefined}>
        [image{alt ? `: ${alt}` : ''}]
      </span>
    );
  }
  return <img src={url} alt={alt ?? ''} loading="lazy" />;
}

export const components: Components = {
  a: ({ href, children }) => <MarkdownLink href={href}>{children}</MarkdownLink>,
  img: ({ src, alt }) => <MarkdownImage src={src} alt={alt} />,
  table: ({ children }) => (
    <div className="md-table-wrap scroller">
      <table>{children}</table>
    </div>
  ),
  pre: ({ children }) => <pre className="md-pre">{children}</pre>,
  code: ({ className, children }) => {
    const lang = /(?:^|\s)(language-[^\s]+)/.exec(className ?? '')?.[1];
    return <code className={lang ? `md-code-block ${lang}` : 'md-code-inline'}>{children}</code>;
  },
};

const plugins = [remarkGfm];

function renderMarkdown(text: string) {
  return (
    <ReactMarkdown remarkPlugins={plugins} components={components} urlTransform={(url) => safeMarkdownUrl(url)}>
      {text}
    </ReactMarkdown>
  );
}

// One line of plain words: it starts with a letter and holds only letters, digits, spaces and marks that
// begin no Markdown or GFM construct there (no emphasis, code, link, HTML, entity, escape, autolink
// scheme or "www."), and ends with no space. The processor makes exactly one paragraph of such a text,
// so it is drawn as that paragraph without being parsed: the growing paragraph of a streamed answer
// costs no parse per frame.
const PLAIN_LINE = /^[A-Za-z](?:[A-Za-z0-9 ,.;?!'"()/-]*[A-Za-z0-9,.;?!'"()/-])?$/;

export function isPlainParagraph(text: string): boolean {
  return PLAIN_LINE.test(text) && !/www\./i.test(text);
}

const MarkdownBlock = memo(function MarkdownBlock({ text }: { text: string }) {
  return isPlainParagraph(text) ? <p>{text}</p> : renderMarkdown(text);
});

// The blocks before the last one: rendered again only when one is added (or, rarely, changed), so a
// piece of the answer costs the render of its last block alone, however long the answer is.
const SettledBlocks = memo(function SettledBlocks({ blocks }: { blocks: readonly string[] }) {
  return blocks.map((block, i) => (
    <Fragment key={i}>
      {i > 0 && '\n'}
      <MarkdownBlock text={block} />
    </Fragment>
  ));
}, (a, b) => a.blocks.length === b.blocks.length && a.blocks.every((block, i) => block === b.blocks[i]));

// An answer, streaming or finished, rendered block by block: a finished block is rendered once and
// kept, only the growing last block is parsed again. The blocks sit in one container separated by
// line breaks, exactly as the whole text renders; a finished answer whose blocks would not render as
// the whole does is rendered whole.
export const AnswerMarkdown = memo(function AnswerMarkdown({ text, streaming }: { text: string; streaming: boolean }) {
  const growing = useRef<GrowingBlocks | null>(null);
  if (!streaming && !blocksRenderAsWhole(text)) return <MarkdownText text={text} />;
  growing.current ??= new GrowingBlocks();
  const blocks = growing.current.split(text);
  const settled = blocks.slice(0, -1);
  const last = blocks.at(-1);
  return (
    <div className="markdown-body">
      <SettledBlocks blocks={settled} />
      {last !== undefined && (
        <Fragment key={blocks.length - 1}>
          {settled.length > 0 && '\n'}
          <MarkdownBlock text={last} />
        </Fragment>
      )}
    </div>
  );
});

// An answer as GitHub-flavoured Markdown. Raw HTML stays literal text (the renderer turns it into text
// nodes); every link and image target passes the URL rule.
export const MarkdownText = memo(function MarkdownText({ text }: { text: string }) {
  return (
    <div className="markdown-body">{renderMarkdown(text)}</div>
  );
});
