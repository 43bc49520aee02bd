#!/usr/bin/env python3
"""A loopback stand-in for a GitLab server over HTTPS.

POST /api/v4/projects creates a bare repository under <root>/tester/<name>.git and answers with
its "path_with_namespace" (a name of "taken" is refused the way GitLab refuses a name in use).
Git's smart HTTP for those repositories is served by `git http-backend`, behind basic
authentication. Every call is written to <log>, one line each.

usage: fake_gitlab.py <root> <cert.pem> <key.pem> <log>; prints the port it listens on.
"""
import base64
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, CERT, KEY, LOG = sys.argv[1:5]
NAMESPACE = "tester"


def record(line):
    with open(LOG, "a") as log:
        log.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def answer(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if self.path == "/api/v4/projects":
            self.create_project()
        else:
            self.git()

    def do_GET(self):
        self.git()

    def create_project(self):
        form = urllib.parse.parse_qs(self.read_body().decode())
        name = form.get("name", [""])[0]
        record("create authorization=%s name=%s visibility=%s" % (
            self.headers.get("Authorization", ""), name, form.get("visibility", [""])[0]))
        if name == "taken":
            self.answer(400, json.dumps({"message": {"name": ["has already been taken"]}}).encode())
            return
        path = "%s/%s" % (NAMESPACE, name)
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(ROOT, path + ".git")], check=True)
        self.answer(201, json.dumps({"id": 1, "path_with_namespace": path}).encode())

    def git(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Basic "):
            record("git %s %s without credentials" % (self.command, self.path))
            self.answer(401, b"", "text/plain", [("WWW-Authenticate", 'Basic realm="GitLab"')])
            return
        user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
        record("git %s %s user=%s password=%s" % (self.command, self.path, user, password))
        path, _, query = self.path.partition("?")
        env = dict(os.environ, GIT_PROJECT_ROOT=ROOT, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                   QUERY_STRING=query, REQUEST_METHOD=self.command, REMOTE_USER=user,
                   REMOTE_ADDR="127.0.0.1", CONTENT_TYPE=self.headers.get("Content-Type", ""),
                   HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""),
                   GIT_PROTOCOL=self.headers.get("Git-Protocol", ""))
        body = self.read_body() if self.command == "POST" else b""
        env["CONTENT_LENGTH"] = str(len(body))
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        separator = b"\r\n\r\n" if b"\r\n\r\n" in out else b"\n\n"
        head, _, content = out.partition(separator)
        status, headers = 200, []
        for line in head.decode().splitlines():
            name, _, value = line.partition(": ")
            if name.lower() == "status":
                status = int(value.split()[0])
            elif name:
                headers.append((name, value))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
