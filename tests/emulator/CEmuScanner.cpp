/*
 * Models the scanner's side of a command exchange. A command block opens it, out-data are gathered
 * until the announced length is reached, a handler found by opcode, phase and code then works on
 * the state, and the reply is queued as in-data followed by three status bytes for the host to
 * take. Injected faults are chosen when the command arrives and applied when it runs. A link is
 * alive while its number equals the current epoch, so raising the epoch cuts all open links at
 * once. One mutex guards everything; handlers run under it and must not call the public methods
 * that take it.
 */
#include "CEmuScanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CEmuInquiryBuilder.h"
#include "tl_device_ids.h"

namespace emu {

namespace {

// Data types whose in-data does not begin with the controller id: image
// data, raw data and background lines.
bool CarriesCtrlId(const CEmuCommand& c) {
    if (c.bOpcode == kOpRead) {
        // ExecuteLocked overwrites the first two bytes of the in-data when this is true, so a type
        // whose payload starts at byte 0 must be excluded here.
        return c.wDataType != 0 && c.wDataType != 0x9A && c.wDataType != 0x9B;
    }
    // Inquiry pages other than the standard record are typed blocks too.
    return c.bOpcode == kOpInquiry && c.bArgument != 0;
}

// The header every block the host sends starts with: 0, 0, 1, its length.
// A field block carries the value's length instead (sizeField).
bool HasBlockHeader(const Bytes& block, u32 size, u32 sizeField) {
    // The size is compared first, which makes the indexing valid; callers pass sizes of at least
    // 4. Byte 3 is a single byte, so sizeField must not exceed 255.
    return block.size() == size && block[0] == 0 && block[1] == 0 && block[2] == 1 && block[3] == sizeField;
}

bool HasBlockHeader(const Bytes& block, u32 size) {
    return HasBlockHeader(block, size, size);
}

// The format must take exactly one unsigned value; longer text is cut at 63 characters.
std::string Hex(const char* format, unsigned value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

CEmuFault CEmuFault::Check(u8 opcode, u32 code, const CEmuSense& sense, u32 nth) {
    CEmuFault f = Of(EEmuFault::CheckCondition, opcode, code, nth);
    f.sense = sense;
    return f;
}

CEmuFault CEmuFault::Of(EEmuFault kind, u8 opcode, u32 code, u32 nth) {
    CEmuFault f;
    f.eKind = kind;
    f.bOpcode = opcode;
    f.dwCode = code;
    f.dwNth = nth;
    return f;
}

void RefuseBlock(const CEmuCommand& c, CEmuReply& r, const std::string& why) {
    // A three-byte block gives, for instance, "Send of data type 0x8C: block of 3 bytes starting
    // 00 00 02". ExecuteLocked turns the problem into a protocol error and the check into a check
    // condition; the handler itself must still return without using the block.
    std::string problem =
        Hex("Send of data type 0x%02X: block of ", c.wDataType) + std::to_string(c.out.size()) + " bytes";
    for (std::size_t i = 0; i < std::min<std::size_t>(c.out.size(), 8); ++i) {
        problem += Hex(i == 0 ? " starting %02X" : " %02X", c.out[i]);
    }
    if (!why.empty()) {
        problem += ": " + why;
    }
    r.problems.push_back(problem);
    r.check = CEmuSense::InvalidField();
}

CEmuIdentity CEmuScanner::DefaultIdentity() {
    return CEmuIdentity{
        TL_DEVICE_USB_VENDOR_ID, TL_DEVICE_USB_PRODUCT_ID, "TLDRV", "Emulated Scanner", "EMU0001", "1.00"};
}

Bytes CEmuScanner::BuildInquiryRecord(const CEmuIdentity& identity) {
    // The fixed part with every capability 0, then the vendor, product and
    // firmware texts.
    return CEmuInquiryBuilder().Texts(identity.szVendor, identity.szProduct, identity.szFirmware).Build();
}

// Version 1 keeps its size in byte 3 alone, version 2 in bytes 3-4, which is why its fields lie
// one byte later. Another version gives a bare 5-byte head in which NvmField finds no field.
Bytes CEmuScanner::BuildNvmRecord(u8 version) {
    Bytes record;
    switch (version) {
    case 1:
        record.assign(kNvmRecordV1Size, 0);
        record[3] = static_cast<u8>(kNvmRecordV1Size);
        break;
    case 2:
        record.assign(kNvmRecordV2Size, 0);
        SetBe16(record.data() + 3, kNvmRecordV2Size);
        break;
    default:
        record.assign(5, 0);
        break;
    }
    // Set after the switch, because assign fills the whole record with zeros.
    record[2] = version;
    return record;
}

std::optional<CEmuNvmField> CEmuScanner::NvmField(u8 version, u32 tag) {
    // Version-1 places of tags 1-10: identity text, formal name, born date,
    // roller and multi-feed counts, power-saving and power-off times,
    // pre-feed and its time, power-on time. Version 2 has them one byte later
    // and tags 11-21 behind them.
    static constexpr CEmuNvmField kV1[] = {{90, 16}, {106, 16}, {32, 6},  {77, 4},  {81, 4},
                                           {74, 2},  {126, 2},  {123, 1}, {124, 1}, {128, 4}};
    static constexpr CEmuNvmField kV2Only[] = {{133, 4}, {137, 4}, {141, 4}, {145, 4}, {149, 4}, {153, 2},
                                               {155, 4}, {159, 4}, {163, 4}, {167, 1}, {168, 4}};
    // Callers pass version 0 when there is no record, and so get no field instead of an index
    // outside the tables.
    if (tag < 1 || tag > kNvmLastTag || (version != 1 && version != 2)) {
        return std::nullopt;
    }
    if (tag <= 10) {
        CEmuNvmField field = kV1[tag - 1];
        // Tag 3 lies at 32-37 in version 1 and at 33-38 in version 2; tag 10 then ends at 132,
        // right before tag 11 at 133.
        field.dwOffset += version == 2 ? 1 : 0;
        return field;
    }
    if (version == 1) {
        return std::nullopt;
    }
    return kV2Only[tag - 11];
}

CEmuScanner::CEmuScanner() : CEmuScanner(DefaultIdentity()) {}

CEmuScanner::CEmuScanner(const CEmuIdentity& identity) {
    state.identity = identity;
    // Built once from the identity given here; changing state.identity through Update leaves this
    // record as it is.
    state.inquiry = BuildInquiryRecord(identity);
    // Handlers are stored by key, so a later registration under the same key replaces an earlier
    // one. RegisterHandler overrides built-in answers in the same way.
    RegisterProtocolHandlers();
    RegisterControlBlockHandlers();
    SetUpScanning();
    SetUpImprinter();
    SetUpServiceCommands();
}

void CEmuScanner::RegisterProtocolHandlers() {
    // Registered for code 0 and not for kAnyCode, so an inquiry with another code is answered as
    // unsupported unless a handler for that code is registered.
    handlers[{kOpInquiry, EPhase::In, 0}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        r.data = s.inquiry; // the asked length cuts it: the 5-byte head first, then the record
    };
    handlers[{kOpRequestSense, EPhase::In, kAnyCode}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        // The condition held since the check condition, once; otherwise the
        // current state of the device.
        CEmuSense sense = s.pendingSense.value_or(s.current);
        s.pendingSense.reset();
        r.data = sense.Encode(c.wCtrlId);
    };
    handlers[{kOpSetWindow, EPhase::Out, kAnyCode}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply&) {
        // Any window is taken; it is checked when a sheet is fed under it.
        s.window = c.out;
        s.scanWindow = CEmuWindow::Decode(c.out, c.wCtrlId);
        s.bNextBackgroundSide = 0;
        ++s.dwWindowCount;
    };
    // The feeder answers these (CEmuScanning.cpp).
    handlers[{kOpReserveUnit, EPhase::None, kAnyCode}] = ServeReserve;
    handlers[{kOpReleaseUnit, EPhase::None, kAnyCode}] = ServeRelease;
    handlers[{kOpMediaCheck, EPhase::In, kAnyCode}] = ServeMediaCheck;
    // Takes the data and does nothing; the entry is needed because a command without a handler
    // ends in a check condition.
    handlers[{kOpMediaCheck, EPhase::Out, 2}] = [](const CEmuCommand&, CEmuState&, CEmuReply&) {};
}

bool SettingBlockValid(u16 dataType, const Bytes& b) {
    const std::size_t n = b.size();
    // The length test must stay first: it makes bytes 0-3 readable for the rules below, and rules
    // that look further test n again.
    if (n < 4 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
        return false;
    }
    switch (dataType) {
    case 0xE0:
        return n == 20 && b[3] == 20;
    case 0xE1:
    case 0xD5:
        return n == 6 && b[3] == 6;
    case 0xE2:
        // 265 does not fit one byte, so the size is in bytes 3-4, as 01 09.
        return n == 265 && Be16(&b[3]) == 265;
    case 0x8C:
        // Byte 8 counts entries of 8 bytes: a count of 3 needs 9 + 24 = 33 bytes. n >= 9 is tested
        // before that byte is read.
        return n >= 9 && Be32(&b[3]) == 0 && n == 9u + 8u * b[8];
    case 0x9C:
        return n == 12;
    case 0x9D:
        return n == 4;
    case 0xF0:
        return n >= 7 && Be32(&b[3]) == n;
    case 0x8E:
        // Only the low eight bits of the size are compared, so a block of 260 bytes carries 4.
        return b[3] == static_cast<u8>(n);
    case 0x20F:
        return n == 9 && b[3] == 0 && b[4] == 0 && b[5] == 0 && b[6] == 9;
    default:
        return false;
    }
}

void CEmuScanner::RegisterControlBlockHandlers() {
    // The handlers outlive this loop, so they capture the type by value. A Send is kept in
    // sentSettings while a Read answers from settingBlocks, so a Send does not change what the
    // next Read returns.
    for (u16 type : kSettingTypes) {
        // The Read of 0x9C is the ultrasonic sensor's (CEmuServiceCommands.cpp).
        if (type != kTypeUltrasonic) {
            handlers[{kOpRead, EPhase::In, type}] = [type](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
                auto block = s.settingBlocks.find(type);
                if (block == s.settingBlocks.end()) {
                    r.check = CEmuSense::Unsupported();
                    return;
                }
                r.data = block->second; // the asked length cuts or pads it
            };
        }
        handlers[{kOpSend, EPhase::Out, type}] = [type](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
            if (!SettingBlockValid(type, c.out)) {
                r.check = CEmuSense::InvalidField();
                return;
            }
            s.sentSettings[type] = c.out;
            ++s.dwSettingSendCount;
        };
    }
    handlers[{kOpRead, EPhase::In, kTypeNvm}] = [](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
        if (s.nvm.empty()) {
            r.check = CEmuSense::Unsupported();
            return;
        }
        r.data = s.nvm; // the asked length cuts it: the 5-byte head first, then the record
    };
    handlers[{kOpSend, EPhase::Out, kTypeNvmWrite}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        // Bytes 0-1 the record's controller id (not checked), 2 the version,
        // then the fixed block size, the qualifier and the record's body.
        const u8 version = s.nvm.size() > 2 ? s.nvm[2] : 0;
        // Without a record of version 1 or 2 the version-2 sizes are picked here, but the test
        // below refuses the block anyway.
        const u32 size = version == 1 ? kNvmWriteV1Size : kNvmWriteV2Size;
        const u32 head = version == 1 ? 4 : 5; // where the qualifier lies
        // The size is tested before any byte of the block is read. The last condition ensures that
        // the record is long enough for the copy below.
        const bool ok = (version == 1 || version == 2) && c.out.size() == size && c.out[2] == version &&
                        (version == 1 ? c.out[3] == size : Be16(c.out.data() + 3) == size) &&
                        Be16(c.out.data() + head) == kNvmWriteQualifier &&
                        s.nvm.size() >= (version == 1 ? kNvmRecordV1Size : kNvmRecordV2Size);
        if (!ok) {
            r.check = CEmuSense::InvalidField();
            return;
        }
        if (s.blNvmKeepsWrites) {
            // The qualifier is skipped and the body put behind the record's head: version 1 copies
            // from block byte 6 to record byte 4, version 2 from 7 to 5. The record's id, version
            // and size stay. With blNvmKeepsWrites false the host still gets a good status, but
            // the record is unchanged.
            std::copy(c.out.begin() + head + 2, c.out.end(), s.nvm.begin() + head);
        }
    };
    for (u32 tag = 1; tag <= kNvmLastTag; ++tag) {
        // Each tag has a data type of its own: tag 1 is kTypeNvmField itself, tag 5 lies four
        // above it.
        const u32 type = kTypeNvmField + tag - 1;
        handlers[{kOpRead, EPhase::In, type}] = [tag](const CEmuCommand&, CEmuState& s, CEmuReply& r) {
            // The version is read when the command runs, not at registration, because the record
            // can be replaced through Update.
            const std::optional<CEmuNvmField> field = NvmField(s.nvm.size() > 2 ? s.nvm[2] : 0, tag);
            // The record must reach to the field's end: tag 3 of version 1 needs at least 32 + 6 =
            // 38 bytes.
            if (!field || s.nvm.size() < field->dwOffset + field->dwLength) {
                r.check = CEmuSense::Unsupported();
                return;
            }
            // Controller id (stamped), two bytes 0, the value as kept.
            r.data.assign(4, 0);
            r.data.insert(r.data.end(), s.nvm.begin() + field->dwOffset,
                          s.nvm.begin() + field->dwOffset + field->dwLength);
        };
        handlers[{kOpSend, EPhase::Out, type}] = [tag](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
            // 0, 0, 1, the value's length, which must be the field's, then the value.
            const std::optional<CEmuNvmField> field = NvmField(s.nvm.size() > 2 ? s.nvm[2] : 0, tag);
            // The field is tested before it is used for the header. For tag 3, of 6 bytes, the
            // block must have 10 bytes and begin 00 00 01 06.
            if (!field || s.nvm.size() < field->dwOffset + field->dwLength ||
                !HasBlockHeader(c.out, 4 + field->dwLength, field->dwLength)) {
                r.check = CEmuSense::InvalidField();
                return;
            }
            if (s.blNvmKeepsWrites) {
                std::copy(c.out.begin() + 4, c.out.end(), s.nvm.begin() + field->dwOffset);
            }
        };
    }
    handlers[{kOpSend, EPhase::Out, kTypeDateTime}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        // Header 0, 0, 1, 32; six big-endian values; bytes 16-31 zero.
        bool ok = HasBlockHeader(c.out, kDateTimeBlockSize) &&
                  std::all_of(c.out.begin() + 16, c.out.end(), [](u8 b) { return b == 0; });
        CEmuDateTime t;
        // The values are read only once the size is known to be right.
        if (ok) {
            const u8* v = c.out.data() + 4;
            t = {Be16(v), Be16(v + 2), Be16(v + 4), Be16(v + 6), Be16(v + 8), Be16(v + 10)};
            // Months count from 0, so December is 11, while days start at 1. A second of 60 is let
            // through; the first value is not checked, nor is the day against its month.
            ok = t.wMonth <= 11 && t.wDay >= 1 && t.wDay <= 31 && t.wHour <= 23 && t.wMinute <= 59 &&
                 t.wSecond <= 60;
        }
        if (!ok) {
            r.check = CEmuSense::InvalidField();
            return;
        }
        s.dateTime = t;
        ++s.dwDateTimeCount;
    };
    handlers[{kOpSend, EPhase::Out, kTypeReset}] = [](const CEmuCommand& c, CEmuState& s, CEmuReply& r) {
        if (!HasBlockHeader(c.out, kResetBlockSize)) {
            r.check = CEmuSense::InvalidField();
            return;
        }
        // The size check above is what bounds this copy.
        std::copy(c.out.begin() + 4, c.out.end(), s.bResetData.begin());
        ++s.dwResetCount;
    };
}

// ---- configuration ----

void CEmuScanner::RegisterHandler(u8 opcode, EPhase phase, u32 code, EmuHandler handler) {
    std::lock_guard<std::mutex> guard(lock);
    // Replaces a handler with the same key. ExecuteLocked looks for the exact code first, so a
    // handler for one code takes precedence over one for kAnyCode.
    handlers[{opcode, phase, code}] = std::move(handler);
}

// Takes no lock, since RegisterHandler does and the mutex is not recursive. The block is copied
// into every reply and can be read repeatedly; except for types 0, 0x9A and 0x9B its first two
// bytes go out replaced by the command's controller id.
void CEmuScanner::SetReadBlock(u16 dataType, Bytes block) {
    RegisterHandler(
        kOpRead, EPhase::In, dataType,
        [block = std::move(block)](const CEmuCommand&, CEmuState&, CEmuReply& r) { r.data = block; });
}

void CEmuScanner::InjectFault(const CEmuFault& fault) {
    std::lock_guard<std::mutex> guard(lock);
    faults.Add(fault);
}

void CEmuScanner::ClearFaults() {
    std::lock_guard<std::mutex> guard(lock);
    faults.Clear();
}

void CEmuScanner::Update(const std::function<void(CEmuState&)>& f) {
    std::lock_guard<std::mutex> guard(lock);
    // f runs under the lock, so it must change the state through its argument; calling a method of
    // the scanner that locks would deadlock.
    f(state);
}

CEmuState CEmuScanner::State() const {
    std::lock_guard<std::mutex> guard(lock);
    return state;
}

void CEmuScanner::SetPresent(bool present) {
    std::lock_guard<std::mutex> guard(lock);
    // Only the change from present to absent raises the epoch. A link opened at epoch 5 finds 6
    // afterwards and stays dead even when the device comes back.
    if (blPresent && !present) {
        ++dwEpoch;
        ResetExchangeLocked();
    }
    blPresent = present;
}

void CEmuScanner::DropLinks() {
    std::lock_guard<std::mutex> guard(lock);
    // The device stays present, so OpenLink hands out a working link right away.
    ++dwEpoch;
    ResetExchangeLocked();
}

void CEmuScanner::PressButtons(const CEmuButtonEvent& event) {
    std::lock_guard<std::mutex> guard(lock);
    state.buttons.push_back(event);
}

void CEmuScanner::ScriptButtons(const std::vector<CEmuButtonEvent>& presses) {
    std::lock_guard<std::mutex> guard(lock);
    state.buttons.insert(state.buttons.end(), presses.begin(), presses.end());
}

CEmuButtonEvent CEmuScanner::ButtonEvent(u8 pressState, const std::array<u8, 5>& buttonIndexes, u8 function) {
    // The value-initialisation leaves the bytes not set below at zero.
    CEmuButtonEvent e{};
    e[0] = pressState;
    std::copy(buttonIndexes.begin(), buttonIndexes.end(), e.begin() + 1);
    e[6] = function;
    return e;
}

// A command with another id is recorded as a protocol error but still carried out.
void CEmuScanner::SetExpectedCtrlId(u16 ctrlId) {
    std::lock_guard<std::mutex> guard(lock);
    expectedCtrlId = ctrlId;
}

void CEmuScanner::LoadFeeder(std::vector<CEmuSheet> sheets) {
    std::lock_guard<std::mutex> guard(lock);
    state.blFeederLoaded = true;
    // Replaces the sheets still in the feeder instead of adding to them. An empty list also sets
    // the loaded flag above.
    state.feeder.assign(std::make_move_iterator(sheets.begin()), std::make_move_iterator(sheets.end()));
}

// ---- observation ----

std::vector<CEmuLogEntry> CEmuScanner::CommandLog() const {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

void CEmuScanner::ClearLog() {
    std::lock_guard<std::mutex> guard(lock);
    log.clear();
}

std::vector<std::string> CEmuScanner::ProtocolErrors() const {
    std::lock_guard<std::mutex> guard(lock);
    return protocolErrors;
}

// Takes no lock: it is called while the exchange functions already hold it.
void CEmuScanner::ProtocolError(const std::string& text) {
    protocolErrors.push_back(text);
}

// ---- wire side ----

u32 CEmuScanner::OpenLink() {
    std::lock_guard<std::mutex> guard(lock);
    // 0 stands for an absent device and is not accepted as a link. Two calls with no drop between
    // them return the same number.
    return blPresent ? dwEpoch : 0;
}

bool CEmuScanner::LinkAlive(u32 link) const {
    std::lock_guard<std::mutex> guard(lock);
    return AliveLocked(link);
}

bool CEmuScanner::AliveLocked(u32 link) const {
    return blPresent && link != 0 && link == dwEpoch;
}

// The lock must be held. Faults still waiting in the fault list are kept; only those picked for
// the current command go.
void CEmuScanner::ResetExchangeLocked() {
    command.reset();
    commandFaults.clear();
    outData.clear();
    inStream.clear();
    inOffset = 0;
    blStalled = false;
}

// Due counts matching commands, so this must be called once per command.
std::vector<CEmuFault> CEmuScanner::DueFaultsLocked(const CEmuCommand& c) {
    return faults.Due([&c](const CEmuFault& f) {
        return f.bOpcode == c.bOpcode && (f.dwCode == kAnyCode || f.dwCode == c.Code());
    });
}

bool CEmuScanner::ReceiveCommand(u32 link, const u8* block, std::size_t n) {
    std::lock_guard<std::mutex> guard(lock);
    if (!AliveLocked(link)) {
        return false;
    }
    // A new command ends an exchange the host did not finish; what it left
    // unread is dropped.
    ResetExchangeLocked();
    if (n != kCommandSize) {
        ProtocolError("command block of " + std::to_string(n) + " bytes");
        return false;
    }
    CEmuCommand c = CEmuCommand::Decode(block);
    if (expectedCtrlId && c.wCtrlId != *expectedCtrlId) {
        ProtocolError(Hex("command 0x%02X", c.bOpcode) + Hex(" carries controller id 0x%04X", c.wCtrlId));
    }
    std::string unexpected = c.UnexpectedBytes();
    // An unknown opcode is not checked for stray bytes; it ends in an unsupported condition when
    // it runs.
    if (c.blKnown && !unexpected.empty()) {
        ProtocolError(Hex("command 0x%02X: ", c.bOpcode) + unexpected);
    }

    CEmuLogEntry entry;
    entry.bBlock = c.bBlock;
    entry.bOpcode = c.bOpcode;
    entry.wCtrlId = c.wCtrlId;
    entry.wDataType = c.wDataType;
    entry.dwLength = c.dwLength;
    // Must precede ExecuteLocked, which adds the data and the status to the last entry.
    log.push_back(entry);

    commandFaults = DueFaultsLocked(c);
    for (const CEmuFault& f : commandFaults) {
        // The command is logged but not run, and the raised epoch kills the link it came on. The
        // result is still true, because the block was received; the caller learns of the drop from
        // LinkAlive.
        if (f.eKind == EEmuFault::Disconnect) {
            ++dwEpoch;
            commandFaults.clear();
            return true;
        }
    }
    command = c;
    // An out command of length 0 has no data to wait for, so it runs at once like the other
    // phases.
    if (c.ePhase != EPhase::Out || c.dwLength == 0) {
        ExecuteLocked();
    }
    return true;
}

bool CEmuScanner::ReceiveData(u32 link, const u8* data, std::size_t n) {
    std::lock_guard<std::mutex> guard(lock);
    if (!AliveLocked(link)) {
        return false;
    }
    if (!command || command->ePhase != EPhase::Out) {
        ProtocolError("out-data of " + std::to_string(n) + " bytes without a command that takes it");
        return false;
    }
    // Data beyond the announced length are refused whole and nothing is appended; the command
    // stays open.
    if (outData.size() + n > command->dwLength) {
        ProtocolError(Hex("command 0x%02X", command->bOpcode) + " got " + std::to_string(outData.size() + n) +
                      " bytes of out-data for " + std::to_string(command->dwLength));
        return false;
    }
    outData.insert(outData.end(), data, data + n);
    // The command runs with the piece that completes it: 100000 bytes sent as 65536 and 34464 run
    // at the second. If data stay short, it waits until a new command discards it.
    if (outData.size() == command->dwLength) {
        ExecuteLocked();
    }
    return true;
}

void CEmuScanner::ExecuteLocked() {
    CEmuCommand c = std::move(*command);
    command.reset();
    CEmuLogEntry& entry = log.back();
    if (c.ePhase == EPhase::Out) {
        c.out = std::move(outData);
        outData.clear();
        entry.data = c.out;
    }

    // Points into commandFaults, so that list must not be cleared before the last use of check.
    const CEmuFault* check = nullptr;
    for (const CEmuFault& f : commandFaults) {
        // An injected stall comes before the handler, so the state stays untouched, unlike a stall
        // the handler itself asks for further down.
        if (f.eKind == EEmuFault::Stall) {
            blStalled = true; // taken, never answered
            commandFaults.clear();
            return;
        }
        if (f.eKind == EEmuFault::CheckCondition) {
            check = &f;
        }
    }

    CEmuReply reply;
    auto handler = handlers.find({c.bOpcode, c.ePhase, c.Code()});
    if (handler == handlers.end()) {
        handler = handlers.find({c.bOpcode, c.ePhase, kAnyCode});
    }
    if (!c.blKnown || handler == handlers.end()) {
        reply.check = CEmuSense::Unsupported();
    } else {
        handler->second(c, state, reply);
    }
    for (const std::string& p : reply.problems) {
        ProtocolError(p);
    }
    if (reply.eOutcome == EEmuOutcome::Stall) {
        blStalled = true;
        commandFaults.clear();
        return;
    }
    if (reply.eOutcome == EEmuOutcome::Disconnect) {
        ++dwEpoch;
        ResetExchangeLocked();
        return;
    }
    // The handler has already run, so its changes to the state stand; only its verdict is
    // replaced. Request Sense gets the injected condition as its data.
    if (check != nullptr) {
        if (c.bOpcode == kOpRequestSense) {
            reply.data = check->sense.Encode(c.wCtrlId); // the condition is this reply itself
        } else {
            reply.check = check->sense;
        }
    }

    Bytes in;
    if (c.ePhase == EPhase::In && c.dwLength > 0) {
        // The in-phase always has the asked length, whatever follows; the
        // status follows it in the same buffer.
        in = std::move(reply.data);
        // Room for the status is reserved first, so that appending it does not move a large block.
        in.reserve(c.dwLength + kStatusSize);
        // Cuts a longer reply and fills a shorter one with zeros: a request for 5 bytes of a
        // record gets just its head.
        in.resize(c.dwLength, 0);
        if (CarriesCtrlId(c) && in.size() >= 2) {
            SetBe16(in.data(), c.wCtrlId);
        }
    }
    u16 statusId = c.wCtrlId;
    u8 statusByte = kStatusGood;
    if (reply.check) {
        statusByte = kStatusCheckCondition;
        // Request Sense is left out, or reading a condition could leave a new one pending.
        if (c.bOpcode != kOpRequestSense) {
            state.pendingSense = *reply.check;
        }
    }
    // Applied after the id is stamped and the status chosen, so nothing later undoes them. An XOR
    // with 0x0001 makes id 0x1234 go out as 0x1235.
    for (const CEmuFault& f : commandFaults) {
        switch (f.eKind) {
        case EEmuFault::WrongCtrlIdInData:
            if (in.size() >= 2) {
                SetBe16(in.data(), static_cast<u16>(Be16(in.data()) ^ f.wCtrlIdXor));
            }
            break;
        case EEmuFault::WrongCtrlIdInStatus:
            statusId = static_cast<u16>(statusId ^ f.wCtrlIdXor);
            break;
        case EEmuFault::UndefinedStatus:
            statusByte = f.bStatus;
            break;
        case EEmuFault::CheckCondition:
            // For Request Sense reply.check was not set above, so the injected condition enters
            // the status here.
            if (c.bOpcode == kOpRequestSense) {
                statusByte = kStatusCheckCondition;
            }
            break;
        default:
            break;
        }
    }
    commandFaults.clear();

    // Image data stay out of the log: a page is megabytes.
    if (c.ePhase == EPhase::In && !(c.bOpcode == kOpRead && c.wDataType == kTypeImage)) {
        entry.data = in;
    }
    entry.iStatus = statusByte;
    // A command asking for 96 bytes leaves 99 in the stream, and one without in-data leaves just
    // the three status bytes.
    inStream = std::move(in);
    inStream.push_back(static_cast<u8>(statusId >> 8));
    inStream.push_back(static_cast<u8>(statusId));
    inStream.push_back(statusByte);
    inOffset = 0;
}

std::size_t CEmuScanner::TakeInData(u32 link, u8* out, std::size_t max) {
    std::lock_guard<std::mutex> guard(lock);
    if (!AliveLocked(link)) {
        return 0;
    }
    // The host may read in pieces of its own choice: from a stream of 99 bytes it can take 96 and
    // then the status, or everything at once.
    std::size_t n = std::min(max, inStream.size() - inOffset);
    if (n == 0) {
        return 0;
    }
    std::memcpy(out, inStream.data() + inOffset, n);
    inOffset += n;
    // Emptying the stream lets Idle become true, after which the peer treats a bulk-in as a button
    // query.
    if (inOffset == inStream.size()) {
        inStream.clear();
        inOffset = 0;
    }
    return n;
}

bool CEmuScanner::Idle(u32 link) const {
    std::lock_guard<std::mutex> guard(lock);
    // A stalled command counts as busy; otherwise the host's read for its answer would be served
    // as a button query.
    return AliveLocked(link) && !command && inStream.empty() && !blStalled;
}

bool CEmuScanner::TakeButtonEvent(u32 link, u8* out8) {
    std::lock_guard<std::mutex> guard(lock);
    if (!AliveLocked(link)) {
        return false;
    }
    const std::optional<CEmuButtonEvent> event = NextButtonEvent(state);
    // Without an event out8 is left as it was, so the caller must have cleared it.
    if (event) {
        std::memcpy(out8, event->data(), event->size());
    }
    return event.has_value();
}

} // namespace emu
