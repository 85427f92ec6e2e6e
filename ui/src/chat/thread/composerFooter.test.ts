import { describe, expect, it } from 'vitest';
import { footerState } from './composerFooter';

describe('composer footer', () => {
  it.each([
    [0, null, null],
    [15_999, null, '15,999 / 20,000 chars (~1 words)'],
    [16_000, 'Approaching direct copy/paste limit (16,000 / 20,000 chars).', '16,000 / 20,000 chars (~1 words)'],
    [20_000, 'Approaching direct copy/paste limit (20,000 / 20,000 chars).', '20,000 / 20,000 chars (~1 words)'],
    [20_001, 'Large paste detected (20,001 chars / ~1 words). Direct paste works best up to 20,000 chars.', '20,001 / 20,000 chars (~1 words)'],
  ])('%i characters', (n, warning, counter) => {
    const s = footerState('x'.repeat(n), 'en-US');
    expect(s.warning).toBe(warning);
    expect(s.counter).toBe(counter);
    expect(s.counterWarn).toBe(n >= 16_000);
  });

  it('counts words of the trimmed text', () => {
    expect(footerState('  one two\n three  ', 'en-US').words).toBe(3);
    expect(footerState('   ', 'en-US').words).toBe(0);
  });
});
