import { formatSize, formatSpeed, roundHalfUp } from './format';
import type { ProgressEvent } from './types';

export type Stage = 'idle' | 'downloading' | 'installing' | 'completed' | 'failed';

export interface ProgressRecord {
  toolName: string;
  stage: Stage;
  progress: number;
  message: string;
  speed?: string;
  error?: string;
}

export const EMPTY_PROGRESS: ProgressRecord = {
  toolName: '',
  stage: 'idle',
  progress: 0,
  message: '',
};

export interface ProgressStep {
  record: ProgressRecord;
  /** The card becomes visible (only the start of a download does this). */
  show: boolean;
  /** A new install began: a hide scheduled by the previous one must not touch it. */
  begins: boolean;
  /** The install finished well: the card goes away after a pause. */
  completed: boolean;
}

function downloadMessage(tool: string, data: ProgressEvent['data']): string {
  const downloaded = data.downloaded_bytes;
  if (downloaded === undefined || downloaded === null) return `正在下载 ${tool}...`;
  const total = data.total_bytes;
  if (total) return `正在下载 ${tool}: ${formatSize(downloaded)} / ${formatSize(total)}`;
  return `正在下载 ${tool}: ${formatSize(downloaded)}`;
}

/** The card's next record for one "progress-event" payload. */
export function applyProgress(previous: ProgressRecord, event: ProgressEvent): ProgressStep {
  const data = event.data ?? {};
  const named = data.tool_name ?? '';
  const tool = named || previous.toolName;
  const step = (record: ProgressRecord, extra: Partial<ProgressStep> = {}): ProgressStep => ({
    record,
    show: false,
    begins: false,
    completed: false,
    ...extra,
  });

  switch (event.type) {
    case 'download-started':
      return step(
        { toolName: named, stage: 'downloading', progress: 0, message: `开始下载 ${named}...` },
        { show: true, begins: true },
      );
    case 'download-progress': {
      const speed = data.speed ? formatSpeed(data.speed) : previous.speed;
      return step({
        ...previous,
        toolName: tool,
        stage: 'downloading',
        progress: typeof data.percentage === 'number' ? roundHalfUp(data.percentage) : 0,
        message: downloadMessage(tool, data),
        speed,
      });
    }
    case 'download-completed':
      return step({
        ...previous,
        toolName: tool,
        stage: 'installing',
        progress: 80,
        message: `${tool} 下载完成，正在安装...`,
        speed: undefined,
      });
    case 'download-failed':
      return step({
        ...previous,
        toolName: tool,
        stage: 'failed',
        progress: 0,
        message: `${tool} 下载失败`,
        error: data.error || '未知错误',
      });
    case 'install-started':
      return step(
        {
          ...previous,
          toolName: named,
          stage: 'installing',
          progress: 60,
          message: `开始安装 ${named}...`,
          error: undefined,
        },
        { begins: true },
      );
    case 'message':
      return step({ ...previous, toolName: tool, message: data.message ?? '' });
    case 'install-completed':
      return step(
        {
          ...previous,
          toolName: tool,
          stage: 'completed',
          progress: 100,
          message: `${tool} 安装成功！`,
          error: undefined,
        },
        { completed: true },
      );
    case 'install-failed':
      return step({
        ...previous,
        toolName: tool,
        stage: 'failed',
        progress: 0,
        message: `${tool} 安装失败`,
        error: data.error || '未知错误',
      });
    default:
      return step(previous);
  }
}

/**
 * The card's record after an install command for `tool` answered without success or was
 * rejected. Some failures (an unreachable address, a folder that cannot be made) end the
 * command without a failure report, so a step the card still shows as running for that tool
 * would otherwise spin for good; anything else stays as the reports left it.
 */
export function applyCommandFailure(previous: ProgressRecord, tool: string, error: string): ProgressRecord {
  const running = previous.stage === 'downloading' || previous.stage === 'installing';
  if (!running || previous.toolName !== tool) return previous;
  return {
    ...previous,
    stage: 'failed',
    progress: 0,
    message: previous.stage === 'downloading' ? `${tool} 下载失败` : `${tool} 安装失败`,
    speed: undefined,
    error: error || '未知错误',
  };
}

export const STAGE_COLOURS: Record<Stage, string> = {
  idle: '#1890ff',
  downloading: '#1890ff',
  installing: '#1890ff',
  completed: '#52c41a',
  failed: '#ff4d4f',
};
