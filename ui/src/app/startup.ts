// Steps that run before the first render: theme, context menu, developer keys, drop policy.

export const THEME_KEY = 'quillet_desktop_theme_v1';
export const DISCLAIMER_KEY = 'quillet_local_ai_disclaimer_accepted_v1';

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the write is skipped
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // storage unavailable: the removal is skipped
  }
}

export function applyInitialTheme(doc: Document = document): 'light' | 'dark' {
  const theme = readStorage(THEME_KEY) === 'light' ? 'light' : 'dark';
  doc.documentElement.setAttribute('data-theme', theme);
  return theme;
}

const TEXT_FIELDS = "textarea, input, [contenteditable='true']";

function isTextField(target: EventTarget | null): boolean {
  let el: Element | null = null;
  if (target instanceof Element) el = target;
  else if (target instanceof Node) el = target.parentElement;
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement) return true;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  return el.closest(TEXT_FIELDS) !== null;
}

export function onContextMenu(event: MouseEvent): void {
  if (isTextField(event.target)) return;
  const selection = window.getSelection()?.toString() ?? '';
  if (selection.trim() !== '') return;
  event.preventDefault();
}

export function isDeveloperKey(event: KeyboardEvent): boolean {
  const key = event.key.toLowerCase();
  if (key === 'f12') return true;
  const devLetter = key === 'i' || key === 'j' || key === 'c';
  if (!devLetter) return false;
  if ((event.metaKey || event.ctrlKey) && event.shiftKey) return true;
  return event.metaKey && event.altKey;
}

export function onKeyDown(event: KeyboardEvent): void {
  if (isDeveloperKey(event)) event.preventDefault();
}

function cancel(event: Event): void {
  event.preventDefault();
}

export function installPagePolicies(win: Window = window): void {
  win.addEventListener('contextmenu', onContextMenu);
  win.addEventListener('keydown', onKeyDown);
  win.addEventListener('dragover', cancel);
  win.addEventListener('drop', cancel);
}
