// The split of a growing answer, resumed at its last settled block, gives the blocks of the whole split
// for every length the answer passes through, piece by piece and character by character.
import { describe, expect, it } from 'vitest';
import { GrowingBlocks, splitBlocks } from './streamBlocks';

const texts: [string, string][] = [
  ['paragraphs', 'One two.\n\nThree four\nfive.\n\n\nSix.'],
  ['a list marker that grows into an item joins the list before it', '- a\n\n- b\n\n12. twelve\n\n1) one\n\nText.'],
  ['a margin line that is not a list item ends the list', '- a\n\n-- not an item\n\n- b\n\n---\n\nEnd.'],
  ['indented continuations and indented code', 'Text\n\n    code\n\n  still text?\n\nNext\n \n   \nLast'],
  ['fences with blank lines and a longer closing fence', '```js\na\n\n\nb\n````\n\n~~~\n```\n\n~~~\nafter'],
  ['a fence left open', 'Before.\n\n```\nopen\n\nstill open'],
  ['the scripted answer', Array.from({ length: 420 }, (_, k) => {
    const w = (k > 0 && [399, 99, 39].some((m) => (k - 1) % (m + 1) === m) ? 'w' : ' w') + k;
    if (k % 400 === 399) return `${w}.\n\n\`\`\`js\nconst a${k} = ${k};\n\`\`\`\n\n`;
    if (k % 100 === 99) return `${w}.\n\n- item w${k}\n- item two\n\n`;
    if (k % 40 === 39) return `${w}.\n\n`;
    return w;
  }).join('')],
];

describe('growing blocks', () => {
  it.each(texts)('%s: every length, one character at a time', (_name, text) => {
    const growing = new GrowingBlocks();
    for (let n = 0; n <= text.length; n++) expect(growing.split(text.slice(0, n))).toEqual(splitBlocks(text.slice(0, n)));
  });

  it.each(texts)('%s: in pieces of 1-9 characters', (_name, text) => {
    const growing = new GrowingBlocks();
    let seed = 11;
    for (let n = 0; n < text.length;) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      n = Math.min(text.length, n + 1 + (seed % 9));
      expect(growing.split(text.slice(0, n))).toEqual(splitBlocks(text.slice(0, n)));
    }
  });

  it('splits a text that does not extend the last one anew', () => {
    const growing = new GrowingBlocks();
    expect(growing.split('a\n\nb\n\nc')).toEqual(['a', 'b', 'c']);
    expect(growing.split('a\n\nx')).toEqual(['a', 'x']);
    expect(growing.split('- a\n\n- b')).toEqual(['- a\n\n- b']);
    expect(growing.split('')).toEqual([]);
  });
});
