// The infrared/ultraviolet splitter of a scan job. On an infrared and
// ultraviolet page every 3-byte pixel the device sends carries an infrared
// sample (byte 1) and an ultraviolet sample (byte 2); the thread turns such a
// page into an infrared page followed by an ultraviolet page, each with its
// own page information and ends, and passes normal pages through. It reads
// the device-read thread's packets from the front IO pipe and writes the
// splitter output pipe. Job start creates it for the formats with infrared
// or ultraviolet pages.
#pragma once

// The thread body; the argument is the device item.
void* DeIRUVThread(void* item);
