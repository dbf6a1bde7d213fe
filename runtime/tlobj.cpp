/*
 * Supplies the status base of the device objects and turns status codes into fixed texts by
 * walking one static table up to its end row.
 */
#include "tlobj.h"

#include "tlstatus.h"

TLObj::TLObj() : lLastStatus(0), lReserved(0) {}

TLObj::~TLObj() = default;

// The texts are the driver's reference texts, spelled as they have always
// been shown to service engineers.
const TLErrorTableRow TLObj::ErrorTable[] = {
    {TL_STATUS_OK, "OK"},
    {TL_STATUS_DRIVER_BUSY, "Driver Busy"},
    {TL_STATUS_SCANNER_BUSY, "Scanner Busy"},
    {TL_STATUS_HANDSHAKE_TIMEOUT, "HandShake Time Out"},
    {TL_STATUS_PARAMETER_ERROR, "Parameter Check Error"},
    {TL_STATUS_NO_MEMORY, "Allocate Memory Failed"},
    {TL_STATUS_SCANNER_LOCKED, "Scanner locked"},
    {TL_STATUS_WARMING_UP, "Scanner Warm up"},
    {TL_STATUS_READ_ABORT, "Read Abort"},
    {TL_STATUS_PAPER_JAM, "Paper Jam"},
    {TL_STATUS_STAPLE, "Staple detected"},
    {TL_STATUS_ADF_COVER_OPEN, "ADF Cover Open"},
    {TL_STATUS_SKEW, "Occur skew"},
    {TL_STATUS_MULTIFEED, "Multiple feed"},
    {TL_STATUS_NO_ASPI, "not find winaspi"},
    {TL_STATUS_NO_SCANNER, "not find scanner"},
    {TL_STATUS_HOME_FAILED, "Back to Home Position Failed"},
    {TL_STATUS_END_OF_PAGE, "end of page"},
    {TL_STATUS_SYSTEM_ERROR, "System error"},
    {TL_STATUS_NVRAM_WRITE_ERROR, "Write NVRAM error"},
    {TL_STATUS_UNKNOWN, "unknow error"},
    {TL_STATUS_FLATBED_DRAM, "Flatbed DRAM Error"},
    {TL_STATUS_ADF_DRAM, "ADF DRAM Error"},
    {TL_STATUS_FLATBED_LAMP, "Flatbed Lamp Error"},
    {TL_STATUS_ADF_LAMP, "ADF Lamp Error"},
    {TL_STATUS_TIMEOUT, "Read data time out"},
    {TL_STATUS_TIMEOUT, "Send data time out"},
    {TL_STATUS_FLATBED_COVER_OPEN, "Flatbed cover open"},
    {TL_STATUS_NO_PAPER, "No paper in ADF"},
    {TL_STATUS_EOP_MULTIFEED, "EOP+Multifeed"},
    {TL_STATUS_EOP_BLANK_PAGE, "EOP+Blank peper"},
    {TLObj::kErrorTableEnd, ""},
};

// Compares row by row, so with a code listed twice the first row wins: TL_STATUS_TIMEOUT gives
// "Read data time out". Row order therefore matters when rows are added.
const char* TLObj::ErrorText(i32 code) {
    // The end is known by its code, not by its empty text. Asking for kErrorTableEnd itself gives
    // null, and a table without that row would be read past its end.
    for (const TLErrorTableRow* row = ErrorTable; row->lCode != kErrorTableEnd; ++row) {
        if (row->lCode == code) {
            // The pointer leads into the static table: it stays valid for the whole run and must
            // not be freed.
            return row->szText;
        }
    }
    return nullptr;
}
