// Presses, drags and wheel turns on the mirroring stage, as taps, swipes and scrolls on the phone.
import { useCallback, useRef, useState } from 'react';
import { invoke } from '../bridge';
import type { Phase, StreamInfo } from '../types';

const TAP_LIMIT_DEVICE_PX = 10;
const MIN_SWIPE_MS = 100;
const FALLBACK_STREAM = { width: 1080, height: 2400 };

interface Point {
  x: number;
  y: number;
}

interface Gesture {
  start: Point;
  current: Point;
  startedAt: number;
}

/** Sign of a wheel delta as the control message wants it: −1, 0 or 1. */
export function wheelStep(delta: number): number {
  return delta > 0 ? 1 : delta < 0 ? -1 : 0;
}

export interface GestureOptions {
  phaseRef: React.MutableRefObject<Phase>;
  canvasRef: React.MutableRefObject<HTMLCanvasElement | null>;
  streamInfoRef: React.MutableRefObject<StreamInfo | null>;
  /** A press or wheel turn on the stage, before it is sent. */
  onInput: () => void;
}

/** Gestures act only while mirroring; each handler keeps the web view's own action from happening. */
export function useGestures({ phaseRef, canvasRef, streamInfoRef, onInput }: GestureOptions) {
  const [dragging, setDragging] = useState(false);
  const stageRef = useRef<HTMLDivElement | null>(null);
  const gestureRef = useRef<Gesture | null>(null);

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
    onInput();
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
    onInput();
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
    dragging,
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
