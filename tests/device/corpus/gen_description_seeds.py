#!/usr/bin/env python3
"""Writes the seed inputs of device_description_fuzz.

Each seed is one byte that chooses the record's interface kind (an index
into the target's table of kinds), then the description text. Run from
anywhere; the seeds go into the folder beside this script.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
NONE, USB, SCSI, FIREWIRE, DUAL_USB, TCP_IP, VIRTUAL, OTHER = range(8)

SEEDS = {
    "usb": (USB, "usb:0x1A2B:0x0C3D:SN0001"),
    "scsi": (SCSI, "SCSI:VENDOR:PRODUCT:match"),
    "tcpip": (TCP_IP, "tcpip:10.0.0.1:5000:Vendor:Model:SN"),
    "dualusb": (DUAL_USB, "dualusb:1:2:0x3:0x4:SN"),
    "virtual": (VIRTUAL, "virtual:0x1a2b:3133"),
    "other_word": (OTHER, "other"),
    "many_fields": (FIREWIRE, "usb" + ":" * 32),
    "long_fields": (SCSI, "scsi:" + "V" * 40 + ":" + "P" * 200 + ":" + "M" * 300),
    "empty": (NONE, ""),
}

if __name__ == "__main__":
    folder = os.path.join(HERE, "device_description_fuzz")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, (kind, text) in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([kind]) + text.encode())
