// The certified catalog as the native side reports it.
export interface CatalogModelEntry {
  id: string;
  displayName: string;
  filename?: string;
  expectedSizeBytes: number;
  expectedSha256?: string | null;
  recommendedCtx: number;
  minRamGb: number;
  requiresGpu: boolean;
  summary: string;
}

export interface CatalogModelStatus {
  entry: CatalogModelEntry;
  installed: boolean;
  installedBytes: number;
  partialBytes: number;
  compatible: boolean;
  incompatibilityReason: string | null;
  active: boolean;
  recommendedForDevice: boolean;
}

export interface CatalogStatus {
  catalogVersion: string;
  source: 'builtin' | 'signed_remote' | string;
  hardwareTierLabel: string;
  totalInstalledBytes: number;
  models: CatalogModelStatus[];
}
