import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UpdateInstallDialog } from './UpdateInstallDialog';
import { createChatModelAdapter, type AdapterNative, type ChatAdapterCallbacks, type ChatStreamEvent } from '../chat/adapter/chatModelAdapter';
import { liveAnswer, subscribeLiveAnswer } from '../chat/adapter/liveAnswers';
import type { ChatModelRunOptions } from '@assistant-ui/react';
import { flush } from '../flush.testkit';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let emit: (payload: unknown) => void;
let settleInstall: { resolve: (v: unknown) => void; reject: (e: unknown) => void };

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  const callbacks = new Map<number, (e: unknown) => void>();
  let next = 1;
  emit = (payload) => callbacks.forEach((cb) => cb({ event: 'update-download-progress', id: 1, payload }));
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string) => {
      if (cmd === 'plugin:event|listen') return Promise.resolve(7);
      if (cmd === 'verify_and_install_update') {
        return new Promise((resolve, reject) => {
          settleInstall = { resolve, reject };
        });
      }
      return Promise.resolve(null);
    },
    transformCallback: (fn: (e: unknown) => void) => {
      callbacks.set(next, fn);
      return next++;
    },
    unregisterCallback: (id: number) => callbacks.delete(id),
  };
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

const text = () => host.textContent ?? '';
const installButton = () => Array.from(host.querySelectorAll('button')).find((b) => b.textContent?.includes('Verify & Install'))
  ?? Array.from(host.querySelectorAll<HTMLButtonElement>('button.cta'))[0];

function render(open: boolean, props: { onInstallFailed?: () => Promise<void>; onUpToDate?: () => void } = {}) {
  act(() => {
    root.render(
      <UpdateInstallDialog open={open} version="0.2.0" notes={'Signed fixes\nsecond line'} onClose={() => undefined}
        onUpToDate={props.onUpToDate ?? (() => undefined)} onInstallFailed={props.onInstallFailed ?? (async () => undefined)} />,
    );
  });
}

describe('update install dialog', () => {
  it('follows progress, then a failure returns it to a usable state with the native sentence', async () => {
    const failed = vi.fn(async () => undefined);
    render(true, { onInstallFailed: failed });
    expect(text()).toContain("What's in v0.2.0");
    expect(text()).toContain('Signed fixes');
    expect(text()).not.toContain('second line');
    await act(async () => installButton()!.click());
    await flush();
    expect(text()).toContain('Verifying...');
    act(() => emit({ downloadedBytes: 4, totalBytes: 10, percent: 40 }));
    expect(text()).toContain('Downloading 40%');
    act(() => emit({ downloadedBytes: 5, totalBytes: null, percent: null }));
    expect(text()).toContain('Downloading...');
    expect(host.querySelector('button')!.disabled).toBe(true);
    await act(async () => settleInstall.reject('Signed update download failed: HTTP 500'));
    await flush();
    expect(host.querySelector('[role="alert"]')?.textContent).toBe('Signed update download failed: HTTP 500');
    expect(installButton()!.disabled).toBe(false);
    expect(failed).toHaveBeenCalledTimes(1);
  });

  it('shows the up-to-date view when there is nothing to install', async () => {
    const upToDate = vi.fn();
    render(true, { onUpToDate: upToDate });
    await act(async () => installButton()!.click());
    await flush();
    await act(async () => settleInstall.resolve({ status: 'up_to_date' }));
    await flush();
    expect(text()).toContain('Already Up to Date');
    expect(text()).toContain('No update download is needed — you already have the latest version installed.');
    expect(upToDate).toHaveBeenCalledTimes(1);
  });

  it('ignores the answer of an attempt abandoned by closing and reopening', async () => {
    const failed = vi.fn(async () => undefined);
    render(true, { onInstallFailed: failed });
    await act(async () => installButton()!.click());
    await flush();
    render(false, { onInstallFailed: failed });
    render(true, { onInstallFailed: failed });
    await act(async () => settleInstall.reject('late failure'));
    await flush();
    expect(text()).not.toContain('late failure');
    expect(failed).not.toHaveBeenCalled();
  });

  it('an install started while an answer streams ends that answer as stopped, not stored', async () => {
    // The native side: one delta, then, once the install has begun and stopped all chat requests,
    // the "done" it sends for every cancelled request.
    let installBegan!: () => void;
    const began = new Promise<void>((r) => { installBegan = r; });
    const shellInvoke = (window as unknown as { __STILLWEND__: { invoke: (c: string) => Promise<unknown> } }).__STILLWEND__;
    const plainInvoke = shellInvoke.invoke;
    shellInvoke.invoke = (cmd: string) => {
      if (cmd === 'verify_and_install_update') installBegan();
      return plainInvoke(cmd);
    };
    let handler: ((e: { event: string; id: number; payload: ChatStreamEvent }) => void) | undefined;
    const native: AdapterNative = {
      async invokeCommand(cmd, args = {}) {
        if (cmd !== 'chat_stream') return null;
        const requestId = (args.request as { requestId: string }).requestId;
        const base = { requestId, text: null, error: null, metrics: null, backend: null };
        handler?.({ event: 'chat-stream-event', id: 1, payload: { ...base, kind: 'delta', text: 'Half an ans' } });
        await began;
        handler?.({ event: 'chat-stream-event', id: 1, payload: { ...base, kind: 'done' } });
        return null;
      },
      async listenEvent(_name, h) {
        handler = h;
        return () => { handler = undefined; };
      },
    };
    const stored: string[] = [];
    const finished: [string, boolean][] = [];
    const callbacks: ChatAdapterCallbacks = {
      getPromptId: () => 'general-assistant', getThinkingLevel: () => 'off', getAttachments: () => [],
      getPendingImages: () => [], clearPendingImages: () => undefined, isReloadTurn: () => false,
      onStreamingChange: () => undefined, onThinkingChange: () => undefined, onBackendUsed: () => undefined,
      onMetrics: () => undefined, onTurnComplete: (_u, a) => { stored.push(a); },
      // The question is stored as it is sent; its answer must end marked stopped.
      onTurnStart: async () => ({
        progress: async () => undefined,
        finish: async (a, stopped) => { finished.push([a, stopped]); },
      }),
    };
    const messages = [{ role: 'user', content: [{ type: 'text', text: 'Question' }] }];
    const run = createChatModelAdapter(callbacks, native).run(
      { messages, abortSignal: new AbortController().signal, unstable_assistantMessageId: 'answer' } as unknown as ChatModelRunOptions,
    ) as AsyncGenerator<{ content: { text: string }[]; status?: unknown }>;
    // The words on screen (the row's live text) before the install starts.
    const shown = new Promise<void>((r) => {
      const off = subscribeLiveAnswer('answer', () => {
        if (liveAnswer('answer') !== 'Half an ans') return;
        off();
        r();
      });
    });
    const results = (async () => {
      const out: unknown[] = [];
      for await (const r of run) out.push([r.content[0].text, r.status]);
      return out;
    })();
    await shown;

    render(true);
    await act(async () => { installButton()!.click(); });
    expect(await results).toEqual([['Half an ans', { type: 'incomplete', reason: 'cancelled' }]]);
    expect(stored).toEqual([]);
    expect(finished).toEqual([['Half an ans', true]]);
  });
});
