/*
 * Reads and writes binary PGM and PPM images through a CPnmImage. ReadPnm loads the whole file
 * into a string, lets ReadNumber move one shared position over width, height and maximum value,
 * and copies the samples that follow the header. WritePnm first checks that the image's sizes
 * agree, then writes a header and the samples in the same format. Both report a failure by
 * returning false with a text in *pError, and ReadPnm changes *pImage only after its checks have
 * passed.
 */
#include "PnmFile.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Header number: skips white space and comments ("#" to the end of the line).
bool ReadNumber(const std::string& text, size_t* pos, long* value) {
    size_t p = *pos;
    // Repeats because a comment may be followed by more white space or by another comment.
    for (;;) {
        // The cast matters: isspace and isdigit are undefined for the negative values a plain char
        // can hold.
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])) != 0) {
            ++p;
        }
        if (p < text.size() && text[p] == '#') {
            while (p < text.size() && text[p] != '\n') {
                ++p;
            }
            continue;
        }
        break;
    }
    long v = 0;
    size_t digits = 0;
    // Nine digits keep v at 999999999 or less, which fits even a 32-bit long. A tenth digit makes
    // the test below fail, and *pos and *value then keep their old contents.
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) != 0 && digits < 9) {
        v = v * 10 + (text[p] - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) != 0)) {
        return false;
    }
    *pos = p;
    *value = v;
    return true;
}

} // namespace

bool ReadPnm(const std::string& szPath, CPnmImage* pImage, std::string* pError) {
    std::ifstream in(szPath, std::ios::binary);
    if (!in) {
        *pError = "cannot open " + szPath;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() < 2 || text[0] != 'P' || (text[1] != '5' && text[1] != '6')) {
        *pError = szPath + ": not a binary PGM or PPM file";
        return false;
    }
    size_t pos = 2;
    long width = 0;
    long height = 0;
    long maxValue = 0;
    // Exactly one white-space byte is required after the maximum value and no more are skipped,
    // since a sample may itself have the value of a space or a line feed.
    if (!ReadNumber(text, &pos, &width) || !ReadNumber(text, &pos, &height) ||
        !ReadNumber(text, &pos, &maxValue) || pos >= text.size() ||
        std::isspace(static_cast<unsigned char>(text[pos])) == 0) {
        *pError = szPath + ": damaged header";
        return false;
    }
    ++pos; // the single white-space character before the samples
    if (width < 1 || height < 1 || maxValue != 255) {
        *pError = szPath + ": only sizes of 1 or more and a maximum value of 255 are read";
        return false;
    }
    const long channels = text[1] == '5' ? 1 : 3;
    const size_t bytes =
        static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
    // Only missing samples are an error; bytes after the last sample are ignored.
    if (text.size() - pos < bytes) {
        *pError = szPath + ": file too short";
        return false;
    }
    pImage->lWidth = width;
    pImage->lHeight = height;
    pImage->lChannels = channels;
    pImage->byData.assign(text.begin() + static_cast<std::ptrdiff_t>(pos),
                          text.begin() + static_cast<std::ptrdiff_t>(pos + bytes));
    return true;
}

bool WritePnm(const std::string& szPath, const CPnmImage& image, std::string* pError) {
    if ((image.lChannels != 1 && image.lChannels != 3) || image.lWidth < 1 || image.lHeight < 1 ||
        image.byData.size() != static_cast<size_t>(image.lWidth * image.lHeight * image.lChannels)) {
        *pError = "bad image";
        return false;
    }
    std::ofstream out(szPath, std::ios::binary);
    out << (image.lChannels == 1 ? "P5" : "P6") << '\n' << image.lWidth << ' ' << image.lHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.byData.data()),
              static_cast<std::streamsize>(image.byData.size()));
    // A failed open ends up here too, because the stream keeps its error state through the output
    // calls.
    if (!out) {
        *pError = "cannot write " + szPath;
        return false;
    }
    return true;
}
