#pragma once
// The back's storage as mode pages: the card and its state (0x27), the card's file system (0x2A)
// and the logical disks (0x2B), in the layouts the drivers read, and the layouts of an earlier
// generation that nothing here reads. All fields are read-only but the data selection's. Positions
// are page bytes (page code = byte 0), little-endian.
//
// Text getters write into a caller's array of the text's largest length plus one, and always end
// the text with a zero byte.
#include "UModePage.h"

#include <cstdint>

// Page 0x27 (67 bytes): the inserted card.
class CModePageCard : public CModePage {
public:
    static constexpr uint32_t kLength = 67;
    static constexpr uint32_t kTextLength = 6;
    static constexpr int32_t kFlags = 4;
    static constexpr int32_t kStorageValues = 12;

    CModePageCard();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // Card state flags 0 to 3 (bytes 4 to 7), true when not 0; another index is false.
    bool GetCardFlag(int32_t index) const;
    uint8_t GetValue8() const { return GetByte(8); }
    uint16_t GetValue9() const { return Get16(9); }
    // The six bytes at 11-16 and a zero byte.
    void GetCardText(char (&text)[kTextLength + 1]) const;
    uint8_t GetValue17() const { return GetByte(17); }
    uint8_t GetValue18() const { return GetByte(18); }
    // Storage values 0 to 11 at 19 + 4 index; another index reads 0.
    uint32_t GetStorageValue(int32_t index) const;
};

// Page 0x2A (139 bytes): the card's file system.
class CModePageCardFAT : public CModePage {
public:
    static constexpr uint32_t kLength = 139;
    static constexpr uint32_t kTextLength = 12;

    CModePageCardFAT();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // The twelve bytes of the volume text at 120-131 and a zero byte.
    void GetVolumeText(char (&text)[kTextLength + 1]) const;
};

// Page 0x2B: 32 bytes per logical disk, or the device's length for a disk count of 0.
class CModePageLogicalDisk : public CModePage {
public:
    static constexpr uint32_t kDiskLength = 32;

    explicit CModePageLogicalDisk(uint32_t diskCount);

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetFileCount() const { return Get16(4); }
    uint16_t GetValue8() const { return Get16(8); }
    uint16_t GetValue12() const { return Get16(12); }
    // The storage size in bytes.
    uint32_t GetStorageBytes() const { return Get32(16); }
    uint16_t GetValue20() const { return Get16(20); }
    // The header size and the largest block the driver keeps.
    uint32_t GetHeaderSize() const { return Get32(24); }
    uint32_t GetLargestBlock() const { return Get32(28); }
    // The second disk's value at 32-35: 0 unless the page's used length is at least 44.
    uint32_t GetSecondDiskValue() const { return Get32(32); }
};

// Page 0x27 of an earlier generation (80 bytes).
class CModePageDisk : public CModePage {
public:
    static constexpr uint32_t kLength = 80;
    static constexpr uint32_t kFirstTextLength = 20;
    static constexpr uint32_t kSecondTextLength = 40;

    CModePageDisk();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    bool GetFlag() const { return GetByte(4) != 0; }
    uint16_t GetValue5() const { return Get16(5); }
    // Bytes 7-26 and 27-66 up to the first zero byte, and a zero byte.
    void GetFirstText(char (&text)[kFirstTextLength + 1]) const;
    void GetSecondText(char (&text)[kSecondTextLength + 1]) const;
    uint16_t GetValue67() const { return Get16(67); }
    uint16_t GetValue69() const { return Get16(69); }
    uint16_t GetValue71() const { return Get16(71); }
    uint32_t GetValue73() const { return Get32(73); }
    uint16_t GetValue77() const { return Get16(77); }
    int8_t GetValue79() const { return int8_t(GetByte(79)); }
};

// Page 0x2A of an earlier generation (96 bytes).
class CModePageFAT : public CModePage {
public:
    static constexpr uint32_t kLength = 96;
    static constexpr uint32_t kBlockLength = 64;
    static constexpr int32_t kValues = 7;

    CModePageFAT();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // The 64-byte block at 4-67, inside the page.
    const uint8_t* GetBlock() const;
    // Values 0 to 6 at 68 + 4 index; another index reads 0.
    uint32_t GetValue(int32_t index) const;
};

// Page 0x2B of an earlier generation (12 bytes).
class CModePageDataSelection : public CModePage {
public:
    static constexpr uint32_t kLength = 12;

    CModePageDataSelection();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint32_t GetFirstValue() const { return Get32(4); }
    uint32_t GetSecondValue() const { return Get32(8); }
    void SetValues(uint32_t first, uint32_t second);
};
