// ownjpeg: runs the image library's own JPEG codec on PPM/PGM files, so that
// a person can look at what it makes.
//
//   ownjpeg enc [-q quality] [-s 444|440|422|420] [-r dpi] [-n] in.ppm|in.pgm out.jpg
//
// Each subcommand is one row of the command table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "JPGJpegLib.h"
#include "PnmFile.h"

// The decode command (ownjpeg_dec.cpp).
int OwnJpegDecodeMain(int argc, char** argv);

namespace {

// One subcommand: main matches argv[1] against szName, Usage prints szUsage, and the result of
// pRun becomes the exit status.
struct CCommand {
    const char* szName;
    const char* szUsage;
    int (*pRun)(int argc, char** argv); // argv[0] is the subcommand
};

// Takes a decimal number only if strtol uses up the whole text and the value lies from low to
// high, both included. Otherwise *value is untouched. An overflow comes back as LONG_MAX or
// LONG_MIN, which the ranges passed in this program reject.
bool ParseLong(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

// Sampling codes of the encoder: luminance H = 1 + bit 5, V = 1 + bit 4.
bool ParseSampling(const char* text, long* code) {
    // 0x30 sets bits 5 and 4, so 420 means H = 2 and V = 2; 0x20 sets bit 5 alone, so 422 means H
    // = 2 and V = 1.
    static const struct {
        const char* szName;
        long lCode;
    } kModes[] = {{"444", 0x00}, {"440", 0x10}, {"422", 0x20}, {"420", 0x30}};
    for (const auto& mode : kModes) {
        if (std::strcmp(text, mode.szName) == 0) {
            *code = mode.lCode;
            return true;
        }
    }
    return false;
}

// Returns 2 for a bad command line, 1 when reading, encoding or writing fails, and 0 on success.
int RunEncode(int argc, char** argv) {
    long quality = 75;
    long sampling = 0x30;
    long resolution = 300;
    bool noTransform = false;
    int i = 1;
    // Options end at the first argument without a leading '-', so an option placed after the file
    // names is counted as a file and fails the count below. A file whose name starts with '-' has
    // to be given as ./-name.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string option = argv[i];
        if (option == "-n") {
            noTransform = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "ownjpeg enc: %s needs a value\n", option.c_str());
            return 2;
        }
        const char* value = argv[++i];
        // Stays false for an unknown option, which therefore shares the message for a bad value.
        bool ok = false;
        if (option == "-q") {
            ok = ParseLong(value, 0, 100, &quality);
        } else if (option == "-s") {
            ok = ParseSampling(value, &sampling);
        } else if (option == "-r") {
            ok = ParseLong(value, 1, 65535, &resolution);
        }
        if (!ok) {
            std::fprintf(stderr, "ownjpeg enc: bad option %s %s\n", option.c_str(), value);
            return 2;
        }
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "ownjpeg enc: needs an input and an output file\n");
        return 2;
    }
    CPnmImage image;
    std::string error;
    if (!ReadPnm(argv[i], &image, &error)) {
        std::fprintf(stderr, "ownjpeg enc: %s\n", error.c_str());
        return 1;
    }
    // Grey as 8 bits; colour as R,G,B (channel sequence 1, converted to
    // YCbCr) or, with -n, stored as R,G,B (channel sequence 0).
    const long bits = image.lChannels * 8;
    // Grey gets 0 with or without -n; only colour is affected by the option.
    const long sequence = image.lChannels == 3 && !noTransform ? 1 : 0;
    int id = 0;
    unsigned long size = 0;
    long code =
        PTJPGJpegEncoderImage(&id, image.byData.data(), 0, sampling, quality, bits, sequence, image.lWidth,
                              image.lHeight, image.lWidth * image.lChannels, resolution, resolution, &size);
    // The buffer can be made only now, since the first call reports the byte count in size. The
    // second call, tied to it by id, runs only after JPGMsg_Ok, so code keeps the first failure.
    std::vector<u8> jpeg(size);
    if (code == JPGMsg_Ok) {
        code = PTJPGReadJFIF(&id, jpeg.data(), size);
    }
    if (code != JPGMsg_Ok) {
        std::fprintf(stderr, "ownjpeg enc: the encoder failed with %ld\n", code);
        return 1;
    }
    std::ofstream out(argv[i + 1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    if (!out) {
        std::fprintf(stderr, "ownjpeg enc: cannot write %s\n", argv[i + 1]);
        return 1;
    }
    return 0;
}

// Usage prints this table and main searches it, so a new subcommand needs only a row here. Names
// must differ, as the first match wins.
constexpr CCommand kCommands[] = {
    {"enc", "enc [-q quality] [-s 444|440|422|420] [-r dpi] [-n] in.ppm|in.pgm out.jpg", RunEncode},
    {"dec", "dec [-b lines] in.jpg out.pnm", OwnJpegDecodeMain},
};

int Usage() {
    std::fprintf(stderr, "usage:\n");
    for (const CCommand& command : kCommands) {
        std::fprintf(stderr, "  ownjpeg %s\n", command.szUsage);
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    for (const CCommand& command : kCommands) {
        if (std::strcmp(argv[1], command.szName) == 0) {
            // Shifts the arguments so that the subcommand becomes argv[0]: "ownjpeg enc a.ppm
            // a.jpg" reaches RunEncode with argc 3 and the files at 1 and 2.
            return command.pRun(argc - 1, argv + 1);
        }
    }
    return Usage();
}
