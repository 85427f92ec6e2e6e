// The composer's microphone button, the voice download offer, the composer notice line and the header's Voice group.
import { useEffect, useRef, useState } from 'react';
import { Loader2, Mic, Square, X } from 'lucide-react';
import { errorText, invokeCommand } from '../native/native';
import type { VoiceStatus } from '../boot/statusTypes';
import { clockText, type Dictation } from './useDictation';
import './voice.css';

export function MicButton({ d, isStreaming }: { d: Dictation; isStreaming: boolean }) {
  const recording = d.state === 'recording';
  const working = d.state === 'downloading' || d.state === 'transcribing';
  const title = recording
    ? 'Stop dictation and transcribe'
    : d.ready ? `Local voice dictation (${d.modelName})`
      : d.unpublished ?? `Download & start local voice dictation (${d.modelName})`;
  return (
    <button type="button" className={`composer-tool-btn${recording ? ' composer-mic-recording' : ''}`} data-dictation-control=""
      aria-label={recording ? 'Stop dictation' : 'Start local voice dictation'} aria-pressed={recording} title={title}
      disabled={working || (isStreaming && !recording)} onClick={d.press}>
      {working ? <Loader2 size={18} className="spin" aria-hidden="true" />
        : recording ? <><Square size={14} aria-hidden="true" /><span className="mic-clock">{clockText(d.clock)}</span></>
          : <Mic size={18} aria-hidden="true" />}
    </button>
  );
}

// The download offer, then the notice line: a dictation error, else the intake error, else the dictation status.
export function DictationNotices({ d, intakeError, onClearIntakeError }: {
  d: Dictation; intakeError: string | null; onClearIntakeError: () => void;
}) {
  const alert = d.error ?? intakeError;
  return (
    <>
      {d.offerShown && (
        <div className="voice-offer" role="group" aria-label="Voice model download">
          <p>
            Download experimental offline dictation model <strong>{d.modelName}</strong> once (SHA-256 verified,
            CPU-only, 100% offline after download)?
          </p>
          <div className="voice-offer-actions">
            <button type="button" className="voice-offer-primary" onClick={d.acceptOffer}>Download &amp; Start Dictation</button>
            <button type="button" className="voice-offer-cancel" onClick={d.hideOffer}>Cancel</button>
          </div>
        </div>
      )}
      {alert ? (
        <div className="composer-notice" role="alert">
          <span>{alert}</span>
          <button type="button" className="icon-button" aria-label="Dismiss notice"
            onClick={() => { d.clearError(); onClearIntakeError(); }}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : d.status ? (
        <div className="voice-status" role="status" aria-live="polite">{d.status}</div>
      ) : null}
    </>
  );
}

// `sizeBytes`: what the profile downloads (weights and tokenizer), until the status says otherwise.
export const VOICE_PROFILES: { value: string; label: string; name: string; sizeBytes: number }[] = [
  { value: 'distil_medium_en', label: 'High Acc', name: 'Distil-Whisper Medium EN', sizeBytes: 791_204_598 },
  { value: 'distil_small_en', label: 'Balanced', name: 'Distil-Whisper Small EN', sizeBytes: 334_702_810 },
  { value: 'tiny_en', label: 'Light', name: 'Whisper Tiny EN', sizeBytes: 44_246_895 },
];

// A download size as the voice names give it, in the units of the page's byte sizes (1 MB = 1024 KB), to
// three figures: "~755 MB", "~42.2 MB".
export function approximateSize(bytes: number): string {
  const mb = bytes / (1024 * 1024);
  return `~${mb >= 100 ? mb.toFixed(0) : mb.toFixed(1)} MB`;
}

function profileTitle(v: (typeof VOICE_PROFILES)[number], status: Partial<VoiceStatus> | null): string {
  const reported = status?.profiles?.find((p) => p.profile === v.value)?.sizeBytes;
  return `${v.name} (${approximateSize(typeof reported === 'number' && reported > 0 ? reported : v.sizeBytes)})`;
}

// The header's "Voice" group; the shell stores the answered status and reloads the application status.
export function VoiceProfileControl({ status, disabled, onChanged, onError }: {
  status: unknown; disabled: boolean; onChanged: (s: VoiceStatus) => void; onError: (text: string) => void;
}) {
  const voice = status as Partial<VoiceStatus> | null;
  const selected = voice?.profile ?? null;
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => { mounted.current = false; };
  }, []);

  const choose = async (profile: string) => {
    if (busy || profile === selected) return;
    setBusy(true);
    try {
      const next = await invokeCommand<VoiceStatus>('set_voice_profile', { profile });
      if (mounted.current) onChanged(next);
    } catch (e) {
      if (mounted.current) onError(errorText(e));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <fieldset className="segmented" disabled={disabled || busy}>
      <legend>Voice</legend>
      {VOICE_PROFILES.map((v) => (
        <label key={v.value} className={`segment${selected === v.value ? ' selected' : ''}`} title={profileTitle(v, voice)}>
          <input type="radio" name="voice-profile" value={v.value} checked={selected === v.value}
            onChange={() => void choose(v.value)} />
          {v.label}
        </label>
      ))}
    </fieldset>
  );
}
