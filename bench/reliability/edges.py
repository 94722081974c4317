#!/usr/bin/env python3
"""Clients at the server's edges for bench/reliability/edges.sh; loopback only.

  edges.py silent --port P --token T --connections N --seconds S
      Opens N connections that never send a byte, then tries a fresh request every second for
      up to S seconds. Prints when fresh requests stopped being answered and when they were
      answered again.

  edges.py abandon --port P --token T --count N
      N connections, one after another, that each send GET /api/v1/todos and close at once.
      Then one fresh request, retried until answered. Prints how long the sending took and how
      long after it the fresh request was answered.

  edges.py noread --port P --token T --connections N --requests K
      N connections that each send K pipelined GET /api/v1/todos and never read. Prints "sent",
      holds them until standard input closes, then closes them.
"""
import argparse
import resource
import socket
import sys
import time


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        new = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def request(target, token):
    return (f'GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n'
            f'Authorization: Bearer {token}\r\n\r\n').encode()


def answered(port, token, timeout):
    """Whether a fresh connection gets an answer to GET /api/v1/todos/1 within `timeout`."""
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(request('/api/v1/todos/1', token))
            return s.recv(64).startswith(b'HTTP/1.1 ')
    except OSError:
        return False


def silent(args):
    raise_fd_limit(args.connections + 100)
    held = []
    for _ in range(args.connections):
        held.append(socket.create_connection(('127.0.0.1', args.port), timeout=5))
    start = time.monotonic()
    lost = None
    while time.monotonic() - start < args.seconds:
        tried = time.monotonic() - start
        ok = answered(args.port, args.token, 1.0)
        if not ok and lost is None:
            lost = tried
        if ok and lost is not None:
            print(f'fresh requests unanswered from {lost:.1f} s, answered again at {tried:.1f} s '
                  f'after the {args.connections} silent connections opened')
            return
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start - tried)))
    if lost is None:
        print(f'fresh requests answered throughout {args.seconds:.0f} s')
    else:
        print(f'fresh requests unanswered from {lost:.1f} s to the end ({args.seconds:.0f} s)')


def abandon(args):
    raise_fd_limit(1000)
    data = request('/api/v1/todos', args.token)
    start = time.monotonic()
    for _ in range(args.count):
        s = socket.create_connection(('127.0.0.1', args.port), timeout=10)
        s.sendall(data)
        s.close()
    sent = time.monotonic()
    while not answered(args.port, args.token, 120.0):
        time.sleep(0.05)
    done = time.monotonic()
    print(f'{args.count} abandoned in {sent - start:.2f} s; a fresh request answered '
          f'{done - sent:.2f} s later')


def noread(args):
    raise_fd_limit(args.connections + 100)
    data = request('/api/v1/todos', args.token) * args.requests
    held = []
    for _ in range(args.connections):
        s = socket.create_connection(('127.0.0.1', args.port), timeout=5)
        s.setblocking(False)
        try:
            s.send(data)
        except BlockingIOError:
            pass
        held.append(s)
    print('sent', flush=True)
    sys.stdin.read()
    for s in held:
        s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='command', required=True)
    for name in ('silent', 'abandon', 'noread'):
        p = sub.add_parser(name)
        p.add_argument('--port', type=int, required=True)
        p.add_argument('--token', required=True)
        if name == 'silent':
            p.add_argument('--connections', type=int, default=400)
            p.add_argument('--seconds', type=float, default=150)
        elif name == 'abandon':
            p.add_argument('--count', type=int, default=3000)
        else:
            p.add_argument('--connections', type=int, default=1000)
            p.add_argument('--requests', type=int, default=4)
    args = parser.parse_args()
    {'silent': silent, 'abandon': abandon, 'noread': noread}[args.command](args)


if __name__ == '__main__':
    main()
