import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import Words from '../src/components/Words';

/** The text with its break points marked "|" and the parts kept whole in [brackets]. */
function layout(text: string): string {
  const { container } = render(<Words text={text} />);
  return [...container.childNodes]
    .map((node) => {
      if (node.nodeName === 'WBR') return '|';
      if (node.nodeName === 'SPAN') return `[${node.textContent}]`;
      return node.textContent;
    })
    .join('');
}

describe('words', () => {
  it.each([
    ['UV 安装进度', 'UV 安装进度'],
    ['请通过 USB 连接 Android 设备并开启调试模式', '请通过 USB 连接 Android 设备并开启调试模式'],
    ['应用权限受限，部分功能可能无法使用', '应用权限受限，|部分功能可能无法使用'],
    ['UV 下载完成，正在安装...', 'UV 下载完成，|正在安装...'],
    ['触控需要额外权限：请开启"USB调试（安全设置）"', '触控需要额外权限：|请开启"USB调试|（安全设置）|"'],
    ['设备截图、投屏与搜题工具', '设备截图、|投屏与搜题工具'],
    ['正在下载 UV: 359.6 KB / 16.5 MB', '正在下载 UV: [359.6 KB / 16.5 MB]'],
    ['正在下载 UV: 1023 B', '正在下载 UV: [1023 B]'],
    ['359.6 KB/s', '[359.6 KB/s]'],
    ['错误详情: 下载失败: HTTP 404 Not Found', '错误详情: 下载失败: HTTP 404 Not Found'],
    ['结尾。', '结尾。'],
    ['', ''],
  ])('%s', (text, marked) => {
    expect(layout(text)).toBe(marked);
    const { container } = render(<Words text={text} />);
    expect(container.textContent).toBe(text);
  });
});
