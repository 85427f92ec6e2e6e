// The model row's progress block: what runs, the percent, the bar and the transfer line.
import { formatBytes } from './format';
import { progressLabel, speedText, type BusyFlags } from './bootDerive';
import type { BootStatus, DownloadProgress } from './statusTypes';

interface Props {
  status: BootStatus;
  flags: BusyFlags;
  progress: DownloadProgress | null;
  percent: number;
}

export function ModelProgress({ status, flags, progress, percent }: Props) {
  const indeterminate = flags.loading || flags.switching || flags.importing;
  const label = progressLabel(status, flags, progress);
  return (
    <div className="boot-progress" data-progress="model">
      <div className="boot-progress-line">
        <span data-progress-label="model">{label}</span>
        {!indeterminate && <span className="boot-progress-value">{percent.toFixed(1)}%</span>}
      </div>
      {indeterminate ? (
        <progress aria-label={label} />
      ) : (
        <progress max={100} value={Math.min(100, Math.max(0, percent))} aria-label={label} />
      )}
      {progress?.phase === 'downloading' && (
        <div className="boot-progress-transfer">
          <span>{formatBytes(progress.downloadedBytes)} / {formatBytes(progress.totalBytes)}</span>
          <span>{speedText(progress)}</span>
        </div>
      )}
    </div>
  );
}
