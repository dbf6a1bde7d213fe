// Helpers of the debug log's tests: a scratch folder, file reading, the
// layout of a writer line, and a fixture that owns "/tmp/DrvLog/Debug.conf"
// for the test's run (tests using it take the CTest lock debug_conf).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dbg.h"

namespace dbgtest {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tl-dbg-XXXXXX";
        char* made = mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline int ThreadCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

// Splits log content into lines at "\r\n"; trailing text without its
// line end is kept as the last element so that a test sees it.
inline std::vector<std::string> SplitCrLf(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A line with both prefixes: "%x-%x:" ids, "%.3f : " CPU time, indentation.
struct LogLine {
    unsigned long pid = 0;
    unsigned long tid = 0;
    double ms = 0;
    std::size_t indent = 0;
    std::string text;
};

inline std::optional<LogLine> ParseLine(const std::string& line) {
    static const std::regex re(R"(^([0-9a-f]+)-([0-9a-f]+):([0-9]+\.[0-9]{3}) : ( *)(.*)$)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
        return std::nullopt;
    }
    LogLine l;
    l.pid = std::stoul(m[1], nullptr, 16);
    l.tid = std::stoul(m[2], nullptr, 16);
    l.ms = std::stod(m[3]);
    l.indent = m[4].length();
    l.text = m[5];
    return l;
}

// Owns the configuration file for one test: an existing file is kept aside
// and put back afterwards, and the log is stopped and its level reset.
class DebugConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories("/tmp/DrvLog");
        saved_ = ReadFile(kDebugConfPath);
        std::filesystem::remove(kDebugConfPath);
    }
    void TearDown() override {
        TerminateDbg();
        gdwDebugLevel = 0;
        std::filesystem::remove(kDebugConfPath);
        if (saved_) {
            WriteFile(kDebugConfPath, *saved_);
        }
    }
    static void WriteConf(const std::string& text) { WriteFile(kDebugConfPath, text); }

    // Lines of the log file in folder, without the banner.
    static std::vector<std::string> LogLines(const std::string& folder) {
        auto content = ReadFile(folder + "/" + kLogFileName);
        std::vector<std::string> lines = content ? SplitCrLf(*content) : std::vector<std::string>{};
        std::vector<std::string> out;
        for (const auto& l : lines) {
            auto parsed = ParseLine(l);
            std::string text = parsed ? parsed->text : l;
            if (IsBanner(text)) {
                continue;
            }
            out.push_back(l);
        }
        return out;
    }
    static bool IsBanner(const std::string& text) {
        return text.rfind("============Debug Start", 0) == 0 || text.rfind("Date: ", 0) == 0 ||
               text.rfind("Process ID: ", 0) == 0 || text.find(": Version ") != std::string::npos ||
               text.rfind("Driver LLD path (", 0) == 0;
    }

private:
    std::optional<std::string> saved_;
};

} // namespace dbgtest
