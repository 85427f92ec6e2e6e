import { act, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, test } from 'vitest';
import { AssistantRuntimeProvider, type AssistantRuntime } from '@assistant-ui/react';
import { ChatRuntimeBinding, useChatRuntimeBinding, useOlderMessages, useStopAnswer, type ChatRuntimeBindingOptions, type OlderMessages } from './ChatRuntimeBinding';
import { useAui } from '@assistant-ui/react';
import type { AdapterNative, ChatStreamEvent } from './chatModelAdapter';
import { liveAnswer } from './liveAnswers';
import type { ChatMessage } from '../store/chatStore';
import { until } from '../../flush.testkit';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Every chat_stream answers "Answer {k}" in one delta, then done; with `hold`, it waits after the
// delta until the request is cancelled.
function answeringNative({ hold = false } = {}) {
  const requests: { images: unknown[]; messages: { role: string; content: string }[] }[] = [];
  let cancel = () => undefined as void;
  const cancelled = new Promise<void>((r) => (cancel = r));
  let handler: ((e: { event: string; id: number; payload: ChatStreamEvent }) => void) | undefined;
  const native: AdapterNative = {
    async invokeCommand(cmd, args = {}) {
      if (cmd === 'cancel_chat_stream') cancel();
      if (cmd !== 'chat_stream') return null;
      const request = args.request as { requestId: string; images: unknown[]; messages: { role: string; content: string }[] };
      requests.push(request);
      const emit = (e: Partial<ChatStreamEvent>) => handler?.({ event: 'chat-stream-event', id: 1, payload: { requestId: request.requestId, kind: 'done', ...e } });
      emit({ kind: 'delta', text: `Answer ${requests.length}` });
      if (hold) await cancelled;
      emit({ kind: 'done' });
      return null;
    },
    async listenEvent(_n, h) {
      handler = h;
      return () => (handler = undefined);
    },
  };
  return { native, requests };
}

let root: ReturnType<typeof createRoot> | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
});

// The binding's options: nothing attached or waiting, every report ignored, the thread and the turn
// storage as the test gives them.
type Given = Pick<ChatRuntimeBindingOptions, 'native' | 'onTurnStart' | 'onTurnComplete'> & Partial<ChatRuntimeBindingOptions>;
const optionsOf = (given: Given): ChatRuntimeBindingOptions => ({
  initialMessages: [],
  getPromptId: () => 'general-assistant',
  getThinkingLevel: () => 'off',
  getAttachments: () => [],
  getPendingImages: () => [],
  clearPendingImages: () => undefined,
  onStreamingChange: () => undefined,
  onThinkingChange: () => undefined,
  onBackendUsed: () => undefined,
  onMetrics: () => undefined,
  ...given,
});

// The runtime of a binding with the given options.
async function mount(given: Given): Promise<AssistantRuntime> {
  const options = optionsOf(given);
  let runtime: AssistantRuntime | undefined;
  function Probe() {
    runtime = useChatRuntimeBinding(options);
    return <AssistantRuntimeProvider runtime={runtime} />;
  }
  root = createRoot(document.createElement('div'));
  await act(async () => root!.render(<Probe />));
  return runtime!;
}

// Draws the binding component around `probe` (which reads its contexts).
async function mountBinding(given: Given, probe: ReactNode): Promise<void> {
  root = createRoot(document.createElement('div'));
  await act(async () => root!.render(<ChatRuntimeBinding {...optionsOf(given)}>{probe}</ChatRuntimeBinding>));
}

const settle = (runtime: AssistantRuntime) => until(() => !runtime.thread.getState().isRunning, 'the run to end');
// The words shown so far of the answer in row `index` (the runtime gets the text only when it ends).
const shownText = (messages: readonly { id: string }[], index: number) =>
  messages[index] ? liveAnswer(messages[index].id) : undefined;

const stored = (id: string, role: 'user' | 'assistant', content: string, at: number): ChatMessage => ({ id, threadId: 't', role, content, createdAt: at });

// The shell's turn storage, recorded: [question, answer, user-message count, how] where how is
// "new" (stored as sent), "reload" or "append", with " stopped" for an answer marked stopped.
function turnStorage(turns: [string, string, number, string][], failStart: () => boolean = () => false) {
  return {
    onTurnStart: async (u: string, n: number) => {
      if (failStart()) throw new Error('store failed');
      const entry: [string, string, number, string] = [u, '', n, 'new stopped'];
      turns.push(entry);
      return {
        progress: async () => undefined,
        finish: async (a: string, stopped: boolean) => {
          entry[1] = a;
          entry[3] = stopped ? 'new stopped' : 'new';
        },
      };
    },
    onTurnComplete: async (u: string, a: string, n: number, reload: boolean, stopped: boolean) => {
      turns.push([u, a, n, `${reload ? 'reload' : 'append'}${stopped ? ' stopped' : ''}`]);
    },
  };
}

describe('ChatRuntimeBinding on the local runtime', () => {
  test('regenerating the loaded answer is a reload; a new question is not; a failed store keeps the counter', async () => {
    const { native, requests } = answeringNative();
    const turns: [string, string, number, string][] = [];
    let failStore = false;
    const runtime = await mount({
      initialMessages: [stored('q0', 'user', 'Loaded question', 1), stored('a0', 'assistant', 'Loaded answer', 2)],
      getPendingImages: () => [{ name: 'p.png', mime: 'image/png', dataBase64: 'AA' }],
      ...turnStorage(turns, () => failStore),
      native,
    });
    await settle(runtime);
    expect(runtime.thread.getState().messages.map((m) => m.role)).toEqual(['user', 'assistant']);

    // Retry of the loaded answer: sends the history up to the question, no images.
    await act(async () => runtime.thread.getMessageByIndex(1).reload());
    await settle(runtime);
    expect(requests[0]).toMatchObject({ images: [], messages: [{ role: 'user', content: 'Loaded question' }] });
    expect(turns).toEqual([['Loaded question', 'Answer 1', 1, 'reload']]);

    // A new question is a new exchange, with the waiting image.
    await act(async () => runtime.thread.append({ role: 'user', content: [{ type: 'text', text: 'Next' }] }));
    await settle(runtime);
    expect(requests[1].messages.map((m) => m.content)).toEqual(['Loaded question', 'Answer 1', 'Next']);
    expect(requests[1].images).toHaveLength(1);
    expect(turns[1]).toEqual(['Next\n\n[Attached 1 image: p.png]', 'Answer 2', 2, 'new']);

    // A question that cannot be stored is never sent and leaves the counter at 2, so retrying it
    // counts as new.
    failStore = true;
    await act(async () => runtime.thread.append({ role: 'user', content: [{ type: 'text', text: 'Third' }] }));
    await settle(runtime);
    expect(requests).toHaveLength(2);
    failStore = false;
    await act(async () => runtime.thread.getMessageByIndex(5).reload());
    await settle(runtime);
    expect(turns[2]).toEqual(['Third\n\n[Attached 1 image: p.png]', 'Answer 3', 3, 'new']);

    // And once stored, retrying it is a reload.
    await act(async () => runtime.thread.getMessageByIndex(5).reload());
    await settle(runtime);
    expect(turns[3]).toEqual(['Third', 'Answer 4', 3, 'reload']);
  });

  test('Stop keeps the partial answer, stores it before the run ends, and a Retry then replaces it', async () => {
    const { native } = answeringNative({ hold: true });
    const turns: [string, string, number, string][] = [];
    const runtime = await mount({ ...turnStorage(turns), native });
    await act(async () => runtime.thread.append({ role: 'user', content: [{ type: 'text', text: 'Long one' }] }));
    await until(() => shownText(runtime.thread.getState().messages, 1) === 'Answer 1', "the held answer's words");
    await act(async () => runtime.thread.cancelRun());
    await settle(runtime);
    expect(turns).toEqual([['Long one', 'Answer 1', 1, 'new stopped']]);
    const last = runtime.thread.getState().messages[1];
    expect(last.status).toMatchObject({ type: 'incomplete', reason: 'cancelled' });
    await act(async () => runtime.thread.getMessageByIndex(1).reload());
    await settle(runtime);
    expect(turns[1]).toEqual(['Long one', 'Answer 2', 1, 'reload']);
  });

  test("the composer's Stop ends the answer with every word in the runtime, marked stopped, as stored", async () => {
    const { native } = answeringNative({ hold: true });
    const turns: [string, string, number, string][] = [];
    let aui: ReturnType<typeof useAui> | undefined;
    let stop = () => {};
    function Probe() {
      aui = useAui();
      stop = useStopAnswer();
      return null;
    }
    await mountBinding({ ...turnStorage(turns), native }, <Probe />);
    const thread = () => aui!.thread.getState();
    await act(async () => aui!.thread.append({ role: 'user', content: [{ type: 'text', text: 'Long one' }] }));
    await until(() => shownText(thread().messages, 1) === 'Answer 1', "the held answer's words");
    expect(thread().isRunning).toBe(true);
    await act(async () => stop());
    await until(() => !thread().isRunning, 'the stopped run to end');
    const last = thread().messages[1];
    expect(last.content).toEqual([{ type: 'text', text: 'Answer 1' }]);
    expect(last.status).toMatchObject({ type: 'incomplete', reason: 'cancelled' });
    expect(turns).toEqual([['Long one', 'Answer 1', 1, 'new stopped']]);
  });

  test('a stored answer marked stopped loads as a stopped answer without its mark', async () => {
    const { native } = answeringNative();
    const runtime = await mount({
      initialMessages: [
        stored('q0', 'user', 'Cut short', 1), stored('a0', 'assistant', 'Half of it\n\n[Answer stopped]', 2),
        stored('q1', 'user', 'Killed at once', 3), stored('a1', 'assistant', '[Answer stopped]', 4),
      ],
      ...turnStorage([]),
      native,
    });
    const messages = runtime.thread.getState().messages;
    expect(messages.map((m) => m.content.map((c) => (c as { text?: string }).text ?? '').join(''))).toEqual(['Cut short', 'Half of it', 'Killed at once', '']);
    expect(messages[1].status).toMatchObject({ type: 'incomplete', reason: 'cancelled' });
    expect(messages[3].status).toMatchObject({ type: 'incomplete', reason: 'cancelled' });
  });
});

describe('older pages', () => {
  test('an older page goes before the first message, after a regenerated answer too, and a Retry is still a reload', async () => {
    const { native, requests } = answeringNative();
    const turns: [string, string, number, string][] = [];
    let older: OlderMessages | undefined;
    let aui: ReturnType<typeof useAui> | undefined;
    function Probe() {
      older = useOlderMessages();
      aui = useAui();
      return null;
    }
    const pages: Record<number, { messages: ChatMessage[]; older: { createdAt: number; seq: number } | null }> = {
      3: { messages: [stored('q1', 'user', 'Second question', 3), stored('a1', 'assistant', 'Second answer', 4)], older: { createdAt: 1, seq: 1 } },
      1: { messages: [stored('q0', 'user', 'First question', 1), stored('a0', 'assistant', 'First answer\n\n[Answer stopped]', 2)], older: null },
    };
    await mountBinding({
      initialMessages: [stored('q2', 'user', 'Last question', 5), stored('a2', 'assistant', 'Last answer', 6)],
      olderCursor: { createdAt: 3, seq: 3 },
      loadOlder: async (c) => pages[c.createdAt],
      ...turnStorage(turns),
      native,
    }, <Probe />);
    const texts = () => aui!.thread.getState().messages.map((m) => (m.content[0] as { text: string }).text);
    // A regenerated last answer makes a second branch; the older page keeps it as the shown one.
    await act(async () => aui!.thread.message({ index: 1 }).reload());
    await until(() => !aui!.thread.getState().isRunning, 'the run to end');
    expect(turns).toEqual([['Last question', 'Answer 1', 1, 'reload']]);
    expect(older!.hasOlder).toBe(true);
    await act(async () => older!.load());
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(texts()).toEqual(['Second question', 'Second answer', 'Last question', 'Answer 1']);
    await act(async () => older!.load());
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(texts()).toEqual(['First question', 'First answer', 'Second question', 'Second answer', 'Last question', 'Answer 1']);
    expect(aui!.thread.getState().messages[1].status).toMatchObject({ type: 'incomplete', reason: 'cancelled' });
    expect(older!.hasOlder).toBe(false);
    // The last answer keeps its branches, and retrying it again is a reload of the third question.
    expect(aui!.thread.message({ index: 5 }).getState().branchCount).toBe(2);
    await act(async () => aui!.thread.message({ index: 5 }).reload());
    await until(() => !aui!.thread.getState().isRunning, 'the run to end');
    expect(turns[1]).toEqual(['Last question', 'Answer 2', 3, 'reload']);
    expect(requests[1].messages.map((m) => m.content)).toEqual(['First question', 'First answer', 'Second question', 'Second answer', 'Last question']);
  });
});
