// A streamed answer ends as the same DOM as its whole text rendered at once (by react-markdown with the
// same plugins, components and URL rule), and the blocks finished while it streamed are the very
// nodes of the final answer (rendered once, never again).
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { describe, expect, it } from 'vitest';
import { AnswerMarkdown, MarkdownText, components, isPlainParagraph } from './MarkdownText';
import { blocksRenderAsWhole, splitBlocks } from './streamBlocks';
import { safeMarkdownUrl } from './urlRule';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function renderHtml(node: React.ReactNode): string {
  const host = document.createElement('div');
  const root = createRoot(host);
  act(() => root.render(node));
  const html = host.innerHTML;
  act(() => root.unmount());
  return html;
}

// The whole text at once: our renderer, and react-markdown itself as the reference.
const renderWhole = (text: string) => renderHtml(<MarkdownText text={text} />);
const reference = (text: string) => renderHtml(
  <div className="markdown-body">
    <ReactMarkdown remarkPlugins={[remarkGfm]} components={components} urlTransform={(url) => safeMarkdownUrl(url)}>{text}</ReactMarkdown>
  </div>,
);

// Streams `text` in pieces of 1-6 characters (a fixed pseudo-random sequence), then finishes it.
function stream(text: string) {
  const host = document.body.appendChild(document.createElement('div'));
  const root = createRoot(host);
  let seed = 7;
  let at = 0;
  let firstBlock: Element | null = null;
  while (at < text.length) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    at = Math.min(text.length, at + 1 + (seed % 6));
    act(() => root.render(<AnswerMarkdown text={text.slice(0, at)} streaming />));
    if (firstBlock === null && splitBlocks(text.slice(0, at)).length > 1) firstBlock = host.querySelector('.markdown-body > *');
  }
  act(() => root.render(<AnswerMarkdown text={text} streaming={false} />));
  const html = host.innerHTML;
  const kept = firstBlock !== null && firstBlock.isConnected && host.querySelector('.markdown-body > *') === firstBlock;
  act(() => root.unmount());
  host.remove();
  return { html, kept };
}

const answers: [string, string][] = [
  ['paragraphs and a heading', '# Title\n\nFirst paragraph\nwith two lines.\n\nSecond *one* with **bold**, `code` and a [link](https://example.org).\n\n## Next\nText right under it.'],
  ['tight and loose lists', 'Steps:\n\n1. one\n2. two\n\n- a\n\n- b\n\n  still b\n\n- c\n\nAfter the list.'],
  ['nested list with code', '- item\n  - nested\n\n    ```js\n    const x = 1;\n\n    x;\n    ```\n- next\n\nDone.'],
  ['fences with blank lines', '```python\ndef f():\n\n    return 1\n```\n\n~~~\n```\nnot a close\n\n~~~\n\nText.\n\n````\n```js\n````'],
  ['table, quote, rule, tasks', '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n> more\n\n> another\n\n---\n\n- [x] done\n- [ ] open'],
  ['indented code', 'Code:\n\n    line one\n\n    line two\n\nEnd.'],
  ['reference links', 'See [the docs][d].\n\nMore text.\n\n[d]: https://example.org/docs'],
  ['footnote', 'A claim.[^1]\n\nMore.\n\n[^1]: The source.'],
  ['raw html over a blank line', 'Before.\n\n<div>\n\n*inside*\n\n</div>\n\nAfter.'],
  ['code fences of several languages, one inside a list', 'Run:\n\n```bash\nnpm ci\nnpm test\n```\n\nThen:\n\n1. edit\n\n   ```ts\n   const a = 1;\n   ```\n2. commit\n\n```\nplain\n```'],
  ['table with inline marks and an empty cell', 'Compare:\n\n| Name | Size | Note |\n|:-----|-----:|:----:|\n| `a.bin` | 1 KiB | *small* |\n| b | | **big** \\| wide |\n\nAfter.'],
  ['ordered list starting later, nested bullets', '3. three\n4. four\n   - four a\n   - four b\n\n     more of b\n5. five\n\nEnd.'],
  ['hostile html and links', 'Hi <script>x()</script>\n\n[a](javascript:alert(1)) ![i](https://x.example/p.png)\n\n<b>bold</b> www.example.com'],
  ['long answer', Array.from({ length: 40 }, (_, i) => (i % 5 === 4 ? `${i}. point ${i}\n${i + 1}. next` : `Paragraph ${i} with *some* words.`)).join('\n\n')],
];

// Each case renders once per streamed piece: the long answer some 300 times, 2 s alone on a machine at a
// load of 14. The bound leaves room for a machine loaded far beyond that.
const STREAM_TIMEOUT_MS = 120_000;

describe('streamed answer', () => {
  it.each(answers)('%s: the finished DOM equals the whole text rendered at once', (_name, text) => {
    const { html, kept } = stream(text);
    expect(renderWhole(text)).toBe(reference(text));
    expect(html).toBe(renderWhole(text));
    // Where the blocks render as the whole, the finished answer keeps the nodes streamed earlier.
    if (blocksRenderAsWhole(text)) expect(kept).toBe(true);
  }, STREAM_TIMEOUT_MS);

  // Stopped mid-block (inside a fence, a table, a list item, a word): the stopped answer's DOM is its
  // text so far rendered at once.
  it.each(answers.filter(([name]) => /fence|table|list/.test(name)))('%s, stopped at every tenth character', (_name, text) => {
    for (let cut = 3; cut < text.length; cut += 10) {
      const partial = text.slice(0, cut);
      expect(stream(partial).html).toBe(reference(partial));
    }
  }, STREAM_TIMEOUT_MS);

  it('keeps a loose list in one block and splits where nothing continues', () => {
    expect(splitBlocks('- a\n\n- b\n\nText\n\n    code\n\nEnd')).toEqual(['- a\n\n- b', 'Text\n\n    code', 'End']);
    expect(splitBlocks('a\nb\n\nc\n\n\n```\nx\n\ny\n```\n\nd')).toEqual(['a\nb', 'c', '```\nx\n\ny\n```', 'd']);
    expect(blocksRenderAsWhole('[x]: https://a.b')).toBe(false);
    expect(blocksRenderAsWhole('plain [x](https://a.b) text')).toBe(true);
  });
});

// A block of plain words is drawn as a paragraph without the processor: the same DOM as the processor's.
describe('plain paragraphs', () => {
  it.each([
    'w1',
    'w12 w13 w14.',
    'Plain words, with commas; a question? Yes! "quoted" and (parenthesised) text/slashes - and dashes.',
    'Two  spaces kept',
    'a 1. b 2) c',
  ])('%s: drawn without the processor, as the processor draws it', (text) => {
    expect(isPlainParagraph(text)).toBe(true);
    expect(renderHtml(<AnswerMarkdown text={text} streaming />)).toBe(reference(text));
  });

  it.each([
    ['a trailing space', 'words '],
    ['a leading space', ' words'],
    ['a list marker', '- item'],
    ['an ordered list marker', '1. one'],
    ['a heading', '# Title'],
    ['emphasis', 'some *bold* text'],
    ['an underscore', 'snake_case'],
    ['inline code', 'a `b` c'],
    ['a link', 'see [x](y)'],
    ['an autolink scheme', 'see https://example.org'],
    ['a www autolink', 'see www.example.org'],
    ['an email', 'mail a@b.org'],
    ['html', 'a <b>c</b>'],
    ['an entity', 'a &amp; b'],
    ['an escape', 'a \\* b'],
    ['strikethrough', 'a ~~b~~'],
    ['a table pipe', 'a | b'],
    ['two lines', 'a\nb'],
    ['a letter outside ASCII', 'café'],
  ])('%s goes through the processor', (_name, text) => {
    expect(isPlainParagraph(text)).toBe(false);
    expect(renderHtml(<AnswerMarkdown text={text} streaming />)).toBe(reference(text));
  });
});
