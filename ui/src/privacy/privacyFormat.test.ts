import { describe, expect, it } from 'vitest';
import { eventCountLabel, logTime, proofCards } from './privacyFormat';
import type { PrivacyStatus } from './privacyTypes';

const status: PrivacyStatus = {
  dbEncryptionActive: true, dbEncryptionScheme: 'AES-256-GCM (Linux Secret Service keyring)', secureDeleteEnabled: true,
  screenShieldEnabled: false, airGapEnabled: false, processHardeningActive: true, chatBytesSent: 512,
  modelSha256Verified: true, activeRamMb: 321, auditLog: [],
};

describe('proof cards', () => {
  it('before the first status', () => {
    expect(proofCards(null).map((c) => [c.main, c.detail])).toEqual([
      ['0 bytes sent', '100% in-process local inference'],
      ['Initializing Keychain...', 'OS Keychain / Credential Manager'],
      ['secure_delete ON · —', 'Model SHA-256: Pending · Anti-Trace: Dev Build'],
    ]);
  });

  it('from a status', () => {
    expect(proofCards(status).map((c) => [c.main, c.detail])).toEqual([
      ['512 bytes sent', '100% in-process local inference'],
      ['Encrypted (AES-256-GCM)', 'AES-256-GCM (Linux Secret Service keyring)'],
      ['secure_delete ON · 321 MB RAM', 'Model SHA-256: Verified · Anti-Trace: Active'],
    ]);
  });

  it.each([
    ['no keyring service at all', 'missing', ['Not Saved · No Keyring Service', 'Chats are kept only in a Private Session, in memory']],
    ['a locked keyring', 'unavailable', ['Keyring Locked · Chats Not Saved', 'Unlock the keyring, or use Private Session (memory only)']],
  ] as const)('the storage card with %s never reads as still starting', (_case, keyringState, card) => {
    const cards = proofCards({ ...status, dbEncryptionActive: false, keyringState });
    expect([cards[1].main, cards[1].detail]).toEqual(card);
  });
});

describe('network log', () => {
  it.each([[0, '0 events'], [1, '1 event'], [2, '2 events'], [64, '64 events']])('%i -> %s', (n, text) => {
    expect(eventCountLabel(n)).toBe(text);
  });

  it('shows a dash for time 0 and two-digit clock times otherwise', () => {
    expect(logTime(0)).toBe('—');
    expect(logTime(1_700_000_000, 'en-GB')).toMatch(/^\d{2}:\d{2}:\d{2}$/);
  });
});
