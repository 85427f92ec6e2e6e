// What the App root hands the boot screen.
import type { AppStatus } from '../app/types';

export interface BootScreenProps {
  status: AppStatus;
  disclaimerAccepted: boolean;
  acceptDisclaimer: () => void;
  loadStatus: () => Promise<void>;
  switchMode: (mode: 'quality' | 'fast') => Promise<void>;
  openDisclaimer: () => void;
  enterChat: () => void;
}
