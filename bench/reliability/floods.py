#!/usr/bin/env python3
"""Clients that hold what the server has, for bench/reliability/{answer_budget,descriptor_limit,
operators_flood}.sh; loopback only, bounded in count and time.

  floods.py never-read --port P --token T --connections N --pid PID [--readers R] [--seconds S]
      N connections each ask for GET /api/v1/todos and never read (receive buffer 4 KiB), while
      R clients read the list whole, one request after another. The server's resident memory is
      sampled every 20 ms (and its VmHWM, reset first, is read at the end). Prints the peak,
      how many lists the readers got whole, and how many never-reading connections the server
      closed.

  floods.py read-then-idle --port P --token T --connections N --pid PID
      N connections each read GET /api/v1/todos whole once and then stay open, idle. Prints the
      server's resident memory with all of them idle.

  floods.py probe --port P --target PATH --seconds S [--token T]
      A fresh connection every 100 ms with one GET each (timeout 5 s). Prints the answers by
      status, the failures, and the 50th, 99th percentile and the longest time to an answer.

  floods.py idle-flood --port P --attempts N [--parallel K] [--hold S]
      N connection attempts, K at a time, each making one request and then waiting idle on the
      kept-alive connection until the server closes it (S seconds at most). Prints how many were
      answered and how many the server closed.

  floods.py silent-flood --port P --connections N --seconds S
      Holds N connections that never send a byte for S seconds, opening a new one whenever the
      server closes one. Prints how many the server closed.
"""
import argparse
import asyncio
import resource
import socket
import sys
import threading
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def status_kib(pid, field):
    """A figure of /proc/PID/status in KiB: VmRSS, VmHWM (the peak since the last reset)."""
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith(field + ':'):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, 'VmRSS')


def hwm_kib(pid):
    return status_kib(pid, 'VmHWM')


def request_bytes(target, token=None):
    head = f'GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n'
    if token:
        head += f'Authorization: Bearer {token}\r\n'
    return (head + '\r\n').encode()


def read_answer(sock):
    """Reads one answer with a Content-Length; returns (status, body length) or None."""
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    lines = head.split(b'\r\n')
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b':')
        if name.strip().lower() == b'content-length':
            length = int(value)
    got = len(rest)
    while got < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        got += len(chunk)
    return status, length


def never_read(args):
    raise_nofile()
    with open(f'/proc/{args.pid}/clear_refs', 'w') as refs:
        refs.write('5')  # resets VmHWM
    request = request_bytes('/api/v1/todos', args.token)
    peak = [rss_kib(args.pid)]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(args.pid))
            time.sleep(0.02)

    served = {}  # outcome -> count: "200" (whole lists), other statuses, "cut off", "error"

    def reader():
        while not done.is_set():
            try:
                with socket.create_connection(('127.0.0.1', args.port), timeout=30) as sock:
                    sock.sendall(request)
                    answer = read_answer(sock)
                outcome = str(answer[0]) if answer else 'cut off'
            except OSError:
                outcome = 'error'
            served[outcome] = served.get(outcome, 0) + 1

    threads = [threading.Thread(target=sample)]
    threads += [threading.Thread(target=reader) for _ in range(args.readers)]
    for thread in threads:
        thread.start()
    silent = []
    for _ in range(args.connections):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(('127.0.0.1', args.port))
        sock.sendall(request)
        silent.append(sock)
    time.sleep(args.seconds)
    done.set()
    for thread in threads:
        thread.join()
    closed = 0
    for sock in silent:
        sock.setblocking(False)
        try:
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    closed += 1
                    break
        except BlockingIOError:
            pass  # still open: its answer still waits
        except OSError:
            closed += 1
        sock.close()
    outcomes = ', '.join(f'{count} x {outcome}' for outcome, count in sorted(served.items()))
    print(f'peak rss {max(peak[0], hwm_kib(args.pid)) // 1024} MiB (sampled {peak[0] // 1024}, '
          f'VmHWM {hwm_kib(args.pid) // 1024}); readers: {outcomes or "none"}; '
          f'{closed} of {args.connections} never-reading connections closed')


def read_then_idle(args):
    raise_nofile()
    with open(f'/proc/{args.pid}/clear_refs', 'w') as refs:
        refs.write('5')  # resets VmHWM
    request = request_bytes('/api/v1/todos', args.token)
    held, whole = [], 0
    for _ in range(args.connections):
        sock = socket.create_connection(('127.0.0.1', args.port), timeout=30)
        sock.sendall(request)
        answer = read_answer(sock)
        whole += 1 if answer and answer[0] == 200 else 0
        held.append(sock)
    time.sleep(1)
    print(f'{whole} of {args.connections} lists read whole; with all of them idle: rss '
          f'{rss_kib(args.pid) // 1024} MiB, peak {hwm_kib(args.pid) // 1024} MiB')
    for sock in held:
        sock.close()


def probe(args):
    times = []
    statuses = {}
    failures = 0
    request = request_bytes(args.target, args.token)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            with socket.create_connection(('127.0.0.1', args.port), timeout=5) as sock:
                sock.settimeout(5)
                sock.sendall(request)
                answer = read_answer(sock)
            if answer is None:
                failures += 1
            else:
                statuses[answer[0]] = statuses.get(answer[0], 0) + 1
                times.append(time.monotonic() - start)
        except OSError:
            failures += 1
        time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    times.sort()

    def ms(q):
        return f'{1000 * times[min(len(times) - 1, int(q * len(times)))]:.1f}' if times else '-'

    answered = ', '.join(f'{count} x {status}' for status, count in sorted(statuses.items()))
    longest = f'{1000 * times[-1]:.1f}' if times else '-'
    print(f'{args.target}: {answered or "none"}, {failures} failed; ms p50 {ms(0.5)} '
          f'p99 {ms(0.99)} max {longest}')


async def closed_within(reader, writer, seconds):
    """Waits, sending nothing, until the server closes the connection; then closes it too."""
    try:
        await asyncio.wait_for(reader.read(1), seconds)
        return True
    except (OSError, asyncio.TimeoutError):
        return False
    finally:
        writer.close()


async def idle_attempt(port, gate, counts, hold):
    async with gate:
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection('127.0.0.1', port), 10)
        except (OSError, asyncio.TimeoutError):
            counts['refused'] += 1
            return
        try:
            writer.write(b'GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
            head = await asyncio.wait_for(reader.readuntil(b'\r\n\r\n'), 10)
            length = 0
            for line in head.split(b'\r\n'):
                if line.lower().startswith(b'content-length:'):
                    length = int(line.split(b':')[1])
            await reader.readexactly(length)
            counts['answered'] += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError):
            counts['unanswered'] += 1
            writer.close()
            return
        if await closed_within(reader, writer, hold):  # idle until the server closes it
            counts['closed'] += 1


async def idle_flood(args):
    raise_nofile()
    gate = asyncio.Semaphore(args.parallel)
    counts = {'answered': 0, 'unanswered': 0, 'refused': 0, 'closed': 0}
    await asyncio.gather(*(idle_attempt(args.port, gate, counts, args.hold)
                           for _ in range(args.attempts)))
    print(f'{args.attempts} attempts: {counts["answered"]} answered, '
          f'{counts["unanswered"]} unanswered, {counts["refused"]} not connected; '
          f'{counts["closed"]} closed by the server while idle')


async def silent_one(port, end, counts):
    while time.monotonic() < end:
        try:
            reader, writer = await asyncio.open_connection('127.0.0.1', port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        if await closed_within(reader, writer, max(0.01, end - time.monotonic())):
            counts['closed'] += 1


async def silent_flood(args):
    raise_nofile()
    end = time.monotonic() + args.seconds
    counts = {'closed': 0}
    await asyncio.gather(*(silent_one(args.port, end, counts) for _ in range(args.connections)))
    print(f'{args.connections} silent connections held {args.seconds} s: the server closed '
          f'{counts["closed"]}')


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest='command', required=True)
    p = sub.add_parser('never-read')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--token', required=True)
    p.add_argument('--connections', type=int, required=True)
    p.add_argument('--pid', type=int, required=True)
    p.add_argument('--readers', type=int, default=2)
    p.add_argument('--seconds', type=float, default=15)
    p = sub.add_parser('read-then-idle')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--token', required=True)
    p.add_argument('--connections', type=int, required=True)
    p.add_argument('--pid', type=int, required=True)
    p = sub.add_parser('probe')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--target', required=True)
    p.add_argument('--seconds', type=float, required=True)
    p.add_argument('--token')
    p = sub.add_parser('idle-flood')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--attempts', type=int, required=True)
    p.add_argument('--parallel', type=int, default=2000)
    p.add_argument('--hold', type=float, default=10, help='seconds each holds its connection at most')
    p = sub.add_parser('silent-flood')
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--connections', type=int, required=True)
    p.add_argument('--seconds', type=float, required=True)
    args = parser.parse_args()
    if args.command == 'never-read':
        never_read(args)
    elif args.command == 'read-then-idle':
        read_then_idle(args)
    elif args.command == 'probe':
        probe(args)
    elif args.command == 'idle-flood':
        asyncio.run(idle_flood(args))
    else:
        asyncio.run(silent_flood(args))


if __name__ == '__main__':
    sys.exit(main())
