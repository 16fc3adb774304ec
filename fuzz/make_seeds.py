#!/usr/bin/env python3
"""Writes the seed corpus of the SOCKS fuzz targets: the answers real proxies give and the
faults the scripted proxy plays, in the input format of socks_session.h."""
import os
import sys

BIND, CREDENTIALS = 1, 2
CLOSE, RESET = 1 << 2, 2 << 2
NO_BUDGET = 16
TICK = 0x80


def segment(data):
    out = bytearray()
    while data:
        piece, data = data[:64], data[64:]
        out += bytes([len(piece) - 1]) + piece
    return bytes(out)


def seed(settings, *parts):
    out = bytearray([settings])
    for part in parts:
        out += bytes([TICK]) if part == TICK else segment(bytes(part))
    return bytes(out)


def socks4_reply(cd=0x5A, port=(0, 80), address=(127, 0, 0, 1), vn=0):
    return bytes([vn, cd, *port, *address])


def socks5_reply(rep=0, atyp=1, address=(127, 0, 0, 1), port=(0, 80), rsv=0, ver=5):
    return bytes([ver, rep, rsv, atyp, *address, *port])


SOCKS4 = {
    "granted": seed(0, socks4_reply()),
    "granted_port_zero": seed(0, socks4_reply(port=(0, 0), address=(0, 0, 0, 0))),
    "granted_then_data": seed(0, socks4_reply() + b"220 ready\r\n"),
    "rejected": seed(CLOSE, socks4_reply(0x5B)),
    "rejected_reset": seed(RESET, socks4_reply(0x5B)),
    "identd": seed(0, socks4_reply(0x5C)),
    "identd_mismatch": seed(0, socks4_reply(0x5D)),
    "unknown_code": seed(0, socks4_reply(0x01)),
    "wrong_version": seed(0, socks4_reply(vn=4)),
    "split": seed(0, socks4_reply()[:4], socks4_reply()[4:]),
    "short_then_close": seed(CLOSE, socks4_reply()[:3]),
    "socks5_refusal": seed(CLOSE, b"\x05\xff"),
    "silent": seed(0, TICK, TICK, TICK, TICK),
    "bind": seed(BIND, socks4_reply(port=(2, 3), address=(0, 0, 0, 0)),
                 socks4_reply(port=(4, 0xD2), address=(127, 0, 0, 5)) + b"hi"),
    "bind_one_segment": seed(BIND, socks4_reply(port=(2, 3)) + socks4_reply(port=(4, 0xD2))),
    "bind_closed": seed(BIND | CLOSE, socks4_reply(port=(2, 3))),
    "bind_port_zero": seed(BIND, socks4_reply(port=(0, 0))),
}

SOCKS5 = {
    "granted": seed(0, b"\x05\x00", socks5_reply()),
    "granted_then_data": seed(0, b"\x05\x00", socks5_reply() + b"SSH-2.0-x\r\n"),
    "ahead_of_request": seed(0, b"\x05\x00" + socks5_reply()),
    "auth_granted": seed(CREDENTIALS, b"\x05\x02", b"\x01\x00", socks5_reply()),
    "auth_rejected": seed(CREDENTIALS | CLOSE, b"\x05\x02", b"\x01\x01"),
    "auth_bad_version": seed(CREDENTIALS, b"\x05\x02", b"\x05\x00"),
    "auth_unoffered": seed(0, b"\x05\x02", b"\x01\x00", socks5_reply()),
    "no_method": seed(CLOSE, b"\x05\xff"),
    "unknown_method": seed(0, b"\x05\x01"),
    "method_bad_version": seed(0, b"\x04\x00"),
    "method_split": seed(0, b"\x05", b"\x00"),
    "refused": seed(RESET, b"\x05\x00", socks5_reply(5)),
    "unassigned": seed(0, b"\x05\x00", socks5_reply(9)),
    "reserved": seed(0, b"\x05\x00", socks5_reply(rsv=1)),
    "bad_version": seed(0, b"\x05\x00", socks5_reply(ver=4)),
    "domain_name": seed(0, b"\x05\x00", b"\x05\x00\x00\x03\x0bexample.com\x00\x50"),
    "ipv6": seed(0, b"\x05\x00", b"\x05\x00\x00\x04" + bytes(15) + b"\x01\x00\x50"),
    "nine_bytes": seed(CLOSE, b"\x05\x00", socks5_reply()[:9]),
    "reply_split": seed(0, b"\x05\x00", socks5_reply()[:4], socks5_reply()[4:]),
    "silent": seed(0, TICK, TICK, TICK, TICK),
    "silent_no_budget": seed(NO_BUDGET, TICK, TICK, TICK, TICK),
    "closed_after_method": seed(CLOSE),
    "bind": seed(BIND, b"\x05\x00", socks5_reply(address=(0, 0, 0, 0), port=(2, 3)), TICK,
                 socks5_reply(address=(127, 0, 0, 5), port=(4, 0xD2)) + b"hi"),
    "bind_one_segment": seed(BIND, b"\x05\x00",
                             socks5_reply(port=(2, 3)) + socks5_reply(port=(4, 0xD2))),
    "bind_not_supported": seed(BIND | CLOSE, b"\x05\x00", socks5_reply(7)),
    "bind_closed": seed(BIND | CLOSE, b"\x05\x00", socks5_reply(port=(2, 3))),
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, seeds in (("socks4", SOCKS4), ("socks5", SOCKS5)):
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        for seed_name, data in seeds.items():
            with open(os.path.join(folder, seed_name), "wb") as out:
                out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
