#pragma once
// Page 0x20: who the back is. CModePageDeviceID2 is the layout the drivers read and write;
// CModePageDeviceID and CModePageLeicaID are the layouts of other back generations and camera
// systems, kept complete though nothing here transfers them. All three keep their buffer within
// one 4,096-byte page of memory.
//
// Getters read the buffer of the last read; setters change it for the next write. Positions are
// page bytes (page code = byte 0), little-endian.
#include "UModePage.h"

// Layout 37 bytes:
//   3 layout version    4-5 product code       6-7 firmware revision    8-11 unit serial
//   12-20 identification text (9 bytes; byte 20 is also the back's type code)
//   21-22, 23-24, 25-26 device values 20-22    27, 28 device values 23, 24
//   29-32 transfer unit                        33-36 transfer unit count
class CModePageDeviceID2 : public CModePage {
public:
    static constexpr uint32_t kLength = 37;
    static constexpr uint32_t kTextLength = 9;

    CModePageDeviceID2();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetProductCode() const { return Get16(4); }
    // Also device value 19. A back above revision 132 has the memory-slot page.
    uint16_t GetFirmwareRevision() const { return Get16(6); }
    uint32_t GetSerialNumber() const { return Get32(8); }
    void SetSerialNumber(uint32_t serial) { Set32(8, serial); }
    // The 9 text bytes and a terminating zero: `text` needs 10 bytes.
    void GetIdentification(char* text) const;
    // Up to 9 bytes of the text, the rest of the field zeroed.
    void SetIdentification(const char* text);
    uint8_t GetTypeCode() const { return GetByte(20); }
    // Device values 19 to 24 by their key; 0 for any other key.
    uint16_t GetDeviceValue(int32_t key) const;
    uint32_t GetTransferUnit() const { return Get32(29); }
    uint32_t GetTransferUnitCount() const { return Get32(33); }
};

// Layout 39 bytes:
//   3 layout version    4-5 product code       6-7 firmware revision    8-11 unit serial
//   12 identity byte    13-18 first triple of 16-bit values             19-22, 23-26, 27-30 words
//   31, 32 two bytes    33-38 second triple of 16-bit values
class CModePageDeviceID : public CModePage {
public:
    static constexpr uint32_t kLength = 39;

    CModePageDeviceID();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetProductCode() const { return Get16(4); }
    uint16_t GetFirmwareRevision() const { return Get16(6); }
    uint32_t GetSerialNumber() const { return Get32(8); }
    void SetSerialNumber(uint32_t serial) { Set32(8, serial); }
    uint8_t GetIdentityByte() const { return GetByte(12); }
    void SetIdentityByte(uint8_t value) { SetByte(12, value); }
    // Value `index` (0-2) of the first triple, or of the second with `second`; 0 beyond.
    uint16_t GetTriple(int32_t index, bool second) const;
    // The first triple only; an index beyond 2 changes nothing.
    void SetTriple(int32_t index, uint16_t value);
    // Words 0-2 at bytes 19, 23 and 27; 0 beyond.
    uint32_t GetWord(int32_t index) const;
    // Bytes 31 and 32 by index 0-1; 0 beyond.
    uint8_t GetPairByte(int32_t index) const;
};

// Layout 31 bytes:
//   3 layout version    4-5 product code       6-7 firmware revision    8-11 unit serial
//   12-19 identification text (8 raw bytes, no terminator)              20 type code
//   21-22, 23-24, 25-26, 27-28 four 16-bit values                       29, 30 two bytes
class CModePageLeicaID : public CModePage {
public:
    static constexpr uint32_t kLength = 31;
    static constexpr uint32_t kTextLength = 8;

    CModePageLeicaID();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetProductCode() const { return Get16(4); }
    uint16_t GetFirmwareRevision() const { return Get16(6); }
    uint32_t GetSerialNumber() const { return Get32(8); }
    void SetSerialNumber(uint32_t serial) { Set32(8, serial); }
    // 8 raw bytes, no terminator.
    void GetIdentification(char* text) const { GetBytes(12, text, kTextLength); }
    void SetIdentification(const char* text) { SetBytes(12, text, kTextLength); }
    uint8_t GetTypeCode() const { return GetByte(20); }
    // Values 0-3 at bytes 21, 23, 25 and 27; 0 beyond.
    uint16_t GetValue(int32_t index) const;
    // Bytes 29 and 30 by index 0-1; 0 beyond.
    uint8_t GetPairByte(int32_t index) const;
};
