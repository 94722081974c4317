#!/usr/bin/env python3
"""Load clients for the reliability benchmarks (bench/reliability/*.sh); loopback only.

  loadgen.py hold --port P --connections N --token T
      Opens N keep-alive connections, makes one request on each, then holds them idle. Prints
      "held N" once all are open, waits until standard input closes, checks that every
      connection still answers, prints "still answering K of N" and exits.

  loadgen.py reads --port P --token T --rate R --seconds S
      GET /api/v1/todos/1 at a steady R per second for S seconds over 8 keep-alive connections.
      Prints the count, errors, and the 50th and 99th percentile latency.

  loadgen.py bodies --port P --token T --count N --size BYTES
      N requests, one after another on fresh connections, each POST /api/v1/todos with a body of
      BYTES bytes that is not JSON (declared with Content-Length). Prints the answers' statuses.

  loadgen.py soak --port P --seconds S --rate R --token T --user U --password PW --psql CMD
      Creates 200 items, then sends mixed traffic at a steady R requests per second for S
      seconds: reads of the list, of one
      item and of the users; creates, updates and deletes of items; logins. Keeps its own model
      of the table from the successful answers and compares it with the table afterwards
      (through CMD, a psql command line). Prints one JSON object of figures.
"""
import argparse
import asyncio
import json
import random
import resource
import shlex
import subprocess
import sys
import time


class Connection:
    """One HTTP/1.1 keep-alive connection to 127.0.0.1."""

    def __init__(self, port):
        self.port = port
        self.reader = None
        self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection('127.0.0.1', self.port)

    def close(self):
        if self.writer is not None:
            self.writer.close()
            self.reader = self.writer = None

    async def request(self, method, target, token=None, body=None):
        """Returns (status, body text). Reconnects when the connection was closed."""
        if self.writer is None:
            await self.open()
        head = f'{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n'
        if token:
            head += f'Authorization: Bearer {token}\r\n'
        data = b''
        if body is not None:
            data = json.dumps(body).encode()
            head += f'Content-Type: application/json\r\nContent-Length: {len(data)}\r\n'
        self.writer.write(head.encode() + b'\r\n' + data)
        try:
            await self.writer.drain()
            status_line = await self.reader.readline()
            if not status_line:
                raise ConnectionError('closed by the server')
            status = int(status_line.split()[1])
            length = 0
            close = False
            while True:
                line = await self.reader.readline()
                if line in (b'\r\n', b''):
                    break
                name, _, value = line.decode('latin-1').partition(':')
                if name.lower() == 'content-length':
                    length = int(value)
                elif name.lower() == 'connection' and value.strip().lower() == 'close':
                    close = True
            payload = await self.reader.readexactly(length) if length else b''
        except Exception:
            self.close()
            raise
        if close:
            self.close()
        return status, payload.decode('utf-8', 'replace')


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


async def hold(args):
    limit = raise_fd_limit(args.connections + 100)
    if limit < args.connections + 50:
        sys.exit(f'loadgen: descriptor limit {limit} is too low for {args.connections}')
    connections = [Connection(args.port) for _ in range(args.connections)]
    # Opened in batches, so the listen backlog is never the limit.
    for start in range(0, len(connections), 500):
        batch = connections[start:start + 500]
        results = await asyncio.gather(
            *(c.request('GET', '/api/v1/todos/1', args.token) for c in batch),
            return_exceptions=True)
        bad = [r for r in results if isinstance(r, Exception) or r[0] != 200]
        if bad:
            sys.exit(f'loadgen: {len(bad)} connections failed, first: {bad[0]!r}')
    print(f'held {len(connections)}', flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    results = await asyncio.gather(
        *(c.request('GET', '/api/v1/todos/1', args.token) for c in connections),
        return_exceptions=True)
    ok = sum(1 for r in results if not isinstance(r, Exception) and r[0] == 200)
    print(f'still answering {ok} of {len(connections)}', flush=True)
    for c in connections:
        c.close()


async def reads(args):
    queue = asyncio.Queue()
    latencies, errors = [], []

    async def worker():
        conn = Connection(args.port)
        while True:
            due = await queue.get()
            try:
                status, _ = await conn.request('GET', '/api/v1/todos/1', args.token)
                if status != 200:
                    errors.append(status)
            except Exception as failure:
                errors.append(repr(failure))
            # From when the request was due, so a stalled server is not hidden by the queue.
            latencies.append(time.monotonic() - due)
            queue.task_done()

    workers = [asyncio.create_task(worker()) for _ in range(8)]
    start = time.monotonic()
    for n in range(int(args.rate * args.seconds)):
        due = start + n / args.rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        queue.put_nowait(due)
    await queue.join()
    for w in workers:
        w.cancel()
    print(f'{len(latencies)} reads, {len(errors)} errors, '
          f'p50 {percentile(latencies, 0.5) * 1000:.2f}ms p99 {percentile(latencies, 0.99) * 1000:.2f}ms',
          flush=True)


def bodies(args):
    import socket
    statuses = {}
    payload = b'x' * args.size
    head = (f'POST /api/v1/todos HTTP/1.1\r\nHost: 127.0.0.1\r\n'
            f'Authorization: Bearer {args.token}\r\nContent-Length: {args.size}\r\n\r\n').encode()
    for _ in range(args.count):
        with socket.create_connection(('127.0.0.1', args.port), timeout=10) as s:
            try:
                s.sendall(head + payload)
            except OSError:
                pass  # the server may answer and close before taking everything
            answer = b''
            while b'\r\n' not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            status = answer.split(b' ', 2)[1].decode() if answer else 'none'
            statuses[status] = statuses.get(status, 0) + 1
    print(' '.join(f'{k}x{v}' for k, v in sorted(statuses.items())), flush=True)


class Soak:
    # Shares of the traffic; logins are few because bcrypt costs tens of milliseconds of CPU.
    # Creates and deletes balance, so the table (and every list answer) keeps about the size it
    # was seeded with, and any growth of the server's memory is its own.
    MIX = [('list', 25), ('get', 25), ('users', 5), ('create', 14), ('update', 15),
           ('delete', 14), ('login', 2)]

    def __init__(self, args):
        self.args = args
        self.model = {}        # id -> (title, description, completed) from successful answers
        self.busy = set()      # ids with a request in flight: one change per item at a time
        self.latencies = {kind: [] for kind, _ in self.MIX}
        self.errors = []
        self.counts = {kind: 0 for kind, _ in self.MIX}
        self.sequence = 0
        self.backlog_max = 0
        kinds, weights = zip(*self.MIX)
        self.kinds, self.weights = kinds, weights
        self.random = random.Random(7)

    def pick_id(self):
        free = [i for i in self.model if i not in self.busy]
        return self.random.choice(free) if free else None

    async def one(self, conn):
        kind = self.random.choices(self.kinds, self.weights)[0]
        token = self.args.token
        item = None
        if kind in ('get', 'update', 'delete'):
            item = self.pick_id()
            if item is None:
                kind = 'create'
        if item is not None:
            self.busy.add(item)
        started = time.monotonic()
        try:
            if kind == 'list':
                status, body = await conn.request('GET', '/api/v1/todos', token)
                expect = 200
            elif kind == 'users':
                status, body = await conn.request('GET', '/api/v1/users', token)
                expect = 200
            elif kind == 'login':
                status, body = await conn.request(
                    'POST', '/api/v1/login', None,
                    {'username': self.args.user, 'password': self.args.password})
                expect = 200
            elif kind == 'get':
                status, body = await conn.request('GET', f'/api/v1/todos/{item}', token)
                expect = 200
                if status == 200:
                    got = json.loads(body)
                    if (got['title'], got['description'], got['completed']) != self.model[item]:
                        self.errors.append(f'get {item}: {body} vs model {self.model[item]}')
            elif kind == 'create':
                self.sequence += 1
                record = {'title': f'soak {self.sequence}', 'description': f'd{self.sequence}',
                          'user_id': '1'}
                status, body = await conn.request('POST', '/api/v1/todos', token, record)
                expect = 201
                if status == 201:
                    created = json.loads(body)
                    # The table keeps its default for "completed" on creation.
                    self.model[created['id']] = (record['title'], record['description'], False)
            elif kind == 'update':
                self.sequence += 1
                record = {'title': f'upd {self.sequence}', 'description': f'u{self.sequence}',
                          'completed': self.sequence % 2 == 0, 'user_id': '1'}
                status, body = await conn.request('PUT', f'/api/v1/todos/{item}', token, record)
                expect = 200
                if status == 200:
                    self.model[item] = (record['title'], record['description'],
                                        record['completed'])
            else:  # delete
                status, body = await conn.request('DELETE', f'/api/v1/todos/{item}', token)
                expect = 200
                if status == 200:
                    del self.model[item]
            if status != expect:
                self.errors.append(f'{kind} {item or ""}: {status} {body[:200]}')
        except Exception as failure:  # no answer at all
            self.errors.append(f'{kind} {item or ""}: {failure!r}')
        finally:
            if item is not None:
                self.busy.discard(item)
        self.latencies[kind].append(time.monotonic() - started)
        self.counts[kind] += 1

    async def seed(self, count):
        conn = Connection(self.args.port)
        for n in range(count):
            record = {'title': f'seed {n}', 'description': f's{n}', 'user_id': '1'}
            status, body = await conn.request('POST', '/api/v1/todos', self.args.token, record)
            if status != 201:
                sys.exit(f'loadgen: seeding failed: {status} {body}')
            self.model[json.loads(body)['id']] = (record['title'], record['description'], False)
        conn.close()

    async def run(self):
        queue = asyncio.Queue()

        async def worker():
            conn = Connection(self.args.port)
            while True:
                await queue.get()
                await self.one(conn)
                queue.task_done()

        workers = [asyncio.create_task(worker()) for _ in range(self.args.workers)]
        interval = 1.0 / self.args.rate
        start = time.monotonic()
        total = int(self.args.seconds * self.args.rate)
        for n in range(total):
            delay = start + n * interval - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            queue.put_nowait(n)
            self.backlog_max = max(self.backlog_max, queue.qsize())
        await queue.join()
        elapsed = time.monotonic() - start
        for w in workers:
            w.cancel()
        return elapsed

    def compare_table(self):
        sql = ("SELECT coalesce(json_agg(json_build_array(id::text, title, description, "
               "completed)), '[]') FROM mst_todos")
        out = subprocess.run(shlex.split(self.args.psql) + ['-At', '-c', sql], check=True,
                             capture_output=True, text=True).stdout
        table = {row[0]: (row[1], row[2], row[3]) for row in json.loads(out)}
        missing = sorted(set(self.model) - set(table))
        extra = sorted(set(table) - set(self.model))
        differ = sorted(i for i in set(table) & set(self.model) if table[i] != self.model[i])
        return {'rows': len(table), 'model_rows': len(self.model), 'missing': missing[:10],
                'extra': extra[:10], 'different': differ[:10],
                'matches': not missing and not extra and not differ}


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


async def soak(args):
    s = Soak(args)
    await s.seed(args.seed)
    print('seeded', flush=True)
    elapsed = await s.run()
    figures = {
        'seconds': round(elapsed, 1),
        'requests': sum(s.counts.values()),
        'rate_per_s': round(sum(s.counts.values()) / elapsed, 1),
        'by_kind': s.counts,
        'p99_ms': {k: round(percentile(v, 0.99) * 1000, 2) for k, v in s.latencies.items() if v},
        'errors': len(s.errors),
        'first_errors': s.errors[:10],
        'max_backlog': s.backlog_max,
        'table': s.compare_table(),
    }
    print(json.dumps(figures, indent=1), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='mode', required=True)
    h = sub.add_parser('hold')
    h.add_argument('--port', type=int, required=True)
    h.add_argument('--connections', type=int, default=10000)
    h.add_argument('--token', required=True)
    r = sub.add_parser('reads')
    r.add_argument('--port', type=int, required=True)
    r.add_argument('--token', required=True)
    r.add_argument('--rate', type=float, default=500)
    r.add_argument('--seconds', type=float, default=15)
    b = sub.add_parser('bodies')
    b.add_argument('--port', type=int, required=True)
    b.add_argument('--token', required=True)
    b.add_argument('--count', type=int, default=200)
    b.add_argument('--size', type=int, required=True)
    k = sub.add_parser('soak')
    k.add_argument('--port', type=int, required=True)
    k.add_argument('--seconds', type=float, default=600)
    k.add_argument('--rate', type=float, default=100)
    k.add_argument('--workers', type=int, default=32)
    k.add_argument('--seed', type=int, default=200, help='items created before the soak')
    k.add_argument('--token', required=True)
    k.add_argument('--user', required=True)
    k.add_argument('--password', required=True)
    k.add_argument('--psql', required=True)
    args = parser.parse_args()
    if args.mode == 'bodies':
        bodies(args)
    elif args.mode == 'reads':
        asyncio.run(reads(args))
    else:
        asyncio.run(hold(args) if args.mode == 'hold' else soak(args))


if __name__ == '__main__':
    main()
