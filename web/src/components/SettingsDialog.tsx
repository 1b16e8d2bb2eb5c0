import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Button, Divider, Modal, Radio, Tag } from 'antd';
import {
  DownloadOutlined,
  FileTextOutlined,
  PauseCircleOutlined,
  PlayCircleOutlined,
} from '@ant-design/icons';
import ToolRow, { type ToolStatuses } from './ToolRow';
import type { AppType, LogEntry, ServerStatus } from '../types';

export function toolsMissing({ uv, adb, sharex, showSharex }: ToolStatuses): boolean {
  return !uv?.is_installed || !adb?.is_installed || (showSharex && !sharex?.is_installed);
}

const heading: React.CSSProperties = { fontWeight: 500, marginBottom: 8 };
const divider: React.CSSProperties = { margin: '16px 0' };

function LogViewer({ logs }: { logs: LogEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  // Runs on open (mount) and on every change of the list.
  useEffect(() => {
    const el = box.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: 'smooth' });
  }, [logs]);

  return (
    <div
      ref={box}
      className="log-viewer"
      data-testid="log-viewer"
      style={{
        background: '#1a1a1a',
        borderRadius: 8,
        padding: 12,
        maxHeight: 300,
        overflowY: 'auto',
        fontFamily: 'monospace',
        fontSize: 12,
        marginTop: 8,
      }}
    >
      {logs.length === 0 ? (
        <div style={{ color: '#666', textAlign: 'center', padding: 20 }}>暂无日志</div>
      ) : (
        logs.map((entry, index) => {
          const isError = entry.level === 'ERR';
          return (
            <div
              key={index}
              className="log-line"
              style={{ color: isError ? '#ff4d4f' : '#d9d9d9', lineHeight: 1.6, marginBottom: 2 }}
            >
              <span style={{ color: '#666' }}>{entry.timestamp}</span>{' '}
              <span style={{ color: isError ? '#ff4d4f' : '#52c41a' }}>[{entry.level}]</span>{' '}
              {entry.message}
            </div>
          );
        })
      )}
    </div>
  );
}

export interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
  appType: AppType;
  onAppTypeChange: (value: AppType) => void;
  serverStatus?: ServerStatus;
  serverBusy: boolean;
  onStart: () => void;
  onStop: () => void;
  statuses: ToolStatuses;
  installing: boolean;
  installMessage: string;
  onInstall: () => void;
  logs: LogEntry[];
}

export default function SettingsDialog(props: SettingsDialogProps) {
  const { serverStatus, statuses, installing, installMessage } = props;
  const [viewerOpen, setViewerOpen] = useState(false);
  const running = !!serverStatus?.is_running;

  // A focused button can go while the dialog is open (the install button once the tools are
  // there, "启动" when "停止" takes its place), and the focus would go with it to the page,
  // out of reach of the dialog's Esc. It stays inside the dialog instead.
  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (props.open && body.current && (!active || active === document.body)) body.current.focus({ preventScroll: true });
  });

  return (
    // Kept mounted while closed, so the log viewer's state survives a reopen.
    <Modal
      title="设置"
      open={props.open}
      onCancel={props.onClose}
      footer={null}
      width={440}
      className="settings-dialog"
    >
      <div data-testid="settings-dialog" ref={body} tabIndex={-1} style={{ outline: 'none' }}>
        <div style={heading}>应用类型</div>
        <Radio.Group
          optionType="button"
          buttonStyle="solid"
          value={props.appType}
          disabled={running}
          onChange={(e) => props.onAppTypeChange(e.target.value as AppType)}
          options={[
            { label: '作业帮', value: 'zuoyebang' },
            { label: '小猿搜题', value: 'xiaoyuan' },
          ]}
        />

        <Divider style={divider} />
        <div style={heading}>搜题服务</div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          {running ? (
            <Button danger icon={<PauseCircleOutlined />} loading={props.serverBusy} onClick={props.onStop}>
              停止
            </Button>
          ) : (
            <Button type="primary" icon={<PlayCircleOutlined />} loading={props.serverBusy} onClick={props.onStart}>
              启动
            </Button>
          )}
          {running ? (
            <Tag color="green" data-testid="server-tag">
              运行中 :{serverStatus?.port}
            </Tag>
          ) : (
            <Tag data-testid="server-tag">未运行</Tag>
          )}
        </div>

        <Divider style={divider} />
        <div style={{ ...heading, display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
          <span>环境状态</span>
          {installing ? (
            <Button size="small" type="primary" loading>
              {installMessage || '安装中...'}
            </Button>
          ) : (
            toolsMissing(statuses) && (
              <Button size="small" type="primary" icon={<DownloadOutlined />} onClick={props.onInstall}>
                安装缺失工具
              </Button>
            )
          )}
        </div>
        <ToolRow statuses={statuses} missing="cross" withTooltips />
        {installing && (
          <div style={{ color: '#1890ff', fontSize: 12, marginTop: 8 }} data-testid="install-message">
            {installMessage}
          </div>
        )}

        <Divider style={divider} />
        <Button icon={<FileTextOutlined />} onClick={() => setViewerOpen((v) => !v)}>
          {viewerOpen ? '隐藏日志' : '查看日志'}
        </Button>
        {viewerOpen && <LogViewer logs={props.logs} />}
      </div>
    </Modal>
  );
}
