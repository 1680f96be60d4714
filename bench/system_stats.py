#!/usr/bin/env python3
"""System statistics under load: N concurrent GET /api/v1/system-stats, each on its own
connection, and GET /health latency on one keep-alive connection meanwhile.

    bench/system_stats.py PORT [CONCURRENCY] [ROUNDS]

Prints, per round, the wall time until every statistics answer has arrived, the slowest single
answer, the status codes, and the p50/p99/max latency of the /health requests made during the
round. Everything stays on 127.0.0.1 and each round is bounded by a 10 s time limit.
"""

import asyncio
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


async def health_loop(port, stop, latencies):
    reader, writer = await asyncio.open_connection(HOST, port)
    request = f"GET /health HTTP/1.1\r\nHost: {HOST}:{port}\r\n\r\n".encode()
    while not stop.is_set():
        start = time.perf_counter()
        writer.write(request)
        await writer.drain()
        status, _ = await read_response(reader)
        if status == 200:
            latencies.append(time.perf_counter() - start)
        await asyncio.sleep(0.002)
    writer.close()


async def round_once(port, concurrency):
    latencies = []
    stop = asyncio.Event()
    health = asyncio.create_task(health_loop(port, stop, latencies))
    await asyncio.sleep(0.05)  # the probe is running before the burst starts
    start = time.perf_counter()
    results = await asyncio.wait_for(
        asyncio.gather(*(one_stats(port) for _ in range(concurrency))), LIMIT
    )
    wall = time.perf_counter() - start
    stop.set()
    await asyncio.wait_for(health, LIMIT)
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
        f"/health during the burst: n={len(latencies)} p50 {p50 * 1000:.2f} ms "
        f"p99 {p99 * 1000:.2f} ms max {top * 1000:.2f} ms"
    )


async def main():
    port = int(sys.argv[1])
    concurrency = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    for _ in range(rounds):
        await round_once(port, concurrency)


if __name__ == "__main__":
    asyncio.run(main())
