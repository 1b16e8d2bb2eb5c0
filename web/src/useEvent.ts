import { useEffect, useRef } from 'react';
import { listen, type EventHandler } from './bridge';

/**
 * Subscribes to a host event for the lifetime of the calling component, even if it goes before
 * listen answers. The newest handler is the one called, so it may read the newest state.
 */
export function useEvent<T>(event: string, handler: EventHandler<T>) {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<T>(event, (message) => current.current(message)).then((fn) => {
      if (gone) fn();
      else unlisten = fn;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
