// Pure texts of the certified models dialog: sizes, speeds, badges, the meta strip and the card actions.
import type { HardwareProfile } from '../boot/statusTypes';
import type { CatalogModelEntry, CatalogModelStatus, CatalogStatus } from './catalogTypes';
import type { DownloadProgress } from '../boot/statusTypes';
import { hasPublishedDigest, noPublishedDigestText } from '../boot/format';

const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

export function formatGb(bytes: number): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 GB';
  const g = bytes / GIB;
  return `${g >= 10 ? g.toFixed(1) : g.toFixed(2)} GB`;
}

export function formatSpeed(bytesPerSec: number): string {
  if (typeof bytesPerSec !== 'number' || !Number.isFinite(bytesPerSec) || bytesPerSec <= 0) return '';
  return `${(bytesPerSec / MIB).toFixed(1)} MB/s`;
}

export function ctxBadge(recommendedCtx: number): string {
  return `${Math.round(recommendedCtx / 1024)}k ctx`;
}

export function ramBadge(entry: CatalogModelEntry): string {
  return `${entry.minRamGb} GB+${entry.requiresGpu ? ' GPU' : ''}`;
}

export function lockedPillText(entry: CatalogModelEntry, hardware: HardwareProfile): string {
  if (entry.requiresGpu && !hardware.hasGpuAcceleration && hardware.totalRamGb >= entry.minRamGb) return 'Needs GPU';
  return `Needs ${ramBadge(entry)}`;
}

export function tierLine(catalog: CatalogStatus | null, hardware: HardwareProfile): string {
  return `${catalog ? catalog.hardwareTierLabel : 'Detecting...'} · ${hardware.totalRamGb} GB RAM · ${hardware.gpuSummary}`;
}

export function catalogLine(catalog: CatalogStatus | null): string {
  const kind = catalog?.source === 'signed_remote' ? 'Ed25519 Signed' : 'Built-in Verified';
  return `Catalog ${catalog ? catalog.catalogVersion : '—'} (${kind})`;
}

export function downloadBarLabel(progress: DownloadProgress): string {
  if (progress.phase === 'verifying') return `Verifying SHA-256 for ${progress.displayName}...`;
  const percent = Number.isFinite(progress.percent) ? progress.percent : 0;
  return `Downloading ${progress.displayName} — ${percent.toFixed(1)}%`;
}

export function downloadBarSizes(progress: DownloadProgress): string {
  const speed = formatSpeed(progress.speedBytesPerSec);
  const sizes = `${formatGb(progress.downloadedBytes)} / ${formatGb(progress.totalBytes)}`;
  return speed ? `${sizes} ${speed}` : sizes;
}

export type CardAction = 'loaded' | 'use' | 'download' | 'resume' | 'locked' | 'unpublished';

export function cardAction(model: CatalogModelStatus): CardAction {
  if (!model.compatible) return 'locked';
  // The active row is the plan's primary when the engine is idle; without its file it is offered for download.
  if (model.active && model.installed) return 'loaded';
  if (model.installed) return 'use';
  // This build cannot verify the file: no download is offered that could never succeed.
  if (!hasPublishedDigest(model.entry.expectedSha256)) return 'unpublished';
  return model.partialBytes > 0 ? 'resume' : 'download';
}

export function cardStyle(model: CatalogModelStatus): 'active' | 'compatible' | 'locked' {
  if (model.active) return 'active';
  return model.compatible ? 'compatible' : 'locked';
}

export function unpublishedCardText(entry: CatalogModelEntry): string {
  return noPublishedDigestText(entry.filename ?? '');
}

// The cards in catalog order, but the models this machine can use (installed, or downloadable for its
// tier) before the ones it cannot run.
export function usableFirst(models: CatalogModelStatus[]): CatalogModelStatus[] {
  const usable = (m: CatalogModelStatus) => m.installed || m.compatible;
  return [...models.filter(usable), ...models.filter((m) => !usable(m))];
}
