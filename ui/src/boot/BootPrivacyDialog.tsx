// Privacy Shield from the boot screen: Air-Gap Mode, the screen-share shield, the panic wipe and the
// network log are reachable before any model is installed. The private session belongs to the chat,
// so its switch stays off and locked here.
import { invokeCommand } from '../native/native';
import { PrivacyShieldDialog } from '../privacy/PrivacyShieldDialog';

interface Props {
  open: boolean;
  onClose: () => void;
  onAirGapChanged: (enabled: boolean) => void;
  loadStatus: () => Promise<void>;
}

export function BootPrivacyDialog({ open, onClose, onAirGapChanged, loadStatus }: Props) {
  const panicWipe = async () => {
    try {
      await invokeCommand('panic_wipe_runtime');
    } finally {
      // The boot screen shows the engine as the wipe left it, whether or not the wipe worked.
      await loadStatus().catch(() => undefined);
    }
  };
  return (
    <PrivacyShieldDialog open={open} ephemeralActive={false} controlsLocked onClose={onClose}
      onToggleEphemeral={() => undefined} onPanicWipe={panicWipe}
      onPrivacyChanged={(p) => onAirGapChanged(p.airGapEnabled === true)} />
  );
}
