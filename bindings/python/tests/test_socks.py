"""A script reaches its destination through a real SOCKS5 proxy (microsocks, started
here on loopback), with the proxy settings set as properties."""

import shutil
import socket
import subprocess
import threading
import time

import pytest

import korvex
from conftest import Recorder, pump_until

USER = "korvex"
PASSWORD = "loopback-only"


def unused_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def microsocks():
    program = shutil.which("microsocks")
    assert program, "microsocks is not installed (Debian package microsocks)"
    port = unused_loopback_port()
    proxy = subprocess.Popen([program, "-i", "127.0.0.1", "-p", str(port), "-u", USER,
                              "-P", PASSWORD], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        for _ in range(1000):
            assert proxy.poll() is None, "microsocks exited at start-up"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        yield port
    finally:
        proxy.terminate()
        proxy.wait(10)


def proxied_client(proxy_port, password):
    client = korvex.CreateObject("kxSocket")
    client.UseSOCKS = True
    client.SOCKSProtocol = korvex.SOCKS_V5
    client.SOCKSHost = "127.0.0.1"
    client.SOCKSPort = proxy_port
    client.SOCKSUserName = USER
    client.SOCKSPassWord = password
    return client


def test_a_connection_through_socks5_with_a_password(echo_server, microsocks):
    client = proxied_client(microsocks, PASSWORD)
    recorder = Recorder(["StateChanged", "Opened", "DataRead", "Error"])
    events = korvex.WithEvents(client, recorder)
    assert client.wsOpen("127.0.0.1", echo_server.port) == 1
    pump_until(lambda: recorder.of("Opened") or recorder.of("Error"))
    assert recorder.of("Error") == []
    assert [state for (state,) in recorder.of("StateChanged")] == [
        korvex.Sck_Connecting, korvex.SOCKS_Connected, korvex.Sck_Connected]
    # The destination is what the client asked for, not the proxy.
    assert recorder.of("Opened")[0][:2] == ("127.0.0.1", echo_server.port)
    client.wsSend(b"through the proxy")
    pump_until(lambda: recorder.of("DataRead"))
    length, _, _, data, _ = recorder.of("DataRead")[0]
    assert data[:length] == b"THROUGH THE PROXY"
    assert echo_server.received == b"through the proxy"
    client.wsClose()
    events.Unadvise()


def test_a_wrong_password_is_refused_by_the_proxy(echo_server, microsocks):
    client = proxied_client(microsocks, "not-" + PASSWORD)
    recorder = Recorder(["Opened", "Error"])
    events = korvex.WithEvents(client, recorder)
    client.wsOpen("127.0.0.1", echo_server.port)
    pump_until(lambda: recorder.of("Error"))
    assert recorder.of("Error") == [(10388, "Authentication of username/password failed")]
    assert recorder.of("Opened") == []
    pump_until(lambda: client.State == korvex.Sck_Closed)
    assert echo_server.connections == []
    events.Unadvise()


def test_socks_remote_dns_is_reached_late_bound_and_sends_the_name():
    """The member of our own, by name and by its number, and what it does: a proxy that
    answers like a SOCKS5 server receives the destination's name, not an address."""
    client = korvex.CreateObject("kxSocket")
    assert korvex.GetIDsOfNames(client, "socksremotedns") == 0x68030100
    assert client.SOCKSRemoteDNS is False
    received = []
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(5)

        def serve():
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(5)
                received.append(connection.recv(3))
                connection.sendall(b"\x05\x00")
                request = b""
                while len(request) < 4 + 1 + len(b"named.example") + 2:
                    piece = connection.recv(64)
                    if not piece:
                        break
                    request += piece
                received.append(request)
                connection.sendall(b"\x05\x00\x00\x03\x05proxy\x00\x50")
                connection.recv(1)  # until the client closes

        server = threading.Thread(target=serve)
        server.start()
        client.UseSOCKS = True
        client.SOCKSProtocol = korvex.SOCKS_V5
        client.SOCKSHost = "127.0.0.1"
        client.SOCKSPort = listener.getsockname()[1]
        client.SOCKSRemoteDNS = True
        assert client.SOCKSRemoteDNS is True
        recorder = Recorder(["DNSLookUpStarted", "Opened", "Error"])
        events = korvex.WithEvents(client, recorder)
        assert client.wsOpen("named.example", 8080) == 1
        pump_until(lambda: recorder.of("Opened") or recorder.of("Error"))
        assert recorder.of("Error") == [] and recorder.of("DNSLookUpStarted") == []
        assert recorder.of("Opened")[0][:4] == ("named.example", 8080, "proxy", 80)
        assert client.SOCKSSeenIP == "proxy"
        client.wsClose()
        events.Unadvise()
        server.join(10)
    assert received == [b"\x05\x01\x00", b"\x05\x01\x00\x03\x0dnamed.example\x1f\x90"]
