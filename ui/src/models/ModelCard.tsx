// One catalog model: name, badges, summary, lock or partial-download line, and its action.
import { Download, Lock, LoaderCircle, Play, Trash2 } from 'lucide-react';
import type { HardwareProfile } from '../boot/statusTypes';
import type { CatalogModelStatus } from './catalogTypes';
import { cardAction, cardStyle, ctxBadge, formatGb, lockedPillText, ramBadge, unpublishedCardText } from './modelFormat';

interface Props {
  model: CatalogModelStatus;
  hardware: HardwareProfile;
  actionsDisabled: boolean;
  downloading: boolean;
  operating: boolean;
  onDownload: () => void;
  onUse: () => void;
  onDelete: () => void;
}

export function ModelCard({ model, hardware, actionsDisabled, downloading, operating, onDownload, onUse, onDelete }: Props) {
  const { entry } = model;
  const action = cardAction(model);
  return (
    <li className={`model-card model-card-${cardStyle(model)}`} title={model.incompatibilityReason ?? undefined}
      data-model={entry.id}>
      <div className="model-card-main">
        <div className="model-card-title">
          <h3>{entry.displayName}</h3>
          <span className="model-badge">{formatGb(entry.expectedSizeBytes)}</span>
          <span className="model-badge">{ctxBadge(entry.recommendedCtx)}</span>
          <span className="model-badge">{ramBadge(entry)}</span>
          {model.recommendedForDevice && <span className="model-badge model-badge-brand">Recommended</span>}
          {model.active && <span className="model-badge model-badge-ok">Active</span>}
        </div>
        <p className="model-card-summary">{entry.summary}</p>
        {!model.compatible && model.incompatibilityReason && (
          <p className="model-card-lock"><Lock size={13} aria-hidden="true" /> {model.incompatibilityReason}</p>
        )}
        {action === 'unpublished' && <p className="model-card-lock" data-state="no-digest">{unpublishedCardText(entry)}</p>}
        {model.partialBytes > 0 && !model.installed && (
          <p className="model-card-partial">Paused download on disk ({formatGb(model.partialBytes)} saved — resumable)</p>
        )}
      </div>
      <div className="model-card-action">
        {action === 'loaded' && <span className="model-pill model-pill-ok">Loaded</span>}
        {action === 'use' && (
          <>
            <button type="button" className="cta" disabled={actionsDisabled} onClick={onUse}>
              {operating ? <LoaderCircle size={15} className="sw-spin" aria-hidden="true" /> : <Play size={15} aria-hidden="true" />}
              Use Model
            </button>
            <button type="button" className="sw-icon-button model-delete" disabled={actionsDisabled} onClick={onDelete}
              title={`Delete ${entry.displayName} (${formatGb(model.installedBytes)}) from disk`}
              aria-label={`Delete ${entry.displayName}`}>
              <Trash2 size={15} aria-hidden="true" />
            </button>
          </>
        )}
        {(action === 'download' || action === 'resume') && (
          <button type="button" disabled={actionsDisabled} onClick={onDownload}>
            {downloading ? <LoaderCircle size={15} className="sw-spin" aria-hidden="true" /> : <Download size={15} aria-hidden="true" />}
            {action === 'resume' ? 'Resume' : 'Download'}
          </button>
        )}
        {action === 'unpublished' && (
          <span className="model-pill model-pill-locked" title={unpublishedCardText(entry)}>
            <Lock size={13} aria-hidden="true" /> No Published Digest
          </span>
        )}
        {action === 'locked' && (
          <span className="model-pill model-pill-locked" title={model.incompatibilityReason ?? 'Incompatible computer configuration'}>
            <Lock size={13} aria-hidden="true" /> {lockedPillText(entry, hardware)}
          </span>
        )}
      </div>
    </li>
  );
}
