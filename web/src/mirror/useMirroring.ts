import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel, currentWindow, invoke, type Size } from '../bridge';
import type { ApiResponse, FrameEvent, Phase, StreamInfo } from '../types';
import { base64ToBytes, hasVideoDecoder, mirrorStats, noteDrawn, notePacket } from './decoding';
import { StreamDecoder, type PacketData } from './decoder';
import { createPainter, type Painter } from './painter';
import { useGestures } from './useGestures';
import { defaultWindowSize, windowSizeForStream } from './windowSize';

const DEVICE_RETRY_MS = 3000;
const DISCONNECT_RETRY_MS = 3000;
const DECODER_RETRY_MS = 2000;
const FPS_INTERVAL_MS = 1000;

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

export interface MirroringOptions {
  phaseRef: React.MutableRefObject<Phase>;
  setPhase: (phase: Phase) => void;
}

/**
 * The connection attempts of the mirroring stage, the decoder they feed and the stage's
 * gestures. Every change of the attempt counter ends the current attempt (and its native
 * stream) and begins a new one.
 */
export function useMirroring({ phaseRef, setPhase }: MirroringOptions) {
  const [attempt, setAttempt] = useState(0);
  const [connecting, setConnecting] = useState(false);
  const [connected, setConnected] = useState(false);
  const [streamInfo, setStreamInfoState] = useState<StreamInfo | null>(null);
  const [fps, setFps] = useState(0);
  const [bannerText, setBannerText] = useState<string | null>(null);

  const streamInfoRef = useRef<StreamInfo | null>(null);
  const permissionRef = useRef<string | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const painterRef = useRef<Painter | null>(null);
  // A painter worker that failed leaves its canvas unusable: a new canvas is drawn on the
  // main thread.
  const [canvasKey, setCanvasKey] = useState(0);
  const workerFailed = useRef(false);

  // Shared by all attempts of this view.
  const decoderRef = useRef<StreamDecoder | null>(null);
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
    decoderRef.current?.close();
    decoderRef.current = null;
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

  const onDecoderError = (run: Attempt, decoder: StreamDecoder, error: unknown) => {
    console.error('Decoder error:', error);
    if (run.cancelled || decoderRef.current !== decoder) return;
    setConnected(false);
    setPhase('welcome');
    setRetry(() => {
      if (phaseRef.current === 'welcome' && !run.cancelled) newAttempt();
    }, DECODER_RETRY_MS);
  };

  const onConfig = (run: Attempt, data: { codec: string; description: string }) => {
    const description = base64ToBytes(data.description);
    // The phone restarting its encoder (after a reset-video) sends the configuration again.
    const current = decoderRef.current;
    if (current?.isFor(data.codec, description)) {
      current.awaitKeyFrame();
      return;
    }
    closeDecoder();
    const decoder: StreamDecoder = new StreamDecoder(data.codec, description, {
      frame: (frame) => {
        const painter = painterRef.current;
        if (painter) painter.show(frame);
        else frame.close();
      },
      error: (error) => onDecoderError(run, decoder, error),
      // Its encoder restarts, so the next packets are a new configuration and a key frame,
      // instead of waiting for its next periodic key frame.
      shed: () => invoke('scrcpy_reset_video').catch((error) => console.error('Reset video error:', error)),
    });
    decoderRef.current = decoder;
    setConnected(true);
    setConnecting(false);
    setPhase('mirror');
  };

  const onPacket = (run: Attempt, packet: PacketData) => {
    const decoder = decoderRef.current;
    if (!decoder?.takesPackets) return;

    const now = performance.now();
    notePacket(packet.timestamp, now);
    run.packets += 1;
    if (now - run.fpsAt >= FPS_INTERVAL_MS) {
      setFps(run.packets - run.fpsCount);
      run.fpsAt = now;
      run.fpsCount = run.packets;
    }

    decoder.packet(packet, now);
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

  const gestures = useGestures({ phaseRef, canvasRef, streamInfoRef, onInput: reshowBanner });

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
    dragging: gestures.dragging,
    canvasRef,
    attachCanvas,
    canvasKey,
    /** Sets the canvas's drawing size. */
    resizeCanvas,
    stageRef: gestures.stageRef,
    stageHandlers: gestures.stageHandlers,
  };
}

export type Mirroring = ReturnType<typeof useMirroring>;
