import { useState, type RefObject } from 'react';
import { invoke } from './bridge';
import type { InstallProgressHandle } from './components/InstallProgressCard';
import { sleep } from './sleep';
import { askStatus, askStatusQuietly } from './statusCalls';
import type { AdbStatus, ApiResponse, ToolStatus } from './types';

const MISSING_SHAREX: ToolStatus = { is_installed: false, platform: 'windows' };

/** How one run of the install sequence reports; each caller shows it its own way. */
export interface SetupPlan {
  /** Whether the capture tool belongs to the set on this platform. */
  sharex: boolean;
  /** Ask each status just before its install ('each'), or all of them before the first one ('first'). */
  checks: 'each' | 'first';
  /** The pause after each install command. */
  pauseMs: number;
  /** An install begins, e.g. "安装 UV 工具...". */
  step(text: string): void;
  /** uv or adb could not be installed ("UV 安装失败: {}"); the run ends there. */
  failed(text: string): void;
  /** The capture tool could not be installed (the answer's message); the run goes on. */
  sharexFailed(message: string | undefined): void;
}

interface Tool {
  key: 'uv' | 'adb' | 'sharex';
  name: string;
  check: string;
  install: string;
  step: string;
  /** Without it nothing works, so a failed install ends the run. */
  required: boolean;
}

const UV: Tool = { key: 'uv', name: 'UV', check: 'check_uv_status', install: 'install_uv', step: '安装 UV 工具...', required: true };
const ADB: Tool = { key: 'adb', name: 'ADB', check: 'check_adb_status', install: 'install_adb', step: '安装 ADB 工具...', required: true };
const SHAREX: Tool = {
  key: 'sharex',
  name: 'ShareX',
  check: 'check_sharex_status',
  install: 'install_sharex',
  step: '安装 ShareX 截图工具...',
  required: false,
};

/**
 * The tools the page needs (uv, adb and, where the platform has it, the capture tool): their last
 * known statuses, and the one sequence that installs the missing ones, in that order, for the
 * setup screen and for the settings dialog alike.
 */
export function useToolSetup(progressCard: RefObject<InstallProgressHandle>) {
  const [uv, setUv] = useState<ToolStatus>();
  const [adb, setAdb] = useState<AdbStatus>();
  const [sharex, setSharex] = useState<ToolStatus>();

  const store = { uv: setUv, adb: setAdb, sharex: setSharex };
  // Without an answer the capture tool counts as missing; uv and adb keep what was known.
  const sharexMissing = () => setSharex(MISSING_SHAREX);
  const toolsOf = (withSharex: boolean) => (withSharex ? [UV, ADB, SHAREX] : [UV, ADB]);

  const ask = (tool: Tool, quietly = false) =>
    (quietly ? askStatusQuietly : askStatus)<ToolStatus>(
      tool.check,
      store[tool.key],
      tool.key === 'sharex' ? sharexMissing : undefined,
    );

  const askInTurn = async (tools: Tool[]) => {
    const found: (ToolStatus | undefined)[] = [];
    for (const tool of tools) found.push(await ask(tool));
    return found;
  };

  /** Runs one install command; a failed one also ends the card's step for its tool. */
  const install = async (tool: Tool) => {
    let answer: ApiResponse<string> | undefined;
    try {
      answer = await invoke<ApiResponse<string>>(tool.install);
    } catch (error) {
      // The bridge rejects with the host's text.
      progressCard.current?.commandFailed(tool.name, String(error));
      throw error;
    }
    if (!answer?.success) progressCard.current?.commandFailed(tool.name, answer?.message ?? '');
    return answer;
  };

  /**
   * The start-up check: all statuses at once, a rejection logged and counted as missing.
   * True when every tool of the set is installed.
   */
  const checkQuietly = async (withSharex: boolean): Promise<boolean> => {
    const found = await Promise.all(toolsOf(withSharex).map((tool) => ask(tool, true)));
    return found.every((status) => !!status?.is_installed);
  };

  /**
   * Installs what is missing, in order, and asks every status again at the end. False when uv or
   * adb could not be installed; a rejected call rejects the run.
   */
  const installMissing = async (plan: SetupPlan): Promise<boolean> => {
    const tools = toolsOf(plan.sharex);
    const known = plan.checks === 'first' ? await askInTurn(tools) : undefined;
    for (const [i, tool] of tools.entries()) {
      const status = known ? known[i] : await ask(tool);
      if (status?.is_installed) continue;
      plan.step(tool.step);
      const answer = await install(tool);
      if (!answer?.success) {
        if (tool.required) {
          plan.failed(`${tool.name} 安装失败: ${answer?.message ?? ''}`);
          return false;
        }
        plan.sharexFailed(answer?.message);
      }
      await sleep(plan.pauseMs);
    }
    await askInTurn(tools);
    return true;
  };

  return { uv, adb, sharex, checkQuietly, installMissing };
}
