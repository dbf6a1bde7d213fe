#!/usr/bin/env python3
"""Writes the seed inputs of the device-reply fuzz targets.

Each seed is what the replayed device answers: per exchange the reply bytes
behind the controller id (the device fills the id in), then one status byte
(0 good, 2 check condition). Run from anywhere; the seeds go into the
folders beside this script.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
GOOD = b"\x00"
CHECK = b"\x02"


def reply(body, status=GOOD):
    """One read exchange: the reply without its two id bytes, then status."""
    return bytes(body) + status


def sent(status=GOOD):
    """One send exchange: the status only."""
    return status


def sense(key=0, asc=0, ascq=0, info=0):
    """A 44-byte request-sense reply after a check condition: key at reply
    byte 5, the pair at 7-8, the information at 9-12."""
    data = bytearray(44)
    data[5] = key
    data[7] = asc
    data[8] = ascq
    struct.pack_into(">I", data, 9, info)
    return reply(data[2:])


def nvm_record(version):
    """A device-form NVM record of version 1 (132 bytes) or 2 (261 bytes)."""
    size = 132 if version == 1 else 261
    rec = bytearray(size)
    rec[2] = version
    if version == 1:
        rec[3] = size
        base = 4
    else:
        struct.pack_into(">H", rec, 3, size)
        base = 5
    struct.pack_into(">IIII", rec, base, 10, 20, 30, 40)
    struct.pack_into(">hh", rec, base + 16, -3, 5)
    rec[base + 46:base + 46 + 8] = b"SN000123"
    return rec


def nvm_seed(choice, version, tags_ok=True):
    rec = nvm_record(version)
    out = bytes([choice])
    out += reply(rec[2:5])          # head: version and size
    out += reply(rec[2:])           # the record
    out += sent()                   # written back
    for length in (20, 8, 10):      # field replies (read lengths of tags)
        out += reply(bytes(range(length - 2)), GOOD if tags_ok else CHECK)
        out += sent()
    return out


def inquiry_seed(picks, settings=None, nvm=None, date_time=False, tag_replies=()):
    """Device preparation from the kept inquiry record (its capability bytes
    changed as settings says), then the tag reads' replies."""
    with open(os.path.join(HERE, "device_inquiry_fuzz", "record"), "rb") as f:
        rec = bytearray(f.read())
    for offset, bits in (settings or {}).items():
        rec[offset] |= bits
    if nvm is not None:
        rec[89] |= 0x10
    if date_time:
        rec[125] |= 0x04
    out = bytes(picks)
    out += reply(rec[:5]) + reply(rec)  # inquiry head, then the record
    if date_time:
        out += sent()
    if nvm is not None:
        body = nvm_record(nvm)
        out += reply(body[2:5]) + reply(body[2:])
    for length in tag_replies:
        out += reply(bytes((7 * k) & 0xFF for k in range(length - 2)))
    return out


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    write("device_nvm_fuzz", "v1_record", nvm_seed(0x21, 1))
    write("device_nvm_fuzz", "v2_record", nvm_seed(0x5B, 2))
    write("device_nvm_fuzz", "v2_tag_check_condition", nvm_seed(0x0B, 2, tags_ok=False) + sense(5, 0x24))
    write("device_nvm_fuzz", "unknown_version", bytes([3]) + reply(b"\x07\x00\x84"))
    write("device_nvm_fuzz", "oversized_v2", bytes([4]) + reply(b"\x02\x02\x01"))
    write("device_nvm_fuzz", "head_check_condition", bytes([1]) + reply(b"\x01\x84\x00", CHECK) + sense(2, 0x3A))
    users = "device_inquiry_users_fuzz"
    write(users, "tables_and_inquiry_list", inquiry_seed([9, 28, 1]))
    write(users, "nvm_v2_and_date", inquiry_seed([12, 2, 20], nvm=2, date_time=True))
    blocks = {91: 0x03, 96: 0xF0, 97: 0x89, 120: 0x0D}
    write(users, "setting_blocks", inquiry_seed([25, 30, 31], settings=blocks, tag_replies=(20, 127, 32)))
    write(users, "block_9d_and_nvm_v1", inquiry_seed([22, 24, 5], settings=blocks, nvm=1, tag_replies=(7, 7)))


if __name__ == "__main__":
    main()
