// The fields of the native status snapshot that the start-up screens and dialogs read.
import type { AppStatus } from '../app/types';

export type ModelMode = 'quality' | 'fast';

export interface HardwareProfile {
  os?: string;
  totalRamGb: number;
  physicalCpuCores: number;
  isAppleSilicon: boolean;
  hasGpuAcceleration: boolean;
  gpuSummary: string;
  // The GPU models run on, when one counts: its name and memory.
  gpuDevice?: { name: string; memoryBytes: number } | null;
}

export interface PlanFile {
  id: string;
  displayName: string;
  filename?: string;
  expectedSizeBytes: number;
  expectedSha256?: string | null;
  downloadUrl?: string | null;
  officialDownloadUrl?: string | null;
}

export interface ModelPlan {
  tierLabel: string;
  summary: string;
  primary: PlanFile;
  draft: { expectedSizeBytes: number } | null;
  visionMmproj?: { expectedSizeBytes: number } | null;
}

export interface ModelReadiness {
  primaryReady: boolean;
  primaryPartialBytes: number;
  visionSupported?: boolean;
}

export interface EngineStatus {
  running: boolean;
  healthy: boolean;
  modelId: string | null;
  modelName?: string | null;
  mode: ModelMode | null;
  visionReady?: boolean;
  verifiedSha256: boolean;
  lastError: string | null;
  // Where the loaded model runs: its layers on the GPU (0: all on the CPU) of all of them, and the
  // context's tokens.
  offload?: { gpuLayers: number; totalLayers: number; contextTokens: number } | null;
}

export interface VoiceProfileInfo {
  profile: string;
  label: string;
  modelName?: string;
  summary: string;
  sizeBytes: number;
  installed: boolean;
}

export interface VoiceStatus {
  profile: string;
  profiles: VoiceProfileInfo[];
  ready: boolean;
  loaded?: boolean;
  sizeBytes: number;
  modelName: string;
  // The selected profile's first file this build has no published digest for; its download is refused.
  unpublishedFile?: string | null;
}

export interface BootStatus {
  hardware: HardwareProfile;
  modelMode: ModelMode;
  modelPlan: ModelPlan;
  modelReadiness: ModelReadiness;
  qualityPlan: ModelPlan;
  fastPlan: ModelPlan;
  qualityReadiness: ModelReadiness;
  fastReadiness: ModelReadiness;
  sidecar: EngineStatus;
  voice: VoiceStatus;
  downloadInProgress: boolean;
}

// Payload of "model-download-progress" and "voice-download-progress".
export interface DownloadProgress {
  fileId: string;
  displayName: string;
  filename: string;
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
  speedBytesPerSec: number;
  phase: 'downloading' | 'verifying' | 'complete' | 'cancelled' | 'error';
  message: string | null;
}

export function bootStatus(status: AppStatus): BootStatus {
  return status as unknown as BootStatus;
}
