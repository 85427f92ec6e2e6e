// A streamed answer ends as the same DOM as its whole text rendered at once, and the blocks finished
// while it streamed are the very nodes of the final answer (rendered once, never again).
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { AnswerMarkdown, MarkdownText } from './MarkdownText';
import { blocksRenderAsWhole, splitBlocks } from './streamBlocks';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function renderWhole(text: string): string {
  const host = document.createElement('div');
  const root = createRoot(host);
  act(() => root.render(<MarkdownText text={text} />));
  const html = host.innerHTML;
  act(() => root.unmount());
  return html;
}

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
  ['long answer', Array.from({ length: 40 }, (_, i) => (i % 5 === 4 ? `${i}. point ${i}\n${i + 1}. next` : `Paragraph ${i} with *some* words.`)).join('\n\n')],
];

describe('streamed answer', () => {
  it.each(answers)('%s: the finished DOM equals the whole text rendered at once', (_name, text) => {
    const { html, kept } = stream(text);
    expect(html).toBe(renderWhole(text));
    // Where the blocks render as the whole, the finished answer keeps the nodes streamed earlier.
    if (blocksRenderAsWhole(text)) expect(kept).toBe(true);
  });

  it('keeps a loose list in one block and splits where nothing continues', () => {
    expect(splitBlocks('- a\n\n- b\n\nText\n\n    code\n\nEnd')).toEqual(['- a\n\n- b', 'Text\n\n    code', 'End']);
    expect(splitBlocks('a\nb\n\nc\n\n\n```\nx\n\ny\n```\n\nd')).toEqual(['a\nb', 'c', '```\nx\n\ny\n```', 'd']);
    expect(blocksRenderAsWhole('[x]: https://a.b')).toBe(false);
    expect(blocksRenderAsWhole('plain [x](https://a.b) text')).toBe(true);
  });
});
