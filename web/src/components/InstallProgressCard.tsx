import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { Alert, Progress, Spin } from 'antd';
import {
  CheckCircleOutlined,
  CloseCircleOutlined,
  DownloadOutlined,
  LoadingOutlined,
} from '@ant-design/icons';
import {
  applyCommandFailure,
  applyProgress,
  EMPTY_PROGRESS,
  STAGE_COLOURS,
  type ProgressRecord,
} from '../progress';
import type { ProgressEvent } from '../types';
import { useEvent } from '../useEvent';
import Words from './Words';

const HIDE_AFTER_MS = 3000;
const RESET_AFTER_HIDE_MS = 500;

function StageIcon({ record }: { record: ProgressRecord }) {
  const colour = STAGE_COLOURS[record.stage];
  switch (record.stage) {
    case 'downloading':
    case 'installing':
      return <Spin size="small" indicator={<LoadingOutlined style={{ color: colour }} spin />} />;
    case 'completed':
      return <CheckCircleOutlined style={{ color: colour }} />;
    case 'failed':
      return <CloseCircleOutlined style={{ color: colour }} />;
    default:
      return <DownloadOutlined style={{ color: colour }} />;
  }
}

export interface InstallProgressHandle {
  /** An install command for `tool` answered without success or was rejected with `error`. */
  commandFailed(tool: string, error: string): void;
}

/** Download and install progress of the tools, driven by the host's "progress-event". */
const InstallProgressCard = forwardRef<InstallProgressHandle>(function InstallProgressCard(_props, ref) {
  const [visible, setVisible] = useState(false);
  const [record, setRecord] = useState<ProgressRecord>(EMPTY_PROGRESS);
  const recordRef = useRef(record);
  const timers = useRef<number[]>([]);

  useImperativeHandle(ref, () => ({
    commandFailed(tool, error) {
      const next = applyCommandFailure(recordRef.current, tool, error);
      recordRef.current = next;
      setRecord(next);
    },
  }));

  const clearTimers = () => {
    timers.current.forEach((t) => window.clearTimeout(t));
    timers.current = [];
  };

  useEvent<ProgressEvent>('progress-event', ({ payload }) => {
    console.log('收到进度事件:', payload);
    if (!payload || typeof payload !== 'object') return;
    const step = applyProgress(recordRef.current, payload);
    recordRef.current = step.record;
    setRecord(step.record);
    if (step.begins) clearTimers();
    if (step.show) setVisible(true);
    if (step.completed) {
      clearTimers();
      timers.current.push(
        window.setTimeout(() => {
          setVisible(false);
          timers.current.push(
            window.setTimeout(() => {
              recordRef.current = EMPTY_PROGRESS;
              setRecord(EMPTY_PROGRESS);
            }, RESET_AFTER_HIDE_MS),
          );
        }, HIDE_AFTER_MS),
      );
    }
  });
  // Hide and reset timers must not fire after the card is gone.
  useEffect(() => clearTimers, []);

  if (!visible) return null;

  const colour = STAGE_COLOURS[record.stage];
  const closable = record.stage === 'completed' || record.stage === 'failed';
  const close = () => {
    clearTimers();
    setVisible(false);
    recordRef.current = EMPTY_PROGRESS;
    setRecord(EMPTY_PROGRESS);
  };
  const progressStatus =
    record.stage === 'failed' ? 'exception' : record.stage === 'completed' ? 'success' : 'active';

  return (
    <div
      className="install-progress-card"
      data-testid="install-progress"
      data-stage={record.stage}
      data-progress={record.progress}
      // As wide as the screen allows, whatever it says: the width holds from one report to the next.
      style={{ width: '100%', maxWidth: 360 }}
    >
      <Alert
        type={record.stage === 'failed' ? 'error' : 'info'}
        style={{ marginTop: 16, textAlign: 'left', padding: 16 }}
        closable={closable}
        onClose={close}
        message={
          <span style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
            <StageIcon record={record} />
            <strong style={{ color: colour }} data-testid="install-progress-title">
              {record.toolName ? `${record.toolName} 安装进度` : '安装进度'}
            </strong>
          </span>
        }
        description={
          <div>
            <Progress
              percent={record.progress}
              strokeColor={colour}
              showInfo={false}
              status={progressStatus}
            />
            <div
              style={{
                display: 'flex',
                flexWrap: 'wrap',
                justifyContent: 'space-between',
                alignItems: 'baseline',
                columnGap: 8,
                fontVariantNumeric: 'tabular-nums',
              }}
            >
              <span style={{ fontSize: 14 }} data-testid="install-progress-message">
                <Words text={record.message} />
              </span>
              {record.speed && (
                <span
                  style={{ fontSize: 12, color: '#666', whiteSpace: 'nowrap', marginLeft: 'auto' }}
                  data-testid="install-progress-speed"
                >
                  {record.speed}
                </span>
              )}
            </div>
            {record.error && (
              <div style={{ padding: 8, background: '#fff2f0', borderRadius: 4, marginTop: 8 }}>
                <span style={{ color: '#ff4d4f', fontSize: 12 }} data-testid="install-progress-error">
                  <Words text={`错误详情: ${record.error}`} />
                </span>
              </div>
            )}
          </div>
        }
      />
    </div>
  );
});

export default InstallProgressCard;
