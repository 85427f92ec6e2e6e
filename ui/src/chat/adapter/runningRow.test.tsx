// The answer row while its answer is written, on the real chat-thread runtime: the row shows the
// growing text before the answer ends, whether or not the runtime names the row to the adapter.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { AssistantRuntimeProvider, ThreadPrimitive, type AssistantRuntime } from '@assistant-ui/react';
import { useChatRuntimeBinding } from './ChatRuntimeBinding';
import type { AdapterNative, ChatStreamEvent } from './chatModelAdapter';
import { AssistantMessageRow, UserMessageRow } from '../thread/MessageRows';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A runtime that leaves out the row's id: the adapter's runs get their options without it.
const runtimeGivesId = { value: true };
vi.mock('./chatModelAdapter', async (importOriginal) => {
  const real = await importOriginal<typeof import('./chatModelAdapter')>();
  return {
    ...real,
    createChatModelAdapter: (...args: Parameters<typeof real.createChatModelAdapter>) => {
      const adapter = real.createChatModelAdapter(...args);
      return {
        stop: () => adapter.stop(),
        run: (options: Parameters<typeof adapter.run>[0]) =>
          adapter.run(runtimeGivesId.value ? options : { ...options, unstable_assistantMessageId: undefined }),
      };
    },
  };
});

// Each chat_stream writes its first piece, then waits until the test releases the rest.
function heldNative() {
  let release = () => undefined as void;
  const released = new Promise<void>((r) => (release = r));
  let handler: ((e: { event: string; id: number; payload: ChatStreamEvent }) => void) | undefined;
  const native: AdapterNative = {
    async invokeCommand(cmd, args = {}) {
      if (cmd !== 'chat_stream') return null;
      const { requestId } = args.request as { requestId: string };
      const emit = (e: Partial<ChatStreamEvent>) => handler?.({ event: 'chat-stream-event', id: 1, payload: { requestId, kind: 'done', ...e } });
      emit({ kind: 'delta', text: 'The first words' });
      await released;
      emit({ kind: 'delta', text: ' and the rest.' });
      emit({ kind: 'done' });
      return null;
    },
    async listenEvent(_n, h) {
      handler = h;
      return () => (handler = undefined);
    },
  };
  return { native, release: () => release() };
}

let root: ReturnType<typeof createRoot> | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  runtimeGivesId.value = true;
});

async function mountThread(native: AdapterNative): Promise<{ runtime: AssistantRuntime; host: HTMLElement }> {
  let runtime: AssistantRuntime | undefined;
  const host = document.createElement('div');
  function Probe() {
    runtime = useChatRuntimeBinding({
      initialMessages: [], getPromptId: () => 'general-assistant', getThinkingLevel: () => 'off', getAttachments: () => [],
      getPendingImages: () => [], clearPendingImages: () => undefined, onStreamingChange: () => undefined,
      onThinkingChange: () => undefined, onBackendUsed: () => undefined, onMetrics: () => undefined,
      onTurnStart: async () => null, onTurnComplete: async () => undefined, native,
    });
    return (
      <AssistantRuntimeProvider runtime={runtime}>
        <ThreadPrimitive.Root>
          <ThreadPrimitive.Messages components={{ UserMessage: UserMessageRow, AssistantMessage: AssistantMessageRow }} />
        </ThreadPrimitive.Root>
      </AssistantRuntimeProvider>
    );
  }
  root = createRoot(host);
  await act(async () => root!.render(<Probe />));
  return { runtime: runtime!, host };
}

const answerText = (host: HTMLElement) => host.querySelector('.msg-assistant .markdown-body')?.textContent ?? '';

describe('the running answer row', () => {
  test.each([['names the row', true], ['leaves the row unnamed', false]])(
    'shows the text while it is written when the runtime %s', async (_case, givesId) => {
      runtimeGivesId.value = givesId;
      const { native, release } = heldNative();
      const { runtime, host } = await mountThread(native);
      await act(async () => runtime.thread.append({ role: 'user', content: [{ type: 'text', text: 'Tell me' }] }));
      await act(() => vi.waitFor(() => expect(answerText(host)).toBe('The first words'), { timeout: 5000 }));
      expect(runtime.thread.getState().isRunning).toBe(true);
      release();
      await act(() => vi.waitFor(() => expect(runtime.thread.getState().isRunning).toBe(false), { timeout: 5000 }));
      expect(answerText(host)).toBe('The first words and the rest.');
    });
});
