// Numeric texts shown in the window, and the window's sizes.
import type { Size } from './bridge';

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

export const SIDEBAR_WIDTH = 60;
export const DEFAULT_WINDOW = { width: 380, height: 750 } as const;
const PICTURE_SIZE = 860;
const MIN_STAGE_WIDTH = 280;

/**
 * Window size (logical px) that shows a W × H stream at a picture height (portrait) or width
 * (landscape) of 860 beside the sidebar; narrow pictures keep a minimum stage width of 280.
 * Given the room the screen leaves for the page, a picture that would not fit is scaled down,
 * keeping its proportions, until the whole window fits.
 */
export function windowSizeForStream(width: number, height: number, room?: Size): Size {
  const ratio = width / height;
  const roomWidth = room ? room.width - SIDEBAR_WIDTH : Infinity;
  const roomHeight = room ? room.height : Infinity;
  let pictureWidth: number;
  let pictureHeight: number;
  if (ratio > 1) {
    pictureWidth = Math.max(1, Math.min(PICTURE_SIZE, roomWidth, Math.floor(roomHeight * ratio)));
    pictureHeight = roundHalfUp(pictureWidth / ratio);
  } else {
    pictureHeight = Math.max(1, Math.min(PICTURE_SIZE, roomHeight, Math.floor(roomWidth / ratio)));
    pictureWidth = roundHalfUp(pictureHeight * ratio);
  }
  return { width: Math.max(pictureWidth, MIN_STAGE_WIDTH) + SIDEBAR_WIDTH, height: pictureHeight };
}

/** The waiting window's size, as much of it as the room allows. */
export function defaultWindowSize(room?: Size): Size {
  if (!room) return { ...DEFAULT_WINDOW };
  return {
    width: Math.min(DEFAULT_WINDOW.width, room.width),
    height: Math.min(DEFAULT_WINDOW.height, room.height),
  };
}

/** Sign of a wheel delta as the control message wants it: −1, 0 or 1. */
export function wheelStep(delta: number): number {
  return delta > 0 ? 1 : delta < 0 ? -1 : 0;
}
