// A scratch folder of a fuzz run's own and the writing of an input into a
// file there, for targets whose input is a file the library reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A folder under /tmp, made on first use and removed when the run ends (a
// run stopped by a crash leaves it).
inline const std::string& FuzzScratchFolder() {
    static std::string folder;
    if (folder.empty()) {
        char made[] = "/tmp/tl-fuzz-XXXXXX";
        if (::mkdtemp(made) == nullptr) {
            std::abort();
        }
        folder = made;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
    }
    return folder;
}

// Replaces the file's content with the input.
inline void FuzzWriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
}
