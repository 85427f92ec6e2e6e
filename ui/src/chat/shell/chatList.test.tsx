// The chat screen's first load over a store of many chats: the list is read a page at a time, so
// opening the screen opens one page of titles, not every chat's.
import { act } from 'react';
import { expect, test } from 'vitest';
import { until } from '../../flush.testkit';
import * as store from '../store/chatStore';
import { fakeSeal } from '../store/fakeShell.testkit';
import { chatShellEachTest } from './chatShell.testkit';

const chat = chatShellEachTest();

test('the first load opens one page of chat titles and the first chat', async () => {
  const { shell } = chat;
  for (let i = 0; i < 1000; i++) {
    shell.tables.threads.push({ id: `t${i}`, title: fakeSeal(`Chat ${i}`), prompt_id: 'general-assistant', created_at: i, updated_at: i });
  }
  shell.tables.messages.push({ id: 'm1', thread_id: 't999', role: 'user', content: fakeSeal('Newest question'), created_at: 5 });
  await chat.mount();
  await until(() => shell.statements().some((q) => q.startsWith('SELECT rowid AS seq')), "the first chat's page");
  const opened = shell.vaultCalls().flatMap((c) => c.args.items as string[]);
  const titles = opened.filter((t) => shell.tables.threads.some((r) => r.title === t));
  expect(titles.length).toBeGreaterThan(0);
  expect(titles.length).toBeLessThanOrEqual(store.THREAD_PAGE_SIZE);
  expect(opened).toContain(fakeSeal('Newest question'));
});

test("the shell's warning that the history nears the disk's spare space is shown once the list is read, and can be dismissed", async () => {
  const { shell } = chat;
  shell.tables.threads.push({ id: 't1', title: fakeSeal('Chat'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  shell.storageWarning = 'The chat history is nearly full: it takes 9.8 GiB (documents 8.6 GiB, chats 1.2 GiB) and can grow by 700 MiB.';
  const host = await chat.mount();
  const banner = () => host.querySelector('.storage-warning');
  await until(() => !!banner(), 'the storage warning');
  expect(banner()?.textContent).toBe(shell.storageWarning);
  await act(async () => (host.querySelector('button[aria-label="Dismiss storage warning"]') as HTMLButtonElement).click());
  expect(banner()).toBeNull();
});
