#!/usr/bin/env python3
"""A server posing as etcd's JSON gateway that answers in one hostile way, for the
client's tests: hostile_etcd.py SCENARIO [PASSWORD]. It listens on a free loopback port,
prints the port on a line of its own, and serves until it is killed."""
import base64
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIO = sys.argv[1]
PASSWORD = sys.argv[2] if len(sys.argv) > 2 else ""
TOKEN = "tok-Zq81secret"
INT64_MAX = 2**63 - 1


def b64(text):
    return base64.b64encode(text.encode()).decode()


def kv(key, value, revision):
    return {"key": b64(key), "value": b64(value), "create_revision": str(revision),
            "mod_revision": str(revision)}


def header(revision):
    return {"cluster_id": "1", "member_id": "2", "revision": str(revision), "raft_term": "2"}


# What a range answers in the scenarios that watch: one key at revision 2.
GOOD_RANGE = {"header": header(2), "kvs": [kv("/app/s/a", "1", 2)], "count": "1"}


def watch_messages():
    """The lines a watch stream sends, then holds the stream open; None: no watch."""
    created = {"result": {"header": header(2), "created": True}}
    if SCENARIO == "watch_bad_second":
        good = {"type": "PUT", "kv": kv("/app/s/b", "2", 3)}
        bad = {"type": "PUT", "kv": {"key": b64("/app/s/c"), "value": "not base64!",
                                     "create_revision": "3", "mod_revision": "3"}}
        return [created, {"result": {"header": header(3), "events": [good, bad]}}]
    if SCENARIO == "watch_revision_max":
        event = {"type": "PUT", "kv": kv("/app/s/b", "2", INT64_MAX)}
        return [created, {"result": {"header": header(3), "events": [event]}}]
    if SCENARIO == "watch_echo_token":
        return [{"error": {"grpc_code": 9, "http_code": 400,
                           "message": "bad token " + TOKEN + " for password " + PASSWORD}}]
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, answer, status=200):
        body = (answer if isinstance(answer, str) else json.dumps(answer)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def forever(self, write):
        try:
            while True:
                write()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        request = json.loads(self.rfile.read(length) or b"{}")
        path = self.path

        if path == "/v3/auth/authenticate":
            if SCENARIO == "echo_password":
                return self.reply({"code": 3, "message": "wrong password '" + request.get("password", "") + "'"})
            if SCENARIO == "echo_password_raw":
                return self.reply("cannot take " + json.dumps(request), status=400)
            return self.reply({"header": header(2), "token": TOKEN})

        if SCENARIO == "huge_length":
            self.send_response(200)
            self.send_header("Content-Length", str(2**40))
            self.end_headers()
            block = b"{" * 65536
            return self.forever(lambda: self.wfile.write(block))
        if SCENARIO == "endless_chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.chunk(b'{"kvs":[')
            item = (json.dumps(kv("/app/s/x", "v" * 1000, 2)) + ",").encode() * 64
            return self.forever(lambda: self.chunk(item))

        if path == "/v3/kv/range":
            limit = int(request.get("limit", "0"))
            start = base64.b64decode(request.get("key", "")).decode()
            if SCENARIO == "echo_token":
                return self.reply({"code": 9, "message": "token " + TOKEN + " was refused"})
            if SCENARIO == "more_forever":
                # Pages that advance, as full as asked, and never end.
                base = start.rstrip("\0")
                keys = [base + "x" * (i + 1) for i in range(limit)]
                return self.reply({"header": header(5), "kvs": [kv(k, "v" * 1000, 5) for k in keys],
                                   "more": True})
            if SCENARIO == "not_advancing":
                return self.reply({"header": header(5), "kvs": [kv("/app/s/a", "1", 5)], "more": True})
            if SCENARIO == "too_many":
                keys = ["/app/s/k%04d" % i for i in range(limit + 1)]
                return self.reply({"header": header(5), "kvs": [kv(k, "1", 5) for k in keys], "more": True})
            if SCENARIO == "outside":
                return self.reply({"header": header(5), "kvs": [kv("/other/s/a", "1", 5)]})
            if SCENARIO == "empty_more":
                return self.reply({"header": header(5), "more": True})
            if SCENARIO == "revision_max":
                return self.reply({"header": header(INT64_MAX), "kvs": [kv("/app/s/a", "1", 2)]})
            if SCENARIO == "revision_negative":
                return self.reply({"header": header(-5), "kvs": [kv("/app/s/a", "1", 2)]})
            if SCENARIO == "kv_revision_negative":
                return self.reply({"header": header(5), "kvs": [kv("/app/s/a", "1", -1)]})
            if SCENARIO == "kv_revision_future":
                return self.reply({"header": header(5), "kvs": [kv("/app/s/a", "1", 9)]})
            return self.reply(GOOD_RANGE)

        if path == "/v3/watch":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if SCENARIO == "no_newline":
                block = b'{"result":' + b" " * 65536
                return self.forever(lambda: self.chunk(block))
            try:
                for message in watch_messages() or []:
                    self.chunk((json.dumps(message) + "\n").encode())
                # Hold the stream open, as etcd does, until the client goes.
                while True:
                    time.sleep(0.05)
                    self.chunk(b"\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return None

        return self.reply({"header": header(5), "succeeded": True})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
