"""The loop calls: run, pump, quit, fileno/do_pending for an outside loop, and the
asyncio example."""

import os
import select
import subprocess
import sys
import threading
import time

import korvex
from conftest import Recorder, pump_until, run_python

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")


def test_the_asyncio_example_runs_to_completion():
    rounds = 5
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "asyncio_echo.py"), str(rounds)],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("connected from 127.0.0.1:")
    assert lines[1:-1] == ["echo %d: MESSAGE %d" % (n, n) for n in range(1, rounds + 1)]
    assert lines[-1] == "done"


def test_quit_from_a_handler_ends_run(echo_server, bounded_run):
    socket = korvex.CreateObject("kxSocket")

    class QuitsWhenOpened:
        def __init__(self):
            self.names = []

        def StateChanged(self, NewState):
            self.names.append("StateChanged")

        def Opened(self, *args):
            self.names.append("Opened")
            korvex.quit()

    handler = QuitsWhenOpened()
    events = korvex.WithEvents(socket, handler)
    socket.wsOpen("127.0.0.1", echo_server.port)
    korvex.run()
    assert socket.State == korvex.Sck_Connected
    assert handler.names == ["StateChanged", "StateChanged", "Opened"]
    socket.wsClose()
    events.Unadvise()


def test_pump_reports_a_quit_once():
    korvex.WinsockInfo  # the library runs on this thread
    assert korvex.pump(0) is True
    korvex.quit()
    assert korvex.pump(0) is False
    assert korvex.pump(0) is True


def test_a_signal_reaches_a_script_waiting_in_run():
    # In a fresh interpreter, so that a run() deaf to signals ends at the time-out of
    # the process instead of holding the test run.
    done = run_python(
        "import signal, time, korvex\n"
        "class Alarm(Exception): pass\n"
        "def expire(signum, frame): raise Alarm()\n"
        "signal.signal(signal.SIGALRM, expire)\n"
        "korvex.WinsockInfo\n"
        "started = time.monotonic()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.2)\n"
        "try:\n"
        "    korvex.run()\n"
        "except Alarm:\n"
        "    print(time.monotonic() - started)\n",
        timeout=20)
    assert done.returncode == 0, done.stderr
    # Raised by the alarm, within run()'s look at signals every 50 ms (and a loaded
    # machine's slack), not at the end of some wait.
    assert 0.15 <= float(done.stdout) < 5


def test_other_python_threads_run_while_the_loop_waits():
    korvex.WinsockInfo
    stamps = []
    stop = threading.Event()

    def count():
        counted = 0
        while not stop.is_set():
            counted += 1
            if counted % 1000 == 0:
                stamps.append(time.monotonic())

    thread = threading.Thread(target=count)
    thread.start()
    try:
        # One pump that really waits: work that was pending (the one-second tick)
        # may end a wait early, and then it is tried again.
        for _ in range(10):
            korvex.pump(0)
            started = time.monotonic()
            korvex.pump(300)
            ended = time.monotonic()
            if ended - started >= 0.1:
                break
    finally:
        stop.set()
        thread.join(10)
    assert ended - started >= 0.1
    # Holding the interpreter lock while waiting would keep the other thread from
    # running at any moment well inside the wait.
    inside = [stamp for stamp in stamps if started + 0.02 < stamp < ended - 0.02]
    assert inside


def test_do_pending_delivers_what_made_the_descriptor_readable(echo_server):
    socket = korvex.CreateObject("kxSocket")
    recorder = Recorder(["Opened", "DataRead"])
    events = korvex.WithEvents(socket, recorder)
    socket.wsOpen("127.0.0.1", echo_server.port)
    fd = korvex.fileno()
    assert fd >= 0
    for _ in range(250):
        if recorder.of("Opened"):
            break
        select.select([fd], [], [], 0.02)
        korvex.do_pending()
    assert recorder.of("Opened")
    socket.wsSend(b"fd")
    for _ in range(250):
        if recorder.of("DataRead"):
            break
        select.select([fd], [], [], 0.02)
        korvex.do_pending()
    assert recorder.of("DataRead")[0][0] == 2
    socket.wsClose()
    events.Unadvise()


def test_before_start_up_there_is_no_descriptor_and_run_returns_at_once():
    done = run_python(
        "import korvex\n"
        "print(korvex.fileno(), korvex.pump(0))\n"
        "korvex.run()\n"
        "korvex.WinsockInfo\n"
        "print(korvex.fileno() >= 0, korvex.pump(0))\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["-1 False", "True True"]


def test_do_events_delivers_other_sockets_events_inside_a_handler(echo_server):
    # While one socket's DataRead runs, its own next notification waits for the handler
    # to return; another socket's events come through a nested do_events().
    first = korvex.CreateObject("kxSocket")
    second = korvex.CreateObject("kxSocket")
    order = []

    class First:
        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            order.append(("first", Data[:BufferLen]))
            second.wsSend(b"two")
            for _ in range(250):
                if ("second", b"TWO") in order:
                    break
                select.select([korvex.fileno()], [], [], 0.02)
                korvex.do_events()
            order.append("first returns")

    class Second:
        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            order.append(("second", Data[:BufferLen]))

    first_events = korvex.WithEvents(first, First())
    second_events = korvex.WithEvents(second, Second())
    for socket in (first, second):
        socket.wsOpen("127.0.0.1", echo_server.port)
    # The listener's queue holds both connections, so a client can be connected before
    # the server has taken its end; an adoption still running further up the stack would
    # hold that end's reads until the handler returns.
    pump_until(lambda: first.State == second.State == korvex.Sck_Connected and
               len(echo_server.connections) == 2 and
               all(c.opened for c in echo_server.connections))
    first.wsSend(b"one")
    pump_until(lambda: "first returns" in order)
    assert order == [("first", b"ONE"), ("second", b"TWO"), "first returns"]
    for socket in (first, second):
        socket.wsClose()
    first_events.Unadvise()
    second_events.Unadvise()
