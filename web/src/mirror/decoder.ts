// One decoder of the phone's pictures: set up for a stream configuration, fed the stream's
// packets, and dropping its backlog when it falls behind.
import type { FrameEvent } from '../types';
import { BACKLOG_LIMIT_MS, DecodeBacklog } from './backlog';
import { base64ToBytes, chooseAcceleration, mirrorStats } from './decoding';

export type PacketData = Extract<FrameEvent, { event: 'packet' }>['data'];

export interface StreamDecoderEvents {
  /** A decoded picture; the receiver closes it. */
  frame(frame: VideoFrame): void;
  /** The decoder failed (its set-up included) and takes nothing more. */
  error(error: unknown): void;
  /**
   * The backlog was dropped: the stream goes on from the next key frame, which is best asked
   * of the phone now rather than awaited.
   */
  shed(): void;
}

/** A packet and the time it reached the page. */
interface Arrived {
  packet: PacketData;
  at: number;
}

export class StreamDecoder {
  private readonly decoder: VideoDecoder;
  /** The configuration in use, once the decoder is set up. */
  private config: VideoDecoderConfig | null = null;
  /**
   * Packets that arrive while the decoder's support is being asked are held, not lost: the
   * first of them is the key frame the stream depends on. Null once set up or closed.
   */
  private held: Arrived[] | null = [];
  private readonly backlog = new DecodeBacklog();
  /** A decoder just configured or reset takes nothing before a key frame. */
  private awaitingKey = true;
  private closed = false;

  constructor(
    codec: string,
    description: Uint8Array,
    private readonly events: StreamDecoderEvents,
  ) {
    this.decoder = new VideoDecoder({
      output: (frame) => this.decoded(frame),
      error: (error) => this.fail(error),
    });
    const config = { codec, description };
    chooseAcceleration(config).then((hardwareAcceleration) => {
      if (this.closed || this.decoder.state === 'closed') return;
      const full = { ...config, hardwareAcceleration };
      try {
        this.decoder.configure(full);
      } catch (error) {
        this.fail(error);
        return;
      }
      this.config = full;
      const held = this.held ?? [];
      this.held = null;
      for (const arrived of held) this.feed(arrived);
    });
  }

  /** Whether this decoder is set up for exactly this codec and description. */
  isFor(codec: string, description: Uint8Array): boolean {
    const current = this.config;
    if (this.decoder.state !== 'configured' || !current || current.codec !== codec) return false;
    const old = current.description as Uint8Array;
    return old.length === description.length && old.every((byte, i) => byte === description[i]);
  }

  /**
   * The phone restarted its encoder with the same configuration (after a reset-video): the
   * decoder only needs the key frame that follows, and keeping it spares building a new one
   * while the picture waits.
   */
  awaitKeyFrame(): void {
    this.awaitingKey = true;
  }

  /** Whether packets are taken now: while the decoder is set up (held) or configured. */
  get takesPackets(): boolean {
    return this.decoder.state === 'configured' || this.held !== null;
  }

  /** A packet that reached the page at `at`. */
  packet(packet: PacketData, at: number): void {
    if (this.decoder.state === 'configured') this.feed({ packet, at });
    else this.held?.push({ packet, at });
  }

  close(): void {
    this.closed = true;
    this.held = null;
    if (this.decoder.state !== 'closed') {
      try {
        this.decoder.close();
      } catch {
        // already closed by an error
      }
    }
  }

  private feed({ packet, at }: Arrived): void {
    const age = this.backlog.age(performance.now());
    if (age > BACKLOG_LIMIT_MS) this.shed(age);
    if (this.awaitingKey && !packet.key) {
      mirrorStats().skipped += 1;
      return;
    }
    try {
      this.decoder.decode(
        new EncodedVideoChunk({
          type: packet.key ? 'key' : 'delta',
          timestamp: packet.timestamp,
          data: base64ToBytes(packet.data),
        }),
      );
      this.awaitingKey = false;
      this.backlog.fed(packet.timestamp, at);
    } catch (error) {
      console.error('Decode error:', error);
    }
  }

  /**
   * The decoder has fallen too far behind to catch up in time: drop what it holds and wait for
   * a key frame.
   */
  private shed(age: number): void {
    console.warn(
      `Decoder ${Math.round(age)} ms behind (${this.decoder.decodeQueueSize} queued), dropping to a key frame`,
    );
    mirrorStats().shed += 1;
    this.backlog.clear();
    this.awaitingKey = true;
    try {
      this.decoder.reset();
      if (this.config) this.decoder.configure(this.config);
    } catch (error) {
      this.fail(error);
      return;
    }
    this.events.shed();
  }

  private decoded(frame: VideoFrame): void {
    if (this.closed) {
      frame.close();
      return;
    }
    this.backlog.decoded(frame.timestamp, performance.now());
    mirrorStats().decoded += 1;
    this.events.frame(frame);
  }

  private fail(error: unknown): void {
    if (!this.closed) this.events.error(error);
  }
}
