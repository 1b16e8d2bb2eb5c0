import { App as AntApp, ConfigProvider } from 'antd';
import zhCN from 'antd/locale/zh_CN';
import MainView from './MainView';
import { appTheme } from './theme';

export default function App() {
  return (
    <ConfigProvider
      locale={zhCN}
      // Two-character Chinese labels must read exactly as written, without an inserted blank.
      button={{ autoInsertSpace: false }}
      theme={appTheme}
    >
      <AntApp style={{ height: '100%' }}>
        <MainView />
      </AntApp>
    </ConfigProvider>
  );
}
