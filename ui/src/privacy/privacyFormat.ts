// Pure texts of the privacy dialog: the proof cards, the log count and the log times.
import type { PrivacyStatus } from './privacyTypes';

export interface ProofCard {
  key: 'traffic' | 'storage' | 'memory';
  heading: string;
  main: string;
  detail: string;
}

export function proofCards(status: PrivacyStatus | null): ProofCard[] {
  return [
    {
      key: 'traffic',
      heading: 'Chat / RAG / Voice Traffic',
      main: `${status ? status.chatBytesSent : 0} bytes sent`,
      detail: '100% in-process local inference',
    },
    {
      key: 'storage',
      heading: 'Chat Storage at Rest',
      ...storageCard(status),
    },
    {
      key: 'memory',
      heading: 'Forensic Delete & RAM',
      main: `secure_delete ON · ${status ? `${status.activeRamMb} MB RAM` : '—'}`,
      detail:
        'Model SHA-256: ' +
        (status?.modelSha256Verified ? 'Verified' : 'Pending') +
        ' · Anti-Trace: ' +
        (status?.processHardeningActive ? 'Active' : 'Dev Build'),
    },
  ];
}

// Before the first status the keyring is still being asked; after it, a keyring that cannot give the key
// says why, instead of reading as still starting.
function storageCard(status: PrivacyStatus | null): { main: string; detail: string } {
  if (!status) return { main: 'Initializing Keychain...', detail: 'OS Keychain / Credential Manager' };
  if (status.dbEncryptionActive) return { main: 'Encrypted (AES-256-GCM)', detail: status.dbEncryptionScheme };
  if (status.keyringState === 'missing') {
    return { main: 'Not Saved · No Keyring Service', detail: 'Chats are kept only in a Private Session, in memory' };
  }
  if (status.keyringState === 'unavailable') {
    return { main: 'Keyring Locked · Chats Not Saved', detail: 'Unlock the keyring, or use Private Session (memory only)' };
  }
  return { main: 'Initializing Keychain...', detail: status.dbEncryptionScheme };
}

export function eventCountLabel(n: number): string {
  return `${n} event${n === 1 ? '' : 's'}`;
}

export function logTime(epochSecs: number, locale?: string): string {
  if (epochSecs === 0) return '—';
  try {
    const text = new Date(epochSecs * 1000).toLocaleTimeString(locale, {
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    });
    if (text === 'Invalid Date') return String(epochSecs);
    return text;
  } catch {
    return String(epochSecs);
  }
}

// This platform offers no way to keep a window out of screen capture, so the shield cannot be turned on.
export function screenShieldHasNoEffect(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /Linux/i.test(navigator.userAgent) && !/Android/i.test(navigator.userAgent);
}
