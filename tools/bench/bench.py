#!/usr/bin/env python3
"""Runs every benchmark of the service against a private stack and writes one JSON file per run
plus a short table on stdout.

    tools/bench/run-all [--quick] [--only PART,...] [--out FILE] [--no-build] [--rounds N]
                        [--compare BIN...]

Parts, in the order they run: memory, http, grpc, limits, growth, checkout, peers, bulkhead,
audit, allocs, compare (default: all; compare only when --compare names the binaries).
Nothing here passes or fails on a figure; the goals are reported as ratios, met or not.
"""

import argparse
import concurrent.futures
import datetime
import http.client
import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BENCH = os.path.join(ROOT, "tools", "bench")
WRK_DIR = os.path.join(BENCH, "wrk")
CLK_TCK = os.sysconf("SC_CLK_TCK")

# User ids are 24 hex digits: an 8-digit prefix per group, then the index in 16 (bench-seed).
MAIN_PREFIX = "be000000"   # the one user of the single-user scenarios
PAY_PREFIX = "be000001"    # one user per checkout connection
GRPC_PREFIX = "be000002"   # users credited and written to over gRPC
FILL_PREFIX = "be0000ff"   # everyone else in the collections of the growth scenario
DUE_PREFIX = "be0000fe"    # the accounts holding due outbox entries in the growth scenario
MAX_CONNECTIONS = 256
MAIN_HISTORY = 20          # records of the main user, so GET /history lists a full page

# The checkout's cart: the three tariffs of tools/bench/checkout-seed.json.
TARIFFS = ["6560f1a2b3c4d5e6f7a8d001", "6560f1a2b3c4d5e6f7a8d002", "6560f1a2b3c4d5e6f7a8d0b3"]

# The programs of the limits, by CMake target; a missing one leaves its rows "missing".
LIMIT_TARGETS = ["bench-floor", "bench-mongo-findone", "bench-rs256-verify", "bench-curl-reuse",
                 "bench-grpc-reuse"]
PARTS = ["memory", "http", "grpc", "limits", "growth", "checkout", "peers", "bulkhead", "audit",
         "allocs",
         "compare"]
ALLOCS_CONNECTIONS = 16    # GET /account with the counting allocator preloaded

# The user of the checkout comparison: the stand-in auth service of checkout-seed.json knows it.
CHECKOUT_USER = "6560f1a2b3c4d5e6f7a8b901"
COMPARE_CONNECTIONS = "16,64"  # GET /account of several binaries in turns (default)
BULKHEAD_CONNECTIONS = 16  # GET /account beside the hanging peer calls
BULKHEAD_HELD = 24         # PATCH /wallet calls kept waiting on the silent currency peer
PEER_WORKERS = 8           # HTTP_PEER_WORKERS of the service (its default)
GOAL_BULKHEAD_P99 = 2.0

# Goals: each is a ratio of measured figures to a bound.
GOAL_ACCOUNT_CPU = 1.25
GOAL_TRIVIAL_CPU = 1.5
GOAL_CHECKOUT_LATENCY = 1.3
GOAL_CHECKOUT_CPU = 1.5
GOAL_GROWTH = 1.2
GOAL_RSS_IDLE_MIB = 64
GOAL_RSS_CONNECTIONS_MIB = 128
OPEN_CONNECTIONS = 10000
GOAL_CONNECTIONS = 16      # the connection count at which the CPU goals are read
# GET /account of the service against the twins (tools/bench/twins), at least these ratios.
GOAL_RPS_OVER_GO_TWIN = 2.0
GOAL_RPS_OVER_RUST_TWIN = 1.3
GOAL_P99_UNDER_TWINS = 0.5
TWINS = os.path.join(BENCH, "twins")


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ----------------------------------------------------------------------------- processes

def cpu_micros(pid):
    """utime + stime of a whole process (every thread) in microseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) * 1_000_000 // CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for {pid}")


class RssSampler:
    """The highest VmRSS of a process while the block runs, sampled every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            try:
                self.peak = max(self.peak, rss_kib(self.pid))
            except (OSError, BenchError):
                return
            if self._stop.wait(0.1):
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        try:
            self.peak = max(self.peak, rss_kib(self.pid))
        except (OSError, BenchError):
            pass


class Background:
    """A child process with its output in a file, stopped with SIGTERM (then SIGKILL)."""

    def __init__(self, argv, log_path, env=None, cwd=ROOT):
        self.log_path = log_path
        self._log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdout=self._log, stderr=subprocess.STDOUT, env=env,
                                     cwd=cwd, start_new_session=True)
        self.pid = self.proc.pid

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text(), re.M)
            if found:
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        tail = "\n".join(self.text().splitlines()[-20:])
        raise BenchError(f"{what} did not start:\n{tail}")

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def run(argv, timeout, env=None, check=True):
    done = subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise BenchError(f"{' '.join(argv[:2])} failed ({done.returncode}): "
                         f"{done.stderr.strip()[-2000:]}")
    return done


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_open_files(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


# ----------------------------------------------------------------------------- the stack

class Stack:
    """Kafka and the MongoDB wire-protocol server (tools/devstack), the stand-in peers, a key
    pair for tokens; everything private to this run and stopped by close()."""

    def __init__(self, work, build_dir, mongo_heap, mongo_backend="memory"):
        self.work = work
        self.build_dir = build_dir
        self.state_dir = os.path.join(work, "stack")
        self.peers = None
        self.started_devstack = False
        env = dict(os.environ, DEVSTACK_MONGO_HEAP=mongo_heap)
        log(f"starting the devstack (Mongo backend {mongo_backend}, heap {mongo_heap})")
        self.started_devstack = True
        # The real-index server may have to be built first (minutes, once per machine).
        run([os.path.join(ROOT, "tools/devstack/start.sh"), "--state-dir", self.state_dir,
             "--mongo-backend", mongo_backend], timeout=3600, env=env)
        self.env = {}
        with open(os.path.join(self.state_dir, "env")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key:
                    self.env[key] = value
        self.mongo = f"{self.env['DEVSTACK_MONGO_HOST']}:{self.env['DEVSTACK_MONGO_PORT']}"
        self.kafka = self.env["DEVSTACK_KAFKA_BROKERS"]

        peers_argv = [os.path.join(build_dir, "tools/sandbox-peers/sandbox-peers"),
                      "--seed", os.path.join(BENCH, "checkout-seed.json"), "--host", "127.0.0.1"]
        for peer in ["auth", "verification", "catalogue", "currency", "discount", "payment",
                     "templategen", "control"]:
            peers_argv += [f"--{peer}-port", "0"]
        self.peers = Background(peers_argv, os.path.join(work, "peers.log"))
        self.peers.wait_for(r"^ready$", 20, "sandbox-peers")
        self.peer_urls = dict(re.findall(r"^listening (\S+) (\S+)$", self.peers.text(), re.M))

        self.jwt_dir = os.path.join(work, "jwt")
        run([os.path.join(ROOT, "tools/mint-token/gen-keys"), self.jwt_dir], timeout=60)
        with open(os.path.join(self.jwt_dir, "public.pem")) as f:
            self.public_key = f.read()

    def token(self, user_id):
        env = dict(os.environ, JWT_ISSUER="bench", JWT_AUDIENCE="bench")
        return run([os.path.join(ROOT, "tools/mint-token/mint-token"), "--id", user_id,
                    "--key", os.path.join(self.jwt_dir, "private.pem"), "--ttl", "86400"],
                   timeout=30, env=env).stdout.strip()

    def database_cpu_micros(self):
        """CPU so far of the database server: the test server's process, or FerretDB's and
        PostgreSQL's (the postmaster with the children it reaped, and every live backend)."""
        def pid_of(name):
            try:
                with open(os.path.join(self.state_dir, f"{name}.pid")) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                return None
        total = 0
        mongo = pid_of("mongo")
        if mongo:
            total += cpu_micros(mongo)
        postgres = pid_of("mongo-pg")
        if postgres:
            with open(f"/proc/{postgres}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[13]) + int(fields[14])) * 1_000_000 // CLK_TCK
            total += cpu_micros(postgres)
            children = subprocess.run(["pgrep", "-P", str(postgres)], capture_output=True,
                                      text=True).stdout.split()
            for child in children:
                try:
                    total += cpu_micros(int(child))
                except OSError:
                    pass  # a backend that ended meanwhile is counted by its parent next time
        return total

    def close(self):
        if self.peers:
            self.peers.stop()
        if self.started_devstack:
            run([os.path.join(ROOT, "tools/devstack/stop.sh"), "--state-dir", self.state_dir],
                timeout=60, check=False)


def user_id(prefix, index):
    return f"{prefix}{index:016x}"


def seed(stack, db, what, count, prefix, first=0, users=None, money=None):
    argv = [os.path.join(stack.build_dir, "tools/bench/seed/bench-seed"), "--mongo", stack.mongo,
            "--db", db, "--prefix", prefix, f"--{what}", str(count), "--from", str(first)]
    if users:
        argv += ["--users", str(users)]
    if money is not None:
        argv += ["--money", str(money)]
    return json.loads(run(argv, timeout=3600).stdout)


class Service:
    """The service on a database of its own, every port picked by the kernel."""

    def __init__(self, stack, binary, db, name, extra_env=None, start_timeout=60):
        self.db = db
        env = {
            "PATH": "/usr/bin:/bin",
            "HTTP_HOST": "127.0.0.1", "HTTP_PORT": "0",
            "GRPC_HOST": "127.0.0.1", "GRPC_PORT": "0",
            "ADMIN_HOST": "127.0.0.1", "ADMIN_PORT": "0",
            # Every load client connects from 127.0.0.1: the per-client cap has to admit the
            # 256 wrk connections and the 10,000 idle ones of the memory scenario.
            "HTTP_MAX_CONNECTIONS": str(OPEN_CONNECTIONS + 100),
            "HTTP_MAX_CONNECTIONS_PER_CLIENT": str(OPEN_CONNECTIONS + 100),
            "AUTH_MICROSERVICE_USER_URL": stack.peer_urls["auth"],
            "VERIFICATION_MICROSERVICE_USER_URL": stack.peer_urls["verification"],
            "VELTRIN_MICROSERVICE_TARIFF_URL": stack.peer_urls["catalogue"],
            "CURRENCY_MICROSERVICE_TRANSLATE_URL": stack.peer_urls["currency"],
            "TEMPLATEGEN_MICROSERVICE_URL": stack.peer_urls["templategen"],
            "DISCOUNT_MICROSERVICE_GRPC_HOST": stack.peer_urls["discount"],
            "PAYMENT_MICROSERVICE_GRPC_HOST": stack.peer_urls["payment"],
            "JWT_PUBLIC_KEY": stack.public_key, "JWT_ISSUER": "bench", "JWT_AUDIENCE": "bench",
            "KAFKA_BROKERS": stack.kafka, "KAFKA_TOPIC_TARIFF": f"bench_{name}",
            "MONGO_HOST": stack.env["DEVSTACK_MONGO_HOST"],
            "MONGO_PORT": stack.env["DEVSTACK_MONGO_PORT"],
            "MONGO_USER": "", "MONGO_PASSWORD": "", "MONGO_AUTH": "admin", "MONGO_DB_NAME": db,
        }
        env.update(extra_env or {})
        self.proc = Background([binary], os.path.join(stack.work, f"service-{name}.log"), env=env,
                               cwd=stack.work)
        self.pid = self.proc.pid
        # Building the indexes over an already filled database is part of the start.
        line = self.proc.wait_for(r"^.*waiting for a termination signal.*$", start_timeout,
                                  "the service")
        running = json.loads(line.group(0))
        self.http = running["http"]
        self.grpc = running["grpc"]
        self.admin = running.get("admin")

    def stop(self):
        self.proc.stop()


# ----------------------------------------------------------------------------- load

def http_request(address, method, path, token=None, body=None):
    host, port = address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def wrk(url, script, connections, threads, seconds, token=None, env=None):
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
            "--timeout", "10s", "--latency", "-s", os.path.join(WRK_DIR, script)]
    if token:
        argv += ["-H", f"Authorization: Bearer {token}"]
    argv.append(url)
    done = subprocess.run(argv, cwd=ROOT, env=dict(os.environ, **(env or {})),
                          capture_output=True, text=True, timeout=seconds + 120)
    if done.returncode != 0:
        raise BenchError(f"wrk failed: {done.stderr.strip()}")
    out = {}
    for tag, text in re.findall(r"^(BENCH_\w+) (\{.*\})$", done.stdout, re.M):
        out[tag] = json.loads(text)
    if "BENCH_WRK" not in out:
        raise BenchError(f"wrk printed no result:\n{done.stdout}")
    return out


def measure_wrk(service, scenario, connections, settings):
    """Warm-up, then the measured run with the service's CPU and resident memory around it."""
    threads = connections if scenario["per_thread_user"] else min(2, connections)
    url = f"http://{service.http}{scenario['path']}"
    args = dict(url=url, script=scenario["script"], connections=connections, threads=threads,
                token=scenario.get("token"), env=scenario.get("env"))
    wrk(seconds=settings.warmup, **args)
    before = cpu_micros(service.pid)
    with RssSampler(service.pid) as rss:
        out = wrk(seconds=settings.duration, **args)
    cpu = cpu_micros(service.pid) - before
    summary = out["BENCH_WRK"]
    seconds = summary["duration_us"] / 1e6
    errors = summary["errors"]
    unexpected = errors["connect"] + errors["read"] + errors["write"] + errors["timeout"]
    if scenario["expect"] == 400:
        unexpected += summary["requests"] - errors["status"]  # every answer is a 4xx
    else:
        unexpected += errors["status"]
    row = {
        "scenario": scenario["name"], "connections": connections, "wrk_threads": threads,
        "seconds": round(seconds, 3), "requests": summary["requests"],
        "rps": round(summary["requests"] / seconds, 1),
        "p50_us": summary["latency_us"]["p50"], "p99_us": summary["latency_us"]["p99"],
        "cpu_us_per_request": round(cpu / max(1, summary["requests"]), 2),
        "rss_mib": round(rss.peak / 1024, 1), "unexpected_answers": unexpected,
    }
    if "BENCH_CHECKOUT" in out:
        # One checkout is its cart's PATCH /cart requests and the payment; rate, CPU and
        # latency are the checkout's, wrk's line over all its requests is kept beside.
        pay = out["BENCH_CHECKOUT"]
        payments = pay["payments_us"]
        row.update({
            "all_requests": row["requests"], "all_p50_us": row["p50_us"],
            "all_p99_us": row["p99_us"], "requests": len(payments),
            "rps": round(len(payments) / seconds, 1),
            "p50_us": round(percentile(payments, 0.5)),
            "p99_us": round(percentile(payments, 0.99)),
            "cpu_us_per_request": round(cpu / max(1, len(payments)), 2),
            "unexpected_answers": unexpected + pay["failures"],
        })
    return row


def measure_grpc(stack, service, method, callers, users, settings, prefix):
    argv = [os.path.join(stack.build_dir, "tools/bench/grpc-load/grpc-load"),
            "--addr", service.grpc, "--method", method, "--callers", str(callers),
            "--users", ",".join(users), "--warmup", str(settings.warmup),
            "--duration", str(settings.duration), "--pid", str(service.pid),
            "--payment-prefix", prefix]
    with RssSampler(service.pid) as rss:
        done = run(argv, timeout=settings.warmup + settings.duration + 120, check=False)
    if not done.stdout.strip():
        raise BenchError(f"grpc-load failed: {done.stderr.strip()}")
    out = json.loads(done.stdout)
    row = {
        "scenario": {"insert-history": "gRPC InsertHistory",
                     "on-success": "gRPC OnSuccess"}[method],
        "connections": callers, "seconds": out["seconds"], "requests": out["calls"],
        "rps": round(out["rps"], 1), "p50_us": round(out["p50_us"]),
        "p99_us": round(out["p99_us"]),
        "cpu_us_per_request": round(out.get("service_cpu_us", 0) / max(1, out["calls"]), 2),
        "rss_mib": round(rss.peak / 1024, 1), "unexpected_answers": out["errors"],
        # Calls the server turned away for its bound on calls at once; not in rps or CPU.
        "refused": out.get("refused", 0),
    }
    if "first_error" in out:
        row["first_error"] = out["first_error"]
    return row


def percentile(values, p):
    """The value at rank p*(n-1) rounded to the nearest: the definition of bench_common::Percentile
    (tools/bench/common/helpers.h), which the C++ load tools use; the wrk scripts hand their
    samples here."""
    if not values:
        return 0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * (len(ordered) - 1) + 0.5))]


GROWTH_MIN_SAMPLES = 5


def measure_sequential(service, scenario, settings):
    """Requests one after another on one kept connection, timed here: for reads that may take
    seconds each on a large collection, where a wrk window could end before any answer. Runs
    for the measured window, longer if needed for GROWTH_MIN_SAMPLES answers, at most
    max(60 s, 6 windows)."""
    host, port = service.http.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=300)
    headers = {"Authorization": f"Bearer {scenario['token']}"}
    body = scenario.get("body")
    if body is not None:
        headers["Content-Type"] = "application/json"

    def one():
        start = time.perf_counter()
        conn.request(scenario.get("method", "GET"), scenario["path"], body=body, headers=headers)
        response = conn.getresponse()
        response.read()
        return response.status, (time.perf_counter() - start) * 1e6

    try:
        one()  # warm-up: the connection, and the first read of the collection
        micros, unexpected = [], 0
        before = cpu_micros(service.pid)
        started = time.monotonic()
        cap = max(60, 6 * settings.duration)
        with RssSampler(service.pid) as rss:
            while True:
                elapsed = time.monotonic() - started
                if elapsed >= cap or (elapsed >= settings.duration and
                                      len(micros) >= GROWTH_MIN_SAMPLES):
                    break
                status, took = one()
                micros.append(took)
                unexpected += status != scenario["expect"]
        seconds = time.monotonic() - started
        cpu = cpu_micros(service.pid) - before
    finally:
        conn.close()
    return {
        "scenario": scenario["name"], "connections": 1, "client": "sequential, one connection",
        "seconds": round(seconds, 3), "requests": len(micros),
        "rps": round(len(micros) / seconds, 1),
        "p50_us": round(percentile(micros, 0.5)), "p99_us": round(percentile(micros, 0.99)),
        "cpu_us_per_request": round(cpu / max(1, len(micros)), 2),
        "rss_mib": round(rss.peak / 1024, 1), "unexpected_answers": unexpected,
    }


def median_row(rows):
    """The median of each figure over rounds; the rest from the first round."""
    if len(rows) == 1:
        return rows[0]
    row = dict(rows[0])
    for key, value in rows[0].items():
        if isinstance(value, (int, float)) and key not in ("connections", "wrk_threads"):
            row[key] = round(statistics.median(r[key] for r in rows), 2)
    row["rounds"] = len(rows)
    return row


# ----------------------------------------------------------------------------- parts

def part_memory(service, token):
    """Resident memory idle after start-up and with many idle keep-alive connections, each
    having made one request."""
    time.sleep(2)
    idle = rss_kib(service.pid)
    host, port = service.http.rsplit(":", 1)
    request = (f"GET /account HTTP/1.1\r\nHost: {service.http}\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    sockets = []
    failed = 0
    try:
        for _ in range(OPEN_CONNECTIONS):
            s = socket.create_connection((host, int(port)), timeout=10)
            sockets.append(s)
            s.sendall(request)
            if read_response_status(s) != 200:
                failed += 1
        time.sleep(1)
        held = rss_kib(service.pid)
        still_open = sum(1 for s in sockets if is_open(s))
    finally:
        for s in sockets:
            s.close()
    return {"rss_idle_mib": round(idle / 1024, 1),
            "rss_open_connections_mib": round(held / 1024, 1),
            "open_connections": still_open, "connections_asked": OPEN_CONNECTIONS,
            "failed_requests": failed}


def read_response_status(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    remaining = int(length.group(1)) - len(body) if length else 0
    while remaining > 0:
        chunk = s.recv(remaining)
        if not chunk:
            break
        remaining -= len(chunk)
    return status


def is_open(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        s.setblocking(True)


def http_scenarios(tokens, tokens_file):
    main = tokens["main"]
    return [
        {"name": "GET /account", "path": "/account", "script": "get.lua", "token": main,
         "expect": 200, "per_thread_user": False},
        {"name": "PATCH /account", "path": "/account", "script": "patch-account.lua",
         "token": main, "expect": 200, "per_thread_user": False},
        {"name": "PATCH /cart", "path": f"/cart?id={TARIFFS[0]}", "script": "patch-cart.lua",
         "token": main, "expect": 200, "per_thread_user": False},
        {"name": "POST /cart/pay (3 tariffs)", "path": "/", "script": "checkout.lua",
         "expect": 200, "per_thread_user": True,
         "env": {"BENCH_TOKENS": tokens_file, "BENCH_TARIFFS": ",".join(TARIFFS)}},
        {"name": "GET /history", "path": "/history?page=1&limit=10", "script": "get.lua",
         "token": main, "expect": 200, "per_thread_user": False},
        {"name": "unknown path (400)", "path": "/no/such/path", "script": "get.lua",
         "expect": 400, "per_thread_user": False},
    ]


def probe(service, tokens):
    """One request of each kind before any load: a scenario that cannot answer as expected is
    not loaded, and the first checkout (the broker's first publication) is not measured."""
    main = tokens["main"]
    pay = tokens["pay0"]
    checks = [("GET", "/account", main, None, 200),
              ("PATCH", "/account", main, '{"firstname":"Ivan"}', 200),
              ("PATCH", f"/cart?id={TARIFFS[0]}", main, None, 200),
              ("GET", "/history?page=1&limit=10", main, None, 200),
              ("GET", "/no/such/path", None, None, 400)]
    checks += [("PATCH", f"/cart?id={t}", pay, None, 200) for t in TARIFFS]
    checks.append(("POST", "/cart/pay", pay, None, 200))
    for method, path, token, body, expected in checks:
        status, answer = http_request(service.http, method, path, token, body)
        if status != expected:
            raise BenchError(f"{method} {path} answered {status}, not {expected}: "
                             f"{answer[:300]!r}")


def part_http(service, tokens, tokens_file, settings):
    probe(service, tokens)
    rows = []
    for scenario in http_scenarios(tokens, tokens_file):
        for connections in settings.connections:
            rounds = [measure_wrk(service, scenario, connections, settings)
                      for _ in range(settings.rounds)]
            rows.append(median_row(rounds))
            log(describe(rows[-1]))
    return rows


def part_grpc(stack, service, settings, run_id):
    users = [user_id(GRPC_PREFIX, i) for i in range(MAX_CONNECTIONS)]
    rows = []
    for method in ["insert-history", "on-success"]:
        for callers in settings.connections:
            rounds = []
            for r in range(settings.rounds):
                prefix = f"{run_id}-{callers}-{r}"
                rounds.append(measure_grpc(stack, service, method, callers, users, settings,
                                           prefix))
            rows.append(median_row(rounds))
            log(describe(rows[-1]))
    return rows


def part_limits(stack, settings):
    """The physical limits: the programs of tools/bench/limits, each run once; bench-floor is
    a server loaded with wrk like the service."""
    results = {}
    catalogue = stack.peer_urls["catalogue"]
    flags = {
        "bench-mongo-findone": ["--mongo-uri", f"mongodb://{stack.mongo}"],
        "bench-rs256-verify": [],
        "bench-curl-reuse": ["--catalogue", catalogue, "--tariff", TARIFFS[0]],
        "bench-grpc-reuse": ["--discount", stack.peer_urls["discount"]],
    }
    # The programs share their time out among the ways they compare.
    seconds = max(4, 2 * settings.duration)
    for target in LIMIT_TARGETS:
        path = limit_binary(stack.build_dir, target)
        if not path:
            results[target] = {"status": "missing"}
            continue
        try:
            if target == "bench-floor":
                results[target] = {"status": "ok", "rows": floor_rows(path, stack, settings)}
            else:
                argv = [path, "--duration", str(seconds)] + flags[target]
                done = run(argv, timeout=seconds * 3 + 120)
                results[target] = {"status": "ok", "result": json.loads(done.stdout)}
        except (BenchError, ValueError, subprocess.TimeoutExpired) as e:
            results[target] = {"status": "failed", "error": str(e)[-1000:]}
        log(f"{target}: {results[target]['status']}")
    return results


def limit_binary(build_dir, target):
    path = os.path.join(build_dir, "tools/bench/limits", target)
    return path if os.access(path, os.X_OK) else None


def floor_rows(path, stack, settings):
    floor = Background([path], os.path.join(stack.work, "floor.log"))
    try:
        port = floor.wait_for(r"^PORT (\d+)$", 20, "bench-floor").group(1)

        class FloorService:
            pid = floor.pid
            http = f"127.0.0.1:{port}"

        scenario = {"name": "frame floor (trivial handler)", "path": "/", "script": "get.lua",
                    "expect": 200, "per_thread_user": False}
        rows = []
        for connections in settings.connections:
            rows.append(median_row([measure_wrk(FloorService, scenario, connections, settings)
                                    for _ in range(settings.rounds)]))
            log(describe(rows[-1]))
        return rows
    finally:
        floor.stop()


def part_checkout(stack, binaries, settings, run_id):
    """POST /cart/pay with three tariffs, one at a time, beside the checkout's peer round trips
    measured alone against the same stand-ins (checkout-bench); the binaries take turns round
    by round, each on a fresh database."""
    program = os.path.join(stack.build_dir, "tools/bench/checkout/checkout-bench")
    if not os.access(program, os.X_OK):
        return {"status": "missing"}
    token = stack.token(CHECKOUT_USER)
    runs = []
    for r in range(settings.rounds):
        for i, binary in enumerate(binaries):
            name = f"checkout_{run_id}_{r}_{i}"
            service = Service(stack, binary, f"bench_{name}", name)
            try:
                status, answer = http_request(service.http, "POST", "/account", token)
                if status != 200:
                    raise BenchError(f"POST /account answered {status}: {answer[:300]!r}")
                done = run([program, "--service", service.http, "--token", token,
                            "--user", CHECKOUT_USER, "--mongo", stack.mongo,
                            "--db", f"bench_{name}", "--catalogue", stack.peer_urls["catalogue"],
                            "--discount", stack.peer_urls["discount"], "--tariffs",
                            ",".join(TARIFFS), "--iterations", str(settings.checkout_iterations),
                            "--pid", str(service.pid), "--kafka", stack.kafka,
                            "--topic", f"bench_{name}"], timeout=1800)
            finally:
                service.stop()
            runs.append({"binary": binary, "round": r + 1, **json.loads(done.stdout)})
            log(f"checkout {binary} round {r + 1}: p50 {runs[-1]['checkout_ms']['p50']} ms, "
                f"ratio {runs[-1]['ratio_of_medians']}")
    summary = {}
    for binary in dict.fromkeys(run_["binary"] for run_ in runs):
        mine = [run_ for run_ in runs if run_["binary"] == binary]

        def med(pick):
            return round(statistics.median(pick(run_) for run_ in mine), 3)

        summary[binary] = {
            "median_checkout_p50_ms": med(lambda x: x["checkout_ms"]["p50"]),
            "median_checkout_p90_ms": med(lambda x: x["checkout_ms"]["p90"]),
            "median_peer_round_trips_alone_p50_ms":
                med(lambda x: x["peer_round_trips_alone_ms"]["p50"]),
            "median_ratio_of_medians": med(lambda x: x["ratio_of_medians"]),
            "median_service_cpu_us_per_checkout":
                med(lambda x: x.get("service_cpu_us_per_checkout", 0)),
            "median_unavoidable_round_trips_alone_p50_ms":
                med(lambda x: x.get("unavoidable_round_trips_alone_ms", {}).get("p50", 0)),
            "median_ratio_to_unavoidable": med(lambda x: x.get("ratio_to_unavoidable", 0)),
            "median_on_path_round_trips_alone_p50_ms":
                med(lambda x: x.get("on_path_round_trips_alone_ms", {}).get("p50", 0)),
            "median_ratio_to_on_path": med(lambda x: x.get("ratio_to_on_path", 0)),
            "median_checkout_p99_ms": med(lambda x: x["checkout_ms"]["p99"]),
            "median_parts_client_cpu_us_per_round":
                med(lambda x: x.get("parts_client_cpu_us_per_round", 0)),
        }
    return {"status": "ok", "iterations": settings.checkout_iterations, "runs": runs,
            "summary": summary}


def part_peers(stack, programs, settings):
    """Single calls through the service's peer clients (peer-calls-bench): a catalogue lookup,
    a currency conversion, a discount request, a payment link and a checkout's chain; the
    programs take turns round by round against the same stand-ins."""
    programs = [p for p in programs if os.access(p, os.X_OK)]
    if not programs:
        return {"status": "missing"}
    runs = []
    for r in range(settings.peer_rounds):
        for program in programs:
            done = run([program, "--catalogue", stack.peer_urls["catalogue"],
                        "--currency", stack.peer_urls["currency"],
                        "--discount", stack.peer_urls["discount"],
                        "--payment", stack.peer_urls["payment"], "--tariffs", ",".join(TARIFFS),
                        "--iterations", str(settings.peer_iterations)], timeout=1800)
            runs.append({"binary": program, "round": r + 1, **json.loads(done.stdout)})
    medians = {}
    for program in dict.fromkeys(run_["binary"] for run_ in runs):
        mine = [run_ for run_ in runs if run_["binary"] == program]
        medians[program] = {
            call: {q: statistics.median(run_["calls"][call][q] for run_ in mine)
                   for q in ("p50", "p90", "p99")}
            for call in mine[0]["calls"]}
        log(f"peer calls {program}: " + ", ".join(
            f"{call} {figures['p50']:.0f} µs" for call, figures in medians[program].items()))
    return {"status": "ok", "unit": "microseconds", "runs": runs, "medians": medians}


class SilentPeer:
    """An HTTP peer that takes every connection and never answers, until closed."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(512)
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}/change"
        self.held = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def accepted(self):
        with self.lock:
            return len(self.held)

    def release(self):
        """Closes every held connection: the calls waiting on them fail at once."""
        with self.lock:
            for conn in self.held:
                conn.close()
            self.held = []

    def close(self):
        self.server.close()
        self.release()


class HeldCalls:
    """`count` clients that keep a PATCH /wallet (a currency conversion) in flight each."""

    def __init__(self, service, token, count):
        self.stop = threading.Event()
        self.conns = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._loop, args=(service, token), daemon=True)
                        for _ in range(count)]
        for t in self.threads:
            t.start()

    def _loop(self, service, token):
        host, port = service.http.rsplit(":", 1)
        while not self.stop.is_set():
            conn = http.client.HTTPConnection(host, int(port), timeout=60)
            with self.lock:
                self.conns.append(conn)
            try:
                conn.request("PATCH", "/wallet", body='{"currency":"USD"}',
                             headers={"Authorization": f"Bearer {token}",
                                      "Content-Type": "application/json"})
                conn.getresponse().read()
            except (OSError, http.client.HTTPException):
                pass
            finally:
                conn.close()

    def close(self):
        self.stop.set()
        with self.lock:
            for conn in self.conns:
                try:
                    conn.sock and conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self.threads:
            t.join(timeout=30)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise BenchError(f"{what} did not happen within {timeout} s")
        time.sleep(0.05)


def part_bulkhead(stack, binary, settings, run_id, token):
    """GET /account with the peers answering, then beside PATCH /wallet calls held by a currency
    peer that takes the connection and never answers (enough of them to fill the peer class's
    workers and the shared ones), with the bulkheads and without them (HTTP_PEER_OPERATIONS
    empty puts every operation on the shared workers)."""
    scenario = {"name": "GET /account", "path": "/account", "script": "get.lua", "token": token,
                "expect": 200, "per_thread_user": False}
    rows = []
    for bulkheads in (True, False):
        silent = SilentPeer()
        name = f"bulkhead_{run_id}_{int(bulkheads)}"
        env = {"CURRENCY_MICROSERVICE_TRANSLATE_URL": silent.url,
               "HTTP_PEER_WORKERS": str(PEER_WORKERS)}
        if not bulkheads:
            env["HTTP_PEER_OPERATIONS"] = ""
        seed(stack, f"bench_{name}", "accounts", 1, MAIN_PREFIX)
        service = Service(stack, binary, f"bench_{name}", name, extra_env=env)
        held = None
        try:
            label = "bulkheads" if bulkheads else "no bulkheads"
            if bulkheads:
                normal = median_row([measure_wrk(service, scenario, BULKHEAD_CONNECTIONS,
                                                 settings) for _ in range(settings.rounds)])
                rows.append(dict(normal, scenario="GET /account, peers answering"))
                log(describe(rows[-1]))
            held = HeldCalls(service, token, BULKHEAD_HELD)
            # The peer class is full once that many calls wait on the silent peer; without
            # bulkheads the shared workers are.
            wait_until(lambda: silent.accepted() >= PEER_WORKERS, 60, "the held peer calls")
            hanging = median_row([measure_wrk(service, scenario, BULKHEAD_CONNECTIONS, settings)
                                  for _ in range(settings.rounds)])
            hanging["peer_calls_waiting"] = silent.accepted()
            rows.append(dict(hanging, scenario=f"GET /account, currency peer hanging, {label}"))
            log(describe(rows[-1]))
        finally:
            if held:
                held.close()
            silent.close()
            service.stop()
    normal_p99 = rows[0]["p99_us"]

    def ratio(row):
        # A window in which no read was answered has no p99 to compare.
        return round(row["p99_us"] / max(1, normal_p99), 2) if row["requests"] else None

    return {
        "connections": BULKHEAD_CONNECTIONS, "held_calls": BULKHEAD_HELD,
        "peer_workers": PEER_WORKERS, "rows": rows,
        "p99_ratio_hanging_to_normal": ratio(rows[1]),
        "p99_ratio_hanging_to_normal_without_bulkheads": ratio(rows[2]),
    }


def part_compare(stack, binaries, settings, run_id, token):
    """GET /account of several binaries taking turns round by round, each on a fresh database
    of the same stack and at every connection count of --compare-connections: requests per
    second, latency and the service's CPU per request."""
    scenario = {"name": "GET /account", "path": "/account", "script": "get.lua", "token": token,
                "expect": 200, "per_thread_user": False}
    runs = []
    for r in range(settings.compare_rounds):
        for i, binary in enumerate(binaries):
            name = f"compare_{run_id}_{r}_{i}"
            seed(stack, f"bench_{name}", "accounts", 1, MAIN_PREFIX)
            service = Service(stack, binary, f"bench_{name}", name)
            try:
                rows = [measure_wrk(service, scenario, connections, settings)
                        for connections in settings.compare_connections]
            finally:
                service.stop()
            for row in rows:
                if row["unexpected_answers"]:
                    raise BenchError(f"{binary}: {row['unexpected_answers']} unexpected answers")
                runs.append(dict(row, binary=binary, round=r + 1))
                log(f"{binary} round {r + 1}: " + describe(row))
    summary = {}
    for binary in binaries:
        by_connections = {}
        for connections in settings.compare_connections:
            mine = [run_ for run_ in runs
                    if run_["binary"] == binary and run_["connections"] == connections]
            by_connections[str(connections)] = {
                "median_rps": statistics.median(run_["rps"] for run_ in mine),
                "median_cpu_us_per_request":
                    statistics.median(run_["cpu_us_per_request"] for run_ in mine),
                "median_p50_us": statistics.median(run_["p50_us"] for run_ in mine),
                "median_p99_us": statistics.median(run_["p99_us"] for run_ in mine)}
        summary[binary] = by_connections
    return {"connections": settings.compare_connections, "runs": runs, "summary": summary}


def read_alloc_counts(path):
    with open(path) as f:
        words = f.read().split()
    figures = dict(zip(words[0::2], (int(w) for w in words[1::2])))
    return figures["allocations"], figures["frees"], figures["bytes"]


def part_allocs(stack, binaries, settings, run_id, token, build_dir):
    """Heap allocations per GET /account of each binary: the counting allocator of
    tools/bench/allocs preloaded, counted over a measured wrk window after a warm-up."""
    library = os.path.join(build_dir, "tools/bench/allocs/libbench-alloc-count.so")
    if not os.path.exists(library):
        raise BenchError(f"{library} is missing (target bench-alloc-count)")
    scenario = {"name": "GET /account", "path": "/account", "script": "get.lua", "token": token,
                "expect": 200, "per_thread_user": False}
    rows = []
    for i, binary in enumerate(binaries):
        name = f"allocs_{run_id}_{i}"
        counts = os.path.join(stack.work, f"{name}.counts")
        seed(stack, f"bench_{name}", "accounts", 1, MAIN_PREFIX)
        service = Service(stack, binary, f"bench_{name}", name,
                          {"LD_PRELOAD": library, "ALLOC_COUNT_FILE": counts})
        try:
            url = f"http://{service.http}/account"
            args = dict(url=url, script="get.lua", connections=ALLOCS_CONNECTIONS, threads=2,
                        token=token)
            wrk(seconds=settings.warmup, **args)
            time.sleep(0.1)  # the counts file is rewritten every 20 ms
            before = read_alloc_counts(counts)
            out = wrk(seconds=settings.duration, **args)
            time.sleep(0.1)
            after = read_alloc_counts(counts)
        finally:
            service.stop()
        summary = out["BENCH_WRK"]
        requests = max(1, summary["requests"])
        row = {"binary": binary, "connections": ALLOCS_CONNECTIONS,
               "requests": summary["requests"],
               "allocations_per_request": round((after[0] - before[0]) / requests, 1),
               "frees_per_request": round((after[1] - before[1]) / requests, 1),
               "bytes_per_request": round((after[2] - before[2]) / requests, 1)}
        rows.append(row)
        log(f"{binary}: {row['allocations_per_request']} allocations, "
            f"{row['bytes_per_request']} bytes per GET /account")
    return {"scenario": scenario["name"], "rows": rows}


def build_twins(build_dir):
    """The twins of GET /account (tools/bench/twins), built with the toolchains of the machine
    at a low priority; their paths by name."""
    out = os.path.join(build_dir, "twins")
    os.makedirs(out, exist_ok=True)
    log("building the twins (cargo, go)")
    run(["nice", "cargo", "build", "--release", "--locked", "--manifest-path",
         os.path.join(TWINS, "rust", "Cargo.toml")], timeout=3600,
        env=dict(os.environ, CARGO_TARGET_DIR=os.path.join(out, "rust-target")))
    rust = os.path.join(out, "account-twin-rust")
    shutil.copy2(os.path.join(out, "rust-target", "release", "account-twin-rust"), rust)
    go = os.path.join(out, "account-twin-go")
    done = subprocess.run(["nice", "go", "build", "-mod=readonly", "-o", go, "."],
                          cwd=os.path.join(TWINS, "go"), capture_output=True, text=True,
                          timeout=3600)
    if done.returncode != 0:
        raise BenchError(f"go build of the Go twin failed: {done.stderr.strip()[-2000:]}")
    return {"rust": rust, "go": go}


GROWTH_USERS = 1000         # the users the history records are spread over, and the accounts
GROWTH_INDEX_BUILD_MS = 600_000  # the service's wait for a reply (its highest) while it builds indexes
GROWTH_DUE = 10             # accounts holding one due outbox entry, at every size
GROWTH_DUE_SCANS = 20       # timed reads of the due entries per size and round
GROWTH_FILL_AGE_DAYS = 30   # the other users' newest record is this old
# The per-user reads held to the growth goal; the lifetime report over the whole history is
# measured beside them: it averages over every purchase, so it reads more as they grow.
GROWTH_READS = ["GET /history", "GET /recent", "GET /account", "POST /history/ltv (last day)"]


def growth_scenarios(token, window):
    return [
        # The count behind totalPages is a second query inside this request.
        {"name": "GET /history", "method": "GET", "path": "/history?page=1&limit=10",
         "token": token, "expect": 200},
        {"name": "GET /recent", "method": "GET", "path": "/recent", "token": token,
         "expect": 200},
        {"name": "GET /account", "method": "GET", "path": "/account", "token": token,
         "expect": 200},
        {"name": "POST /history/ltv (last day)", "method": "POST", "path": "/history/ltv",
         "token": token, "expect": 200,
         "body": json.dumps({"from": window[0], "to": window[1]})},
        {"name": "POST /history/ltv (whole history)", "method": "POST", "path": "/history/ltv",
         "token": token, "expect": 200, "body": json.dumps({"from": 0, "to": 0})},
    ]


def plan_nodes(plan, out):
    """Every node of a PostgreSQL plan (the real-index server's explain), depth first."""
    if isinstance(plan, dict):
        if "Node Type" in plan:
            node = {"type": plan["Node Type"]}
            for key in ("Index Name", "Relation Name", "Index Cond", "Recheck Cond", "Filter"):
                if key in plan:
                    node[key.lower().replace(" ", "_")] = plan[key]
            out.append(node)
        for value in plan.values():
            plan_nodes(value, out)
    elif isinstance(plan, list):
        for value in plan:
            plan_nodes(value, out)
    return out


def summarize_explain(answer):
    """Per read: the plan's scan nodes and whether a secondary index narrows the rows. The
    server's primary index is on the collection's shard key only, so a bitmap scan of it alone
    reads the whole collection."""
    summary = {}
    for name, read in answer.items():
        if "explain" not in read:
            summary[name] = {"error": read.get("error")}
            continue
        nodes = plan_nodes(read["explain"], [])
        scans = [n for n in nodes if "Scan" in n["type"] and n["type"] != "Subquery Scan"]
        indexes = sorted({n["index_name"] for n in scans if "index_name" in n})
        secondary = [i for i in indexes if not i.endswith("_pkey") and "shard" not in i
                     and not i.startswith("_id")]
        plan = read["explain"].get("queryPlanner", {}).get("Plan", {})
        summary[name] = {
            # PostgreSQL compiles the plan's expressions before it runs it once this estimate
            # passes its jit_above_cost (100000 by default): tens of milliseconds per query.
            "plan_cost": plan.get("Total Cost"),
            "scans": [{k: v for k, v in n.items() if k in ("type", "index_name", "index_cond")}
                      for n in scans],
            "indexes": indexes,
            "index_scan": bool(secondary),
            "sorted_in_plan": any(n["type"] in ("Sort", "Incremental Sort") for n in nodes),
        }
    return summary


def part_growth(stack, binary, settings, tokens, run_id, result):
    """Per-user reads as the history grows: one database per size, each with the same main
    user (its account, MAIN_HISTORY records) among GROWTH_USERS users sharing the records and
    holding the accounts; p50/p99 at one connection of each read, the relay's scan of due
    entries, and the server's plan of each read."""
    sizes = settings.growth
    now_s = int(time.time())
    window = [now_s - 86400, now_s + 86400]
    fill_newest_ms = (now_s - GROWTH_FILL_AGE_DAYS * 86400) * 1000
    main = user_id(MAIN_PREFIX, 0)
    # Filled in place, so a run stopped at a later size keeps the sizes it measured.
    result.update({"records": sizes, "users": GROWTH_USERS, "main_user_records": MAIN_HISTORY,
                   "due_entries": GROWTH_DUE, "ltv_window": window,
                   "fill_newest_record_age_days": GROWTH_FILL_AGE_DAYS,
                   "seeding": {}, "by_size": {}, "due_scan": [], "explain": {}})
    seeder = os.path.join(stack.build_dir, "tools/bench/seed/bench-seed")
    for size in sizes:
        db = f"bench_growth_{run_id}_{size}"
        log(f"growth: seeding {size} records")
        seeded = [seed(stack, db, "accounts", 1, MAIN_PREFIX),
                  seed(stack, db, "histories", MAIN_HISTORY, MAIN_PREFIX, users=1)]
        # Before the service starts, so the server builds its indexes over the data at once
        # rather than row by row; the two collections side by side.
        accounts = threading.Thread(target=lambda: seeded.append(json.loads(run(
            [seeder, "--mongo", stack.mongo, "--db", db, "--prefix", FILL_PREFIX,
             "--accounts", str(GROWTH_USERS - 1)], timeout=7200).stdout)))
        accounts.start()
        try:
            seeded.append(json.loads(run(
                [seeder, "--mongo", stack.mongo, "--db", db, "--prefix", FILL_PREFIX,
                 "--histories", str(size - MAIN_HISTORY), "--users", str(GROWTH_USERS - 1),
                 "--newest", str(fill_newest_ms)], timeout=7200).stdout))
        finally:
            accounts.join()
        if sum(s["inserted"] for s in seeded) != size + GROWTH_USERS:
            raise BenchError(f"seeding stopped short: {seeded}")
        result["seeding"][str(size)] = seeded
        started = time.monotonic()
        # Building an index over a filled collection outlasts the default wait for a reply
        # of 10 s; the service then logs the index as not created and runs without it.
        service = Service(stack, binary, db, f"growth_{run_id}_{size}", start_timeout=3600,
                          extra_env={"MONGO_SOCKET_TIMEOUT_MS": str(GROWTH_INDEX_BUILD_MS)})
        failed = [line for line in service.proc.text().splitlines()
                  if "failed to create index" in line]
        result["seeding"][str(size)].append(
            {"service_start_with_indexes_s": round(time.monotonic() - started, 1),
             "indexes_not_created": failed})
        if failed:
            log(f"growth: {len(failed)} indexes not created with {size} records")
        try:
            for scenario in growth_scenarios(tokens["main"], window):
                rows = [measure_sequential(service, scenario, settings)
                        for _ in range(settings.rounds)]
                row = median_row(rows)
                row["records_per_collection"] = size
                result["by_size"].setdefault(scenario["name"], []).append(row)
                log(describe(row) + f" with {size} records")
        finally:
            service.stop()
        # Only now: the service's relay would have finished them. The accounts with due
        # entries come on top of the others.
        result["seeding"][str(size)].append(json.loads(run(
            [seeder, "--mongo", stack.mongo, "--db", db, "--prefix", DUE_PREFIX, "--accounts",
             str(GROWTH_DUE), "--due", str(GROWTH_DUE)], timeout=600).stdout))
        scans = [json.loads(run([seeder, "--mongo", stack.mongo, "--db", db, "--due-scan",
                                 str(GROWTH_DUE_SCANS)], timeout=3600).stdout)["due_scan"]
                 for _ in range(settings.rounds)]
        scan = {k: statistics.median(s[k] for s in scans) for k in ("p50_us", "p99_us")}
        scan.update(records_per_collection=size, entries=scans[0]["entries"],
                    calls=scans[0]["calls"], rounds=len(scans))
        result["due_scan"].append(scan)
        log(f"due outbox scan with {size} records: p50 {scan['p50_us'] / 1000:.2f} ms, "
            f"p99 {scan['p99_us'] / 1000:.2f} ms, {scan['entries']} entries")
        answer = json.loads(run([seeder, "--mongo", stack.mongo, "--db", db, "--explain", main,
                                 "--window-from", str(window[0]), "--window-to",
                                 str(window[1])], timeout=600).stdout)
        summary = summarize_explain(answer)
        result["explain"][str(size)] = {"summary": summary, "answers": answer}
        log(f"plans with {size} records: " + ", ".join(
            f"{name} {'index' if s.get('index_scan') else 'no index'}"
            for name, s in summary.items()))
        growth_ratios(result)


def growth_ratios(result):
    """Each read's p50 at each later size over its p50 at the first."""
    growth = {}
    for name, rows in result["by_size"].items():
        # A size without answers has no latency to compare.
        if rows and all(r["requests"] > 0 and r["unexpected_answers"] == 0 for r in rows):
            growth[name] = {str(r["records_per_collection"]):
                            round(r["p50_us"] / rows[0]["p50_us"], 3) for r in rows[1:]}
    scans = result["due_scan"]
    if scans:
        growth["due outbox scan"] = {str(s["records_per_collection"]):
                                     round(s["p50_us"] / scans[0]["p50_us"], 3)
                                     for s in scans[1:]}
    result["growth"] = growth


AUDIT_ACCOUNTS = 10_000   # accounts the books audit walks in the audit part
AUDIT_RECORDS = 2         # money records of each of them


def metric_sum(service, name):
    """The sum of a counter or gauge over its labels on the operator listener, or None."""
    if not service.admin:
        return None
    status, body = http_request(service.admin, "GET", "/metrics")
    if status != 200:
        return None
    total, seen = 0.0, False
    for line in body.decode().splitlines():
        if line.startswith(name) and line[len(name):len(name) + 1] in (" ", "{"):
            total += float(line.rsplit(" ", 1)[1])
            seen = True
    return total if seen else None


def part_audit(stack, binary, settings, run_id, token):
    """What the books audit costs: with AUDIT_ACCOUNTS accounts of AUDIT_RECORDS money records
    each, the service's and the database server's CPU per account checked while the audit
    walks them without a pause and nothing else runs; then GET /account at 16 and 64
    connections with the audit off and walking without a pause, in turns."""
    db = f"bench_audit_{run_id}"
    # The records first, so they are older than the accounts: the audit reads them all, and
    # counts none, so every wallet of 0 balances.
    seeded = [seed(stack, db, "histories", AUDIT_ACCOUNTS * AUDIT_RECORDS, FILL_PREFIX,
                   users=AUDIT_ACCOUNTS)]
    seeded += [seed(stack, db, "accounts", 1, MAIN_PREFIX),
               seed(stack, db, "accounts", AUDIT_ACCOUNTS, FILL_PREFIX, money=0)]
    busy = {"BOOKS_AUDIT_INTERVAL_MS": "1", "BOOKS_AUDIT_PAUSE_MS": "0",
            "BOOKS_AUDIT_BATCH": "100"}
    idle = {"BOOKS_AUDIT_INTERVAL_MS": "0"}
    result = {"accounts": AUDIT_ACCOUNTS + 1, "records_per_account": AUDIT_RECORDS,
              "seeding": seeded, "cost": [], "rows": []}
    for r in range(settings.rounds):
        name = f"audit_{run_id}_cost_{r}"
        service = Service(stack, binary, db, name, extra_env=busy)
        try:
            checked = "customer_books_accounts_checked_total"
            deadline = time.monotonic() + 60
            while (metric_sum(service, checked) or 0) == 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            before = (cpu_micros(service.pid), stack.database_cpu_micros(),
                      metric_sum(service, checked) or 0, time.monotonic())
            time.sleep(settings.duration)
            after = (cpu_micros(service.pid), stack.database_cpu_micros(),
                     metric_sum(service, checked) or 0, time.monotonic())
            accounts = after[2] - before[2]
            row = {"round": r + 1, "accounts_checked": int(accounts),
                   "accounts_per_second": round(accounts / (after[3] - before[3]), 1),
                   "service_cpu_us_per_account":
                       round((after[0] - before[0]) / accounts, 1) if accounts else None,
                   "database_cpu_us_per_account":
                       round((after[1] - before[1]) / accounts, 1) if accounts else None,
                   "last_pass_accounts_off":
                       metric_sum(service, "customer_books_last_pass_accounts_off")}
            result["cost"].append(row)
            log(f"audit: {row}")
        finally:
            service.stop()
    scenario = {"name": "GET /account", "path": "/account", "script": "get.lua", "token": token,
                "expect": 200, "per_thread_user": False}
    for r in range(settings.rounds):
        for audit, extra in (("off", idle), ("walking", busy)):
            name = f"audit_{run_id}_{r}_{audit}"
            service = Service(stack, binary, db, name, extra_env=extra)
            try:
                for connections in (16, 64):
                    row = dict(measure_wrk(service, scenario, connections, settings),
                               audit=audit, round=r + 1)
                    result["rows"].append(row)
                    log(f"audit {audit}: " + describe(row))
            finally:
                service.stop()
    summary = {}
    for audit in ("off", "walking"):
        for connections in (16, 64):
            mine = [row for row in result["rows"]
                    if row["audit"] == audit and row["connections"] == connections]
            summary.setdefault(audit, {})[str(connections)] = {
                "median_rps": statistics.median(row["rps"] for row in mine),
                "median_p50_us": statistics.median(row["p50_us"] for row in mine),
                "median_p99_us": statistics.median(row["p99_us"] for row in mine)}
    result["summary"] = summary
    return result


# ----------------------------------------------------------------------------- goals

def row_of(rows, scenario, connections):
    """The scenario's row at that connection count, if it was measured with answers."""
    for row in rows:
        if row["scenario"] == scenario and row["connections"] == connections:
            return row if row["requests"] > 0 else None
    return None


def limit_figure(limits, target, *paths):
    """The first of `paths` (tuples of keys) that leads to a number in a limit program's JSON
    object, with the path it took."""
    entry = limits.get(target, {})
    if entry.get("status") != "ok" or "result" not in entry:
        return None
    for path in paths:
        value = entry["result"]
        for key in path:
            value = value.get(key) if isinstance(value, dict) else None
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return float(value)
    return None


def goal(name, value, bound, unit, how, parts_missing=None, at_least=False):
    if parts_missing:
        return {"goal": name, "status": "missing", "bound": bound, "unit": unit,
                "at_least": at_least, "missing": parts_missing, "how": how}
    met = value >= bound if at_least else value <= bound
    return {"goal": name, "value": round(value, 3), "bound": bound, "unit": unit,
            "at_least": at_least, "status": "met" if met else "missed", "how": how}


def twin_goals(result, findone, floor_rows):
    """GET /account of the service under work (the last --compare binary that is not a twin)
    against each twin, and its CPU per request over (floor + findOne), at every connection
    count of the compare part."""
    compare = result.get("compare", {})
    twins = result.get("twins", {})
    summary = compare.get("summary", {})
    services = [b for b in summary if b not in twins.values()]
    goals = []
    if not services:
        return goals
    mine = summary[services[-1]]
    for connections, figures in mine.items():
        for twin, rps_bound in (("go", GOAL_RPS_OVER_GO_TWIN), ("rust", GOAL_RPS_OVER_RUST_TWIN)):
            other = summary.get(twins.get(twin), {}).get(connections)
            missing = None if other else [f"{twin} twin"]
            goals.append(goal(
                f"GET /account req/s / the {twin} twin's, {connections} connections",
                other and figures["median_rps"] / max(1e-9, other["median_rps"]), rps_bound,
                "ratio", "medians of the compare rounds", missing, at_least=True))
            goals.append(goal(
                f"GET /account p99 / the {twin} twin's, {connections} connections",
                other and figures["median_p99_us"] / max(1, other["median_p99_us"]),
                GOAL_P99_UNDER_TWINS, "ratio", "medians of the compare rounds", missing))
        floor_row = row_of(floor_rows, "frame floor (trivial handler)", int(connections))
        missing = [n for n, v in [("bench-mongo-findone", findone),
                                  (f"bench-floor at {connections}", floor_row)] if v is None]
        goals.append(goal(
            f"CPU per GET /account (compare) / (floor + findOne), {connections} connections",
            None if missing else
            figures["median_cpu_us_per_request"] / (floor_row["cpu_us_per_request"] + findone),
            GOAL_ACCOUNT_CPU, "ratio",
            "median service CPU µs per request of the compare rounds / limit, token from the "
            "cache", missing or None))
    return goals


def compute_goals(result):
    http_rows = result.get("http", [])
    limits = result.get("limits", {})
    floor = limits.get("bench-floor", {})
    floor_rows = floor.get("rows", []) if floor.get("status") == "ok" else []
    # The limits as the goals read them: the CPU of the RS256 arithmetic with the key parsed
    # and the context prepared once (SHA-256 of the signed part included); the CPU of one raw
    # findOne of the client, from as many threads as the service has workers; the round trips
    # of the peer calls on a kept connection or channel.
    verify = limit_figure(limits, "bench-rs256-verify",
                          ("openssl_pkey_verify", "cpu_microseconds_per_call"))
    findone = limit_figure(limits, "bench-mongo-findone", ("cpu_microseconds_per_op",))
    curl_reused = limit_figure(limits, "bench-curl-reuse", ("reused", "p50_us"))
    grpc_reused = limit_figure(limits, "bench-grpc-reuse", ("reused_channel", "p50_us"))
    goals = []

    def cpu_goal(name, scenario, extra, extra_missing, bound):
        """CPU per request of a scenario over the floor's (plus `extra` µs), read at
        GOAL_CONNECTIONS; the same ratio at every connection count measured goes beside."""
        by_connections = {}
        for row in http_rows:
            floor_row = row_of(floor_rows, "frame floor (trivial handler)", row["connections"])
            if row["scenario"] == scenario and row["requests"] and floor_row and \
                    not extra_missing:
                by_connections[row["connections"]] = round(
                    row["cpu_us_per_request"] / (floor_row["cpu_us_per_request"] + extra), 3)
        missing = extra_missing + [n for n, v in [
            (scenario, row_of(http_rows, scenario, GOAL_CONNECTIONS)),
            ("bench-floor", row_of(floor_rows, "frame floor (trivial handler)",
                                   GOAL_CONNECTIONS))] if v is None]
        g = goal(name, by_connections.get(GOAL_CONNECTIONS), bound, "ratio",
                 f"service CPU µs per request / limit, at {GOAL_CONNECTIONS} connections",
                 missing)
        g["by_connections"] = by_connections
        return g

    missing = [n for n, v in [("bench-rs256-verify", verify), ("bench-mongo-findone", findone)]
               if v is None]
    goals.append(cpu_goal("CPU per GET /account / (floor + verify + findOne)", "GET /account",
                          0 if missing else verify + findone, missing, GOAL_ACCOUNT_CPU))
    # With verified tokens cached, a repeated token costs a lookup, not a verification; the
    # lookup (a hash of the token text and a map probe under a lock) is counted as nothing.
    goals.append(cpu_goal("CPU per GET /account / (floor + findOne), token from the cache",
                          "GET /account", 0 if findone is None else findone,
                          [] if findone is not None else ["bench-mongo-findone"],
                          GOAL_ACCOUNT_CPU))
    goals.append(cpu_goal("CPU per trivial request / floor", "unknown path (400)", 0, [],
                          GOAL_TRIVIAL_CPU))

    checkout = row_of(http_rows, "POST /cart/pay (3 tariffs)", 1)
    missing = [n for n, v in [("checkout", checkout), ("bench-curl-reuse", curl_reused),
                              ("bench-grpc-reuse", grpc_reused)] if v is None]
    goals.append(goal(
        "checkout p50 / peer round trips alone (reused connections)",
        None if missing else checkout["p50_us"] / (len(TARIFFS) * curl_reused + grpc_reused),
        GOAL_CHECKOUT_LATENCY, "ratio",
        f"p50 at 1 connection / ({len(TARIFFS)} catalogue + 1 discount round trip p50)", missing))

    # The checkout part, for the binary measured last (the one under work when comparing):
    # its p50 over every round trip it cannot avoid made alone, and its CPU per payment over
    # those parts' CPU through the same client libraries plus the frame's floor per request.
    summaries = result.get("checkout", {}).get("summary", {})
    mine = list(summaries.values())[-1] if summaries else None
    # The broker's acknowledgement and the entry's removal follow the answer, so the round
    # trips a checkout cannot avoid end with the record's insert.
    goals.append(goal(
        "checkout p50 / its unavoidable round trips alone",
        mine and mine.get("median_ratio_to_on_path"), GOAL_CHECKOUT_LATENCY, "ratio",
        "p50 at 1 connection / (catalogue lookups + discount + account read + update + "
        "record insert, one after another)",
        None if mine and mine.get("median_ratio_to_on_path") else ["checkout"]))
    floor_one = row_of(floor_rows, "frame floor (trivial handler)", 1)
    parts_cpu = mine and floor_one and (mine["median_parts_client_cpu_us_per_round"] +
                                        floor_one["cpu_us_per_request"])
    goals.append(goal(
        "checkout CPU per payment / its parts' CPU alone",
        parts_cpu and mine["median_service_cpu_us_per_checkout"] / parts_cpu,
        GOAL_CHECKOUT_CPU, "ratio",
        "service CPU per POST /cart/pay / (client CPU of the parts made alone + floor CPU per "
        "request at 1 connection)", None if parts_cpu else ["checkout", "bench-floor"]))

    growth = result.get("growth", {}).get("growth", {})
    records = result.get("growth", {}).get("records", [])
    for name in GROWTH_READS + ["due outbox scan"]:
        ratios = growth.get(name, {})
        for size in records[1:] or [None]:
            value = ratios.get(str(size))
            goals.append(goal(
                f"{name} p50 growth {records[0] if records else '?'} -> {size} records",
                value, GOAL_GROWTH, "ratio", "p50 at 1 connection, this size / the first",
                None if value is not None else ["growth"]))

    bulkhead = result.get("bulkhead")
    goals.append(goal("GET /account p99, a peer hanging / the peers answering",
                      bulkhead and bulkhead["p99_ratio_hanging_to_normal"], GOAL_BULKHEAD_P99,
                      "ratio", f"p99 at {BULKHEAD_CONNECTIONS} connections, "
                      f"{BULKHEAD_HELD} PATCH /wallet held by a silent currency peer",
                      None if bulkhead and bulkhead["p99_ratio_hanging_to_normal"] is not None
                      else ["bulkhead"]))

    goals += twin_goals(result, findone, floor_rows)

    memory = result.get("memory")
    goals.append(goal("resident memory idle", memory and memory["rss_idle_mib"],
                      GOAL_RSS_IDLE_MIB, "MiB", "VmRSS 2 s after start-up",
                      None if memory else ["memory"]))
    goals.append(goal(f"resident memory, {OPEN_CONNECTIONS} keep-alive connections",
                      memory and memory["rss_open_connections_mib"], GOAL_RSS_CONNECTIONS_MIB,
                      "MiB", "VmRSS with every connection open after one request",
                      None if memory else ["memory"]))
    return goals


# ----------------------------------------------------------------------------- output

def describe(row):
    return (f"{row['scenario']} c={row['connections']}: {row['rps']} req/s, "
            f"p50 {row['p50_us'] / 1000:.2f} ms, p99 {row['p99_us'] / 1000:.2f} ms, "
            f"{row['cpu_us_per_request']} µs CPU/req, {row['rss_mib']} MiB"
            + (f", {row['unexpected_answers']} unexpected" if row["unexpected_answers"] else "")
            + (f", {row['refused']} refused" if row.get("refused") else ""))


def table(result):
    lines = []
    rows = result.get("http", []) + result.get("grpc", [])
    rows += result.get("bulkhead", {}).get("rows", [])
    rows += [dict(r, scenario=f"{r['scenario']} #{r['round']} {os.path.basename(r['binary'])}")
             for r in result.get("compare", {}).get("runs", [])]
    floor = result.get("limits", {}).get("bench-floor", {})
    rows += floor.get("rows", [])
    for name, by_size in result.get("growth", {}).get("by_size", {}).items():
        rows += [dict(r, scenario=f"{name}, {r['records_per_collection']} records")
                 for r in by_size]
    if rows:
        lines.append(f"{'scenario':<36}{'conns':>6}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}"
                     f"{'CPU µs/req':>12}{'RSS MiB':>9}{'bad':>6}{'refused':>9}")
        for r in rows:
            lines.append(f"{r['scenario']:<36}{r['connections']:>6}{r['rps']:>10.0f}"
                         f"{r['p50_us'] / 1000:>9.2f}{r['p99_us'] / 1000:>9.2f}"
                         f"{r['cpu_us_per_request']:>12.1f}{r['rss_mib']:>9.1f}"
                         f"{r['unexpected_answers']:>6}{r.get('refused', 0):>9}")
    limits = result.get("limits")
    if limits:
        lines.append("")
        for target, entry in limits.items():
            if target == "bench-floor" or entry.get("status") != "ok":
                lines.append(f"{target:<24}{entry.get('status', '')}")
                continue
            # One line per way the program compares (or one for a program of one way).
            result = entry["result"]
            ways = {k: v for k, v in result.items() if isinstance(v, dict)} or {"": result}
            for way, figures in ways.items():
                cpu = figures.get("cpu_microseconds_per_call",
                                  figures.get("cpu_microseconds_per_op"))
                lines.append(f"{target:<24}{way:<24}p50 {figures.get('p50_us', 0):>9.1f} µs"
                             f"  p99 {figures.get('p99_us', 0):>9.1f} µs"
                             + (f"  CPU {cpu:>7.2f} µs/op" if cpu is not None else ""))
    for row in result.get("allocs", {}).get("rows", []):
        lines.append(f"allocations per GET /account {row['binary']}: "
                     f"{row['allocations_per_request']} ({row['bytes_per_request']} bytes)")
    for binary, by_connections in result.get("compare", {}).get("summary", {}).items():
        for connections, figures in by_connections.items():
            lines.append(f"GET /account medians c={connections} {binary}: "
                         f"{figures['median_rps']:.0f} req/s, "
                         f"p99 {figures['median_p99_us'] / 1000:.2f} ms, "
                         f"{figures['median_cpu_us_per_request']:.1f} µs CPU/req")
    checkout = result.get("checkout", {})
    for binary, figures in checkout.get("summary", {}).items():
        lines.append(f"checkout {binary}: p50 {figures['median_checkout_p50_ms']} ms, peer round "
                     f"trips alone p50 {figures['median_peer_round_trips_alone_p50_ms']} ms, "
                     f"ratio {figures['median_ratio_of_medians']}, "
                     f"{figures['median_service_cpu_us_per_checkout']} µs CPU/checkout; all "
                     f"round trips alone p50 {figures['median_unavoidable_round_trips_alone_p50_ms']}"
                     f" ms, ratio {figures['median_ratio_to_unavoidable']}; up to the answer "
                     f"(no broker acknowledgement) p50 "
                     f"{figures['median_on_path_round_trips_alone_p50_ms']} ms, ratio "
                     f"{figures['median_ratio_to_on_path']}; parts' client CPU "
                     f"{figures['median_parts_client_cpu_us_per_round']} µs")
    for program, calls in result.get("peers", {}).get("medians", {}).items():
        lines.append(f"peer calls {program}: " + ", ".join(
            f"{call} p50 {figures['p50']:.0f} µs" for call, figures in calls.items()))
    memory = result.get("memory")
    if memory:
        lines.append("")
        lines.append(f"memory: idle {memory['rss_idle_mib']} MiB; "
                     f"{memory['open_connections']}/{memory['connections_asked']} keep-alive "
                     f"connections open: {memory['rss_open_connections_mib']} MiB")
    if result.get("goals"):
        lines.append("")
        lines.append(f"{'goal':<72}{'value':>9}{'bound':>8}  status")
        for g in result["goals"]:
            value = f"{g['value']:.3g}" if "value" in g else "-"
            extra = f" ({', '.join(g['missing'])})" if g["status"] == "missing" else ""
            bound = f"{'>=' if g.get('at_least') else '<='}{g['bound']}"
            lines.append(f"{g['goal']:<72}{value:>9}{bound:>8}  {g['status']}{extra}")
    return "\n".join(lines)


# ----------------------------------------------------------------------------- main

def build(build_dir, needed, optional):
    """Builds the `needed` targets and those of `optional` that the build knows."""
    env = dict(os.environ, CCACHE_BASEDIR=os.environ.get("CCACHE_BASEDIR", "/work"),
               CCACHE_NOHASHDIR="1")
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], timeout=600, env=env)
    known = run(["cmake", "--build", build_dir, "--target", "help"], timeout=120, env=env).stdout
    wanted = needed + [t for t in optional if re.search(rf"^{re.escape(t)}:", known, re.M)]
    log(f"building {' '.join(wanted)}")
    run(["cmake", "--build", build_dir, "-j2", "--target"] + wanted, timeout=3600, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="short windows and 10^3/10^5 records (about 3 minutes)")
    parser.add_argument("--only", help="comma-separated parts to run (default: all; "
                        "compare only with --compare)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="measured runs per scenario; the JSON keeps their medians")
    parser.add_argument("--duration", type=int, help="measured seconds per scenario")
    parser.add_argument("--warmup", type=int, help="warm-up seconds before each measured run")
    parser.add_argument("--connections", default="1,16,256")
    parser.add_argument("--growth", help="records per collection at each measured size, "
                        "comma-separated (default 1000,10000,100000,1000000; 1000,100000 with "
                        "--quick)")
    parser.add_argument("--mongo-backend", choices=["memory", "ferretdb"], default="memory",
                        help="the database: the in-memory test server (default) or the "
                             "real-index server (PostgreSQL + DocumentDB behind FerretDB)")
    parser.add_argument("--binary", help="the service binary (default BUILD_DIR/customer-service)")
    parser.add_argument("--out", help="the JSON file (default .run/bench/run-<time>.json)")
    parser.add_argument("--no-build", action="store_true", help="use the binaries as they are")
    parser.add_argument("--compare", nargs="+", metavar="BIN",
                        help="service binaries that take turns on GET /account (part compare) "
                        "and on the checkout (part checkout)")
    parser.add_argument("--compare-rounds", type=int, default=3,
                        help="rounds of the GET /account comparison (default 3)")
    parser.add_argument("--compare-connections", default=COMPARE_CONNECTIONS,
                        help=f"connection counts of the GET /account comparison "
                        f"(default {COMPARE_CONNECTIONS})")
    parser.add_argument("--twins", action="store_true",
                        help="build the Rust and Go twins of GET /account (tools/bench/twins) "
                        "and add them to --compare")
    parser.add_argument("--checkout-iterations", type=int,
                        help="checkouts per binary and round (default 200, 50 with --quick)")
    parser.add_argument("--peer-calls-binary", action="append",
                        help="a peer-calls-bench binary; give two or more to compare builds "
                        "(default BUILD_DIR/tools/bench/peer-calls/peer-calls-bench)")
    parser.add_argument("--peer-rounds", type=int, default=5,
                        help="runs of each peer-calls-bench binary (default 5)")
    parser.add_argument("--peer-iterations", type=int,
                        help="calls per kind and run (default 300, 100 with --quick)")
    settings = parser.parse_args()
    if settings.only:
        settings.parts = [p for p in settings.only.split(",") if p]
    else:
        settings.parts = [p for p in PARTS
                          if p != "compare" or settings.compare or settings.twins]
    unknown = set(settings.parts) - set(PARTS)
    if unknown:
        parser.error(f"unknown parts: {', '.join(sorted(unknown))}")
    if "compare" in settings.parts and not (settings.compare or settings.twins):
        parser.error("the compare part needs --compare BIN... or --twins")
    settings.compare_connections = [int(c) for c in settings.compare_connections.split(",")]
    settings.checkout_iterations = settings.checkout_iterations or (50 if settings.quick else 200)
    settings.peer_iterations = settings.peer_iterations or (100 if settings.quick else 300)
    settings.duration = settings.duration or (3 if settings.quick else 10)
    settings.warmup = settings.warmup if settings.warmup is not None else (1 if settings.quick else 2)
    settings.connections = [int(c) for c in settings.connections.split(",")]
    if max(settings.connections) > MAX_CONNECTIONS:
        parser.error(f"at most {MAX_CONNECTIONS} connections")
    growth = settings.growth or ("1000,100000" if settings.quick else
                                 "1000,10000,100000,1000000")
    try:
        settings.growth = [int(n) for n in growth.split(",")]
    except ValueError:
        parser.error("--growth needs a comma-separated list of record counts")
    if len(settings.growth) < 2 or settings.growth[0] < GROWTH_USERS or \
            any(b <= a for a, b in zip(settings.growth, settings.growth[1:])):
        parser.error(f"--growth needs at least two increasing sizes from {GROWTH_USERS}")

    build_dir = os.path.realpath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    binary = os.path.realpath(settings.binary or os.path.join(build_dir, "customer-service"))
    compared = [os.path.realpath(b) for b in settings.compare or []]
    peer_programs = [os.path.realpath(b) for b in settings.peer_calls_binary or [
        os.path.join(build_dir, "tools/bench/peer-calls/peer-calls-bench")]]
    if not settings.no_build:
        build(build_dir, ["customer-service", "sandbox-peers", "grpc-load", "bench-seed"],
              LIMIT_TARGETS + ["checkout-bench", "peer-calls-bench", "bench-alloc-count"])
    twins = {}
    if settings.twins:
        if settings.no_build:
            twins = {name: os.path.join(build_dir, "twins", f"account-twin-{name}")
                     for name in ("rust", "go")}
        else:
            twins = build_twins(build_dir)
    if not shutil.which("wrk"):
        raise BenchError("wrk is missing: tools/scripts/install-deps.sh installs it")
    # The runner holds the idle connections and the service their other ends; each needs one
    # descriptor per connection beside its own.
    raise_open_files(2 * OPEN_CONNECTIONS + 1000)

    started = time.monotonic()
    run_id = datetime.datetime.now().strftime("%Y%m%d%H%M%S")
    out = settings.out or os.path.join(ROOT, ".run", "bench", f"run-{run_id}.json")
    result = {
        "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "commit": run(["git", "rev-parse", "HEAD"], timeout=30, check=False).stdout.strip(),
        "binary": binary, "cores": os.cpu_count(), "load_average_at_start": os.getloadavg(),
        "settings": {"quick": settings.quick, "duration_s": settings.duration,
                     "warmup_s": settings.warmup, "rounds": settings.rounds,
                     "connections": settings.connections, "growth_records": settings.growth,
                     "parts": settings.parts, "compared": compared,
                     "compare_connections": settings.compare_connections},
    }
    if twins:
        result["twins"] = twins
        compared += list(twins.values())
        result["settings"]["compared"] = compared
    work = tempfile.mkdtemp(prefix="bench-run.")
    stack = None
    service = None
    finished = False
    try:
        # The wire-protocol server keeps every document on its heap: about 2.5 KiB each.
        heap = "6g" if "growth" in settings.parts and max(settings.growth) > 200_000 else "2g"
        stack = Stack(work, build_dir, heap, settings.mongo_backend)
        result["mongo_backend"] = settings.mongo_backend
        db = f"bench_{run_id}"
        tokens = {"main": stack.token(user_id(MAIN_PREFIX, 0))}
        tokens_file = os.path.join(work, "pay-tokens.txt")
        if any(p in settings.parts for p in ("memory", "http", "grpc")):
            log("seeding and minting tokens")
            result["seeding"] = [
                seed(stack, db, "accounts", 1, MAIN_PREFIX),
                seed(stack, db, "histories", MAIN_HISTORY, MAIN_PREFIX, users=1),
                seed(stack, db, "accounts", MAX_CONNECTIONS, PAY_PREFIX),
                seed(stack, db, "accounts", MAX_CONNECTIONS, GRPC_PREFIX)]
            if "http" in settings.parts:
                # mint-token is a shell script around openssl: a few at a time.
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    minted = pool.map(stack.token, [user_id(PAY_PREFIX, i)
                                                    for i in range(max(settings.connections))])
                    with open(tokens_file, "w") as f:
                        f.writelines(token + "\n" for token in minted)
                with open(tokens_file) as f:
                    tokens["pay0"] = f.readline().strip()
            service = Service(stack, binary, db, run_id)
            if "memory" in settings.parts:
                result["memory"] = part_memory(service, tokens["main"])
                log(f"memory: {result['memory']}")
            if "http" in settings.parts:
                result["http"] = part_http(service, tokens, tokens_file, settings)
            if "grpc" in settings.parts:
                result["grpc"] = part_grpc(stack, service, settings, run_id)
            service.stop()
            service = None
        if "limits" in settings.parts:
            result["limits"] = part_limits(stack, settings)
        if "growth" in settings.parts:
            result["growth"] = {}
            part_growth(stack, binary, settings, tokens, run_id, result["growth"])
        if "checkout" in settings.parts:
            services = [b for b in compared if b not in twins.values()]
            result["checkout"] = part_checkout(stack, services or [binary], settings, run_id)
        if "peers" in settings.parts:
            result["peers"] = part_peers(stack, peer_programs, settings)
        if "bulkhead" in settings.parts:
            result["bulkhead"] = part_bulkhead(stack, binary, settings, run_id, tokens["main"])
        if "audit" in settings.parts:
            result["audit"] = part_audit(stack, binary, settings, run_id, tokens["main"])
        if "allocs" in settings.parts:
            services = [b for b in compared if b not in twins.values()]
            result["allocs"] = part_allocs(stack, services or [binary], settings, run_id,
                                           tokens["main"], build_dir)
        if "compare" in settings.parts:
            result["compare"] = part_compare(stack, compared, settings, run_id, tokens["main"])
        finished = True
    finally:
        if service:
            service.stop()
        if stack:
            stack.close()
        result["duration_s"] = round(time.monotonic() - started, 1)
        result["load_average_at_end"] = os.getloadavg()
        result["goals"] = compute_goals(result)
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        with open(out, "w") as f:
            json.dump(result, f, indent=2, ensure_ascii=False)
            f.write("\n")
        if finished:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log(f"logs of the stopped run kept in {work}")
    print(table(result))
    print(f"\n{result['duration_s']} s; results in {out}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        log(f"failed: {e}")
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
