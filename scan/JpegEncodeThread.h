// The JPEG encoder thread of a scan job. It hands the raw data packets of a
// page strip by strip to the image library's crop-and-encode job and, at
// the page's information, writes the JPEG the library made as data packets
// of at most one transfer, followed by the page information rewritten for
// it (the JPEG's height and size). Every other packet passes on unchanged.
// In duplex jobs the thread serves one side at a time, front and rear pages
// in turn. Job start creates it when the job encodes JPEG (blJpegEncode).
#pragma once

// The thread body; the argument is the device item.
void* JpegEncodeThread(void* item);
