#!/usr/bin/env python3
"""Writes BENCHMARKS.md from the results scripts/bench collected.

Usage: report.py RESULTS_DIR OUTPUT_MD
       report.py --wine-only RESULTS_DIR OUTPUT_MD   (rewrites only the section of the
                 Windows call under Wine in OUTPUT_MD, from a results folder that may hold
                 nothing else)
       report.py --count-winsock TRACE   (the Winsock calls of a WINEDEBUG=+winsock log)
Every figure is the median over the repetitions of one run; every comparison is a
ratio of two things measured side by side in that run.
"""
import json
import os
import re
import statistics
import sys

# The Winsock functions a call may make, as Wine's trace names them.
WINSOCK_CALLS = ("gethostbyname", "socket", "WSAIoctl", "connect", "select", "getsockopt",
                 "WS2_sendto", "WS2_recv_base", "closesocket")

if len(sys.argv) == 3 and sys.argv[1] == "--count-winsock":
    counts = dict.fromkeys(WINSOCK_CALLS, 0)
    # Each call's entry line; Wine also traces its outcome ("select status 0.",
    # "connect failed, ...") on lines that do not count.
    entry = re.compile(r"trace:winsock:(\w+) (?!status|failed|created)")
    with open(sys.argv[2], errors="replace") as f:
        for line in f:
            m = entry.search(line)
            if m and m.group(1) in counts:
                counts[m.group(1)] += 1
    for name in WINSOCK_CALLS:
        print(name, counts[name])
    sys.exit(0)

wine_only = len(sys.argv) == 4 and sys.argv[1] == "--wine-only"
res, out_path = sys.argv[-2], sys.argv[-1]
WINE_TITLE = "## The Windows call under Wine against a raw-Winsock floor\n"


def load(name):
    path = os.path.join(res, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def runs(doc):
    """run_name -> list of repetition rows (aggregates skipped)."""
    table = {}
    for b in doc["benchmarks"] if doc else []:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        table.setdefault(b["run_name"], []).append(b)
    return table


def med(rows, key):
    vals = [r[key] for r in rows if key in r]
    return statistics.median(vals) if vals else float("nan")


def text(name):
    path = os.path.join(res, name)
    return open(path).read() if os.path.exists(path) else ""


def kv(name):
    d = {}
    for line in text(name).splitlines():
        parts = line.split()
        if len(parts) == 2:
            d[parts[0]] = parts[1]
    return d


def verdict(ok):
    return "met" if ok else "**missed**"


md = []
w = md.append
call = load("call.json")
env = load("envelope.json")
http = load("http.json")
hostile = load("hostile.json")
ctx = (call or env or http or {}).get("context", {})
info = kv("machine.txt")

w("# Benchmarks\n")
w("Written by `scripts/bench` (figures below are from the run of %s). Each figure is the "
  "median over %s repetitions, run with Google Benchmark's random interleaving so that the "
  "things compared take turns on the machine; every comparison is a ratio of two things "
  "measured side by side in the same run, never an absolute time against a number from "
  "elsewhere.\n" % (ctx.get("date", "?"), info.get("repetitions", "?")))
w("## The machine\n")
w("- %s, %s logical CPUs reported (`nproc`: %s), Linux %s, %s." % (
    info.get("cpu", "?").replace("_", " "), ctx.get("num_cpus", "?"), info.get("nproc", "?"),
    info.get("kernel", "?"), info.get("compiler", "?").replace("_", " ")))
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

# --- call latency -----------------------------------------------------------------
if call:
    t = runs(call)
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
      "floor's bytes go through the library's own socket layer (`rpc/socket_posix.cc`: "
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
        "the %s allocations of a call (see Memory).\n"
        % kv("memory.txt").get("call_allocations", "?"))

    # --- throughput
    w("## Throughput\n")
    w("Calls per second with N host threads, each making calls back to back; threads are "
      "spread over 4 tarvo-service instances (127.0.0.200-203; one service is one event-loop "
      "thread). The floor client at the same thread counts shows what the service and the "
      "machine allow. Cores: %s reported, shared with the other agents; the 8-thread goal "
      "assumes 8 free cores, which this run did not have.\n" % info.get("nproc", "?"))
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

# --- envelope ---------------------------------------------------------------------
if env:
    t = runs(env)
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

# --- http -------------------------------------------------------------------------
if http:
    t = runs(http)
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

# --- hostile ----------------------------------------------------------------------
if hostile:
    t = runs(hostile)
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

# --- first call -------------------------------------------------------------------
w("## First call of a process\n")
w("`first_call_bench` (a plain program, built for both targets) loads the library, makes "
  "one call and then 20 more against tarvo-service on 127.0.0.210:80; the first call "
  "identifies the machine (adapter and disk facts, the identity store file). "
  "Identification = first call − median of the later calls. Each run is a fresh process; "
  "medians over the runs.\n")
w("| Target | runs | load ms | first call ms | later call ms | identification ms |")
w("|---|---:|---:|---:|---:|---:|")
for label, name in (("Linux, native", "first_call_native.txt"),
                    ("Windows 32-bit DLL under Wine 8.0", "first_call_wine.txt"),
                    ("Windows 64-bit DLL under Wine 8.0", "first_call_wine64.txt")):
    rows = {}
    for line in text(name).replace("\r", "").splitlines():
        p = line.split()
        if len(p) == 3 and p[0] == "bench":
            rows.setdefault(p[1], []).append(float(p[2]))
    if not rows:
        w("| %s | skipped (%s) | | | | |" % (label, text(name + ".skipped").strip() or "not run"))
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

# --- the Windows call under Wine --------------------------------------------------------
def bench_lines(name):
    rows = {}
    for line in text(name).replace("\r", "").splitlines():
        p = line.split()
        if len(p) == 3 and p[0] == "bench":
            try:
                rows.setdefault(p[1], []).append(float(p[2]))
            except ValueError:
                pass
    return rows


def winsock_per_call(bits, side):
    short, long_ = kv("winsock_%s_%s_10.txt" % (bits, side)), kv("winsock_%s_%s_30.txt" % (bits, side))
    if not short or not long_:
        return None
    return {k: (int(long_.get(k, 0)) - int(short.get(k, 0))) / 20.0 for k in WINSOCK_CALLS}


wine_rows = {bits: bench_lines("wine_call_%s.txt" % bits) for bits in (32, 64)}
if any(r.get("ratio") for r in wine_rows.values()):
    wine_from = len(md)
    w(WINE_TITLE)
    w("`wine_call_bench` (built for both Windows bitnesses) makes download-address calls "
      "through the shipped DLL and, in turns with them, floor calls: raw blocking Winsock, "
      "one connection, the same two precomputed POSTs, each response read by its "
      "Content-Length. Both talk to tarvo-service on 127.0.0.210:80 on the Linux side. "
      "Medians of each run's per-call medians.\n")
    w("| DLL | runs | library µs | floor µs | library / floor | goal ≤ 1.15 |")
    w("|---|---:|---:|---:|---:|---|")
    for bits in (32, 64):
        r = wine_rows[bits]
        if not r.get("ratio"):
            w("| %d-bit | not run | | | | |" % bits)
            continue
        ratio = statistics.median(r["ratio"])
        w("| %d-bit | %d | %.0f | %.0f | %.2f× | %s |" % (
            bits, len(r["ratio"]), statistics.median(r["library_median_us"]),
            statistics.median(r["floor_median_us"]), ratio, verdict(ratio <= 1.15)))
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
        for line in text("wine_costs_%d.txt" % bits).replace("\r", "").splitlines():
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
            w("| `%s` | %s | %s | %s |" % (name, "%.1f" % costs[32][name] if name in costs[32] else "–",
                                          "%.1f" % costs[64][name] if name in costs[64] else "–", note))
        null = {}
        for bits in (32, 64):
            for line in text("wine_costs_%d_null.txt" % bits).replace("\r", "").splitlines():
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
    w("Command: `scripts/bench` runs `wine build/bench-win32/bench/wine_call_bench.exe "
      "127.0.0.210 200` and `/usr/lib/wine/wine64 build/bench-win64/bench/wine_call_bench.exe "
      "127.0.0.210 200`, then the traced and `costs` runs; `bench/report.py --wine-only "
      "RESULTS BENCHMARKS.md` rewrites this section alone from such results.\n")

    wine_section = md[wine_from:]

if wine_only:
    if not any(r.get("ratio") for r in wine_rows.values()):
        sys.exit("report.py: no Wine call results in " + res)
    previous = open(out_path).read()
    begin = previous.index(WINE_TITLE)
    end = previous.find("\n## ", begin + len(WINE_TITLE))
    end = len(previous) if end < 0 else end + 1
    with open(out_path, "w") as f:
        f.write(previous[:begin] + "\n".join(wine_section) + "\n" + previous[end:])
    sys.exit(0)

# --- real links -------------------------------------------------------------------
w("## Across a delayed link\n")
w("`tests/links/real_links_test.sh` runs `tarvo-rpc addr 2 5` from one network namespace "
  "to `tarvo-service` in another: over a plain veth pair, and through a third namespace "
  "whose vde hub and wirefilter delay each packet by 50 ms (+/- 10) each way. A call is "
  "connect, hello and request: three round trips of about 100 ms. Elapsed times include "
  "the start of the `tarvo-rpc` process.\n")
link_rows = {"plain": [], "delayed": []}
for line in text("links.txt").splitlines():
    if not line.startswith("ok ") or "elapsed" not in line:
        continue
    ms = float(line.split("elapsed ")[1].split(" ms")[0])
    if "plain link" in line:
        link_rows["plain"].append(ms)
    elif "each way, call" in line:
        link_rows["delayed"].append(ms)
if link_rows["plain"] and link_rows["delayed"]:
    w("| Link | calls | median ms |")
    w("|---|---:|---:|")
    w("| plain veth pair | %d | %.0f |" % (len(link_rows["plain"]),
                                          statistics.median(link_rows["plain"])))
    w("| 50 ms (+/- 10) each way | %d | %.0f |" % (len(link_rows["delayed"]),
                                                  statistics.median(link_rows["delayed"])))
    w("\nAbout three round trips of the delayed link, as expected of connect, hello and "
      "request.\n")
else:
    w("Not run (%s).\n" % (text("links.txt.skipped").strip() or "no results"))

# --- memory -----------------------------------------------------------------------
mem = kv("memory.txt")
if mem:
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
    for line in text("memory.txt").splitlines():
        p = line.split()
        if len(p) == 5 and p[0] == "sample" and p[1].isdigit():
            w("| %s | %s | %s | %s |" % tuple(p[1:]))
    w("\nGoal: no growth over %s calls — %s.\n" % (mem.get("calls"), verdict(
        mem.get("live_growth_bytes") == "0" and mem.get("failed_calls") == "0")))
    w("Command: `build/bench/bench/memory_bench 100000`\n")

# The trace, proxy and attack sections are written by scripts/bench-trace,
# scripts/bench-proxy, scripts/attack and scripts/bench-service, not by this run: keep them.
if os.path.exists(out_path):
    previous = open(out_path).read()
    for begin, end in (("<!-- trace:begin -->", "<!-- trace:end -->"),
                       ("<!-- proxy:begin -->", "<!-- proxy:end -->"),
                       ("<!-- attack:begin -->", "<!-- attack:end -->"),
                       ("<!-- service-throughput:begin -->", "<!-- service-throughput:end -->")):
        if begin in previous and end in previous:
            md.append(previous[previous.index(begin):previous.index(end) + len(end)])

with open(out_path, "w") as f:
    f.write("\n".join(md) + "\n")
