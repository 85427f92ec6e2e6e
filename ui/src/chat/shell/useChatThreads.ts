// The stored chats as the shell shows them: the chat list (read a page at a time), the chat open in the
// view with its newest messages and its attachments, the persona list, and the storing of each turn.
// A load that finishes after a newer one was asked for drops its result (the counters `listLoad`,
// `threadLoad`).
import { useCallback, useEffect, useRef, useState } from 'react';
import { invokeCommand } from '../../native/native';
import * as store from '../store/chatStore';
import type { ChatThread, ThreadAttachment } from '../store/chatStore';
import type { TurnRecord } from '../adapter/chatModelAdapter';
import { flowError, keyringLocked, keyringMissing, LOCKED_KEYRING_TEXT } from './shellText';
import { FALLBACK_PRESET, type PromptPreset } from './statusView';

export const EMPTY_PAGE: store.MessagePage = { messages: [], older: null };

// A performance mark set as the chat list is asked for (read by the long-chats benchmark).
export const CHAT_LIST_MARK = 'stillwend:chat-list';

// Resolves once the next frame is drawn, or after 100 ms where no frame comes (a hidden window).
function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    if (typeof requestAnimationFrame !== 'function') return;
    requestAnimationFrame(() => setTimeout(() => {
      clearTimeout(timer);
      resolve();
    }, 0));
  });
}

export interface ChatThreadsOptions {
  setError: (text: string | null) => void;
  setAttachmentError: (text: string | null) => void;
  // Asks the store whether the history nears the space the disk can spare.
  checkStorage: () => void;
}

export function useChatThreads({ setError, setAttachmentError, checkStorage }: ChatThreadsOptions) {
  const [presets, setPresets] = useState<PromptPreset[]>([]);
  const [threads, setThreads] = useState<ChatThread[]>([]);
  // Where the chat list's next page starts (null once every chat is listed).
  const [threadsNext, setThreadsNextState] = useState<store.ThreadCursor | null>(null);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [messages, setMessages] = useState<store.MessagePage>(EMPTY_PAGE);
  const [attachments, setAttachments] = useState<ThreadAttachment[]>([]);
  const [loading, setLoading] = useState(true);
  // A locked keyring: Retry first asks it to unlock, with its own prompt (the wait holds no other command).
  const [lockedKeyring, setLockedKeyring] = useState(false);
  const [unlocking, setUnlocking] = useState(false);

  const listLoad = useRef(0);
  const threadLoad = useRef(0);
  const currentIdRef = useRef(currentId);
  currentIdRef.current = currentId;
  const threadsRef = useRef(threads);
  threadsRef.current = threads;
  const presetsRef = useRef(presets);
  presetsRef.current = presets;
  const threadsNextRef = useRef<store.ThreadCursor | null>(null);
  const setThreadsNext = useCallback((next: store.ThreadCursor | null) => {
    threadsNextRef.current = next;
    setThreadsNextState(next);
  }, []);
  const loadingMoreThreads = useRef(false);

  const loadChats = useCallback(async () => {
    const mine = ++listLoad.current;
    setLoading(true);
    setError(null);
    const presetsRead = invokeCommand<PromptPreset[]>('list_prompt_presets').then(
      (answer) => (Array.isArray(answer) && answer.length > 0 ? answer : [FALLBACK_PRESET]),
      () => [FALLBACK_PRESET], // the one-row list stands in
    );
    let list: PromptPreset[] = [FALLBACK_PRESET];
    try {
      // The list's first page is drawn as soon as it is read, before the first chat's messages are.
      performance.mark(CHAT_LIST_MARK);
      const [presetList, page] = await Promise.all([presetsRead, store.listThreadPage(null)]);
      list = presetList;
      const stored = page.threads.length > 0 ? page.threads : [await store.createThread(list[0]?.id ?? 'general-assistant')];
      if (mine !== listLoad.current) return;
      const first = stored[0];
      setPresets(list);
      setThreads(stored);
      setThreadsNext(page.next);
      setCurrentId(first.id);
      // The list is painted before the first chat's rows are built (their work would hold the frame).
      await afterNextPaint();
      const [msgs, atts] = await Promise.all([store.listMessagePage(first.id, null), store.listAttachments(first.id)]);
      if (mine !== listLoad.current) return;
      setMessages(msgs);
      setAttachments(atts);
      checkStorage();
    } catch (e) {
      list = await presetsRead;
      if (mine !== listLoad.current) return;
      setPresets(list);
      setThreads([]);
      setThreadsNext(null);
      setCurrentId(null);
      setLockedKeyring(keyringLocked(e));
      setError(e instanceof Error
        ? `Could not load local encrypted chats: ${e.message}`
        : (keyringMissing(e) ?? (keyringLocked(e) ? LOCKED_KEYRING_TEXT : 'Could not load local encrypted chats. Unlock OS Keychain or retry.')));
    }
    if (mine === listLoad.current) setLoading(false);
  }, [setThreadsNext, checkStorage, setError]);

  // The chats are read as the shell mounts; a read still running when it goes away is dropped.
  useEffect(() => {
    void loadChats();
    return () => {
      listLoad.current += 1;
    };
  }, [loadChats]);

  // The chat list's next page, asked for as its end scrolls near; a page read under a cursor that
  // was replaced meanwhile (the list read again) is dropped.
  const loadMoreThreads = useCallback(async () => {
    const cursor = threadsNextRef.current;
    if (!cursor || loadingMoreThreads.current) return;
    loadingMoreThreads.current = true;
    try {
      const page = await store.listThreadPage(cursor);
      if (threadsNextRef.current !== cursor) return;
      setThreadsNext(page.next);
      setThreads((list) => {
        const known = new Set(list.map((t) => t.id));
        return [...list, ...page.threads.filter((t) => !known.has(t.id))];
      });
    } catch {
      // the page stays unread; scrolling to the end again retries
    } finally {
      loadingMoreThreads.current = false;
    }
  }, [setThreadsNext]);

  // Retry after a failed load: a locked keyring is asked to unlock first.
  const reloadChats = useCallback(async () => {
    if (lockedKeyring) {
      setUnlocking(true);
      await invokeCommand('unlock_keychain').catch(() => false);
      setUnlocking(false);
    }
    await loadChats();
  }, [loadChats, lockedKeyring]);

  const loadThread = useCallback(async (id: string) => {
    const mine = ++threadLoad.current;
    setLoading(true);
    setAttachmentError(null);
    setError(null);
    setCurrentId(id);
    setMessages(EMPTY_PAGE);
    setAttachments([]);
    try {
      const [msgs, atts] = await Promise.all([store.listMessagePage(id, null), store.listAttachments(id)]);
      if (mine !== threadLoad.current) return;
      setMessages(msgs);
      setAttachments(atts);
    } catch (e) {
      if (mine === threadLoad.current) setError(flowError(e, 'Failed to load conversation.'));
    }
    if (mine === threadLoad.current) setLoading(false);
  }, [setAttachmentError, setError]);

  // A stored turn moves its thread to the top, titled after its first question as the store titles it:
  // the list is not read again for it.
  const touchThread = useCallback((threadId: string, userText: string | null) => {
    const now = Date.now();
    setThreads((list) => {
      const t = list.find((x) => x.id === threadId);
      if (!t) return list;
      const title = userText !== null && t.title === store.NEW_CHAT_TITLE ? store.titleFromQuestion(userText) : t.title;
      return [{ ...t, title, updatedAt: now }, ...list.filter((x) => x.id !== threadId)];
    });
  }, []);

  // A new question is stored as it is sent; its answer is written while it streams and when it ends.
  const onTurnStarted = useCallback(async (threadId: string, userText: string): Promise<TurnRecord | null> => {
    if (threadId.startsWith('ephemeral-')) return null;
    const turn = await store.beginTurn(threadId, userText);
    if (!turn) return null;
    touchThread(threadId, userText);
    checkStorage();
    return {
      progress: (answerText) => store.writeAnswer(turn, answerText, true),
      finish: async (answerText, stopped) => {
        await store.writeAnswer(turn, answerText, stopped);
        touchThread(threadId, null);
      },
    };
  }, [touchThread, checkStorage]);

  const onTurnPersisted = useCallback(async (threadId: string, userText: string, answerText: string, _n: number, reload: boolean,
    stopped: boolean) => {
    if (threadId.startsWith('ephemeral-')) return;
    await store.saveTurn(threadId, userText, store.answerContent(answerText, stopped), reload);
    touchThread(threadId, userText);
  }, [touchThread]);

  return {
    presets, presetsRef, threads, setThreads, threadsRef, threadsNext, threadsNextRef, setThreadsNext,
    currentId, setCurrentId, currentIdRef, messages, setMessages, attachments, setAttachments, loading, setLoading,
    listLoad, threadLoad, unlocking, loadChats, reloadChats, loadMoreThreads, loadThread, onTurnStarted, onTurnPersisted,
  };
}

export type ChatThreads = ReturnType<typeof useChatThreads>;
