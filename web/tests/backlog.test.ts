import { describe, expect, it } from 'vitest';
import { BACKLOG_LIMIT_MS, DecodeBacklog } from '../src/mirror/backlog';

const FRAME_MS = 1000 / 60;
/** The time stamp of the i-th packet, in microseconds as the phone sends them. */
const stamp = (i: number) => Math.round(i * FRAME_MS * 1000);

/**
 * Arrival times of five seconds of a 60 fps stream; a stall holds back what falls in it (the
 * network, or the page's own thread busy setting up, hands it over at once).
 */
function arrivals(stall?: { at: number; ms: number }): number[] {
  return Array.from({ length: 300 }, (_, i) => {
    const at = i * FRAME_MS;
    return stall && at >= stall.at && at < stall.at + stall.ms ? stall.at + stall.ms : at;
  });
}

/**
 * The worst age the backlog reports, millisecond by millisecond, for a decoder that is ready
 * at `readyAt` (then takes everything that has arrived) and needs a frame's time divided by
 * `speed` for each packet, four frames' time for each of its first `warming` ones.
 */
function worstAge(times: number[], readyAt: number, speed: number, warming = 0): number {
  const backlog = new DecodeBacklog();
  let fed = 0;
  let out = 0;
  let busyUntil: number | null = null;
  let worst = 0;
  for (let now = 0; now <= times[times.length - 1] + 3000; now += 1) {
    for (; now >= readyAt && fed < times.length && times[fed] <= now; fed += 1) backlog.fed(stamp(fed), times[fed]);
    if (out < fed) {
      const took = () => (out < warming ? 4 * FRAME_MS : FRAME_MS / speed);
      busyUntil ??= now + took();
      if (now >= busyUntil) {
        backlog.decoded(stamp(out), now);
        out += 1;
        busyUntil = out < fed ? now + took() : null;
      }
    }
    worst = Math.max(worst, backlog.age(now));
  }
  return worst;
}

describe('DecodeBacklog', () => {
  it.each([
    ['catches up from half a second of set-up', undefined, 500, 1.2, false],
    ['catches up from two seconds of set-up', undefined, 2000, 1.5, false],
    ['keeps up from the start', undefined, 0, 1.2, false],
    ['falls behind after its set-up', undefined, 500, 0.9, true],
    ['falls behind from the start', undefined, 0, 0.9, true],
    // The page's thread held by the set-up: a second of stream reaches it in one go.
    ['works off a second of stream handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 3, false],
    ['catches up slowly from a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 1.2, false],
    ['falls behind after a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 0.9, true],
    ['gets a second of stalled stream at once', { at: 2000, ms: 1000 }, 0, 1.5, true],
  ])('a decoder that %s', (_name, stall, readyAt, speed, behind) => {
    expect(worstAge(arrivals(stall), readyAt, speed) > BACKLOG_LIMIT_MS).toBe(behind);
  });

  // Its first six frames after set-up take 400 ms, 300 ms more than the stream they show.
  it.each([
    ['warms up after half a second of set-up', undefined, 500, 3, false],
    ['warms up after a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 3, false],
    ['warms up and then cannot keep up', { at: 0, ms: 1000 }, 1000, 0.9, true],
    ['warms up from the start and then cannot keep up', undefined, 0, 0.9, true],
  ])('a decoder that %s', (_name, stall, readyAt, speed, behind) => {
    expect(worstAge(arrivals(stall), readyAt, speed, 6) > BACKLOG_LIMIT_MS).toBe(behind);
  });

  it('judges a decoder that stops after its first frame once the stretch of its set-up has passed', () => {
    const backlog = new DecodeBacklog();
    // A second of stream handed over at once at 1000 ms; the first frame is out at 1100 ms.
    for (let i = 0; i < 60; i += 1) backlog.fed(stamp(i), 1000);
    expect(backlog.decoded(stamp(0), 1100)).toBe(true);
    const through = 1100 + (stamp(59) - stamp(1)) / 1000;
    expect(backlog.age(through - 1)).toBe(0);
    expect(backlog.age(through)).toBe(0);
    expect(backlog.age(through + 300)).toBe(300);
  });

  it('counts nothing before the first frame, and starts again after a clear', () => {
    const backlog = new DecodeBacklog();
    backlog.fed(1, 0);
    backlog.fed(2, 16);
    expect(backlog.age(5000)).toBe(0);
    expect(backlog.decoded(1, 5000)).toBe(true);
    expect(backlog.age(5300)).toBe(300); // 300 ms further behind than at its best
    backlog.clear();
    expect(backlog.size).toBe(0);
    backlog.fed(3, 6000);
    expect(backlog.age(9000)).toBe(0);
    expect(backlog.decoded(2, 9000)).toBe(false); // from before the clear
  });
});
