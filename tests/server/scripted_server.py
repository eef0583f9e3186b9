#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on loopback, for end-to-end tests and benchmarks.

Usage:
    python3 scripted_server.py --script SCRIPT.json [--record RECORDS.json]
                               [--host 127.0.0.1|::1] [--lifetime SECONDS]
                               [--ignore-stdin]

It binds a port of its own choosing and prints "PORT <number>" as the first
line on stdout; nothing else goes to stdout. It exits by itself when its
lifetime is over (120 s unless told), when its stdin reaches end of file (so
it dies with the process that started it; --ignore-stdin turns this off for
shell scripts), or on SIGTERM/SIGINT. On exit it writes its records to the
--record file, if one was given. A script error exits with status 2 before
the port is printed.

Script format (JSON)
--------------------
    {
      "routes": [
        {"method": "GET", "path": "/items/1",
         "responses": [
           {"status": 503, "reason": "Busy Now", "times": 2},
           {"status": 200, "reason": "Fine Thanks", "json": {"id": 1},
            "chunked": true, "chunk_size": 4, "chunk_delay": 0.01,
            "gzip": true}
         ]},
        {"prefix": "/slow/", "response": {"delay": 0.5, "body": "late"},
         "throttle": {"above": 4, "status": 429,
                      "reason": "Too Many Requests",
                      "headers": {"Retry-After": "1"}}},
        {"prefix": "/search", "response": {"json": []},
         "rate_limit": {"rate": 2.5, "burst": 5, "fields": "x-ratelimit",
                        "json": {"error": "slow down"}}},
        {"method": "POST", "path": "/echo", "response": {"echo": true}},
        {"path": "/moved", "redirect_chain": {"hops": 2, "status": 307,
                                              "to": "/items/1"}},
        {"path": "/cut", "response": {"body_base64": "AAECAwQ=",
                                      "reset_after_bytes": 2}}
      ],
      "default": {"status": 404, "body": "no route"},
      "throttle": {"above": 64},
      "rate_limit": {"rate": 1000, "burst": 100, "fields": "ratelimit"},
      "chaos": {"seed": 7, "burst": 5, "stall": 3.0,
                "faults": {"reset_before_headers": 0.01,
                           "reset_mid_body": 0.01,
                           "truncated_chunked": 0.01, "broken_gzip": 0.01,
                           "server_error": 0.02, "too_many_requests": 0.005,
                           "stall_before_headers": 0.002,
                           "stall_mid_body": 0.002, "huge_headers": 0.01}}
    }

Routes are tried in order; the first match answers. A route matches on
  method   exact, case-sensitive; absent or "*" matches any method
  path     the request target up to any "?", exactly; or
  prefix   the request target up to any "?", starting with this text
and answers with
  responses  a list used in turn, one per request; the last one repeats
  response   shorthand for a list of one
  redirect_chain  {"hops": N, "status": 3xx or a list of N codes, "to": T}:
             the route's path answers with a redirect to path + "/1", that
             one to path + "/2", ..., and hop N redirects to T
  throttle   see below; counts only the requests in flight on this route
  rate_limit see below; counts only this route's requests (the hops of a
             redirect chain share one bucket)
A request no route matches gets "default" (404 Not Found, empty body).

A response holds (all optional):
  status       code, 200 unless told (302 with "redirect")
  reason       reason phrase, sent exactly as given, even "" (the status line
               is then "HTTP/1.1 200 " with its trailing space); the usual
               phrase for the code when absent
  status_line  the whole status line, sent verbatim instead of the above
  headers      {"Name": "value"} or [["Name", "value"], ...] for order and
               duplicates; sent exactly as given, before the automatic ones
  body | body_base64 | json | echo | body_repeat
               text (UTF-8), bytes in base64, a JSON value (sent compact,
               with Content-Type: application/json), the request's body, or
               {"head": H, "unit": U, "times": N, "tail": T}: the text H,
               then U N times, then T; with gzip it is compressed a piece at
               a time, so that a body of gigabytes costs only its
               compressed size
  gzip         compress the body and send Content-Encoding: gzip
  chunked      send the body with chunked transfer encoding
  chunk_size   bytes of body per write (per chunk when chunked); whole body
  chunk_delay  seconds to wait before each write after the first one
  trickle      the head goes out as the body does, chunk_size bytes (1 unless
               told) per write and chunk_delay apart, its pieces running on
               into the body's
  endless      the body's writes repeat without end, until the client hangs
               up or the server stops: with "chunked" the final chunk never
               comes; needs "chunked" or "close_delimited"
  delay        seconds to wait before the headers
  close        close the connection after this response
  close_delimited  no Content-Length: the body ends when the connection closes
  reset_before_headers  abort the connection with a TCP reset instead of
               answering
  reset_after_bytes  send the headers and N bytes of the message body as it
               goes on the wire (gzip and chunk framing included), then reset
  close_after_bytes  send only the first N bytes of the whole message, its
               head included, then close the connection cleanly: 0 closes
               without a word, a number inside the head cuts it short
  redirect     a Location; "{origin}" in it becomes "http://127.0.0.1:PORT",
               and "{port}" the PORT alone
  times        in "responses" only: use this response N times in turn
Automatic headers are added unless the script's headers already name them:
Content-Length (or Transfer-Encoding: chunked), Content-Encoding, Content-Type
for "json", Location for "redirect", and Connection: close when the connection
closes after the response. HEAD requests get the headers only; 1xx, 204 and
304 responses carry no body.

A throttle is a response (429 Too Many Requests unless told) plus "above": K.
It answers instead of the route whenever more than K requests, this one
included, are in flight: parsed and not yet fully answered. At the top level
it counts every request; in a route, the route's own. A throttled request does
not use up one of the route's responses.

Rate limit
----------
A rate limit is a token bucket, and a response (429 Too Many Requests unless
told) that refuses the requests it has no token for, plus:
  rate    tokens added per second, continuously (a number above 0)
  burst   the bucket's capacity, a whole number, 1 unless told; the bucket is
          full at start and after /__reset
  fields  which rate-limit header fields go out, "retry-after" unless told:
    "retry-after"        refusals carry Retry-After: N, the whole seconds
                         until one token is back, rounded up, at least 1
    "retry-after-date"   refusals carry Retry-After as an HTTP date
                         (Sun, 06 Nov 1994 08:49:37 GMT) of the moment one
                         token is back, rounded up to a whole second
    "x-ratelimit"        every answer the bucket refuses or lets through
                         carries X-RateLimit-Limit: BURST,
                         X-RateLimit-Remaining: the whole tokens left after
                         this request (0 in a refusal) and X-RateLimit-Reset:
                         the whole seconds, rounded up, until the bucket is
                         full again (in a refusal, until one token is back,
                         at least 1)
    "x-ratelimit-epoch"  the same, with X-RateLimit-Reset the Unix time of
                         that moment in whole seconds, rounded up
    "ratelimit"          every answer the bucket refuses or lets through
                         carries RateLimit-Policy: "bucket";q=BURST;w=W, W
                         the whole seconds a bucket takes to fill from empty
                         (rounded up, at least 1), and RateLimit:
                         "bucket";r=REMAINING;t=T, REMAINING as above and T
                         the seconds as in X-RateLimit-Reset
    "none"               no such field; the refusal alone
Each request that reaches the bucket takes one token if at least one is there
and is answered as usual; one that finds less than a token is refused and
takes none. A refusal does not use up one of the route's responses. The
fields go after the answer's own headers, and a field those already name is
left out. At the top level the bucket counts every request; in a route, the
route's own.

Both throttles answer before either rate limit: a throttled request reaches
no bucket, takes no token and carries no rate-limit field. A request then
meets the top-level rate limit before its route's; one the route's refuses
has still taken a top-level token. Of the rate limits that let a request
through and have fields for it, the one with the fewest whole tokens left
gives them (the route's, on a tie). A request chaos faults reaches neither
throttle nor bucket.

Chaos
-----
With "chaos", each request (controls aside) draws from a random generator
seeded with "seed" (0 unless told), in arrival order, and gets at most one
fault; one that draws none is answered as scripted. "faults" gives each kind
its probability (absent kinds never happen; they must add up to 1 at most):
  reset_before_headers  a TCP reset instead of an answer
  reset_mid_body        200 with the headers and half of a 4 KiB body, reset
  truncated_chunked     200, chunked, half the chunks, then a clean close
                        without the final chunk
  broken_gzip           200 with Content-Encoding: gzip and a body whose
                        compressed data is corrupt
  server_error          500, 502 or 503 with its reason phrase
  too_many_requests     starts a burst: this request and the next "burst"-1
                        ones (5 unless told) get 429 Too Many Requests with
                        Retry-After: 1, whatever they draw
  stall_before_headers  nothing for "stall" seconds (3 unless told), then a
                        close; the client closing first ends it at once
  stall_mid_body        the headers and half of the body, then the same
  huge_headers          200 with a header value of 100,000 or 150,000 bytes
                        and 200 more headers, body {"chaos":"huge_headers"}
The connection closes after every fault but a 429 and a 5xx.

Records
-------
Any method on /__records answers the records as JSON; /__reset clears them,
the counters, and every route's turn. Neither is recorded or counted, nor is
a connection whose first request is one of them. The records:
    {"total_requests": 2, "total_connections": 1, "max_in_flight": 1,
     "requests": [
       {"index": 0, "connection": 1, "time": 0.012345, "in_flight": 1,
        "method": "GET", "target": "/items/1?x=%20", "version": "HTTP/1.1",
        "headers": [["Host", "127.0.0.1:40123"], ["X-Dup", "a"],
                    ["x-dup", "b"]],
        "body": "", "status": 503}, ...]}
index is the arrival order; time is seconds since the server started;
in_flight counts the requests in flight when this one arrived, itself
included; body is base64 of the body after chunked decoding; status is the
code answered (the throttle's, if it answered; null for a reset before the
headers). Targets and headers are kept byte for byte, decoded as Latin-1.
With chaos, the records also hold "faults", the count of each kind injected
({"server_error": 3, ...}), and each request its "fault" (a kind, or null).
With a rate limit anywhere in the script, they also hold "rate_limited", the
count of requests a rate limit refused; each of those is recorded with the
status its refusal answered.
"""

import argparse
import asyncio
import base64
import email.utils
import gzip
import http
import json
import math
import os
import random
import signal
import socket
import struct
import sys
import threading
import time
import zlib

CONTROL_RECORDS = "/__records"
CONTROL_RESET = "/__reset"
HEAD_LIMIT = 1 << 20
# A client opens as many connections at once as it allows requests in flight;
# a backlog smaller than that would drop or reset some of them, and a failure
# of the server's own would pass for the client's. The kernel caps it at
# net.core.somaxconn.
BACKLOG = 4096
# Linux's SIOCOUTQNSD: bytes the kernel has not yet sent on a TCP socket.
SIOCOUTQNSD = 0x894B


class ScriptError(Exception):
    pass


class BadRequest(Exception):
    pass


def _expect(value, kinds, where):
    # bool is an int in Python; a script saying "status": true is a mistake.
    if isinstance(value, bool) and bool not in kinds:
        raise ScriptError(f"{where}: unexpected {json.dumps(value)}")
    if not isinstance(value, kinds):
        raise ScriptError(f"{where}: unexpected {json.dumps(value)}")
    return value


def _object(value, allowed, where):
    _expect(value, (dict,), where)
    unknown = sorted(set(value) - allowed)
    if unknown:
        raise ScriptError(f"{where}: unknown key(s) {', '.join(unknown)}")
    return value


def _seconds(scripted, key, where):
    value = _expect(scripted.get(key, 0), (int, float), f"{where}.{key}")
    if value < 0:
        raise ScriptError(f"{where}.{key}: negative")
    return float(value)


def _latin1(text, where):
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        raise ScriptError(f"{where}: not representable in Latin-1") from None


RESPONSE_KEYS = {
    "status", "reason", "status_line", "headers", "body", "body_base64",
    "json", "echo", "body_repeat", "gzip", "chunked", "chunk_size", "chunk_delay", "delay",
    "close", "close_delimited", "reset_before_headers", "reset_after_bytes",
    "close_after_bytes", "redirect", "trickle", "endless",
}


class Response:
    def __init__(self, scripted, where, origin, default_status=200):
        _object(scripted, RESPONSE_KEYS, where)
        redirect = scripted.get("redirect")
        if redirect is not None:
            _expect(redirect, (str,), f"{where}.redirect")
            default_status = 302
        self.status = _expect(scripted.get("status", default_status), (int,),
                              f"{where}.status")
        if not 100 <= self.status <= 999:
            raise ScriptError(f"{where}.status: out of range")
        if "status_line" in scripted:
            line = _expect(scripted["status_line"], (str,), f"{where}.status_line")
        else:
            reason = scripted.get("reason")
            if reason is None:
                try:
                    reason = http.HTTPStatus(self.status).phrase
                except ValueError:
                    reason = ""
            _expect(reason, (str,), f"{where}.reason")
            line = f"HTTP/1.1 {self.status} {reason}"
        self.status_line = _latin1(line, f"{where}.status_line")

        headers = scripted.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        _expect(headers, (list,), f"{where}.headers")
        pairs = []
        for pair in headers:
            if (not isinstance(pair, (list, tuple)) or len(pair) != 2 or
                    not all(isinstance(part, str) for part in pair)):
                raise ScriptError(f"{where}.headers: {json.dumps(pair)}")
            pairs.append(tuple(pair))

        sources = [key for key in ("body", "body_base64", "json", "echo",
                                   "body_repeat") if key in scripted]
        if len(sources) > 1:
            raise ScriptError(f"{where}: more than one of {sources}")
        self.echo = bool(_expect(scripted.get("echo", False), (bool,),
                                 f"{where}.echo"))
        self.body = b""
        if "body" in scripted:
            self.body = _expect(scripted["body"], (str,), f"{where}.body").encode()
        elif "body_base64" in scripted:
            text = _expect(scripted["body_base64"], (str,), f"{where}.body_base64")
            try:
                self.body = base64.b64decode(text, validate=True)
            except ValueError:
                raise ScriptError(f"{where}.body_base64: not base64") from None
        elif "json" in scripted:
            self.body = json.dumps(scripted["json"], separators=(",", ":")).encode()
            if all(name.lower() != "content-type" for name, _ in pairs):
                pairs.append(("Content-Type", "application/json"))
        repeat = None
        if "body_repeat" in scripted:
            place = f"{where}.body_repeat"
            spec = _object(scripted["body_repeat"],
                           {"head", "unit", "times", "tail"}, place)
            repeat = (
                _expect(spec.get("head", ""), (str,), f"{place}.head").encode(),
                _expect(spec.get("unit", ""), (str,), f"{place}.unit").encode(),
                _expect(spec.get("times", 0), (int,), f"{place}.times"),
                _expect(spec.get("tail", ""), (str,), f"{place}.tail").encode())
            if repeat[2] < 0:
                raise ScriptError(f"{place}.times: negative")

        flag = lambda key: _expect(scripted.get(key, False), (bool,),
                                   f"{where}.{key}")
        self.gzip = flag("gzip")
        self.chunked = flag("chunked")
        self.close = flag("close")
        self.close_delimited = flag("close_delimited")
        self.reset_before_headers = flag("reset_before_headers")
        self.trickle = flag("trickle")
        self.endless = flag("endless")
        self.delay = _seconds(scripted, "delay", where)
        self.chunk_delay = _seconds(scripted, "chunk_delay", where)
        self.chunk_size = _expect(scripted.get("chunk_size", 0), (int,),
                                  f"{where}.chunk_size")
        self.reset_after_bytes = scripted.get("reset_after_bytes")
        if self.reset_after_bytes is not None:
            _expect(self.reset_after_bytes, (int,),
                    f"{where}.reset_after_bytes")
        self.close_after_bytes = scripted.get("close_after_bytes")
        if self.close_after_bytes is not None:
            _expect(self.close_after_bytes, (int,),
                    f"{where}.close_after_bytes")
        if (self.chunk_size < 0 or (self.reset_after_bytes or 0) < 0 or
                (self.close_after_bytes or 0) < 0):
            raise ScriptError(f"{where}: negative size")
        if self.chunked and self.close_delimited:
            raise ScriptError(f"{where}: chunked and close_delimited")
        if self.endless and not (self.chunked or self.close_delimited):
            raise ScriptError(f"{where}: endless needs chunked or "
                              "close_delimited")
        if self.endless and not self.body:
            raise ScriptError(f"{where}: endless needs a body of its own")
        if (self.trickle + self.endless +
                (self.reset_after_bytes is not None) +
                (self.close_after_bytes is not None)) > 1:
            raise ScriptError(f"{where}: more than one of trickle, endless, "
                              "reset_after_bytes and close_after_bytes")

        named = {name.lower() for name, _ in pairs}
        if redirect is not None and "location" not in named:
            pairs.append(("Location", redirect))
        port = origin.rpartition(":")[2]
        self.headers = [
            (name, value.replace("{origin}", origin).replace("{port}", port)
             if name.lower() == "location" else value) for name, value in pairs]
        self.named = {name.lower() for name, _ in self.headers}
        self.header_block = b"".join(
            _latin1(f"{name}: {value}\r\n", f"{where}.headers")
            for name, value in self.headers)
        # Where fields made up per request go: after the scripted headers,
        # before the automatic ones.
        self.fields_at = len(self.status_line) + 2 + len(self.header_block)
        self.bodiless = self.status < 200 or self.status in (204, 304)
        self.streams = (self.chunk_delay > 0 or self.trickle or self.endless
                        or self.reset_after_bytes is not None)
        # Set by chaos only: "stall", "truncate" or "roomy", and for a stall
        # the bytes of the message to send first.
        self.misbehaviour = None
        self.stall_after = 0
        self._cache = {}
        if repeat is not None:
            self.body = _repeated(*repeat, self.gzip)
        elif self.gzip and not self.echo:
            self.body = gzip.compress(self.body, mtime=0)

    def closes(self, client_closes):
        return self.close or self.close_delimited or client_closes

    def _head(self, length, closing):
        extra = []
        if not self.bodiless:
            if self.chunked:
                if "transfer-encoding" not in self.named:
                    extra.append(b"Transfer-Encoding: chunked\r\n")
            elif (not self.close_delimited and
                  "content-length" not in self.named):
                extra.append(b"Content-Length: %d\r\n" % length)
            if self.gzip and "content-encoding" not in self.named:
                extra.append(b"Content-Encoding: gzip\r\n")
        if closing and "connection" not in self.named:
            extra.append(b"Connection: close\r\n")
        return b"".join([self.status_line, b"\r\n", self.header_block,
                         *extra, b"\r\n"])

    def _pieces(self, body):
        size = self.chunk_size or len(body) or 1
        parts = [body[i:i + size] for i in range(0, len(body), size)]
        if not self.chunked:
            return parts
        return [b"%x\r\n%s\r\n" % (len(part), part) for part in parts] + [
            b"0\r\n\r\n"]

    def wire(self, request_body, closing, head_only, fields=b""):
        """The head and the body's writes, framing included; fields are
        header lines of this request's own, put in the head."""
        if fields:
            head, pieces = self.wire(request_body, closing, head_only)
            at = self.fields_at
            return head[:at] + fields + head[at:], pieces
        key = (closing, head_only)
        cached = self._cache.get(key)
        if cached is not None:
            return cached
        body = self.body
        if self.echo:
            body = gzip.compress(request_body, mtime=0) if self.gzip \
                else request_body
        pieces = [] if head_only or self.bodiless else self._pieces(body)
        result = (self._head(len(body), closing), pieces)
        if not self.echo:
            self._cache[key] = result
        return result


def _repeated(head, unit, times, tail, compressed):
    """head + unit * times + tail, gzip-compressed when asked, without ever
    holding the whole uncompressed body."""
    if not compressed:
        return head + unit * times + tail
    # The gzip format (31) with mtime 0, as gzip.compress(..., mtime=0) gives.
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    out = [packer.compress(head)]
    batch = max(1, (1 << 20) // max(1, len(unit)))
    block = unit * batch
    left = times
    while left >= batch:
        out.append(packer.compress(block))
        left -= batch
    out.append(packer.compress(unit * left + tail))
    out.append(packer.flush())
    return b"".join(out)


class Throttle:
    def __init__(self, scripted, where, origin):
        scripted = dict(_expect(scripted, (dict,), where))
        above = scripted.pop("above", None)
        self.above = _expect(above, (int,), f"{where}.above")
        self.response = Response(scripted, where, origin, default_status=429)
        self.in_flight = 0


FIELD_MODES = ("retry-after", "retry-after-date", "x-ratelimit",
               "x-ratelimit-epoch", "ratelimit", "none")


class RateLimit:
    def __init__(self, scripted, where, origin):
        scripted = dict(_expect(scripted, (dict,), where))
        rate = _expect(scripted.pop("rate", None), (int, float),
                       f"{where}.rate")
        # json.load takes Infinity and NaN; neither makes a bucket.
        if not (math.isfinite(rate) and rate > 0):
            raise ScriptError(f"{where}.rate: not a number above 0")
        self.rate = float(rate)
        self.burst = _expect(scripted.pop("burst", 1), (int,),
                             f"{where}.burst")
        if self.burst < 1:
            raise ScriptError(f"{where}.burst: below 1")
        self.mode = scripted.pop("fields", "retry-after")
        if self.mode not in FIELD_MODES:
            raise ScriptError(f"{where}.fields: not one of "
                              f"{', '.join(FIELD_MODES)}")
        self.response = Response(scripted, where, origin, default_status=429)
        # Modes whose fields go out on the answers let through, too.
        self.reports = self.mode in ("x-ratelimit", "x-ratelimit-epoch",
                                     "ratelimit")
        self.policy = b'RateLimit-Policy: "bucket";q=%d;w=%d\r\n' % (
            self.burst, max(1, math.ceil(self.burst / self.rate)))
        self.refill()

    def refill(self):
        self.tokens = float(self.burst)
        self.last = time.monotonic()

    def take(self, now):
        """Whether a request arriving at monotonic time now gets a token."""
        tokens = self.tokens + (now - self.last) * self.rate
        if tokens > self.burst:
            tokens = float(self.burst)
        self.last = now
        admitted = tokens >= 1
        self.tokens = tokens - 1 if admitted else tokens
        return admitted

    def fields(self, admitted, named):
        """The header lines for the answer just decided, leaving out those
        the answer's own headers name."""
        mode = self.mode
        if mode == "none" or (admitted and not self.reports):
            return b""
        if admitted:
            left = math.floor(self.tokens)
            wait = (self.burst - self.tokens) / self.rate
        else:
            left = 0
            wait = (1 - self.tokens) / self.rate
        seconds = max(1, math.ceil(wait))
        if mode == "retry-after":
            lines = [("retry-after", b"Retry-After: %d\r\n" % seconds)]
        elif mode == "retry-after-date":
            date = email.utils.formatdate(math.ceil(time.time() + wait),
                                          usegmt=True)
            lines = [("retry-after",
                      b"Retry-After: %s\r\n" % date.encode("ascii"))]
        elif mode == "ratelimit":
            lines = [("ratelimit-policy", self.policy),
                     ("ratelimit", b'RateLimit: "bucket";r=%d;t=%d\r\n' % (
                         left, seconds))]
        else:
            reset = seconds if mode == "x-ratelimit" else math.ceil(
                time.time() + wait)
            lines = [
                ("x-ratelimit-limit",
                 b"X-RateLimit-Limit: %d\r\n" % self.burst),
                ("x-ratelimit-remaining",
                 b"X-RateLimit-Remaining: %d\r\n" % left),
                ("x-ratelimit-reset", b"X-RateLimit-Reset: %d\r\n" % reset)]
        return b"".join(line for name, line in lines if name not in named)


class Route:
    def __init__(self, method, path, prefix, responses, throttle,
                 rate_limit):
        self.method = method
        self.path = path
        self.prefix = prefix
        self.responses = responses
        self.throttle = throttle
        self.rate_limit = rate_limit
        self.turn = 0
        self.in_flight = 0

    def matches(self, method, path):
        if self.method is not None and self.method != method:
            return False
        if self.path is not None:
            return path == self.path
        return path.startswith(self.prefix)

    def next_response(self):
        response = self.responses[min(self.turn, len(self.responses) - 1)]
        self.turn += 1
        return response


ROUTE_KEYS = {"method", "path", "prefix", "responses", "response", "throttle",
              "rate_limit", "redirect_chain"}


def _routes(scripted, where, origin):
    _object(scripted, ROUTE_KEYS, where)
    method = scripted.get("method")
    if method is not None:
        _expect(method, (str,), f"{where}.method")
        method = None if method == "*" else method
    if ("path" in scripted) == ("prefix" in scripted):
        raise ScriptError(f"{where}: needs exactly one of path and prefix")
    path = scripted.get("path")
    prefix = scripted.get("prefix")
    _expect(path if path is not None else prefix, (str,), where)
    throttle = None
    if "throttle" in scripted:
        throttle = Throttle(scripted["throttle"], f"{where}.throttle", origin)
    rate_limit = None
    if "rate_limit" in scripted:
        rate_limit = RateLimit(scripted["rate_limit"],
                               f"{where}.rate_limit", origin)
    answers = [key for key in ("responses", "response", "redirect_chain")
               if key in scripted]
    if len(answers) != 1:
        raise ScriptError(f"{where}: needs exactly one of responses, response "
                          "and redirect_chain")

    if "redirect_chain" in scripted:
        chain = _object(scripted["redirect_chain"], {"hops", "status", "to"},
                        f"{where}.redirect_chain")
        if path is None:
            raise ScriptError(f"{where}: a redirect chain starts at a path")
        hops = _expect(chain.get("hops"), (int,), f"{where}.redirect_chain.hops")
        target = _expect(chain.get("to"), (str,), f"{where}.redirect_chain.to")
        statuses = chain.get("status", 302)
        if not isinstance(statuses, list):
            statuses = [statuses] * max(hops, 0)
        if hops < 1 or len(statuses) != hops:
            raise ScriptError(f"{where}.redirect_chain: hops and status differ")
        base = path.rstrip("/")
        stops = [path] + [f"{base}/{hop}" for hop in range(1, hops)] + [target]
        return [Route(method, stops[hop], None,
                      [Response({"status": statuses[hop],
                                 "redirect": stops[hop + 1]},
                                f"{where}.redirect_chain", origin)],
                      throttle, rate_limit)
                for hop in range(hops)]

    if "response" in scripted:
        listed = [scripted["response"]]
    else:
        listed = _expect(scripted["responses"], (list,), f"{where}.responses")
    responses = []
    for number, item in enumerate(listed):
        item_where = f"{where}.responses[{number}]"
        item = dict(_expect(item, (dict,), item_where))
        times = _expect(item.pop("times", 1), (int,), f"{item_where}.times")
        if times < 1:
            raise ScriptError(f"{item_where}.times: below 1")
        responses += [Response(item, item_where, origin)] * times
    if not responses:
        raise ScriptError(f"{where}.responses: empty")
    return [Route(method, path, prefix, responses, throttle, rate_limit)]


FAULT_KINDS = (
    "reset_before_headers", "reset_mid_body", "truncated_chunked",
    "broken_gzip", "server_error", "too_many_requests",
    "stall_before_headers", "stall_mid_body", "huge_headers",
)


def _fault_responses(origin):
    """Each kind's possible answers, built once so that faults cost little."""
    filler = b'{"filler":"' + b"x" * 4083 + b'"}'
    half = len(filler) // 2
    broken = bytearray(gzip.compress(filler, mtime=0))
    # Past the 10-byte gzip header: a deflate block of the reserved type, so
    # that no decoder can take the rest for data.
    broken[10] = 0xFF
    text = filler.decode()
    make = lambda scripted, kind: Response(scripted, f"chaos.{kind}", origin)
    responses = {
        "reset_before_headers": [
            make({"reset_before_headers": True}, "reset_before_headers")],
        "reset_mid_body": [
            make({"body": text, "reset_after_bytes": half}, "reset_mid_body")],
        "truncated_chunked": [
            make({"body": text, "chunked": True, "chunk_size": 512,
                  "close": True}, "truncated_chunked")],
        "broken_gzip": [
            make({"body_base64": base64.b64encode(broken).decode(),
                  "headers": {"Content-Encoding": "gzip"}, "close": True},
                 "broken_gzip")],
        "server_error": [
            make({"status": status, "body": "chaos"}, "server_error")
            for status in (500, 502, 503)],
        "too_many_requests": [
            make({"status": 429, "headers": {"Retry-After": "1"},
                  "body": "slow down"}, "too_many_requests")],
        "stall_before_headers": [
            make({"body": text, "close": True}, "stall_before_headers")],
        "stall_mid_body": [
            make({"body": text, "close": True}, "stall_mid_body")],
        # Sizes on both sides of the 100 KiB a client may hold to.
        "huge_headers": [
            make({"headers": [["X-Huge", "h" * size]] +
                  [[f"X-Many-{number}", f"value {number}"]
                   for number in range(200)],
                  "json": {"chaos": "huge_headers"}}, "huge_headers")
            for size in (100000, 150000)],
    }
    responses["truncated_chunked"][0].misbehaviour = "truncate"
    for kind in ("stall_before_headers", "stall_mid_body"):
        responses[kind][0].misbehaviour = "stall"
    responses["stall_mid_body"][0].stall_after = half
    for response in responses["huge_headers"]:
        response.misbehaviour = "roomy"
    return responses


class Chaos:
    def __init__(self, scripted, origin):
        _object(scripted, {"seed", "faults", "burst", "stall"}, "chaos")
        self.seed = _expect(scripted.get("seed", 0), (int,), "chaos.seed")
        self.burst = _expect(scripted.get("burst", 5), (int,), "chaos.burst")
        if self.burst < 1:
            raise ScriptError("chaos.burst: below 1")
        self.stall = _seconds({"stall": 3, **scripted}, "stall", "chaos")
        faults = _object(scripted.get("faults", {}), set(FAULT_KINDS),
                         "chaos.faults")
        # Cumulative, in a fixed order, so that one draw picks the kind.
        self.limits = []
        total = 0.0
        for kind in FAULT_KINDS:
            chance = _expect(faults.get(kind, 0), (int, float),
                             f"chaos.faults.{kind}")
            if chance < 0:
                raise ScriptError(f"chaos.faults.{kind}: negative")
            if chance:
                total += chance
                self.limits.append((total, kind))
        if total > 1 + 1e-9:
            raise ScriptError("chaos.faults: more than 1 in all")
        self.responses = _fault_responses(origin)
        self.reset()

    def reset(self):
        self.random = random.Random(self.seed)
        self.burst_left = 0

    def pick(self):
        """The next request's fault kind and answer, or (None, None)."""
        if self.burst_left:
            self.burst_left -= 1
            kind = "too_many_requests"
        else:
            draw = self.random.random()
            kind = next((kind for limit, kind in self.limits if draw < limit),
                        None)
            if kind is None:
                return None, None
            if kind == "too_many_requests":
                self.burst_left = self.burst - 1
        choices = self.responses[kind]
        if len(choices) == 1:
            return kind, choices[0]
        return kind, choices[self.random.randrange(len(choices))]


class Script:
    def __init__(self, scripted, origin):
        _object(scripted, {"routes", "default", "throttle", "rate_limit",
                           "chaos"}, "script")
        self.routes = []
        for number, route in enumerate(
                _expect(scripted.get("routes", []), (list,), "script.routes")):
            self.routes += _routes(route, f"routes[{number}]", origin)
        self.default = Response(
            scripted.get("default", {"status": 404}), "default", origin)
        self.throttle = None
        if "throttle" in scripted:
            self.throttle = Throttle(scripted["throttle"], "throttle", origin)
        self.rate_limit = None
        if "rate_limit" in scripted:
            self.rate_limit = RateLimit(scripted["rate_limit"],
                                        "rate_limit", origin)
        # Each bucket once: a redirect chain's hops share theirs.
        self.rate_limits = list({id(limit): limit for limit in [
            self.rate_limit, *(route.rate_limit for route in self.routes)]
            if limit is not None}.values())
        self.chaos = None
        if "chaos" in scripted:
            self.chaos = Chaos(scripted["chaos"], origin)

    def route(self, method, path):
        for route in self.routes:
            if route.matches(method, path):
                return route
        return None


class Recorder:
    def __init__(self):
        self.started = time.monotonic()
        self.chaos = False
        self.rate_limits = False
        self.clear()

    def clear(self):
        self.requests = []
        self.connections = 0
        self.max_in_flight = 0
        self.faults = {}
        self.rate_limited = 0

    def to_json(self):
        requests = [{
            "index": index, "connection": connection,
            "time": round(moment - self.started, 6), "in_flight": in_flight,
            "method": method, "target": target, "version": version,
            "headers": [list(pair) for pair in headers],
            "body": base64.b64encode(body).decode("ascii"), "status": status,
        } for (index, connection, moment, in_flight, method, target, version,
               headers, body, status, _) in self.requests]
        records = {
            "total_requests": len(self.requests),
            "total_connections": self.connections,
            "max_in_flight": self.max_in_flight,
            "requests": requests,
        }
        if self.chaos:
            records["faults"] = self.faults
            for request, recorded in zip(requests, self.requests):
                request["fault"] = recorded[10]
        if self.rate_limits:
            records["rate_limited"] = self.rate_limited
        return json.dumps(records).encode()


class Request:
    __slots__ = ("method", "target", "version", "headers", "body", "closes")


async def read_request(reader, writer):
    """The next request on the connection, or None at a clean end of it."""
    while True:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as error:
            if error.partial.strip(b"\r\n"):
                raise BadRequest("connection closed inside a request head")
            return None
        except asyncio.LimitOverrunError:
            raise BadRequest("request head too large") from None
        # Stray blank lines between requests are tolerated, as HTTP asks.
        head = head.lstrip(b"\r\n")
        if head:
            break
    lines = head.split(b"\r\n")[:-2]
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not all(parts):
        raise BadRequest(f"malformed request line {lines[0]!r}")
    request = Request()
    request.method, request.target, request.version = (
        part.decode("latin-1") for part in parts)
    if request.version not in ("HTTP/1.1", "HTTP/1.0"):
        raise BadRequest(f"unsupported version {request.version!r}")
    headers = []
    length = None
    chunked = False
    tokens = []
    expect_continue = False
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not name or name != name.strip(b" \t"):
            raise BadRequest(f"malformed header line {line!r}")
        pair = (name.decode("latin-1"),
                value.strip(b" \t").decode("latin-1"))
        headers.append(pair)
        lower = pair[0].lower()
        if lower == "content-length":
            if not pair[1].isdigit() or (length is not None and
                                         length != int(pair[1])):
                raise BadRequest(f"bad Content-Length {pair[1]!r}")
            length = int(pair[1])
        elif lower == "transfer-encoding":
            chunked = pair[1].lower().rsplit(",", 1)[-1].strip() == "chunked"
        elif lower == "connection":
            tokens += [token.strip() for token in pair[1].lower().split(",")]
        elif lower == "expect":
            expect_continue = pair[1].lower() == "100-continue"
    request.headers = headers
    if request.version == "HTTP/1.1":
        request.closes = "close" in tokens
    else:
        request.closes = "keep-alive" not in tokens

    if expect_continue and request.version == "HTTP/1.1" and (
            chunked or length):
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
    try:
        if chunked:
            parts = []
            while True:
                size_line = await reader.readuntil(b"\r\n")
                try:
                    size = int(size_line.split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise BadRequest(f"bad chunk size {size_line!r}") from None
                if size == 0:
                    break
                parts.append(await reader.readexactly(size))
                if await reader.readexactly(2) != b"\r\n":
                    raise BadRequest("chunk not followed by CRLF")
            while await reader.readuntil(b"\r\n") != b"\r\n":
                pass
            request.body = b"".join(parts)
        elif length:
            request.body = await reader.readexactly(length)
        else:
            request.body = b""
    except asyncio.IncompleteReadError:
        raise BadRequest("connection closed inside a request body") from None
    except asyncio.LimitOverrunError:
        raise BadRequest("chunk line too large") from None
    return request


class Server:
    def __init__(self, record_path):
        self.record_path = record_path
        self.recorder = Recorder()
        self.in_flight = 0
        self.next_connection = 1
        self.tasks = set()
        self.writers = set()
        self.script = None

    def reset(self):
        self.recorder.clear()
        for route in self.script.routes:
            route.turn = 0
        for limit in self.script.rate_limits:
            limit.refill()
        if self.script.chaos is not None:
            self.script.chaos.reset()

    async def handle(self, reader, writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        self.writers.add(writer)
        connection = self.next_connection
        self.next_connection += 1
        self.recorder.connections += 1
        first = True
        try:
            while True:
                try:
                    request = await read_request(reader, writer)
                except BadRequest as error:
                    print(f"scripted_server: connection {connection}: {error}",
                          file=sys.stderr, flush=True)
                    text = str(error).encode()
                    writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length:"
                                 b" %d\r\nConnection: close\r\n\r\n%s"
                                 % (len(text), text))
                    await writer.drain()
                    break
                if request is None:
                    break
                path = request.target.split("?", 1)[0]
                if path in (CONTROL_RECORDS, CONTROL_RESET):
                    if first:
                        self.recorder.connections -= 1
                    first = False
                    if not await self.control(path, request, writer):
                        break
                    continue
                first = False
                if not await self.answer(connection, request, reader,
                                         writer):
                    break
        except (ConnectionError, OSError):
            pass
        except asyncio.CancelledError:
            # Only shutdown cancels; ending normally keeps asyncio's stream
            # callback from logging the cancellation as an error.
            pass
        finally:
            self.tasks.discard(task)
            self.writers.discard(writer)
            writer.close()

    async def control(self, path, request, writer):
        if path == CONTROL_RESET:
            self.reset()
            body = b"{}"
        else:
            body = self.recorder.to_json()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Content-Length: %d\r\n%s\r\n%s" % (
                         len(body),
                         b"Connection: close\r\n" if request.closes else b"",
                         body))
        await writer.drain()
        return not request.closes

    async def answer(self, connection, request, reader, writer):
        """Answers one request; False when the connection is done."""
        script = self.script
        recorder = self.recorder
        self.in_flight += 1
        in_flight = self.in_flight
        if in_flight > recorder.max_in_flight:
            recorder.max_in_flight = in_flight
        route = script.route(request.method, request.target.split("?", 1)[0])
        route_throttle = route.throttle if route is not None else None
        if route is not None:
            route.in_flight += 1
        now = time.monotonic()
        record = [len(recorder.requests), connection, now,
                  in_flight, request.method, request.target, request.version,
                  request.headers, request.body, None, None]
        recorder.requests.append(record)
        try:
            if script.chaos is not None:
                fault, response = script.chaos.pick()
                if fault is not None:
                    record[10] = fault
                    recorder.faults[fault] = recorder.faults.get(fault, 0) + 1
                    record[9] = None if (response.reset_before_headers or (
                        response.misbehaviour == "stall" and
                        not response.stall_after)) else response.status
                    return await self.misbehave(response, request, reader,
                                                writer)
            fields = b""
            if script.throttle is not None and in_flight > script.throttle.above:
                response = script.throttle.response
            elif (route_throttle is not None and
                  route.in_flight > route_throttle.above):
                response = route_throttle.response
            else:
                refusing, reporter = self.limit(route, now)
                if refusing is not None:
                    response = refusing.response
                    fields = refusing.fields(False, response.named)
                else:
                    response = route.next_response() if route is not None \
                        else script.default
                    if reporter is not None:
                        fields = reporter.fields(True, response.named)
            record[9] = None if response.reset_before_headers \
                else response.status
            return await self.send(response, request, writer, fields)
        finally:
            self.in_flight -= 1
            if route is not None:
                route.in_flight -= 1

    def limit(self, route, now):
        """Runs a request past the rate limits that apply: the one refusing
        it, or None and the one to give the fields of the answer, if any."""
        top = self.script.rate_limit
        own = route.rate_limit if route is not None else None
        if top is None and own is None:
            return None, None
        reporter = None
        for limit in (top, own):
            if limit is None:
                continue
            if not limit.take(now):
                self.recorder.rate_limited += 1
                return limit, None
            # The tighter of two buckets is the one a client must heed.
            if limit.reports and (reporter is None or math.floor(
                    limit.tokens) <= math.floor(reporter.tokens)):
                reporter = limit
        return None, reporter

    async def send(self, response, request, writer, fields=b""):
        if response.delay:
            await asyncio.sleep(response.delay)
        transport = writer.transport
        if transport.is_closing():
            return False
        if response.reset_before_headers:
            await reset(writer)
            return False
        closing = response.closes(request.closes)
        head, pieces = response.wire(request.body, closing,
                                     request.method == "HEAD", fields)
        if response.close_after_bytes is not None:
            # The caller closes the connection, with a FIN: the request was
            # read whole, so nothing unread turns the close into a reset.
            writer.write((head + b"".join(pieces))[:response.close_after_bytes])
            await writer.drain()
            return False
        if not response.streams:
            writer.write(head + b"".join(pieces))
            await writer.drain()
            return not closing
        if response.trickle:
            return await self.trickle(response, head + b"".join(pieces),
                                      writer, closing)
        if response.endless and pieces:
            return await self.endless(response, head, pieces, writer)
        writer.write(head)
        room = response.reset_after_bytes
        for number, piece in enumerate(pieces):
            if number and response.chunk_delay:
                await writer.drain()
                await asyncio.sleep(response.chunk_delay)
                if transport.is_closing():
                    return False
            if room is not None and len(piece) >= room:
                writer.write(piece[:room])
                break
            writer.write(piece)
            if room is not None:
                room -= len(piece)
        if room is not None:
            await reset(writer)
            return False
        await writer.drain()
        return not closing

    async def trickle(self, response, message, writer, closing):
        """The whole message, head included, a few bytes at a time."""
        transport = writer.transport
        size = response.chunk_size or 1
        for start in range(0, len(message), size):
            if start and response.chunk_delay:
                await writer.drain()
                await asyncio.sleep(response.chunk_delay)
                if transport.is_closing():
                    return False
            writer.write(message[start:start + size])
        await writer.drain()
        return not closing

    async def endless(self, response, head, pieces, writer):
        """The head, then the body's writes over and over, the final chunk
        left out. Ends when the client has gone."""
        transport = writer.transport
        if response.chunked:
            pieces = pieces[:-1]
        writer.write(head)
        while not transport.is_closing():
            for piece in pieces:
                if response.chunk_delay:
                    await writer.drain()
                    await asyncio.sleep(response.chunk_delay)
                writer.write(piece)
            await writer.drain()
            # The other connections get their turn even when this client
            # reads as fast as the server writes.
            await asyncio.sleep(0)
        return False

    async def misbehave(self, response, request, reader, writer):
        misbehaviour = response.misbehaviour
        if misbehaviour is None:
            return await self.send(response, request, writer)
        if misbehaviour == "roomy":
            # The whole head goes to the transport at once, so that the
            # request stops counting as in flight no later than the client
            # can have it all.
            writer.transport.set_write_buffer_limits(high=1 << 20)
            return await self.send(response, request, writer)
        head, pieces = response.wire(request.body, True,
                                     request.method == "HEAD")
        if misbehaviour == "truncate":
            # The final chunk is the last piece; half of the rest goes out.
            writer.write(head + b"".join(pieces[:(len(pieces) - 1) // 2]))
            await writer.drain()
            return False
        if response.stall_after:
            writer.write(head + b"".join(pieces)[:response.stall_after])
        await self.stall(reader)
        writer.transport.abort()
        return False

    async def stall(self, reader):
        """Sends nothing until the client hangs up or the stall is over."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self.script.chaos.stall
        try:
            while True:
                left = deadline - loop.time()
                if left <= 0 or not await asyncio.wait_for(
                        reader.read(65536), left):
                    return
        except (asyncio.TimeoutError, ConnectionError, OSError):
            return

    def write_records(self):
        if not self.record_path:
            return
        partial = f"{self.record_path}.partial"
        with open(partial, "wb") as file:
            file.write(self.recorder.to_json())
        os.replace(partial, self.record_path)


async def reset(writer):
    """Aborts the connection with a TCP reset once what was written is sent."""
    transport = writer.transport
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 2.0
    while (transport.get_write_buffer_size() and not transport.is_closing()
           and loop.time() < deadline):
        await asyncio.sleep(0.001)
    sock = writer.get_extra_info("socket")
    if sock is None or transport.is_closing():
        transport.abort()
        return
    # Linger 0 makes close() discard unsent bytes, so wait until the kernel
    # has sent them all: the peer must get exactly what was written.
    try:
        import fcntl
        while loop.time() < deadline:
            unsent = struct.unpack("i", fcntl.ioctl(
                sock.fileno(), SIOCOUTQNSD, b"\0\0\0\0"))[0]
            if unsent == 0:
                break
            await asyncio.sleep(0.001)
    except (ImportError, OSError):
        await asyncio.sleep(0.05)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                    struct.pack("ii", 1, 0))
    transport.abort()


async def serve(args, script_spec):
    server = Server(args.record)
    listener = await asyncio.start_server(
        server.handle, args.host, args.port, limit=HEAD_LIMIT,
        backlog=BACKLOG, reuse_address=True)
    port = listener.sockets[0].getsockname()[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    server.script = Script(script_spec, f"http://{host}:{port}")
    server.recorder.chaos = server.script.chaos is not None
    server.recorder.rate_limits = bool(server.script.rate_limits)

    loop = asyncio.get_running_loop()
    done = loop.create_future()

    def stop(reason):
        if not done.done():
            done.set_result(reason)

    loop.call_later(args.lifetime, stop, "lifetime over")
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, stop, "signalled")
    if not args.ignore_stdin:
        threading.Thread(target=watch_stdin, args=(loop, stop),
                         daemon=True).start()
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()

    reason = await done
    listener.close()
    for writer in list(server.writers):
        writer.transport.abort()
    for task in list(server.tasks):
        task.cancel()
    await asyncio.gather(*server.tasks, return_exceptions=True)
    server.write_records()
    if reason == "lifetime over":
        print(f"scripted_server: lifetime of {args.lifetime:g} s over",
              file=sys.stderr, flush=True)


def watch_stdin(loop, stop):
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    try:
        loop.call_soon_threadsafe(stop, "stdin closed")
    except RuntimeError:
        pass


def main():
    parser = argparse.ArgumentParser(
        description="Scripted HTTP/1.1 server on loopback.")
    parser.add_argument("--script", required=True, help="JSON script file")
    parser.add_argument("--record", help="where to write the records on exit")
    parser.add_argument("--host", default="127.0.0.1",
                        choices=["127.0.0.1", "::1"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=120.0,
                        help="seconds before exiting by itself")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="keep running when stdin closes")
    args = parser.parse_args()
    try:
        # Checked before binding so that a broken script never prints a port.
        with open(args.script, encoding="utf-8") as file:
            script_spec = json.load(file)
        Script(script_spec, "http://check")
    except (OSError, ValueError, ScriptError) as error:
        print(f"scripted_server: {args.script}: {error}", file=sys.stderr)
        return 2
    asyncio.run(serve(args, script_spec))
    return 0


if __name__ == "__main__":
    sys.exit(main())
