// The log writer: line layout, columns, the line bound, the file modes, and
// the ring's offsets between writers and the print thread.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "DbgPrint.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "dbg_test_support.h"

namespace {

using dbgtest::ParseLine;
using dbgtest::ReadFile;
using dbgtest::SplitCrLf;
using dbgtest::TempDir;

constexpr u32 kDirect = CDbgPrint::kFlagTime | CDbgPrint::kFlagIds;
constexpr u32 kBuffered = kDirect | CDbgPrint::kFlagBuffered;

std::string LogOf(const TempDir& dir) {
    return ReadFile(dir / "log.txt").value_or("");
}

TEST(DbgPrintLayout, PrefixesFollowTheFlags) {
    char pid[16];
    std::snprintf(pid, sizeof pid, "%x", static_cast<unsigned>(getpid()));
    struct Case {
        u32 flags;
        std::string pattern; // the line without CR LF
    } cases[] = {
        {0, "text 7"},
        {CDbgPrint::kFlagTime, R"([0-9]+\.[0-9]{3} : text 7)"},
        {CDbgPrint::kFlagIds, std::string(pid) + "-12345678:text 7"},
        {kDirect, std::string(pid) + R"(-12345678:[0-9]+\.[0-9]{3} : text 7)"},
        {kDirect | CDbgPrint::kFlagBit3, std::string(pid) + R"(-12345678:[0-9]+\.[0-9]{3} : text 7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TempDir dir;
        {
            CDbgPrint writer((dir / "log.txt").c_str(), c.flags, 1);
            // Only the low 32 bits of the thread id are shown.
            int n = writer.ThreadPrintf(0xABCD000012345678ull, 1, "text %d", 7);
            std::string log = LogOf(dir);
            EXPECT_EQ(n, static_cast<int>(log.size()));
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
            EXPECT_TRUE(std::regex_match(log.substr(0, log.size() - 2), std::regex(c.pattern))) << log;
        }
    }
}

TEST(DbgPrintLayout, LevelAboveTheWritersLevelIsDropped) {
    TempDir dir;
    CDbgPrint writer((dir / "log.txt").c_str(), kDirect, 2);
    EXPECT_EQ(writer.Printf(3, "dropped"), 0);
    EXPECT_GT(writer.Printf(2, "kept"), 0);
    EXPECT_GT(writer.Print(1, "100% kept"), 0); // a text, not a format
    auto lines = SplitCrLf(LogOf(dir));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ParseLine(lines[0])->text, "kept");
    EXPECT_EQ(ParseLine(lines[1])->text, "100% kept");
}

// Slot 0 belongs to the thread that made the writer; seven job threads get
// columns 1 to 7 (four spaces each); an eighth finds none and logs in
// column 0. Releasing frees the slot for the next thread.
TEST(DbgPrintLayout, ThreadColumnsIndentFourSpacesEach) {
    TempDir dir;
    CDbgPrint writer((dir / "log.txt").c_str(), kDirect, 1);
    for (u64 id = 101; id <= 107; ++id) {
        EXPECT_EQ(writer.NewThreadColumn(id), 1) << id;
    }
    EXPECT_EQ(writer.NewThreadColumn(108), 0);
    EXPECT_EQ(writer.DeleteThreadColumn(999), 0);
    EXPECT_EQ(writer.DeleteThreadColumn(103), 1);
    EXPECT_EQ(writer.DeleteThreadColumn(103), 0);
    EXPECT_EQ(writer.NewThreadColumn(200), 1); // takes slot 3
    struct Case {
        u64 id;
        std::size_t indent;
    } cases[] = {{GetCurrentTlThreadId(), 0}, {101, 4}, {200, 12}, {107, 28}, {108, 0}, {103, 0}};
    for (const Case& c : cases) {
        writer.ThreadPrintf(c.id, 1, "from %llu", static_cast<unsigned long long>(c.id));
    }
    auto lines = SplitCrLf(LogOf(dir));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto parsed = ParseLine(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        EXPECT_EQ(parsed->indent, cases[i].indent) << lines[i];
        EXPECT_EQ(parsed->text, "from " + std::to_string(cases[i].id));
    }
}

// Outside text reaches the log (device strings, a peer's greeting): a line
// longer than 255 bytes is cut there and still ends with CR LF, in both
// modes and whatever the indentation.
TEST(DbgPrintLayout, OverLongLineIsCutAndEndsWithCrLf) {
    const std::string big(1000, 'x');
    for (u32 flags : {kDirect, kBuffered, 0u}) {
        for (u32 column : {0u, 7u}) {
            SCOPED_TRACE(std::to_string(flags) + "/" + std::to_string(column));
            TempDir dir;
            int n = 0;
            {
                CDbgPrint writer((dir / "log.txt").c_str(), flags, 1);
                for (u64 id = 1; id <= 7; ++id) {
                    writer.NewThreadColumn(id);
                }
                n = writer.ThreadPrintf(column, 1, "%s%s", big.c_str(), "tail");
                writer.ThreadPrintf(column, 1, "next");
            }
            EXPECT_EQ(n, 255);
            std::string log = LogOf(dir);
            ASSERT_GE(log.size(), 257u);
            std::string first = log.substr(0, 255);
            EXPECT_EQ(first.substr(253), "\r\n");
            EXPECT_EQ(first.find('\r'), 253u);
            EXPECT_EQ(first[252], 'x');
            std::size_t indentAt = flags == 0 ? 0 : first.find(" : ") + 3;
            EXPECT_EQ(first.substr(indentAt, 4 * column), std::string(4 * column, ' '));
            EXPECT_EQ(first[indentAt + 4 * column], 'x');
            auto rest = SplitCrLf(log.substr(255));
            ASSERT_EQ(rest.size(), 1u);
            EXPECT_EQ(rest[0].substr(rest[0].size() - 4), "next");
        }
    }
}

// With level 0 the writer is inert: no print thread, nothing written, no
// columns.
TEST(DbgPrintLayout, LevelZeroWriterIsInert) {
    TempDir dir;
    int threads = dbgtest::ThreadCount();
    CDbgPrint writer((dir / "log.txt").c_str(), kBuffered, 0);
    EXPECT_EQ(dbgtest::ThreadCount(), threads);
    EXPECT_EQ(writer.Printf(0, "level 0"), 0);
    EXPECT_EQ(writer.NewThreadColumn(5), 0);
    EXPECT_EQ(writer.DeleteThreadColumn(5), 0);
    EXPECT_TRUE(dbgtest::FolderEntries(dir.path()).empty());
}

TEST(DbgPrintFile, SaveModesWriteAnewAppendAndDelete) {
    TempDir dir;
    std::string saved = szSavePath;
    std::snprintf(szSavePath, sizeof szSavePath, "%s/", dir.path().c_str());
    std::string path = dir / "f.bin";
    CDbgPrint::DebugSaveFileBin(path.c_str(), "abc", 3, CDbgPrint::kSaveAppend);
    CDbgPrint::DebugSaveFileBin(path.c_str(), "de", 2, CDbgPrint::kSaveAppend);
    EXPECT_EQ(ReadFile(path), std::string("abcde"));
    CDbgPrint::DebugSaveFileBin(path.c_str(), "X", 1, CDbgPrint::kSaveNew);
    EXPECT_EQ(ReadFile(path), std::string("X"));
    CDbgPrint::DebugSaveFileBin("f.bin", "YZ", 2,
                                CDbgPrint::kSaveInSavePath | 3); // any other low byte appends
    EXPECT_EQ(ReadFile(path), std::string("XYZ"));
    CDbgPrint::DebugSaveFileBin("f.bin", nullptr, 0, CDbgPrint::kSaveInSavePath | CDbgPrint::kSaveNew);
    EXPECT_FALSE(ReadFile(path));
    std::snprintf(szSavePath, sizeof szSavePath, "%s", saved.c_str());
}

// ---- ring offsets, driven step by step without threads ----

// A small ring with a copy of the stream that passes take out of it.
class RingModel {
public:
    explicit RingModel(u32 size) : bytes_(size) {
        ring_ = DbgRingState{bytes_.data(), bytes_.data(), bytes_.data(), 0, 0, size, 0, nullptr};
    }

    // A writer's line of n bytes (n < 256), as WaitFreeSpace and CheckUpdate
    // hand it over; false when the writer would have to wait.
    bool WriteLine(u32 n) {
        if (DbgRingFree(ring_) <= CDbgPrint::kLineSize) {
            return false;
        }
        for (u32 i = 0; i < n; ++i) {
            char c = static_cast<char>('!' + (next_++ % 90));
            ring_.pWrite[i] = static_cast<u8>(c);
            written_ += c;
        }
        DbgRingAdvance(ring_, n);
        return true;
    }

    bool BeginPass(DbgRingPass* pass) const { return DbgRingBeginPass(ring_, pass); }

    // The print thread's file writes for a pass, then its publication.
    void FinishPass(const DbgRingPass& pass) {
        const char* start = reinterpret_cast<const char*>(bytes_.data());
        if (pass.dwWrite > pass.dwRead) {
            read_.append(start + pass.dwRead, pass.dwWrite - pass.dwRead);
        } else {
            read_.append(start + pass.dwRead, ring_.dwSize - pass.dwTail - pass.dwRead);
            read_.append(start, pass.dwWrite);
        }
        DbgRingEndPass(ring_, pass);
    }

    const DbgRingState& ring() const { return ring_; }
    const std::string& written() const { return written_; }
    const std::string& read() const { return read_; }

private:
    std::vector<u8> bytes_;
    DbgRingState ring_{};
    std::string written_;
    std::string read_;
    u32 next_ = 0;
};

// With the print thread still at offset 0, writers fill the ring up to the
// point where they must wait; the wrap never puts W back onto R, so the full
// ring does not look empty and every byte is still there to be written.
TEST(DbgRing, FullRingWithReaderAtStartDoesNotLookEmpty) {
    for (u32 lineLength : {255u, 254u, 200u, 129u, 100u, 37u}) {
        SCOPED_TRACE(lineLength);
        RingModel model(4096);
        // A ring that looked empty again would take lines without end.
        int lines = 0;
        while (lines < 200 && model.WriteLine(lineLength)) {
            ++lines;
        }
        ASSERT_LT(lines, 200);
        DbgRingPass pass;
        ASSERT_TRUE(model.BeginPass(&pass));
        model.FinishPass(pass);
        EXPECT_EQ(model.read(), model.written());
        EXPECT_GT(model.written().size(), 4096u - 3 * 256u);
        // Once the reader has moved on the writer goes on.
        EXPECT_TRUE(model.WriteLine(lineLength));
    }
}

// The print thread writes outside the ring lock while writers go on and
// wrap: a pass publishes only the W it saw and keeps a wrap it did not write,
// so the stream comes out whole and in order.
TEST(DbgRing, WritersRacingPassesLoseAndCorruptNothing) {
    std::mt19937 random(1234);
    for (u32 size : {4096u, 1024u + 1u, 600u}) {
        SCOPED_TRACE(size);
        RingModel model(size);
        int wraps = 0;
        for (int round = 0; round < 2000; ++round) {
            DbgRingPass pass;
            bool any = model.BeginPass(&pass);
            // Writers hand over lines while the pass writes its bytes.
            int lines = static_cast<int>(random() % 12);
            for (int i = 0; i < lines; ++i) {
                u32 before = model.ring().dwWrite;
                if (!model.WriteLine(1 + random() % 255)) {
                    break;
                }
                wraps += model.ring().dwWrite < before ? 1 : 0;
            }
            if (any) {
                model.FinishPass(pass);
            }
        }
        DbgRingPass pass;
        while (model.BeginPass(&pass)) {
            model.FinishPass(pass);
        }
        EXPECT_GT(wraps, 100);
        EXPECT_EQ(model.read().size(), model.written().size());
        EXPECT_TRUE(model.read() == model.written());
    }
}

} // namespace
