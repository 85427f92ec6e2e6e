import { describe, expect, it } from 'vitest';
import { errorText, getAppVersion, invokeCommand, isDesktopShell, listenEvent } from './native';

describe('native layer outside the shell', () => {
  it('reports no shell, knows no version of its own, and fails commands and listeners', async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(getAppVersion()).resolves.toBe('');
    await expect(invokeCommand('get_app_status')).rejects.toBeInstanceOf(Error);
    await expect(listenEvent('x', () => undefined)).rejects.toBeInstanceOf(Error);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('disk full'), 'disk full'],
    ['Command nope not found', 'Command nope not found'],
    [42, '42'],
    [null, 'null'],
    [undefined, 'undefined'],
  ])('%s -> %s', (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
