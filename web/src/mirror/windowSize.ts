// The window's size while mirroring and while waiting for a phone.
import type { Size } from '../bridge';
import { roundHalfUp } from '../format';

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
