import { Modal, Typography } from 'antd';
import type { AppVersionInfo } from '../types';

const small: React.CSSProperties = { color: '#999', fontSize: 12, margin: '4px 0' };

export default function AboutDialog({
  open,
  onClose,
  info,
}: {
  open: boolean;
  onClose: () => void;
  info?: AppVersionInfo;
}) {
  return (
    <Modal title="关于 Quorvel" open={open} onCancel={onClose} footer={null} width={400} centered>
      <div data-testid="about-dialog" style={{ textAlign: 'center', padding: '20px 0' }}>
        <div style={{ fontSize: 48 }} data-testid="about-icon">
          📱
        </div>
        <Typography.Title level={3} style={{ marginTop: 8 }}>
          Quorvel
        </Typography.Title>
        <p style={{ color: '#666' }}>Android 设备截图、投屏与搜题工具</p>
        <p style={small} data-testid="about-version">
          版本: {info?.version || '0.1.0'}
        </p>
        <p style={small} data-testid="about-build-time">
          构建时间: {info?.build_time || '-'}
        </p>
        <p style={small}>基于 C++、React 与 Ant Design 构建</p>
      </div>
    </Modal>
  );
}
