import { lazy, startTransition, Suspense, useCallback, useEffect, useState } from 'react';
import { errorText, invokeCommand, takeStartStatus } from '../native/native';
import { DISCLAIMER_KEY, readStorage, removeStorage, writeStorage } from './startup';
import { DisclaimerSplash } from './DisclaimerSplash';
import type { AppStatus } from './types';
import { BootScreen } from '../boot/BootScreen';
// The chat screen's stylesheets stay in the page's one stylesheet, in the order they always had, so
// nothing on any screen is styled differently while the chat chunk is still on its way.
import '../chat/intake/intake.css';
import '../voice/voice.css';
import '../chat/thread/thread.css';
import '../chat/attachments/attachments.css';
import '../chat/notices/notices.css';
import '../spark/spark.css';
import '../models/models.css';
import '../chat/shell/shell.css';
import { interruptRunningAnswers } from '../chat/adapter/activeRuns';

// The chat store is fetched at its first call, not with the first screen.
const chatStore = () => import('../chat/store/chatStore');

// The chat screen and what only it uses (the thread runtime, Markdown) are a chunk of their own: the
// boot screen is drawn without parsing them, and they are fetched right after its first frame, before
// anyone can open the chat.
const loadChatShell = () => import('../chat/shell/ChatShell');
const ChatShell = lazy(() => loadChatShell().then((m) => ({ default: m.ChatShell })));

// Stand-in until the chat shell lands.
function disclaimerFromStorage(): boolean {
  return readStorage(DISCLAIMER_KEY) === 'accepted';
}

export function App() {
  // The status the shell started the page with, when it gave one: the first frame is then the screen
  // it selects (the status is asked for again right after, as on every start).
  const [status, setStatusState] = useState<AppStatus | null>(() => takeStartStatus<AppStatus>());
  const [statusError, setStatusError] = useState<string | null>(null);
  const [entered, setEntered] = useState(false);
  const [disclaimerAccepted, setDisclaimerAccepted] = useState(disclaimerFromStorage);
  const [disclaimerOpen, setDisclaimerOpen] = useState(false);

  const loadStatus = useCallback(async () => {
    try {
      const next = await invokeCommand<AppStatus>('get_app_status');
      setStatusState(next);
      setStatusError(null);
    } catch (e) {
      setStatusError(errorText(e));
    }
  }, []);

  const switchMode = useCallback(async (mode: 'quality' | 'fast') => {
    setStatusState(await invokeCommand<AppStatus>('switch_model_mode', { mode }));
  }, []);

  const setStatus = useCallback((snapshot: AppStatus) => setStatusState(snapshot), []);

  const acceptDisclaimer = useCallback(() => {
    writeStorage(DISCLAIMER_KEY, 'accepted');
    setDisclaimerAccepted(true);
    setDisclaimerOpen(false);
  }, []);

  const openDisclaimer = useCallback(() => setDisclaimerOpen(true), []);
  // A transition: the boot screen stays up until the chat screen's chunk is there (it almost always is).
  const enterChat = useCallback(() => startTransition(() => setEntered(true)), []);

  const deleteEverything = useCallback(async () => {
    // A running answer ends here first and writes nothing more.
    await interruptRunningAnswers({ discard: true });
    // The chats go first, while their key still exists: a failed wipe stops here and is shown, and
    // no key is removed from under sealed rows it left behind.
    await (await chatStore()).wipeChatStore();
    await invokeCommand('delete_all_local_data');
    removeStorage(DISCLAIMER_KEY);
    setDisclaimerAccepted(false);
    await loadStatus();
    setEntered(false);
  }, [loadStatus]);

  useEffect(() => {
    void loadStatus();
    void chatStore().then((store) => store.sealLegacyRows()).catch(() => undefined);
  }, [loadStatus]);

  // Once the first screen with the status is drawn, the chat screen's chunk is fetched and parsed.
  const statusShown = status !== null;
  useEffect(() => {
    if (!statusShown) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => void loadChatShell().catch(() => undefined), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [statusShown]);

  let screen;
  if (statusError !== null) {
    screen = (
      <div className="setup-shell">
        <div className="setup-card">
          <h1>Unable to connect to local backend</h1>
          <p className="subtitle">
            Stillwend must run inside its desktop shell, where the native side probes this machine's hardware and runs
            local inference.
          </p>
          <div className="alert" role="alert">{statusError}</div>
          <button type="button" className="cta" onClick={() => void loadStatus()}>Retry</button>
        </div>
      </div>
    );
  } else if (status === null) {
    screen = (
      <div className="setup-shell">
        <div className="setup-card loading-card">
          <span className="spinner" aria-hidden="true" />
          <p>Probing local hardware…</p>
        </div>
      </div>
    );
  } else {
    const modelReady =
      status.modelReadiness?.primaryReady === true &&
      status.sidecar?.healthy === true &&
      status.sidecar?.modelId === status.modelPlan?.primary?.id;
    screen =
      entered && modelReady && disclaimerAccepted ? (
        <Suspense fallback={null}>
          <ChatShell status={status} switchMode={switchMode} setStatus={setStatus} loadStatus={loadStatus}
            openDisclaimer={openDisclaimer} deleteEverything={deleteEverything} />
        </Suspense>
      ) : (
        <BootScreen status={status} disclaimerAccepted={disclaimerAccepted} acceptDisclaimer={acceptDisclaimer}
          loadStatus={loadStatus} switchMode={switchMode} openDisclaimer={openDisclaimer} enterChat={enterChat} />
      );
  }

  return (
    <>
      {screen}
      <DisclaimerSplash open={disclaimerOpen} alreadyAccepted={disclaimerAccepted} onAccept={acceptDisclaimer}
        onClose={() => setDisclaimerOpen(false)} />
    </>
  );
}
