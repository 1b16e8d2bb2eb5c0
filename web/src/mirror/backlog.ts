// How far the page's decoder has fallen behind the stream.

/**
 * Age of the oldest packet given to the decoder and not yet out as a frame beyond which the
 * backlog is dropped. A decoder that keeps up holds one or two frames (under 35 ms at 60 fps,
 * a key frame included); 250 ms is fifteen frames behind, which no hiccup of a healthy decoder
 * reaches, and shedding then (plus the phone's new key frame, about a frame's time later)
 * keeps what is shown well within half a second of the phone.
 */
export const BACKLOG_LIMIT_MS = 250;

/**
 * The packets given to the decoder and not yet out as frames, oldest first, since the decoder
 * was (re)started. Until its first frame the decoder is starting, not behind: that wait is not
 * counted, so a slow start does not look like a backlog (and cannot shed itself in a loop).
 */
export class DecodeBacklog {
  private readonly queue: { timestamp: number; at: number }[] = [];
  private head = 0;
  private startedAt: number | null = null;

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
    this.startedAt ??= now;
    if (this.head > 64 && this.head * 2 > this.queue.length) {
      this.queue.splice(0, this.head);
      this.head = 0;
    }
    return true;
  }

  /** How long the oldest undecoded packet has waited since the decoder started, in ms. */
  age(now: number): number {
    if (this.startedAt === null || this.head >= this.queue.length) return 0;
    return now - Math.max(this.queue[this.head].at, this.startedAt);
  }

  get size(): number {
    return this.queue.length - this.head;
  }

  /** The decoder was reset: nothing is pending and it starts again. */
  clear(): void {
    this.queue.length = 0;
    this.head = 0;
    this.startedAt = null;
  }
}
