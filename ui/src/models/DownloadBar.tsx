// The running download of this dialog: what it does, sizes and speed, Pause, and the bar.
import { Pause } from 'lucide-react';
import type { DownloadProgress } from '../boot/statusTypes';
import { downloadBarLabel, downloadBarSizes } from './modelFormat';

export function DownloadBar({ progress, onPause }: { progress: DownloadProgress; onPause: () => void }) {
  const percent = Number.isFinite(progress.percent) ? Math.min(100, Math.max(0, progress.percent)) : 0;
  return (
    <div className="model-download" aria-live="polite">
      <div className="model-download-line">
        <span className="model-download-label">{downloadBarLabel(progress)}</span>
        <span className="model-download-sizes">{downloadBarSizes(progress)}</span>
        <button type="button" onClick={onPause}><Pause size={14} aria-hidden="true" /> Pause</button>
      </div>
      <progress max={100} value={percent} aria-label="Model download progress" />
    </div>
  );
}
