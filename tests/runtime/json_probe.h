// Shared helpers of the JSON reader tests: a reader whose tree and inner
// steps are open to the test, and capture of the messages a call logs.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "JsonLookup.h"
#include "dbg.h"

class JsonProbe : public JsonLookup {
public:
    using JsonLookup::Deserialize;
    using JsonLookup::m_property;
    using JsonLookup::m_strict;
    using JsonLookup::m_text;

    std::string Key(const Property* p) const { return m_text.substr(p->keyOffset, p->keyLength); }
    std::string Span(const Property* p) const { return m_text.substr(p->valueOffset, p->valueLength); }
};

// The messages f writes to the debug log at level 1, one per line (the log
// without a writer appends bare lines to its file). The reader never writes
// on the host's standard output: that is checked on every call.
template <class F> std::string Logged(F&& f) {
    char path[] = "/tmp/tl-json-log-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    const u32 level = gdwDebugLevel;
    char file[sizeof szLogFile];
    std::memcpy(file, szLogFile, sizeof file);
    gdwDebugLevel = 1;
    std::snprintf(szLogFile, sizeof szLogFile, "%s", path);
    testing::internal::CaptureStdout();
    f();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    gdwDebugLevel = level;
    std::memcpy(szLogFile, file, sizeof file);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}
