import { useCallback } from 'react';
import { App as AntApp } from 'antd';
import Words from './Words';

/** What the native side says when the menu's "查看日志" could not open the log file. */
export interface LogFileProblem {
  message: string;
  path: string | null;
}

export const LOG_FILE_PROBLEM_EVENT = 'open-log-file-failed';

/** Shows why the log file did not open and where it lies, so that the user can open it by hand. */
export function useLogFileNotice(): (problem: LogFileProblem) => void {
  const { modal } = AntApp.useApp();
  return useCallback(
    (problem: LogFileProblem) => {
      modal.error({
        title: '无法打开日志文件',
        className: 'log-file-notice',
        content: (
          <div data-testid="log-file-notice">
            <p>
              <Words text={problem.message} />
            </p>
            {problem.path && (
              <>
                <p style={{ marginBottom: 4 }}>日志文件位置：</p>
                <div
                  data-testid="log-file-path"
                  // A path has no words to keep whole; it breaks anywhere and can be selected.
                  style={{ fontFamily: 'monospace', wordBreak: 'break-all', userSelect: 'text' }}
                >
                  {problem.path}
                </div>
              </>
            )}
          </div>
        ),
      });
    },
    [modal],
  );
}
