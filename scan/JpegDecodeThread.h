// The JPEG decoder thread of a scan job. It collects the JPEG strips the
// device sends for a page in the driver's JFIF writer, completes them into
// one JFIF file at the page's status packet and decodes the page through the
// image library in strips of whole lines, each strip one raw data packet;
// lines the page lacks are padded with one of the device's background
// colours. The page's information and end go out after its raw data, and
// every other packet passes on unchanged. In duplex jobs the thread serves
// one side at a time, front and rear pages in turn. Job start creates it
// when the job decodes the device's JPEG (blJpegDecode).
#pragma once

#include "TLDrvTypes.h"

union TL_InquiryData_UNION;

// The background colour PaddingLines fills with: one of the three colours
// of the device's inquiry record.
enum BGPADDINGTYPE : u32 {
    BGPADDING_COLOUR0 = 0, // inquiry bytes 103 to 105 (R, G, B)
    BGPADDING_COLOUR1 = 1, // bytes 106 to 108
    BGPADDING_COLOUR2 = 2, // bytes 109 to 111
};

// Fills size bytes with the background colour: in grey (colour mode 2, the
// low 24 bits of scanMode) every byte gets the average of the colour's three
// bytes, in colour (mode 4) every 3-byte pixel gets them (size / 3 pixels).
// Other modes leave the buffer as it is.
void PaddingLines(u8* buffer, u32 size, BGPADDINGTYPE type, TL_InquiryData_UNION* inquiry, u32 scanMode);

// The thread body; the argument is the device item.
void* JpegDecodeThread(void* item);
