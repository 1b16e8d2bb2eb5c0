// How far the page's decoder has fallen behind the stream.

/**
 * How much further behind than at its best the decoder may fall before its backlog is dropped.
 * A decoder that keeps up holds one or two frames (under 35 ms at 60 fps, a key frame
 * included); 250 ms is fifteen frames more, which no hiccup of a healthy decoder reaches, and
 * shedding then (plus the phone's new key frame, about a frame's time later) keeps what is
 * shown well within half a second of the phone.
 */
export const BACKLOG_LIMIT_MS = 250;

/**
 * A decoder that starts more than the limit behind the phone is judged on how fast it catches
 * up: from WARM_UP_MS after its first frame (a new decoder's first frames are slow; one restarted
 * after a shed is warm and judged from its first frame) over every PACE_MS, until it is within
 * the limit. When at its pace it would still be more than the limit behind CATCH_UP_MS later, a
 * restart (one key frame away, a few hundred ms even on a loaded machine) brings the picture
 * near the phone sooner, and its backlog goes.
 */
export const WARM_UP_MS = 500;
export const PACE_MS = 250;
export const CATCH_UP_MS = 2000;

/**
 * The packets given to the decoder and not yet out as frames, oldest first, with the time each
 * reached the page, since the decoder was (re)started.
 *
 * Starting is not falling behind. Until its first frame the decoder is only starting; and the
 * packets that arrived while it was being set up reach it at once when it is ready, so it
 * begins some way behind the stream and catches up from there. What counts is how much
 * further behind it falls than it has been at its best since it started: a decoder that
 * catches up gets nearer the stream with every frame, one that cannot keep up drifts away.
 *
 * Two things of a start would still look like falling behind, and are not counted:
 * - The page's own set-up holds its thread too (the web view answers the first question about
 *   a decoder of a page only after up to a second, the stage is drawn, the painter starts), so
 *   the packets of that time reach the page's script all at once and their arrival times bunch
 *   up: taken as they are, the decoder would seem to fall behind for as long as it takes to
 *   work through them, however fast it goes. At the first frame, the packets that reached the
 *   decoder before it count as having come at the stream's own pace (by their time stamps) up
 *   to the newest.
 * - A decoder's first frames after the first come slower than the rest, while it warms up.
 *   It is not judged until it has worked through what reached it before its first frame, or
 *   until as long has passed as that stretch of the stream lasts: a decoder faster than the
 *   stream is through by then, and one that cannot keep up is judged from then on.
 * Its best still counts from the first frame: on a loaded machine the lag has grown by the end
 * of the warm-up, and a best taken then would let the picture fall that much further behind
 * after every start and every shed. And a decoder that is not through that stretch when it has
 * passed is no faster than the stream: it would never make up what the set-up put it behind, so
 * when that is more than the limit its backlog goes then, and the picture starts near the phone.
 *
 * Waiting for the stretch to pass is too long when the set-up was long and the machine is busy:
 * a decoder a second or more behind at its first frame, at the stream's rate or below, would
 * fall seconds behind by then; one only a little faster than the stream is through it in time
 * but still most of a second behind, and takes many seconds to make that up. So a decoder more
 * than the limit behind from its first frame on is also judged by the pace at which it catches
 * up, once its first frames are out (WARM_UP_MS, PACE_MS, CATCH_UP_MS), until it is within the
 * limit. One with room to spare (several times the stream's rate, as on a quiet machine) makes
 * up a second of set-up well within that and keeps its frames.
 *
 * A decoder restarted after a shed has no set-up and no warm-up to allow for (its first frames
 * come as fast as the later ones, and nothing holds the page's thread): its packets count as
 * they came and nothing holds its judgement after its first frame, so a restart that itself
 * took long on a loaded machine is judged by its pace at once.
 */
export class DecodeBacklog {
  /** Time stamps in microseconds, as the decoder's chunks have them; arrival times in ms. */
  private readonly queue: { timestamp: number; at: number }[] = [];
  private head = 0;
  /**
   * From the first frame until the decoder is through what reached it before that frame: the
   * time stamp of the newest such packet, and the time by which it is through in any case.
   */
  private warming: { last: number; until: number } | null = null;
  /** The least lag since the first frame; null until the first frame. */
  private best: number | null = null;
  /**
   * From the first frame until the decoder is first within the limit: when that frame came, and
   * the lag at the start of the current span over which its pace is taken.
   */
  private catchingUp: { from: number; mark: { at: number; lag: number } | null } | null = null;
  /** Cleared after a shed: the decoder it stands beside is already set up and warm. */
  private restarted = false;

  /** A packet that reached the page at `at` went to the decoder. */
  fed(timestamp: number, at: number): void {
    this.queue.push({ timestamp, at });
  }

  /**
   * A frame came out at `now`: it and the packets fed before it up to its time stamp are
   * decoded (a packet the decoder dropped is settled by the next frame). True when the frame
   * belongs to the packets fed since the last clear.
   */
  decoded(timestamp: number, now: number): boolean {
    const before = this.head;
    while (this.head < this.queue.length && this.queue[this.head].timestamp <= timestamp) this.head += 1;
    if (this.head === before) return false;
    if (this.best === null) this.start(now);
    if (this.warming && timestamp >= this.warming.last) this.warming = null;
    const lag = this.lag(now);
    this.best = this.best === null ? lag : Math.min(this.best, lag);
    this.judgePace(now, lag);
    if (this.head > 64 && this.head * 2 > this.queue.length) {
      this.queue.splice(0, this.head);
      this.head = 0;
    }
    return true;
  }

  /** How much further behind than at its best the decoder is, in ms; 0 while it starts. */
  age(now: number): number {
    // Between frames too: a decoder that sends out next to nothing does not hold off its judgement.
    this.judgePace(now, this.lag(now));
    if (this.warming && now >= this.warming.until) {
      this.warming = null;
      if (this.lag(now) > BACKLOG_LIMIT_MS) this.best = 0;
    }
    if (this.best === null || this.warming) return 0;
    return Math.max(0, this.lag(now) - this.best);
  }

  get size(): number {
    return this.queue.length - this.head;
  }

  /** The decoder was reset: nothing is pending and it starts again. */
  clear(): void {
    this.queue.length = 0;
    this.head = 0;
    this.warming = null;
    this.best = null;
    this.catchingUp = null;
    this.restarted = true;
  }

  /** The first frame is out. */
  private start(now: number): void {
    if (this.restarted) {
      this.catchingUp = { from: now - WARM_UP_MS, mark: null };
      return;
    }
    this.catchingUp = { from: now, mark: null };
    this.paceSetUp();
    if (this.head < this.queue.length) {
      const last = this.queue[this.queue.length - 1].timestamp;
      this.warming = { last, until: now + (last - this.queue[this.head].timestamp) / 1000 };
    }
  }

  /**
   * At `now`, `lag` behind, while the decoder catches up from its start (a frame came out, or a
   * packet came in): when it would not be within the limit CATCH_UP_MS from now at the pace it
   * caught up over the last PACE_MS, it is judged against the phone itself (no lag at all as its
   * best), which sheds it.
   */
  private judgePace(now: number, lag: number): void {
    const start = this.catchingUp;
    if (!start) return;
    if (lag <= BACKLOG_LIMIT_MS) {
      this.catchingUp = null;
      return;
    }
    if (now - start.from < WARM_UP_MS) return;
    if (!start.mark || now - start.mark.at < PACE_MS) {
      start.mark ??= { at: now, lag };
      return;
    }
    const pace = (start.mark.lag - lag) / (now - start.mark.at);
    if (lag - BACKLOG_LIMIT_MS > pace * CATCH_UP_MS) {
      this.catchingUp = null;
      this.warming = null;
      this.best = 0;
    } else {
      start.mark = { at: now, lag };
    }
  }

  /**
   * Each packet still waiting counts as having arrived no later than the stream's pace allows
   * before the one after it.
   */
  private paceSetUp(): void {
    for (let i = this.queue.length - 2; i >= this.head; i -= 1) {
      const next = this.queue[i + 1];
      const paced = next.at - (next.timestamp - this.queue[i].timestamp) / 1000;
      if (paced < this.queue[i].at) this.queue[i].at = paced;
    }
  }

  /** How long the oldest undecoded packet has been in the page. */
  private lag(now: number): number {
    return this.head < this.queue.length ? now - this.queue[this.head].at : 0;
  }
}
