// Helpers around the web view's WebCodecs decoder.

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function hasVideoDecoder(): boolean {
  return typeof globalThis.VideoDecoder === 'function';
}

/**
 * Hardware decoding is preferred, but engines that treat "prefer-hardware" as "hardware only"
 * refuse the whole configuration when no hardware decoder exists; ask first and fall back.
 */
export async function chooseAcceleration(
  config: Omit<VideoDecoderConfig, 'hardwareAcceleration'>,
): Promise<HardwareAcceleration> {
  if (typeof VideoDecoder.isConfigSupported !== 'function') return 'prefer-hardware';
  try {
    const answer = await VideoDecoder.isConfigSupported({ ...config, hardwareAcceleration: 'prefer-hardware' });
    if (answer.supported) return 'prefer-hardware';
  } catch (error) {
    console.warn('isConfigSupported failed:', error);
  }
  console.warn(`no hardware decoder for ${config.codec}, decoding without preference`);
  return 'no-preference';
}

/** Counters for measuring the picture path from outside (tests, benchmarks). */
export interface MirrorStats {
  packets: number;
  decoded: number;
  drawn: number;
  dropped: number;
  /** Backlogs the decoder dropped, and the packets skipped while waiting for a key frame. */
  shed: number;
  skipped: number;
  /** Arrival times of recent packets by their timestamp, to pair with the drawn frame. */
  arrivals: Map<number, number>;
  /** Packet arrival to frame drawn, in ms, newest last (at most 600). */
  latencies: number[];
  /** [time stamp, wall-clock ms] of recent frames drawn, for pairing with the phone's sends. */
  draws: [number, number][];
}

declare global {
  interface Window {
    __QUORVEL_MIRROR_STATS__?: MirrorStats;
  }
}

export function mirrorStats(): MirrorStats {
  if (!window.__QUORVEL_MIRROR_STATS__) {
    window.__QUORVEL_MIRROR_STATS__ = {
      packets: 0,
      decoded: 0,
      drawn: 0,
      dropped: 0,
      shed: 0,
      skipped: 0,
      arrivals: new Map(),
      latencies: [],
      draws: [],
    };
  }
  return window.__QUORVEL_MIRROR_STATS__;
}

const KEEP = 600;

export function notePacket(timestamp: number, at: number): void {
  const stats = mirrorStats();
  stats.packets += 1;
  stats.arrivals.set(timestamp, at);
  if (stats.arrivals.size > KEEP) {
    const oldest = stats.arrivals.keys().next().value as number;
    stats.arrivals.delete(oldest);
  }
}

export function noteDrawn(timestamp: number, at: number): void {
  const stats = mirrorStats();
  stats.drawn += 1;
  const arrived = stats.arrivals.get(timestamp);
  if (arrived !== undefined) {
    stats.latencies.push(at - arrived);
    if (stats.latencies.length > KEEP) stats.latencies.shift();
  }
  stats.draws.push([timestamp, performance.timeOrigin + at]);
  if (stats.draws.length > KEEP) stats.draws.shift();
}
