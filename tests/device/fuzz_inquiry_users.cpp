// A device that answers any inquiry record and any setting block: the
// device is prepared as at its first opening (inquiry, date and time, the
// NVM record and the imprinter when the record asks for them), the host's
// ability record is built from what was kept, and three tagged settings are
// read, each into a host buffer of exactly its byte count. The first three
// input bytes choose the tags, element types and counts; the rest is the
// device's reply stream. Nothing outside the buffers may be touched, and a
// failure never comes without a code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/ReplayDevice.h"
#include "tlapi_DeviceAbility.h"
#include "tlapi_GeneralOperation.h"
#include "tlapi_devices.h"

using fuzzdev::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzdev::CChoices choices(data, size);
    const u8 picks[3] = {choices.Next(), choices.Next(), choices.Next()};
    fuzzdev::CReplayDevice device(choices.Rest(), choices.Left());
    CScannerManagerScannerItem* item = device.Item();

    bool lost = false;
    const bool prepared = InternalInitializeScanner(item, &lost);
    Require(prepared || item->lLastStatus != 0);

    // The record is built from whatever the model kept, prepared or not.
    void* ability = nullptr;
    const long built = Inquiry2ToScannerDeviceAbility200(item, &ability);
    Require((built == 0) == (ability != nullptr));
    DeleteDeviceAbilityDataBuffer(ability);

    u32 handle = 1;
    for (u8 pick : picks) {
        // Tags 0 to 35 (beyond the last too), element types 2 to 15 (and
        // one outside), counts up to 1020 elements in steps of 4.
        const u32 tag = pick % 36u;
        const u32 type = 1u + (pick >> 4);
        const u32 count = (static_cast<u32>(pick) * 4u) % 1024u;
        const u64 bytes = DdsByteCount(type, count);
        std::vector<u8> buffer(bytes + 16, 0xA5);
        item->lLastStatus = 0;
        const bool read = GeneralRead(0, &handle, item, tag, type, count, buffer.data());
        Require(read || item->lLastStatus != 0);
        for (u64 i = bytes; i < buffer.size(); ++i) {
            Require(buffer[i] == 0xA5);
        }
    }
    return 0;
}
