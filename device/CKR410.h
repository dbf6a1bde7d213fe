// The model the device table registers. Its behaviour is the base behaviour
// of CScanner with the model's own features and defaults.
#pragma once

#include "CScanner.h"

inline constexpr u32 kKR410FlashRAMCCDType = 3;

class CKR410 : public CScanner {
public:
    CKR410();
    // For the variants of the family, which pass their own feature lists.
    explicit CKR410(const Device_Features* list);

    // The factory of the device-table row: a new model object. An allocation
    // failure is passed on as std::bad_alloc.
    static CScanner* Create();

    // The family's defaults: base transfer size 0x40000, quality mode on,
    // end-of-page style 0, duplex mode 0.
    void InitializeVariables();

    // Slot 13. The device interleaves the two sides of a duplex sheet in
    // units of the lines it gave at job start: flag 1 and that unit.
    void GetDeMuxDuplexInformation(u8* flag, u32* value) const override;
    // Slot 16. The sensor type for flash-RAM read-out.
    u32 GetFlashRAMCCDType() const override;
};
