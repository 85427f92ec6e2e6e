import { describe, expect, it } from 'vitest';
import { applianceActive, flowError, footerCells, modeOptions, modelLabel, pillText, type PillInput } from './shellText';

const base: PillInput = { switching: false, thinking: false, streaming: false, backend: null, applianceActive: false, metrics: null, label: 'Tiny Chat' };

describe('status pill', () => {
  it.each([
    [{ switching: true, thinking: true }, 'Switching model...'],
    [{ thinking: true, streaming: true }, 'Thinking privately...'],
    [{ streaming: true, backend: 'local_fallback' as const }, 'Local Fallback · Generating...'],
    [{ streaming: true, applianceActive: true }, 'Streaming E2EE from Spark...'],
    [{ streaming: true }, 'Generating...'],
    [{ metrics: { decodeTps: 12.34, ttftMs: 455.6 } }, 'Tiny Chat · 12.3 tok/s · 456ms TTFT'],
    [{ metrics: { decodeTps: 12.34, ttftMs: 455.6 }, backend: 'local_fallback' as const }, 'Local Fallback · Tiny Chat · 12.3 tok/s · 456ms TTFT'],
    [{ metrics: { decodeTps: 0, ttftMs: 10 } }, 'Ready · Tiny Chat'],
    [{}, 'Ready · Tiny Chat'],
  ])('%o', (over, text) => expect(pillText({ ...base, ...over })).toBe(text));
});

describe('model label and appliance', () => {
  const status = { sidecar: { modelName: 'Loaded' }, modelPlan: { primary: { displayName: 'Planned' } } };
  const spark = { paired: true, enabled: true, config: { modelName: 'Big', applianceName: 'Lab', nodeCount: 2 } };
  it('counts the appliance inactive under the air gap', () => {
    expect(applianceActive(spark, { airGapEnabled: true })).toBe(false);
    expect(applianceActive(spark, null)).toBe(true);
  });
  it('names the appliance model unless the answer fell back', () => {
    expect(modelLabel(status, spark, true, 'spark')).toBe('Spark E2EE · Big');
    expect(modelLabel(status, spark, true, 'local_fallback')).toBe('Loaded');
    expect(modelLabel({ modelPlan: status.modelPlan }, null, false, null)).toBe('Planned');
  });
});

describe('footer cells', () => {
  it('reports the private session and the verified engine', () => {
    const c = footerCells({ privacy: { chatBytesSent: 42, dbEncryptionActive: true, activeRamMb: 1536 }, privateSession: true, applianceActive: false, verifiedSha256: true });
    expect(c).toMatchObject({ bytes: '42 B', boundary: 'Local Chat · Explicit Updates', storage: 'RAM-Only (Zero Disk Writes)', kv: 'In-Process · Verified SHA-256 · 1.5 GB' });
    expect(footerCells({ privacy: null, privateSession: false, applianceActive: false, verifiedSha256: false })).toMatchObject({ bytes: '0 B', storage: 'Local SQLite Vault', kv: 'In-Process Local Engine' });
  });
});

describe('model mode options', () => {
  it('offers Compact only when both plans name the same model', () => {
    const one = modeOptions({ qualityPlan: { primary: { id: 'a' } }, fastPlan: { primary: { id: 'a', displayName: 'Tiny' } }, hardware: { totalRamGb: 8, gpuSummary: 'CPU only' } });
    expect(one).toMatchObject({ fastCaption: 'Compact', fastSelected: true, qualityDisabled: true, fastTitle: 'Tiny — compact fallback model active on this device' });
    expect(one.qualityTitle).toMatch(/^Cannot use Quality mode because of this computer's configuration \(8 GB RAM · CPU only\)\./);
    const two = modeOptions({ modelMode: 'quality', qualityPlan: { primary: { id: 'q', displayName: 'Q' } }, fastPlan: { primary: { id: 'f' } } });
    expect(two).toMatchObject({ fastCaption: 'Fast', fastSelected: false, qualitySelected: true, qualityTitle: 'Q' });
  });
});

describe('failure sentences', () => {
  const noKeyring = 'No keyring service (Secret Service) is running on this desktop, so chats cannot be encrypted and saved; '
    + 'use Private Session, which keeps chats in memory only and needs no keyring.';
  it.each([
    ['the missing keyring names its cause', noKeyring, noKeyring],
    ['other native failures keep the screen\'s sentence', 'OS Keychain / Credential Manager is currently locked or unavailable.', 'Could not create a new chat.'],
    ['the screen\'s own failures keep their text', new Error('bad'), 'bad'],
  ])('%s', (_n, failure, text) => expect(flowError(failure, 'Could not create a new chat.')).toBe(text));
});
