"""An echo server and a client on asyncio's event loop.

korvex does its work whenever its descriptor is readable: asyncio watches
korvex.fileno() with add_reader and calls korvex.do_pending(). The library's events
resolve asyncio futures, so the client's exchange reads as plain async code.

    python3 asyncio_echo.py [ROUNDS]
"""

import asyncio
import sys

import korvex


class EchoServer:
    """Listens on a loopback port chosen by the system and sends back, upper-cased,
    whatever a connection sends."""

    def __init__(self):
        self.listener = korvex.CreateObject("kxSocket")
        self.events = korvex.WithEvents(self.listener, self)
        self.connections = []
        self.port = self.listener.wsBindListen()

    def AcceptConnection(self, RemotePeer, RemotePort, SocketID):
        connection = EchoConnection()
        self.connections.append(connection)
        connection.socket.wsAccept(SocketID)

    def close(self):
        for connection in self.connections:
            connection.close()
        self.listener.wsClose()
        self.events.Unadvise()


class EchoConnection:
    def __init__(self):
        self.socket = korvex.CreateObject("kxSocket")
        self.events = korvex.WithEvents(self.socket, self)

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        self.socket.wsSend(Data[:BufferLen].upper())

    def close(self):
        self.socket.wsClose()
        self.events.Unadvise()


class EchoClient:
    """Each request() sends a message and resolves when its whole echo is back."""

    def __init__(self, loop):
        self.loop = loop
        self.socket = korvex.CreateObject("kxSocket")
        self.events = korvex.WithEvents(self.socket, self)
        self.opened = loop.create_future()
        self.reply = None
        self.expected = 0
        self.received = b""

    def Opened(self, RemotePeer, RemotePort, LocalPeer, LocalPort, bFromListen):
        self.opened.set_result((LocalPeer, LocalPort))

    def Error(self, ErrorCode, ErrorString):
        failed = ConnectionError(ErrorCode, ErrorString)
        for future in (self.opened, self.reply):
            if future is not None and not future.done():
                future.set_exception(failed)

    def DataRead(self, BufferLen, Buffered, DataPtr, Data, IsOOB):
        self.received += Data[:BufferLen]
        if self.reply is not None and len(self.received) >= self.expected:
            self.reply.set_result(self.received)

    def connect(self, port):
        self.socket.wsOpen("127.0.0.1", port)
        return self.opened

    def request(self, message):
        self.reply = self.loop.create_future()
        self.expected = len(message)
        self.received = b""
        self.socket.wsSend(message)
        return self.reply

    def close(self):
        self.socket.wsClose()
        self.events.Unadvise()


async def main(rounds):
    loop = asyncio.get_running_loop()
    # The first library object starts the library on this thread; from then on its
    # descriptor exists.
    server = EchoServer()
    client = EchoClient(loop)
    failure = loop.create_future()

    def korvex_ready():
        try:
            korvex.do_pending()
        except BaseException as error:  # a handler raised: end main() with it
            if not failure.done():
                failure.set_exception(error)

    fd = korvex.fileno()
    loop.add_reader(fd, korvex_ready)

    async def settle(future, seconds=5):
        done, _ = await asyncio.wait({future, failure}, timeout=seconds,
                                     return_when=asyncio.FIRST_COMPLETED)
        if failure in done:
            failure.result()
        if future not in done:
            raise TimeoutError("no answer within %s s" % seconds)
        return future.result()

    try:
        local = await settle(client.connect(server.port))
        print("connected from %s:%d to port %d" % (local[0], local[1], server.port))
        for number in range(1, rounds + 1):
            message = b"message %d" % number
            echo = await settle(client.request(message))
            print("echo %d: %s" % (number, echo.decode()))
    finally:
        client.close()
        server.close()
        loop.remove_reader(fd)
    print("done")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3))
