// Runs in Node at build time: renders every component library widget the page uses, in the
// page's theme, and returns their styles as plain CSS. The style sheet carries the library's
// map of the styles it holds, so at run time the library finds them there and generates none
// of them again; a widget missing here only costs speed, since the library then generates its
// styles as before.
import { renderToString } from 'react-dom/server';
import { createCache, extractStyle, StyleProvider } from '@ant-design/cssinjs';
import {
  Alert,
  App,
  Button,
  ConfigProvider,
  Divider,
  Modal,
  Progress,
  Radio,
  Spin,
  Tag,
  Tooltip,
  Typography,
  message,
} from 'antd';
import { appTheme } from '../src/theme';

// Tooltips and toasts render nothing until shown; their static panels register the same
// styles. (A closed dialog registers its own, and its panel would use another theme.)
const TooltipPanel = Tooltip._InternalPanelDoNotUseOrYouWillBeFired;
const MessagePanel = message._InternalPanelDoNotUseOrYouWillBeFired;

export function extractAntdStyles(): string {
  const cache = createCache();
  renderToString(
    <StyleProvider cache={cache}>
      <ConfigProvider theme={appTheme}>
        <App>
          <Button>b</Button>
          <Button type="primary" loading>
            b
          </Button>
          <Spin />
          <TooltipPanel title="t" />
          <Modal open={false} />
          <MessagePanel type="success" content="m" />
          <Radio.Group value="a">
            <Radio value="a">a</Radio>
            <Radio.Button value="b">b</Radio.Button>
          </Radio.Group>
          <Tag>t</Tag>
          <Divider />
          <Progress percent={50} />
          <Alert message="a" />
          <Typography.Text>t</Typography.Text>
        </App>
      </ConfigProvider>
    </StyleProvider>,
  );
  return extractStyle(cache, true);
}
