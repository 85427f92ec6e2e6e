// Splits a growing answer into Markdown blocks that render the same one by one as together, so that
// while it streams only its last block is parsed again. A block ends at a blank line outside fenced
// code only when the next line starts at the margin and cannot continue the block: an indented line
// may belong to a list item or an indented code block, and a list item after a block holding one
// continues that list (splitting there would turn one loose list into several).
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;

export function splitBlocks(text: string): string[] {
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let hasList = false;
  let blanks = 0; // blank lines after `current`, not yet given to a block
  let fence: string | null = null;
  const flush = () => {
    if (current.length > 0) blocks.push(current.join('\n'));
    current = [];
    hasList = false;
  };
  for (const line of lines) {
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
  return blocks;
}

// Constructs whose meaning reaches across blank lines beyond what the split follows: link reference
// definitions and footnotes (used anywhere in the text) and raw HTML blocks (some run on past blank
// lines). An answer holding one is rendered whole once it is finished.
const WHOLE_TEXT = /^ {0,3}(?:\[[^\]\n]+\]:|<)|\[\^/m;

export function blocksRenderAsWhole(text: string): boolean {
  return !WHOLE_TEXT.test(text);
}
