// What the App root hands the chat shell.
import type { AppStatus } from '../../app/types';

export interface ChatShellProps {
  status: AppStatus;
  switchMode: (mode: 'quality' | 'fast') => Promise<void>;
  setStatus: (status: AppStatus) => void;
  loadStatus: () => Promise<void>;
  openDisclaimer: () => void;
  deleteEverything: () => Promise<void>;
}
