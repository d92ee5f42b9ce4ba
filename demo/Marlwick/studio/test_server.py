"""Self-check of the demo Studio service: run with `python3 -m unittest test_server` here."""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(port, **env):
    proc = subprocess.Popen(
        [sys.executable, SERVER],
        cwd=HERE,
        env={**os.environ, "MW_DEMO_PORT": str(port), **env},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # The service prints its "listening" line only once the socket is bound.
    line = proc.stdout.readline()
    if "listening" not in line:
        proc.kill()
        raise RuntimeError(f"server did not start: {line!r} {proc.stderr.read()!r}")
    return proc


class DemoStudioTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.proc = start(self.port, MW_DEMO_TOKENS="suite-token, other-token")

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def request(self, method, path, body=None, cookie=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {}
        if cookie is not None:
            headers["Cookie"] = cookie
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=body, headers=headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response, data

    def test_icon_is_a_png(self):
        response, data = self.request("GET", "/static/icon.png")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "image/png")
        self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(data[12:16], b"IHDR")

    def test_projects_require_a_valid_login_cookie(self):
        cases = [
            (None, 401),
            ("dadezaz=demo-session", 200),
            ("theme=dark; dadezaz=demo-session", 200),
            ("dadezaz=suite-token", 200),
            ("dadezaz=other-token", 200),
            ("dadezaz=nobody", 401),
            ("dadezaz=", 401),
            ("session=demo-session", 401),
        ]
        for cookie, status in cases:
            with self.subTest(cookie=cookie):
                response, data = self.request("GET", "/api/projects", cookie=cookie)
                self.assertEqual(response.status, status)
                if status == 200:
                    self.assertEqual(response.getheader("Content-Type"), "application/json")
                    projects = json.loads(data)
                    self.assertEqual([p["id"] for p in projects], ["p1", "p2", "p3"])
                    for p in projects:
                        self.assertEqual(
                            {k: type(v) for k, v in p.items()},
                            {"id": str, "name": str, "status": str, "pending": int},
                        )

    def test_login_issues_a_host_only_cookie_and_logout_revokes_it(self):
        for method, path, status in [("POST", "/api/login", 200), ("GET", "/login", 303)]:
            with self.subTest(path=path):
                response, _ = self.request(method, path)
                self.assertEqual(response.status, status)
                header = response.getheader("Set-Cookie")
                pair, *attributes = [part.strip() for part in header.split(";")]
                name, _, token = pair.partition("=")
                self.assertEqual(name, "dadezaz")
                self.assertTrue(token)
                self.assertEqual(sorted(attributes), ["HttpOnly", "Path=/", "SameSite=Strict"])
                if status == 303:
                    self.assertEqual(response.getheader("Location"), "/")

                cookie = f"dadezaz={token}"
                self.assertEqual(self.request("GET", "/api/projects", cookie=cookie)[0].status, 200)
                response, _ = self.request("POST", "/api/logout", cookie=cookie)
                self.assertIn("Max-Age=0", response.getheader("Set-Cookie"))
                self.assertEqual(self.request("GET", "/api/projects", cookie=cookie)[0].status, 401)

    def test_page_shows_session_state_and_the_window_fixtures(self):
        _, signed_out = self.request("GET", "/")
        _, signed_in = self.request("GET", "/", cookie="dadezaz=demo-session")
        signed_out, signed_in = signed_out.decode(), signed_in.decode()
        self.assertIn("<title>Marlwick Studio</title>", signed_out)
        self.assertIn('data-signed-in="false"', signed_out)
        self.assertNotIn("Harbour Bakery", signed_out)
        self.assertIn('data-signed-in="true"', signed_in)
        self.assertIn("Alder &amp; Finch", signed_in)
        for fixture in [
            '<a id="external" href="https://example.com/marlwick"',
            '<a id="popup" target="_blank" href="/"',
            'id="alert"',
            'id="confirm"',
            'id="confirm-result"',
            'id="alert-done"',
        ]:
            self.assertIn(fixture, signed_in)

    def test_control_endpoints_change_projects(self):
        response, data = self.request(
            "POST", "/_test/status", {"id": "p2", "status": "done", "pending": 0}
        )
        self.assertEqual(response.status, 200)
        self.assertEqual(json.loads(data)["status"], "done")
        _, data = self.request("GET", "/api/projects", cookie="dadezaz=demo-session")
        self.assertEqual(json.loads(data)[1], {"id": "p2", "name": "Alder & Finch", "status": "done", "pending": 0})

        for body, status in [({"id": "p9", "status": "done"}, 404), ({"status": "done"}, 400), ([1], 400)]:
            with self.subTest(body=body):
                self.assertEqual(self.request("POST", "/_test/status", body)[0].status, status)

        # The list is served exactly as given, even when it is not a list of projects.
        for replacement in [[{"id": "q", "name": "Quay", "status": "waiting", "pending": 5}], {"not": "a list"}]:
            with self.subTest(replacement=replacement):
                self.assertEqual(self.request("POST", "/_test/projects", replacement)[0].status, 200)
                _, data = self.request("GET", "/api/projects", cookie="dadezaz=demo-session")
                self.assertEqual(json.loads(data), replacement)
                self.assertEqual(self.request("GET", "/", cookie="dadezaz=demo-session")[0].status, 200)

    def test_request_log_records_studio_requests_and_resets(self):
        self.request("GET", "/static/icon.png")
        self.request("GET", "/api/projects?x=1", cookie="a=1; dadezaz=demo-session")
        self.request("POST", "/_test/status", {"id": "p1", "pending": 3})
        _, data = self.request("GET", "/_test/requests")
        self.assertEqual(
            json.loads(data),
            [
                {"method": "GET", "path": "/static/icon.png", "cookie": None},
                {"method": "GET", "path": "/api/projects?x=1", "cookie": "a=1; dadezaz=demo-session"},
            ],
        )
        self.assertEqual(self.request("POST", "/_test/reset")[0].status, 200)
        self.assertEqual(json.loads(self.request("GET", "/_test/requests")[1]), [])

    def test_sigterm_stops_cleanly_and_a_busy_port_is_refused(self):
        second = subprocess.run(
            [sys.executable, SERVER],
            cwd=HERE,
            env={**os.environ, "MW_DEMO_PORT": str(self.port)},
            capture_output=True,
            text=True,
            timeout=30,
        )
        self.assertNotEqual(second.returncode, 0)
        self.assertEqual(len(second.stderr.strip().splitlines()), 1)
        self.assertIn(str(self.port), second.stderr)

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
