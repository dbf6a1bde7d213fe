// The first model of a family that scans a few resolutions and scales the
// others back to the host's, aligns its pixel counts itself (feature 28) and
// may carry colour and grey as device JPEG that the driver decodes (feature
// 65). The family's other models derive from it.
#pragma once

#include "CInterleavedDuplexScanner.h"

class CKR180 : public CInterleavedDuplexScanner {
public:
    CKR180();
    // For the models derived from it, which pass their own feature lists.
    explicit CKR180(const Device_Features* list);

    // The factory of a device-table row: a new model object. An allocation
    // failure is passed on as std::bad_alloc.
    static CScanner* Create();

    // Slot 18. Kept 200, 300 and 600 dpi, the others scanned at the next of
    // them and scaled back.
    void InitializeNewScanParameter() override;
};
