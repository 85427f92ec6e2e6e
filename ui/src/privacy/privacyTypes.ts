// The native privacy status as the dialogs read it.
export interface AuditLogEntry {
  timestampEpochSecs: number;
  host: string;
  purpose: string;
  outcome: string;
}

export interface PrivacyStatus {
  dbEncryptionActive: boolean;
  dbEncryptionScheme: string;
  // Whether the chat key is at hand, the keyring locked (or refusing), or no keyring service running.
  keyringState?: 'ready' | 'unavailable' | 'missing';
  secureDeleteEnabled: boolean;
  screenShieldEnabled: boolean;
  airGapEnabled: boolean;
  processHardeningActive: boolean;
  chatBytesSent: number;
  modelSha256Verified: boolean;
  activeRamMb: number;
  auditLog: AuditLogEntry[];
  // Set when the settings file could not be read and Air-Gap Mode was kept on.
  settingsProblem?: string;
}
