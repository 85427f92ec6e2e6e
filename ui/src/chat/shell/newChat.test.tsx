// A new chat is stored before the screen switches to it: a question sent in that moment must not go
// into the chat being left.
import { act } from 'react';
import { expect, test } from 'vitest';
import { until } from '../../flush.testkit';
import { fakeSeal } from '../store/fakeShell.testkit';
import { chatShellEachTest } from './chatShell.testkit';

const chat = chatShellEachTest();

test('sending is blocked while a new chat is being stored, and the new chat opens after', async () => {
  const { shell } = chat;
  shell.tables.threads.push({ id: 'old', title: fakeSeal('Old chat'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  const host = await chat.mount();
  const input = () => host.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message input"]');
  const send = () => host.querySelector<HTMLButtonElement>('button[aria-label="Send message"]');
  await until(() => !!input(), 'the message input');
  const oldInput = input()!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(oldInput, 'A question');
    oldInput.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await until(() => send()?.disabled === false, 'the send button to be enabled');

  let release = () => {};
  const held = new Promise<void>((r) => { release = r; });
  shell.holdWhen = (c) => (String(c.args.query ?? '').startsWith('INSERT INTO threads') ? held : undefined);
  act(() => host.querySelector<HTMLButtonElement>('button.sidebar-new')!.click());
  await until(() => shell.statements().some((q) => q.startsWith('INSERT INTO threads')), "the new chat's insert");
  expect(input()).toBe(oldInput);
  expect(send()!.disabled).toBe(true);
  act(() => oldInput.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
  act(() => send()!.click());

  release();
  await until(() => !!input() && input() !== oldInput, "the new chat's input");
  expect(shell.calls.some((c) => c.cmd === 'chat_stream')).toBe(false);
  expect(shell.tables.messages).toHaveLength(0);
  expect(shell.tables.threads).toHaveLength(2);
});
