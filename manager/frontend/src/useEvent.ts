import { useEffect, useRef } from 'react';
import { listenEvent, type BridgeEvent } from './bridge';

/**
 * Subscribes to a native event while the calling component is mounted. The
 * handler may change between renderings; the subscription is made once. A
 * subscription that fails is dropped without a word (the views then simply
 * get no events); one that resolves after unmount is ended at once.
 */
export function useEvent<T>(event: string, handler: (event: BridgeEvent<T>) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });

  useEffect(() => {
    const subscription = listenEvent<T>(event, (e) => latest.current(e));
    subscription.catch(() => {});
    return () => {
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [event]);
}
