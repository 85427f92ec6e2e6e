// A status snapshot of a CPU-only machine for the boot screen's tests, with overrides.
import type { BootStatus } from './statusTypes';

const plan = (id: string, name: string, size: number) => ({
  tierLabel: 'Standard · CPU',
  summary: `${name} for this machine`,
  primary: { id, displayName: name, expectedSizeBytes: size, downloadUrl: `https://host/${id}.gguf`, officialDownloadUrl: null },
  draft: { expectedSizeBytes: 1000 },
});

export function testStatus(over: Partial<BootStatus> = {}): BootStatus {
  return {
    hardware: { totalRamGb: 16, physicalCpuCores: 8, isAppleSilicon: false, hasGpuAcceleration: false, gpuSummary: 'CPU-only' },
    modelMode: 'quality',
    modelPlan: plan('q', 'Quality Model', 9000),
    modelReadiness: { primaryReady: false, primaryPartialBytes: 0 },
    qualityPlan: plan('q', 'Quality Model', 9000),
    fastPlan: plan('f', 'Fast Model', 4000),
    qualityReadiness: { primaryReady: false, primaryPartialBytes: 0 },
    fastReadiness: { primaryReady: false, primaryPartialBytes: 0 },
    sidecar: { running: false, healthy: false, modelId: null, mode: null, verifiedSha256: false, lastError: null },
    voice: { profile: 'tiny_en', profiles: [], ready: false, sizeBytes: 44_000_000, modelName: 'Whisper Tiny EN' },
    downloadInProgress: false,
    ...over,
  };
}
