/*
 * Detects the imprinter, keeps a job's print settings as ready-made blocks and sends them through
 * pIo. FindImprinter has to run first, because CheckImprinterHead and
 * InternalSetImprinterParameter talk to the device only when blImprinterPresent is set.
 * StoreParameter checks and stores the settings without sending anything;
 * InternalSetImprinterParameter sends what is stored. StartForJob and StopForJob then switch motor
 * and head according to blConfigured, and blMotorRunning keeps the motor commands from being
 * repeated.
 */
#include "CImprinter.h"

#include <cstring>
#include <ctime>
#include <limits>
#include <numeric>

#include "IoFields.h"
#include "IoObject.h"
#include "dbg.h"
#include "tlstatus.h"

namespace {

// Status byte 7.
constexpr u8 kStatusPresent = 0x01;
constexpr u8 kStatusHead = 0x02;
constexpr u32 kStatusFlagsByte = 7;

// Block layouts: the length field at bytes 3-6 and what follows.
constexpr u32 kLengthField = 3;
constexpr u32 kDataAfterLength = 7;
constexpr u32 kParameterBlockSize = 39;
constexpr u32 kClockBlockSize = 14;
constexpr u32 kShortBlockSize = 8;
constexpr u32 kFeedCheckBlockSize = 9;
constexpr u32 kCounterHeader = 29;  // 7 direction, 8 zero, 9-28 ten pairs
constexpr u32 kDateTimeHeader = 21; // 7 direction, 8 zero, 9-20 six pairs
constexpr u32 kPairsAt = 9;

// Control flags (byte 7 of the 0x203 control block).
constexpr u8 kControlImage = 0x01;
constexpr u8 kControlCounter = 0x06;
constexpr u8 kControlDateTime = 0x08;
constexpr u32 kDateTimeIndexShift = 4;

// Motor and head values (byte 7).
constexpr u8 kMotorStartPrefire = 1;
constexpr u8 kMotorStart = 5;
constexpr u8 kMotorStopCheck = 2;
constexpr u8 kMotorStop = 0;

// The information record's multi-byte fields, converted to host order.
constexpr u32 kInfoWords32[] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
constexpr u32 kInfoWords16[] = {23, 42, 44};
constexpr u32 kInfoRecordLength = 23;
constexpr u32 kOwnRecordExtra = 7;

// The rest of the block is zero, so the builders write only the bytes that differ; the zero byte 8
// of the pair blocks relies on this. The size must be at least 3.
std::vector<u8> NewBlock(u32 size) {
    std::vector<u8> b(size, 0);
    b[2] = 1;
    return b;
}

// A block of 7 header bytes with its length at 3-6, then the data.
std::vector<u8> DataBlock(const u8* data, u32 size) {
    std::vector<u8> b = NewBlock(size + kDataAfterLength);
    // The length counts the header too: 3 data bytes give a block of 10, with 00 00 00 0A at bytes
    // 3-6.
    PutBE32(&b[kLengthField], size + kDataAfterLength);
    // An empty block may come with a null data pointer, which must not reach memcpy.
    if (size != 0) {
        std::memcpy(&b[kDataAfterLength], data, size);
    }
    return b;
}

// Counter and date-time blocks: direction, zero, the entry pairs, then
// 2 x the sum of the second bytes of data.
std::vector<u8> PairsBlock(u32 header, u8 direction, const u8* first, const u8* second, u32 entries,
                           const u8* data, u32 dataSize) {
    std::vector<u8> b = NewBlock(header + dataSize);
    PutBE32(&b[kLengthField], header + dataSize);
    b[kDataAfterLength] = direction;
    // Interleaves the two arrays from byte 9: entry 2 fills bytes 13 and 14. Ten entries end at
    // byte 28 and six at byte 20, just before the data of their block.
    for (u32 i = 0; i < entries; ++i) {
        b[kPairsAt + 2 * i] = first[i];
        b[kPairsAt + 2 * i + 1] = second[i];
    }
    if (dataSize != 0) {
        std::memcpy(&b[header], data, dataSize);
    }
    return b;
}

// Second bytes 2 and 3 with the rest 0 give 2 * 5 = 10 data bytes. The 0u start value makes the
// sum run in u32 rather than in a byte.
u32 PairDataSize(const u8* second, u32 entries) {
    return 2 * std::accumulate(second, second + entries, 0u);
}

// Whether a multi-page list's date-time element is allowed for the type.
bool DateTimeElementAllowed(u32 index, u8 type) {
    // Of the elements 0 to 5, type 1 allows 0, type 2 allows 1, type 3 allows 0 to 2, type 4
    // allows 0 and 3, type 5 allows 1 and 4, and type 6 allows all six.
    switch (index) {
    case 0:
        return type == 1 || type == 3 || type == 4 || type == 6;
    case 1:
        return type == 2 || type == 3 || type == 5 || type == 6;
    case 2:
        return type == 3 || type == 6;
    case 3:
        return type == 4 || type == 6;
    case 4:
        return type == 5 || type == 6;
    case 5:
        return type == 6;
    default:
        return true;
    }
}

} // namespace

CImprinter::CImprinter(IoObject* io) : pIo(io) {}

bool CImprinter::ReadStatus() {
    return pIo->Read(StatusRecord.data(), kImprinterRecordSize, kImprinterStatus);
}

// The result tells whether the status could be read, not whether an imprinter is there; that is in
// blImprinterPresent, which a failed read clears.
bool CImprinter::FindImprinter() {
    DbgPrintf(1, "=>FindImprinter()");
    const bool ok = ReadStatus();
    blImprinterPresent = ok && (StatusRecord[kStatusFlagsByte] & kStatusPresent) != 0 ? 1 : 0;
    DbgPrintf(1, "ImprinterStatus = %d", blImprinterPresent);
    DbgPrintf(1, "<=FindImprinter ret=%d", ok ? 1 : 0);
    return ok;
}

// Without an imprinter this succeeds with no head and no device access. A failed read leaves
// blHeadPresent at its last value, unlike FindImprinter, which clears its flag.
bool CImprinter::CheckImprinterHead() {
    DbgPrintf(1, "=>CheckImprinterHead()");
    bool ok = true;
    if (blImprinterPresent == 0) {
        blHeadPresent = 0;
    } else {
        ok = ReadStatus();
        if (ok) {
            blHeadPresent = (StatusRecord[kStatusFlagsByte] & kStatusHead) != 0 ? 1 : 0;
        }
    }
    DbgPrintf(1, "ImprinterHeadStatus = %i", blHeadPresent);
    DbgPrintf(1, "<=CheckImprinterHead ret=%d", ok ? 1 : 0);
    return ok;
}

bool CImprinter::GetImprinterInfo(u8* out) {
    DbgPrintf(1, "=>GetImprinterInfo()");
    // Reading into a local record keeps InformationRecord and the caller's buffer unchanged when
    // the read fails.
    std::array<u8, kImprinterRecordSize> read{};
    const bool ok = pIo->Read(read.data(), kImprinterRecordSize, kImprinterInformation);
    if (ok) {
        for (u32 at : kInfoWords32) {
            // The fields lie at odd and even offsets alike, so each converted value goes back by
            // memcpy rather than through a u32 pointer.
            const u32 v = GetBE32(&read[at]);
            std::memcpy(&read[at], &v, sizeof v);
        }
        for (u32 at : kInfoWords16) {
            const u16 v = GetBE16(&read[at]);
            std::memcpy(&read[at], &v, sizeof v);
        }
        InformationRecord = read;
        if (out != nullptr) {
            std::memcpy(out, InformationRecord.data(), kImprinterRecordSize);
        }
    }
    DbgPrintf(1, "<=GetImprinterInfo ret=%d", ok ? 1 : 0);
    return ok;
}

// Relies on GetImprinterInfo having put bytes 23-24 into host order. A field of 93 gives a record
// length of 93 + 7 = 100.
u32 CImprinter::OwnRecordLength() const {
    u16 n = 0;
    std::memcpy(&n, &InformationRecord[kInfoRecordLength], sizeof n);
    return u32{n} + kOwnRecordExtra;
}

// Takes the block by value: a kept buffer such as CounterBuffer is copied and can be sent again,
// while a temporary is moved in.
bool CImprinter::SendBlock(std::vector<u8> block, u16 dataType) {
    return pIo->Send(block.data(), static_cast<u32>(block.size()), dataType);
}

// The length byte is the caller's choice: head and motor blocks carry 8 there, control blocks 1.
bool CImprinter::SendShortBlock(u16 dataType, u8 lengthByte, u8 value) {
    std::vector<u8> b = NewBlock(kShortBlockSize);
    b[6] = lengthByte;
    b[7] = value;
    return SendBlock(std::move(b), dataType);
}

bool CImprinter::EnableImprinterHead() {
    const bool ok = SendShortBlock(kImprinterHead, kShortBlockSize, 1);
    if (!ok) {
        DbgPrintf(1, "send enable imprinter head failure");
    }
    return ok;
}

bool CImprinter::DisableImprinterHead() {
    const bool ok = SendShortBlock(kImprinterHead, kShortBlockSize, 0);
    if (!ok) {
        DbgPrintf(1, "send disable imprinter head failure");
    }
    return ok;
}

// Does nothing when the motor already runs, so the prefire choice of the first successful start
// stands until a stop.
bool CImprinter::StartImprinterMotor(bool prefire) {
    if (blMotorRunning != 0) {
        return true;
    }
    DbgPrintf(1, "=>StartImprinterMotor -- Prefire = %d", prefire ? 1 : 0);
    const bool ok =
        SendShortBlock(kImprinterMotor, kShortBlockSize, prefire ? kMotorStartPrefire : kMotorStart);
    // After a failed send the flag stays 0, so the next call tries again.
    blMotorRunning = ok ? 1 : 0;
    if (!ok) {
        DbgPrintf(1, "send start imprinter motor failure!!");
    }
    return ok;
}

bool CImprinter::StopImprinterMotor(bool needCheck) {
    if (blMotorRunning == 0) {
        return true;
    }
    DbgPrintf(1, "=>StopImprinterMotor -- NeedCheck = %d", needCheck ? 1 : 0);
    const bool ok =
        SendShortBlock(kImprinterMotor, kShortBlockSize, needCheck ? kMotorStopCheck : kMotorStop);
    // Cleared even when the send failed: a second stop then sends nothing and succeeds, and a
    // later start is sent again.
    blMotorRunning = 0;
    if (!ok) {
        DbgPrintf(1, "send stop imprinter motor failure");
    }
    return ok;
}

// Image, counter and date-time type 3 (index 2) together give 0x01 | 0x06 | 0x08 | 0x20 = 0x2F.
u8 CImprinter::ControlFlags() const {
    u8 flags = 0;
    if (blPrintImageEnabled != 0) {
        flags |= kControlImage;
    }
    if (blCounterEnabled != 0) {
        flags |= kControlCounter;
    }
    if (blDateTimeEnabled != 0) {
        flags |= static_cast<u8>(kControlDateTime | byDateTimeIndex << kDateTimeIndexShift);
    }
    return flags;
}

bool CImprinter::SendClock() {
    std::vector<u8> b = NewBlock(kClockBlockSize);
    PutBE32(&b[kLengthField], kClockBlockSize);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2 and sent as 2024
    // (07 E8) and 3.
    PutBE16(&b[7], static_cast<u32>(local.tm_year + 1900));
    b[9] = static_cast<u8>(local.tm_mon + 1);
    b[10] = static_cast<u8>(local.tm_mday);
    b[11] = static_cast<u8>(local.tm_hour);
    b[12] = static_cast<u8>(local.tm_min);
    b[13] = static_cast<u8>(local.tm_sec);
    return SendBlock(std::move(b), kImprinterClock);
}

bool CImprinter::SendParameterBlock() {
    std::vector<u8> b = NewBlock(kParameterBlockSize);
    PutBE32(&b[kLengthField], kParameterBlockSize);
    // The flags decide, not the values: ClearAllData leaves start value, length and positions of
    // an earlier job in place, and a disabled function must send zeros instead.
    if (blCounterEnabled != 0) {
        PutBE32(&b[7], dwCounterStartValue);
        PutBE32(&b[11], CounterLength);
        PutBE32(&b[15], dwCounterYPosition);
        b[27] = CounterControl;
    }
    if (blPrintImageEnabled != 0) {
        PutBE32(&b[19], dwPrintImageYPosition);
    }
    if (blDateTimeEnabled != 0) {
        PutBE32(&b[23], dwDateTimeYPosition);
    }
    return SendBlock(std::move(b), kImprinterParameter);
}

bool CImprinter::InternalSetImprinterParameter() {
    DbgPrintf(1, "=>InternalSetImprinterParameter");
    bool ok = true;
    if (blImprinterPresent == 0) {
        // Nothing to send to.
    } else if (blImprintEnabled == 0) {
        // Control flags of 0 are all the device gets when nothing is to be printed.
        ok = SendShortBlock(kImprinterControl, 1, 0);
    } else {
        // Every block is sent; any that fails fails the whole setting.
        ok = SendClock() && ok;
        // The multi-page list replaces the single flags byte; both go out as kImprinterControl
        // data.
        if (blMultiPagesEnabled != 0 && !MultiPagesBuffer.empty()) {
            // The send stands left of && so that it still runs after an earlier block has failed.
            ok = SendBlock(MultiPagesBuffer, kImprinterControl) && ok;
        } else {
            ok = SendShortBlock(kImprinterControl, 1, ControlFlags()) && ok;
        }
        // Date-time printing needs the counter block as well, and StoreParameter builds it for
        // either function, so the buffer is filled here.
        if (blCounterEnabled != 0 || blDateTimeEnabled != 0) {
            ok = SendBlock(CounterBuffer, kImprinterCounter) && ok;
        }
        if (blPrintImageEnabled != 0) {
            ok = SendBlock(PrintImageBuffer, kImprinterImage) && ok;
        }
        if (blDateTimeEnabled != 0 && !DateTimeBuffer.empty()) {
            ok = SendBlock(DateTimeBuffer, kImprinterDateTime) && ok;
        }
        ok = SendParameterBlock() && ok;
    }
    DbgPrintf(1, "<=InternalSetImprinterParameter ret=%d", ok ? 1 : 0);
    return ok;
}

// Drops the job's settings only. Presence, head and motor state describe the device and must
// outlast a job.
void CImprinter::ClearAllData() {
    blConfigured = blImprintEnabled = blCounterEnabled = blPrintImageEnabled = 0;
    blDateTimeEnabled = blMultiPagesEnabled = byDateTimeIndex = 0;
    MultiPagesBuffer = {};
    CounterBuffer = {};
    PrintImageBuffer = {};
    DateTimeBuffer = {};
}

// Starts from cleared settings and clears them again on each rejection, so no half-stored job
// remains. The data is copied into the blocks, so the caller's buffers may go afterwards. The
// multi-page list comes last because its check needs the flags set by the counter, image and
// date-time parts.
long CImprinter::StoreParameter(const IMPRINTERPARAMETER& p, const u8* counter, const u8* image,
                                const u8* dateTime, const u8* multiPages) {
    ClearAllData();
    // With more data than this, adding the 7 header bytes would wrap around in u32 and give a
    // block smaller than its data.
    constexpr u32 kLargestData = std::numeric_limits<u32>::max() - kDataAfterLength;
    if (p.EnableCounter != 0) {
        blImprintEnabled = blCounterEnabled = 1;
        dwCounterStartValue = p.dwCounterStartValue;
        CounterLength = p.CounterLength;
        dwCounterYPosition = p.dwCounterYPosition;
        CounterControl = p.CounterControl;
    }
    if (blCounterEnabled != 0 || p.DateTimeType != 0) {
        // Counter data is required for date-time printing alone too, as soon as one second byte is
        // not 0.
        const u32 n = PairDataSize(p.CounterSecond, TL_IMPRINTER_COUNTER_ENTRIES);
        if (n != 0 && counter == nullptr) {
            DbgPrintf(1, "SetImprinterParameter: %u bytes of counter data, none given", n);
            ClearAllData();
            return TL_STATUS_PARAMETER_ERROR;
        }
        CounterBuffer = PairsBlock(kCounterHeader, p.DigitNumberDirection, p.CounterFirst, p.CounterSecond,
                                   TL_IMPRINTER_COUNTER_ENTRIES, counter, n);
    }
    if (p.EnablePrintImage != 0) {
        const u32 n = p.dwPrintImageSize;
        if (n > kLargestData || (n != 0 && image == nullptr)) {
            DbgPrintf(1, "SetImprinterParameter: an image of %u bytes %s", n,
                      image == nullptr ? "without data" : "past the block's size");
            ClearAllData();
            return TL_STATUS_PARAMETER_ERROR;
        }
        blImprintEnabled = blPrintImageEnabled = 1;
        dwPrintImageYPosition = p.dwPrintImageYPosition;
        PrintImageBuffer = DataBlock(image, n);
    }
    if (p.DateTimeType != 0) {
        blImprintEnabled = blDateTimeEnabled = 1;
        // Type 0 means off, so the types start at 1 and the index at 0: type 3 is kept as 2.
        byDateTimeIndex = static_cast<u8>(p.DateTimeType - 1);
        dwDateTimeYPosition = p.dwDateTimeYPosition;
        // Without date-time data the function stays enabled but has no block; the sender skips the
        // empty buffer and still sends flags and position.
        if (dateTime != nullptr) {
            DateTimeBuffer = PairsBlock(kDateTimeHeader, p.DateTimeSeparateSymbolDirection, p.DateTimeFirst,
                                        p.DateTimeSecond, TL_IMPRINTER_DATETIME_ENTRIES, dateTime,
                                        PairDataSize(p.DateTimeSecond, TL_IMPRINTER_DATETIME_ENTRIES));
        }
    }
    if (p.EnableMultiPagesSetting != 0) {
        const u32 n = p.dwMultiPagesSettingSize;
        if (n > kLargestData || (n != 0 && multiPages == nullptr)) {
            DbgPrintf(1, "SetImprinterParameter: a multi-page list of %u bytes %s", n,
                      multiPages == nullptr ? "without data" : "past the block's size");
            ClearAllData();
            return TL_STATUS_PARAMETER_ERROR;
        }
        for (u32 i = 0; i < n; ++i) {
            const u8 page = multiPages[i];
            const u32 element = page >> TL_IMPRINTER_PAGE_DATETIME_SHIFT;
            // A page may ask only for functions this job has enabled, and only for a date-time
            // element that its type allows. One bad page rejects the whole job.
            const bool bad = ((page & TL_IMPRINTER_PAGE_IMAGE) != 0 && blPrintImageEnabled == 0) ||
                             ((page & TL_IMPRINTER_PAGE_COUNTER) != 0 && blCounterEnabled == 0) ||
                             ((page & TL_IMPRINTER_PAGE_DATETIME) != 0 &&
                              (blDateTimeEnabled == 0 || !DateTimeElementAllowed(element, p.DateTimeType)));
            if (bad) {
                DbgPrintf(1,
                          "The datetime setting is out of the scope of the SetImprinterParameter defined.");
                ClearAllData();
                return TL_STATUS_PARAMETER_ERROR;
            }
        }
        blMultiPagesEnabled = 1;
        MultiPagesBuffer = DataBlock(multiPages, n);
    }
    // A multi-page list alone does not count as a configured job, since it does not set
    // blImprintEnabled.
    if (blImprintEnabled != 0) {
        blConfigured = 1;
    }
    return TL_STATUS_OK;
}

// The motor is started even for a job without settings, then without prefire. The head is enabled
// only for a configured job when imprinterControl is false, and only after the motor start
// succeeded.
bool CImprinter::StartForJob(bool imprinterControl) {
    const bool configured = blConfigured != 0;
    if (!StartImprinterMotor(configured || imprinterControl)) {
        return false;
    }
    return !configured || imprinterControl || EnableImprinterHead();
}

// A configured job under imprinterControl gets neither a head nor a motor command here. In the
// other cases a failed command returns early and keeps the settings, so the stop can be tried
// again.
bool CImprinter::StopForJob(bool imprinterControl) {
    const bool configured = blConfigured != 0;
    if (configured && !imprinterControl) {
        if (!DisableImprinterHead() || !StopImprinterMotor(true)) {
            return false;
        }
    } else if (!configured && !StopImprinterMotor(true)) {
        return false;
    }
    // The job's settings go; what the device is told of it does not decide
    // the stop.
    ClearAllData();
    // As blImprintEnabled is now 0, this sends just the control block with flags 0, or nothing
    // when no imprinter is present.
    InternalSetImprinterParameter();
    return true;
}

bool CImprinter::RunFeedCheck() {
    if (!EnableImprinterHead()) {
        return false;
    }
    std::vector<u8> b = NewBlock(kFeedCheckBlockSize);
    b[4] = kFeedCheckBlockSize;
    // The chain runs in order and ends at the first failure; the motor stop sends nothing when
    // blMotorRunning is 0.
    return SendBlock(std::move(b), kImprinterFeedCheck) && DisableImprinterHead() && StopImprinterMotor(true);
}
