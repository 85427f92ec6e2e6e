import { AuiIf, ThreadPrimitive, useAui } from '@assistant-ui/react';
import { ArrowDown, Loader2, MessageSquareLock } from 'lucide-react';
import { ThreadRuntime } from './ThreadRuntime';
import { Composer } from './Composer';
import { AssistantMessageRow, UserMessageRow } from './MessageRows';
import { ImagePreviewBar, VisionNotice } from '../intake/ImageBars';
import type { PromptPreset } from '../shell/statusView';
import { useDictation } from '../../voice/useDictation';
import { DictationNotices, MicButton } from '../../voice/VoiceControls';
import './thread.css';
import { DocumentBar } from '../attachments/DocumentBar';
import type { ThreadViewProps } from './threadViewProps';

// `modes`: the captions of the header's model control, e.g. "Compact / Quality" on a one-model machine.
function EmptyState({ preset, modes }: { preset: PromptPreset | null; modes: string }) {
  return (
    <div className="thread-empty">
      <MessageSquareLock size={34} aria-hidden="true" className="thread-empty-icon" />
      <h2>{preset?.name ?? 'Stillwend (Beta)'}</h2>
      <p>{preset?.description ?? 'Private, fully local conversation powered by on-device inference.'}</p>
      <p className="thread-empty-hint">
        Switch Agent Mode, {modes}, or Thinking Level above. Paste screenshots or drop PNG/JPG images for
        offline vision, attach PDF/DOCX/TXT/MD files for local RAG, or dictate with the microphone button.
      </p>
    </div>
  );
}

function AnalyzeImageButton({ count, disabled }: { count: number; disabled: boolean }) {
  const aui = useAui();
  return (
    <button type="button" className="analyze-image" disabled={disabled}
      title="Send attached image(s) immediately even without typing a message"
      onClick={() => {
        if (aui.composer.getState().text.trim() === '') aui.composer.setText('Describe and analyze the attached image(s).');
        aui.composer.send();
      }}>
      {count > 1 ? 'Analyze images' : 'Analyze image'}
    </button>
  );
}

function ThreadBody(p: ThreadViewProps) {
  const dictation = useDictation({ voiceStatus: p.voiceStatus, composer: useAui().composer,
    onVoiceBusyChange: p.onVoiceBusyChange, onVoiceReadyChange: p.onVoiceReadyChange });
  const blocked = p.switchingMode || p.visionBusy || p.attachmentBusy || dictation.state !== 'idle';
  const canAnalyze = (p.sparkActive || p.visionReady) && !p.isStreaming;
  const above = (
    <>
      {p.pendingImages.length > 0 && (
        <ImagePreviewBar images={p.pendingImages} sparkActive={p.sparkActive} visionReady={p.visionReady}
          removeDisabled={p.isStreaming} onRemove={p.onRemovePendingImage}
          action={canAnalyze ? <AnalyzeImageButton count={p.pendingImages.length} disabled={blocked} /> : null} />
      )}
      {p.pendingImages.length > 0 && !p.sparkActive && !p.visionReady && (
        <VisionNotice supported={p.visionSupported} sizeMb={p.visionSizeMb} airGap={p.airGapEnabled}
          busy={p.visionBusy} disabled={p.visionBusy || p.airGapEnabled || p.isStreaming} onEnable={p.onEnableVision} />
      )}
      {p.visionProgress && (
        <div className="vision-progress" role="status" aria-live="polite">
          <Loader2 size={14} className="spin" aria-hidden="true" /> {p.visionProgress}
        </div>
      )}
      <DocumentBar attachments={p.attachments} removeDisabled={p.attachmentBusy || p.isStreaming} onRemove={p.onRemoveAttachment} />
      <DictationNotices d={dictation} intakeError={p.attachmentError} onClearIntakeError={p.onClearAttachmentError} />
    </>
  );
  return (
    <ThreadPrimitive.Root className="thread-root">
      <ThreadPrimitive.Viewport className="thread-viewport scroller">
        <AuiIf condition={(s) => s.thread.isEmpty}>
          <EmptyState preset={p.activePreset} modes={p.modeCaptions ?? 'Fast / Quality'} />
        </AuiIf>
        <ThreadPrimitive.Messages components={{ UserMessage: UserMessageRow, AssistantMessage: AssistantMessageRow }} />
        {p.isThinking && (
          <div className="thinking-banner" role="status" aria-live="polite">
            <Loader2 size={14} className="spin" aria-hidden="true" /> Thinking privately on-device...
          </div>
        )}
        <ThreadPrimitive.ViewportFooter className="thread-viewport-footer">
          <ThreadPrimitive.ScrollToBottom className="scroll-bottom" aria-label="Scroll to bottom">
            <ArrowDown size={16} aria-hidden="true" />
          </ThreadPrimitive.ScrollToBottom>
        </ThreadPrimitive.ViewportFooter>
      </ThreadPrimitive.Viewport>
      <Composer personaName={p.activePreset?.name ?? null} isStreaming={p.isStreaming} switchingMode={p.switchingMode}
        attachmentBusy={p.attachmentBusy} visionBusy={p.visionBusy} dictationIdle={dictation.state === 'idle'}
        mic={<MicButton d={dictation} isStreaming={p.isStreaming} />}
        onUploadFiles={p.onUploadFiles} onAddImageFiles={p.onAddImageFiles} onAttachPastedText={p.onAttachPastedText}
        above={above} />
    </ThreadPrimitive.Root>
  );
}

// One thread's messages and composer. The shell mounts it anew (new key) for every thread.
export function ThreadView(p: ThreadViewProps) {
  return (
    <ThreadRuntime {...p}>
      <ThreadBody {...p} />
    </ThreadRuntime>
  );
}
