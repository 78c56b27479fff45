#!/usr/bin/env python3
"""The page's calls in the real program: the commands, the plugin commands,
the refusals, events, links and the sender check.
"""

import json
import os
import shutil
import tempfile
import time
import unittest

from harness import (APP, App, figure, free_port, http_status, process_alive, server_record, site, wait_until,
                     main)


class MainWindowTest(unittest.TestCase):
    """Calls from window "main": the commands, the plugin commands, the
    refusals, events, links and the sender check."""

    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.folder_root = tempfile.mkdtemp(prefix="tessel-sites-")
        cls.site = site(cls.folder_root, cls.port)
        cls.app = App("main", servers=[server_record("s1", "Site One", cls.site)])
        state = cls.app.wait_loaded("main")
        figure("main window created to page loaded (ms)", state["load_ms"])

    @classmethod
    def tearDownClass(cls):
        status = cls.app.close()
        shutil.rmtree(cls.folder_root, ignore_errors=True)
        if status != 0:
            raise AssertionError(f"the program ended with {status}")

    def test_unknown_command_names_are_answered_exactly(self):
        for name in ("get_server", "Get_servers", "get_servers ", "get", "", "plugin"):
            self.assertEqual(self.app.invoke("main", name, {}), {"error": f"Command {name} not found"})

    def test_argument_errors_name_the_first_missing_key(self):
        self.assertEqual(self.app.invoke("main", "start_server", {}), {
            "error": "invalid args `id` for command `start_server`: command start_server missing required key id"})
        self.assertEqual(self.app.invoke("main", "save_config_file", {}), {
            "error": "invalid args `id` for command `save_config_file`: "
                     "command save_config_file missing required key id"})
        self.assertEqual(self.app.invoke("main", "stop_server", {"id": 5}), {
            "error": "invalid args `id` for command `stop_server`: invalid type: integer `5`, expected a string"})

    def test_a_lone_surrogate_is_an_argument_error_not_a_refusal(self):
        """Half a UTF-16 pair is no text: the value that holds one is an
        invalid argument where the command reads it, and ignored where not."""
        lone = "lone leading surrogate in hex escape"
        cases = [
            ("save_config_file", {"id": "s1", "content": "port = 1\ud800"},
             f"invalid args `content` for command `save_config_file`: {lone}"),
            ("save_config_file", {"content": "\udc00"},
             "invalid args `id` for command `save_config_file`: command save_config_file missing required key id"),
            ("start_server", {"id": "s\ud800"}, f"invalid args `id` for command `start_server`: {lone}"),
            ("save_server", {"config": {"id": "n", "name": "Site \udfff", "path": "/x"}},
             f"invalid args `config` for command `save_server`: {lone}"),
            ("plugin:opener|open_url", {"url": "https://example.test/\ud800"},
             f"invalid args `url` for command `open_url`: {lone}"),
            ("get_servers\ud800", {}, "Command get_servers\ufffd not found"),
        ]
        for cmd, args, error in cases:
            self.assertEqual(self.app.invoke("main", cmd, args), {"error": error}, cmd)
        self.assertIn("ok", self.app.invoke("main", "get_servers", {"ignored": "\ud800", "pair": "\U0001F600"}))
        with open(os.path.join(self.site, "webconfig.toml")) as f:
            self.assertNotIn("port = 1", f.read())
        self.assertEqual(self.app.request("children"), [])

    def test_the_bridge_secret_is_not_seen_by_the_page(self):
        """Setters and toJSON on Object.prototype see the page's own
        arguments, never the message with the secret."""
        secret = self.app.state("main")["secret"]
        self.assertRegex(secret, "^[0-9a-f]{32}$")
        result = self.app.eval("main", """
            const seen = [];
            const note = (what, value) => seen.push(what + ' ' + (value && typeof value === 'object'
                ? Object.keys(value).map((k) => k + '=' + String(value[k])).join('&') : String(value)));
            const keys = ['secret', 'kind', 'cmd', 'args', 'url', 'message'];
            for (const key of keys) {
                Object.defineProperty(Object.prototype, key, {configurable: true, get() { return undefined; },
                    set(value) {
                        note('set ' + key, value);
                        Object.defineProperty(this, key, {value, writable: true, enumerable: true, configurable: true});
                    }});
            }
            Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, writable: true, value() {
                note('toJSON', this);
                const copy = {};
                for (const k of Object.keys(this)) copy[k] = this[k];
                return copy;
            }});
            try {
                const version = await window.__TESSEL_BRIDGE__.invoke('plugin:app|version', {label: 'x'});
                const servers = await window.__TESSEL_BRIDGE__.invoke('get_servers');
                return {version, servers: servers.length, seen};
            } finally {
                for (const key of [...keys, 'toJSON']) delete Object.prototype[key];
            }
        """)
        self.assertEqual((result["version"], result["servers"]), ("0.1.10", 1))
        self.assertTrue(result["seen"], "the page's hooks ran")
        for entry in result["seen"]:
            self.assertNotIn(secret, entry)
            self.assertFalse(entry.startswith("set secret"), entry)

    def test_get_servers_reads_the_servers_file(self):
        servers = self.app.invoke("main", "get_servers")["ok"]
        self.assertEqual(len(servers), 1)
        self.assertEqual(servers[0]["id"], "s1")
        self.assertEqual(servers[0]["address"], f"localhost:{self.port}")
        self.assertEqual(list(servers[0].keys()), sorted(servers[0].keys()))

    def test_start_server_runs_quarlet_and_the_page_hears_of_it(self):
        self.app.eval("main", """
            window.__statuses = [];
            window.__lines = [];
            const b = window.__TESSEL_BRIDGE__;
            await b.invoke('plugin:event|listen', {event: 'server-status', target: {kind: 'Any'},
                handler: b.transformCallback((e) => window.__statuses.push(e), false)});
            await b.invoke('plugin:event|listen', {event: 'server-output', target: {kind: 'Any'},
                handler: b.transformCallback((e) => window.__lines.push(e.payload), false)});
        """)
        self.assertEqual(self.app.invoke("main", "start_server", {"id": "s1"}), {"ok": None})
        wait_until(lambda: http_status(self.port) == 200, what="quarlet answering")
        pids = self.app.request("children")
        self.assertEqual(len(pids), 1)
        statuses = wait_until(lambda: self.app.eval("main", "return window.__statuses"), what="status event")
        self.assertEqual(statuses[0]["event"], "server-status")
        self.assertEqual(statuses[0]["payload"], {"id": "s1", "status": "running"})
        self.assertIsInstance(statuses[0]["id"], int)
        lines = wait_until(lambda: self.app.eval("main", "return window.__lines"), what="output lines")
        self.assertEqual(lines[0]["id"], "s1")
        self.assertEqual(self.app.invoke("main", "start_server", {"id": "s1"}), {"error": "Server already running"})
        self.assertTrue(self.app.invoke("main", "get_servers")["ok"][0]["running"])
        self.assertEqual(self.app.invoke("main", "stop_server", {"id": "s1"}), {"ok": None})
        wait_until(lambda: not process_alive(pids[0]), what="quarlet ended")
        wait_until(lambda: any(s["payload"]["status"] == "stopped"
                               for s in self.app.eval("main", "return window.__statuses")), what="stopped event")

    def test_plugin_commands_of_the_page(self):
        self.assertEqual(self.app.invoke("main", "plugin:app|version"), {"ok": "0.1.10"})
        # The shell's own version: that of the WebKitGTK it runs on.
        self.assertRegex(self.app.invoke("main", "plugin:app|shell_version").get("ok", ""), r"^2\.\d+\.\d+$")
        self.assertEqual(self.app.invoke("main", "plugin:app|name"), {"ok": "Tessel Manager"})
        self.assertEqual(self.app.invoke("main", "plugin:window|title"), {"ok": "Tessel Manager"})
        self.assertEqual(self.app.invoke("main", "plugin:window|is_decorated"), {"ok": True})
        self.assertEqual(self.app.invoke("main", "plugin:window|inner_size", {"label": "main"}),
                         {"ok": {"width": 800, "height": 600}})
        # Allowed, but not a command of this shell.
        self.assertEqual(self.app.invoke("main", "plugin:menu|new"), {"error": "Command plugin:menu|new not found"})
        self.assertEqual(self.app.invoke("main", "plugin:event|listen", {"event": "x"}), {
            "error": "invalid args `handler` for command `listen`: command listen missing required key handler"})

    def test_acl_refuses_commands_outside_the_table(self):
        for key in ("plugin:window|close", "plugin:window|set_title", "plugin:opener|open_path",
                    "plugin:window|show", "plugin:nothing|here"):
            self.assertEqual(self.app.invoke("main", key), {"error": f"Command {key} not allowed by ACL"})

    def test_other_windows_are_granted_no_plugin_command(self):
        for label in ("other", "main2", "Main"):
            self.app.request("open", window=label, page="splash.html")
            self.app.wait_loaded(label)
            for key in ("plugin:window|title", "plugin:app|version", "plugin:event|listen"):
                self.assertEqual(self.app.invoke(label, key, {}), {"error": f"Command {key} not allowed by ACL"})
            # The application's own commands are not subject to the table.
            self.assertIn("ok", self.app.invoke(label, "get_servers"))
            self.app.request("close", window=label)
            wait_until(lambda: label not in self.app.request("windows"), what=f"{label} closed")

    def test_messages_from_outside_the_bridge_are_refused(self):
        refused = {"ok": False, "error": "message refused: not from the application's own page"}
        # No secret, and a wrong one, from the top frame's own script.
        for message in ({"kind": "invoke", "cmd": "get_servers", "args": {}},
                        {"kind": "invoke", "cmd": "get_servers", "args": {}, "secret": "0" * 32}):
            reply = self.app.eval("main", "return JSON.parse(await window.webkit.messageHandlers.tessel"
                                          ".postMessage(%s))" % json.dumps(json.dumps(message)))
            self.assertEqual(reply, refused)
        # A frame inside the page has no bridge, and its messages are refused.
        frame = self.app.eval("main", """
            const frame = document.createElement('iframe');
            frame.srcdoc = '<p>frame</p>';
            document.body.append(frame);
            await new Promise((resolve) => frame.onload = resolve);
            const w = frame.contentWindow;
            const reply = await w.webkit.messageHandlers.tessel.postMessage(
                JSON.stringify({kind: 'invoke', cmd: 'start_server', args: {id: 's1'}}));
            frame.remove();
            return {bridge: typeof w.__TESSEL_BRIDGE__, reply: JSON.parse(reply)};
        """)
        self.assertEqual(frame, {"bridge": "undefined", "reply": refused})
        self.assertEqual(self.app.request("children"), [])

    def test_links_open_outside_and_the_page_never_leaves(self):
        self.app.eval("main", """
            const link = document.createElement('a');
            link.href = 'https://example.test/new-window';
            link.target = '_blank';
            link.textContent = 'x';
            document.body.append(link);
            link.click();
            link.remove();
        """)
        wait_until(lambda: "https://example.test/new-window" in self.app.opened_urls(), what="link opened")
        self.app.eval("main", "location.href = 'https://example.test/away';")
        time.sleep(0.5)
        self.assertEqual(self.app.state("main")["uri"], "tessel://localhost/index.html")
        self.assertEqual(self.app.eval("main", "return location.href"), "tessel://localhost/index.html")
        self.assertNotIn("https://example.test/away", self.app.opened_urls())

    def test_opener_plugin_keeps_to_its_scope(self):
        self.assertEqual(self.app.invoke("main", "plugin:opener|open_url", {"url": "mailto:dev@example.test"}),
                         {"ok": None})
        wait_until(lambda: "mailto:dev@example.test" in self.app.opened_urls(), what="mail address opened")
        # The application's own commands open through the same handlers.
        self.assertEqual(self.app.invoke("main", "open_server_browser", {"id": "s1"}), {"ok": None})
        wait_until(lambda: f"http://localhost:{self.port}" in self.app.opened_urls(), what="address opened")
        self.assertEqual(self.app.invoke("main", "open_in_explorer", {"id": "s1"}), {"ok": None})
        # A handler that takes URLs is given a local folder by its path.
        wait_until(lambda: {self.site, f"file://{self.site}"} & set(self.app.opened_urls()), what="folder opened")
        # A scheme in capitals is the same scheme; the desktop is given it in
        # lower case.
        self.assertEqual(self.app.invoke("main", "plugin:opener|open_url", {"url": "HTTPS://Example.test/Upper"}),
                         {"ok": None})
        wait_until(lambda: "https://Example.test/Upper" in self.app.opened_urls(), what="capital scheme opened")
        for args in ({"url": "file:///etc/passwd"}, {"url": "https://example.test/", "with": "firefox"},
                     {"url": "FILE:///etc/passwd"}):
            self.assertEqual(self.app.invoke("main", "plugin:opener|open_url", args),
                             {"error": f"Not allowed to open url {args['url']}"})

    def test_logon_start_is_an_autostart_entry(self):
        entry = os.path.join(self.app.config, "autostart", "Tessel Manager.desktop")
        self.assertEqual(self.app.invoke("main", "plugin:autostart|is_enabled"), {"ok": False})
        self.assertEqual(self.app.invoke("main", "plugin:autostart|enable"), {"ok": None})
        self.assertEqual(self.app.invoke("main", "plugin:autostart|is_enabled"), {"ok": True})
        with open(entry) as f:
            self.assertIn(f'Exec="{os.path.realpath(APP)}"\n', f.read())
        self.assertEqual(self.app.invoke("main", "plugin:autostart|disable"), {"ok": None})
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(self.app.invoke("main", "plugin:autostart|is_enabled"), {"ok": False})

    def test_a_burst_of_events_arrives_whole_in_few_scripts(self):
        count = 5000
        self.app.eval("main", """
            window.__burst = [];
            const b = window.__TESSEL_BRIDGE__;
            window.__burstId = await b.invoke('plugin:event|listen', {event: 'burst', target: {kind: 'Any'},
                handler: b.transformCallback((e) => window.__burst.push(e.payload.n), false)});
        """)
        before = self.app.state("main")["deliveries"]
        pushed = self.app.request("emit", event="burst", count=count,
                                  payload={"id": "s1", "line": "x" * 80, "stream": "stdout"})
        wait_until(lambda: self.app.eval("main", "return window.__burst.length") == count, what="all events")
        self.assertTrue(self.app.eval("main", "return window.__burst.every((n, i) => n === i)"))
        scripts = self.app.state("main")["deliveries"] - before
        figure(f"{count} events pushed from one thread (ms)", pushed["ms"])
        figure(f"scripts that delivered {count} events", scripts)
        self.assertLess(scripts, count / 10)
        # Unsubscribed: no further delivery.
        self.app.eval("main", """
            window.__TESSEL_EVENT_BRIDGE__.unregisterListener('burst', window.__burstId);
            await window.__TESSEL_BRIDGE__.invoke('plugin:event|unlisten', {event: 'burst', eventId: window.__burstId});
        """)
        self.app.request("emit", event="burst", count=10, payload={})
        time.sleep(0.3)
        self.assertEqual(self.app.eval("main", "return window.__burst.length"), count)


if __name__ == "__main__":
    main()
