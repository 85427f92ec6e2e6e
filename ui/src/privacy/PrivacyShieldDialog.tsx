// The privacy state kept by the native side: proof cards, the privacy switches, panic wipe and the network log.
import type { PrivacyStatus } from './privacyTypes';

export interface PrivacyShieldDialogProps {
  open: boolean;
  ephemeralActive: boolean;
  controlsLocked?: boolean;
  onClose: () => void;
  onToggleEphemeral: () => void;
  onPanicWipe: () => Promise<void>;
  onPrivacyChanged: (status: PrivacyStatus) => void;
}

export function PrivacyShieldDialog(_props: PrivacyShieldDialogProps) {
  return null;
}
