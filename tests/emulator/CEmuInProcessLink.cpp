/*
 * Forwards a host's calls directly to the scanner, passing the link number OpenLink gave, with 0
 * standing for no link.
 */
#include "CEmuInProcessLink.h"

#include <cstring>

namespace emu {

CEmuInProcessLink::CEmuInProcessLink(CEmuScanner& s) : scanner(s) {}

bool CEmuInProcessLink::Open() {
    dwLink = scanner.OpenLink();
    return dwLink != 0;
}

void CEmuInProcessLink::Close() {
    dwLink = 0;
}

bool CEmuInProcessLink::IsOpen() const {
    return scanner.LinkAlive(dwLink);
}

bool CEmuInProcessLink::SendCommand(const u8* block, std::size_t n) {
    return scanner.ReceiveCommand(dwLink, block, n);
}

bool CEmuInProcessLink::SendData(const u8* data, std::size_t n) {
    return scanner.ReceiveData(dwLink, data, n);
}

bool CEmuInProcessLink::ReceiveData(u8* out, std::size_t n) {
    return scanner.TakeInData(dwLink, out, n) == n;
}

bool CEmuInProcessLink::Idle() const {
    return scanner.Idle(dwLink);
}

bool CEmuInProcessLink::ReadButtons(u8* out8) {
    if (!IsOpen()) {
        return false;
    }
    // An empty queue is still a successful read: the 8 bytes become zeros, and false is left to
    // mean a link that is not open.
    if (!scanner.TakeButtonEvent(dwLink, out8)) {
        std::memset(out8, 0, 8);
    }
    return true;
}

} // namespace emu
