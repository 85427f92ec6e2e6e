import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ChatShellProps } from './chatShellProps';
import { errorText, getAppVersion, invokeCommand, listenEvent } from '../../native/native';
import { readStorage, THEME_KEY, writeStorage } from '../../app/startup';
import * as store from '../store/chatStore';
import type { ChatThread, ThreadAttachment } from '../store/chatStore';
import { interruptRunningAnswers, type TurnRecord } from '../adapter/chatModelAdapter';
import { ThreadView } from '../thread/ThreadView';
import type { ThinkingLevel } from '../thread/ThinkingLevelControl';
import { useImageIntake } from '../intake/useImageIntake';
import { useDocumentIntake } from '../attachments/useDocumentIntake';
import { useUpdateNotices } from '../notices/useUpdateNotices';
import { ErrorBanner, ExportToast, PanicNotice, PrivateBanner, StorageWarning, UpdateBanner, type ExportToastState } from '../notices/Notices';
import { isPanicShortcut, PrivacyRibbon } from '../notices/PrivacyRibbon';
import { UpdateInstallDialog } from '../../update/UpdateInstallDialog';
import { PrivacyShieldDialog } from '../../privacy/PrivacyShieldDialog';
import { SparkApplianceDialog } from '../../spark/SparkApplianceDialog';
import { CertifiedModelsDialog } from '../../models/CertifiedModelsDialog';
import { VoiceProfileControl } from '../../voice/VoiceControls';
import type { HardwareProfile } from '../../boot/statusTypes';
import { DeleteEverythingDialog } from './DeleteEverythingDialog';
import { CloseWarningDialog } from './CloseWarningDialog';
import { exportAllChats, exportOneChat } from './exportActions';
import { Sidebar } from './Sidebar';
import { ChatHeader } from './ChatHeader';
import { FooterStrip } from './FooterStrip';
import {
  applianceActive as isApplianceActive, flowError, keyringLocked, keyringMissing, LOCKED_KEYRING_TEXT, modeOptions,
  modelLabel as labelOf, panicNotice as panicNoticeText, type Backend,
} from './shellText';
import { FALLBACK_PRESET, view, type GenerationMetrics, type PrivacyStatus, type PromptPreset, type SparkStatus } from './statusView';
import './shell.css';

type Theme = 'light' | 'dark';

function initialTheme(): Theme {
  const stored = readStorage(THEME_KEY);
  if (stored === 'light' || stored === 'dark') return stored;
  return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
}

function ephemeralThread(promptId: string): ChatThread {
  const now = Date.now();
  return { id: `ephemeral-${store.newRecordId()}`, title: 'Private Session (Not Saved)', promptId, createdAt: now, updatedAt: now };
}

const EXPORT_FLASH_MS = 2600;
const TOAST_MS = 9000;
const PANIC_NOTICE_MS = 4000;
const EMPTY_PAGE: store.MessagePage = { messages: [], older: null };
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

// A performance mark set as the chat list is asked for (read by the long-chats benchmark).
export const CHAT_LIST_MARK = 'stillwend:chat-list';

export function ChatShell({ status, switchMode, setStatus, loadStatus, openDisclaimer, deleteEverything }: ChatShellProps) {
  const st = view(status);
  const [presets, setPresets] = useState<PromptPreset[]>([]);
  const [threads, setThreads] = useState<ChatThread[]>([]);
  // Where the chat list's next page starts (null once every chat is listed), and the count of all
  // chats read when the delete-everything dialog opens.
  const [threadsNext, setThreadsNextState] = useState<store.ThreadCursor | null>(null);
  const [threadTotal, setThreadTotal] = useState<number | null>(null);
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [messages, setMessages] = useState<store.MessagePage>(EMPTY_PAGE);
  const [attachments, setAttachments] = useState<ThreadAttachment[]>([]);
  const [loading, setLoading] = useState(true);
  const [streaming, setStreaming] = useState(false);
  const [thinking, setThinking] = useState(false);
  const [voiceBusy, setVoiceBusy] = useState(false);
  const [switching, setSwitching] = useState(false);
  const [errorTextState, setError] = useState<string | null>(null);
  // The shell's warning that the history nears the space the disk can spare, asked after the list is
  // read and after each stored question; a dismissed one comes back with the next question.
  const [storageWarning, setStorageWarning] = useState<string | null>(null);
  const checkStorage = useCallback(() => {
    void store.chatStorageWarning().then(setStorageWarning, () => undefined);
  }, []);
  const [thinkingLevel, setThinkingLevel] = useState<ThinkingLevel>('medium');
  const [metrics, setMetrics] = useState<GenerationMetrics | null>(null);
  const [backend, setBackend] = useState<Backend>(null);
  const [voiceStatus, setVoiceStatus] = useState<unknown>(st.voice ?? null);
  const [privacy, setPrivacy] = useState<PrivacyStatus | null>(null);
  const [spark, setSpark] = useState<SparkStatus | null>(null);
  const [appVersion, setAppVersion] = useState(''); // the shell's answer; no version of the page's own
  const [attachmentError, setAttachmentError] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [visionBusy, setVisionBusy] = useState(false);
  const [visionProgress, setVisionProgress] = useState<string | null>(null);
  const [privateThread, setPrivateThread] = useState<ChatThread | null>(null);
  const [privateAttachments, setPrivateAttachments] = useState<ThreadAttachment[]>([]);
  const [wiping, setWiping] = useState(false);
  const [switchBusy, setSwitchBusy] = useState(false);
  const [panicNotice, setPanicNotice] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [exportFlash, setExportFlash] = useState(false);
  const [exportAllFlash, setExportAllFlash] = useState(false);
  const [toast, setToast] = useState<ExportToastState | null>(null);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const [sparkOpen, setSparkOpen] = useState(false);
  const [modelsOpen, setModelsOpen] = useState(false);
  const [theme, setTheme] = useState<Theme>(initialTheme);

  // Counters: a load or intake step that finishes under an older value drops its result.
  const listLoad = useRef(0);
  const threadLoad = useRef(0);
  const threadChange = useRef(0);
  const creatingRef = useRef(false);
  const deletingRef = useRef(false);
  const exportingRef = useRef(false);
  const wipingRef = useRef(false);
  const switchBusyRef = useRef(false);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const setTimer = useCallback((name: string, ms: number, fn: () => void) => {
    const old = timers.current.get(name);
    if (old) clearTimeout(old);
    timers.current.set(name, setTimeout(() => {
      timers.current.delete(name);
      fn();
    }, ms));
  }, []);

  const privateActive = privateThread !== null;
  const privateRef = useRef(privateActive);
  privateRef.current = privateActive;
  const currentIdRef = useRef(currentId);
  currentIdRef.current = currentId;
  const threadsRef = useRef(threads);
  threadsRef.current = threads;
  const threadsNextRef = useRef<store.ThreadCursor | null>(null);
  const setThreadsNext = useCallback((next: store.ThreadCursor | null) => {
    threadsNextRef.current = next;
    setThreadsNextState(next);
  }, []);
  const loadingMoreThreads = useRef(false);
  const storedCurrent = threads.find((t) => t.id === currentId) ?? null;
  const currentThread = privateThread ?? storedCurrent;
  const currentAttachments = privateActive ? privateAttachments : attachments;
  const docs = useDocumentIntake({
    threadChange, setIntakeError: setAttachmentError,
    current: () => ({ thread: currentThread, privateSession: privateActive, attachments: currentAttachments, streaming }),
    updateAttachments: (u) => (privateActive ? setPrivateAttachments : setAttachments)(u),
  });
  const { attachmentBusy } = docs;
  const currentPersonaId = currentThread?.promptId ?? presets[0]?.id ?? 'general-assistant';
  const activePreset = presets.find((p) => p.id === currentPersonaId) ?? presets[0] ?? null;
  const controlsLocked = streaming || switching || voiceBusy || visionBusy || attachmentBusy || loading || deleting || creating;
  const airGap = privacy?.airGapEnabled === true;
  const applianceActive = isApplianceActive(spark, privacy);
  const label = labelOf(st, spark, applianceActive, backend);
  const macos = st.hardware?.os === 'macos';

  // Live references the adapter reads when a request starts.
  const promptIdRef = useRef(currentPersonaId);
  promptIdRef.current = currentPersonaId;
  const thinkingLevelRef = useRef<ThinkingLevel>(thinkingLevel);
  thinkingLevelRef.current = thinkingLevel;
  const attachmentsRef = useRef<ThreadAttachment[]>(currentAttachments);
  attachmentsRef.current = currentAttachments;
  const presetsRef = useRef(presets);
  presetsRef.current = presets;
  const privacyRef = useRef(privacy);
  privacyRef.current = privacy;

  const images = useImageIntake({
    threadChange,
    setIntakeError: setAttachmentError,
    // A running extraction does not block: documents wait for their turn in the intake.
    blocked: () => currentThread === null || (loading && !privateActive) || streaming || switching || visionBusy,
    documents: docs.documents,
  });
  const { clearPendingImages } = images;

  // The adapter reports thinking and backend on every streamed event: only changes reach the state,
  // so a token never re-renders the whole screen.
  const thinkingNow = useRef(false);
  thinkingNow.current = thinking;
  const backendNow = useRef<Backend>(null);
  backendNow.current = backend;
  const onThinkingChange = useCallback((on: boolean) => {
    if (thinkingNow.current === on) return;
    thinkingNow.current = on;
    setThinking(on);
  }, []);
  const onBackendUsed = useCallback((b: Backend) => {
    if (backendNow.current === b) return;
    backendNow.current = b;
    setBackend(b);
  }, []);

  const clearRun = useCallback(() => {
    setMetrics(null);
    setBackend(null);
  }, []);

  // ---- loading the chats ----
  // A locked keyring: Retry first asks it to unlock, with its own prompt (the wait holds no other command).
  const [lockedKeyring, setLockedKeyring] = useState(false);
  const [unlocking, setUnlocking] = useState(false);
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
  }, [setThreadsNext, checkStorage]);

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

  const refreshPrivacy = useCallback(async () => {
    try {
      return await invokeCommand<PrivacyStatus>('get_privacy_status');
    } catch {
      return null;
    }
  }, []);

  const retryChats = useCallback(async () => {
    if (lockedKeyring) {
      setUnlocking(true);
      await invokeCommand('unlock_keychain').catch(() => false);
      setUnlocking(false);
    }
    await loadChats();
    // The storage card follows: a keyring unlocked meanwhile now seals the chats.
    const p = await refreshPrivacy();
    if (p) setPrivacy(p);
  }, [loadChats, lockedKeyring, refreshPrivacy]);

  // ---- mount and unmount ----
  useEffect(() => {
    void loadChats();
    void invokeCommand<SparkStatus>('get_spark_status').then(setSpark, () => undefined);
    void getAppVersion().then(setAppVersion);
    const onKey = (e: KeyboardEvent) => {
      if (!isPanicShortcut(e)) return;
      e.preventDefault();
      void panicRef.current().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    const allTimers = timers.current;
    return () => {
      window.removeEventListener('keydown', onKey);
      listLoad.current += 1;
      allTimers.forEach(clearTimeout);
      allTimers.clear();
      clearPendingImages();
    };
  }, [loadChats, clearPendingImages]);

  // The privacy status follows the engine and voice state.
  const privacyKey = `${st.modelMode}|${st.sidecar?.modelName}|${st.sidecar?.running}|${st.voice?.ready}`;
  useEffect(() => {
    let current = true;
    void refreshPrivacy().then((p) => {
      if (current && p) setPrivacy(p);
    });
    return () => {
      current = false;
    };
  }, [privacyKey, refreshPrivacy]);

  useEffect(() => setVoiceStatus(st.voice ?? null), [st.voice]);

  // ---- threads ----
  const leavePrivate = useCallback(() => {
    setPrivateThread(null);
    setPrivateAttachments([]);
  }, []);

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
  }, []);

  const selectThread = useCallback((id: string) => {
    threadChange.current += 1;
    clearPendingImages();
    clearRun();
    const wasPrivate = privateThread !== null;
    leavePrivate();
    if (id === currentId && !wasPrivate) return;
    void loadThread(id);
  }, [clearPendingImages, clearRun, currentId, leavePrivate, loadThread, privateThread]);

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
  }, [clearPendingImages, clearRun, currentPersonaId, leavePrivate]);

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
  }, [clearPendingImages, clearRun, currentId, loadThread, privateActive, setThreadsNext]);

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
  }, [privateThread, storedCurrent]);

  const changeMode = useCallback(async (mode: 'quality' | 'fast') => {
    if (mode === st.modelMode || switching || streaming || voiceBusy) return;
    setError(null);
    setSwitching(true);
    try {
      await switchMode(mode);
      clearRun();
    } catch (e) {
      setError(errorText(e));
      void loadStatus().catch(() => undefined);
    } finally {
      setSwitching(false);
    }
  }, [clearRun, loadStatus, st.modelMode, streaming, switchMode, switching, voiceBusy]);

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

  // ---- private session and panic wipe ----
  const togglePrivate = useCallback(() => {
    if (streaming || switching || voiceBusy || visionBusy || attachmentBusy) return;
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
  }, [attachmentBusy, clearPendingImages, clearRun, currentPersonaId, leavePrivate, loadThread, privateThread, storedCurrent,
    streaming, switching, visionBusy, voiceBusy]);

  const panicWipe = useCallback(async () => {
    if (wipingRef.current || switchBusyRef.current) return;
    const privateOpen = privateRef.current;
    wipingRef.current = true;
    setWiping(true);
    threadChange.current += 1;
    clearPendingImages();
    setAttachmentError(null);
    setError(null);
    clearRun();
    setPrivateThread((t) => (t ? { ...ephemeralThread(t.promptId) } : t));
    setPrivateAttachments([]);
    let failure: unknown = null;
    // A running answer is ended first, so the native cancel that follows does not read as its end. The
    // wipe does not wait for its stored answer to be written: that write waits in the store's queue
    // (behind a VACUUM or a keyring prompt) and follows on its own.
    const written = interruptRunningAnswers().catch(() => 0);
    try {
      await invokeCommand('panic_wipe_runtime');
    } catch (e) {
      failure = e;
    }
    // Either way the screens show the engine as it now is, and a stored thread what is stored, once
    // the answer's write has followed.
    const [, p] = await Promise.all([loadStatus().catch(() => undefined), refreshPrivacy()]);
    if (p) setPrivacy(p);
    const change = threadChange.current;
    void written.then(() => {
      if (threadChange.current === change && !privateRef.current && currentIdRef.current) void loadThread(currentIdRef.current);
    });
    wipingRef.current = false;
    setWiping(false);
    if (failure !== null) {
      setError(errorText(failure));
      throw failure;
    }
    setPanicNotice(panicNoticeText(privateOpen));
    setTimer('panic', PANIC_NOTICE_MS, () => setPanicNotice(null));
  }, [clearPendingImages, clearRun, loadStatus, loadThread, refreshPrivacy, setTimer]);
  const panicRef = useRef(panicWipe);
  panicRef.current = panicWipe;
  // From the ribbon, the banner and the shortcut: a failure is shown in the error banner.
  const panicFromShell = useCallback(() => void panicRef.current().catch(() => undefined), []);

  const setPrivacySwitch = useCallback(async (cmd: 'set_air_gap_mode' | 'set_screen_shield', enabled: boolean) => {
    if (wipingRef.current || switchBusyRef.current) return;
    switchBusyRef.current = true;
    setSwitchBusy(true);
    setError(null);
    try {
      // A running answer is ended (its stored answer written when the store gets to it); the switch
      // does not wait for that write.
      if (cmd === 'set_air_gap_mode' && enabled) void interruptRunningAnswers().catch(() => 0);
      const p = await invokeCommand<PrivacyStatus>(cmd, { enabled });
      setPrivacy(p);
      if (cmd === 'set_air_gap_mode') clearRun();
    } catch (e) {
      setError(errorText(e));
    } finally {
      switchBusyRef.current = false;
      setSwitchBusy(false);
    }
  }, [clearRun]);

  // ---- updates ----
  const updates = useUpdateNotices(appVersion, () => privacyRef.current?.airGapEnabled === true);

  // ---- vision ----
  const visionBusyRef = useRef(false);
  visionBusyRef.current = visionBusy;
  const enableVision = useCallback(async () => {
    if (visionBusyRef.current || streaming) return;
    setVisionBusy(true);
    setAttachmentError(null);
    setVisionProgress('Preparing SHA-256 verified offline vision projector...');
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await listenEvent<{ phase?: string; displayName?: string; percent?: number }>('model-download-progress', (ev) => {
        const d = ev.payload ?? {};
        if (d.phase === 'downloading') setVisionProgress(`Downloading ${d.displayName ?? ''} (${Math.round(d.percent ?? 0)}%)...`);
        else if (d.phase === 'verifying') setVisionProgress('Verifying vision projector SHA-256...');
        else if (d.phase === 'complete') setVisionProgress('Loading offline vision projector...');
        else if (d.phase === 'error' || d.phase === 'cancelled') setVisionProgress(null);
      }).catch(() => null);
      const next = await invokeCommand<typeof status>('download_vision_projector');
      setStatus(next);
      setVisionProgress(null);
    } catch (e) {
      setVisionProgress(null);
      setAttachmentError(errorText(e));
      void loadStatus().catch(() => undefined);
    } finally {
      unlisten?.();
      setVisionBusy(false);
    }
  }, [loadStatus, setStatus, streaming]);

  // ---- export ----
  const flash = useCallback((which: 'one' | 'all') => {
    if (which === 'one') {
      setExportFlash(true);
      setTimer('flash-one', EXPORT_FLASH_MS, () => setExportFlash(false));
    } else {
      setExportAllFlash(true);
      setTimer('flash-all', EXPORT_FLASH_MS, () => setExportAllFlash(false));
    }
  }, [setTimer]);

  const showToast = useCallback((t: ExportToastState) => {
    setToast(t);
    setTimer('toast', TOAST_MS, () => setToast(null));
  }, [setTimer]);

  const exportCurrent = useCallback(async () => {
    if (!storedCurrent || privateActive || exportingRef.current) return;
    exportingRef.current = true;
    setExporting(true);
    try {
      const path = await exportOneChat(storedCurrent, presets);
      if (path !== null) {
        flash('one');
        showToast({ title: 'Chat Exported Successfully', detail: path, path, error: false });
      }
    } catch (e) {
      showToast({ title: 'Export Failed', detail: flowError(e, 'Failed to export chat.'), path: null, error: true });
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  }, [flash, presets, privateActive, showToast, storedCurrent]);

  const runExportAll = useCallback(async () => {
    if (threads.length === 0 || exportingRef.current) return null;
    exportingRef.current = true;
    setExporting(true);
    try {
      return await exportAllChats(presets);
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  }, [presets, threads]);

  const exportAll = useCallback(async () => {
    if (threads.length === 0 || exportingRef.current) return;
    try {
      const r = await runExportAll();
      if (r) {
        flash('all');
        showToast({ title: `Exported All ${r.threads} Chats (${r.messages} Messages)`, detail: r.path, path: r.path, error: false });
      }
    } catch (e) {
      showToast({ title: 'Export Failed', detail: flowError(e, 'Failed to export all chats.'), path: null, error: true });
    }
  }, [flash, runExportAll, showToast, threads.length]);

  const reveal = useCallback((filePath: string) => {
    void invokeCommand('reveal_exported_file', { filePath }).catch(() => undefined);
  }, []);

  // ---- theme ----
  const toggleTheme = useCallback(() => {
    setTheme((t) => {
      const next: Theme = t === 'dark' ? 'light' : 'dark';
      document.documentElement.setAttribute('data-theme', next);
      writeStorage(THEME_KEY, next);
      return next;
    });
  }, []);

  // ---- drop zone ----
  const dropAllowed = !streaming && !switching && !visionBusy;
  const bodyProps = {
    onDragOver: (e: React.DragEvent) => {
      if (!dropAllowed) return;
      e.preventDefault();
      e.stopPropagation();
      setDragOver(true);
    },
    onDragLeave: (e: React.DragEvent) => {
      if (e.currentTarget.contains(e.relatedTarget as Node | null)) return;
      setDragOver(false);
    },
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      e.stopPropagation();
      setDragOver(false);
      if (dropAllowed) void images.onUploadFiles(Array.from(e.dataTransfer?.files ?? []));
    },
  };

  const visionSizeBytes = st.modelPlan?.visionMmproj?.expectedSizeBytes;
  const threadViewKey = currentThread?.id ?? 'none';
  const initialMessages = useMemo(() => (privateActive ? [] : messages.messages), [messages, privateActive]);
  const olderCursor = privateActive ? null : messages.older;
  const loadOlderMessages = useCallback((cursor: store.MessageCursor) => store.listMessagePage(threadViewKey, cursor, store.OLDER_PAGE_SIZE), [threadViewKey]);

  let body;
  if (loading && !privateActive) {
    body = <div className="chat-body-status">Loading conversation...</div>;
  } else if (currentThread) {
    body = (
      <ThreadView key={threadViewKey} thread={currentThread} initialMessages={initialMessages}
        olderCursor={olderCursor} loadOlderMessages={loadOlderMessages}
        attachments={currentAttachments} pendingImages={images.pendingImages} activePreset={activePreset}
        modeCaptions={`${modeOptions(st).fastCaption} / Quality`}
        promptIdRef={promptIdRef} thinkingLevelRef={thinkingLevelRef} attachmentsRef={attachmentsRef}
        getPendingImages={images.getPendingImages} onClearPendingImages={clearPendingImages}
        isStreaming={streaming} isThinking={thinking} switchingMode={switching || creating}
        attachmentBusy={attachmentBusy} attachmentError={attachmentError}
        visionSupported={st.modelReadiness?.visionSupported === true} visionReady={st.sidecar?.visionReady === true}
        visionSizeMb={visionSizeBytes ? Math.round(visionSizeBytes / 1_048_576) : null}
        visionBusy={visionBusy} visionProgress={visionProgress} airGapEnabled={airGap} sparkActive={applianceActive}
        voiceStatus={voiceStatus}
        onStreamingChange={setStreaming} onThinkingChange={onThinkingChange} onMetrics={setMetrics} onBackendUsed={onBackendUsed}
        onTurnStarted={onTurnStarted} onTurnPersisted={onTurnPersisted} onVoiceBusyChange={setVoiceBusy}
        onVoiceReadyChange={(v) => { setVoiceStatus(v); void loadStatus().catch(() => undefined); }}
        onUploadFiles={(f) => void images.onUploadFiles(f)} onAddImageFiles={images.onAddImageFiles}
        onAttachPastedText={docs.onAttachPastedText} onRemoveAttachment={(id) => void docs.onRemoveAttachment(id)}
        onRemovePendingImage={images.onRemovePendingImage} onEnableVision={() => void enableVision()}
        onClearAttachmentError={() => setAttachmentError(null)} />
    );
  } else {
    body = (
      <div className="chat-body-status">
        <p>Unable to load local encrypted chats.</p>
        <button type="button" disabled={unlocking} onClick={() => void retryChats()}>
          {unlocking ? 'Waiting for the Keyring to Unlock...' : 'Retry Loading Chats'}
        </button>
        <button type="button" onClick={togglePrivate}>Use Private Session</button>
      </div>
    );
  }

  return (
    <div className="chat-shell">
      <Sidebar threads={threads} moreThreads={threadsNext !== null} onMoreThreads={() => void loadMoreThreads()} presets={presets} currentId={privateActive ? null : currentId} locked={controlsLocked}
        privateActive={privateActive} exporting={exporting} exportAllFlash={exportAllFlash} appVersion={appVersion}
        shieldOn={privacy?.screenShieldEnabled === true} airGapOn={airGap}
        checking={updates.checking} updateDialogOpen={updates.dialogOpen} updateNote={updates.note}
        onNewChat={() => void newChat()} onTogglePrivate={togglePrivate} onExportAll={() => void exportAll()}
        onSelect={selectThread} onDelete={(id) => void deleteChat(id)} onOpenPrivacy={() => setPrivacyOpen(true)}
        onOpenDelete={() => {
          setDeleteOpen(true);
          setThreadTotal(null);
          void store.countThreads().then(setThreadTotal, () => undefined);
        }} onCheckUpdates={() => void updates.checkNow()}
        onOpenDisclaimer={openDisclaimer} />
      <main className="chat-main">
        <ChatHeader status={st} presets={presets} personaId={currentPersonaId} activePreset={activePreset}
          locked={controlsLocked} theme={theme} onToggleTheme={toggleTheme} spark={spark} applianceActive={applianceActive}
          onOpenModels={() => setModelsOpen(true)} onOpenSpark={() => setSparkOpen(true)} exportDisabled={privateActive || !storedCurrent || loading || controlsLocked || exporting}
          privateActive={privateActive} exportFlash={exportFlash} onExport={() => void exportCurrent()}
          pill={{ switching, thinking, streaming, backend, applianceActive, metrics, label }}
          onPersona={(id) => void changePersona(id)} onMode={(m) => void changeMode(m)}
          thinkingLevel={thinkingLevel} onThinkingLevel={setThinkingLevel}
          voice={<VoiceProfileControl status={voiceStatus} disabled={controlsLocked} onError={setError}
            onChanged={(v) => { setVoiceStatus(v); void loadStatus().catch(() => undefined); }} />} />
        <PrivacyRibbon privateActive={privateActive} airGap={airGap} shield={privacy?.screenShieldEnabled === true}
          controlsLocked={controlsLocked} switchBusy={switchBusy} wiping={wiping} macos={macos}
          onTogglePrivate={togglePrivate} onToggleAirGap={() => void setPrivacySwitch('set_air_gap_mode', !airGap)}
          onToggleShield={() => void setPrivacySwitch('set_screen_shield', privacy?.screenShieldEnabled !== true)}
          onPanic={panicFromShell} />
        <div className="notices">
          {toast && <ExportToast toast={toast} revealLabel={macos ? 'Show in Finder' : 'Show in Folder'} onReveal={reveal}
            onDismiss={() => setToast(null)} />}
          {updates.known && <UpdateBanner update={updates.known} onOpen={updates.openDialog} onDismiss={updates.dismissBanner} />}
          {privateActive && <PrivateBanner locked={controlsLocked} wiping={wiping} onPanic={panicFromShell} onExit={togglePrivate} />}
          {panicNotice && <PanicNotice text={panicNotice} />}
          {storageWarning && <StorageWarning text={storageWarning} onDismiss={() => setStorageWarning(null)} />}
          {errorTextState && <ErrorBanner text={errorTextState} />}
        </div>
        <section className={`chat-body${dragOver ? ' chat-body-dragover' : ''}${privacy?.screenShieldEnabled ? ' shielded' : ''}`}
          {...bodyProps}>
          {body}
          {dragOver && <div className="drop-hint">Drop PDF, DOCX, TXT, MD, CSV, or PNG/JPG/WebP/GIF/BMP files to attach</div>}
        </section>
        <FooterStrip privacy={privacy} privateSession={privateActive} applianceActive={applianceActive}
          verifiedSha256={st.sidecar?.verifiedSha256 === true} onOpenPrivacy={() => setPrivacyOpen(true)} />
      </main>
      <CloseWarningDialog streaming={streaming} privateSession={privateActive} />
      <DeleteEverythingDialog open={deleteOpen} threadCount={threadTotal ?? threads.length} exporting={exporting}
        onBackup={async () => (await runExportAll())?.path ?? null} onDeleteEverything={deleteEverything}
        onClose={() => setDeleteOpen(false)} />
      {updates.known && (
        <UpdateInstallDialog open={updates.dialogOpen} version={updates.known.version} notes={updates.known.body}
          onClose={updates.closeDialog} onUpToDate={updates.onUpToDate} onInstallFailed={loadStatus} />
      )}
      <PrivacyShieldDialog open={privacyOpen} ephemeralActive={privateActive} controlsLocked={controlsLocked}
        onClose={() => setPrivacyOpen(false)} onToggleEphemeral={togglePrivate} onPanicWipe={panicWipe}
        onPrivacyChanged={(p: PrivacyStatus) => {
          if ((p.airGapEnabled === true) !== airGap) clearRun();
          setPrivacy(p);
        }} />
      <SparkApplianceDialog open={sparkOpen} airGapEnabled={airGap} onClose={() => setSparkOpen(false)}
        onSparkStatusChanged={(s) => { setSpark(s); clearRun(); }} />
      <CertifiedModelsDialog open={modelsOpen} hardware={status.hardware as HardwareProfile} controlsLocked={controlsLocked}
        onClose={() => setModelsOpen(false)}
        onModelActivated={(next: typeof status) => { setStatus(next); clearRun(); }}
        onModelLoadFailed={loadStatus} />
    </div>
  );
}
