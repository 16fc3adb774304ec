"""Proxies: making objects, reading and setting properties, calling methods and the
dispatch layer's refusals, all through GetIDsOfNames and Invoke."""

import threading

import pytest

import korvex
from conftest import Recorder, pump_until


@pytest.mark.parametrize("name", ["kxSocket", "KorvexLib.kxSocket", "KXSOCKET",
                                  "korvexlib.KxSocket"])
def test_create_object_by_name_in_any_case(name):
    socket = korvex.CreateObject(name)
    assert repr(socket).startswith("<korvex.kxSocket object")


def test_create_object_by_guid_text():
    for name in ("kxSocket", "kxDNS", "kxWinsockInfo"):
        made = korvex.CreateObject(korvex.CLSID[name])
        assert repr(made).startswith("<korvex.%s object" % name)


@pytest.mark.parametrize("name, code", [
    ("kxSubclass", korvex.CLASS_E_CLASSNOTAVAILABLE),
    ("KorvexLib.NoSuchClass", korvex.CO_E_CLASSSTRING),
    ("{00000000-0000-0000-0000-000000000001}", korvex.REGDB_E_CLASSNOTREG),
])
def test_create_object_refusals_carry_the_code(name, code):
    with pytest.raises(korvex.DispatchError) as raised:
        korvex.CreateObject(name)
    assert raised.value.code == code


def test_new_socket_reads_its_initial_properties_with_python_types():
    socket = korvex.CreateObject("kxSocket")
    values = {name: getattr(socket, name) for name in (
        "State", "StateDescription", "SocketHandle", "Protocol", "UseEvents",
        "SOCKSTimeout", "DNSTimeout", "RemotePeer")}
    assert values == {"State": korvex.Sck_Closed, "StateDescription": "Closed",
                      "SocketHandle": -1, "Protocol": korvex.sck_TCP, "UseEvents": True,
                      "SOCKSTimeout": 50, "DNSTimeout": 50, "RemotePeer": ""}
    assert type(values["UseEvents"]) is bool and type(values["State"]) is int


def test_names_are_found_in_any_case_and_on_every_interface():
    socket = korvex.CreateObject("kxSocket")
    assert socket.wsopen.dispid == socket.wsOpen.dispid == korvex.GetIDsOfNames(socket, "WSOPEN")
    socket.remoteport = 77
    assert socket.RemotePort == 77
    # The sink interface's member, answered by the socket as well.
    assert socket.thiskxSocket.dispid == korvex.GetIDsOfNames(socket, "thiskxSocket")
    assert {"wsOpen", "State", "thiskxSocket"} <= set(dir(socket))


@pytest.mark.parametrize("name, value, expected", [
    ("RemotePort", "8080", 8080),   # text to number
    ("RemotePort", 443.0, 443),     # a whole double to a Long
    ("UseEvents", 0, False),        # numbers to booleans
    ("UseEvents", 5, True),
    ("RemotePeer", 12, "12"),       # a number to text
])
def test_property_let_coerces_like_automation(name, value, expected):
    socket = korvex.CreateObject("kxSocket")
    setattr(socket, name, value)
    assert getattr(socket, name) == expected


def test_text_round_trips_through_utf16_with_astral_and_lone_surrogates():
    socket = korvex.CreateObject("kxSocket")
    text = "h\u00f6st-\U0001F600-\udc00"
    socket.RemotePeer = text
    assert socket.RemotePeer == text


# What a late-bound caller can get wrong, each answered with its code, the argument
# it concerns, and no change.
REFUSALS = [
    ("unknown name", lambda s: s.NoSuchMember, korvex.DISP_E_UNKNOWNNAME, -1),
    ("unknown name on let", lambda s: setattr(s, "NoSuchMember", 1),
     korvex.DISP_E_UNKNOWNNAME, -1),
    ("unknown DISPID", lambda s: korvex.Invoke(s, 0x12345, korvex.DISPATCH_METHOD),
     korvex.DISP_E_MEMBERNOTFOUND, -1),
    ("get on a method", lambda s: korvex.Invoke(s, s.wsClose.dispid, korvex.DISPATCH_PROPERTYGET),
     korvex.DISP_E_MEMBERNOTFOUND, -1),
    ("let on a read-only property", lambda s: setattr(s, "State", 7),
     korvex.DISP_E_MEMBERNOTFOUND, -1),
    ("too many arguments", lambda s: s.wsClose(1), korvex.DISP_E_BADPARAMCOUNT, -1),
    ("required argument missing", lambda s: s.wsAccept(), korvex.DISP_E_PARAMNOTOPTIONAL, 0),
    ("required argument given as Missing", lambda s: s.wsAccept(korvex.Missing),
     korvex.DISP_E_PARAMNOTOPTIONAL, 0),
    ("text that is no number", lambda s: s.wsOpen("127.0.0.1", "eighty"),
     korvex.DISP_E_TYPEMISMATCH, 1),
    ("number too wide for a Long", lambda s: s.wsOpen("127.0.0.1", 2 ** 40),
     korvex.DISP_E_OVERFLOW, 1),
    ("let too wide for a Long", lambda s: setattr(s, "RemotePort", -2 ** 35),
     korvex.DISP_E_OVERFLOW, 0),
    ("object where a text goes", lambda s: s.wsOpen(korvex.CreateObject("kxDNS"), 1),
     korvex.DISP_E_TYPEMISMATCH, 0),
    ("wrong object for an interface", lambda s: s.SetEventInterface(korvex.CreateObject("kxDNS")),
     korvex.DISP_E_TYPEMISMATCH, 0),
    ("unknown named argument", lambda s: s.wsOpen(RemotePeerAddress="127.0.0.1", Port=1),
     korvex.DISP_E_PARAMNOTFOUND, 1),
]


@pytest.mark.parametrize("what, call, code, argument", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refused_calls_carry_code_and_argument_and_change_nothing(what, call, code, argument):
    socket = korvex.CreateObject("kxSocket")
    recorder = Recorder()
    events = korvex.WithEvents(socket, recorder)
    socket.RemotePort = 21
    with pytest.raises(korvex.DispatchError) as raised:
        call(socket)
    assert (raised.value.code, raised.value.argument) == (code, argument), str(raised.value)
    assert socket.State == korvex.Sck_Closed and socket.SocketHandle == -1
    assert socket.RemotePort == 21
    assert recorder.events == []
    events.Unadvise()


def test_unknown_name_is_an_attribute_error_for_python():
    socket = korvex.CreateObject("kxSocket")
    assert not hasattr(socket, "NoSuchMember")
    assert hasattr(socket, "wsSend")
    assert issubclass(korvex.UnknownNameError, korvex.DispatchError)


def test_named_and_positional_arguments_reach_the_same_parameters(echo_server):
    client = korvex.CreateObject("kxSocket")
    recorder = Recorder(["Opened"])
    events = korvex.WithEvents(client, recorder)
    assert client.wsOpen(RemotePeerPort=echo_server.port, remotepeeraddress="127.0.0.1") == 1
    pump_until(lambda: recorder.of("Opened"))
    assert recorder.of("Opened")[0][:2] == ("127.0.0.1", echo_server.port)
    client.wsClose()
    events.Unadvise()


class Buffered:
    """A client that keeps what it receives in the socket's receive buffer."""

    def __init__(self, port):
        self.socket = korvex.CreateObject("kxSocket")
        self.socket.UseBuffer = True
        self.events = korvex.WithEvents(self.socket, self)
        self.reads = 0
        self.opened = False
        assert self.socket.wsOpen("127.0.0.1", port) == 1

    def Opened(self, *args):
        self.opened = True

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        assert Buffered == korvex.DataBufferStream
        self.reads += BufferLen


def test_wsget_writes_back_through_its_reference_argument(echo_server):
    client = Buffered(echo_server.port)
    pump_until(lambda: client.opened)
    result, sent = client.socket.wsSend("abcdef")
    assert (result, sent) == (6, "abcdef")
    pump_until(lambda: client.reads == 6)
    assert client.socket.BufferExists() == 6

    # By reference, optional by-reference arguments given come back too.
    ok, data, peek = client.socket.wsGet(b"", 2, True)
    assert (ok, data, peek) == (True, b"AB", True)
    assert client.socket.BufferExists() == 6
    # Named, into text (Empty asks for text).
    ok, text = client.socket.wsGet(this=None, WantDataLen=3)
    assert (ok, text) == (True, "ABC")
    ok, rest = client.socket.wsGet(b"")
    assert (ok, rest) == (True, b"DEF")
    assert client.socket.BufferExists() == 0
    # Nothing left: False, and the variable keeps what it had.
    assert client.socket.wsGet(b"kept") == (False, b"kept")
    client.socket.wsClose()
    client.events.Unadvise()


def test_wsget_refuses_a_variable_it_cannot_fill_and_keeps_the_data(echo_server):
    client = Buffered(echo_server.port)
    pump_until(lambda: client.opened)
    client.socket.wsSend(b"xyz")
    pump_until(lambda: client.reads == 3)
    assert client.socket.wsGet(12) == (False, 12)
    assert client.socket.BufferExists() == 3
    assert client.socket.wsGet(b"") == (True, b"XYZ")
    client.socket.wsClose()
    client.events.Unadvise()


@pytest.mark.parametrize("value, wire", [
    (b"\x00\x01\xff", b"\x00\x01\xff"),     # bytes: a byte array
    (bytearray(b"ba"), b"ba"),             # any buffer: a byte array
    ("abc", b"abc"),                       # text: its ANSI bytes
    (1, b"\x01\x00\x00\x00"),              # an int: a Long
])
def test_python_values_reach_the_wire_as_their_variant_types(echo_server, value, wire):
    client = korvex.CreateObject("kxSocket")
    recorder = Recorder(["Opened", "DataRead"])
    events = korvex.WithEvents(client, recorder)
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: recorder.of("Opened"))
    result = client.wsSend(value)
    assert result[0] == len(wire)
    pump_until(lambda: len(echo_server.received) == len(wire))
    assert echo_server.received == wire
    client.wsClose()
    events.Unadvise()


@pytest.mark.parametrize("value", [True, 1.5, None])
def test_python_values_the_socket_cannot_send_are_refused_by_the_socket(echo_server, value):
    client = korvex.CreateObject("kxSocket")
    recorder = Recorder(["Opened", "Error"])
    events = korvex.WithEvents(client, recorder)
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: recorder.of("Opened"))
    # A boolean, a double and Empty are no data type the socket sends: a result of 0
    # and its own error, not a dispatch error.
    assert client.wsSend(value, IgnoreError=False)[0] == 0
    assert recorder.of("Error") == [(10354, "Can not use data type")]
    client.wsClose()
    events.Unadvise()


def test_winsock_info_is_the_threads_predeclared_object():
    info = korvex.WinsockInfo
    assert info == korvex.WinsockInfo
    made = korvex.CreateObject("kxWinsockInfo")
    for name in ("VersionMajor", "VersionMinor", "MaximumUDPData", "WinsockDescription",
                 "MessageHandle"):
        assert getattr(made, name) == getattr(info, name)
    assert (info.VersionMajor, info.VersionMinor, info.MaximumUDPData) == (2, 2, 65507)
    assert info.WinsockStarted is True
    assert isinstance(info.GetLocalMachineName(), str)


def test_an_object_used_from_another_thread_answers_wrong_thread():
    socket = korvex.CreateObject("kxSocket")
    socket.RemotePort = 5
    seen = []

    def other_thread():
        for attempt in (lambda: socket.RemotePort, lambda: setattr(socket, "RemotePort", 6),
                        lambda: socket.wsOpen("127.0.0.1", 1)):
            try:
                attempt()
                seen.append("called")
            except korvex.DispatchError as error:
                seen.append(error.code)

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join(10)
    assert not thread.is_alive()
    assert seen == [korvex.RPC_E_WRONG_THREAD] * 3
    assert socket.RemotePort == 5 and socket.State == korvex.Sck_Closed
