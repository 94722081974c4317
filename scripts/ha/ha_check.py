#!/usr/bin/env python3
"""A high-availability check on loopback, run by scripts/ha.sh (which installs and builds first).

Starts one etcd, three PostgreSQL members under Patroni (synchronous_mode_strict), HAProxy in
front of them (checking each member's Patroni /primary) and of two Tarnwick instances (checking
each instance's /readyz), and optionally PgBouncer; drives creates (with idempotency keys,
retried with the same key until answered) and updates while it makes faults; and prints for each
fault: seconds without a successful write, failed requests by error, acknowledged writes lost,
duplicated creates, and how long an instance's /readyz said ready while every write it took
failed.

Everything listens on 127.0.0.1 on ports below the kernel's ephemeral range and lives in a
temporary directory; every process started is stopped by its PID at the end (also on an error,
Ctrl-C or the overall time limit), and the directory is removed unless --keep is given.
"""

from __future__ import annotations

import argparse
import base64
import collections
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PG_BIN = "/usr/lib/postgresql/15/bin"
SUPERUSER_PASSWORD = "ha-" + uuid.uuid4().hex
REPLICATION_PASSWORD = "ha-" + uuid.uuid4().hex
APP_PASSWORD = "ha-" + uuid.uuid4().hex
SIGNING_KEY = uuid.uuid4().hex + uuid.uuid4().hex
IS_ROOT = os.geteuid() == 0


def say(text: str) -> None:
    print(f"ha: {text}", file=sys.stderr, flush=True)


# --- processes ---------------------------------------------------------------------------------

class Processes:
    """Every process this run started, to be stopped by PID whatever happens."""

    def __init__(self) -> None:
        self.started: list[subprocess.Popen] = []
        self.extra_pids: set[int] = set()  # postmasters started by Patroni on our behalf

    def start(self, args: list[str], log: str, as_postgres: bool = False, **kwargs) -> subprocess.Popen:
        if as_postgres and IS_ROOT:
            args = ["runuser", "-u", "postgres", "--"] + args
        out = open(log, "ab")
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        out.close()
        self.started.append(proc)
        return proc

    def stop_all(self) -> None:
        for proc in reversed(self.started):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 15
        for proc in self.started:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        for pid in self.extra_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def ephemeral_low() -> int:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return int(f.read().split()[0])


def free_ports(count: int) -> list[int]:
    """Ports below the ephemeral range that nothing listens on now."""
    low, high = 15000, ephemeral_low() - 1
    ports: list[int] = []
    while len(ports) < count:
        port = random.randint(low, high)
        if port in ports:
            continue
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return ports


def http_get(port: int, path: str, timeout: float = 1.0) -> tuple[int, str]:
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read().decode(errors="replace")
        conn.close()
        return response.status, body
    except (OSError, http.client.HTTPException) as error:
        return 0, type(error).__name__


def wait_for(what: str, check, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def psql(port: int, sql: str, dbname: str = "postgres") -> str:
    env = dict(os.environ, PGPASSWORD=SUPERUSER_PASSWORD, PGCONNECT_TIMEOUT="3")
    out = subprocess.run(
        [f"{PG_BIN}/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
         "-p", str(port), "-U", "postgres", "-d", dbname, "-c", sql],
        env=env, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        raise RuntimeError(f"psql on {port}: {out.stderr.strip()}")
    return out.stdout


# --- the database cluster ----------------------------------------------------------------------

@dataclass
class Member:
    name: str
    pg_port: int
    rest_port: int
    home: str
    config: str
    proc: subprocess.Popen | None = None

    def postmaster_pid(self) -> int | None:
        try:
            with open(os.path.join(self.home, "data", "postmaster.pid")) as f:
                return int(f.readline())
        except (OSError, ValueError):
            return None

    def is_primary(self) -> bool:
        return http_get(self.rest_port, "/primary")[0] == 200

    def state(self) -> dict:
        status, body = http_get(self.rest_port, "/patroni")
        try:
            return json.loads(body) if status else {}
        except json.JSONDecodeError:
            return {}


class DatabaseCluster:
    def __init__(self, base: str, procs: Processes) -> None:
        self.base = base
        self.procs = procs
        etcd_client, etcd_peer, *rest = free_ports(2 + 6)
        self.etcd_client = etcd_client
        self.etcd_peer = etcd_peer
        self.members = [
            Member(f"m{i + 1}", rest[2 * i], rest[2 * i + 1], os.path.join(base, f"m{i + 1}"),
                   os.path.join(base, f"m{i + 1}.yml"))
            for i in range(3)
        ]

    def start(self) -> None:
        etcd_dir = os.path.join(self.base, "etcd")
        os.makedirs(etcd_dir, mode=0o700)
        self.procs.start(
            ["etcd", "--name", "ha", "--data-dir", etcd_dir,
             "--listen-client-urls", f"http://127.0.0.1:{self.etcd_client}",
             "--advertise-client-urls", f"http://127.0.0.1:{self.etcd_client}",
             "--listen-peer-urls", f"http://127.0.0.1:{self.etcd_peer}",
             "--initial-advertise-peer-urls", f"http://127.0.0.1:{self.etcd_peer}",
             "--initial-cluster", f"ha=http://127.0.0.1:{self.etcd_peer}",
             "--listen-metrics-urls", "", "--log-level", "warn"],
            os.path.join(self.base, "etcd.log"))
        wait_for("etcd", lambda: http_get(self.etcd_client, "/health")[0] == 200, 30)
        for member in self.members:
            self.write_config(member)
            self.start_member(member)
        wait_for("a primary", lambda: self.primary() is not None, 90)
        wait_for("two streaming standbys", lambda: self.healthy(), 90)

    def write_config(self, member: Member) -> None:
        os.makedirs(member.home, mode=0o700)
        config = {
            "scope": "tarnwick-ha",
            "name": member.name,
            "restapi": {"listen": f"127.0.0.1:{member.rest_port}",
                        "connect_address": f"127.0.0.1:{member.rest_port}"},
            "etcd3": {"hosts": [f"127.0.0.1:{self.etcd_client}"]},
            "bootstrap": {
                "dcs": {
                    "ttl": 10, "loop_wait": 1, "retry_timeout": 5,
                    "maximum_lag_on_failover": 1048576,
                    "synchronous_mode": True, "synchronous_mode_strict": True,
                    "postgresql": {
                        "use_pg_rewind": True,
                        "parameters": {"wal_level": "replica", "hot_standby": "on",
                                       "max_wal_senders": 10, "max_replication_slots": 10,
                                       "wal_log_hints": "on", "max_connections": 200},
                    },
                },
                "initdb": [{"encoding": "UTF8"}, {"locale": "C"}],
                "pg_hba": ["local all all scram-sha-256",
                           "host replication replicator 127.0.0.1/32 scram-sha-256",
                           "host all all 127.0.0.1/32 scram-sha-256"],
            },
            "postgresql": {
                "listen": f"127.0.0.1:{member.pg_port}",
                "connect_address": f"127.0.0.1:{member.pg_port}",
                "data_dir": os.path.join(member.home, "data"),
                "bin_dir": PG_BIN,
                "pgpass": os.path.join(member.home, "pgpass"),
                "authentication": {
                    "superuser": {"username": "postgres", "password": SUPERUSER_PASSWORD},
                    "replication": {"username": "replicator", "password": REPLICATION_PASSWORD},
                    "rewind": {"username": "postgres", "password": SUPERUSER_PASSWORD},
                },
                "parameters": {"unix_socket_directories": member.home},
            },
        }
        with open(member.config, "w") as f:
            json.dump(config, f)  # JSON is YAML
        if IS_ROOT:
            shutil.chown(member.config, "postgres", "postgres")
            shutil.chown(member.home, "postgres", "postgres")

    def start_member(self, member: Member) -> None:
        member.proc = self.procs.start(["patroni", member.config],
                                       os.path.join(self.base, f"{member.name}.log"),
                                       as_postgres=True)

    def note_postmasters(self) -> None:
        for member in self.members:
            if (pid := member.postmaster_pid()) is not None:
                self.procs.extra_pids.add(pid)

    def primary(self) -> Member | None:
        for member in self.members:
            if member.is_primary():
                return member
        return None

    def healthy(self) -> bool:
        primary = self.primary()
        if primary is None:
            return False
        status, body = http_get(primary.rest_port, "/cluster")
        if status != 200:
            return False
        members = json.loads(body).get("members", [])
        streaming = [m for m in members if m.get("state") in ("streaming", "running")
                     and m.get("role") in ("replica", "sync_standby")]
        synchronous = [m for m in streaming if m.get("role") == "sync_standby"]
        return len(members) == 3 and len(streaming) == 2 and len(synchronous) >= 1

    def switchover(self) -> None:
        primary = self.primary()
        if primary is None:
            raise RuntimeError("no primary to switch over from")
        data = json.dumps({"leader": primary.name}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{primary.rest_port}/switchover",
                                         data=data, method="POST")
        with urllib.request.urlopen(request, timeout=30) as response:
            response.read()

    def kill_primary_postgres(self) -> None:
        primary = self.primary()
        pid = primary.postmaster_pid() if primary else None
        if pid is None:
            raise RuntimeError("no primary postmaster to kill")
        os.kill(pid, signal.SIGKILL)

    def kill_primary_member(self) -> Member:
        primary = self.primary()
        if primary is None or primary.proc is None:
            raise RuntimeError("no primary member to kill")
        pid = primary.postmaster_pid()
        os.killpg(primary.proc.pid, signal.SIGKILL)
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        primary.proc.wait()
        return primary


# --- proxies and instances ---------------------------------------------------------------------

def write_haproxy_config(path: str, cluster: DatabaseCluster, db_ports: dict[str, int],
                         api_port: int, instances: list["Instance"]) -> None:
    lines = [
        "global", "  maxconn 4000",
        "defaults", "  timeout connect 2s", "  timeout client 30m", "  timeout server 30m",
        "  timeout check 1s",
    ]
    for name, port in db_ports.items():
        lines += [f"listen {name}", f"  bind 127.0.0.1:{port}", "  mode tcp",
                  "  option httpchk GET /primary", "  http-check expect status 200"]
        cut = " on-marked-down shutdown-sessions" if name == "pg_cut" else ""
        lines.append(f"  default-server inter 500ms fall 2 rise 2{cut}")
        for member in cluster.members:
            lines.append(f"  server {member.name} 127.0.0.1:{member.pg_port} check port {member.rest_port}")
    if not instances:
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return
    lines += [
        "frontend api", f"  bind 127.0.0.1:{api_port}", "  mode http", "  default_backend tarnwick",
        "backend tarnwick", "  mode http", "  balance roundrobin", "  option httpchk GET /readyz",
        "  http-check expect status 200", "  http-response set-header X-Served-By %s",
        "  default-server inter 500ms fall 2 rise 2",
    ]
    for instance in instances:
        lines.append(f"  server {instance.name} 127.0.0.1:{instance.api_port} check port {instance.operator_port}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_pgbouncer_config(base: str, port: int, upstream: int) -> str:
    # PgBouncer refuses to run as root: as root it runs as postgres, in a folder of its own.
    home = os.path.join(base, "pgbouncer-server")
    os.makedirs(home, mode=0o700)
    if IS_ROOT:
        shutil.chown(home, "postgres", "postgres")
    ini = os.path.join(home, "pgbouncer.ini")
    users = os.path.join(home, "pgbouncer.users")
    with open(users, "w") as f:
        f.write(f'"tarnwick" "{APP_PASSWORD}"\n')
    with open(ini, "w") as f:
        f.write(f"""[databases]
todo_db = host=127.0.0.1 port={upstream} dbname=todo_db
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {users}
pool_mode = transaction
max_client_conn = 500
default_pool_size = 40
server_login_retry = 1
server_connect_timeout = 3
logfile = {os.path.join(home, 'pgbouncer.log')}
pidfile =
""")
    if IS_ROOT:
        for path in (ini, users):
            shutil.chown(path, "postgres", "postgres")
            os.chmod(path, 0o600)
    return ini


@dataclass
class Instance:
    name: str
    api_port: int
    operator_port: int
    home: str
    proc: subprocess.Popen | None = None


def start_instance(procs: Processes, binary: str, instance: Instance, db_host: str, db_port: str,
                   extra_env: dict[str, str]) -> None:
    os.makedirs(instance.home, exist_ok=True)
    with open(os.path.join(instance.home, ".env"), "w") as f:
        f.write(f"DB_HOST={db_host}\nDB_PORT={db_port}\nDB_NAME=todo_db\nDB_USER=tarnwick\n"
                f"DB_PASSWORD={APP_PASSWORD}\nAPI_PORT={instance.api_port}\n"
                f"JWT_SIGNATURE_KEY={SIGNING_KEY}\n")
    env = dict(os.environ, TARNWICK_MODE="release",
               TARNWICK_METRICS_ADDR=f"127.0.0.1:{instance.operator_port}", **extra_env)
    instance.proc = procs.start([binary], os.path.join(instance.home, "server.log"),
                                cwd=instance.home, env=env)
    wait_for(f"{instance.name} to listen",
             lambda: http_get(instance.operator_port, "/healthz")[0] == 200, 30)


# --- the load ----------------------------------------------------------------------------------

def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def admin_token(user_id: str) -> str:
    header = b64url(b'{"alg":"HS256","typ":"JWT"}')
    claims = b64url(json.dumps({"iss": "Brindlecap", "exp": int(time.time()) + 7200,
                                "UserId": user_id, "Role": "admin"}).encode())
    mac = hmac.new(SIGNING_KEY.encode(), f"{header}.{claims}".encode(), hashlib.sha256).digest()
    return f"{header}.{claims}.{b64url(mac)}"


@dataclass
class Attempt:
    start: float
    end: float
    kind: str      # create, update
    outcome: str   # "ok" or what failed: a status and the text's start, or an exception
    served_by: str


@dataclass
class Ledger:
    """What one client sent and what it was told."""
    attempts: list[Attempt] = field(default_factory=list)
    created: dict[str, tuple[str, float]] = field(default_factory=dict)  # key -> (id, acked at)
    first_try: dict[str, float] = field(default_factory=dict)             # key -> first sent
    abandoned: list[str] = field(default_factory=list)                    # keys never answered 201
    # item id -> [(sequence, value, acked at or None)] in the order sent
    updates: dict[str, list[tuple[int, str, float | None]]] = field(default_factory=dict)


class Load:
    def __init__(self, api_port: int, user_id: str, clients: int, use_keys: bool) -> None:
        self.api_port = api_port
        self.user_id = user_id
        self.token = admin_token(user_id)
        self.use_keys = use_keys
        self.stop = threading.Event()
        self.ledgers = [Ledger() for _ in range(clients)]
        self.threads = [threading.Thread(target=self.run, args=(ledger,), daemon=True)
                        for ledger in self.ledgers]

    def begin(self) -> None:
        for thread in self.threads:
            thread.start()

    def end(self) -> None:
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=30)

    def send(self, conn_box: list, method: str, path: str, body: str,
             headers: dict[str, str]) -> tuple[int, str, str]:
        if conn_box[0] is None:
            conn_box[0] = http.client.HTTPConnection("127.0.0.1", self.api_port, timeout=15)
        conn = conn_box[0]
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            text = response.read().decode(errors="replace")
            if response.getheader("Connection", "").lower() == "close":
                conn.close()
                conn_box[0] = None
            return response.status, text, response.getheader("X-Served-By", "")
        except (OSError, http.client.HTTPException) as error:
            conn.close()
            conn_box[0] = None
            return 0, type(error).__name__, ""

    @staticmethod
    def describe(status: int, text: str) -> str:
        if status == 0:
            return f"no answer ({text})"
        try:
            message = str(next(iter(json.loads(text).values())))
        except (json.JSONDecodeError, StopIteration, AttributeError, TypeError):
            # Not the service's own answer: the balancer's page when no instance is ready.
            message = "balancer: " + re.sub(r"<[^>]*>", " ", text)
        message = " ".join(message.split())
        # The same failure reads alike whatever port or detail it names.
        message = re.sub(r'port \d+', "port N", message)
        for cut in (" (SQLSTATE", " This probably means"):
            if cut in message:
                message = message[: message.index(cut)]
        return f"{status} {message[:140]}"

    def run(self, ledger: Ledger) -> None:
        conn_box: list = [None]
        auth = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"}
        sequence = 0
        while not self.stop.is_set():
            items = list(ledger.created.values())
            if items and random.random() < 0.5:
                item_id = random.choice(items)[0]
                sequence += 1
                value = f"v{sequence}"
                body = json.dumps({"title": "", "description": value, "completed": False,
                                   "user_id": self.user_id})
                history = ledger.updates.setdefault(item_id, [])
                history.append((sequence, value, None))
                start = time.monotonic()
                status, text, served = self.send(conn_box, "PUT", f"/api/v1/todos/{item_id}", body, auth)
                end = time.monotonic()
                ok = status == 200
                ledger.attempts.append(Attempt(start, end, "update", "ok" if ok else self.describe(status, text), served))
                if ok:
                    history[-1] = (sequence, value, end)
                continue
            key = uuid.uuid4().hex
            body = json.dumps({"title": key, "description": "v0", "user_id": self.user_id})
            headers = dict(auth, **({"Idempotency-Key": key} if self.use_keys else {}))
            ledger.first_try[key] = time.monotonic()
            # Retried with the same key until answered; a client without keys retries too, which
            # is what makes its duplicates.
            while True:
                start = time.monotonic()
                status, text, served = self.send(conn_box, "POST", "/api/v1/todos", body, headers)
                end = time.monotonic()
                if status == 201:
                    ledger.attempts.append(Attempt(start, end, "create", "ok", served))
                    ledger.created[key] = (json.loads(text)["id"], end)
                    break
                ledger.attempts.append(Attempt(start, end, "create", self.describe(status, text), served))
                if self.stop.is_set() or status == 422:
                    ledger.abandoned.append(key)
                    break
                time.sleep(0.05)


class ReadyPoller:
    def __init__(self, instances: list[Instance]) -> None:
        self.samples: dict[str, list[tuple[float, int]]] = {i.name: [] for i in instances}
        self.instances = instances
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        while not self.stop.is_set():
            for instance in self.instances:
                status, _ = http_get(instance.operator_port, "/readyz", timeout=2)
                self.samples[instance.name].append((time.monotonic(), status))
            time.sleep(0.1)


# --- the report --------------------------------------------------------------------------------

@dataclass
class Window:
    name: str
    start: float
    end: float


def analyse(setup: str, windows: list[Window], load: Load, ready: ReadyPoller,
            stored: dict[str, tuple[str, str]]) -> list[dict]:
    """`stored`: title (the create's key) -> (id, description) of every row at the end."""
    attempts = [a for ledger in load.ledgers for a in ledger.attempts]
    writes_ok = sorted(a.end for a in attempts if a.outcome == "ok")
    report = []
    for window in windows:
        inside = [a for a in attempts if window.start <= a.end < window.end]
        oks = [t for t in writes_ok if window.start <= t < window.end]
        gap, last = 0.0, window.start
        for t in oks:
            gap = max(gap, t - last)
            last = t
        gap = max(gap, window.end - last)
        failures = collections.Counter(a.outcome for a in inside if a.outcome != "ok")
        lost = 0
        for ledger in load.ledgers:
            for key, (item_id, acked) in ledger.created.items():
                if window.start <= acked < window.end and key not in stored:
                    lost += 1
            for item_id, history in ledger.updates.items():
                acked = [(seq, value, at) for seq, value, at in history if at is not None]
                if not acked:
                    continue
                seq, value, at = acked[-1]
                if not (window.start <= at < window.end):
                    continue
                key = next((k for k, (i, _) in ledger.created.items() if i == item_id), None)
                final = stored.get(key, (None, None))[1] if key else None
                later = {v for s, v, _ in history if s >= seq}
                if final not in later:
                    lost += 1
        # Ready while failing: half-second slices in which an instance took writes, none of
        # them succeeded, and its /readyz answered 200.
        lying = 0.0
        slice_s = 0.5
        for name, samples in ready.samples.items():
            t = window.start
            while t < window.end:
                taken = [a for a in inside if a.served_by == name and t <= a.end < t + slice_s]
                said_ready = any(status == 200 for at, status in samples if t <= at < t + slice_s)
                if taken and all(a.outcome != "ok" for a in taken) and said_ready:
                    lying += slice_s
                t += slice_s
        report.append({"setup": setup, "fault": window.name, "no_writes_s": round(gap, 2),
                       "failed": dict(failures.most_common()), "lost": lost,
                       "ready_while_failing_s": lying, "writes_ok": len(oks)})
    return report


def read_rows(cluster: "DatabaseCluster") -> tuple[dict[str, tuple[str, str]], int]:
    """Every row by title, and how many titles are stored more than once, read on the primary
    (asked again while a member that has just rejoined settles)."""
    deadline = time.monotonic() + 60
    while True:
        primary = cluster.primary()
        try:
            if primary is None:
                raise RuntimeError("no primary")
            text = psql(primary.pg_port, "SELECT id, title, description FROM mst_todos", dbname="todo_db")
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)
    rows: dict[str, tuple[str, str]] = {}
    duplicates = 0
    for line in text.splitlines():
        item_id, title, description = line.split("|", 2)
        if title in rows:
            duplicates += 1
        rows[title] = (item_id, description)
    return rows, duplicates


# --- the run -----------------------------------------------------------------------------------

def run_setup(setup: str, args, base: str, procs: Processes, cluster: DatabaseCluster,
              haproxy_ports: dict[str, int], pgbouncer_port: int | None, user_id: str) -> list[dict]:
    instances = [Instance(f"t{i + 1}", *free_ports(2), os.path.join(base, setup, f"t{i + 1}"))
                 for i in range(2)]
    api_port = free_ports(1)[0]
    extra: dict[str, str] = {}
    if setup == "multihost":
        host = ",".join("127.0.0.1" for _ in cluster.members)
        port = ",".join(str(m.pg_port) for m in cluster.members)
    elif setup == "pgbouncer":
        host, port = "127.0.0.1", str(pgbouncer_port)
        extra = {"TARNWICK_DB_PREPARE": "off", "TARNWICK_DB_LOCK_TIMEOUT": "0"}
    else:
        host = "127.0.0.1"
        port = str(haproxy_ports["pg_cut" if setup == "haproxy" else "pg_keep"])
    for instance in instances:
        start_instance(procs, args.binary, instance, host, port, extra)
    config = os.path.join(base, setup, "haproxy-api.cfg")
    write_haproxy_config(config, cluster, {}, api_port, instances)
    balancer = procs.start(["haproxy", "-db", "-f", config], os.path.join(base, setup, "haproxy-api.log"))
    wait_for("the balancer", lambda: http_get(api_port, "/api/v1/nothing")[0] == 404, 30)

    load = Load(api_port, user_id, args.clients, use_keys=not args.no_keys)
    ready = ReadyPoller(instances)
    ready.thread.start()
    load.begin()
    time.sleep(args.warmup)
    windows: list[Window] = []

    def fault(name: str, action) -> None:
        start = time.monotonic()
        say(f"{setup}: {name}")
        action()
        time.sleep(args.fault_seconds)
        windows.append(Window(name, start, time.monotonic()))

    fault("switchover", cluster.switchover)
    wait_for("the cluster to settle", cluster.healthy, 60)
    fault("SIGKILL of the primary's postgres", cluster.kill_primary_postgres)
    wait_for("the cluster to settle", cluster.healthy, 90)
    killed: list[Member] = []
    fault("SIGKILL of the primary member", lambda: killed.append(cluster.kill_primary_member()))
    cluster.start_member(killed[0])
    wait_for("the killed member to rejoin", cluster.healthy, 120)
    cluster.note_postmasters()

    load.end()
    ready.stop.set()
    ready.thread.join()
    rows, duplicates = read_rows(cluster)
    primary = cluster.primary()
    report = analyse(setup, windows, load, ready, rows)
    for row in report:
        row["duplicates_total"] = duplicates
    for instance in instances:
        if instance.proc and instance.proc.poll() is None:
            os.killpg(instance.proc.pid, signal.SIGTERM)
            instance.proc.wait(timeout=30)
    os.killpg(balancer.pid, signal.SIGTERM)
    balancer.wait(timeout=10)
    psql(primary.pg_port, "TRUNCATE mst_todo_idempotency, mst_todos", dbname="todo_db")
    return report


def print_report(rows: list[dict]) -> None:
    print("| set-up | fault | s without writes | writes ok | failed requests by error | acked writes lost | duplicates | /readyz ready while failing (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for row in rows:
        failed = "; ".join(f"{count} × {what}" for what, count in row["failed"].items()) or "none"
        print(f"| {row['setup']} | {row['fault']} | {row['no_writes_s']} | {row['writes_ok']} | {failed} "
              f"| {row['lost']} | {row['duplicates_total']} | {row['ready_while_failing_s']} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "tarnwick"))
    parser.add_argument("--admin", default=os.path.join(ROOT, "build", "tarnwick-admin"))
    parser.add_argument("--setups", default="multihost,haproxy,haproxy-keep,pgbouncer",
                        help="comma list of multihost, haproxy (shutdown-sessions), haproxy-keep, pgbouncer")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--fault-seconds", type=float, default=20)
    parser.add_argument("--time-limit", type=float, default=1500, help="seconds for the whole run")
    parser.add_argument("--no-keys", action="store_true", help="creates without Idempotency-Key")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the directory")
    args = parser.parse_args()

    procs = Processes()
    base = tempfile.mkdtemp(prefix="tarnwick-ha.")
    os.chmod(base, 0o755 if IS_ROOT else 0o700)  # the postgres user walks into its members

    def on_time_limit(*_):
        raise TimeoutError(f"the run took longer than {args.time_limit} s")

    signal.signal(signal.SIGALRM, on_time_limit)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.setitimer(signal.ITIMER_REAL, args.time_limit)
    status = 1
    try:
        cluster = DatabaseCluster(base, procs)
        say(f"starting etcd and three members under {base}")
        cluster.start()
        cluster.note_postmasters()
        primary = cluster.primary()
        psql(primary.pg_port, f"CREATE ROLE tarnwick LOGIN PASSWORD '{APP_PASSWORD}'")
        psql(primary.pg_port, "CREATE DATABASE todo_db OWNER tarnwick")
        admin_dir = os.path.join(base, "admin")
        os.makedirs(admin_dir)
        with open(os.path.join(admin_dir, ".env"), "w") as f:
            f.write(f"DB_HOST=127.0.0.1\nDB_PORT={primary.pg_port}\nDB_NAME=todo_db\n"
                    f"DB_USER=tarnwick\nDB_PASSWORD={APP_PASSWORD}\nJWT_SIGNATURE_KEY={SIGNING_KEY}\n")
        subprocess.run([args.admin, "migrate"], cwd=admin_dir, check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        user_id = psql(primary.pg_port, "INSERT INTO mst_user (username, password, role) "
                       "VALUES ('ha-admin', 'x', 'admin') RETURNING id", dbname="todo_db").split()[0]

        haproxy_ports = dict(zip(("pg_cut", "pg_keep"), free_ports(2)))
        config = os.path.join(base, "haproxy-db.cfg")
        write_haproxy_config(config, cluster, haproxy_ports, 0, [])
        procs.start(["haproxy", "-db", "-f", config], os.path.join(base, "haproxy-db.log"))
        pgbouncer_port = free_ports(1)[0]
        setups = args.setups.split(",")
        if "pgbouncer" in setups:
            ini = write_pgbouncer_config(base, pgbouncer_port, haproxy_ports["pg_cut"])
            procs.start(["pgbouncer", ini], os.path.join(base, "pgbouncer.out"), as_postgres=True)

        report: list[dict] = []
        for setup in setups:
            os.makedirs(os.path.join(base, setup))
            report += run_setup(setup, args, base, procs, cluster, haproxy_ports, pgbouncer_port, user_id)
        print_report(report)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(report, f, indent=2)
        bad = [r for r in report if r["lost"] or (r["duplicates_total"] and not args.no_keys)]
        status = 1 if bad else 0
    except Exception as error:  # the processes are stopped either way; say what went wrong
        say(f"FAIL: {error}")
        status = 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        procs.stop_all()
        if args.keep or status != 0:
            say(f"logs kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
