// Pure derivations of the boot screen from the status snapshot and its own flags.
import type { BootStatus, DownloadProgress, HardwareProfile } from './statusTypes';
import { formatBytes, hasPublishedDigest, noPublishedDigestText } from './format';
import { RELEASE_HOST } from '../update/releaseHost';

export interface BusyFlags {
  downloading: boolean;
  importing: boolean;
  loading: boolean;
  switching: boolean;
}

// Loaded here means: the engine serves the planned primary in the current mode.
export function isLoaded(s: BootStatus): boolean {
  return s.sidecar.healthy === true && s.sidecar.modelId === s.modelPlan.primary.id && s.sidecar.mode === s.modelMode;
}

export function hasTwoModes(s: BootStatus): boolean {
  return s.qualityPlan.primary.id !== s.fastPlan.primary.id;
}

export function planBytes(s: BootStatus): number {
  return (s.modelPlan.primary.expectedSizeBytes || 0) + (s.modelPlan.draft?.expectedSizeBytes || 0);
}

export function downloadPercent(s: BootStatus, progress: DownloadProgress | null): number {
  if (progress) return Number.isFinite(progress.percent) ? progress.percent : 0;
  if (s.modelReadiness.primaryReady) return 100;
  const partial = s.modelReadiness.primaryPartialBytes || 0;
  if (partial > 0) return Math.min(99, (partial / Math.max(1, planBytes(s))) * 100);
  return 0;
}

export function hardwareLine(h: HardwareProfile): string {
  return `${h.totalRamGb} GB RAM · ${h.physicalCpuCores} ${h.isAppleSilicon ? 'P-cores' : 'cores'} · ${h.gpuSummary}`;
}

// The GPU the hardware row names: the device and its memory, when the machine counts one.
export function gpuLine(h: HardwareProfile): string | null {
  const d = h.hasGpuAcceleration ? h.gpuDevice : null;
  return d && d.name ? `GPU: ${d.name} · ${formatBytes(d.memoryBytes)}` : null;
}

// Where the loaded model runs on a machine with a GPU: the layers the load (the automatic fit) gave the
// GPU and the context it kept.
export function offloadLine(s: BootStatus): string | null {
  const o = s.hardware.hasGpuAcceleration && s.sidecar.running ? s.sidecar.offload : null;
  if (!o) return null;
  const layers = o.gpuLayers <= 0 ? 'no layers on the GPU (all on the CPU)'
    : o.gpuLayers >= o.totalLayers ? `all ${o.totalLayers} layers on the GPU`
    : `${o.gpuLayers} of ${o.totalLayers} layers on the GPU`;
  return `Loaded model: ${layers} · context ${o.contextTokens.toLocaleString('en-US')} tokens`;
}

export function modelBadge(s: BootStatus, flags: BusyFlags, percent: number): string {
  if (isLoaded(s)) return s.sidecar.verifiedSha256 ? 'SHA-256 Verified · Loaded' : 'Loaded In-Process';
  if (flags.loading || flags.switching) return 'Verifying SHA-256...';
  if (flags.downloading) return `${percent.toFixed(0)}% Downloading`;
  if (s.modelReadiness.primaryReady) return 'Installed · Needs Load';
  if (unpublishedDigestText(s) !== null) return 'No Published Digest';
  return 'Download Needed';
}

export function showProgressBlock(s: BootStatus, flags: BusyFlags): boolean {
  const active =
    flags.downloading || (s.modelReadiness.primaryPartialBytes || 0) > 0 || flags.loading || flags.switching || flags.importing;
  return active && (!isLoaded(s) || flags.importing);
}

export function progressLabel(s: BootStatus, flags: BusyFlags, progress: DownloadProgress | null): string {
  const saved = formatBytes(s.modelReadiness.primaryPartialBytes || 0);
  if (flags.importing) return 'Verifying SHA-256 & importing certified .gguf model...';
  if (flags.loading || flags.switching) return 'Verifying GGUF SHA-256 & loading model into memory...';
  if (progress?.phase === 'verifying') return `Verifying SHA-256 (${progress.filename})...`;
  if (progress?.phase === 'downloading') return `Downloading ${progress.displayName}`;
  if (progress?.phase === 'error') return `Download interrupted (${saved} saved — click Resume)`;
  // A download that has not reported yet (or sits between its files) is not a paused one.
  if (flags.downloading) return `Downloading ${progress?.displayName ?? s.modelPlan.primary.displayName}`;
  return `Paused download (${saved} saved)`;
}

export function speedText(progress: DownloadProgress): string {
  return progress.speedBytesPerSec > 0 ? `${formatBytes(progress.speedBytesPerSec)}/s` : 'Connecting...';
}

export function downloadButtonLabel(s: BootStatus): string {
  const partial = s.modelReadiness.primaryPartialBytes || 0;
  if (partial > 0) return `Resume Download (${formatBytes(partial)} saved)`;
  // With one plan for both modes the compact model is the only one this computer can use.
  const mode = !hasTwoModes(s) ? 'Compact' : s.modelMode === 'fast' ? 'Fast' : 'Quality';
  return `Download ${mode} Model (${formatBytes(planBytes(s))})`;
}

export function officialLink(s: BootStatus): string | null {
  const p = s.modelPlan.primary;
  return p.officialDownloadUrl || p.downloadUrl || null;
}

export function openButtonLabel(s: BootStatus, flags: BusyFlags, agreed: boolean): string {
  const loaded = isLoaded(s);
  if (loaded && agreed) return 'Open Stillwend (Beta)';
  if (unpublishedDigestText(s) !== null) return 'No Certified Model in This Build';
  if (!s.modelReadiness.primaryReady) return 'Download Model Above to Open';
  if (loaded) return 'Accept Disclaimer Above to Open';
  if (flags.loading || flags.switching) return 'Verifying SHA-256 & Loading Model...';
  return 'Verify & Load Model Above';
}

// The automatic engine start: the planned model is on disk, not loaded, nothing else runs and no error
// stands. The caller also keeps it to one attempt until an action clears the error again.
export function wantsEngineStart(s: BootStatus, flags: BusyFlags, error: string | null): boolean {
  return (
    s.modelReadiness.primaryReady &&
    !isLoaded(s) &&
    !flags.loading &&
    !flags.switching &&
    !flags.downloading &&
    !flags.importing &&
    error === null
  );
}

export function qualityLockTooltip(h: HardwareProfile): string {
  return (
    `Cannot use Quality mode because of this computer's configuration (${h.totalRamGb} GB RAM · ${h.gpuSummary}). ` +
    'Quality models (Qwen3.5 9B / Gemma 4 / Inkling 2 Mini) require 16 GB+ RAM with Apple Silicon or a Vulkan GPU, ' +
    'or 32 GB+ RAM on CPU-only laptops.'
  );
}

// The update row. `ok` carries why it is ok: only an answer of the updater may read "Up to Date".
export type UpdateRowState =
  | { phase: 'checking'; detail: string }
  | { phase: 'available'; detail: string }
  | { phase: 'offline'; detail: string }
  | { phase: 'ok'; detail: string; basis: 'checked' | 'skipped' | 'unchecked' };

export function checkingRow(): UpdateRowState {
  return { phase: 'checking', detail: `Checking ${RELEASE_HOST} for security & app updates...` };
}

export function upToDateRow(version: string): UpdateRowState {
  return { phase: 'ok', basis: 'checked', detail: `Up to date · v${version} (${RELEASE_HOST})` };
}

export function updateBadge(row: UpdateRowState): string {
  switch (row.phase) {
    case 'checking':
      return 'Checking';
    case 'available':
      return 'Update Available (Optional)';
    case 'offline':
      return 'Offline Ready';
    case 'ok':
      if (row.basis === 'checked') return 'Up to Date';
      return row.basis === 'skipped' ? 'Update Skipped' : 'Not Checked';
  }
}

// The sentence shown in place of the download button when this build cannot verify the planned file.
export function unpublishedDigestText(s: BootStatus): string | null {
  const p = s.modelPlan.primary;
  if (s.modelReadiness.primaryReady || hasPublishedDigest(p.expectedSha256)) return null;
  return noPublishedDigestText(p.filename ?? '');
}
