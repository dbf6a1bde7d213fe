// The first model of a family that scans up to 1200 dpi, may carry colour
// and grey as device JPEG (feature 65) and cuts the alignment padding on
// the right of a flatbed scan and on the left of a feeder scan.
#pragma once

#include "CInterleavedDuplexScanner.h"

class CNV2860 : public CInterleavedDuplexScanner {
public:
    CNV2860();
    explicit CNV2860(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // Slot 18. Kept 300, 600 and 1200 dpi, the others at the next of them;
    // the padding cut at the right on the flatbed, else at the left.
    void InitializeNewScanParameter() override;
};
