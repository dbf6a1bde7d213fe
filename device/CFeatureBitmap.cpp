/*
 * Turns a model's feature list into one bit per id, so that GetFeature needs a single byte lookup
 * instead of a walk through the list.
 */
#include "CFeatureBitmap.h"

#include <new>

#include "dbg.h"

void CFeatureBitmap::Build(const Device_Features* list) {
    pFeatureBitmap.reset();
    if (list == nullptr) {
        return;
    }
    pFeatureBitmap.reset(new (std::nothrow) u8[kFeatureBitmapSize]());
    if (pFeatureBitmap == nullptr) {
        return;
    }
    for (const Device_Features* id = list; *id != DF_END_OF_LIST; ++id) {
        if (*id >= kFeatureIdLimit) {
            DbgPrintf(1, "Feature id %u out of range, ignored", static_cast<u32>(*id));
            continue;
        }
        // Id 10 sets bit 2 of byte 1, as 10 / 8 = 1 and 10 % 8 = 2.
        pFeatureBitmap[*id / 8] |= static_cast<u8>(1u << (*id % 8));
    }
}

bool CFeatureBitmap::GetFeature(Device_Features id) const {
    if (pFeatureBitmap == nullptr || id >= kFeatureIdLimit) {
        return false;
    }
    return (pFeatureBitmap[id / 8] >> (id % 8) & 1) != 0;
}
