// The privacy ribbon's controls: Air-Gap Mode and the screen shield switches, and the panic wipe (from
// the ribbon, the private-session banner, the dialog and its keyboard shortcut).
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import { errorText, invokeCommand } from '../../native/native';
import { interruptRunningAnswers } from '../adapter/chatModelAdapter';
import { isPanicShortcut } from '../notices/PrivacyRibbon';
import { ephemeralThread } from './usePrivateSession';
import type { ThreadChangeOptions } from './useThreadActions';
import type { PrivacyState } from './usePrivacyState';
import type { SetTimer } from './useShellTimers';
import { panicNotice as panicNoticeText } from './shellText';
import type { PrivacyStatus } from './statusView';

const PANIC_NOTICE_MS = 4000;

export interface PrivacyControlsOptions extends ThreadChangeOptions {
  privacyState: PrivacyState;
  currentIdRef: MutableRefObject<string | null>;
  loadThread: (id: string) => Promise<void>;
  loadStatus: () => Promise<void>;
  setTimer: SetTimer;
}

export function usePrivacyControls(o: PrivacyControlsOptions) {
  const { privacyState, session, currentIdRef, loadThread, loadStatus, threadChange, clearPendingImages, clearRun, setError,
    setAttachmentError, setTimer } = o;
  const { setPrivacy, refreshPrivacy } = privacyState;
  const { setPrivateThread, setPrivateAttachments, privateRef } = session;
  const [wiping, setWiping] = useState(false);
  const [switchBusy, setSwitchBusy] = useState(false);
  const [panicNotice, setPanicNotice] = useState<string | null>(null);
  const wipingRef = useRef(false);
  const switchBusyRef = useRef(false);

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
  }, [clearPendingImages, clearRun, loadStatus, loadThread, refreshPrivacy, setTimer, privateRef, threadChange, currentIdRef,
    setAttachmentError, setError, setPrivateThread, setPrivateAttachments, setPrivacy]);
  const panicRef = useRef(panicWipe);
  panicRef.current = panicWipe;
  // From the ribbon, the banner and the shortcut: a failure is shown in the error banner.
  const panicFromShell = useCallback(() => void panicRef.current().catch(() => undefined), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPanicShortcut(e)) return;
      e.preventDefault();
      void panicRef.current().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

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
  }, [clearRun, setError, setPrivacy]);

  return { wiping, switchBusy, panicNotice, panicWipe, panicFromShell, setPrivacySwitch };
}
