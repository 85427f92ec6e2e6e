// The model row: badge, the certified-model text, mode pills, progress, notice and error, and the actions.
import { HardDrive, LoaderCircle } from 'lucide-react';
import { ChecklistRow } from './ChecklistRow';
import { ModePills } from './ModePills';
import { ModelProgress } from './ModelProgress';
import { ModelActions } from './ModelActions';
import { formatBytes } from './format';
import { isLoaded, modelBadge, showProgressBlock, type BusyFlags } from './bootDerive';
import type { BootStatus, DownloadProgress, ModelMode } from './statusTypes';

interface Props {
  status: BootStatus;
  flags: BusyFlags;
  progress: DownloadProgress | null;
  percent: number;
  error: string | null;
  notice: string | null;
  linkCopied: boolean;
  onSwitch: (mode: ModelMode) => void;
  onRetryLoad: () => void;
  onDownload: () => void;
  onPause: () => void;
  onImport: () => void;
  onCopyLink: () => void;
}

export function ModelRow(props: Props) {
  const { status, flags, progress, percent, error, notice } = props;
  const loaded = isLoaded(status);
  const spinning = flags.loading || flags.switching || flags.downloading;
  const mark = loaded ? 'ok' : error !== null ? 'warning' : 'action';
  const primary = status.modelPlan.primary;
  const pillsDisabled = flags.downloading || flags.loading || flags.switching || flags.importing;
  return (
    <ChecklistRow rowKey="model" title="Local AI Model (SHA-256 & Engine)" badge={modelBadge(status, flags, percent)} mark={mark}
      icon={spinning ? <LoaderCircle size={18} className="sw-spin" /> : <HardDrive size={18} />}>
      <p className="boot-detail">
        We verify authorized local models to prevent bad actors from stealing your data. You must use a certified
        private model only.
      </p>
      <p className="boot-detail">
        <strong>{primary.displayName}</strong> ({formatBytes(primary.expectedSizeBytes)}) — {status.modelPlan.summary}
      </p>
      <ModePills status={status} disabled={pillsDisabled} onSwitch={props.onSwitch} />
      {showProgressBlock(status, flags) && <ModelProgress status={status} flags={flags} progress={progress} percent={percent} />}
      {notice !== null && <p className="boot-notice" role="status">{notice}</p>}
      {error !== null && <p className="boot-error" role="alert" data-error="model">{error}</p>}
      {!loaded && (
        <ModelActions status={status} flags={flags} linkCopied={props.linkCopied} onRetryLoad={props.onRetryLoad}
          onDownload={props.onDownload} onPause={props.onPause} onImport={props.onImport} onCopyLink={props.onCopyLink} />
      )}
    </ChecklistRow>
  );
}
