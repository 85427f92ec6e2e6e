// The parts of the native status snapshot that the App root reads.
export interface AppStatus {
  modelPlan: { primary: { id: string } };
  modelReadiness: { primaryReady: boolean };
  sidecar: { healthy: boolean; modelId: string | null };
  [key: string]: unknown;
}
