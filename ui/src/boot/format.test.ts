import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    ['12' as unknown as number, '0 B'],
    [0.5, '0.50 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [104_857_600, '100 MB'],
    [4_977_171_584, '4.64 GB'],
    [1_099_511_627_776, '1.00 TB'],
    [2048 * 1_099_511_627_776, '2048 TB'],
  ])('%s -> %s', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});
