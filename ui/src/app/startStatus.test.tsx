import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { testStatus } from '../boot/testStatus';

// The first render of the page: with the status the shell started the document with, the boot screen
// is in the DOM as soon as the synchronous first render returns (so the first frame holds it); without
// one, the page shows its loading card and asks the shell.

let root: Root | null = null;
let host: HTMLDivElement;
let calls: string[];
let answerStatus: (value: unknown) => void;

beforeEach(() => {
  vi.resetModules();
  calls = [];
  host = document.createElement('div');
  document.body.append(host);
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'get_app_status') return new Promise((resolve) => (answerStatus = resolve));
      if (cmd === 'plugin:event|listen') return Promise.resolve(1);
      return new Promise(() => undefined);
    },
    transformCallback: () => 1,
    unregisterCallback: () => undefined,
  };
});

afterEach(() => {
  if (root) flushSync(() => root!.unmount());
  root = null;
  host.remove();
  delete (window as unknown as { __STILLWEND_START__?: unknown }).__STILLWEND_START__;
});

async function firstRender() {
  const { App } = await import('./App');
  root = createRoot(host);
  flushSync(() => root!.render(<App />));
}

const screen = () => host.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null;

describe('the first render', () => {
  it('shows the boot screen at once from the start status, takes it off the window and asks again', async () => {
    (window as unknown as { __STILLWEND_START__: unknown }).__STILLWEND_START__ = { status: testStatus() };
    await firstRender();
    expect(screen()).toBe('boot');
    expect(host.textContent).not.toContain('Probing local hardware');
    // Taken once: nothing else on the page can read it later.
    expect((window as unknown as { __STILLWEND_START__?: unknown }).__STILLWEND_START__).toBeUndefined();
    const { takeStartStatus } = await import('../native/native');
    expect(takeStartStatus()).toBeNull();
    // The live status is asked for as on every start.
    await vi.waitFor(() => expect(calls).toContain('get_app_status'));
  });

  it('without a start status shows the loading card until the shell answers', async () => {
    await firstRender();
    expect(screen()).toBeNull();
    expect(host.textContent).toContain('Probing local hardware');
    await vi.waitFor(() => expect(calls).toContain('get_app_status'));
    answerStatus(testStatus());
    await vi.waitFor(() => expect(screen()).toBe('boot'));
  });
});
