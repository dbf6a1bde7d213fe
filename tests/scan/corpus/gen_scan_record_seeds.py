#!/usr/bin/env python3
"""Writes the seed inputs of the host-record and stage-chain fuzz targets:
host scan records (116 bytes, little-endian, packed), image-processing
records (132 bytes) and send-back records (36 bytes) as the host hands them
in, and device blocks behind a scan record. Run from anywhere; the seeds go
into the folders beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = 200

# Colour modes (low byte) and formats (high byte) of ScanMode.
LINEART, HALFTONE, GREY, COLOUR, DIFFUSION = 0, 1, 2, 4, 5
RAW, YCC422, JPEG_GREY = 0, 1, 6
FEEDER_FRONT, FEEDER_DUPLEX = 1, 4


def scan_record(mode, fmt, bits, pixels, lines, dpi=300, method=FEEDER_FRONT, dither=0, extra=0):
    width = pixels * 300 // dpi
    length = lines * 300 // dpi
    head = struct.pack("<HHH2xiiiiHHiiiIHHBBbbBBBBB", VERSION, 116, 300, 0, 0, width, length, dpi, dpi,
                       pixels, lines, (pixels * bits + 7) // 8, fmt << 24 | mode, method, 0, bits, 0, 0, 0,
                       dither, 0, 0, 0, 0)
    tail = struct.pack("<HBiiiBBHHHH14xIIIII", 0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 0, extra, 0, 0, 0, 0)
    rec = head + tail
    assert len(rec) == 116, len(rec)
    return rec


def hw_record(crop=0, margins=(0, 0, 0, 0)):
    rec = bytearray(132)
    struct.pack_into("<HH", rec, 0, VERSION, 132)
    rec[14] = crop
    struct.pack_into("<HHHH", rec, 15, *margins)
    return bytes(rec)


def send_back_record():
    rec = bytearray(36)
    struct.pack_into("<HH", rec, 0, VERSION, 36)
    return bytes(rec)


def blocks(*parts):
    """Device blocks: each a big-endian 2-byte length and its bytes; None
    starts a new page."""
    out = b""
    for part in parts:
        if part is None:
            out += b"\x00\x00"
        else:
            out += struct.pack(">H", len(part)) + part
    return out


def ramp(n, step=1):
    return bytes((k * step) & 0xFF for k in range(n))


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    records = "scan_host_records_fuzz"
    write(records, "colour_front_side_both", b"\x00" + scan_record(COLOUR, RAW, 24, 2550, 3300) + hw_record()
          + send_back_record())
    write(records, "grey_crop_rear", b"\x02" + scan_record(GREY, RAW, 8, 1275, 1650, dpi=150)
          + hw_record(crop=1, margins=(0x85, 0x05, 0, 0x7F)) + send_back_record())
    write(records, "infrared_ultraviolet", b"\x01" + scan_record(7, 8, 8, 850, 1100, dpi=100) + hw_record())
    write(records, "wrong_version", b"\x03" + b"\x64\x00" + bytes(114) + b"\xc9\x00" + bytes(130))

    chains = "scan_stage_chain_fuzz"
    write(chains, "colour_300", scan_record(COLOUR, RAW, 24, 64, 8) + blocks(ramp(64 * 3 * 4), ramp(64 * 3 * 4, 3)))
    write(chains, "grey_150_two_pages", scan_record(GREY, RAW, 8, 40, 6, dpi=150)
          + blocks(ramp(80), ramp(37), None, ramp(200, 5)))
    write(chains, "lineart", scan_record(LINEART, RAW, 1, 128, 16) + blocks(ramp(256), ramp(7)))
    write(chains, "halftone", scan_record(HALFTONE, RAW, 1, 96, 16, dither=2) + blocks(ramp(480, 7)))
    write(chains, "error_diffusion", scan_record(DIFFUSION, RAW, 1, 96, 16) + blocks(ramp(300, 11)))
    write(chains, "ycc422_duplex", scan_record(COLOUR, YCC422, 24, 32, 8, method=FEEDER_DUPLEX)
          + blocks(ramp(32 * 2 * 8, 13), ramp(9)))
    write(chains, "grey_jpeg_200", scan_record(GREY, JPEG_GREY, 8, 48, 8, dpi=200) + blocks(ramp(48 * 8)))


if __name__ == "__main__":
    main()
