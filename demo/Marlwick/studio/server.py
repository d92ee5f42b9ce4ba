#!/usr/bin/env python3
"""A small stand-in for the Marlwick Studio service.

It answers the few requests the desktop application makes (the readiness probe, the Studio
page, the projects list), issues the login cookie, and offers a handful of /_test/ endpoints
so that automated checks can change the projects and see what the application asked for.

Runtime state lives in memory only. Every request is logged as one line on standard output;
the launch agent sends that to data/studio.log.

Environment:
  MW_DEMO_PORT    TCP port (default 8790; 0 picks a free one, printed at start)
  MW_DEMO_HOST    address to bind (default 127.0.0.1; 0.0.0.0 to be reachable from other hosts)
  MW_DEMO_TOKENS  comma-separated cookie values accepted as signed in, besides "demo-session"
"""

import html
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COOKIE_NAME = "dadezaz"
FIXED_TOKEN = "demo-session"
DEFAULT_PORT = 8790
DEFAULT_HOST = "127.0.0.1"

INITIAL_PROJECTS = [
    {"id": "p1", "name": "Harbour Bakery", "status": "drafting", "pending": 2},
    {"id": "p2", "name": "Alder & Finch", "status": "review", "pending": 1},
    {"id": "p3", "name": "Northwind Tours", "status": "drafting", "pending": 0},
]


# ---------------------------------------------------------------------------------------------
# The icon. Drawn here rather than shipped so the Studio folder stays plain text.


def _png(width, height, rgba_rows):
    """Encodes rows of RGBA byte strings as a PNG (8-bit, colour type 6, no interlace)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def _segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    cx, cy = ax + t * dx, ay + t * dy
    return ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5


def _icon_png(size=32):
    """A dark rounded square with a warm, stroked "M"."""
    radius = size * 0.22
    stroke = size * 0.055
    # The "M" as a polyline in unit coordinates.
    points = [(0.27, 0.72), (0.27, 0.30), (0.50, 0.58), (0.73, 0.30), (0.73, 0.72)]
    points = [(x * size, y * size) for x, y in points]
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            px, py = i + 0.5, j + 0.5
            # Signed distance to the rounded square, for an antialiased edge.
            qx = max(abs(px - size / 2) - (size / 2 - radius), 0.0)
            qy = max(abs(py - size / 2) - (size / 2 - radius), 0.0)
            edge = (qx * qx + qy * qy) ** 0.5 - radius
            alpha = max(0.0, min(1.0, 0.5 - edge))
            shade = j / size
            r, g, b = 34 - 14 * shade, 30 - 12 * shade, 48 - 16 * shade
            d = min(
                _segment_distance(px, py, *points[k], *points[k + 1]) for k in range(len(points) - 1)
            )
            ink = max(0.0, min(1.0, stroke + 0.5 - d))
            r = r + (236 - r) * ink
            g = g + (190 - g) * ink
            b = b + (120 - b) * ink
            row += bytes((round(r), round(g), round(b), round(alpha * 255)))
        rows.append(bytes(row))
    return _png(size, size, rows)


ICON = _icon_png()


# ---------------------------------------------------------------------------------------------
# State shared by the request threads.


class Studio:
    def __init__(self, extra_tokens):
        self.lock = threading.Lock()
        self.issued = set()
        self.fixed = {FIXED_TOKEN} | {t.strip() for t in extra_tokens if t.strip()}
        self.projects = json.loads(json.dumps(INITIAL_PROJECTS))
        self.requests = []

    def issue_token(self):
        token = secrets.token_urlsafe(24)
        with self.lock:
            self.issued.add(token)
        return token

    def revoke(self, token):
        with self.lock:
            self.issued.discard(token)

    def is_valid(self, token):
        if token is None:
            return False
        with self.lock:
            return token in self.fixed or token in self.issued

    def record(self, method, path, cookie):
        with self.lock:
            self.requests.append({"method": method, "path": path, "cookie": cookie})

    def snapshot_requests(self):
        with self.lock:
            return list(self.requests)

    def clear_requests(self):
        with self.lock:
            self.requests.clear()

    def get_projects(self):
        with self.lock:
            return json.loads(json.dumps(self.projects))

    def set_projects(self, value):
        with self.lock:
            self.projects = value

    def update_project(self, change):
        """Applies {"id", "status"?, "pending"?, "name"?}; gives the updated project or None."""
        with self.lock:
            if not isinstance(self.projects, list):
                return None
            for project in self.projects:
                if isinstance(project, dict) and project.get("id") == change["id"]:
                    for key in ("status", "pending", "name"):
                        if key in change:
                            project[key] = change[key]
                    return dict(project)
        return None


def cookie_value(header, name):
    """The first value of cookie `name` in a raw Cookie header, or None."""
    if not header:
        return None
    for part in header.split(";"):
        key, sep, value = part.strip().partition("=")
        if sep and key.strip() == name:
            return value.strip()
    return None


# ---------------------------------------------------------------------------------------------
# The Studio page.

PAGE_STYLE = """
:root { color-scheme: dark; --ink:#ece6f5; --muted:#a59cb8; --line:#2e2a3b; --gold:#ecbe78; }
* { box-sizing: border-box; }
body { margin:0; font: 15px/1.5 system-ui, -apple-system, "Cantarell", "Segoe UI", sans-serif;
       color: var(--ink); background: radial-gradient(circle at 20% 0%, #2a2440, #15131d 60%); min-height: 100vh; }
header { display:flex; align-items:center; gap:14px; padding:22px 36px; border-bottom:1px solid var(--line); }
header img { width:32px; height:32px; }
header h1 { font-size:20px; font-weight:600; letter-spacing:.04em; margin:0; flex:1; }
#session { color: var(--muted); font-size: 13px; }
#session[data-signed-in="true"] { color: #8fd6a6; }
button { font: inherit; color: #15131d; background: var(--gold); border: 0; border-radius: 8px;
         padding: 7px 16px; cursor: pointer; }
button.quiet { color: var(--ink); background: transparent; border: 1px solid var(--line); }
main { max-width: 760px; margin: 0 auto; padding: 28px 36px 60px; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .12em; color: var(--muted); margin: 28px 0 10px; }
table { width: 100%; border-collapse: collapse; }
td, th { padding: 10px 8px; border-bottom: 1px solid var(--line); text-align: left; }
th { font-weight: 500; color: var(--muted); font-size: 13px; }
td.pending { text-align: right; font-variant-numeric: tabular-nums; }
.status { display:inline-block; padding: 1px 9px; border-radius: 999px; background: #2b2740; font-size: 13px; }
.hint { color: var(--muted); }
.tools { display:flex; flex-wrap: wrap; gap: 10px; align-items: center; }
a { color: var(--gold); }
output { min-width: 3em; color: var(--muted); }
"""

PAGE_SCRIPT = """
function post(path) {
  return fetch(path, { method: 'POST', credentials: 'same-origin' });
}
function signIn() { post('/api/login').then(function () { location.reload(); }); }
function signOut() { post('/api/logout').then(function () { location.reload(); }); }
document.getElementById('alert').addEventListener('click', function () {
  alert('Hello from the Studio');
  document.getElementById('alert-done').textContent = 'done';
});
document.getElementById('confirm').addEventListener('click', function () {
  document.getElementById('confirm-result').textContent = String(confirm('Continue?'));
});
"""


def render_page(signed_in, projects):
    if signed_in:
        session = (
            '<span id="session" data-signed-in="true">Signed in</span>'
            '<button id="signout" class="quiet" onclick="signOut()">Sign out</button>'
        )
        rows = []
        for project in projects if isinstance(projects, list) else []:
            if not isinstance(project, dict):
                continue
            rows.append(
                '<tr data-id="{id}"><td>{name}</td><td><span class="status">{status}</span></td>'
                '<td class="pending">{pending}</td></tr>'.format(
                    id=html.escape(str(project.get("id", ""))),
                    name=html.escape(str(project.get("name", "A project"))),
                    status=html.escape(str(project.get("status", ""))),
                    pending=html.escape(str(project.get("pending", 0))),
                )
            )
        body = (
            '<table id="projects"><thead><tr><th>Project</th><th>Status</th>'
            '<th style="text-align:right">Pending</th></tr></thead><tbody>'
            + "".join(rows)
            + "</tbody></table>"
        )
        if not rows:
            body += '<p class="hint">No projects yet.</p>'
    else:
        session = (
            '<span id="session" data-signed-in="false">Not signed in</span>'
            '<button id="signin" onclick="signIn()">Sign in</button>'
        )
        body = '<p class="hint" id="projects-hint">Sign in to see your projects.</p>'

    return f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Marlwick Studio</title>
<link rel="icon" href="/static/icon.png">
<style>{PAGE_STYLE}</style>
</head>
<body>
<header>
  <img src="/static/icon.png" alt="">
  <h1>Marlwick Studio</h1>
  {session}
</header>
<main>
  <h2>Projects</h2>
  {body}
  <h2>Around the Studio</h2>
  <div class="tools">
    <a id="external" href="https://example.com/marlwick">Marlwick on the web</a>
    <a id="popup" target="_blank" href="/">Open in a new window</a>
  </div>
  <h2>Dialogs</h2>
  <div class="tools">
    <button id="alert" class="quiet">Say hello</button> <output id="alert-done"></output>
    <button id="confirm" class="quiet">Ask to continue</button> <output id="confirm-result"></output>
  </div>
</main>
<script>{PAGE_SCRIPT}</script>
</body>
</html>
"""


# ---------------------------------------------------------------------------------------------
# HTTP.


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MarlwickStudioDemo/1.0"

    @property
    def studio(self):
        return self.server.studio

    # One line per request on standard output, flushed at once so the log is readable live.
    def log_message(self, fmt, *args):
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        sys.stdout.write(f"{stamp} {self.client_address[0]} {fmt % args}\n")
        sys.stdout.flush()

    def _cookie_header(self):
        values = self.headers.get_all("Cookie")
        return "; ".join(values) if values else None

    def _signed_in(self):
        return self.studio.is_valid(cookie_value(self._cookie_header(), COOKIE_NAME))

    def _send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value, headers=()):
        body = json.dumps(value).encode("utf-8")
        self._send(status, body, "application/json", headers)

    def _body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        return self.rfile.read(length) if length > 0 else b""

    def _read_json(self):
        """The request body parsed as JSON; raises ValueError when it is not JSON."""
        return json.loads(self._body().decode("utf-8"))

    def _discard_body(self):
        self._body()

    def _login_cookie(self):
        token = self.studio.issue_token()
        # Host-only on purpose: no Domain attribute, so the cookie's domain is exactly the host
        # the Studio was reached under, which is what the suite's cookie sharing looks for.
        return ("Set-Cookie", f"{COOKIE_NAME}={token}; Path=/; HttpOnly; SameSite=Strict")

    def _logout_cookie(self):
        token = cookie_value(self._cookie_header(), COOKIE_NAME)
        if token is not None:
            self.studio.revoke(token)
        return ("Set-Cookie", f"{COOKIE_NAME}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict")

    def _route(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/_test/"):
            self.studio.record(self.command, self.path, self._cookie_header())
        method = "GET" if self.command == "HEAD" else self.command
        handler = ROUTES.get((method, path))
        if handler is None:
            self._discard_body()
            if any(p == path for _, p in ROUTES):
                self._json(405, {"error": "method not allowed"})
            else:
                self._json(404, {"error": "not found"})
            return
        handler(self)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = _route

    # --- the Studio's own endpoints ---

    def page(self):
        signed_in = self._signed_in()
        projects = self.studio.get_projects() if signed_in else []
        body = render_page(signed_in, projects).encode("utf-8")
        self._send(200, body, "text/html; charset=utf-8")

    def icon(self):
        self._send(200, ICON, "image/png")

    def projects(self):
        if not self._signed_in():
            self._json(401, {"error": "not signed in"})
            return
        self._json(200, self.studio.get_projects())

    def api_login(self):
        self._discard_body()
        self._json(200, {"ok": True}, [self._login_cookie()])

    def get_login(self):
        self._send(303, b"", headers=[self._login_cookie(), ("Location", "/")])

    def api_logout(self):
        self._discard_body()
        self._json(200, {"ok": True}, [self._logout_cookie()])

    def get_logout(self):
        self._send(303, b"", headers=[self._logout_cookie(), ("Location", "/")])

    # --- control endpoints for automated checks ---

    def test_projects(self):
        try:
            value = self._read_json()
        except ValueError:
            self._json(400, {"error": "body must be JSON"})
            return
        # Stored and served as given, so checks can also hand the application malformed lists.
        self.studio.set_projects(value)
        self._json(200, value)

    def test_status(self):
        try:
            change = self._read_json()
        except ValueError:
            self._json(400, {"error": "body must be JSON"})
            return
        if not isinstance(change, dict) or not isinstance(change.get("id"), str):
            self._json(400, {"error": "body must be an object with a string id"})
            return
        updated = self.studio.update_project(change)
        if updated is None:
            self._json(404, {"error": "no such project"})
            return
        self._json(200, updated)

    def test_requests(self):
        self._json(200, self.studio.snapshot_requests())

    def test_reset(self):
        self._discard_body()
        self.studio.clear_requests()
        self._json(200, {"ok": True})


ROUTES = {
    ("GET", "/"): Handler.page,
    ("GET", "/static/icon.png"): Handler.icon,
    ("GET", "/favicon.ico"): Handler.icon,
    ("GET", "/api/projects"): Handler.projects,
    ("POST", "/api/login"): Handler.api_login,
    ("GET", "/login"): Handler.get_login,
    ("POST", "/api/logout"): Handler.api_logout,
    ("GET", "/logout"): Handler.get_logout,
    ("POST", "/_test/projects"): Handler.test_projects,
    ("POST", "/_test/status"): Handler.test_status,
    ("GET", "/_test/requests"): Handler.test_requests,
    ("POST", "/_test/reset"): Handler.test_reset,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True


def make_server(host, port, studio):
    server_class = Server
    if ":" in host:

        class Server6(Server):
            address_family = socket.AF_INET6

        server_class = Server6
    server = server_class((host, port), Handler)
    server.studio = studio
    return server


def main():
    host = os.environ.get("MW_DEMO_HOST") or DEFAULT_HOST
    try:
        port = int(os.environ.get("MW_DEMO_PORT") or DEFAULT_PORT)
        if not 0 <= port <= 65535:
            raise ValueError
    except ValueError:
        print(f"server.py: MW_DEMO_PORT is not a port number: {os.environ.get('MW_DEMO_PORT')}",
              file=sys.stderr)
        return 2

    studio = Studio(os.environ.get("MW_DEMO_TOKENS", "").split(","))
    try:
        server = make_server(host, port, studio)
    except OSError as error:
        print(f"server.py: cannot listen on {host}:{port}: {error.strerror or error}", file=sys.stderr)
        return 1

    # serve_forever() runs on this thread, so the stop request must come from another one.
    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    bound_port = server.server_address[1]
    shown = f"[{host}]" if ":" in host else host
    print(f"Marlwick Studio demo service listening on http://{shown}:{bound_port}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    print("Marlwick Studio demo service stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
