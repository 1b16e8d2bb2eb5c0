import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appendLog } from '../src/MainView';
import { toolItems } from '../src/components/ToolRow';
import type { LogEntry } from '../src/types';
import { deferred, envelope, host, serverStatus, tool } from './fakeHost';
import { advance, LINUX_UA, MAC_UA, muteConsole, renderApp, settle, toasts, useFakeClock } from './harness';
import { installMedia } from './media';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

beforeEach(() => {
  host.reset();
  installMedia();
  useFakeClock();
  host.on('check_adb_device', () => envelope.ok(false));
  muteConsole();
});

afterEach(() => vi.restoreAllMocks());

const dialog = () => within(screen.getByTestId('settings-dialog'));
const logged = () => host.callsOf('plugin:log|log').map((a) => [a.level, a.message]);

async function openSettings(ua = LINUX_UA) {
  await renderApp(ua);
  act(() => host.emit('open_settings', null));
  await settle();
  return dialog();
}

describe('settings: search service', () => {
  it('starts with the chosen app type and shows the running tag', async () => {
    host.on('start_server', () => envelope.ok(serverStatus(true, 8000), 'ok'));
    const d = await openSettings();
    expect(d.getByTestId('server-tag').textContent).toBe('未运行');
    fireEvent.click(d.getByText('小猿搜题'));
    fireEvent.click(d.getByRole('button', { name: /启动/ }));
    await settle();
    expect(host.callsOf('start_server')).toEqual([{ request: { port: 8000, app_type: 'xiaoyuan' } }]);
    expect(toasts()).toEqual(['搜题服务已启动']);
    expect(d.getByTestId('server-tag').textContent).toBe('运行中 :8000');
    // The app type cannot change while the service runs.
    expect(d.getAllByRole('radio').every((r) => (r as HTMLInputElement).disabled)).toBe(true);
    expect(d.getByRole('button', { name: /停止/ })).toBeTruthy();
  });

  it('ignores a second start press while the first one runs', async () => {
    const start = deferred<unknown>();
    host.on('start_server', () => start.promise);
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /启动/ }));
    fireEvent.click(d.getByRole('button', { name: /启动/ }));
    await settle();
    expect(host.callsOf('start_server')).toHaveLength(1);
    start.resolve(envelope.failed(''));
    await settle();
    expect(toasts()).toEqual(['启动失败']);
  });

  it.each([
    ['answered with a message', () => envelope.failed('端口 8000 被占用'), '端口 8000 被占用', null],
    ['rejected', () => Promise.reject('lock poisoned'), '启动搜题服务失败', '[frontend] start_server failed: lock poisoned'],
  ])('reports a start %s', async (_name, answer, toast, record) => {
    host.on('start_server', answer);
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /启动/ }));
    await settle();
    expect(toasts()).toEqual([toast]);
    if (record) expect(logged()).toContainEqual([5, record]);
    expect(d.getByTestId('server-tag').textContent).toBe('未运行');
  });

  it('refuses to start while uv or adb is missing', async () => {
    host.on('check_adb_status', () => envelope.ok(tool(false)));
    host.on('install_adb', () => envelope.failed('offline'));
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /启动/ }));
    await settle();
    expect(toasts()).toEqual(['环境未就绪']);
    expect(host.callsOf('start_server')).toEqual([]);
  });

  it.each([
    ['success', () => envelope.ok(serverStatus(false), 'ok'), '搜题服务已停止', '未运行', null],
    ['an answer without success', () => envelope.failed(''), '停止失败', '运行中 :8000', null],
    ['a rejection', () => Promise.reject('x'), '停止搜题服务失败', '运行中 :8000', '[frontend] stop_server failed: x'],
  ])('stop with %s', async (_name, answer, toast, tag, record) => {
    host.on('get_server_status', () => envelope.ok(serverStatus(true)));
    host.on('stop_server', answer);
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /停止/ }));
    await settle();
    expect(toasts()).toEqual([toast]);
    expect(d.getByTestId('server-tag').textContent).toBe(tag);
    if (record) expect(logged()).toContainEqual([5, record]);
  });
});

describe('settings: tools', () => {
  it.each([
    [{ uv: tool(true, 'uv 0.5'), adb: tool(true, '1.0.41'), sharex: tool(true, '16'), showSharex: true },
      [['UV', 'uv 0.5'], ['Python', '已安装'], ['ADB', '1.0.41'], ['ShareX', '16']]],
    [{ uv: tool(false), adb: undefined, sharex: tool(false), showSharex: true },
      [['UV', '未安装'], ['Python', '未安装'], ['ADB', '未安装'], ['ShareX', '未安装']]],
    [{ uv: tool(true, 'uv 0.5'), adb: tool(true, '1'), showSharex: false },
      [['UV', 'uv 0.5'], ['Python', '已安装'], ['ADB', '1']]],
  ])('tool tooltips %#', (statuses, expected) => {
    expect(toolItems(statuses).map((i) => [i.label, i.tooltip])).toEqual(expected);
  });

  it('installs the missing tools with step messages and refreshes the statuses', async () => {
    let adbInstalled = false;
    // The preparation fails at start-up, so the tools are still missing when the dialog opens.
    host.on('check_adb_status', () => envelope.ok(tool(adbInstalled)));
    host.on('check_sharex_status', () => envelope.ok(tool(false)));
    host.on('install_adb', () => envelope.failed('offline'));
    const d = await openSettings();
    expect(d.getByTestId('tool-adb').getAttribute('data-installed')).toBe('false');

    const install = deferred<unknown>();
    host.on('install_adb', () => install.promise);
    host.on('install_sharex', () => envelope.failed('no X'));
    fireEvent.click(d.getByRole('button', { name: /安装缺失工具/ }));
    await settle();
    expect(d.getByTestId('install-message').textContent).toBe('安装 ADB 工具...');
    expect(d.getByRole('button', { name: /安装 ADB 工具/ })).toBeTruthy();

    adbInstalled = true;
    install.resolve(envelope.ok('ok'));
    await advance(500);
    expect(toasts()).toEqual(['ShareX 安装失败: no X']);
    await advance(500);
    expect(toasts()).toContain('工具安装完成');
    expect(host.commands().filter((c) => c.startsWith('install_'))).toEqual([
      'install_adb', // the start-up preparation
      'install_adb',
      'install_sharex',
    ]);
    expect(d.getByTestId('tool-adb').getAttribute('data-installed')).toBe('true');
    expect(d.queryByTestId('install-message')).toBeNull();
  });

  it.each([
    ['uv fails', { install_uv: () => envelope.failed('HTTP 404') }, ['UV 安装失败: HTTP 404'], null],
    ['the flow is rejected', { install_uv: () => Promise.reject('boom') }, ['安装失败，请查看日志'],
      '[frontend] Install missing tools failed: boom'],
  ])('ends the install flow when %s', async (_name, handlers, expected, record) => {
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('check_adb_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => envelope.failed('first'));
    const d = await openSettings();
    Object.entries(handlers).forEach(([cmd, h]) => host.on(cmd, h));
    fireEvent.click(d.getByRole('button', { name: /安装缺失工具/ }));
    await advance(2000);
    expect(toasts()).toEqual(expected);
    expect(host.callsOf('install_adb')).toEqual([]);
    if (record) expect(logged()).toContainEqual([5, record]);
    expect(d.getByRole('button', { name: /安装缺失工具/ })).toBeTruthy();
  });

  it('offers no install button when everything is there, and leaves ShareX out elsewhere', async () => {
    const d = await openSettings(MAC_UA);
    expect(d.queryByRole('button', { name: /安装缺失工具/ })).toBeNull();
    expect(d.queryByTestId('tool-sharex')).toBeNull();
  });
});

describe('settings: focus', () => {
  const dialogShown = () => !!document.querySelector('.settings-dialog') &&
    getComputedStyle(document.querySelector('.settings-dialog')!.closest('.ant-modal-wrap')!).display !== 'none';

  it('keeps the focus inside when the focused install button goes, so that Esc still closes it', async () => {
    let adbInstalled = false;
    host.on('check_adb_status', () => envelope.ok(tool(adbInstalled)));
    host.on('install_adb', () => {
      // The start-up preparation fails, so that the dialog offers the install.
      if (host.callsOf('install_adb').length === 1) return envelope.failed('offline');
      adbInstalled = true;
      return envelope.ok('ok');
    });
    const d = await openSettings();
    const button = d.getByRole('button', { name: /安装缺失工具/ });
    act(() => button.focus());
    fireEvent.click(button);
    await advance(2000);
    expect(toasts()).toContain('工具安装完成');
    expect(d.queryByRole('button', { name: /安装/ })).toBeNull();
    const focused = document.activeElement!;
    expect(screen.getByTestId('settings-dialog').closest('.ant-modal')!.contains(focused)).toBe(true);
    fireEvent.keyDown(focused, { key: 'Escape', code: 'Escape', keyCode: 27 });
    await advance(1000);
    expect(dialogShown()).toBe(false);
  });
});

describe('log file notice', () => {
  it('tells why the log file did not open and where it is', async () => {
    await renderApp();
    act(() =>
      host.emit('open-log-file-failed', {
        message: '打开日志文件失败: 没有可以打开此类文件的程序（xdg-open 退出码 3）',
        path: '/home/u/quorvel/logs/quorvel.log',
      }),
    );
    await settle();
    const notice = screen.getByTestId('log-file-notice');
    expect(notice.textContent).toContain('没有可以打开此类文件的程序（xdg-open 退出码 3）');
    expect(screen.getByTestId('log-file-path').textContent).toBe('/home/u/quorvel/logs/quorvel.log');
    expect(notice.closest('.ant-modal')!.querySelector('.ant-modal-confirm-title')!.textContent).toBe('无法打开日志文件');
  });
});

describe('settings: log viewer', () => {
  const entry = (i: number, level = 'stdout'): LogEntry => ({ timestamp: `10:00:${i}`, level, message: `line ${i}` });

  it('keeps the last 500 entries', () => {
    let list: LogEntry[] = [];
    for (let i = 1; i <= 501; i += 1) list = appendLog(list, entry(i));
    expect(list).toHaveLength(500);
    expect(list[0].message).toBe('line 2');
    expect(list[499].message).toBe('line 501');
  });

  it('shows server output as it arrives and keeps the viewer open across a close', async () => {
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /查看日志/ }));
    expect(d.getByTestId('log-viewer').textContent).toBe('暂无日志');

    act(() => host.emit('server-log', entry(1, 'stderr')));
    const line = d.getByTestId('log-viewer').querySelector('.log-line')!;
    expect(line.textContent).toBe('10:00:1 [stderr] line 1');

    fireEvent.click(document.querySelector('.ant-modal-close')!);
    await settle();
    fireEvent.click(screen.getByTestId('settings-button'));
    await settle();
    expect(dialog().getByRole('button', { name: /隐藏日志/ })).toBeTruthy();
    expect(dialog().getByTestId('log-viewer')).toBeTruthy();
  });

  it('scrolls to the newest line when it opens and when a line arrives', async () => {
    const scrollTo = vi.fn();
    HTMLElement.prototype.scrollTo = scrollTo as unknown as HTMLElement['scrollTo'];
    const d = await openSettings();
    fireEvent.click(d.getByRole('button', { name: /查看日志/ }));
    expect(scrollTo).toHaveBeenCalledTimes(1);
    act(() => host.emit('server-log', entry(1)));
    expect(scrollTo).toHaveBeenCalledTimes(2);
    expect(scrollTo).toHaveBeenLastCalledWith(expect.objectContaining({ behavior: 'smooth' }));
  });
});

describe('about dialog', () => {
  it('shows the version and build time it gets', async () => {
    host.on('get_version_info', () => ({ version: '0.1.0', build_time: '2026-04-11 10:44:07' }));
    await renderApp();
    act(() => host.emit('show_about', null));
    await settle();
    expect(screen.getByText('关于 Quorvel')).toBeTruthy();
    expect(screen.getByTestId('about-version').textContent).toBe('版本: 0.1.0');
    expect(screen.getByTestId('about-build-time').textContent).toBe('构建时间: 2026-04-11 10:44:07');
  });

  it('falls back to 0.1.0 and "-" when the version cannot be read', async () => {
    host.on('get_version_info', () => Promise.reject('Command get_version_info not found'));
    await renderApp();
    act(() => host.emit('show_about', null));
    await settle();
    expect(screen.getByTestId('about-version').textContent).toBe('版本: 0.1.0');
    expect(screen.getByTestId('about-build-time').textContent).toBe('构建时间: -');
    expect(console.error).toHaveBeenCalledWith('Failed to get version info:', 'Command get_version_info not found');
  });
});
