// The feature bitmap of a model object: bit (id mod 8) of byte (id div 8)
// for each id of the model's feature list. Nine bytes hold ids 0 to 71; an id
// beyond them is never set and never reported, and no access leaves the
// nine bytes.
#pragma once

#include <memory>

#include "Device_Features.h"
#include "TLDrvTypes.h"

inline constexpr u32 kFeatureBitmapSize = 9;
inline constexpr u32 kFeatureIdLimit = kFeatureBitmapSize * 8;

class CFeatureBitmap {
public:
    // A model without features.
    CFeatureBitmap() = default;
    explicit CFeatureBitmap(const Device_Features* list) { Build(list); }

    // Drops the current bitmap and, for a list, builds one from its ids up
    // to the terminating 0; ids of 72 and more are left out. Without a list,
    // or when the nine bytes cannot be had, the model has no bitmap and
    // reports no feature.
    void Build(const Device_Features* list);
    // Whether the id is set; false without a bitmap and for ids of 72 and
    // more.
    bool GetFeature(Device_Features id) const;
    bool HasBitmap() const { return pFeatureBitmap != nullptr; }

private:
    std::unique_ptr<u8[]> pFeatureBitmap;
};
