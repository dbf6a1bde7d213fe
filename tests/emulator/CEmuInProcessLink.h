// The in-process link to an emulated scanner: the host side calls it
// directly, as it would a transport, within one process. A link is open
// from Open until Close or until the device drops it.
#pragma once

#include <cstddef>

#include "CEmuScanner.h"

namespace emu {

class CEmuInProcessLink {
public:
    explicit CEmuInProcessLink(CEmuScanner& scanner);

    // False when the device is absent.
    bool Open();
    void Close();
    bool IsOpen() const;

    bool SendCommand(const u8* block, std::size_t n);
    bool SendData(const u8* data, std::size_t n);
    // Exactly n bytes of the device's reply; false when fewer are pending
    // (a stalled or dropped device, a short reply).
    bool ReceiveData(u8* out, std::size_t n);
    // The next button event (8 bytes), or zeros when none is queued; false
    // when the link is not open.
    bool ReadButtons(u8* out8);
    // True when no exchange is open on the link (see CEmuScanner::Idle).
    bool Idle() const;

    CEmuScanner& Scanner() const { return scanner; }

private:
    CEmuScanner& scanner;
    u32 dwLink = 0;
};

} // namespace emu
