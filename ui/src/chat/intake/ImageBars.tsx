import { Eye, ImageIcon, Loader2, ShieldCheck, X } from 'lucide-react';
import type { ReactNode } from 'react';
import type { PendingImage } from './images';
import './intake.css';

export function ImagePreviewBar({ images, sparkActive, visionReady, removeDisabled, onRemove, action }: {
  images: PendingImage[]; sparkActive: boolean; visionReady: boolean; removeDisabled: boolean;
  onRemove: (id: string) => void; action: ReactNode;
}) {
  const badge = sparkActive ? 'Spark Vision E2EE' : visionReady ? 'Offline Vision Ready' : 'Image Attached';
  return (
    <div className="image-bar" aria-label="Attached images for this message">
      <span className={`intake-badge${sparkActive || visionReady ? ' ready' : ''}`}>
        {sparkActive || visionReady ? <Eye size={12} aria-hidden="true" /> : <ImageIcon size={12} aria-hidden="true" />} {badge}
      </span>
      {images.map((img) => (
        <span key={img.id} className="image-chip">
          <img src={img.previewUrl} alt="" />
          <span className="image-chip-name">{img.name}</span>
          <button type="button" className="icon-button" aria-label={`Remove ${img.name}`} disabled={removeDisabled}
            onClick={() => onRemove(img.id)}>
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ))}
      {action}
    </div>
  );
}

export function VisionNotice({ supported, sizeMb, airGap, busy, disabled, onEnable }: {
  supported: boolean; sizeMb: number | null; airGap: boolean; busy: boolean; disabled: boolean; onEnable: () => void;
}) {
  if (!supported) {
    return (
      <div className="vision-notice">
        The current compact model is text-only. Switch to Quality mode (Qwen3.5 9B / Gemma 4 / Inkling 2 Mini) or pair a
        Vision-capable Spark backend to analyze images.
      </div>
    );
  }
  const size = sizeMb !== null ? `, ~${Math.round(sizeMb)} MB` : '';
  return (
    <div className="vision-notice">
      <span>
        {`Offline Vision Projector (mmproj-F16.gguf${size}, SHA-256 verified) is required once to read screenshots on-device.`}
        {airGap ? ' Disable Air-Gap Mode in Privacy Shield to download once.' : ''}
      </span>
      <button type="button" disabled={disabled}
        title={airGap
          ? 'Air-Gap Mode is enabled — turn it off in Privacy Shield to download the vision projector once'
          : 'Download SHA-256 verified vision projector and enable offline image analysis'}
        onClick={onEnable}>
        {busy ? <Loader2 size={14} className="spin" aria-hidden="true" /> : <ShieldCheck size={14} aria-hidden="true" />}
        {busy ? 'Enabling Vision...' : airGap ? 'Blocked by Air-Gap' : 'Enable Offline Vision'}
      </button>
    </div>
  );
}
