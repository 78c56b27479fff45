// The page's bridge to the native side, injected into the top frame of the
// application's own pages before any script of the page runs (see
// page_bridge.hpp). The shell calls this function with `head`, the start of
// every message's JSON text, which holds the page load's secret.
//
// The secret is only ever part of the message's text, which is joined from
// strings (no object of the message, so no setter or toJSON of the page sees
// it), and everything the sending uses was taken before the page's code
// could change it. What it keeps in its closure no other code can reach.
((head) => {
  'use strict';
  const port = window.webkit.messageHandlers.tessel;
  const postMessage = port.postMessage.bind(port);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const reject = Promise.reject.bind(Promise);
  const then = Function.prototype.call.bind(Promise.prototype.then);
  const URLClass = URL;
  const callbacks = new Map();
  const removed = new Set();
  let nextCallback = 1;

  // `rest` is the rest of the message's JSON text, after its kind.
  function send(kind, rest) {
    return then(postMessage(head + stringify(kind) + rest + '}'), (text) => {
      const reply = parse(text);
      return reply.ok ? reply.value : reject(reply.error);
    });
  }

  function invoke(cmd, args = {}, options = undefined) {
    void options;
    let rest;
    try {
      const argsText = stringify(args === undefined ? {} : args);
      rest = ',"cmd":' + stringify(toText(cmd)) + (argsText === undefined ? '' : ',"args":' + argsText);
    } catch (error) {
      return reject(error);
    }
    return send('invoke', rest);
  }

  function transformCallback(callback, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(data);
    });
    return id;
  }

  const listenerKey = (event, eventId) => `${event}\u0000${eventId}`;

  function unregisterListener(event, eventId) {
    removed.add(listenerKey(event, eventId));
  }

  function call(callback, event) {
    try {
      callback(event);
    } catch (error) {
      console.error(error);
    }
  }

  // Called by the native side with [[callback id, event], ...]. An event is
  // {event, id, payload}, or {event, id, lines: [[source id, stream, lines],
  // ...]}, which stands for one event per line, in order, whose payload is
  // {id: source id, line, stream}; `lines` is a list of lines or their text
  // joined by line feeds.
  function deliver(batch) {
    for (let i = 0; i < batch.length; i++) {
      const handler = batch[i][0];
      const event = batch[i][1];
      const key = listenerKey(event.event, event.id);
      if (removed.has(key)) continue;
      const callback = callbacks.get(handler);
      if (!callback) continue;
      const runs = event.lines;
      if (runs === undefined) {
        call(callback, event);
        continue;
      }
      for (let r = 0; r < runs.length && !removed.has(key); r++) {
        const id = runs[r][0];
        const stream = runs[r][1];
        const lines = typeof runs[r][2] === 'string' ? runs[r][2].split('\n') : runs[r][2];
        // A handler may end its own subscription on the way.
        for (let n = 0; n < lines.length && !removed.has(key); n++) {
          call(callback, { event: event.event, id: event.id, payload: { id, line: lines[n], stream } });
        }
      }
    }
  }

  const bridge = Object.freeze({ invoke, transformCallback });
  const eventBridge = {};
  Object.defineProperty(eventBridge, 'unregisterListener', { value: unregisterListener, enumerable: true });
  Object.defineProperty(eventBridge, '__deliver', { value: deliver });
  Object.freeze(eventBridge);
  Object.defineProperty(window, '__TESSEL_BRIDGE__', { value: bridge });
  Object.defineProperty(window, '__TESSEL_EVENT_BRIDGE__', { value: eventBridge });

  // Links outside the application: a plain primary click that the page has
  // not handled, on a link that opens a new window (or any link with Ctrl or
  // Shift held), opens in the desktop's default handler.
  const outside = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URLClass(link.href);
    } catch {
      return;
    }
    if (!outside.includes(url.protocol)) return;
    event.preventDefault();
    send('open-link', ',"url":' + stringify(toText(url.href))).catch((error) => console.error(error));
  });
})
