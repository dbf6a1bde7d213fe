// Whole jobs that meet one fault each, at each point of a job where the
// emulated scanner can place it: the job ends within its bound, with the
// code the host looks for, the unit released, the job's threads joined, the
// tracked memory given back, and the next job on the same device scans a
// page whole.
//
// Combinations the emulated scanner cannot produce, and so left out:
// - a stall or a disconnect in the middle of a page's block: both take the
//   whole read (the block before is whole, the one after never comes);
// - a skew or a multi-feed in the block that ends a page (the device tells
//   no condition there), so they sit in a page of several blocks;
// - a cancel button or a jam on a release, a media check or a window: the
//   device reports them only on image reads (a check condition with their
//   sense on another command is a row of the sense table below);
// - allocation and thread-creation failures: the program that can make
//   them fail (test_scan_start_failures.cpp) cannot run under the thread
//   sanitizer, which this program does.
// Rows not yet in the table:
// - a stall (the link's bound holds the job about 30 s: too slow here;
//   test_scan_faults.cpp has one);
// - a lost link at the media check between sheets: the job's calls all
//   return 0 where the lost link's -2023 is looked for;
// - the rear side of a duplex sheet (jam, cancel button, lost link): no
//   page carries the code, whether the emulated sheet or the driver is at
//   fault is not settled;
// - a lost link on the job's release: the release never reaches the device,
//   which keeps its unit reserved.
#include <gtest/gtest.h>

#include <string>

#include "CLLDMemoryManager.h"
#include "CScannerManagerScannerItem.h"
#include "ScanJobSupport.h"
#include "TlApiGuard.h"

using namespace scantest;

namespace {

enum class EFault {
    Check,      // the command answers a check condition with the case's sense
    Disconnect, // the device drops the link on the command or the read
    Stall,      // the device takes the command or the read and answers nothing
    Sheet,      // an event of the sheet's reading (CEmuSheetEvent)
};

enum class EPoint {
    JobStart,      // the job's reserve unit
    Preparation,   // the first gamma table of the page's preparation
    Window,        // the page's window
    FirstBlock,    // the page's first image read
    MidPage,       // a later block of a page of several blocks
    PageEnd,       // the release of the first page, or its end of page
    BetweenSheets, // the media check after the first page, or the second page's reserve
    RearSide,      // the rear side of the first sheet of a duplex job
    JobEnd,        // the job's release
};

struct SenseOf {
    u8 bKey = 0, bAsc = 0, bAscq = 0;
};

struct MatrixCase {
    const char* szName;
    EFault eFault;
    EPoint ePoint;
    // The first non-zero result of the job's exported calls; 0: none.
    long lCode;
    // The job delivers all its pages (a fault told as a message, or one
    // after the last page); else it ends early.
    bool blGoesOn;
    // A code a page carries in its status list (a message or the failed
    // page's status); 0: none looked for.
    i64 lPageCode = 0;
    SenseOf sense{};
    emu::EEmuSheetEvent eEvent = emu::EEmuSheetEvent::Jam;
    u32 dwNth = 1; // which command of its kind gets the fault
};

constexpr u32 kSheets = 3;

class FaultMatrix : public ScanOverNetwork, public ::testing::WithParamInterface<MatrixCase> {
protected:
    static bool Duplex(const MatrixCase& c) { return c.ePoint == EPoint::RearSide; }
    static bool LargePage(const MatrixCase& c) { return c.ePoint == EPoint::MidPage; }

    // The sheets of the job, the first carrying the case's sheet event.
    static std::vector<emu::CEmuSheet> Sheets(const MatrixCase& c) {
        std::vector<emu::CEmuSheet> sheets(kSheets);
        const bool onTheSheet = c.ePoint == EPoint::MidPage || c.ePoint == EPoint::RearSide;
        if (c.eFault == EFault::Sheet || (onTheSheet && c.eFault != EFault::Check)) {
            emu::EEmuSheetEvent kind = c.eEvent;
            if (c.eFault == EFault::Disconnect) {
                kind = emu::EEmuSheetEvent::Disconnect;
            } else if (c.eFault == EFault::Stall) {
                kind = emu::EEmuSheetEvent::Stall;
            }
            const u32 at = LargePage(c) ? 200000u : Duplex(c) ? 9000u : 0u;
            sheets[0].event = emu::CEmuSheetEvent{kind, at, Duplex(c) ? 1u : 0u};
        }
        return sheets;
    }

    // The command fault of the case, for faults on commands.
    static std::optional<emu::CEmuFault> CommandFault(const MatrixCase& c) {
        if (c.eFault != EFault::Check && c.eFault != EFault::Disconnect && c.eFault != EFault::Stall) {
            return std::nullopt;
        }
        u8 op = 0;
        u32 code = emu::kAnyCode;
        switch (c.ePoint) {
        case EPoint::JobStart:
            op = emu::kOpReserveUnit, code = 2;
            break;
        case EPoint::Preparation:
            op = emu::kOpSend, code = emu::kTypeGamma;
            break;
        case EPoint::Window:
            op = emu::kOpSetWindow;
            break;
        case EPoint::FirstBlock:
            op = emu::kOpRead, code = emu::kTypeImage;
            break;
        case EPoint::MidPage:
            if (c.eFault != EFault::Check) {
                return std::nullopt; // a sheet event
            }
            op = emu::kOpRead, code = emu::kTypeImage;
            break;
        case EPoint::PageEnd:
            op = emu::kOpReleaseUnit, code = 0;
            break;
        case EPoint::BetweenSheets:
            op = emu::kOpMediaCheck;
            break;
        case EPoint::JobEnd:
            op = emu::kOpReleaseUnit, code = 2;
            break;
        case EPoint::RearSide:
            return std::nullopt; // a sheet event
        }
        emu::CEmuFault f =
            c.eFault == EFault::Check
                ? emu::CEmuFault::Check(op, code,
                                        emu::CEmuSense::Condition(c.sense.bKey, c.sense.bAsc, c.sense.bAscq))
                : emu::CEmuFault::Of(c.eFault == EFault::Stall ? emu::EEmuFault::Stall
                                                               : emu::EEmuFault::Disconnect,
                                     op, code);
        f.dwNth = c.dwNth;
        return f;
    }

    SCANPARAMETER_UNION Parameters(const MatrixCase& c) const {
        SCANPARAMETER_UNION p = LargePage(c) ? PageParameters(TL_COLOUR_GREY, 8, 800, 600)
                                             : PageParameters(TL_COLOUR_GREY, 8, 200, 120);
        if (Duplex(c)) {
            p.ScanMethod = TL_METHOD_FEEDER_DUPLEX;
        }
        return p;
    }

    bool JobOpen() const {
        CScannerManagerScannerItem* item = TlFindItem(hDevice);
        return item != nullptr && item->blJobStarted != 0;
    }

    struct JobResult {
        long lCode = 0; // the first non-zero result of an exported call
        u32 dwPages = 0;
        bool blEnded = true; // every page ended within its bound
    };

    // Pages of one job while it stays open, at most `pages`, then its end.
    JobResult RunJob(const SCANPARAMETER_UNION& parameters, u32 pages, std::chrono::seconds bound) {
        JobResult r;
        auto note = [&r](long rc) {
            if (r.lCode == 0) {
                r.lCode = rc;
            }
        };
        note(TLStartJob(0, &hDevice));
        SCANPARAMETER_UNION p = parameters;
        note(TLSetParameter(0, &hDevice, &p));
        for (u32 k = 0; k < pages; ++k) {
            host.StartPage();
            const long started = TLStartScan(CHost::kContext, &hDevice, &CHost::Callback, 0);
            note(started);
            if (started != 0) {
                break;
            }
            ++r.dwPages;
            if (!host.WaitPageEnd(bound)) {
                r.blEnded = false;
                break;
            }
            note(TLStopScan(0, &hDevice, 0));
            if (!JobOpen()) {
                break;
            }
        }
        note(TLStopJob(0, &hDevice));
        return r;
    }
};

TEST_P(FaultMatrix, TheJobEndsCleanlyAndTheNextJobScans) {
    const MatrixCase& c = GetParam();
    scanner.Update([&c](emu::CEmuState& s) { s.bDuplexMode = Duplex(c) ? 6 : s.bDuplexMode; });
    Open(Sheets(c));
    const int threads = ThreadCount();
    const u32 blocks = pMemManager->Count();
    if (std::optional<emu::CEmuFault> f = CommandFault(c)) {
        scanner.InjectFault(*f);
    }
    const u32 pages = Duplex(c) ? 2 * kSheets : kSheets;
    const SCANPARAMETER_UNION p = Parameters(c);
    if (!c.blGoesOn && c.lCode != 0) {
        // A stopping skew or multi-feed may come in the call with the page's
        // last bytes, where the list alone does not tell it from a message.
        host.ExpectStatus(c.lCode);
    }
    const JobResult r = RunJob(p, pages, std::chrono::seconds(c.eFault == EFault::Stall ? 90 : 30));
    ASSERT_TRUE(r.blEnded) << "a page did not end";
    EXPECT_EQ(r.lCode, c.lCode);
    if (c.blGoesOn) {
        EXPECT_EQ(r.dwPages, pages) << "the job went on";
    } else {
        EXPECT_LT(r.dwPages, pages) << "the job ended at the fault";
    }
    if (c.lPageCode != 0) {
        bool found = false;
        for (const ReceivedPage& page : host.Pages()) {
            found = found || page.HasCode(c.lPageCode);
        }
        EXPECT_TRUE(found) << "no page carries " << c.lPageCode;
    }
    EXPECT_FALSE(scanner.State().blReserved) << "the unit is released";
    EXPECT_EQ(ThreadCount(), threads) << "the job's threads are joined";
    EXPECT_EQ(pMemManager->Count(), blocks) << "the job's tracked blocks are freed";

    // The next job on the same device: one page, whole.
    host.ExpectStatus(0);
    scanner.ClearFaults();
    scanner.LoadFeeder({emu::CEmuSheet{}});
    const std::size_t before = host.Pages().size();
    const u32 sheet = static_cast<u32>(scanner.State().sheetReads.size()) + 1;
    SCANPARAMETER_UNION next = PageParameters(TL_COLOUR_GREY, 8, 200, 120);
    next.JobPages = 1;
    const JobResult second = RunJob(next, 1, std::chrono::seconds(30));
    EXPECT_EQ(second.lCode, 0);
    const std::vector<ReceivedPage> all = host.Pages();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().bytes, Expected(next, sheet, 120)) << "the next job's page is whole";
    EXPECT_FALSE(scanner.State().blReserved);
}

using emu::EEmuSheetEvent;

// A check condition on the first image read with each sense pair the
// driver maps, and with each sense key that carries a code of its own.
const MatrixCase kSenseCases[] = {
    {"Sense1502", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_1502, false, 0, {3, 0x15, 0x02}},
    {"Sense1504", EFault::Check, EPoint::FirstBlock, TL_STATUS_SCANNER_LOCKED, false, 0, {3, 0x15, 0x04}},
    {"Sense1505", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_1505, false, 0, {3, 0x15, 0x05}},
    {"Sense1A00", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x1A, 0x00}},
    {"Sense2000", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x20, 0x00}},
    {"Sense2600", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x26, 0x00}},
    {"Sense2601", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x26, 0x01}},
    {"Sense2602", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x26, 0x02}},
    {"Sense2C02", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x2C, 0x02}},
    {"Sense4401", EFault::Check, EPoint::FirstBlock, TL_STATUS_FLATBED_DRAM, false, 0, {4, 0x44, 0x01}},
    {"Sense4402", EFault::Check, EPoint::FirstBlock, TL_STATUS_ADF_DRAM, false, 0, {4, 0x44, 0x02}},
    {"Sense4403", EFault::Check, EPoint::FirstBlock, TL_STATUS_NVRAM_WRITE_ERROR, false, 0, {4, 0x44, 0x03}},
    {"Sense6001", EFault::Check, EPoint::FirstBlock, TL_STATUS_FLATBED_LAMP, false, 0, {4, 0x60, 0x01}},
    {"Sense6002", EFault::Check, EPoint::FirstBlock, TL_STATUS_ADF_LAMP, false, 0, {4, 0x60, 0x02}},
    {"Sense6003", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_6003, false, 0, {4, 0x60, 0x03}},
    {"Sense6200", EFault::Check, EPoint::FirstBlock, TL_STATUS_HOME_FAILED, false, 0, {4, 0x62, 0x00}},
    {"Sense8001", EFault::Check, EPoint::FirstBlock, TL_STATUS_PAPER_JAM, false, 0, {3, 0x80, 0x01}},
    {"Sense8009", EFault::Check, EPoint::FirstBlock, TL_STATUS_PAPER_JAM, false, 0, {3, 0x80, 0x09}},
    {"Sense8002CoverOpen",
     EFault::Check,
     EPoint::FirstBlock,
     TL_STATUS_ADF_COVER_OPEN,
     false,
     0,
     {2, 0x80, 0x02}},
    {"Sense8003", EFault::Check, EPoint::FirstBlock, TL_STATUS_NO_PAPER, false, 0, {2, 0x80, 0x03}},
    {"Sense8007", EFault::Check, EPoint::FirstBlock, TL_STATUS_FLATBED_COVER_OPEN, false, 0, {2, 0x80, 0x07}},
    {"Sense8015", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_8015, false, 0, {3, 0x80, 0x15}},
    {"Sense801D", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_801D, false, 0, {3, 0x80, 0x1D}},
    {"Sense8023", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_8023, false, 0, {3, 0x80, 0x23}},
    {"Sense8024", EFault::Check, EPoint::FirstBlock, TL_STATUS_DEVICE_8024, false, 0, {3, 0x80, 0x24}},
    {"Sense8025", EFault::Check, EPoint::FirstBlock, TL_STATUS_STAPLE, false, 0, {3, 0x80, 0x25}},
    {"Sense9000", EFault::Check, EPoint::FirstBlock, TL_STATUS_SCANNER_BUSY, false, 0, {2, 0x90, 0x00}},
    {"SenseA001", EFault::Check, EPoint::FirstBlock, TL_STATUS_SCANNER_BUSY, false, 0, {2, 0xA0, 0x01}},
    {"SenseUnknownPair", EFault::Check, EPoint::FirstBlock, TL_STATUS_UNKNOWN, false, 0, {4, 0x47, 0x00}},
    {"SenseKeyNotReady", EFault::Check, EPoint::FirstBlock, TL_STATUS_WARMING_UP, false, 0, {2, 0, 0}},
    {"SenseKeyMedium", EFault::Check, EPoint::FirstBlock, TL_STATUS_HANDSHAKE_TIMEOUT, false, 0, {3, 0, 0}},
    {"SenseKeyIllegal", EFault::Check, EPoint::FirstBlock, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0, 0x06}},
    {"SenseKeyAborted", EFault::Check, EPoint::FirstBlock, TL_STATUS_READ_ABORT, false, 0, {0x0B, 0, 0}},
    // 80 1C and 80 05 in a page's first block: the job's flags say a skew
    // stops and a multi-feed goes on as a message.
    {"Sense801CSkew", EFault::Check, EPoint::MidPage, TL_STATUS_SKEW, false, TL_STATUS_SKEW, {3, 0x80, 0x1C}},
    {"Sense8005MultiFeed", EFault::Check, EPoint::MidPage, 0, true, TL_STATUS_MULTIFEED, {3, 0x80, 0x05}},
};

// Each fault at each point of a job.
const MatrixCase kPointCases[] = {
    {"JobStartCoverOpen",
     EFault::Check,
     EPoint::JobStart,
     TL_STATUS_ADF_COVER_OPEN,
     false,
     0,
     {2, 0x80, 0x02}},
    {"JobStartLamp", EFault::Check, EPoint::JobStart, TL_STATUS_ADF_LAMP, false, 0, {4, 0x60, 0x02}},
    {"JobStartDisconnect", EFault::Disconnect, EPoint::JobStart, TL_STATUS_SYSTEM_ERROR, false},
    {"PreparationLamp", EFault::Check, EPoint::Preparation, TL_STATUS_ADF_LAMP, false, 0, {4, 0x60, 0x02}},
    {"PreparationDisconnect", EFault::Disconnect, EPoint::Preparation, TL_STATUS_SYSTEM_ERROR, false},
    {"WindowRefused", EFault::Check, EPoint::Window, TL_STATUS_PARAMETER_ERROR, false, 0, {5, 0x26, 0x00}},
    {"WindowDisconnect", EFault::Disconnect, EPoint::Window, TL_STATUS_SYSTEM_ERROR, false},
    {"FirstBlockDisconnect", EFault::Disconnect, EPoint::FirstBlock, TL_STATUS_SYSTEM_ERROR, false,
     TL_STATUS_SYSTEM_ERROR},
    {"FirstBlockJam",
     EFault::Sheet,
     EPoint::FirstBlock,
     TL_STATUS_PAPER_JAM,
     false,
     TL_STATUS_PAPER_JAM,
     {},
     EEmuSheetEvent::Jam},
    {"FirstBlockCancelButton",
     EFault::Sheet,
     EPoint::FirstBlock,
     TL_STATUS_READ_ABORT,
     false,
     TL_STATUS_READ_ABORT,
     {},
     EEmuSheetEvent::CancelButton},
    {"MidPageJam",
     EFault::Sheet,
     EPoint::MidPage,
     TL_STATUS_PAPER_JAM,
     false,
     TL_STATUS_PAPER_JAM,
     {},
     EEmuSheetEvent::Jam},
    {"MidPageSkew",
     EFault::Sheet,
     EPoint::MidPage,
     TL_STATUS_SKEW,
     false,
     TL_STATUS_SKEW,
     {},
     EEmuSheetEvent::Skew},
    {"MidPageMultiFeed",
     EFault::Sheet,
     EPoint::MidPage,
     0,
     true,
     TL_STATUS_MULTIFEED,
     {},
     EEmuSheetEvent::MultiFeed},
    {"MidPageCancelButton",
     EFault::Sheet,
     EPoint::MidPage,
     TL_STATUS_READ_ABORT,
     false,
     TL_STATUS_READ_ABORT,
     {},
     EEmuSheetEvent::CancelButton},
    {"MidPageDisconnect", EFault::Disconnect, EPoint::MidPage, TL_STATUS_SYSTEM_ERROR, false,
     TL_STATUS_SYSTEM_ERROR},
    {"MidPageCoverOpen",
     EFault::Check,
     EPoint::MidPage,
     TL_STATUS_ADF_COVER_OPEN,
     false,
     TL_STATUS_ADF_COVER_OPEN,
     {2, 0x80, 0x02},
     EEmuSheetEvent::Jam,
     3},
    {"PageEndMultiFeedAtEnd",
     EFault::Sheet,
     EPoint::PageEnd,
     0,
     true,
     TL_STATUS_MULTIFEED,
     {},
     EEmuSheetEvent::MultiFeedAtEnd},
    {"PageEndReleaseJam", EFault::Check, EPoint::PageEnd, TL_STATUS_PAPER_JAM, false, 0, {3, 0x80, 0x01}},
    {"PageEndReleaseDisconnect", EFault::Disconnect, EPoint::PageEnd, TL_STATUS_SYSTEM_ERROR, false},
    {"BetweenSheetsCoverOpen",
     EFault::Check,
     EPoint::BetweenSheets,
     TL_STATUS_ADF_COVER_OPEN,
     false,
     0,
     {2, 0x80, 0x02},
     EEmuSheetEvent::Jam,
     2},
    {"JobEndReleaseRefused", EFault::Check, EPoint::JobEnd, 0, true, 0, {4, 0x44, 0x01}},
};

std::string NameOf(const ::testing::TestParamInfo<MatrixCase>& info) {
    return info.param.szName;
}

INSTANTIATE_TEST_SUITE_P(Senses, FaultMatrix, ::testing::ValuesIn(kSenseCases), NameOf);
INSTANTIATE_TEST_SUITE_P(Points, FaultMatrix, ::testing::ValuesIn(kPointCases), NameOf);

} // namespace
