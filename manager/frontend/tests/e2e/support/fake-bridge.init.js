// Plays the shell's two bridge globals inside the page, installed before the
// page's own scripts. It records every call and answers from a table that the
// test gives (window.__FAKE_BRIDGE_ANSWERS__, set by an earlier init script)
// and may change later through window.__fakeBridge.
//
// An answer is {result: value}, {error: text} or {hold: true} (kept pending
// until the test releases it); a list of answers is used in turn, its last
// one for every later call. A command without an answer fails the way the
// shell fails an unknown command. The event commands, and
// take_startup_failures (no failures), are served by the fake itself unless
// the table names them.
(() => {
  const answers = Object.assign({}, window.__FAKE_BRIDGE_ANSWERS__ || {});
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map();
  const unregistered = [];
  const held = [];
  let nextCallbackId = 1;
  let nextEventId = 1;

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function nextAnswer(cmd) {
    const answer = answers[cmd];
    if (Array.isArray(answer)) return answer.length > 1 ? answer.shift() : answer[0];
    return answer;
  }

  function settle(answer, resolve, reject) {
    if ('error' in answer) reject(copy(answer.error));
    else resolve(copy(answer.result));
  }

  function builtIn(cmd, args) {
    if (cmd === 'plugin:event|listen') {
      const eventId = nextEventId++;
      listeners.set(eventId, { event: args.event, handler: args.handler, active: true });
      return eventId;
    }
    listeners.delete(args.eventId);
    return null;
  }

  window.__TESSEL_BRIDGE__ = {
    invoke(cmd, args, options) {
      calls.push({ cmd, args: copy(args), argCount: arguments.length, options: copy(options) });
      const answer = nextAnswer(cmd);
      if (answer === undefined && (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten')) {
        return Promise.resolve(builtIn(cmd, args));
      }
      if (answer === undefined && cmd === 'take_startup_failures') return Promise.resolve([]);
      return new Promise((resolve, reject) => {
        if (answer === undefined) reject(`Command ${cmd} not found`);
        else if (answer.hold) held.push({ cmd, resolve, reject });
        else settle(answer, resolve, reject);
      });
    },
    transformCallback(callback, once) {
      const id = nextCallbackId++;
      callbacks.set(id, { callback, once });
      return id;
    },
  };

  window.__TESSEL_EVENT_BRIDGE__ = {
    unregisterListener(event, eventId) {
      unregistered.push({ event, eventId });
      const listener = listeners.get(eventId);
      if (listener) listener.active = false;
    },
  };

  window.__fakeBridge = {
    calls,
    unregistered,
    setAnswer(cmd, answer) {
      answers[cmd] = answer;
    },
    // Sends an event to the page as the shell does; returns how many handlers got it.
    emit(event, payload) {
      let count = 0;
      for (const [eventId, listener] of listeners) {
        if (listener.event !== event || !listener.active) continue;
        const entry = callbacks.get(listener.handler);
        if (!entry) continue;
        entry.callback({ event, id: eventId, payload: copy(payload) });
        count++;
      }
      return count;
    },
    // Answers the oldest held call of `cmd`; false when none is held.
    release(cmd, answer) {
      const index = held.findIndex((call) => call.cmd === cmd);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject);
      return true;
    },
    activeListeners(event) {
      return [...listeners.values()].filter((l) => l.event === event && l.active).length;
    },
  };
})();
