#pragma once
// The vendor mode pages of the camera backs. A back keeps its identity, state and settings in
// pages 0x20 to 0x2E and 0x33; the host reads a page with MODE SENSE(10), changes fields in its
// copy and writes the whole page back with MODE SELECT(10). CModePage is the buffer of one page as
// it travels on the wire, with the two transfers and the rules for sizing the buffer; every page
// class derives from it and adds typed accessors for its fields.
//
// The page classes live by group: UModePagesIdentity (page 0x20), UModePagesStatus (0x21, 0x22,
// 0x33), UModePagesCapture (0x23), UModePagesBody (0x25), UModePagesEEPROM (0x24, 0x29),
// UModePagesStorage (0x27, 0x2A, 0x2B) and UModePagesAux (0x26, 0x28, 0x2C, 0x2D, 0x2E).
//
// The buffer as it travels (transfer bytes):
//   0-1   mode data length, little-endian: the bytes after byte 7 (used length - 8)
//   2-7   0 0 0 1 0 0 on a write
//   8     page code                      = page byte 0
//   9-10  page length, little-endian: the bytes after byte 10 (used length - 11)
//   11... page fields                    = page bytes 3...
// Field positions of the page classes are page bytes, counted from the page code. Every field is
// little-endian and is read and written byte by byte, whatever the host's order.
#include <cstddef>
#include <cstdint>

class CHWInterface;

// The page codes.
constexpr uint8_t kModePageDeviceID = 0x20;
constexpr uint8_t kModePageStatus = 0x21;
constexpr uint8_t kModePageMemory = 0x22;
constexpr uint8_t kModePageCapture = 0x23;
constexpr uint8_t kModePageEEPROM = 0x24;
constexpr uint8_t kModePageCameraBody = 0x25;
constexpr uint8_t kModePageLiveVideo = 0x26;
constexpr uint8_t kModePageCard = 0x27;
constexpr uint8_t kModePageLCD = 0x28;
constexpr uint8_t kModePageCalibration = 0x29;
constexpr uint8_t kModePageFAT = 0x2A;
constexpr uint8_t kModePageLogicalDisk = 0x2B;
constexpr uint8_t kModePageDisplaySetup = 0x2C;
constexpr uint8_t kModePageRelay = 0x2D;
constexpr uint8_t kModePageDebugFeatures = 0x2E;
constexpr uint8_t kModePageSystemStatus = 0x33;

// Where page buffers come from. Tests replace the pair to place blocks on purpose and to count
// them; every block a page takes goes back through the release of the same pair.
struct sModePageAllocator {
    uint8_t* (*fAllocate)(size_t bytes) = nullptr;
    void (*fRelease)(uint8_t* block) = nullptr;
};

class CModePage {
public:
    // The 8-byte parameter header in front of the page.
    static constexpr uint32_t kParameterHeaderLength = 8;
    // The length probe reads the parameter header and the first four page bytes.
    static constexpr uint32_t kProbeLength = 12;
    // Capacities are 16-bit: a transfer of this many bytes or more has no buffer size, and a back
    // that reports one is refused.
    static constexpr uint32_t kMaxTransferLength = 0xF800;

    // fixedLength: the page's whole length with its 3-byte header; 0 takes the length from the
    // device at each read. A fixed-length page is sized at once for fixedLength + 8 bytes, zeroed.
    CModePage(uint8_t pageCode, uint32_t fixedLength);
    virtual ~CModePage();
    CModePage(const CModePage&) = delete;
    CModePage& operator=(const CModePage&) = delete;

    // Called when a read fails twice, or once with the caller's own selector.
    virtual void ReadFailed() {}

    // Room for n bytes, keeping the used bytes; fUsedLength = n. Returns 0.
    int32_t SetUsedLength(uint32_t n);
    // With a fixed length L: L + (L & 1) + 8; without: (n & 0xF800) + 2048, always above n.
    uint32_t CapacityFor(uint32_t n) const;
    // A page without fixed length takes the mode data length of the last probe as its fixed
    // length and a zeroed buffer of that length + 8, so that later reads skip the probe.
    void FixLengthFromDevice();

    // MODE SENSE of the page: 0 success, else the transport's result (-1 for a failing device
    // status or a length no buffer can hold). Selector 0 reads with 1 and retries an empty or
    // failed page once with 2.
    int16_t ReadPage(CHWInterface* transport, uint8_t selector);
    // MODE SELECT of the used bytes with a header rebuilt from the used length; 1 when nothing was
    // sent (fewer than 12 bytes), else the transport's result.
    int16_t WritePage(CHWInterface* transport, uint8_t selector, bool save);

    uint8_t GetPageCode() const { return fPageCode; }
    uint32_t GetFixedLength() const { return fFixedLength; }
    uint32_t GetUsedLength() const { return fUsedLength; }
    uint32_t GetCapacity() const { return fCapacity; }
    bool HasBuffer() const { return fData != nullptr; }
    // The transfer buffer (parameter header first); null before the first read of a page
    // without fixed length.
    const uint8_t* GetData() const { return fData; }
    uint8_t* GetData() { return fData; }
    // The 12 bytes of the last probe or the last write's header.
    const uint8_t* GetHeader() const { return fHeader; }
    // The mode data length in transfer bytes 0-1; 0 without a buffer.
    uint32_t GetModeDataLength() const;

    // Field accessors by page byte (page byte 0 = transfer byte 8), little-endian. A field that
    // does not lie wholly within the used length reads 0 and is not written.
    bool HoldsField(uint32_t pageOffset, uint32_t width) const;
    uint8_t GetByte(uint32_t pageOffset) const;
    uint16_t Get16(uint32_t pageOffset) const;
    uint32_t Get24(uint32_t pageOffset) const;
    uint32_t Get32(uint32_t pageOffset) const;
    uint64_t Get64(uint32_t pageOffset) const;
    void SetByte(uint32_t pageOffset, uint8_t value);
    void Set16(uint32_t pageOffset, uint16_t value);
    void Set24(uint32_t pageOffset, uint32_t value);
    void Set32(uint32_t pageOffset, uint32_t value);
    void Set64(uint32_t pageOffset, uint64_t value);
    // `count` raw bytes; a range beyond the used length copies nothing (the target is zeroed).
    void GetBytes(uint32_t pageOffset, void* target, uint32_t count) const;
    void SetBytes(uint32_t pageOffset, const void* source, uint32_t count);
    // Page bytes held after the used length: used length - 8, 0 when shorter.
    uint32_t PageBytes() const;

    // The allocation pair in use; Set returns the previous one. A null member restores the
    // default (operator new[] and delete[]).
    static sModePageAllocator GetAllocator();
    static sModePageAllocator SetAllocator(const sModePageAllocator& allocator);

protected:
    // Identification pages keep their buffer within one 4,096-byte page of memory: when the
    // block straddles a boundary up to three further blocks of the same capacity are tried, the
    // first that does not straddle replaces it, and every rejected block is released.
    void PlaceWithinMemoryPage();

    uint8_t fPageCode = 0;
    uint32_t fFixedLength = 0;
    uint32_t fUsedLength = 0;
    uint32_t fCapacity = 0;
    uint8_t fHeader[kProbeLength] = {};
    uint8_t* fData = nullptr;                   // owned; from the allocation pair

private:
    // One MODE SENSE (with its probe); `failed` unless the page was read.
    int16_t ReadOnce(CHWInterface* transport, uint8_t selector, bool& failed);
    // A new zeroed block of CapacityFor(n), the old one released; false when none was given.
    bool Reallocate(uint32_t n, bool keepUsedBytes);
    void Release();
};
