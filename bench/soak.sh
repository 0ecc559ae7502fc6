#!/usr/bin/env bash
# Soak: whether the service goes back to its resting size after load. Three phases against the
# service of BUILD_DIR on a stand-in store of one certificate, each followed by a rest:
#   a) mixed requests at fixed concurrency (certificates, challenges, data signing with wrong
#      serials, 404s);
#   b) a storm of 120 clients each posting a 1.9 MB serial to /sign_bytes (the error reply
#      echoes it) and reading nothing back before they leave;
#   c) a burst of 200 concurrent data signings (each holds a pool thread for its 100 ms pause).
# RSS (VmRSS), threads and open descriptors are sampled along the way and after each rest.
# Exits non-zero when a figure after a rest exceeds RSS_LIMIT_MB (96) or THREAD_LIMIT (20).
#   bench/soak.sh [BUILD_DIR]   (default: build/default)
# Takes about a minute; REST (seconds, default 14) sets each pause, TRACE=1 prints the figures
# every second of each rest.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/service.sh
build="${1:-build/default}"

# As root, run in a network namespace of our own so that port 60320 is free whatever else runs.
if [ "$(id -u)" -eq 0 ] && [ -z "${SOAK_ISOLATED:-}" ] && command -v unshare >/dev/null; then
    exec env SOAK_ISOLATED=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

if [ ! -x "$build/src/main/chancela" ]; then
    echo "no service in $build (cmake --build --preset default --target chancela)" >&2
    exit 1
fi

work=$(mktemp -d)
cleanup() {
    [ -n "${service:-}" ] && kill -TERM "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The store: one certificate and key, serial 1 (store serial text 01).
mkdir -p "$work/store/MY" "$work/home"
openssl req -x509 -newkey rsa:2048 -nodes -days 365 -set_serial 1 -subj "/CN=TITULAR:12345678901" \
    -keyout "$work/store/MY/titular.key" -out "$work/store/MY/titular.crt" 2>/dev/null

start_service "$build" CHANCELA_STORE_DIR="$work/store" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/config" XDG_STATE_HOME="$work/home/state"

SOAK_PID="$service" python3 - <<'PY'
import base64, hashlib, http.client, json, os, select, socket, sys, threading, time

pid = int(os.environ["SOAK_PID"])
rest = float(os.environ.get("REST", "14"))
rss_limit = float(os.environ.get("RSS_LIMIT_MB", "96"))
thread_limit = int(os.environ.get("THREAD_LIMIT", "20"))
trace = os.environ.get("TRACE", "") != ""
host, port = "127.0.0.1", 60320
digest = base64.b64encode(hashlib.sha256(b"documento").digest()).decode()


def sample():
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return {"rss": int(fields["VmRSS"][0]) / 1024, "threads": int(fields["Threads"][0]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


class Peaks:
    """Samples the service every 100 ms and keeps the highest figures since the last reset."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        threading.Thread(target=self.run, daemon=True).start()

    def reset(self):
        with self.lock:
            self.peak = {"rss": 0.0, "threads": 0, "fds": 0}

    def run(self):
        while True:
            now = sample()
            with self.lock:
                for key in now:
                    self.peak[key] = max(self.peak[key], now[key])
            time.sleep(0.1)

    def take(self):
        with self.lock:
            peak = dict(self.peak)
        self.reset()
        return peak


peaks = Peaks()
rows = []
failures = []


def row(name, figures, checked=False):
    rows.append((name, figures))
    if checked:
        if figures["rss"] > rss_limit:
            failures.append(f"{name}: RSS {figures['rss']:.1f} MB > {rss_limit:.0f} MB")
        if figures["threads"] > thread_limit:
            failures.append(f"{name}: {figures['threads']} threads > {thread_limit}")


def post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body),
                 headers={"Content-Type": "application/json", "Host": f"{host}:{port}"})
    response = conn.getresponse()
    response.read()
    return response.status


def rest_then_sample(name):
    start = time.monotonic()
    while time.monotonic() - start < rest:
        time.sleep(min(1.0, rest - (time.monotonic() - start)))
        if trace:
            now = sample()
            print(f"  {name} rest {time.monotonic() - start:4.1f} s: RSS {now['rss']:.1f} MB, "
                  f"{now['threads']} threads, {now['fds']} fds", flush=True)
    row(f"{name}, after {rest:.0f} s rest", sample(), checked=True)
    peaks.reset()  # the next phase's peak starts here


row("resting at start", sample())
peaks.reset()

# a) mixed requests, 16 clients on kept-alive connections for 8 s.
statuses = {}
status_lock = threading.Lock()


def mixed_client(n, until):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    i = n
    while time.monotonic() < until:
        kind = i % 4
        i += 1
        try:
            if kind == 0:
                conn.request("GET", "/certificates", headers={"Host": f"{host}:{port}"})
                response = conn.getresponse()
                response.read()
                status = response.status
            elif kind == 1:
                status = post(conn, "/sign_challenge", {"serial": "01", "frase": "desafio"})
            elif kind == 2:
                status = post(conn, "/sign_bytes", {"serial": f"FF{i:04X}", "frase": digest})
            else:
                conn.request("GET", "/nada", headers={"Host": f"{host}:{port}"})
                response = conn.getresponse()
                response.read()
                status = response.status
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=30)
            status = "error"
        with status_lock:
            statuses[status] = statuses.get(status, 0) + 1
    conn.close()


until = time.monotonic() + 8
clients = [threading.Thread(target=mixed_client, args=(n, until)) for n in range(16)]
for c in clients:
    c.start()
for c in clients:
    c.join()
row("a) mixed, 16 clients, 8 s (peak)", peaks.take())
print("a) replies:", ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=str)))
rest_then_sample("a) mixed")

# b) the storm: 120 clients post a 1.9 MB serial and read nothing; each leaves 2 s after its
# reply has begun to arrive (or after 30 s without one).
body = json.dumps({"serial": "A" * 1_900_000, "frase": digest}).encode()
head = (f"POST /sign_bytes HTTP/1.1\r\nHost: {host}:{port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n").encode()
sent = []


def storm_client():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    try:
        s.connect((host, port))
        s.sendall(head + body)
        sent.append(1)
        select.select([s], [], [], 30)
        time.sleep(2)
    except OSError:
        pass
    finally:
        s.close()


clients = [threading.Thread(target=storm_client) for _ in range(120)]
for c in clients:
    c.start()
for c in clients:
    c.join()
row(f"b) storm, {len(sent)} x 1.9 MB unread (peak)", peaks.take())
rest_then_sample("b) storm")

# c) the burst: 200 connections, each one data signing, sent at once.
barrier = threading.Barrier(200)
burst = {}


def burst_client():
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.connect()
        barrier.wait()
        status = post(conn, "/sign_bytes", {"serial": "01", "frase": digest})
    except (OSError, http.client.HTTPException, threading.BrokenBarrierError):
        status = "error"
    conn.close()
    with status_lock:
        burst[status] = burst.get(status, 0) + 1


clients = [threading.Thread(target=burst_client) for _ in range(200)]
for c in clients:
    c.start()
for c in clients:
    c.join()
row("c) burst, 200 concurrent (peak)", peaks.take())
print("c) replies:", ", ".join(f"{k}: {v}" for k, v in sorted(burst.items(), key=str)))
rest_then_sample("c) burst")

print()
print(f"{'phase':<40} {'RSS MB':>8} {'threads':>8} {'fds':>6}")
for name, figures in rows:
    print(f"{name:<40} {figures['rss']:>8.1f} {figures['threads']:>8} {figures['fds']:>6}")
if failures:
    print()
    for failure in failures:
        print("over the limit:", failure)
    sys.exit(1)
PY
