// Status commands answer in the envelope: a status counts only when the answer has success and
// data. The two callers differ in what a rejected call means.
import { invoke } from './bridge';
import { FrontLog } from './frontLog';
import type { ApiResponse } from './types';

/** Asks one status and stores it; `onFail` runs when there is none. A rejection propagates. */
export async function askStatus<T>(cmd: string, store: (data: T) => void, onFail?: () => void) {
  const answer = await invoke<ApiResponse<T>>(cmd);
  if (answer?.success && answer.data) {
    store(answer.data);
    return answer.data;
  }
  onFail?.();
  return undefined;
}

/** As askStatus, but a rejection is logged and counts as no status (start-up and the poll). */
export async function askStatusQuietly<T>(cmd: string, store: (data: T) => void, onFail?: () => void) {
  try {
    return await askStatus(cmd, store, onFail);
  } catch (error) {
    FrontLog.error(`${cmd} failed:`, error);
    onFail?.();
    return undefined;
  }
}
