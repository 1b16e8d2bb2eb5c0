import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatRecord, FrontLog } from '../src/frontLog';
import { host } from './fakeHost';

vi.mock('../src/bridge', async () => (await import('./fakeHost')).bridgeModule);

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('FrontLog', () => {
  beforeEach(() => host.reset());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['no values', 'start', [], '[frontend] start'],
    ['a text', 'failed:', ['boom'], '[frontend] failed: boom'],
    ['an object and a number', 'answer:', [{ success: false, data: null }, 3], '[frontend] answer: {"success":false,"data":null} 3'],
    ['null and undefined', 'v:', [null, undefined], '[frontend] v: null undefined'],
    ['an error', 'x', [new Error('bad')], '[frontend] x Error: bad'],
  ])('writes %s on one line', (_name, message, values, text) => {
    expect(formatRecord(message, values)).toBe(text);
  });

  it('writes an object that cannot be JSON in its plain form', () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(formatRecord('c', [cyclic])).toBe('[frontend] c [object Object]');
  });

  it.each([
    ['trace', 'log', '[TRACE] ', 1],
    ['debug', 'debug', '[DEBUG] ', 2],
    ['info', 'info', '[INFO] ', 3],
    ['warn', 'warn', '[WARN] ', 4],
    ['error', 'error', '[ERROR] ', 5],
  ] as const)('%s goes to console.%s and to the log command at level %s', async (level, method, prefix, number) => {
    const consoleSpy = vi.spyOn(console, method).mockImplementation(() => {});
    FrontLog[level]('hello', { a: 1 });
    await flush();
    expect(consoleSpy).toHaveBeenCalledWith(`${prefix}[frontend] hello {"a":1}`);
    const [args] = host.callsOf('plugin:log|log');
    expect(args).toMatchObject({ level: number, message: '[frontend] hello {"a":1}' });
  });

  it('names the calling place as the location', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    FrontLog.error('where');
    await flush();
    const [args] = host.callsOf('plugin:log|log');
    expect(args.location).toMatch(/^frontLog\.test\.ts:\d+:\d+$/);
  });

  // vitest fails the run on an unhandled rejection, so a leaked one shows here too.
  it('swallows a failed transmission', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    host.on('plugin:log|log', () => Promise.reject('bridge unavailable'));
    expect(() => FrontLog.warn('x')).not.toThrow();
    await flush();
    expect(host.callsOf('plugin:log|log')).toHaveLength(1);
  });
});
