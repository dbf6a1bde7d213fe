// PPM (P6) and PGM (P5) files with 8-bit samples, for the command-line tools
// and the image library's tests.
#pragma once

#include <string>
#include <vector>

struct CPnmImage {
    long lWidth = 0;
    long lHeight = 0;
    long lChannels = 0;                // 1 (PGM) or 3 (PPM, R,G,B)
    std::vector<unsigned char> byData; // lHeight lines of lWidth x lChannels bytes
};

// Reads a P5 or P6 file with a maximum value of 255. False, with a reason in
// *pError, for anything else.
bool ReadPnm(const std::string& szPath, CPnmImage* pImage, std::string* pError);

// Writes a P5 (1 channel) or P6 (3 channels) file.
bool WritePnm(const std::string& szPath, const CPnmImage& image, std::string* pError);
