import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToolSetup, type SetupPlan } from '../src/useToolSetup';
import { envelope, host, type Handler, tool } from './fakeHost';
import { advance, muteConsole, settle, useFakeClock } from './harness';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

beforeEach(() => {
  host.reset();
  useFakeClock();
  muteConsole();
});

afterEach(() => vi.restoreAllMocks());

const CHECKS = ['check_uv_status', 'check_adb_status', 'check_sharex_status'];
const logged = () => host.callsOf('plugin:log|log').map((a) => a.message);
const toolCommands = () => host.commands().filter((c) => CHECKS.includes(c) || c.startsWith('install_'));

/** Tools that become installed once their install command has answered with success. */
function missing(...names: ('uv' | 'adb' | 'sharex')[]) {
  const installed = { uv: true, adb: true, sharex: true };
  for (const name of names) {
    installed[name] = false;
    host.on(`check_${name}_status`, () => envelope.ok(tool(installed[name])));
    host.on(`install_${name}`, () => ((installed[name] = true), envelope.ok('ok')));
  }
}

function setUp() {
  const card = { commandFailed: vi.fn() };
  const hook = renderHook(() => useToolSetup({ current: card }));
  return { card, hook };
}

/** Starts a run and records what it reports; the run moves only as the test moves the clock. */
function run(overrides: Partial<SetupPlan> = {}) {
  const { card, hook } = setUp();
  const reports: string[] = [];
  const plan: SetupPlan = {
    sharex: true,
    checks: 'each',
    pauseMs: 1000,
    step: (text) => reports.push(`step ${text}`),
    failed: (text) => reports.push(`failed ${text}`),
    sharexFailed: (message) => reports.push(`sharexFailed ${message}`),
    ...overrides,
  };
  const outcome: { value?: boolean; error?: unknown } = {};
  act(() => {
    hook.result.current.installMissing(plan).then(
      (value) => (outcome.value = value),
      (error) => (outcome.error = error),
    );
  });
  return { card, hook, reports, outcome };
}

describe('installing the missing tools', () => {
  it('asks each status just before its install and pauses after every install', async () => {
    missing('uv', 'adb', 'sharex');
    const { hook, reports, outcome } = run({ checks: 'each', pauseMs: 1000 });
    await settle();
    expect(toolCommands()).toEqual(['check_uv_status', 'install_uv']);

    await advance(999);
    expect(toolCommands()).not.toContain('check_adb_status');
    await advance(1);
    expect(toolCommands().slice(2)).toEqual(['check_adb_status', 'install_adb']);
    await advance(2000);

    expect(outcome).toEqual({ value: true });
    expect(toolCommands()).toEqual([
      'check_uv_status', 'install_uv',
      'check_adb_status', 'install_adb',
      'check_sharex_status', 'install_sharex',
      ...CHECKS,
    ]);
    expect(reports).toEqual(['step 安装 UV 工具...', 'step 安装 ADB 工具...', 'step 安装 ShareX 截图工具...']);
    // The statuses come from the last round of checks.
    expect([hook.result.current.uv, hook.result.current.adb, hook.result.current.sharex].map((s) => s?.is_installed))
      .toEqual([true, true, true]);
  });

  it('can ask every status first, and leaves out the capture tool where the platform has none', async () => {
    missing('uv', 'adb', 'sharex');
    const { outcome } = run({ checks: 'first', pauseMs: 500, sharex: false });
    await advance(1000);
    expect(outcome).toEqual({ value: true });
    expect(toolCommands()).toEqual([
      'check_uv_status', 'check_adb_status',
      'install_uv', 'install_adb',
      'check_uv_status', 'check_adb_status',
    ]);
  });

  it('installs nothing when everything is there, and only asks again', async () => {
    const { reports, outcome } = run({ checks: 'first' });
    await settle();
    expect(outcome).toEqual({ value: true });
    expect(reports).toEqual([]);
    expect(toolCommands()).toEqual([...CHECKS, ...CHECKS]);
  });

  it('counts a capture tool without a status as missing and installs it', async () => {
    host.on('check_sharex_status', () => envelope.failed('not found'));
    host.on('install_sharex', () => envelope.ok('ok'));
    const { hook, outcome } = run();
    await settle();
    expect(hook.result.current.sharex).toEqual({ is_installed: false, platform: 'windows' });
    await advance(1000);
    expect(outcome).toEqual({ value: true });
    expect(host.callsOf('install_sharex')).toHaveLength(1);
  });

  // Each case: what is missing, the failing handler, what the run reports, which commands it made,
  // and what the progress card was told.
  it.each<[string, Record<string, Handler>, string[], string[], [string, string] | null]>([
    ['uv cannot be installed: the run ends there',
      { install_uv: () => envelope.failed('下载失败: HTTP 404') },
      ['step 安装 UV 工具...', 'failed UV 安装失败: 下载失败: HTTP 404'],
      ['check_uv_status', 'install_uv'],
      ['UV', '下载失败: HTTP 404']],
    ['adb cannot be installed and gives no reason',
      { install_adb: () => ({ success: false, data: null, error: null }) },
      ['step 安装 UV 工具...', 'step 安装 ADB 工具...', 'failed ADB 安装失败: '],
      ['check_uv_status', 'install_uv', 'check_adb_status', 'install_adb'],
      ['ADB', '']],
    ['the capture tool cannot be installed: the run goes on',
      { install_sharex: () => envelope.failed('no display') },
      ['step 安装 UV 工具...', 'step 安装 ADB 工具...', 'step 安装 ShareX 截图工具...', 'sharexFailed no display'],
      ['check_uv_status', 'install_uv', 'check_adb_status', 'install_adb', 'check_sharex_status', 'install_sharex', ...CHECKS],
      ['ShareX', 'no display']],
  ])('%s', async (_name, handlers, reported, commands, cardTold) => {
    missing('uv', 'adb', 'sharex');
    Object.entries(handlers).forEach(([cmd, handler]) => host.on(cmd, handler));
    const { card, reports, outcome } = run();
    await advance(5000);
    expect(outcome).toEqual({ value: !reported.some((r) => r.startsWith('failed')) });
    expect(reports).toEqual(reported);
    expect(toolCommands()).toEqual(commands);
    expect(card.commandFailed.mock.calls).toEqual(cardTold ? [cardTold] : []);
  });

  // Each case: the rejecting handler, the commands made, and what the progress card was told.
  it.each<[string, [string, string], string[], [string, string] | null]>([
    ['a rejected install command, which the card shows as the failure',
      ['install_adb', 'pipe broken'],
      ['check_uv_status', 'install_uv', 'check_adb_status', 'install_adb'],
      ['ADB', 'pipe broken']],
    ['a rejected status call, before anything is installed',
      ['check_uv_status', 'denied'],
      ['check_uv_status'],
      null],
  ])('rejects the run on %s', async (_name, [cmd, reason], commands, cardTold) => {
    missing('uv', 'adb');
    host.on(cmd, () => Promise.reject(reason));
    const { card, reports, outcome } = run();
    await advance(5000);
    expect(outcome).toEqual({ error: reason });
    expect(reports.filter((r) => !r.startsWith('step'))).toEqual([]);
    expect(toolCommands()).toEqual(commands);
    expect(card.commandFailed.mock.calls).toEqual(cardTold ? [cardTold] : []);
  });
});

describe('the start-up check', () => {
  // Each case: handlers, whether the capture tool belongs to the set, the answer, the checks made.
  it.each<[string, Record<string, Handler>, boolean, boolean, string[]]>([
    ['everything installed', {}, true, true, CHECKS],
    ['the capture tool missing where the platform has none',
      { check_sharex_status: () => envelope.ok(tool(false)) }, false, true, CHECKS.slice(0, 2)],
    ['the capture tool missing', { check_sharex_status: () => envelope.ok(tool(false)) }, true, false, CHECKS],
    ['adb without a status', { check_adb_status: () => envelope.failed('') }, true, false, CHECKS],
    ['a rejected uv check', { check_uv_status: () => Promise.reject('denied') }, true, false, CHECKS],
  ])('%s', async (_name, handlers, withSharex, allThere, checks) => {
    Object.entries(handlers).forEach(([cmd, handler]) => host.on(cmd, handler));
    const { hook } = setUp();
    let answer: boolean | undefined;
    await act(async () => {
      answer = await hook.result.current.checkQuietly(withSharex);
    });
    expect(answer).toBe(allThere);
    expect(toolCommands()).toEqual(checks);
  });

  it('logs a rejected check and counts a capture tool it could not ask about as missing', async () => {
    host.on('check_sharex_status', () => Promise.reject('denied'));
    const { hook } = setUp();
    await act(async () => {
      await hook.result.current.checkQuietly(true);
    });
    await settle();
    expect(logged()).toContain('[frontend] check_sharex_status failed: denied');
    expect(hook.result.current.sharex).toEqual({ is_installed: false, platform: 'windows' });
    expect(hook.result.current.uv?.is_installed).toBe(true);
  });
});
