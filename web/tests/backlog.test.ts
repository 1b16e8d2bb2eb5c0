import { describe, expect, it } from 'vitest';
import { BACKLOG_LIMIT_MS, DecodeBacklog, PACE_MS, WARM_UP_MS } from '../src/mirror/backlog';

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

interface Decoder {
  /** When it is set up and takes everything that has arrived. */
  readyAt: number;
  /** Its rate against the stream's once warm: it needs a frame's time divided by this a packet. */
  speed: number;
  /** How many of its first frames take four frames' time each. */
  warming?: number;
  /** How long its first frame takes, when that differs. */
  firstMs?: number;
  /** Restarted after a shed (the backlog cleared) rather than new. */
  restart?: boolean;
}

/**
 * The backlog beside a decoder fed `times`, millisecond by millisecond: the worst age it
 * reports, and when and how far behind the stream the decoder is (the wait of the oldest packet
 * not yet out) at its first frame and when the backlog first passes the limit (null if never).
 */
function simulate(times: number[], { readyAt, speed, warming = 0, firstMs, restart = false }: Decoder) {
  const backlog = new DecodeBacklog();
  if (restart) backlog.clear();
  let fed = 0;
  let out = 0;
  let busyUntil: number | null = null;
  let worst = 0;
  let firstAt: number | null = null;
  let firstBehind: number | null = null;
  let shedAt: number | null = null;
  let shedBehind: number | null = null;
  const behind = (now: number) => (out < fed ? now - times[out] : 0);
  const took = () => (out === 0 && firstMs !== undefined ? firstMs : out < warming ? 4 * FRAME_MS : FRAME_MS / speed);
  for (let now = 0; now <= times[times.length - 1] + 3000; now += 1) {
    for (; now >= readyAt && fed < times.length && times[fed] <= now; fed += 1) backlog.fed(stamp(fed), times[fed]);
    if (out < fed) {
      busyUntil ??= now + took();
      if (now >= busyUntil) {
        backlog.decoded(stamp(out), now);
        out += 1;
        busyUntil = out < fed ? now + took() : null;
        if (out === 1) [firstAt, firstBehind] = [now, behind(now)];
      }
    }
    const age = backlog.age(now);
    worst = Math.max(worst, age);
    if (shedBehind === null && age > BACKLOG_LIMIT_MS) [shedAt, shedBehind] = [now, behind(now)];
  }
  return { worst, firstAt, firstBehind, shedAt, shedBehind };
}

/** The worst age the backlog reports beside a decoder ready at `readyAt`. */
function worstAge(times: number[], readyAt: number, speed: number, warming = 0): number {
  return simulate(times, { readyAt, speed, warming }).worst;
}

/** Shed once 250 ms further behind than at its first frame, by the packets' own arrival. */
function expectShedByDrift(run: ReturnType<typeof simulate>) {
  expect(run.shedBehind! - run.firstBehind!).toBeGreaterThan(BACKLOG_LIMIT_MS);
  expect(run.shedBehind! - run.firstBehind!).toBeLessThanOrEqual(BACKLOG_LIMIT_MS + FRAME_MS);
}

describe('DecodeBacklog', () => {
  it.each([
    ['catches up from half a second of set-up', undefined, 500, 1.2, false],
    // Two seconds behind, making up half a second a second: it would stay more than the limit
    // behind the phone for three seconds more, where a restart takes a key frame.
    ['is only a little faster than the stream after two seconds of set-up', undefined, 2000, 1.5, true],
    ['keeps up from the start', undefined, 0, 1.2, false],
    ['falls behind after its set-up', undefined, 500, 0.9, true],
    ['falls behind from the start', undefined, 0, 0.9, true],
    // The page's thread held by the set-up: a second of stream reaches it in one go.
    ['works off a second of stream handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 3, false],
    // Through the second in time, but still most of it behind, for four seconds more.
    ['catches up slowly from a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 1.2, true],
    ['falls behind after a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 0.9, true],
    ['gets a second of stalled stream at once', { at: 2000, ms: 1000 }, 0, 1.5, true],
  ])('a decoder that %s', (_name, stall, readyAt, speed, behind) => {
    expect(worstAge(arrivals(stall), readyAt, speed) > BACKLOG_LIMIT_MS).toBe(behind);
  });

  // Its first six frames after set-up take 400 ms, 300 ms more than the stream they show; or its
  // first frame takes as long as the slowest traced first start of a launch (680 ms).
  it.each([
    ['warms up after half a second of set-up', undefined, 500, 3, undefined, false],
    ['warms up after a second handed over at once by its set-up', { at: 0, ms: 1000 }, 1000, 3, undefined, false],
    ['warms up slowly after a second handed over at once', { at: 0, ms: 1000 }, 1000, 2, 680, false],
    ['warms up and then cannot keep up', { at: 0, ms: 1000 }, 1000, 0.9, undefined, true],
    ['warms up from the start and then cannot keep up', undefined, 0, 0.9, undefined, true],
  ])('a decoder that %s', (_name, stall, readyAt, speed, firstMs, behind) => {
    const { worst } = simulate(arrivals(stall), { readyAt, speed, warming: 6, firstMs });
    expect(worst > BACKLOG_LIMIT_MS).toBe(behind);
  });

  // A new decoder's start on a loaded machine (a reconnect): its key frame out after a while
  // (77-340 ms traced for reconnects, 280-680 ms for a launch's first start), then a decoder at
  // a share of the stream's rate. One that cannot keep up is shed once it is 250 ms further
  // behind than at its first frame ('drift'), or, when it is not through its first stretch by
  // the time that stretch of the stream lasts and is then more than 250 ms behind the phone, at
  // that moment ('stretch'): it would never make that up. Taking the best only at that end, as
  // before, let the picture fall 30-250 ms further behind after every start and every shed.
  it.each([
    // first frame after (ms), rate, behind at the first frame (ms), when it is shed
    ['100 ms, then 0.5x', 100, 0.5, 83, 'drift'],
    ['150 ms, then 0.8x', 150, 0.8, 133, 'drift'],
    ['340 ms, then 0.5x', 340, 0.5, 323, 'stretch'],
    ['340 ms, then 0.9x', 340, 0.9, 323, 'stretch'],
    ['680 ms, then 0.9x', 680, 0.9, 663, 'stretch'],
    ['680 ms, then 0.5x', 680, 0.5, 663, 'stretch'],
    ['340 ms, then 1.2x', 340, 1.2, 323, null],
    ['680 ms, then 1.5x', 680, 1.5, 663, null],
  ])('a restart on a loaded machine with its first frame after %s', (_name, firstMs, speed, first, when) => {
    const run = simulate(arrivals(), { readyAt: 0, speed, firstMs });
    expect(Math.round(run.firstBehind!)).toBe(first);
    if (when === null) {
      expect(run.shedBehind).toBeNull();
    } else if (when === 'drift') {
      expectShedByDrift(run);
    } else {
      // Its first stretch: what had arrived after the key frame when that frame came out.
      expect(Math.abs(run.shedAt! - run.firstAt! - (firstMs - FRAME_MS))).toBeLessThanOrEqual(FRAME_MS);
      expect(run.shedBehind!).toBeGreaterThan(BACKLOG_LIMIT_MS);
    }
  });

  // A launch's first start on a loaded machine: the page's set-up hands over a second of stream
  // at once, the first frame comes after a while, and the decoder then runs at a share of the
  // stream's rate. Far behind the phone, it is judged by how fast it catches up once its first
  // frames are out: one that would not be within the limit two seconds later is shed then
  // ('pace'), well before the stretch has passed, whether it is slower than the stream (which
  // was shed only at the stretch's end, seconds behind) or a little faster (which caught up over
  // many seconds and was never shed). One with room to spare keeps its frames.
  it.each([
    // first frame after (ms), rate, its first frames slow, shed
    ['300 ms, then 0.5x', 300, 0.5, 0, 'pace'],
    ['300 ms, then 1.1x', 300, 1.1, 0, 'pace'],
    ['680 ms, then 1.2x', 680, 1.2, 0, 'pace'],
    ['300 ms, then 1.2x after slow first frames', 300, 1.2, 6, 'pace'],
    ['1200 ms, then 0.9x', 1200, 0.9, 0, 'pace'],
    ['300 ms, then 2x', 300, 2, 0, null],
    ['300 ms, then 3x after slow first frames', 300, 3, 6, null],
    ['680 ms, then 2x after slow first frames', 680, 2, 6, null],
  ])('a loaded first start with its first frame after %s', (_name, firstMs, speed, warming, when) => {
    const run = simulate(arrivals({ at: 0, ms: 1000 }), { readyAt: 1000, speed, warming, firstMs });
    if (when === null) {
      expect(run.shedAt).toBeNull();
    } else {
      const after = run.shedAt! - run.firstAt!;
      expect(after).toBeGreaterThanOrEqual(WARM_UP_MS + PACE_MS);
      expect(after).toBeLessThanOrEqual(WARM_UP_MS + PACE_MS + 4 * FRAME_MS);
      // Before the stretch held at the first frame (a second and the first frame's wait) passed.
      expect(after).toBeLessThan(1000 + firstMs);
    }
  });

  // A decoder restarted after a shed is warm and has no set-up: it is judged as a start always
  // was ('drift': 250 ms further behind than at its first frame, by the packets' own arrival),
  // and when its first frame took so long on a busy machine that it starts more than the limit
  // behind, by its pace from that frame on ('pace'), not only once that stretch has passed.
  it.each([
    // first frame after (ms), rate, when it is shed
    ['100 ms, then 0.5x', 100, 0.5, 'drift'],
    ['150 ms, then 0.8x', 150, 0.8, 'drift'],
    ['100 ms, then 1.2x', 100, 1.2, null],
    ['680 ms, then 0.9x', 680, 0.9, 'pace'],
    ['1200 ms, then 0.5x', 1200, 0.5, 'pace'],
    ['1200 ms, then 1.2x', 1200, 1.2, 'pace'],
    ['1200 ms, then 3x', 1200, 3, null],
  ])('a restart after a shed with its first frame after %s', (_name, firstMs, speed, when) => {
    const run = simulate(arrivals(), { readyAt: 0, speed, firstMs, restart: true });
    if (when === null) {
      expect(run.shedBehind).toBeNull();
    } else if (when === 'drift') {
      expectShedByDrift(run);
    } else {
      expect(run.shedAt! - run.firstAt!).toBeGreaterThanOrEqual(PACE_MS);
      expect(run.shedAt! - run.firstAt!).toBeLessThanOrEqual(PACE_MS + 2 * FRAME_MS);
    }
  });

  it('judges a decoder that stops after its first frame once the stretch of its set-up has passed', () => {
    const backlog = new DecodeBacklog();
    // A second of stream handed over at once at 1000 ms; the first frame is out at 1100 ms.
    for (let i = 0; i < 60; i += 1) backlog.fed(stamp(i), 1000);
    expect(backlog.decoded(stamp(0), 1100)).toBe(true);
    const stretch = (stamp(59) - stamp(1)) / 1000;
    const through = 1100 + stretch;
    expect(backlog.age(through - 1)).toBe(0);
    // Not through its set-up's stretch when it has passed: judged by how far behind the phone it
    // is, from the time its oldest packet came at the stream's pace.
    expect(backlog.age(through)).toBeCloseTo(through - (1000 - stretch));
  });

  it('counts nothing before the first frame, and starts again after a clear', () => {
    const backlog = new DecodeBacklog();
    backlog.fed(1, 4984);
    backlog.fed(2, 5000);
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
