#!/usr/bin/env python3
"""A loopback stand-in for a GitLab server over HTTPS.

OAuth with PKCE as GitLab does it: GET /oauth/authorize approves at once and sends the browser
back to its redirect_uri with a new code and the state; POST /oauth/token gives a token for a
code only once, only with the same redirect_uri and only for the verifier whose S256 challenge
came with the authorization (else 400 with GitLab's error JSON); GET /api/v4/user names the
account "tester" for a token it gave. An extra authorize parameter "fake" changes what follows
for that code: "stall-token" never answers the exchange, "no-user" refuses the user lookup.
Git requests for the project "stalled" are taken and never answered.

POST /api/v4/projects creates a bare repository under <root>/tester/<name>.git and answers with
its "path_with_namespace" (a name of "taken" is refused the way GitLab refuses a name in use).
Git's smart HTTP for those repositories is served by `git http-backend`, behind basic
authentication. Every call is written to <log>, one line each.

usage: fake_gitlab.py <root> <cert.pem> <key.pem> <log>; prints the port it listens on.
"""
import base64
import hashlib
import itertools
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, CERT, KEY, LOG = sys.argv[1:5]
NAMESPACE = "tester"
CODES = {}  # code -> the authorization it answers, until it is exchanged
TOKENS = {}  # token -> the behaviour of its authorization
LOCK = threading.Lock()
NUMBERS = itertools.count(1)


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
        elif self.path == "/oauth/token":
            self.exchange()
        else:
            self.git()

    def do_GET(self):
        if self.path.startswith("/oauth/authorize?"):
            self.authorize()
        elif self.path == "/api/v4/user":
            self.user()
        else:
            self.git()

    def authorize(self):
        query = {name: values[0] for name, values in urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).items()}
        record("authorize " + " ".join("%s=%s" % (name, query.get(name, "")) for name in (
            "client_id", "redirect_uri", "response_type", "scope", "code_challenge", "code_challenge_method", "state")))
        code = "code-%d" % next(NUMBERS)
        with LOCK:
            CODES[code] = query
        address = "%s?%s" % (query.get("redirect_uri", ""), urllib.parse.urlencode({"code": code, "state": query.get("state", "")}))
        self.answer(302, b"", "text/html", [("Location", address)])

    def exchange(self):
        form = {name: values[0] for name, values in urllib.parse.parse_qs(self.read_body().decode()).items()}
        record("token " + " ".join("%s=%s" % (name, form[name]) for name in sorted(form)))
        with LOCK:
            granted = CODES.pop(form.get("code", ""), None)
        verifier = form.get("code_verifier", "").encode()
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
        if (granted is None or form.get("grant_type") != "authorization_code"
                or granted.get("code_challenge_method") != "S256" or granted.get("code_challenge") != challenge
                or form.get("redirect_uri") != granted.get("redirect_uri")
                or form.get("client_id") != granted.get("client_id")):
            self.answer(400, json.dumps({"error": "invalid_grant", "error_description": "The provided authorization grant is invalid."}).encode())
            return
        if granted.get("fake") == "stall-token":
            time.sleep(3600)
        token = "glpat-issued-%d" % next(NUMBERS)
        with LOCK:
            TOKENS[token] = granted.get("fake", "")
        self.answer(200, json.dumps({"access_token": token, "token_type": "Bearer", "scope": "api",
                                     "refresh_token": "refresh-" + token, "expires_in": 7200}).encode())

    def user(self):
        auth = self.headers.get("Authorization", "")
        record("user authorization=%s" % auth)
        with LOCK:
            behaviour = TOKENS.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if behaviour is None or behaviour == "no-user":
            self.answer(401, json.dumps({"message": "401 Unauthorized"}).encode())
            return
        self.answer(200, json.dumps({"id": 1, "username": NAMESPACE, "name": "Test Er"}).encode())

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
        if self.path.startswith("/%s/stalled.git/" % NAMESPACE):
            time.sleep(3600)  # a server that takes the push and never answers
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
