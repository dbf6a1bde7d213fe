#include "JPGJpeg.h"

#include <atomic>

#include "JPGCommon.h"
#include "debug.h"

namespace {

// 1 at load; 0 for good once libjpeg-turbo was switched off.
std::atomic<long> nDoLibJPEG{1};

} // namespace

long jpgGetPTMessage(long lResult, long* pStatus) {
    long message;
    long status;
    if (lResult >= 0) {
        message = PT_MSG_OK;
        status = PT_STATUS_OK;
    } else {
        switch (lResult) {
        case JPGMsg_BadArgument:
            message = PT_MSG_BAD_VALUE;
            status = PT_STATUS_BAD_VALUE;
            break;
        case -3:
            message = PT_MSG_CRITICAL;
            status = PT_STATUS_SEQUENCE;
            break;
        case JPGMsg_Unsupported:
            message = PT_MSG_UNSUPPORTED;
            status = PT_STATUS_BAD_VALUE;
            break;
        case JPGMsg_NoImage:
            message = PT_MSG_BAD_DATA;
            status = PT_STATUS_SEQUENCE;
            break;
        case JPGMsg_NoMemory:
            message = PT_MSG_NO_MEMORY;
            status = PT_STATUS_NO_MEMORY;
            break;
        case -10:
            message = PT_MSG_BAD_VALUE;
            status = PT_STATUS_NULL_POINTER;
            break;
        case JPGMsg_DamagedData: // decoding went on: a warning only
            message = PT_MSG_OK;
            status = PT_STATUS_BAD_VALUE;
            break;
        case JPGMsg_DamagedHeader:
            message = PT_MSG_BAD_DATA;
            status = PT_STATUS_BAD_VALUE;
            break;
        default:
            message = PT_MSG_FAILURE;
            status = PT_STATUS_BAD_VALUE;
            break;
        }
    }
    if (pStatus != nullptr) {
        *pStatus = status;
    }
    return message;
}

long jpgDoRunLibJPEG(long disable) {
    if (disable != 0) {
        long enabled = 1;
        if (nDoLibJPEG.compare_exchange_strong(enabled, 0)) {
            JPGLOG(1, "[%s:%d] %s Warning!!LibJPEG throws exception.\n");
        }
    }
    return nDoLibJPEG.load();
}

long jpgDoRunIntelJpeg() {
    return 0;
}

void jpgEncoderRun() {}

void jpgDecoderRun() {}

void jpgEncoderStop() {}

void jpgDecoderStop() {}
