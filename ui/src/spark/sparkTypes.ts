// The appliance status as the native appliance commands answer it.
export type PairedSparkConfig = {
  baseUrl: string;
  applianceName: string;
  nodeCount: number;
  fingerprint: string;
  modelId?: string;
  modelName: string;
  modelSha256?: string;
  sha256Verified: boolean;
  zeroRetention: boolean;
  enabled?: boolean;
  autoFallbackLocal?: boolean;
};

export type SparkStatus = {
  paired: boolean;
  enabled: boolean;
  autoFallbackLocal: boolean;
  reachable: boolean;
  desktopFingerprint: string;
  config: PairedSparkConfig | null;
  lastError: string | null;
};

// What the native side reports before the desktop identity exists (it is made on the first pairing).
export const NOT_INITIALIZED = 'NOT-INITIALIZED';

export type SparkAction = 'pair' | 'verify' | 'toggle-enabled' | 'toggle-fallback' | 'unpair';

export function nodeBadge(count: number): string {
  return `${count} ${count === 1 ? 'node' : 'nodes'}`;
}
