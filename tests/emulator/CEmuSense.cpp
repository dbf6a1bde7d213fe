/*
 * Maps each device condition to a fixed key and code triple and serialises the result as a
 * request-sense reply. The named factories all go through Condition, which leaves the image fields
 * at zero. A caller that wants those reported sets them on the returned object before calling
 * Encode.
 */
#include "CEmuSense.h"

namespace emu {

CEmuSense CEmuSense::Condition(u8 key, u8 asc, u8 ascq, u32 information) {
    CEmuSense s;
    s.bKey = key;
    s.bAsc = asc;
    s.bAscq = ascq;
    s.dwInformation = information;
    return s;
}

// The firmware reports the ends of a block with "no sense" as the key: the
// additional sense code says what ended.
CEmuSense CEmuSense::EndOfPage(u32 validBytes) {
    return Condition(0, 0x80, 0x04, validBytes);
}

CEmuSense CEmuSense::EndOfFile(u32 validBytes) {
    return Condition(0, 0x80, 0x22, validBytes);
}

CEmuSense CEmuSense::EndOfScan(u32 validBytes) {
    return Condition(0, 0x80, 0x26, validBytes);
}

CEmuSense CEmuSense::EndOfPageMultifeed(u32 validBytes) {
    return Condition(0, 0x80, 0x16, validBytes);
}

CEmuSense CEmuSense::BlankPage(u32 validBytes) {
    return Condition(0, 0x80, 0x21, validBytes);
}

CEmuSense CEmuSense::Multifeed(u32 validBytes) {
    return Condition(0, 0x80, 0x05, validBytes);
}

CEmuSense CEmuSense::Skew(u32 validBytes) {
    // Key 3 here, while Multifeed has key 0, so a host that checks only the key tells the two
    // apart.
    return Condition(3, 0x80, 0x1C, validBytes);
}

CEmuSense CEmuSense::Jam(u32 validBytes) {
    return Condition(3, 0x80, 0x01, validBytes);
}

CEmuSense CEmuSense::CancelButton(u32 validBytes) {
    return Condition(0x0B, 0x00, 0x00, validBytes);
}

CEmuSense CEmuSense::NoPaper() {
    return Condition(2, 0x80, 0x03);
}

CEmuSense CEmuSense::Unsupported() {
    return Condition(5, 0x20, 0x00);
}

CEmuSense CEmuSense::InvalidField() {
    return Condition(5, 0x26, 0x00);
}

Bytes CEmuSense::Encode(u16 ctrlId) const {
    // The zero fill matters: bytes 2-3, 6, 13-18 and 41-43 are not written below.
    Bytes b(kSenseReplySize, 0);
    SetBe16(&b[0], ctrlId);
    b[4] = bResponseCode;
    b[5] = bKey;
    b[7] = bAsc;
    b[8] = bAscq;
    SetBe32(&b[9], dwInformation);
    SetBe32(&b[19], dwImageWidth);
    SetBe32(&b[23], dwImageHeight);
    SetBe32(&b[27], dwImageSize);
    SetBe16(&b[31], wJpegRestartInterval);
    SetBe32(&b[33], dwBytesPerLine);
    // Four bytes from 37 end at 40, leaving three spare in the 44.
    SetBe32(&b[37], dwScanMode);
    return b;
}

} // namespace emu
