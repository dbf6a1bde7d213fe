// The one guard of the driver's exported device functions. Every such
// function runs its body through TlDeviceCall (or, when it finds its device
// otherwise, TlRunGuarded), which
//  - writes the entry line "=> <name> -------> HDevice = %d" and the exit
//    line "<= <name> ret=%d" at level 1,
//  - refuses a null handle pointer with -2005 and finds the device item of
//    the handle (-2019 when there is none, also before the driver has started
//    and after it has stopped),
//  - turns a failing step into the function's result: a step that fails
//    stores its code in the item's lLastStatus and throws the integer 0
//    (TlFailWithStatus, TlFailWithIoStatus), or throws the function's own
//    code (TlFailWithOwnCode); the result is the own code when one was
//    thrown, else lLastStatus when it is not 0, else lLastMessage, else
//    -2023 (a failure that stored no code is still a failure);
//  - turns an allocation failure into -2006;
// so that no exception leaves an exported function.
#pragma once

#include <mutex>
#include <new>
#include <utility>

#include "CScannerManager.h"
#include "TLDrvTypes.h"
#include "dbg.h"
#include "tlstatus.h"

// The failure code of a device: lLastStatus when it is not 0 (the flag set
// false), else lLastMessage (the flag set true). Always true.
bool GetLastStatusCode(CScannerManagerScannerItem* item, bool* isMessage, long* code);

// Stores code as the item's last status and throws the integer 0.
[[noreturn]] void TlFailWithStatus(CScannerManagerScannerItem* item, i32 code);
// Stores the last error of the item's I/O object as its last status and
// throws the integer 0.
[[noreturn]] void TlFailWithIoStatus(CScannerManagerScannerItem* item);
// Throws the function's own result code (not 0).
[[noreturn]] void TlFailWithOwnCode(long code);

// The item of a handle of the running driver; null before start, after stop
// and for a handle the driver did not give.
CScannerManagerScannerItem* TlFindItem(u32 handle);

// The device-access bracket of one function: IoLockStart when made (a
// failure fails the step with the I/O object's last error), IoLockEnd when
// left, however it is left. The device's lock is held for the bracket's
// whole life, so that the function's exchanges and the results it reads
// from the I/O object are its own, also beside a running job's device-read
// thread.
class CTlIoBracket {
public:
    explicit CTlIoBracket(CScannerManagerScannerItem* item);
    ~CTlIoBracket();
    CTlIoBracket(const CTlIoBracket&) = delete;
    CTlIoBracket& operator=(const CTlIoBracket&) = delete;

private:
    CScannerManagerScannerItem* pItem;
    std::unique_lock<std::recursive_mutex> lock;
};

// Runs body() under the failure rule above; item is the device item as far
// as it is known (it may still be null, or be set by the body).
template <class Body> long TlRunGuarded(CScannerManagerScannerItem* const& item, Body&& body) noexcept {
    try {
        return body();
    } catch (int own) {
        if (own != 0) {
            return own;
        }
        long code = 0;
        if (item != nullptr) {
            GetLastStatusCode(item, nullptr, &code);
        }
        return code != 0 ? code : static_cast<long>(TL_STATUS_SYSTEM_ERROR);
    } catch (const std::bad_alloc& e) {
        DbgPrintf(1, "memory allocation failed : %s", e.what());
        return TL_STATUS_NO_MEMORY;
    } catch (...) {
        DbgPrintf(1, "unexpected failure");
        return TL_STATUS_SYSTEM_ERROR;
    }
}

// An exported function that finds its device itself, or serves none: its
// entry line is its own; body() runs under the failure rule, and the exit
// line "<= <name> ret=%d" follows.
template <class Body>
long TlNamedCall(const char* name, CScannerManagerScannerItem* const& item, Body&& body) noexcept {
    const long ret = TlRunGuarded(item, std::forward<Body>(body));
    DbgPrintf(1, "<= %s ret=%d", name, static_cast<int>(ret));
    return ret;
}

// An exported device function whose entry and exit lines have forms of
// their own (each taking the name, then the handle or the result; a form
// may leave the handle out).
template <class Body>
long TlDeviceCallLogged(const char* enter, const char* exit, const char* name, u32* phDevice,
                        Body&& body) noexcept {
    DbgPrintf(1, enter, name, phDevice != nullptr ? static_cast<int>(*phDevice) : 0);
    long ret = TL_STATUS_OK;
    CScannerManagerScannerItem* item = nullptr;
    if (phDevice == nullptr) {
        ret = TL_STATUS_PARAMETER_ERROR;
    } else if ((item = TlFindItem(*phDevice)) == nullptr) {
        ret = TL_STATUS_NO_SCANNER;
    } else {
        ret = TlRunGuarded(item, [&]() -> long { return body(item); });
    }
    DbgPrintf(1, exit, name, static_cast<int>(ret));
    return ret;
}

// An exported device function: entry line, handle look-up, body(item) under
// the failure rule, exit line.
template <class Body> long TlDeviceCall(const char* name, u32* phDevice, Body&& body) noexcept {
    return TlDeviceCallLogged("=> %s -------> HDevice = %d", "<= %s ret=%d", name, phDevice,
                              std::forward<Body>(body));
}
