/*
 * Checks which debug messages and raw dumps reach the disk, and what the written files look like.
 * A test usually makes a temporary folder, then a DebugWord that puts a debug word and that folder
 * in force, logs through MDBG, JPGLOG or MDBG_RAWLv, and reads the files back. The folder is
 * declared first, so it outlives the word that points to it. The last test sets the global word
 * and path directly and therefore switches logging off itself at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>
#include <regex>
#include <string>

#include "Public.h"
#include "debug.h"
#include "imagelib_test_util.h"

namespace {

using imagelib_test::CountOf;
using imagelib_test::DebugWord;
using imagelib_test::FileExists;
using imagelib_test::ReadFile;
using imagelib_test::TempFolder;

// Or-ed into a level to mark the message: 1 | kMark is a marked message of level 1.
constexpr long kMark = static_cast<long>(JPG_DBG_MARK);

// Returns -1 for a folder that cannot be opened, so a missing folder never passes for an empty
// one.
int EntriesOf(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* e = readdir(dir)) {
        // The comparison adds 1 or 0; readdir also reports the folder itself and its parent, which
        // do not count.
        count += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    }
    closedir(dir);
    return count;
}

TEST(ImagelibDebugLog, WordZeroWritesNothing) {
    TempFolder folder;
    DebugWord word(0, folder.Path());
    MDBG(1 | kMark, "", "", "marked\n");
    MDBG(1, "", "", "plain\n");
    JPGLOG(1, "[%s:%d] %s through the macro\n");
    const char data[] = "raw";
    MDBG_RAWLv(0, data, sizeof data, "dump.bin");
    // Counting entries instead of looking for names also catches a file written under the default
    // log name.
    EXPECT_EQ(EntriesOf(folder.Path()), 0);
}

// The low part of the word is the highest level written: with 3, levels 1 and 3 pass and 4 does
// not. JPG_DBG_ALL_MARKED lets a marked message through at any level tried here, even with level 0
// in the word, but does nothing for an unmarked one. JPG_DBG_MEMORY alone writes no message.
TEST(ImagelibDebugLog, LevelsMarksAndStamps) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::uint32_t word;
        long level;
        bool written;
    } cases[] = {
        {"levels-1.log", 3, 1 | kMark, true},
        {"levels-3.log", 3, 3 | kMark, true},
        {"levels-4.log", 3, 4 | kMark, false},
        {"levels-unmarked.log", 3, 2, true},
        {"levels-all-9.log", 3 | JPG_DBG_ALL_MARKED, 9 | kMark, true},
        {"levels-all-unmarked.log", 3 | JPG_DBG_ALL_MARKED, 4, false},
        {"levels-mark-only.log", JPG_DBG_ALL_MARKED, 5 | kMark, true},
        {"levels-memory-only.log", JPG_DBG_MEMORY, 1 | kMark, false},
    };
    // Every case logs under its own name, so the count in a file comes from that case alone.
    for (const Case& c : cases) {
        DebugWord word(c.word, folder.Path());
        MDBG(c.level, c.name, "", "message %d\n", 42);
        const std::string text = ReadFile(folder.File(c.name));
        EXPECT_EQ(CountOf(text, "message 42\n"), c.written ? 1 : 0) << c.name;
    }
    // A marked message carries the millisecond stamp, an unmarked one does not.
    const std::regex stamped(R"(\n {0,10}\d+ => message 42\n$)");
    EXPECT_TRUE(std::regex_search(ReadFile(folder.File("levels-1.log")), stamped));
    const std::string unmarked = ReadFile(folder.File("levels-unmarked.log"));
    EXPECT_FALSE(std::regex_search(unmarked, stamped));
    // The expected ending is 12 characters long: a newline, the ten of "message 42" and a newline.
    // The newline right before the text shows that no stamp stands on that line.
    EXPECT_EQ(unmarked.substr(unmarked.size() - 12), "\nmessage 42\n");
}

// The header belongs to the file name, not to the last file used: after a message to other.log,
// the third message returns to start.log without a second header.
TEST(ImagelibDebugLog, FirstMessageOfANameStartsWithTheStartTime) {
    TempFolder folder;
    DebugWord word(2, folder.Path());
    MDBG(1 | kMark, "start.log", "", "first\n");
    // The third argument is a prefix that lands between the stamp and the text, giving "=>
    // >second".
    MDBG(2 | kMark, "start.log", ">", "second\n");
    MDBG(1 | kMark, "other.log", "", "elsewhere\n");
    MDBG(1 | kMark, "start.log", "", "third\n");
    const std::string text = ReadFile(folder.File("start.log"));
    // The day may be padded with a blank instead of a zero. The three messages must follow the
    // header without a gap, so a header repeated between them fails the match.
    const std::regex layout(R"(^\nStart time:\t\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n\n)"
                            R"( *\d+ => first\n *\d+ => >second\n *\d+ => third\n$)");
    EXPECT_TRUE(std::regex_search(text, layout)) << text;
}

// The limit is exclusive: a file of exactly 16777216 bytes is kept and appended to, one byte more
// and it is emptied.
TEST(ImagelibDebugLog, OversizeLogIsEmptiedByTheFirstMessage) {
    TempFolder folder;
    struct Case {
        const char* name;
        off_t size;
        bool emptied;
    } cases[] = {
        {"limit-above.log", 16777216 + 1, true},
        {"limit-at.log", 16777216, false},
    };
    DebugWord word(1, folder.Path());
    for (const Case& c : cases) {
        const std::string path = folder.File(c.name);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing 16 MiB of data; the added bytes read as zeros.
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        close(fd);
        MDBG(1 | kMark, c.name, "", "after\n");
        // A second message shows that the emptying happens once: if it happened again, "after"
        // would be gone.
        MDBG(1 | kMark, c.name, "", "again\n");
        if (c.emptied) {
            const std::string text = ReadFile(path);
            // Searching backwards from position 0 can match only at the start, so this is a
            // starts-with test.
            EXPECT_EQ(text.rfind("Delete the previous log data.\n\nStart time:\t", 0), 0u) << c.name;
            EXPECT_EQ(CountOf(text, "after\n"), 1);
            EXPECT_EQ(CountOf(text, "again\n"), 1);
        } else {
            std::string text = ReadFile(path);
            ASSERT_GT(text.size(), static_cast<size_t>(c.size));
            // Drops the old zeros so that the check sees only what was appended.
            text = text.substr(static_cast<size_t>(c.size));
            EXPECT_EQ(text.rfind("\nStart time:\t", 0), 0u) << c.name;
        }
    }
}

TEST(ImagelibDebugLog, RawDumpsOnlyWithTheirBit) {
    TempFolder folder;
    const std::string first = "first dump";
    const std::string second = "2nd";
    {
        // The inner block destroys this word before the next one is set up.
        DebugWord word(3, folder.Path());
        MDBG_RAWLv(1, first.data(), first.size(), "dump.bin");
        EXPECT_FALSE(FileExists(folder.File("dump.bin")));
    }
    DebugWord word(3 | JPG_DBG_RAW, folder.Path());
    MDBG_RAWLv(4, first.data(), first.size(), "dump.bin"); // above the debug level
    EXPECT_FALSE(FileExists(folder.File("dump.bin")));
    // Null data, size 0 and an empty name each make no file, although the raw bit is set and the
    // level is low enough.
    MDBG_RAWLv(1, nullptr, 4, "dump.bin");
    MDBG_RAWLv(1, first.data(), 0, "dump.bin");
    MDBG_RAWLv(1, first.data(), first.size(), "");
    EXPECT_EQ(EntriesOf(folder.Path()), 0);
    // Level 3 equals the debug level and is still written.
    MDBG_RAWLv(3, first.data(), first.size(), "dump.bin");
    EXPECT_EQ(ReadFile(folder.File("dump.bin")), first);
    // The second dump is shorter on purpose: writing over the first without truncating would leave
    // "2ndst dump".
    MDBG_RAWLv(1, second.data(), second.size(), "dump.bin");
    EXPECT_EQ(ReadFile(folder.File("dump.bin")), second); // replaced, not appended
}

// The debug folder is shared: a symbolic link planted there under a log's or
// a dump's name does not redirect the write, and the files the library
// makes are their owner's alone.
TEST(ImagelibDebugLog, PlantedLinksAreNotFollowedAndFilesAreTheOwnersAlone) {
    TempFolder folder;
    TempFolder outside;
    const std::string victim = outside.File("victim");
    {
        const int fd = open(victim.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    ASSERT_EQ(symlink(victim.c_str(), folder.File("planted.log").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), folder.File("planted.bin").c_str()), 0);
    // Both the level and the raw bit allow these writes, so only the links can stop them.
    DebugWord word(1 | JPG_DBG_RAW, folder.Path());
    const std::string data = "dump";
    MDBG(1 | kMark, "planted.log", "", "redirected\n");
    MDBG_RAWLv(1, data.data(), data.size(), "planted.bin");
    // Both links lead to this one file, so a followed log or a followed dump would each change
    // "keep".
    EXPECT_EQ(ReadFile(victim), "keep");

    MDBG(1 | kMark, "owner.log", "", "line\n");
    MDBG_RAWLv(1, data.data(), data.size(), "owner.bin");
    for (const char* name : {"owner.log", "owner.bin"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.File(name).c_str(), &st), 0) << name;
        // The mask drops the file type bits and leaves the permissions, here read and write for
        // the owner.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST(ImagelibDebugLog, DefaultNameFolderWithSlashAndTheMessagePrefix) {
    TempFolder folder;
    DebugWord word(1, folder.Path() + "/");
    // The macro supplies file, line and function, so the caller passes only the value for the last
    // placeholder.
    JPGLOG(1, "[%s:%d] %s value=%d\n", 7);
    const std::string text = ReadFile(folder.File("PTJPGDebugLog.Log"));
    // The file name follows the bracket directly, so a directory in front of it would fail.
    // TestBody is the method in which GoogleTest places the body of a test.
    const std::regex line(R"(=> \[test_debug_log\.cpp:\d+\] TestBody value=7\n$)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    // Names of 50 characters or more are refused; 49 are fine.
    const std::string name49(49, 'n');
    const std::string name50(50, 'n');
    MDBG(1 | kMark, name50.c_str(), "", "long\n");
    MDBG(1 | kMark, name49.c_str(), "", "fits\n");
    EXPECT_FALSE(FileExists(folder.File(name50)));
    EXPECT_EQ(CountOf(ReadFile(folder.File(name49)), "fits\n"), 1);
}

// With word 0 the path is only remembered; with word 1 the folder is made as well.
TEST(ImagelibDebugLog, DebugFolderIsCreatedOnlyWhenLogging) {
    TempFolder folder;
    const std::string quiet = folder.File("quiet");
    const std::string loud = folder.File("loud");
    DebugVarInitilize(0, quiet.c_str());
    EXPECT_STREQ(DebugPath, quiet.c_str());
    EXPECT_FALSE(FileExists(quiet));
    DebugVarInitilize(1, loud.c_str());
    EXPECT_TRUE(FileExists(loud));
    SetFixedFolder(DebugPath); // the folder itself: kept, and existing is no error
    EXPECT_STREQ(DebugPath, loud.c_str());
    const std::string tooLong(300, 'd');
    // A path of 300 characters is cut to 255, not refused.
    SetFixedFolder(tooLong.c_str());
    EXPECT_EQ(std::string(DebugPath), tooLong.substr(0, 255));
    // The word is global to the process, so it goes back to 0 for the tests that run afterwards.
    DebugVarInitilize(0, "");
}

} // namespace
