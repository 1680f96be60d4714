#!/usr/bin/env python3
"""System statistics under load: N concurrent GET /api/v1/system-stats, each on its own
connection, and GET /health latency on one keep-alive connection meanwhile.

    bench/system_stats.py PORT [CONCURRENCY] [ROUNDS] [GATEWAY_PID]

Prints, per round, the wall time until every statistics answer has arrived, the slowest single
answer, the status codes, the p50/p99/max latency of the /health requests made during the
round and, given the gateway's pid on Linux, the CPU time it used. Everything stays on 127.0.0.1 and each round is bounded by a 10 s time limit.
"""

import asyncio
import multiprocessing
import os
import socket
import statistics
import sys
import time

HOST = "127.0.0.1"
LIMIT = 10.0


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length)
    return status, body


async def one_stats(port):
    start = time.perf_counter()
    reader, writer = await asyncio.open_connection(HOST, port)
    writer.write(
        f"GET /api/v1/system-stats HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
        "Connection: close\r\n\r\n".encode()
    )
    await writer.drain()
    status, _ = await read_response(reader)
    writer.close()
    return status, time.perf_counter() - start


def health_probe(port, stop, out):
    """Times GET /health on one keep-alive connection until `stop` is set. Runs in a process of
    its own so that the burst's client work does not show up in its figures."""
    latencies = []
    sock = socket.create_connection((HOST, port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = f"GET /health HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    buf = b""
    while not stop.is_set():
        start = time.perf_counter()
        sock.sendall(request)
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].decode("latin-1").lower()
                length = 0
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip() == "content-length":
                        length = int(value)
                if len(buf) >= end + 4 + length:
                    buf = buf[end + 4 + length :]
                    break
            chunk = sock.recv(65536)
            if not chunk:
                raise RuntimeError("the gateway closed the /health connection")
            buf += chunk
        latencies.append(time.perf_counter() - start)
        time.sleep(0.002)
    sock.close()
    out.put(latencies)


def cpu_seconds(pid):
    if not pid:
        return None
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


async def round_once(port, concurrency, pid):
    cpu_before = cpu_seconds(pid)
    stop = multiprocessing.Event()
    out = multiprocessing.Queue()
    health = multiprocessing.Process(target=health_probe, args=(port, stop, out))
    health.start()
    await asyncio.sleep(0.1)  # the probe is running before the burst starts
    start = time.perf_counter()
    results = await asyncio.wait_for(
        asyncio.gather(*(one_stats(port) for _ in range(concurrency))), LIMIT
    )
    wall = time.perf_counter() - start
    await asyncio.sleep(0.02)
    stop.set()
    latencies = out.get(timeout=LIMIT)
    health.join(LIMIT)
    cpu_after = cpu_seconds(pid)
    cpu = ""
    if cpu_before is not None and cpu_after is not None:
        cpu = f"; gateway CPU {(cpu_after - cpu_before) * 1000:.0f} ms"
    codes = {}
    for status, _ in results:
        codes[status] = codes.get(status, 0) + 1
    slowest = max(elapsed for _, elapsed in results)
    latencies.sort()
    p99 = latencies[max(0, int(len(latencies) * 0.99) - 1)] if latencies else float("nan")
    p50 = statistics.median(latencies) if latencies else float("nan")
    top = latencies[-1] if latencies else float("nan")
    print(
        f"{concurrency} x system-stats: all answered in {wall * 1000:.0f} ms "
        f"(slowest {slowest * 1000:.0f} ms, status {codes}); "
        f"/health during the burst (from 100 ms before): n={len(latencies)} p50 {p50 * 1000:.2f} ms "
        f"p99 {p99 * 1000:.2f} ms max {top * 1000:.2f} ms{cpu}"
    )


async def main():
    port = int(sys.argv[1])
    concurrency = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    pid = sys.argv[4] if len(sys.argv) > 4 else None
    for _ in range(rounds):
        await round_once(port, concurrency, pid)


if __name__ == "__main__":
    asyncio.run(main())
