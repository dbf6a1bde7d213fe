/*
 * Checks helpers that surround the codec: channel offsets, the line reader, the lookup of the
 * program's folder and the public constants as C code sees them. The line reader is driven through
 * a pipe with deliberately small buffers, and the folder lookup is compared with what the system
 * reports for the running program. The expected values are written out or worked out here, so a
 * changed constant shows up as a failure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "JPGCommon.h"
#include "Public.h"

// Takes no argument and returns a pointer to a function from void* to long, which the last test
// compares with &FreeMemory.
extern "C" long (*ImagelibFreeMemoryFromC(void))(void*);
extern "C" int ImagelibCodesFromC(long* codes, int size);

namespace {

// Sequence 3 puts red at offset 2 and blue at 0, while sequence 5 starts the colours at 1. The
// fourth offset is checked for 3 channels too, so all four entries must be written in both cases.
TEST(ImagelibChannelSequence, OffsetsOfEveryCode) {
    struct Case {
        unsigned long sequence;
        unsigned r, g, b, x;
    } cases[] = {
        {0, 0, 1, 2, 0}, {1, 0, 1, 2, 0}, {2, 0, 1, 2, 3}, {3, 2, 1, 0, 0}, {4, 2, 1, 0, 3}, {5, 1, 2, 3, 0},
    };
    for (long channels : {3L, 4L}) {
        for (const Case& c : cases) {
            // 0 is a valid offset, so the entries start at 99 to tell a written 0 from an
            // untouched entry.
            unsigned offsets[4] = {99, 99, 99, 99};
            ASSERT_EQ(jpgGetRGBChannelSequence(channels, c.sequence, offsets), 1);
            EXPECT_EQ(offsets[0], c.r) << channels << " channels, sequence " << c.sequence;
            EXPECT_EQ(offsets[1], c.g) << channels << " channels, sequence " << c.sequence;
            EXPECT_EQ(offsets[2], c.b) << channels << " channels, sequence " << c.sequence;
            EXPECT_EQ(offsets[3], c.x) << channels << " channels, sequence " << c.sequence;
        }
    }
}

TEST(ImagelibChannelSequence, GreyWritesOneOffsetAndBadArgumentsAreRefused) {
    unsigned offsets[4] = {99, 99, 99, 99};
    EXPECT_EQ(jpgGetRGBChannelSequence(1, 3, offsets), 1);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 99u);
    EXPECT_EQ(offsets[3], 99u);
    EXPECT_EQ(jpgGetRGBChannelSequence(2, 0, offsets), -2);
    EXPECT_EQ(jpgGetRGBChannelSequence(0, 0, offsets), -2);
    EXPECT_EQ(jpgGetRGBChannelSequence(5, 0, offsets), -2);
    EXPECT_EQ(jpgGetRGBChannelSequence(3, 6, offsets), -2);
    // As a signed number this value would be -1 and slip past a check of the upper bound alone.
    EXPECT_EQ(jpgGetRGBChannelSequence(3, ULONG_MAX, offsets), -2);
    EXPECT_EQ(jpgGetRGBChannelSequence(4, 2, nullptr), -2);
    EXPECT_EQ(offsets[1], 99u); // refusals write nothing
}

// Feeds text through a pipe and reads it back line by line.
std::vector<std::string> ReadLines(const std::string& text, int lineSize, int bufSize) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    // Nothing reads the pipe yet, so the text must be small enough for the pipe to hold, or this
    // write would block.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end still open, the reader would wait for more data instead of seeing the
    // end.
    close(fds[1]);
    std::vector<char> line(lineSize);
    std::vector<char> buf(bufSize);
    // Starts null and goes back in with the same buf on each call, so bytes read beyond one line
    // can serve the next.
    char* cursor = nullptr;
    std::vector<std::string> lines;
    while (PTGetLineFromAFileDescriptor(fds[0], line.data(), lineSize, buf.data(), bufSize, &cursor) == 0) {
        lines.emplace_back(line.data());
        if (lines.size() > 100) {
            ADD_FAILURE() << "no end of data";
            break;
        }
    }
    EXPECT_STREQ(line.data(), "") << "the end leaves the line empty";
    close(fds[0]);
    return lines;
}

TEST(ImagelibLineReader, LinesWithTinyBuffers) {
    using Lines = std::vector<std::string>;
    // lineSize counts the terminator: size 5 cuts "0123456789" into pieces of 4, 4 and 2
    // characters. A newline right after a full line, or at the end of the text, adds no empty
    // line.
    struct Case {
        const char* text;
        int lineSize, bufSize;
        Lines expected;
    } cases[] = {
        {"one\ntwo\nthree", 16, 64, {"one", "two", "three"}},
        {"one\ntwo\nthree", 16, 2, {"one", "two", "three"}}, // one byte per read
        {"one\ntwo\nthree\n", 16, 3, {"one", "two", "three"}},
        {"abcdef\nxy", 4, 64, {"abc", "def", "xy"}}, // a long line in pieces
        {"abcdef\nxy", 4, 4, {"abc", "def", "xy"}},
        {"0123456789\n", 5, 4, {"0123", "4567", "89"}},
        {"exactly8\nnext", 9, 3, {"exactly8", "next"}}, // fills the line to its last byte
        {"\n\nz\n", 8, 2, {"", "", "z"}},
        {"", 8, 8, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadLines(c.text, c.lineSize, c.bufSize), c.expected)
            << "text \"" << c.text << "\", line " << c.lineSize << ", buffer " << c.bufSize;
    }
}

std::string FolderOfThisProgram() {
    char exe[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "";
    }
    const std::string path(exe, static_cast<size_t>(n));
    // Keeps the trailing slash: "/a/b/prog" gives "/a/b/".
    return path.substr(0, path.rfind('/') + 1);
}

TEST(ImagelibOwnFolder, IsTheFolderOfTheProgramHoldingTheCode) {
    const std::string expected = FolderOfThisProgram();
    ASSERT_FALSE(expected.empty());
    char buf[260];
    const int length = GetCurrentPath(sizeof buf, buf);
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(length, static_cast<int>(expected.size()));
    // The second call is served from the cache with the same answer.
    char again[260] = "x";
    EXPECT_EQ(GetCurrentPath(sizeof again, again), length);
    EXPECT_STREQ(again, buf);
    // A buffer without room for the folder and its terminator gets nothing.
    std::vector<char> tight(length, 'x');
    EXPECT_EQ(GetCurrentPath(length, tight.data()), 0);
    EXPECT_EQ(tight[0], 0);
    EXPECT_EQ(GetCurrentPath(0, buf), 0);
    EXPECT_EQ(GetCurrentPath(sizeof buf, nullptr), 0);
}

TEST(ImagelibPublicHeader, CompilesAsCWithCLinkage) {
    long codes[32];
    const int n = ImagelibCodesFromC(codes, 32);
    // Eight message codes and twelve status codes make 20. This has to stop the test on a
    // mismatch, because the loop below indexes expected by n.
    ASSERT_EQ(n, 20);
    // Message codes 0, -4000..-4005, -4007, then the status codes.
    const long expected[] = {0,     -4000, -4001, -4002, -4003, -4004, -4005, -4007, 0,     -1006,
                             -1007, -1008, -1009, -1011, -1012, -1013, -1014, -1015, -1018, -1036};
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(codes[i], expected[i]) << i;
    }
    long (*freeMemory)(void*) = ImagelibFreeMemoryFromC();
    ASSERT_EQ(freeMemory, &FreeMemory);
    EXPECT_EQ(freeMemory(nullptr), 0);
}

} // namespace
