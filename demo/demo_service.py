#!/usr/bin/env python3
"""A small JSON service for trying jsonbatch out, on loopback only.

POST /v1/square with {"n": NUMBER} answers {"data": {"n": N, "square": N*N}}
after a short pause; a negative or missing n gets 422 and
{"detail": "n must be a number of at least 0"}. With more than --limit
requests in flight it answers "429 Too Many Requests" instead, so a job with
a higher concurrency limit shows how jsonbatch slows down.

It prints "PORT <number>" once listening, and stops when its stdin closes or
after --lifetime seconds.
"""
import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Service(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, limit, pause):
        super().__init__(("127.0.0.1", 0), Handler)
        self.limit = limit
        self.pause = pause
        self.in_flight = 0
        self.lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path != "/v1/square":
            self.answer(404, {"detail": "no such route"})
            return
        server = self.server
        with server.lock:
            server.in_flight += 1
            busy = server.in_flight > server.limit
        try:
            if busy:
                self.answer(429, {"detail": "too many requests at once"})
                return
            threading.Event().wait(server.pause)
            try:
                n = json.loads(raw).get("n")
            except (ValueError, AttributeError):
                n = None
            if not isinstance(n, (int, float)) or isinstance(n, bool) or n < 0:
                self.answer(422, {"detail": "n must be a number of at least 0"})
                return
            self.answer(200, {"data": {"n": n, "square": n * n}})
        finally:
            with server.lock:
                server.in_flight -= 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=4)
    parser.add_argument("--pause", type=float, default=0.05)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    service = Service(args.limit, args.pause)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    print(f"PORT {service.server_address[1]}", flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()),
                     daemon=True).start()
    stop.wait(args.lifetime)
    service.shutdown()


if __name__ == "__main__":
    main()
