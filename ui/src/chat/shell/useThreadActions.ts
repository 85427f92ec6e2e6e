// What the user does to the chats: open one, start a new one, delete one, change its persona, and
// turn the private session on or off. Each change of the shown thread moves `threadChange` (intake
// steps still running drop their result), drops the pending images and clears the last run's figures.
import { useCallback, useRef, useState, type MutableRefObject } from 'react';
import * as store from '../store/chatStore';
import type { ChatThread } from '../store/chatStore';
import { EMPTY_PAGE, type ChatThreads } from './useChatThreads';
import { ephemeralThread, type PrivateSession } from './usePrivateSession';
import { flowError } from './shellText';

// What a change of the shown thread touches, here and in the privacy controls (the panic wipe).
export interface ThreadChangeOptions {
  session: PrivateSession;
  threadChange: MutableRefObject<number>;
  clearPendingImages: () => void;
  clearRun: () => void;
  setError: (text: string | null) => void;
  setAttachmentError: (text: string | null) => void;
}

export interface ThreadActionsOptions extends ThreadChangeOptions {
  chats: ChatThreads;
  storedCurrent: ChatThread | null;
  currentPersonaId: string;
  // Something runs that a change of thread must wait for (an answer, a model switch, dictation,
  // vision set-up, a document being read).
  busy: boolean;
}

export function useThreadActions(o: ThreadActionsOptions) {
  const { chats, session, storedCurrent, currentPersonaId, threadChange, clearPendingImages, clearRun, setError, setAttachmentError, busy } = o;
  const { currentId, loadThread, listLoad, threadLoad, setThreads, setCurrentId, setMessages, setAttachments, setLoading, setThreadsNext,
    threadsRef, threadsNextRef, presetsRef } = chats;
  const { privateThread, setPrivateThread, setPrivateAttachments, privateActive, leavePrivate } = session;
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const creatingRef = useRef(false);
  const deletingRef = useRef(false);
  const promptIdRef = useRef(currentPersonaId);
  promptIdRef.current = currentPersonaId;

  const selectThread = useCallback((id: string) => {
    threadChange.current += 1;
    clearPendingImages();
    clearRun();
    const wasPrivate = privateThread !== null;
    leavePrivate();
    if (id === currentId && !wasPrivate) return;
    void loadThread(id);
  }, [clearPendingImages, clearRun, currentId, leavePrivate, loadThread, privateThread, threadChange]);

  const newChat = useCallback(async () => {
    if (creatingRef.current) return;
    creatingRef.current = true;
    setCreating(true);
    try {
      const thread = await store.createThread(currentPersonaId);
      listLoad.current += 1;
      threadLoad.current += 1;
      threadChange.current += 1;
      setLoading(false);
      clearPendingImages();
      clearRun();
      leavePrivate();
      setThreads((list) => [thread, ...list.filter((t) => t.id !== thread.id)]);
      setCurrentId(thread.id);
      setMessages(EMPTY_PAGE);
      setAttachments([]);
    } catch (e) {
      setError(flowError(e, 'Could not create a new chat.'));
    } finally {
      creatingRef.current = false;
      setCreating(false);
    }
  }, [clearPendingImages, clearRun, currentPersonaId, leavePrivate, listLoad, threadLoad, threadChange, setLoading, setThreads,
    setCurrentId, setMessages, setAttachments, setError]);

  const deleteChat = useCallback(async (id: string) => {
    if (deletingRef.current) return;
    deletingRef.current = true;
    setDeleting(true);
    const wasCurrent = id === currentId;
    if (!privateActive && wasCurrent) {
      threadLoad.current += 1;
      threadChange.current += 1;
      clearPendingImages();
      clearRun();
    }
    // The row goes at once; the list is read again only when the deletion failed, or when it took the
    // last listed row while more chats are stored.
    let list = threadsRef.current.filter((t) => t.id !== id);
    setThreads(list);
    try {
      await store.deleteThread(id);
      if (list.length === 0 && threadsNextRef.current) {
        const page = await store.listThreadPage(null);
        setThreadsNext(page.next);
        list = page.threads;
      }
      if (list.length === 0) {
        listLoad.current += 1;
        threadLoad.current += 1;
        const fresh = await store.createThread(presetsRef.current[0]?.id ?? 'general-assistant');
        setThreads([fresh]);
        setCurrentId(fresh.id);
        setMessages(EMPTY_PAGE);
        setAttachments([]);
        setLoading(false);
      } else {
        setThreads(list);
        if (wasCurrent) {
          if (privateActive) {
            const mine = ++threadLoad.current;
            setCurrentId(list[0].id);
            void Promise.all([store.listMessagePage(list[0].id, null), store.listAttachments(list[0].id)]).then(([m, a]) => {
              if (mine !== threadLoad.current) return;
              setMessages(m);
              setAttachments(a);
            }, () => undefined);
          } else {
            void loadThread(list[0].id);
          }
        }
      }
    } catch (e) {
      setError(flowError(e, 'Could not delete chat.'));
      void store.listThreadPage(null).then((page) => {
        setThreads(page.threads);
        setThreadsNext(page.next);
      }, () => undefined);
    } finally {
      deletingRef.current = false;
      setDeleting(false);
    }
  }, [clearPendingImages, clearRun, currentId, loadThread, privateActive, setThreadsNext, listLoad, threadLoad, threadChange, threadsRef,
    threadsNextRef, presetsRef, setThreads, setCurrentId, setMessages, setAttachments, setLoading, setError]);

  const changePersona = useCallback(async (promptId: string) => {
    promptIdRef.current = promptId;
    if (privateThread) {
      setPrivateThread({ ...privateThread, promptId, updatedAt: Date.now() });
      return;
    }
    if (!storedCurrent) return;
    try {
      await store.setThreadPersona(storedCurrent.id, promptId);
      const now = Date.now();
      setThreads((list) => list.map((t) => (t.id === storedCurrent.id ? { ...t, promptId, updatedAt: now } : t)));
    } catch (e) {
      setError(flowError(e, 'Could not switch Agent Mode.'));
    }
  }, [privateThread, storedCurrent, setPrivateThread, setThreads, setError]);

  const togglePrivate = useCallback(() => {
    if (busy) return;
    threadChange.current += 1;
    clearPendingImages();
    setAttachmentError(null);
    setError(null);
    clearRun();
    if (privateThread) {
      if (storedCurrent) {
        leavePrivate();
        void loadThread(storedCurrent.id);
      } else {
        leavePrivate();
      }
      return;
    }
    setPrivateThread(ephemeralThread(currentPersonaId));
    setPrivateAttachments([]);
  }, [busy, clearPendingImages, clearRun, currentPersonaId, leavePrivate, loadThread, privateThread, storedCurrent, threadChange,
    setAttachmentError, setError, setPrivateThread, setPrivateAttachments]);

  return { creating, deleting, promptIdRef, selectThread, newChat, deleteChat, changePersona, togglePrivate };
}
