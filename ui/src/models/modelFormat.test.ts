import { describe, expect, it } from 'vitest';
import { cardAction, catalogLine, ctxBadge, formatGb, formatSpeed, lockedPillText, ramBadge, tierLine, unpublishedCardText } from './modelFormat';
import type { CatalogModelEntry, CatalogModelStatus } from './catalogTypes';

const entry = (over: Partial<CatalogModelEntry> = {}): CatalogModelEntry => ({
  id: 'm', displayName: 'Model', expectedSizeBytes: 1, recommendedCtx: 32768, minRamGb: 16, requiresGpu: false, summary: '', ...over,
});
const row = (over: Partial<CatalogModelStatus> = {}): CatalogModelStatus => ({
  entry: entry(), installed: false, installedBytes: 0, partialBytes: 0, compatible: true, incompatibilityReason: null,
  active: false, recommendedForDevice: false, ...over,
});
const cpu64 = { totalRamGb: 64, physicalCpuCores: 8, isAppleSilicon: false, hasGpuAcceleration: false, gpuSummary: 'CPU-only' };

describe('sizes', () => {
  it.each([
    [10_737_418_240, '10.0 GB'],
    [10_737_418_239, '10.00 GB'],
    [0, '0 GB'],
    [-1, '0 GB'],
    [Number.NaN, '0 GB'],
  ])('%s bytes -> %s', (bytes, text) => expect(formatGb(bytes)).toBe(text));

  it.each([[0, ''], [Number.NaN, ''], [5_242_880, '5.0 MB/s']])('%s B/s -> "%s"', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe('badges', () => {
  it.each([[49_152, '48k ctx'], [65_536, '64k ctx']])('ctx %i -> %s', (ctx, text) => expect(ctxBadge(ctx)).toBe(text));

  it('RAM need with the GPU', () => {
    expect(ramBadge(entry())).toBe('16 GB+');
    expect(ramBadge(entry({ minRamGb: 64, requiresGpu: true }))).toBe('64 GB+ GPU');
  });

  it.each([
    ['enough RAM, no GPU', cpu64, 'Needs GPU'],
    ['too little RAM', { ...cpu64, totalRamGb: 32 }, 'Needs 64 GB+ GPU'],
  ])('locked pill: %s', (_n, hardware, text) => {
    expect(lockedPillText(entry({ minRamGb: 64, requiresGpu: true }), hardware)).toBe(text);
  });

  it('meta strip before and after loading', () => {
    expect(tierLine(null, cpu64)).toBe('Detecting... · 64 GB RAM · CPU-only');
    expect(catalogLine(null)).toBe('Catalog — (Built-in Verified)');
    const cat = { catalogVersion: '2026.12.1', source: 'signed_remote', hardwareTierLabel: 'Pro', totalInstalledBytes: 0, models: [] };
    expect(catalogLine(cat)).toBe('Catalog 2026.12.1 (Ed25519 Signed)');
    expect(tierLine(cat, cpu64)).toBe('Pro · 64 GB RAM · CPU-only');
  });
});

describe('card action', () => {
  it.each([
    ['active and installed', row({ active: true, installed: true }), 'loaded'],
    ['installed', row({ installed: true }), 'use'],
    ['partial', row({ partialBytes: 10 }), 'resume'],
    ['absent', row(), 'download'],
    ['planned but not on disk', row({ active: true }), 'download'],
    ['incompatible', row({ compatible: false, installed: true }), 'locked'],
    // This build has no digest for the file: nothing that could never verify is offered.
    ['no published digest', row({ entry: entry({ expectedSha256: '' }) }), 'unpublished'],
    ['no published digest, partial', row({ partialBytes: 10, entry: entry({ expectedSha256: 'abc' }) }), 'unpublished'],
    ['no published digest but installed', row({ installed: true, entry: entry({ expectedSha256: '' }) }), 'use'],
    ['published digest', row({ entry: entry({ expectedSha256: 'A'.repeat(64) }) }), 'download'],
  ])('%s', (_n, model, action) => expect(cardAction(model)).toBe(action));

  it('names the file without a published digest', () => {
    expect(unpublishedCardText(entry({ filename: 'Qwen3-4B-Q4_K_M.gguf', expectedSha256: '' }))).toBe(
      'This build has no published SHA-256 digest for Qwen3-4B-Q4_K_M.gguf, so it cannot be downloaded or verified.');
  });
});
