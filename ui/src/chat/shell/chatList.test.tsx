// The chat screen's first load over a store of many chats: the list is read a page at a time, so
// opening the screen opens one page of titles, not every chat's.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, test } from 'vitest';
import * as store from '../store/chatStore';
import { FakeShell, fakeSeal } from '../store/fakeShell.testkit';
import { ChatShell } from './ChatShell';
import type { AppStatus } from '../../app/types';
import { testStatus } from '../../boot/testStatus';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The list and the thread view measure themselves; jsdom has no ResizeObserver.
class NoResize { observe() {} unobserve() {} disconnect() {} }
(globalThis as unknown as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;

let shell: FakeShell;
let root: ReturnType<typeof createRoot> | undefined;
let host: HTMLElement;

beforeEach(() => {
  store.resetChatStoreForTests();
  shell = new FakeShell();
  shell.install();
});

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = undefined;
  shell.uninstall();
});

const status = testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 } }) as unknown as AppStatus;

test('the first load opens one page of chat titles and the first chat', async () => {
  for (let i = 0; i < 1000; i++) {
    shell.tables.threads.push({ id: `t${i}`, title: fakeSeal(`Chat ${i}`), prompt_id: 'general-assistant', created_at: i, updated_at: i });
  }
  shell.tables.messages.push({ id: 'm1', thread_id: 't999', role: 'user', content: fakeSeal('Newest question'), created_at: 5 });
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(<ChatShell status={status} switchMode={async () => undefined} setStatus={() => undefined}
      loadStatus={async () => undefined} openDisclaimer={() => undefined} deleteEverything={async () => undefined} />);
  });
  const firstPage = () => shell.statements().some((q) => q.startsWith('SELECT rowid AS seq'));
  for (let i = 0; i < 100 && !firstPage(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
  expect(firstPage()).toBe(true);
  const opened = shell.vaultCalls().flatMap((c) => c.args.items as string[]);
  const titles = opened.filter((t) => shell.tables.threads.some((r) => r.title === t));
  expect(titles.length).toBeGreaterThan(0);
  expect(titles.length).toBeLessThanOrEqual(store.THREAD_PAGE_SIZE);
  expect(opened).toContain(fakeSeal('Newest question'));
});

test("the shell's warning that the history nears the disk's spare space is shown once the list is read, and can be dismissed", async () => {
  shell.tables.threads.push({ id: 't1', title: fakeSeal('Chat'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  shell.storageWarning = 'The chat history is nearly full: it takes 9.8 GiB (documents 8.6 GiB, chats 1.2 GiB) and can grow by 700 MiB.';
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(<ChatShell status={status} switchMode={async () => undefined} setStatus={() => undefined}
      loadStatus={async () => undefined} openDisclaimer={() => undefined} deleteEverything={async () => undefined} />);
  });
  const banner = () => host.querySelector('.storage-warning');
  for (let i = 0; i < 100 && !banner(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
  expect(banner()?.textContent).toBe(shell.storageWarning);
  await act(async () => (host.querySelector('button[aria-label="Dismiss storage warning"]') as HTMLButtonElement).click());
  expect(banner()).toBeNull();
});
