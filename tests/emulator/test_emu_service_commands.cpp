// The emulated scanner's service commands on the model's wire side: button
// events over every link a test reaches without the driver, the
// calibration-data service, the raw and ultrasonic data, and faults on the
// data types that share a code with a block of the other direction.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "CEmuInProcessLink.h"
#include "CEmuNetPeer.h"
#include "CEmuScanner.h"
#include "EmuNetClient.h"
#include "EmuPattern.h"
#include "EmuScanFixture.h"

namespace {

using namespace emu_scan_test;

// Drives the emulated scanner with raw commands through the fixture's link and compares the
// answers with its state. Tests first prepare the model with Update, PressButtons or
// ScriptButtons, then go through Send and Read, which pair a type code with a length or a block.
// After a check condition ExpectSense fetches the reason. State snapshots then show what the model
// kept or counted, and the protocol error list must hold just the blocks a test malformed on
// purpose.
class EmuServiceCommands : public EmuScanFixture {
protected:
    // The length in the command is taken from the block itself, so the two agree even for a block
    // of the wrong size. A nine-byte calibration start is thus refused for its size, not for a
    // mismatch with the command.
    u8 Send(u16 type, const Bytes& block) {
        return Status(Typed(kOpSend, type, static_cast<u32>(block.size())), block);
    }

    // The in-data of a read, which must end with the status given.
    Bytes Read(u16 type, u32 n, u8 status = kStatusGood) {
        // Exchange returns the data with the status behind it. The size check holds for refused
        // reads as well, so a check condition must still come with all n bytes.
        Bytes in = Exchange(Typed(kOpRead, type, n));
        EXPECT_EQ(in.size(), n + kStatusSize);
        // An empty answer has no last byte to look at; 0xFF makes the comparison fail instead.
        EXPECT_EQ(in.empty() ? 0xFF : in.back(), status);
        // Cuts the status off, and pads a short answer with zeros so that callers may index the
        // result after a failed check.
        in.resize(n);
        return in;
    }

    // Call it right after the command that failed, before another command is sent. The three codes
    // are compared as one array, so a failure prints them together.
    void ExpectSense(u8 key, u8 asc, u8 ascq) {
        const Sense s = RequestSense();
        EXPECT_EQ((std::array<u8, 3>{s.bKey, s.bAsc, s.bAscq}), (std::array<u8, 3>{key, asc, ascq}));
    }

    // Without this bit the model refuses the bulk button read, so a test that reads kTypeButtons
    // with good status calls this first.
    void BulkButtons() {
        scanner.Update([](CEmuState& s) {
            s.inquiry = CEmuScanner::ScanningInquiryBuilder(s.identity).BulkButtons().Build();
        });
    }
};

TEST_F(EmuServiceCommands, ButtonEventsReachEveryLinkOnceAndInOrder) {
    BulkButtons();
    // An arbitrary value that must come back as byte 2 of the bulk reply.
    scanner.Update([](CEmuState& s) { s.bButtonRecordVersion = 0x37; });
    std::vector<CEmuButtonEvent> script;
    for (u8 k = 1; k <= 8; ++k) {
        // Each event has other bytes, k = 3 being built from 3, 4, 0, 0, 9, so a lost, repeated or
        // swapped event shows up in the comparison.
        CEmuButtonEvent e =
            CEmuScanner::ButtonEvent(1, {k, static_cast<u8>(k + 1), 0, 0, static_cast<u8>(k * 3)}, k);
        // The links that carry all eight bytes must hand this value through; the bulk path below
        // adds it by itself.
        e[7] = 0xEE; // the spare byte
        script.push_back(e);
    }
    scanner.ScriptButtons(script);

    CEmuInProcessLink inProcess(scanner);
    ASSERT_TRUE(inProcess.Open());
    CEmuNetPeer peer(scanner);
    ASSERT_TRUE(peer.Start());
    RawNetClient net;
    ASSERT_TRUE(net.Connect(peer.Port(), peer.Greeting().size()));

    // Each link's answer as the 8 bytes of an event (a bulk read carries
    // seven), and what it answers with no event.
    const struct Path {
        // Calling take removes an event if one is waiting. The lambdas hold the links by
        // reference, so they may run only while those objects live.
        const char* szName;
        std::function<Bytes()> take;
        Bytes none;
    } paths[] = {
        {"in process",
         [&] {
             // The fill of 0xCC shows that the link writes all eight bytes: with no event the
             // buffer must come back as zeros, not untouched.
             Bytes e(8, 0xCC);
             EXPECT_TRUE(inProcess.ReadButtons(e.data()));
             return e;
         },
         Bytes(8, 0)},
        {"read 0xA1",
         [&] {
             // The 20 bytes of the reply are the controller id in 0 and 1, the record version in
             // 2, a zero, the seven event bytes in 4 to 10 and nine zeros.
             const Bytes r = Read(kTypeButtons, kButtonReplySize);
             EXPECT_EQ((std::array<u32, 3>{Be16(&r[0]), r[2], r[3]}), (std::array<u32, 3>{kId, 0x37, 0}));
             EXPECT_EQ(Bytes(r.begin() + 11, r.end()), Bytes(9, 0));
             Bytes e(r.begin() + 4, r.begin() + 11);
             e.push_back(0xEE);
             return e;
         },
         Bytes{0, 0, 0, 0, 0, 0, 0, 0xEE}},
        {"the model's wire",
         [&] {
             Bytes e(8, 0);
             // Here the return value tells whether there was an event, so an empty vector stands
             // for none.
             return scanner.TakeButtonEvent(link, e.data()) ? e : Bytes{};
         },
         Bytes{}},
        {"network button query",
         [&] {
             // The event sits in bytes 4 to 11. A reply of another size gives an empty vector,
             // which equals neither an event nor the zeros expected for none, and nothing is
             // sliced out of range.
             const Bytes r = net.BulkIn(kNetButtonReplySize);
             return r.size() == kNetButtonReplySize ? Bytes(r.begin() + 4, r.begin() + 12) : Bytes{};
         },
         Bytes(8, 0)},
    };
    // The four links take turns, so the in-process link gets events 0 and 4, the bulk read 1 and
    // 5, and so on. Right answers in this rotation prove that all of them drain one queue.
    for (std::size_t k = 0; k < script.size(); ++k) {
        const Path& path = paths[k % std::size(paths)];
        SCOPED_TRACE(path.szName);
        EXPECT_EQ(path.take(), Bytes(script[k].begin(), script[k].end())) << "event " << k;
    }
    EXPECT_EQ(scanner.State().dwButtonEventsTaken, script.size());
    for (const Path& path : paths) {
        SCOPED_TRACE(path.szName);
        EXPECT_EQ(path.take(), path.none) << "no event left";
    }
    // Still eight after four polls of the empty queue: an answer without an event does not count
    // as taken.
    EXPECT_EQ(scanner.State().dwButtonEventsTaken, script.size());
    peer.Stop();
    EXPECT_TRUE(peer.Errors().empty());
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

TEST_F(EmuServiceCommands, ButtonsAreReadInBulkOnlyUnderTheirInquiryBit) {
    scanner.PressButtons(CEmuScanner::ButtonEvent(1, {4, 0, 0, 0, 0}, 9));
    Read(kTypeButtons, kButtonReplySize, kStatusCheckCondition);
    ExpectSense(5, 0x20, 0);
    EXPECT_EQ(scanner.State().buttons.size(), 1u) << "a refused read takes no event";
    BulkButtons();
    // The event starts at byte 4 of the reply, so byte 5 is its byte 1, the 4 pressed above.
    EXPECT_EQ(Read(kTypeButtons, kButtonReplySize)[5], 4);
    EXPECT_TRUE(scanner.State().buttons.empty());
}

TEST_F(EmuServiceCommands, CalibrationServiceCountsStartsAndScriptsBusyStates) {
    scanner.Update([](CEmuState& s) {
        s.dwCalibrationRuns = 0x01020304;
        // Used up by reads of the calibration state only; the starts sent in between leave it
        // alone.
        s.dwCalibrationBusyReads = 2;
    });
    // Id first, then the run count with its high byte first in bytes 4 to 7.
    EXPECT_EQ(Read(kTypeCalibrationRuns, kServiceStateSize), (Bytes{0x12, 0x34, 0, 0, 1, 2, 3, 4}));

    const Bytes start = {0, 0, 0, 8, 0, 0, 0, 0};
    EXPECT_EQ(Send(kTypeCalibrationStart, start), kStatusGood);
    // Each block departs from the good one in a single point, so each check of the model is met
    // alone.
    const struct Case {
        const char* szWhat;
        Bytes block;
    } bad[] = {{"byte 2 = 1", {0, 0, 1, 8, 0, 0, 0, 0}},
               {"byte 3 = 9", {0, 0, 0, 9, 0, 0, 0, 0}},
               {"byte 7 set", {0, 0, 0, 8, 0, 0, 0, 1}},
               {"nine bytes", {0, 0, 0, 8, 0, 0, 0, 0, 0}}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Send(kTypeCalibrationStart, c.block), kStatusCheckCondition);
        ExpectSense(5, 0x26, 0);
    }
    EXPECT_EQ(scanner.ProtocolErrors().size(), std::size(bad));
    EXPECT_EQ(Send(kTypeCalibrationStart, start), kStatusGood);
    // Six blocks were sent, but the four refused ones count as errors and not as starts.
    EXPECT_EQ(scanner.State().dwCalibrationStarts, 2u);

    // Busy twice, then finished for good.
    for (u8 busy : {1, 1, 0, 0}) {
        EXPECT_EQ(Read(kTypeCalibrationState, kServiceStateSize), (Bytes{0x12, 0x34, 0, 0, busy, 0, 0, 0}));
    }
    // The read of the same code is the calibration information still.
    Bytes info = scanner.State().calibrationInfo;
    // The answer carries the controller id in its first two bytes, so the expected copy gets it
    // too.
    SetBe16(&info[0], kId);
    EXPECT_EQ(Read(kTypeCalibrationInfo, kCalibrationInfoSize), info);
}

TEST_F(EmuServiceCommands, RawDataRequestsAnswersAndStreams) {
    Bytes request = {0, 0, 1, 20};
    for (u8 k = 4; k < 20; ++k) {
        request.push_back(k);
    }
    EXPECT_EQ(Send(kTypeRawDataRequest, request), kStatusGood);
    // One bad block is a byte short under an unchanged head, the other has the right length and a
    // wrong byte 2.
    Bytes wrongHead = request;
    wrongHead[2] = 2;
    for (const Bytes& bad : {Bytes(request.begin(), request.end() - 1), wrongHead}) {
        EXPECT_EQ(Send(kTypeRawDataRequest, bad), kStatusCheckCondition);
        ExpectSense(5, 0x26, 0);
    }
    EXPECT_EQ(scanner.State().rawDataRequests, std::vector<Bytes>{request});

    scanner.Update([](CEmuState& s) { s.wRawDataInfo = {0x1440, 0x8001, 3, 4, 0xFFFF}; });
    // The five words follow from byte 4 on, high byte first: 0x1440 comes as 14 40. The rest is
    // zeros.
    Bytes answer = {0x12, 0x34, 0, 0, 0x14, 0x40, 0x80, 0x01, 0, 3, 0, 4, 0xFF, 0xFF};
    answer.resize(kRawDataInfoSize, 0);
    EXPECT_EQ(Read(kTypeRawDataInfo, kRawDataInfoSize), answer);

    // Raw data run on from read to read, without a controller id; a request
    // starts them anew.
    EXPECT_EQ(Read(kTypeRawData, 10), PatternServiceBytes(kTypeRawData, 0, 10));
    EXPECT_EQ(Read(kTypeRawData, 6), PatternServiceBytes(kTypeRawData, 10, 6));
    EXPECT_EQ(Send(kTypeRawDataRequest, request), kStatusGood);
    EXPECT_EQ(Read(kTypeRawData, 4), PatternServiceBytes(kTypeRawData, 0, 4));

    Bytes ultrasonic = PatternServiceBytes(kTypeUltrasonic, 0, 12);
    SetBe16(&ultrasonic[0], kId);
    EXPECT_EQ(Read(kTypeUltrasonic, 12), ultrasonic);
    // Guards the checks above: were the two patterns equal, an answer from the wrong stream would
    // pass.
    EXPECT_NE(PatternServiceBytes(kTypeUltrasonic, 0, 12), PatternServiceBytes(kTypeRawData, 0, 12));
    EXPECT_EQ(scanner.ProtocolErrors().size(), 2u);
}

// The Sends that share their code with a service read keep working.
TEST_F(EmuServiceCommands, SendsOfTheSameCodesAreTheirOwnBlocks) {
    const Bytes paperRelease = {0, 0, 1, 1, 1, 0, 0};
    Bytes sendBack(kSendBackHeaderSize, 0);
    sendBack[2] = 100;
    sendBack[3] = kSendBackHeaderSize;
    const Bytes setting = {0, 0, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(Send(kTypePaperRelease, paperRelease), kStatusGood);
    EXPECT_EQ(Send(kTypeSendBackHeader, sendBack), kStatusGood);
    EXPECT_EQ(Send(kTypeUltrasonic, setting), kStatusGood);
    const CEmuState s = scanner.State();
    EXPECT_EQ(s.paperReleases, std::vector<Bytes>{paperRelease});
    EXPECT_EQ(s.sendBackHeader, sendBack);
    // The block is filed under its type code; at() throws if nothing was stored there.
    EXPECT_EQ(s.sentSettings.at(0x9C), setting);
    EXPECT_TRUE(s.rawDataRequests.empty());
}

// A check condition injected on one direction of a code comes due there and
// not on the other.
TEST_F(EmuServiceCommands, FaultsComeDueOnTheDirectionTheyName) {
    // The last two cases address the imprinter.
    scanner.Update([](CEmuState& s) { s.imprinter.blPresent = true; });
    Bytes sendBack(kSendBackHeaderSize, 0);
    sendBack[2] = 100;
    sendBack[3] = kSendBackHeaderSize;
    // Each case holds a read length and a block that are valid for the same code, so either
    // direction answers good unless a fault is due.
    const struct Case {
        u16 wType;
        u32 dwReadLength;
        Bytes send;
    } cases[] = {
        {kTypeRawDataInfo, kRawDataInfoSize, {0, 0, 1, 0, 0, 0, 0}},
        {kTypeCalibrationStart, kCalibrationInfoSize, {0, 0, 0, 8, 0, 0, 0, 0}},
        {kTypeRawData, 64, sendBack},
        {kTypeUltrasonic, 64, {0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {kTypeImprinterB2, kDuplexModeBlockSize, {0, 0, 1, 0, 9, 0, 0, 0, 0}},
        {kTypeImprinterRecord, kImprinterRecordDefaultSize,
         CEmuImprinter::DefaultRecord(kImprinterRecordDefaultSize)},
    };
    const CEmuSense sense = CEmuSense::Condition(2, 0x80, 0x01);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wType);
        for (const u8 faulted : {kOpRead, kOpSend}) {
            scanner.InjectFault(CEmuFault::Check(faulted, c.wType, sense));
            const auto run = [&](u8 opcode, u8 status) {
                if (opcode == kOpRead) {
                    Read(c.wType, c.dwReadLength, status);
                } else {
                    EXPECT_EQ(Send(c.wType, c.send), status);
                }
            };
            const u8 other = faulted == kOpRead ? kOpSend : kOpRead;
            // The other direction runs first, while the fault is pending: it must neither meet the
            // fault nor use it up. The faulted direction then fails once and is good again.
            run(other, kStatusGood);
            run(faulted, kStatusCheckCondition);
            ExpectSense(2, 0x80, 0x01);
            run(faulted, kStatusGood);
        }
    }
    EXPECT_TRUE(scanner.ProtocolErrors().empty());
}

} // namespace
