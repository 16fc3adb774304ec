"""A handler that raises: the library finishes its own steps, and the very exception
comes out of the call the script is in (the loop call, or the method it called)."""

import select

import pytest

import korvex
from conftest import Recorder, pump_until


class HandlerFailure(Exception):
    pass


class Client:
    """Connects with UseBuffer on, so that what the library did with the data before
    a raising DataRead can be read back."""

    def __init__(self, port, fail_in):
        self.socket = korvex.CreateObject("kxSocket")
        self.socket.UseBuffer = True
        self.events = korvex.WithEvents(self.socket, self)
        self.fail_in = fail_in
        self.raised = []
        self.reads = []
        self.opened = False
        self.closed = 0
        self.quit_on_read = False
        assert self.socket.wsOpen("127.0.0.1", port) == 1

    def fail(self, where):
        if self.fail_in == where:
            self.fail_in = None  # once
            error = HandlerFailure(where)
            self.raised.append(error)
            raise error

    def Opened(self, *args):
        self.opened = True
        self.fail("Opened")

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        self.reads.append(BufferLen)
        self.fail("DataRead")
        if self.quit_on_read:
            korvex.quit()

    def Closed(self, *args):
        self.closed += 1
        self.fail("Closed")


def drive_with_run():
    korvex.run()


def drive_with_pump():
    for _ in range(250):
        korvex.pump(20)


def drive_with_do_pending():
    # As an outside loop would: wait on the descriptor, then do the work.
    fd = korvex.fileno()
    for _ in range(250):
        select.select([fd], [], [], 0.02)
        korvex.do_pending()


@pytest.mark.parametrize("drive", [drive_with_run, drive_with_pump, drive_with_do_pending])
def test_a_raising_data_read_comes_out_of_the_loop_call_after_the_library_stored_the_data(
        echo_server, bounded_run, drive):
    client = Client(echo_server.port, fail_in="DataRead")
    pump_until(lambda: client.opened)
    client.socket.wsSend(b"ping")
    with pytest.raises(HandlerFailure) as raised:
        drive()
    assert raised.value is client.raised[0]
    # The bytes were buffered before the event, and stay buffered.
    assert client.reads == [4]
    assert client.socket.BufferExists() == 4
    assert client.socket.wsGet(b"") == (True, b"PING")
    # The connection goes on as before.
    assert client.socket.State == korvex.Sck_Connected
    client.quit_on_read = True
    client.socket.wsSend(b"again")
    korvex.run()
    assert client.reads == [4, 5]
    client.socket.wsClose()
    client.events.Unadvise()


def test_a_raising_closed_still_gets_the_close_finished(echo_server, bounded_run):
    client = Client(echo_server.port, fail_in="Closed")
    pump_until(lambda: client.opened)
    client.socket.wsSend(b"left unread")
    pump_until(lambda: client.reads)
    (connection,) = echo_server.connections
    connection.socket.wsClose()
    with pytest.raises(HandlerFailure):
        drive_with_pump()
    assert client.closed == 1
    # The close ran to its end: state, and the buffer flushed after Closed.
    assert client.socket.State == korvex.Sck_Closed
    assert client.socket.SocketHandle == -1
    assert client.socket.BufferExists() == 0
    # And the socket opens again.
    client.opened = False
    assert client.socket.wsOpen("127.0.0.1", echo_server.port) == 1
    pump_until(lambda: client.opened)
    client.socket.wsClose()
    client.events.Unadvise()


def test_a_handler_raising_inside_a_method_call_makes_that_call_raise(echo_server):
    socket = korvex.CreateObject("kxSocket")

    class RaisesOnConnecting:
        def StateChanged(self, NewState):
            if NewState == korvex.Sck_Connecting:
                raise HandlerFailure("connecting")

    events = korvex.WithEvents(socket, RaisesOnConnecting())
    opened = Recorder(["Opened"])
    opened_events = korvex.WithEvents(socket, opened)
    with pytest.raises(HandlerFailure, match="connecting"):
        socket.wsOpen("127.0.0.1", echo_server.port)
    # wsOpen did all of its steps: the connection is under way and completes.
    assert socket.State == korvex.Sck_Connecting
    pump_until(lambda: opened.events)
    assert socket.State == korvex.Sck_Connected
    socket.wsClose()
    events.Unadvise()
    opened_events.Unadvise()


def test_a_raising_sink_does_not_keep_the_event_from_the_next_sink(echo_server):
    socket = korvex.CreateObject("kxSocket")

    class Raises:
        def Opened(self, *args):
            raise HandlerFailure("first sink")

    first = korvex.WithEvents(socket, Raises())
    second = Recorder(["Opened"])
    second_events = korvex.WithEvents(socket, second)
    socket.wsOpen("127.0.0.1", echo_server.port)
    with pytest.raises(HandlerFailure, match="first sink"):
        drive_with_pump()
    assert len(second.of("Opened")) == 1
    socket.wsClose()
    first.Unadvise()
    second_events.Unadvise()


def test_a_handler_exception_raised_through_a_nested_call_keeps_its_identity(echo_server):
    # Python code in one handler calls the library, whose event runs a second handler
    # that raises: the exception crosses the library twice and is still the same.
    socket = korvex.CreateObject("kxSocket")
    failures = []

    class Nested:
        def Opened(self, *args):
            socket.wsClose()

        def Closed(self, *args):
            failures.append(HandlerFailure("inside the close"))
            raise failures[-1]

    events = korvex.WithEvents(socket, Nested())
    socket.wsOpen("127.0.0.1", echo_server.port)
    with pytest.raises(HandlerFailure) as raised:
        drive_with_pump()
    assert raised.value is failures[0]
    # The traceback shows where the handler raised.
    assert "Closed" in [entry.name for entry in raised.traceback]
    assert socket.State == korvex.Sck_Closed
    events.Unadvise()
