// The first model of a family that scans only at 300 or 600 dpi, never as
// device JPEG, and rounds its pixel count down to the device's boundary (the
// page list then scales to the host's width). It interleaves a duplex
// sheet's sides in the unit the device gives at job start.
#pragma once

#include "CScanner.h"

inline constexpr u32 kKR150SFlashRAMCCDType = 3;

class CKR150S : public CScanner {
public:
    CKR150S();
    explicit CKR150S(const Device_Features* list);

    // A new model object; an allocation failure is passed on as
    // std::bad_alloc.
    static CScanner* Create();

    // The family's defaults: base transfer size 0x40000, quality mode on,
    // end-of-page style 0, duplex mode 0.
    void InitializeVariables();

    // Slot 13. Flag 1 and the interleave unit the device gave at job start.
    void GetDeMuxDuplexInformation(u8* flag, u32* value) const override;
    // Slot 16. The sensor type for flash-RAM read-out.
    u32 GetFlashRAMCCDType() const override;
    // Slot 18. Kept 300 and 600 dpi, the others at 300 or 600; the pixel
    // count rounded down to the boundary.
    void InitializeNewScanParameter() override;
};
