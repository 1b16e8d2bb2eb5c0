import { App as AntApp, ConfigProvider, theme } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import MainView from './MainView';

export default function App() {
  return (
    <ConfigProvider
      locale={zhCN}
      // Two-character Chinese labels must read exactly as written, without an inserted blank.
      button={{ autoInsertSpace: false }}
      theme={{ algorithm: theme.darkAlgorithm, token: { colorPrimary: '#1890ff', borderRadius: 8 } }}
    >
      <AntApp style={{ height: '100%' }}>
        <MainView />
      </AntApp>
    </ConfigProvider>
  );
}
