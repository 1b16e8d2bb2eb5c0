import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel, currentWindow, invoke, type Size } from '../bridge';
import { wheelStep } from '../format';
import { defaultWindowSize, windowSizeForStream } from './windowSize';
import type { ApiResponse, FrameEvent, Phase, StreamInfo } from '../types';
import { BACKLOG_LIMIT_MS, DecodeBacklog } from './backlog';
import {
  base64ToBytes,
  chooseAcceleration,
  hasVideoDecoder,
  mirrorStats,
  noteDrawn,
  notePacket,
} from './decoding';
import { createPainter, type Painter } from './painter';

const DEVICE_RETRY_MS = 3000;
const DISCONNECT_RETRY_MS = 3000;
const DECODER_RETRY_MS = 2000;
const TAP_LIMIT_DEVICE_PX = 10;
const MIN_SWIPE_MS = 100;
const FPS_INTERVAL_MS = 1000;
const FALLBACK_STREAM = { width: 1080, height: 2400 };

/** Sets the window to the size `fit` picks for the room its screen leaves (unbounded when unknown). */
async function resizeWindow(fit: (room?: Size) => Size) {
  const win = currentWindow();
  const room = await win.availableSize().catch(() => undefined);
  const size = fit(room);
  await win.setSize(size.width, size.height);
}

export const PERMISSION_TEXT = '触控需要额外权限：请开启"USB调试（安全设置）"';

interface Attempt {
  cancelled: boolean;
  packets: number;
  fpsAt: number;
  fpsCount: number;
}

interface Point {
  x: number;
  y: number;
}

interface Gesture {
  start: Point;
  current: Point;
  startedAt: number;
}

type PacketData = Extract<FrameEvent, { event: 'packet' }>['data'];
/** A packet and the time it reached the page. */
interface Arrived {
  packet: PacketData;
  at: number;
}

export interface MirroringOptions {
  phaseRef: React.MutableRefObject<Phase>;
  setPhase: (phase: Phase) => void;
}

/**
 * The connection attempts, the decoder and the gestures of the mirroring stage. Every change of
 * the attempt counter ends the current attempt (and its native stream) and begins a new one.
 */
export function useMirroring({ phaseRef, setPhase }: MirroringOptions) {
  const [attempt, setAttempt] = useState(0);
  const [connecting, setConnecting] = useState(false);
  const [connected, setConnected] = useState(false);
  const [streamInfo, setStreamInfoState] = useState<StreamInfo | null>(null);
  const [fps, setFps] = useState(0);
  const [bannerText, setBannerText] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);

  const streamInfoRef = useRef<StreamInfo | null>(null);
  const permissionRef = useRef<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const painterRef = useRef<Painter | null>(null);
  // A painter worker that failed leaves its canvas unusable: a new canvas is drawn on the
  // main thread.
  const [canvasKey, setCanvasKey] = useState(0);
  const workerFailed = useRef(false);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const gestureRef = useRef<Gesture | null>(null);

  // Shared by all attempts of this view.
  const decoderRef = useRef<VideoDecoder | null>(null);
  const decoderConfig = useRef<VideoDecoderConfig | null>(null);
  const waitingPackets = useRef<Arrived[] | null>(null);
  const backlog = useRef(new DecodeBacklog());
  // A decoder just configured or reset takes nothing before a key frame.
  const awaitingKey = useRef(true);
  const retryTimer = useRef<number | null>(null);
  const streamStarted = useRef(false);

  const setStreamInfo = (info: StreamInfo | null) => {
    streamInfoRef.current = info;
    setStreamInfoState(info);
  };

  const newAttempt = useCallback(() => setAttempt((n) => n + 1), []);

  const setRetry = (action: () => void, ms: number) => {
    if (retryTimer.current !== null) window.clearTimeout(retryTimer.current);
    retryTimer.current = window.setTimeout(() => {
      retryTimer.current = null;
      action();
    }, ms);
  };

  const closeDecoder = () => {
    waitingPackets.current = null;
    const decoder = decoderRef.current;
    decoderRef.current = null;
    if (decoder && decoder.state !== 'closed') {
      try {
        decoder.close();
      } catch {
        // already closed by an error
      }
    }
  };

  const onDecoded = (decoder: VideoDecoder, frame: VideoFrame) => {
    if (decoderRef.current !== decoder) {
      frame.close();
      return;
    }
    backlog.current.decoded(frame.timestamp, performance.now());
    mirrorStats().decoded += 1;
    const painter = painterRef.current;
    if (painter) painter.show(frame);
    else frame.close();
  };

  /** The canvas of the stage as it mounts and unmounts; its painter lives as long. */
  const attachCanvas = useCallback((canvas: HTMLCanvasElement | null) => {
    painterRef.current?.close();
    painterRef.current = null;
    canvasRef.current = canvas;
    if (!canvas) return;
    const events = {
      drawn: noteDrawn,
      dropped: (count: number) => {
        mirrorStats().dropped += count;
      },
      failed: () => {
        workerFailed.current = true;
        setCanvasKey((key) => key + 1);
      },
    };
    painterRef.current = createPainter(canvas, events, !workerFailed.current);
  }, []);
  const resizeCanvas = useCallback((width: number, height: number) => painterRef.current?.resize(width, height), []);

  const onDecoderError = (run: Attempt, decoder: VideoDecoder, error: unknown) => {
    console.error('Decoder error:', error);
    if (run.cancelled || decoderRef.current !== decoder) return;
    setConnected(false);
    setPhase('welcome');
    setRetry(() => {
      if (phaseRef.current === 'welcome' && !run.cancelled) newAttempt();
    }, DECODER_RETRY_MS);
  };

  /**
   * The decoder has fallen too far behind to catch up in time: drop what it holds, wait for a
   * key frame and ask the phone for one now (its encoder restarts, so the next packets are a
   * new configuration and a key frame) instead of at its next periodic key frame.
   */
  const shedBacklog = (run: Attempt, decoder: VideoDecoder, age: number) => {
    console.warn(`Decoder ${Math.round(age)} ms behind (${decoder.decodeQueueSize} queued), dropping to a key frame`);
    mirrorStats().shed += 1;
    backlog.current.clear();
    awaitingKey.current = true;
    try {
      decoder.reset();
      if (decoderConfig.current) decoder.configure(decoderConfig.current);
    } catch (error) {
      onDecoderError(run, decoder, error);
      return;
    }
    invoke('scrcpy_reset_video').catch((error) => console.error('Reset video error:', error));
  };

  const feed = (run: Attempt, decoder: VideoDecoder, { packet, at }: Arrived) => {
    const age = backlog.current.age(performance.now());
    if (age > BACKLOG_LIMIT_MS) shedBacklog(run, decoder, age);
    if (awaitingKey.current && !packet.key) {
      mirrorStats().skipped += 1;
      return;
    }
    try {
      decoder.decode(
        new EncodedVideoChunk({
          type: packet.key ? 'key' : 'delta',
          timestamp: packet.timestamp,
          data: base64ToBytes(packet.data),
        }),
      );
      awaitingKey.current = false;
      backlog.current.fed(packet.timestamp, at);
    } catch (error) {
      console.error('Decode error:', error);
    }
  };

  /** Whether `decoder` is configured for exactly this codec and description. */
  const configuredFor = (decoder: VideoDecoder | null, codec: string, description: Uint8Array) => {
    const current = decoderConfig.current;
    if (!decoder || decoder.state !== 'configured' || !current || current.codec !== codec) return false;
    const old = current.description as Uint8Array;
    return old.length === description.length && old.every((byte, i) => byte === description[i]);
  };

  const onConfig = (run: Attempt, data: { codec: string; description: string }) => {
    const description = base64ToBytes(data.description);
    // The phone restarting its encoder (after a reset-video) sends the configuration again: a
    // decoder already set up for it only needs the key frame that follows, and keeping it
    // spares building a new one while the picture waits.
    if (configuredFor(decoderRef.current, data.codec, description)) {
      awaitingKey.current = true;
      return;
    }
    closeDecoder();
    const decoder: VideoDecoder = new VideoDecoder({
      output: (frame) => onDecoded(decoder, frame),
      error: (error) => onDecoderError(run, decoder, error),
    });
    decoderRef.current = decoder;
    decoderConfig.current = null;
    backlog.current.clear();
    awaitingKey.current = true;
    // Packets that arrive while the decoder's support is being asked are held, not lost:
    // the first of them is the key frame the stream depends on.
    waitingPackets.current = [];
    setConnected(true);
    setConnecting(false);
    setPhase('mirror');

    const config = { codec: data.codec, description };
    chooseAcceleration(config).then((hardwareAcceleration) => {
      if (run.cancelled || decoderRef.current !== decoder || decoder.state === 'closed') return;
      const full = { ...config, hardwareAcceleration };
      try {
        decoder.configure(full);
      } catch (error) {
        onDecoderError(run, decoder, error);
        return;
      }
      decoderConfig.current = full;
      const held = waitingPackets.current ?? [];
      waitingPackets.current = null;
      for (const arrived of held) feed(run, decoder, arrived);
    });
  };

  const onPacket = (run: Attempt, packet: PacketData) => {
    const decoder = decoderRef.current;
    if (!decoder) return;
    const configured = decoder.state === 'configured';
    if (!configured && waitingPackets.current === null) return;

    const now = performance.now();
    notePacket(packet.timestamp, now);
    run.packets += 1;
    if (now - run.fpsAt >= FPS_INTERVAL_MS) {
      setFps(run.packets - run.fpsCount);
      run.fpsAt = now;
      run.fpsCount = run.packets;
    }

    const arrived = { packet, at: now };
    if (configured) feed(run, decoder, arrived);
    else waitingPackets.current?.push(arrived);
  };

  const onDisconnected = (run: Attempt, reason: string) => {
    console.log('Stream disconnected:', reason);
    setConnected(false);
    setPhase('welcome');
    setBannerText(null);
    permissionRef.current = null;
    resizeWindow(defaultWindowSize).catch(() => {});
    if (!run.cancelled) setRetry(newAttempt, DISCONNECT_RETRY_MS);
  };

  useEffect(() => {
    if (attempt === 0 || phaseRef.current === 'setup') return undefined;
    if (!hasVideoDecoder()) {
      setConnecting(false);
      return undefined;
    }

    // A new stream starts without the last one's permission banner: the phone says again if it
    // still refuses input.
    permissionRef.current = null;
    setBannerText(null);

    const run: Attempt = { cancelled: false, packets: 0, fpsAt: performance.now(), fpsCount: 0 };
    const channel = new Channel<FrameEvent>((message) => {
      if (run.cancelled || !message) return;
      switch (message.event) {
        case 'config':
          onConfig(run, message.data);
          break;
        case 'packet':
          onPacket(run, message.data);
          break;
        case 'disconnected':
          onDisconnected(run, message.data?.reason);
          break;
      }
    });

    const retryWhileWelcome = (step: () => void) =>
      setRetry(() => {
        if (phaseRef.current === 'welcome' && !run.cancelled) step();
      }, DEVICE_RETRY_MS);

    const startStream = async () => {
      setConnecting(true);
      streamStarted.current = true;
      let answer: ApiResponse<StreamInfo> | undefined;
      try {
        answer = await invoke<ApiResponse<StreamInfo>>('start_scrcpy_stream', { onFrame: channel });
      } catch (error) {
        console.error('Failed to start stream:', error);
      }
      if (run.cancelled) return;
      if (!answer?.success || !answer.data) {
        setConnecting(false);
        if (phaseRef.current !== 'mirror') {
          setPhase('welcome');
          retryWhileWelcome(checkDevice);
        }
        return;
      }
      const info = answer.data;
      setStreamInfo(info);
      console.log('scrcpy stream started:', info);
      resizeWindow((room) => windowSizeForStream(info.width, info.height, room)).catch((error) =>
        console.error('Failed to resize window:', error),
      );
    };

    const checkDevice = async () => {
      let answer: ApiResponse<boolean> | undefined;
      try {
        answer = await invoke<ApiResponse<boolean>>('check_adb_device');
      } catch (error) {
        // No adb: try again without touching the phase.
        console.error('check_adb_device failed:', error);
        if (!run.cancelled) retryWhileWelcome(checkDevice);
        return;
      }
      if (run.cancelled) return;
      if (!answer?.success || answer.data !== true) {
        console.log('Device check failed or no device:', answer);
        if (phaseRef.current !== 'mirror') {
          setPhase('welcome');
          retryWhileWelcome(checkDevice);
        }
        return;
      }
      await startStream();
    };

    checkDevice();

    return () => {
      run.cancelled = true;
      if (retryTimer.current !== null) {
        window.clearTimeout(retryTimer.current);
        retryTimer.current = null;
      }
      painterRef.current?.clear();
      closeDecoder();
      if (streamStarted.current) {
        streamStarted.current = false;
        invoke('stop_scrcpy_stream').catch(() => {});
      }
    };
    // Only a new attempt number restarts the connection; everything else is read through refs.
  }, [attempt]);

  /** The sidebar's connect button. */
  const connect = useCallback(() => {
    setConnecting(true);
    if (phaseRef.current === 'mirror') {
      setConnected(false);
      setStreamInfo(null);
      setFps(0);
    }
    newAttempt();
  }, [newAttempt, phaseRef]);

  const showPermissionBanner = useCallback(() => {
    permissionRef.current = PERMISSION_TEXT;
    setBannerText(PERMISSION_TEXT);
  }, []);

  const reshowBanner = () => {
    const remembered = permissionRef.current;
    if (remembered) setBannerText((shown) => shown ?? remembered);
  };

  // Position relative to the picture as shown; not clamped, so the margins give values
  // outside 0..1.
  const relative = (clientX: number, clientY: number): Point | null => {
    const canvas = canvasRef.current;
    if (!canvas || !stageRef.current) return null;
    const box = canvas.getBoundingClientRect();
    if (!box.width || !box.height) return null;
    return { x: (clientX - box.left) / box.width, y: (clientY - box.top) / box.height };
  };

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (phaseRef.current !== 'mirror') return;
    event.preventDefault();
    reshowBanner();
    const position = relative(event.clientX, event.clientY);
    if (!position) return;
    gestureRef.current = { start: position, current: position, startedAt: performance.now() };
    setDragging(true);
    try {
      event.currentTarget.setPointerCapture?.(event.pointerId);
    } catch {
      // a pointer that is already gone cannot be captured
    }
  };

  const onPointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    if (phaseRef.current !== 'mirror') return;
    event.preventDefault();
    const gesture = gestureRef.current;
    if (!gesture) return;
    gesture.current = relative(event.clientX, event.clientY) ?? gesture.current;
  };

  const onPointerEnd = (event: React.PointerEvent<HTMLDivElement>) => {
    if (phaseRef.current !== 'mirror') return;
    event.preventDefault();
    const gesture = gestureRef.current;
    if (!gesture) return;
    gestureRef.current = null;
    setDragging(false);
    try {
      event.currentTarget.releasePointerCapture?.(event.pointerId);
    } catch {
      // not captured
    }

    const end = relative(event.clientX, event.clientY) ?? gesture.current;
    const { start } = gesture;
    const stream = streamInfoRef.current ?? FALLBACK_STREAM;
    const dx = (end.x - start.x) * stream.width;
    const dy = (end.y - start.y) * stream.height;
    if (Math.hypot(dx, dy) < TAP_LIMIT_DEVICE_PX) {
      invoke('scrcpy_touch', { action: 'tap', x: end.x, y: end.y }).catch((error) =>
        console.error('Touch error:', error),
      );
    } else {
      const durationMs = Math.max(MIN_SWIPE_MS, Math.round(performance.now() - gesture.startedAt));
      invoke('scrcpy_swipe', { x1: start.x, y1: start.y, x2: end.x, y2: end.y, durationMs }).catch((error) =>
        console.error('Swipe error:', error),
      );
    }
  };

  // React registers wheel listeners as passive, which cannot stop the page from scrolling.
  const wheelHandler = useRef<(event: WheelEvent) => void>(() => {});
  wheelHandler.current = (event: WheelEvent) => {
    if (phaseRef.current !== 'mirror') return;
    event.preventDefault();
    reshowBanner();
    const position = relative(event.clientX, event.clientY);
    if (!position) return;
    const deltaX = wheelStep(event.deltaX);
    const deltaY = wheelStep(event.deltaY);
    if (deltaX === 0 && deltaY === 0) return;
    invoke('scrcpy_scroll', { x: position.x, y: position.y, deltaX, deltaY }).catch((error) =>
      console.error('Scroll error:', error),
    );
  };
  const wheelListener = useRef((event: WheelEvent) => wheelHandler.current(event));
  const stageCallbackRef = useCallback((node: HTMLDivElement | null) => {
    stageRef.current?.removeEventListener('wheel', wheelListener.current);
    stageRef.current = node;
    node?.addEventListener('wheel', wheelListener.current, { passive: false });
  }, []);

  return {
    attempt,
    newAttempt,
    connect,
    connecting,
    connected,
    streamInfo,
    fps,
    bannerText,
    closeBanner: () => setBannerText(null),
    showPermissionBanner,
    dragging,
    canvasRef,
    attachCanvas,
    canvasKey,
    /** Sets the canvas's drawing size. */
    resizeCanvas,
    stageRef: stageCallbackRef,
    stageHandlers: {
      onPointerDown,
      onPointerMove,
      onPointerUp: onPointerEnd,
      onPointerLeave: onPointerEnd,
      onPointerCancel: onPointerEnd,
    },
  };
}

export type Mirroring = ReturnType<typeof useMirroring>;
