// A new chat is stored before the screen switches to it: a question sent in that moment must not go
// into the chat being left.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, expect, test } from 'vitest';
import * as store from '../store/chatStore';
import { FakeShell, fakeSeal } from '../store/fakeShell.testkit';
import { ChatShell } from './ChatShell';
import type { AppStatus } from '../../app/types';
import { testStatus } from '../../boot/testStatus';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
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
const settle = async (until: () => boolean) => {
  for (let i = 0; i < 200 && !until(); i++) await act(() => new Promise((r) => setTimeout(r, 5)));
  expect(until()).toBe(true);
};

test('sending is blocked while a new chat is being stored, and the new chat opens after', async () => {
  shell.tables.threads.push({ id: 'old', title: fakeSeal('Old chat'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(<ChatShell status={status} switchMode={async () => undefined} setStatus={() => undefined}
      loadStatus={async () => undefined} openDisclaimer={() => undefined} deleteEverything={async () => undefined} />);
  });
  const input = () => host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message input"]');
  const send = () => host.querySelector<HTMLButtonElement>('button[aria-label="Send message"]');
  await settle(() => !!input());
  const oldInput = input()!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(oldInput, 'A question');
    oldInput.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle(() => send()?.disabled === false);

  let release = () => {};
  const held = new Promise<void>((r) => { release = r; });
  shell.holdWhen = (c) => (String(c.args.query ?? '').startsWith('INSERT INTO threads') ? held : undefined);
  act(() => host.querySelector<HTMLButtonElement>('button.sidebar-new')!.click());
  await settle(() => shell.statements().some((q) => q.startsWith('INSERT INTO threads')));
  expect(input()).toBe(oldInput);
  expect(send()!.disabled).toBe(true);
  act(() => oldInput.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  act(() => send()!.click());

  release();
  await settle(() => !!input() && input() !== oldInput);
  expect(shell.calls.some((c) => c.cmd === 'chat_stream')).toBe(false);
  expect(shell.tables.messages).toHaveLength(0);
  expect(shell.tables.threads).toHaveLength(2);
});
