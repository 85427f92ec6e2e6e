// The texts of the chat screen that follow from its state: model label, status pill, footer cells,
// the model-mode options.
import type { GenerationMetrics, PrivacyStatus, SparkStatus, StatusView } from './statusView';

export type Backend = 'local' | 'local_fallback' | 'spark' | null;

export function applianceActive(spark: SparkStatus | null, privacy: PrivacyStatus | null): boolean {
  return spark?.paired === true && spark?.enabled === true && privacy?.airGapEnabled !== true;
}

export function modelLabel(status: StatusView, spark: SparkStatus | null, active: boolean, backend: Backend): string {
  const config = spark?.config;
  if (active && config && backend !== 'local_fallback') return `Spark E2EE · ${config.modelName ?? ''}`;
  return status.sidecar?.modelName || status.modelPlan?.primary?.displayName || '';
}

export interface PillInput {
  switching: boolean;
  thinking: boolean;
  streaming: boolean;
  backend: Backend;
  applianceActive: boolean;
  metrics: GenerationMetrics | null;
  label: string;
}

export function pillText(p: PillInput): string {
  if (p.switching) return 'Switching model...';
  if (p.thinking) return 'Thinking privately...';
  if (p.streaming) {
    if (p.backend === 'local_fallback') return 'Local Fallback · Generating...';
    if (p.applianceActive) return 'Streaming E2EE from Spark...';
    return 'Generating...';
  }
  const tps = p.metrics?.decodeTps ?? 0;
  if (p.metrics && tps > 0) {
    const prefix = p.backend === 'local_fallback' ? 'Local Fallback · ' : '';
    return `${prefix}${p.label} · ${tps.toFixed(1)} tok/s · ${Math.round(p.metrics.ttftMs ?? 0)}ms TTFT`;
  }
  return `Ready · ${p.label}`;
}

export interface FooterInput {
  privacy: PrivacyStatus | null;
  privateSession: boolean;
  applianceActive: boolean;
  verifiedSha256: boolean;
}

export interface FooterCells {
  bytes: string;
  boundary: string;
  boundaryLocked: boolean;
  storage: string;
  storageWarn: boolean;
  kv: string;
}

export function footerCells(f: FooterInput): FooterCells {
  const airGap = f.privacy?.airGapEnabled === true;
  let kv = 'In-Process Local Engine';
  if (f.applianceActive) kv = 'Spark E2EE · Zero Retention';
  else if (f.verifiedSha256) {
    const mb = f.privacy?.activeRamMb ?? 0;
    kv = 'In-Process · Verified SHA-256' + (mb > 0 ? ` · ${(mb / 1024).toFixed(1)} GB` : '');
  }
  return {
    bytes: `${f.privacy?.chatBytesSent ?? 0} B`,
    boundary: airGap ? 'Air-Gap Locked (Native Guard)' : 'Local Chat · Explicit Updates',
    boundaryLocked: airGap,
    storage: f.privateSession
      ? 'RAM-Only (Zero Disk Writes)'
      : f.privacy?.dbEncryptionActive
        ? 'AES-256-GCM SQLite Vault'
        : 'Local SQLite Vault',
    storageWarn: f.privateSession,
    kv,
  };
}

export interface ModeOptions {
  twoModes: boolean;
  fastCaption: string;
  fastSelected: boolean;
  fastTitle: string;
  qualitySelected: boolean;
  qualityDisabled: boolean;
  qualityTitle: string;
}

export function modeOptions(status: StatusView): ModeOptions {
  const twoModes = (status.qualityPlan?.primary?.id ?? '') !== (status.fastPlan?.primary?.id ?? '');
  const fastName = status.fastPlan?.primary?.displayName ?? '';
  const hw = status.hardware ?? {};
  return {
    twoModes,
    fastCaption: twoModes ? 'Fast' : 'Compact',
    fastSelected: !twoModes || status.modelMode === 'fast',
    fastTitle: twoModes ? fastName : `${fastName} — compact fallback model active on this device`,
    qualitySelected: twoModes && status.modelMode === 'quality',
    qualityDisabled: !twoModes,
    qualityTitle: twoModes
      ? (status.qualityPlan?.primary?.displayName ?? '')
      : `Cannot use Quality mode because of this computer's configuration (${hw.totalRamGb ?? 0} GB RAM · ${hw.gpuSummary ?? ''}). Quality models (Qwen3.5 9B / Gemma 4 / Inkling 2 Mini) require 16 GB+ RAM with Apple Silicon or a Vulkan GPU, or 32 GB+ RAM on CPU-only laptops.`,
  };
}

// The native sentence when no keyring service runs at all: it names the cause and points to Private
// Session, so the screen shows it as it is instead of its own generic sentence.
export function keyringMissing(failure: unknown): string | null {
  return typeof failure === 'string' && failure.startsWith('No keyring service (Secret Service)') ? failure : null;
}

// The native sentence of a keyring that answers but is locked (or refuses).
export function keyringLocked(failure: unknown): boolean {
  return typeof failure === 'string' && failure.startsWith('OS Keychain / Credential Manager is currently locked or unavailable.');
}

// The chat list could not be read because the keyring is locked: what Retry does and what works without it.
export const LOCKED_KEYRING_TEXT =
  'Could not load local encrypted chats: the OS keyring is locked. Retry asks the keyring to unlock (it shows its own ' +
  'password prompt), or use Private Session, which keeps chats in memory only and needs no keyring.';

// Failures of native commands arrive as plain text; the screen's own failures are Error objects.
export function flowError(failure: unknown, nativeSentence: string): string {
  return failure instanceof Error ? failure.message : (keyringMissing(failure) ?? nativeSentence);
}

// What the panic wipe did: the private session's messages and attachments, or, in a saved chat where
// no private session was open, only what the engine and the voice model held in memory.
export function panicNotice(privateSessionOpen: boolean): string {
  return privateSessionOpen
    ? 'RAM context & ephemeral session wiped cleanly.'
    : 'RAM context wiped cleanly. No private session was open; saved chats are kept.';
}
