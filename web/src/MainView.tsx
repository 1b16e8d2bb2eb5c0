import { useCallback, useEffect, useRef, useState } from 'react';
import { Spin } from 'antd';
import { LoadingOutlined, MobileOutlined } from '@ant-design/icons';
import { invoke } from './bridge';
import { FrontLog } from './frontLog';
import { hasCaptureTool } from './platform';
import { sleep } from './sleep';
import { askStatusQuietly } from './statusCalls';
import { useEvent } from './useEvent';
import { useToolSetup } from './useToolSetup';
import logo from './assets/logo.svg';
import Sidebar from './components/Sidebar';
import ToolRow, { type ToolStatuses } from './components/ToolRow';
import { AboutDialog, SettingsDialog } from './lazyDialogs';
import InstallProgressCard, { type InstallProgressHandle } from './components/InstallProgressCard';
import { LOG_FILE_PROBLEM_EVENT, useLogFileNotice, type LogFileProblem } from './components/LogFileNotice';
import Words from './components/Words';
import { useToasts } from './toasts';
import MirrorStage from './mirror/MirrorStage';
import { useMirroring } from './mirror/useMirroring';
import type { ApiResponse, AppType, AppVersionInfo, LogEntry, Phase, ResultState, ServerStatus } from './types';

const STATUS_POLL_MS = 10_000;
const PREPARE_PAUSE_MS = 1000;
const INSTALL_PAUSE_MS = 500;
const RESULT_SHOWN_MS = 2000;
const SERVICE_SETTLE_MS = 2000;
const MAX_LOG_ENTRIES = 500;
const SEARCH_PORT_DEFAULT = 8000;
const SEARCH_LOADING_KEY = 'search-service-start';

const toolRowStyle: React.CSSProperties = { marginTop: 16, justifyContent: 'center' };

/** Appends one entry, keeping only the newest entries. */
export function appendLog(list: LogEntry[], entry: LogEntry): LogEntry[] {
  const next = [...list, entry];
  return next.length > MAX_LOG_ENTRIES ? next.slice(next.length - MAX_LOG_ENTRIES) : next;
}

// A screen of the stage before mirroring: it scrolls when the window is too low for it, so that
// nothing of it is ever out of reach.
const screen: React.CSSProperties = {
  display: 'flex',
  flexDirection: 'column',
  alignSelf: 'stretch',
  width: '100%',
  height: '100%',
  overflowY: 'auto',
  overflowX: 'hidden',
};

const centred: React.CSSProperties = {
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'center',
  textAlign: 'center',
  color: '#fff',
  // Centred in the screen while it fits; once it does not, it starts at the top rather than
  // reaching above it, where no scrolling could bring it back.
  margin: 'auto 0',
  // The whole stage, so that what is inside keeps its width whatever the texts say; on a narrow
  // stage the sides give up some of their 40 px, so that the tool row keeps to one line as long
  // as it can.
  width: '100%',
  padding: '40px clamp(16px, calc((100% - 256px) / 2), 40px)',
};

export default function MainView() {
  const message = useToasts();
  const showLogFileNotice = useLogFileNotice();

  const [phase, setPhaseState] = useState<Phase>('setup');
  const phaseRef = useRef<Phase>('setup');
  const setPhase = useCallback((next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);

  const [statusText, setStatusText] = useState('检测环境中...');
  const [preparing, setPreparing] = useState(false);
  const [toolsChecked, setToolsChecked] = useState(false);
  const [withSharex, setWithSharex] = useState(false);
  const [serverStatus, setServerStatus] = useState<ServerStatus>();
  const [appType, setAppType] = useState<AppType>('zuoyebang');
  const [screenshotState, setScreenshotState] = useState<ResultState>('idle');
  const [searching, setSearching] = useState(false);
  const [searchState, setSearchState] = useState<ResultState>('idle');

  const [settingsOpen, setSettingsOpen] = useState(false);
  const [serverBusy, setServerBusy] = useState(false);
  const serverBusyRef = useRef(false);
  const [installing, setInstalling] = useState(false);
  const [installMessage, setInstallMessage] = useState('');
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [versionInfo, setVersionInfo] = useState<AppVersionInfo>();
  const progressCard = useRef<InstallProgressHandle>(null);
  const tools = useToolSetup(progressCard);

  // Handlers that run long read the newest statuses through these.
  const latest = useRef({ tools, serverStatus, appType, withSharex });
  latest.current = { tools, serverStatus, appType, withSharex };

  const timers = useRef(new Set<number>());
  const later = useCallback((action: () => void, ms: number) => {
    const id = window.setTimeout(() => {
      timers.current.delete(id);
      action();
    }, ms);
    timers.current.add(id);
  }, []);

  const mirror = useMirroring({ phaseRef, setPhase });

  // ---- preparation ---------------------------------------------------------------------------

  const prepareEnvironment = async (sharex: boolean): Promise<boolean> => {
    setPreparing(true);
    try {
      return await tools.installMissing({
        sharex,
        checks: 'each',
        pauseMs: PREPARE_PAUSE_MS,
        step: setStatusText,
        failed: setStatusText,
        sharexFailed: (reason) => FrontLog.warn('ShareX install failed (non-blocking):', reason),
      });
    } catch (error) {
      FrontLog.error('prepareEnvironment failed:', error);
      setStatusText('环境准备失败');
      return false;
    } finally {
      setPreparing(false);
    }
  };

  // ---- start-up and poll ---------------------------------------------------------------------

  useEffect(() => {
    let gone = false;
    const sharex = hasCaptureTool(navigator.userAgent);
    setWithSharex(sharex);

    const startUp = async () => {
      const allThere = await tools.checkQuietly(sharex);
      await askStatusQuietly<ServerStatus>('get_server_status', setServerStatus);
      if (gone) return;
      setToolsChecked(true);

      if (!allThere) {
        setPhase('setup');
        setStatusText('正在安装必要工具...');
        const ready = await prepareEnvironment(sharex);
        if (!ready || gone) return;
      }
      setPhase('welcome');
      mirror.newAttempt();
    };
    startUp();

    // A second status call tells whether the bridge answers at all.
    invoke('get_server_status').catch((error) => {
      console.error('IPC test failed:', error);
      message.error('应用权限受限，部分功能可能无法使用');
    });

    const poll = window.setInterval(() => {
      askStatusQuietly<ServerStatus>('get_server_status', setServerStatus);
    }, STATUS_POLL_MS);

    const pending = timers.current;
    return () => {
      gone = true;
      window.clearInterval(poll);
      pending.forEach((id) => window.clearTimeout(id));
      pending.clear();
    };
    // Runs once, when the view is first shown.
  }, []);

  // ---- events --------------------------------------------------------------------------------

  useEvent<LogEntry>('server-log', ({ payload }) => {
    if (payload) setLogs((list) => appendLog(list, payload));
  });
  useEvent('open_settings', () => setSettingsOpen(true));
  useEvent('show_about', () => {
    setAboutOpen(true);
    invoke<AppVersionInfo>('get_version_info')
      .then((info) => {
        if (info) setVersionInfo(info);
      })
      .catch((error) => console.error('Failed to get version info:', error));
  });
  useEvent<LogFileProblem>(LOG_FILE_PROBLEM_EVENT, ({ payload }) => {
    if (payload) showLogFileNotice(payload);
  });
  useEvent<{ type?: string }>('scrcpy-permission-error', ({ payload }) => {
    if (payload?.type === 'inject_events') mirror.showPermissionBanner();
  });

  // ---- sidebar actions -----------------------------------------------------------------------

  const takeScreenshot = async () => {
    try {
      const answer = await invoke<ApiResponse<null>>('capture_screen_to_clipboard');
      if (answer?.success) {
        setScreenshotState('success');
        message.success(answer.message || '截图已复制到剪切板');
      } else {
        setScreenshotState('error');
        message.error(answer?.message || '截图失败');
      }
    } catch (error) {
      console.error('截图失败:', error);
      setScreenshotState('error');
      message.error('截图失败');
    }
    later(() => setScreenshotState('idle'), RESULT_SHOWN_MS);
  };

  // ---- search service ------------------------------------------------------------------------

  /** The service needs uv and adb. */
  const toolsReady = () => !!latest.current.tools.uv?.is_installed && !!latest.current.tools.adb?.is_installed;

  /**
   * Starts the search service on the default port for the chosen app and toasts the outcome,
   * `failText` when the answer gives no reason. `answered` runs as the answer arrives, before the
   * toast. Returns the started service's status; a rejection propagates.
   */
  const startService = async (failText: string, answered?: () => void) => {
    const answer = await invoke<ApiResponse<ServerStatus>>('start_server', {
      request: { port: SEARCH_PORT_DEFAULT, app_type: latest.current.appType },
    });
    answered?.();
    if (!answer?.success || !answer.data) {
      message.error(answer?.message || failText);
      return undefined;
    }
    setServerStatus(answer.data);
    message.success('搜题服务已启动');
    return answer.data;
  };

  const captureAndSearch = async () => {
    setSearching(true);
    setSearchState('idle');
    let loadingShown = false;
    try {
      let port = latest.current.serverStatus?.port;
      if (!latest.current.serverStatus?.is_running) {
        message.open({ key: SEARCH_LOADING_KEY, type: 'loading', content: '正在启动搜题服务...', duration: 0 });
        loadingShown = true;
        if (!toolsReady()) {
          message.destroy(SEARCH_LOADING_KEY);
          loadingShown = false;
          message.error('环境未就绪，无法启动搜题服务');
          return;
        }
        const started = await startService('搜题服务启动失败', () => {
          message.destroy(SEARCH_LOADING_KEY);
          loadingShown = false;
        });
        if (!started) return;
        port = started.port;
        await sleep(SERVICE_SETTLE_MS);
      }

      const answer = await invoke<ApiResponse<string>>('capture_and_search', { port: port ?? SEARCH_PORT_DEFAULT });
      setSearchState(answer?.success ? 'success' : 'error');
    } catch (error) {
      console.error('截图搜题失败:', error);
      setSearchState('error');
    } finally {
      // A rejected start must not leave the loading toast up for good.
      if (loadingShown) message.destroy(SEARCH_LOADING_KEY);
      setSearching(false);
      later(() => setSearchState('idle'), RESULT_SHOWN_MS);
    }
  };

  // ---- settings actions ----------------------------------------------------------------------

  const startServer = async () => {
    if (!toolsReady()) {
      message.warning('环境未就绪');
      return;
    }
    if (serverBusyRef.current) return;
    serverBusyRef.current = true;
    setServerBusy(true);
    try {
      await startService('启动失败');
    } catch (error) {
      FrontLog.error('start_server failed:', error);
      message.error('启动搜题服务失败');
    } finally {
      serverBusyRef.current = false;
      setServerBusy(false);
    }
  };

  const stopServer = async () => {
    serverBusyRef.current = true;
    setServerBusy(true);
    try {
      const answer = await invoke<ApiResponse<ServerStatus>>('stop_server');
      if (answer?.success && answer.data) {
        setServerStatus(answer.data);
        message.success('搜题服务已停止');
      } else {
        message.error(answer?.message || '停止失败');
      }
    } catch (error) {
      FrontLog.error('stop_server failed:', error);
      message.error('停止搜题服务失败');
    } finally {
      serverBusyRef.current = false;
      setServerBusy(false);
    }
  };

  const installMissingTools = async () => {
    setInstalling(true);
    setInstallMessage('检查工具状态...');
    try {
      const done = await tools.installMissing({
        sharex: latest.current.withSharex,
        checks: 'first',
        pauseMs: INSTALL_PAUSE_MS,
        step: setInstallMessage,
        failed: (text) => message.error(text),
        sharexFailed: (reason) => message.warning(`ShareX 安装失败: ${reason ?? ''}`),
      });
      if (done) message.success('工具安装完成');
    } catch (error) {
      FrontLog.error('Install missing tools failed:', error);
      message.error('安装失败，请查看日志');
    } finally {
      setInstalling(false);
      setInstallMessage('');
    }
  };

  // ---- layout --------------------------------------------------------------------------------

  const statuses: ToolStatuses = { uv: tools.uv, adb: tools.adb, sharex: tools.sharex, showSharex: withSharex };
  const mirroring = phase === 'mirror';
  // A missing tool spins only while something may still bring it; after a failure it shows as missing.
  const toolsPending = !toolsChecked || preparing || installing;

  return (
    <div
      className="main-view"
      data-testid="main-view"
      data-phase={phase}
      data-connecting={mirror.connecting}
      data-connected={mirror.connected}
      style={{ display: 'flex', flexDirection: 'row', width: '100%', height: '100%', background: '#000' }}
    >
      <div
        ref={mirror.stageRef}
        className="stage"
        data-testid="stage"
        {...mirror.stageHandlers}
        style={{
          flex: 1,
          minWidth: 0,
          position: 'relative',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          overflow: 'hidden',
          userSelect: 'none',
          WebkitUserSelect: 'none',
          touchAction: 'none',
          cursor: mirroring ? (mirror.dragging ? 'grabbing' : 'grab') : 'default',
        }}
      >
        {phase === 'setup' && (
          <div className="setup-screen" data-testid="setup-screen" style={screen}>
            <div style={centred}>
              <img src={logo} alt="Quorvel" width={64} height={64} style={{ opacity: 0.8 }} />
              <div style={{ fontSize: 18, margin: '12px 0' }}>Quorvel</div>
              {preparing && (
                <Spin
                  style={{ marginBottom: 12 }}
                  data-testid="preparing-spinner"
                  indicator={<LoadingOutlined style={{ fontSize: 24, color: '#1890ff' }} spin />}
                />
              )}
              <div style={{ fontSize: 14, color: '#999' }} data-testid="status-text">
                <Words text={statusText} />
              </div>
              <InstallProgressCard ref={progressCard} />
              <ToolRow statuses={statuses} missing={toolsPending ? 'spinner' : 'cross'} style={toolRowStyle} />
            </div>
          </div>
        )}
        {phase === 'welcome' && (
          <div className="welcome-screen" data-testid="welcome-screen" style={screen}>
            <div style={centred}>
              <MobileOutlined style={{ fontSize: 48, color: '#666' }} />
              <div style={{ fontSize: 16, margin: '12px 0 4px' }} data-testid="welcome-title">
                等待设备连接
              </div>
              <div style={{ fontSize: 13, color: '#999' }} data-testid="welcome-hint">
                请通过 USB 连接 Android 设备并开启调试模式
              </div>
              {mirror.connecting && (
                <div style={{ marginTop: 12 }} data-testid="welcome-connecting">
                  <Spin indicator={<LoadingOutlined style={{ fontSize: 20 }} spin />} />
                </div>
              )}
              <ToolRow statuses={statuses} missing="cross" style={toolRowStyle} />
            </div>
          </div>
        )}
        {mirroring && <MirrorStage mirror={mirror} />}
      </div>
      <Sidebar
        phase={phase}
        screenshotState={screenshotState}
        searchState={searchState}
        searching={searching}
        serverRunning={!!serverStatus?.is_running}
        onScreenshot={takeScreenshot}
        onSearch={captureAndSearch}
        onConnect={mirror.connect}
        onSettings={() => setSettingsOpen(true)}
      />
      <SettingsDialog
        open={settingsOpen}
        onClose={() => setSettingsOpen(false)}
        appType={appType}
        onAppTypeChange={setAppType}
        serverStatus={serverStatus}
        serverBusy={serverBusy}
        onStart={startServer}
        onStop={stopServer}
        statuses={statuses}
        installing={installing}
        installMessage={installMessage}
        onInstall={installMissingTools}
        logs={logs}
      />
      <AboutDialog open={aboutOpen} onClose={() => setAboutOpen(false)} info={versionInfo} />
    </div>
  );
}
