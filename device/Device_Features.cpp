/*
 * Defines the fixed feature lists that tell the driver how to treat each scanner model. A model's
 * constructor hands its list to its base class, and since the header declares the arrays without a
 * size, DF_END_OF_LIST is the only mark of where a list stops. The include also matters for
 * linking: a const array at namespace scope stays local to its file unless an extern declaration
 * comes first. The lists grow from two sets, that of KR410 and that of KR180, so a model is best
 * understood by what it adds to or drops from one of them.
 */
#include "Device_Features.h"

// Several models share the feature set of the KR180 family; each keeps a
// list of its own so that a model can change without touching the others.
#define TL_KR180_FEATURES                                                                                    \
    DF_RESERVED_9, DF_BACKGROUND_LINES, DF_BACKGROUND_DEVICE_WIDTH, DF_CONTINUOUS_READ, DF_PAGE_MODE,        \
        DF_CALIBRATE_EACH_PAGE, DF_COLOR_CALIBRATION_BY_FLAG, DF_NVM_REFRESH, DF_CONTINUOUS_WINDOW,          \
        DF_CANCEL_LINK, DF_MIN_RESOLUTION_75, DF_JPEG_REENCODE, DF_JPEG_TRANSPORT, DF_PIXEL_ALIGNMENT,       \
        DF_END_OF_LIST

// The KR180 set without DF_JPEG_REENCODE and DF_JPEG_TRANSPORT, and with
// DF_ERROR_DIFFUSION_BY_DRIVER and DF_IRUV_WINDOW added. The two JPEG features have no use here,
// as the KR330UV scan rules use no device JPEG. The macro ends with the terminator, so an extra id
// for one model must stand before the macro in that model's braces; after it, the id would lie
// beyond the end of the list.
#define TL_KR330UV_FEATURES                                                                                  \
    DF_RESERVED_9, DF_BACKGROUND_LINES, DF_BACKGROUND_DEVICE_WIDTH, DF_ERROR_DIFFUSION_BY_DRIVER,            \
        DF_CONTINUOUS_READ, DF_PAGE_MODE, DF_CALIBRATE_EACH_PAGE, DF_COLOR_CALIBRATION_BY_FLAG,              \
        DF_NVM_REFRESH, DF_CANCEL_LINK, DF_MIN_RESOLUTION_75, DF_PIXEL_ALIGNMENT, DF_IRUV_WINDOW,            \
        DF_CONTINUOUS_WINDOW, DF_END_OF_LIST

// Built on the KR410 set, not the KR180 one: the nine KR410 features plus DF_RESERVED_9,
// DF_MIN_RESOLUTION_75, DF_JPEG_HEADER and DF_CANCEL_LINK, 13 in all. It has neither
// DF_JPEG_REENCODE nor DF_JPEG_TRANSPORT.
#define TL_KR150S_FEATURES                                                                                   \
    DF_BACKGROUND_LINES, DF_RESERVED_9, DF_CALIBRATE_EACH_PAGE, DF_CONTINUOUS_READ,                          \
        DF_BACKGROUND_DEVICE_WIDTH, DF_RESERVED_36, DF_NO_BLOCK_REST, DF_DEMUX_UNIT_DIRECT,                  \
        DF_LINEART_PADDING_INVERT, DF_PAGE_MODE, DF_MIN_RESOLUTION_75, DF_JPEG_HEADER, DF_CANCEL_LINK,       \
        DF_END_OF_LIST

// The smallest list, with nine features, all of which MQT7200, KR410_GlenmoraColorDrop,
// TL440H_OneStackOfPaperPerJob, KR150S and RQMB have too. Those lists are written out separately,
// so a feature added here does not reach them.
const Device_Features KR410Features[] = {
    DF_BACKGROUND_LINES, DF_CALIBRATE_EACH_PAGE, DF_CONTINUOUS_READ,   DF_BACKGROUND_DEVICE_WIDTH,
    DF_RESERVED_36,      DF_NO_BLOCK_REST,       DF_DEMUX_UNIT_DIRECT, DF_LINEART_PADDING_INVERT,
    DF_PAGE_MODE,        DF_END_OF_LIST};

// The KR410 set plus DF_RESERVED_9, DF_CANCEL_LINK and DF_RESERVED_62. No other list here has
// DF_RESERVED_62.
const Device_Features MQT7200Features[] = {DF_BACKGROUND_LINES,
                                           DF_RESERVED_9,
                                           DF_CALIBRATE_EACH_PAGE,
                                           DF_CONTINUOUS_READ,
                                           DF_BACKGROUND_DEVICE_WIDTH,
                                           DF_RESERVED_36,
                                           DF_NO_BLOCK_REST,
                                           DF_DEMUX_UNIT_DIRECT,
                                           DF_LINEART_PADDING_INVERT,
                                           DF_PAGE_MODE,
                                           DF_CANCEL_LINK,
                                           DF_RESERVED_62,
                                           DF_END_OF_LIST};

// The MQT7200 set without DF_LINEART_PADDING_INVERT and DF_RESERVED_62. It is the one list with
// DF_DEMUX_UNIT_DIRECT that lacks the lineart padding feature, so the two must not be taken as a
// pair.
const Device_Features HX3030Features[] = {DF_BACKGROUND_LINES,
                                          DF_RESERVED_9,
                                          DF_CALIBRATE_EACH_PAGE,
                                          DF_CONTINUOUS_READ,
                                          DF_BACKGROUND_DEVICE_WIDTH,
                                          DF_RESERVED_36,
                                          DF_NO_BLOCK_REST,
                                          DF_DEMUX_UNIT_DIRECT,
                                          DF_PAGE_MODE,
                                          DF_CANCEL_LINK,
                                          DF_END_OF_LIST};

// The KR410 set plus DF_RESERVED_9 and DF_COLOR_DROP; the latter is in no other list here. Unlike
// MQT7200 and HX3030, it has no DF_CANCEL_LINK.
const Device_Features KR410_GlenmoraColorDropFeatures[] = {DF_BACKGROUND_LINES,
                                                           DF_RESERVED_9,
                                                           DF_CALIBRATE_EACH_PAGE,
                                                           DF_CONTINUOUS_READ,
                                                           DF_BACKGROUND_DEVICE_WIDTH,
                                                           DF_RESERVED_36,
                                                           DF_NO_BLOCK_REST,
                                                           DF_DEMUX_UNIT_DIRECT,
                                                           DF_COLOR_DROP,
                                                           DF_LINEART_PADDING_INVERT,
                                                           DF_PAGE_MODE,
                                                           DF_END_OF_LIST};

// The KR410 set plus DF_ONE_STACK_PER_JOB, which sets this model apart from the plain KR410.
// Dropping that id would leave the two models with equal features.
const Device_Features TL440H_OneStackOfPaperPerJobFeatures[] = {
    DF_BACKGROUND_LINES, DF_CALIBRATE_EACH_PAGE, DF_CONTINUOUS_READ,   DF_BACKGROUND_DEVICE_WIDTH,
    DF_RESERVED_36,      DF_NO_BLOCK_REST,       DF_DEMUX_UNIT_DIRECT, DF_LINEART_PADDING_INVERT,
    DF_PAGE_MODE,        DF_ONE_STACK_PER_JOB,   DF_END_OF_LIST};

// The plain KR180 set of 14 features, against which the KR370Q, LP270i and RQWT lists below are
// described.
const Device_Features KR180LFeatures[] = {TL_KR180_FEATURES};

// The KR180 set in another order.
const Device_Features KR180_DPI200with300X200Features[] = {DF_BACKGROUND_LINES,
                                                           DF_RESERVED_9,
                                                           DF_CALIBRATE_EACH_PAGE,
                                                           DF_CONTINUOUS_READ,
                                                           DF_CONTINUOUS_WINDOW,
                                                           DF_BACKGROUND_DEVICE_WIDTH,
                                                           DF_COLOR_CALIBRATION_BY_FLAG,
                                                           DF_PIXEL_ALIGNMENT,
                                                           DF_NVM_REFRESH,
                                                           DF_PAGE_MODE,
                                                           DF_CANCEL_LINK,
                                                           DF_JPEG_REENCODE,
                                                           DF_JPEG_TRANSPORT,
                                                           DF_MIN_RESOLUTION_75,
                                                           DF_END_OF_LIST};

// Equal to KR180L in features. The 4:4:4 sampling of this model's colour JPEG comes from its row
// of scan rules in ModelFamilyRules.cpp, not from a feature.
const Device_Features KR590GXFeatures[] = {TL_KR180_FEATURES};

// The KR180 set without DF_JPEG_TRANSPORT, while DF_JPEG_REENCODE stays. It is written out because
// a feature can be added beside the shared macro but not taken out of it.
const Device_Features RQWTFeatures[] = {
    DF_RESERVED_9,        DF_BACKGROUND_LINES,    DF_BACKGROUND_DEVICE_WIDTH,   DF_CONTINUOUS_READ,
    DF_PAGE_MODE,         DF_CALIBRATE_EACH_PAGE, DF_COLOR_CALIBRATION_BY_FLAG, DF_NVM_REFRESH,
    DF_CONTINUOUS_WINDOW, DF_CANCEL_LINK,         DF_MIN_RESOLUTION_75,         DF_JPEG_REENCODE,
    DF_PIXEL_ALIGNMENT,   DF_END_OF_LIST};

// The same features as TL85CK, and the only two lists with DF_IRUV_WINDOW and
// DF_ERROR_DIFFUSION_BY_DRIVER.
const Device_Features KR330UVFeatures[] = {TL_KR330UV_FEATURES};

// Shares its macro with KR330UV, so an edit to the macro changes both models. To change this one
// alone, write its ids out here.
const Device_Features TL85CKFeatures[] = {TL_KR330UV_FEATURES};

// The KR180 set plus DF_HALFTONE_BY_DRIVER and DF_LINEART_PADDING_INVERT, 16 features in all and
// the longest list here. It is also the only list of the KR180 kind that inverts lineart padding.
const Device_Features KR370QFeatures[] = {DF_RESERVED_9,
                                          DF_BACKGROUND_LINES,
                                          DF_BACKGROUND_DEVICE_WIDTH,
                                          DF_CONTINUOUS_READ,
                                          DF_PAGE_MODE,
                                          DF_CALIBRATE_EACH_PAGE,
                                          DF_COLOR_CALIBRATION_BY_FLAG,
                                          DF_NVM_REFRESH,
                                          DF_CONTINUOUS_WINDOW,
                                          DF_HALFTONE_BY_DRIVER,
                                          DF_CANCEL_LINK,
                                          DF_LINEART_PADDING_INVERT,
                                          DF_MIN_RESOLUTION_75,
                                          DF_JPEG_REENCODE,
                                          DF_JPEG_TRANSPORT,
                                          DF_PIXEL_ALIGNMENT,
                                          DF_END_OF_LIST};

// The KR370Q set without DF_LINEART_PADDING_INVERT, which is the KR180 set plus
// DF_HALFTONE_BY_DRIVER.
const Device_Features LP270iFeatures[] = {DF_RESERVED_9,
                                          DF_BACKGROUND_LINES,
                                          DF_BACKGROUND_DEVICE_WIDTH,
                                          DF_CONTINUOUS_READ,
                                          DF_PAGE_MODE,
                                          DF_CALIBRATE_EACH_PAGE,
                                          DF_COLOR_CALIBRATION_BY_FLAG,
                                          DF_NVM_REFRESH,
                                          DF_CONTINUOUS_WINDOW,
                                          DF_HALFTONE_BY_DRIVER,
                                          DF_CANCEL_LINK,
                                          DF_MIN_RESOLUTION_75,
                                          DF_JPEG_REENCODE,
                                          DF_JPEG_TRANSPORT,
                                          DF_PIXEL_ALIGNMENT,
                                          DF_END_OF_LIST};

const Device_Features LP9810LFeatures[] = {TL_KR180_FEATURES};

const Device_Features CorvelQ70LFeatures[] = {TL_KR180_FEATURES};

// Equal to KR180L in features; this model differs in its scan rules, which choose the side on
// which padding is cut.
const Device_Features NV2860LFeatures[] = {TL_KR180_FEATURES};

// Takes the KR180 set, unlike KR150S, whose list comes from the KR410 set. The two share eight
// features: six more are found only here, among them DF_PIXEL_ALIGNMENT and DF_NVM_REFRESH, and
// five only in KR150S, among them DF_JPEG_HEADER and DF_DEMUX_UNIT_DIRECT.
const Device_Features KR150Features[] = {TL_KR180_FEATURES};

const Device_Features KR150SFeatures[] = {TL_KR150S_FEATURES};

// Equal to KR150S in features. The two models part in their scan rules, where KR150S rounds the
// pixel count down to the boundary and RQMB rounds it up.
const Device_Features RQMBFeatures[] = {TL_KR150S_FEATURES};
