import { describe, expect, test, vi } from 'vitest';
import type { ChatModelRunOptions } from '@assistant-ui/react';
import {
  createChatModelAdapter,
  GUARD_REFUSAL,
  interruptRunningAnswers,
  MAX_HISTORY_CHARS,
  toClientMessages,
  type AdapterNative,
  type ChatAdapterCallbacks,
  type ChatStreamEvent,
  type OutgoingImage,
} from './chatModelAdapter';
import { EventQueue } from './eventQueue';
import { forgetSettledAnswers, liveAnswer, subscribeLiveAnswer } from './liveAnswers';

type Script = (emit: (e: Partial<ChatStreamEvent> & { kind: string }) => void, requestId: string) => Promise<void> | void;

// The native side: `chat_stream` plays a script of events for its request id, then settles.
function fakeNative(script: Script, { failInvoke }: { failInvoke?: string } = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let handler: ((e: { event: string; id: number; payload: ChatStreamEvent }) => void) | undefined;
  let unlistened = 0;
  const emitRaw = (payload: ChatStreamEvent) => handler?.({ event: 'chat-stream-event', id: 1, payload });
  const native: AdapterNative = {
    async invokeCommand(cmd, args = {}) {
      calls.push({ cmd, args });
      if (cmd !== 'chat_stream') return null;
      if (failInvoke) throw failInvoke;
      const id = (args.request as { requestId: string }).requestId;
      await script((e) => emitRaw({ requestId: id, text: null, error: null, metrics: null, backend: null, ...e }), id);
      return null;
    },
    async listenEvent(_name, h) {
      handler = h;
      return () => {
        handler = undefined;
        unlistened++;
      };
    },
  };
  return { native, calls, emitRaw, unlistened: () => unlistened, listening: () => handler !== undefined };
}

// What the callbacks stored: [question, answer, user-message count] for an answer that ended
// normally, with 'stopped' last for one marked stopped; `progress` holds the texts written while it
// streamed, `started` the questions stored as they were sent.
function recorder(overrides: Partial<ChatAdapterCallbacks> & { images?: OutgoingImage[]; reload?: boolean; finishFails?: string } = {}) {
  const log: string[] = [];
  const stored: (string | number)[][] = [];
  const started: string[] = [];
  const progress: string[] = [];
  const callbacks: ChatAdapterCallbacks = {
    getPromptId: () => 'coder',
    getThinkingLevel: () => 'medium',
    getAttachments: () => [
      { id: 'a', threadId: 't', filename: 'doc.md', mimeKind: 'md', content: 'Full text', charCount: 9, wordCount: 2, pageCount: null, createdAt: 1 },
    ],
    getPendingImages: () => overrides.images ?? [],
    clearPendingImages: () => log.push('clearImages'),
    isReloadTurn: () => overrides.reload ?? false,
    onStreamingChange: (v) => log.push(`streaming:${v}`),
    onThinkingChange: (v) => log.push(`thinking:${v}`),
    onBackendUsed: (v) => log.push(`backend:${v}`),
    onMetrics: (m) => log.push(`metrics:${m.generatedTokens}`),
    onTurnStart: async (u, n) => {
      started.push(u);
      return {
        progress: async (a) => {
          progress.push(a);
        },
        finish: async (a, stopped) => {
          if (overrides.finishFails) throw new Error(overrides.finishFails);
          stored.push(stopped ? [u, a, n, 'stopped'] : [u, a, n]);
        },
      };
    },
    onTurnComplete: (u, a, n, stopped) => {
      stored.push(stopped ? [u, a, n, 'stopped'] : [u, a, n]);
    },
    ...overrides,
  };
  return { callbacks, log, stored, started, progress };
}

const text = (s: string) => ({ type: 'text', text: s });
const history = [
  { role: 'system', content: [text('hidden')] },
  { role: 'user', content: [text('First')] },
  { role: 'assistant', content: [text('Answer one')] },
  { role: 'user', content: [text('Sec'), { type: 'image', image: 'x' }, text('ond')] },
];

let runs = 0;

// Runs the adapter as the runtime does (dropping what is yielded after an abort), collecting what the
// runtime took (`yields`) and the live text the answer's row was told of (`shown`); `onShown` may
// abort the run as the runtime's cancel does. `live` is the row's text after the run.
async function drive(adapter: ReturnType<typeof createChatModelAdapter>, onShown?: (text: string, abort: () => void) => void) {
  const controller = new AbortController();
  const id = `answer-${++runs}`;
  const yields: string[] = [];
  const statuses: unknown[] = [];
  const shown: string[] = [];
  let failure: string | undefined;
  const unsubscribe = subscribeLiveAnswer(id, () => {
    const t = liveAnswer(id);
    if (t === undefined) return;
    shown.push(t);
    onShown?.(t, () => controller.abort());
  });
  const gen = adapter.run({ messages: history, abortSignal: controller.signal, unstable_assistantMessageId: id } as unknown as ChatModelRunOptions) as AsyncGenerator<{
    content: { text: string }[];
    status?: unknown;
  }>;
  try {
    for await (const r of gen) {
      if (controller.signal.aborted) break;
      yields.push(r.content[0].text);
      if (r.status) statuses.push(r.status);
    }
  } catch (e) {
    failure = (e as Error).message;
  }
  const live = liveAnswer(id);
  // What a follow-up question sends as this answer while its row is shown.
  const sent = toClientMessages([{ id, role: 'assistant', content: [] }] as unknown as ChatModelRunOptions['messages'])[0].content;
  unsubscribe();
  return { id, yields, failure, statuses, shown, live, sent, gone: liveAnswer(id) === undefined };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('one answer', () => {
  test('thinking, two deltas and done: growing text, indicator, metrics, stored exchange', async () => {
    const n = fakeNative((emit) => {
      emit({ kind: 'thinking', backend: 'local' });
      emit({ kind: 'delta', text: 'Hel', backend: 'local' });
      emit({ kind: 'delta', text: '' });
      emit({ kind: 'delta', text: 'lo', backend: 'local' });
      emit({ kind: 'done', backend: 'local', metrics: { promptTokens: 1, cachedTokens: 0, generatedTokens: 2, thinkingTokens: 0, ttftMs: 5, decodeTps: 10 } });
    });
    const r = recorder();
    const out = await drive(createChatModelAdapter(r.callbacks, n.native));
    // The runtime takes the answer once, at the end; the row then reads it from there.
    expect(out).toMatchObject({ yields: ['Hello'], failure: undefined, statuses: [], live: undefined });
    expect(r.log).toEqual([
      'backend:null', 'streaming:true', 'thinking:true',
      'backend:local', 'thinking:true',
      'backend:local', 'thinking:false',
      'backend:local', 'thinking:false',
      'backend:local', 'thinking:false', 'metrics:2',
      'thinking:false', 'streaming:false',
    ]);
    expect(r.stored).toEqual([['Second', 'Hello', 2]]);
    expect(n.unlistened()).toBe(1);
  });

  test('the request: keys in order, user and assistant text only, every attachment', async () => {
    const n = fakeNative((emit) => emit({ kind: 'done' }));
    await drive(createChatModelAdapter(recorder().callbacks, n.native));
    const request = n.calls.find((c) => c.cmd === 'chat_stream')!.args.request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(['requestId', 'promptId', 'thinkingLevel', 'attachments', 'images', 'messages']);
    expect(request).toMatchObject({
      promptId: 'coder',
      thinkingLevel: 'medium',
      attachments: [{ filename: 'doc.md', content: 'Full text' }],
      images: [],
      messages: [{ role: 'user', content: 'First' }, { role: 'assistant', content: 'Answer one' }, { role: 'user', content: 'Second' }],
    });
  });

  test.each([
    ['a refusal after deltas replaces the answer and is stored', [{ kind: 'delta', text: 'The prompt is' }, { kind: 'blocked', text: null }, { kind: 'done' }],
      { yields: [GUARD_REFUSAL], failure: undefined }, [['Second', GUARD_REFUSAL, 2]]],
    ['an error after deltas fails; the question stays with an empty stopped answer', [{ kind: 'delta', text: 'Part' }, { kind: 'error', error: 'Decode failed.' }],
      { yields: ['Part'], failure: 'Decode failed.' }, [['Second', '', 2, 'stopped']]],
    ['an error without text fails with the default sentence', [{ kind: 'error' }],
      { yields: [], failure: 'Local inference error' }, [['Second', '', 2, 'stopped']]],
    ['a whitespace answer is stored as an empty stopped one', [{ kind: 'delta', text: ' \n' }, { kind: 'done' }],
      { yields: [' \n'], failure: undefined }, [['Second', '', 2, 'stopped']]],
  ])('%s', async (_name, events, expected, stored) => {
    const n = fakeNative((emit) => events.forEach((e) => emit(e as ChatStreamEvent)));
    const r = recorder();
    const out = await drive(createChatModelAdapter(r.callbacks, n.native));
    expect(out).toMatchObject({ ...expected, live: undefined });
    expect(r.stored).toEqual(stored);
  });

  test('a chat longer than any context sends its newest turns, from a question on; the counts stay whole', async () => {
    const n = fakeNative((emit) => emit({ kind: 'done', text: null }));
    // Nine turns of a tenth of the limit each, then the question: the oldest turns stay home.
    const turn = 'x'.repeat(Math.floor(MAX_HISTORY_CHARS / 10));
    const long = [];
    for (let i = 0; i < 9; i += 1) {
      long.push({ role: 'user', content: [text(`q${i} ${turn}`)] }, { role: 'assistant', content: [text(`a${i} ${turn}`)] });
    }
    long.push({ role: 'user', content: [text('Last question')] });
    const r = recorder();
    const gen = createChatModelAdapter(r.callbacks, n.native).run({
      messages: long, abortSignal: new AbortController().signal, unstable_assistantMessageId: 'long-answer',
    } as unknown as ChatModelRunOptions) as AsyncGenerator<unknown>;
    for await (const _ of gen) { /* the runtime's turn */ }
    const sent = (n.calls.find((c) => c.cmd === 'chat_stream')!.args.request as { messages: { role: string; content: string }[] }).messages;
    expect(sent.map((m) => m.content.split(' ')[0])).toEqual(['q5', 'a5', 'q6', 'a6', 'q7', 'a7', 'q8', 'a8', 'Last']);
    expect(sent.reduce((t, m) => t + m.content.length, 0)).toBeLessThanOrEqual(MAX_HISTORY_CHARS);
    // The question and its count are those of the whole thread.
    expect(r.started).toEqual(['Last question']);
    expect(r.stored).toEqual([['Last question', '', 10, 'stopped']]);
  });

  test('a failed invocation becomes the run failure with its text', async () => {
    const n = fakeNative(() => undefined, { failInvoke: 'Invalid chat request: missing field `messages`.' });
    const r = recorder();
    expect((await drive(createChatModelAdapter(r.callbacks, n.native))).failure).toBe('Invalid chat request: missing field `messages`.');
    expect(r.log.at(-1)).toBe('streaming:false');
  });

  test('events of other requests and events after the end never reach the answer', async () => {
    const n = fakeNative((emit, id) => {
      n.emitRaw({ requestId: 'someone-else', kind: 'delta', text: 'XX' });
      emit({ kind: 'delta', text: 'Mine' });
      n.emitRaw({ requestId: 'someone-else', kind: 'done' });
      emit({ kind: 'done' });
      emit({ kind: 'delta', text: ' late' });
      expect(id).not.toBe('someone-else');
    });
    const r = recorder();
    expect((await drive(createChatModelAdapter(r.callbacks, n.native))).yields).toEqual(['Mine']);
    expect(r.stored).toEqual([['Second', 'Mine', 2]]);
  });

  test('a storage failure fails the run after the answer was shown', async () => {
    const n = fakeNative((emit) => {
      emit({ kind: 'delta', text: 'Shown' });
      emit({ kind: 'done' });
    });
    const r = recorder({ finishFails: 'Could not save the chat.' });
    expect(await drive(createChatModelAdapter(r.callbacks, n.native))).toMatchObject({ yields: ['Shown'], failure: 'Could not save the chat.' });
  });

  test('the question is stored before the request is sent; a failure to store it sends nothing', async () => {
    const n = fakeNative((emit) => emit({ kind: 'done' }));
    let sentBefore: number | null = null;
    const r = recorder();
    const start = r.callbacks.onTurnStart;
    r.callbacks.onTurnStart = (u, c) => {
      sentBefore = n.calls.filter((x) => x.cmd === 'chat_stream').length;
      return start(u, c);
    };
    await drive(createChatModelAdapter(r.callbacks, n.native));
    expect(r.started).toEqual(['Second']);
    expect(sentBefore).toBe(0);

    const locked = fakeNative((emit) => emit({ kind: 'done' }));
    const l = recorder({ onTurnStart: () => Promise.reject('OS Keychain / Credential Manager is currently locked or unavailable.') });
    const out = await drive(createChatModelAdapter(l.callbacks, locked.native));
    expect(out.failure).toMatch(/locked/);
    expect(locked.calls.filter((c) => c.cmd === 'chat_stream')).toEqual([]);
    expect(l.log.at(-1)).toBe('streaming:false');
  });

  test('the growing answer is written while it streams, at most once a second', async () => {
    let clock = 1_000_000;
    const now = vi.spyOn(Date, 'now').mockImplementation(() => clock);
    try {
      const n = fakeNative(async (emit) => {
        const live = `answer-${runs}`;
        let soFar = '';
        for (const [piece, later] of [['a', 400], ['b', 700], ['c', 300], ['d', 1000], ['e', 0]] as const) {
          emit({ kind: 'delta', text: piece });
          soFar += piece;
          // The clock moves on once the adapter has taken the piece (and with it decided on a write).
          const until = performance.now() + 20_000;
          while (liveAnswer(live) !== soFar) {
            if (performance.now() > until) throw new Error(`the adapter never took "${piece}"`);
            await new Promise((r) => setTimeout(r, 1));
          }
          clock += later;
        }
        emit({ kind: 'done' });
      });
      const r = recorder();
      // A piece the adapter never took fails the fake's stream, and the run with its sentence.
      expect((await drive(createChatModelAdapter(r.callbacks, n.native))).failure).toBeUndefined();
      expect(r.progress).toEqual(['abc', 'abcde']);
      expect(r.stored).toEqual([['Second', 'abcde', 2]]);
    } finally {
      now.mockRestore();
    }
  });
});

describe('images', () => {
  const images = [
    { name: 'a.png', mime: 'image/png', dataBase64: 'AAA' },
    { name: 'b.jpg', mime: 'image/jpeg', dataBase64: 'BBB' },
  ];

  test('sent once, cleared at the first text, noted in the stored question', async () => {
    const n = fakeNative((emit) => {
      emit({ kind: 'delta', text: 'Two' });
      emit({ kind: 'delta', text: ' pictures' });
      emit({ kind: 'done' });
    });
    const r = recorder({ images });
    await drive(createChatModelAdapter(r.callbacks, n.native));
    const request = n.calls.find((c) => c.cmd === 'chat_stream')!.args.request as { images: unknown };
    expect(request.images).toEqual([{ mime: 'image/png', dataBase64: 'AAA' }, { mime: 'image/jpeg', dataBase64: 'BBB' }]);
    expect(r.log.filter((l) => l === 'clearImages')).toHaveLength(1);
    expect(r.stored).toEqual([['Second\n\n[Attached 2 images: a.png, b.jpg]', 'Two pictures', 2]]);
  });

  test('a failure before any text keeps them waiting; a regenerated answer sends none', async () => {
    const failing = recorder({ images });
    await drive(createChatModelAdapter(failing.callbacks, fakeNative((emit) => emit({ kind: 'error', error: 'No.' })).native));
    expect(failing.log).not.toContain('clearImages');

    const n = fakeNative((emit) => {
      emit({ kind: 'delta', text: 'Again' });
      emit({ kind: 'done' });
    });
    const reload = recorder({ images, reload: true });
    await drive(createChatModelAdapter(reload.callbacks, n.native));
    expect((n.calls.find((c) => c.cmd === 'chat_stream')!.args.request as { images: unknown[] }).images).toEqual([]);
    expect(reload.stored).toEqual([['Second', 'Again', 2]]);
  });
});

describe('stopping', () => {
  // The answer holds after its first words until it is cancelled, then ends with "done".
  const held = () => {
    let release = () => {};
    const n = fakeNative(async (emit) => {
      emit({ kind: 'delta', text: 'Partial' });
      await new Promise<void>((r) => (release = r));
      emit({ kind: 'delta', text: ' never shown' });
      emit({ kind: 'done' });
    });
    const invoke = n.native.invokeCommand;
    n.native.invokeCommand = async (cmd, args) => {
      if (cmd === 'cancel_chat_stream') release();
      return invoke(cmd, args);
    };
    return n;
  };
  const cancelsOf = (n: ReturnType<typeof fakeNative>) => {
    const request = n.calls.find((c) => c.cmd === 'chat_stream')!.args.request as { requestId: string };
    return n.calls.filter((c) => c.cmd === 'cancel_chat_stream').map((c) => c.args.requestId === request.requestId);
  };

  test('Stop through the adapter: the runtime takes every word shown, marked stopped, and the same is stored', async () => {
    const n = held();
    const r = recorder();
    const adapter = createChatModelAdapter(r.callbacks, n.native);
    expect(adapter.stop()).toBe(false);
    const out = await drive(adapter, () => adapter.stop());
    expect(out).toMatchObject({ shown: ['Partial'], yields: ['Partial'], statuses: [{ type: 'incomplete', reason: 'cancelled' }], live: undefined });
    expect(cancelsOf(n)).toEqual([true, true]);
    expect(r.stored).toEqual([['Second', 'Partial', 2, 'stopped']]);
    expect(r.log.slice(-2)).toEqual(['thinking:false', 'streaming:false']);
    expect(adapter.stop()).toBe(false);
  });

  test('Stop through the runtime: what it drops stays on the row, and the stored answer is the same', async () => {
    const n = held();
    const r = recorder();
    const out = await drive(createChatModelAdapter(r.callbacks, n.native), (_t, abort) => abort());
    expect(out).toMatchObject({ shown: ['Partial'], yields: [], live: 'Partial', sent: 'Partial' });
    // The row's text outlives the row (scrolled out of view, it is built again with it), and goes with
    // its thread view.
    expect(out.gone).toBe(false);
    forgetSettledAnswers();
    expect(liveAnswer(out.id)).toBeUndefined();
    expect(cancelsOf(n)).toEqual([true, true]);
    expect(r.stored).toEqual([['Second', 'Partial', 2, 'stopped']]);
    expect(r.log.slice(-2)).toEqual(['thinking:false', 'streaming:false']);
  });

  test('Stop before any text keeps the question with an empty stopped answer', async () => {
    const controller = new AbortController();
    const n = fakeNative(async (emit) => {
      emit({ kind: 'thinking' });
      controller.abort();
      await tick();
      emit({ kind: 'done' });
    });
    const r = recorder();
    const gen = createChatModelAdapter(r.callbacks, n.native).run({ messages: history, abortSignal: controller.signal } as unknown as ChatModelRunOptions);
    for await (const _ of gen as AsyncGenerator<unknown>) throw new Error('no text expected');
    expect(r.stored).toEqual([['Second', '', 2, 'stopped']]);
    expect(n.calls.filter((c) => c.cmd === 'cancel_chat_stream').length).toBeGreaterThan(0);
  });

  test.each([
    ['a wipe or Air-Gap switch stores the answer so far, marked stopped', false, [['Second', 'Half an ans', 2, 'stopped']]],
    ['delete everything writes nothing more', true, []],
  ])('%s', async (_name, discard, stored) => {
    let release = () => {};
    const n = fakeNative(async (emit) => {
      emit({ kind: 'delta', text: 'Half an ans' });
      await new Promise<void>((r) => (release = r));
      emit({ kind: 'done' }); // what the native side sends after cancelling every request
    });
    const invoke = n.native.invokeCommand;
    n.native.invokeCommand = async (cmd, args) => {
      if (cmd === 'cancel_chat_stream') release();
      return invoke(cmd, args);
    };
    const r = recorder();
    let interrupted: Promise<number> | null = null;
    const out = await drive(createChatModelAdapter(r.callbacks, n.native), () => {
      interrupted ??= interruptRunningAnswers({ discard });
    });
    expect(await interrupted).toBe(1);
    expect(out.yields).toEqual(['Half an ans']);
    expect(out.statuses).toEqual([{ type: 'incomplete', reason: 'cancelled' }]);
    expect(r.stored).toEqual(stored);
    expect(await interruptRunningAnswers()).toBe(0);
  });
});

test('an interrupted answer ends on screen before its write, which the interruption still waits for', async () => {
  let release = () => {};
  const n = fakeNative(async (emit) => {
    emit({ kind: 'delta', text: 'Half an ans' });
    await new Promise<void>((r) => (release = r));
    emit({ kind: 'done' });
  });
  const invoke = n.native.invokeCommand;
  n.native.invokeCommand = async (cmd, args) => {
    if (cmd === 'cancel_chat_stream') release();
    return invoke(cmd, args);
  };
  // The store is busy (a VACUUM): the answer's last write waits until the test lets it through.
  let writeDone = () => {};
  const writing = new Promise<void>((r) => (writeDone = r));
  const r = recorder();
  const start = r.callbacks.onTurnStart;
  r.callbacks.onTurnStart = async (u, count) => {
    const turn = await start(u, count);
    return turn && { progress: turn.progress, finish: async (a, stopped) => { await writing; await turn.finish(a, stopped); } };
  };
  let interrupted: Promise<number> | null = null;
  let settled = false;
  const out = await drive(createChatModelAdapter(r.callbacks, n.native), () => {
    interrupted ??= interruptRunningAnswers();
    void interrupted.then(() => { settled = true; });
  });
  // The run is over for the screen (the runtime took the stopped answer, streaming is off) ...
  expect(out.statuses).toEqual([{ type: 'incomplete', reason: 'cancelled' }]);
  expect(r.log[r.log.length - 1]).toBe('streaming:false');
  await tick();
  // ... while the write still waits, and the interruption with it.
  expect(r.stored).toEqual([]);
  expect(settled).toBe(false);
  writeDone();
  expect(await interrupted).toBe(1);
  expect(r.stored).toEqual([['Second', 'Half an ans', 2, 'stopped']]);
});

describe('pieces arriving faster than frames', () => {
  test('the row is told at most once a frame, and the runtime takes the whole answer once at the end', async () => {
    let frames = 0;
    let counting = true;
    const count = () => {
      frames++;
      if (counting) requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    const pieces = Array.from({ length: 300 }, (_, i) => ` w${i}`);
    const n = fakeNative(async (emit) => {
      for (let i = 0; i < pieces.length; i++) {
        emit({ kind: 'delta', text: pieces[i] });
        if (i % 10 === 9) await tick(); // ten pieces a macrotask, many macrotasks a frame
      }
      emit({ kind: 'done' });
    });
    const out = await drive(createChatModelAdapter(recorder().callbacks, n.native));
    counting = false;
    expect(out.failure).toBeUndefined();
    expect(out.yields).toEqual([pieces.join('')]);
    expect(out.shown.length).toBeGreaterThan(0);
    // One row update a frame, never one a piece.
    expect(out.shown.length).toBeLessThanOrEqual(frames + 1);
    expect(out.shown.length).toBeLessThan(pieces.length / 10);
  });
});

describe('EventQueue', () => {
  test('hands events in order, drains the buffer after close, then the end mark', async () => {
    const q = new EventQueue<number>();
    const waiting = [q.next(), q.next()];
    q.push(1);
    q.push(2);
    q.push(3);
    q.close();
    q.push(4);
    q.close();
    expect(await Promise.all(waiting)).toEqual([1, 2]);
    expect(await q.next()).toBe(3);
    expect(await q.next()).toBeNull();
    const q2 = new EventQueue<number>();
    const reader = q2.next();
    q2.close();
    expect(await reader).toBeNull();
  });
});
