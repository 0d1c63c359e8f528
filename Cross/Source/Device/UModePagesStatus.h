#pragma once
// The pages that report what the back is doing: page 0x21 (the short status page, and the status
// pages with the camera's clock, angle, temperatures and readings), page 0x33 (the system status
// with the camera body's values and the image slot table) and page 0x22 (the slot table alone, in
// two layouts).
//
// Positions are page bytes (the page code is byte 0); fields are little-endian and read byte by
// byte. A field the back did not send (past the page's used length) reads as 0 and is not
// written. The slot counts the back reports are held to the entries the page actually carries.

#include "UModePage.h"

#include <cstddef>
#include <cstdint>

class CX12_Date;

// One entry of the image slot table (20 bytes on the wire).
struct sSlotRecord {
    uint32_t fState = 0;            // 1 image being stored, 2 complete
    uint32_t fTotalSize = 0;        // bytes of the whole image
    uint32_t fCurrentSize = 0;      // bytes stored so far
    uint32_t fImageId = 0;          // grows with each capture
    uint8_t fValue = 0;             // carried with the slot, not interpreted
    bool fFinished = false;         // flag bit 0: the size is final
    bool fPreview = false;          // flag bit 1
};

class CModePageShortStatus : public CModePage {
public:
    explicit CModePageShortStatus(uint32_t pageLength);

    uint8_t GetLayoutVersion() const;
    uint8_t GetStatusByte1() const;     // byte 4
    uint8_t GetStatusByte2() const;     // byte 5
    uint16_t GetStatusBits() const;     // bytes 6-7

    // Takes the parameter header and page bytes 0-6 of another short status page.
    void CopyFrom(const CModePageShortStatus& other);
    // Clears bytes 4-7.
    void ClearStatus();
};

class CModePageStatus : public CModePageShortStatus {
public:
    static constexpr uint32_t kLongLength = 28;
    static constexpr uint32_t kShortLength = 24;

    explicit CModePageStatus(bool longLayout);

    CX12_Date GetDate() const;
    void SetDate(const CX12_Date& date);
    // The angle in 1/64 degree: bytes 15-16 as sent from -23040 on, below that wrapped by one turn
    // of the 16-bit range the back counts in (v + 42496).
    int32_t GetAngle() const;
    uint8_t GetStatusValue() const;     // byte 17
    // Readings 0 (bytes 19-20), 1 (21-22) and 3 (24-25); 0 for any other index.
    uint16_t GetReading(int32_t index) const;
    // Byte 23; 4 for a page of layout version 0.
    uint8_t GetValue() const;
    // Bytes 26-27 in thousandths, times 0.001 (the long layout only; 0.0 otherwise).
    double GetThousandthsReading() const;

private:
    bool fLongLayout;
};

class CModePageStatus2 : public CModePage {
public:
    static constexpr uint32_t kLength = 39;

    // With the flag set the length is the one the back sends at each read.
    explicit CModePageStatus2(bool lengthFromDevice = false);

    uint8_t GetLayoutVersion() const;
    uint8_t GetStatusValue() const;     // byte 4
    uint16_t GetStatusBits() const;     // bytes 6-7
    CX12_Date GetDate() const;
    void SetDate(const CX12_Date& date);
    // The orientation angle sent in degrees, in 1/64 degree kept to 16 bits (read as signed).
    int16_t GetOrientation() const;
    uint8_t GetKeptStatusValue() const; // byte 17
    // Readings 0 and 1 in 1/256 units (the temperatures); 0 for any other index.
    uint16_t GetTemperature(int32_t index) const;
    // Readings 0 to 7, times 0.001; 0.0 for any other index.
    double GetMeasurement(int32_t index) const;
    // Bytes 39-42 when the page holds at least 43 bytes, else 0.
    uint32_t GetCameraLogLength() const;
};

class CModePageSystemStatus : public CModePage {
public:
    static constexpr int32_t kChangeBlockBytes = 17;

    CModePageSystemStatus();

    uint8_t GetLayoutVersion() const;
    uint16_t GetEventFlags() const;         // bytes 4-5
    uint8_t GetTetheredState() const;       // byte 6
    // Copies min(requested, 17) bytes of the change block (bytes 6-22) and answers the count; 0
    // for a request of 0 or less or no target.
    int32_t CopyChangeBlock(uint8_t* out, int32_t requested) const;
    uint32_t GetSymbolsAndCodes() const;    // bytes 7-9 as one 24-bit value
    uint8_t GetSymbolByte() const;          // byte 7: bit 0 the shutter code's bit 8, bits 1-5 symbols
    // The 9-bit two's-complement shutter code (byte 8, bit 8 from byte 7).
    int16_t GetShutterCode() const;
    uint8_t GetApertureCode() const;        // byte 9
    // Bytes 10-12, assembled from the symbol, mode and focus fields they hold.
    uint32_t GetBodyFields() const;
    int16_t GetErrorNumber() const;
    uint8_t GetButtonState() const;
    uint16_t GetIso() const;
    uint16_t GetColorTemperature() const;
    int16_t GetTint() const;
    uint8_t GetBatteryState() const;
    uint16_t GetBodyTemperature() const;
    // The number of slot entries: the count sent, held to the entries the page carries.
    int32_t GetSlotCount() const;
    // Entry `index` (below GetSlotCount); false and an empty record otherwise.
    bool GetSlot(int32_t index, sSlotRecord& slot) const;
    // The value after the last entry (layout version 2 on; 0 before).
    int16_t GetValueAfterSlots() const;
};

class CModePageMemory2 : public CModePage {
public:
    CModePageMemory2();
    explicit CModePageMemory2(int32_t slotCount);

    uint8_t GetLayoutVersion() const;
    // Bytes 4-7 kept to 16 bits, held to the entries the page carries.
    int32_t GetSlotCount() const;
    bool GetSlot(int32_t index, sSlotRecord& slot) const;
    // Sets the first 32-bit value (the state) of entry `index`; false when the page lacks it.
    bool SetSlotState(int32_t index, uint32_t state);
    // "ModePage(code used):" and " i:state,total,current,id,word" for each whole entry, into
    // `text` of `capacity` bytes (always terminated; cut short when it does not fit).
    void Dump(char* text, size_t capacity) const;
};

class CModePageMemory : public CModePage {
public:
    CModePageMemory();
    explicit CModePageMemory(int32_t slotCount);

    uint8_t GetLayoutVersion() const;
    uint32_t GetValue(int32_t index) const;     // bytes 4-7, 8-11, 12-15 by index 0-2; else 0
    // The count sent (byte 16), held to the entries the page carries.
    int32_t GetSlotCount() const;
    // Slot `index`: its state byte in bits 0-7 and its first value in bits 32-63; the second value
    // into `second` when given. 0 for a slot the page lacks.
    uint64_t GetSlot(int32_t index, uint32_t* second = nullptr) const;
    bool SetSlotState(int32_t index, uint8_t state);
};
