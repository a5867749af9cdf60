#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

Valid and near-valid inputs in each target's input format (see the comment
at the top of each fuzz_*.cpp). Inputs that fuzzing found are kept beside
them under their own names; this script rewrites only the seed-* files.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNATURE = bytes([0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A])


def proxy_header(command=0x21, family=0x11, block=None):
    if block is None:
        block = bytes([192, 168, 1, 20, 10, 0, 0, 1]) + struct.pack(">HH", 40000, 7162)
    return SIGNATURE + bytes([command, family]) + struct.pack(">H", len(block)) + block


# 2001:db8::7 port 40000 to 2001:db8::1 port 443.
IPV6_BLOCK = bytes.fromhex("20010db8000000000000000000000007" "20010db8000000000000000000000001") + \
    struct.pack(">HH", 40000, 443)


def frame(session, packet, last, body=b""):
    payload = struct.pack("<III", session, packet, last) + body
    return struct.pack("<H", len(payload)) + payload


def data(session, packet, last, payload):
    return frame(session, packet, last, struct.pack("<H", len(payload)) + payload)


def opening(session, port=9000, features=0):
    return frame(session, 0, port | features << 16)


def acknowledgement(session, last):
    return frame(0, session, last)


def leave(session):
    return frame(session, 0xFFFFFFFF, 0)


def ping():
    return frame(0, 0, 0)


def tlv(kind, value):
    return bytes([kind]) + struct.pack(">H", len(value)) + value


def ssl_tlv(client, verify, subs=b""):
    return tlv(0x20, bytes([client]) + struct.pack(">I", verify) + subs)


def with_tlvs(tlvs):
    return proxy_header(block=bytes([192, 168, 1, 20, 10, 0, 0, 1]) +
                        struct.pack(">HH", 40000, 7162) + tlvs)


def with_cuts(flags_low, cuts, stream, shift):
    flags = flags_low | (len(cuts) << shift)
    return bytes([flags]) + b"".join(struct.pack("<H", c) for c in cuts) + stream


def intake_seeds():
    good = proxy_header() + opening(3) + data(3, 1, 0, b"alpha") + ping() + \
        data(3, 2, 0, bytes(range(200))) + data(3, 3, 0, b"omega")
    seeds = {
        "valid": with_cuts(1, [], good, 1),
        "valid-split": with_cuts(0, [1, 17, 30, 45], good, 1),
        "health-check": with_cuts(1, [], proxy_header(0x20, 0x00, b"") + ping(), 1),
        "tlvs": with_cuts(1, [5], proxy_header(block=bytes(12) + b"\x03\x00\x04abcd") +
                          opening(4) + data(4, 1, 0, b"x"), 1),
        "http": with_cuts(1, [], b"GET / HTTP/1.0\r\n\r\n", 1),
        "bad-signature": with_cuts(0, [], SIGNATURE[:5] + b"\x01" + SIGNATURE[6:] +
                                   proxy_header()[12:], 1),
        "version-1": with_cuts(0, [], SIGNATURE + b"\x11\x11\x00\x0c" + bytes(12), 1),
        "command-2": with_cuts(0, [], SIGNATURE + b"\x22\x11\x00\x0c" + bytes(12), 1),
        "block-too-long": with_cuts(0, [], SIGNATURE + b"\x21\x11\x10\x01", 1),
        "ipv6": with_cuts(0, [], proxy_header(0x21, 0x21, bytes(36)), 1),
        "ipv6-session": with_cuts(1, [30], proxy_header(0x21, 0x21, IPV6_BLOCK) + opening(3) +
                                  data(3, 1, 0, b"alpha") + ping(), 1),
        "ipv6-tlvs": with_cuts(1, [], proxy_header(0x21, 0x21, IPV6_BLOCK + ssl_tlv(
            0x07, 0, tlv(0x22, b"client-b"))) + opening(5) + data(5, 1, 0, b"hi"), 1),
        "ipv6-local": with_cuts(1, [], proxy_header(0x20, 0x21, IPV6_BLOCK) + ping(), 1),
        "ipv6-block-too-short": with_cuts(0, [], proxy_header(0x21, 0x21, bytes(35)) + ping(), 1),
        "ipv6-length-lies": with_cuts(0, [], proxy_header(0x21, 0x21, IPV6_BLOCK + b"\x05\x00\x0bx") +
                                      ping(), 1),
        "block-too-short": with_cuts(0, [], proxy_header(0x21, 0x11, bytes(4)) + ping(), 1),
        "invalid-size": with_cuts(0, [], proxy_header() + opening(6) + data(6, 1, 0, b"before") +
                                  struct.pack("<H", 11) + bytes(11) + ping(), 1),
        "size-beyond-frame": with_cuts(0, [40], proxy_header() + opening(6) +
                                       frame(6, 9, 0, struct.pack("<H", 200) + b"xy") + ping(), 1),
        "size-missing": with_cuts(0, [], proxy_header() + opening(6) + frame(6, 2, 0) + ping(), 1),
        "truncated-header": with_cuts(1, [], proxy_header()[:20], 1),
        "truncated-frame": with_cuts(1, [], proxy_header() + ping()[:9], 1),
        "unknown-sessions": with_cuts(1, [], proxy_header() + data(8, 1, 0, b"z") + leave(8) +
                                      opening(8) + opening(8) + leave(8) + data(8, 1, 0, b"q") +
                                      opening(8), 1),
        "large-frame": with_cuts(0, [3000], proxy_header() + opening(2) +
                                 data(2, 1, 0, bytes(i % 251 for i in range(60000))) + ping(), 1),
        # An acknowledgement of a frame the session never sent ends it: what
        # follows for it is answered with session ends, and it can be opened
        # again.
        "ack-beyond-sent": with_cuts(1, [], proxy_header() + opening(3) + data(3, 1, 0, b"a") +
                                     data(3, 2, 9, b"b") + data(3, 3, 0, b"c") + opening(3) +
                                     data(3, 1, 0, b"d"), 1),
        "ack-beyond-echoes": with_cuts(0x11, [60], proxy_header() + opening(3) +
                                       data(3, 1, 0, b"a") + data(3, 2, 1, b"b") +
                                       data(3, 3, 4, b"c") + data(3, 4, 0, b"d"), 1),
        "ssl-verified-cn": with_cuts(1, [20], with_tlvs(
            tlv(0x04, b"x") + ssl_tlv(0x07, 0, tlv(0x21, b"TLSv1.3") + tlv(0x22, b"client-a"))) +
            opening(5) + data(5, 1, 0, b"hi"), 1),
        "ssl-verified-without-cn": with_cuts(0, [], with_tlvs(ssl_tlv(0x03, 0)) + ping(), 1),
        "ssl-too-short": with_cuts(0, [], with_tlvs(tlv(0x20, b"\x01\x00")) + ping(), 1),
        "second-ssl-tlv": with_cuts(0, [], with_tlvs(ssl_tlv(0x01, 1) + ssl_tlv(0x01, 1)), 1),
        "tlv-cut-short": with_cuts(0, [], with_tlvs(tlv(0x04, b"ab") + b"\x05\x00"), 1),
        "sub-tlv-overruns": with_cuts(0, [], with_tlvs(ssl_tlv(0x07, 0, b"\x22\x00\x09cn")), 1),
        "cn-too-long": with_cuts(0, [], with_tlvs(ssl_tlv(0x07, 0, tlv(0x22, b"n" * 257))), 1),
        # Before the link announces acknowledgements a packet of session 0
        # is a ping whatever it carries; after, one with a packet id is an
        # acknowledgement (of an unknown session: a session end), and each
        # open that announces features is answered.
        "features-and-acknowledgements": with_cuts(1, [33], proxy_header() + frame(0, 3, 0) +
                                                   opening(3, features=0x8003) + data(3, 1, 0, b"a") +
                                                   acknowledgement(3, 0) + acknowledgement(9, 0) +
                                                   ping() + opening(3, features=2) + opening(4), 1),
        "acknowledgement-beyond-sent": with_cuts(0x11, [], proxy_header() +
                                                 opening(3, features=1) + data(3, 1, 0, b"a") +
                                                 acknowledgement(3, 5) + data(3, 2, 0, b"b"), 1),
        "many-frames": with_cuts(1, [999], proxy_header() + opening(2) + b"".join(
            data(2, i, 0, bytes([i % 256]) * (i % 17)) + ping() for i in range(1, 200)), 1),
    }
    return seeds


# Session model: 8 upstream sizes, 8 downstream sizes (indexes into kSizes),
# then (op, arg) pairs; op's low nibble is the event, its high nibble the slot.
DATA, BURST, ATTACH, LEAVE, FAIL, LOCAL, PAUSE, PING, READING, CLOSE = 0, 3, 4, 5, 6, 7, 9, 10, 11, 12
# Event 2 is a data packet too, except with argument 0xFF: an acknowledgement
# beyond every frame the application wrote.
MISMATCH = 2
# Event 13 hands the session over; argument bit 0 cuts the application's next
# frame across it, at (argument >> 1) 128ths of the frame.
HANDOVER = 13


def ev(kind, slot=0, arg=0):
    return bytes([kind | (slot << 4), arg])


def next_data(slot=0, ack_back=0):
    return ev(DATA, slot, 5 | (ack_back << 4))


def session_seeds():
    small = bytes([1, 2, 3, 4, 5, 6, 7, 8])
    large = bytes([13, 14, 12, 13, 14, 15, 11, 13])
    seeds = {
        "in-order": small + small + b"".join(
            next_data() + ev(LOCAL, 0, 2) + ev(PING) for _ in range(6)),
        "three-links-duplicates": small + small + ev(ATTACH, 1) + ev(ATTACH, 2) + b"".join(
            next_data(0) + ev(DATA, 1, 4) + ev(DATA, 2, 3) + ev(LOCAL, 0, 1) for _ in range(5)),
        "gap-fills-store": large + small + ev(ATTACH, 1) + b"".join(
            ev(DATA, 0, 15) for _ in range(6)) + b"".join(next_data(1) for _ in range(12)),
        "paused-application": large + small + ev(PAUSE) + ev(BURST, 0, 0x3D) + ev(BURST, 0, 0x3D) +
        ev(ATTACH, 1) + next_data(1) + ev(PAUSE) + next_data(0),
        "links-fail": small + small + ev(ATTACH, 1) + next_data(0) + ev(FAIL, 0) + next_data(1) +
        ev(LOCAL, 0, 3) + ev(ATTACH, 0) + next_data(0) + ev(FAIL, 1) + ev(LOCAL, 0, 2),
        "leave-and-return": small + large + ev(LOCAL, 0, 4) + ev(LEAVE, 0) + ev(LOCAL, 0, 2) +
        ev(ATTACH, 1) + ev(ATTACH, 0) + next_data(0, 3) + ev(LOCAL, 0, 7),
        "downstream-full": small + large + ev(LOCAL, 0, 7) + ev(LOCAL, 0, 7) + ev(READING, 1) +
        ev(ATTACH, 1) + next_data(1) + ev(LOCAL, 0, 3) + ev(READING, 1) + next_data(0),
        "acknowledgement-beyond-sent": small + small + next_data() + ev(LOCAL, 0, 2) +
        ev(ATTACH, 1) + next_data(1) + ev(MISMATCH, 0, 0xFF) + next_data(1),
        "application-closes": small + small + next_data() + ev(LOCAL, 0, 2) + ev(ATTACH, 1) +
        ev(CLOSE, 0, 0),
        # The application answers and closes; the link that was to carry the
        # answer fails unread, and the client re-attaches for the tail.
        "closing-tail-reattach": small + small + next_data() + ev(READING, 0) + ev(LOCAL, 0, 3) +
        ev(CLOSE, 0, 0) + ev(FAIL, 0) + ev(ATTACH, 1) + next_data(1, 2) + ev(PING, 1) +
        next_data(1),
        "closing-tail-reset": small + large + ev(LOCAL, 0, 7) + ev(ATTACH, 1) + next_data(0, 3) +
        ev(CLOSE, 0, 0x10) + ev(FAIL, 1) + ev(LEAVE, 0) + ev(ATTACH, 2) + next_data(2, 1) +
        next_data(0),
        "closing-tail-full-store": large + large + ev(READING, 0) + ev(LOCAL, 0, 7) +
        ev(LOCAL, 0, 7) + ev(LOCAL, 0, 7) + ev(CLOSE, 0, 0) + ev(ATTACH, 1) + next_data(1, 1) +
        ev(FAIL, 1) + ev(READING, 0) + next_data(0),
        # Handovers: every link closes, the application's connection and the
        # session go on.
        "handover-idle": small + small + ev(HANDOVER) + ev(ATTACH, 0) + next_data() +
        ev(LOCAL, 0, 2) + ev(HANDOVER) + ev(HANDOVER) + ev(ATTACH, 1) + next_data(1, 1),
        "handover-busy": large + large + ev(ATTACH, 1) + ev(PAUSE) + ev(READING, 1) +
        ev(BURST, 0, 0x3D) + ev(LOCAL, 0, 7) + ev(BURST, 1, 0x3D) + ev(LOCAL, 0, 7) +
        ev(HANDOVER) + ev(ATTACH, 1) + ev(PAUSE) + next_data(1) + ev(LOCAL, 0, 3) +
        ev(HANDOVER, 0, 0x81) + ev(ATTACH, 0) + next_data(0, 2),
        "handover-held-store": large + small + ev(ATTACH, 1) + b"".join(
            ev(DATA, 0, 15) for _ in range(6)) + b"".join(next_data(1) for _ in range(6)) +
        ev(HANDOVER) + ev(ATTACH, 2) + next_data(2) + ev(DATA, 2, 15),
        "handover-cut-frame": small + large + ev(LOCAL, 0, 1) + ev(HANDOVER, 0, 0x01) +
        ev(ATTACH, 0) + next_data() + ev(HANDOVER, 0, 0x7F) + ev(HANDOVER, 0, 0xFF) +
        ev(ATTACH, 1) + ev(LOCAL, 0, 2),
        "handover-closing-tail": small + small + next_data() + ev(READING, 0) + ev(LOCAL, 0, 3) +
        ev(ATTACH, 1) + ev(CLOSE, 0, 0) + ev(HANDOVER) + ev(ATTACH, 2) + next_data(2, 1) +
        ev(HANDOVER) + ev(ATTACH, 0),
        "handover-draining": small + large + ev(LOCAL, 0, 7) + ev(READING, 0) +
        ev(ATTACH, 1) + next_data(1) + ev(CLOSE, 0, 0) + ev(HANDOVER) + ev(ATTACH, 2) +
        next_data(2, 1) + ev(HANDOVER) + ev(ATTACH, 0),
    }
    return seeds


def local_seeds():
    frames = b"".join(struct.pack("<H", n) + bytes([n % 256]) * n for n in (1, 5, 300, 2000))
    big = b"".join(struct.pack("<H", 60000) + bytes([i]) * 60000 for i in range(3))
    return {
        "frames": with_cuts(0, [], frames, 2),
        "frames-split-close": with_cuts(1, [1, 3, 9, 600], frames, 2),
        "size-zero": with_cuts(1, [], frames + b"\x00\x00" + frames, 2),
        "size-65520": with_cuts(0, [], frames + struct.pack("<H", 65520) + bytes(100), 2),
        "size-65519": with_cuts(1, [], struct.pack("<H", 65519) + bytes(65519), 2),
        "partial-frame-close": with_cuts(1, [], frames + struct.pack("<H", 50) + bytes(20), 2),
        "partial-length-close": with_cuts(1, [], frames + b"\x07", 2),
        "reset": with_cuts(2, [7], frames, 2),
        "past-the-store": with_cuts(1, [70000 % 65536], big, 2),
    }


def connect_seeds():
    # Steps of fuzz_tunnel: an operation byte (bits 0-2 what, bits 3-4 the
    # link, bit 6 the variant, bit 7 the bytes wait for the next step's).
    def hello(link=0, stranger=False, hold=False):
        return bytes([link << 3 | (0x40 if stranger else 0) | (0x80 if hold else 0), 0])

    def data(packet, length, link=0, kind=0, last=1, large=False, hold=False):
        op = 1 | link << 3 | (0x40 if large else 0) | (0x80 if hold else 0)
        return bytes([op, packet - 2, last, kind, length])

    def app(n):
        return bytes([5, n])

    ping_reply, session_end, wait = bytes([3]), bytes([0x43]), bytes([6])
    return {
        "exchange": bytes([0]) + hello() + data(2, 10) + app(20) + data(3, 5) + wait +
        ping_reply + data(4, 0, kind=1) + app(0),
        # A new session's Hello with more frames behind it, in one read.
        "stranger-then-frames": bytes([0]) + hello() + data(2, 10) +
        hello(stranger=True, hold=True) + data(3, 40, hold=True) + data(4, 40),
        "stranger-then-a-large-frame": bytes([0]) + hello() + data(2, 10) +
        hello(stranger=True, hold=True) + data(3, 0, large=True),
        "three-links-copies-and-a-reset": bytes([2]) + hello(0) + hello(1) + hello(2) +
        data(2, 30, link=0) + data(2, 30, link=1) + data(3, 20, link=2) +
        bytes([0x4C]) + wait + hello(1) + data(4, 25, link=1) + app(50),
        "session-end": bytes([0]) + hello() + data(2, 10) + data(3, 0, kind=1) + session_end,
        "garbage": bytes([1]) + hello() + bytes([2, 12]) + bytes(range(12)) + data(2, 5, link=1),
        "large-frames-held-client": bytes([0]) + hello() + bytes([7]) +
        b"".join(data(2 + i, 0, large=True) for i in range(12)) + bytes([7]),
    }


def forward_seeds():
    # braid-forward's side of fuzz_tunnel (flags bit 7).
    preamble, bad_preamble = bytes([0x40]), bytes([0x00])

    def hello(nonce=1, hold=False):
        return bytes([1 | (0x80 if hold else 0), nonce])

    def data(n, hold=False, large=False):
        return bytes([2 | (0x40 if large else 0) | (0x80 if hold else 0), n])

    def kind(k):
        return bytes([3, k])

    backend = lambda n: bytes([5, n])
    ack, wait = bytes([0x43]), bytes([6])
    return {
        "forward-exchange": bytes([0x80]) + preamble + hello() + data(20) + backend(30) + ack +
        data(5) + wait + kind(2) + backend(0),
        "forward-frames-in-one-write": bytes([0x80]) + bytes([0xC0]) + hello(hold=True) +
        data(10, hold=True) + data(0, large=True, hold=True) + kind(4) + kind(3),
        "forward-no-preamble": bytes([0x80]) + bad_preamble + hello(),
        "forward-no-hello": bytes([0x80]) + preamble + data(10),
        "forward-garbage": bytes([0x80]) + preamble + hello() + bytes([4, 9]) + bytes(range(9)) +
        data(4) + bytes([0x47]),
    }


# fuzz_core's events (the first byte of each; its operands follow).
C_OPEN, C_SEND, C_WRITE, C_FEED, C_CLOSE, C_TIME, C_DRAIN, C_ATTACH, C_LINK, C_TURNS, C_HANDOVER, \
    C_END = 0, 1, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15
# How a packet's id is chosen (the next new one, past a gap, a copy, the
# first one missing) and its acknowledgement (all sent, part, stale, past
# the last frame sent).
NEW, GAP, COPY, MISSING = 0, 1, 2, 3
ACK_ALL, ACK_PART, ACK_STALE, ACK_BEYOND = 0, 12, 14, 15


def c_send(link, how=NEW, ack=ACK_ALL, operand=0, sizes=(20,), ack_operand=0):
    """A packet on link; sizes: one byte per new id it makes (4 + 5 * byte % 1100 bytes)."""
    return bytes([C_SEND, link, how | (ack << 2), operand]) + bytes(sizes) + bytes([ack_operand])


def c_ack(link, ack=ACK_ALL, ack_operand=0):
    """An acknowledgement packet alone on link (the C_END event's second kind)."""
    return bytes([C_END, 1, link, ack, ack_operand])


def c_feed(operands, cut=None):
    """Up to three local frames of 1 + 9 * operand % 1200 bytes, the last cut at cut / 256."""
    how = (len(operands) - 1) | (0x80 if cut is not None else 0)
    return bytes([C_FEED, how]) + bytes(operands) + (bytes([cut]) if cut is not None else b"")


def core_seeds():
    opened = bytes([C_OPEN, C_OPEN])
    tiny, small = bytes([0, 0]), bytes([1, 0])  # 1 KiB and 2 KiB stores
    return {
        "echo-then-tail": small + opened + b"".join(
            c_send(0) + bytes([C_WRITE, 0]) + c_feed([10]) for _ in range(6)) +
        bytes([C_CLOSE, 99]) + c_send(0),
        "three-links-gaps-copies": small + opened + bytes([C_ATTACH, 0, C_ATTACH, 1, C_ATTACH, 2]) +
        c_send(1, GAP, operand=2, sizes=(30, 40, 50, 60)) + c_send(0, COPY, operand=1, sizes=()) +
        c_send(2, MISSING, sizes=()) + c_send(2, MISSING, sizes=()) + bytes([C_WRITE, 9]) +
        c_send(0, COPY, operand=3, sizes=()) + c_feed([5, 6, 7]) + c_send(1, ack=ACK_PART, ack_operand=1) +
        bytes([C_ATTACH, 1, 0, C_ATTACH, 0, 1, C_WRITE, 0]),
        "upstream-full-holds": tiny + opened + c_send(0, GAP, sizes=(99, 99)) +
        c_send(1, sizes=(99,)) + c_send(2, sizes=(99,)) + c_send(1, MISSING, sizes=()) +
        c_send(0, MISSING, sizes=()) + bytes([C_WRITE, 0, C_TIME, 5, C_WRITE, 0, C_TURNS]),
        "local-read-held": tiny + opened + c_feed([60, 60, 60]) + c_feed([60, 60]) +
        c_send(0, ack=ACK_PART, ack_operand=1) + c_send(0) + bytes([C_DRAIN]) +
        c_feed([3], cut=100) + bytes([C_CLOSE, 20, C_TIME, 10, C_TIME, 11]),
        "handover-mid-session": small + opened + c_send(0, GAP, sizes=(9, 9)) + c_feed([4, 4]) +
        bytes([C_HANDOVER]) + c_send(1, MISSING, sizes=()) + bytes([C_WRITE, 0]) +
        c_send(1, ack=ACK_ALL) + bytes([C_CLOSE, 50, C_HANDOVER]) + c_send(0),
        "upstream-ids-run-out": bytes([1, 0x05]) + opened + b"".join(
            c_send(0) + bytes([C_WRITE, 0]) for _ in range(4)),
        "downstream-ids-run-out": bytes([1, 0x12]) + opened + c_feed([1, 2, 3]) * 2,
        "mismatch": small + opened + c_feed([8]) + c_send(0, ack=ACK_BEYOND, ack_operand=2),
        "bad-local-frame": small + opened + c_feed([9, 0xFF, 0]),
        # Frames out on two links, acknowledged after a while on either; one
        # link leaves and follows again.
        "round-trips": small + opened + bytes([C_ATTACH, 0, C_ATTACH, 1]) + b"".join(
            c_feed([4]) + bytes([C_TIME, ms]) + c_send(i % 2) + bytes([C_WRITE, 0])
            for i, ms in enumerate((30, 80, 5, 120, 40))) +
        c_feed([4, 4]) + bytes([C_TIME, 10]) + c_send(1, ack=ACK_PART, ack_operand=1) +
        bytes([C_ATTACH, 0, 0, C_ATTACH, 0, C_TIME, 7]) + c_send(0) + bytes([C_WRITE, 0]),
        "acknowledgements-alone": tiny + opened + c_feed([60, 60, 60]) + c_feed([60, 60]) +
        c_ack(0, ACK_PART, 1) + c_ack(1) + c_send(0, ack=ACK_STALE) + c_feed([7]) +
        bytes([C_CLOSE, 40]) + c_ack(2, ACK_PART, 1) + c_ack(0, ACK_BEYOND, 1) + c_ack(1),
        "acknowledgement-ends-the-tail": small + opened + c_feed([5, 6]) + bytes([C_CLOSE, 30]) +
        c_ack(0) + c_ack(1),
        "client-closes-while-held": tiny + opened + c_send(0, GAP, sizes=(99, 99)) +
        c_send(1, sizes=(99,)) + c_send(2, sizes=(99,)) + bytes([C_LINK, 2, 0, C_LINK, 1, 1]) +
        bytes([C_LINK, 1, 2]) + c_send(0, MISSING, sizes=()) + bytes([C_WRITE, 0, C_END, 0, 1]),
    }


def write(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name in os.listdir(directory):
        if name.startswith("seed-"):
            os.remove(os.path.join(directory, name))
    for name, content in seeds.items():
        with open(os.path.join(directory, "seed-" + name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    write("fuzz_intake", intake_seeds())
    write("fuzz_session", session_seeds())
    write("fuzz_local", local_seeds())
    write("fuzz_tunnel", {**connect_seeds(), **forward_seeds()})
    write("fuzz_core", core_seeds())
