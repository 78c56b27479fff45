#!/usr/bin/env python3
"""Where the time goes while one site floods its log, dashboard shown: run
by `bench/desktop.sh --profile`. One start of the program (as measure.py
makes it), then:

 1. the flood as the program is: CPU of each process, lines/s, event scripts
    and React commits per second;
 2. the same flood under perf: the program (call graphs, by function and by
    thread) and the web process (by thread and by library; WebKit's own
    libraries carry no symbols in Debian, so the split by thread says most);
 3. the flood with the page's own "server-output" subscription taken away
    and a counting one in its place (events and script bytes reaching the
    page, and what delivery alone costs), then with none (the floor of a
    flood: the log file and the queue only);
 4. the page's own work for one batch of lines (its handler, then the end
    of the task, React's commits counted), and a batch script's parse in the page's engine,
    apart, as a script literal and as JSON.

    profile.py --app BUILD/manager/tessel_manager_test_app [--seconds 8]
               [--rate 40000] [--out DIR] [--env VAR=VALUE]...
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure as m  # noqa: E402

# Counts React's commits: each one sets the root's current tree.
COMMIT_COUNTER = """
if (window.__commits !== undefined) return window.__commits;
const container = document.getElementById('root');
const key = Object.keys(container).find((k) => k.startsWith('__reactContainer$'));
if (!key) return null;
const root = container[key].stateNode;
let current = root.current;
window.__commits = 0;
Object.defineProperty(root, 'current', {
    configurable: true,
    get() { return current; },
    set(value) { current = value; window.__commits++; },
});
return 0;
"""

# A listener of its own that counts what reaches the page: events, and the
# bytes of their part of the batch script ([handler, {event, id, payload}]).
COUNTING_LISTENER = """
const b = window.__TESSEL_BRIDGE__;
window.__counted = {events: 0, bytes: 0};
const handler = b.transformCallback((e) => {
    window.__counted.events++;
    window.__counted.bytes += JSON.stringify([handler, e]).length + 1;
}, false);
return await b.invoke('plugin:event|listen', {event: 'server-output', target: {kind: 'Any'}, handler});
"""

# The parse of one batch script in the web process's own engine, apart: N
# lines as the shell writes them today (a script literal), the same text
# through JSON.parse, and one object per server with a list of lines.
ENGINE = """
const line = %(line)s;
// The median of five runs of each.
const median = (run) => {
    const times = [];
    for (let i = 0; i < 5; i++) { const t0 = performance.now(); run(i); times.push(performance.now() - t0); }
    return times.sort((a, b) => a - b)[2];
};
const items = [];
for (let i = 0; i < %(batch)d; i++) items.push([7, {event: 'server-output', id: 1, payload: {id: 's0', line, stream: 'stdout'}}]);
const json = JSON.stringify(items);
let sink = 0;
window.__benchSink = (batch) => { for (const [, e] of batch) sink += e.payload.line.length; };
const script = 'window.__benchSink(' + json + ');';
// A source the engine has compiled before comes from its cache: each run's differs.
const sources = [0, 1, 2, 3, 4].map((i) => script + '//' + i);
const evalMs = median((i) => (0, eval)(sources[i]));
const parseMs = median(() => window.__benchSink(JSON.parse(json)));
const compact = JSON.stringify({id: 's0', stream: 'stdout', lines: Array.from({length: %(batch)d}, () => line)});
const compactMs = median(() => { for (const l of JSON.parse(compact).lines) sink += l.length; });
return {batch: %(batch)d, scriptBytes: script.length, evalMs, parseMs, compactBytes: compact.length, compactMs, sink};
"""


# The page's own work for one batch of N lines, in the page as it is: the
# lines handed to the page's "server-output" handler the way the shell's
# batch script hands them, then the end of the task (the page's store takes
# a delivery's lines after it, and React commits when a shown view renders
# them; the dashboard does not); and the same batch to a handler that does
# nothing.
REAL_BATCH = """
const line = %(line)s;
const handler = %(handler)d;
const make = (h) => Array.from({length: %(batch)d}, () => [h, {event: 'server-output', id: 0,
    payload: {id: 's0', line, stream: 'stdout'}}]);
const deliver = window.__TESSEL_EVENT_BRIDGE__.__deliver;
const out = {};
for (const round of [1, 2, 3]) {
    const batch = make(handler);
    const commits = window.__commits;
    const t0 = performance.now();
    deliver(batch);
    const t1 = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 0));
    out['round' + round] = {handlers: t1 - t0, toSettled: performance.now() - t0, commits: window.__commits - commits};
}
const noop = window.__TESSEL_BRIDGE__.transformCallback(() => {}, false);
const batch = make(noop);
const t0 = performance.now();
deliver(batch);
out.noop = performance.now() - t0;
return out;
"""


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def perf_report(data, *options, limit=None):
    out = subprocess.run(["perf", "report", "-i", data, "--stdio", "-q", *options],
                         capture_output=True, text=True).stdout
    lines = [ln.rstrip() for ln in out.splitlines() if ln.strip() and not ln.startswith("#")]
    return lines[:limit] if limit else lines


def flood_pass(run, seconds, rate, label, perf_dir=None):
    p = run.parts.refresh()
    log_file = run.log_file(0)
    lines0 = run.line_count(log_file)
    scripts0 = run.deliveries()
    commits0 = run.eval("return window.__commits ?? null")
    counted0 = run.eval("return window.__counted ?? null")
    perf = []
    meter = m.CpuMeter({"program": [p.program], "web": p.web, "network": p.network})
    flood = run.start_flood(seconds + (3 if perf_dir else 0), rate)
    if perf_dir:
        time.sleep(1.5)
        web = p.main_web()
        perf.append(subprocess.Popen(["perf", "record", "-q", "-F", "499", "--call-graph", "dwarf,16384",
                                      "-p", str(p.program), "-o", os.path.join(perf_dir, "program.data"),
                                      "--", "sleep", str(seconds)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        perf.append(subprocess.Popen(["perf", "record", "-q", "-F", "999", "-p", str(web),
                                      "-o", os.path.join(perf_dir, "web.data"), "--", "sleep", str(seconds)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    flood.communicate(timeout=seconds + 60)
    for process in perf:
        process.wait()
    elapsed = time.monotonic() - meter.start
    cores = meter.cores()
    lines = run.line_count(log_file or run.log_file(0)) - lines0
    scripts = run.deliveries() - scripts0
    commits = run.eval("return window.__commits ?? null")
    counted = run.eval("return window.__counted ?? null")
    drain = run.wait_drained()
    out = {
        "pass": label,
        "web": round(cores["web"][0], 3), "program": round(cores["program"][0], 3),
        "lines_per_s": round(lines / elapsed), "scripts_per_s": round(scripts / elapsed, 1),
        "drain_s": round(drain, 1),
    }
    if commits is not None and commits0 is not None:
        out["react_commits_per_s"] = round((commits - commits0) / elapsed, 1)
    if counted and counted0:
        events = counted["events"] - counted0["events"]
        out["events_per_s"] = round(events / elapsed)
        out["script_kib_per_s"] = round((counted["bytes"] - counted0["bytes"]) / elapsed / 1024)
        out["lines_per_script"] = round(events / scripts) if scripts else None
    if perf_dir:
        out["perf"] = "under perf (its own cost included)"
    log(f"  {label}: {json.dumps(out)}")
    return out


def unlisten_all(run, event):
    """Takes the native side's "event" listeners of window main away (the
    page keeps its handler, which then gets nothing)."""
    names = run.app.state("main")["listening"]
    for event_id in range(1, 64):
        run.app.invoke("main", "plugin:event|unlisten", {"event": event, "eventId": event_id})
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--rate", type=float, default=40000)
    parser.add_argument("--out", default=None, help="folder for perf's data (default: a new temporary one)")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--batch", type=int, default=5000, help="lines of the batch script in the engine test")
    # measure.py's options that desktop.sh may pass; unused here.
    parser.add_argument("--runs", type=int)
    args, _ = parser.parse_known_args()

    os.environ["TESSEL_TEST_APP"] = os.path.abspath(args.app)
    sys.path.insert(0, os.path.join(m.ROOT, "manager", "shell", "tests", "app"))
    import harness  # noqa: E402
    m.t = harness
    out_dir = args.out or tempfile.mkdtemp(prefix="tessel-bench-perf-")
    os.makedirs(out_dir, exist_ok=True)
    env = dict(item.split("=", 1) for item in args.env)

    run = m.Run(args, env=env)
    results = []
    try:
        run.wait_ready()
        run.settle(5)
        run.eval(COMMIT_COUNTER)
        log("1. the flood as the program is")
        results.append(flood_pass(run, args.seconds, args.rate, "as is"))
        log("2. the same under perf")
        results.append(flood_pass(run, args.seconds, args.rate, "as is, under perf", perf_dir=out_dir))
        sample = run.log_file(0)
        with open(sample, "rb") as f:
            f.seek(max(0, os.path.getsize(sample) - 4096))
            line = f.read().decode(errors="replace").splitlines()[-1]
        handler = run.app.state("main")["listening"].index("server-output") + 1
        real = run.eval(REAL_BATCH % {"line": json.dumps(line), "handler": handler, "batch": args.batch})
        log("   page's batch work:", json.dumps(real))
        run.wait_drained()
        log("3. delivery alone, then no delivery")
        unlisten_all(run, "server-output")
        run.eval(COUNTING_LISTENER)
        results.append(flood_pass(run, args.seconds, args.rate, "counting listener only"))
        unlisten_all(run, "server-output")
        results.append(flood_pass(run, args.seconds, args.rate, "no server-output listener"))
        log("4. a batch script's parse in the page's engine")
        engine = run.eval(ENGINE % {"line": json.dumps(line), "batch": args.batch})
        log("   ", json.dumps(engine))
    finally:
        run.close()

    print()
    print("sample line:", line)
    print()
    print("flood passes (cores; lines/s from the log file):")
    for r in results:
        print("  " + json.dumps(r))
    print()
    rounds = [real[f"round{i}"] for i in (1, 2, 3)]
    print(f"the page as it is, one batch of {args.batch} lines to its handler (dashboard shown), 3 rounds:")
    print("  handlers ran " + ", ".join(f"{r['handlers']:.0f}" for r in rounds) + " ms; to the end of the task "
          + ", ".join(f"{r['toSettled']:.0f}" for r in rounds) + " ms (React commits: "
          + ", ".join(str(r['commits']) for r in rounds) + f"); the same batch to a handler that does "
          f"nothing: {real['noop']:.1f} ms")
    print("a batch script's parse in the page's engine, apart:")
    print(f"  batch script of {engine['batch']} lines: {engine['scriptBytes'] / 1024:.0f} KiB, eval "
          f"{engine['evalMs']:.1f} ms; the same as JSON.parse {engine['parseMs']:.1f} ms; as one object with a "
          f"list of lines ({engine['compactBytes'] / 1024:.0f} KiB) {engine['compactMs']:.1f} ms")
    print()
    program = os.path.join(out_dir, "program.data")
    web = os.path.join(out_dir, "web.data")
    print("program under the flood, by thread (self):")
    for ln in perf_report(program, "--no-children", "--sort", "pid", "-g", "none", limit=12):
        print("  " + ln)
    print("program, by function (self, ≥ 1 %):")
    for ln in perf_report(program, "--no-children", "--sort", "dso,sym", "-g", "none", "--percent-limit", "1",
                          limit=40):
        print("  " + ln)
    print("program, by function with what it calls (≥ 3 %):")
    for ln in perf_report(program, "--children", "--sort", "sym", "-g", "none", "--percent-limit", "3",
                          limit=60):
        print("  " + ln)
    print("web process, by thread (self):")
    for ln in perf_report(web, "--no-children", "--sort", "comm", limit=15):
        print("  " + ln)
    print("web process, by library (self):")
    for ln in perf_report(web, "--no-children", "--sort", "dso", limit=15):
        print("  " + ln)
    print("web process main thread, by library:")
    for ln in perf_report(web, "--no-children", "--comms", "WebKitWebProces", "--sort", "dso", limit=12):
        print("  " + ln)
    print()
    print("perf data:", out_dir)


if __name__ == "__main__":
    main()
