// Retry on the chat screen after a locked keyring: once the keyring is unlocked the chats load, and the
// footer's storage card reads the privacy status again, so it says the chats are sealed.
import { act } from 'react';
import { beforeEach, expect, test } from 'vitest';
import { until } from '../../flush.testkit';
import { fakeSeal } from '../store/fakeShell.testkit';
import { chatShellEachTest } from './chatShell.testkit';

const chat = chatShellEachTest();
let locked: boolean;

beforeEach(() => {
  const { shell } = chat;
  locked = true;
  // The keyring's state as the native side reports it: sealing works only while it is unlocked.
  shell.failWhen = (call) =>
    locked && call.cmd.startsWith('vault_') ? 'OS Keychain / Credential Manager is currently locked or unavailable.' : undefined;
  const bridge = (window as unknown as { __STILLWEND__: { invoke: (c: string, a: Record<string, unknown>) => Promise<unknown> } }).__STILLWEND__;
  const fake = bridge.invoke;
  bridge.invoke = async (cmd, args) => {
    if (cmd === 'unlock_keychain') {
      locked = false;
      return true;
    }
    if (cmd === 'get_privacy_status') return { airGapEnabled: false, dbEncryptionActive: !locked, chatBytesSent: 0 };
    return fake(cmd, args);
  };
});

test('after Retry unlocks the keyring the storage card says the chats are sealed', async () => {
  const { shell } = chat;
  shell.tables.threads.push({ id: 't1', title: fakeSeal('Plans'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  const host = await chat.mount();
  const storageCard = () => host.querySelectorAll('.footer-cell .cell-value')[2]?.textContent;
  const retry = () => [...host.querySelectorAll('button')].find((b) => b.textContent?.includes('Retry Loading Chats'));
  await until(() => retry() !== undefined, 'the Retry button');
  expect(storageCard()).toBe('Local SQLite Vault');
  await act(async () => { retry()!.click(); });
  await until(() => storageCard() === 'AES-256-GCM SQLite Vault', 'the sealed storage card');
  expect(shell.calls.some((c) => c.cmd === 'vault_decrypt_batch')).toBe(true);
});
