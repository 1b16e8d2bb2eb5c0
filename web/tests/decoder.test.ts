import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StreamDecoder, type StreamDecoderEvents } from '../src/mirror/decoder';
import { deferred } from './fakeHost';
import { advance, muteConsole, settle, useFakeClock } from './harness';
import { b64, FakeDecoder, installMedia, type Media } from './media';

let media: Media;

beforeEach(() => {
  delete window.__QUORVEL_MIRROR_STATS__;
  media = installMedia();
  useFakeClock();
  muteConsole();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const CODEC = 'avc1.640028';
const DESCRIPTION = new Uint8Array([1, 0x64, 0, 0x28, 0xff]);
const FRAME_MS = 16;
const packet = (timestamp: number, key = false) => ({ key, data: b64(0, 0, 0, 1, 0x65), timestamp });

/** A decoder set up for the stream, and what it reported. */
async function setUp() {
  const reported = { frames: [] as number[], errors: [] as unknown[], sheds: 0 };
  const events: StreamDecoderEvents = {
    frame: (frame) => {
      reported.frames.push(frame.timestamp);
      frame.close();
    },
    error: (error) => reported.errors.push(error),
    shed: () => {
      reported.sheds += 1;
    },
  };
  const decoder = new StreamDecoder(CODEC, DESCRIPTION, events);
  await settle();
  return { decoder, fake: media.current(), reported };
}

describe('a decoder that falls behind', () => {
  const decodedTimestamps = () => media.current().chunks.map((c) => c.timestamp);

  /** Packets 16 ms apart; the decoder hands out a frame for each when `keepUp`. */
  async function stream(decoder: StreamDecoder, from: number, count: number, keepUp: boolean, keyAt: number[] = []) {
    for (let t = from; t < from + count; t += 1) {
      decoder.packet(packet(t, keyAt.includes(t)), performance.now());
      if (keepUp) media.current().emitFrame(t);
      await advance(FRAME_MS);
    }
  }

  it('keeps every packet while the decoder keeps up, a slow first frame included', async () => {
    const { decoder, fake, reported } = await setUp();
    // The first frame takes 400 ms (a decoder starting), then the decoder catches up.
    await stream(decoder, 0, 25, false, [0]);
    for (let t = 0; t < 25; t += 1) fake.emitFrame(t);
    await stream(decoder, 25, 200, true);
    expect(fake.resets).toBe(0);
    expect(decodedTimestamps()).toHaveLength(225);
    expect(reported.sheds).toBe(0);
  });

  it.each([
    ['catches up from what arrived while it was set up, shedding nothing', false, 1.5, 0],
    ['cannot keep up after its set-up and sheds', false, 0.5, 1],
    // The page's thread is held by the set-up (the first decoder of a page is slow to be asked
    // about), and the packets of that second reach the decoder in one go.
    ['works off a second handed over at once by a slow set-up, shedding nothing', true, 2, 0],
    ['cannot keep up after a slow set-up and sheds', true, 0.5, 1],
  ])('a decoder that %s', async (_name, busyPage, framesPerPacket, resets) => {
    const support = deferred<{ supported: boolean }>();
    vi.spyOn(FakeDecoder, 'isConfigSupported').mockReturnValue(support.promise as never);
    const reported = { sheds: 0 };
    const decoder = new StreamDecoder(CODEC, DESCRIPTION, {
      frame: (frame) => frame.close(),
      error: () => {},
      shed: () => {
        reported.sheds += 1;
      },
    });
    // Time stamps as the phone sends them, in microseconds.
    const sent = (t: number) => packet(Math.round((t * 1_000_000) / 60), t === 0);
    // The stream's first packets arrive while the decoder is being set up, and reach it at once
    // when it is ready: two thirds of a second at the stream's pace, or a whole second held up
    // by the busy page and taken in one go.
    const early = busyPage ? 60 : 40;
    if (busyPage) await advance(1000);
    for (let t = 0; t < early; t += 1) {
      decoder.packet(sent(t), performance.now());
      if (!busyPage) await advance(FRAME_MS);
    }
    support.resolve({ supported: true });
    await settle();
    const fake = media.current();
    expect(fake.chunks).toHaveLength(early);

    // The stream goes on at its rate; the decoder works at its own.
    let out = 0;
    let credit = 0;
    for (let t = early; t < early + 120 && !fake.resets; t += 1) {
      decoder.packet(sent(t), performance.now());
      for (credit += framesPerPacket; credit >= 1 && out < fake.chunks.length; credit -= 1) {
        fake.emitFrame(fake.chunks[out].timestamp);
        out += 1;
      }
      await advance(FRAME_MS);
    }
    expect(fake.resets).toBe(resets);
    expect(reported.sheds).toBe(resets);
    if (!resets) expect(fake.decodeQueueSize).toBe(0); // caught up with the stream
  });

  it('drops the backlog past 250 ms, waits for a key frame and asks for one', async () => {
    const { decoder, fake, reported } = await setUp();
    const configured = fake.config;
    await stream(decoder, 0, 10, true, [0]);
    // From packet 10 on nothing comes out: the queue grows until its oldest is 250 ms old.
    await stream(decoder, 10, 16, false);
    expect(fake.resets).toBe(0);
    expect(fake.decodeQueueSize).toBe(16);
    decoder.packet(packet(26), performance.now());
    expect(fake.resets).toBe(1);
    expect(fake.state).toBe('configured');
    expect(fake.config).toBe(configured);
    expect(reported.sheds).toBe(1);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^Decoder 2\d\d ms behind \(16 queued\)/));

    // Delta frames are skipped until the key frame; the stream then goes on from it.
    await stream(decoder, 27, 5, false);
    await stream(decoder, 32, 3, true, [32]);
    expect(decodedTimestamps().slice(10)).toEqual([...Array(16).keys()].map((i) => i + 10).concat([32, 33, 34]));
    const stats = window.__QUORVEL_MIRROR_STATS__!;
    expect([stats.shed, stats.skipped]).toEqual([1, 6]);
    expect(fake.resets).toBe(1);
    expect(reported.sheds).toBe(1);
    expect(reported.errors).toEqual([]);
  });

  it('is kept for the same configuration, which then waits for its key frame', async () => {
    const { decoder, fake } = await setUp();
    expect(decoder.isFor(CODEC, new Uint8Array(DESCRIPTION))).toBe(true);
    expect(decoder.isFor(CODEC, new Uint8Array([1, 0x64, 0, 0x28, 0xfe]))).toBe(false);
    expect(decoder.isFor('avc1.42e01e', DESCRIPTION)).toBe(false);

    await stream(decoder, 0, 2, true, [0]);
    decoder.awaitKeyFrame();
    decoder.packet(packet(100), performance.now());
    decoder.packet(packet(101, true), performance.now());
    expect(decodedTimestamps()).toEqual([0, 1, 101]);
    decoder.close();
    expect(fake.state).toBe('closed');
    expect(decoder.takesPackets).toBe(false);
  });
});
