import { ConfigProvider, theme } from 'antd';
import zhCN from 'antd/locale/zh_CN';

export default function App() {
  return (
    <ConfigProvider
      locale={zhCN}
      theme={{ algorithm: theme.darkAlgorithm, token: { colorPrimary: '#1890ff', borderRadius: 8 } }}
    >
      <div className="main-view" data-phase="setup">Quorvel</div>
    </ConfigProvider>
  );
}
