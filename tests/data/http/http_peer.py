"""A loopback HTTP(S) peer for download and report tests, standard library only.

usage: http_peer.py PORT ROOT [CERT KEY]

GET /file/NAME           ROOT/NAME with Content-Length, written in 100-byte pieces
GET /download/NAME       ROOT/NAME with Content-Length, in one write (a package)
GET /chunked/NAME        ROOT/NAME with chunked transfer coding (no length)
GET /stall/N/NAME        the declared length of ROOT/NAME, N bytes, then silence
GET /cut/N/NAME          the declared length of ROOT/NAME, N bytes, then the end
GET /trickle/S/NAME      the declared length of ROOT/NAME, then one byte every S seconds
GET /redirect/NAME       302 to /file/NAME on the same peer
GET /download/.../NAME   ROOT/NAME like /file/NAME; when ROOT/NAME.stall holds N,
                         like /stall/N/NAME
anything else GET        404
POST ...                 recorded in ROOT/requests/<n>.json (path, headers, form
                         parts); answered with ROOT/status ("201", "413", "500 body",
                         "silent": no answer until the client goes, or "endless": 500
                         with a body without length that goes on until the client
                         goes; how it ended is written to ROOT/endless/sent)
"""
import base64
import email.parser
import email.policy
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

PORT = int(sys.argv[1])
ROOT = sys.argv[2]
LOCK = threading.Lock()
COUNT = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def _read(self, name):
        with open(os.path.join(ROOT, name), "rb") as f:
            return f.read()

    def _silence(self):
        # Silence until the client goes (bounded, so the peer never hangs).
        self.connection.settimeout(30)
        try:
            self.connection.recv(1)
        except Exception:
            pass
        self.close_connection = True

    def _endless(self):
        # Bounded all the same, so a client that never lets go cannot keep the peer.
        self.send_response(500)
        self.send_header("Connection", "close")
        self.end_headers()
        block = b"x" * 65536
        sent, outcome = 0, "complete"
        try:
            while sent < (1 << 30):
                self.wfile.write(block)
                sent += len(block)
        except OSError:
            outcome = "client gone"
        with open(os.path.join(ROOT, "endless", "sent"), "w") as f:
            f.write("%s after %d bytes" % (outcome, sent))
        self.close_connection = True

    def do_GET(self):
        parts = self.path.split("/")
        try:
            if parts[1] == "download" and len(parts) > 3:
                name = parts[-1]
                try:
                    parts = ["", "stall", self._read(name + ".stall").decode().strip(), name]
                except OSError:
                    parts = ["", "file", name]
            if parts[1] == "file":
                data = self._read(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for i in range(0, len(data), 100):
                    self.wfile.write(data[i:i + 100])
                    self.wfile.flush()
                return
            if parts[1] == "download" and len(parts) == 3:
                data = self._read(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            if parts[1] == "big":
                # /big/N: N bytes of a fixed pattern, without a file on disk.
                n = int(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                block = bytes(range(256)) * 4096
                while n > 0:
                    piece = block[:min(n, len(block))]
                    self.wfile.write(piece)
                    n -= len(piece)
                return
            if parts[1] == "chunked":
                data = self._read(parts[2])
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
                return
            if parts[1] == "stall":
                n = int(parts[2])
                data = self._read(parts[3])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:n])
                self.wfile.flush()
                self._silence()
                return
            if parts[1] == "trickle":
                pause = float(parts[2])
                data = self._read(parts[3])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.flush()
                self.connection.settimeout(pause)
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    # Waits for the pause, or ends early when the client goes.
                    try:
                        if self.connection.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
                self.close_connection = True
                return
            if parts[1] == "cut":
                # The declared length of ROOT/NAME, N bytes, then the connection ends.
                n = int(parts[2])
                data = self._read(parts[3])
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:n])
                self.wfile.flush()
                self.close_connection = True
                return
            if parts[1] == "redirect":
                self.send_response(302)
                self.send_header("Location", "/file/" + parts[2])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        except (IndexError, OSError, ValueError):
            pass
        body = b"no such thing"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        form = []
        if msg.is_multipart():
            for part in msg.iter_parts():
                form.append({
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "type": part.get_content_type() if part.get("Content-Type") else None,
                    "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
                })
        with LOCK:
            COUNT[0] += 1
            n = COUNT[0]
        record = {"path": self.path, "headers": dict(self.headers.items()), "form": form}
        with open(os.path.join(ROOT, "requests", "%d.json" % n), "w") as f:
            json.dump(record, f)
        try:
            status_line = self._read("status").decode().strip()
        except OSError:
            status_line = "201"
        if status_line == "silent":
            self._silence()
            return
        if status_line == "endless":
            self._endless()
            return
        code, _, text = status_line.partition(" ")
        out = text.encode()
        self.send_response(int(code))
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


os.makedirs(os.path.join(ROOT, "requests"), exist_ok=True)
os.makedirs(os.path.join(ROOT, "endless"), exist_ok=True)
server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
