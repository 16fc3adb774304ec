"""The README's echo client, run as it stands against a peer of Python's own
standard library."""

import os
import re
import socket
import socketserver
import subprocess
import sys
import threading

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")


def readme_client():
    with open(README, encoding="utf-8") as readme:
        return re.search(r"```python\n(.*?)```", readme.read(), re.S).group(1)


class EchoOnce(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(10)
        self.request.sendall(self.request.recv(4096))


def run_client(port):
    return subprocess.run([sys.executable, "-c", readme_client(), str(port)],
                          capture_output=True, text=True, timeout=60, check=False)


def test_the_readme_echo_client_gets_its_line_back():
    with socketserver.TCPServer(("127.0.0.1", 0), EchoOnce) as server:
        thread = threading.Thread(target=server.handle_request)
        thread.start()
        done = run_client(server.server_address[1])
        thread.join(10)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "hello, korvex\n"


def test_the_readme_echo_client_reports_a_refused_connection():
    # A port that was just free: nothing listens there.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    done = run_client(port)
    assert done.returncode == 1
    assert done.stderr.strip() == "error 10061: Connection refused"
