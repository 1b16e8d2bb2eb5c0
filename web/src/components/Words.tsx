import { Fragment, type ReactNode } from 'react';

// The page keeps runs of Chinese whole (word-break: keep-all in styles.css), so that lines break
// at spaces rather than inside a word. A run that holds punctuation still needs its break points:
// after a closing mark, before an opening one. Sizes and speeds stay whole as well.
const CLOSING = '，。、：；！？）」』】》';
const OPENING = '（「『【《';
const FIGURE = /\d+(?:\.\d+)? [KMG]?B(?:\/s)?(?: \/ \d+(?:\.\d+)? [KMG]?B)?/g;

function withBreaks(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const breakAfter = CLOSING.includes(text[i]) && !CLOSING.includes(text[i + 1] ?? '');
    const breakBefore = OPENING.includes(text[i + 1] ?? '') && !OPENING.includes(text[i]);
    if ((breakAfter || breakBefore) && i + 1 < text.length) {
      out.push(text.slice(start, i + 1), <wbr key={`${key}-${i}`} />);
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  return out;
}

/** A text that wraps between words only: at spaces, after punctuation, never inside "1.5 KB". */
export default function Words({ text }: { text: string }) {
  const parts: ReactNode[] = [];
  let last = 0;
  for (const match of text.matchAll(FIGURE)) {
    const at = match.index ?? 0;
    parts.push(...withBreaks(text.slice(last, at), `t${last}`));
    parts.push(
      <span key={`f${at}`} style={{ whiteSpace: 'nowrap' }}>
        {match[0]}
      </span>,
    );
    last = at + match[0].length;
  }
  parts.push(...withBreaks(text.slice(last), `t${last}`));
  return <Fragment>{parts}</Fragment>;
}
