#!/usr/bin/env python3
"""A scripted HTTP/2 server over TLS on loopback, for end-to-end tests.

Usage:
    python3 scripted_http2_server.py --port PORT --cert CERT --key KEY
                                     --script SCRIPT.json --record RECORD
                                     [--lifetime SECONDS]

It listens on 127.0.0.1:PORT and speaks HTTP/2 alone, offered through ALPN
as "h2". It does what nghttpd cannot be told to do: refuse a stream, send a
GOAWAY, send a header list of any size, answer with a redirect. It exits by
itself when its lifetime is over (120 s unless told), or on SIGTERM/SIGINT.

Script format (JSON)
--------------------
    {"answers": [
       {"refuse": true},
       {"goaway": "unprocessed"},
       {"status": 302, "headers": [["location", "http://127.0.0.1:9/x"]]},
       {"status": 200, "headers": [["x-kind", "big"]], "large_header":
        {"name": "x-large", "bytes": 2097152}, "body": "{}"}
    ]}

The streams take the answers in turn, in the order their requests end,
whatever connection they come on; the last answer repeats. An answer is:
  refuse       true: RST_STREAM with REFUSED_STREAM as soon as the request's
               headers are in, the stream never processed
  goaway       "unprocessed": GOAWAY whose last stream id is below the
               stream's, then the connection closes: the stream was not
               processed. "processed": GOAWAY naming the stream itself as
               the last one, then the connection closes without an answer:
               the stream may have been acted on
  hang_up      true: the connection closes without a word, the stream
               perhaps acted on
  status       the response's code, 200 unless told
  headers      [["name", "value"], ...], in that order; names in lower case,
               as HTTP/2 wants them
  large_header {"name": N, "bytes": B}: one more field, its value B bytes of
               "a", sent over as many CONTINUATION frames as it takes
  body         text, sent in DATA frames; none when absent
The server does not decode the request headers (no HPACK decoder): it
records what it can tell without them.

Records
-------
Each stream's record is appended to the --record file as one line of JSON
when its answer is chosen:
    {"connection": 1, "stream": 1, "body": "<base64>", "answer": 0,
     "ended": true}
connection counts the connections from 1, stream is the HTTP/2 stream id,
body the request's DATA so far (all of it unless the stream was refused
first), answer the index of the answer it got, ended whether the request
had ended (END_STREAM) when the answer was chosen.
"""

import argparse
import asyncio
import base64
import json
import signal
import ssl
import struct
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MAX_FRAME = 16384

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, CONTINUATION = (
    0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x9)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 0x1, 0x1, 0x4, 0x8, 0x20
NO_ERROR, REFUSED_STREAM = 0x0, 0x7

ANSWER_KEYS = {"refuse", "goaway", "hang_up", "status", "headers", "large_header",
               "body"}


class ScriptError(Exception):
    pass


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(
        ">BBI", kind, flags, stream) + payload


def hpack_integer(value, prefix_bits, first):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = bytearray([first | top])
    value -= top
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_string(data):
    return hpack_integer(len(data), 7, 0) + data


def header_block(status, fields):
    # ":status" by its static table name (index 8), the rest as literals
    # never indexed, so that no table state is kept between answers.
    block = bytearray(hpack_integer(8, 4, 0) + hpack_string(
        str(status).encode()))
    for name, value in fields:
        block += b"\x00" + hpack_string(name) + hpack_string(value)
    return bytes(block)


class Answer:
    def __init__(self, scripted, where):
        if not isinstance(scripted, dict):
            raise ScriptError(f"{where}: not an object")
        unknown = sorted(set(scripted) - ANSWER_KEYS)
        if unknown:
            raise ScriptError(f"{where}: unknown key(s) {', '.join(unknown)}")
        self.refuse = scripted.get("refuse", False) is True
        self.hang_up = scripted.get("hang_up", False) is True
        self.goaway = scripted.get("goaway")
        if self.goaway not in (None, "unprocessed", "processed"):
            raise ScriptError(f"{where}.goaway: {json.dumps(self.goaway)}")
        self.status = scripted.get("status", 200)
        if not isinstance(self.status, int) or not 100 <= self.status <= 999:
            raise ScriptError(f"{where}.status: {json.dumps(self.status)}")
        self.fields = []
        for pair in scripted.get("headers", []):
            if (not isinstance(pair, list) or len(pair) != 2 or
                    not all(isinstance(part, str) for part in pair)):
                raise ScriptError(f"{where}.headers: {json.dumps(pair)}")
            self.fields.append((pair[0].encode(), pair[1].encode()))
        large = scripted.get("large_header")
        if large is not None:
            if (not isinstance(large, dict) or
                    not isinstance(large.get("name"), str) or
                    not isinstance(large.get("bytes"), int)):
                raise ScriptError(f"{where}.large_header: not a name and bytes")
            self.fields.append((large["name"].encode(), b"a" * large["bytes"]))
        self.body = scripted.get("body", "").encode()

    def frames(self, stream):
        block = header_block(self.status, self.fields)
        pieces = [block[at:at + MAX_FRAME]
                  for at in range(0, len(block), MAX_FRAME)] or [b""]
        out = bytearray()
        for index, piece in enumerate(pieces):
            flags = END_HEADERS if index == len(pieces) - 1 else 0
            if index == 0 and not self.body:
                flags |= END_STREAM
            out += frame(HEADERS if index == 0 else CONTINUATION, flags,
                         stream, piece)
        for at in range(0, len(self.body), MAX_FRAME):
            piece = self.body[at:at + MAX_FRAME]
            last = at + MAX_FRAME >= len(self.body)
            out += frame(DATA, END_STREAM if last else 0, stream, piece)
        return bytes(out)


class Server:
    def __init__(self, answers, record):
        self.answers = answers
        self.turn = 0
        self.connections = 0
        self.record = record

    def coming_answer(self):
        return self.answers[min(self.turn, len(self.answers) - 1)]

    def next_answer(self):
        index = min(self.turn, len(self.answers) - 1)
        self.turn += 1
        return index, self.answers[index]

    def note(self, connection, stream, body, answer, ended):
        self.record.write(json.dumps({
            "connection": connection, "stream": stream,
            "body": base64.b64encode(bytes(body)).decode(),
            "answer": answer, "ended": ended}) + "\n")
        self.record.flush()

    async def serve(self, reader, writer):
        self.connections += 1
        connection = self.connections
        try:
            await self.converse(connection, reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def converse(self, connection, reader, writer):
        if await reader.readexactly(len(PREFACE)) != PREFACE:
            return
        writer.write(frame(SETTINGS, 0, 0))
        bodies = {}
        heading = None  # the stream whose header block goes on
        while True:
            head = await reader.readexactly(9)
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            payload = await reader.readexactly(length)
            if kind == SETTINGS and not flags & ACK:
                writer.write(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                writer.write(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                return
            elif kind in (HEADERS, CONTINUATION):
                if kind == HEADERS:
                    bodies[stream] = bytearray()
                    heading = (stream, bool(flags & END_STREAM))
                if not flags & END_HEADERS:
                    continue
                stream, ended = heading
                # A refusal comes before the body, as a server refuses a
                # stream it will not process.
                if ended or self.coming_answer().refuse:
                    if not await self.answer(connection, stream, bodies, ended,
                                             writer):
                        return
            elif kind == DATA and stream in bodies:
                data = payload
                if flags & PADDED:
                    data = payload[1:len(payload) - payload[0]]
                bodies[stream] += data
                if length:
                    # Room for as much again, on the stream and the
                    # connection, so that a body of any size comes in.
                    grant = struct.pack(">I", length)
                    writer.write(frame(0x8, 0, 0, grant) +
                                 frame(0x8, 0, stream, grant))
                if flags & END_STREAM:
                    if not await self.answer(connection, stream, bodies, True,
                                             writer):
                        return
            await writer.drain()

    # False when the connection is to close.
    async def answer(self, connection, stream, bodies, ended, writer):
        index, answer = self.next_answer()
        self.note(connection, stream, bodies.pop(stream), index, ended)
        if answer.refuse:
            writer.write(frame(RST_STREAM, 0, stream,
                               struct.pack(">I", REFUSED_STREAM)))
            return True
        if answer.hang_up:
            return False
        if answer.goaway:
            last = stream if answer.goaway == "processed" else max(0, stream - 2)
            writer.write(frame(GOAWAY, 0, 0, struct.pack(">II", last, NO_ERROR)))
            await writer.drain()
            return False
        writer.write(answer.frames(stream))
        return True


async def main_async(args, answers):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    with open(args.record, "a", encoding="utf-8") as record:
        server = Server(answers, record)
        listener = await asyncio.start_server(server.serve, "127.0.0.1",
                                              args.port, ssl=context)
        stopped = asyncio.get_running_loop().create_future()
        for number in (signal.SIGTERM, signal.SIGINT):
            asyncio.get_running_loop().add_signal_handler(
                number, lambda: stopped.done() or stopped.set_result(None))
        try:
            await asyncio.wait_for(stopped, args.lifetime)
        except asyncio.TimeoutError:
            pass
        listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    try:
        with open(args.script, encoding="utf-8") as file:
            scripted = json.load(file)
        if not isinstance(scripted, dict) or not scripted.get("answers"):
            raise ScriptError("the script has no answers")
        answers = [Answer(item, f"answers[{index}]")
                   for index, item in enumerate(scripted["answers"])]
    except (OSError, ValueError, ScriptError) as error:
        print(f"scripted_http2_server: {error}", file=sys.stderr)
        sys.exit(2)
    asyncio.run(main_async(args, answers))


if __name__ == "__main__":
    main()
