#!/usr/bin/python3
"""Runs the benchmark programs and the soak program, then writes bench/REPORT.md.

Every number in the report comes from this run: each figure is shown next to the baseline that
was measured in the same run, and as the ratio of the two. Nothing here holds a measured value.

  scripts/report.py run      --build-dir DIR --results DIR [--cycles N] [--out FILE]
  scripts/report.py generate --results DIR [--out FILE]

`run` records the machine, runs every executable in DIR/bench/ (Google Benchmark programs with
JSON output; the soak program with --cycles, once as it is and once with the windows spread
over the engine's instances), keeps the raw output in the results directory and
then generates the report; `generate` writes the report again from kept results.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import time

# Every case runs three times; the report shows the median of each value over the repetitions
# that did not fail, and how far the repetitions spread. Programs that start Chromium fix their
# own iteration counts (seconds each); the others run each repetition for at least 0.2 s.
SLOW_PROGRAMS = {"browser_host_bench", "engine_bench", "engine_network_bench", "engine_v8_bench",
                 "hostile_pages_bench"}
REPETITIONS = 3
COMMON_ARGS = [f"--benchmark_repetitions={REPETITIONS}"]
MICRO_ARGS = ["--benchmark_min_time=0.2"]
PROGRAM_TIMEOUT_S = 420
# The host benchmark runs 28 Chromium cases three times, each starting its own processes.
PROGRAM_TIMEOUTS_S = {"browser_host_bench": 900}
SOAK_TIMEOUT_S = 600
SOAK = "soak"
# The soak again with the engine spreading its windows over the instances the cores allow.
SOAK_SPREAD = "soak_spread"
SOAK_RUNS = ((SOAK, []), (SOAK_SPREAD, ["--engine-instances", "auto"]))
EIGHT_CORES = "browser_host_bench_8cores"

# ---- Running -------------------------------------------------------------------------------


def read_loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git(*args):
    try:
        return subprocess.run(["git", *args], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def run_bounded(argv, stdout, stderr, timeout):
    """Runs a program in its own process group; past `timeout` seconds the whole group (the
    browser processes it started included) is killed. Answers "ok" or what went wrong."""
    process = subprocess.Popen(argv, stdout=stdout, stderr=stderr, start_new_session=True)
    try:
        rc = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return f"stopped after {timeout} s"
    except KeyboardInterrupt:  # its own session does not see the terminal's interrupt
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise
    return "ok" if rc == 0 else f"exit status {rc}"


def built_programs(build_dir):
    """Names of the executables the build defines in bench/, or None when it cannot tell."""
    try:
        listing = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"],
                                 capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return set(re.findall(r"^bench/([^/:]+): CXX_EXECUTABLE_LINKER", listing, re.M))


def run_programs(build_dir, results, cycles):
    os.makedirs(results, exist_ok=True)
    bench_dir = os.path.join(build_dir, "bench")
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": len(os.sched_getaffinity(0)),
        "load_start": read_loadavg(),
        "cpu": cpu_model(),
        "kernel": platform.release(),
        "revision": git("rev-parse", "--short=12", "HEAD"),
        "dirty": bool(git("status", "--porcelain", "--untracked-files=no")),
        "build_dir": build_dir,
        "cycles": cycles,
        "programs": {},
    }
    programs = sorted(
        name for name in os.listdir(bench_dir)
        if os.path.isfile(os.path.join(bench_dir, name))
        and os.access(os.path.join(bench_dir, name), os.X_OK))
    # A program whose source went away leaves its old binary behind: only today's targets run.
    targets = built_programs(build_dir)
    if targets is not None:
        programs = [name for name in programs if name in targets]
    # The quick programs first, the Chromium ones after them, the soak last.
    programs.sort(key=lambda n: (n == SOAK, n in SLOW_PROGRAMS, n))
    started = time.monotonic()
    for name in programs:
        path = os.path.join(bench_dir, name)
        if name == SOAK:
            for run, extra in SOAK_RUNS:
                run_soak(path, run, extra, cycles, results, meta)
            continue
        log = os.path.join(results, name + ".log")
        out = os.path.join(results, name + ".json")
        argv = [path, "--benchmark_out=" + out, "--benchmark_out_format=json"] + COMMON_ARGS
        if name not in SLOW_PROGRAMS:
            argv += MICRO_ARGS
        print(f"report: running {name}", flush=True)
        t0 = time.monotonic()
        with open(log, "w") as log_file:
            status = run_bounded(argv, log_file, subprocess.STDOUT,
                                 PROGRAM_TIMEOUTS_S.get(name, PROGRAM_TIMEOUT_S))
        meta["programs"][name] = {"status": status,
                                  "seconds": round(time.monotonic() - t0, 1)}
        print(f"report: {name}: {status} ({meta['programs'][name]['seconds']} s)", flush=True)
        if name == "browser_host_bench":
            run_on_eight_cores(path, results, meta)
    meta["load_end"] = read_loadavg()
    meta["run_seconds"] = round(time.monotonic() - started)
    with open(os.path.join(results, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)


def run_soak(path, name, extra, cycles, results, meta):
    """One soak run: its figures to NAME.txt, its diagnostics to NAME.log."""
    print(f"report: running {name}", flush=True)
    t0 = time.monotonic()
    with open(os.path.join(results, name + ".log"), "w") as log_file, \
            open(os.path.join(results, name + ".txt"), "w") as out_file:
        status = run_bounded([path, "--cycles", str(cycles)] + extra, out_file, log_file,
                             SOAK_TIMEOUT_S)
    meta["programs"][name] = {"status": status, "seconds": round(time.monotonic() - t0, 1)}
    print(f"report: {name}: {status} ({meta['programs'][name]['seconds']} s)", flush=True)


def run_on_eight_cores(path, results, meta):
    """The 8-window frame cases again with the process tree held to eight cores (taskset)."""
    name = EIGHT_CORES
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) <= 8 or shutil.which("taskset") is None:
        meta["programs"][name] = {"status": "skipped: needs more than 8 cores and taskset",
                                  "seconds": 0}
        return
    out = os.path.join(results, name + ".json")
    argv = ["taskset", "-c", ",".join(str(c) for c in cores[:8]), path,
            "--benchmark_filter=Frames(_Spread|_Instances)?/animated/8",
            "--benchmark_out=" + out, "--benchmark_out_format=json"] + COMMON_ARGS
    print(f"report: running {name}", flush=True)
    t0 = time.monotonic()
    with open(os.path.join(results, name + ".log"), "w") as log_file:
        status = run_bounded(argv, log_file, subprocess.STDOUT, PROGRAM_TIMEOUT_S)
    meta["programs"][name] = {"status": status, "seconds": round(time.monotonic() - t0, 1)}
    print(f"report: {name}: {status} ({meta['programs'][name]['seconds']} s)", flush=True)


# ---- Reading the results -------------------------------------------------------------------

# Name parts Google Benchmark appends for options, not for arguments.
OPTION_PART = re.compile(r"^(iterations|min_time|repeats|threads):|^(manual_time|real_time)$")
TIME_SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
STANDARD_KEYS = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "aggregate_name", "aggregate_unit", "error_occurred", "error_message", "label",
    "bytes_per_second", "items_per_second",
}


def short_name(run_name):
    return "/".join(p for p in run_name.split("/") if not OPTION_PART.search(p))


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


class Case:
    """One case's repetitions: the median of every value, its spread, and failures."""

    def __init__(self):
        self.samples = {}  # value name -> one sample per good repetition
        self.errors = []

    def add(self, run):
        if run.get("error_occurred"):
            self.errors.append(run.get("error_message") or "error")
            return
        scale = TIME_SCALE.get(run.get("time_unit", "ns"), 1.0)
        values = {"time": run["real_time"] * scale, "cpu": run["cpu_time"] * scale}
        if "bytes_per_second" in run:
            values["bps"] = run["bytes_per_second"]
        for key, value in run.items():
            if key not in STANDARD_KEYS and isinstance(value, (int, float)):
                values[key] = float(value)
        for key, value in values.items():
            self.samples.setdefault(key, []).append(value)

    def good(self):
        return len(self.samples.get("time", []))

    def value(self, key):
        return median(self.samples[key]) if key in self.samples else None

    def spread(self, key):
        """Half the range of the repetitions over their median, or None."""
        values = self.samples.get(key, [])
        m = self.value(key)
        if len(values) < 2 or not m:
            return None
        return (max(values) - min(values)) / 2 / abs(m)

    def keys(self):
        return [k for k in self.samples if k != "cpu"]


def load_program(path):
    """{case name: Case}; the program's own aggregates are left aside."""
    with open(path) as f:
        data = json.load(f)
    cases = {}
    for run in data.get("benchmarks", []):
        if run.get("run_type") == "aggregate":
            continue
        name = short_name(run.get("run_name", run["name"]))
        cases.setdefault(name, Case()).add(run)
    return data.get("context", {}), cases


def load_soak(path):
    """[(name, number or text)] from the soak program's "NAME VALUE" lines."""
    figures = []
    with open(path) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) != 2:
                continue
            name, text = parts[0], parts[1].strip()
            try:
                figures.append((name, float(text)))
            except ValueError:
                figures.append((name, text))
    return figures


class Results:
    def __init__(self, directory):
        with open(os.path.join(directory, "meta.json")) as f:
            self.meta = json.load(f)
        self.programs = {}
        self.contexts = {}
        self.soaks = {}  # soak run -> its figures
        for name in sorted(self.meta["programs"]):
            if name in (SOAK, SOAK_SPREAD):
                path = os.path.join(directory, name + ".txt")
                if os.path.exists(path):
                    self.soaks[name] = load_soak(path)
                continue
            path = os.path.join(directory, name + ".json")
            try:
                self.contexts[name], self.programs[name] = load_program(path)
            except (OSError, ValueError, KeyError):
                self.programs[name] = {}
        self.used = set()  # (program, case) shown in a table

    def value(self, program, case, metric):
        """(value, spread, None) or (None, None, why it is missing)."""
        cases = self.programs.get(program)
        if cases is None:
            return None, None, f"{program} not built"
        entry = cases.get(case)
        if entry is None:
            status = self.meta["programs"].get(program, {}).get("status", "not run")
            return None, None, "not measured" + ("" if status == "ok" else f" ({status})")
        self.used.add((program, case))
        if entry.good() == 0:
            return None, None, entry.errors[0] if entry.errors else "no result"
        if metric not in entry.samples:
            return None, None, f"no {metric}"
        return entry.value(metric), entry.spread(metric), None


# ---- Formatting ----------------------------------------------------------------------------


def fmt_number(v):
    if v == int(v) and abs(v) < 1e15:
        return f"{int(v):,}"
    a = abs(v)
    if a >= 100:
        return f"{v:,.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3g}"


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{fmt_number(ns / scale)} {unit}"
    return f"{fmt_number(ns)} ns"


def fmt_spread(s):
    return "—" if s is None else f"±{100 * s:.0f}%" if s >= 0.01 else f"±{100 * s:.1f}%"


def fmt_ratio(r):
    if r is None or math.isnan(r) or math.isinf(r):
        return "—"
    return f"{r:.2f}×" if r < 100 else f"{r:,.0f}×"


# A side of a comparison: program, case, metric, a divisor (per-window figures) and a unit.
# Durations (the case's time, or a counter in "ms") are compared in nanoseconds.
class Side:
    def __init__(self, program, case, metric="time", divide=1, unit=""):
        self.program, self.case, self.metric = program, case, metric
        self.divide, self.unit = divide, unit
        self.scale = 1e6 if unit == "ms" else 1.0
        self.duration = metric in ("time", "cpu") or unit == "ms"

    def label(self):
        text = f"`{self.case}`"
        if self.metric not in ("time", "cpu", "bps"):
            text += f" {self.metric}"
        if self.divide != 1:
            text += f" / {self.divide}"
        return text

    def get(self, results):
        v, spread, why = results.value(self.program, self.case, self.metric)
        return (v * self.scale / self.divide if v is not None else None), spread, why

    def format(self, v):
        if self.duration:
            return fmt_time(v)
        if self.metric == "bps":
            return f"{fmt_number(v / 1e9)} GB/s"
        return fmt_number(v) + (f" {self.unit}" if self.unit else "")


# One row: a figure against its baseline (`base`), or against an ideal value (`ideal`).
class Row:
    def __init__(self, what, fig, base=None, ideal=None, better="lower", note=""):
        self.what, self.fig, self.base, self.ideal = what, fig, base, ideal
        self.better, self.note = better, note


def render_table(results, sections, lines):
    """One table; each (title, rows) section opens with a row naming it (no title: none)."""
    lines.append("| Figure | Measured | Spread | Baseline | Baseline value | Spread | Ratio "
                 "| Better |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for title, rows in sections:
        if title:
            lines.append(f"| **{title}** | | | | | | | |")
        render_rows(results, rows, lines)


def render_rows(results, rows, lines):
    for row in rows:
        v, spread, why = row.fig.get(results)
        measured = row.fig.format(v) if v is not None else f"— ({why})"
        if row.base is not None:
            b, bspread, bwhy = row.base.get(results)
            program = "" if row.base.program == row.fig.program else f" ({row.base.program})"
            base_label = row.base.label() + program
            base_value = row.base.format(b) if b is not None else f"— ({bwhy})"
        else:
            b, bspread = row.ideal, None
            base_label = "ideal"
            base_value = fmt_number(b)
        # A ratio with a zero on either side says nothing (no frames on a static page).
        ratio = v / b if v and b else None
        what = f"{row.what} — {row.fig.label()}"
        if row.note:
            what += f" ({row.note})"
        lines.append(f"| {what} | {measured} | {fmt_spread(spread)} | {base_label} | "
                     f"{base_value} | {fmt_spread(bspread)} | {fmt_ratio(ratio)} | "
                     f"{row.better} |")


# ---- What the report shows -----------------------------------------------------------------

def micro_sections():
    B, I, R, S, H, Q, P = ("base_bench", "ipc_pipe_bench", "bench_registry", "scene_paint_bench",
                           "scene_host_bench", "browser_requests_bench", "engine_paint_bench")
    return [
        ("Base library (`base_bench`)", [
            Row("Pixel copy, whole 1920×1080 frame", Side(B, "BM_CopyPixelRect/0"),
                Side(B, "BM_Memcpy/0")),
            Row("Pixel copy, 100×100 rectangle", Side(B, "BM_CopyPixelRect/100"),
                Side(B, "BM_Memcpy/100")),
            Row("Hash of a 31-byte name", Side(B, "BM_MurmurHash64/31"),
                Side(B, "BM_StdHashBytes/31")),
            Row("Hash of 1 MiB", Side(B, "BM_MurmurHash64/1048576"),
                Side(B, "BM_StdHashBytes/1048576")),
            Row("Formatter, scene buffer name", Side(B, "BM_VSNPrintf_SceneName"),
                Side(B, "BM_Snprintf_SceneName")),
            Row("Formatter, two hex fields", Side(B, "BM_VSNPrintf_Guid"),
                Side(B, "BM_Snprintf_Guid")),
        ]),
        ("IPC between two processes (`ipc_pipe_bench`)", [
            Row("Round trip, 64 B", Side(I, "BM_PipeRoundTrip/64"),
                Side(I, "BM_SocketPairRoundTrip/64")),
            Row("Round trip, 64 KiB", Side(I, "BM_PipeRoundTrip/65536"),
                Side(I, "BM_SocketPairRoundTrip/65536")),
            Row("One-way message, 64 B", Side(I, "BM_PipeOneWay/64"),
                Side(I, "BM_SocketPairOneWay/64")),
            Row("One-way message, 64 KiB", Side(I, "BM_PipeOneWay/65536"),
                Side(I, "BM_SocketPairOneWay/65536")),
        ]),
        ("Server registry (`bench_registry`)", [
            Row("GetServers, 1 entry, unchanged", Side(R, "BM_GetServers/1"),
                Side(R, "BM_PlainParse/1")),
            Row("GetServers, 50 entries, unchanged", Side(R, "BM_GetServers/50"),
                Side(R, "BM_PlainParse/50")),
            Row("GetServers after a change, 1 entry", Side(R, "BM_GetServersAfterChange/1"),
                Side(R, "BM_PlainParse/1")),
            Row("GetServers after a change, 50 entries", Side(R, "BM_GetServersAfterChange/50"),
                Side(R, "BM_PlainParse/50")),
            Row("Named mutex: create, lock, unlock", Side(R, "BM_MutexCycle"),
                Side(R, "BM_BareLockFileCycle")),
            Row("Named mutex kept open: lock, unlock", Side(R, "BM_MutexLockUnlock"),
                Side(R, "BM_BareLockUnlock")),
        ]),
        ("Paints into the shared buffer (`scene_paint_bench`, `scene_host_bench`)", [
            Row("Paint of a whole 1920×1080 frame", Side(S, "BM_PaintThroughWindow/1920/1080"),
                Side(S, "BM_MemcpySameBytes/1920/1080")),
            Row("Paint of a 100×100 rectangle", Side(S, "BM_PaintThroughWindow/100/100"),
                Side(S, "BM_MemcpySameBytes/100/100")),
            Row("Empty paint (lock, unlock, notification)", Side(S, "BM_PaintThroughWindow/0/0"),
                Side(S, "BM_NotificationWrite")),
            Row("EndPaint to the host's callback, one process",
                Side(H, "BM_EndPaintToHostUpdate"), Side(H, "BM_SocketPairBaseline")),
            Row("EndPaint to the host's callback, two processes",
                Side(H, "BM_EndPaintToHostUpdateAcrossProcesses"),
                Side(H, "BM_SocketPairBaseline")),
        ]),
        ("Browser source pump (`scene_browser_bench`)", [
            Row("One pump, 256 windows open, none holding a report back",
                Side("scene_browser_bench", "BM_BrowserSourcePump/256/0"),
                Side("scene_browser_bench", "BM_BrowserSourcePump/0/0"),
                note="baseline: the same pump without windows"),
            Row("One pump, 64 windows open, one holding a report back",
                Side("scene_browser_bench", "BM_BrowserSourcePump/64/1"),
                Side("scene_browser_bench", "BM_BrowserSourcePump/0/0")),
        ]),
        ("Request whitelist (`browser_requests_bench`)", [
            Row(f"IsAllowed, {n} entr{'y' if n == 1 else 'ies'}", Side(Q, f"BM_IsAllowed/{n}"),
                Side(Q, "BM_BarePatternMatch")) for n in (1, 10, 100)
        ]),
        ("Frame decoding and diff (`engine_paint_bench`)", [
            Row("PNG decode, text page with alpha", Side(P, "BM_DecodePngToBgra/0"),
                Side(P, "BM_MemcpyFrame")),
            Row("PNG decode, text page with a photo", Side(P, "BM_DecodePngToBgra/1"),
                Side(P, "BM_MemcpyFrame")),
            Row("PNG decode, opaque text page", Side(P, "BM_DecodePngToBgra/2"),
                Side(P, "BM_MemcpyFrame")),
            Row("Base64 decode of the PNG", Side(P, "BM_DecodeBase64Png"),
                Side(P, "BM_MemcpyBase64Text")),
            Row("Tile diff, no change", Side(P, "BM_DiffTilesNoChange"),
                Side(P, "BM_MemcmpFrame")),
            Row("Tile diff, 100×40 changed", Side(P, "BM_DiffTilesSmallChange"),
                Side(P, "BM_MemcmpFrame")),
        ] + [
            Row(f"Tile diff, 60×60 square turning 6° from {a}°",
                Side(P, f"BM_DiffTilesTurningSquare/{a}"), Side(P, "BM_MemcmpFrame"))
            for a in (0, 20, 45)
        ] + [
            Row("Tile diff, whole frame changed", Side(P, "BM_DiffTilesFullChange"),
                Side(P, "BM_MemcmpFrame")),
            Row("Bytes copied per byte changed, turning square from 20°",
                Side(P, "BM_DiffTilesTurningSquare/20", "copied_per_changed"), ideal=1),
        ]),
    ]


def engine_sections():
    E, N, V, D, P = ("engine_bench", "engine_network_bench", "engine_v8_bench",
                     "browser_host_bench", "engine_paint_bench")
    direct_animated = "BM_Direct_Frames/animated/1"
    return [
        ("Engine paint path against the real Chromium (`engine_bench`)", [
            Row("OnPaint rate, animated page", Side(E, "BM_PaintAnimated1280x720", "paint_fps"),
                Side(E, "BM_PaintAnimated1280x720", "screencast_fps"), better="higher",
                note="baseline: frames Chromium sent"),
            Row("OnPaint rate, static page", Side(E, "BM_PaintStatic1280x720", "paint_fps"),
                Side(E, "BM_PaintStatic1280x720", "screencast_fps"), better="higher"),
            Row("Our CPU per paint, animated page",
                Side(E, "BM_PaintAnimated1280x720", "cpu_ms_per_paint", unit="ms"),
                Side(D, direct_animated, "self_cpu_ms_per_frame", unit="ms"),
                note="baseline: the bare screencast loop's own CPU per frame"),
            Row("Our CPU per second, static page",
                Side(E, "BM_PaintStatic1280x720", "cpu_ms_per_second", unit="ms"),
                Side(D, "BM_Direct_Frames/static/1", "self_cpu_ms_per_second", unit="ms")),
            Row("Decode and diff per frame",
                Side(E, "BM_PaintAnimated1280x720", "decode_diff_ms_per_frame", unit="ms"),
                Side(P, "BM_MemcpyFrame", "time"), note="baseline: one copy of a frame"),
            Row("Base64 per frame",
                Side(E, "BM_PaintAnimated1280x720", "base64_ms_per_frame", unit="ms"),
                Side(P, "BM_MemcpyFrame", "time")),
            Row("PNG per frame",
                Side(E, "BM_PaintAnimated1280x720", "png_ms_per_frame", unit="ms"),
                Side(P, "BM_MemcpyFrame", "time")),
            Row("Dirty bytes per changed byte", Side(E, "BM_DirtyVsChangedBytes",
                                                     "dirty_per_changed"), ideal=1),
            Row("DOM change to OnPaint", Side(E, "BM_DomChangeToPaint", "onpaint_ms", unit="ms"),
                Side(E, "BM_DomChangeToPaint", "frame_arrival_ms", unit="ms"),
                note="baseline: the frame's arrival on the pipe"),
        ]),
        ("Request interception (`engine_network_bench`)", [
            Row(label, Side(N, f"PageLoad/mode:{m}", "ms_per_request", unit="ms"),
                Side(N, "PageLoad/mode:0", "ms_per_request", unit="ms"),
                note="baseline: no handler" if m == 1 else "")
            for m, label in ((1, "Request handler on every request"),
                             (2, "Request and cookie handlers"),
                             (3, "Resource handler serves every request"))
        ]),
        ("Page contexts (`engine_v8_bench`)", [
            Row("Host-to-page call", Side(V, "BM_HostToPageCall", "ms_per_call", unit="ms"),
                Side(V, "BM_ProtocolEvaluate", "ms_per_call", unit="ms"),
                note="baseline: one bare protocol evaluate"),
            Row("Page → host → page round trip",
                Side(V, "BM_PageHostPageRoundTrip", "ms_per_round_trip", unit="ms"),
                Side(V, "BM_ProtocolEvaluate", "ms_per_call", unit="ms")),
            Row("Load of a page with 100 scripts, held for their contexts",
                Side(V, "BM_ScriptHoldCost", "load_ms_held", unit="ms"),
                Side(V, "BM_ScriptHoldCost", "load_ms_free", unit="ms")),
        ]),
        ("Window B beside a hostile window A (`hostile_pages_bench`)", hostile_rows()),
    ]


def hostile_rows():
    H = "hostile_pages_bench"
    idle = "BM_BesideA/a:0"
    rows = []
    for a, what in ((1, "console flood"), (2, "host-call flood"), (3, "window.open flood")):
        case = f"BM_BesideA/a:{a}"
        rows += [
            Row(f"B's frame rate, A: {what}", Side(H, case, "b_fps"), Side(H, idle, "b_fps"),
                better="higher", note="baseline: A idle" if a == 1 else ""),
            Row(f"B's next page, first script, A: {what}",
                Side(H, case, "b_first_script_ms", unit="ms"),
                Side(H, idle, "b_first_script_ms", unit="ms")),
            Row(f"B's next page, bridge call at the host, A: {what}",
                Side(H, case, "b_bridge_call_ms", unit="ms"),
                Side(H, idle, "b_bridge_call_ms", unit="ms")),
            Row(f"Browser process growth over 3 s, A: {what}",
                Side(H, case, "growth_mb", unit="MB"), Side(H, idle, "growth_mb", unit="MB")),
        ]
    return rows


def system_rows():
    D = "browser_host_bench"
    windows = lambda n: f"{n} window{'s' if n > 1 else ''}"
    rows = []
    for n in (1, 4, 8):
        rows.append(Row(f"Frames per second and window, animated page, {windows(n)}",
                        Side(D, f"BM_System_Frames/animated/{n}", "fps"),
                        Side(D, f"BM_Direct_Frames/animated/{n}", "fps"), better="higher"))
    for n in (4, 8):
        rows.append(Row(f"Frames per second and window, {windows(n)} of {n} sites spread over instances, against one instance",
                        Side(D, f"BM_System_Frames_Spread/animated/{n}", "fps"),
                        Side(D, f"BM_System_Frames/animated/{n}", "fps"),
                        better="higher", note="--engine-instances=auto; baseline: the default, one Chromium"))
        rows.append(Row(f"Frames per second and window, {windows(n)} spread, Chromium direct with as many instances",
                        Side(D, f"BM_System_Frames_Spread/animated/{n}", "fps"),
                        Side(D, f"BM_Direct_Frames_Instances/animated/{n}", "fps"), better="higher"))
    E = EIGHT_CORES
    rows.append(Row("Frames per second and window, 8 windows spread, 8 cores (taskset), against one instance",
                    Side(E, "BM_System_Frames_Spread/animated/8", "fps"),
                    Side(E, "BM_System_Frames/animated/8", "fps"), better="higher"))
    rows.append(Row("Frames per second and window, 8 windows spread, 8 cores (taskset), direct with as many instances",
                    Side(E, "BM_System_Frames_Spread/animated/8", "fps"),
                    Side(E, "BM_Direct_Frames_Instances/animated/8", "fps"), better="higher"))
    for n in (1, 4, 8):
        rows.append(Row(f"CPU per frame, animated page, {windows(n)}",
                        Side(D, f"BM_System_Frames/animated/{n}", "cpu_ms_per_frame", unit="ms"),
                        Side(D, f"BM_Direct_Frames/animated/{n}", "cpu_ms_per_frame", unit="ms")))
    rows += [
        Row("Input to pixel, p50, 1 window",
            Side(D, "BM_System_ClickLatency", "latency_median_ms", unit="ms"),
            Side(D, "BM_Direct_ClickLatency", "latency_median_ms", unit="ms")),
        Row("Input to pixel, p95, 1 window",
            Side(D, "BM_System_ClickLatency", "latency_p95_ms", unit="ms"),
            Side(D, "BM_Direct_ClickLatency", "latency_p95_ms", unit="ms")),
    ]
    for n in (1, 8):
        rows.append(Row(f"Idle CPU (static page), % of a core, {windows(n)}",
                        Side(D, f"BM_System_Frames/static/{n}", "cpu_pct_idle", unit="%"),
                        Side(D, f"BM_Direct_Frames/static/{n}", "cpu_pct_idle", unit="%")))
    rows += [
        Row("A cookie stored in one instance, carried by another's request, median",
            Side(D, "BM_System_CookieAcrossInstances", "carried_median_ms", unit="ms"),
            Side(D, "BM_System_CookieOneInstance", "carried_median_ms", unit="ms"),
            note="baseline: both windows in one instance"),
        Row("A cookie stored in one instance, carried by another's request, worst of 20",
            Side(D, "BM_System_CookieAcrossInstances", "carried_max_ms", unit="ms"),
            Side(D, "BM_System_CookieOneInstance", "carried_max_ms", unit="ms")),
    ]
    for n in (1, 4, 8):
        rows.append(Row(f"PSS per window, {windows(n)}",
                        Side(D, f"BM_System_Memory/{n}", "pss_mb", divide=n, unit="MB"),
                        Side(D, f"BM_Direct_Memory/{n}", "pss_mb", divide=n, unit="MB")))
    for n in (4, 8):
        rows.append(Row(f"PSS per window, {windows(n)} spread over instances",
                        Side(D, f"BM_System_Memory_Spread/{n}", "pss_mb", divide=n, unit="MB"),
                        Side(D, f"BM_Direct_Memory_Instances/{n}", "pss_mb", divide=n,
                             unit="MB"),
                        note="baseline: as many Chromium processes"))
    for n in (1, 8):
        rows.append(Row(f"Written memory per window, {windows(n)}",
                        Side(D, f"BM_System_Memory/{n}", "written_mb", divide=n, unit="MB"),
                        Side(D, f"BM_Direct_Memory/{n}", "written_mb", divide=n, unit="MB"),
                        note="Pss_Anon + Pss_Shmem: not moved by other programs"))
    for n in (1, 8):
        rows.append(Row(f"Bytes copied per byte changed, animated page, {windows(n)}",
                        Side(D, f"BM_System_Frames/animated/{n}", "copied_per_changed"),
                        ideal=1, note="first window"))
    return rows


# ---- The report ----------------------------------------------------------------------------

HOW_TO_READ = """\
## How to read

- Every figure stands beside a baseline measured in the same run, on the same machine, with the
  same bytes or the same page: a libc or kernel primitive (memcpy, memcmp, snprintf, a socket
  pair, a bare lock), one bare pattern match, or the same Chromium driven directly over its
  DevTools pipe with a bare screencast loop (frames acknowledged, never decoded).
- **Ratio** = measured ÷ baseline. For times, CPU, latency and memory (*Better: lower*) 1.00× means
  as cheap as the baseline and 3.00× three times its cost; for rates (*Better: higher*) 1.00× means
  the baseline's rate. "ideal" rows compare with the best possible value (1 = every copied byte
  changed).
- Every value is the median of three repetitions (micro-benchmarks: Google Benchmark's time per
  iteration over at least 0.2 s each; the Chromium cases with the iteration counts their
  programs fix, each repetition starting its own processes). **Spread** is half the range of the
  three over their median: a ratio whose difference from 1 is within the spreads means no
  difference.
- The machine is shared: the load average at start and end shows how busy it was. The Chromium
  figures move with the load more than the micro-benchmarks; compare ratios, not absolute values.
- PSS divides every shared page among the processes that map it, so other Chromium
  processes running on the machine at the same time lower it: compare the system with the
  direct baseline of the same run, not across runs.
- "—" marks a figure the run did not produce, with the reason it gave.
- Regenerate with `scripts/report` (its run time is stated above); the raw output of the
  programs stays in the results directory named there.
"""


def describe_case(entry):
    parts = [f"{entry.good()} of {entry.good() + len(entry.errors)} repetitions"]
    if entry.errors:
        parts.append("failed: " + "; ".join(sorted(set(entry.errors))))
    for key in entry.keys():
        v = entry.value(key)
        text = fmt_time(v) if key == "time" else (
            f"{fmt_number(v / 1e9)} GB/s" if key == "bps" else fmt_number(v))
        parts.append(f"{key} {text} ({fmt_spread(entry.spread(key))})")
    return ", ".join(parts)


def render_soak(results, lines, name=SOAK, switches="", title="Soak"):
    lines += [f"## {title}", ""]
    info = results.meta["programs"].get(name)
    if info is None:
        lines += ["No soak program in this build: skipped.", ""]
        return
    lines += [f"`soak --cycles {results.meta['cycles']}{switches}` ({info['status']}, "
              f"{info['seconds']} s; the shorter run keeps the report quick, the program's own "
              "default is longer). Each figure at the start and at the end of the cycles; the end "
              "must equal the start, PSS may grow by the stated tolerance.", ""]
    figures = results.soaks.get(name) or []
    verdict = [value for name, value in figures if name.endswith(".verdict")]
    if verdict:
        lines += [f"The soak program's verdict: **{verdict[0]}**.", ""]
    paired, numbers, texts = {}, [], []
    for name, value in figures:
        stem, _, edge = name.rpartition(".")
        if edge in ("start", "end", "tolerance") and isinstance(value, float):
            paired.setdefault(stem, {})[edge] = value
        elif isinstance(value, float):
            numbers.append((name, value))
        else:
            texts.append((name, value))
    # A tolerance without start and end figures is an ordinary figure.
    for stem in [s for s, v in paired.items() if "start" not in v and "end" not in v]:
        numbers.append((stem + ".tolerance", paired.pop(stem)["tolerance"]))
    show = lambda v: fmt_number(v) if v is not None else "—"
    # How the soak program judges the figures that have no tolerance line of their own.
    judged = {
        "soak.pss_kb": "not judged (file-backed pages move with other processes)",
        "soak.tree.pss_kb": "not judged (file-backed pages move with other processes)",
        "soak.tree.fds": "none, apart from the region descriptors",
        "soak.tree.threads": "none, apart from Chromium's pool workers",
        "soak.tree.pool_threads": "bounded per process (`soak.tree.pool_threads.limit`)",
        "soak.tree.zombies": "2",
    }

    def allowed(stem, v):
        if "tolerance" in v:
            return show(v["tolerance"])
        return judged.get(stem, "none (exact)")

    if paired:
        lines += ["| Figure | Start | End | End − start | Growth allowed |",
                  "|---|---|---|---|---|"]
        for stem, v in paired.items():
            start, end = v.get("start"), v.get("end")
            delta = end - start if start is not None and end is not None else None
            lines.append(f"| `{stem}` | {show(start)} | {show(end)} | {show(delta)} | "
                         f"{allowed(stem, v)} |")
        lines.append("")
    if numbers or texts:
        lines += ["| Figure | Value |", "|---|---|"]
        lines += [f"| `{name}` | {fmt_number(value)} |" for name, value in numbers]
        lines += [f"| `{name}` | {value} |" for name, value in texts]
        lines.append("")
    if not figures:
        lines += ["The soak program printed no figures (its diagnostics are in "
                  f"`{name}.log` in the results directory).", ""]


def generate(results_dir, out):
    results = Results(results_dir)
    meta = results.meta
    lines = ["# Performance report", "",
             "Generated by `scripts/report` from one run; no number in this file is typed by "
             "hand.", ""]
    revision = meta.get("revision") or "unknown"
    if meta.get("dirty"):
        revision += " (with uncommitted changes)"
    lines += [
        "## Machine and run", "",
        "| | |", "|---|---|",
        f"| Date | {meta['date']} |",
        f"| Git revision | {revision} |",
        f"| CPU | {meta['cpu']} |",
        f"| nproc | {meta['nproc']} |",
        f"| Kernel | {meta['kernel']} |",
        f"| Load average (1, 5, 15 min) at start | {meta['load_start']} |",
        f"| Load average at end | {meta['load_end']} |",
        f"| Run time | {meta['run_seconds']} s |",
        f"| Results directory | `{results_dir}` |",
        "",
    ]
    lines.append(HOW_TO_READ)

    lines += ["## The browser process against Chromium driven directly", "",
              "The whole system (reference host → browser process → Chromium, pixels read from "
              "the host's shared buffer) against the same Chromium binary driven directly "
              "(`browser_host_bench`, 1280×720 pages, 1, 4 or 8 windows or targets open on "
              "the same page). Frames per second are per window; CPU counts the whole process "
              "tree (for the direct side this program's loop too) over the frames of all "
              "windows; PSS per window is the tree's PSS divided by the number of windows.", ""]
    render_table(results, [(None, system_rows())], lines)
    lines.append("")

    lines += ["## Every benchmark against its baseline", ""]
    render_table(results, micro_sections() + engine_sections(), lines)
    lines.append("")

    render_soak(results, lines)
    render_soak(results, lines, SOAK_SPREAD, " --engine-instances auto",
                "Soak with the windows spread over instances")

    lines += ["## Every value measured", "",
              "All cases of every program as they came out of the run: the median of each "
              "value over the repetitions, its spread in brackets, including the counters the "
              "tables above do not show. A case that no table uses is marked *.", ""]
    lines += ["| Program | Status | Case | Values |", "|---|---|---|---|"]
    for program in sorted(results.programs):
        info = meta["programs"].get(program, {})
        status = f"{info.get('status', '?')}, {info.get('seconds', '?')} s"
        cases = results.programs[program]
        if not cases:
            lines.append(f"| `{program}` | {status} | — | no results |")
        for name, entry in cases.items():
            mark = "" if (program, name) in results.used else " *"
            lines.append(f"| `{program}` | {status} | `{name}`{mark} | {describe_case(entry)} |")
    lines.append("")

    text = "\n".join(lines)
    with open(out, "w") as f:
        f.write(text)
    print(f"report: wrote {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--build-dir", required=True)
    run.add_argument("--results", required=True)
    run.add_argument("--cycles", type=int, default=200)
    run.add_argument("--out", default="bench/REPORT.md")
    gen = sub.add_parser("generate")
    gen.add_argument("--results", required=True)
    gen.add_argument("--out", default="bench/REPORT.md")
    args = parser.parse_args()
    if args.command == "run":
        run_programs(args.build_dir, args.results, args.cycles)
    generate(args.results, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
