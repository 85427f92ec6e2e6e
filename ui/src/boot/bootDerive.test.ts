import { describe, expect, it } from 'vitest';
import {
  downloadButtonLabel, downloadPercent, gpuLine, hardwareLine, offloadLine, isLoaded, modelBadge, openButtonLabel, progressLabel,
  updateBadge, upToDateRow, wantsEngineStart, type BusyFlags,
} from './bootDerive';
import { testStatus } from './testStatus';
import type { DownloadProgress } from './statusTypes';

const idle: BusyFlags = { downloading: false, importing: false, loading: false, switching: false };
const loadedSidecar = { running: true, healthy: true, modelId: 'q', mode: 'quality' as const, verifiedSha256: true, lastError: null };
const progress = (over: Partial<DownloadProgress>): DownloadProgress => ({
  fileId: 'q', displayName: 'Quality Model', filename: 'q.gguf', downloadedBytes: 512, totalBytes: 1024, percent: 50,
  speedBytesPerSec: 0, phase: 'downloading', message: null, ...over,
});

describe('download percent', () => {
  it.each([
    ['a payload wins', testStatus(), progress({ percent: 37.5 }), 37.5],
    ['installed is 100', testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 } }), null, 100],
    ['partial share of plan and draft', testStatus({ modelReadiness: { primaryReady: false, primaryPartialBytes: 5000 } }), null, 50],
    ['partial never above 99', testStatus({ modelReadiness: { primaryReady: false, primaryPartialBytes: 99_999 } }), null, 99],
    ['plan of 0 bytes divides by 1', testStatus({
      modelPlan: { ...testStatus().modelPlan, primary: { ...testStatus().modelPlan.primary, expectedSizeBytes: 0 }, draft: null },
      modelReadiness: { primaryReady: false, primaryPartialBytes: 1 } }), null, 99],
    ['nothing on disk', testStatus(), null, 0],
  ])('%s', (_name, status, payload, expected) => {
    expect(downloadPercent(status, payload)).toBe(expected);
  });
});

describe('loaded', () => {
  it('needs the planned id and the current mode', () => {
    expect(isLoaded(testStatus({ sidecar: loadedSidecar }))).toBe(true);
    expect(isLoaded(testStatus({ sidecar: { ...loadedSidecar, mode: 'fast' } }))).toBe(false);
    expect(isLoaded(testStatus({ sidecar: { ...loadedSidecar, modelId: 'other' } }))).toBe(false);
  });
});

describe('labels', () => {
  const ready = { primaryReady: true, primaryPartialBytes: 0 };
  it.each([
    ['loaded, verified', testStatus({ sidecar: loadedSidecar }), idle, 'SHA-256 Verified · Loaded'],
    ['loaded, unverified', testStatus({ sidecar: { ...loadedSidecar, verifiedSha256: false } }), idle, 'Loaded In-Process'],
    ['loading', testStatus({ modelReadiness: ready }), { ...idle, loading: true }, 'Verifying SHA-256...'],
    ['downloading', testStatus(), { ...idle, downloading: true }, '0% Downloading'],
    ['installed', testStatus({ modelReadiness: ready }), idle, 'Installed · Needs Load'],
    ['missing', testStatus(), idle, 'Download Needed'],
  ])('model badge: %s', (_n, status, flags, text) => {
    expect(modelBadge(status, flags, downloadPercent(status, null))).toBe(text);
  });

  it.each([
    ['importing', { ...idle, importing: true }, null, 'Verifying SHA-256 & importing certified .gguf model...'],
    ['switching', { ...idle, switching: true }, null, 'Verifying GGUF SHA-256 & loading model into memory...'],
    ['verifying', idle, progress({ phase: 'verifying' }), 'Verifying SHA-256 (q.gguf)...'],
    ['downloading', idle, progress({}), 'Downloading Quality Model'],
    ['error', idle, progress({ phase: 'error' }), 'Download interrupted (2.00 KB saved — click Resume)'],
    ['paused', idle, progress({ phase: 'cancelled' }), 'Paused download (2.00 KB saved)'],
    ['started, no event yet', { ...idle, downloading: true }, null, 'Downloading Quality Model'],
  ])('progress label: %s', (_n, flags, payload, text) => {
    const status = testStatus({ modelReadiness: { primaryReady: false, primaryPartialBytes: 2048 } });
    expect(progressLabel(status, flags, payload)).toBe(text);
  });

  it.each([
    ['can open', testStatus({ sidecar: loadedSidecar, modelReadiness: ready }), idle, true, 'Open Stillwend (Beta)'],
    ['not agreed', testStatus({ sidecar: loadedSidecar, modelReadiness: ready }), idle, false, 'Accept Disclaimer Above to Open'],
    ['loading', testStatus({ modelReadiness: ready }), { ...idle, loading: true }, true, 'Verifying SHA-256 & Loading Model...'],
    ['installed, idle', testStatus({ modelReadiness: ready }), idle, true, 'Verify & Load Model Above'],
    ['missing', testStatus(), idle, true, 'Download Model Above to Open'],
  ])('open button: %s', (_n, status, flags, agreed, text) => {
    expect(openButtonLabel(status, flags, agreed)).toBe(text);
  });

  it('download button offers a resume only for a partial file above 0 bytes', () => {
    expect(downloadButtonLabel(testStatus())).toBe('Download Quality Model (9.77 KB)');
    expect(downloadButtonLabel(testStatus({ modelMode: 'fast' }))).toBe('Download Fast Model (9.77 KB)');
    // One plan for both modes: the compact model, whatever mode is recorded.
    const compactOnly = testStatus();
    compactOnly.qualityPlan = compactOnly.fastPlan;
    expect(downloadButtonLabel(compactOnly)).toBe('Download Compact Model (9.77 KB)');
    expect(downloadButtonLabel(testStatus({ modelReadiness: { primaryReady: false, primaryPartialBytes: 1536 } })))
      .toBe('Resume Download (1.50 KB saved)');
  });

  it('hardware line names P-cores only on Apple silicon', () => {
    const h = testStatus().hardware;
    expect(hardwareLine(h)).toBe('16 GB RAM · 8 cores · CPU-only');
    expect(hardwareLine({ ...h, isAppleSilicon: true, gpuSummary: 'Metal' })).toBe('16 GB RAM · 8 P-cores · Metal');
  });

  it('names the GPU and its memory only where one counts', () => {
    const h = testStatus().hardware;
    const device = { name: 'Radeon RX 7900 XTX', memoryBytes: 24 * 1024 ** 3 };
    expect(gpuLine(h)).toBe(null);
    expect(gpuLine({ ...h, gpuDevice: device })).toBe(null);
    expect(gpuLine({ ...h, hasGpuAcceleration: true, gpuSummary: 'Hardware GPU (/dev/dri or NVIDIA)', gpuDevice: device }))
      .toBe('GPU: Radeon RX 7900 XTX · 24.00 GB');
    expect(gpuLine({ ...h, hasGpuAcceleration: true, gpuDevice: null })).toBe(null);
  });

  it.each([
    ['every layer', { gpuLayers: 33, totalLayers: 33, contextTokens: 32768 }, 'Loaded model: all 33 layers on the GPU · context 32,768 tokens'],
    ['part of them', { gpuLayers: 12, totalLayers: 33, contextTokens: 16384 }, 'Loaded model: 12 of 33 layers on the GPU · context 16,384 tokens'],
    ['none', { gpuLayers: 0, totalLayers: 33, contextTokens: 4096 }, 'Loaded model: no layers on the GPU (all on the CPU) · context 4,096 tokens'],
  ])('says where the loaded model runs on a GPU machine: %s', (_n, offload, text) => {
    const gpu = testStatus({ sidecar: { ...loadedSidecar, offload } });
    gpu.hardware = { ...gpu.hardware, hasGpuAcceleration: true };
    expect(offloadLine(gpu)).toBe(text);
    // Not on a machine without a GPU, nor without a loaded model.
    expect(offloadLine(testStatus({ sidecar: { ...loadedSidecar, offload } }))).toBe(null);
    expect(offloadLine({ ...gpu, sidecar: { ...gpu.sidecar, running: false, offload: null } })).toBe(null);
  });
});

describe('automatic engine start', () => {
  const ready = testStatus({ modelReadiness: { primaryReady: true, primaryPartialBytes: 0 } });
  it.each([
    ['installed and idle', ready, idle, null, true],
    ['an error stands', ready, idle, 'boom', false],
    ['already loading', ready, { ...idle, loading: true }, null, false],
    ['a download runs', ready, { ...idle, downloading: true }, null, false],
    ['not installed', testStatus(), idle, null, false],
    ['right model, other mode', testStatus({ modelReadiness: ready.modelReadiness, sidecar: { ...loadedSidecar, mode: 'fast' } }), idle, null, true],
    ['loaded', testStatus({ modelReadiness: ready.modelReadiness, sidecar: loadedSidecar }), idle, null, false],
  ])('%s', (_n, status, flags, error, expected) => {
    expect(wantsEngineStart(status, flags, error)).toBe(expected);
  });
});

describe('update badge', () => {
  it('reads "Up to Date" only after an answer of the updater', () => {
    expect(updateBadge(upToDateRow('0.1.0'))).toBe('Up to Date');
    expect(updateBadge({ phase: 'ok', basis: 'unchecked', detail: 'v0.1.0 · Air-Gap Mode disabled' })).not.toBe('Up to Date');
    expect(updateBadge({ phase: 'ok', basis: 'skipped', detail: 'Skipped v0.2.0 for now' })).not.toBe('Up to Date');
    expect(updateBadge({ phase: 'checking', detail: '' })).toBe('Checking');
    expect(updateBadge({ phase: 'available', detail: '' })).toBe('Update Available (Optional)');
    expect(updateBadge({ phase: 'offline', detail: '' })).toBe('Offline Ready');
  });
});
