#!/usr/bin/env python3
"""Checks tools/orvane_link_client.py against a running launcher link at ORVANE_PIPE_NAME.

Run by link/link_client_script_test.cpp, which starts the server and, once a connection has
announced the application "py-listener", sends it the event "launcher.shutdown".
"""

import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import orvane_link_client as olc  # noqa: E402

SOCKET = os.environ["ORVANE_PIPE_NAME"]
SCRIPT = os.path.join(HERE, "orvane_link_client.py")


def run_cli(*args):
    return subprocess.run([sys.executable, SCRIPT, "--socket", SOCKET, *args], capture_output=True, text=True,
                          timeout=60)


class ModuleTest(unittest.TestCase):
    def test_requests_get_their_answers(self):
        with olc.LinkClient(SOCKET) as link:
            answer = link.request("ping", id="p1")
            self.assertEqual(answer["id"], "p1")
            self.assertTrue(answer["ok"])
            self.assertTrue(answer["payload"]["pong"])
            self.assertRegex(answer["payload"]["t"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            hello = link.request("hello", app="py-module", payload={"protocol": 1})
            self.assertEqual(hello["payload"]["protocol"], 1)
            self.assertEqual(hello["payload"]["launcherVersion"], "0.1.9")
            unknown = link.request("nope", id="u")
            self.assertEqual(unknown["error"], {"code": "UNKNOWN_TYPE", "message": "unknown request type nope"})

    def test_frames_of_any_shape_can_be_sent(self):
        with olc.LinkClient(SOCKET) as link:
            link.send_raw(olc.encode_frame(b"") + olc.encode_frame('{"id":"a1"}'))
            first = link.read_frame()
            second = link.read_frame()
            self.assertEqual(json.loads(first)["id"], "")
            self.assertEqual(
                second,
                b'{"error":{"code":"BAD_REQUEST","message":"invalid request: missing field \\"type\\""},'
                b'"id":"a1","ok":false}')
            link.send_raw(b"\x01\x00\x01\x00")  # announces 65,537 bytes: the launcher hangs up
            self.assertIsNone(link.read_frame())

    def test_compact_writes_like_the_launcher(self):
        self.assertEqual(olc.compact({"b": 1, "a": {"d": [], "c": "é"}}), '{"a":{"c":"é","d":[]},"b":1}')
        self.assertEqual(olc.encode_frame("ab"), b"\x02\x00\x00\x00ab")


class CommandLineTest(unittest.TestCase):
    def test_ping_prints_the_answer(self):
        result = run_cli("ping")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(json.loads(result.stdout)["payload"]["pong"])

    def test_a_refused_request_exits_1(self):
        result = run_cli("call", "Hello", "--app", "kestro")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(json.loads(result.stdout)["error"]["code"], "UNKNOWN_TYPE")

    def test_raw_sends_the_body_unchanged(self):
        result = run_cli("raw", '{"id":"r","type":"ping","v":2}')
        self.assertEqual(result.returncode, 1)
        self.assertEqual(
            result.stdout.strip(),
            '{"error":{"code":"PROTOCOL_UNSUPPORTED","message":"protocol version not supported"},"id":"r","ok":false}')

    def test_listen_prints_events(self):
        result = run_cli("listen", "--app", "py-listener", "--count", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), '{"event":"launcher.shutdown","payload":{"reason":"pause"}}')

    def test_no_launcher_is_a_clear_error(self):
        result = subprocess.run([sys.executable, SCRIPT, "--socket", SOCKET + ".missing", "ping"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(re.search(r"cannot connect to .*\.missing", result.stderr), result.stderr)


if __name__ == "__main__":
    unittest.main()
