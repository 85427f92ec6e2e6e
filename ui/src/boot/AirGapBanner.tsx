// Shown while Air-Gap Mode is on: downloads stay blocked until it is switched off here or in Privacy Shield.
import { ShieldOff } from 'lucide-react';

interface Props {
  disabling: boolean;
  onDisable: () => void;
}

export function AirGapBanner({ disabling, onDisable }: Props) {
  return (
    <div className="boot-airgap" role="status">
      <ShieldOff size={18} aria-hidden="true" />
      <p>
        <strong>Air-Gap Mode is enabled.</strong> Outbound downloads and update checks stay blocked until Air-Gap
        Mode is switched off.
      </p>
      <button type="button" disabled={disabling} onClick={onDisable}>
        {disabling ? 'Disabling...' : 'Disable Air-Gap Mode'}
      </button>
    </div>
  );
}
