import { Spin } from 'antd';
import { useLayoutEffect } from 'react';
import Words from '../components/Words';
import { drawingSize, fitPicture, useParentSize } from './drawingSize';
import type { Mirroring } from './useMirroring';

const DEFAULT_STREAM = { width: 1080, height: 1920 };

/** The picture, its waiting indicator, the stream label and the permission banner. */
export default function MirrorStage({ mirror }: { mirror: Mirroring }) {
  const { streamInfo, connecting, connected, bannerText } = mirror;
  const stream = streamInfo ?? DEFAULT_STREAM;
  // Shown as large as the stage allows in the stream's shape, drawn at the screen's pixels
  // for that size; the stream's own size until the stage has been measured.
  const stage = useParentSize(mirror.canvasRef);
  const shown = stage && fitPicture(stage, stream);
  const drawn = shown ? drawingSize(shown, window.devicePixelRatio || 1) : stream;
  // The painter owns the canvas's size (a worker may hold the canvas).
  const { resizeCanvas, canvasKey } = mirror;
  useLayoutEffect(() => resizeCanvas(drawn.width, drawn.height), [resizeCanvas, drawn.width, drawn.height, canvasKey]);

  return (
    <>
      <canvas
        key={canvasKey}
        ref={mirror.attachCanvas}
        className="mirror-canvas"
        data-testid="mirror-canvas"
        style={{
          display: connecting ? 'none' : 'block',
          ...(shown
            ? { width: shown.width, height: shown.height }
            : {
                maxWidth: '100%',
                maxHeight: '100%',
                width: 'auto',
                height: 'auto',
                aspectRatio: `${stream.width} / ${stream.height}`,
              }),
        }}
      />
      {connecting && (
        <div className="mirror-connecting" data-testid="mirror-connecting" style={{ position: 'absolute', textAlign: 'center' }}>
          <Spin size="large" />
          <div style={{ color: '#fff', marginTop: 12 }}>连接中...</div>
        </div>
      )}
      {connected && streamInfo && (
        <div
          className="stream-label"
          data-testid="stream-label"
          style={{
            position: 'absolute',
            left: 10,
            bottom: 10,
            color: '#52c41a',
            fontSize: 12,
            fontFamily: 'monospace',
            background: 'rgba(0, 0, 0, 0.7)',
            padding: '2px 6px',
            borderRadius: 4,
            pointerEvents: 'none',
          }}
        >
          {`${streamInfo.width}x${streamInfo.height} ${streamInfo.codec} ${mirror.fps}fps`}
        </div>
      )}
      {bannerText && (
        <div
          className="permission-banner"
          data-testid="permission-banner"
          // A press on the banner is not a press on the phone.
          onPointerDown={(e) => e.stopPropagation()}
          onPointerUp={(e) => e.stopPropagation()}
          style={{
            position: 'absolute',
            top: 10,
            left: '50%',
            transform: 'translateX(-50%)',
            // Never wider than the stage, which the window may make narrower than 320 px.
            minWidth: 'min(320px, 100%)',
            maxWidth: 'calc(100% - 80px)',
            background: '#ff4d4f',
            color: '#fff',
            fontSize: 13,
            padding: '8px 28px 8px 12px',
            borderRadius: 8,
            zIndex: 10,
          }}
        >
          <Words text={bannerText} />
          <span
            role="button"
            aria-label="close"
            data-testid="permission-banner-close"
            onClick={mirror.closeBanner}
            style={{ position: 'absolute', top: 4, right: 8, fontWeight: 'bold', cursor: 'pointer' }}
          >
            ×
          </span>
        </div>
      )}
    </>
  );
}
