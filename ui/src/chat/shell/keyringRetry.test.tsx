// Retry on the chat screen after a locked keyring: once the keyring is unlocked the chats load, and the
// footer's storage card reads the privacy status again, so it says the chats are sealed.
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
let locked: boolean;

beforeEach(() => {
  store.resetChatStoreForTests();
  shell = new FakeShell();
  shell.install();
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

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  root = undefined;
  shell.uninstall();
});

const status = testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 } }) as unknown as AppStatus;

async function until(what: () => boolean) {
  for (let i = 0; i < 200 && !what(); i++) await act(() => new Promise((r) => setTimeout(r, 10)));
  expect(what()).toBe(true);
}

const storageCard = () => host.querySelectorAll('.footer-cell .cell-value')[2]?.textContent;

test('after Retry unlocks the keyring the storage card says the chats are sealed', async () => {
  shell.tables.threads.push({ id: 't1', title: fakeSeal('Plans'), prompt_id: 'general-assistant', created_at: 1, updated_at: 1 });
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  await act(async () => {
    root!.render(<ChatShell status={status} switchMode={async () => undefined} setStatus={() => undefined}
      loadStatus={async () => undefined} openDisclaimer={() => undefined} deleteEverything={async () => undefined} />);
  });
  const retry = () => [...host.querySelectorAll('button')].find((b) => b.textContent?.includes('Retry Loading Chats'));
  await until(() => retry() !== undefined);
  expect(storageCard()).toBe('Local SQLite Vault');
  await act(async () => { retry()!.click(); });
  await until(() => storageCard() === 'AES-256-GCM SQLite Vault');
  expect(shell.calls.some((c) => c.cmd === 'vault_decrypt_batch')).toBe(true);
});
