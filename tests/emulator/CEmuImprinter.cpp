/*
 * Checks and keeps the blocks a host sends to the emulated imprinter and builds the answers to its
 * reads. SetUpImprinter enters handlers in the scanner's table; a read handler computes its answer
 * from the current state, a send handler passes the block to Take. Take first validates, then
 * changes the state, and returns a text only when it refuses. The order of sends matters: a
 * control block or multi-page list clears blConfigured, and only a parameter block taken after it,
 * with imprinting on, sets it again.
 */
#include "CEmuImprinter.h"

#include <algorithm>

#include "CEmuScanner.h"

namespace emu {

namespace {

// Bytes [from, to) of the block are zero.
bool Zeros(const Bytes& b, std::size_t from, std::size_t to) {
    // There is no bounds check here, so a caller must know that the block reaches to; Take tests
    // the size first in the same condition.
    return std::all_of(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                       [](u8 v) { return v == 0; });
}

// 0, 0, 1 and the big-endian length field in bytes 3-6.
bool HasHead(const Bytes& b, u32 lengthField) {
    // The size test stands first because the rest reads up to byte 6. The expected field is a
    // parameter since it need not be the block's size: a control block has 8 bytes but a field of
    // 1.
    return b.size() >= kImprinterRecordHeadSize && b[0] == 0 && b[1] == 0 && b[2] == 1 &&
           Be32(&b[3]) == lengthField;
}

// A date-time or counter block: a head of its size, byte 7 the direction,
// byte 8 zero, the entry pairs from byte 9 and behind them twice as many
// data bytes as the pairs' second bytes add up to.
bool EntryBlock(const Bytes& b, u32 pairs) {
    // The head is 21 bytes for 6 pairs and 29 for 10. With six second bytes of 3, 0, 0, 0, 0, 2
    // the data is 10 bytes, so only a block of 31 bytes passes.
    const std::size_t head = 9 + 2 * pairs;
    if (b.size() < head || !HasHead(b, static_cast<u32>(b.size())) || b[8] != 0) {
        return false;
    }
    std::size_t data = 0;
    for (u32 i = 0; i < pairs; ++i) {
        data += 2u * b[10 + 2 * i];
    }
    return b.size() == head + data;
}

// The parameter fields of the items the control flags leave off are zero.
bool ParameterFitsFlags(const Bytes& b, u8 flags) {
    // Either bit of 0x06 counts as the counter being on. With flags 0x01, bytes 19-22 are free
    // while 7-18, 23-26 and 27 must be zero. It reads up to byte 27, so the 39-byte size must be
    // checked before.
    return ((flags & kImprintCounter) != 0 || (Zeros(b, 7, 19) && b[27] == 0)) &&
           ((flags & kImprintImage) != 0 || Zeros(b, 19, 23)) &&
           ((flags & kImprintDateTime) != 0 || Zeros(b, 23, 27));
}

bool ClockValid(const Bytes& b) {
    // Reads up to byte 13, so the caller checks the 14-byte size first. The year in bytes 7-8 has
    // no range, and second 60 is let through.
    return b[9] >= 1 && b[9] <= 12 && b[10] >= 1 && b[10] <= 31 && b[11] <= 23 && b[12] <= 59 && b[13] <= 60;
}

} // namespace

Bytes CEmuImprinter::DefaultRecord(u32 size) {
    // A size below 7 is raised to 7, which leaves room for the length field: size 0 gives 0, 0, 1,
    // 0, 0, 0, 7.
    Bytes r(std::max(size, kImprinterRecordHeadSize), 0);
    for (std::size_t i = kImprinterRecordHeadSize; i < r.size(); ++i) {
        r[i] = static_cast<u8>(i);
    }
    r[2] = 1;
    SetBe32(&r[3], static_cast<u32>(r.size()));
    return r;
}

Bytes CEmuImprinter::Status() const {
    Bytes b = status;
    b.resize(kImprinterStatusSize, 0);
    // The two low bits are replaced and the other six stay as a test set them: a kept 0xF0 is
    // answered as 0xF3 with the head present and 0xF1 without.
    b[7] = static_cast<u8>((b[7] & ~0x03) | 0x01 | (blHeadPresent ? 0x02 : 0));
    return b;
}

Bytes CEmuImprinter::Information() const {
    Bytes b(kImprinterInfoSize, 0);
    for (std::size_t i = 0; i < dwInformation.size(); ++i) {
        SetBe32(&b[kImprinterInfoWordOffsets[i]], dwInformation[i]);
    }
    for (std::size_t i = 0; i < wInformation.size(); ++i) {
        SetBe16(&b[kImprinterInfoShortOffsets[i]], wInformation[i]);
    }
    const std::size_t body =
        record.size() > kImprinterRecordHeadSize ? record.size() - kImprinterRecordHeadSize : 0;
    // Bytes 23-24 lie in the gap between the words at 19 and 26, so nothing written above is lost.
    // The default record of 128 bytes gives 121.
    SetBe16(&b[kImprinterInfoRecordLength], static_cast<u32>(body));
    return b;
}

std::optional<std::string> CEmuImprinter::Take(u16 type, const Bytes& b) {
    const u32 size = static_cast<u32>(b.size());
    switch (type) {
    case kTypeImprinterParameter:
        if (size != kImprinterParameterSize || !HasHead(b, size) || !Zeros(b, 28, size)) {
            return "a parameter block is 39 bytes, its length field 39, bytes 28-38 zero";
        }
        // Under a multi-page list bControlFlags still holds the flags of an earlier control block,
        // so they are not applied to the parameters.
        if (!blMultiPage && !ParameterFitsFlags(b, bControlFlags)) {
            return "the parameter block sets an item the control block left off";
        }
        parameter = b;
        // With imprinting off the block is still taken and kept, but it does not complete the
        // settings.
        blConfigured = blImprinting;
        break;
    case kTypeImprinterControl:
        // The length field tells the two forms apart, not the size alone: 8 bytes with field 1 are
        // a control block, 8 bytes with field 8 a multi-page list of one byte.
        if (size == kImprinterSwitchSize && HasHead(b, 1)) {
            bControlFlags = b[7];
            blImprinting = b[7] != 0;
            blMultiPage = false;
            multiPageList.clear();
        } else if (size > kImprinterRecordHeadSize && HasHead(b, size)) {
            multiPageList.assign(b.begin() + kImprinterRecordHeadSize, b.end());
            blImprinting = true;
            blMultiPage = true;
        } else {
            return "neither a control block (8 bytes, length field 1) nor a multi-page list (length field "
                   "its size)";
        }
        blConfigured = false;
        break;
    case kTypeImprinterDateTime:
    case kTypeImprinterCounter:
        // Six date-time entries or ten counter entries.
        if (!EntryBlock(b, type == kTypeImprinterDateTime ? 6 : 10)) {
            return "its size in bytes 3-6, byte 8 zero, and behind the entries twice their second bytes' sum";
        }
        (type == kTypeImprinterDateTime ? dateTime : counter) = b;
        break;
    case kTypeImprinterPrintImage:
        if (!HasHead(b, size)) {
            return "a print image has its size in bytes 3-6";
        }
        printImage = b;
        break;
    case kTypeImprinterClock:
        if (size != kImprinterClockSize || !HasHead(b, size) || !ClockValid(b)) {
            return "a clock block is 14 bytes, its length field 14, with a valid date and time";
        }
        clock = CEmuImprinterClock{Be16(&b[7]), b[9], b[10], b[11], b[12], b[13]};
        break;
    case kTypeImprinterRecord:
        // The size must match the record now kept, so a send can change its content but never its
        // length. The test against 7 protects the reads of bytes 2-6 when a test has set a shorter
        // record.
        if (size != record.size() || b.size() < kImprinterRecordHeadSize || b[2] != 1 ||
            Be32(&b[3]) != size) {
            return "the imprinter record is " + std::to_string(record.size()) +
                   " bytes, byte 2 1, its size in bytes 3-6";
        }
        record = b;
        break;
    case kTypeImprinterHead:
        if (size != kImprinterSwitchSize || !HasHead(b, size) || b[7] > 1) {
            return "a head block is 8 bytes, its length field 8, byte 7 0 or 1";
        }
        blHeadEnabled = b[7] == 1;
        break;
    case kTypeImprinterMotor:
        if (size != kImprinterSwitchSize || !HasHead(b, size) ||
            (b[7] != kMotorStop && b[7] != kMotorStartPrefire && b[7] != kMotorStopCheck &&
             b[7] != kMotorStart)) {
            return "a motor block is 8 bytes, its length field 8, byte 7 0, 1, 2 or 5";
        }
        bMotorCommand = b[7];
        // Commands 1 and 5 leave the motor running, 0 and 2 leave it stopped.
        blMotorRunning = b[7] == kMotorStartPrefire || b[7] == kMotorStart;
        break;
    case kTypeImprinterB2:
        if (b != Bytes{0, 0, 1, 0, 9, 0, 0, 0, 0}) {
            return "the 0xB2 block is 0, 0, 1, 0, 9, 0, 0, 0, 0";
        }
        break;
    default:
        return "no imprinter block";
    }
    // Only accepted blocks get here, since each refusal returns above; the log and the counts
    // therefore agree with the kept state.
    blocks.push_back({type, b});
    ++blockCounts[type];
    return std::nullopt;
}

void CEmuScanner::SetUpImprinter() {
    using Answer = Bytes (*)(const CEmuImprinter&);
    // Wraps an answer function into a handler that refuses when there is no imprinter. The answer
    // is captured by value because the handler outlives this call.
    const auto read = [](Answer answer) {
        return [answer](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
            if (!s.imprinter.blPresent) {
                r.check = CEmuSense::Unsupported();
                return;
            }
            r.data = answer(s.imprinter);
        };
    };
    handlers[{kOpRead, EPhase::In, kTypeImprinterStatus}] =
        read([](const CEmuImprinter& i) { return i.Status(); });
    handlers[{kOpRead, EPhase::In, kTypeImprinterInfo}] =
        read([](const CEmuImprinter& i) { return i.Information(); });
    handlers[{kOpRead, EPhase::In, kTypeImprinterRecord}] =
        read([](const CEmuImprinter& i) { return i.record; });
    for (u16 type : {kTypeImprinterParameter, kTypeImprinterControl, kTypeImprinterDateTime,
                     kTypeImprinterCounter, kTypeImprinterPrintImage, kTypeImprinterClock,
                     kTypeImprinterRecord, kTypeImprinterHead, kTypeImprinterMotor, kTypeImprinterB2}) {
        // The type is captured by value, as the loop variable is gone when the handler runs. The
        // key includes operation and phase, so the record type can have both a read and a send
        // handler.
        handlers[{kOpSend, EPhase::Out, type}] = [type](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
            if (!s.imprinter.blPresent) {
                // Refused as an unknown data type, and told: a host learns
                // of the imprinter from its status read first.
                RefuseBlock(c, r, "the device has no imprinter");
                // Set after RefuseBlock, so that this is the sense the reply ends up with.
                r.check = CEmuSense::Unsupported();
                return;
            }
            if (const std::optional<std::string> problem = s.imprinter.Take(type, c.out)) {
                RefuseBlock(c, r, *problem);
            }
        };
    }
}

} // namespace emu
