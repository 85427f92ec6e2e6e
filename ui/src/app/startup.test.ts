import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyInitialTheme, isDeveloperKey, onContextMenu, THEME_KEY } from './startup';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
  document.body.innerHTML = '';
});

describe('theme before the first render', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['Light', 'dark'],
    ['dark ', 'dark'],
    [null, 'dark'],
  ])('stored %s gives %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(applyInitialTheme()).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
  });

  it('falls back to dark when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(applyInitialTheme()).toBe('dark');
  });
});

describe('developer keys', () => {
  it.each([
    ['F12', {}, true],
    ['I', { ctrlKey: true, shiftKey: true }, true],
    ['j', { metaKey: true, shiftKey: true }, true],
    ['c', { metaKey: true, altKey: true }, true],
    ['i', { ctrlKey: true }, false],
    ['a', { ctrlKey: true, shiftKey: true }, false],
  ] as const)('%s with %o cancelled: %s', (k, mods, cancelled) => {
    expect(isDeveloperKey(new KeyboardEvent('keydown', { key: k, ...mods }))).toBe(cancelled);
  });
});

describe('context menu', () => {
  it('is cancelled on empty space and kept in text fields', () => {
    document.body.innerHTML = '<div id="space"></div><textarea id="composer"></textarea>';
    const onSpace = new MouseEvent('contextmenu', { cancelable: true });
    Object.defineProperty(onSpace, 'target', { value: document.getElementById('space') });
    onContextMenu(onSpace);
    expect(onSpace.defaultPrevented).toBe(true);
    const inField = new MouseEvent('contextmenu', { cancelable: true });
    Object.defineProperty(inField, 'target', { value: document.getElementById('composer') });
    onContextMenu(inField);
    expect(inField.defaultPrevented).toBe(false);
  });
});
