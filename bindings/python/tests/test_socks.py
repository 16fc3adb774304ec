"""A script reaches its destination through a real SOCKS5 proxy (microsocks, started
here on loopback), with the proxy settings set as properties."""

import shutil
import socket
import subprocess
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
