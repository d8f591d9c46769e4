#!/usr/bin/env python3
"""A crash-collection server for tests: receives uploads on 127.0.0.1 and keeps each one.

  upload_receiver.py [--keep DIR] --run -- COMMAND...

starts the server on a free port of the loopback address, runs COMMAND with two variables set,
and stops the server when COMMAND ends, returning its exit code (with --keep, the uploads are
kept in DIR, made if missing, for the caller to read afterwards; otherwise in a temporary
folder that is removed):
  UPLOAD_RECEIVER_URL  "http://127.0.0.1:PORT"
  UPLOAD_RECEIVER_DIR  where uploads are kept, as a Windows path of Wine's Z: drive

A request's path chooses the answer. Segments of the form name=value are instructions:
  status=N   answer with status N (default 200)
  delay=MS   wait that long before answering
  drop=1     close the connection without answering
  id=TEXT    answer with TEXT (default "report-KEY-N")
  size=N     answer with N bytes ("x" each) instead
  trickle=MS send the answer's headers at once, then its body one byte every MS milliseconds
             (at most 1000 bytes are trickled; the rest of the answer follows at once)
  discard=1  read the body and keep only its size (for benchmarks: nothing is parsed or stored)
The first segment that is not an instruction is the key: the N-th request (from 1) for key KEY
is kept in UPLOAD_DIR/KEY/N/:
  request.json   method, target, headers, transfer and content encodings, chunk sizes,
                 the form's fields and its file parts (name, file name, content type, size)
  body           the body as sent (after chunked framing is removed, before gunzip)
  form           the body after gunzip: the multipart form itself
  headers        the request's header lines, "Name: value" each
  target         the request target as received
  field-NAME     the value of each form field; field-names lists the names, one per line
  file-NAME      the bytes of each file part; file-names lists "NAME\tFILENAME\tCONTENT-TYPE"
request.json is written last, so its presence means the upload is complete. A request whose body
ends before its announced length (its sender gave up) is not kept and gets no answer. Names are kept as
sent on the wire, escapes included; in file names, characters other than letters, digits and
"._-" become "_".
"""

import email.parser
import email.policy
import gzip
import http.server
import json
import os
import re
import socketserver
import subprocess
import sys
import tempfile
import threading
import time


def parse_multipart(content_type, body):
    """Fields and file parts of a multipart/form-data body, parsed by the standard library."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if not message.is_multipart():
        raise ValueError("not a multipart body")
    fields, files = {}, {}
    for part in message.iter_parts():
        disposition = part.get("Content-Disposition", "")
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        payload = part.get_payload(decode=True)
        if payload is None:
            payload = b""
        if filename is None:
            fields[name] = payload.decode("utf-8", "surrogateescape")
        else:
            files[name] = {"filename": filename, "content_type": part.get_content_type(), "data": payload,
                           "disposition": str(disposition)}
    return fields, files


def safe_name(text):
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)[:100] or "_"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def read_body(self):
        chunks = []
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                line = self.rfile.readline(100)
                size = int(line.split(b";")[0].strip(), 16)
                chunks.append(size)
                if size == 0:
                    while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body), chunks
                body += self.rfile.read(size)
                if self.rfile.read(2) != b"\r\n":
                    raise ValueError("chunk not followed by CR LF")
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if len(body) != length:
            raise ConnectionError("the body ended after %d of %d bytes" % (len(body), length))
        return body, None

    def discard_body(self):
        remaining = int(self.headers.get("Content-Length", "0"))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            self.read_body()
        while remaining > 0:
            piece = self.rfile.read(min(remaining, 1 << 20))
            if not piece:
                break
            remaining -= len(piece)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "9")
        self.end_headers()
        self.wfile.write(b"discarded")

    def do_POST(self):
        path, _, query = self.path.partition("?")
        instructions, key = {}, None
        for segment in path.split("/"):
            if not segment:
                continue
            if "=" in segment:
                name, _, value = segment.partition("=")
                instructions[name] = value
            elif key is None:
                key = safe_name(segment)
        key = key or "default"

        if instructions.get("discard") == "1":
            self.discard_body()
            return
        try:
            body, chunks = self.read_body()
        except (ConnectionError, ValueError):
            # The sender gave up half-way: there is no request to keep.
            self.close_connection = True
            return
        form = body
        if self.headers.get("Content-Encoding", "").lower() == "gzip":
            form = gzip.decompress(body)
        try:
            fields, files = parse_multipart(self.headers.get("Content-Type", ""), form)
        except ValueError:
            # Kept all the same: the test decides whether a body that is no form is a fault.
            fields, files = {}, {}

        with self.server.lock:
            self.server.counts[key] = self.server.counts.get(key, 0) + 1
            number = self.server.counts[key]
        directory = os.path.join(self.server.directory, key, str(number))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "body"), "wb") as f:
            f.write(body)
        with open(os.path.join(directory, "form"), "wb") as f:
            f.write(form)
        def write(name, data):
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)

        for name, part in files.items():
            write("file-" + safe_name(name), part["data"])
        write("file-names", "".join("%s\t%s\t%s\n" % (name, part["filename"], part["content_type"])
                                    for name, part in files.items()).encode("utf-8", "surrogateescape"))
        for name, value in fields.items():
            write("field-" + safe_name(name), value.encode("utf-8", "surrogateescape"))
        write("field-names", "".join(name + "\n" for name in fields).encode("utf-8", "surrogateescape"))
        write("headers", "".join("%s: %s\n" % item for item in self.headers.items()).encode("latin-1"))
        write("target", self.path.encode("latin-1"))
        record = {
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "transfer_encoding": self.headers.get("Transfer-Encoding"),
            "content_encoding": self.headers.get("Content-Encoding"),
            "content_length": self.headers.get("Content-Length"),
            "chunks": chunks,
            "body_size": len(body),
            "fields": fields,
            "files": {name: {k: v for k, v in part.items() if k != "data"} | {"size": len(part["data"])}
                      for name, part in files.items()},
        }
        with open(os.path.join(directory, "request.json.tmp"), "w") as f:
            json.dump(record, f, indent=1, sort_keys=True)
        os.replace(os.path.join(directory, "request.json.tmp"), os.path.join(directory, "request.json"))

        if "delay" in instructions:
            time.sleep(int(instructions["delay"]) / 1000.0)
        if instructions.get("drop") == "1":
            self.close_connection = True
            return
        status = int(instructions.get("status", "200"))
        answer = instructions.get("id", "report-%s-%d" % (key, number)).encode()
        if "size" in instructions:
            answer = b"x" * int(instructions["size"])
        self.send_response(status)
        if status in (204, 304):
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if "trickle" in instructions:
            interval = int(instructions["trickle"]) / 1000.0
            self.wfile.flush()
            trickled = answer[:1000]
            for i in range(len(trickled)):
                time.sleep(interval)
                try:
                    self.wfile.write(trickled[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    # The client gave up on the answer.
                    self.close_connection = True
                    return
            answer = answer[len(trickled):]
        self.wfile.write(answer)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    arguments = sys.argv[1:]
    keep = None
    if len(arguments) >= 2 and arguments[0] == "--keep":
        keep, arguments = arguments[1], arguments[2:]
    if len(arguments) < 3 or arguments[0] != "--run" or arguments[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    if keep is not None:
        os.makedirs(keep, exist_ok=True)
        return serve(keep, arguments[2:])
    with tempfile.TemporaryDirectory(prefix="upload-receiver-") as directory:
        return serve(directory, arguments[2:])


def serve(directory, command):
    server = Server(("127.0.0.1", 0), Handler)
    server.directory = directory
    server.lock = threading.Lock()
    server.counts = {}
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    environment = dict(os.environ)
    environment["UPLOAD_RECEIVER_URL"] = "http://127.0.0.1:%d" % server.server_address[1]
    environment["UPLOAD_RECEIVER_DIR"] = windows_path(directory)
    try:
        return subprocess.call(command, env=environment)
    finally:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
