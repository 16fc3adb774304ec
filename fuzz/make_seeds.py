#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: for SOCKS the answers real proxies give and
the faults the scripted proxy plays, in the input format of socks_session.h; for the
others the main paths and edge cases of each, in the input format its source describes."""
import os
import sys

BIND, CREDENTIALS = 1, 2
CLOSE, RESET = 1 << 2, 2 << 2
NO_BUDGET = 16
BY_NAME = 32
IPV6 = 64
TICK = 0x80


def segment(data):
    out = bytearray()
    while data:
        piece, data = data[:64], data[64:]
        out += bytes([len(piece) - 1]) + piece
    return bytes(out)


def seed(settings, *chunks):
    out = bytearray([settings])
    for chunk in chunks:
        out += bytes([TICK]) if chunk == TICK else segment(bytes(chunk))
    return bytes(out)


def socks4_reply(cd=0x5A, port=(0, 80), address=(127, 0, 0, 1), vn=0):
    return bytes([vn, cd, *port, *address])


def socks5_reply(rep=0, atyp=1, address=(127, 0, 0, 1), port=(0, 80), rsv=0, ver=5):
    return bytes([ver, rep, rsv, atyp, *address, *port])


def socks5_name_reply(name=b"proxy.example", rep=0, port=(0, 80)):
    return bytes([5, rep, 0, 3, len(name)]) + name + bytes(port)


def socks5_ipv6_reply(address=bytes(15) + b"\x01", rep=0, port=(0x1F, 0x90)):
    return bytes([5, rep, 0, 4]) + address + bytes(port)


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
    # SOCKS4a: the destination goes by name; the replies are the same.
    "by_name_granted": seed(BY_NAME, socks4_reply(port=(0, 0), address=(0, 0, 0, 0))),
    "by_name_rejected": seed(BY_NAME | CLOSE, socks4_reply(0x5B)),
    "by_name_bind": seed(BY_NAME | BIND, socks4_reply(port=(2, 3)),
                         socks4_reply(port=(4, 0xD2))),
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
    # The destination by name: replies may name their address or give it as IPv6.
    "by_name_granted": seed(BY_NAME, b"\x05\x00", socks5_reply()),
    "by_name_name_reply": seed(BY_NAME, b"\x05\x00", socks5_name_reply() + b"220 ready\r\n"),
    "by_name_ipv6_reply": seed(BY_NAME, b"\x05\x00", socks5_ipv6_reply()),
    "by_name_long_name": seed(BY_NAME, b"\x05\x00", socks5_name_reply(b"n" * 255)),
    "by_name_split": seed(BY_NAME, b"\x05\x00", socks5_name_reply()[:3], TICK,
                          socks5_name_reply()[3:9], socks5_name_reply()[9:]),
    "by_name_ipv6_split": seed(BY_NAME, b"\x05\x00", socks5_ipv6_reply()[:10],
                               socks5_ipv6_reply()[10:]),
    "by_name_length_zero": seed(BY_NAME, b"\x05\x00", b"\x05\x00\x00\x03\x00\x00\x50"),
    "by_name_unknown_type": seed(BY_NAME, b"\x05\x00", socks5_reply(atyp=2)),
    "by_name_refused": seed(BY_NAME | RESET, b"\x05\x00", socks5_name_reply(rep=5)),
    "by_name_cut_short": seed(BY_NAME | CLOSE, b"\x05\x00", socks5_name_reply()[:9]),
    "by_name_auth": seed(BY_NAME | CREDENTIALS, b"\x05\x02", b"\x01\x00",
                         socks5_ipv6_reply()),
    "by_name_bind": seed(BY_NAME | BIND, b"\x05\x00",
                         socks5_name_reply(b"bound.example", port=(2, 3)) +
                         socks5_ipv6_reply() + b"hi"),
    # The destination as an IPv6 address (ATYP 4): dante answers in kind, microsocks and
    # ssh -D with an IPv4-typed reply of zeros.
    "ipv6_dante": seed(IPV6, b"\x05\x00", socks5_ipv6_reply() + b"220 ready\r\n"),
    "ipv6_microsocks": seed(IPV6, b"\x05\x00", socks5_reply(address=(0, 0, 0, 0), port=(0, 0))),
    "ipv6_split": seed(IPV6, b"\x05\x00", socks5_ipv6_reply()[:10], TICK,
                       socks5_ipv6_reply()[10:]),
    "ipv6_name_reply": seed(IPV6, b"\x05\x00", socks5_name_reply()),
    "ipv6_bind": seed(IPV6 | BIND, b"\x05\x00", socks5_ipv6_reply(port=(2, 3)),
                      socks5_ipv6_reply() + b"hi"),
    "ipv6_refused": seed(IPV6 | RESET, b"\x05\x00", socks5_ipv6_reply(rep=5)),
}


# The value encoding of fuzz_loopback.cc's MakeVariant.
def u16(value):
    return bytes([value & 0xFF, (value >> 8) & 0xFF])


def i32(value):
    return (value & 0xFFFFFFFF).to_bytes(4, "little")


def text(chars, most=48):
    out = bytearray([len(chars) % (most + 1)])
    for ch in chars:
        code = ord(ch)
        out += bytes([0xC0, code]) if code <= 0xFF else bytes([0xF0]) + u16(code)
    return bytes(out)


ELEMENTS = ["UI1", "I2", "I4", "BOOL", "BSTR", "VARIANT", "I1", "UI2", "UI4", "R4", "R8", "CY",
            "DATE", "ERROR", "I8", "UI8", "INT", "UINT", "DECIMAL", "DISPATCH", "UNKNOWN"]
SIZES = {"UI1": 1, "I1": 1, "I2": 2, "UI2": 2, "BOOL": 2, "I4": 4, "UI4": 4, "INT": 4, "UINT": 4,
         "R4": 4, "ERROR": 4, "I8": 8, "UI8": 8, "R8": 8, "CY": 8, "DATE": 8, "DECIMAL": 16}


def v_empty():
    return bytes([0])


def v_i2(value):
    return bytes([2]) + u16(value)


def v_i4(value):
    return bytes([3]) + i32(value)


def v_r8(value=0x3FF0000000000000):
    return bytes([5]) + i32(value) + i32(value >> 32)


def v_text(chars):
    return bytes([7]) + text(chars)


def v_bool(value):
    return bytes([9]) + u16(value)


def v_byref(inner):
    return bytes([13]) + inner


def v_array(element, lower_bound=0, count=0, payload=b"", sized=True):
    kind = bytes([15, ELEMENTS.index(element)])
    if not sized:
        return kind + bytes([0])
    if -128 <= lower_bound <= 127:
        shape = bytes([1, lower_bound & 0xFF])
    else:
        shape = bytes([9]) + i32(lower_bound)
    return kind + shape + bytes([count]) + payload


def fixed_array(element, data, lower_bound=0):
    return v_array(element, lower_bound, len(data) // SIZES[element], data)


# wsdata_fuzzer: settings (UDP, buffer), then commands.
UDP, BUFFER = 1, 2


def send(value, no_route=False):
    return bytes([0]) + value + bytes([1 if no_route else 0])


def record(data):
    return bytes([1, len(data) // 16, len(data) % 16]) + data


def get(value, want=0, peek=False, wide=False):
    want_part = bytes([1]) + i32(want) if wide else bytes([0, want])
    return bytes([2]) + value + want_part + bytes([1 if peek else 0])


def peer_sends(data):
    assert len(data) < 128
    return bytes([3, len(data)]) + data


TICK_CMD, FLUSH = bytes([4]), bytes([5])


def peer_goes(reset=False):
    return bytes([6, 1 if reset else 0])

WSDATA = {
    "tcp_numbers_and_text": bytes([0]) + send(v_i2(0x1234)) + send(v_i4(-2)) +
    send(v_text("hello")) + send(v_text("")) + send(v_text("\u4e00\ud83d\ude00x")),
    "tcp_unsendable": bytes([0]) + send(v_r8()) + send(v_bool(0xFFFF)) + send(v_empty()) +
    send(bytes([1])) + send(bytes([12])),
    "tcp_arrays": bytes([0]) + send(fixed_array("UI1", b"abc", -1)) +
    send(fixed_array("I2", u16(1) + u16(0xFFFF), 5)) + send(fixed_array("BOOL", u16(0xFFFF))) +
    send(fixed_array("I4", i32(7) + i32(-7), -(2 ** 31))) + send(fixed_array("R8", bytes(8))),
    "tcp_text_arrays": bytes([0]) + send(v_array("BSTR", 0, 3, text("ab", 16) + text("", 16) +
                                                 text("\u00e9\u4e00", 16))),
    "tcp_empty_arrays": bytes([0]) + send(v_array("UI1", sized=False)) +
    send(v_array("UI1", 0, 0)) + send(v_array("VARIANT", 0, 2, v_i2(1) + v_text("x"))),
    "tcp_references": bytes([0]) + send(v_byref(v_text("by ref"))) +
    send(v_byref(fixed_array("UI1", b"\x00\x01"))) + send(v_byref(v_byref(v_i4(1)))),
    "tcp_record": bytes([0]) + record(b"0123456789") + record(b"") +
    bytes([1, 0xFF, 3]) + record(bytes(range(40))),
    "tcp_buffer_get": bytes([BUFFER]) + peer_sends(b"hello world") +
    get(v_empty(), 5) + get(fixed_array("UI1", b"z"), 3, peek=True) + get(v_i4(0)) +
    get(v_text("old"), 100) + get(v_empty()),
    "tcp_buffer_lengths": bytes([BUFFER]) + peer_sends(bytes(range(100))) +
    get(v_empty(), 0xFFFFFFFF, wide=True) + get(v_array("UI1", sized=False), 0x7FFFFFFF, wide=True) +
    get(v_byref(v_empty()), 1) + get(v_array("I2", 0, 0), 1) + FLUSH + get(v_empty()),
    "tcp_direct_get": bytes([0]) + peer_sends(b"direct") + get(v_empty()) + TICK_CMD,
    "tcp_peer_closes": bytes([BUFFER]) + send(v_text("before")) + peer_sends(b"bye") +
    peer_goes() + send(v_text("after")) + TICK_CMD + send(v_text("later")) + get(v_empty()),
    "tcp_peer_resets": bytes([0]) + send(v_i4(1)) + peer_goes(reset=True) + TICK_CMD +
    send(fixed_array("UI1", b"into a reset")) + record(b"more"),
    "udp_send": bytes([UDP]) + send(v_text("datagram")) + send(fixed_array("UI1", b"\xff" * 20)) +
    record(b"record datagram!") + send(v_empty()),
    "udp_buffer_get": bytes([UDP | BUFFER]) + peer_sends(b"one") + peer_sends(b"") +
    peer_sends(b"two") + get(v_empty(), 4) + get(fixed_array("UI1", b"a")) + TICK_CMD,
}

# receive_fuzzer: settings (UDP, buffer, how the TCP peer ends, OOBInLine), pieces, wsGet
# lengths. Over TCP the empty-datagram command sends the byte after it as urgent data.
CLOSES, RESETS, INLINE = 1 << 2, 2 << 2, 1 << 4
OVER_IPV6 = 1 << 5
LOOP, EMPTY = 0x80, 0x40


def urgent(byte):
    return bytes([EMPTY, byte])


def pieces(*chunks):
    out = bytearray()
    for chunk in chunks:
        if chunk in (LOOP, EMPTY):
            out.append(chunk)
            continue
        if isinstance(chunk, tuple):  # ("urgent", byte)
            out += urgent(chunk[1])
            continue
        data = bytes(chunk)
        if len(data) > 64:
            assert len(data) % 16 == 0 and len(data) <= 1024
            out += bytes([0x40 | (len(data) // 16 - 1)]) + data
        else:
            out += bytes([len(data) - 1]) + data
    return bytes(out)


RECEIVE = {
    "tcp_direct_one_piece": bytes([0]) + pieces(b"hello"),
    "tcp_direct_run_together": bytes([0]) + pieces(b"a", b"bc", b"def", bytes(64), LOOP, b"g"),
    "tcp_direct_large": bytes([0]) + pieces(bytes(range(256)) * 4, LOOP, bytes(1024)),
    "tcp_direct_close": bytes([CLOSES]) + pieces(b"last words", LOOP, b"!"),
    "tcp_direct_reset": bytes([RESETS]) + pieces(b"cut short"),
    "tcp_buffer": bytes([BUFFER]) + pieces(b"buffered", LOOP, b" bytes") + bytes([1, 2, 0]),
    "tcp_buffer_close": bytes([BUFFER | CLOSES]) + pieces(bytes(range(200, 256)), bytes(160)) +
    bytes([3, 1, 0]),
    "tcp_buffer_reset": bytes([BUFFER | RESETS]) + pieces(b"x" * 48, LOOP) + bytes([5]),
    "tcp_urgent_alone": bytes([0]) + pieces(("urgent", 0x21), LOOP),
    "tcp_urgent_between": bytes([0]) + pieces(b"ab", ("urgent", 0x21), b"cd", LOOP, b"ef"),
    "tcp_urgent_in_a_row": bytes([0]) + pieces(("urgent", 0x21), ("urgent", 0x3f), b"gh",
                                               LOOP, ("urgent", 0x2a), LOOP),
    "tcp_urgent_buffer_close": bytes([BUFFER | CLOSES]) + pieces(b"x" * 20, ("urgent", 0),
                                                                 b"y" * 5) + bytes([1, 0]),
    "tcp_urgent_inline": bytes([INLINE]) + pieces(b"ab", ("urgent", 0x21), b"cd", LOOP,
                                                  ("urgent", 0x3f)),
    "udp_direct": bytes([UDP]) + pieces(b"one", b"two", EMPTY, b"three", LOOP, b"four"),
    "udp_direct_empty_first": bytes([UDP]) + pieces(EMPTY, EMPTY, b"after empty"),
    "udp_buffer": bytes([UDP | BUFFER]) + pieces(b"dgram 1", EMPTY, bytes(1024)) + bytes([2, 0]),
    # The same paths over ::1.
    "ipv6_tcp_close": bytes([OVER_IPV6 | CLOSES]) + pieces(b"last words", LOOP, b"!"),
    "ipv6_tcp_buffer_urgent": bytes([OVER_IPV6 | BUFFER]) + pieces(b"ab", ("urgent", 0x21),
                                                                   b"cd") + bytes([1, 0]),
    "ipv6_udp": bytes([OVER_IPV6 | UDP]) + pieces(b"one", EMPTY, b"two", LOOP, b"three"),
}

# address_text_fuzzer: the bytes are the text (and, in pairs, UTF-16 units).
ADDRESS = {
    "dotted": b"127.0.0.1",
    "two_numbers": b"127.1",
    "three_numbers": b"10.1.65535",
    "one_number": b"4294967295",
    "one_number_too_large": b"4294967296",
    "hex_octal": b"0x7f.0.0.01",
    "hex_upper": b"0X7F.0XFF.0xfF.0",
    "bare_hex_prefix": b"0x.1.1.1",
    "octal_with_nine": b"0129.0.0.1",
    "trailing_blank": b"1.2.3.4 anything",
    "trailing_tab": b"1.2.3.4\tx",
    "leading_blank": b" 1.2.3.4",
    "trailing_dot": b"1.2.3.4.",
    "five_numbers": b"1.2.3.4.5",
    "empty_number": b"1..3.4",
    "byte_too_large": b"256.0.0.1",
    "broadcast": b"255.255.255.255",
    "broadcast_hex": b"0xffffffff",
    "nul_inside": b"1.2.3.4\x00junk",
    "name": b"example.invalid",
    "empty": b"",
    "wide_address": "127.0.0.1".encode("utf-16-le"),
    "wide_high_unit": "1.2.3.4\u4e00".encode("utf-16-le"),
    "wide_nul": "1.2.3.4\x00".encode("utf-16-le"),
}


# invoke_fuzzer: a block size, then calls and loop commands.
def call(obj, select, arguments=b"", count=0xC0, view=None, kind_bits=0, named=1, safe=b""):
    which = obj | (0x80 if view is not None else 0)
    out = bytes([0, which]) + (bytes([view]) if view is not None else b"")
    return out + bytes([select, kind_bits, count]) + arguments + bytes([named]) + safe


def pool(pick):
    return bytes([2, pick])


def value(encoded):
    return bytes([3]) + encoded


SOCKET, DNS, INFO = 0, 1, 2
PUMP, TICK_OP, ACCEPT, ANSWER, NEW_DNS, NEW_SOCKET = (bytes([3 | (k << 2)]) for k in range(6))


def every_member(obj, first, last, arguments):
    return b"".join(call(obj, select, arguments) for select in range(first, last))


INVOKE = {
    "socket_members_a": bytes([16]) + every_member(SOCKET, 0, 40, pool(4)),
    "socket_members_b": bytes([16]) + every_member(SOCKET, 40, 80, pool(0)),
    "socket_members_c": bytes([16]) + every_member(SOCKET, 80, 140, value(v_text("1"))),
    "dns_members": bytes([0]) + every_member(DNS, 0, 16, pool(14)) + ANSWER + bytes([2]) + PUMP,
    "info_members": bytes([0]) + every_member(INFO, 0, 16, pool(1)),
    "raw_dispids": bytes([4]) + call(SOCKET, 0xF1, i32(0x60030049) + u16(1) + pool(4) + pool(5), 2) +
    call(DNS, 0xF0, bytes([6]) + u16(0xFFFF) + pool(1) * 3, 3) + call(INFO, 0xF1, i32(-1) + u16(2), 0),
    "views": bytes([4]) + call(SOCKET, 3, pool(2), view=1) + call(SOCKET, 9, view=2) +
    call(DNS, 1, view=0),
    "wrong_counts": bytes([4]) + call(SOCKET, 50, pool(3) * 8, count=8) +
    call(SOCKET, 51, count=0) + call(DNS, 5, bytes([1]) * 3, count=3),
    "named_arguments": bytes([4]) + call(SOCKET, 60, pool(5), named=0) + bytes([0, 0]) +
    pool(2) + call(DNS, 6, value(v_text("x")), named=0) + bytes([1, 1]) + text("host", 12) +
    pool(1),
    "loop_and_lookups": bytes([8]) + every_member(DNS, 0, 8, pool(11)) + TICK_OP * 3 +
    ANSWER + bytes([1]) + ACCEPT + ANSWER + bytes([0, 12]) + bytes(12) + NEW_DNS + PUMP,
    "release_mid_way": bytes([8]) + every_member(SOCKET, 100, 120, pool(2)) + ACCEPT +
    NEW_SOCKET + TICK_OP + NEW_DNS + ACCEPT,
}

def host_entry(length, addresses=(), name=b"host.example", aliases=()):
    # 16-byte addresses are IPv6 ones: the count's high bit says so.
    ipv6 = any(len(address) == 16 for address in addresses)
    out = bytearray([length & 0xFF, length >> 8, len(addresses) | (0x80 if ipv6 else 0)])
    for address in addresses:
        out += bytes(address)
    return bytes(out + b"\0".join([name, *aliases]))


HOST_ENTRY = {
    "one_address": host_entry(1040, [(127, 0, 0, 1)]),
    "cname_chain": host_entry(1040, [(10, 0, 0, 1), (10, 0, 0, 2)], b"c.example",
                              [b"a.example", b"b.example"]),
    "no_address": host_entry(1040, [], b"only.name", [b"alias"]),
    "minimum_buffer": host_entry(316, [(1, 2, 3, 4), (5, 6, 7, 8)], b"n" * 255, [b"alias"]),
    "name_does_not_fit": host_entry(60, [(1, 2, 3, 4)], b"a-name-longer-than-the-room-left"),
    "many_addresses": host_entry(400, [(i, i, i, i) for i in range(60)], b"many", [b"x"] * 20),
    "first_alias_first": host_entry(96, [(1, 1, 1, 1), (2, 2, 2, 2), (3, 3, 3, 3)], b"n",
                                    [b"an-alias"]),
    "empty_texts": host_entry(200, [(9, 9, 9, 9)], b"", [b"", b""]),
    "ipv6_loopback": host_entry(1040, [bytes(15) + b"\1"], b"v6only.test"),
    "ipv6_minimum_buffer": host_entry(328, [bytes(15) + b"\1", b"\x20\x01\x0d\xb8" + bytes(11) + b"\5"],
                                      b"n" * 255, [b"alias"]),
    "empty_input": b"",
}

SEEDS = {
    "host_entry_fuzzer": HOST_ENTRY,
    "socks4": SOCKS4,
    "socks5": SOCKS5,
    "wsdata_fuzzer": WSDATA,
    "receive_fuzzer": RECEIVE,
    "address_text_fuzzer": ADDRESS,
    "invoke_fuzzer": INVOKE,
}


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for name, seeds in SEEDS.items():
        folder = os.path.join(root, name)
        os.makedirs(folder, exist_ok=True)
        for seed_name, data in seeds.items():
            with open(os.path.join(folder, seed_name), "wb") as out:
                out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
