// The infrared and ultraviolet models of the KR180 family (CKR330UV,
// CTL85CK): they scan the infrared and ultraviolet requests together with
// colour, at 300 or 600 dpi and without device JPEG, and build the IR/UV
// stage list beside the page list. Not a model of its own: the models pass
// their feature lists.
#pragma once

#include "CKR180.h"

class CKR180_IRUV : public CKR180 {
public:
    // Slot 18. Kept 300 and 600 dpi, the others at 300 or 600; the extra
    // planes' requests scanned with colour; the pixel boundary of the
    // host's mode.
    void InitializeNewScanParameter() override;
    // Slots 19 and 20. The page list with the IR/UV list, and the
    // background list of their mode classes.
    void InitializeImageVariables(CScannerManagerScannerItem* item) override;
    void InitializeBackgroundVariables(CScannerManagerScannerItem* item) override;

protected:
    explicit CKR180_IRUV(const Device_Features* list) : CKR180(list) {}
};
