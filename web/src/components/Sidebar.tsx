import { Button, Tooltip } from 'antd';
import {
  CameraOutlined,
  CheckOutlined,
  CloseOutlined,
  ReloadOutlined,
  SearchOutlined,
  SettingOutlined,
} from '@ant-design/icons';
import type { Phase, ResultState } from '../types';

const TOOLTIP_DELAY_S = 0.5;
const GREEN = '#52c41a';
const RED = '#ff4d4f';

const square: React.CSSProperties = { width: 44, height: 44, padding: 0 };
const separator = <div className="sidebar-separator" style={{ width: '100%', height: 1, background: '#333' }} />;

function resultLook(state: ResultState, base: { icon: React.ReactNode; colour: string }) {
  if (state === 'success') return { icon: <CheckOutlined />, colour: GREEN };
  if (state === 'error') return { icon: <CloseOutlined />, colour: RED };
  return base;
}

export interface SidebarProps {
  phase: Phase;
  screenshotState: ResultState;
  searchState: ResultState;
  searching: boolean;
  serverRunning: boolean;
  onScreenshot: () => void;
  onSearch: () => void;
  onConnect: () => void;
  onSettings: () => void;
}

export function searchTooltip(phase: Phase, searchState: ResultState, serverRunning: boolean): string {
  if (phase !== 'mirror') return '需要连接设备';
  if (searchState === 'success') return '已触发搜题!';
  if (searchState === 'error') return '搜题失败';
  return serverRunning ? '截图搜题' : '请先在设置中启动搜题服务';
}

export default function Sidebar(props: SidebarProps) {
  const { phase, screenshotState, searchState } = props;
  const mirroring = phase === 'mirror';

  const shot = resultLook(screenshotState, { icon: <CameraOutlined />, colour: '' });
  const shotTip =
    screenshotState === 'success' ? '已复制!' : screenshotState === 'error' ? '截图失败' : '截图到剪切板';
  const search = resultLook(searchState, { icon: <SearchOutlined />, colour: '#fa8c16' });

  // A result tooltip stays open until its state returns to idle; otherwise hovering decides.
  const heldOpen = (state: ResultState) => (state === 'idle' ? {} : { open: true });

  return (
    <div
      className="sidebar"
      data-testid="sidebar"
      style={{
        width: 60,
        flex: '0 0 60px',
        background: '#1f1f1f',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: 12,
        padding: '16px 8px',
        borderLeft: '1px solid #333',
      }}
    >
      <Tooltip title={shotTip} placement="left" mouseEnterDelay={TOOLTIP_DELAY_S} {...heldOpen(screenshotState)}>
        <Button
          data-testid="screenshot-button"
          data-state={screenshotState}
          type={shot.colour ? 'primary' : 'default'}
          style={{
            ...square,
            ...(shot.colour ? { background: shot.colour, borderColor: shot.colour } : {}),
            opacity: mirroring ? 1 : 0.45,
          }}
          icon={shot.icon}
          disabled={!mirroring}
          onClick={props.onScreenshot}
        />
      </Tooltip>
      {separator}
      <Tooltip
        title={searchTooltip(phase, searchState, props.serverRunning)}
        placement="left"
        mouseEnterDelay={TOOLTIP_DELAY_S}
        {...heldOpen(searchState)}
      >
        <Button
          data-testid="search-button"
          data-state={searchState}
          type="primary"
          style={{ ...square, background: search.colour, borderColor: search.colour, opacity: mirroring ? 1 : 0.45 }}
          icon={search.icon}
          loading={props.searching}
          disabled={!mirroring}
          onClick={props.onSearch}
        />
      </Tooltip>
      {separator}
      <Tooltip title={mirroring ? '重新连接' : '连接设备'} placement="left" mouseEnterDelay={TOOLTIP_DELAY_S}>
        <Button
          data-testid="connect-button"
          type="primary"
          style={{ ...square, background: '#1890ff', borderColor: '#1890ff' }}
          icon={<ReloadOutlined />}
          onClick={props.onConnect}
        />
      </Tooltip>
      <div style={{ flex: 1 }} />
      <Tooltip title="设置" placement="left" mouseEnterDelay={TOOLTIP_DELAY_S}>
        <Button
          data-testid="settings-button"
          type="text"
          style={square}
          icon={<SettingOutlined style={{ color: '#999', fontSize: 18 }} />}
          onClick={props.onSettings}
        />
      </Tooltip>
      {props.serverRunning && (
        <Tooltip title="搜题服务运行中" placement="left" mouseEnterDelay={TOOLTIP_DELAY_S}>
          <div
            data-testid="server-running-dot"
            style={{ width: 8, height: 8, borderRadius: '50%', background: GREEN }}
          />
        </Tooltip>
      )}
    </div>
  );
}
