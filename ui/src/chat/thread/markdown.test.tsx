import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { MarkdownText } from './MarkdownText';
import { isRemoteUrl, safeMarkdownUrl } from './urlRule';
import { splitBlocks } from './streamBlocks';

function render(md: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = renderToStaticMarkup(<MarkdownText text={md} />);
  return host;
}

describe('URL rule', () => {
  it.each([
    ['https://example.org/a', 'https://example.org/a'],
    ['HTTP://example.org', 'HTTP://example.org'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['irc://x', 'irc://x'],
    ['ircs://x', 'ircs://x'],
    ['XMPP:me@host', 'XMPP:me@host'],
    ['docs/page.md', 'docs/page.md'],
    ['/abs/path?x=a:b', '/abs/path?x=a:b'],
    ['#frag:x', '#frag:x'],
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    ['file:///etc/passwd', ''],
    ['data:text/html;base64,PHNjcmlwdD4=', ''],
    ['vbscript:msgbox', ''],
    ['stillwend://app/index.html', ''],
  ])('%s -> %s', (input, out) => {
    expect(safeMarkdownUrl(input)).toBe(out);
  });

  it.each([
    ['https://127.0.0.1:9/x.png', true],
    ['//evil.example/x.png', true],
    ['http://host', true],
    ['img/local.png', false],
    ['', false],
  ])('remote %s = %s', (url, remote) => expect(isRemoteUrl(url)).toBe(remote));
});

describe('hostile answers render inert', () => {
  it('shows script tags and other raw HTML as text', () => {
    const el = render('Hi <script>window.pwned=1</script> <img src=x onerror="alert(1)"> <b>bold</b>\n\n<iframe src="https://x"></iframe>');
    expect(el.querySelector('script, iframe, b, img')).toBeNull();
    expect(el.textContent).toContain('<script>window.pwned=1</script>');
    expect(el.textContent).toContain('<iframe src="https://x"></iframe>');
  });

  it('empties javascript: and file: link targets and never navigates', () => {
    const el = render('[a](javascript:alert(1)) [b](file:///etc/passwd) [c](https://ok.example/)');
    const links = [...el.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual([null, null, 'https://ok.example/']);
    expect(links.every((a) => a.classList.contains('md-link'))).toBe(true);
    expect(links[2].getAttribute('title')).toBe('Click to copy URL (https://ok.example/)');
    expect(links[0].hasAttribute('title')).toBe(false);
  });

  it('does not load remote images', () => {
    const el = render('![tracker](https://127.0.0.1:4443/pixel.png) ![x](//evil.example/p.gif) ![d](data:image/png;base64,AAAA)');
    expect(el.querySelectorAll('img')).toHaveLength(0);
    expect(el.querySelectorAll('.md-image-blocked')).toHaveLength(3);
    expect(el.textContent).toContain('[image: tracker]');
  });
});

describe('GitHub-flavoured rendering', () => {
  it('wraps tables, renders task lists, strikethrough and autolinks', () => {
    const el = render('| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~ www.example.com');
    expect(el.querySelector('.md-table-wrap.scroller > table td')?.textContent).toBe('1');
    const boxes = [...el.querySelectorAll('input[type=checkbox]')] as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    expect(el.querySelector('del')?.textContent).toBe('gone');
    expect(el.querySelector('a')?.getAttribute('href')).toBe('http://www.example.com');
  });

  it('gives fenced code its language class and inline code its own', () => {
    const el = render('```rust\nfn main() {}\n```\n\nuse `x` here');
    expect(el.querySelector('pre.md-pre > code')?.className).toBe('md-code-block language-rust');
    expect(el.querySelector('p > code')?.className).toBe('md-code-inline');
  });
});

describe('streaming blocks', () => {
  it('splits at blank lines but never inside a fence', () => {
    expect(splitBlocks('a\nb\n\nc\n\n\n```\nx\n\ny\n```\n\nd')).toEqual(['a\nb', 'c', '```\nx\n\ny\n```', 'd']);
    expect(splitBlocks('one')).toEqual(['one']);
    expect(splitBlocks('')).toEqual([]);
  });
});
