#!/usr/bin/env python3
"""Writes the seed inputs of the device-read fuzz target: the page choice
byte, then per image read the block the device sends (as many bytes as the
driver reads for that page), one status byte and, after a check condition,
the 42 sense bytes behind the controller id. Run from anywhere; the seeds go
into the folder beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "scan_device_read_fuzz")

# Bytes of one image read, by page choice (0 grey, 1 colour, 2 line art,
# 3 grey duplex; +4 a page of unknown length).
BLOCK = {0: 24000, 1: 48000, 2: 2560, 3: 10800}


def sense(asc, ascq, valid=0, response=0x70):
    """A request-sense reply without its id: response code at reply byte 4,
    the pair at 7-8, the valid bytes at 9-12."""
    data = bytearray(44)
    data[4] = response
    data[7] = asc
    data[8] = ascq
    struct.pack_into(">I", data, 9, valid)
    return bytes(data[2:])


def block(n, step):
    return bytes((k * step) & 0xFF for k in range(n))


def seed(choice, reads):
    out = bytes([choice])
    n = BLOCK[choice & 3]
    for status, extra in reads:
        out += block(n, 3) + bytes([status]) + extra
    return out


def write(name, data):
    os.makedirs(FOLDER, exist_ok=True)
    with open(os.path.join(FOLDER, name), "wb") as f:
        f.write(data)


def main():
    end_of_page = sense(0x80, 0x04, valid=1000)
    write("grey_whole_page", seed(0, [(0, b"")]))
    write("colour_end_of_page", seed(1, [(2, end_of_page)]))
    write("lineart_unknown_length_two_blocks", seed(6, [(0, b""), (2, sense(0x80, 0x04, valid=700))]))
    write("duplex_multifeed", seed(3, [(0, b""), (2, sense(0x80, 0x05, valid=100))]))
    write("grey_jam", seed(4, [(2, sense(0x3A, 0x00, response=0x70))]))
    write("undefined_status", seed(1, [(7, b"")]))


if __name__ == "__main__":
    main()
