// Byte sizes as the start-up screens show them.
const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

export function formatBytes(value: number): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return '0 B';
  // Compared by powers rather than by a logarithm, so exact powers of 1024 never fall a unit short.
  let index = 0;
  while (index < UNITS.length - 1 && value >= 1024 ** (index + 1)) index += 1;
  const scaled = value / 1024 ** index;
  return `${scaled >= 100 ? scaled.toFixed(0) : scaled.toFixed(2)} ${UNITS[index]}`;
}

// A digest this build can check a file against: 64 hexadecimal digits. A file the native side reports
// without one (empty or null) can never be verified, so the screens say so instead of offering a download.
export function hasPublishedDigest(digest: string | null | undefined): boolean {
  if (digest === undefined) return true;  // not reported: the native side decides
  return typeof digest === 'string' && /^\s*[0-9a-fA-F]{64}\s*$/.test(digest);
}

export function noPublishedDigestText(filename: string): string {
  return `This build has no published SHA-256 digest for ${filename || 'model.gguf'}, so it cannot be downloaded or verified.`;
}

// The sentence shown in place of the voice download offer when the selected profile is not installed and
// this build cannot verify one of its files.
export function voiceUnpublishedText(voice: { ready?: boolean; unpublishedFile?: string | null } | null | undefined): string | null {
  if (!voice || voice.ready === true) return null;
  const file = voice.unpublishedFile;
  return typeof file === 'string' && file !== '' ? noPublishedDigestText(file) : null;
}
