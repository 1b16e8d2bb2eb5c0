// The canvas's drawing size follows the size the picture is shown at, not the stream's: every
// frame is scaled to the shown size anyway, and drawing a 1080 x 2400 frame into a canvas of
// that size only for the page to shrink it again costs the page a large part of each frame.
import { useLayoutEffect, useState, type RefObject } from 'react';

export interface Size {
  width: number;
  height: number;
}

/** The largest box of the stream's shape that fits in the stage, in CSS pixels. */
export function fitPicture(stage: Size, stream: Size): Size {
  const scale = Math.min(stage.width / stream.width, stage.height / stream.height);
  return { width: stream.width * scale, height: stream.height * scale };
}

/** Device pixels of a box shown at `shown` CSS pixels: what the screen can show of it. */
export function drawingSize(shown: Size, pixelRatio: number): Size {
  return {
    width: Math.max(1, Math.round(shown.width * pixelRatio)),
    height: Math.max(1, Math.round(shown.height * pixelRatio)),
  };
}

/** The content size of the element's parent, followed as it changes; null until known. */
export function useParentSize(child: RefObject<HTMLElement | null>): Size | null {
  const [size, setSize] = useState<Size | null>(null);
  useLayoutEffect(() => {
    const parent = child.current?.parentElement;
    if (!parent || typeof ResizeObserver !== 'function') return undefined;
    const update = () => {
      const { clientWidth: width, clientHeight: height } = parent;
      setSize((old) => (width && height && (old?.width !== width || old?.height !== height) ? { width, height } : old));
    };
    const observer = new ResizeObserver(update);
    observer.observe(parent);
    update();
    return () => observer.disconnect();
  }, [child]);
  return size;
}
