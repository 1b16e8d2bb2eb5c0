import { useMemo } from 'react';
import { App as AntApp } from 'antd';
import type { ArgsProps, JointContent, MessageInstance } from 'antd/es/message/interface';
import Words from './components/Words';

function wrapped(content: React.ReactNode): React.ReactNode {
  return typeof content === 'string' ? <Words text={content} /> : content;
}

function wrappedJoint(content: JointContent): JointContent {
  if (content && typeof content === 'object' && 'content' in content) {
    const args = content as ArgsProps;
    return { ...args, content: wrapped(args.content) };
  }
  return wrapped(content as React.ReactNode);
}

/** The app's toasts, whose texts wrap between words on a narrow window. */
export function useToasts(): MessageInstance {
  const { message } = AntApp.useApp();
  return useMemo(() => {
    const kind =
      (show: MessageInstance['info']): MessageInstance['info'] =>
      (content, ...rest) =>
        show(wrappedJoint(content), ...rest);
    return {
      info: kind(message.info),
      success: kind(message.success),
      error: kind(message.error),
      warning: kind(message.warning),
      loading: kind(message.loading),
      open: (args) => message.open({ ...args, content: wrapped(args.content) }),
      destroy: message.destroy,
    };
  }, [message]);
}
