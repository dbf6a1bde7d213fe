// The transport table. Each transport that lists devices adds its row here,
// in the order the device model is to try them; the row of two nulls ends
// the table.
#include "IoObject.h"

const IoObjectsRow IoObjects[] = {
    {nullptr, nullptr},
};
