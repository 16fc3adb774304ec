"""Shared helpers for the korvex module's tests: a bounded pump, an event recorder,
and a loopback server and client written only against the module."""

import gc
import os
import signal
import subprocess
import sys
import time

import pytest

import korvex

# Every wait in these tests is bounded in rounds and in time.
PUMP_SLICE_MS = 20
PUMP_ROUNDS = 250
PUMP_SECONDS = 5.0


def pump_until(condition, rounds=PUMP_ROUNDS, seconds=PUMP_SECONDS):
    """Pumps the thread's loop until condition() holds; fails when it never does."""
    deadline = time.monotonic() + seconds
    for _ in range(rounds):
        if condition():
            return
        if time.monotonic() > deadline:
            break
        korvex.pump(PUMP_SLICE_MS)
    assert condition(), "the condition did not come true within the bounded pump"


def pump_for(rounds):
    """Lets whatever is pending run, for a few short rounds."""
    for _ in range(rounds):
        korvex.pump(PUMP_SLICE_MS)


class Recorder:
    """Records the events a handler receives, by name with their arguments; the
    names it leaves out (in `only`) are not implemented at all, so the library has
    to skip them."""

    EVENTS = ("Opened", "Closed", "Error", "AcceptConnection", "DNSLookUpStarted",
              "DNSLookUpDone", "StateChanged", "SocketChanged", "DataRead", "Binded")

    def __init__(self, only=EVENTS):
        self.events = []
        for name in only:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name):
        def record(*args):
            self.events.append((name,) + args)
        return record

    def names(self):
        return [event[0] for event in self.events]

    def of(self, name):
        return [event[1:] for event in self.events if event[0] == name]


class EchoServer:
    """A listener that adopts every connection into a fresh socket and sends back
    what it reads, upper-cased. Only the module is used."""

    def __init__(self):
        self.listener = korvex.CreateObject("kxSocket")
        self.listener_events = korvex.WithEvents(self.listener, self)
        self.port = self.listener.wsBindListen()
        assert self.port > 0
        self.connections = []
        self.received = b""

    def AcceptConnection(self, RemotePeer, RemotePort, SocketID):
        connection = EchoConnection(self)
        self.connections.append(connection)
        assert connection.socket.wsAccept(SocketID) == 1

    def close(self):
        for connection in self.connections:
            connection.socket.wsClose()
            connection.events.Unadvise()
        self.listener.wsClose()
        self.listener_events.Unadvise()
        self.connections = []


class EchoConnection:
    def __init__(self, server):
        self.server = server
        self.socket = korvex.CreateObject("kxSocket")
        self.events = korvex.WithEvents(self.socket, self)
        self.opened = []
        self.closed = []

    def Opened(self, *args):
        self.opened.append(args)

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        data = Data[:BufferLen]
        self.server.received += data
        result, sent = self.socket.wsSend(data.upper())
        assert result == len(data) and sent == data.upper()

    def Closed(self, *args):
        self.closed.append(args)


@pytest.fixture
def echo_server():
    server = EchoServer()
    yield server
    server.close()
    pump_for(3)


class LoopTimeout(Exception):
    """korvex.run() ran longer than a test allows."""


@pytest.fixture
def bounded_run():
    """Bounds korvex.run() in time: an alarm raises inside the loop (run() lets Python
    handle signals while it waits), so a test that never quits fails instead of
    hanging."""
    def expire(signum, frame):
        raise LoopTimeout("korvex.run() did not return within %s s" % PUMP_SECONDS)
    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, PUMP_SECONDS)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(autouse=True)
def collect_after_test():
    """Nothing a test made outlives it: proxies, sinks and cycles are collected."""
    yield
    gc.collect()


def run_python(source, timeout=60, env_extra=None):
    """Runs a fresh interpreter (the one running the tests) with the module on its
    path; returns the completed process."""
    env = dict(os.environ)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                          timeout=timeout, env=env, check=False)
