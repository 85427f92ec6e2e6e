import { describe, expect, it } from 'vitest';
import { formatBytes, voiceUnpublishedText } from './format';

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

describe('voiceUnpublishedText', () => {
  const sentence = 'This build has no published SHA-256 digest for distil-medium-en.safetensors, so it cannot be downloaded or verified.';
  it.each([
    ['not installed, a file without digest', { ready: false, unpublishedFile: 'distil-medium-en.safetensors' }, sentence],
    ['not installed, every digest published', { ready: false, unpublishedFile: null }, null],
    ['installed', { ready: true, unpublishedFile: 'distil-medium-en.safetensors' }, null],
    ['not reported by the native side', { ready: false }, null],
    ['empty name', { ready: false, unpublishedFile: '' }, null],
    ['no status', null, null],
  ])('%s', (_name, voice, text) => {
    expect(voiceUnpublishedText(voice)).toBe(text);
  });
});
