#!/usr/bin/env python3
"""A plain HTTP server for tests that need to see a request as a real server reads it.

It is Python's own http.server, so the request line, the headers and the body a
test reads back are what an independent HTTP implementation parsed off the
socket, not what the program's client believes it sent.

Interface: one JSON object per line on standard input, one JSON object per line on
standard output, in order; every reply has "ok".

Commands ("cmd"):
  port                          -> port: where the server listens (127.0.0.1)
  reply   status, [body], [content_type]
                                -> queued: the answer to the next request not yet
                                   answered (one per reply, in order); without a
                                   queued reply the answer is 200 with the JSON
                                   {"n": the request's number, from 1}
  requests                      -> requests: every request read since the last
                                   `requests`, in order, each {request_line, method,
                                   target, version, headers: [[name, value], ...] as
                                   sent, body (text, UTF-8)}; then forgets them
  quit                          -> (ends the program; so does the end of input)

Any method is taken, read and answered, so a request the program should never have
sent still shows in `requests`. A body is read by its Content-Length only.
"""

import http.server
import json
import sys
import threading

lock = threading.Lock()
seen = []
replies = []
count = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __getattr__(self, name):
        # do_GET, do_POST, ... and whatever method arrives.
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)

    def answer(self):
        global count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with lock:
            count += 1
            seen.append({
                "request_line": self.requestline,
                "method": self.command,
                "target": self.path,
                "version": self.request_version,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            if replies:
                status, text, content_type = replies.pop(0)
            else:
                status, text, content_type = 200, json.dumps({"n": count}), "application/json"
        data = text.encode("utf-8")
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def log_message(self, format, *args):
        pass  # standard error stays quiet; the test reads `requests`


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        request = json.loads(line)
        cmd = request.get("cmd")
        if cmd == "quit":
            break
        if cmd == "port":
            reply = {"ok": True, "port": server.server_address[1]}
        elif cmd == "reply":
            with lock:
                replies.append((int(request["status"]), request.get("body", ""),
                                request.get("content_type", "application/json")))
            reply = {"ok": True, "queued": True}
        elif cmd == "requests":
            with lock:
                reply = {"ok": True, "requests": list(seen)}
                seen.clear()
        else:
            reply = {"ok": False, "error": "unknown command: %s" % cmd}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    server.shutdown()


if __name__ == "__main__":
    main()
