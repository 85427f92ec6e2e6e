import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { interruptRunningAnswers } from '../adapter/chatModelAdapter';
import { CloseWarningDialog, STOP_BEFORE_CLOSE_MS } from './CloseWarningDialog';
import { flush as settle } from '../../flush.testkit';

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

vi.mock('../adapter/chatModelAdapter', () => ({ interruptRunningAnswers: vi.fn(async () => 1) }));

let root: Root;
let host: HTMLDivElement;
let calls: Array<[string, unknown]>;
let handlers: Map<string, (e: unknown) => void>;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
  calls = [];
  handlers = new Map();
  const callbacks = new Map<number, (e: unknown) => void>();
  (window as unknown as { __STILLWEND__: unknown }).__STILLWEND__ = {
    invoke: (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'plugin:event|listen') handlers.set(args.event as string, callbacks.get(args.handler as number)!);
      return Promise.resolve(1);
    },
    transformCallback: (fn: (e: unknown) => void) => {
      const id = callbacks.size + 1;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: () => undefined,
  };
  vi.mocked(interruptRunningAnswers).mockClear();
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  delete (window as unknown as { __STILLWEND__?: unknown }).__STILLWEND__;
});

const render = (streaming: boolean, privateSession = false) =>
  act(() => root.render(<CloseWarningDialog streaming={streaming} privateSession={privateSession} />));
const answers = () => calls.filter(([c]) => c === 'answer_close_request').map(([, a]) => (a as { answer: string }).answer);
const dialog = () => host.querySelector<HTMLDialogElement>('dialog[data-dialog="close-warning"]')!;
const button = (text: string) => Array.from(dialog().querySelectorAll('button')).find((b) => b.textContent === text)!;

describe('close warning', () => {
  it('has the shell warn on close only while an answer runs', async () => {
    render(false);
    await settle();
    render(true);
    await settle();
    render(false);
    await settle();
    expect(calls.filter(([c]) => c === 'set_close_warning').map(([, a]) => a)).toEqual([{ active: false }, { active: true }, { active: false }]);
  });

  it('answers a close at once, keeps the window on Keep Writing, and stops the answer before closing', async () => {
    render(true);
    await settle();
    await act(async () => handlers.get('close-requested')!({ event: 'close-requested', payload: null }));
    await settle();
    expect(answers()).toEqual(['shown']);
    expect(dialog().open).toBe(true);
    expect(dialog().textContent).toContain('your question and the answer so far stay in this chat, marked as stopped.');
    await act(async () => button('Keep Writing').click());
    await settle();
    expect(dialog().open).toBe(false);
    expect(answers()).toEqual(['shown', 'keep']);
    expect(interruptRunningAnswers).not.toHaveBeenCalled();

    await act(async () => handlers.get('close-requested')!({ event: 'close-requested', payload: null }));
    await settle();
    await act(async () => button('Stop and Close').click());
    await settle();
    expect(interruptRunningAnswers).toHaveBeenCalledTimes(1);
    expect(answers()).toEqual(['shown', 'keep', 'shown', 'close']);
  });

  it('closes only once the stopped answer is written, however long the store takes', async () => {
    vi.useFakeTimers();
    try {
      let written!: () => void;
      vi.mocked(interruptRunningAnswers).mockImplementationOnce(() => new Promise((r) => { written = () => r(1); }));
      render(true);
      await act(async () => { await vi.advanceTimersByTimeAsync(0); });
      await act(async () => handlers.get('close-requested')!({ event: 'close-requested', payload: null }));
      await act(async () => button('Stop and Close').click());
      // The write waits behind a long VACUUM: the window stays open meanwhile.
      await act(async () => { await vi.advanceTimersByTimeAsync(30_000); });
      expect(answers()).toEqual(['shown']);
      await act(async () => { written(); await vi.advanceTimersByTimeAsync(0); });
      expect(answers()).toEqual(['shown', 'close']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('closes even when the answer does not end', async () => {
    vi.useFakeTimers();
    try {
      vi.mocked(interruptRunningAnswers).mockImplementationOnce(() => new Promise(() => undefined));
      render(true, true);
      await act(async () => { await vi.advanceTimersByTimeAsync(0); });
      await act(async () => handlers.get('close-requested')!({ event: 'close-requested', payload: null }));
      expect(dialog().textContent).toContain('this private session is not saved.');
      await act(async () => button('Stop and Close').click());
      expect(answers()).toEqual(['shown']);
      await act(async () => { await vi.advanceTimersByTimeAsync(STOP_BEFORE_CLOSE_MS + 500); });
      expect(answers()).toEqual(['shown', 'close']);
    } finally {
      vi.useRealTimers();
    }
  });
});
