#!/usr/bin/env python3
"""The windows of the real program: the splash giving way to "main",
closing windows, a page whose web process dies, and the exit with running
children.
"""

import json
import shutil
import signal
import tempfile
import unittest

from harness import (all_web_processes, App, colours, figure, free_port, hide_main, http_status, launcher_entry,
                     process_alive, screen_showing, send_signal, server_record, site, wait_shown_and_focused,
                     wait_until, web_processes, main)


class SplashAndExitTest(unittest.TestCase):
    """Start-up with the splash, the main window after close_splash, closing
    windows, and the exit with running children."""

    def test_splash_then_main_then_exit(self):
        port = free_port()
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        try:
            # startHidden without autostart is no valid settings file: the
            # splash shows.
            app = App("splash", settings='{"startHidden": true}',
                      servers=[server_record("s1", "Site", site(root, port))])
            try:
                self.run_scenario(app, port)
            finally:
                app.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def run_scenario(self, app, port):
        self.assertEqual(app.request("windows"), ["main", "splashscreen"])
        self.assertFalse(app.state("main")["visible"])
        splash = app.wait_loaded("splashscreen")
        figure("splash window created to page loaded (ms)", splash["load_ms"])
        self.assertTrue(splash["visible"])
        self.assertFalse(splash["decorated"])
        self.assertFalse(splash["resizable"])
        self.assertTrue(splash["always_on_top"])
        self.assertTrue(splash["rgba_visual"])
        self.assertTrue(splash["transparent_view"])
        self.assertEqual((splash["width"], splash["height"]), (400, 400))
        self.assertEqual((splash["x"], splash["y"]),
                         ((splash["screen_width"] - 400) // 2, (splash["screen_height"] - 400) // 2))
        self.assertEqual(splash["title"], "Tessel Manager Loading")
        self.assertEqual(splash["uri"], "tessel://localhost/splash.html")
        # The display may still hold an earlier frame under load: look again.
        pixel = screen_showing(app, "splash", (splash["x"], splash["y"], 400, 400), 20)
        self.assertGreater(colours(pixel, splash["x"], splash["y"], 400, 400), 20,
                           "the splash picture shows on the screen")
        self.assertEqual(colours(pixel, 0, 0, splash["x"], 400), 1, "nothing but the splash on the screen")

        # close_splash, two seconds after the page started: splash gone, main shown.
        wait_until(lambda: "splashscreen" not in app.request("windows"), what="splash closed")
        # The focus follows the showing by an event of the display.
        main = wait_shown_and_focused(app, "main shown and focused")
        self.assertTrue(main["decorated"])
        self.assertEqual((main["width"], main["height"]), (800, 600))
        self.assertEqual(main["title"], "Tessel Manager")
        # The window's class is what the launcher names, so that desktops
        # tie the window to it.
        self.assertEqual(main["wm_class"], ["com.vorren.tessel-manager", "com.vorren.tessel-manager"])
        self.assertEqual(launcher_entry()["StartupWMClass"], main["wm_class"][1])
        # Two frames drawn, then the screen shows the page.
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        pixel = screen_showing(app, "main", (main["x"], main["y"], 800, 600), 5)
        self.assertGreater(colours(pixel, main["x"], main["y"], 800, 600), 5, "the page shows in the main window")

        # Closing main hides it; its page lives on.
        app.request("close", window="main")
        hidden = wait_until(lambda: not app.state("main")["visible"] and app.state("main"), what="main hidden")
        self.assertTrue(hidden["exists"])
        self.assertEqual(app.invoke("main", "plugin:app|version"), {"ok": "0.1.10"})

        # Quit with a running child: exit code 0, the child gone.
        self.assertEqual(app.invoke("main", "start_server", {"id": "s1"}), {"ok": None})
        wait_until(lambda: http_status(port) == 200, what="quarlet answering")
        pids = app.request("children")
        self.assertEqual(app.exit(0), 0)
        wait_until(lambda: not any(process_alive(pid) for pid in pids), timeout=10, what="children gone")
        self.assertEqual(http_status(port), None)

    def test_a_page_whose_web_process_dies_comes_back(self):
        app = App("crash")
        try:
            self.run_crashes(app)
        finally:
            self.assertEqual(app.close(), 0)

    def run_crashes(self, app):
        refused = {"ok": False, "error": "message refused: not from the application's own page"}

        def answering(old_secret):
            """The page of "main" answers, under a new secret."""
            try:
                answer = app.state("main")["secret"] != old_secret and app.invoke("main", "plugin:app|version")
            except AssertionError:
                return None  # no page yet
            return answer if answer and "ok" in answer else None  # or not its bridge yet

        def page_back(old_secret):
            self.assertEqual(wait_until(lambda: answering(old_secret), what="the page back"), {"ok": "0.1.10"})
            return app.state("main")["secret"]

        def post(secret):
            message = {"secret": secret, "kind": "invoke", "cmd": "plugin:app|version", "args": {}}
            return app.eval("main", "return JSON.parse(await window.webkit.messageHandlers.tessel.postMessage(%s))"
                            % json.dumps(json.dumps(message)))

        # Before close_splash: the pages' web processes are held, then
        # killed; so are the new ones, so that what closes the splash and
        # shows "main" is the shell, not the page loaded again.
        def pages_processes():
            started = web_processes(app)
            if len(started) >= 2:
                return started
            loaded = app.state("main").get("loaded") and app.state("splashscreen").get("loaded")
            return loaded and len(all_web_processes(app)) >= 2 and all_web_processes(app)
        first = wait_until(pages_processes, what="the pages' processes")
        send_signal(first, signal.SIGSTOP)
        self.assertEqual(app.request("finished", command="close_splash"), 0)
        self.assertIn("splashscreen", app.request("windows"))
        secret = app.state("main")["secret"]
        send_signal(first, signal.SIGKILL)
        held = set()

        def splash_given_way():
            new = web_processes(app) - first - held
            send_signal(new, signal.SIGSTOP)
            held.update(new)
            return "splashscreen" not in app.request("windows") and app.state("main")["visible"]
        wait_until(splash_given_way, what="splash closed and main shown after the crash")
        send_signal(held, signal.SIGCONT)
        # Counted once the command has ended, just after it has shown "main".
        wait_until(lambda: app.request("finished", command="close_splash") == 1, what="close_splash counted")
        renewed = page_back(secret)
        # Each page load has its own secret; the old one is refused.
        self.assertEqual(post(secret), refused)
        self.assertEqual(post(renewed), {"ok": True, "value": "0.1.10"})
        main = wait_shown_and_focused(app, "main shown")
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        pixel = screen_showing(app, "crash-page-back", (main["x"], main["y"], 800, 600), 5)
        self.assertGreater(colours(pixel, main["x"], main["y"], 800, 600), 5, "the page shows again")

        # After close_splash, with "main" hidden: the page comes back and the
        # window stays as the user left it.
        hide_main(app)
        send_signal(all_web_processes(app), signal.SIGKILL)
        renewed = page_back(renewed)
        # The page's own close_splash, two seconds after it started, is
        # asked before this timer ends.
        app.eval("main", "await new Promise((r) => setTimeout(r, 2500));")
        self.assertFalse(app.state("main")["visible"])
        self.assertEqual(app.dialogs(), [])

        # Killed again and again: after three reloads within a minute, a
        # message instead of a fourth.
        for kills in range(1, 5):
            send_signal(all_web_processes(app), signal.SIGKILL)
            outcome = wait_until(lambda: (app.dialogs() and "message") or answering(renewed),
                                 what="the page back or the message")
            if outcome == "message":
                break
            renewed = app.state("main")["secret"]
        self.assertEqual(outcome, "message")
        self.assertEqual(app.dialogs(), [{"title": "Tessel Manager", "text": "The window's page stopped working.",
                                          "secondary": "It ended 4 times within a minute, so it is not loaded again "
                                                       "by itself. The servers keep running."}])
        screen_showing(app, "crash-message", (390, 362, 500, 300), 3)
        # Reload, from the message: the page is back.
        self.assertTrue(app.request("answer_dialog", button="Reload"))
        page_back(renewed)
        self.assertEqual(app.dialogs(), [])
        self.assertEqual(app.exit(0), 0)

    def test_closing_the_splash_by_hand_leaves_the_application_running(self):
        app = App("splash-close")
        try:
            app.wait_loaded("splashscreen")
            app.request("close", window="splashscreen")
            wait_until(lambda: app.request("windows") == ["main"], what="splash closed")
            # close_splash finds no splash and shows main.
            wait_until(lambda: app.state("main")["visible"], what="main shown")
            self.assertEqual(app.exit(0), 0)
        finally:
            app.close()


if __name__ == "__main__":
    main()
