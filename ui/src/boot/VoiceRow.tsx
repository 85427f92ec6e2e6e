// The optional dictation row: the certified voice profiles and the voice model download.
import { Download, Mic } from 'lucide-react';
import { ChecklistRow } from './ChecklistRow';
import { formatBytes, voiceUnpublishedText } from './format';
import type { VoiceStatus } from './statusTypes';

interface Props {
  voice: VoiceStatus;
  busy: boolean;
  notice: string | null;
  error: string | null;
  onProfile: (profile: string) => void;
  onDownload: () => void;
}

export function voiceBadge(voice: VoiceStatus, busy: boolean): string {
  if (busy) return 'Downloading...';
  if (voice.ready) return 'Installed · CPU Ready';
  if (voiceUnpublishedText(voice) !== null) return 'No Published Digest';
  return `On-Demand (${formatBytes(voice.sizeBytes)})`;
}

export function VoiceRow({ voice, busy, notice, error, onProfile, onDownload }: Props) {
  const unpublished = voiceUnpublishedText(voice);
  return (
    <ChecklistRow rowKey="voice" icon={<Mic size={18} />} title="On-Device Voice Dictation (Experimental)"
      badge={voiceBadge(voice, busy)} mark={unpublished !== null && !voice.ready ? 'action' : 'ok'}>
      <p className="boot-detail">
        Choose a certified offline voice model (CPU-only, 0 MB GPU VRAM). <strong>Distil-Whisper Medium EN</strong> is
        recommended for high accuracy on accents and executive vocabulary. Dictation is optional: typing always works.
      </p>
      <div className="boot-pills" role="radiogroup" aria-label="Voice model">
        {voice.profiles.map((p) => (
          <button key={p.profile} type="button" role="radio" aria-checked={p.profile === voice.profile}
            className={`boot-pill${p.profile === voice.profile ? ' boot-pill-active' : ''}`} title={p.summary} disabled={busy}
            onClick={() => onProfile(p.profile)}>
            <span className="boot-pill-label">{p.label}</span>
            <span className="boot-pill-state">{p.installed ? 'Installed' : formatBytes(p.sizeBytes)}</span>
          </button>
        ))}
      </div>
      {notice !== null && <p className="boot-notice" role="status">{notice}</p>}
      {error !== null && <p className="boot-error" role="alert" data-error="voice">{error}</p>}
      {unpublished !== null && !busy && <p className="boot-refusal" role="status" data-state="no-digest">{unpublished}</p>}
      {!voice.ready && !busy && unpublished === null && (
        <div className="boot-actions">
          <button type="button" onClick={onDownload}>
            <Download size={16} aria-hidden="true" /> Pre-Download {voice.modelName} (Optional)
          </button>
        </div>
      )}
    </ChecklistRow>
  );
}
