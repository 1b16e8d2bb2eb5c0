// Numeric texts shown in the window.

/** Nearest whole number, halves upward (2.5 → 3, −2.5 → −2). */
export function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

function scaled(value: number, units: readonly string[]): { value: number; unit: number } {
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return { value, unit };
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;
const SPEED_UNITS = ['B/s', 'KB/s', 'MB/s', 'GB/s'] as const;

export function formatSize(bytes: number): string {
  const { value, unit } = scaled(bytes, SIZE_UNITS);
  if (unit === 0) return `${Math.trunc(value)} B`;
  return `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number): string {
  const { value, unit } = scaled(bytesPerSecond, SPEED_UNITS);
  if (unit === 0) return `${roundHalfUp(value)} B/s`;
  return `${value.toFixed(1)} ${SPEED_UNITS[unit]}`;
}
