"""Run by test_leaks.py in a fresh interpreter: everything a script does with the
module, on a thread of its own, then a look at whether anything of the library is
left once that thread released it all. The main thread never starts the library, so
what DllCanUnloadNow answers afterwards is about the scenario alone.

Prints one line per fact: `<name> <value>`."""

import gc
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import korvex  # noqa: E402
from conftest import EchoServer, Recorder, pump_for, pump_until  # noqa: E402


class Failure(Exception):
    pass


def scenario(facts):
    server = EchoServer()

    # A client with events whose handler holds its own connection: a cycle through
    # the library that only the garbage collector can break.
    class Client:
        def __init__(self):
            self.socket = korvex.CreateObject("kxSocket")
            self.events = korvex.WithEvents(self.socket, self)
            self.received = b""

        def Opened(self, *args):
            self.socket.wsSend(b"leak check")

        def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
            self.received += Data[:BufferLen]

    client = Client()
    client.socket.wsOpen("127.0.0.1", server.port)
    pump_until(lambda: client.received == b"LEAK CHECK")

    # The same without keeping the connection's handle: the socket holds the handler,
    # which holds the socket.
    class Unkept(Client):
        def __init__(self):
            self.socket = korvex.CreateObject("kxSocket")
            korvex.WithEvents(self.socket, self)
            self.received = b""

    unkept = Unkept()
    unkept.socket.wsOpen("127.0.0.1", server.port)
    gc.collect()
    pump_until(lambda: unkept.received == b"LEAK CHECK")

    # A sink given as the socket's event interface, and a notification target.
    external = Recorder(["Opened"])
    host = korvex.HostObject(external)
    second = korvex.CreateObject("kxSocket")
    second.SetEventInterface(host)
    second.wsOpen("127.0.0.1", server.port)
    pump_until(lambda: external.events)

    class Target:
        notes = 0

        def DNSNotify(self, *args):
            Target.notes += 1

    target = korvex.HostObject(Target())
    resolver = korvex.CreateObject("kxDNS")
    resolver.DNS("localhost", target)
    pump_until(lambda: Target.notes == 1)

    # A handler that raises, its exception taken out of the loop.
    class Raises:
        def DataRead(self, *args):
            raise Failure()

    raising = korvex.WithEvents(client.socket, Raises())
    client.socket.wsSend(b"x")
    try:
        pump_for(250)
        facts["raised"] = False
    except Failure:
        facts["raised"] = True

    # Anything alive keeps the library from unloading.
    info = korvex.WinsockInfo
    facts["alive while used"] = korvex.DllCanUnloadNow()

    client.socket.wsClose()
    unkept.socket.wsClose()
    second.wsClose()
    server.close()
    pump_for(3)
    del client, unkept, external, host, second, target, resolver, raising, info, server
    gc.collect()


def main():
    facts = {}
    facts["started before"] = korvex.fileno() != -1
    worker = threading.Thread(target=scenario, args=(facts,))
    worker.start()
    worker.join(60)
    facts["worker finished"] = not worker.is_alive()
    gc.collect()
    facts["unload after"] = korvex.DllCanUnloadNow()
    for name, value in facts.items():
        print("%s: %s" % (name, value))


if __name__ == "__main__":
    main()
