// The model mode choice: Quality and Fast, or the compact pill where this machine runs only the fast model.
import { formatBytes } from './format';
import { hasTwoModes, qualityLockTooltip } from './bootDerive';
import type { BootStatus, ModelMode } from './statusTypes';

interface Props {
  status: BootStatus;
  disabled: boolean;
  onSwitch: (mode: ModelMode) => void;
}

interface PillProps {
  label: string;
  state: string;
  active: boolean;
  disabled: boolean;
  title?: string;
  onPick?: () => void;
}

function ModePill({ label, state, active, disabled, title, onPick }: PillProps) {
  return (
    <button type="button" role="radio" aria-checked={active} className={`boot-pill${active ? ' boot-pill-active' : ''}`}
      disabled={disabled} title={title} onClick={onPick}>
      <span className="boot-pill-label">{label}</span>
      <span className="boot-pill-state">{state}</span>
    </button>
  );
}

export function ModePills({ status, disabled, onSwitch }: Props) {
  const { qualityPlan, fastPlan, qualityReadiness, fastReadiness, modelMode, hardware } = status;
  const stateOf = (ready: boolean, bytes: number) => (ready ? 'Installed' : formatBytes(bytes));
  if (!hasTwoModes(status)) {
    return (
      <div className="boot-pills" role="radiogroup" aria-label="Model mode">
        <ModePill label={`Compact (Active) · ${fastPlan.primary.displayName}`}
          state={stateOf(fastReadiness.primaryReady, fastPlan.primary.expectedSizeBytes)} active disabled={disabled} />
        <ModePill label="Quality (Qwen3.5 / Inkling 2)" state="Needs 16 GB+ GPU or 32 GB+ RAM" active={false} disabled
          title={qualityLockTooltip(hardware)} />
      </div>
    );
  }
  return (
    <div className="boot-pills" role="radiogroup" aria-label="Model mode">
      <ModePill label={`Quality (Recommended) · ${qualityPlan.primary.displayName}`}
        state={stateOf(qualityReadiness.primaryReady, qualityPlan.primary.expectedSizeBytes)}
        active={modelMode === 'quality'} disabled={disabled} onPick={() => onSwitch('quality')} />
      <ModePill label={`Fast · ${fastPlan.primary.displayName}`}
        state={stateOf(fastReadiness.primaryReady, fastPlan.primary.expectedSizeBytes)}
        active={modelMode === 'fast'} disabled={disabled} onPick={() => onSwitch('fast')} />
    </div>
  );
}
