// A device (or a network peer in front of it) that answers anything: the
// input's first bytes choose the operations, the rest is the reply stream
// the device sends. The I/O object must stay within its buffers, never report
// a failure without a status code and never count more valid bytes than a
// block holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "IoObject.h"

namespace {

class CReplayIO : public IoObject {
public:
    CReplayIO(const u8* data, std::size_t size) : pData(data), dwLeft(size) {}
    ~CReplayIO() override { CReplayIO::TerminateDevice(); }
    bool GetButtonStatus(u8* out) override { return ReceiveData(out, 8); }

protected:
    const IoLinkTexts& LinkTexts() const override {
        static const IoLinkTexts texts = {"=>CReplayIO::DoIo cmd=", "<=CReplayIO::DoIo", nullptr};
        return texts;
    }
    bool LinkOpen() override { return true; }
    bool SendCommandBlock(const u8*) override { return true; }
    bool SendData(const u8*, u32) override { return true; }
    bool ReceiveData(u8* data, u32 length) override {
        if (length > dwLeft) {
            return false;
        }
        std::memcpy(data, pData, length);
        pData += length;
        dwLeft -= length;
        return true;
    }

private:
    const u8* pData;
    std::size_t dwLeft;
};

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kOps = 4;
    if (size < kOps) {
        return 0;
    }
    CReplayIO io(data + kOps, size - kOps);
    for (std::size_t i = 0; i < kOps; ++i) {
        u8 op = data[i];
        u32 length = 1u + (op >> 3) * 37u; // up to about 1.2 KB
        std::vector<u8> front(length);
        std::vector<u8> rear(length);
        bool ok = true;
        u32 valid = 0;
        io.lLastStatus = 0;
        switch (op & 7) {
        case 0:
            ok = io.Inquiry(front.data(), length);
            break;
        case 1:
            ok = io.RequestSense(0);
            break;
        case 2:
            ok = io.Read(front.data(), length, static_cast<u16>(op));
            break;
        case 3:
            ok = io.ReadImage(nullptr, front.data(), rear.data(), length, 0, &valid);
            Require(valid <= length);
            break;
        case 4:
            ok = io.ReadImage(nullptr, nullptr, rear.data(), length, 0, &valid);
            Require(valid <= length);
            break;
        case 5:
            ok = io.MediaCheck(front.data(), length & 0xFF, 0);
            break;
        case 6:
            ok = io.SetWindow(front.data(), length);
            break;
        default:
            ok = io.ReleaseUnit(op);
            break;
        }
        Require(ok || io.lLastStatus != 0);
    }
    return 0;
}
