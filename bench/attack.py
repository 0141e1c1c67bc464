#!/usr/bin/env python3
"""Attacks on tarvo-service while a normal client calls it, on loopback only.

Each phase starts a fresh service, lets one kind of attacker open its connections,
then makes a normal client call the service through the shipped library (one
download-address call every 20 ms, each with a 2 s limit) while the attack goes on.
It records the normal client's latency and failures and the service's peak memory
(VmHWM), and whether the service was still running at the end. Every phase is
bounded in time and connections, and the script stops everything it started.

  attack.py --service PATH --library PATH --out FILE.json [--connections N]
            [--seconds S] [--memory-limit-mb M] [--label TEXT]

Modes used internally: --attacker KIND, --normal. scripts/bench attack runs it, and
bench/report.py writes the attack section of BENCHMARKS.md from FILE.json.
"""
import argparse
import asyncio
import ctypes
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

SERVICE_IP = "127.0.0.220"
CAPTURE_IP = "127.0.0.221"
# Attackers come from addresses of their own, as they would from the network; the
# normal client connects from the kernel's default source.
ATTACK_SOURCES = ["127.0.1.%d" % i for i in range(1, 5)]
KINDS = ["idle", "slow-head", "slow-body", "many-connections", "never-reading", "small-bodies",
         "answered-idle", "silent-at-cap", "low-descriptors", "large-echoes", "half-heads-at-cap"]
# Silent connections at the connection cap come from many addresses, so that the
# per-address cap does not stop them first.
MANY_SOURCES = ["127.0.2.%d" % i for i in range(1, 18)]
# Per kind: the service's own options and descriptor limit, and how many attacking
# connections (None: --connections).
SERVICE_ARGS = {"silent-at-cap": ["--max-connections", "2000"],
                "half-heads-at-cap": ["--max-connections", "2000"]}
SERVICE_NOFILE = {"low-descriptors": 256}
CONNECTIONS = {"silent-at-cap": 2100, "large-echoes": 4, "small-bodies": 6000, "answered-idle": 3000,
               "half-heads-at-cap": 2100}


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# --- one real hello, captured from the library ---

def capture_hello(rpc):
    """The bytes of the hello the library sends (head and body), by letting tarvo-rpc
    call a listener here that never answers."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((CAPTURE_IP, 80))
    listener.listen(1)
    proc = subprocess.Popen([rpc, "--server", CAPTURE_IP, "--time-limit-ms", "3000", "call",
                             "5", "--hex", "00"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    listener.settimeout(5)
    conn, _ = listener.accept()
    conn.settimeout(5)
    data = b""
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end + 4].decode("latin-1")
            length = 0
            for line in head.split("\r\n"):
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(data) >= end + 4 + length:
                data = data[:end + 4 + length]
                break
        chunk = conn.recv(65536)
        if not chunk:
            raise SystemExit("capture: the library closed before its hello was whole")
        data += chunk
    conn.close()
    listener.close()
    proc.wait(timeout=10)
    return data


# --- attackers ---

class Attack:
    def __init__(self, kind, n, seconds, hello, rpc=None, echo_file=None):
        self.kind, self.n, self.seconds, self.hello = kind, n, seconds, hello
        self.rpc, self.echo_file = rpc, echo_file
        # A body of 61,440 bytes of which 60,000 are sent; the rest never comes.
        self.small_body_head = ("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 61440\r\n\r\n"
                                ).encode()
        # A 100,001-byte body block after the hello's header block: a legal request
        # (answered with status 1, its body not being an envelope) that leaves a
        # connection which has read 100 KB.
        end = hello.find(b"\r\n\r\n") + 4
        packet = hello[end:]
        header_len = int.from_bytes(packet[:4], "big")
        big = packet[:6 + header_len] + (100001).to_bytes(4, "big") + packet[6 + header_len + 4:
                                                                          6 + header_len + 6]
        big += b"\x01" * 100001
        self.large_request = ("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n"
                              % len(big)).encode() + big
        self.open = 0
        self.refused = 0
        self.deadline = time.monotonic() + seconds
        many = "".join("X-Field-%05d: v\r\n" % i for i in range(4000))
        self.slow_head = ("POST / HTTP/1.1\r\nHost: t\r\n" + many).encode()[:60000]
        self.body_len = 2098000
        self.slow_body_head = ("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n"
                               % self.body_len).encode()
        self.slow_body_fast = b"\x00" * (self.body_len - 1000)

    async def echo_loop(self):
        # The library's own calls, each a hello and a 1 MB echo on a new connection.
        while time.monotonic() < self.deadline:
            proc = await asyncio.create_subprocess_exec(
                self.rpc, "--server", SERVICE_IP, "--time-limit-ms", "10000", "call", "--file",
                self.echo_file, "77", stdout=asyncio.subprocess.DEVNULL,
                stderr=asyncio.subprocess.DEVNULL)
            self.open += 1
            await proc.wait()
            self.open -= 1

    async def connection(self, index):
        if self.kind == "large-echoes":
            return await self.echo_loop()
        sources = (MANY_SOURCES if self.kind in ("silent-at-cap", "half-heads-at-cap")
                   else ATTACK_SOURCES)
        source = sources[index % len(sources)]
        while time.monotonic() < self.deadline:
            sock = socket.socket()
            sock.setblocking(False)
            if self.kind == "never-reading":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            try:
                sock.bind((source, 0))
                await asyncio.get_running_loop().sock_connect(sock, (SERVICE_IP, 80))
                reader, writer = await asyncio.open_connection(sock=sock)
            except OSError:
                sock.close()
                await asyncio.sleep(1)
                continue
            self.open += 1
            try:
                await asyncio.wait_for(self.run(reader, writer),
                                       max(0.1, self.deadline - time.monotonic()))
            except (OSError, asyncio.TimeoutError, ConnectionError):
                pass
            finally:
                self.open -= 1
                writer.transport.abort()
            self.refused += 1
            await asyncio.sleep(1)  # then come back, as an attacker would

    async def closed(self, reader):
        # True once the service closes; never reads more than a little.
        try:
            data = await reader.read(4096)
        except (OSError, ConnectionError):
            return True
        return not data

    async def run(self, reader, writer):
        if self.kind == "slow-head":
            # Most of a head of many fields at once, then 20 bytes a second.
            at = 50000
            writer.write(self.slow_head[:at])
            while at < len(self.slow_head):
                writer.write(self.slow_head[at:at + 2])  # 20 bytes a second
                at += 2
                await writer.drain()
                try:
                    if await asyncio.wait_for(self.closed(reader), 0.1):
                        return
                except asyncio.TimeoutError:
                    pass
        elif self.kind == "slow-body":
            writer.write(self.slow_body_head)
            writer.write(self.slow_body_fast)
            await writer.drain()
            for _ in range(999):
                writer.write(b"\x00")  # then a byte a second
                await writer.drain()
                try:
                    if await asyncio.wait_for(self.closed(reader), 1.0):
                        return
                except asyncio.TimeoutError:
                    pass
        elif self.kind == "half-heads-at-cap":
            # Every slot held by a head that is never whole: a byte every half second,
            # within the head timeout's reach only after 10 s.
            head = b"POST / HTTP/1.1\r\nHost: 127.0.0.220\r\n" + b"X-Slow: " + b"s" * 4000
            for i in range(len(head)):
                writer.write(head[i:i + 1])
                await writer.drain()
                try:
                    if await asyncio.wait_for(self.closed(reader), 0.5):
                        return
                except asyncio.TimeoutError:
                    pass
        elif self.kind in ("many-connections", "silent-at-cap", "low-descriptors"):
            while not await self.closed(reader):
                pass
        elif self.kind == "small-bodies":
            writer.write(self.small_body_head + b"\x00" * 60000)
            await writer.drain()
            while not await self.closed(reader):
                pass
        elif self.kind == "answered-idle":
            writer.write(self.large_request)
            await writer.drain()
            await reader.readuntil(b"\r\n\r\n")
            while not await self.closed(reader):
                pass
        elif self.kind == "never-reading":
            while True:
                writer.write(self.hello * 16)
                await writer.drain()  # blocks for good once both sides' buffers are full

    async def main(self):
        tasks = [asyncio.create_task(self.connection(i)) for i in range(self.n)]

        async def report():
            while time.monotonic() < self.deadline:
                print("open %d" % self.open, flush=True)
                await asyncio.sleep(0.5)
        tasks.append(asyncio.create_task(report()))
        await asyncio.gather(*tasks, return_exceptions=True)


def attacker_main(args):
    raise_descriptor_limit()
    hello = open(args.hello_file, "rb").read()
    asyncio.run(Attack(args.attacker, args.connections, args.seconds, hello, args.rpc,
                       args.echo_file).main())


# --- the normal client ---

def normal_main(args):
    lib = ctypes.CDLL(args.library)
    f = lib.RpcRequestDownloadAddr
    f.restype = ctypes.c_int32
    f.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32,
                  ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
    buf = ctypes.create_string_buffer(512)
    size = ctypes.c_uint32()
    results = []
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        size.value = 512
        t0 = time.perf_counter()
        rc = f(1, SERVICE_IP.encode(), 1, 0, 2000, buf, ctypes.byref(size))
        results.append([(time.perf_counter() - t0) * 1000.0, rc])
        time.sleep(0.02)
    with open(args.out, "w") as out:
        json.dump(results, out)


# --- the phases ---

def rss_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def open_sockets(pid):
    try:
        return sum(1 for fd in os.listdir("/proc/%d/fd" % pid)
                   if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"))
    except OSError:
        return 0


def phase(args, kind, hello_file, workdir):
    limit = args.memory_limit_mb * 1024 * 1024

    def service_limits():
        raise_descriptor_limit()
        if kind in SERVICE_NOFILE:
            n = SERVICE_NOFILE[kind]
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    log = open(os.path.join(workdir, "service-%s.log" % kind), "w")
    connections = CONNECTIONS.get(kind, args.connections)
    service = subprocess.Popen([args.service, "--listen", SERVICE_IP] + SERVICE_ARGS.get(kind, []),
                               stdout=log, stderr=subprocess.STDOUT,
                               preexec_fn=service_limits)
    time.sleep(0.5)
    attacker = None
    peak_open = 0
    if kind != "idle":
        attacker = subprocess.Popen([sys.executable, __file__, "--attacker", kind,
                                     "--connections", str(connections),
                                     "--seconds", str(args.ramp + args.seconds + 2),
                                     "--hello-file", hello_file, "--rpc", args.rpc,
                                     "--echo-file", os.path.join(workdir, "echo.bin")],
                                    stdout=subprocess.PIPE, text=True)
    peak_rss = 0
    peak_service_open = 0
    t_end_ramp = time.monotonic() + (args.ramp if attacker else 0)
    while time.monotonic() < t_end_ramp:
        time.sleep(0.2)
        peak_rss = max(peak_rss, rss_kb(service.pid, "VmRSS") or 0)
        peak_service_open = max(peak_service_open, open_sockets(service.pid))
    normal_out = os.path.join(workdir, "normal-%s.json" % kind)
    normal = subprocess.Popen([sys.executable, __file__, "--normal", "--library", args.library,
                               "--seconds", str(args.seconds), "--out", normal_out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while normal.poll() is None:
        time.sleep(0.2)
        peak_rss = max(peak_rss, rss_kb(service.pid, "VmRSS") or 0)
        peak_service_open = max(peak_service_open, open_sockets(service.pid))
    hwm = rss_kb(service.pid, "VmHWM")
    alive = service.poll() is None
    if attacker:
        attacker.send_signal(signal.SIGTERM)
        out, _ = attacker.communicate(timeout=30)
        for line in out.splitlines():
            if line.startswith("open "):
                peak_open = max(peak_open, int(line.split()[1]))
    if alive:
        service.send_signal(signal.SIGTERM)
    try:
        service.wait(timeout=20)
    except subprocess.TimeoutExpired:
        service.kill()
        service.wait()
    log.close()
    results = json.load(open(normal_out))
    lat = sorted(r[0] for r in results if r[1] == 0)
    failed = [r[1] for r in results if r[1] != 0]
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else None
    return {
        "attack": kind,
        "calls": len(results),
        "failed": len(failed),
        "failure_codes": sorted(set(failed)),
        "median_ms": statistics.median(lat) if lat else None,
        "p99_ms": p99,
        "peak_rss_mb": round(max(peak_rss, hwm or 0) / 1024.0, 1),
        "attack_connections_open_peak": peak_open,
        "service_sockets_peak": peak_service_open,
        "service_alive": alive,
        "service_exit": None if alive else service.returncode,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--service")
    p.add_argument("--library")
    p.add_argument("--rpc")
    p.add_argument("--out")
    p.add_argument("--label", default="")
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--ramp", type=float, default=6)
    p.add_argument("--memory-limit-mb", type=int, default=1536)
    p.add_argument("--kinds", default=",".join(KINDS))
    p.add_argument("--attacker")
    p.add_argument("--hello-file")
    p.add_argument("--echo-file")
    p.add_argument("--normal", action="store_true")
    args = p.parse_args()
    if args.attacker:
        return attacker_main(args)
    if args.normal:
        return normal_main(args)
    workdir = os.path.dirname(os.path.abspath(args.out))
    os.makedirs(workdir, exist_ok=True)
    hello_file = os.path.join(workdir, "hello.bin")
    with open(hello_file, "wb") as f:
        f.write(capture_hello(args.rpc))
    with open(os.path.join(workdir, "echo.bin"), "wb") as f:
        f.write(os.urandom(1 << 20))
    rows = []
    for kind in args.kinds.split(","):
        row = phase(args, kind, hello_file, workdir)
        print(json.dumps(row), flush=True)
        rows.append(row)
    with open(args.out, "w") as f:
        json.dump({"label": args.label, "connections": args.connections,
                   "seconds": args.seconds, "ramp": args.ramp, "memory_limit_mb": args.memory_limit_mb,
                   "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
