#!/usr/bin/env python3
"""Runs the real tessel-manager (its test build) under a virtual display and
a private session bus, and drives it through its test hook: script evaluated
in a window's page, window state, screenshots, exit. Where a case needs a
desktop, the stand-in desktop (desktop_bus.py: a StatusNotifierWatcher and a
notification service) runs on the same private bus.

Usage: app_test.py [TestClass ...]   (environment: TESSEL_TEST_APP,
TESSEL_TEST_OUTPUT for screenshots and figures, TESSEL_FRONTEND_DIST for the
sizes of the embedded front-end's files)
"""

import ctypes
import errno
import glob
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
import zlib

APP = os.environ.get("TESSEL_TEST_APP", "")
# A quarlet plugin with a method that forks a process which stays.
TEST_PLUGIN = os.environ.get("TESSEL_TEST_PLUGIN", "")
OUTPUT = os.environ.get("TESSEL_TEST_OUTPUT", tempfile.gettempdir())
DESKTOP_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop_bus.py")
TIMEOUT = 60.0
NO_BUS = "unix:path=/nonexistent/bus"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=TIMEOUT, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def read_png(path):
    """Width, height and a pixel reader for an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert depth == 8 and colour in (2, 6)
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * channels:x * channels + 3])


def write_png(path, width, height, pixel):
    """An 8-bit RGB PNG of the pixels."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def xwd_ready(path):
    """Whether the virtual display has written its screen file's header."""
    with open(path, "rb") as f:
        head = f.read(100)
    return len(head) == 100 and struct.unpack(">25I", head)[11] == 32


def read_xwd(path):
    """Width, height and a pixel reader for the screen of a virtual display
    started with -fbdir (an XWD file with 32 bits per pixel)."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height, byte_order, bits, stride = fields[0], fields[4], fields[5], fields[7], fields[11], fields[12]
    masks, colours_count = fields[14:17], fields[19]
    assert bits == 32, bits
    start = header_size + colours_count * 12
    order = "little" if byte_order == 0 else "big"
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]

    def pixel(x, y):
        at = start + y * stride + x * 4
        value = int.from_bytes(data[at:at + 4], order)
        return tuple((value & mask) >> shift for mask, shift in zip(masks, shifts))
    return width, height, pixel


def descendants(pid):
    """(pid, command name, state) of every process below the process."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append((int(entry), name, fields[0]))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def started_up(pid):
    """Whether a web process has told the program its process id, which it
    does first, over the socket named by its third argument, and then closes
    that socket (the number is soon taken by something else)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            pid_socket = f.read().split(b"\0")[3].decode()
        return not os.readlink(f"/proc/{pid}/fd/{pid_socket}").startswith("socket:")
    except FileNotFoundError:
        return True
    except (OSError, IndexError, ValueError):
        return False


def send_signal(pids, signal_number):
    for pid in pids:
        try:
            os.kill(pid, signal_number)
        except ProcessLookupError:
            pass  # ended meanwhile


def all_web_processes(app):
    """The living web processes of the program's pages."""
    return {pid for pid, name, state in descendants(app.process.pid)
            if name.startswith("WebKitWebProces") and state not in "ZX"}


def web_processes(app):
    """Those that have started up: one that has not must be neither held
    nor killed, for the program then waits for it (or ends) as for a broken
    installation. (Once its page has loaded, a process has started up.)"""
    return {pid for pid in all_web_processes(app) if started_up(pid)}


def colours(pixel, x, y, width, height, step=4):
    """How many colours a grid of samples of the area shows."""
    return len({pixel(x + dx, y + dy) for dx in range(0, width, step) for dy in range(0, height, step)})


def launch_with_desktop(events, commands, options, program):
    """Runs inside the private bus: starts the stand-in desktop, waits until
    it is on the bus, then becomes the program (same process, same standard
    input and output). The desktop dies with the program."""
    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_parent():
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    with open(events + ".stderr", "w") as errors:
        subprocess.Popen([sys.executable, DESKTOP_BUS, "--events", events, "--commands", commands] + options,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                         preexec_fn=die_with_parent)
    deadline = time.monotonic() + TIMEOUT
    while not any(e.get("event") == "ready" for e in read_events(events)):
        if time.monotonic() > deadline:
            sys.exit("the stand-in desktop did not start")
        time.sleep(0.02)
    os.execv(program, [program])


def read_events(path):
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    events = []
    for line in lines:
        try:
            events.append(json.loads(line))
        except ValueError:
            pass  # a line still being written
    return events


class Desktop:
    """The stand-in desktop beside the program: what it saw, and requests
    ("click <text>", "activate", "start_watcher", ...)."""

    def __init__(self, root):
        self.events_path = os.path.join(root, "desktop.jsonl")
        self.commands_path = os.path.join(root, "desktop.fifo")
        os.mkfifo(self.commands_path, 0o600)

    def events(self, name=None, since=0):
        return [e for e in read_events(self.events_path)[since:] if name is None or e.get("event") == name]

    def mark(self):
        """A point in the event record; waits look only after it."""
        return len(read_events(self.events_path))

    def wait(self, name, match=lambda e: True, since=0, what=None):
        return wait_until(lambda: next((e for e in self.events(name, since) if match(e)), None),
                          what=what or f"desktop event {name}")

    def request(self, line):
        try:
            fd = os.open(self.commands_path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:
                return  # the desktop has ended
            raise
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def menu(self, since=0):
        """The newest menu read after `since`, or None."""
        layouts = self.events("layout", since)
        return layouts[-1]["menu"] if layouts else None

    def wait_menu(self, predicate, since=0, what="menu"):
        def newest_matches():
            menu = self.menu(since)
            return menu if menu is not None and predicate(menu) else None
        return wait_until(newest_matches, what=what)

    def notifications(self, since=0):
        return [(e["summary"], e["body"]) for e in self.events("notification", since)]

    def errors(self):
        return [e for e in self.events("error")]


class App:
    """One run of the program with its own home, data, configuration and
    runtime folder (which holds its single-instance lock).

    desktop: None for a private bus alone, or the stand-in desktop's options
    (such as ["--no-watcher"]). session_bus=False runs it with no session bus
    at all. files: further files of the data folder, by name."""

    def __init__(self, name, settings=None, servers=None, extra_env=None, desktop=None, session_bus=True,
                 files=None):
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"tessel-{name}-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.home, "data")
        self.config = os.path.join(self.home, "config")
        self.manager_dir = os.path.join(self.data, "com.vorren.tessel-manager", "TesselManager")
        self.opened = os.path.join(self.root, "opened.txt")
        os.makedirs(self.manager_dir)
        os.makedirs(self.config)
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        if settings is not None:
            self.write(os.path.join(self.manager_dir, "settings.json"), settings)
        if servers is not None:
            self.write(os.path.join(self.manager_dir, "servers.json"), json.dumps(servers, indent=2))
        for file_name, text in (files or {}).items():
            self.write(os.path.join(self.manager_dir, file_name), text)
        self.install_test_opener()
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "NO_AT_BRIDGE": "1",
        })
        if not session_bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = NO_BUS
        env.update(extra_env or {})
        self.env = env
        self.stderr = open(os.path.join(self.root, "stderr.txt"), "w+")
        display_base = 100 + (os.getpid() * 7 + len(name)) % 800
        command = [APP]
        self.desktop = None
        if desktop is not None:
            self.desktop = Desktop(self.root)
            command = [sys.executable, os.path.abspath(__file__), "--launch-with-desktop", self.desktop.events_path,
                       self.desktop.commands_path, json.dumps(desktop), APP]
        if session_bus:
            command = ["dbus-run-session", "--"] + command
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            ["xvfb-run", "-a", "-n", str(display_base), "-s", "-screen 0 1280x1024x24"] + command,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env, text=True)
        self.answers = {}
        self.lines = queue.Queue()
        self.condition = threading.Condition()
        self.next_id = 1
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.wait_answer(None)  # {"ready": true}

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def install_test_opener(self):
        """The desktop's default handler for web and mail addresses and
        folders: a script that notes what it was asked to open."""
        script = os.path.join(self.root, "opener.sh")
        self.write(script, f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(script, 0o755)
        self.write(os.path.join(self.data, "applications", "tessel-test-opener.desktop"),
                   "[Desktop Entry]\nType=Application\nName=Test Opener\n"
                   f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                   "x-scheme-handler/mailto;inode/directory;\n")
        self.write(os.path.join(self.config, "mimeapps.list"),
                   "[Default Applications]\n" + "".join(
                       f"{kind}=tessel-test-opener.desktop\n"
                       for kind in ("x-scheme-handler/http", "x-scheme-handler/https",
                                    "x-scheme-handler/mailto", "inode/directory")))

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def read(self):
        for line in self.process.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            with self.condition:
                self.answers[message.get("id")] = message
                self.condition.notify_all()

    def wait_answer(self, request_id, timeout=TIMEOUT):
        with self.condition:
            ok = self.condition.wait_for(
                lambda: request_id in self.answers or self.process.poll() is not None, timeout)
            if request_id in self.answers:
                return self.answers.pop(request_id)
        raise AssertionError(f"no answer to request {request_id} (process ended: {self.process.poll()}, "
                             f"waited: {ok})\n{self.stderr_text()}")

    def request(self, op, **fields):
        request_id = self.next_id
        self.next_id += 1
        self.process.stdin.write(json.dumps(dict(fields, id=request_id, op=op)) + "\n")
        self.process.stdin.flush()
        answer = self.wait_answer(request_id)
        if "error" in answer:
            raise AssertionError(f"{op}: {answer['error']}")
        return answer.get("value")

    def eval(self, window, script):
        return self.request("eval", window=window, script=script)

    def dialogs(self):
        return self.request("dialogs")

    def invoke(self, window, cmd, args=None):
        """{"ok": result} or {"error": rejection} of the page's invoke."""
        call = json.dumps(cmd) + ("" if args is None else ", " + json.dumps(args))
        return self.eval(window, "try { return {ok: await window.__TESSEL_BRIDGE__.invoke(%s)}; }"
                                 " catch (e) { return {error: e}; }" % call)

    def state(self, window):
        return self.request("state", window=window)

    def wait_loaded(self, window):
        return wait_until(lambda: (self.state(window) or {}).get("loaded") and self.state(window),
                          what=f"{window} loaded")

    def screenshot(self, name):
        os.makedirs(OUTPUT, exist_ok=True)
        path = os.path.join(OUTPUT, f"{name}.png")
        self.request("screenshot", path=path)
        return path

    def exit(self, code):
        self.request("exit", code=code)
        return self.process.wait(TIMEOUT)

    def start_again(self, env=None, args=("--from-test",)):
        """A second start of the program beside this one, as a user would
        make it: no display of its own is needed, for it hands over and ends
        before opening one."""
        return subprocess.run([APP, *args], env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT, cwd=self.root)

    def stderr_text(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def close(self):
        """Ends the program (the end of its input asks it to exit with 0) and
        returns its exit status: not 0 also after a sanitizer's report."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(TIMEOUT)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.process.kill()
                self.process.wait()
        status = self.process.returncode
        if status != 0:
            print(self.stderr_text(), file=sys.stderr)
        if self.desktop is not None:
            self.desktop.request("quit")
        if not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)
        return status


def run_round(test, root, app, *args):
    """Runs the test's scenario in the program, which must then close with
    code 0; the sites' folder goes in any case."""
    try:
        test.run_scenario(app, *args)
    finally:
        status = app.close()
        shutil.rmtree(root, ignore_errors=True)
    test.assertEqual(status, 0)


def site(root, port):
    folder = os.path.join(root, "site")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "webconfig.toml"), "w") as f:
        f.write(f'[server]\naddress = ""\nport = {port}\n')
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write("<h1>served</h1>\n")
    return folder


def server_record(server_id, name, path, auto_start=False):
    return {"id": server_id, "name": name, "path": path, "config_path": "", "auto_start": auto_start,
            "verbose": False}


def http_status(port, path="/"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def http_text(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=TIMEOUT) as response:
        return response.read().decode()


def dead_pid():
    """A process id that names no process any more."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def figure(name, value):
    """A measured figure, printed and kept beside the screenshots."""
    print(f"FIGURE {name}: {value}", file=sys.stderr)
    os.makedirs(OUTPUT, exist_ok=True)
    with open(os.path.join(OUTPUT, "figures.txt"), "a") as f:
        f.write(f"{name}: {value}\n")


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


class StartHiddenTest(unittest.TestCase):
    """startHidden set: no splash, main stays hidden, auto-start servers run."""

    def test_start_hidden_with_an_auto_start_server(self):
        port = free_port()
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        settings = '{\n  "autostart": false,\n  "startHidden": true\n}\n'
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


HIDDEN = '{\n  "autostart": false,\n  "startHidden": true\n}\n'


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


def launcher_entry():
    """The keys of the installed launcher's desktop entry."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "com.vorren.tessel-manager.desktop")
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def wait_shown_and_focused(app, what):
    return wait_until(lambda: (lambda s: s["visible"] and s["focused"] and s)(app.state("main")), what=what)


def hide_main(app):
    app.request("close", window="main")
    wait_until(lambda: not app.state("main")["visible"], what="main hidden")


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
        # Tied to the launcher, with its icon.
        self.assertEqual({(e["app_icon"], json.dumps(e["hints"])) for e in desktop.events("notification")},
                         {(launcher_entry()["Icon"], json.dumps({"desktop-entry": "com.vorren.tessel-manager"}))})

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


class TrayWatcherTest(unittest.TestCase):
    """No tray host at start: no icon and no error; a host that appears
    later gets it, also a second time. A second start brings "main"
    forward."""

    def test_late_watcher_and_second_start(self):
        app = App("late-watcher", desktop=["--no-watcher"])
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
                # No servers.json: nothing to start, stop or list.
                desktop.wait_menu(lambda m: menu_shape(m) == tray_menu([]), since=mark, what="the empty menu")
                desktop.request("stop_watcher")
                desktop.wait("watcher", lambda e: not e["running"], since=mark)

            hide_main(app)
            second = app.start_again()
            self.assertEqual((second.returncode, second.stdout), (0, ""), second.stderr)
            wait_shown_and_focused(app, "main brought forward by a second start")
            self.assertEqual(desktop.errors(), [])
            self.assertEqual(app.exit(0), 0)
        finally:
            self.assertEqual(app.close(), 0)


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


class FrontEndTest(unittest.TestCase):
    """The embedded front-end in the real program: the list from a real
    servers.json, its files and font from the application's own origin,
    its event subscriptions, and the splash giving way after two seconds."""

    def test_server_list_in_the_program(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        ports = [free_port(), free_port()]
        records = [server_record("one", "First Site", site(os.path.join(root, "one"), ports[0])),
                   server_record("two", "Second Site", site(os.path.join(root, "two"), ports[1]))]
        app = App("frontend", servers=records)
        run_round(self, root, app, ports)

    def run_scenario(self, app, ports):
        created_us = wait_until(lambda: app.state("main").get("created_us"), what="main created")

        def rendered():
            """Since when the page has been loading, once the list shows."""
            try:
                return app.eval("main", "return document.querySelectorAll('.server-card').length === 2 "
                                        "&& {since_navigation: performance.now()}")
            except AssertionError:
                return None  # no page yet

        seen = wait_until(rendered, interval=0.01, what="the list")
        figure("main window created to list rendered (ms)", round((time.monotonic_ns() // 1000 - created_us) / 1000))
        figure("page navigation start to list rendered (ms)", round(seen["since_navigation"]))

        page = app.eval("main", """
            const script = document.querySelector('script[type="module"]');
            const bytes = (await (await fetch(script.src)).arrayBuffer()).byteLength;
            await document.fonts.load('400 16px "Open Sans"');
            return {
                title: document.title,
                script: script.src,
                bytes,
                names: [...document.querySelectorAll('.server-name')].map((e) => e.textContent),
                dots: [...document.querySelectorAll('.status-indicator')].map((e) => e.title),
                font: getComputedStyle(document.body).fontFamily,
                fonts: [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Open Sans')
                    .map((f) => f.status),
                sheets: [...document.styleSheets].map((s) => s.href).filter((h) => h),
            };
        """)
        figure("entry script (bytes)", page["bytes"])
        self.assertEqual(page["title"], "Tessel Manager")
        self.assertTrue(page["script"].startswith("tessel://localhost/assets/"), page["script"])
        self.assertEqual(page["names"], ["First Site", "Second Site"])
        self.assertEqual(page["dots"], ["Stopped", "Stopped"])
        self.assertTrue(page["font"].startswith(("Open Sans", '"Open Sans"')), page["font"])
        # The font file is loaded from the application's own origin (the
        # style sheet names it by path), which a module script with
        # "crossorigin" and the font's CORS load both need.
        self.assertEqual(page["fonts"], ["loaded"])
        self.assertEqual(len(page["sheets"]), 1)
        self.assertTrue(page["sheets"][0].startswith("tessel://localhost/assets/"), page["sheets"])

        # close_splash two seconds after the page started: main shown.
        wait_until(lambda: app.state("main")["visible"], interval=0.01, what="main shown")
        shown_ms = (time.monotonic_ns() // 1000 - created_us) / 1000
        figure("main window created to shown by close_splash (ms)", round(shown_ms))
        self.assertGreaterEqual(shown_ms, 2000)
        self.assertNotIn("splashscreen", app.request("windows"))
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        main = app.state("main")
        pixel = screen_showing(app, "frontend-list", (main["x"], main["y"], 800, 600), 5)
        self.assertGreater(colours(pixel, main["x"], main["y"], 800, 600), 5, "the list shows in the main window")

        # The page's own subscriptions: a start made outside the list reaches
        # it as "server-status" (the list reloads), and the server's output
        # is delivered as "server-output".
        self.assertEqual(sorted(set(main["listening"])), ["server-output", "server-status"])
        before = main["deliveries"]
        self.assertEqual(app.invoke("main", "start_server", {"id": "two"}), {"ok": None})
        wait_until(lambda: app.eval("main", "return [...document.querySelectorAll('.status-indicator')]"
                                            ".map((e) => e.title)") == ["Stopped", "Running"],
                   what="the list reloaded on server-status")
        wait_until(lambda: http_status(ports[1]) == 200, what="quarlet answering")
        wait_until(lambda: app.state("main")["deliveries"] >= before + 2, what="output delivered")
        self.assertIn(f"localhost:{ports[1]}", app.eval("main", "return document.body.innerText"))
        app.eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(0.3)
        app.screenshot("frontend-list-running")
        self.assertEqual(app.exit(0), 0)


# Helpers installed in a page once it has loaded: a record of its console
# messages and uncaught errors, and the user's actions as DOM events (a React
# input takes its value through the native setter and an "input" event).
PAGE_HELPERS = """
if (window.__e2e) return;
const messages = [];
for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level];
    console[level] = (...args) => {
        messages.push({level, text: args.map(String).join(' ')});
        original.apply(console, args);
    };
}
window.addEventListener('error', (e) => messages.push({level: 'uncaught', text: String(e.message)}));
window.addEventListener('unhandledrejection', (e) => messages.push({level: 'unhandled', text: String(e.reason)}));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shown = (element) => element.getClientRects().length > 0;
const find = (selector, text, within = document) => [...within.querySelectorAll(selector)]
    .find((e) => shown(e) && (text === undefined || e.textContent.includes(text)));
window.__e2e = {
    messages, sleep, find,
    async waitFor(predicate, what, timeout = 30000) {
        const start = performance.now();
        for (;;) {
            const value = predicate();
            if (value) return value;
            if (performance.now() - start > timeout) throw new Error('timed out waiting for ' + what);
            await sleep(5);
        }
    },
    click(selector, text, within) {
        const element = find(selector, text, within);
        if (!element) throw new Error('nothing to click: ' + selector + ' ' + (text ?? ''));
        element.click();
    },
    /** The deepest shown element of the selector whose text begins with the text. */
    innermost(selector, text) {
        return [...document.querySelectorAll(selector)].filter((e) => shown(e) && e.textContent.startsWith(text)).pop();
    },
    card(name) {
        return [...document.querySelectorAll('.server-card')]
            .find((c) => c.querySelector('.server-name').textContent === name);
    },
    setInput(name, value) {
        const input = document.querySelector(`input[name="${name}"]`);
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
        input.dispatchEvent(new Event('input', {bubbles: true}));
    },
    frames: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
};
"""


def open_page(app):
    """Waits for the list in "main" and installs the page helpers."""
    wait_until(lambda: app.state("main").get("loaded"), what="main loaded")
    app.eval("main", PAGE_HELPERS)
    app.eval("main", "await __e2e.waitFor(() => __e2e.find('.server-list'), 'the list')")


def screen_showing(app, name, area, more_than, timeout=20):
    """A screenshot of the display once the area shows more than
    `more_than` colours (a display under load may hold an earlier frame for
    a while); the last one taken when it never does. Its pixels."""
    deadline = time.monotonic() + timeout
    while True:
        _, _, pixel = read_png(app.screenshot(name))
        if colours(pixel, *area) > more_than or time.monotonic() >= deadline:
            return pixel
        time.sleep(0.2)


def page_picture(app, name):
    """What the page of "main" shows now, drawn by the web view itself (a
    screenshot of the display may still hold an earlier frame), as a PNG
    file in the output folder; how many colours it has."""
    wait_until(lambda: app.state("main")["visible"], what="main shown")
    app.eval("main", "await __e2e.frames();")
    os.makedirs(OUTPUT, exist_ok=True)
    path = app.request("snapshot", window="main", path=os.path.join(OUTPUT, f"{name}.png"))
    width, height, pixel = read_png(path)
    return colours(pixel, 0, 0, width, height)


def read_json(path):
    with open(path) as f:
        return json.load(f)


TIME_OF_DAY = r"^\d{1,2}:\d{2}:\d{2}( [AP]M)?$"


class ServerLifecycleTest(unittest.TestCase):
    """A user's round in the real program: a server created in the form
    (its record and folder on disk), started from the list, its output in
    the log view as it comes, stopped; then logon start switched on and off
    in the settings view. One program run."""

    def test_create_start_watch_stop_and_settings(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        app = App("lifecycle")
        run_round(self, root, app, os.path.join(root, "new-site"))

    def run_scenario(self, app, folder):
        open_page(app)
        servers_file = os.path.join(app.manager_dir, "servers.json")

        # The form: a name and a folder that does not exist yet, no
        # configuration file name.
        app.eval("main", """
            __e2e.click('.empty-state button', 'Configure First Server');
            await __e2e.waitFor(() => __e2e.find('.view-header h3', 'Create New Server'), 'the form');
            __e2e.setInput('name', 'Form Site');
            __e2e.setInput('path', %s);
            await __e2e.frames();
        """ % json.dumps(folder))
        form = app.eval("main", "return [...document.querySelectorAll('.form-input')].map((i) => [i.name, i.value])")
        self.assertEqual(form, [["name", "Form Site"], ["path", folder], ["config_path", ""]])
        self.assertGreater(page_picture(app, "app-server-form"), 5)
        before_ms = int(time.time() * 1000)
        app.eval("main", """
            __e2e.click('button[type=submit]', 'Create Server');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the new card');
        """)

        records = read_json(servers_file)
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual(list(record), ["id", "name", "path", "config_path", "auto_start", "verbose"])
        self.assertEqual({k: v for k, v in record.items() if k != "id"},
                         {"name": "Form Site", "path": folder, "config_path": "webconfig.toml",
                          "auto_start": False, "verbose": False})
        self.assertTrue(record["id"].isdigit() and before_ms - 60000 <= int(record["id"]) <= before_ms, record["id"])
        config = os.path.join(folder, "webconfig.toml")
        with open(config) as f:
            template = f.read()
        self.assertIn("Form Site", template)
        self.assertIn("port = 8080\n", template)
        self.assertTrue(os.path.isfile(os.path.join(folder, "index.html")))
        card = app.eval("main", "return __e2e.card('Form Site').innerText")
        self.assertIn("Config: webconfig.toml", card)
        self.assertIn("localhost:8080", card)

        # A free port instead of the template's, which may be taken.
        port = free_port()
        with open(config, "w") as f:
            f.write(template.replace("port = 8080\n", f"port = {port}\n"))

        # The test listens to the output as well, to know when the page has
        # the serving line: the log view opened before any line has come
        # shows the day's log file instead, as history.
        app.eval("main", """
            window.__output = [];
            const bridge = window.__TESSEL_BRIDGE__;
            await bridge.invoke('plugin:event|listen', {event: 'server-output', target: {kind: 'Any'},
                handler: bridge.transformCallback((e) => window.__output.push(e.payload.line), false)});
        """)
        app.eval("main", """
            __e2e.click('button[title="Start Server"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.card('Form Site').querySelector('.status-indicator').title === 'Running'
                && __e2e.card('Form Site').innerText.includes('localhost:%d'), 'the card running');
        """ % port)
        wait_until(lambda: http_status(port) == 200, what="quarlet answering")
        pids = app.request("children")
        self.assertEqual(len(pids), 1)

        # The log view: the serving line, then a request made while it shows.
        serving = f"Serving at http://localhost:{port}"
        # The page's own handler has stored the line by then, but the list
        # counts for "View Logs" only once the page has rendered with it:
        # a click before that loads the history in its place.
        app.eval("main", "await __e2e.waitFor(() => window.__output.includes(%s), 'the serving line delivered');"
                 "await __e2e.frames();" % json.dumps(serving))
        lines_script = """
            return [...document.querySelectorAll('.terminal .log-line')].map((line) => ({
                prefix: line.firstChild.textContent, line: line.textContent.slice(line.firstChild.textContent.length),
                err: line.classList.contains('log-err')}));
        """
        app.eval("main", """
            __e2e.click('button[title="View Logs"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.find('.view-header h3', 'Logs: Form Site'), 'the log view');
            await __e2e.waitFor(() => __e2e.find('.log-line', %s), 'the serving line');
        """ % json.dumps(serving))
        shown_before = len(app.eval("main", lines_script))
        self.assertEqual(http_status(port, "/seen-live"), 404)
        app.eval("main", "await __e2e.waitFor(() => __e2e.find('.log-line', 'GET /seen-live'), 'the live line');")
        lines = app.eval("main", lines_script)
        self.assertGreater(len(lines), shown_before)
        texts = [entry["line"] for entry in lines]
        at = {text: i for i, text in enumerate(texts)}
        self.assertLess(at[serving], next(i for i, t in enumerate(texts) if "GET /seen-live" in t))
        for entry in lines:
            self.assertRegex(entry["prefix"], TIME_OF_DAY)  # live lines, none from the history
            self.assertFalse(entry["err"], entry)
        self.assertGreater(page_picture(app, "app-log-view"), 5)

        # Stopped from the list: the child is gone, the lines stay.
        app.eval("main", """
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the list');
            __e2e.click('button[title="Stop Server"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.card('Form Site').querySelector('.status-indicator').title === 'Stopped',
                'the card stopped');
        """)
        wait_until(lambda: not process_alive(pids[0]), what="quarlet ended")
        self.assertEqual(app.request("children"), [])
        self.assertIsNone(http_status(port))
        app.eval("main", """
            __e2e.click('button[title="View Logs"]', undefined, __e2e.card('Form Site'));
            await __e2e.waitFor(() => __e2e.find('.log-line', 'GET /seen-live'), 'the lines again');
        """)
        self.assertEqual([e["line"] for e in app.eval("main", lines_script)][:len(texts)], texts)
        day = time.strftime("%Y-%m-%d")
        with open(os.path.join(app.manager_dir, "Form Site", day, "tessel_sever.log")) as f:
            self.assertIn(serving + "\n", f.read())

        # Settings: the version, and logon start switched on and off.
        entry = os.path.join(app.config, "autostart", "Tessel Manager.desktop")
        settings_file = os.path.join(app.manager_dir, "settings.json")
        footer = app.eval("main", """
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => __e2e.card('Form Site'), 'the list');
            __e2e.click('button[title="Application Settings"]');
            const known = () => [__e2e.innermost('div', 'Tessel Manager v')].find((e) => e && !e.textContent.endsWith('...'));
            return (await __e2e.waitFor(known, 'the version')).innerText;
        """)
        self.assertEqual(footer, "Tessel Manager v0.1.10")
        self.assertFalse(os.path.exists(entry))
        switch = """
            const box = document.querySelector('input[aria-label="Start with System"]');
            box.click();
            await __e2e.waitFor(() => !box.disabled && box.checked === %s, 'the switch settled');
            return __e2e.innermost('div', 'Last saved')?.innerText ?? null;
        """
        last_saved = app.eval("main", switch % "true")
        self.assertRegex(last_saved or "", r"^LAST SAVED [A-Z]{3} \d{1,2}, \d{4}, \d{2}:\d{2}:\d{2} [AP]M$")
        with open(entry) as f:
            self.assertIn(f'Exec="{os.path.realpath(APP)}"\n', f.read())
        self.assertTrue(read_json(settings_file)["autostart"])
        self.assertGreater(page_picture(app, "app-settings"), 5)
        app.eval("main", switch % "false")
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(read_json(settings_file)["autostart"])
        self.assertEqual([m for m in app.eval("main", "return __e2e.messages")], [])
        self.assertEqual(app.exit(0), 0)


def dist_assets(pattern):
    """Paths below the front-end's build folder that match the pattern."""
    dist = os.environ.get("TESSEL_FRONTEND_DIST", "")
    found = sorted(glob.glob(os.path.join(dist, pattern)))
    if not found:
        raise AssertionError(f"no {pattern} in the front-end build {dist!r} (TESSEL_FRONTEND_DIST)")
    return found


class ConfigEditorTest(unittest.TestCase):
    """The configuration editor in the real program: the bundled editor
    chunk, its worker, style sheet and icon font from the application's
    origin; an error typed and fixed, the badge and Save; the file on disk
    holding the editor's text. One program run."""

    def test_edit_check_and_save_a_configuration(self):
        root = tempfile.mkdtemp(prefix="tessel-sites-")
        folder = site(root, free_port())
        app = App("editor", servers=[server_record("s1", "Edited Site", folder)])
        run_round(self, root, app, os.path.join(folder, "webconfig.toml"))

    # Opens the editor view from the card and waits until the editor shows
    # the file's text and takes input; the time from the click, in the page.
    OPEN = """
        const first = %s;
        const start = performance.now();
        __e2e.click('button[title="Edit Config File"]', undefined, __e2e.card('Edited Site'));
        await __e2e.waitFor(() => {
            const input = document.querySelector('.monaco-editor textarea');
            const lines = document.querySelector('.monaco-editor .view-lines');
            return input && !input.readOnly && getComputedStyle(input).visibility !== 'hidden'
                && lines && lines.textContent.replace(/\\u00a0/g, ' ').startsWith(first);
        }, 'an editable editor');
        return performance.now() - start;
    """

    def run_scenario(self, app, config):
        with open(config) as f:
            original = f.read()
        chunk = os.path.basename(dist_assets("assets/monacoCore-*.js")[0])
        worker = os.path.basename(dist_assets("assets/editor.worker-*.js")[0])
        open_page(app)
        # A user opens it in the shown window (a hidden page draws no frames).
        wait_until(lambda: app.state("main")["visible"], what="main shown")

        first_ms = app.eval("main", self.OPEN % json.dumps(original.splitlines()[0]))
        figure("editor view opened to editable editor, first opening (ms)", round(first_ms))
        # The page reaches the editor through the chunk's module, which the
        # page has loaded once: an import of the same address is that module.
        app.eval("main", "window.__editor = () => __e2e.api.editor.getEditors()[0];"
                         "__e2e.api = (await import('/assets/%s')).default;" % chunk)
        state = app.eval("main", """
            await __e2e.sleep(400);  // the first check, 300 ms after the editor is ready
            const model = __editor().getModel();
            return {text: model.getValue(), language: model.getLanguageId(),
                    markers: __e2e.api.editor.getModelMarkers({owner: 'toml-validator'}).length,
                    badge: document.querySelector('.view-header span')?.textContent ?? null,
                    save: document.querySelector('.view-header button').disabled};
        """)
        self.assertEqual(state, {"text": original, "language": "toml", "markers": 0, "badge": None, "save": False})

        # The worker starts from the application's origin: the editor did
        # not fall back to the page's thread, and a worker made from the same
        # file reports that its code has loaded.
        loaded = app.eval("main", """
            const messages = __e2e.messages.filter((m) => /worker/i.test(m.text));
            const worker = new Worker('/assets/%s', {type: 'module'});
            const ready = await new Promise((resolve) => {
                worker.onmessage = (e) => resolve(e.data);
                worker.onerror = (e) => resolve('error: ' + e.message);
                setTimeout(() => resolve('silent'), 10000);
            });
            worker.terminate();
            return {messages, ready};
        """ % worker)
        self.assertEqual(loaded, {"messages": [], "ready": "tessel-editor-worker-ready"})

        # The chunk's style sheet and the icon font, and the content types
        # of what the origin serves.
        styles = app.eval("main", """
            const sheet = [...document.styleSheets].find((s) => /\\/assets\\/monacoCore-[^/]*\\.css$/.test(s.href ?? ''));
            await document.fonts.load('16px codicon');
            const types = {};
            for (const path of ['/assets/%s', '/assets/%s', sheet.href, '/fonts/OpenSans-Variable.woff2',
                                [...document.styleSheets].find((s) => s.href && s.href !== sheet.href).href]) {
                types[path.split('.').pop()] = (await fetch(path)).headers.get('content-type');
            }
            const codicon = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'codicon');
            return {rules: sheet.cssRules.length, codicon: codicon.map((f) => f.status),
                    editorPosition: getComputedStyle(document.querySelector('.monaco-editor')).position, types};
        """ % (chunk, worker))
        self.assertGreater(styles["rules"], 100)
        self.assertEqual(styles["codicon"], ["loaded"])
        self.assertEqual(styles["editorPosition"], "relative")
        self.assertEqual(styles["types"], {"js": "text/javascript", "css": "text/css", "woff2": "font/woff2"})
        ttf = app.eval("main", """
            const face = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'codicon');
            const sheet = [...document.styleSheets].find((s) => /monacoCore/.test(s.href ?? ''));
            const rule = [...sheet.cssRules].find((r) => r instanceof CSSFontFaceRule && /codicon/.test(r.cssText));
            const address = new URL(/url\\(["']?([^"')]+)/.exec(rule.style.getPropertyValue('src'))[1], sheet.href);
            return {origin: address.origin, type: (await fetch(address)).headers.get('content-type'), face: !!face};
        """)
        self.assertEqual(ttf, {"origin": "tessel://localhost", "type": "font/ttf", "face": True})

        # An error typed at the end: the badge, Save disabled.
        type_text = """
            const input = document.querySelector('.monaco-editor textarea');
            input.focus();
            for (const [kind, text] of %s) {
                if (!document.execCommand(kind, false, text)) throw new Error('not done: ' + kind);
                await __e2e.frames();
            }
        """
        app.eval("main", """
            const model = __editor().getModel();
            const last = model.getLineCount();
            __editor().setPosition({lineNumber: last, column: model.getLineMaxColumn(last)});
        """)
        app.eval("main", type_text % json.dumps([["insertText", "cache = maybe"]]))
        error = app.eval("main", """
            await __e2e.waitFor(() => __e2e.find('.view-header span', 'FIX ERRORS'), 'the badge');
            await __e2e.frames();  // the editor draws its markers
            return {save: document.querySelector('.view-header button').disabled,
                    markers: __e2e.api.editor.getModelMarkers({owner: 'toml-validator'}).map((m) =>
                        [m.message, m.severity, m.startLineNumber, m.startColumn, m.endColumn]),
                    squiggles: document.querySelectorAll('.monaco-editor .squiggly-error').length};
        """)
        line = len(original.splitlines()) + 1
        self.assertEqual(error, {"save": True, "markers": [["Expected boolean value", 8, line, 8, 14]], "squiggles": 1})
        self.assertGreater(page_picture(app, "app-config-error"), 5)

        # Fixed: five characters taken back, the right value typed.
        app.eval("main", type_text % json.dumps([["delete", None]] * 5 + [["insertText", "true"]]))
        fixed = app.eval("main", """
            await __e2e.waitFor(() => !document.querySelector('.view-header span')
                && !document.querySelector('.view-header button').disabled, 'no badge');
            return __editor().getValue();
        """)
        self.assertEqual(fixed, original + "cache = true")
        self.assertGreater(page_picture(app, "app-config-fixed"), 5)

        app.eval("main", """
            __e2e.click('.view-header button', 'Save Changes');
            await __e2e.waitFor(() => __e2e.card('Edited Site'), 'the list after saving');
        """)
        with open(config) as f:
            self.assertEqual(f.read(), fixed)

        # A second opening: the chunk is there already, the saved text shows.
        second_ms = app.eval("main", self.OPEN % json.dumps(original.splitlines()[0]))
        figure("editor view opened to editable editor, second opening (ms)", round(second_ms))
        self.assertEqual(app.eval("main", "return __editor().getValue()"), fixed)
        self.assertEqual([m for m in app.eval("main", "return __e2e.messages")], [])

        # Their compressed sizes are the front-end bench's figures.
        for pattern in ("assets/monacoCore-*.js", "assets/monacoCore-*.css", "assets/editor.worker-*.js",
                        "assets/codicon-*.ttf", "assets/index-*.js"):
            figure(f"{pattern} (bytes)", os.path.getsize(dist_assets(pattern)[0]))
        self.assertEqual(app.exit(0), 0)


class StartupFailureTest(unittest.TestCase):
    """The fatal paths before any window exists."""

    def run_direct(self, env):
        home = tempfile.mkdtemp(prefix="tessel-fail-")
        try:
            full_env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=home,
                            DBUS_SESSION_BUS_ADDRESS=NO_BUS, **env)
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
        env = dict(os.environ)
        result = self.run_direct({"DISPLAY": "", "WAYLAND_DISPLAY": ""} if "DISPLAY" in env else {"DISPLAY": ""})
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
        return dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"), XDG_RUNTIME_DIR=runtime,
                    NO_AT_BRIDGE="1")

    def test_a_refused_start_is_shown_as_a_notification_without_a_display(self):
        root = tempfile.mkdtemp(prefix="tessel-refused-")
        try:
            env = dict(self.unusable_instance_folder(root), DISPLAY="", WAYLAND_DISPLAY="")
            desktop = Desktop(root)
            result = subprocess.run(
                ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--launch-with-desktop",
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
            env = dict(self.unusable_instance_folder(root), DBUS_SESSION_BUS_ADDRESS=NO_BUS)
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
    if len(sys.argv) > 1 and sys.argv[1] == "--launch-with-desktop":
        launch_with_desktop(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5])
    if not APP:
        sys.exit("TESSEL_TEST_APP is not set")
    unittest.main(verbosity=2)
