// Binds one thread view to the chat-thread runtime: one adapter for the life of the view, the stored
// messages as the runtime's initial messages, and the reload counter that tells a regenerated answer
// from a new exchange.

import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  AssistantRuntimeProvider,
  ExportedMessageRepository,
  useAui,
  useLocalRuntime,
  type AssistantRuntime,
  type ThreadMessageLike,
} from '@assistant-ui/react';
import type { ChatMessage, MessageCursor, MessagePage, ThreadAttachment } from '../store/chatStore';
import {
  createChatModelAdapter,
  type AdapterNative,
  type ChatAdapterCallbacks,
  type ChatBackend,
  type GenerationMetrics,
  type OutgoingImage,
  type ThinkingLevel,
  type TurnRecord,
} from './chatModelAdapter';
import { readAnswerContent } from '../store/chatStore';

export interface ChatRuntimeBindingOptions {
  // The thread's newest stored messages (none for a private session), and where the page before
  // them starts (null when they hold the first message).
  initialMessages: readonly ChatMessage[];
  olderCursor?: MessageCursor | null;
  loadOlder?(cursor: MessageCursor): Promise<MessagePage>;
  getPromptId(): string;
  getThinkingLevel(): ThinkingLevel;
  getAttachments(): readonly ThreadAttachment[];
  getPendingImages(): readonly OutgoingImage[];
  clearPendingImages(): void;
  onStreamingChange(streaming: boolean): void;
  onThinkingChange(thinking: boolean): void;
  onBackendUsed(backend: ChatBackend | null): void;
  onMetrics(metrics: GenerationMetrics): void;
  // Stores a new question as it is sent (the shell's turn storage); answers where its answer goes, or
  // null when nothing is stored.
  onTurnStart(userText: string, userMessageCount: number): Promise<TurnRecord | null>;
  // Stores a regenerated answer; `reload` when it replaces the last stored answer.
  onTurnComplete(userText: string, answerText: string, userMessageCount: number, reload: boolean, stopped: boolean): Promise<void> | void;
  // Tests only: the native side.
  native?: AdapterNative;
}

export function countUserMessages(messages: readonly { role: string }[]): number {
  return messages.reduce((n, m) => (m.role === 'user' ? n + 1 : n), 0);
}

// Stored messages as the runtime's: an answer marked stopped shows its text as a stopped answer.
export function toRuntimeMessages(messages: readonly ChatMessage[]): ThreadMessageLike[] {
  return messages.map((m) => {
    const answer = m.role === 'assistant' ? readAnswerContent(m.content) : { text: m.content, stopped: false };
    return {
      id: m.id,
      role: m.role,
      content: [{ type: 'text', text: answer.text }],
      createdAt: new Date(m.createdAt),
      ...(answer.stopped ? { status: { type: 'incomplete', reason: 'cancelled' } as const } : {}),
    };
  });
}

// The adapter callbacks over the binding's current options and its reload counter.
export function bindingCallbacks(
  current: () => ChatRuntimeBindingOptions,
  counter: { value: number },
): ChatAdapterCallbacks {
  const isReload = (n: number) => n > 0 && n === counter.value;
  return {
    getPromptId: () => current().getPromptId(),
    getThinkingLevel: () => current().getThinkingLevel(),
    getAttachments: () => current().getAttachments(),
    getPendingImages: () => current().getPendingImages(),
    clearPendingImages: () => current().clearPendingImages(),
    isReloadTurn: isReload,
    onStreamingChange: (v) => current().onStreamingChange(v),
    onThinkingChange: (v) => current().onThinkingChange(v),
    onBackendUsed: (v) => current().onBackendUsed(v),
    onMetrics: (m) => current().onMetrics(m),
    onTurnStart: async (userText, n) => {
      const record = await current().onTurnStart(userText, n);
      // The question and its (still empty) answer are stored: a retry of this run replaces that answer.
      if (record) counter.value = n;
      return record;
    },
    onTurnComplete: async (userText, answerText, n, stopped) => {
      await current().onTurnComplete(userText, answerText, n, isReload(n), stopped);
      counter.value = n; // only after the exchange is stored
    },
  };
}

// Stops the running answer through the adapter, so the runtime takes every word shown; false when no
// run has reached the adapter yet.
const StopAnswerContext = createContext<() => boolean>(() => false);

// Stop for the composer: through the adapter when a run is there, else through the runtime.
export function useStopAnswer(): () => void {
  const stop = useContext(StopAnswerContext);
  const aui = useAui();
  return () => {
    if (!stop()) aui.composer.cancel();
  };
}

// The older pages of the thread: whether one is left, whether it is being read, and the call that
// reads it into the runtime before the first message.
export interface OlderMessages {
  hasOlder: boolean;
  loading: boolean;
  load(): void;
}

const OlderMessagesContext = createContext<OlderMessages>({ hasOlder: false, loading: false, load: () => undefined });

export function useOlderMessages(): OlderMessages {
  return useContext(OlderMessagesContext);
}

// Resolves once no answer is running: the runtime takes a new history only between runs.
function whenIdle(runtime: AssistantRuntime): Promise<void> {
  if (!runtime.thread.getState().isRunning) return Promise.resolve();
  return new Promise((resolve) => {
    const off = runtime.thread.subscribe(() => {
      if (runtime.thread.getState().isRunning) return;
      off();
      resolve();
    });
  });
}

// Puts older stored messages before the runtime's first one, keeping every branch and the head.
export function prependMessages(runtime: AssistantRuntime, older: readonly ChatMessage[]): number {
  const current = runtime.thread.export();
  const known = new Set(current.messages.map((m) => m.message.id));
  const fresh = older.filter((m) => !known.has(m.id));
  if (fresh.length === 0) return 0;
  const before = ExportedMessageRepository.fromArray(toRuntimeMessages(fresh));
  const joint = before.messages[before.messages.length - 1]?.message.id ?? null;
  runtime.thread.import({
    headId: current.headId ?? current.messages[current.messages.length - 1]?.message.id ?? joint,
    messages: [...before.messages, ...current.messages.map((m) => (m.parentId === null ? { ...m, parentId: joint } : m))],
  });
  return fresh.length;
}

function useOlderPages(runtime: AssistantRuntime, options: ChatRuntimeBindingOptions, counter: { value: number }): OlderMessages {
  const [cursor, setCursor] = useState<MessageCursor | null>(options.olderCursor ?? null);
  const [loading, setLoading] = useState(false);
  const busy = useRef(false);
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const load = useCallback(() => {
    const read = optionsRef.current.loadOlder;
    if (!cursor || !read || busy.current) return;
    busy.current = true;
    setLoading(true);
    void (async () => {
      try {
        const page = await read(cursor);
        await whenIdle(runtime);
        const added = prependMessages(runtime, page.messages);
        // The reload counter counts the user messages the runtime holds: the older ones too.
        if (added > 0) counter.value += countUserMessages(page.messages);
        setCursor(page.older);
      } catch {
        // the page stays unread; scrolling to the top again retries
      } finally {
        busy.current = false;
        setLoading(false);
      }
    })();
  }, [cursor, runtime, counter]);
  return useMemo(() => ({ hasOlder: cursor !== null && !!options.loadOlder, loading, load }), [cursor, loading, load, options.loadOlder]);
}

function useBinding(options: ChatRuntimeBindingOptions) {
  const optionsRef = useRef(options);
  optionsRef.current = options;
  const counterRef = useRef<{ value: number } | null>(null);
  if (counterRef.current === null) counterRef.current = { value: countUserMessages(options.initialMessages) };
  const adapterRef = useRef<ReturnType<typeof createChatModelAdapter> | null>(null);
  if (adapterRef.current === null) {
    adapterRef.current = createChatModelAdapter(bindingCallbacks(() => optionsRef.current, counterRef.current), options.native);
  }
  const initialMessages = useMemo(() => toRuntimeMessages(options.initialMessages), [options.initialMessages]);
  const adapter = adapterRef.current;
  const runtime = useLocalRuntime(adapter, { initialMessages });
  const older = useOlderPages(runtime, options, counterRef.current);
  return { runtime, stop: adapter.stop, older };
}

export function useChatRuntimeBinding(options: ChatRuntimeBindingOptions): AssistantRuntime {
  return useBinding(options).runtime;
}

export function ChatRuntimeBinding({ children, ...options }: ChatRuntimeBindingOptions & { children?: ReactNode }) {
  const { runtime, stop, older } = useBinding(options);
  return (
    <StopAnswerContext.Provider value={stop}>
      <OlderMessagesContext.Provider value={older}>
        <AssistantRuntimeProvider runtime={runtime}>{children}</AssistantRuntimeProvider>
      </OlderMessagesContext.Provider>
    </StopAnswerContext.Provider>
  );
}
