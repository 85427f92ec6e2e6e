import { describe, expect, it } from 'vitest';
import { DEFAULT_RELEASE_HOST, releaseHostFrom } from './releaseHost';

describe('the release host the build names', () => {
  it.each([
    ['releases.example.org', 'releases.example.org'],
    ['Mirror-1.Example.ORG', 'mirror-1.example.org'],
    ['localhost', 'localhost'],
    [undefined, DEFAULT_RELEASE_HOST],
    ['', DEFAULT_RELEASE_HOST],
    ['https://releases.example.org', DEFAULT_RELEASE_HOST],
    ['releases.example.org:8443', DEFAULT_RELEASE_HOST],
    ['releases.example.org/path', DEFAULT_RELEASE_HOST],
    ['<img src=x onerror=alert(1)>', DEFAULT_RELEASE_HOST],
    ['-bad.example.org', DEFAULT_RELEASE_HOST],
    ['a..b', DEFAULT_RELEASE_HOST],
    [`${'a'.repeat(64)}.example.org`, DEFAULT_RELEASE_HOST],
    [42, DEFAULT_RELEASE_HOST],
  ])('%s', (value, host) => {
    expect(releaseHostFrom(value)).toBe(host);
  });
});
