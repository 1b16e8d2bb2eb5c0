import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, envelope, host, serverStatus, tool } from './fakeHost';
import { advance, LINUX_UA, MAC_UA, muteConsole, phase, renderApp, settle, toasts, useFakeClock, WINDOWS_UA } from './harness';
import { installMedia } from './media';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

beforeEach(() => {
  host.reset();
  installMedia();
  useFakeClock();
  muteConsole();
});

afterEach(() => {
  vi.restoreAllMocks();
});

const INSTALLS = ['install_uv', 'install_adb', 'install_sharex'];
const logged = () => host.callsOf('plugin:log|log');

describe('start-up', () => {
  it('goes straight to the welcome screen and checks for a phone when every tool is there', async () => {
    host.on('check_uv_status', () => new Promise(() => {})); // hold the checks to see the first text
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(LINUX_UA);
    const { rerender } = await renderApp();
    expect(phase()).toBe('setup');
    expect(screen.getByTestId('status-text').textContent).toBe('检测环境中...');
    rerender(<></>);

    host.reset();
    await renderApp();
    expect(phase()).toBe('welcome');
    expect(screen.getByText('等待设备连接')).toBeTruthy();
    expect(host.commands().filter((c) => INSTALLS.includes(c))).toEqual([]);
    expect(host.commands()).toContain('check_adb_device');
  });

  it.each([
    ['Windows', WINDOWS_UA, true],
    ['Linux, which has its own capture tool', LINUX_UA, true],
    ['another platform', MAC_UA, false],
  ])('on %s looks up ShareX: %s', async (_name, ua, withSharex) => {
    host.on('check_sharex_status', () => envelope.ok(tool(false)));
    host.on('install_sharex', () => envelope.ok('ok'));
    await renderApp(ua);
    await advance(5000);
    expect(host.commands().includes('check_sharex_status')).toBe(withSharex);
    expect(host.commands().includes('install_sharex')).toBe(withSharex);
    expect(screen.queryByTestId('tool-sharex') !== null).toBe(withSharex);
    expect(phase()).toBe('welcome');
  });

  it('installs missing uv and adb in order and then waits for a phone', async () => {
    let uvInstalled = false;
    let adbInstalled = false;
    host.on('check_uv_status', () => envelope.ok(tool(uvInstalled)));
    host.on('check_adb_status', () => envelope.ok(tool(adbInstalled)));
    host.on('install_uv', () => ((uvInstalled = true), envelope.ok('uv ok')));
    host.on('install_adb', () => ((adbInstalled = true), envelope.ok('adb ok')));

    await renderApp();
    expect(phase()).toBe('setup');
    expect(screen.getByTestId('status-text').textContent).toBe('安装 UV 工具...');
    expect(screen.getByTestId('preparing-spinner')).toBeTruthy();
    expect(host.commands()).not.toContain('install_adb');

    await advance(1000);
    expect(screen.getByTestId('status-text').textContent).toBe('安装 ADB 工具...');
    await advance(1000);
    expect(phase()).toBe('welcome');
    const order = host.commands().filter((c) => [...INSTALLS, 'check_adb_device'].includes(c));
    expect(order).toEqual(['install_uv', 'install_adb', 'check_adb_device']);
  });

  it('stays on the setup screen with the answer when uv cannot be installed', async () => {
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => envelope.failed('下载失败: HTTP 404'));
    await renderApp();
    await advance(30_000);
    expect(phase()).toBe('setup');
    expect(screen.getByTestId('status-text').textContent).toBe('UV 安装失败: 下载失败: HTTP 404');
    expect(screen.queryByTestId('preparing-spinner')).toBeNull();
    expect(host.commands()).not.toContain('check_adb_device');
    expect(host.commands()).not.toContain('install_adb');
  });

  it('goes on when ShareX cannot be installed, with a warning in the log', async () => {
    host.on('check_sharex_status', () => envelope.ok(tool(false)));
    host.on('install_sharex', () => envelope.failed('no display'));
    await renderApp(WINDOWS_UA);
    await advance(1000);
    expect(phase()).toBe('welcome');
    expect(logged()).toContainEqual(
      expect.objectContaining({ level: 4, message: '[frontend] ShareX install failed (non-blocking): no display' }),
    );
  });

  it('shows 环境准备失败 when a call of the preparation is rejected', async () => {
    host.on('check_adb_status', () => envelope.ok(tool(false)));
    host.on('install_adb', () => Promise.reject('pipe broken'));
    await renderApp();
    await advance(5000);
    expect(phase()).toBe('setup');
    expect(screen.getByTestId('status-text').textContent).toBe('环境准备失败');
    expect(logged()).toContainEqual(
      expect.objectContaining({ level: 5, message: '[frontend] prepareEnvironment failed: pipe broken' }),
    );
  });

  it('counts a rejected ShareX check as not installed and logs it', async () => {
    host.on('check_sharex_status', () => Promise.reject('denied'));
    host.on('install_sharex', () => envelope.ok('ok'));
    await renderApp(WINDOWS_UA);
    expect(logged()).toContainEqual(
      expect.objectContaining({ level: 5, message: '[frontend] check_sharex_status failed: denied' }),
    );
    // The preparation asks again (rejected again), so the whole preparation fails.
    expect(screen.getByTestId('status-text').textContent).toBe('环境准备失败');
    expect(screen.getByTestId('tool-sharex').getAttribute('data-installed')).toBe('false');
  });

  it('starts one connection attempt when connect was pressed during the setup', async () => {
    const install = deferred<unknown>();
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => install.promise);
    await renderApp();
    fireEvent.click(screen.getByTestId('connect-button'));
    await settle();
    expect(host.commands()).not.toContain('check_adb_device');

    host.on('check_uv_status', () => envelope.ok(tool(true)));
    install.resolve(envelope.ok('ok'));
    await advance(1000);
    expect(phase()).toBe('welcome');
    expect(host.callsOf('check_adb_device')).toHaveLength(1);
  });

  it('polls the service status every 10 s and logs a rejected poll', async () => {
    await renderApp();
    const before = host.callsOf('get_server_status').length;
    await advance(10_000);
    expect(host.callsOf('get_server_status').length).toBe(before + 1);
    host.on('get_server_status', () => Promise.reject('gone'));
    await advance(10_000);
    expect(logged()).toContainEqual(
      expect.objectContaining({ level: 5, message: '[frontend] get_server_status failed: gone' }),
    );
  });

  it('warns once the bridge test call is rejected and keeps working', async () => {
    host.on('get_server_status', () => Promise.reject('not allowed'));
    await renderApp();
    expect(toasts()).toEqual(['应用权限受限，部分功能可能无法使用']);
    // A narrow window wraps the toast after the comma, not inside a word.
    expect(document.querySelector('.ant-message-notice-content')?.innerHTML).toContain('，<wbr>部分');
    expect(phase()).toBe('welcome');
  });

  it('removes its event listeners when the view goes away', async () => {
    const { unmount } = await renderApp();
    expect(host.listenerCount('server-log')).toBe(1);
    unmount();
    for (const event of ['server-log', 'open_settings', 'show_about', 'scrcpy-permission-error', 'progress-event']) {
      expect(host.listenerCount(event)).toBe(0);
    }
  });
});

/** Renders and brings the view to "mirror" with a configured stream. */
async function mirroring(ua = LINUX_UA) {
  await renderApp(ua);
  act(() => host.lastChannel<unknown>().send({ event: 'config', data: { codec: 'avc1.640028', description: btoa('x') } }));
  await settle();
  expect(phase()).toBe('mirror');
}

describe('progress card after a failed install command', () => {
  const progress = (type: string, data: Record<string, unknown>) =>
    act(() => host.emit('progress-event', { type, data }));
  const card = () => screen.queryByTestId('install-progress');
  const spinning = () => document.querySelectorAll('.anticon-spin').length;
  const setupItem = (key: string) => within(screen.getByTestId('setup-screen')).getByTestId(`tool-${key}`);

  // Each case: the reports the host sent before its answer, the answer, and what the card then shows.
  it.each<[string, [string, Record<string, unknown>][], () => unknown, Record<string, string | null>]>([
    ['an unreachable address ends the download with the answer',
      [['install-started', { tool_name: 'UV' }], ['download-started', { tool_name: 'UV', total_size: null, url: 'x' }]],
      () => envelope.failed('网络请求失败: Could not resolve host: nohost.invalid'),
      { stage: 'failed', message: 'UV 下载失败', error: '错误详情: 网络请求失败: Could not resolve host: nohost.invalid' }],
    ['a failure after the download ends the install',
      [['download-started', { tool_name: 'UV', total_size: 9, url: 'x' }], ['download-completed', { tool_name: 'UV', total_bytes: 9, duration_secs: 0 }]],
      () => envelope.failed(''),
      { stage: 'failed', message: 'UV 安装失败', error: '错误详情: 未知错误' }],
    ['a rejected command ends it with the rejection',
      [['download-started', { tool_name: 'UV', total_size: null, url: 'x' }]],
      () => Promise.reject('the command ended without an answer'),
      { stage: 'failed', message: 'UV 下载失败', error: '错误详情: the command ended without an answer' }],
    ['a failure the host reported itself stays as reported',
      [['download-started', { tool_name: 'UV', total_size: null, url: 'x' }], ['download-failed', { tool_name: 'UV', error: '下载失败: HTTP 404 Not Found' }]],
      () => envelope.failed('下载失败: HTTP 404 Not Found (answer)'),
      { stage: 'failed', message: 'UV 下载失败', error: '错误详情: 下载失败: HTTP 404 Not Found' }],
    ['another tool on the card is left alone',
      [['download-started', { tool_name: 'ADB', total_size: null, url: 'x' }]],
      () => envelope.failed('boom'),
      { stage: 'downloading', message: '开始下载 ADB...', error: null }],
  ])('%s', async (_name, reports, answer, shown) => {
    const install = deferred<unknown>();
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => install.promise);
    await renderApp();
    reports.forEach(([type, data]) => progress(type, data));
    install.resolve(answer());
    await settle();

    expect(phase()).toBe('setup');
    expect(card()?.getAttribute('data-stage')).toBe(shown.stage);
    expect(screen.getByTestId('install-progress-message').textContent).toBe(shown.message);
    expect(screen.queryByTestId('install-progress-error')?.textContent ?? null).toBe(shown.error);
  });

  it('stops every spinner of the setup screen once the preparation failed', async () => {
    const install = deferred<unknown>();
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => install.promise);
    await renderApp();
    progress('download-started', { tool_name: 'UV', total_size: null, url: 'x' });
    // The card, the preparation and the UV and Python items all spin while the download runs.
    expect(spinning()).toBe(4);
    expect(setupItem('uv').querySelector('.anticon-spin')).not.toBeNull();

    install.resolve(envelope.failed('网络请求失败: timeout'));
    await settle();
    expect(spinning()).toBe(0);
    expect(card()?.querySelector('.ant-alert-error')).not.toBeNull();
    for (const item of ['uv', 'python']) {
      expect(setupItem(item).querySelector('.anticon-close-circle'), item).not.toBeNull();
    }
    expect(setupItem('adb').querySelector('.anticon-check-circle')).not.toBeNull();
  });

  it('ends the card from the settings dialog install as well', async () => {
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => envelope.failed('first'));
    await renderApp();
    expect(spinning()).toBe(0);

    const install = deferred<unknown>();
    host.on('install_uv', () => install.promise);
    act(() => host.emit('open_settings', null));
    fireEvent.click(screen.getByText('安装缺失工具'));
    await settle();
    progress('download-started', { tool_name: 'UV', total_size: null, url: 'x' });
    expect(setupItem('uv').querySelector('.anticon-spin')).not.toBeNull();
    install.resolve(envelope.failed('网络请求失败: refused'));
    await settle();
    expect(card()?.getAttribute('data-stage')).toBe('failed');
    expect(screen.getByTestId('install-progress-error').textContent).toBe('错误详情: 网络请求失败: refused');
    expect(setupItem('uv').querySelector('.anticon-spin')).toBeNull();
  });
});

describe('screenshot button', () => {
  it.each([
    ['success with its message', () => envelope.ok(null, '已复制'), 'success', '已复制'],
    ['success without a message', () => envelope.ok(null, ''), 'success', '截图已复制到剪切板'],
    ['failure with its message', () => envelope.failed('ShareX 未安装'), 'error', 'ShareX 未安装'],
    ['failure without a message', () => envelope.failed(''), 'error', '截图失败'],
    ['a rejection', () => Promise.reject('ShareX 执行失败: x'), 'error', '截图失败'],
  ])('shows %s and returns to idle after 2 s', async (_name, answer, state, toast) => {
    host.on('capture_screen_to_clipboard', answer);
    await mirroring();
    fireEvent.click(screen.getByTestId('screenshot-button'));
    await settle();
    expect(screen.getByTestId('screenshot-button').getAttribute('data-state')).toBe(state);
    expect(toasts()).toEqual([toast]);
    await advance(2000);
    expect(screen.getByTestId('screenshot-button').getAttribute('data-state')).toBe('idle');
  });

  it('is disabled until the phone is mirrored', async () => {
    host.on('check_adb_device', () => envelope.ok(false));
    await renderApp();
    expect((screen.getByTestId('screenshot-button') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('search-button') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('search button', () => {
  it('starts a stopped service on port 8000, waits 2 s and searches on the port it got', async () => {
    host.on('start_server', () => envelope.ok(serverStatus(true, 8123), '服务器启动成功'));
    host.on('capture_and_search', () => envelope.ok('done'));
    await mirroring();
    fireEvent.click(screen.getByTestId('search-button'));
    await settle();
    expect(host.callsOf('start_server')).toEqual([{ request: { port: 8000, app_type: 'zuoyebang' } }]);
    expect(toasts()).toEqual(['搜题服务已启动']);
    expect(host.callsOf('capture_and_search')).toEqual([]);

    await advance(1999);
    expect(host.callsOf('capture_and_search')).toEqual([]);
    await advance(1);
    expect(host.callsOf('capture_and_search')).toEqual([{ port: 8123 }]);
    expect(screen.getByTestId('search-button').getAttribute('data-state')).toBe('success');
    expect(screen.getByTestId('server-running-dot')).toBeTruthy();
    await advance(2000);
    expect(screen.getByTestId('search-button').getAttribute('data-state')).toBe('idle');
  });

  it('searches at once on the running service port', async () => {
    host.on('get_server_status', () => envelope.ok(serverStatus(true, 8001)));
    host.on('capture_and_search', () => envelope.failed('no answer'));
    await mirroring();
    fireEvent.click(screen.getByTestId('search-button'));
    await settle();
    expect(host.callsOf('start_server')).toEqual([]);
    expect(host.callsOf('capture_and_search')).toEqual([{ port: 8001 }]);
    expect(screen.getByTestId('search-button').getAttribute('data-state')).toBe('error');
  });

  it.each([
    ['with its message', () => envelope.failed('端口被占用'), '端口被占用'],
    ['without a message', () => envelope.failed(''), '搜题服务启动失败'],
  ])('does not search when the service start fails %s', async (_name, answer, toast) => {
    host.on('start_server', answer);
    await mirroring();
    fireEvent.click(screen.getByTestId('search-button'));
    await advance(5000);
    expect(toasts()).toEqual([toast]);
    expect(host.callsOf('capture_and_search')).toEqual([]);
  });

  it('refuses to start the service while uv or adb is missing', async () => {
    // The preparation "succeeds" but uv still reports missing afterwards.
    host.on('check_uv_status', () => envelope.ok(tool(false)));
    host.on('install_uv', () => envelope.ok('ok'));
    await renderApp();
    await advance(1000);
    act(() => host.lastChannel<unknown>().send({ event: 'config', data: { codec: 'avc1.640028', description: btoa('x') } }));
    await settle();
    fireEvent.click(screen.getByTestId('search-button'));
    await settle();
    expect(toasts()).toEqual(['环境未就绪，无法启动搜题服务']);
    expect(host.callsOf('start_server')).toEqual([]);
  });

  it('closes the loading toast when the service start is rejected', async () => {
    host.on('start_server', () => Promise.reject('lock poisoned'));
    await mirroring();
    fireEvent.click(screen.getByTestId('search-button'));
    await settle();
    expect(toasts()).not.toContain('正在启动搜题服务...');
    expect(screen.getByTestId('search-button').getAttribute('data-state')).toBe('error');
  });
});
