"""Checks the scripted server through real loopback sockets."""

import base64
import email.utils
import gzip
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "scripted_server.py")
sys.path.insert(0, os.path.dirname(SERVER))
import scripted_server  # noqa: E402  (for checking scripts without a port)


class ServerProcess:
    """Runs the server on a script, in a temporary folder of its own."""

    def __init__(self, script, *arguments):
        self.folder = tempfile.TemporaryDirectory(prefix="scripted-server-")
        self.script_path = os.path.join(self.folder.name, "script.json")
        self.record_path = os.path.join(self.folder.name, "records.json")
        with open(self.script_path, "w", encoding="utf-8") as file:
            json.dump(script, file)
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--script", self.script_path,
             "--record", self.record_path, "--lifetime", "60", *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.port = None
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        if ready:
            line = self.process.stdout.readline().decode()
            if line.startswith("PORT "):
                self.port = int(line.split()[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.folder.cleanup()

    def connect(self):
        connection = socket.create_connection(("127.0.0.1", self.port),
                                              timeout=10)
        return connection

    def exchange(self, raw):
        """Sends raw bytes on a new connection and reads to its end."""
        with self.connect() as connection:
            connection.sendall(raw)
            return read_to_end(connection)

    def records(self):
        answer = self.exchange(
            b"GET /__records HTTP/1.1\r\nConnection: close\r\n\r\n")
        return json.loads(answer.split(b"\r\n\r\n", 1)[1])


def read_to_end(connection):
    received = b""
    while True:
        data = connection.recv(65536)
        if not data:
            return received
        received += data


def read_response(connection, buffered=b""):
    """One Content-Length response: (status line, headers, body, rest)."""
    while b"\r\n\r\n" not in buffered:
        buffered += connection.recv(65536)
    head, rest = buffered.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = [tuple(part.strip() for part in line.split(b":", 1))
               for line in lines[1:]]
    length = int(dict((k.lower(), v) for k, v in headers)[b"content-length"])
    while len(rest) < length:
        rest += connection.recv(65536)
    return lines[0], headers, rest[:length], rest[length:]


def decode_chunked(data):
    chunks = []
    while True:
        size_line, data = data.split(b"\r\n", 1)
        size = int(size_line, 16)
        if size == 0:
            assert data == b"\r\n", data
            return chunks
        chunks.append(data[:size])
        assert data[size:size + 2] == b"\r\n"
        data = data[size + 2:]


SCRIPT = {
    "routes": [
        {"path": "/phrase", "responses": [
            {"reason": "Fine Thanks", "body": "one"},
            {"status": 299, "reason": "", "body": "two"}]},
        {"path": "/packed", "response": {
            "json": {"items": list(range(40))}, "gzip": True,
            "chunked": True, "chunk_size": 16}},
        {"path": "/bomb", "response": {
            "body_repeat": {"head": "[\"", "unit": "ab", "times": 3000000,
                            "tail": "\"]"}, "gzip": True}},
        {"path": "/repeat", "response": {
            "body_repeat": {"head": "<", "unit": "-", "times": 3,
                            "tail": ">"}}},
        {"path": "/cut", "response": {"body": "x" * 5000,
                                      "reset_after_bytes": 1000}},
        {"path": "/refuse", "response": {"reset_before_headers": True}},
        {"path": "/hang-up", "response": {"close_after_bytes": 0}},
        {"path": "/head-cut", "response": {"body": "abc",
                                           "close_after_bytes": 20}},
        {"prefix": "/slow/", "response": {"delay": 0.5, "body": "done"},
         "throttle": {"above": 2, "reason": "Too Many Requests",
                      "body": "later"}},
        {"path": "/hop", "redirect_chain": {"hops": 2, "status": [301, 307],
                                            "to": "{origin}/phrase"}},
        {"path": "/trickle", "response": {"body": "abc", "trickle": True,
                                          "chunk_size": 16,
                                          "chunk_delay": 0.2}},
        {"path": "/endless", "response": {"body": "0123456789",
                                          "chunked": True, "endless": True}},
    ],
}


class ScriptedServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(SCRIPT)
        if cls.server.port is None:
            cls.server.stop()
            raise RuntimeError("the server printed no port")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.exchange(b"GET /__reset HTTP/1.1\r\nConnection: close"
                             b"\r\n\r\n")

    def test_reason_phrases_go_out_verbatim_and_the_last_answer_repeats(self):
        request = b"GET /phrase HTTP/1.1\r\nHost: h\r\n\r\n"
        with self.server.connect() as connection:
            connection.sendall(request * 3)
            rest = b""
            lines = []
            for _ in range(3):
                line, _, body, rest = read_response(connection, rest)
                lines.append((line, body))
        self.assertEqual(lines, [(b"HTTP/1.1 200 Fine Thanks", b"one"),
                                 (b"HTTP/1.1 299 ", b"two"),
                                 (b"HTTP/1.1 299 ", b"two")])

    def test_chunked_gzip_body_decodes_to_the_scripted_json(self):
        answer = self.server.exchange(
            b"GET /packed HTTP/1.1\r\nConnection: close\r\n\r\n")
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        self.assertIn(b"\r\nContent-Encoding: gzip", head)
        self.assertNotIn(b"Content-Length", head)
        chunks = decode_chunked(body)
        self.assertGreater(len(chunks), 2)
        self.assertEqual(json.loads(gzip.decompress(b"".join(chunks))),
                         {"items": list(range(40))})

    def test_a_repeated_body_goes_out_compressed_without_being_held(self):
        answer = self.server.exchange(
            b"GET /bomb HTTP/1.1\r\nConnection: close\r\n\r\n")
        head, body = answer.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nContent-Encoding: gzip", head)
        self.assertIn(b"\r\nContent-Length: %d\r\n" % len(body), head)
        self.assertLess(len(body), 100000)
        self.assertEqual(gzip.decompress(body),
                         b"[\"" + b"ab" * 3000000 + b"\"]")
        answer = self.server.exchange(
            b"GET /repeat HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(answer.endswith(b"\r\n\r\n<--->"))

    def test_reset_mid_body_delivers_exactly_n_bytes_then_resets(self):
        received = b""
        with self.server.connect() as connection:
            connection.sendall(b"GET /cut HTTP/1.1\r\n\r\n")
            with self.assertRaises(ConnectionResetError):
                while True:
                    data = connection.recv(65536)
                    self.assertTrue(data, "clean end instead of a reset")
                    received += data
        head, body = received.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: 5000", head)
        self.assertEqual(body, b"x" * 1000)

    def test_reset_before_headers_sends_nothing(self):
        with self.server.connect() as connection:
            connection.sendall(b"GET /refuse HTTP/1.1\r\n\r\n")
            with self.assertRaises(ConnectionResetError):
                self.assertEqual(connection.recv(65536), b"")

    def test_close_after_bytes_cuts_the_message_then_closes_cleanly(self):
        for path, expected in ((b"/hang-up", b""),
                               (b"/head-cut", b"HTTP/1.1 200 OK\r\nCon")):
            with self.subTest(path=path):
                # A reset would raise instead of reading to the end.
                self.assertEqual(
                    self.server.exchange(b"GET %s HTTP/1.1\r\n\r\n" % path),
                    expected)

    def test_trickle_sends_the_head_in_pieces_too(self):
        expected = (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"
                    b"Connection: close\r\n\r\nabc")
        with self.server.connect() as connection:
            started = time.monotonic()
            connection.sendall(
                b"GET /trickle HTTP/1.1\r\nConnection: close\r\n\r\n")
            first = connection.recv(65536)
            received = first + read_to_end(connection)
            took = time.monotonic() - started
        self.assertEqual(received, expected)
        self.assertNotIn(b"\r\n\r\n", first)
        # Three writes of 16 bytes, two pauses between them.
        self.assertGreaterEqual(took, 0.4)

    def test_endless_body_goes_on_until_the_client_hangs_up(self):
        received = b""
        with self.server.connect() as connection:
            connection.sendall(b"GET /endless HTTP/1.1\r\n\r\n")
            while len(received) < 200000:
                data = connection.recv(65536)
                self.assertTrue(data, "the body ended")
                received += data
        head, body = received.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        chunk = b"a\r\n0123456789\r\n"
        self.assertEqual(body[:len(chunk) * 100], chunk * 100)
        # The server goes on serving once the client has gone.
        self.assertEqual(self.server.records()["total_requests"], 1)

    def test_throttle_answers_only_above_k_in_flight(self):
        request = b"GET /slow/%d HTTP/1.1\r\nHost: h\r\n\r\n"
        connections = [self.server.connect() for _ in range(3)]
        try:
            for number in range(2):
                connections[number].sendall(request % number)
            deadline = time.monotonic() + 5
            while self.server.records()["total_requests"] < 2:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            connections[2].sendall(request % 2)
            line, _, body, _ = read_response(connections[2])
            self.assertEqual((line, body),
                             (b"HTTP/1.1 429 Too Many Requests", b"later"))
            for connection in connections[:2]:
                line, _, body, _ = read_response(connection)
                self.assertEqual((line, body), (b"HTTP/1.1 200 OK", b"done"))
        finally:
            for connection in connections:
                connection.close()
        records = self.server.records()
        self.assertEqual(records["max_in_flight"], 3)
        self.assertEqual([(r["target"], r["in_flight"], r["status"])
                          for r in records["requests"]],
                         [("/slow/0", 1, 200), ("/slow/1", 2, 200),
                          ("/slow/2", 3, 429)])

    def test_records_keep_requests_exactly_as_sent(self):
        first = (b"POST /a//b/../c?q=%41&x HTTP/1.1\r\n"
                 b"host: H\r\nX-Dup: one\r\nx-DUP:  two \r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n"
                 b"3\r\nabc\r\n5;ext=1\r\nde\r\nf\r\n0\r\nTrailer: t\r\n\r\n")
        second = (b"PUT /next HTTP/1.1\r\nContent-Length: 4\r\n"
                  b"Connection: close\r\n\r\n\x00\xff\r\n")
        answer = self.server.exchange(first + second)
        self.assertEqual(answer.count(b"HTTP/1.1 404 Not Found"), 2)
        records = self.server.records()
        self.assertEqual(records["total_requests"], 2)
        self.assertEqual(records["total_connections"], 1)
        one, two = records["requests"]
        self.assertEqual(
            (one["index"], one["method"], one["target"], one["version"]),
            (0, "POST", "/a//b/../c?q=%41&x", "HTTP/1.1"))
        self.assertEqual(one["headers"], [
            ["host", "H"], ["X-Dup", "one"], ["x-DUP", "two"],
            ["Transfer-Encoding", "chunked"]])
        self.assertEqual(base64.b64decode(one["body"]), b"abcde\r\nf")
        self.assertEqual((two["index"], two["method"], two["target"]),
                         (1, "PUT", "/next"))
        self.assertEqual(base64.b64decode(two["body"]), b"\x00\xff\r\n")
        self.assertEqual(one["connection"], two["connection"])
        self.assertLessEqual(one["time"], two["time"])

    def test_records_gain_no_key_without_a_rate_limit(self):
        self.server.exchange(b"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(sorted(self.server.records()), [
            "max_in_flight", "requests", "total_connections",
            "total_requests"])

    def test_redirect_chain_leads_hop_by_hop_to_its_target(self):
        target = "/hop"
        seen = []
        while True:
            answer = self.server.exchange(
                b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n"
                % target.encode())
            head = answer.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
            seen.append(head[0])
            location = [line.split(": ", 1)[1] for line in head
                        if line.startswith("Location: ")]
            if not location:
                break
            target = location[0].replace(
                f"http://127.0.0.1:{self.server.port}", "")
            seen.append(location[0])
        origin = f"http://127.0.0.1:{self.server.port}"
        self.assertEqual(seen, [
            "HTTP/1.1 301 Moved Permanently", "/hop/1",
            "HTTP/1.1 307 Temporary Redirect", f"{origin}/phrase",
            "HTTP/1.1 200 Fine Thanks"])


RATE_FIELDS = {"retry-after", "x-ratelimit-limit", "x-ratelimit-remaining",
               "x-ratelimit-reset", "ratelimit-policy", "ratelimit"}
FIELD_MODES = ("retry-after", "retry-after-date", "x-ratelimit",
               "x-ratelimit-epoch", "ratelimit", "none")
IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug"
    r"|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT")


def unix_time(offset):
    """Checks a Unix time in whole seconds, offset seconds on from the
    exchange, rounded up."""
    def check(value, before, after):
        return (value.isdigit() and
                before + offset - 0.1 <= int(value) < after + offset + 1)
    return check


def http_date(offset):
    """The same as unix_time, for an IMF-fixdate."""
    def check(value, before, after):
        if not IMF_FIXDATE.fullmatch(value):
            return False
        moment = email.utils.parsedate_to_datetime(value).timestamp()
        return unix_time(offset)(str(int(moment)), before, after)
    return check


def limited_route(path, fields):
    """A route of its own bucket: two tokens, one back every two seconds, so
    that a test sees whole numbers a refill cannot move."""
    return {"path": path, "response": {"body": "ok"},
            "rate_limit": {"rate": 0.5, "burst": 2, "fields": fields,
                           "body": "slow"}}


LIMITED_SCRIPT = {
    "routes": [limited_route(f"/mode/{mode}", mode)
               for mode in FIELD_MODES] + [
        {"path": "/own-fields",
         "response": {"body": "ok", "headers": {"X-RateLimit-Limit": "99"}},
         "rate_limit": {"rate": 0.5, "burst": 2, "fields": "x-ratelimit",
                        "body": "slow",
                        "headers": {"X-RateLimit-Reset": "soon"}}},
        {"path": "/turns", "responses": [
            {"body": "first"}, {"body": "second"}, {"body": "third"}],
         "rate_limit": {"rate": 5, "status": 503, "reason": "Slow Down",
                        "json": {"error": "rate"}}},
        {"path": "/rate/5", "response": {"body": "ok"},
         "rate_limit": {"rate": 5, "burst": 2, "fields": "none"}},
        {"path": "/rate/1000", "response": {"body": "ok"},
         "rate_limit": {"rate": 1000, "burst": 50, "fields": "none"}},
        {"prefix": "/slow/", "response": {"delay": 0.3, "body": "done"},
         "throttle": {"above": 1, "body": "busy"},
         "rate_limit": {"rate": 0.5, "burst": 2, "fields": "x-ratelimit",
                        "body": "slow"}},
        {"path": "/hops", "redirect_chain": {"hops": 2, "to": "/elsewhere"},
         "rate_limit": {"rate": 0.5, "burst": 2}},
    ],
}


def exchange_pipelined(server, targets):
    """GETs the targets in one go on one connection: each answer's status
    line, its rate-limit fields in order, and its body."""
    request = b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n"
    with server.connect() as connection:
        connection.sendall(b"".join(request % target.encode()
                                    for target in targets))
        rest = b""
        answers = []
        for _ in targets:
            line, headers, body, rest = read_response(connection, rest)
            fields = [(name.decode(), value.decode())
                      for name, value in headers
                      if name.decode().lower() in RATE_FIELDS]
            answers.append((line, fields, body))
    return answers


class RateLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(LIMITED_SCRIPT)
        if cls.server.port is None:
            cls.server.stop()
            raise RuntimeError("the server printed no port")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.exchange(b"GET /__reset HTTP/1.1\r\nConnection: close"
                             b"\r\n\r\n")

    def test_each_field_mode_on_answers_let_through_and_refused(self):
        limit = ("X-RateLimit-Limit", "2")
        policy = ("RateLimit-Policy", '"bucket";q=2;w=4')
        # Two tokens, then a refusal: one token is two seconds away, a full
        # bucket four.
        cases = {
            "/mode/retry-after": ([], [], [("Retry-After", "2")]),
            "/mode/retry-after-date": ([], [], [("Retry-After",
                                                 http_date(2))]),
            "/mode/x-ratelimit": (
                [limit, ("X-RateLimit-Remaining", "1"),
                 ("X-RateLimit-Reset", "2")],
                [limit, ("X-RateLimit-Remaining", "0"),
                 ("X-RateLimit-Reset", "4")],
                [limit, ("X-RateLimit-Remaining", "0"),
                 ("X-RateLimit-Reset", "2")]),
            "/mode/x-ratelimit-epoch": (
                [limit, ("X-RateLimit-Remaining", "1"),
                 ("X-RateLimit-Reset", unix_time(2))],
                [limit, ("X-RateLimit-Remaining", "0"),
                 ("X-RateLimit-Reset", unix_time(4))],
                [limit, ("X-RateLimit-Remaining", "0"),
                 ("X-RateLimit-Reset", unix_time(2))]),
            "/mode/ratelimit": (
                [policy, ("RateLimit", '"bucket";r=1;t=2')],
                [policy, ("RateLimit", '"bucket";r=0;t=4')],
                [policy, ("RateLimit", '"bucket";r=0;t=2')]),
            "/mode/none": ([], [], []),
            # The answer's own headers go first and keep their names.
            "/own-fields": (
                [("X-RateLimit-Limit", "99"), ("X-RateLimit-Remaining", "1"),
                 ("X-RateLimit-Reset", "2")],
                [("X-RateLimit-Limit", "99"), ("X-RateLimit-Remaining", "0"),
                 ("X-RateLimit-Reset", "4")],
                [("X-RateLimit-Reset", "soon"), limit,
                 ("X-RateLimit-Remaining", "0")]),
        }
        self.assertEqual(set(FIELD_MODES),
                         {path[6:] for path in cases if "/mode/" in path})
        for path, expected in cases.items():
            with self.subTest(path):
                before = time.time()
                answers = exchange_pipelined(self.server, [path] * 3)
                after = time.time()
                self.assertEqual([(line, body) for line, _, body in answers], [
                    (b"HTTP/1.1 200 OK", b"ok"), (b"HTTP/1.1 200 OK", b"ok"),
                    (b"HTTP/1.1 429 Too Many Requests", b"slow")])
                for (_, fields, _), wanted in zip(answers, expected):
                    self.assertEqual([name for name, _ in fields],
                                     [name for name, _ in wanted])
                    for (_, value), (name, check) in zip(fields, wanted):
                        if isinstance(check, str):
                            self.assertEqual(value, check, name)
                        else:
                            self.assertTrue(check(value, before, after),
                                            f"{name}: {value}")

    def test_the_bucket_admits_a_burst_then_about_its_rate(self):
        # (path, rate, burst, seconds to measure, requests per round trip,
        # pause between round trips)
        cases = [("/rate/5", 5, 2, 1.0, 1, 0.01),
                 ("/rate/1000", 1000, 50, 0.4, 25, 0)]
        for path, rate, burst, window, batch, pause in cases:
            with self.subTest(path):
                self.setUp()
                # Idle long enough to fill the bucket twice: it holds no more
                # than its burst all the same.
                time.sleep(burst / rate)
                request = b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path.encode()
                statuses = []
                with self.server.connect() as connection:
                    started = time.monotonic()
                    connection.sendall(request * burst)
                    rest = b""
                    for _ in range(burst):
                        line, _, _, rest = read_response(connection, rest)
                        statuses.append(int(line.split()[1]))
                    while time.monotonic() - started < window:
                        connection.sendall(request * batch)
                        for _ in range(batch):
                            line, _, _, rest = read_response(connection, rest)
                            statuses.append(int(line.split()[1]))
                        time.sleep(pause)
                    took = time.monotonic() - started
                self.assertEqual(statuses[:burst], [200] * burst)
                if rate * took < 1:
                    self.assertEqual(statuses[burst], 429)
                admitted = statuses.count(200)
                # No more than the bucket held plus what came in meanwhile;
                # a client asking all along gets at least half of that.
                self.assertLessEqual(admitted, burst + rate * took + 1e-6)
                self.assertGreaterEqual(admitted, burst + rate * took / 2 - 1)
                self.assertEqual(set(statuses), {200, 429})
                self.assertEqual(self.server.records()["rate_limited"],
                                 statuses.count(429))

    def test_a_refusal_uses_up_none_of_the_routes_answers(self):
        answers = exchange_pipelined(self.server, ["/turns"] * 2)
        time.sleep(0.25)
        answers += exchange_pipelined(self.server, ["/turns"] * 2)
        refused = (b"HTTP/1.1 503 Slow Down", [("Retry-After", "1")],
                   b'{"error":"rate"}')
        self.assertEqual(answers, [
            (b"HTTP/1.1 200 OK", [], b"first"), refused,
            (b"HTTP/1.1 200 OK", [], b"second"), refused])
        records = self.server.records()
        self.assertEqual([r["status"] for r in records["requests"]],
                         [200, 503, 200, 503])
        self.assertEqual(records["rate_limited"], 2)

    def test_reset_refills_the_bucket_and_clears_the_count(self):
        statuses = lambda answers: [line for line, _, _ in answers]
        expected = [b"HTTP/1.1 200 OK"] * 2 + [
            b"HTTP/1.1 429 Too Many Requests"] * 2
        self.assertEqual(statuses(exchange_pipelined(
            self.server, ["/mode/none"] * 4)), expected)
        self.assertEqual(self.server.records()["rate_limited"], 2)
        self.setUp()
        self.assertEqual(self.server.records()["rate_limited"], 0)
        self.assertEqual(statuses(exchange_pipelined(
            self.server, ["/mode/none"] * 4)), expected)
        records = self.server.records()
        self.assertEqual((records["total_requests"], records["rate_limited"]),
                         (4, 2))

    def test_a_throttled_request_takes_no_token(self):
        request = b"GET /slow/%s HTTP/1.1\r\nHost: h\r\n\r\n"
        first, second = self.server.connect(), self.server.connect()
        try:
            first.sendall(request % b"a")
            deadline = time.monotonic() + 5
            while self.server.records()["total_requests"] < 1:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
            second.sendall(request % b"b")
            line, headers, body, _ = read_response(second)
            self.assertEqual((line, body),
                             (b"HTTP/1.1 429 Too Many Requests", b"busy"))
            self.assertFalse([name for name, _ in headers
                              if name.decode().lower() in RATE_FIELDS])
            first.sendall(request % b"c")
            rest = b""
            for _ in range(2):
                line, headers, body, rest = read_response(first, rest)
                self.assertEqual((line, body), (b"HTTP/1.1 200 OK", b"done"))
            first.sendall(request % b"d")
            line, headers, body, _ = read_response(first, rest)
            self.assertEqual((line, body),
                             (b"HTTP/1.1 429 Too Many Requests", b"slow"))
            self.assertIn((b"X-RateLimit-Remaining", b"0"), headers)
        finally:
            first.close()
            second.close()
        records = self.server.records()
        self.assertEqual([(r["target"], r["status"])
                          for r in records["requests"]],
                         [("/slow/a", 200), ("/slow/b", 429),
                          ("/slow/c", 200), ("/slow/d", 429)])
        self.assertEqual(records["rate_limited"], 1)

    def test_the_hops_of_a_redirect_chain_share_one_bucket(self):
        answers = exchange_pipelined(self.server,
                                     ["/hops", "/hops/1", "/hops"])
        self.assertEqual([line for line, _, _ in answers], [
            b"HTTP/1.1 302 Found", b"HTTP/1.1 302 Found",
            b"HTTP/1.1 429 Too Many Requests"])


class LayeredRateLimitTest(unittest.TestCase):
    def test_top_level_bucket_counts_every_request_before_the_routes(self):
        server = ServerProcess({
            "rate_limit": {"rate": 0.5, "burst": 3, "fields": "x-ratelimit",
                           "body": "top"},
            "routes": [
                {"path": "/own", "response": {"body": "own ok"},
                 "rate_limit": {"rate": 0.5, "burst": 1,
                                "fields": "x-ratelimit", "body": "own"}},
                {"path": "/other", "response": {"body": "other ok"}}]})
        try:
            self.assertIsNotNone(server.port)
            answers = exchange_pipelined(
                server, ["/own", "/own", "/other", "/other", "/nowhere"])
            records = server.records()
        finally:
            server.stop()
        fields = lambda limit, reset: [
            ("X-RateLimit-Limit", str(limit)), ("X-RateLimit-Remaining", "0"),
            ("X-RateLimit-Reset", str(reset))]
        refused = b"HTTP/1.1 429 Too Many Requests"
        self.assertEqual(answers, [
            # Both buckets let it through; the route's has less left.
            (b"HTTP/1.1 200 OK", fields(1, 2), b"own ok"),
            # The route's refuses, once the top level has taken a token.
            (refused, fields(1, 2), b"own"),
            (b"HTTP/1.1 200 OK", fields(3, 6), b"other ok"),
            (refused, fields(3, 2), b"top"),
            (refused, fields(3, 2), b"top")])
        self.assertEqual([r["status"] for r in records["requests"]],
                         [200, 429, 200, 429, 429])
        self.assertEqual(records["rate_limited"], 3)

    def test_broken_rate_limits_are_script_errors(self):
        route = lambda limit: {"routes": [
            {"path": "/a", "response": {}, "rate_limit": limit}]}
        cases = [
            ({"rate_limit": {"burst": 2}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": 0}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": -1}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": float("inf")}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": True}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": "5"}}, "rate_limit.rate"),
            ({"rate_limit": {"rate": 1, "burst": 0}}, "rate_limit.burst"),
            ({"rate_limit": {"rate": 1, "burst": 1.5}}, "rate_limit.burst"),
            ({"rate_limit": {"rate": 1, "fields": "retry"}},
             "rate_limit.fields"),
            ({"rate_limit": {"rate": 1, "above": 3}}, "above"),
            (route({"rate": 1, "burts": 2}), "routes[0].rate_limit"),
            (route([]), "routes[0].rate_limit"),
        ]
        for spec, named in cases:
            with self.subTest(spec):
                with self.assertRaises(scripted_server.ScriptError) as caught:
                    scripted_server.Script(spec, "http://check")
                self.assertIn(named, str(caught.exception))
        for rate in (0.5, 1000):
            scripted_server.Script(route({"rate": rate}), "http://check")


def chaos_server(faults, **chaos):
    server = ServerProcess({
        "routes": [{"prefix": "/", "response": {"body": "calm"}}],
        "chaos": {"faults": faults, **chaos}})
    if server.port is None:
        server.stop()
        raise RuntimeError("the server printed no port")
    return server


def receive_until_end(connection):
    """What arrived, and how it ended: "close", "reset" or "silence"."""
    received = b""
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                return received, "close"
            received += data
    except ConnectionResetError:
        return received, "reset"
    except socket.timeout:
        return received, "silence"


class ChaosTest(unittest.TestCase):
    def test_each_fault_kind_on_the_wire(self):
        def split(received):
            head, _, body = received.partition(b"\r\n\r\n")
            return head.split(b"\r\n"), body

        def reset_before_headers(received, ending):
            self.assertEqual((received, ending), (b"", "reset"))

        def reset_mid_body(received, ending):
            lines, body = split(received)
            self.assertIn(b"Content-Length: 4096", lines)
            self.assertEqual((len(body), ending), (2048, "reset"))

        def truncated_chunked(received, ending):
            lines, body = split(received)
            self.assertIn(b"Transfer-Encoding: chunked", lines)
            self.assertEqual(ending, "close")
            self.assertTrue(body.startswith(b"200\r\n"))
            self.assertFalse(body.endswith(b"0\r\n\r\n"))

        def broken_gzip(received, ending):
            lines, body = split(received)
            self.assertIn(b"Content-Encoding: gzip", lines)
            self.assertEqual(body[:2], b"\x1f\x8b")
            with self.assertRaises(Exception):
                gzip.decompress(body)

        def server_error(received, ending):
            self.assertIn(split(received)[0][0], (
                b"HTTP/1.1 500 Internal Server Error",
                b"HTTP/1.1 502 Bad Gateway",
                b"HTTP/1.1 503 Service Unavailable"))

        def too_many_requests(received, ending):
            lines, _ = split(received)
            self.assertEqual(lines[0], b"HTTP/1.1 429 Too Many Requests")
            self.assertIn(b"Retry-After: 1", lines)

        def stall_before_headers(received, ending):
            self.assertEqual((received, ending), (b"", "close"))

        def stall_mid_body(received, ending):
            lines, body = split(received)
            self.assertIn(b"Content-Length: 4096", lines)
            self.assertEqual((len(body), ending), (2048, "close"))

        def huge_headers(received, ending):
            lines, body = split(received)
            huge = [line for line in lines if line.startswith(b"X-Huge: ")]
            self.assertIn(huge, ([b"X-Huge: " + b"h" * 100000],
                                 [b"X-Huge: " + b"h" * 150000]))
            self.assertEqual(
                sum(line.startswith(b"X-Many-") for line in lines), 200)
            self.assertEqual(body, b'{"chaos":"huge_headers"}')

        checks = [reset_before_headers, reset_mid_body, truncated_chunked,
                  broken_gzip, server_error, too_many_requests,
                  stall_before_headers, stall_mid_body, huge_headers]
        for check in checks:
            kind = check.__name__
            with self.subTest(kind):
                server = chaos_server({kind: 1}, stall=0.2)
                try:
                    with server.connect() as connection:
                        connection.sendall(b"GET /x HTTP/1.1\r\n"
                                           b"Connection: close\r\n\r\n")
                        check(*receive_until_end(connection))
                    records = server.records()
                    self.assertEqual(records["faults"], {kind: 1})
                    self.assertEqual(records["requests"][0]["fault"], kind)
                finally:
                    server.stop()

    def test_faults_follow_the_seed_and_are_counted(self):
        faults = {"server_error": 0.2, "too_many_requests": 0.05}
        server = chaos_server(faults, seed=11, burst=3)
        try:
            request = b"GET /x HTTP/1.1\r\nHost: h\r\n\r\n"
            runs = []
            for _ in range(2):
                server.exchange(b"GET /__reset HTTP/1.1\r\n"
                                b"Connection: close\r\n\r\n")
                with server.connect() as connection:
                    connection.sendall(request * 200)
                    rest = b""
                    for _ in range(200):
                        _, _, _, rest = read_response(connection, rest)
                records = server.records()
                runs.append([(r["status"], r["fault"])
                             for r in records["requests"]])
                counted = {}
                for _, fault in runs[-1]:
                    if fault is not None:
                        counted[fault] = counted.get(fault, 0) + 1
                self.assertEqual(records["faults"], counted)
        finally:
            server.stop()
        self.assertEqual(runs[0], runs[1])
        statuses = [status for status, _ in runs[0]]
        self.assertTrue(set(statuses) >= {200, 429, 500, 502, 503}, statuses)
        # A burst is at least three 429s in a row, wherever it starts.
        text = "".join("t" if status == 429 else "." for status in statuses)
        bursts = [len(run) for run in text.rstrip("t").split(".") if run]
        self.assertTrue(bursts and min(bursts) >= 3, text)


class LifecycleTest(unittest.TestCase):
    def test_exits_when_stdin_closes_and_writes_its_records(self):
        server = ServerProcess({"routes": []})
        try:
            self.assertIsNotNone(server.port)
            server.exchange(b"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")
            server.process.stdin.close()
            self.assertEqual(server.process.wait(timeout=10), 0)
            with open(server.record_path, encoding="utf-8") as file:
                records = json.load(file)
            self.assertEqual([r["target"] for r in records["requests"]],
                             ["/x"])
            self.assertEqual(records["requests"][0]["status"], 404)
        finally:
            server.stop()

    def test_exits_by_itself_when_its_lifetime_is_over(self):
        server = ServerProcess({}, "--lifetime", "0.2")
        try:
            self.assertIsNotNone(server.port)
            self.assertEqual(server.process.wait(timeout=10), 0)
        finally:
            server.stop()

    def test_a_broken_script_fails_before_any_port(self):
        server = ServerProcess({"routes": [{"path": "/a", "respones": []}]})
        try:
            self.assertIsNone(server.port)
            self.assertEqual(server.process.wait(timeout=10), 2)
            self.assertIn(b"respones", server.process.stderr.read())
        finally:
            server.stop()

    def test_serves_on_ipv6_loopback(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        server = ServerProcess({"routes": [{"path": "/", "response": {
            "redirect": "{origin}/"}}]}, "--host", "::1")
        try:
            if server.port is None:
                self.skipTest("::1 not available")
            with socket.create_connection(("::1", server.port),
                                          timeout=10) as connection:
                connection.sendall(b"GET / HTTP/1.1\r\n\r\n")
                _, headers, _, _ = read_response(connection)
            self.assertIn((b"Location", b"http://[::1]:%d/" % server.port),
                          headers)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
