// The parts of the native status snapshots that the chat screen reads. Every field is optional here:
// the screen reads them defensively, so an older or partial snapshot never breaks rendering.
import type { AppStatus } from '../../app/types';

export interface PlanView {
  tierLabel?: string;
  summary?: string;
  primary?: { id?: string; displayName?: string; expectedSizeBytes?: number };
  visionMmproj?: { expectedSizeBytes?: number } | null;
}

export interface StatusView {
  hardware?: { os?: string; totalRamGb?: number; gpuSummary?: string };
  modelMode?: 'quality' | 'fast';
  modelPlan?: PlanView;
  qualityPlan?: PlanView;
  fastPlan?: PlanView;
  modelReadiness?: { primaryReady?: boolean; visionSupported?: boolean };
  sidecar?: {
    running?: boolean;
    healthy?: boolean;
    modelId?: string | null;
    modelName?: string | null;
    visionReady?: boolean;
    verifiedSha256?: boolean;
  };
  voice?: { ready?: boolean; [key: string]: unknown };
}

export function view(status: AppStatus): StatusView {
  return status as unknown as StatusView;
}

export interface GenerationMetrics {
  promptTokens?: number;
  cachedTokens?: number;
  generatedTokens?: number;
  thinkingTokens?: number;
  ttftMs?: number;
  decodeTps?: number;
}

export interface PrivacyStatus {
  dbEncryptionActive?: boolean;
  screenShieldEnabled?: boolean;
  airGapEnabled?: boolean;
  chatBytesSent?: number;
  modelSha256Verified?: boolean;
  activeRamMb?: number;
}

export interface SparkStatus {
  paired?: boolean;
  enabled?: boolean;
  config?: { applianceName?: string; nodeCount?: number; modelName?: string } | null;
  [key: string]: unknown;
}

export interface PromptPreset {
  id: string;
  name: string;
  description: string;
}

export const FALLBACK_PRESET: PromptPreset = {
  id: 'general-assistant',
  name: 'General Assistant',
  description: 'Balanced, private local helper.',
};
