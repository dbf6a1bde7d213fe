// The imprinter of a device: it prints a counter, a date and time and a
// small image on each sheet as it passes. One object per device with an
// imprinter (inquiry byte 97 bit 0x04), made at device opening on the
// device's connection and held in the item's pImprinter. It keeps what the
// host asked to print (TLSetImprinterParameter) as the device blocks that
// carry it, and drives the imprinter's motor and head for the job.
//
// All imprinter traffic is Read and Send of the device with data type codes
// 0x200 to 0x20D (and one 0xB2 block). Every block the driver sends carries
// 1 in byte 2 and its length big-endian where the block has a length field;
// multi-byte values are big-endian.
#pragma once

#include <array>
#include <vector>

#include "TLDrvTypes.h"
#include "tlimprinter.h"
#include "tlobj.h"
#include "tlscan.h"

class IoObject;

// Data type codes of the imprinter's blocks.
enum EImprinterBlock : u16 {
    kImprinterStatus = 0x200,      // read, 71 bytes
    kImprinterInformation = 0x201, // read, 71 bytes
    kImprinterParameter = 0x202,   // send, 39 bytes
    kImprinterControl = 0x203,     // send: the items to print, or the multi-page list
    kImprinterDateTime = 0x204,    // send
    kImprinterCounter = 0x205,     // send
    kImprinterImage = 0x206,       // send
    kImprinterClock = 0x207,       // send, 14 bytes
    kImprinterRecord = 0x20B,      // read and send: the imprinter's own record
    kImprinterHead = 0x20C,        // send, 8 bytes
    kImprinterMotor = 0x20D,       // send, 8 bytes
    kImprinterFeedCheck = 0xB2,    // send, 9 bytes
};

inline constexpr u32 kImprinterRecordSize = 71;
// The largest imprinter record the driver takes (TLInitializeNVM).
inline constexpr u32 kImprinterOwnRecordLimit = 521;

class CImprinter : public TLObj {
public:
    explicit CImprinter(IoObject* io);
    CImprinter(const CImprinter&) = delete;
    CImprinter& operator=(const CImprinter&) = delete;

    // Reads the status: whether the device has an imprinter (false, and no
    // imprinter, when the read fails).
    bool FindImprinter();
    // Reads the status again for the head; true without an imprinter.
    bool CheckImprinterHead();
    // Reads the information record, keeps it in host order and copies its
    // 71 bytes to out when out is not null.
    bool GetImprinterInfo(u8* out);
    bool EnableImprinterHead();
    bool DisableImprinterHead();
    // Nothing to do (true) while the motor runs.
    bool StartImprinterMotor(bool prefire);
    // Nothing to do (true) while the motor stands; the motor counts as
    // stopped whatever the device answers.
    bool StopImprinterMotor(bool needCheck);
    // Sends the stored settings: imprinting off when nothing is to be
    // printed; false when a block failed.
    bool InternalSetImprinterParameter();
    // Drops every setting: flags cleared, buffers freed.
    void ClearAllData();

    // Takes the host's settings: flags and the device blocks of the items
    // to print, nothing sent yet. TL_STATUS_OK, or -2005 for data the
    // settings need that are missing, a size past the blocks' reach or a
    // multi-page list that names an item not enabled (settings then
    // cleared).
    long StoreParameter(const IMPRINTERPARAMETER& p, const u8* counter, const u8* image, const u8* dateTime,
                        const u8* multiPages);

    // Job start with a feeder scan: the motor (with prefire when configured,
    // else as ExtParam0 bit 0x4000 says) and, configured and without that
    // bit, the head.
    bool StartForJob(bool imprinterControl);
    // TLStopJob with a feeder scan: head and motor stopped as configured,
    // then the settings dropped and imprinting switched off. False, with the
    // settings kept, when a stop failed.
    bool StopForJob(bool imprinterControl);
    // The host's control of a configured imprinter before a feeder scan: the
    // head enabled, the 0xB2 block, the head disabled, the motor stopped.
    bool RunFeedCheck();

    // The imprinter prints on sheets of the feeder: scan methods 1, 4 and 5.
    static bool ServesMethod(u16 scanMethod) {
        return scanMethod == TL_METHOD_FEEDER_FRONT || scanMethod == TL_METHOD_FEEDER_DUPLEX ||
               scanMethod == TL_METHOD_FEEDER_REAR;
    }

    bool ImprinterPresent() const { return blImprinterPresent != 0; }
    bool HeadPresent() const { return blHeadPresent != 0; }
    bool Configured() const { return blConfigured != 0; }
    bool MotorRunning() const { return blMotorRunning != 0; }
    const std::array<u8, kImprinterRecordSize>& Status() const { return StatusRecord; }
    const std::array<u8, kImprinterRecordSize>& Information() const { return InformationRecord; }
    // The bytes of the imprinter's own record: the information's length
    // field plus 7.
    u32 OwnRecordLength() const;

private:
    bool ReadStatus();
    bool SendBlock(std::vector<u8> block, u16 dataType);
    // A block of 8 bytes with byte 6 = 8 (or 1) and byte 7 = value.
    bool SendShortBlock(u16 dataType, u8 lengthByte, u8 value);
    bool SendClock();
    bool SendParameterBlock();
    u8 ControlFlags() const;

    IoObject* pIo;
    u8 blImprinterPresent = 0;
    u8 blHeadPresent = 0;
    u8 blConfigured = 0;
    u8 blMotorRunning = 0;
    u8 blImprintEnabled = 0;
    u8 blCounterEnabled = 0;
    u8 blPrintImageEnabled = 0;
    u8 blDateTimeEnabled = 0;
    u8 byDateTimeIndex = 0;
    u8 blMultiPagesEnabled = 0;
    u32 dwCounterStartValue = 0;
    u32 CounterLength = 0;
    u32 dwCounterYPosition = 0;
    u8 CounterControl = 0;
    u32 dwPrintImageYPosition = 0;
    u32 dwDateTimeYPosition = 0;
    std::vector<u8> MultiPagesBuffer;
    std::vector<u8> CounterBuffer;
    std::vector<u8> PrintImageBuffer;
    std::vector<u8> DateTimeBuffer;
    std::array<u8, kImprinterRecordSize> StatusRecord{};
    std::array<u8, kImprinterRecordSize> InformationRecord{};
};
