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
 * The packets given to the decoder and not yet out as frames, oldest first, with the time each
 * reached the page, since the decoder was (re)started.
 *
 * Starting is not falling behind. Until its first frame the decoder is only starting; and the
 * packets that arrived while it was being set up reach it at once when it is ready, so it
 * begins some way behind the stream and catches up from there. What counts is how much
 * further behind it falls than it has been at its best since it started: a decoder that
 * catches up gets nearer the stream with every frame, one that cannot keep up drifts away.
 */
export class DecodeBacklog {
  private readonly queue: { timestamp: number; at: number }[] = [];
  private head = 0;
  /** The least lag since the first frame; null until the first frame. */
  private best: number | null = null;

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
    const lag = this.lag(now);
    this.best = this.best === null ? lag : Math.min(this.best, lag);
    if (this.head > 64 && this.head * 2 > this.queue.length) {
      this.queue.splice(0, this.head);
      this.head = 0;
    }
    return true;
  }

  /** How much further behind than at its best the decoder is, in ms; 0 before the first frame. */
  age(now: number): number {
    if (this.best === null) return 0;
    return Math.max(0, this.lag(now) - this.best);
  }

  get size(): number {
    return this.queue.length - this.head;
  }

  /** The decoder was reset: nothing is pending and it starts again. */
  clear(): void {
    this.queue.length = 0;
    this.head = 0;
    this.best = null;
  }

  /** How long the oldest undecoded packet has been in the page. */
  private lag(now: number): number {
    return this.head < this.queue.length ? now - this.queue[this.head].at : 0;
  }
}
