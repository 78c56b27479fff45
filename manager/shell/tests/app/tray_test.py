#!/usr/bin/env python3
"""The tray icon of the real program with the stand-in desktop, and a tray
host that comes late.
"""

import json
import os
import shutil
import signal
import tempfile
import unittest
import urllib.parse

from harness import (HIDDEN, TEST_PLUGIN, TIMEOUT, App, figure, free_port, hide_main, http_status, http_text,
                     launcher_entry, open_page, own_desktop_env, page_picture, process_alive, run_round,
                     server_record, site, taken_port, wait_shown_and_focused, wait_until, write_png, main)


def menu_shape(entries):
    """A menu as the user sees it: "---" for a separator, else (text,
    enabled, dot) and, for a submenu, its entries."""
    shape = []
    for entry in entries:
        if entry["type"] == "separator":
            shape.append("---")
        elif entry["submenu"]:
            shape.append((entry["text"], entry["enabled"], entry["icon"], menu_shape(entry["children"])))
        else:
            shape.append((entry["text"], entry["enabled"], entry["icon"]))
    return shape


def tray_menu(servers, running=()):
    """The expected menu for (name, id) pairs in file order."""
    items = [(name, True, "running" if server_id in running else "stopped") for name, server_id in servers]
    return [("Show Tessel Manager", True, None), "---",
            ("Start All Servers", bool(servers), None), ("Stop All Servers", bool(servers), None), "---",
            ("Servers", bool(servers), None, items), "---",
            ("Quit", True, None)]


def quarlets_under(folder):
    """Process ids of web servers running on a site below the folder."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or not process_alive(pid):
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if argv and argv[0].endswith("quarlet") and any(a.startswith(folder) for a in argv[1:]):
            found.append(int(pid))
    return found


class TrayTest(unittest.TestCase):
    """The tray icon of the real program on a private bus with the stand-in
    desktop: the exported menu, every action with its notification, the
    dots after starts and stops from the tray and from the page and after a
    server was killed from outside, showing "main", a server whose plugin
    left a process behind, and Quit with running children. One program
    run."""

    def test_tray_menu_and_actions(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        # File order differs from name order; "_" must survive the menu's
        # mnemonic marks.
        servers = [("Zulu Site", "z"), ("Alpha_Site", "a"), ("Mid Site", "m")]
        ports = {server_id: free_port() for _, server_id in servers}
        records = [server_record(server_id, name, site(os.path.join(root, server_id), ports[server_id]))
                   for name, server_id in servers]
        app = App("tray", settings=HIDDEN, servers=records, desktop=[])
        run_round(self, root, app, app.desktop, servers, ports, root)

    def run_scenario(self, app, desktop, servers, ports, root):
        name_of = {server_id: name for name, server_id in servers}

        def menu_after(mark, running, what):
            expected = tray_menu(servers, running)
            return desktop.wait_menu(lambda m: menu_shape(m) == expected, since=mark, what=what)

        def serving(server_ids):
            for server_id in ports:
                wanted = 200 if server_id in server_ids else None
                wait_until(lambda: http_status(ports[server_id]) == wanted, what=f"{server_id} serving: {wanted}")

        def click(text, notification=None):
            mark = desktop.mark()
            desktop.request(f"click {text}")
            desktop.wait("clicked", lambda e: e["text"] == text, since=mark)
            if notification:
                desktop.wait("notification", lambda e: e["body"] == notification, since=mark, what=notification)
            return mark

        item = desktop.wait("item")
        self.assertEqual((item["id"], item["title"], item["tooltip"], item["item_is_menu"], item["icon_sizes"]),
                         ("tray", "Tessel Manager", "Tessel Manager", False, [[512, 512]]))
        menu = menu_after(0, (), "the first menu")
        self.assertEqual([e["label"] for e in menu[5]["children"]], ["Zulu Site", "Alpha__Site", "Mid Site"])

        # "Show Tessel Manager" and a left click bring the hidden main window
        # forward; the other buttons do not.
        app.wait_loaded("main")
        self.assertFalse(app.state("main")["visible"])
        click("Show Tessel Manager")
        wait_shown_and_focused(app, "main shown from the menu")
        hide_main(app)
        for request, method in (("context_menu", "ContextMenu"), ("secondary_activate", "SecondaryActivate")):
            mark = desktop.mark()
            desktop.request(request)
            desktop.wait("activated", lambda e: e["method"] == method, since=mark)
            self.assertFalse(app.state("main")["visible"], method)
        desktop.request("activate")
        wait_shown_and_focused(app, "main shown by a left click")

        mark = click("Start All Servers", "All Servers Started")
        menu_after(mark, {"z", "a", "m"}, "all running")
        serving({"z", "a", "m"})

        for server_id in ("z", "a"):
            mark = click(name_of[server_id], f"{name_of[server_id]} Stopped")
        menu_after(mark, {"m"}, "two toggled off")
        serving({"m"})

        # Starts and stops from the page change the dots too.
        mark = desktop.mark()
        self.assertEqual(app.invoke("main", "start_server", {"id": "z"}), {"ok": None})
        self.assertEqual(app.invoke("main", "stop_server", {"id": "m"}), {"ok": None})
        menu_after(mark, {"z"}, "dots after the page's start and stop")

        mark = click(name_of["m"], "Mid Site Started")
        menu_after(mark, {"z", "m"}, "toggled on")
        mark = click("Stop All Servers", "All Servers Stopped")
        menu_after(mark, (), "all stopped")
        serving(())

        mark = click("Start All Servers", "All Servers Started")
        menu_after(mark, {"z", "a", "m"}, "all running again")
        serving({"z", "a", "m"})
        pids = app.request("children")
        self.assertEqual(len(pids), 3)

        self.assertEqual(desktop.notifications(), [("Tessel Manager", body) for body in (
            "All Servers Started", "Zulu Site Stopped", "Alpha_Site Stopped", "Mid Site Started",
            "All Servers Stopped", "All Servers Started")])
        self.assertEqual({e["app_name"] for e in desktop.events("notification")}, {"Tessel Manager"})
        # Tied to the launcher, with its icon: run from where it was built,
        # whose name no icon theme knows, the packed icon as a file.
        self.assertEqual({json.dumps(e["hints"]) for e in desktop.events("notification")},
                         {json.dumps({"desktop-entry": "com.vorren.tessel-manager"})})
        icons = {e["app_icon"] for e in desktop.events("notification")}
        self.assertEqual(len(icons), 1, icons)
        icon = icons.pop()
        self.assertTrue(icon.startswith("file:///"), icon)
        with open(urllib.parse.unquote(icon[len("file://"):]), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        # A server killed from outside shows the red dot and is listed as
        # stopped; its toggle starts it again.
        killed = quarlets_under(os.path.join(root, "a"))
        self.assertEqual(len(killed), 1)
        mark = desktop.mark()
        os.kill(killed[0], signal.SIGKILL)
        menu_after(mark, {"z", "m"}, "the red dot of a killed server")
        self.assertEqual([s["running"] for s in app.invoke("main", "get_servers")["ok"]], [True, False, True])
        # The page's list, reloaded on the "stopped" its reader sent, shows it.
        open_page(app)
        app.eval("main", """await __e2e.waitFor(() => [...document.querySelectorAll('.status-indicator')]
            .map((e) => e.title).join() === 'Running,Stopped,Running', 'the killed server stopped in the list');""")
        self.assertGreater(page_picture(app, "app-tray-killed-server"), 5)
        mark = click(name_of["a"], "Alpha_Site Started")
        menu_after(mark, {"z", "a", "m"}, "the killed server started again")
        serving({"z", "a", "m"})

        # What a server starts (a plugin's fork, which holds the port and the
        # output) ends with it: at its stop, so that it starts again on its
        # port, and at Quit.
        forks = {}
        for server_id in ("z", "m"):
            plugins = os.path.join(root, server_id, "site", "plugins")
            os.makedirs(plugins, exist_ok=True)
            shutil.copy(TEST_PLUGIN, os.path.join(plugins, "broken.so"))
            forks[server_id] = int(http_text(ports[server_id], "/plugins/broken.fork_and_stay"))
            self.assertTrue(process_alive(forks[server_id]))
        mark = click(name_of["z"], "Zulu Site Stopped")
        menu_after(mark, {"a", "m"}, "the forking server stopped")
        wait_until(lambda: not process_alive(forks["z"]), what="the fork ended with its server")
        serving({"a", "m"})
        mark = click(name_of["z"], "Zulu Site Started")
        menu_after(mark, {"z", "a", "m"}, "the forking server started again")
        serving({"z", "a", "m"})
        pids = app.request("children")
        self.assertEqual(len(pids), 3)

        # Quit with three running servers: exit code 0, none left.
        desktop.request("click Quit")
        self.assertEqual(app.process.wait(TIMEOUT), 0)
        wait_until(lambda: not any(process_alive(pid) for pid in pids + [forks["m"]]), timeout=10,
                   what="children gone")
        self.assertEqual(quarlets_under(root), [])
        self.assertEqual(desktop.errors(), [])


class StartFailureTest(unittest.TestCase):
    """Servers whose quarlet ends at once (its port taken, its port no
    number): the launch's auto-start, a Start from the card, a toggle and
    "Start All Servers" each say which did not start and why, and nothing
    shows them running. One program run."""

    def test_failed_starts_are_told(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        port, holders = taken_port()
        typo = site(os.path.join(root, "typo"), 0)
        with open(os.path.join(typo, "webconfig.toml"), "w") as f:
            f.write('[server]\naddress = ""\nport = "8082"\n')
        servers = [("Auto Site", "auto"), ("Card Site", "card"), ("Typo Site", "typo"), ("Good Site", "good")]
        good_port = free_port()
        records = [server_record("auto", "Auto Site", site(os.path.join(root, "auto"), port), auto_start=True),
                   server_record("card", "Card Site", site(os.path.join(root, "card"), port)),
                   server_record("typo", "Typo Site", typo),
                   server_record("good", "Good Site", site(os.path.join(root, "good"), good_port))]
        # A start that ends, ends within any bound; the serving line ends
        # the wait of one that does not.
        app = App("start-failure", servers=records, desktop=[], extra_env={"TESSEL_TEST_SETTLE_MS": "60000"})
        try:
            run_round(self, root, app, app.desktop, servers, good_port)
        finally:
            for holder in holders:
                holder.close()

    def run_scenario(self, app, desktop, servers, good_port):
        in_use = "Server exited: Error: Address already in use"
        typo = 'Server exited: invalid type: string "8082", expected i32'
        dialog = """
            const box = await __e2e.waitFor(() => __e2e.find('.dialog-box'), 'the dialog');
            // Faded in, as the user reads it.
            await Promise.all(document.getAnimations().map((a) => a.finished));
            return [box.querySelector('.dialog-title').textContent, box.querySelector('.dialog-message').innerText];
        """
        dismiss = """
            __e2e.click('.dialog-box button', 'Dismiss');
            await __e2e.waitFor(() => !document.querySelector('.dialog-overlay'), 'the dialog gone');
        """

        def click(text, notification):
            mark = desktop.mark()
            desktop.request(f"click {text}")
            desktop.wait("notification", lambda e: e["body"] == notification, since=mark, what=notification)
            return mark

        # The launch could not start its auto-start server: the page says so
        # once it is there, and nothing counts it as running.
        open_page(app)
        wait_until(lambda: app.state("main")["visible"], what="main shown after the splash")
        self.assertEqual(app.eval("main", dialog), ["Start Error", f"Auto Site: {in_use}"])
        self.assertGreater(page_picture(app, "app-startup-failure"), 5)
        app.eval("main", dismiss)
        self.assertEqual(app.request("children"), [])
        desktop.wait_menu(lambda m: menu_shape(m) == tray_menu(servers), what="no server running")

        # A Start from the card: the same message, and the card stays grey.
        app.eval("main", "__e2e.click('button[title=\"Start Server\"]', undefined, __e2e.card('Card Site'));")
        self.assertEqual(app.eval("main", dialog), ["Start Error", in_use])
        self.assertEqual(app.eval("main", "return __e2e.card('Card Site').querySelector('.status-indicator').title"),
                         "Stopped")
        self.assertGreater(page_picture(app, "app-start-error"), 5)
        app.eval("main", dismiss)
        self.assertEqual(app.request("children"), [])

        # The tray's toggle and "Start All Servers" name what did not start.
        click("Typo Site", f"Typo Site Failed to Start: {typo}")
        mark = click("Start All Servers",
                     f"Auto Site Failed to Start: {in_use}\nCard Site Failed to Start: {in_use}\n"
                     f"Typo Site Failed to Start: {typo}")
        desktop.wait_menu(lambda m: menu_shape(m) == tray_menu(servers, {"good"}), since=mark, what="only good running")
        self.assertEqual(http_status(good_port), 200)
        self.assertEqual(len(app.request("children")), 1)
        self.assertEqual([s["running"] for s in app.invoke("main", "get_servers")["ok"]], [False, False, False, True])
        self.assertEqual(desktop.notifications()[-1][0], "Tessel Manager")

        # How long a good start keeps the page waiting: until its serving line.
        self.assertEqual(app.invoke("main", "stop_server", {"id": "good"}), {"ok": None})
        wait_until(lambda: app.request("children") == [], what="good stopped")
        took = app.eval("main", """
            const start = performance.now();
            await window.__TESSEL_BRIDGE__.invoke('start_server', {id: 'good'});
            return performance.now() - start;
        """)
        figure("start_server of a site that serves, answered after (ms)", round(took))
        self.assertEqual(http_status(good_port), 200)
        self.assertEqual(app.eval("main", "return __e2e.messages"), [])
        self.assertEqual(desktop.errors(), [])
        self.assertEqual(app.exit(0), 0)


class TrayWatcherTest(unittest.TestCase):
    """No tray host at start: no icon and no error; a host that appears
    later gets it, also a second time. Installed, the notifications name
    the themed icon. A second start brings "main" forward, also one made
    without a runtime folder."""

    def test_late_watcher_and_second_start(self):
        def install_icon(app):
            folder = os.path.join(app.data, "icons", "hicolor", "48x48", "apps")
            os.makedirs(folder)
            write_png(os.path.join(folder, "com.vorren.tessel-manager.png"), 48, 48, lambda x, y: (40, 90, 200))

        sites = tempfile.mkdtemp(prefix="tessel-sites-")
        servers = [("Docs", "d")]
        app = App("late-watcher", desktop=["--no-watcher"], prepare=install_icon,
                  servers=[server_record("d", "Docs", site(sites, free_port()))])
        try:
            desktop = app.desktop
            wait_until(lambda: app.state("main")["visible"], what="main shown after the splash")
            self.assertEqual(desktop.events("registered"), [])
            self.assertEqual([line for line in app.stderr_text().splitlines()
                              if line.startswith(("tray", "tessel-manager:"))], [])

            for round_ in range(2):
                mark = desktop.mark()
                desktop.request("start_watcher")
                desktop.wait("registered", since=mark, what=f"registration {round_}")
                self.assertEqual(desktop.wait("item", since=mark)["id"], "tray")
                desktop.wait_menu(lambda m: menu_shape(m) == tray_menu(servers), since=mark, what="the menu")
                if round_ == 0:
                    desktop.request("click Stop All Servers")
                    shown = desktop.wait("notification", since=mark, what="the notification of Stop All")
                    self.assertEqual((shown["body"], shown["app_icon"]),
                                     ("All Servers Stopped", launcher_entry()["Icon"]))
                desktop.request("stop_watcher")
                desktop.wait("watcher", lambda e: not e["running"], since=mark)

            hide_main(app)
            second = app.start_again()
            self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
            wait_shown_and_focused(app, "main brought forward by a second start")
            # The same user's copy without XDG_RUNTIME_DIR (its own lock is
            # elsewhere then) supervises the same data: it hands over too.
            hide_main(app)
            env = own_desktop_env(app.env)
            del env["XDG_RUNTIME_DIR"]
            second = app.start_again(env=env)
            self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
            wait_shown_and_focused(app, "main brought forward by a start without a runtime folder")
            self.assertEqual(desktop.errors(), [])
            self.assertEqual(app.exit(0), 0)
        finally:
            self.assertEqual(app.close(), 0)
            shutil.rmtree(sites, ignore_errors=True)


if __name__ == "__main__":
    main()
