import { log, LogLevel } from './bridge';

// The page's logger: console plus the host's log file (where the file's threshold applies).

function valueText(value: unknown): string {
  if (value instanceof Error) return String(value);
  if (value !== null && typeof value === 'object') {
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch {
      // cyclic or otherwise unwritable: fall through to the plain form
    }
  }
  return String(value);
}

export function formatRecord(message: string, values: unknown[]): string {
  const text = `[frontend] ${message}`;
  return values.length === 0 ? text : `${text} ${values.map(valueText).join(' ')}`;
}

// Frames above the caller: callerLocation, emit, the FrontLog method.
const OWN_FRAMES = 3;
const FRAME = /(?:\(|@|\s)([^\s()@]+):(\d+):(\d+)\)?\s*$/;

/** "file:line:column" of whoever called a FrontLog method, when the stack shows it. */
function callerLocation(): string | undefined {
  const stack = new Error().stack;
  if (!stack) return undefined;
  const frames = stack.split('\n').filter((line) => FRAME.test(line));
  const frame = frames[OWN_FRAMES];
  const match = frame ? FRAME.exec(frame) : null;
  if (!match) return undefined;
  const file = match[1].replace(/[?#].*$/, '').split('/').pop() || match[1];
  return `${file}:${match[2]}:${match[3]}`;
}

type Level = 'debug' | 'trace' | 'info' | 'warn' | 'error';

const LEVELS: Record<Level, { prefix: string; number: LogLevel; write: (text: string) => void }> = {
  debug: { prefix: '[DEBUG] ', number: LogLevel.Debug, write: (t) => console.debug(t) },
  trace: { prefix: '[TRACE] ', number: LogLevel.Trace, write: (t) => console.log(t) },
  info: { prefix: '[INFO] ', number: LogLevel.Info, write: (t) => console.info(t) },
  warn: { prefix: '[WARN] ', number: LogLevel.Warn, write: (t) => console.warn(t) },
  error: { prefix: '[ERROR] ', number: LogLevel.Error, write: (t) => console.error(t) },
};

function emit(level: Level, message: string, values: unknown[]): void {
  const { prefix, number, write } = LEVELS[level];
  const text = formatRecord(message, values);
  write(prefix + text);
  // A record that cannot reach the host is not reported again.
  log(number, text, callerLocation()).catch(() => {});
}

// Block bodies on purpose: a call in tail position may lose its frame (proper tail calls in
// strict mode), which would shift the caller's place in the stack.
export const FrontLog = {
  debug: (message: string, ...values: unknown[]) => {
    emit('debug', message, values);
  },
  trace: (message: string, ...values: unknown[]) => {
    emit('trace', message, values);
  },
  info: (message: string, ...values: unknown[]) => {
    emit('info', message, values);
  },
  warn: (message: string, ...values: unknown[]) => {
    emit('warn', message, values);
  },
  error: (message: string, ...values: unknown[]) => {
    emit('error', message, values);
  },
};
