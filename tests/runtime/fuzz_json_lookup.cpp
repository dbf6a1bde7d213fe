// Feeds arbitrary texts to the JSON reader and, when one loads, runs the
// path queries, the key deletion and both renderings on it.
//
// Input: an optional path, a NUL byte, then the text (without a NUL byte the
// whole input is the text and a few fixed paths are used).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "JsonLookup.h"

namespace {

void Require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths = {"", "a", "a.b", "a[0]", "[0]", ".a", "d.e[1].f", "a[1].[0]"};
    std::string text = input;
    const std::size_t nul = input.find('\0');
    if (nul != std::string::npos) {
        paths.insert(paths.begin(), input.substr(0, nul));
        text = input.substr(nul + 1);
    }

    JsonLookup j;
    i64 pos = -1;
    const bool loaded = j.Load(text, &pos);
    Require(pos >= 0 && static_cast<std::size_t>(pos) <= text.size());
    if (!loaded || text.empty()) {
        Require(pos == 0 || !loaded);
        Require(j.Dump().empty() && j.GetXml("r").empty());
        return 0;
    }
    Require(pos == 0);
    Require(j.Get("", false) == text);

    for (const std::string& path : paths) {
        std::string value;
        i32 type = -1;
        const bool found = j.GetCheck(path, &value, &type, true);
        Require(found ? type >= kJsonArray && type <= kJsonNull : type == kJsonNone && value.empty());
        Require(value.size() <= text.size());
        Require(j.Get(path, false) == value);
        const std::string unescaped = j.GetJson(path);
        Require(unescaped.size() <= value.size());
        Require(j.GetType(path) == type);
    }
    // Each deletion removes something from the compact rendering. (The XML
    // rendering of a container left without children is its loaded text,
    // so it need not shrink.)
    std::string dump = j.Dump();
    for (const std::string& path : paths) {
        const bool found = j.GetType(path) != kJsonNone;
        Require(j.DeleteKey(path, false) == found);
        const std::string dumpAfter = j.Dump();
        if (found && !path.empty())
            Require(dumpAfter.size() < dump.size());
        dump = dumpAfter;
        (void)j.GetXml("r");
    }
    // The loaded text is kept as it was, whatever was deleted.
    Require(j.Get("", false) == text);
    return 0;
}
