import { Spin, Tooltip } from 'antd';
import { CheckCircleFilled, CloseCircleFilled, LoadingOutlined } from '@ant-design/icons';
import type { AdbStatus, ToolStatus } from '../types';

export interface ToolStatuses {
  uv?: ToolStatus;
  adb?: AdbStatus;
  sharex?: ToolStatus;
  showSharex: boolean;
}

/** How a missing tool is drawn: still waiting for the install, or plainly absent. */
export type MissingStyle = 'spinner' | 'cross';

interface Item {
  key: string;
  label: string;
  installed: boolean;
  tooltip: string;
}

export function toolItems({ uv, adb, sharex, showSharex }: ToolStatuses): Item[] {
  const items: Item[] = [
    { key: 'uv', label: 'UV', installed: !!uv?.is_installed, tooltip: uv?.version || '未安装' },
    // Python comes with uv, so it follows the uv status.
    {
      key: 'python',
      label: 'Python',
      installed: !!uv?.is_installed,
      tooltip: uv?.is_installed ? '已安装' : '未安装',
    },
    { key: 'adb', label: 'ADB', installed: !!adb?.is_installed, tooltip: adb?.version || '未安装' },
  ];
  if (showSharex) {
    items.push({
      key: 'sharex',
      label: 'ShareX',
      installed: !!sharex?.is_installed,
      tooltip: sharex?.version || '未安装',
    });
  }
  return items;
}

function StatusIcon({ installed, missing }: { installed: boolean; missing: MissingStyle }) {
  if (installed) return <CheckCircleFilled className="tool-ok" style={{ color: '#52c41a' }} />;
  if (missing === 'cross') return <CloseCircleFilled className="tool-missing" style={{ color: '#ff4d4f' }} />;
  return <Spin size="small" className="tool-missing" indicator={<LoadingOutlined spin />} />;
}

export default function ToolRow({
  statuses,
  missing,
  withTooltips = false,
  style,
}: {
  statuses: ToolStatuses;
  missing: MissingStyle;
  withTooltips?: boolean;
  style?: React.CSSProperties;
}) {
  return (
    <div
      className="tool-row"
      style={{
        display: 'flex',
        flexWrap: 'wrap',
        gap: '4px 16px',
        fontSize: 13,
        color: '#666',
        ...style,
      }}
    >
      {toolItems(statuses).map((item) => {
        const body = (
          <span
            key={item.key}
            className="tool-item"
            style={{ whiteSpace: 'nowrap' }}
            data-testid={`tool-${item.key}`}
            data-installed={item.installed}
          >
            {item.label} <StatusIcon installed={item.installed} missing={missing} />
          </span>
        );
        return withTooltips ? (
          <Tooltip key={item.key} title={item.tooltip}>
            {body}
          </Tooltip>
        ) : (
          body
        );
      })}
    </div>
  );
}
