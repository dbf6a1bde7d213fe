// Base of the driver's stateful device objects: it carries the object's last
// status code, which the device model copies into the device item after a
// failed call.
#pragma once

#include "TLDrvTypes.h"

struct TLErrorTableRow {
    i32 lCode;
    char szText[33]; // at most 32 characters, zero-padded
};

class TLObj {
public:
    TLObj();
    ~TLObj();

    // Reference texts of the status codes, ended by the row with code 0xFFFF.
    static const TLErrorTableRow ErrorTable[];
    static constexpr i32 kErrorTableEnd = 0xFFFF;

    // Text of a code from the table, or null when the table lacks it.
    static const char* ErrorText(i32 code);

    i32 lLastStatus; // 0 = none
    i32 lReserved;   // not used here; derived classes may set it
};
