// Helpers of the model-class tests: whether a model object is of a class,
// and whether a feature list names a feature.
#pragma once

#include "CScanner.h"

namespace modeltest {

template <typename T> bool IsA(const CScanner* model) {
    return dynamic_cast<const T*>(model) != nullptr;
}

inline bool Listed(const Device_Features* list, u32 id) {
    for (const Device_Features* f = list; *f != DF_END_OF_LIST; ++f) {
        if (static_cast<u32>(*f) == id) {
            return true;
        }
    }
    return false;
}

} // namespace modeltest
