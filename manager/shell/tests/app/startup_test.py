#!/usr/bin/env python3
"""How the real program starts: hidden with an auto-start server, a second
start without a session bus, and the fatal paths before any window exists.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from harness import (APP, HARNESS, HIDDEN, OUTPUT, PRIVATE_BUS, TIMEOUT, App, colours, dead_pid, descendants,
                     Desktop, free_port, hide_main, own_desktop_env, http_status, process_alive, read_xwd,
                     server_record, site, wait_shown_and_focused, wait_until, write_png, xwd_ready, main)


class StartHiddenTest(unittest.TestCase):
    """startHidden set: no splash, main stays hidden, auto-start servers run."""

    def test_start_hidden_with_an_auto_start_server(self):
        port = free_port()
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        settings = HIDDEN
        # What a save interrupted in an earlier run left, and what a running
        # writer is writing.
        abandoned = f".servers.json.tmp-{dead_pid()}-0"
        busy = f".settings.json.tmp-{os.getpid()}-1"
        try:
            app = App("hidden", settings=settings, servers=[
                server_record("off", "Not started", site(os.path.join(root, "off"), free_port())),
                server_record("on", "Started", site(os.path.join(root, "on"), port), auto_start=True)],
                files={abandoned: "half", busy: "busy"})
            try:
                self.assertEqual(app.request("windows"), ["main"])
                app.wait_loaded("main")
                wait_until(lambda: http_status(port) == 200, what="auto-start server answering")
                # Swept at the start, before the auto-start.
                self.assertEqual(sorted(n for n in os.listdir(app.manager_dir) if ".tmp-" in n), [busy])
                wait_until(lambda: app.request("finished", command="close_splash") == 1, what="close_splash")
                self.assertEqual(app.request("windows"), ["main"])
                self.assertFalse(app.state("main")["visible"])
                servers = app.invoke("main", "get_servers")["ok"]
                self.assertEqual([s["running"] for s in servers], [False, True])
                with open(os.path.join(app.manager_dir, "settings.json")) as f:
                    self.assertEqual(f.read(), settings)
                pids = app.request("children")
                self.assertEqual(app.exit(3), 3)
                wait_until(lambda: not any(process_alive(pid) for pid in pids), timeout=10, what="children gone")
            finally:
                app.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)


class SingleInstanceTest(unittest.TestCase):
    """Without any session bus: the program runs, and a second start ends
    with 0 and brings the hidden "main" forward."""

    def test_second_start_without_a_session_bus(self):
        app = App("no-bus", settings=HIDDEN, session_bus=False)
        try:
            app.wait_loaded("main")
            wait_until(lambda: app.request("finished", command="close_splash") == 1, what="close_splash")
            self.assertFalse(app.state("main")["visible"])
            second = app.start_again()
            self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
            wait_shown_and_focused(app, "main brought forward by a second start")
            self.assertEqual(app.invoke("main", "get_servers"), {"ok": []})
            # A command line of more than 1 MiB: the same.
            hide_main(app)
            second = app.start_again(args=["x" * (100 * 1024)] * 12)
            self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
            wait_shown_and_focused(app, "main brought forward by a second start with a long command line")
            self.assertEqual(app.exit(0), 0)
        finally:
            self.assertEqual(app.close(), 0)


class StartupFailureTest(unittest.TestCase):
    """The fatal paths before any window exists."""

    def run_direct(self, env):
        home = tempfile.mkdtemp(prefix="tessel-fail-")
        try:
            full_env = dict(own_desktop_env(os.environ), HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                            XDG_RUNTIME_DIR=home, **env)
            return subprocess.run([APP], env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=TIMEOUT)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_a_failed_configuration_ends_with_101_and_one_line(self):
        result = self.run_direct({"TESSEL_TEST_FAIL_CONTEXT": "1"})
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, "")
        lines = [line for line in result.stderr.splitlines() if line.startswith("tessel-manager:")]
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn("the generated application context panicked during its creation", lines[0])

    def test_no_display_is_fatal(self):
        result = self.run_direct({})
        self.assertEqual(result.returncode, 101)
        self.assertEqual(result.stdout, "")
        self.assertIn("cannot open the display", result.stderr)

    @staticmethod
    def unusable_instance_folder(root):
        """A home whose single-instance folder is a link: the start is
        refused. The environment for it."""
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(os.path.join(root, "elsewhere"), mode=0o700)
        os.symlink(os.path.join(root, "elsewhere"), os.path.join(runtime, "com.vorren.tessel-manager"))
        return dict(own_desktop_env(os.environ), HOME=root, XDG_DATA_HOME=os.path.join(root, "data"),
                    XDG_RUNTIME_DIR=runtime)

    def test_a_refused_start_is_shown_as_a_notification_without_a_display(self):
        root = tempfile.mkdtemp(prefix="tessel-refused-")
        try:
            env = self.unusable_instance_folder(root)
            desktop = Desktop(root)
            result = subprocess.run(
                PRIVATE_BUS + [sys.executable, HARNESS, "--launch-with-desktop",
                 desktop.events_path, desktop.commands_path, "[]", APP],
                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(result.returncode, 101, result.stderr)
            self.assertIn("cannot open the folder", result.stderr)
            shown = desktop.notifications()
            self.assertEqual(len(shown), 1, result.stderr)
            self.assertEqual(shown[0][0], "Tessel Manager")
            self.assertTrue(shown[0][1].startswith("Tessel Manager cannot start: cannot open the folder "
                                                   + os.path.join(root, "runtime", "com.vorren.tessel-manager")),
                            shown[0][1])
        finally:
            shutil.rmtree(root, ignore_errors=True)

    def test_a_refused_start_is_shown_in_a_dialog(self):
        root = tempfile.mkdtemp(prefix="tessel-refused-")
        try:
            env = self.unusable_instance_folder(root)
            screen_dir = os.path.join(root, "screen")
            os.makedirs(screen_dir)
            display_base = 100 + (os.getpid() * 7 + 11) % 800
            process = subprocess.Popen(
                ["xvfb-run", "-a", "-n", str(display_base), "-s", f"-screen 0 1280x1024x24 -fbdir {screen_dir}", APP],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                # The virtual display's screen is a file: the dialog shows in it.
                screen = os.path.join(screen_dir, "Xvfb_screen0")

                def dialog_shown():
                    if process.poll() is not None:
                        raise AssertionError(f"ended with {process.returncode}: {process.stderr.read()}")
                    # Xvfb makes the file before it writes its header.
                    if not os.path.exists(screen) or not xwd_ready(screen):
                        return None
                    width, height, pixel = read_xwd(screen)
                    return colours(pixel, 0, 0, width, height, step=2) > 20 and (width, height, pixel)
                width, height, pixel = wait_until(dialog_shown, what="the refusal on the screen")
                os.makedirs(OUTPUT, exist_ok=True)
                write_png(os.path.join(OUTPUT, "startup-refused.png"), width, height, pixel)
                # It waits for the user; the test ends it.
                self.assertIsNone(process.poll())
                program = [pid for pid, name, _ in descendants(process.pid) if name == os.path.basename(APP)[:15]]
                self.assertEqual(len(program), 1)
                os.kill(program[0], signal.SIGTERM)
                process.wait(TIMEOUT)
                self.assertIn("cannot open the folder", process.stderr.read())
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stderr.close()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
