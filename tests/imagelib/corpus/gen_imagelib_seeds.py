#!/usr/bin/env python3
"""Writes the seed inputs of the EXIF-writer, decoder, encoder and raw-crop
fuzz targets from the JPEG fixtures (made by cjpeg, ../fixtures) and the own
encoder's files (fuzz_own_decoder/): EXIF texts ahead of a JFIF header with
its APP segments, JPEGs and NIDATA records (269 bytes, packed,
little-endian) ahead of raw pixels. Run from anywhere; the seeds go into the
folders beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
OWN = os.path.join(HERE, "fuzz_own_decoder")


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def after_app0(jpeg, extra):
    """extra inserted after the APP0 segment (after SOI without one)."""
    at = 2
    if jpeg[2:4] == b"\xff\xe0":
        at = 4 + struct.unpack(">H", jpeg[4:6])[0]
    return jpeg[:at] + extra + jpeg[at:]


def nidata(bits=8, mode=2, pixels=16, lines=16, stride=None, start_x=0, start_y=0, out_mode=0,
           gray_comp=2, color_comp=2, quality=0x18, auto_crop=0, out_w=0, out_h=0, image_id=0,
           edge=0, pos_y=0, decode_lines=0, pad=(0x40, 0x80, 0xC0)):
    if stride is None:
        stride = (bits * pixels + 7) // 8
    r = bytearray(269)
    struct.pack_into("<BBBBHHIIH2xHHI", r, 28, 1, mode, bits, max(1, bits // 8), start_x, start_y, pixels,
                     lines, 1, 200, 200, stride)
    struct.pack_into("<H", r, 64, out_mode)
    r[110] = pad[0]
    r[111] = gray_comp
    r[121] = quality
    r[139:142] = bytes(pad)
    r[177] = color_comp
    r[178] = quality
    r[183] = auto_crop
    struct.pack_into("<II", r, 185, out_w, out_h)
    r[200] = image_id
    r[204] = edge
    struct.pack_into("<HH", r, 233, pos_y, decode_lines)
    return bytes(r)


def pixels(count):
    return bytes((i * 37 + i // 7) & 0xFF for i in range(count))


def texts(software, artist):
    def length(t):
        return bytes([min(len(t), 255), 1 if len(t) == 256 else 0])
    return length(software) + length(artist) + software + artist


def exif_writer_seeds():
    grey = read(FIXTURES, "grey.jpg")
    adobe = segment(0xEE, b"Adobe\x00\x64\x00\x00\x00\x00\x01")
    old_exif = segment(0xE1, b"Exif\x00\x00II\x2a\x00\x08\x00\x00\x00\x00\x00")
    write("fuzz_exif_writer", "grey_short_texts", texts(b"scanner", b"host") + b"\x00" + grey)
    write("fuzz_exif_writer", "grey_exif_replaced",
          texts(b"a" * 40, b"") + b"\x25" + read(FIXTURES, "grey_exif.jpg"))
    write("fuzz_exif_writer", "full_texts_no_terminator", texts(b"S" * 256, b"A" * 256) + b"\xe6" + grey)
    write("fuzz_exif_writer", "app14_then_exif", texts(b"x", b"yz") + b"\x41" + after_app0(grey, adobe + old_exif))
    write("fuzz_exif_writer", "exif_before_app0",
          texts(b"soft", b"art") + b"\x82" + grey[:2] + old_exif + grey[2:])
    write("fuzz_exif_writer", "no_app0", texts(b"t" * 255, b"u") + b"\x13" + grey[:2] + grey[20:])
    write("fuzz_exif_writer", "comment_xmp_header",
          texts(b"v1", b"") + b"\x07" + read(FIXTURES, "grey_xmp.jpg")[:700])
    write("fuzz_exif_writer", "own_grey_exif", texts(b"", b"artist") + b"\x99" + read(OWN, "own_grey_exif.jpg"))


def decoder_seeds():
    # Even first byte: options (layout, strip height) and an arbitrary JPEG.
    for name, options, source in [("grey_whole", 0x01, read(FIXTURES, "grey.jpg")),
                                  ("c420_strips_16", 0x0A, read(FIXTURES, "c420_restart_3.jpg")),
                                  ("c422_rgbx_strips_32", 0x13, read(FIXTURES, "c422_restart_1_q30.jpg")),
                                  ("progressive_xrgb", 0x04, read(FIXTURES, "progressive.jpg")),
                                  ("arithmetic", 0x02, read(FIXTURES, "arithmetic.jpg")),
                                  ("c420_1x1", 0x0A, read(FIXTURES, "c420_1x1.jpg")),
                                  ("own_440_strips_48", 0x1A, read(OWN, "own_440_q50.jpg")),
                                  ("grey_exif_truncated", 0x08, read(FIXTURES, "grey_exif.jpg")[:500])]:
        write("fuzz_jpeg_decoder", name, bytes([0, options]) + source)
    # Odd first byte: a record with one of the harness's own JPEGs.
    write("fuzz_jpeg_decoder", "record_grey_whole", b"\x01" + nidata())
    write("fuzz_jpeg_decoder", "record_colour_strips", b"\x03" + nidata(out_mode=4, decode_lines=16))
    write("fuzz_jpeg_decoder", "record_rgbx_strips_stale_id",
          b"\x05" + nidata(out_mode=8, decode_lines=32, image_id=7))
    write("fuzz_jpeg_decoder", "record_posy_first", b"\x07" + nidata(out_mode=16, decode_lines=16, pos_y=16))
    write("fuzz_jpeg_decoder", "record_cut_short", b"\x83" + nidata(out_mode=4))
    write("fuzz_jpeg_decoder", "record_odd_lines", b"\x01" + nidata(decode_lines=24))


def encoder_seeds():
    for name, rec in [("grey_16x16", nidata()),
                      ("rgb_31x9", nidata(bits=24, mode=4, pixels=31, lines=9, quality=0x28)),
                      ("rgbx_area", nidata(bits=32, mode=8, pixels=20, lines=10, stride=120, start_x=3,
                                           start_y=2, quality=0x3A)),
                      ("xrgb_compact", nidata(bits=32, mode=16, pixels=9, lines=33, out_mode=0x2000)),
                      ("grey_1x1", nidata(pixels=1, lines=1, quality=0x0F)),
                      ("grey_wide_stride", nidata(pixels=5, lines=3, stride=64, start_x=40)),
                      ("bits_16", nidata(bits=16, mode=4)),
                      ("no_compression", nidata(gray_comp=0)),
                      ("zero_width", nidata(pixels=0)),
                      ("short_stride", nidata(bits=24, mode=4, pixels=8, lines=4, stride=5))]:
        bits = rec[30]
        count = max(64, ((bits * struct.unpack_from("<I", rec, 36)[0] + 7) // 8) * 4)
        write("fuzz_jpeg_encoder", name, rec + pixels(min(count, 512)))


def crop_seeds():
    for name, options, rec in [
            ("job_grey_whole", 0x10, nidata(pixels=24, lines=20, gray_comp=0)),
            ("job_grey_jpeg_two_strips", 0x20, nidata(pixels=24, lines=16)),
            ("job_rgb_fixed_ex", 0x28, nidata(bits=24, mode=4, pixels=20, lines=16, auto_crop=4, out_w=30,
                                               out_h=12)),
            ("job_rgbx_raw_four_strips", 0x61, nidata(bits=32, mode=8, pixels=12, lines=8, color_comp=0)),
            ("job_compact_xrgb", 0x30, nidata(bits=32, mode=16, pixels=17, lines=9, out_mode=0x2000)),
            ("job_area_offset", 0x10, nidata(bits=24, mode=4, pixels=6, lines=5, stride=40, start_x=2,
                                              start_y=1)),
            ("centred_pad_grey", 0x02, nidata(pixels=10, lines=6, auto_crop=4, out_w=15, out_h=9)),
            ("centred_crop_rgb", 0x02, nidata(bits=24, mode=4, pixels=20, lines=8, auto_crop=4, out_w=7,
                                               out_h=4)),
            ("centred_xrgb_same", 0x02, nidata(bits=32, mode=16, pixels=9, lines=3)),
            ("edge_copy_bilevel", 0x03, nidata(bits=1, pixels=21, lines=7, stride=8)),
            ("edge_in_place_rgb", 0x07, nidata(bits=24, mode=4, pixels=5, lines=6, stride=20)),
            ("edge_short_stride", 0x03, nidata(pixels=12, lines=3, stride=4))]:
        write("fuzz_crop_raw", name, bytes([options]) + rec + pixels(256))


if __name__ == "__main__":
    exif_writer_seeds()
    decoder_seeds()
    encoder_seeds()
    crop_seeds()
