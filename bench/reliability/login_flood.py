#!/usr/bin/env python3
"""Login load from several loopback addresses for bench/reliability/login_flood.sh.

  login_flood.py real --port P --seconds S --clients N --password PW
      N real clients, from 127.0.0.2, 127.0.0.3, ..., each logging in as real-<i> one login after
      another on a keep-alive connection for S seconds, honouring Retry-After on 503 and 429.
      With --flood C, C connections from 127.0.0.1 log in as flood-victim with a wrong password
      meanwhile, each retrying the moment it is answered. Prints one JSON object: real logins per
      second, the 50th and 95th percentile of the time from a login's first try to its 200, the
      share answered 200 within 1 s, the tries per login, and the flood's answers by status.

  login_flood.py guess --port P --seconds S --connections C --user U
      One client (127.0.0.1) guessing U's password at full speed on C connections for S seconds.
      Prints the answers by status: each 401 is a password check that reached bcrypt.
"""
import argparse
import asyncio
import json
import time


class Client:
    """One HTTP/1.1 keep-alive connection from a chosen loopback address."""

    def __init__(self, port, source):
        self.port, self.source = port, source
        self.reader = self.writer = None

    async def login(self, user, password):
        body = json.dumps({"username": user, "password": password}).encode()
        request = (b"POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                   % (len(body), body))
        for _ in range(2):  # once more on a fresh connection if the kept one was closed
            try:
                if self.writer is None:
                    self.reader, self.writer = await asyncio.open_connection(
                        "127.0.0.1", self.port, local_addr=(self.source, 0))
                self.writer.write(request)
                head = await self.reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                status = int(lines[0].split(" ")[1])
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                await self.reader.readexactly(int(headers.get("content-length", "0")))
                if headers.get("connection", "").lower() == "close":
                    self.close()
                return status, headers
            except (ConnectionError, asyncio.IncompleteReadError, OSError):
                self.close()
        return 0, {}

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


async def real(args):
    end = time.monotonic() + args.seconds
    latencies, tries = [], []
    flood_statuses = {}
    stop = asyncio.Event()

    async def one_real(index):
        client = Client(args.port, "127.0.0.%d" % (2 + index))
        while time.monotonic() < end:
            first, attempts = time.monotonic(), 0
            while time.monotonic() < end:
                attempts += 1
                status, headers = await client.login("real-%d" % index, args.password)
                if status == 200:
                    latencies.append(time.monotonic() - first)
                    tries.append(attempts)
                    break
                if status in (429, 503):
                    await asyncio.sleep(float(headers.get("retry-after", "1")))
                elif status == 0:
                    await asyncio.sleep(0.05)
        client.close()

    async def one_flood():
        client = Client(args.port, "127.0.0.1")
        while not stop.is_set():
            status, _ = await client.login("flood-victim", "wrong")
            flood_statuses[status] = flood_statuses.get(status, 0) + 1
            if status == 0:
                await asyncio.sleep(0.01)
        client.close()

    flood = [asyncio.create_task(one_flood()) for _ in range(args.flood)]
    if flood:
        await asyncio.sleep(1)  # the flood is in full swing before the real clients come
        end = time.monotonic() + args.seconds
    await asyncio.gather(*(one_real(i) for i in range(args.clients)))
    stop.set()
    await asyncio.gather(*flood)
    print(json.dumps({
        "flood_connections": args.flood,
        "real_clients": args.clients,
        "seconds": args.seconds,
        "real_logins": len(latencies),
        "real_logins_per_s": round(len(latencies) / args.seconds, 2),
        "p50_s": round(percentile(latencies, 0.50) or 0, 3),
        "p95_s": round(percentile(latencies, 0.95) or 0, 3),
        "share_200_within_1s": round(sum(1 for x in latencies if x <= 1.0) / max(1, len(latencies)), 3),
        "max_tries": max(tries) if tries else 0,
        "flood_answers": {str(k): v for k, v in sorted(flood_statuses.items())},
    }))


async def guess(args):
    end = time.monotonic() + args.seconds
    statuses = {}

    async def one():
        client = Client(args.port, "127.0.0.1")
        while time.monotonic() < end:
            status, _ = await client.login(args.user, "guess")
            statuses[status] = statuses.get(status, 0) + 1
        client.close()

    await asyncio.gather(*(one() for _ in range(args.connections)))
    print(json.dumps({"guess_connections": args.connections, "seconds": args.seconds,
                      "answers": {str(k): v for k, v in sorted(statuses.items())},
                      "bcrypt_checks_per_minute": round(statuses.get(401, 0) * 60 / args.seconds, 1)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["real", "guess"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--flood", type=int, default=0)
    parser.add_argument("--password", default="real-password")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--user", default="guess-victim")
    args = parser.parse_args()
    asyncio.run(real(args) if args.mode == "real" else guess(args))


if __name__ == "__main__":
    main()
