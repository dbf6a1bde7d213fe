// The debug log's front end: configuration, level filter, banner, dumps, raw
// files and the fallback without a writer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

#include "DbgPrint.h"
#include "TLDrvThreadType.h"
#include "dbg.h"
#include "dbg_test_support.h"

namespace {

using dbgtest::DebugConfTest;
using dbgtest::FolderEntries;
using dbgtest::ParseLine;
using dbgtest::ReadFile;
using dbgtest::TempDir;

std::string Conf(const std::string& folder, const std::string& level, int buffered) {
    return "DebugLevel " + level + "\nSavePath " + folder + "\nBufferedLog " + std::to_string(buffered) +
           "\n";
}

// A line that does not parse comes back inside a marker, so the comparison that follows fails and
// shows the raw line instead of reading an empty result.
std::string TextOf(const std::string& line) {
    auto parsed = ParseLine(line);
    return parsed ? parsed->text : "<unparsed: " + line + ">";
}

using DebugLogConfig = DebugConfTest;

// Silent configurations: no file at all, or level 0 in either mode. Nothing
// is written (not even the banner) and no print thread runs.
TEST_F(DebugLogConfig, SilentConfigurationsWriteNothingAndStartNoThread) {
    TempDir dir;
    struct Case {
        const char* name;
        bool file;
        int buffered;
    } cases[] = {{"no file", false, 1}, {"level 0 buffered", true, 1}, {"level 0 direct", true, 0}};
    struct stat before {};
    // A log in the default folder may already exist before the test, so its presence and size are
    // recorded here and compared at the end instead of requiring that it is absent.
    bool hadDefaultLog = stat("/tmp/DrvLog/TLDrv.txt", &before) == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            WriteConf(Conf(dir.path(), "0", c.buffered));
        } else {
            std::filesystem::remove(kDebugConfPath);
        }
        int threads = dbgtest::ThreadCount();
        InitializeDbg(nullptr);
        EXPECT_TRUE(blDebugInitialized);
        EXPECT_EQ(gdwDebugLevel, 0u);
        EXPECT_NE(pDbg, nullptr);
        EXPECT_EQ(dbgtest::ThreadCount(), threads);
        EXPECT_EQ(DbgPrintf(1, "not written"), 0);
        // Level 0 is not above the configured level 0, so the level comparison alone would let
        // this line through; a silent log must drop it all the same.
        EXPECT_EQ(DbgPrintf(0, "level 0 line"), 0);
        DbgDump(1, "abc", 3);
        TerminateDbg();
        EXPECT_FALSE(blDebugInitialized);
        EXPECT_EQ(pDbg, nullptr);
        // With the writer gone, DbgPrintf takes its fallback path, which must keep silent at level
        // 0 too and not create a log file.
        EXPECT_EQ(DbgPrintf(0, "after stop"), 0);
    }
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
    struct stat after {};
    bool hasDefaultLog = stat("/tmp/DrvLog/TLDrv.txt", &after) == 0;
    EXPECT_EQ(hasDefaultLog, hadDefaultLog);
    if (hadDefaultLog && hasDefaultLog) {
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

TEST_F(DebugLogConfig, SavePathGetsTrailingSlashAndHoldsLogAndDumps) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 0));
    InitializeDbg(nullptr);
    EXPECT_EQ(std::string(szSavePath), dir.path() + "/");
    EXPECT_EQ(std::string(szLogFile), dir.path() + "/TLDrv.txt");
    const u8 bytes[] = {1, 2, 3};
    AppendDebugRawFile("dump.raw", bytes, 3);
    TerminateDbg();
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"TLDrv.txt", "dump.raw"}));
    EXPECT_EQ(ReadFile(dir / "dump.raw"), std::string("\1\2\3"));
}

// The folder and the log file path share 256-character fields: the longest
// folder kept is the one whose log path still fits; a longer value leaves the
// default in place instead of a cut path.
TEST_F(DebugLogConfig, SavePathTooLongForItsFieldIsRefused) {
    // With the nine characters of "TLDrv.txt" this is 246: folder and name fill 255 characters and
    // the terminator takes the last of 256. A value without a slash gains one, so 245 characters
    // are kept without it, but 246 would become 247 and no longer fit.
    const std::size_t longestFolder = 255 - std::strlen(kLogFileName); // with its '/'
    struct Case {
        std::size_t length;
        bool slash;
        bool kept;
    } cases[] = {
        {longestFolder - 1, false, true},
        {longestFolder, true, true},
        {longestFolder, false, false},
        {longestFolder + 1, true, false},
        {255, true, false},
        {255, false, false},
        {600, false, false},
    };
    for (const Case& c : cases) {
        // The leading slash and the last character take one place each, so c.length - 2 fill
        // characters give exactly the wanted length.
        std::string value = "/" + std::string(c.length - 2, 'p') + (c.slash ? "/" : "q");
        SCOPED_TRACE(c.length);
        ASSERT_EQ(value.size(), c.length);
        WriteConf("DebugLevel 0\nSavePath " + value + "\n");
        InitializeDbg(nullptr);
        std::string expected = c.kept ? (c.slash ? value : value + "/") : std::string(kDefaultSavePath);
        EXPECT_EQ(std::string(szSavePath), expected);
        EXPECT_EQ(std::string(szLogFile), expected + kLogFileName);
        TerminateDbg();
    }
}

TEST_F(DebugLogConfig, OnlyWholeKnownKeysAreTaken) {
    TempDir dir;
    // The wrong case, the missing value, the '=' form and the unknown key must all be passed over,
    // while blanks around a known key and its value are accepted. SavePath already ends in a slash
    // here and must not get a second one.
    WriteConf("debuglevel 5\n"
              "DebugLevel\n"
              "DebugLevel=4\n"
              "LLDScanRealRaw 1\n"
              "BufferedLog 0\n"
              "  DebugLevel    2  \n"
              "SavePath " +
              dir.path() + "/\n");
    int threads = dbgtest::ThreadCount();
    InitializeDbg(nullptr);
    EXPECT_EQ(gdwDebugLevel, 2u);
    EXPECT_EQ(std::string(szSavePath), dir.path() + "/");
    EXPECT_EQ(dbgtest::ThreadCount(), threads); // BufferedLog 0: no print thread
    DbgPrintf(2, "kept");
    // Direct mode: the line is in the file at once.
    auto lines = LogLines(dir.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "kept");
}

TEST_F(DebugLogConfig, LevelFilter) {
    struct Case {
        const char* level;
        std::vector<std::string> written;
    } cases[] = {
        {"1", {"level 1"}},
        {"2", {"level 1", "level 2"}},
        {"3", {"level 1", "level 2", "level 3"}},
        // A negative level compares as a large unsigned value.
        {"-1", {"level 1", "level 2", "level 3", "level 4294967295"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TempDir dir;
        WriteConf(Conf(dir.path(), c.level, 1));
        InitializeDbg(nullptr);
        // Read as a signed number, UINT_MAX would be -1 and pass the filter in each case; compared
        // unsigned, it passes only when the configured level is -1 too.
        for (u32 level : {1u, 2u, 3u, UINT_MAX}) {
            DbgPrintf(level, "level %u", level);
        }
        // Buffered lines wait in memory for the print thread; stopping the log writes out what is
        // left, so the file must be read after this call.
        TerminateDbg();
        std::vector<std::string> texts;
        for (const auto& l : LogLines(dir.path())) {
            texts.push_back(TextOf(l));
        }
        EXPECT_EQ(texts, c.written);
    }
}

// The same calls in direct and buffered mode give the same lines: same
// texts, same indentation, same ids; only the CPU times may differ.
TEST_F(DebugLogConfig, DirectAndBufferedModesGiveTheSameLines) {
    std::vector<dbgtest::LogLine> runs[2];
    u64 workerId[2] = {};
    for (int buffered = 0; buffered < 2; ++buffered) {
        TempDir dir;
        WriteConf(Conf(dir.path(), "2", buffered));
        InitializeDbg(nullptr);
        DbgPrintf(1, "=> TLStartScan -------> HDevice = %d", 1);
        // The worker logs two lines while it holds a column and one after giving it up, so the
        // last must fall back to column 0 although it comes from the same thread.
        std::thread worker([&] {
            workerId[buffered] = GetCurrentTlThreadId();
            DbgNewThread(workerId[buffered]);
            DbgPrintf(2, "pipe %s %u", "write", 4096u);
            DbgDump(1, "\x10\x20\x30", 3);
            DbgDelThread(workerId[buffered]);
            DbgPrintf(1, "worker leaves");
        });
        // Joining here fixes the order of the lines: the worker's three all stand between the two
        // of the main thread.
        worker.join();
        DbgPrintf(1, "<= TLStartScan ret=%d", -2023);
        TerminateDbg();
        auto content = ReadFile(dir / "TLDrv.txt");
        ASSERT_TRUE(content);
        for (const auto& l : dbgtest::SplitCrLf(*content)) {
            auto parsed = ParseLine(l);
            ASSERT_TRUE(parsed) << l;
            if (parsed->text.rfind("Date: ", 0) == 0) {
                continue; // the clock may have moved on
            }
            runs[buffered].push_back(*parsed);
        }
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    ASSERT_EQ(runs[0].size(), 4u + 5u); // banner without its date line, then the five lines
    // Thread ids are left out of this comparison because each run starts a new worker, whose id
    // may differ; the buffered run's ids are checked against the recorded ones below.
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
        SCOPED_TRACE(runs[0][i].text);
        EXPECT_EQ(runs[0][i].text, runs[1][i].text);
        EXPECT_EQ(runs[0][i].indent, runs[1][i].indent);
        EXPECT_EQ(runs[0][i].pid, runs[1][i].pid);
    }
    const auto& lines = runs[1];
    std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 5].text, "=> TLStartScan -------> HDevice = 1");
    EXPECT_EQ(lines[n - 4].text, "pipe write 4096");
    EXPECT_EQ(lines[n - 4].indent, 4u); // the worker's column 1
    EXPECT_EQ(lines[n - 4].tid, static_cast<u32>(workerId[1]));
    EXPECT_EQ(lines[n - 3].text, "0000 : 10 20 30 ");
    EXPECT_EQ(lines[n - 2].text, "worker leaves");
    EXPECT_EQ(lines[n - 2].indent, 0u); // column released
    EXPECT_EQ(lines[n - 1].text, "<= TLStartScan ret=-2023");
    EXPECT_EQ(lines[n - 1].tid, static_cast<u32>(GetCurrentTlThreadId()));
}

TEST_F(DebugLogConfig, InitializeReadsTheFileOnceUntilTerminate) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 0));
    InitializeDbg(nullptr);
    CDbgPrint* writer = pDbg;
    WriteConf(Conf(dir.path(), "3", 0));
    // The second start finds the log already initialized, so it must neither reread the changed
    // file nor replace the writer; level 3 takes effect only with the start after TerminateDbg.
    InitializeDbg(nullptr);
    EXPECT_EQ(gdwDebugLevel, 1u);
    EXPECT_EQ(pDbg, writer);
    TerminateDbg();
    InitializeDbg(nullptr);
    EXPECT_EQ(gdwDebugLevel, 3u);
    TerminateDbg();
    // Two banners, one per start.
    auto content = ReadFile(dir / "TLDrv.txt");
    ASSERT_TRUE(content);
    std::size_t starts = 0;
    for (std::size_t at = 0;
         (at = content->find("============Debug Start============", at)) != std::string::npos; ++at) {
        ++starts;
    }
    EXPECT_EQ(starts, 2u);
}

TEST_F(DebugLogConfig, BannerDescribesProcessSystemAndLibrary) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 1));
    // The clock may pass a second boundary during the start, so the date line may match the time
    // taken just before or just after it.
    std::time_t before = std::time(nullptr);
    InitializeDbg(nullptr);
    std::time_t after = std::time(nullptr);
    TerminateDbg();
    auto content = ReadFile(dir / "TLDrv.txt");
    ASSERT_TRUE(content);
    std::vector<std::string> texts;
    for (const auto& l : dbgtest::SplitCrLf(*content)) {
        texts.push_back(TextOf(l));
    }
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "============Debug Start============");
    // The date line shows the calendar month (January = 1).
    bool dateMatches = false;
    for (std::time_t t : {before, after}) {
        std::tm local{};
        localtime_r(&t, &local);
        char expected[64];
        std::snprintf(expected, sizeof expected, "Date: %d/%d/%d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        dateMatches = dateMatches || texts[1] == expected;
    }
    EXPECT_TRUE(dateMatches) << texts[1];
    char pid[32];
    std::snprintf(pid, sizeof pid, "Process ID: %x", static_cast<unsigned>(getpid()));
    EXPECT_EQ(texts[2], pid);
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    EXPECT_EQ(texts[3], std::string(system.sysname) + ": Version " + system.release);
    char folder[260] = {};
    ASSERT_GT(GetLLDFilePathLinux(folder, sizeof folder), 0u);
    // Date and time of the build change from build to build, so the pattern checks just their
    // shape, with a blank allowed before a one-digit day. The group captures the folder, which is
    // then compared with what GetLLDFilePathLinux returns.
    static const std::regex build(R"(Driver LLD path \((.*)\) version = [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\.)"
                                  R"([0-9]{2}:[0-9]{2}:[0-9]{2})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(texts[4], m, build)) << texts[4];
    EXPECT_EQ(m[1].str(), folder);
}

TEST_F(DebugLogConfig, DumpWritesSixteenBytesPerLine) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 0));
    InitializeDbg(nullptr);
    u8 bytes[20];
    for (int i = 0; i < 20; ++i) {
        // The sum passes 0xFF at i = 6 (0xF0 + 18 = 0x102) and the cast keeps 0x02, so the dump
        // covers bytes with the high bit set as well as those needing a leading zero.
        bytes[i] = static_cast<u8>(0xF0 + i * 3);
    }
    DbgDump(1, bytes, 20);
    DbgDump(1, bytes, 0);
    DbgDump(2, bytes, 20);
    // Exactly sixteen bytes must end after one line, without an empty "0010 : " line behind it.
    DbgDump(1, bytes, 16);
    std::vector<std::string> texts;
    for (const auto& l : LogLines(dir.path())) {
        texts.push_back(TextOf(l));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "0000 : f0 f3 f6 f9 fc ff 02 05 08 0b 0e 11 14 17 1a 1d ",
                         "0010 : 20 23 26 29 ",
                         "0000 : f0 f3 f6 f9 fc ff 02 05 08 0b 0e 11 14 17 1a 1d ",
                     }));
}

// Without a writer (after stop) lines at an enabled level are appended bare,
// with a line feed only, and cut to the same 255 bytes.
TEST_F(DebugLogConfig, AfterStopLinesAreAppendedBare) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 1));
    InitializeDbg(nullptr);
    TerminateDbg();
    std::string log = dir / "TLDrv.txt";
    std::size_t size = ReadFile(log)->size();
    // The result counts the line feed: ten characters of text and one feed. The feed also counts
    // within the 255 bytes of the long line below, which leaves 254 characters of text.
    EXPECT_EQ(DbgPrintf(1, "after %s", "stop"), 11);
    EXPECT_EQ(DbgPrintf(2, "filtered"), 0);
    std::string big(1000, 'b');
    EXPECT_EQ(DbgPrintf(1, "%s", big.c_str()), 255);
    std::string tail = ReadFile(log)->substr(size);
    EXPECT_EQ(tail, "after stop\n" + std::string(254, 'b') + "\n");
}

TEST_F(DebugLogConfig, RawFilesAppendAndDelete) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "0", 1));
    // The level filter does not apply to raw files: the log is silent at level 0, yet these files
    // are still written.
    InitializeDbg(nullptr);
    const u8 a[] = {'a', 'b'};
    const u8 b[] = {'c'};
    AppendDebugRawFile("page-IORawFront001.raw", a, 2);
    AppendDebugRawFile("page-IORawFront001.raw", b, 1);
    EXPECT_EQ(ReadFile(dir / "page-IORawFront001.raw"), std::string("abc"));
    DeleteDebugRawFile("page-IORawFront001.raw");
    DeleteDebugRawFile("page-IORawFront001.raw"); // a missing file is no error
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

// Dump names carry outside text such as the device's serial text: whatever
// it holds, the file stays in the log folder.
TEST_F(DebugLogConfig, DumpNamesCannotLeaveTheLogFolder) {
    TempDir dir;
    // The log folder lies one level below the temporary folder, so a name that climbed out with
    // ".." would leave a file in a place the test can list.
    std::string folder = dir / "log";
    std::filesystem::create_directories(folder);
    WriteConf(Conf(folder, "0", 1));
    InitializeDbg(nullptr);
    struct Case {
        const char* name;
        // Each slash becomes an underscore, which leaves the name a single path component. The
        // names "." and ".." would still mean a folder, so their dots are replaced too, while
        // "..raw" is an ordinary name and stays as it is.
        const char* stored;
    } cases[] = {
        {"../escape-IORawFront001.raw", ".._escape-IORawFront001.raw"},
        {"a/../../b.raw", "a_.._.._b.raw"},
        {"/etc/x.raw", "_etc_x.raw"},
        {"..", "__"},
        {".", "_"},
        {"..raw", "..raw"},
    };
    const u8 byte[] = {'z'};
    for (const Case& c : cases) {
        AppendDebugRawFile(c.name, byte, 1);
    }
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"log"});
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back(c.stored);
        EXPECT_EQ(ReadFile(folder + "/" + c.stored), std::string("z")) << c.name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(folder), expected);
    // Deleting goes by the original names, so it has to map them in the same way as appending, or
    // files would remain.
    for (const Case& c : cases) {
        DeleteDebugRawFile(c.name);
    }
    EXPECT_TRUE(FolderEntries(folder).empty());
    // A path that does not fit is refused rather than cut.
    char path[64];
    // Folder, slash and name make 64 characters, which leaves no room for the terminator in path;
    // one character less makes 63 and fits. The count relies on a temporary folder clearly shorter
    // than 63 characters, as the unsigned subtraction would wrap otherwise.
    std::string name(64 - folder.size() - 1, 'n');
    EXPECT_FALSE(BuildDebugFilePath(name.c_str(), path, sizeof path));
    EXPECT_STREQ(path, "");
    name.pop_back();
    EXPECT_TRUE(BuildDebugFilePath(name.c_str(), path, sizeof path));
    EXPECT_EQ(std::string(path), folder + "/" + name);
}

// A symbolic link planted in the shared folder under the log's or a dump's
// name does not redirect the writes.
TEST_F(DebugLogConfig, PlantedLinksAreNotFollowed) {
    for (int buffered = 0; buffered < 2; ++buffered) {
        SCOPED_TRACE(buffered);
        TempDir dir;
        std::string folder = dir / "log";
        std::filesystem::create_directories(folder);
        dbgtest::WriteFile(dir / "victim", "keep");
        std::filesystem::create_symlink(dir / "victim", folder + "/TLDrv.txt");
        std::filesystem::create_symlink(dir / "victim", folder + "/front.raw");
        WriteConf(Conf(folder, "1", buffered));
        InitializeDbg(nullptr);
        DbgPrintf(1, "line");
        const u8 byte[] = {'z'};
        AppendDebugRawFile("front.raw", byte, 1);
        // Writing anew must leave the link's target alone just as appending does; an open that
        // truncated through the link would empty it.
        CDbgPrint::DebugSaveFileBin("front.raw", byte, 1, CDbgPrint::kSaveInSavePath | CDbgPrint::kSaveNew);
        TerminateDbg();
        EXPECT_EQ(ReadFile(dir / "victim"), std::string("keep"));
    }
}

// The log and the dumps are their owner's alone, though their folder is
// shared.
TEST_F(DebugLogConfig, LogAndDumpFilesAreMadeForTheirOwnerOnly) {
    TempDir dir;
    WriteConf(Conf(dir.path(), "1", 0));
    InitializeDbg(nullptr);
    DbgPrintf(1, "line");
    const u8 byte[] = {'z'};
    AppendDebugRawFile("front.raw", byte, 1);
    TerminateDbg();
    for (const char* name : {kLogFileName, "front.raw"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// The configuration in the shared temporary folder is read only when no
// other user could have put it there or changed it; otherwise the log stays
// silent in its default folder.
TEST_F(DebugLogConfig, AConfigurationOthersCouldHaveWrittenIsNotRead) {
    TempDir dir;
    const std::string folder = dir / "log";
    std::filesystem::create_directories(folder);
    const std::string conf = Conf(folder, "1", 0);
    dbgtest::WriteFile(dir / "elsewhere.conf", conf);
    struct Case {
        const char* name;
        std::function<bool()> plant; // false: the plant cannot be made here
        bool read;
    } cases[] = {
        {"the user's own file", [&] { return chmod(kDebugConfPath, 0644) == 0; }, true},
        {"writable by others", [&] { return chmod(kDebugConfPath, 0666) == 0; }, false},
        {"a symbolic link",
         [&] {
             std::filesystem::remove(kDebugConfPath);
             return symlink((dir / "elsewhere.conf").c_str(), kDebugConfPath) == 0;
         },
         false},
        // Needs root, as the tests run here.
        {"another user's file", [&] { return chown(kDebugConfPath, 4321, 4321) == 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a link or a changed mode here; removing it lets each
        // case begin with a new file.
        std::filesystem::remove(kDebugConfPath);
        WriteConf(conf);
        // GTEST_SKIP leaves the whole test, not just this case. The case that needs root is last,
        // so the others have already run when an ordinary user gets here.
        if (!c.plant()) {
            GTEST_SKIP() << c.name << ": cannot be planted by this user";
        }
        InitializeDbg(nullptr);
        DbgPrintf(1, "line");
        EXPECT_EQ(gdwDebugLevel, c.read ? 1u : 0u);
        EXPECT_STREQ(szSavePath, c.read ? (folder + "/").c_str() : kDefaultSavePath);
        TerminateDbg();
        // The level stays set after TerminateDbg, so it is cleared to keep a level 1 from one case
        // out of the next.
        gdwDebugLevel = 0;
        EXPECT_EQ(FolderEntries(folder).size(), c.read ? 1u : 0u);
        // The cases share one folder and count its entries, so a log written by one must not
        // remain for the next.
        std::filesystem::remove(folder + "/" + kLogFileName);
    }
}

TEST(DebugLogPath, LibraryFolderIsTheFolderOfTheMappingHoldingTheCode) {
    // The tests link the driver's objects into the test program itself.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string folder = exe.substr(0, exe.rfind('/') + 1);
    char buf[260];
    // Filling with 'x' shows that the function writes its own terminator: without it the string
    // read back would run on past the folder.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetLLDFilePathLinux(buf, sizeof buf), folder.size());
    EXPECT_EQ(std::string(buf), folder);
    // A short buffer takes size - 1 characters and stays terminated.
    char small[6];
    std::memset(small, 'x', sizeof small);
    // The result is the number of characters stored, not the full length of the folder: five and a
    // terminator in six bytes.
    EXPECT_EQ(GetLLDFilePathLinux(small, sizeof small), 5u);
    EXPECT_EQ(std::string(small), folder.substr(0, 5));
    EXPECT_EQ(GetLLDFilePathLinux(small, 0), 0u);
}

TEST(DebugLogPath, TickCountIsProcessCpuTimeInMilliseconds) {
    std::clock_t before = std::clock();
    // The volatile variable keeps the compiler from removing the loop, which is there to use CPU
    // time between the two clock readings.
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i) {
        sink = sink + i;
    }
    double ms = MyGetTickCount();
    std::clock_t after = std::clock();
    // On POSIX systems clock() counts in millionths of a second, so dividing by 1000 gives
    // milliseconds: 2500 ticks are 2.5 ms. The two readings bracket the call, so its result must
    // lie between them.
    EXPECT_GE(ms, static_cast<double>(before) / 1000.0);
    EXPECT_LE(ms, static_cast<double>(after) / 1000.0);
    EXPECT_GT(after, before);
}

} // namespace
