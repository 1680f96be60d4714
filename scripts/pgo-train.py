#!/usr/bin/env python3
"""Runs an instrumented gateway under typical traffic so that it records its profile.

Usage: pgo-train.py GATEWAY PROFILE_DIR

Meant to run in a private network namespace (scripts/build-release runs it through
scripts/in-netns): a stand-in for the core API listens on its usual port, 127.0.0.1:3002, and the
gateway on 127.0.0.1:8888. The traffic: small JSON answers forwarded over kept-alive connections,
range requests of a video, the single-page app's files and a few refused requests. The gateway is
then stopped the usual way (SIGTERM), which writes the profile into PROFILE_DIR.
"""

import http.client
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

GATEWAY_PORT = 8888
CORE_API_PORT = 3002
VIDEO = bytes(range(256)) * 4096  # 1 MiB
SMALL = json.dumps({"items": [{"id": i, "name": f"item {i}", "score": i / 7} for i in range(24)]})


class CoreApi(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the head and the body are written apart

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/api/v1/file/"):
            self.send_video()
        elif self.path.startswith("/api/v1/"):
            self.send_body(200, "application/json", SMALL.encode())
        else:
            self.send_body(404, "application/json", b'{"detail":"Not Found"}')

    def send_video(self):
        header = self.headers.get("Range", "")
        if not header.startswith("bytes="):
            self.send_body(200, "video/mp4", VIDEO, {"Accept-Ranges": "bytes"})
            return
        first, _, last = header[6:].partition("-")
        start = int(first or 0)
        end = min(int(last) if last else len(VIDEO) - 1, len(VIDEO) - 1)
        extra = {"Accept-Ranges": "bytes", "Content-Range": f"bytes {start}-{end}/{len(VIDEO)}"}
        self.send_body(206, "video/mp4", VIDEO[start : end + 1], extra)

    def send_body(self, status, kind, body, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def wait_ready(deadline):
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", GATEWAY_PORT, timeout=2)
            try:
                c.request("GET", "/api/v1/small.json")
                if c.getresponse().status == 200:
                    return True
            finally:
                c.close()
        except OSError:
            pass
        time.sleep(0.1)
    return False


def client(requests, failures):
    conn = http.client.HTTPConnection("127.0.0.1", GATEWAY_PORT, timeout=10)
    for method, target, headers in requests:
        try:
            conn.request(method, target, headers=headers)
            r = conn.getresponse()
            r.read()
            if r.will_close:
                conn.close()
        except OSError:
            failures.append(target)
            conn.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    gateway, profile_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(profile_dir, exist_ok=True)

    backend = http.server.ThreadingHTTPServer(("127.0.0.1", CORE_API_PORT), CoreApi)
    backend.daemon_threads = True
    threading.Thread(target=backend.serve_forever, daemon=True).start()

    with tempfile.TemporaryDirectory() as work:
        dist = os.path.join(work, "dist")
        os.makedirs(os.path.join(dist, "assets"))
        with open(os.path.join(dist, "index.html"), "w") as f:
            f.write("<!doctype html><title>app</title><script src=/assets/app.js></script>")
        with open(os.path.join(dist, "assets", "app.js"), "w") as f:
            f.write("console.log('app');\n" * 16000)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PROXY_", "REELKEEP_"))}
        env.update(
            LLVM_PROFILE_FILE=os.path.join(profile_dir, "gateway-%p.profraw"),
            PROXY_BIND_ADDR=f"127.0.0.1:{GATEWAY_PORT}",
            REELKEEP_API_KEY="training-key",
            SERVE_STATIC="1",
            TAURI_DIST_DIR=dist,
            HOME=work,
            REELKEEP_DATA_DIR=os.path.join(work, "data"),
            REELKEEP_OUTPUT_DIR=os.path.join(work, "output"),
            REELKEEP_ADMIN_CONFIG=os.path.join(work, "admin_config.json"),
            REELKEEP_DEFAULT_PASSWORD="training-password",
        )
        proc = subprocess.Popen([gateway], env=env, cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            if not wait_ready(time.monotonic() + 30):
                sys.exit("pgo-train: the gateway did not answer")
            mix = (
                [("GET", "/api/v1/small.json", {})] * 40
                + [("GET", "/api/v1/items?page=2&q=a%20b", {"Accept": "application/json"})] * 10
                + [("GET", "/api/v1/file/bench/video", {"Range": "bytes=0-65535"})] * 6
                + [("GET", "/api/v1/file/bench/video", {"Range": "bytes=65536-"})]
                + [("GET", "/assets/app.js", {}), ("GET", "/", {})] * 2
                + [("POST", "/api/v1/small.json", {"Origin": "http://evil.example"})]
            )
            failures = []
            threads = [
                threading.Thread(target=client, args=(mix * 60, failures)) for _ in range(4)
            ]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if failures:
                sys.exit(f"pgo-train: {len(failures)} requests failed")
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                sys.exit("pgo-train: the gateway did not stop")
    if not any(name.endswith(".profraw") for name in os.listdir(profile_dir)):
        sys.exit("pgo-train: no profile was written")


if __name__ == "__main__":
    main()
