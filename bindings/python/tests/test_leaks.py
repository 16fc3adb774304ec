"""Nothing of the library outlives a script that released it all: objects, sinks,
host objects, handler cycles, parked exceptions."""

import os
import subprocess
import sys

import korvex

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leak_scenario.py")


def test_everything_released_lets_the_library_unload():
    done = subprocess.run([sys.executable, SCENARIO], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    facts = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert facts == {
        "started before": "False",
        "raised": "True",
        "alive while used": str(korvex.S_FALSE),
        "worker finished": "True",
        "unload after": str(korvex.S_OK),
    }


def test_a_script_that_ends_with_live_objects_exits_cleanly():
    # At exit the interpreter lets go of the socket before its sink: the socket's close
    # runs a handler that raises, and that exception is still parked in the library when
    # the interpreter is gone.
    tests = os.path.dirname(os.path.abspath(__file__))
    source = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "import korvex\n"
        "from conftest import EchoServer, pump_until\n"
        "server = EchoServer()\n"
        "class Handler:\n"
        "    up = False\n"
        "    def Opened(self, *args): Handler.up = True\n"
        "    def Closed(self, *args):\n"
        "        print('Closed at exit', flush=True)\n"
        "        raise RuntimeError('raised at exit')\n"
        "socket = korvex.CreateObject('kxSocket')\n"
        "host = korvex.HostObject(Handler())\n"
        "socket.SetEventInterface(host)\n"
        "socket.wsOpen('127.0.0.1', server.port)\n"
        "pump_until(lambda: Handler.up and server.connections)\n"
        "print('leaving', flush=True)\n" % tests)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["leaving", "Closed at exit"]
