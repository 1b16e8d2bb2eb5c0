// Renders the whole page against the fake host with fake timers, and settles async work.
import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import App from '../src/App';
import { host } from './fakeHost';

export const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0';
export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
export const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';

export function useFakeClock() {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'],
  });
}

/** Keeps the page's console quiet; tests still see the calls through the spies. */
export function muteConsole() {
  for (const method of ['log', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => {});
}

/** Lets every resolved promise chain run (no timers move). */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 30; i += 1) await Promise.resolve();
  });
}

/** Moves the fake clock, running timers and the promise chains they start. */
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

export async function renderApp(userAgent = LINUX_UA) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
  // The page loads its dialogs after the first screen; loaded here first, they arrive within
  // the promise turns that settle() runs, as fast as the host's scheme serves them.
  await Promise.all([import('../src/components/SettingsDialog'), import('../src/components/AboutDialog')]);
  const view = render(<App />);
  await settle();
  return view;
}

export function phase(): string | null {
  return document.querySelector('[data-testid="main-view"]')?.getAttribute('data-phase') ?? null;
}

export function resetHost() {
  host.reset();
}

/** Texts of the toasts now on screen. */
export function toasts(): string[] {
  return [...document.querySelectorAll('.ant-message-notice-content')].map((n) => n.textContent ?? '');
}
