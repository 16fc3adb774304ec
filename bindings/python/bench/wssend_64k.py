"""What a late-bound wsSend of 64 KiB costs from Python, beside Python's own
socket.send of the same blocks to the same kind of reader, in the same run.

    PYTHONPATH=<build>/bindings/python python3 wssend_64k.py [MiB]

Prints one line: python_wssend_64k korvex N MiB/s peer N MiB/s ratio N.NN
"""

import socket
import sys
import threading
import time

import korvex

BLOCK = 64 * 1024


def reader(listener, total, done):
    connection, _ = listener.accept()
    with connection:
        buffer = bytearray(1 << 20)
        view = memoryview(buffer)
        got = 0
        while got < total:
            n = connection.recv_into(view)
            if n == 0:
                break
            got += n
    done.append(got)


def start_reader(total):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    done = []
    thread = threading.Thread(target=reader, args=(listener, total, done))
    thread.start()
    return listener, thread, done


class Sender:
    def __init__(self):
        self.socket = korvex.CreateObject("kxSocket")
        self.events = korvex.WithEvents(self.socket, self)
        self.opened = False

    def Opened(self, *args):
        self.opened = True


def korvex_rate(total):
    listener, thread, done = start_reader(total)
    sender = Sender()
    sender.socket.wsOpen("127.0.0.1", listener.getsockname()[1])
    for _ in range(500):
        if sender.opened:
            break
        korvex.pump(10)
    block = bytes(BLOCK)
    send = sender.socket.wsSend  # looked up once, as a script would in a loop
    sent = 0
    started = time.perf_counter()
    pending = block
    while sent < total:
        n, _ = send(pending)
        if n > 0:
            # A partial send leaves the rest for the next call.
            sent += n
            pending = block if n == len(pending) else pending[n:]
            continue
        # Would block (-1): wait until the socket is writeable again.
        for _ in range(1000):
            korvex.pump(10)
            if sender.socket.IsWriteable:
                break
    thread.join(60)
    elapsed = time.perf_counter() - started
    sender.socket.wsClose()
    sender.events.Unadvise()
    listener.close()
    assert done and done[0] >= total
    return total / elapsed / (1 << 20)


def peer_rate(total):
    listener, thread, done = start_reader(total)
    with socket.create_connection(listener.getsockname()) as connection:
        block = bytes(BLOCK)
        sent = 0
        started = time.perf_counter()
        while sent < total:
            connection.sendall(block)
            sent += BLOCK
        thread.join(60)
        elapsed = time.perf_counter() - started
    listener.close()
    assert done and done[0] >= total
    return total / elapsed / (1 << 20)


def main():
    total = (int(sys.argv[1]) if len(sys.argv) > 1 else 256) << 20
    korvex_mib = korvex_rate(total)
    peer_mib = peer_rate(total)
    print("python_wssend_64k korvex %.0f MiB/s peer %.0f MiB/s ratio %.2f"
          % (korvex_mib, peer_mib, korvex_mib / peer_mib))


if __name__ == "__main__":
    main()
