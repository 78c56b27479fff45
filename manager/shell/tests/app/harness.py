#!/usr/bin/env python3
"""The harness of the program tests: runs the real tessel-manager (its test
build) under a virtual display and a private session bus, and drives it
through its test hook: script evaluated in a window's page, window state,
screenshots, exit. Where a case needs a desktop, the stand-in desktop
(desktop_bus.py: a StatusNotifierWatcher and a notification service) runs on
the same private bus. The scenarios are the *_test.py files beside it.

Usage: <group>_test.py [TestClass ...]   (environment: TESSEL_TEST_APP,
TESSEL_TEST_OUTPUT for screenshots and figures, TESSEL_FRONTEND_DIST for the
sizes of the embedded front-end's files)
"""

import ctypes
import errno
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
# This file is also the launcher of the program beside the stand-in desktop.
HARNESS = os.path.abspath(__file__)
TESTS = os.path.dirname(os.path.dirname(HARNESS))
DESKTOP_BUS = os.path.join(TESTS, "desktop_bus.py")
TIMEOUT = 60.0
NO_BUS = "unix:path=/nonexistent/bus"
# Every private bus runs with the tests' own configuration, which starts
# none of the services installed on the machine.
BUS_CONFIG = os.environ.get("TESSEL_TEST_BUS_CONFIG") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(TESTS))), "test_support", "session-bus.conf")
PRIVATE_BUS = ["dbus-run-session", f"--config-file={BUS_CONFIG}", "--"]


def own_desktop_env(env):
    """The environment without what leads to the desktop of the user who
    runs the tests: the program gets a display, a bus and folders of its
    own (a Wayland session would be taken before the virtual X display)."""
    env = dict(env)
    for name in ("WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env.update({"DBUS_SESSION_BUS_ADDRESS": NO_BUS, "GDK_BACKEND": "x11", "GIO_USE_VFS": "local",
                "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"})
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def taken_port():
    """A port taken on every address "localhost" has here, as a server
    listening on it would take it: the port and its sockets, which keep it
    while they are open."""
    for _ in range(20):
        port, sockets = free_port(), []
        try:
            for family, kind, proto, _, address in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM):
                sockets.append(socket.socket(family, kind, proto))
                sockets[-1].bind(address)
                sockets[-1].listen()
            return port, sockets
        except OSError:
            for s in sockets:
                s.close()
    raise AssertionError("no port could be taken on every address of localhost")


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
    at all. files: further files of the data folder, by name. prepare: a
    function called with the App before the program starts."""

    def __init__(self, name, settings=None, servers=None, extra_env=None, desktop=None, session_bus=True,
                 files=None, prepare=None):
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
        if prepare is not None:
            prepare(self)
        self.install_test_opener()
        env = own_desktop_env(os.environ)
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
            command = [sys.executable, HARNESS, "--launch-with-desktop", self.desktop.events_path,
                       self.desktop.commands_path, json.dumps(desktop), APP]
        if session_bus:
            command = PRIVATE_BUS + command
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
        return subprocess.run([APP, *args], env=env or own_desktop_env(self.env), stdin=subprocess.DEVNULL,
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


HIDDEN = '{\n  "autostart": false,\n  "startHidden": true\n}\n'


def launcher_entry():
    """The keys of the installed launcher's desktop entry."""
    path = os.path.join(TESTS, "..", "data", "com.vorren.tessel-manager.desktop")
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)


def wait_shown_and_focused(app, what):
    return wait_until(lambda: (lambda s: s["visible"] and s["focused"] and s)(app.state("main")), what=what)


def hide_main(app):
    app.request("close", window="main")
    wait_until(lambda: not app.state("main")["visible"], what="main hidden")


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


class XKeyboard:
    """Keys pressed through the X server's test extension (libXtst, which the
    desktop's accessibility services need too), as a user's keys come: to the focused window, through GTK and its input method to
    the web process. Chords are "+"-joined names ("ctrl+shift+left"); typed
    text is of keys without Shift on the virtual display's US keymap
    (digits, small letters, blank, "=")."""

    KEYSYMS = {"ctrl": 0xFFE3, "shift": 0xFFE1, "left": 0xFF51, "up": 0xFF52, "right": 0xFF53, "down": 0xFF54,
               "home": 0xFF50, "end": 0xFF57, "enter": 0xFF0D, "escape": 0xFF1B}

    def __init__(self, app):
        name = os.path.basename(APP)[:15]  # as /proc shows a command name
        program = next(pid for pid, command, state in descendants(app.process.pid) if command == name)
        with open(f"/proc/{program}/environ", "rb") as f:
            env = dict(item.decode(errors="replace").split("=", 1) for item in f.read().split(b"\0") if b"=" in item)
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        # The display's cookie is in the program's XAUTHORITY file.
        previous = os.environ.get("XAUTHORITY")
        if env.get("XAUTHORITY"):
            os.environ["XAUTHORITY"] = env["XAUTHORITY"]
        try:
            self.display = self.xlib.XOpenDisplay(env["DISPLAY"].encode())
        finally:
            if previous is None:
                os.environ.pop("XAUTHORITY", None)
            else:
                os.environ["XAUTHORITY"] = previous
        if not self.display:
            raise AssertionError("cannot open the display " + env["DISPLAY"])

    def keycode(self, keysym):
        code = self.xlib.XKeysymToKeycode(self.display, keysym)
        if not code:
            raise AssertionError(f"no key for keysym {keysym:#x}")
        return code

    def chord(self, keysyms):
        """Presses the keys in order and lets them go in the reverse order."""
        codes = [self.keycode(keysym) for keysym in keysyms]
        for code in codes:
            self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        for code in reversed(codes):
            self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.xlib.XSync(self.display, 0)

    def press(self, *chords):
        for chord in chords:
            self.chord([self.KEYSYMS[key] for key in chord.split("+")])

    def type(self, text):
        for character in text:
            if not (character.isdigit() or "a" <= character <= "z" or character in " ="):
                raise ValueError(f"no plain key for {character!r}")
            self.chord([ord(character)])

    def close(self):
        self.xlib.XCloseDisplay(self.display)


def main():
    """Runs the cases of the calling scenario file, or those named on its
    command line."""
    if not APP:
        sys.exit("TESSEL_TEST_APP is not set")
    unittest.main(module="__main__", verbosity=2)


if __name__ == "__main__":
    # The program beside the stand-in desktop (see App).
    if len(sys.argv) > 1 and sys.argv[1] == "--launch-with-desktop":
        launch_with_desktop(sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5])
