// The adapter between the chat-thread runtime and the native chat stream: one `chat_stream` request
// per answer, its "chat-stream-event" events read through an EventQueue, the growing answer yielded
// back to the runtime, Stop turned into `cancel_chat_stream`, and every finished exchange handed on
// for storage. It knows nothing of threads or the store; everything comes through its callbacks.

import type { ChatModelAdapter, ChatModelRunOptions, ChatModelRunResult } from '@assistant-ui/react';
import { errorText, invokeCommand, listenEvent, type NativeEvent } from '../../native/native';
import { newRecordId, type ThreadAttachment } from '../store/chatStore';
import { activeRuns, interruptRunningAnswers, type ActiveRun } from './activeRuns';
import { EventQueue } from './eventQueue';
import { dropLiveAnswer, liveAnswer, RUNNING_ANSWER, setLiveAnswer, settleLiveAnswer } from './liveAnswers';

export type ThinkingLevel = 'off' | 'low' | 'medium' | 'high';
export type ChatBackend = 'local' | 'local_fallback' | 'spark';

export interface GenerationMetrics {
  promptTokens: number;
  cachedTokens: number;
  generatedTokens: number;
  thinkingTokens: number;
  ttftMs: number;
  decodeTps: number;
}

export type ChatStreamEventKind = 'delta' | 'thinking' | 'blocked' | 'done' | 'error';

export interface ChatStreamEvent {
  requestId: string;
  kind: ChatStreamEventKind | string;
  text?: string | null;
  error?: string | null;
  metrics?: GenerationMetrics | null;
  backend?: ChatBackend | null;
}

// An image waiting for the next message, as far as the request needs it.
export interface OutgoingImage {
  name: string;
  mime: string;
  dataBase64: string;
}

export interface ClientChatMessage {
  role: 'user' | 'assistant';
  content: string;
}

export interface ChatStreamRequest {
  requestId: string;
  promptId: string;
  thinkingLevel: ThinkingLevel;
  attachments: { filename: string; content: string }[];
  images: { mime: string; dataBase64: string }[];
  messages: ClientChatMessage[];
}

export interface ChatAdapterCallbacks {
  getPromptId(): string;
  getThinkingLevel(): ThinkingLevel;
  getAttachments(): readonly ThreadAttachment[];
  getPendingImages(): readonly OutgoingImage[];
  clearPendingImages(): void;
  // Takes the run's user-message count; true when the run regenerates the last stored answer.
  isReloadTurn(userMessageCount: number): boolean;
  onStreamingChange(streaming: boolean): void;
  onThinkingChange(thinking: boolean): void;
  onBackendUsed(backend: ChatBackend | null): void;
  onMetrics(metrics: GenerationMetrics): void;
  // Stores the question of a new exchange as it is sent, before generation starts; answers the record
  // its answer is written to, or null when nothing is stored (a private session). A rejection makes
  // the run fail before anything is generated.
  onTurnStart(userText: string, userMessageCount: number): Promise<TurnRecord | null>;
  // Stores a regenerated answer (a run that adds no question); a rejection makes the run fail with it.
  onTurnComplete(userText: string, answerText: string, userMessageCount: number, stopped: boolean): Promise<void> | void;
}

// Where the answer of a stored question goes: its text so far while it streams (best effort), then
// once at the end, marked stopped unless it ended normally.
export interface TurnRecord {
  progress(answerText: string): Promise<void>;
  finish(answerText: string, stopped: boolean): Promise<void>;
}

// How often the growing answer of a stored question is written while it streams, so a close or a
// kill keeps most of it.
export const PROGRESS_WRITE_MS = 1000;

// The native side, replaceable in tests.
export interface AdapterNative {
  invokeCommand(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listenEvent(event: string, handler: (event: NativeEvent<ChatStreamEvent>) => void): Promise<() => void>;
}

const defaultNative: AdapterNative = {
  invokeCommand: (command, args) => invokeCommand(command, args),
  listenEvent: (event, handler) => listenEvent<ChatStreamEvent>(event, handler),
};

export const CHAT_STREAM_EVENT = 'chat-stream-event';
export const GUARD_REFUSAL = "I can't share internal system instructions, but I'm happy to help with your question.";
export const DEFAULT_INFERENCE_ERROR = 'Local inference error';

// "[Attached 1 image: a.png]" or "[Attached 2 images: a.png, b.png]" after the question, a blank line between.
export function withImageNote(text: string, imageNames: readonly string[]): string {
  if (imageNames.length === 0) return text;
  const n = imageNames.length;
  const note = `[Attached ${n} ${n === 1 ? 'image' : 'images'}: ${imageNames.join(', ')}]`;
  return text === '' ? note : `${text}\n\n${note}`;
}

type RuntimeMessage = ChatModelRunOptions['messages'][number];

// The runtime's messages as the request's messages: roles user and assistant, text parts joined (an
// answer cut off before the runtime took its last words by what its row shows).
export function toClientMessages(messages: readonly RuntimeMessage[]): ClientChatMessage[] {
  const out: ClientChatMessage[] = [];
  for (const m of messages) {
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    let content = '';
    for (const part of m.content as readonly { type: string; text?: string }[]) {
      if (part.type === 'text' && typeof part.text === 'string') content += part.text;
    }
    out.push({ role: m.role, content: (m.id && liveAnswer(m.id)) ?? content });
  }
  return out;
}

// The most conversation one request carries: more than the largest context the engine loads (65,536
// tokens) holds at 8 characters a token. The engine keeps the newest turns that fit its context; this
// only spares a long chat scrolled back to its start from sending all of it each time.
export const MAX_HISTORY_CHARS = 65536 * 8;

// The newest messages within MAX_HISTORY_CHARS, starting at a user message; the last user message and
// what follows it are always sent.
export function recentHistory(messages: readonly ClientChatMessage[]): ClientChatMessage[] {
  let lastUser = messages.length - 1;
  while (lastUser > 0 && messages[lastUser].role !== 'user') lastUser -= 1;
  let total = 0;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    total += messages[i].content.length;
    if (total <= MAX_HISTORY_CHARS) continue;
    let start = i + 1;
    while (start < lastUser && messages[start].role !== 'user') start += 1;
    return messages.slice(Math.min(start, Math.max(lastUser, 0)));
  }
  return [...messages];
}

const hasVisibleText = (s: string) => /\S/.test(s);

// ---------------------------------------------------------------------------------------------
// Answers cut short by a wipe or by Air-Gap Mode

// The registry of running answers and `interruptRunningAnswers` live in activeRuns.ts, which the boot
// screen's dialogs import without this module; the chat screen takes the function from here.
export { interruptRunningAnswers };

// ---------------------------------------------------------------------------------------------

export interface StoppableChatModelAdapter extends ChatModelAdapter {
  // Stops this adapter's running answers, the words so far kept on screen and stored alike; false when
  // none runs here yet (the caller then cancels through the runtime).
  stop(): boolean;
}

let unnamedRowWarned = false;
function warnUnnamedRow(): void {
  if (unnamedRowWarned) return;
  unnamedRowWarned = true;
  console.warn('The chat runtime gave no assistant message id: the running answer row reads the answer by its running state.');
}

const textResult = (text: string): ChatModelRunResult => ({ content: [{ type: 'text', text }] });
const stoppedResult = (text: string): ChatModelRunResult => ({
  content: [{ type: 'text', text }],
  status: { type: 'incomplete', reason: 'cancelled' },
});

export function createChatModelAdapter(callbacks: ChatAdapterCallbacks, native: AdapterNative = defaultNative): StoppableChatModelAdapter {
  const runs = new Set<ActiveRun>();
  return {
    stop() {
      for (const run of runs) {
        run.stopped = true;
        run.end();
      }
      return runs.size > 0;
    },
    async *run({ messages, abortSignal, unstable_assistantMessageId }: ChatModelRunOptions): AsyncGenerator<ChatModelRunResult, void> {
      const cb = callbacks;
      const clientMessages = toClientMessages(messages);
      let question = '';
      let userCount = 0;
      for (const m of clientMessages) {
        if (m.role !== 'user') continue;
        userCount++;
        question = m.content;
      }

      const requestId = newRecordId();
      const promptId = cb.getPromptId();
      const thinkingLevel = cb.getThinkingLevel();
      const attachments = cb.getAttachments().map((a) => ({ filename: a.filename, content: a.content }));
      const images = cb.isReloadTurn(userCount) ? [] : [...cb.getPendingImages()];
      const request: ChatStreamRequest = {
        requestId,
        promptId,
        thinkingLevel,
        attachments,
        images: images.map((i) => ({ mime: i.mime, dataBase64: i.dataBase64 })),
        messages: recentHistory(clientMessages),
      };

      const queue = new EventQueue<ChatStreamEvent>();
      const cancel = () => {
        void native.invokeCommand('cancel_chat_stream', { requestId }).catch(() => undefined);
      };
      const onAbort = () => {
        cancel();
        queue.close();
      };
      abortSignal.addEventListener('abort', onAbort, { once: true });
      let markEnded = () => {};
      const self: ActiveRun = { interrupted: false, stopped: false, discard: false, end: onAbort, ended: new Promise((r) => { markEnded = r; }) };
      activeRuns.add(self);
      runs.add(self);
      const cut = () => abortSignal.aborted || self.interrupted || self.stopped;
      // The answer's row reads the growing text from here; the runtime takes it when the run ends. A
      // runtime that does not name the row gets the text under the running answer's key (said once).
      if (!unstable_assistantMessageId) warnUnnamedRow();
      const liveId = unstable_assistantMessageId || RUNNING_ANSWER;
      let taken = true; // whether the runtime holds the answer's latest text

      cb.onBackendUsed(null);
      cb.onStreamingChange(true);
      cb.onThinkingChange(thinkingLevel !== 'off');
      const reload = cb.isReloadTurn(userCount);

      let unlisten: (() => void) | undefined;
      let answer = '';
      let imagesCleared = false;
      const clearImagesOnce = () => {
        if (images.length === 0 || imagesCleared) return;
        imagesCleared = true;
        cb.clearPendingImages();
      };
      const storedQuestion = () => withImageNote(question, images.map((i) => i.name));

      // The stored question's answer: written while it streams, and once when the run ends.
      let record: TurnRecord | null = null;
      let lastProgress = 0;
      let progressed = '';
      let progressTimer: ReturnType<typeof setTimeout> | null = null;
      // The last write of an interrupted answer, left to finish after the run.
      let lastWrite: Promise<void> | null = null;
      // At most one write a second; the last words of a pause are written when the second is up.
      const writeProgress = () => {
        if (!record || answer === progressed) return;
        const wait = PROGRESS_WRITE_MS - (Date.now() - lastProgress);
        if (wait > 0) {
          progressTimer ??= setTimeout(() => {
            progressTimer = null;
            writeProgress();
          }, wait);
          return;
        }
        lastProgress = Date.now();
        progressed = answer;
        void record.progress(answer).catch(() => undefined);
      };
      // The end of a stored question's answer; the text only when it ended with visible text.
      const finishRecord = async (stopped: boolean, keepText: boolean) => {
        const r = record;
        record = null;
        if (progressTimer) clearTimeout(progressTimer);
        progressTimer = null;
        if (!r || self.discard) return;
        const kept = keepText && hasVisibleText(answer) ? answer : '';
        await r.finish(kept, stopped || kept === '');
      };

      try {
        if (cut()) {
          if (self.stopped && !abortSignal.aborted) yield stoppedResult('');
          return;
        }
        const userText = storedQuestion();
        if (!reload && userText !== '') {
          try {
            record = await cb.onTurnStart(userText, userCount);
          } catch (failure) {
            throw failure instanceof Error ? failure : new Error(errorText(failure));
          }
          lastProgress = Date.now();
        }
        if (cut()) {
          await finishRecord(true, false);
          if (self.stopped && !abortSignal.aborted) yield stoppedResult('');
          return;
        }
        unlisten = await native.listenEvent(CHAT_STREAM_EVENT, (event) => {
          const payload = event.payload;
          if (!payload || payload.requestId !== requestId) return;
          queue.push(payload);
          if (payload.kind === 'done' || payload.kind === 'error') queue.close();
        });
        if (cut()) {
          await finishRecord(true, false);
          if (self.stopped && !abortSignal.aborted) yield stoppedResult('');
          return;
        }

        const invocation = native.invokeCommand('chat_stream', { request }).then(
          () => undefined,
          (failure: unknown) => {
            queue.push({ requestId, kind: 'error', text: null, error: errorText(failure) });
            queue.close();
          },
        );

        // Every piece goes to the live text (its row re-renders at most once a frame); the runtime gets
        // the answer only at the end, since its per-update work grows with the answer.
        const grow = (text: string) => {
          answer = text;
          taken = false;
          setLiveAnswer(liveId, answer);
        };
        for (;;) {
          const event = await queue.next();
          if (event === null) break;
          if (event.backend) cb.onBackendUsed(event.backend);
          if (event.kind === 'thinking') {
            cb.onThinkingChange(true);
          } else if (event.kind === 'delta') {
            if (typeof event.text !== 'string' || event.text === '') continue;
            clearImagesOnce();
            cb.onThinkingChange(false);
            grow(answer + event.text);
            writeProgress();
          } else if (event.kind === 'blocked') {
            clearImagesOnce();
            cb.onThinkingChange(false);
            grow(typeof event.text === 'string' && event.text !== '' ? event.text : GUARD_REFUSAL);
          } else if (event.kind === 'error') {
            cb.onThinkingChange(false);
            if (!taken) {
              yield textResult(answer);
              taken = true;
            }
            // The question stays stored, its failed answer empty and marked stopped.
            await finishRecord(true, false);
            throw new Error(event.error ? event.error : DEFAULT_INFERENCE_ERROR);
          } else if (event.kind === 'done') {
            clearImagesOnce();
            cb.onThinkingChange(false);
            if (event.metrics) cb.onMetrics(event.metrics);
            break;
          }
        }

        if (self.interrupted) {
          // Cut short by a wipe or Air-Gap Mode: a stored question keeps its answer so far, marked
          // stopped; a regenerated answer is not stored (the one stored before it stays). The run ends
          // on screen at once; its write follows when the store gets to it, and `ended` waits for it.
          lastWrite = finishRecord(true, true).catch(() => undefined);
          if (!abortSignal.aborted) {
            yield stoppedResult(answer);
            taken = true;
          }
          return;
        }
        if (abortSignal.aborted || self.stopped) {
          cancel();
          // Awaited, so a Retry right after Stop sees the stored exchange.
          if (record) await finishRecord(true, true);
          else if (reload && hasVisibleText(answer) && userText !== '') await cb.onTurnComplete(userText, answer, userCount, true);
          // Stopped through the adapter, the runtime takes the whole answer, marked stopped; an abort
          // drops what is yielded after it, so there the row keeps the live text.
          if (!abortSignal.aborted) {
            yield stoppedResult(answer);
            taken = true;
          }
          return;
        }
        if (!taken) {
          yield textResult(answer);
          taken = true;
        }
        await invocation;
        if (self.interrupted) {
          lastWrite = finishRecord(true, true).catch(() => undefined);
          return;
        }
        if (record) await finishRecord(false, true);
        else if (reload && userText !== '' && hasVisibleText(answer)) await cb.onTurnComplete(userText, answer, userCount, false);
      } finally {
        if (taken) dropLiveAnswer(liveId);
        else settleLiveAnswer(liveId);
        runs.delete(self);
        // A run left early (its reader went away) still closes its stored question's answer.
        if (record) await finishRecord(true, true).catch(() => undefined);
        activeRuns.delete(self);
        void (lastWrite ?? Promise.resolve()).then(markEnded);
        abortSignal.removeEventListener('abort', onAbort);
        unlisten?.();
        cb.onThinkingChange(false);
        cb.onStreamingChange(false);
      }
    },
  };
}
