// The duplex splitter of a scan job. Devices that send both paper sides in
// one stream interleave them unit by unit (front unit, rear unit, ...); the
// thread reads the device-read thread's packets from the front IO pipe and
// passes them on to the front splitter pipe, each data packet with only its
// front bytes, and writes the rear bytes, without headers, to the rear
// splitter pipe, whose reader takes as many rear bytes as the front packet
// announces. Job start creates it for duplex transfer modes 1 to 3.
#pragma once

// The thread body; the argument is the device item.
void* DeDuplexThread(void* item);
