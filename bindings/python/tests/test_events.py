"""Events reaching Python: a client and a server written only against the module
exchange data over loopback; advised sinks, host objects and their lifetimes."""

import gc
import weakref

import pytest

import korvex
from conftest import Recorder, pump_for, pump_until


class Client:
    """Sends `message` once connected and collects what comes back."""

    def __init__(self, host, port, message, use_buffer):
        self.socket = korvex.CreateObject("kxSocket")
        self.socket.UseBuffer = use_buffer
        self.recorder = Recorder()
        self.events = korvex.WithEvents(self.socket, self)
        self.message = message
        self.received = b""
        self.kinds = set()
        assert self.socket.wsOpen(host, port) in (0, 1)

    def __getattr__(self, name):
        # Every event this class does not handle itself goes to the recorder.
        if name in Recorder.EVENTS:
            return getattr(self.recorder, name)
        raise AttributeError(name)

    def Opened(self, *args):
        self.recorder.Opened(*args)
        self.socket.wsSend(self.message)

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        self.recorder.DataRead(BufferLen, Buffered, type(Data), IsOOB)
        self.kinds.add(Buffered)
        if Buffered == korvex.DataBufferStream:
            ok, data = self.socket.wsGet(b"")
            assert ok
            self.received += data
        else:
            self.received += Data[:BufferLen]


@pytest.mark.parametrize("use_buffer, kind", [(False, korvex.DataDirectStream),
                                              (True, korvex.DataBufferStream)])
def test_client_and_server_exchange_data_with_events(echo_server, use_buffer, kind):
    message = b"hello over loopback " * 50
    client = Client("127.0.0.1", echo_server.port, message, use_buffer)
    pump_until(lambda: len(client.received) == len(message))
    assert client.received == message.upper()
    assert client.kinds == {kind}

    local_port = client.socket.LocalPort
    socket_changed = client.recorder.events[0]
    assert socket_changed[:2] == ("SocketChanged", client.socket.SocketHandle)
    assert client.recorder.events[1:4] == [
        ("StateChanged", korvex.Sck_Connecting),
        ("StateChanged", korvex.Sck_Connected),
        ("Opened", "127.0.0.1", echo_server.port, "127.0.0.1", local_port, False),
    ]
    # The data arrives as Python bytes, in any number of reads.
    reads = client.recorder.of("DataRead")
    assert reads and all(read[1:] == (kind, bytes, False) for read in reads)
    assert sum(read[0] for read in reads) == len(message)

    # The server side saw the connection adopted from its listener, then the data.
    (connection,) = echo_server.connections
    assert connection.opened == [("127.0.0.1", local_port, "127.0.0.1", echo_server.port, True)]
    assert echo_server.received == message

    # The client closes: its own events, then the server hears the remote close.
    assert client.socket.wsClose() in (0, 1)
    pump_until(lambda: connection.closed)
    assert client.recorder.names()[-3:] == ["StateChanged", "StateChanged", "Closed"]
    assert client.recorder.of("StateChanged")[-2:] == [(korvex.Sck_Closing,), (korvex.Sck_Closed,)]
    assert connection.closed[0][2:4] == (True, True)  # bRemoteClosure, bGrace
    client.events.Unadvise()


def test_udp_sockets_exchange_datagrams_with_events():
    server = korvex.CreateObject("kxSocket")
    server.Protocol = korvex.sck_UDP
    server_events = Recorder(["Opened", "DataRead", "Binded"])
    server_connection = korvex.WithEvents(server, server_events)
    port = server.wsBindListen()
    assert server.State == korvex.Sck_Listening
    assert server_events.of("Binded") == [(port, False)]

    client = korvex.CreateObject("kxSocket")
    client.Protocol = korvex.sck_UDP
    client_events = Recorder(["DataRead"])
    client_connection = korvex.WithEvents(client, client_events)
    assert client.wsOpen("127.0.0.1", port) == 1
    assert client.wsSend(b"datagram")[0] == 8
    pump_until(lambda: server_events.of("DataRead"))
    # The first sender becomes the server's peer, announced before its data.
    assert server_events.names() == ["Binded", "Opened", "DataRead"]
    opened, = server_events.of("Opened")
    assert opened[0] == "127.0.0.1" and opened[1] == client.LocalPort and opened[4] is True
    length, _, _, data, _ = server_events.of("DataRead")[0]
    assert data[:length] == b"datagram"
    assert server.wsSend(b"reply")[0] == 5
    pump_until(lambda: client_events.of("DataRead"))
    length, _, _, data, _ = client_events.of("DataRead")[0]
    assert data[:length] == b"reply"
    for socket in (client, server):
        socket.wsClose()
    server_connection.Unadvise()
    client_connection.Unadvise()


def test_client_connects_by_host_name_with_look_up_events(echo_server):
    client = Client("localhost", echo_server.port, b"named", False)
    pump_until(lambda: client.received == b"NAMED")
    names = client.recorder.names()
    assert names.index("DNSLookUpStarted") < names.index("DNSLookUpDone") < names.index("Opened")
    started, = client.recorder.of("DNSLookUpStarted")
    done, = client.recorder.of("DNSLookUpDone")
    assert started == ("localhost", True)
    assert done[1:4] == (True, "localhost", False)  # bIsHost, PassedHost, bError
    client.socket.wsClose()
    client.events.Unadvise()


class Connected:
    """A client socket connected to the echo server, for the sink tests."""

    def __init__(self, port):
        self.socket = korvex.CreateObject("kxSocket")
        self.opened = Recorder(["Opened"])
        self.opened_events = korvex.WithEvents(self.socket, self.opened)
        assert self.socket.wsOpen("127.0.0.1", port) == 1
        pump_until(lambda: self.opened.events)

    def close(self):
        self.socket.wsClose()
        self.opened_events.Unadvise()


def test_advised_sinks_get_every_event_in_advise_order(echo_server):
    log = []

    class Sink:
        def __init__(self, name):
            self.name = name

        def StateChanged(self, NewState):
            log.append((self.name, "StateChanged", NewState))

        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            log.append((self.name, "DataRead", Data[:BufferLen]))

    client = korvex.CreateObject("kxSocket")
    first = korvex.WithEvents(client, Sink("first"))
    second = korvex.WithEvents(client, Sink("second"))
    assert first.cookie != 0 and second.cookie not in (0, first.cookie)
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: client.State == korvex.Sck_Connected)
    client.wsSend(b"ab")
    pump_until(lambda: sum(len(e[2]) for e in log if e[1] == "DataRead") == 4)
    client.wsClose()
    # Each event reaches both sinks, the first advised first.
    assert [entry[0] for entry in log] == ["first", "second"] * (len(log) // 2)
    assert [entry[1:] for entry in log[::2]] == [entry[1:] for entry in log[1::2]]
    assert [entry[2] for entry in log[::2] if entry[1] == "StateChanged"] == [
        korvex.Sck_Connecting, korvex.Sck_Connected, korvex.Sck_Closing, korvex.Sck_Closed]
    first.Unadvise()
    second.Unadvise()


def test_a_sink_that_unadvises_itself_inside_an_event_gets_no_more(echo_server):
    connected = Connected(echo_server.port)
    stays = Recorder(["DataRead", "StateChanged"])

    class Leaves:
        def __init__(self):
            self.calls = 0

        def DataRead(self, *args):
            self.calls += 1
            self.events.Unadvise()

        def StateChanged(self, *args):
            self.calls += 1

    leaves = Leaves()
    leaves.events = korvex.WithEvents(connected.socket, leaves)
    stays_events = korvex.WithEvents(connected.socket, stays)
    connected.socket.wsSend(b"one")
    pump_until(lambda: len(stays.of("DataRead")) == 1)
    connected.socket.wsSend(b"two")
    pump_until(lambda: len(stays.of("DataRead")) == 2)
    connected.close()
    assert leaves.calls == 1
    assert stays.names() == ["DataRead", "DataRead", "StateChanged", "StateChanged"]
    # Unadvising again is harmless.
    leaves.events.Unadvise()
    stays_events.Unadvise()


def test_a_sink_gets_only_the_events_it_implements(echo_server):
    connected = Connected(echo_server.port)
    only_data = Recorder(["DataRead"])
    events = korvex.WithEvents(connected.socket, only_data)
    connected.socket.wsSend(b"partial")
    pump_until(lambda: only_data.events)
    connected.close()
    pump_for(2)
    assert only_data.names() == ["DataRead"]
    events.Unadvise()


def test_handler_methods_are_found_in_any_case_the_exact_name_first(echo_server):
    connected = Connected(echo_server.port)
    calls = []

    class Handler:
        def dataread(self, *args):
            calls.append("dataread")

        def statechanged(self, *args):
            calls.append("statechanged")

        def StateChanged(self, *args):
            calls.append("StateChanged")

    events = korvex.WithEvents(connected.socket, Handler())
    connected.socket.wsSend(b"any case")
    pump_until(lambda: calls)
    connected.close()
    assert calls == ["dataread", "StateChanged", "StateChanged"]
    events.Unadvise()


def test_with_use_events_false_advised_sinks_get_nothing(echo_server):
    client = korvex.CreateObject("kxSocket")
    recorder = Recorder()
    events = korvex.WithEvents(client, recorder)
    client.UseEvents = False
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: client.State == korvex.Sck_Connected)
    client.wsSend(b"quiet")
    pump_until(lambda: echo_server.received == b"quiet")
    pump_for(3)
    client.wsClose()
    assert recorder.events == []
    events.Unadvise()


def test_an_external_event_interface_takes_the_events_from_advised_sinks(echo_server):
    client = korvex.CreateObject("kxSocket")
    advised = Recorder()
    advised_events = korvex.WithEvents(client, advised)

    class External(Recorder):
        def thiskxSocket(self, ido):
            self.events.append(("thiskxSocket", ido))

    external = External(["StateChanged", "Opened"])
    host = korvex.HostObject(external)
    result, written = client.SetEventInterface(host)
    assert result is None and written is external
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: external.of("Opened"))
    client.wsClose()
    assert advised.events == []
    # Before every event the sink is told which socket it is about, as a proxy.
    names = external.names()
    assert [name for name in names if name != "thiskxSocket"][:3] == [
        "StateChanged", "StateChanged", "Opened"]
    assert all(names[i - 1] == "thiskxSocket" for i, name in enumerate(names)
               if name != "thiskxSocket")
    assert all(event[1] == client for event in external.events if event[0] == "thiskxSocket")
    advised_events.Unadvise()


def test_a_host_object_dropped_while_it_is_the_event_interface_gets_nothing(echo_server):
    # The socket keeps no reference to its event interface: once the host object is
    # gone, the events go nowhere and nothing reaches the freed object.
    client = korvex.CreateObject("kxSocket")
    external = Recorder(["StateChanged", "Opened", "DataRead"])
    host = korvex.HostObject(external)
    client.SetEventInterface(host)
    gone = weakref.ref(external)
    del host, external
    gc.collect()
    assert gone() is None
    assert client.wsOpen("127.0.0.1", echo_server.port) == 1
    pump_until(lambda: client.State == korvex.Sck_Connected)
    client.wsSend(b"nobody listens")
    pump_until(lambda: echo_server.received == b"nobody listens")
    pump_for(3)
    client.wsClose()
    assert client.State == korvex.Sck_Closed


def test_a_connection_whose_handle_is_dropped_still_gets_every_event(echo_server):
    # The handler is held by the connection alone, and the collector runs in between:
    # it must not take the handler for garbage while the socket lives.
    connected = Connected(echo_server.port)
    received = []

    class Handler:
        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            received.append(Data[:BufferLen])

    korvex.WithEvents(connected.socket, Handler())
    gc.collect()
    for number, data in enumerate([b"1", b"2", b"3"], 1):
        connected.socket.wsSend(data)
        pump_until(lambda: len(received) == number)
        gc.collect()
    assert received == [b"1", b"2", b"3"]
    connected.close()


def test_unadvise_on_any_handle_ends_the_connection_and_lets_the_handler_go(echo_server):
    connected = Connected(echo_server.port)
    recorder = Recorder(["DataRead"])
    gone = weakref.ref(recorder)
    events = korvex.WithEvents(connected.socket, recorder)
    connected.socket.wsSend(b"1")
    pump_until(lambda: recorder.events)
    events.Unadvise()
    del recorder
    gc.collect()  # a Recorder refers to itself
    assert gone() is None
    connected.socket.wsSend(b"2")
    pump_until(lambda: echo_server.received == b"12")
    pump_for(3)
    assert events.cookie == 0
    events.Unadvise()  # harmless once ended
    connected.close()


def test_the_connection_ends_with_its_object():
    class Handler:
        def StateChanged(self, NewState):
            pass

    socket = korvex.CreateObject("kxSocket")
    handler = Handler()
    events = korvex.WithEvents(socket, handler)
    gone = weakref.ref(handler)
    del handler
    assert gone() is not None  # the connection holds it
    # The handle holds the object's proxy; once both go, the object ends, and with it
    # the connection and its hold on the handler, without waiting for the collector.
    del socket, events
    assert gone() is None


@pytest.mark.parametrize("keeps_handle", [True, False])
def test_a_handler_holding_its_own_socket_is_collected(keeps_handle):
    class Handler:
        def __init__(self):
            self.socket = korvex.CreateObject("kxSocket")
            events = korvex.WithEvents(self.socket, self)
            if keeps_handle:
                self.events = events

        def StateChanged(self, NewState):
            pass

    handler = Handler()
    gone = weakref.ref(handler)
    del handler
    gc.collect()
    assert gone() is None


def test_a_handler_cycle_is_kept_while_something_else_holds_the_object(echo_server):
    # A bound method holds the socket outside Python's sight: the cycle of handler and
    # proxy is then no garbage, since the socket and its connection live on.
    received = []

    class Handler:
        def __init__(self):
            self.socket = korvex.CreateObject("kxSocket")
            korvex.WithEvents(self.socket, self)

        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            received.append(Data[:BufferLen])

    handler = Handler()
    assert handler.socket.wsOpen("127.0.0.1", echo_server.port) == 1
    pump_until(lambda: handler.socket.State == korvex.Sck_Connected)
    send, close = handler.socket.wsSend, handler.socket.wsClose
    kept = weakref.ref(handler)
    del handler
    gc.collect()
    assert kept() is not None
    send(b"still heard")
    pump_until(lambda: received == [b"STILL HEARD"])
    close()


def test_an_object_has_one_proxy_at_a_time(echo_server):
    # The proxy an event argument brings is the script's own: one proxy per object is
    # what lets the collector see the object's connections exactly once.
    client = korvex.CreateObject("kxSocket")
    seen = []

    class External:
        def thiskxSocket(self, ido):
            seen.append(ido)

    host = korvex.HostObject(External())
    client.SetEventInterface(host)
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: client.State == korvex.Sck_Connected)
    client.wsClose()
    assert seen and all(proxy is client for proxy in seen)


def test_a_handler_that_drops_its_socket_inside_closed_is_safe(echo_server):
    class Dropper:
        def __init__(self):
            self.socket = korvex.CreateObject("kxSocket")
            self.events = korvex.WithEvents(self.socket, self)
            self.closed = False

        def Opened(self, *args):
            self.socket.wsSend(b"bye")

        def Closed(self, *args):
            self.closed = True
            # The last Python reference to the socket and the connection goes here,
            # inside the socket's own event.
            self.socket = None
            self.events = None

    dropper = Dropper()
    dropper.socket.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: echo_server.received == b"bye")
    (connection,) = echo_server.connections
    connection.socket.wsClose()
    pump_until(lambda: dropper.closed)
    gc.collect()
    assert dropper.socket is None


def test_a_python_object_is_a_notification_target_for_look_ups():
    class Target:
        def __init__(self):
            self.notes = []

        def DNSNotify(self, TaskHandle, HostPassed, HostIP, HostName, HostAlias, AbortedTask,
                      Error, ErrorCode, ErrorCodeMessage, TimeTaken, hTag):
            self.notes.append((HostPassed, HostIP, AbortedTask, Error, ErrorCode, hTag))

    target = Target()
    host = korvex.HostObject(target)
    resolver = korvex.CreateObject("kxDNS")
    result, name, interface, tag = resolver.DNS("localhost", host, hTag=42)
    assert (result, name, interface, tag) == (None, "localhost", target, 42)
    pump_until(lambda: target.notes)
    assert target.notes == [("localhost", "127.0.0.1", False, False, 0, 42)]
    assert host.target is target


def test_with_events_on_an_object_without_events_is_refused():
    with pytest.raises(korvex.DispatchError) as raised:
        korvex.WithEvents(korvex.CreateObject("kxDNS"), Recorder())
    assert raised.value.code == korvex.E_NOINTERFACE


def test_a_plain_python_object_is_not_passed_without_a_host_object():
    socket = korvex.CreateObject("kxSocket")
    with pytest.raises(TypeError, match="HostObject"):
        socket.SetEventInterface(Recorder())
