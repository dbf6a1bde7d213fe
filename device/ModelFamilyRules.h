// The device-side parameter rules of the model families that derive their
// parameters with rules of their own (CScanner::InitializeModelScanParameter):
// one table, a row for each set of rules, named after the first model class
// that scans by it. A model's slot 18 derives with its row.
#pragma once

#include "CModelScanRules.h"

enum class EModelScanRules : u32 {
    // Kept 200, 300, 600; others at 200, 300 or 600. CKR180 and its
    // siblings CLP270i, CLP9810, CCorvelQ70.
    KR180,
    // Kept 300, 600; 200 dpi and below scanned at 200 x 200 and scaled.
    KR370Q,
    // Kept 300, 600, 1200; 200 dpi and below at 300 x 200. Also CRQWT.
    KR180_DPI200with300X200,
    // As KR180_DPI200with300X200, with colour JPEG in 4:4:4 sampling.
    KR590GX,
    // Kept 300, 600, others at 300 or 600; infrared and ultraviolet requests
    // scanned with colour; the pixel boundary of the host's mode; no device
    // JPEG. CKR330UV and CTL85CK.
    KR330UV,
    // Kept 300, 600, 1200, others at the next of them; the padding cut on
    // the side the scan method gives.
    NV2860,
    // As NV2860 with 200 dpi and below at 300 x 200, and a cut of the
    // padding after a resolution change too.
    KR150,
    // Kept 300, 600, others at 300 or 600; no device JPEG; the pixel count
    // rounded down to the boundary.
    KR150S,
    // As KR150S, rounded up.
    RQMB,
};

const CModelScanRules& GetModelScanRules(EModelScanRules which);

// The infrared and ultraviolet requests of KR330UV's rules: the device
// scans them with colour at 24 bits per pixel. True when it changed the
// mode.
bool ScanInfraredUltravioletWithColour(SCANPARAMETER_UNION* fw);
