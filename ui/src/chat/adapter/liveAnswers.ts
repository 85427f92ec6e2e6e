// The text of answers being written, by assistant message id, kept outside the chat-thread runtime:
// the adapter sets it for every piece, and only the row showing that answer re-renders, at most once
// an animation frame. The runtime gets the text once, when the answer ends. An answer whose run was
// cut off before the runtime took its last text stays here (`settle`), so its row keeps every word
// shown; such an entry goes when its row does.
//
// The adapter learns its row's id from the runtime (`unstable_assistantMessageId`). Should a runtime
// not give it, the text is kept under RUNNING_ANSWER instead, and the thread's running answer row reads
// it from there: the answer still shows while it is written.

import { useCallback, useSyncExternalStore } from 'react';

interface Entry {
  text: string;
  settled: boolean;
}

export const RUNNING_ANSWER = '\u0000running-answer';

const entries = new Map<string, Entry>();
const listeners = new Map<string, Set<() => void>>();
const dirty = new Set<string>();
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function notify(id: string): void {
  for (const l of [...(listeners.get(id) ?? [])]) l();
}

function flushDirty(): void {
  if (frame !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = timer = null;
  const ids = [...dirty];
  dirty.clear();
  for (const id of ids) notify(id);
}

// The next animation frame, or 100 ms should frames stop while the window is hidden.
function schedule(): void {
  if (timer !== null) return;
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flushDirty);
  timer = setTimeout(flushDirty, 100);
}

export function setLiveAnswer(id: string, text: string): void {
  const entry = entries.get(id);
  if (entry && entry.text === text && !entry.settled) return;
  entries.set(id, { text, settled: false });
  dirty.add(id);
  schedule();
}

// The runtime holds the answer's whole text now: its row reads it from there again.
export function dropLiveAnswer(id: string): void {
  dirty.delete(id);
  if (entries.delete(id)) notify(id);
}

// The run ended without the runtime taking the last text: the row keeps this one.
export function settleLiveAnswer(id: string): void {
  const entry = entries.get(id);
  if (!entry) return;
  entry.settled = true;
  if (dirty.delete(id)) notify(id);
  if (!listeners.get(id)?.size) entries.delete(id);
}

export function liveAnswer(id: string): string | undefined {
  return entries.get(id)?.text;
}

// Calls `listener` when the live text of answer `id` changes (at most once a frame while it grows).
export function subscribeLiveAnswer(id: string, listener: () => void): () => void {
  let set = listeners.get(id);
  if (!set) listeners.set(id, (set = new Set()));
  set.add(listener);
  return () => {
    set.delete(listener);
    if (set.size > 0) return;
    listeners.delete(id);
    if (entries.get(id)?.settled) entries.delete(id);
  };
}

// The live text of one answer, or undefined when the runtime's copy is the one to show. `running`: the
// row shows the answer being written, which also reads an answer kept under RUNNING_ANSWER.
export function useLiveAnswer(id: string, running = false): string | undefined {
  const sub = useCallback((l: () => void) => {
    const own = subscribeLiveAnswer(id, l);
    const unbound = running ? subscribeLiveAnswer(RUNNING_ANSWER, l) : null;
    return () => {
      own();
      unbound?.();
    };
  }, [id, running]);
  const get = useCallback(
    () => entries.get(id)?.text ?? (running ? entries.get(RUNNING_ANSWER)?.text : undefined), [id, running]);
  return useSyncExternalStore(sub, get, get);
}
