// The certified model catalog: install state and fit, downloads, selection, deletion and the signed refresh.
import type { AppStatus } from '../app/types';
import type { HardwareProfile } from '../boot/statusTypes';

export interface CertifiedModelsDialogProps {
  open: boolean;
  hardware: HardwareProfile;
  controlsLocked: boolean;
  onClose: () => void;
  onModelActivated: (status: AppStatus) => void;
  onModelLoadFailed: () => Promise<void>;
}

export function CertifiedModelsDialog(_props: CertifiedModelsDialogProps) {
  return null;
}
