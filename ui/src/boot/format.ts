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
