#!/usr/bin/env python3
"""Writes the seed inputs of the link fuzz targets.

io_directlink_greeting_fuzz: a serial choice byte, then the greeting.
io_directlink_transfer_fuzz: the transfer-size byte, four transfer bytes
(kind in the low two bits, length / 61 above), then the reply stream.
io_directlink_descriptors_fuzz: a byte (bit 0: the peer keeps its side
open), then the replies to the three descriptor reads.
io_servicelink_replies_fuzz: four transfer bytes (kind in the low two bits,
length / 4133 above), then nine-byte replies (type byte, status, count).
io_usb_configuration_fuzz: the configuration descriptor's bytes.
Run from anywhere; the seeds go into the folders beside this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL_OUT, BULK_IN, BULK_OUT, INTERRUPT_IN = 0, 1, 2, 3


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def reply(seqnum, length, command=3, direction=0):
    """A 52-byte return header in network byte order."""
    return struct.pack(">IIIIIHHIIIII8s", command, seqnum, 1, direction, 0, 0, 0, 2, length, 0, 0, 0, bytes(8))


def op(kind, length):
    assert length % 61 == 0 and length // 61 < 64
    return bytes([kind | (length // 61) << 2])


def greetings():
    t = "io_directlink_greeting_fuzz"
    write(t, "accepted", b"\x00" + b"1a2b&c3d&SN0001")
    write(t, "accepted_upper_case", b"\x00" + b"1A2B&C3D&sn0001 trailing")
    write(t, "other_serial", b"\x00" + b"1a2b&c3d&SN0002")
    write(t, "empty_serial_expected", b"\x01" + b"1a2b&c3d&")
    write(t, "long_serial", b"\x03" + b"1a2b&c3d&" + b"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789AB")
    write(t, "busy", b"\x00" + b"BUSY_192.168.0.9")
    write(t, "no_device", b"\x00" + b"NODEVICE")
    write(t, "real_device", b"\x00" + b"HaveRealDevicePlugIn")
    write(t, "closed_at_once", b"\x00")
    write(t, "longer_than_counted", b"\x00" + b"1a2b&c3d&" + b" " * 116 + b"SN0001")
    write(t, "binary", b"\x02" + bytes(range(256)))


def transfers():
    t = "io_directlink_transfer_fuzz"
    # A command, a 12-byte status read and a data write, each answered.
    ops = op(CONTROL_OUT, 0) + op(BULK_IN, 61) + op(BULK_OUT, 122) + op(INTERRUPT_IN, 0)
    stream = reply(1, 12) + reply(2, 61, direction=1) + bytes(61) + reply(3, 122)
    write(t, "exchange", b"\x00" + ops + stream)
    # A bulk-in of 244 bytes split into pieces of 64.
    ops = op(BULK_IN, 244) + op(CONTROL_OUT, 0) * 3
    stream = b"".join(reply(n, 64 if n < 4 else 52, direction=1) + bytes(64 if n < 4 else 52) for n in range(1, 5))
    write(t, "split_bulk_in", b"\x08" + ops + stream + reply(5, 12) + reply(6, 12) + reply(7, 12))
    write(t, "wrong_seqnum", b"\x00" + op(BULK_IN, 61) * 4 + reply(7, 61, direction=1) + bytes(61))
    write(t, "longer_than_asked", b"\x00" + op(BULK_IN, 61) * 4 + reply(1, 0xFFFFFFFF, direction=1) + bytes(61))
    write(t, "unknown_command", b"\x00" + op(CONTROL_OUT, 0) * 4 + reply(1, 0, command=9))
    write(t, "short_header", b"\x00" + op(BULK_IN, 61) * 4 + reply(1, 61)[:30])
    write(t, "peer_stays_silent", b"\x80" + op(BULK_IN, 61) * 4 + reply(1, 61, direction=1) + bytes(10))


def descriptors():
    t = "io_directlink_descriptors_fuzz"
    device = bytes([18, 1, 0, 2, 0, 0, 0, 64]) + bytes(10)
    interface = bytes([9, 4, 0, 0, 3, 0xFF, 0, 0, 0])
    endpoints = bytes([7, 5, 0x81, 2, 0, 2, 0]) + bytes([7, 5, 0x02, 2, 0, 2, 0]) + bytes([7, 5, 0x83, 3, 8, 0, 1])
    total = 9 + len(interface) + len(endpoints)
    head = bytes([9, 2, total & 0xFF, total >> 8, 1, 1, 0, 0xC0, 0])
    config = head + interface + endpoints
    good = reply(1, 18) + device + reply(2, 9) + head + reply(3, total) + config
    write(t, "scanner", b"\x00" + good)
    printer = bytes([9, 4, 0, 0, 1, 7, 1, 2, 0]) + bytes([7, 5, 0x01, 2, 0, 2, 0])
    total2 = 9 + len(printer) + len(interface) + len(endpoints)
    head2 = bytes([9, 2, total2 & 0xFF, total2 >> 8, 2, 1, 0, 0xC0, 0])
    write(t, "printer_first", b"\x00" + reply(1, 18) + device + reply(2, 9) + head2 + reply(3, total2) + head2 +
          printer + interface + endpoints)
    zero = bytes([9, 2, 0, 0, 1, 1, 0, 0xC0, 0])
    write(t, "total_zero", b"\x00" + reply(1, 18) + device + reply(2, 9) + zero + reply(3, 0))
    big = bytes([9, 2, 0xFF, 0xFF, 1, 1, 0, 0xC0, 0])
    write(t, "total_largest", b"\x00" + reply(1, 18) + device + reply(2, 9) + big + reply(3, 0xFFFF) + big)
    write(t, "short_reply_length", b"\x00" + reply(1, 17) + device)
    write(t, "peer_stays_silent", b"\x01" + reply(1, 18) + device + reply(2, 9))


def service_replies():
    t = "io_servicelink_replies_fuzz"

    def r(status=0, count=0, kind=0):
        return struct.pack("<BII", kind, status, count)

    def sop(kind, units):
        return bytes([kind | units << 2])

    write(t, "exchange", sop(0, 0) + sop(1, 0) + sop(2, 1) + sop(3, 0) +
          r() + r(0, 4133) + r() + r(0, 0))
    # A bulk-in of nearly two segments, with a pending reply between.
    write(t, "bulk_in_chunks", sop(1, 63) + sop(0, 0) * 3 +
          r(0, 131072) + r(0x40000000) + r(0, 4133 * 63 - 131072) + r() * 3)
    write(t, "bulk_out_chunks", sop(2, 40) + sop(0, 0) * 3 + r() * 6)
    write(t, "count_larger_than_asked", sop(1, 1) + sop(3, 1) + sop(0, 0) * 2 + r(0, 0xFFFFFFFF) + r(0, 200) + r() * 2)
    write(t, "no_data", sop(1, 1) + sop(1, 1) + sop(0, 0) * 2 + r(0, 0) * 4)
    write(t, "error_status", sop(0, 0) + sop(1, 1) + sop(2, 1) + sop(3, 1) + r(0x80000001) * 4)
    write(t, "wrong_reply_type", sop(1, 1) + sop(0, 0) * 3 + r(0, 4133, kind=8) + r(0, 4133) + r() * 3)
    write(t, "always_pending", sop(1, 1) + sop(3, 1) + sop(0, 0) * 2 + r(0x40000000) * 64)
    write(t, "service_silent", sop(1, 1) + sop(2, 1) + sop(0, 0) * 2)
    # Transfers of no data (no buffer): a command, then a button read.
    write(t, "control_out_of_no_data", sop(1, 1) + sop(2, 1) + sop(0, 0) + sop(0, 0))
    write(t, "button_read_of_no_data", sop(3, 0) * 4 + r(0, 0) * 4)


def usb_configurations():
    t = "io_usb_configuration_fuzz"

    def interface(number, klass, endpoints, alternate=0):
        return bytes([9, 4, number, alternate, len(endpoints), klass, 0, 0, 0]) + b"".join(endpoints)

    def endpoint(address, kind, size=512):
        return bytes([7, 5, address, kind, size & 0xFF, size >> 8, 0])

    def configuration(interfaces, count=None, total=None):
        body = b"".join(interfaces)
        total = 9 + len(body) if total is None else total
        count = len(interfaces) if count is None else count
        return bytes([9, 2, total & 0xFF, total >> 8, count, 1, 0, 0xC0, 0]) + body

    scanner = [endpoint(0x81, 2), endpoint(0x02, 2), endpoint(0x83, 3, 8)]
    write(t, "scanner", configuration([interface(0, 0xFF, scanner)]))
    write(t, "still_image_without_interrupt", configuration([interface(0, 6, scanner[:2])]))
    write(t, "printer_then_scanner", configuration([interface(0, 7, [endpoint(0x01, 2)]), interface(1, 0xFF, scanner)]))
    write(t, "mass_storage_alone", configuration([interface(0, 8, scanner)]))
    write(t, "alternate_settings", configuration([interface(0, 0xFF, scanner[:1]), interface(0, 0xFF, scanner, 1)],
                                                 count=1))
    write(t, "control_and_iso_endpoints", configuration([interface(0, 0xFF, [endpoint(0x00, 0), endpoint(0x84, 1)] +
                                                                   scanner)]))
    write(t, "no_interface", configuration([]))
    write(t, "more_interfaces_than_given", configuration([interface(0, 0xFF, scanner)], count=32))
    write(t, "total_beyond_the_bytes", configuration([interface(0, 0xFF, scanner)], total=0xFFFF))
    write(t, "cut_endpoint", configuration([interface(0, 0xFF, scanner)])[:30])
    # Two endpoints announced, then a descriptor longer than the rest:
    # libusb keeps the count without an endpoint array.
    write(t, "endpoints_that_cannot_be_parsed",
          configuration([bytes([9, 4, 0, 0, 2, 6, 0, 0, 0, 0x81, 7, 5, 2, 2, 0, 0]) + endpoint(0x02, 2)]))
    # Two interfaces announced, a descriptor of another type first, then
    # endpoints cut and overlapping: libusb itself loses memory on it.
    write(t, "interfaces_behind_another_descriptor",
          bytes([9, 2, 0x37, 0, 2, 1, 0, 0xC0, 0, 9, 0x20, 0, 1, 1, 0, 0xC0, 0, 9, 4, 0, 0, 2, 6, 0, 0, 0, 0x81,
                 7, 5, 2, 2, 7, 5, 0x81, 2, 0, 2, 0, 7, 5, 2, 2, 0, 2, 0x66, 7, 5, 0x66, 7, 5, 0x83, 3, 8, 0, 0]))


if __name__ == "__main__":
    greetings()
    transfers()
    descriptors()
    service_replies()
    usb_configurations()
