#!/usr/bin/env python3
"""Client of the launcher's local socket, as the suite's applications use it.

Frames are a 4-byte little-endian length followed by a JSON body of at most 65,536 bytes, in
both directions. Requests carry "id" and "type" (and optionally "v", "app", "payload"); each
is answered once with {"id", "ok", "payload"} or {"error", "id", "ok": false}. Events
({"event", "payload"}) may arrive at any time between answers.

As a module:
    with LinkClient() as link:
        link.request("hello", app="kestro")
        answer = link.request("ping")
        event = link.next_event(timeout=5)

From the command line (the socket is ORVANE_PIPE_NAME, else
$XDG_RUNTIME_DIR/orvane.launcher.<uid>; --socket overrides both):
    orvane_link_client.py ping
    orvane_link_client.py call signin.request --app kestro --payload '{"returnTo": "x"}'
    orvane_link_client.py listen --app kestro --count 1
    orvane_link_client.py raw '{"id":"1","type":"ping"}'
Every frame received is printed as one line, exactly as it arrived. The exit status is 0 when
every answer was "ok", 1 when one was not, 2 for a usage or connection error.

Python 3 standard library only.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time
import uuid

MAX_FRAME_BODY = 65536


class LinkError(Exception):
    """The connection failed or ended before the expected frame."""


def default_socket_path():
    name = os.environ.get("ORVANE_PIPE_NAME")
    if name is not None:
        return name
    runtime_dir = os.environ.get("XDG_RUNTIME_DIR") or "/run/user/%d" % os.getuid()
    return os.path.join(runtime_dir, "orvane.launcher.%d" % os.getuid())


def encode_frame(body):
    """A frame holding `body` (bytes or str)."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return struct.pack("<I", len(body)) + body


def compact(value):
    """JSON text as the launcher writes it: compact, object keys in byte order."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class LinkClient:
    """One connection to the launcher. Not thread-safe."""

    def __init__(self, path=None, timeout=10.0):
        self.path = path if path is not None else default_socket_path()
        self.timeout = timeout
        self.events = []  # events read while waiting for answers, oldest first
        self._buffer = b""
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            self._sock.connect(self.path)
        except OSError as e:
            self._sock.close()
            raise LinkError("cannot connect to %s: %s" % (self.path, e)) from e

    def close(self):
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        """Sends bytes as they are (for frames of any shape)."""
        self._sock.sendall(data)

    def send_body(self, body):
        self.send_raw(encode_frame(body))

    def send(self, request):
        self.send_body(compact(request))

    def read_frame(self, timeout=None):
        """The next frame's body as bytes; None when the launcher closed the connection.
        Raises LinkError when nothing arrives within the timeout."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self._buffer) >= 4:
                (size,) = struct.unpack("<I", self._buffer[:4])
                if len(self._buffer) >= 4 + size:
                    body = self._buffer[4 : 4 + size]
                    self._buffer = self._buffer[4 + size :]
                    return body
            left = deadline - time.monotonic()
            if left <= 0:
                raise LinkError("no frame within the time limit")
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                continue
            try:
                chunk = self._sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if self._buffer:
                    raise LinkError("connection ended inside a frame")
                return None
            self._buffer += chunk

    def read_message(self, timeout=None):
        """The next frame decoded as JSON; None when the connection ended."""
        body = self.read_frame(timeout)
        return None if body is None else json.loads(body)

    def request(self, type, payload=None, app=None, id=None, v=None, timeout=None):
        """Sends one request and returns its answer; events read meanwhile go to `events`."""
        request = {"id": id if id is not None else uuid.uuid4().hex, "type": type}
        if app is not None:
            request["app"] = app
        if payload is not None:
            request["payload"] = payload
        if v is not None:
            request["v"] = v
        self.send(request)
        return self.wait_answer(request["id"], timeout)

    def wait_answer(self, id, timeout=None):
        while True:
            message = self.read_message(timeout)
            if message is None:
                raise LinkError("connection ended before the answer to %r" % id)
            if "event" in message and "id" not in message:
                self.events.append(message)
                continue
            if message.get("id") == id:
                return message

    def next_event(self, timeout=None):
        """The next event (one read earlier first); None when the connection ended."""
        if self.events:
            return self.events.pop(0)
        while True:
            message = self.read_message(timeout)
            if message is None or "event" in message:
                return message


def _print_body(body):
    sys.stdout.write(body.decode("utf-8", errors="replace") + "\n")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Talk to the launcher over its local socket.")
    parser.add_argument("--socket", help="socket path (default: %(default)s)", default=default_socket_path())
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for a frame")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("ping", help="liveness check")
    hello = commands.add_parser("hello", help="announce an application")
    hello.add_argument("--app", required=True)
    call = commands.add_parser("call", help="send one request of any type")
    call.add_argument("type")
    call.add_argument("--app")
    call.add_argument("--payload", help="JSON value")
    listen = commands.add_parser("listen", help="print events until the connection ends")
    listen.add_argument("--app", help="announce this application first")
    listen.add_argument("--count", type=int, help="stop after this many events")
    raw = commands.add_parser("raw", help="send one body as it is and print the next frame")
    raw.add_argument("body")
    args = parser.parse_args(argv)

    try:
        with LinkClient(args.socket, timeout=args.timeout) as link:
            if args.command == "raw":
                link.send_body(args.body)
                body = link.read_frame()
                if body is None:
                    print("connection closed by the launcher", file=sys.stderr)
                    return 1
                _print_body(body)
                return 0 if json.loads(body).get("ok") else 1
            if args.command == "listen":
                hello_id = None
                if args.app:
                    # Not request(): an event may come before the answer, and it is printed too.
                    hello_id = uuid.uuid4().hex
                    link.send({"id": hello_id, "type": "hello", "app": args.app})
                seen = 0
                while args.count is None or seen < args.count:
                    body = link.read_frame(timeout=sys.float_info.max if args.count is None else None)
                    if body is None:
                        break
                    if hello_id is not None and json.loads(body).get("id") == hello_id:
                        continue
                    _print_body(body)
                    seen += 1
                return 0
            if args.command == "ping":
                request = {"id": uuid.uuid4().hex, "type": "ping"}
            elif args.command == "hello":
                request = {"id": uuid.uuid4().hex, "type": "hello", "app": args.app}
            else:
                request = {"id": uuid.uuid4().hex, "type": args.type}
                if args.app is not None:
                    request["app"] = args.app
                if args.payload is not None:
                    request["payload"] = json.loads(args.payload)
            link.send(request)
            while True:
                body = link.read_frame()
                if body is None:
                    print("connection closed by the launcher", file=sys.stderr)
                    return 1
                message = json.loads(body)
                if message.get("id") == request["id"]:
                    _print_body(body)
                    return 0 if message.get("ok") else 1
                _print_body(body)  # an event that came first
    except (LinkError, OSError, ValueError) as e:
        print("orvane_link_client: %s" % e, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
