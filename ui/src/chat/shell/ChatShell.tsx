// The chat screen: the sidebar, the header, the notices, the thread view and the dialogs, composed from
// hooks of one concern each (the running answer, the chats, the private session, the privacy controls,
// the exports, the dialogs, the look). Only the thread view re-renders while an answer streams; the
// shell itself re-renders when an answer starts, ends or starts and stops thinking.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ChatShellProps } from './chatShellProps';
import { getAppVersion } from '../../native/native';
import * as store from '../store/chatStore';
import type { ThreadAttachment } from '../store/chatStore';
import { ThreadView } from '../thread/ThreadView';
import type { ThinkingLevel } from '../thread/ThinkingLevelControl';
import { useImageIntake } from '../intake/useImageIntake';
import { useDocumentIntake } from '../attachments/useDocumentIntake';
import { useUpdateNotices } from '../notices/useUpdateNotices';
import { ErrorBanner, ExportToast, PanicNotice, PrivateBanner, StorageWarning, UpdateBanner } from '../notices/Notices';
import { PrivacyRibbon } from '../notices/PrivacyRibbon';
import { VoiceProfileControl } from '../../voice/VoiceControls';
import { Sidebar } from './Sidebar';
import { ChatHeader } from './ChatHeader';
import { FooterStrip } from './FooterStrip';
import { ShellDialogs } from './ShellDialogs';
import { applianceActive as isApplianceActive, modeOptions, modelLabel as labelOf } from './shellText';
import { view, type PrivacyStatus, type SparkStatus } from './statusView';
import { useAnswerRun } from './useAnswerRun';
import { useShellTimers } from './useShellTimers';
import { useChatThreads } from './useChatThreads';
import { usePrivateSession } from './usePrivateSession';
import { usePrivacyState } from './usePrivacyState';
import { usePrivacyControls } from './usePrivacyControls';
import { useModelSwitch } from './useModelSwitch';
import { useVisionSetup } from './useVisionSetup';
import { useThreadActions } from './useThreadActions';
import { useExports } from './useExports';
import { useShellDialogs } from './useShellDialogs';
import { useDropZone, useTheme } from './useShellLayout';
import './shell.css';

export { CHAT_LIST_MARK } from './useChatThreads';

export function ChatShell({ status, switchMode, setStatus, loadStatus, openDisclaimer, deleteEverything }: ChatShellProps) {
  const st = view(status);
  const [errorTextState, setError] = useState<string | null>(null);
  const [attachmentError, setAttachmentError] = useState<string | null>(null);
  // The shell's warning that the history nears the space the disk can spare, asked after the list is
  // read and after each stored question; a dismissed one comes back with the next question.
  const [storageWarning, setStorageWarning] = useState<string | null>(null);
  const checkStorage = useCallback(() => {
    void store.chatStorageWarning().then(setStorageWarning, () => undefined);
  }, []);
  const [thinkingLevel, setThinkingLevel] = useState<ThinkingLevel>('medium');
  const [voiceBusy, setVoiceBusy] = useState(false);
  const [voiceStatus, setVoiceStatus] = useState<unknown>(st.voice ?? null);
  const [appVersion, setAppVersion] = useState(''); // the shell's answer; no version of the page's own
  // Moves with every change of the shown thread: an intake or load step that finishes under an older
  // value drops its result.
  const threadChange = useRef(0);
  const setTimer = useShellTimers();

  const run = useAnswerRun();
  const { streaming, thinking, clearRun } = run;
  const chats = useChatThreads({ setError, setAttachmentError, checkStorage });
  const { presets, threads, currentId, messages, loading } = chats;
  const privacyState = usePrivacyState(st);
  const { privacy, spark } = privacyState;
  const session = usePrivateSession();
  const { privateThread, privateActive } = session;

  const storedCurrent = threads.find((t) => t.id === currentId) ?? null;
  const currentThread = privateThread ?? storedCurrent;
  const currentAttachments = privateActive ? session.privateAttachments : chats.attachments;
  const docs = useDocumentIntake({
    threadChange, setIntakeError: setAttachmentError,
    current: () => ({ thread: currentThread, privateSession: privateActive, attachments: currentAttachments, streaming }),
    updateAttachments: (u) => (privateActive ? session.setPrivateAttachments : chats.setAttachments)(u),
  });
  const { attachmentBusy } = docs;
  const currentPersonaId = currentThread?.promptId ?? presets[0]?.id ?? 'general-assistant';
  const activePreset = presets.find((p) => p.id === currentPersonaId) ?? presets[0] ?? null;
  const { switching, changeMode } = useModelSwitch({ status: st, switchMode, loadStatus, busy: streaming || voiceBusy, clearRun, setError });
  const vision = useVisionSetup({ streaming, setStatus, loadStatus, setIntakeError: setAttachmentError });
  const { visionBusy } = vision;
  const images = useImageIntake({
    threadChange,
    setIntakeError: setAttachmentError,
    // A running extraction does not block: documents wait for their turn in the intake.
    blocked: () => currentThread === null || (loading && !privateActive) || streaming || switching || visionBusy,
    documents: docs.documents,
  });
  const { clearPendingImages } = images;
  // Previews of pending images go with the shell.
  useEffect(() => clearPendingImages, [clearPendingImages]);

  const threadChangeOptions = { session, threadChange, clearPendingImages, clearRun, setError, setAttachmentError };
  const actions = useThreadActions({
    ...threadChangeOptions, chats, storedCurrent, currentPersonaId,
    busy: streaming || switching || voiceBusy || visionBusy || attachmentBusy,
  });
  const { creating, deleting, togglePrivate } = actions;
  const controls = usePrivacyControls({
    ...threadChangeOptions, privacyState, currentIdRef: chats.currentIdRef, loadThread: chats.loadThread, loadStatus, setTimer,
  });
  const { panicFromShell, setPrivacySwitch } = controls;

  const controlsLocked = streaming || switching || voiceBusy || visionBusy || attachmentBusy || loading || deleting || creating;
  const airGap = privacy?.airGapEnabled === true;
  const applianceActive = isApplianceActive(spark, privacy);
  const label = labelOf(st, spark, applianceActive, run.backend);
  const macos = st.hardware?.os === 'macos';

  // Live references the adapter reads when a request starts.
  const thinkingLevelRef = useRef<ThinkingLevel>(thinkingLevel);
  thinkingLevelRef.current = thinkingLevel;
  const attachmentsRef = useRef<ThreadAttachment[]>(currentAttachments);
  attachmentsRef.current = currentAttachments;
  const privacyRef = privacyState.privacyRef;

  useEffect(() => {
    void getAppVersion().then(setAppVersion);
  }, []);
  useEffect(() => setVoiceStatus(st.voice ?? null), [st.voice]);

  const { reloadChats } = chats;
  const { refreshPrivacy, setPrivacy } = privacyState;
  const retryChats = useCallback(async () => {
    await reloadChats();
    // The storage card follows: a keyring unlocked meanwhile now seals the chats.
    const p = await refreshPrivacy();
    if (p) setPrivacy(p);
  }, [reloadChats, refreshPrivacy, setPrivacy]);

  const updates = useUpdateNotices(appVersion, () => privacyRef.current?.airGapEnabled === true);
  const exports = useExports({ storedCurrent, privateActive, presets, threads, setTimer });
  const dialogs = useShellDialogs();
  const { theme, toggleTheme } = useTheme();
  const { dragOver, bodyProps } = useDropZone(!streaming && !switching && !visionBusy, (files) => void images.onUploadFiles(files));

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
        promptIdRef={actions.promptIdRef} thinkingLevelRef={thinkingLevelRef} attachmentsRef={attachmentsRef}
        getPendingImages={images.getPendingImages} onClearPendingImages={clearPendingImages}
        isStreaming={streaming} isThinking={thinking} switchingMode={switching || creating}
        attachmentBusy={attachmentBusy} attachmentError={attachmentError}
        visionSupported={st.modelReadiness?.visionSupported === true} visionReady={st.sidecar?.visionReady === true}
        visionSizeMb={visionSizeBytes ? Math.round(visionSizeBytes / 1_048_576) : null}
        visionBusy={visionBusy} visionProgress={vision.visionProgress} airGapEnabled={airGap} sparkActive={applianceActive}
        voiceStatus={voiceStatus}
        onStreamingChange={run.setStreaming} onThinkingChange={run.onThinkingChange} onMetrics={run.setMetrics} onBackendUsed={run.onBackendUsed}
        onTurnStarted={chats.onTurnStarted} onTurnPersisted={chats.onTurnPersisted} onVoiceBusyChange={setVoiceBusy}
        onVoiceReadyChange={(v) => { setVoiceStatus(v); void loadStatus().catch(() => undefined); }}
        onUploadFiles={(f) => void images.onUploadFiles(f)} onAddImageFiles={images.onAddImageFiles}
        onAttachPastedText={docs.onAttachPastedText} onRemoveAttachment={(id) => void docs.onRemoveAttachment(id)}
        onRemovePendingImage={images.onRemovePendingImage} onEnableVision={() => void vision.enableVision()}
        onClearAttachmentError={() => setAttachmentError(null)} />
    );
  } else {
    body = (
      <div className="chat-body-status">
        <p>Unable to load local encrypted chats.</p>
        <button type="button" disabled={chats.unlocking} onClick={() => void retryChats()}>
          {chats.unlocking ? 'Waiting for the Keyring to Unlock...' : 'Retry Loading Chats'}
        </button>
        <button type="button" onClick={togglePrivate}>Use Private Session</button>
      </div>
    );
  }

  return (
    <div className="chat-shell">
      <Sidebar threads={threads} moreThreads={chats.threadsNext !== null} onMoreThreads={() => void chats.loadMoreThreads()} presets={presets}
        currentId={privateActive ? null : currentId} locked={controlsLocked}
        privateActive={privateActive} exporting={exports.exporting} exportAllFlash={exports.exportAllFlash} appVersion={appVersion}
        shieldOn={privacy?.screenShieldEnabled === true} airGapOn={airGap}
        checking={updates.checking} updateDialogOpen={updates.dialogOpen} updateNote={updates.note}
        onNewChat={() => void actions.newChat()} onTogglePrivate={togglePrivate} onExportAll={() => void exports.exportAll()}
        onSelect={actions.selectThread} onDelete={(id) => void actions.deleteChat(id)} onOpenPrivacy={dialogs.openPrivacy}
        onOpenDelete={dialogs.openDelete} onCheckUpdates={() => void updates.checkNow()}
        onOpenDisclaimer={openDisclaimer} />
      <main className="chat-main">
        <ChatHeader status={st} presets={presets} personaId={currentPersonaId} activePreset={activePreset}
          locked={controlsLocked} theme={theme} onToggleTheme={toggleTheme} spark={spark} applianceActive={applianceActive}
          onOpenModels={dialogs.openModels} onOpenSpark={dialogs.openSpark}
          exportDisabled={privateActive || !storedCurrent || loading || controlsLocked || exports.exporting}
          privateActive={privateActive} exportFlash={exports.exportFlash} onExport={() => void exports.exportCurrent()}
          pill={{ switching, thinking, streaming, backend: run.backend, applianceActive, metrics: run.metrics, label }}
          onPersona={(id) => void actions.changePersona(id)} onMode={(m) => void changeMode(m)}
          thinkingLevel={thinkingLevel} onThinkingLevel={setThinkingLevel}
          voice={<VoiceProfileControl status={voiceStatus} disabled={controlsLocked} onError={setError}
            onChanged={(v) => { setVoiceStatus(v); void loadStatus().catch(() => undefined); }} />} />
        <PrivacyRibbon privateActive={privateActive} airGap={airGap} shield={privacy?.screenShieldEnabled === true}
          controlsLocked={controlsLocked} switchBusy={controls.switchBusy} wiping={controls.wiping} macos={macos}
          onTogglePrivate={togglePrivate} onToggleAirGap={() => void setPrivacySwitch('set_air_gap_mode', !airGap)}
          onToggleShield={() => void setPrivacySwitch('set_screen_shield', privacy?.screenShieldEnabled !== true)}
          onPanic={panicFromShell} />
        <div className="notices">
          {exports.toast && <ExportToast toast={exports.toast} revealLabel={macos ? 'Show in Finder' : 'Show in Folder'} onReveal={exports.reveal}
            onDismiss={exports.dismissToast} />}
          {updates.known && <UpdateBanner update={updates.known} onOpen={updates.openDialog} onDismiss={updates.dismissBanner} />}
          {privateActive && <PrivateBanner locked={controlsLocked} wiping={controls.wiping} onPanic={panicFromShell} onExit={togglePrivate} />}
          {controls.panicNotice && <PanicNotice text={controls.panicNotice} />}
          {storageWarning && <StorageWarning text={storageWarning} onDismiss={() => setStorageWarning(null)} />}
          {errorTextState && <ErrorBanner text={errorTextState} />}
        </div>
        <section className={`chat-body${dragOver ? ' chat-body-dragover' : ''}${privacy?.screenShieldEnabled ? ' shielded' : ''}`}
          {...bodyProps}>
          {body}
          {dragOver && <div className="drop-hint">Drop PDF, DOCX, TXT, MD, CSV, or PNG/JPG/WebP/GIF/BMP files to attach</div>}
        </section>
        <FooterStrip privacy={privacy} privateSession={privateActive} applianceActive={applianceActive}
          verifiedSha256={st.sidecar?.verifiedSha256 === true} onOpenPrivacy={dialogs.openPrivacy} />
      </main>
      <ShellDialogs dialogs={dialogs} status={status} streaming={streaming} privateActive={privateActive} controlsLocked={controlsLocked}
        airGap={airGap} listedThreads={threads.length} exporting={exports.exporting} runExportAll={exports.runExportAll}
        deleteEverything={deleteEverything} updates={updates} loadStatus={loadStatus} setStatus={setStatus}
        togglePrivate={togglePrivate} panicWipe={controls.panicWipe}
        onPrivacyChanged={(p: PrivacyStatus) => {
          if ((p.airGapEnabled === true) !== airGap) clearRun();
          setPrivacy(p);
        }}
        onSparkStatusChanged={(s: SparkStatus) => { privacyState.setSpark(s); clearRun(); }}
        clearRun={clearRun} />
    </div>
  );
}
