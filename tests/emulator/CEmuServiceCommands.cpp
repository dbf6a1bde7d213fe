// The firmware's service commands: the panel buttons read in bulk, the
// calibration-data service, the sensor's raw data and the ultrasonic
// sensor's data (CEmuScanner.h tells what each block holds).
#include <algorithm>

#include "CEmuScanner.h"
#include "EmuPattern.h"

namespace emu {

namespace {

// The length test comes first, so an inquiry block too short to hold the options byte counts as
// one without bulk reads instead of being read past its end.
bool BulkButtonRead(const Bytes& inquiry) {
    return inquiry.size() > kInquiryButtonOptions &&
           (inquiry[kInquiryButtonOptions] & kInquiryBulkButtons) != 0;
}

} // namespace

// Takes the oldest event off the queue and counts it. With an empty queue nothing changes, so the
// counter covers only events really handed out.
std::optional<CEmuButtonEvent> NextButtonEvent(CEmuState& s) {
    if (s.buttons.empty()) {
        return std::nullopt;
    }
    const CEmuButtonEvent event = s.buttons.front();
    s.buttons.pop_front();
    ++s.dwButtonEventsTaken;
    return event;
}

// Fills the handler table, keyed by operation, direction and data type. Read handlers build their
// answer in r.data, send handlers check c.out first and change the state only when the block is
// accepted, and whatever has to last from one command to the next lives in the state.
void CEmuScanner::SetUpServiceCommands() {
    handlers[{kOpRead, EPhase::In, kTypeButtons}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        // The refusal comes before the queue is touched, so a queued event survives a read that is
        // not supported.
        if (!BulkButtonRead(s.inquiry)) {
            r.check = CEmuSense::Unsupported();
            return;
        }
        // The block has its full size even without an event; bytes 4 to 10 then simply stay zero.
        r.data.assign(kButtonReplySize, 0);
        r.data[2] = s.bButtonRecordVersion;
        if (const std::optional<CEmuButtonEvent> event = NextButtonEvent(s)) {
            std::copy(event->begin(), event->begin() + 7, r.data.begin() + 4);
        }
    };

    handlers[{kOpRead, EPhase::In, kTypeCalibrationRuns}] = [](const CEmuCommand&, CEmuState& s,
                                                               CEmuReply& r) {
        r.data.assign(kServiceStateSize, 0);
        SetBe32(&r.data[4], s.dwCalibrationRuns);
    };
    handlers[{kOpSend, EPhase::Out, kTypeCalibrationStart}] = [](const CEmuCommand& c, CEmuState& s,
                                                                 CEmuReply& r) {
        // The comparison covers length and content, so a block that is shorter or longer than
        // these eight bytes is refused too and no start is counted.
        if (c.out != Bytes{0, 0, 0, static_cast<u8>(kServiceStateSize), 0, 0, 0, 0}) {
            RefuseBlock(c, r, "the calibration start block is zeros but byte 3 = 8");
            return;
        }
        ++s.dwCalibrationStarts;
    };
    handlers[{kOpRead, EPhase::In, kTypeCalibrationState}] = [](const CEmuCommand&, CEmuState& s,
                                                                CEmuReply& r) {
        r.data.assign(kServiceStateSize, 0);
        // Each read uses up one busy answer: with the counter at 2, byte 4 reads 1, 1 and then 0
        // from the third read on.
        if (s.dwCalibrationBusyReads != 0) {
            --s.dwCalibrationBusyReads;
            r.data[4] = 1;
        }
    };

    handlers[{kOpSend, EPhase::Out, kTypeRawDataRequest}] = [](const CEmuCommand& c, CEmuState& s,
                                                               CEmuReply& r) {
        const Bytes& b = c.out;
        if (b.size() != kRawDataRequestSize || b[0] != 0 || b[1] != 0 || b[2] != 1 ||
            b[3] != kRawDataRequestSize) {
            RefuseBlock(c, r, "a raw-data request is 20 bytes, 0, 0, 1, 20 first");
            return;
        }
        s.rawDataRequests.push_back(b);
        // An accepted request restarts the raw data at its beginning; a refused one returns above
        // and leaves the position alone.
        s.dwRawDataPosition = 0;
    };
    handlers[{kOpRead, EPhase::In, kTypeRawDataInfo}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data.assign(kRawDataInfoSize, 0);
        for (std::size_t i = 0; i < s.wRawDataInfo.size(); ++i) {
            // Words follow the four leading bytes two by two: word 0 is at offset 4, word 3 at
            // offset 10.
            SetBe16(&r.data[4 + 2 * i], s.wRawDataInfo[i]);
        }
    };
    handlers[{kOpRead, EPhase::In, kTypeRawData}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        r.data = PatternServiceBytes(kTypeRawData, s.dwRawDataPosition, c.dwLength);
        // The position moves on by the length asked for, so two reads of 100 bytes cover offsets 0
        // to 99 and 100 to 199.
        s.dwRawDataPosition += c.dwLength;
    };
    handlers[{kOpRead, EPhase::In, kTypeUltrasonic}] = [](const CEmuCommand& c, CEmuState&, CEmuReply& r) {
        // No position is kept here: every read starts again at offset 0.
        r.data = PatternServiceBytes(kTypeUltrasonic, 0, c.dwLength);
    };
}

} // namespace emu
