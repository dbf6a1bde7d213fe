// A network peer's configuration descriptor of any content and length: the
// endpoint walk must stay within the bytes (the input is copied into a
// buffer of exactly its size) and give endpoint numbers of 0 to 15.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QMIOLinux_DirectLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> configuration(data, data + size);
    u8 in = 0xFF;
    u8 out = 0xFF;
    u8 interrupt = 0xFF;
    QMFindEndpoints(configuration.empty() ? nullptr : configuration.data(), static_cast<u32>(size), &in, &out,
                    &interrupt);
    if (in > 15 || out > 15 || interrupt > 15) {
        std::abort();
    }
    return 0;
}
