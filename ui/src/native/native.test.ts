import { describe, expect, it } from 'vitest';
import { errorText, getAppVersion, invokeCommand, isDesktopShell, listenEvent } from './native';

describe('native layer outside the shell', () => {
  it('reports no shell, answers the version without a call, and fails commands and listeners', async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(getAppVersion()).resolves.toBe('0.1.0');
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
