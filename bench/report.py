#!/usr/bin/env python3
"""Writes the sections of BENCHMARKS.md that a benchmark run measured.

Usage: report.py RESULTS_DIR BENCHMARKS_MD
       report.py --list            the sections a run may measure, in the file's order
       report.py --count-winsock TRACE   (the Winsock calls of a WINEDEBUG=+winsock log)

RESULTS_DIR holds a folder for each section that ran (scripts/bench makes them, one
per runner of bench/run/). Each section with a folder there is written anew in place;
everything else in BENCHMARKS_MD stays as it is, byte for byte: the sections of other
runs and the ones written by hand. A section missing from the file goes where the
order of SECTIONS puts it. A section whose results cannot be read keeps its old text,
and the reporter ends with status 1 after writing the others.

A part of the file is either a heading ("## Memory": up to the next "## " heading or
the next marked part) or a marked part ("<!-- trace:begin -->" to
"<!-- trace:end -->"), or the head of the file (up to the first "## " heading).

Every figure is the median over the repetitions of one run; every comparison is a
ratio of two things measured side by side in that run.
"""
import json
import os
import re
import statistics
import sys
import time

# The Winsock functions a call may make, as Wine's trace names them.
WINSOCK_CALLS = ("gethostbyname", "socket", "WSAIoctl", "connect", "select", "getsockopt",
                 "WS2_sendto", "WS2_recv_base", "closesocket")
HEAD = "#"


def count_winsock(trace_path):
    counts = dict.fromkeys(WINSOCK_CALLS, 0)
    # Each call's entry line; Wine also traces its outcome ("select status 0.",
    # "connect failed, ...") on lines that do not count.
    entry = re.compile(r"trace:winsock:(\w+) (?!status|failed|created)")
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = entry.search(line)
            if m and m.group(1) in counts:
                counts[m.group(1)] += 1
    for name in WINSOCK_CALLS:
        print(name, counts[name])


class Results:
    """One section's results folder."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def text(self, name):
        path = self.path(name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def json(self, name):
        path = self.path(name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def kv(self, name):
        """KEY VALUE lines."""
        d = {}
        for line in self.text(name).splitlines():
            parts = line.split()
            if len(parts) == 2:
                d[parts[0]] = parts[1]
        return d

    def meta(self):
        """The runner's KEY=VALUE lines (meta.txt); a value may hold spaces."""
        d = {}
        for line in self.text("meta.txt").splitlines():
            key, sep, value = line.partition("=")
            if sep:
                d[key] = value
        return d

    def bench_values(self, name="results.txt"):
        """KEY -> every value of the "bench KEY VALUE" lines a benchmark program wrote."""
        values = {}
        for line in self.text(name).replace("\r", "").splitlines():
            p = line.split()
            if len(p) == 3 and p[0] == "bench":
                try:
                    values.setdefault(p[1], []).append(float(p[2]))
                except ValueError:
                    pass
        return values


class Run:
    """What a writer may read: its own results, the other sections' results of the same
    run, and the file as it was."""

    def __init__(self, results_dir, doc):
        self.results_dir = results_dir
        self.doc = doc

    def section(self, name):
        folder = os.path.join(self.results_dir, name)
        return Results(folder) if os.path.isdir(folder) else None

    def old(self, key):
        span = find_part(self.doc, key)
        return None if span is None else self.doc[span[0]:span[1]]


def gbench_runs(doc):
    """run_name -> list of repetition rows of a Google Benchmark JSON (aggregates skipped)."""
    table = {}
    for b in doc["benchmarks"] if doc else []:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        table.setdefault(b["run_name"], []).append(b)
    return table


def gbench_results(r, name):
    """The runs of NAME.json, which a section cannot be written without."""
    t = gbench_runs(r.json(name + ".json"))
    if not t:
        raise ValueError("no %s results in %s.json" % (name, name))
    return t


def med(rows, key):
    vals = [r[key] for r in rows if key in r]
    return statistics.median(vals) if vals else float("nan")


def verdict(ok):
    return "met" if ok else "**missed**"


def met(ok):
    return "met" if ok else "NOT met"


def lines_part(md):
    """A heading part from its lines, each entry ending in "\\n" standing for a blank line
    after it: up to the next part."""
    return "\n".join(md) + "\n"


def marked_part(lines):
    return "\n".join(lines)


# --- the head of the file and the machine (a full run) ------------------------------
def write_machine(run, r):
    info = r.kv("machine.txt")
    ctx = {}
    for name in ("call", "envelope", "http", "hostile"):
        res = run.section(name)
        doc = res.json(name + ".json") if res else None
        if doc:
            ctx = doc.get("context", {})
            break
    md = []
    w = md.append
    w("# Benchmarks\n")
    w("Written by `scripts/bench` (figures below are from the run of %s). Each figure is the "
      "median over %s repetitions, run with Google Benchmark's random interleaving so that the "
      "things compared take turns on the machine; every comparison is a ratio of two things "
      "measured side by side in the same run, never an absolute time against a number from "
      "elsewhere.\n" % (ctx.get("date", info.get("date", "?")), info.get("repetitions", "?")))
    head = lines_part(md)
    md = []
    w = md.append
    w("## The machine\n")
    w("- %s, %s logical CPUs reported (`nproc`: %s), Linux %s, %s." % (
        info.get("cpu", "?").replace("_", " "), ctx.get("num_cpus", info.get("nproc", "?")),
        info.get("nproc", "?"), info.get("kernel", "?"),
        info.get("compiler", "?").replace("_", " ")))
    w("- Shared and noisy: other agents were compiling on it during the run. Load average at "
      "the start %s, at the end %s. The box is described as 2 cores shared by several agents; "
      "the kernel reports %s, so thread counts above what is free measure the machine, not "
      "the library." % (info.get("load_start", "?"), info.get("load_end", "?"),
                        info.get("nproc", "?")))
    w("- Build: `build/bench`, RelWithDebInfo (-O2 -g), native g++. Google Benchmark from "
      "Debian (libbenchmark-dev; it reports itself as a debug build, which concerns its own "
      "code, not ours).\n")
    w("Reproduce everything: `scripts/bench` (add `--quick` for a short smoke run). Single "
      "parts: the commands are listed with each table; the binaries are in `build/bench/bench/`.\n")
    return {HEAD: head, "## The machine": lines_part(md)}


# --- call latency and throughput ----------------------------------------------------
def write_call(run, r):
    t = gbench_results(r, "call")
    lib = med(t.get("latency/library/real_time", []), "median_us")
    flo = med(t.get("latency/floor/real_time", []), "median_us")
    cur = med(t.get("latency/curl/real_time", []), "median_us")
    eng = med(t.get("latency/floor_engine_sockets/real_time", []), "median_us")
    libcpu = med(t.get("latency/library/real_time", []), "cpu_time") / 1000
    flocpu = med(t.get("latency/floor/real_time", []), "cpu_time") / 1000
    curcpu = med(t.get("latency/curl/real_time", []), "cpu_time") / 1000
    engcpu = med(t.get("latency/floor_engine_sockets/real_time", []), "cpu_time") / 1000
    resolve = med(t.get("split/resolve_server", []), "cpu_time") / 1000
    build = med(t.get("split/build_requests", []), "cpu_time") / 1000
    md = []
    w = md.append
    w("## Call latency\n")
    w("One `RpcRequestDownloadAddr` (kind 1) through the shipped `libtarvorpc.so`, loaded "
      "with `dlopen` as a host loads it, against `tools/tarvo-service` (the reference "
      "service, a child process on 127.0.0.200:80). The floor is `bench/floor_client.cc`: "
      "one connection, the same two POSTs precomputed with the library's own request "
      "builder (hello, then the request with an echo text the service handed out), both "
      "responses read by Content-Length, nothing else. libcurl sends the same two POSTs "
      "on one keep-alive connection (new connection for the hello, closed after the "
      "request). Median of single calls (wall time), and the calling thread's CPU time per "
      "call. The library writes \"addr 127.0.0.200 not good...\" for every loopback "
      "address; C stdio goes to /dev/null during the run.\n")
    w("| Client | median µs | CPU µs/call | vs floor | goal | |")
    w("|---|---:|---:|---:|---|---|")
    w("| library | %.1f | %.1f | %.2f× | ≤ 1.10× floor, below curl | %s / %s |" % (
        lib, libcpu, lib / flo, verdict(lib / flo <= 1.10), verdict(lib < cur)))
    w("| floor | %.1f | %.1f | 1.00× | | |" % (flo, flocpu))
    w("| libcurl | %.1f | %.1f | %.2f× | | |" % (cur, curcpu, cur / flo))
    w("| floor over the library's socket layer | %.1f | %.1f | %.2f× | (split) | |" % (
        eng, engcpu, eng / flo))
    w("\nLibrary against libcurl: %.2f×.\n" % (lib / cur))
    w("Command: `build/bench/bench/call_bench --benchmark_filter='latency|split' "
      "--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true`\n")
    w("### Where the time goes\n")
    gap = lib - flo
    w("Of the %.1f µs the library adds to the floor, %.1f µs (%.0f%%) remain when the "
      "floor's bytes go through the library's own socket layer (`net/socket_posix.cc`: "
      "the address filter and its stdout line, a connect bounded by the time limit "
      "(one `FIONBIO`, `poll`), a `poll` before every `recv`); the "
      "other %.1f µs are the library's own work per call. Alone, the name lookup costs "
      "%.1f µs and building both requests (sequence, common header, envelope, packet, "
      "HTTP head with its URL parse) %.1f µs. A negative share means the noise of this "
      "machine is larger than the difference." % (
          gap, eng - flo, 100 * (eng - flo) / gap if gap > 0 else 0, lib - eng, resolve,
          build))
    w("")
    w("What was done about it: a first run (strace of one call: 16 system calls against "
      "the floor's 7; callgrind: about 84,000 user instructions per call, 43% of them "
      "zero-filling a 10,240-byte receive chunk twice per call) led to three changes: a "
      "dotted-quad server text no longer goes to the resolver (which read "
      "/etc/resolv.conf on every call), the socket mode is switched with one `FIONBIO` "
      "call instead of an `fcntl` pair, and responses are received into an uninitialised "
      "buffer. Later the socket was left non-blocking from the connect to the close, and "
      "the connect's error is read only when its `poll` reports an error. What remains "
      "beside the floor's 7 calls is the time limit's price: the bounded connect (one "
      "`FIONBIO`, `poll`) and a `poll` before each of the two receives.")
    w("")
    if lib / flo > 1.10:
        w("The goal of 1.10× the floor is missed in this run. On this shared machine the "
          "ratio moves by ±0.1 from run to run (1.07× to 1.19× were seen on the same "
          "code), so compare the runs rather than one figure. Left to try: parse the "
          "\"server:80\" URL once per call rather than for every request built, and cut "
          "the %s allocations of a call (see Memory).\n" % call_allocations(run))
    latency = lines_part(md)

    nproc = r.meta().get("nproc", "?")
    md = []
    w = md.append
    w("## Throughput\n")
    w("Calls per second with N host threads, each making calls back to back; threads are "
      "spread over 4 tarvo-service instances (127.0.0.200-203; one service is one event-loop "
      "thread). The floor client at the same thread counts shows what the service and the "
      "machine allow. Cores: %s reported, shared with the other agents; the 8-thread goal "
      "assumes 8 free cores, which this run did not have.\n" % nproc)
    w("| Threads | library calls/s | floor calls/s | library/floor | library vs N × 1-thread |")
    w("|---:|---:|---:|---:|---:|")
    base = med(t.get("throughput/library/real_time/threads:1", []), "items_per_second")
    for n in (1, 2, 4, 8, 16):
        l = med(t.get("throughput/library/real_time/threads:%d" % n, []), "items_per_second")
        f = med(t.get("throughput/floor/real_time/threads:%d" % n, []), "items_per_second")
        w("| %d | %.0f | %.0f | %.2f | %.0f%% |" % (n, l, f, l / f, 100 * l / (n * base)))
    l8 = med(t.get("throughput/library/real_time/threads:8", []), "items_per_second")
    w("\nGoal: 8 threads ≥ 75%% of 8× one thread: %.0f%% — %s (on a machine without 8 free "
      "cores; the library/floor column shows whether the library, rather than the machine, "
      "is the limit)." % (100 * l8 / (8 * base), verdict(l8 >= 0.75 * 8 * base)))
    w("\nShared on the hot path after the first call: the sequence counter (one atomic "
      "add), and C stdio's lock on `stdout` for the \"addr ... not good...\" line that every "
      "call to a loopback (or private) address prints.\n")
    w("Command: `build/bench/bench/call_bench --benchmark_filter=throughput "
      "--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true`\n")
    return {"## Call latency": latency, "## Throughput": lines_part(md)}


def call_allocations(run):
    """Allocations per call: from this run's memory figures, else from the Memory table."""
    mem = run.section("memory")
    if mem and mem.kv("memory.txt").get("call_allocations"):
        return mem.kv("memory.txt")["call_allocations"]
    m = re.search(r"^\| allocations per later call \| (\S+) \|$", run.doc, re.M)
    return m.group(1) if m else "?"


# --- envelope -----------------------------------------------------------------------
def write_envelope(run, r):
    t = gbench_results(r, "envelope")
    md = []
    w = md.append
    w("## Envelope\n")
    w("`EnvelopeEncipher` / `EnvelopeDecipher` against a plain TEA-16 block loop "
      "(`bench/envelope_bench.cc`, key words loaded once, in place) over as many blocks as "
      "the envelope has; MB/s of plaintext for all. `floor_chained` is the same loop with "
      "each block's input XORed with the previous output in registers: the least any "
      "chaining mode costs.\n")
    w("| Size | encipher MB/s | floor MB/s | ratio | chained floor MB/s | ratio to chained | decipher MB/s | floor MB/s | ratio | goal ≥ 0.9× |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    ok_all = True
    for n in (64, 1024, 65536):
        def bps(name):
            return med(t.get("%s/%d" % (name, n), []), "bytes_per_second") / 1e6
        e, fe, ce = bps("envelope/encipher"), bps("floor/encipher"), bps("floor_chained/encipher")
        d, fd = bps("envelope/decipher"), bps("floor/decipher")
        ok = e / fe >= 0.9 and d / fd >= 0.9
        ok_all = ok_all and ok
        w("| %d B | %.1f | %.1f | %.2f | %.1f | %.2f | %.1f | %.1f | %.2f | %s |" % (
            n, e, fe, e / fe, ce, e / ce, d, fd, d / fd, verdict(ok)))
    w("\nCommand: `build/bench/bench/envelope_bench --benchmark_repetitions=5 "
      "--benchmark_enable_random_interleaving=true`\n")
    if not ok_all:
        w("Where the time goes: the chain is kept in 32-bit words (each plaintext block "
          "loaded once, each output stored once), so the large sizes run at the chained "
          "floor. What is left at 64 B is the envelope's fixed work: of its ten blocks three "
          "are built byte by byte (the pad count, salt and pad bytes drawn one at a time "
          "from the thread's generator, the start and the zero tail of the text).\n")
    return {"## Envelope": lines_part(md)}


# --- http ---------------------------------------------------------------------------
def write_http(run, r):
    t = gbench_results(r, "http")
    md = []
    w = md.append
    w("## HTTP parsing\n")
    w("From a fresh parser each time: a typical response head (7 fields, 201 bytes) and "
      "the library's request head (5 fields), with the first line's parts kept, every "
      "field stored in `kelo::http::field_map` (case-insensitive, every occurrence kept in order) "
      "and the content length read. The C http-parser (Debian libhttp-parser-dev 2.9.4) "
      "does the same through its callbacks. CPU time per parse.\n")
    w("| Head | kelo::http ns | http-parser ns | ratio | goal ≤ 1.5× |")
    w("|---|---:|---:|---:|---|")
    for what in ("response", "request"):
        k = med(t.get("%s/kelo" % what, []), "cpu_time")
        c = med(t.get("%s/http_parser" % what, []), "cpu_time")
        w("| %s | %.0f | %.0f | %.2f× | %s |" % (what, k, c, k / c, verdict(k / c <= 1.5)))
    w("\n| URL | `parse_url` ns |")
    w("|---|---:|")
    w("| `127.0.0.200:80` (what every call parses) | %.0f |" % med(
        t.get("url/kelo_server_port", []), "cpu_time"))
    w("| `http://user@downloads.example:8080/kind2//update-5.zip?x=1&y=a%%20b&z#frag` | %.0f |" % med(
        t.get("url/kelo_full", []), "cpu_time"))
    w("| the same, http-parser's `http_parser_parse_url` (splits only: no normalising, "
      "decoding, parameters) | %.0f |" % med(t.get("url/http_parser_split_full", []), "cpu_time"))
    w("\nCommand: `build/bench/bench/http_bench --benchmark_repetitions=5 "
      "--benchmark_enable_random_interleaving=true`\n")
    return {"## HTTP parsing": lines_part(md)}


# --- hostile ------------------------------------------------------------------------
def write_hostile(run, r):
    t = gbench_results(r, "hostile")
    md = []
    w = md.append
    w("## Hostile input\n")
    w("A peer (the scripted test peer of `tests/peer.h`, on %s:80) answers the hello with "
      "a status line and then 2,150,400 bytes of head that never ends, in 10 KB segments "
      "— past the 2,098,652 bytes at which the library gives up (result 7). CPU time of "
      "the calling thread for the whole call (`getrusage(RUSAGE_THREAD)`); the floor "
      "receives the same bytes and drops them.\n" % "127.0.0.215")
    w("| Head | CPU ms per call | vs receive-only floor | goal ≤ 50 ms | |")
    w("|---|---:|---:|---|---|")
    fl = med(t.get("hostile/floor_receive_only", []), "cpu_ms")
    for name, label in (("hostile/library_long_value", "one endless field value"),
                        ("hostile/library_many_fields", "ever more short fields, distinct names")):
        c = med(t.get(name, []), "cpu_ms")
        w("| %s | %.1f | %.1f× | | %s |" % (label, c, c / fl, verdict(c <= 50)))
    w("| receive only (floor) | %.1f | 1.0× | | |" % fl)
    w("\nThe response is parsed incrementally (each receive feeds only its new bytes), so "
      "the cost is linear in the bytes received. The many-fields head costs more than the "
      "single value because every field line is stored in the ordered map.\n")
    w("Command: `build/bench/bench/hostile_bench --benchmark_repetitions=5`\n")
    return {"## Hostile input": lines_part(md)}


# --- first call ---------------------------------------------------------------------
def write_first_call(run, r):
    md = []
    w = md.append
    w("## First call of a process\n")
    w("`first_call_bench` (a plain program, built for both targets) loads the library, makes "
      "one call and then 20 more against tarvo-service on 127.0.0.210:80; the first call "
      "identifies the machine (adapter and disk facts, the identity store file). "
      "Identification = first call − median of the later calls. Each run is a fresh process; "
      "medians over the runs.\n")
    w("| Target | runs | load ms | first call ms | later call ms | identification ms |")
    w("|---|---:|---:|---:|---:|---:|")
    native = r.bench_values("first_call_native.txt")
    if not native:
        raise ValueError("no native first-call results")
    for label, name in (("Linux, native", "first_call_native.txt"),
                        ("Windows 32-bit DLL under Wine 8.0", "first_call_wine.txt"),
                        ("Windows 64-bit DLL under Wine 8.0", "first_call_wine64.txt")):
        rows = r.bench_values(name)
        if not rows:
            w("| %s | skipped (%s) | | | | |" % (
                label, r.text(name + ".skipped").strip() or "not run"))
            continue
        m = {k: statistics.median(v) for k, v in rows.items()}
        w("| %s | %d | %.2f | %.2f | %.2f | %.2f |" % (
            label, len(rows["first_call_ms"]), m["load_ms"], m["first_call_ms"],
            m["later_call_median_ms"], m["identification_ms"]))
    w("\nUnder Wine the first run in a new prefix also creates the identity store file; "
      "the runs here use the bench's own prefix (`~/.cache/tarvorpc/wine-bench`), and a later "
      "call through Wine's sockets costs several times a native one.\n")
    w("Command: `build/bench/bench/first_call_bench 127.0.0.210 20` (a service must listen "
      "there); Wine: `wine build/bench-win32/bench/first_call_bench.exe 127.0.0.210 20`, "
      "`/usr/lib/wine/wine64 build/bench-win64/bench/first_call_bench.exe 127.0.0.210 20`.\n")
    return {"## First call of a process": lines_part(md)}


# --- the Windows call under Wine ----------------------------------------------------
def write_wine(run, r):
    def winsock_per_call(bits, side):
        short = r.kv("winsock_%s_%s_10.txt" % (bits, side))
        long_ = r.kv("winsock_%s_%s_30.txt" % (bits, side))
        if not short or not long_:
            return None
        return {k: (int(long_.get(k, 0)) - int(short.get(k, 0))) / 20.0 for k in WINSOCK_CALLS}

    wine_rows = {bits: r.bench_values("wine_call_%s.txt" % bits) for bits in (32, 64)}
    if not any(rows.get("ratio") for rows in wine_rows.values()):
        raise ValueError("no Wine call results")
    md = []
    w = md.append
    w("## The Windows call under Wine against a raw-Winsock floor\n")
    w("`wine_call_bench` (built for both Windows bitnesses) makes download-address calls "
      "through the shipped DLL and, in turns with them, floor calls: raw blocking Winsock, "
      "one connection, the same two precomputed POSTs, each response read by its "
      "Content-Length. Both talk to tarvo-service on 127.0.0.210:80 on the Linux side. "
      "Medians of each run's per-call medians.\n")
    w("| DLL | runs | library µs | floor µs | library / floor | goal ≤ 1.15 |")
    w("|---|---:|---:|---:|---:|---|")
    for bits in (32, 64):
        rows = wine_rows[bits]
        if not rows.get("ratio"):
            w("| %d-bit | not run | | | | |" % bits)
            continue
        ratio = statistics.median(rows["ratio"])
        w("| %d-bit | %d | %.0f | %.0f | %.2f× | %s |" % (
            bits, len(rows["ratio"]), statistics.median(rows["library_median_us"]),
            statistics.median(rows["floor_median_us"]), ratio, verdict(ratio <= 1.15)))
    w("\nWhere the time goes: every Winsock call under Wine is a round trip to the "
      "wineserver. Winsock calls per call (`WINEDEBUG=+winsock`, the difference between "
      "a 30-call and a 10-call run divided by 20, so that set-up drops out):\n")
    w("| Winsock call | library 32-bit | floor 32-bit | library 64-bit | floor 64-bit |")
    w("|---|---:|---:|---:|---:|")
    per = {(b, s): winsock_per_call(b, s) for b in (32, 64) for s in ("library", "floor")}
    totals = {k: sum(v.values()) if v else float("nan") for k, v in per.items()}
    for name in WINSOCK_CALLS:
        w("| `%s` | %s |" % (name, " | ".join(
            "%.1f" % per[(b, s)][name] if per[(b, s)] else "–"
            for b in (32, 64) for s in ("library", "floor"))))
    w("| **all** | %s |" % " | ".join("%.1f" % totals[(b, s)] for b in (32, 64)
                                      for s in ("library", "floor")))
    costs = {bits: {} for bits in (32, 64)}
    for bits in (32, 64):
        for line in r.text("wine_costs_%d.txt" % bits).replace("\r", "").splitlines():
            p = line.split()
            if len(p) == 4 and p[:2] == ["bench", "cost_us"]:
                costs[bits][p[2]] = float(p[3])
    if costs[32] or costs[64]:
        w("\nWhat one call of each kind the library makes beyond the floor costs under Wine "
          "(µs, the mean of 1000 on a connected socket):\n")
        w("| call | 32-bit | 64-bit | the library makes it |")
        w("|---|---:|---:|---|")
        why = {
            "ioctlsocket_fionbio": "once: non-blocking at the connect, for the rest of the call",
            "select_writable": "once: for the connect to complete; before a receive only after "
                               "one that found nothing or did not fill its chunk",
            "getsockopt_so_error": "only when the connect's wait also reports the exception set",
            "gethostbyname_dotted": "never: a dotted address is its own answer",
            "printf_line": "once for a loopback server: the \"addr ... not good...\" line "
                           "(standard output to a file)",
        }
        for name, note in why.items():
            w("| `%s` | %s | %s | %s |" % (
                name, "%.1f" % costs[32][name] if name in costs[32] else "–",
                "%.1f" % costs[64][name] if name in costs[64] else "–", note))
        null = {}
        for bits in (32, 64):
            for line in r.text("wine_costs_%d_null.txt" % bits).replace("\r", "").splitlines():
                p = line.split()
                if len(p) == 4 and p[:3] == ["bench", "cost_us", "printf_line"]:
                    null[bits] = float(p[3])
        if null:
            w("| `printf_line` to /dev/null | %s | %s | the same line when standard output is a "
              "character device: written through at once |" % tuple(
                  "%.1f" % null[b] if b in null else "–" for b in (32, 64)))
    w("\nThe floor makes 7 Winsock calls per call (socket, connect, two sends, two "
      "receives, closesocket); the library makes %s (32-bit) and %s (64-bit), each extra one "
      "a wineserver round trip of the same order as a send. The socket is switched to "
      "non-blocking once, at the connect, and stays so until it is closed; a send is tried "
      "first and waits in `select` only when the send buffer is full; the connect's error "
      "is read only when its wait reports the socket writable and in the exception set at "
      "once (a refused connect shows in the exception set alone); a dotted server address never "
      "reaches the resolver; a receive is tried before any wait, and a wait in `select` "
      "(bounded by the time left) comes first only after a receive that found nothing or "
      "did not fill its chunk: under Wine the reply is mostly there by the time the send "
      "has returned. What is left beyond the floor is what the time limit needs: the mode "
      "switch that makes the connect non-blocking and the bounded wait for the connect "
      "(9 calls per call); each receive that finds nothing adds a `recv` and a `select`, "
      "so the counts above grow with the load of the machine (tracing slows the calls "
      "down too).\n"
      % tuple("%.0f" % totals[(b, "library")] for b in (32, 64)))
    w("Command: `scripts/bench wine` runs `wine build/bench-win32/bench/wine_call_bench.exe "
      "127.0.0.210 200` and `/usr/lib/wine/wine64 build/bench-win64/bench/wine_call_bench.exe "
      "127.0.0.210 200`, then the traced and `costs` runs, and rewrites this section alone.\n")
    return {"## The Windows call under Wine against a raw-Winsock floor": lines_part(md)}


# --- real links ---------------------------------------------------------------------
def write_links(run, r):
    md = []
    w = md.append
    w("## Across a delayed link\n")
    w("`tests/links/real_links_test.sh` runs `tarvo-rpc addr 2 5` from one network namespace "
      "to `tarvo-service` in another: over a plain veth pair, and through a third namespace "
      "whose vde hub and wirefilter delay each packet by 50 ms (+/- 10) each way. A call is "
      "connect, hello and request: three round trips of about 100 ms. Elapsed times include "
      "the start of the `tarvo-rpc` process.\n")
    link_rows = {"plain": [], "delayed": []}
    for line in r.text("links.txt").splitlines():
        if not line.startswith("ok ") or "elapsed" not in line:
            continue
        ms = float(line.split("elapsed ")[1].split(" ms")[0])
        if "plain link" in line:
            link_rows["plain"].append(ms)
        elif "each way, call" in line:
            link_rows["delayed"].append(ms)
    if not link_rows["plain"] or not link_rows["delayed"]:
        raise ValueError("no timed calls in links.txt")
    w("| Link | calls | median ms |")
    w("|---|---:|---:|")
    w("| plain veth pair | %d | %.0f |" % (len(link_rows["plain"]),
                                          statistics.median(link_rows["plain"])))
    w("| 50 ms (+/- 10) each way | %d | %.0f |" % (len(link_rows["delayed"]),
                                                  statistics.median(link_rows["delayed"])))
    w("\nAbout three round trips of the delayed link, as expected of connect, hello and "
      "request.\n")
    return {"## Across a delayed link": lines_part(md)}


# --- memory -------------------------------------------------------------------------
def write_memory(run, r):
    mem = r.kv("memory.txt")
    if not mem:
        raise ValueError("no memory_bench figures")
    md = []
    w = md.append
    w("## Memory\n")
    w("`memory_bench` stands in for malloc and its family (counting usable block sizes, "
      "then forwarding to glibc), so every allocation of the process is counted: the "
      "library's, libstdc++'s and protobuf's. Calls through the shipped library against "
      "tarvo-service.\n")
    w("| Figure | bytes |")
    w("|---|---:|")
    w("| peak heap of the first call (machine identification included) | %s |" % mem.get("first_call_peak_bytes"))
    w("| kept after the first call (the process-wide identity and host facts) | %s |" % mem.get("first_call_kept_bytes"))
    w("| peak heap of one later call, above what was live before it | %s |" % mem.get("call_peak_bytes"))
    w("| kept after one later call | %s |" % mem.get("call_kept_bytes"))
    w("| allocations per later call | %s |" % mem.get("call_allocations"))
    w("| live heap growth over %s calls (%s failed) | %s |" % (
        mem.get("calls"), mem.get("failed_calls"), mem.get("live_growth_bytes")))
    w("\nSamples (live bytes by the counter, glibc `mallinfo2().uordblks`, resident set):\n")
    w("| calls | live bytes | uordblks | RSS KiB |")
    w("|---:|---:|---:|---:|")
    for line in r.text("memory.txt").splitlines():
        p = line.split()
        if len(p) == 5 and p[0] == "sample" and p[1].isdigit():
            w("| %s | %s | %s | %s |" % tuple(p[1:]))
    w("\nGoal: no growth over %s calls — %s.\n" % (mem.get("calls"), verdict(
        mem.get("live_growth_bytes") == "0" and mem.get("failed_calls") == "0")))
    w("Command: `build/bench/bench/memory_bench 100000`\n")
    return {"## Memory": lines_part(md)}


# --- the runners that compare in rounds: "bench NAME VALUE" lines, one set a round ----
def round_figures(r):
    """The runner's facts, every round's figures by name, and their medians."""
    values = r.bench_values()
    return r.meta(), values, {k: statistics.median(v) for k, v in values.items()}


def spread(values, key):
    """The range of a figure across the rounds."""
    return "%.3f–%.3f" % (min(values[key]), max(values[key]))


def call_row(medians, name, key, against):
    """A table row of a kind of call: its median and 90th percentile in µs."""
    return "| %s | %.1f | %.1f | %s |" % (
        name, medians[key + "_median_us"], medians[key + "_p90_us"], against)


def smoke_note(m):
    if m.get("quick") == "1":
        return ["", "A smoke run (`--quick`): too few calls for the goals to mean much."]
    return []


# --- the call trace -----------------------------------------------------------------
def write_trace(run, r):
    m, values, med_ = round_figures(r)
    off, file_ = med_["trace_off_ratio"], med_["trace_file_ratio"]
    before, head, rounds, calls = m["before"], m["head"], m["rounds"], m["calls"]
    section = [
        "<!-- trace:begin -->",
        "## The call trace",
        "",
        "One download-address call to a tarvo-service on loopback through three libraries in",
        "one process, called in turn: the library of %s (before the trace), this tree's (%s)" % (before, head),
        "with no trace, and a second copy of it tracing to a file (`TARVO_TRACE=<file>`).",
        "Median of %s calls each, in each of %s rounds; the ratios are the medians of the" % (calls, rounds),
        "rounds' ratios.",
        "",
        "| Library | Median call (µs) | Against before |",
        "|---|---|---|",
        "| before (%s) | %.1f | 1.000 |" % (before, med_["before_median_us"]),
        "| trace off | %.1f | %.3f |" % (med_["trace_off_median_us"], off),
        "| trace to a file | %.1f | %.3f |" % (med_["trace_file_median_us"], file_),
        "",
        "Goals: trace off within 1%% of before — %s; trace to a file within 5%% — %s." % (
            met(off <= 1.01), met(file_ <= 1.05)),
        "The file got %s lines in the last round (%s calls traced)." % (
            m["trace_lines"], int(calls) + 1),
        "",
        "Command: `%s`" % m["command"],
        "<!-- trace:end -->",
    ]
    return {"trace": marked_part(section)}


# --- calls through a proxy ----------------------------------------------------------
def write_proxy(run, r):
    m, values, med_ = round_figures(r)
    before, head, rounds, calls = m["before"], m["head"], m["rounds"], m["calls"]
    failed = int(sum(values.get("failed_calls", [0])))
    proxy, proxy90 = med_["proxy_ratio"], med_["proxy_p90_ratio"]
    direct, direct90 = med_["direct_ratio"], med_["direct_p90_ratio"]
    section = [
        "<!-- proxy:begin -->",
        "## Calls through a proxy",
        "",
        "One download-address call to a tarvo-service on %s:80, five kinds called in turn" % "127.0.0.205",
        "in one process: this tree's library (%s, its own copy) with `RpcSetProxy(\"127.0.0.206:3128\")`" % head,
        "through squid on 127.0.0.206:3128 (its own configuration: `cache deny all`, nothing",
        "cached); the floor client through the same squid (the library's two requests in proxy",
        "form, `POST http://127.0.0.205/ HTTP/1.1`, built once, sent on one new connection to",
        "squid per call, each response read by its Content-Length); the same floor over the",
        "library's socket layer (`net/socket_posix.cc`: bounded connect, a receive tried before",
        "each wait as the library's receive step does, `poll`, `recv`), which splits the",
        "library's extra time into its socket pattern and the rest; this tree's library with no",
        "proxy set and none in the environment; and the library of %s (before the proxy" % before,
        "support) making the same direct call. Median and 90th percentile of %s calls of" % calls,
        "each kind in each of %s rounds; the figures are the medians of the rounds' figures," % rounds,
        "the ratios the medians of the rounds' ratios (their range across rounds in brackets).",
        "Each call of the loop takes the kinds in the next of their 120 orders, so that each",
        "kind follows each other as often (with one fixed order, a call right after one",
        "through squid met squid still busy: two copies of one library came out 6-8% apart).",
        "",
        "| Call | Median (µs) | p90 (µs) | Against |",
        "|---|---|---|---|",
        call_row(med_, "library through squid", "through_proxy",
                 "floor through squid: %.3f median (%s), %.3f p90" % (
                     proxy, spread(values, "proxy_ratio"), proxy90)),
        call_row(med_, "floor client through squid", "floor_proxy", "1.000"),
        call_row(med_, "floor through squid over the library's sockets",
                 "floor_proxy_engine_sockets",
                 "floor through squid: %.3f median (the split)" % med_["proxy_sockets_ratio"]),
        call_row(med_, "library, no proxy", "direct",
                 "before: %.3f median (%s), %.3f p90" % (
                     direct, spread(values, "direct_ratio"), direct90)),
        call_row(med_, "library of %s, direct" % before, "before", "1.000"),
        "",
        "Goals: through squid within 5%% of the floor client through squid (medians) — %s" % met(proxy <= 1.05),
        "(p90: %.3f); no proxy within 1%% of before (ratio of medians 0.99–1.01) — %s." % (
            proxy90, met(0.99 <= direct <= 1.01)),
        "Failed calls: %d. squid logged %s requests to the service (%s expected: every call" % (
            failed, m["proxied"], m["expected"]),
        "through it, two requests each).",
        "",
        "Where the time goes (callgrind and strace of single calls, 2026-12-25, not rerun by",
        "this script): with no proxy the system calls are the same as before's, call for call.",
        "A first version parsed every answer's head a second time for its connection fields",
        "and read three environment variables per call (about 9,200 user instructions more",
        "than before's 61,200, 2.8% of the time); now a direct call reads no connection",
        "fields, two environment variables and takes no lock, and costs about 62,700",
        "instructions, 1,959 more than before's 60,700 (the route plan: the environment's two",
        "reads, the plan itself): the 1.6-1.9% left (two runs). Through squid a",
        "receive was first tried before each wait, and always failed (the answer has a second",
        "hop to make); the library now waits first there. Squid's longer heads cost the field",
        "parser about 8,000 instructions a call; the socket pattern accounts for the",
        "floor-over-the-library's-sockets row, and the rest of the library's extra time",
        "through squid is not yet accounted for.",
    ]
    section += smoke_note(m) + [
        "",
        "Machine: %s; %s." % (m["machine"], m["squid"]),
        "",
        "Command: `%s` (builds this tree and the before tree, starts tarvo-service and squid," % m["command"],
        "runs `build/bench/bench/proxy_bench BEFORE_LIB LIB LIB_COPY 127.0.0.205",
        "127.0.0.206:3128 %s` once per round)." % calls,
        "<!-- proxy:end -->",
    ]
    return {"proxy": marked_part(section)}


# --- calls on kept connections ------------------------------------------------------
def write_reuse(run, r):
    m, values, med_ = round_figures(r)
    before, head, rounds = m["before"], m["head"], m["rounds"]
    failed = int(sum(v for k, vs in values.items() if k.endswith("failed_calls") for v in vs))
    unit = {"loopback": ("µs", 1.0), "link": ("ms", 1e3), "squid": ("ms", 1e3)}
    section = [
        "<!-- reuse:begin -->",
        "## Calls on kept connections",
        "",
        "One download-address call at a time; four kinds called in turn in one process:",
        "the library of %s (before connection reuse), this tree's library (%s) as it ships" % (before, head),
        "(`connection_reuse` on: a kept connection, a hello, the request), a copy of it with",
        "`echo_reuse` on (the request alone, with the echo text of the call before), and a copy",
        "with `connection_reuse` off. The first call of each kind is left out: the figures are",
        "of the calls after it. Median and 90th percentile of each round; the figures are the",
        "medians of the rounds' figures, the ratios the medians of the rounds' ratios (their",
        "range across rounds in brackets). Each call of the loop takes the kinds in the next of",
        "their 24 orders.",
        "",
        "- loopback: tarvo-service on 127.0.0.208:80, %s calls of each kind, %s rounds." % (
            m["loop_calls"], rounds),
        "- link: the bench in a network namespace of its own, tarvo-service in another, joined",
        "  through a third whose vde hub and wirefilter delay each direction by %s ms" % m["delay_ms"],
        "  (a TCP connect: %s ms, the median of ten); %s calls of each kind, %s rounds." % (
            m["rtt"], m["link_calls"], rounds),
        "- squid: the same link, with squid (`cache deny all`) beside the service at its end:",
        "  the delayed link is between the host and squid. squid logged %s requests." % m["proxied"],
        "",
        "| Setting | Call | Median | p90 | Against before |",
        "|---|---|---|---|---|",
    ]
    for setting in ("loopback", "link", "squid"):
        u, div = unit[setting]
        for kind, label in (("before", "before (%s)" % before), ("reuse", "reuse (as shipped)"),
                            ("echo", "echo_reuse on"), ("off", "connection_reuse off")):
            median = med_["%s:%s_median_us" % (setting, kind)] / div
            p90 = med_["%s:%s_p90_us" % (setting, kind)] / div
            against = "1.000" if kind == "before" else "%.3f median (%s), %.3f p90" % (
                med_["%s:%s_ratio" % (setting, kind)], spread(values, "%s:%s_ratio" % (setting, kind)),
                med_["%s:%s_p90_ratio" % (setting, kind)])
            section.append("| %s | %s | %.2f %s | %.2f %s | %s |" % (
                setting, label, median, u, p90, u, against))
    goals = []
    for setting in ("link", "squid"):
        ratio, echo = med_["%s:reuse_ratio" % setting], med_["%s:echo_ratio" % setting]
        goals.append("%s: reuse %.3f of before, goal ≤ 0.70 — %s; echo_reuse %.3f, goal ≤ 0.36 — %s." % (
            setting, ratio, met(ratio <= 0.70), echo, met(echo <= 0.36)))
    lr, lp = med_["loopback:reuse_ratio"], med_["loopback:reuse_p90_ratio"]
    le, lep = med_["loopback:echo_ratio"], med_["loopback:echo_p90_ratio"]
    lo, lop = med_["loopback:off_ratio"], med_["loopback:off_p90_ratio"]
    goals.append("loopback: no call slower than before's: reuse %.3f (p90 %.3f), echo_reuse %.3f "
                 "(p90 %.3f), reuse off %.3f (p90 %.3f), within the ±1%% two copies of one "
                 "library differ by here — %s." % (
                     lr, lp, le, lep, lo, lop,
                     met(max(lr, lp, le, lep) <= 1.0 and max(lo, lop) <= 1.01)))
    section += ["", "Goals:", ""] + ["- " + g for g in goals]
    section += [
        "",
        "Where the time goes: before, a call is three round trips (connect, hello, request);",
        "on a kept connection two, with echo_reuse one; what is left over the link's round",
        "trips is the service's and squid's work. On loopback a kept connection saves the",
        "connect and the service's accept, echo_reuse the hello's round trip as well. With",
        "connection_reuse off a call makes the system calls before's makes, in the same order",
        "(strace of one `tarvo-rpc addr 1` call with each library, socket, poll, send,",
        "receive and close calls compared, 2026-12-25; not rerun by this script).",
    ]
    section += ["", "Failed calls: %d." % failed]
    section += smoke_note(m) + [
        "",
        "Machine: %s; %s." % (m["machine"], m["squid"]),
        "",
        "Command: `%s` (builds this tree and the before tree, makes the namespaces, starts" % m["command"],
        "tarvo-service and squid, runs `build/bench/bench/reuse_bench BEFORE_LIB LIB",
        "ECHO_COPY OFF_COPY SERVER CALLS [PROXY]` once per round in each setting).",
        "<!-- reuse:end -->",
    ]
    return {"reuse": marked_part(section)}


# --- calls over IPv6 ----------------------------------------------------------------
def write_ipv6(run, r):
    m, values, med_ = round_figures(r)
    before, head, rounds, calls = m["before"], m["head"], m["rounds"], m["calls"]
    fallback = m["fallback_calls"]
    failed = int(sum(values.get("failed_calls", [0])))
    v6, v6_90 = med_["ipv6_floor_ratio"], med_["ipv6_floor_p90_ratio"]
    d4, d4_90 = med_["direct4_ratio"], med_["direct4_p90_ratio"]
    section = [
        "<!-- ipv6:begin -->",
        "## Calls over IPv6",
        "",
        "One download-address call, five kinds called in turn in one process (each call of the",
        "loop takes the kinds in the next of their 120 orders), against two tarvo-service",
        "instances in a network namespace of the script's own: one on [2001:db8::5]:80 (a",
        "documentation address on the namespace's loopback), one on 198.18.0.7:80 (the range",
        "kept for network tests); the filter takes both and writes no line. This tree's library (%s) and the floor client (the library's two" % head,
        "requests, built once, on one new connection, each response read by its",
        "Content-Length) to the IPv6 address; this tree's library, the library of %s (before" % before,
        "IPv6) and the floor client to the IPv4 address. Median and 90th percentile of %s calls" % calls,
        "of each kind in each of %s rounds; the figures are the medians of the rounds' figures," % rounds,
        "the ratios the medians of the rounds' ratios (their range across rounds in brackets).",
        "",
        "| Call | Median (µs) | p90 (µs) | Against |",
        "|---|---|---|---|",
        call_row(med_, "library over IPv6", "direct6",
                 "floor over IPv6: %.3f median (%s), %.3f p90" % (
                     v6, spread(values, "ipv6_floor_ratio"), v6_90)),
        call_row(med_, "floor client over IPv6", "floor6", "1.000"),
        call_row(med_, "library over IPv4", "direct4",
                 "before: %.3f median (%s), %.3f p90" % (
                     d4, spread(values, "direct4_ratio"), d4_90)),
        call_row(med_, "library of %s over IPv4" % before, "before4", "1.000"),
        call_row(med_, "floor client over IPv4", "floor4",
                 "library over IPv4 against it: %.3f median" % med_["ipv4_floor_ratio"]),
        "",
        "Goals: over IPv6 within 5%% of the floor client over IPv6 (medians) — %s (p90: %.3f);" % (
            met(v6 <= 1.05), v6_90),
        "over IPv4 no slower than before, within 1%% (ratio of medians ≤ 1.01) — %s. Failed" % (
            met(d4 <= 1.01)),
        "calls: %d." % failed,
        "",
        "Where the time goes: the library takes %.1f µs more than the floor over IPv6 and %.1f µs" % (
            med_["direct6_median_us"] - med_["floor6_median_us"],
            med_["direct4_median_us"] - med_["floor4_median_us"]),
        "more over IPv4 (medians): the same work with either family (its bounded connect, a",
        "wait before each receive, building and enciphering both requests, the route plan).",
        "IPv6 itself costs the library nothing beyond the kernel's own: the floor is %.1f µs" % (
            med_["floor6_median_us"] - med_["floor4_median_us"]),
        "slower over IPv6 than over IPv4. Against the IPv6 floor that fixed work is %.1f%%" % (
            100 * (v6 - 1)),
        "here, as against the IPv4 floor (%.3f); the 5%% goal is not reached by any change in" % (
            med_["ipv4_floor_ratio"]),
        "the IPv6 path, only by making every call cheaper.",
        "",
        "A silent IPv6 path: calls to a name of both families (2001:db8::6, whose packets to",
        "port 80 the namespace drops, and 198.18.0.7) in turn with calls to a name with",
        "198.18.0.7 alone, both from the script's hosts file; %s of each per round." % fallback,
        "",
        "| Call | Median (ms) |",
        "|---|---|",
        "| name of both families, IPv6 silent | %.2f (slowest %.2f) |" % (
            med_["silent_v6_median_ms"], max(values["silent_v6_max_ms"])),
        "| name with IPv4 alone | %.2f |" % med_["v4_name_median_ms"],
        "",
        "Goal: within 250 ms and one round trip (here well under 1 ms) of the IPv4-alone call:",
        "%.2f ms more — %s." % (med_["silent_v6_extra_ms"], met(med_["silent_v6_extra_ms"] <= 251.0)),
    ]
    section += smoke_note(m) + [
        "",
        "Machine: %s." % m["machine"],
        "",
        "Command: `%s` (builds this tree and the before tree, starts the two services in its" % m["command"],
        "namespace, runs `build/bench/bench/ipv6_bench BEFORE_LIB LIB 198.18.0.7",
        "[2001:db8::5] %s dual.bench.tarvo-test v4.bench.tarvo-test %s` once per round)." % (
            calls, fallback),
        "<!-- ipv6:end -->",
    ]
    return {"ipv6": marked_part(section)}


# --- the service under attack ------------------------------------------------------
def fmt(v, digits=2):
    return "–" if v is None else ("%.*f" % (digits, v))


def write_attack(run, r):
    """The service attacked first (--before), then this tree's."""
    runs = [r.json(name) for name in ("before.json", "tree.json") if r.json(name)]
    if not runs:
        raise ValueError("no attack results")
    command = r.meta().get("command", "scripts/bench attack")
    md = ["<!-- attack:begin -->", "## The service under attack", ""]
    first = runs[-1]
    md.append(
        "Written by `scripts/bench attack` (run of %s). Loopback only, in a network namespace; "
        "`bench/attack.py` starts a fresh `tarvo-service` (default options, address space "
        "limited to %d MB) for each attack, opens %d attacking connections of one kind (unless "
        "said otherwise below) from "
        "127.0.1.1-4 (each reconnects a second after the service closes it), waits %g s, "
        "then a normal client calls `RpcRequestDownloadAddr` (kind 1, 2 s limit) through "
        "the shipped library every 20 ms for %g s while the attack goes on. Peak memory is "
        "the service's VmHWM. Attacks: **slow-head** 50 KB of a head of many fields at "
        "once, then 20 bytes a second; **slow-body** a head with Content-Length 2098000 "
        "and all but 1000 bytes of the body at once, then a byte a second; "
        "**many-connections** connections that send nothing; **never-reading** "
        "connections with a 4 KiB receive buffer that send hellos without end and never "
        "read the answers; **small-bodies** a head with Content-Length 61440 and 60,000 bytes of "
        "the body, then nothing (6000 connections); **answered-idle** a legal 100 KB request, "
        "its answer read, then nothing (3000 connections); **silent-at-cap** 2100 connections that send nothing, from 17 "
        "addresses (127.0.2.1-17), against a service started with `--max-connections "
        "2000`; **low-descriptors** the many-connections attack against a service whose "
        "descriptor limit is 256 (soft and hard); **large-echoes** 4 host processes "
        "(tarvo-rpc) looping calls that echo 1 MB."
        % (r.meta().get("date") or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), first["memory_limit_mb"],
           first["connections"], first.get("ramp", 6), first["seconds"]))
    md.append("")
    md.append("Goal: the normal client's median within 2× its idle value (the ratio in "
              "brackets) and no call failing, the service never ending on its own, and its "
              "peak memory within the buffered-bytes budget (256 MiB by default) plus 16 KiB "
              "for each of its open sockets at the peak (the bound column).")
    md.append("")
    md.append("| service | attack | calls | failed | median ms | p99 ms | peak MiB | bound MiB | attacking connections open | service sockets | service |")
    md.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for result in runs:
        idle = next((row["median_ms"] for row in result["rows"] if row["attack"] == "idle"), None)
        for row in result["rows"]:
            ratio = ""
            if idle and row["median_ms"] and row["attack"] != "idle":
                ratio = " (%.2f×)" % (row["median_ms"] / idle)
            failed = str(row["failed"])
            if row["failure_codes"]:
                failed += " (result %s)" % ", ".join(str(c) for c in row["failure_codes"])
            state = "ran on" if row["service_alive"] else "**ended** (exit %s)" % row["service_exit"]
            sockets = row.get("service_sockets_peak")
            bound = None if sockets is None else 256 + sockets * 16 / 1024.0
            md.append("| %s | %s | %d | %s | %s%s | %s | %s | %s | %d | %s | %s |" % (
                result["label"], row["attack"], row["calls"], failed, fmt(row["median_ms"]), ratio,
                fmt(row["p99_ms"]), fmt(row["peak_rss_mb"], 1), fmt(bound, 1),
                row["attack_connections_open_peak"], "–" if sockets is None else sockets,
                state))
    md.append("")
    md.append("Command: `%s`" % command)
    md.append("<!-- attack:end -->")
    return {"attack": marked_part(md)}


# --- service throughput -------------------------------------------------------------
TABLE_MARKER = "<!-- service-throughput:table -->\n"


def write_service_throughput(run, r):
    """The section's text is written by hand; a run adds its table at the top of the
    tables and keeps the one before it."""
    table = r.text("table.md").strip()
    if not table.startswith("| Loops |"):
        raise ValueError("no throughput table in table.md")
    text = run.old("service-throughput")
    if text is None or TABLE_MARKER not in text:
        raise ValueError("BENCHMARKS.md has no service-throughput section to add the table to")
    at = text.index(TABLE_MARKER) + len(TABLE_MARKER)
    blocks = (table + "\n\n" + text[at:]).split("\n\n")
    kept, count = [], 0
    for block in blocks:
        if block.startswith("| Loops |"):
            count += 1
            if count > 2:
                continue
        kept.append(block)
    return {"service-throughput": text[:at] + "\n\n".join(kept)}


# The sections in the order of the file: name -> (writer, the parts it writes). The
# machine (the head of the file) is written by a full run only; the other names are
# the runners of bench/run/. "## Signed replies" is written by hand.
SECTIONS = [
    ("machine", write_machine, (HEAD, "## The machine")),
    ("call", write_call, ("## Call latency", "## Throughput")),
    ("envelope", write_envelope, ("## Envelope",)),
    ("http", write_http, ("## HTTP parsing",)),
    ("hostile", write_hostile, ("## Hostile input",)),
    ("first-call", write_first_call, ("## First call of a process",)),
    ("wine", write_wine, ("## The Windows call under Wine against a raw-Winsock floor",)),
    ("links", write_links, ("## Across a delayed link",)),
    ("memory", write_memory, ("## Memory",)),
    ("trace", write_trace, ("trace",)),
    ("proxy", write_proxy, ("proxy",)),
    ("reuse", write_reuse, ("reuse",)),
    ("ipv6", write_ipv6, ("ipv6",)),
    ("attack", write_attack, ("attack",)),
    ("service-throughput", write_service_throughput, ("service-throughput",)),
]
PART_ORDER = [part for _, _, parts in SECTIONS for part in parts]
MARKED_BEGIN = re.compile(r"^<!-- [\w-]+:begin -->$", re.M)


def line_at(doc, line, start=0):
    """Where a line equal to LINE starts in DOC, or -1."""
    m = re.compile("^" + re.escape(line) + "$", re.M).search(doc, start)
    return m.start() if m else -1


def next_part(doc, start):
    """Where the part after the one that starts before START begins: the next "## "
    heading or marked part, else the end."""
    ends = [len(doc)]
    m = re.compile(r"^## ", re.M).search(doc, start)
    if m:
        ends.append(m.start())
    m = MARKED_BEGIN.search(doc, start)
    if m:
        ends.append(m.start())
    return min(ends)


def find_part(doc, key):
    """(begin, end) of a part in DOC, or None."""
    if key == HEAD:
        return (0, next_part(doc, 0)) if doc.startswith("# ") else None
    if key.startswith("## "):
        at = line_at(doc, key)
        return None if at < 0 else (at, next_part(doc, at + len(key)))
    begin = line_at(doc, "<!-- %s:begin -->" % key)
    if begin < 0:
        return None
    end_marker = "<!-- %s:end -->" % key
    end = line_at(doc, end_marker, begin)
    return None if end < 0 else (begin, end + len(end_marker))


def put_part(doc, key, text):
    """DOC with the part KEY replaced by TEXT, or, when DOC lacks it, TEXT put before the
    first part that follows it in PART_ORDER (at the end when none does). Everything
    else of DOC is kept as it is."""
    span = find_part(doc, key)
    if span:
        return doc[:span[0]] + text + doc[span[1]:]
    # A heading part ends with its blank line; a marked part needs one after it.
    block = text if key == HEAD or key.startswith("## ") else text + "\n\n"
    for later in PART_ORDER[PART_ORDER.index(key) + 1:]:
        span = find_part(doc, later)
        if span:
            return doc[:span[0]] + block + doc[span[0]:]
    if doc and not doc.endswith("\n"):
        doc += "\n"
    if doc and not doc.endswith("\n\n"):
        doc += "\n"
    return doc + block


def report(results_dir, out_path):
    doc = ""
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as f:
            doc = f.read()
    run = Run(results_dir, doc)
    written, failed = [], []
    for name, writer, parts in SECTIONS:
        results = run.section(name)
        if results is None:
            continue
        try:
            texts = writer(run, results)
        except (KeyError, ValueError, IndexError, ZeroDivisionError, OSError) as e:
            # A section whose figures are incomplete keeps the text it had.
            failed.append(name)
            print("report.py: %s: results in %s unusable (%s: %s); its text is kept" % (
                name, results.folder, type(e).__name__, e), file=sys.stderr)
            continue
        new_doc = doc
        for part in parts:
            new_doc = put_part(new_doc, part, texts[part])
        doc = new_doc
        written.append(name)
    if written:
        with open(out_path, "w", encoding="utf-8") as f:
            f.write(doc)
    print("report.py: wrote %s into %s" % (", ".join(written) or "no section", out_path))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--count-winsock":
        count_winsock(argv[2])
        return 0
    if len(argv) == 2 and argv[1] == "--list":
        for name, _, _ in SECTIONS:
            if name != "machine":
                print(name)
        return 0
    if len(argv) == 3 and not argv[1].startswith("-"):
        return report(argv[1], argv[2])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
