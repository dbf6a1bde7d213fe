// The device of the fuzz targets: a device item whose I/O object answers
// from a byte stream, so that the fuzz input becomes the device's replies.
//
// Each data phase of an exchange towards the host takes exactly the bytes the
// driver asks for from the stream; where a reply carries the controller id
// (every data type but image, raw and background data), its first two bytes
// are the id the driver expects, so that the replies get past the id check
// into the code that reads them. Each status takes one byte behind the id:
// 0 is good, 2 a check condition (the driver then reads the sense data from
// the stream too), anything else an undefined status. Data the driver sends
// is taken and dropped. A stream that has run out fails the transfer, as a
// device that went quiet.
#pragma once

#include <cstddef>

#include "CScanner.h"
#include "CScannerManagerScannerItem.h"
#include "IoObject.h"

namespace fuzzdev {

class CReplayIO : public IoObject {
public:
    CReplayIO(const u8* data, std::size_t size) : pData(data), dwLeft(size) {}
    ~CReplayIO() override { CReplayIO::TerminateDevice(); }
    bool GetButtonStatus(u8* out) override { return Take(out, 8); }

    // Bytes of the stream not taken yet.
    std::size_t Left() const { return dwLeft; }

protected:
    const IoLinkTexts& LinkTexts() const override;
    bool LinkOpen() override { return true; }
    bool SendCommandBlock(const u8* command) override;
    bool ReceiveData(u8* data, u32 length) override;
    bool SendData(const u8*, u32) override { return true; }
    bool ReceiveStatus(u8* status) override;

private:
    bool Take(u8* out, u32 length);

    const u8* pData;
    std::size_t dwLeft;
    bool blCarriesId = true; // the reply of the last command carries the id
};

// A device item as the scanner manager makes one (the item's defaults, the
// I/O object, the model object), released with everything it holds when the
// object goes. The model object defaults to the base model.
class CReplayDevice {
public:
    CReplayDevice(const u8* data, std::size_t size, CScanner* model = nullptr);
    ~CReplayDevice();
    CReplayDevice(const CReplayDevice&) = delete;
    CReplayDevice& operator=(const CReplayDevice&) = delete;

    CScannerManagerScannerItem* Item() { return &item; }
    CReplayIO& Io() { return io; }

private:
    CReplayIO io;
    CScannerManagerScannerItem item;
};

// Takes the leading choice bytes of a fuzz input: each call gives the next
// byte, 0 once the input has none left.
class CChoices {
public:
    CChoices(const u8* data, std::size_t size) : pData(data), dwLeft(size) {}
    u8 Next() {
        if (dwLeft == 0) {
            return 0;
        }
        --dwLeft;
        return *pData++;
    }
    const u8* Rest() const { return pData; }
    std::size_t Left() const { return dwLeft; }

private:
    const u8* pData;
    std::size_t dwLeft;
};

// Aborts when the condition does not hold: a fuzz target's check.
void Require(bool condition);

} // namespace fuzzdev
