/*
 * Checks and copies host records through one shared routine that takes its length from the
 * destination union, so the host must supply that many readable bytes.
 */
#include "TransToUnion.h"

#include <cstring>

#include "dbg.h"

namespace {

// The version is read byte-wise: the host's record may start at any address.
bool TransToUnion(void* out, const void* host, std::size_t size) {
    if (out == nullptr || host == nullptr) {
        DbgPrintf(1, "Record pointer is null");
        return false;
    }
    u16 version;
    std::memcpy(&version, host, sizeof version);
    if (version != TL_RECORD_VERSION) {
        DbgPrintf(1, "Not support version = %d", version);
        return false;
    }
    // Overlapping buffers are allowed, so a record may be converted in place. A refused record
    // leaves out untouched.
    std::memmove(out, host, size);
    return true;
}

} // namespace

bool TransToUnionScanParameter(SCANPARAMETER_UNION* out, const void* host) {
    return TransToUnion(out, host, sizeof *out);
}

bool TransToUnionHWImageProcParm(HWIMAGEPROCPARAMETER_UNION* out, const void* host) {
    return TransToUnion(out, host, sizeof *out);
}

bool TransToUnionSendImageInfo(SENDIMAGEINFORMATION_UNION* out, const void* host) {
    return TransToUnion(out, host, sizeof *out);
}

// 0x1203 gives 3, and 0x0080, a sign without magnitude, gives 0.
int CropMarginValue(u16 margin) {
    const int magnitude = margin & TL_MARGIN_MAGNITUDE_MASK;
    return (margin & TL_MARGIN_SIGN) != 0 ? -magnitude : magnitude;
}
