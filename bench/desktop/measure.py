#!/usr/bin/env python3
"""The desktop program's figures: memory when idle, the web process's memory
around the configuration editor, CPU under a flood of request lines, and the
time a click takes during that flood. Run by bench/desktop.sh; see
bench/README.md.

Each run starts the real program (its test build, driven over the test hook
as the program tests drive it, see manager/shell/tests/app/harness.py) under a
virtual display and a private session bus with the stand-in tray host, three
sites started at launch, and a temporary home.

    measure.py --app BUILD/manager/tessel_manager_test_app [--runs 3] [...]
"""

import argparse
import ctypes
import glob
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024.0

t = None  # the program tests' harness (App, PAGE_HELPERS, ...), loaded in main()


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# --- processes -------------------------------------------------------------

def descendants(pid):
    """(pid, command name) of every process below the process."""
    return [(child, name) for child, name, _ in t.descendants(pid)]


class Parts:
    """The program's process and its WebKit helpers."""

    def __init__(self, root_pid):
        self.root_pid = root_pid
        self.refresh()

    def refresh(self):
        tree = descendants(self.root_pid)
        self.program = next((p for p, name in tree if name.startswith("tessel_manager")), None)
        self.web = sorted(p for p, name in tree if name.startswith("WebKitWebProces"))
        self.network = sorted(p for p, name in tree if name.startswith("WebKitNetworkPr"))
        self.other_webkit = sorted((p, name) for p, name in tree if name.startswith("WebKit")
                                   and p not in self.web and p not in self.network)
        return self

    def main_web(self):
        """The web process with the most memory: the one of window "main"
        once the splash has gone."""
        return max(self.web, key=lambda p: rss_kib(p) or 0) if self.web else None


def read_field(path, key):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def pss_kib(pid):
    return read_field(f"/proc/{pid}/smaps_rollup", "Pss:")


def uss_kib(pid):
    """Private memory: what the process alone holds."""
    clean = read_field(f"/proc/{pid}/smaps_rollup", "Private_Clean:")
    dirty = read_field(f"/proc/{pid}/smaps_rollup", "Private_Dirty:")
    return None if clean is None or dirty is None else clean + dirty


PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_frames(pid):
    """The physical page frames a process has resident (root only: others
    read frame numbers of 0). Mappings with nothing resident, such as the
    JavaScript engine's large reservations, are passed over."""
    frames = []
    try:
        regions, region = [], None
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                head = line.split()
                if head and "-" in head[0] and not head[0].endswith(":"):
                    region = tuple(int(x, 16) for x in head[0].split("-"))
                elif head and head[0] == "Rss:" and int(head[1]) > 0 and region:
                    regions.append(region)
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end in regions:
                pagemap.seek(start // PAGE * 8)
                data = pagemap.read((end - start) // PAGE * 8)
                for (entry,) in struct.iter_unpack("<Q", data):
                    if entry >> 63 and entry & ((1 << 55) - 1):
                        frames.append(entry & ((1 << 55) - 1))
    except OSError:
        return []
    return frames


def pss_among(pids):
    """PSS in KiB of each process counting only the sharing among these
    processes: the figure as if nothing else ran that maps the same
    libraries (other programs on a shared machine lower the usual PSS)."""
    frames = {pid: resident_frames(pid) for pid in pids}
    count = {}
    for pid, fs in frames.items():
        for f in set(fs):
            count[f] = count.get(f, 0) + 1
    if not count:
        return None
    return {pid: sum(1.0 / count[f] for f in set(fs)) * PAGE / 1024 for pid, fs in frames.items()}


def rss_kib(pid):
    return read_field(f"/proc/{pid}/status", "VmRSS:")


def mappings(pid, top=12):
    """The largest parts of a process's PSS, in MiB, by what is mapped
    (anonymous memory together, files by name)."""
    sizes = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if not head:
                    continue
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    name = os.path.basename(head[5]) if len(head) >= 6 else "[anon]"
                    if name.startswith("memfd:"):
                        name = "memfd:" + name[6:].split()[0]
                elif head[0] == "Pss:":
                    sizes[name] = sizes.get(name, 0) + int(head[1])
    except OSError:
        return []
    return [(n, round(kib / MIB, 1)) for n, kib in sorted(sizes.items(), key=lambda item: -item[1])[:top]]


def threads(pid):
    """Thread names of a process with their counts."""
    names = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            names[name] = names.get(name, 0) + 1
    except OSError:
        pass
    return names


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class CpuMeter:
    def __init__(self, pids):
        self.pids = {name: list(p) for name, p in pids.items()}
        self.start = time.monotonic()
        self.ticks = {name: sum(cpu_ticks(p) for p in p_list) for name, p_list in self.pids.items()}

    def cores(self):
        """name -> (cores, CPU seconds) since the start."""
        elapsed = time.monotonic() - self.start
        return {name: ((sum(cpu_ticks(p) for p in p_list) - self.ticks[name]) / TICKS / elapsed,
                       (sum(cpu_ticks(p) for p in p_list) - self.ticks[name]) / TICKS)
                for name, p_list in self.pids.items()}


# --- the page --------------------------------------------------------------

# Installed beside the program tests' page helpers: a watch that notes when
# the page first shows what a click should bring (the frame after the DOM
# changed) and when the click reached the page.
BENCH_HELPERS = """
if (window.__bench) return;
window.__bench = {
    watch(predicate) {
        const rec = {clicked: 0, changed: 0, frame: 0};
        window.__bench.rec = rec;
        const onClick = () => { if (!rec.clicked) rec.clicked = Date.now(); };
        window.addEventListener('click', onClick, true);
        window.addEventListener('mousedown', () => { if (!rec.down) rec.down = Date.now(); }, {capture: true, once: true});
        window.addEventListener('mouseup', () => { if (!rec.up) rec.up = Date.now(); }, {capture: true, once: true});
        const check = () => {
            if (rec.changed || !predicate()) return;
            rec.changed = Date.now();
            observer.disconnect();
            window.removeEventListener('click', onClick, true);
            requestAnimationFrame(() => { rec.frame = Date.now(); });
        };
        const observer = new MutationObserver(check);
        observer.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
    },
    centre(element) {
        const r = element.getBoundingClientRect();
        return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    },
};
"""


class XClicker:
    """Mouse clicks through the X server's test extension, as a user's
    click comes: through the program's main loop to the web process."""

    def __init__(self, program_pid):
        env = {}
        with open(f"/proc/{program_pid}/environ", "rb") as f:
            for item in f.read().split(b"\0"):
                if b"=" in item:
                    k, v = item.split(b"=", 1)
                    env[k.decode()] = v.decode(errors="replace")
        if env.get("XAUTHORITY"):
            os.environ["XAUTHORITY"] = env["XAUTHORITY"]
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for fn in (self.xtst.XTestFakeMotionEvent, self.xtst.XTestFakeButtonEvent, self.xlib.XFlush,
                   self.xlib.XCloseDisplay):
            fn.argtypes = None
        self.display = self.xlib.XOpenDisplay(env["DISPLAY"].encode())
        if not self.display:
            raise RuntimeError("cannot open the display " + env["DISPLAY"])

    def click(self, x, y):
        d = ctypes.c_void_p(self.display)
        self.xtst.XTestFakeMotionEvent(d, -1, int(x), int(y), ctypes.c_ulong(0))
        self.xlib.XFlush(d)
        start = time.time()
        self.xtst.XTestFakeButtonEvent(d, 1, 1, ctypes.c_ulong(0))
        self.xtst.XTestFakeButtonEvent(d, 1, 0, ctypes.c_ulong(0))
        self.xlib.XFlush(d)
        return start

    def close(self):
        self.xlib.XCloseDisplay(ctypes.c_void_p(self.display))


CLICKS = {
    # name: (how to find the element, what shows the page's answer)
    "open log view": ("__e2e.find('button[title=\"View Logs\"]', undefined, __e2e.card(%(flood)s))",
                      "[...document.querySelectorAll('.view-header h3')].some((h) => h.textContent === "
                      "'Logs: ' + %(flood)s) && !!document.querySelector('.terminal')"),
    "Back": ("__e2e.find('button[title=\"Back to Dashboard\"]')",
             "!!document.querySelector('.server-list') && !!__e2e.card(%(flood)s)"),
    "Start": ("__e2e.find('button[title=\"Start Server\"]', undefined, __e2e.card(%(stopped)s))",
              "__e2e.card(%(stopped)s)?.querySelector('.status-indicator')?.title === 'Running'"),
}


def others_mapping_webkit(ours):
    """Processes outside ours that map WebKit's library: they share its
    pages and so lower our PSS."""
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in ours:
            continue
        try:
            with open(f"/proc/{entry}/maps") as f:
                if "libwebkit2gtk" in f.read():
                    n += 1
        except OSError:
            pass
    return n


def memory_of(program, web, network, other_webkit=()):
    """PSS in MiB of the program and its WebKit processes, with the same
    counting only the sharing among them, and their private memory."""
    web_pss = {pid: pss_kib(pid) or 0 for pid in web}
    network_pss = {pid: pss_kib(pid) or 0 for pid in network}
    program_pss = pss_kib(program) or 0
    among = pss_among([program] + list(web) + list(network)) or {}
    uss = sum(uss_kib(pid) or 0 for pid in [program] + list(web) + list(network))
    main_web = max(web, key=lambda pid: web_pss[pid]) if web else None
    return {
        "program": program_pss / MIB,
        "web": sum(web_pss.values()) / MIB,
        "web_each": [round(v / MIB, 1) for v in web_pss.values()],
        "network": sum(network_pss.values()) / MIB,
        "total": (program_pss + sum(web_pss.values()) + sum(network_pss.values())) / MIB,
        "alone_total": sum(among.values()) / MIB if among else None,
        "alone_program": among.get(program, 0) / MIB,
        "alone_web": sum(among.get(pid, 0) for pid in web) / MIB,
        "alone_network": sum(among.get(pid, 0) for pid in network) / MIB,
        "uss_total": uss / MIB,
        "other_webkit": [name for _, name in other_webkit],
        "others_mapping_webkit": others_mapping_webkit({program, *web, *network}),
        "mappings": {"program": mappings(program), "web": mappings(main_web) if main_web else [],
                     "network": mappings(network[0]) if network else []},
    }


class Run:
    """One start of the program with three sites."""

    NAMES = ["Flood Site", "Second Site", "Third Site"]

    def __init__(self, args, servers=3, env=None):
        self.args = args
        self.sites = tempfile.mkdtemp(prefix="tessel-bench-sites-")
        self.ports = [t.free_port() for _ in range(servers)]
        records = [t.server_record(f"s{i}", self.NAMES[i], t.site(os.path.join(self.sites, f"s{i}"), port),
                                   auto_start=True)
                   for i, port in enumerate(self.ports)]
        extra = dict(env or {})
        self.app = t.App("bench", servers=records, desktop=[], extra_env=extra)
        self.parts = Parts(self.app.process.pid)
        self.clicker = None

    def close(self):
        if self.clicker:
            self.clicker.close()
        status = self.app.close()
        shutil.rmtree(self.sites, ignore_errors=True)
        return status

    def eval(self, script):
        return self.app.eval("main", script)

    def wait_ready(self):
        app = self.app
        t.wait_until(lambda: app.state("main").get("loaded"), what="main loaded")
        app.eval("main", t.PAGE_HELPERS)
        app.eval("main", BENCH_HELPERS)
        t.wait_until(lambda: app.state("main")["visible"], what="main shown")
        names = json.dumps(self.NAMES[:len(self.ports)])
        self.eval("await __e2e.waitFor(() => %s.every((n) => __e2e.card(n)?.querySelector('.status-indicator')"
                  "?.title === 'Running'), 'every site running', 60000)" % names)
        t.wait_until(lambda: all(t.http_status(p) == 200 for p in self.ports), what="sites answering")
        self.parts.refresh()

    def settle(self, seconds):
        time.sleep(seconds)
        self.parts.refresh()

    def settle_idle(self, seconds, measured=10.0):
        """Waits `seconds`; the last `measured` of them, CPU of each part in
        cores: what the program costs while nothing happens (a timer that
        polls shows here)."""
        measured = min(measured, seconds)
        self.settle(seconds - measured)
        p = self.parts
        meter = CpuMeter({"program": [p.program], "web": p.web, "network": p.network})
        time.sleep(measured)
        self.parts.refresh()
        return {name: cores for name, (cores, _) in meter.cores().items()}

    # memory ---------------------------------------------------------------
    def memory(self):
        p = self.parts.refresh()
        return memory_of(p.program, p.web, p.network, p.other_webkit)

    # the editor -----------------------------------------------------------
    def editor_round(self, wait_after):
        web = self.parts.refresh().main_web()
        before = rss_kib(web)
        threads_before = threads(web)
        maps_before = dict(mappings(web, top=1000))
        opened = self.eval("""
            const start = performance.now();
            __e2e.click('button[title="Edit Config File"]', undefined, __e2e.card(%s));
            await __e2e.waitFor(() => {
                const input = document.querySelector('.monaco-editor textarea');
                const lines = document.querySelector('.monaco-editor .view-lines');
                return input && !input.readOnly && getComputedStyle(input).visibility !== 'hidden'
                    && lines && lines.textContent.includes('port');
            }, 'an editable editor', 60000);
            await __e2e.frames();
            return performance.now() - start;
        """ % json.dumps(self.NAMES[0]))
        time.sleep(2)
        open_rss = rss_kib(web)
        threads_open = threads(web)
        self.eval("""
            __e2e.click('button[title="Back to Dashboard"]');
            await __e2e.waitFor(() => document.querySelector('.server-list'), 'the list');
            await __e2e.frames();
        """)
        time.sleep(wait_after)
        after = rss_kib(web)
        maps_after = dict(mappings(web, top=1000))
        grown = sorted(((n, round(v - maps_before.get(n, 0), 1)) for n, v in maps_after.items()),
                       key=lambda item: -abs(item[1]))[:5]
        return {"before": before / MIB, "open": open_rss / MIB, "after": after / MIB,
                "threads_before": threads_before, "threads_open": threads_open, "threads_after": threads(web),
                "pss_growth_by_mapping": grown,
                "growth": (after - before) / MIB, "growth_pct": 100.0 * (after - before) / before,
                "open_ms": opened, "web_pid": web}

    # the flood ------------------------------------------------------------
    def log_file(self, index):
        # The manager keeps each server's log of the day under its data
        # folder, one folder per server name.
        files = [f for f in glob.glob(os.path.join(self.app.manager_dir, "**", "*"), recursive=True)
                 if os.path.isfile(f) and self.NAMES[index].split()[0].lower() in f.lower()]
        return max(files, key=os.path.getsize) if files else None

    @staticmethod
    def line_count(path):
        if not path or not os.path.exists(path):
            return 0
        n = 0
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    return n
                n += chunk.count(b"\n")

    def start_flood(self, seconds, rate):
        return subprocess.Popen([sys.executable, os.path.join(HERE, "flood.py"), "--port", str(self.ports[0]),
                                 "--rate", str(rate), "--seconds", str(seconds)],
                                stdout=subprocess.PIPE, text=True)

    def deliveries(self):
        return self.app.state("main")["deliveries"]

    def wait_drained(self, limit=120):
        """Seconds until the page has run every batch of events: a script
        run in the page after them comes back, and no batch went out
        meanwhile or just after."""
        start = time.monotonic()
        while time.monotonic() - start < limit:
            before = self.deliveries()
            self.eval("return 1")
            done = time.monotonic()
            time.sleep(0.3)
            if self.deliveries() == before:
                return done - start
        return float("nan")

    def flood_cpu(self, seconds, rate):
        p = self.parts.refresh()
        log_file = self.log_file(0)
        lines0 = self.line_count(log_file)
        scripts0 = self.deliveries()
        meter = CpuMeter({"program": [p.program], "web": p.web, "network": p.network})
        flood = self.start_flood(seconds, rate)
        out, _ = flood.communicate(timeout=seconds + 60)
        during = meter.cores()
        elapsed = time.monotonic() - meter.start
        log_file = log_file or self.log_file(0)
        lines = self.line_count(log_file) - lines0
        scripts = self.deliveries() - scripts0
        drain = self.wait_drained()
        total = meter.cores()
        load = json.loads(out.strip().splitlines()[-1])
        return {
            "web": during["web"][0], "program": during["program"][0], "network": during["network"][0],
            "lines_per_s": lines / elapsed, "requests_per_s": load["answered"] / load["seconds"],
            "scripts_per_s": scripts / elapsed,
            "drain_s": drain,
            "cpu_s_web": total["web"][1], "cpu_s_program": total["program"][1],
        }

    # clicks ---------------------------------------------------------------
    def click(self, name, use_x):
        find, answer = CLICKS[name]
        subst = {"flood": json.dumps(self.NAMES[0]), "stopped": json.dumps(self.NAMES[2])}
        where = self.eval("""
            const element = %s;
            if (!element) throw new Error('nothing to click for %s');
            __bench.watch(() => %s);
            const c = __bench.centre(element);
            return {x: c.x, y: c.y, sent: Date.now()};
        """ % (find % subst, name, answer % subst))
        if use_x:
            state = self.app.state("main")
            start = self.clicker.click(state["x"] + where["x"], state["y"] + where["y"])
        else:
            start = time.time()
            self.app.request("eval", window="main",
                             script=("(%s).click();" % (find % subst)))
        deadline = time.monotonic() + 60
        while True:
            rec = self.eval("return __bench.rec")
            if rec["frame"]:
                break
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)
        start_ms = start * 1000.0
        return {"frame": rec["frame"] - start_ms,
                "reached": (rec["clicked"] - start_ms) if rec["clicked"] else None,
                "down": (rec.get("down", 0) - start_ms) if rec.get("down") else None,
                "up": (rec.get("up", 0) - start_ms) if rec.get("up") else None,
                "start_ms": start_ms}

    def stop_third(self):
        self.app.invoke("main", "stop_server", {"id": "s2"})
        self.eval("await __e2e.waitFor(() => __e2e.card(%s).querySelector('.status-indicator').title === 'Stopped',"
                  " 'stopped', 30000)" % json.dumps(self.NAMES[2]))

    def click_round(self, use_x):
        """View Logs, Back, Start: each click's time to the frame showing
        its answer, in ms."""
        self.stop_third()
        out = {}
        for name in ("open log view", "Back", "Start"):
            out[name] = self.click(name, use_x)
            time.sleep(0.5)
        return out

    def flood_clicks(self, rate, use_x):
        self.stop_third()
        log_file = self.log_file(0)
        lines0 = self.line_count(log_file)
        flood = self.start_flood(60, rate)
        start = time.monotonic()
        time.sleep(2)
        out = {}
        try:
            for name in ("open log view", "Back", "Start"):
                out[name] = self.click(name, use_x)
                time.sleep(1)
        finally:
            elapsed = time.monotonic() - start
            flood.send_signal(signal.SIGTERM)
            flood.wait()
        out["lines_per_s"] = (self.line_count(log_file or self.log_file(0)) - lines0) / elapsed
        self.wait_drained()
        return out


# --- figures ---------------------------------------------------------------

def median(values):
    values = [v for v in values if v is not None and v == v]
    return statistics.median(values) if values else float("nan")


def spread(values, fmt="{:.0f}"):
    values = [v for v in values if v is not None and v == v]
    if not values:
        return "n/a"
    return (fmt + " [" + fmt + "–" + fmt + "]").format(statistics.median(values), min(values), max(values))


def one_run(args, index, env):
    log(f"run {index + 1}/{args.runs}: starting the program")
    run = Run(args, env=env)
    result = {}
    try:
        run.wait_ready()
        idle_cpu = run.settle_idle(args.settle)
        result["memory"] = run.memory()
        result["memory"]["idle_cpu"] = idle_cpu
        log("  idle:", json.dumps({k: (round(v, 1) if isinstance(v, float) else v)
                                    for k, v in result["memory"].items() if k not in ("mappings", "web_each")}))
        if "editor" in args.parts:
            result["editor"] = run.editor_round(args.editor_wait)
            log("  editor:", json.dumps({k: (round(v, 1) if isinstance(v, float) else v)
                                         for k, v in result["editor"].items()}))
        use_x = not args.eval_clicks
        if use_x:
            try:
                run.clicker = XClicker(run.parts.program)
            except Exception as e:  # noqa: BLE001 - a missing library or display: clicks from the page
                log("  X clicks unavailable, clicking in the page:", e)
                use_x = False
        if "clicks" in args.parts:
            idle = run.click_round(use_x)
            if use_x and any(v is None for v in idle.values()):
                log("  an X click was not answered; clicking in the page")
                use_x = False
                idle = run.click_round(use_x)
            result["idle_clicks"] = idle
            log("  idle clicks:", json.dumps(idle))
        if "flood" in args.parts:
            result["flood"] = run.flood_cpu(args.flood_seconds, args.rate)
            log("  flood:", json.dumps({k: round(v, 3) for k, v in result["flood"].items()}))
        if "clicks" in args.parts:
            result["flood_clicks"] = run.flood_clicks(args.rate, use_x)
            log("  clicks in the flood:", json.dumps(result["flood_clicks"]))
        result["click_mode"] = "X server" if use_x else "in page"
    finally:
        status = run.close()
        if status != 0:
            log(f"  the program ended with {status}")
    return result


def floor_run(args):
    """The same program with its page replaced by an empty one, and a
    bare GTK window with a WebKit view on about:blank."""
    out = {}
    run = Run(args, servers=3, env=dict(item.split("=", 1) for item in args.env))
    try:
        run.wait_ready()
        web_before = set(run.parts.web)
        run.eval("setTimeout(() => location.replace('about:blank'), 0); return null;")
        t.wait_until(lambda: (run.app.state("main").get("uri") == "about:blank"), what="about:blank")
        run.settle(args.settle)
        out["program_blank"] = run.memory()
        out["program_blank"]["web_swapped"] = set(run.parts.web) != web_before
    finally:
        run.close()
    if args.blank_view and os.path.exists(args.blank_view):
        try:
            out["bare_webview"] = bare_view(args)
        except Exception as e:  # noqa: BLE001 - the figures so far still count
            log("the bare view failed:", e)
    return out


def bare_view(args):
    root = tempfile.mkdtemp(prefix="tessel-bench-blank-")
    # The same desktop as the program's: a bus and folders of its own.
    env = dict(t.own_desktop_env(os.environ), **dict(item.split("=", 1) for item in args.env), HOME=root,
               XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"),
               XDG_CONFIG_HOME=os.path.join(root, "config"))
    process = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] + t.PRIVATE_BUS + [args.blank_view],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True,
                               start_new_session=True)
    try:
        line = process.stdout.readline()
        if "loaded" not in line:
            raise RuntimeError("the bare view did not load: " + line)
        time.sleep(args.settle)
        p = Parts(process.pid)
        comm = os.path.basename(args.blank_view)[:15]
        bare = next(pid for pid, name in descendants(process.pid) if name == comm)
        return memory_of(bare, p.web, p.network)
    finally:
        # The display, the bus and the view were started in a session of
        # their own: all of them go.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                break
            try:
                process.wait(10)
                time.sleep(1)
            except subprocess.TimeoutExpired:
                continue
        shutil.rmtree(root, ignore_errors=True)


# The goals the figures are read against (bench/README.md).
GOALS = {
    "idle": "goal: at most 200 MiB",
    "editor": "goal: within 15 %",
    "cpu": "goal: at most 0.25 cores",
    "click": "goal: within 150 ms",
}


def goal(name):
    return f"[{GOALS[name]}]"


def report(args, results, floor):
    mem = [r["memory"] for r in results if "memory" in r]
    print()
    print(f"tessel-manager under Xvfb, 3 sites started at launch; median of {len(results)} run(s) "
          "[lowest–highest]")
    if args.env:
        print("environment of the program:", " ".join(args.env))
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the end "
          "(other work on the machine moves wall times more than CPU times)")
    print()
    print(f"1. memory when idle ({args.settle:.0f} s after the sites run), PSS in MiB")
    if mem:
        print(f"   total (program + web + network)  {spread([m['total'] for m in mem])}   {goal('idle')}")
        print(f"   program                          {spread([m['program'] for m in mem])}")
        print(f"   web process(es)                  {spread([m['web'] for m in mem])}"
              f"   (each, run 1: {mem[0]['web_each']})")
        print(f"   network process                  {spread([m['network'] for m in mem])}")
        cpu = [m["idle_cpu"] for m in mem if m.get("idle_cpu")]
        if cpu:
            print(f"   idle CPU, cores (last 10 s)      program {spread([c['program'] for c in cpu], '{:.3f}')}, "
                  f"web {spread([c['web'] for c in cpu], '{:.3f}')}, "
                  f"network {spread([c['network'] for c in cpu], '{:.3f}')}")
        if mem[0].get("alone_total") is not None:
            print(f"   PSS among these processes only   {spread([m['alone_total'] for m in mem])} (program "
                  f"{spread([m['alone_program'] for m in mem])}, web {spread([m['alone_web'] for m in mem])}, "
                  f"network {spread([m['alone_network'] for m in mem])})")
        others = [m["others_mapping_webkit"] for m in mem]
        if any(others):
            print(f"   (other processes mapping WebKit while measured, per run: {others}; they share its pages "
                  "and lower the PSS)")
        if mem[0]["other_webkit"]:
            print(f"   other WebKit processes: {mem[0]['other_webkit']}")
        if args.mappings:
            for part, top in mem[0]["mappings"].items():
                print(f"   largest parts of the {part}'s PSS (run 1): " + ", ".join(f"{n} {v}" for n, v in top))
    if floor:
        for key, what in (("program_blank", "the program showing about:blank"),
                          ("bare_webview", "a bare GTK window with a WebKit view on an empty page")):
            f = floor.get(key)
            if not f:
                continue
            swapped = {True: ", new web process", False: ", same web process"}.get(f.get("web_swapped"), "")
            alone = f" (among these only {f['alone_total']:.0f})" if f.get("alone_total") is not None else ""
            print(f"   floor, {what}: total {f['total']:.0f}{alone}; program {f['program']:.0f}, "
                  f"web {f['web']:.0f}, network {f['network']:.0f}{swapped}")
            if args.mappings:
                for part, top in f["mappings"].items():
                    print(f"      {part}: " + ", ".join(f"{n} {v}" for n, v in top[:8]))
    ed = [r["editor"] for r in results if "editor" in r]
    if ed:
        print()
        print(f"2. web process RSS {args.editor_wait:.0f} s after leaving the configuration editor, MiB")
        print(f"   before opening                   {spread([e['before'] for e in ed])}")
        print(f"   editor open                      {spread([e['open'] for e in ed])}"
              f"   (opened in {spread([e['open_ms'] for e in ed])} ms)")
        print(f"   after leaving                    {spread([e['after'] for e in ed])}")
        print(f"   growth                           {spread([e['growth'] for e in ed], '{:+.0f}')} MiB, "
              f"{spread([e['growth_pct'] for e in ed], '{:+.0f}')} %   {goal('editor')}")
    fl = [r["flood"] for r in results if "flood" in r]
    if fl:
        print()
        print(f"3. CPU while one site is flooded for {args.flood_seconds:.0f} s at {args.rate:.0f} requests/s, "
              "dashboard shown, cores")
        print(f"   lines/s reached (log file)       {spread([f['lines_per_s'] for f in fl])}"
              f"   (answers/s {spread([f['requests_per_s'] for f in fl])})")
        print(f"   web process(es)                  {spread([f['web'] for f in fl], '{:.2f}')}   {goal('cpu')}")
        print(f"   program                          {spread([f['program'] for f in fl], '{:.2f}')}   {goal('cpu')}")
        print(f"   network process                  {spread([f['network'] for f in fl], '{:.2f}')}")
        print(f"   event scripts run by the page/s  {spread([f['scripts_per_s'] for f in fl])}")
        print(f"   page caught up after the flood   {spread([f['drain_s'] for f in fl], '{:.1f}')} s; "
              f"CPU s for the flood and catch-up: web {spread([f['cpu_s_web'] for f in fl], '{:.1f}')}, "
              f"program {spread([f['cpu_s_program'] for f in fl], '{:.1f}')}")
    cl = [r["flood_clicks"] for r in results if "flood_clicks" in r]
    if cl:
        modes = sorted({r.get("click_mode", "?") for r in results})
        print()
        print(f"4. a click during that flood (clicks by {', '.join(modes)}): ms from the click to the "
              "frame showing the answer")
        print(f"   lines/s reached meanwhile        {spread([c['lines_per_s'] for c in cl])}")
        for name in ("open log view", "Back", "Start"):
            frames = [c[name]["frame"] if c.get(name) else None for c in cl]
            reached = [c[name]["reached"] if c.get(name) else None for c in cl]
            idle = [r["idle_clicks"][name]["frame"] if r.get("idle_clicks", {}).get(name) else None
                    for r in results]
            print(f"   {name:<32} {spread(frames)}   (click reached the page after {spread(reached)}; "
                  f"idle {spread(idle)})   {goal('click')}")
    print()


def main():
    global t
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True, help="the test build tessel_manager_test_app")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=20, help="seconds of idle before the memory is read")
    parser.add_argument("--editor-wait", type=float, default=30)
    parser.add_argument("--flood-seconds", type=float, default=10)
    parser.add_argument("--rate", type=float, default=40000)
    parser.add_argument("--parts", default="editor,flood,clicks")
    parser.add_argument("--floor", action="store_true", help="also the floor: an empty page")
    parser.add_argument("--blank-view", help="the bare WebKit view program for the floor")
    parser.add_argument("--mappings", action="store_true", help="show the largest parts of each PSS")
    parser.add_argument("--eval-clicks", action="store_true", help="click in the page instead of through X")
    parser.add_argument("--env", action="append", default=[], help="VAR=VALUE for the program (repeatable)")
    parser.add_argument("--json", help="write the raw results here")
    args = parser.parse_args()
    args.parts = set(args.parts.split(",")) if args.parts else set()

    os.environ["TESSEL_TEST_APP"] = os.path.abspath(args.app)
    sys.path.insert(0, os.path.join(ROOT, "manager", "shell", "tests", "app"))
    import harness  # noqa: E402 - needs TESSEL_TEST_APP first
    t = harness
    env = dict(item.split("=", 1) for item in args.env)

    results = [one_run(args, i, env) for i in range(args.runs)]
    floor = None
    if args.floor:
        try:
            floor = floor_run(args)
        except Exception as e:  # noqa: BLE001 - the figures so far still count
            log("the floor failed:", e)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": results, "floor": floor}, f, indent=1)
    report(args, results, floor)


if __name__ == "__main__":
    main()
