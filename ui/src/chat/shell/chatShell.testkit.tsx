// Test kit: the chat screen over the fake shell. `chatShellEachTest` gives each test a fresh store and
// a fake shell of its own; `mount` draws the screen, with a model ready, into the document.
import { act } from 'react';
import { afterEach, beforeEach } from 'vitest';
import type { AppStatus } from '../../app/types';
import { testStatus } from '../../boot/testStatus';
import { mountView, unmountView, type View } from '../../view.testkit';
import * as store from '../store/chatStore';
import { FakeShell } from '../store/fakeShell.testkit';
import { ChatShell } from './ChatShell';

// The list and the thread view measure themselves; jsdom has no ResizeObserver.
class NoResize { observe() {} unobserve() {} disconnect() {} }
(globalThis as unknown as { ResizeObserver?: unknown }).ResizeObserver ??= NoResize;

const status = testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 } }) as unknown as AppStatus;

export interface ChatShellHarness {
  // The running test's fake shell, installed before the test.
  readonly shell: FakeShell;
  // Draws the chat screen and answers the element it is in.
  mount(): Promise<HTMLElement>;
}

export function chatShellEachTest(): ChatShellHarness {
  let shell: FakeShell | undefined;
  let view: View | undefined;
  beforeEach(() => {
    store.resetChatStoreForTests();
    shell = new FakeShell();
    shell.install();
  });
  afterEach(() => {
    if (view) unmountView(view);
    view = undefined;
    shell?.uninstall();
  });
  return {
    get shell() {
      return shell!;
    },
    async mount() {
      const mounted = mountView();
      view = mounted;
      await act(async () => {
        mounted.root.render(<ChatShell status={status} switchMode={async () => undefined} setStatus={() => undefined}
          loadStatus={async () => undefined} openDisclaimer={() => undefined} deleteEverything={async () => undefined} />);
      });
      return mounted.host;
    },
  };
}
