// Model features: yes/no properties of a scanner model that change how the
// driver treats the device. The device does not report them; each model
// class carries a fixed, zero-terminated list of feature ids, which its
// model object turns into a bitmap (CFeatureBitmap). The order inside a list
// has no meaning.
#pragma once

#include "TLDrvTypes.h"

enum Device_Features : u32 {
    DF_END_OF_LIST = 0, // ends a list; never set
    DF_YCC_SUPPORT_1 = 1,
    DF_YCC_SUPPORT_2 = 2,
    DF_YCC_SUPPORT_3 = 3,
    DF_YCC_SUPPORT_4 = 4,
    DF_YCC_GAMMA_TABLE4 = 6,
    DF_YCC_SUPPORT_7 = 7,
    DF_BACKGROUND_LINES = 8,
    DF_RESERVED_9 = 9,
    DF_CALIBRATE_EACH_PAGE = 10,
    DF_CONTINUOUS_RELEASE = 11,
    DF_CONTINUOUS_READ = 12,
    DF_BACKGROUND_SCAN = 13,
    DF_CONTINUOUS_WINDOW = 15,
    DF_YCC_MATRIX_ALWAYS = 16,
    DF_BACKGROUND_DEVICE_WIDTH = 19,
    DF_CONTINUOUS_RELEASE_2 = 20,
    DF_MEDIA_CHECK_EACH_PAGE = 21,
    DF_K5_EOP_STYLE = 22,
    DF_K5_EOP_STYLE_OPTIONAL = 23,
    DF_COLOR_CALIBRATION_BY_FLAG = 25,
    DF_COLOR_CALIBRATION = 26,
    DF_COLOR_DROP = 27,
    DF_PIXEL_ALIGNMENT = 28,
    DF_NVM_REFRESH = 29,
    DF_HALFTONE_BY_DRIVER = 30,
    DF_TRANSFER_BY_DEPTH = 31,
    DF_GAMMA_COMPLEMENT = 33,
    DF_FORWARD_MULTIFEED = 34,
    DF_USB_INTERFACE_TEXT = 35,
    DF_RESERVED_36 = 36,
    DF_NO_BLOCK_REST = 37,
    DF_ERROR_DIFFUSION_BY_DRIVER = 38,
    DF_INQUIRY_RETRY = 41,
    DF_NO_CALIBRATION = 42,
    DF_GAMMA_TABLE4 = 43,
    DF_NO_CONTINUOUS_DUPLEX = 44,
    DF_DEMUX_UNIT_DIRECT = 48,
    DF_LINEART_PADDING_INVERT = 59,
    DF_PAGE_MODE = 60,
    DF_CANCEL_LINK = 61,
    DF_RESERVED_62 = 62,
    DF_IRUV_WINDOW = 63,
    DF_JPEG_REENCODE = 64,
    DF_JPEG_TRANSPORT = 65,
    DF_MIN_RESOLUTION_75 = 67,
    DF_JPEG_HEADER = 68,
    DF_ONE_STACK_PER_JOB = 69,
    DF_NO_MAX_RESOLUTION = 70,
};

// The feature lists of the model classes, each named after its model.
extern const Device_Features KR410Features[];
extern const Device_Features MQT7200Features[];
extern const Device_Features HX3030Features[];
extern const Device_Features KR410_GlenmoraColorDropFeatures[];
extern const Device_Features TL440H_OneStackOfPaperPerJobFeatures[];
extern const Device_Features KR180LFeatures[];
extern const Device_Features KR180_DPI200with300X200Features[];
extern const Device_Features KR590GXFeatures[];
extern const Device_Features RQWTFeatures[];
extern const Device_Features KR330UVFeatures[];
extern const Device_Features TL85CKFeatures[];
extern const Device_Features KR370QFeatures[];
extern const Device_Features LP270iFeatures[];
extern const Device_Features LP9810LFeatures[];
extern const Device_Features CorvelQ70LFeatures[];
extern const Device_Features NV2860LFeatures[];
extern const Device_Features KR150Features[];
extern const Device_Features KR150SFeatures[];
extern const Device_Features RQMBFeatures[];
