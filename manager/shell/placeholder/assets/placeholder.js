// A stand-in for the front-end until it is built: it ends the splash phase
// the same way, shows the server list and counts the servers' output lines.
const bridge = window.__TESSEL_BRIDGE__;
const invoke = (cmd, args = {}) => bridge.invoke(cmd, args);

async function listenEvent(event, handler) {
  const id = await invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: bridge.transformCallback(handler, false),
  });
  return async () => {
    window.__TESSEL_EVENT_BRIDGE__.unregisterListener(event, id);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

const root = document.getElementById('root');
root.innerHTML = `
  <header><img src="/tessel.svg" alt=""><h1>Tessel Manager</h1><span class="note" id="version"></span></header>
  <main>
    <p class="note">Placeholder page: the front-end has not been built into this program.</p>
    <ul id="servers"></ul>
    <p class="note">Output lines received: <span id="lines">0</span></p>
  </main>`;

async function showServers() {
  try {
    const servers = await invoke('get_servers');
    const list = document.getElementById('servers');
    list.replaceChildren(...servers.map((server) => {
      const item = document.createElement('li');
      const dot = document.createElement('span');
      dot.className = server.running ? 'dot running' : 'dot';
      item.append(dot, `${server.name} (${server.address})`);
      return item;
    }));
  } catch (error) {
    console.error('Failed to load servers:', error);
  }
}

let lines = 0;
listenEvent('server-output', () => {
  lines += 1;
  document.getElementById('lines').textContent = String(lines);
});
listenEvent('server-status', showServers);
invoke('plugin:app|version').then((version) => {
  document.getElementById('version').textContent = `v${version}`;
}, () => {});
showServers();
setTimeout(() => {
  invoke('close_splash').catch(() => {});
}, 2000);
