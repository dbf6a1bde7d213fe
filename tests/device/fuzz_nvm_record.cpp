// A device that answers any NVM record: the record is read whole (both
// layouts, any reported size), kept by the model, checked and written back
// the way the host's functions do it, and fields are read and written by tag
// under the version the device reported. The first input byte chooses the
// tags; the rest is the device's reply stream. Nothing outside the buffers
// may be touched, a read that succeeds reports a version and size the record
// holds, and a failure never comes without a code.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "device/ReplayDevice.h"
#include "tlapi_NVM.h"
#include "tlnvm.h"

using fuzzdev::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzdev::CChoices choices(data, size);
    const u8 tags = choices.Next();
    fuzzdev::CReplayDevice device(choices.Rest(), choices.Left());
    CScannerManagerScannerItem* item = device.Item();

    // Guard bytes behind the caller's buffer show a read that runs past it.
    u8 buffer[kNVMBufferSize + 16];
    std::memset(buffer + kNVMBufferSize, 0xA5, 16);
    u8 version = 0;
    u16 recordSize = 0;
    const long whole = InternalReadNVMData_Full(item, buffer, &version, &recordSize);
    for (u32 i = kNVMBufferSize; i < sizeof buffer; ++i) {
        Require(buffer[i] == 0xA5);
    }
    if (whole == 0) {
        Require(version == 100 || version == 200);
        Require(recordSize <= kNVMBufferSize);
        Require(item->pScanner->SetNVMData(buffer, version, recordSize));
        const u8 deviceVersion = static_cast<u8>(version / 100);
        // The record as read is one the host may write back.
        Require(CheckSendUserNVMData(buffer, deviceVersion));
        const long written =
            InternalWriteNVMData_Full_WithDTQ(item, buffer, deviceVersion, kNVMWriteQualifier);
        Require(written == 0 || item->lLastStatus != 0);
    } else {
        Require(item->lLastStatus != 0);
    }

    // Three tags from the choice byte (0 to 31, beyond the last tag too).
    const long picked[] = {tags & 0x1F, (tags >> 3) & 0x1F, (tags * 7) & 0x1F};
    for (long tag : picked) {
        u8 reply[kNVMTagReplySize + 8];
        std::memset(reply + kNVMTagReplySize, 0x5A, 8);
        u16 valueSize = 0;
        item->lLastStatus = 0;
        const long read = InternalReadNVMData_Tag(item, tag, reply, &valueSize);
        for (u32 i = kNVMTagReplySize; i < sizeof reply; ++i) {
            Require(reply[i] == 0x5A);
        }
        if (read == 0) {
            Require(tag >= 1 && tag <= kNVMLastTag);
            Require(valueSize >= 1 && valueSize <= kNVMTagReplySize - kNVMTagValueOffset);
            // Written back as a value of its own width.
            const u32 type = valueSize == 1   ? TL_NVM_TYPE_BYTE
                             : valueSize == 2 ? TL_NVM_TYPE_WORD
                             : valueSize == 4 ? TL_NVM_TYPE_DWORD
                             : valueSize == 6 ? TL_NVM_TYPE_WORDS3
                                              : TL_NVM_TYPE_TEXT16;
            const long written = InternalWriteNVMData_Tag(item, tag, type, reply + kNVMTagValueOffset);
            Require(written == 0 || item->lLastStatus != 0);
        }
    }
    return 0;
}
