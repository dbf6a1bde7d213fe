/* Compiles the host records' header as C (its layout assertions included)
   and reports the offsets C gives their fields, for the C++ test to compare
   with its own. */
#include "tlscan.h"

#include "host_record_fields.h"

#define TL_FIELD(record, field) {#record "." #field, offsetof(record, field), sizeof(((record*)0)->field)},

static const struct {
    const char* szName;
    size_t offset;
    size_t size;
} kLayout[] = {TL_HOST_RECORD_FIELDS(TL_FIELD)};

int HostRecordLayoutFromC(const char** names, size_t* offsets, size_t* sizes, int max) {
    const int n = (int)(sizeof kLayout / sizeof kLayout[0]);
    int i;
    for (i = 0; i < n && i < max; ++i) {
        names[i] = kLayout[i].szName;
        offsets[i] = kLayout[i].offset;
        sizes[i] = kLayout[i].size;
    }
    return i;
}

size_t HostRecordSizeFromC(int record) {
    switch (record) {
    case 0:
        return sizeof(SCANPARAMETER_UNION);
    case 1:
        return sizeof(HWIMAGEPROCPARAMETER_UNION);
    default:
        return sizeof(SENDIMAGEINFORMATION_UNION);
    }
}
