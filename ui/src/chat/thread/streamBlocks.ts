// Splits a growing answer into Markdown blocks that render the same one by one as together, so that
// while it streams only its last block is parsed again. A block ends at a blank line outside fenced
// code only when the next line starts at the margin and cannot continue the block: an indented line
// may belong to a list item or an indented code block, and a list item after a block holding one
// continues that list (splitting there would turn one loose list into several).
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

export function splitBlocks(text: string): string[] {
  return splitFrom(text, 0).blocks;
}

// The blocks of `text` from offset `from` on (0, or the start of a block), with the offset of each
// block's first line.
function splitFrom(text: string, from: number): { blocks: string[]; starts: number[] } {
  const lines = (from === 0 ? text : text.slice(from)).split('\n');
  const blocks: string[] = [];
  const starts: number[] = [];
  let current: string[] = [];
  let currentStart = from;
  let hasList = false;
  let blanks = 0; // blank lines after `current`, not yet given to a block
  let fence: string | null = null;
  let at = from; // the offset of the line being read
  const flush = () => {
    if (current.length > 0) {
      blocks.push(current.join('\n'));
      starts.push(currentStart);
    }
    current = [];
    hasList = false;
  };
  for (const line of lines) {
    const lineStart = at;
    at += line.length + 1;
    if (fence === null && line.trim() === '') {
      if (current.length > 0) blanks++;
      continue;
    }
    if (blanks > 0) {
      const continues = /^\s/.test(line) || (hasList && LIST_ITEM.test(line));
      if (continues) for (; blanks > 0; blanks--) current.push('');
      else flush();
      blanks = 0;
    }
    if (current.length === 0) currentStart = lineStart;
    const mark = FENCE.exec(line);
    if (fence === null) {
      // An opening fence; a backtick fence's info string holds no backtick.
      if (mark && !(mark[1][0] === '`' && mark[2].includes('`'))) fence = mark[1];
      else if (LIST_ITEM.test(line)) hasList = true;
    } else if (mark && mark[1][0] === fence[0] && mark[1].length >= fence.length && mark[2].trim() === '') {
      fence = null;
    }
    current.push(line);
  }
  flush();
  return { blocks, starts };
}

// The blocks of an answer that grows at its end, as `splitBlocks` gives them, split again only from the
// last block whose start is settled: the work per piece does not grow with the answer. The split at a
// block's start begins as the whole split does there (nothing open, no fence), so the blocks before it
// stay as they were. A text that does not extend the one before is split whole.
export class GrowingBlocks {
  private text = '';
  private starts: number[] = [];
  private blocks: string[] = [];

  split(text: string): string[] {
    if (text === this.text && this.text !== '') return this.blocks;
    let keep = 0; // blocks kept as they were
    if (this.starts.length > 0 && text.startsWith(this.text)) {
      keep = this.starts.length - 1;
      // While the last block's first line is still being written, its start is not settled: a
      // growing list marker ("1" becoming "1.") can still join it to the block before.
      if (keep > 0 && this.text.indexOf('\n', this.starts[keep]) === -1) keep -= 1;
    }
    const rest = splitFrom(text, keep > 0 ? this.starts[keep] : 0);
    this.text = text;
    this.starts = [...this.starts.slice(0, keep), ...rest.starts];
    this.blocks = [...this.blocks.slice(0, keep), ...rest.blocks];
    return this.blocks;
  }
}

// Constructs whose meaning reaches across blank lines beyond what the split follows: link reference
// definitions and footnotes (used anywhere in the text) and raw HTML blocks (some run on past blank
// lines). An answer holding one is rendered whole once it is finished.
const WHOLE_TEXT = /^ {0,3}(?:\[[^\]\n]+\]:|<)|\[\^/m;

export function blocksRenderAsWhole(text: string): boolean {
  return !WHOLE_TEXT.test(text);
}
