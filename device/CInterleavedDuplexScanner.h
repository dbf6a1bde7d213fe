// What the KR180 and NV2860 families and the two classes parallel to CKR180
// (CLP9810, CCorvelQ70) share: device JPEG in 32-line units, a duplex stream
// that interleaves the sides in the unit the device gives at job start, and
// duplex mode 7 until the device answers. Not a model of its own: each model
// passes its feature list and derives its parameters with its own rules.
#pragma once

#include "CScanner.h"

class CInterleavedDuplexScanner : public CScanner {
public:
    // The defaults: base transfer size 0x40000, quality mode on, end-of-page
    // style 0, duplex mode 7.
    virtual void InitializeVariables();

    // Slot 4.
    u32 GetJPEGSizeBoundary() const override;
    // Slot 13. Flag 1 and the interleave unit the device gave at job start.
    void GetDeMuxDuplexInformation(u8* flag, u32* value) const override;

protected:
    explicit CInterleavedDuplexScanner(const Device_Features* list);
};
