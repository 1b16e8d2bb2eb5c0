import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import InstallProgressCard from '../src/components/InstallProgressCard';
import { formatSize, formatSpeed } from '../src/format';
import { applyProgress, EMPTY_PROGRESS, type ProgressRecord } from '../src/progress';
import { host } from './fakeHost';
import { advance, settle, useFakeClock } from './harness';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

describe('size and speed texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [3_145_728, '3.0 MB'],
    [5_242_880, '5.0 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 4 * 3, '3072.0 GB'], // no unit above GB
  ])('%d bytes is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [512.6, '513 B/s'],
    [512.4, '512 B/s'],
    [1023.6, '1024 B/s'],
    [2048, '2.0 KB/s'],
    [1_572_864, '1.5 MB/s'],
  ])('%d bytes a second is %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

const ev = (type: string, data: Record<string, unknown>) => ({ type, data });
const busy: ProgressRecord = {
  toolName: 'UV',
  stage: 'downloading',
  progress: 42,
  message: 'old',
  speed: '1.0 KB/s',
  error: 'old error',
};

describe('progress record', () => {
  it.each<[string, ReturnType<typeof ev>, Partial<ProgressRecord>]>([
    ['download-started', ev('download-started', { tool_name: 'ADB', total_size: 10, url: 'u' }),
      { toolName: 'ADB', stage: 'downloading', progress: 0, message: '开始下载 ADB...', speed: undefined, error: undefined }],
    ['download-progress with both sizes', ev('download-progress', { tool_name: 'UV', downloaded_bytes: 1536, total_bytes: 3_145_728, percentage: 0.04882, speed: 2048 }),
      { stage: 'downloading', progress: 0, message: '正在下载 UV: 1.5 KB / 3.0 MB', speed: '2.0 KB/s' }],
    ['download-progress without a total', ev('download-progress', { tool_name: 'UV', downloaded_bytes: 1536, total_bytes: null, percentage: 0, speed: null }),
      { message: '正在下载 UV: 1.5 KB', speed: '1.0 KB/s' }],
    ['download-progress with total 0 and speed 0', ev('download-progress', { tool_name: 'UV', downloaded_bytes: 10, total_bytes: 0, percentage: 12.5, speed: 0 }),
      { progress: 13, message: '正在下载 UV: 10 B', speed: '1.0 KB/s' }],
    ['download-progress without bytes', ev('download-progress', { tool_name: 'UV', percentage: 99.5 }),
      { progress: 100, message: '正在下载 UV...' }],
    ['download-progress without a tool', ev('download-progress', { downloaded_bytes: 1, percentage: 50.4 }),
      { toolName: 'UV', progress: 50, message: '正在下载 UV: 1 B' }],
    ['download-completed', ev('download-completed', { tool_name: 'UV', total_bytes: 9, duration_secs: 1 }),
      { stage: 'installing', progress: 80, message: 'UV 下载完成，正在安装...', speed: undefined, error: 'old error' }],
    ['download-failed', ev('download-failed', { tool_name: 'UV', error: '下载失败: HTTP 404' }),
      { stage: 'failed', progress: 0, message: 'UV 下载失败', error: '下载失败: HTTP 404' }],
    ['download-failed without an error', ev('download-failed', { tool_name: 'UV' }),
      { stage: 'failed', error: '未知错误' }],
    ['install-started', ev('install-started', { tool_name: 'ShareX' }),
      { toolName: 'ShareX', stage: 'installing', progress: 60, message: '开始安装 ShareX...', error: undefined, speed: '1.0 KB/s' }],
    ['message', ev('message', { tool_name: 'UV', message: '正在解压...' }),
      { stage: 'downloading', progress: 42, message: '正在解压...', speed: '1.0 KB/s', error: 'old error' }],
    ['install-completed', ev('install-completed', { tool_name: 'ADB', install_path: '/x/adb' }),
      { toolName: 'ADB', stage: 'completed', progress: 100, message: 'ADB 安装成功！', error: undefined }],
    ['install-failed', ev('install-failed', { tool_name: 'UV', error: '' }),
      { stage: 'failed', progress: 0, message: 'UV 安装失败', error: '未知错误' }],
  ])('%s', (_name, event, expected) => {
    const { record } = applyProgress(busy, event);
    for (const [key, value] of Object.entries(expected)) {
      expect(record[key as keyof ProgressRecord], key).toBe(value);
    }
  });

  it('only the start of a download makes the card visible', () => {
    const shown = ['download-started', 'download-progress', 'install-started', 'install-completed', 'message'].filter(
      (type) => applyProgress(EMPTY_PROGRESS, ev(type, { tool_name: 'UV' })).show,
    );
    expect(shown).toEqual(['download-started']);
  });

  it('leaves the record alone for an unknown kind', () => {
    expect(applyProgress(busy, ev('progress-message', { tool_name: 'X' })).record).toBe(busy);
  });
});

describe('progress card', () => {
  beforeEach(() => {
    host.reset();
    useFakeClock();
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  const card = () => screen.queryByTestId('install-progress');
  const emit = (type: string, data: Record<string, unknown>) => act(() => host.emit('progress-event', { type, data }));

  it('appears with the download and goes away 3 s after the install succeeded', async () => {
    render(<InstallProgressCard />);
    await settle();
    emit('install-started', { tool_name: 'ADB' });
    expect(card()).toBeNull();
    emit('download-started', { tool_name: 'ADB', total_size: null, url: 'x' });
    expect(card()).not.toBeNull();
    emit('install-completed', { tool_name: 'ADB', install_path: '/adb' });
    expect(card()?.getAttribute('data-progress')).toBe('100');
    expect(screen.getByTestId('install-progress-message').textContent).toBe('ADB 安装成功！');
    expect(screen.getByTestId('install-progress-title').textContent).toBe('ADB 安装进度');
    expect(screen.getByTestId('install-progress-title').style.color).toBe('rgb(82, 196, 26)');
    expect(console.log).toHaveBeenCalledWith('收到进度事件:', expect.objectContaining({ type: 'install-completed' }));

    await advance(2999);
    expect(card()).not.toBeNull();
    await advance(1);
    expect(card()).toBeNull();
  });

  it('shows the download figures, then the error box on failure, and closes on request', async () => {
    render(<InstallProgressCard />);
    await settle();
    emit('download-started', { tool_name: 'UV', total_size: 3_145_728, url: 'x' });
    emit('download-progress', {
      tool_name: 'UV', downloaded_bytes: 1536, total_bytes: 3_145_728, percentage: 0.0488, speed: 2048,
    });
    expect(screen.getByTestId('install-progress-message').textContent).toBe('正在下载 UV: 1.5 KB / 3.0 MB');
    expect(screen.getByTestId('install-progress-speed').textContent).toBe('2.0 KB/s');
    expect(screen.queryByRole('button', { name: /close/i })).toBeNull(); // not closable while running

    emit('download-failed', { tool_name: 'UV', error: '下载失败: HTTP 500' });
    expect(card()?.getAttribute('data-stage')).toBe('failed');
    expect(card()?.querySelector('.ant-alert-error')).not.toBeNull();
    expect(screen.getByTestId('install-progress-error').textContent).toBe('错误详情: 下载失败: HTTP 500');

    fireEvent.click(card()!.querySelector('.ant-alert-close-icon')!);
    expect(card()).toBeNull();
    // Closing reset the record: the next download starts from a clean card.
    emit('download-started', { tool_name: 'ADB', total_size: null, url: 'x' });
    expect(screen.queryByTestId('install-progress-error')).toBeNull();
  });

  it('keeps showing a second install that starts within 3 s of the first one finishing', async () => {
    render(<InstallProgressCard />);
    await settle();
    emit('download-started', { tool_name: 'UV', total_size: null, url: 'x' });
    emit('install-completed', { tool_name: 'UV', install_path: '/uv' });
    await advance(1000);
    emit('install-started', { tool_name: 'ADB' });
    emit('download-started', { tool_name: 'ADB', total_size: null, url: 'x' });
    await advance(5000);
    expect(card()).not.toBeNull();
    expect(screen.getByTestId('install-progress-title').textContent).toBe('ADB 安装进度');
  });

  it('stops listening when it goes away', async () => {
    const { unmount } = render(<InstallProgressCard />);
    await settle();
    expect(host.listenerCount('progress-event')).toBe(1);
    unmount();
    expect(host.listenerCount('progress-event')).toBe(0);
  });
});
