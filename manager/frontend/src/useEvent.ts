import { useEffect, useRef } from 'react';
import { listen, type EventName, type EventPayloads } from './api';

/**
 * Subscribes to a native event while the calling component is mounted. The
 * handler may change between renderings; the subscription is made once. A
 * subscription that fails is dropped without a word (the views then simply
 * get no events); one that resolves after unmount is ended at once.
 */
export function useEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): void {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });

  useEffect(() => {
    const subscription = listen(event, (payload) => latest.current(payload));
    subscription.catch(() => {});
    return () => {
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [event]);
}
