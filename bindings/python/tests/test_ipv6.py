"""IPv6 through the module: PreferIPv6 and DualStack are members of the one table (by
name and by number), and a dual-stack UDP listener takes an IPv6 sender as its peer."""

import socket

import pytest

import korvex
from conftest import Recorder, pump_until


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("name,dispid", [("PreferIPv6", 0x68030101), ("DualStack", 0x68030102)])
def test_new_members_are_found_by_name_and_number_and_default_to_false(name, dispid):
    client = korvex.CreateObject("kxSocket")
    assert korvex.GetIDsOfNames(client, name.lower()) == dispid
    assert getattr(client, name) is False
    setattr(client, name, True)
    assert getattr(client, name) is True


@pytest.mark.skipif(not has_ipv6_loopback(), reason="this machine's loopback has no ::1")
def test_dual_stack_udp_listener_answers_an_ipv6_sender():
    server = korvex.CreateObject("kxSocket")
    server.Protocol = korvex.sck_UDP
    server.DualStack = True
    events = Recorder(["Opened", "DataRead"])
    connection = korvex.WithEvents(server, events)
    port = server.wsBindListen()
    assert port > 0
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as sender:
        sender.bind(("::1", 0))
        sender.settimeout(5)
        sender.sendto(b"over six", ("::1", port))
        pump_until(lambda: events.of("DataRead"))
        opened, = events.of("Opened")
        assert opened[0] == "::1" and opened[1] == sender.getsockname()[1]
        assert server.RemoteIP == "::1"
        assert server.wsSend(b"back")[0] == 4
        assert sender.recv(16) == b"back"
    server.wsClose()
    connection.Unadvise()
