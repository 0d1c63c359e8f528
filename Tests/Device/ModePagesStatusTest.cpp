// The status and memory pages: their fields on byte buffers filled as a read leaves them, and the
// pages of the simulated back read and written through the protocol object.
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesStatus.h"
#include "UMutex.h"
#include "USimPagesStatus.h"
#include "UX12_ImageData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bytes ahead of page byte 0 in a page's buffer. Offsets in the tests are page offsets, so page
// byte 15 is at GetData()[23], and a used length counts these eight bytes too.
constexpr int32_t kHeader = 8;

// Puts `bytes` (page byte 0 on) into the page as a read of the back's answer leaves them.
void Load(CModePage& page, const std::vector<uint8_t>& bytes)
{
    // The size has to be set before GetData is called, as a page may have no buffer until then. A
    // failed ASSERT here returns from Load only, so the calling test still runs on.
    ASSERT_EQ(page.SetUsedLength(int32_t(bytes.size()) + kHeader), 0);
    uint8_t* data = page.GetData();
    memset(data, 0, kHeader);
    // Header bytes 0 and 1 take the page length without the header, low byte first; the other six
    // stay 0.
    data[0] = uint8_t(bytes.size());
    data[1] = uint8_t(bytes.size() >> 8);
    memcpy(data + kHeader, bytes.data(), bytes.size());
}

// Writes the low `width` bytes of `value`, lowest first, and drops the rest. Callers cast negative
// values to uint16_t: -7 becomes 0xFFF9 and is stored as F9 FF. The range is not checked, so at +
// width must fit in `bytes`.
void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

// A page of `length` bytes whose byte k holds k + 1 (so no field reads as 0).
std::vector<uint8_t> Pattern(size_t length, uint8_t code)
{
    std::vector<uint8_t> bytes(length);
    // A little-endian word at byte k therefore reads as (k + 2) << 8 | (k + 1), which tells where
    // a getter looked: 0x1514 can only come from bytes 19 and 20.
    for (size_t k = 0; k < length; ++k)
        bytes[k] = uint8_t(k + 1);
    bytes[0] = code;
    return bytes;
}

// A slot entry of 20 bytes at `at` whose values follow from `n`.
void PutSlot(std::vector<uint8_t>& bytes, size_t at, uint32_t n)
{
    // The entry for n = 1 has state 2, sizes 2000 and 1000, image id 71, value 0x41 and flags 1.
    // ExpectSlot and Slots repeat these formulas, so the three must change together.
    Put(bytes, at, 1 + n % 2, 4);
    Put(bytes, at + 4, 1000 * (n + 1), 4);
    Put(bytes, at + 8, 500 * (n + 1), 4);
    Put(bytes, at + 12, 70 + n, 4);
    bytes[at + 16] = uint8_t(0x40 + n);
    bytes[at + 17] = uint8_t(n & 3);
    // The last two bytes belong to no field of sSlotRecord. They are non-zero so that they show up
    // in the raw word that Dump prints.
    bytes[at + 18] = 0xEE;
    bytes[at + 19] = 0xDD;
}

// Checks an entry made by PutSlot or Slots from the same n. The flags byte n & 3 splits into bit 0
// for finished and bit 1 for preview, so entries 0, 1 and 2 cover neither, finished only and
// preview only.
void ExpectSlot(const sSlotRecord& slot, uint32_t n)
{
    EXPECT_EQ(slot.fState, 1 + n % 2);
    EXPECT_EQ(slot.fTotalSize, 1000 * (n + 1));
    EXPECT_EQ(slot.fCurrentSize, 500 * (n + 1));
    EXPECT_EQ(slot.fImageId, 70 + n);
    EXPECT_EQ(slot.fValue, 0x40 + n);
    EXPECT_EQ(slot.fFinished, (n & 1) != 0);
    EXPECT_EQ(slot.fPreview, (n & 2) != 0);
}

// Comparing dates as text makes a failed check print both in full. The sSimDate overload further
// down goes through this one, so dates of the two types can be compared.
std::string DateText(const CX12_Date& date)
{
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.fYear, date.fMonth, date.fDay, date.fHour,
             date.fMinute, date.fSecond);
    return text;
}

// ---------------------------------------------------------------------------------------------

TEST(ModePagesStatus, ShortStatusFieldsCopyAndClear)
{
    CModePageShortStatus page(8);
    EXPECT_EQ(page.GetPageCode(), 0x21);
    Load(page, {0x21, 5, 0, 3, 0x44, 0x55, 0x34, 0x12});
    EXPECT_EQ(page.GetLayoutVersion(), 3);
    EXPECT_EQ(page.GetStatusByte1(), 0x44);
    EXPECT_EQ(page.GetStatusByte2(), 0x55);
    EXPECT_EQ(page.GetStatusBits(), 0x1234);

    // The copy takes the header and page bytes 0-6: byte 7 stays the target's own.
    CModePageShortStatus copy(8);
    // Bytes 3 to 6 differ from the source, so each copied byte can be told from an old one. A copy
    // one byte too long would replace 0x99 with 0x12.
    Load(copy, {0x21, 5, 0, 9, 9, 9, 9, 0x99});
    copy.CopyFrom(page);
    EXPECT_EQ(memcmp(copy.GetData(), page.GetData(), kHeader + 7), 0);
    EXPECT_EQ(copy.GetData()[kHeader + 7], 0x99);

    page.ClearStatus();
    // Only bytes 4 to 7, the two status bytes and the status word, go to 0; the page code, length
    // byte and layout version stay.
    const uint8_t cleared[] = {0x21, 5, 0, 3, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(page.GetData() + kHeader, cleared, sizeof cleared), 0);
}

TEST(ModePagesStatus, StatusAngleWrapsBelowOneTurn)
{
    struct sCase {
        int16_t fSent;
        int32_t fRead;
    };
    // One turn is 360 * 64 = 23040. A value below -23040 is taken as unsigned and reduced by one
    // turn: -23041 is 42495 unsigned, and 42495 - 23040 = 19455. Exactly -23040 is left alone,
    // which is why both sides of the limit are listed.
    const sCase kCases[] = {{-23041, 19455}, {-23040, -23040}, {-32768, 9728}, {0, 0}, {32767, 32767}, {-1, -1}};
    for (const sCase& c : kCases) {
        CModePageStatus page(true);
        std::vector<uint8_t> bytes = Pattern(CModePageStatus::kLongLength, 0x21);
        Put(bytes, 15, uint16_t(c.fSent), 2);
        Load(page, bytes);
        EXPECT_EQ(page.GetAngle(), c.fRead) << c.fSent;
    }
}

TEST(ModePagesStatus, StatusFieldsOfBothLayouts)
{
    for (const bool longLayout : {true, false}) {
        SCOPED_TRACE(longLayout ? "long" : "short");
        CModePageStatus page(longLayout);
        const int32_t length = longLayout ? 28 : 24;
        EXPECT_EQ(page.GetPageCode(), 0x21);
        EXPECT_EQ(page.GetUsedLength(), length + kHeader);
        Load(page, Pattern(size_t(length), 0x21));
        EXPECT_EQ(page.GetStatusValue(), 18);
        // Readings 0 and 1 are the words at bytes 19 and 21, and reading 3 is the word at byte 24,
        // past the byte at 23 that GetValue returns.
        EXPECT_EQ(page.GetReading(0), 0x1514);
        EXPECT_EQ(page.GetReading(1), 0x1716);
        EXPECT_EQ(page.GetReading(3), longLayout ? 0x1A19 : 0);   // the short layout ends at byte 23
        // Index 2 answers 0 like an index out of range, although 3 is valid in the long layout;
        // the valid indexes are not one unbroken run.
        for (const int32_t index : {-1, 2, 4, 1000})
            EXPECT_EQ(page.GetReading(index), 0) << index;
        EXPECT_EQ(page.GetValue(), 24);
        // The word at bytes 26 and 27, 0x1C1B = 7195, reads as 7.195. The short layout has no such
        // bytes and answers 0.
        EXPECT_DOUBLE_EQ(page.GetThousandthsReading(), longLayout ? 0x1C1B * 0.001 : 0.0);
        page.GetData()[kHeader + 3] = 0;   // layout version 0 answers 4 for byte 23
        EXPECT_EQ(page.GetValue(), 4);
    }
}

TEST(ModePagesStatus, Status2Readings)
{
    CModePageStatus2 page;
    EXPECT_EQ(page.GetUsedLength(), 39 + kHeader);
    Load(page, Pattern(39, 0x21));
    EXPECT_EQ(page.GetLayoutVersion(), 4);
    EXPECT_EQ(page.GetStatusValue(), 5);
    EXPECT_EQ(page.GetStatusBits(), 0x0807);
    EXPECT_EQ(page.GetKeptStatusValue(), 18);
    EXPECT_EQ(page.GetTemperature(0), 0x1514);
    EXPECT_EQ(page.GetTemperature(1), 0x1716);
    // Measurement i is the word at byte 23 + 2 * i in thousandths: for i = 0 the bytes 24 and 25
    // give 0x1918 = 6424, so 6.424. Measurement 7 uses bytes 37 and 38, the last two of the
    // 39-byte page.
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_DOUBLE_EQ(page.GetMeasurement(i), ((24 + 2 * i + 1) << 8 | (24 + 2 * i)) * 0.001) << i;
    for (const int32_t index : {-1, 2, 100})
        EXPECT_EQ(page.GetTemperature(index), 0) << index;
    for (const int32_t index : {-1, 8, 100})
        EXPECT_DOUBLE_EQ(page.GetMeasurement(index), 0.0) << index;
}

TEST(ModePagesStatus, Status2OrientationKeptToSixteenBits)
{
    struct sCase {
        int16_t fDegrees;
        int16_t fRead;
    };
    // The page sends whole degrees and the getter answers 64ths, cut to a signed 16-bit value. 511
    // * 64 = 32704 still fits; 512 * 64 = 32768 turns into -32768, and 600 * 64 = 38400 into 38400
    // - 65536 = -27136.
    const sCase kCases[] = {{360, 23040}, {600, -27136}, {0, 0}, {-90, -5760}, {511, 32704}, {512, -32768}};
    for (const sCase& c : kCases) {
        CModePageStatus2 page;
        std::vector<uint8_t> bytes(39, 0);
        bytes[0] = 0x21;
        Put(bytes, 15, uint16_t(c.fDegrees), 2);
        Load(page, bytes);
        EXPECT_EQ(page.GetOrientation(), c.fRead) << c.fDegrees;
    }
}

TEST(ModePagesStatus, Status2CameraLogLengthNeedsFortyThreeBytes)
{
    struct sCase {
        size_t fPageBytes;
        uint32_t fRead;
    };
    // The length is the four bytes 39 to 42. With 42 bytes sent the last of them is absent, and
    // the getter answers 0 rather than a partial number; bytes after 42 make no difference.
    const sCase kCases[] = {{39, 0}, {42, 0}, {43, 0x2B2A2928}, {60, 0x2B2A2928}};
    for (const sCase& c : kCases) {
        CModePageStatus2 page(true);
        Load(page, Pattern(c.fPageBytes, 0x21));
        EXPECT_EQ(page.GetUsedLength(), int32_t(c.fPageBytes) + kHeader);
        EXPECT_EQ(page.GetCameraLogLength(), c.fRead) << c.fPageBytes;
    }
}

TEST(ModePagesStatus, DateBlockRoundTrips)
{
    const CX12_Date date(2031, 12, 31, 23, 59, 58);
    CModePageStatus2 status2;
    status2.SetDate(date);
    EXPECT_EQ(DateText(status2.GetDate()), "2031-12-31 23:59:58");
    // The date block is seven bytes from page byte 8: the year as a little-endian word (2031 =
    // 0x07EF), then one byte each for month, day, hour, minute and second.
    const uint8_t wire[] = {0xEF, 0x07, 12, 31, 23, 59, 58};
    EXPECT_EQ(memcmp(status2.GetData() + kHeader + 8, wire, sizeof wire), 0);
    // Nothing around the block moves.
    EXPECT_EQ(status2.GetData()[kHeader + 7], 0);
    // Byte 15 starts the orientation, so a date written one byte too far would turn up there.
    EXPECT_EQ(status2.GetData()[kHeader + 15], 0);

    CModePageStatus status(false);
    status.SetDate(date);
    EXPECT_EQ(memcmp(status.GetData() + kHeader + 8, wire, sizeof wire), 0);
    EXPECT_EQ(DateText(status.GetDate()), "2031-12-31 23:59:58");
}

// ---------------------------------------------------------------------------------------------

// A system status page of `slots` entries with the value after them.
std::vector<uint8_t> SystemStatusBytes(uint8_t version, uint32_t slots, uint32_t count, int16_t after)
{
    // 27 fixed bytes, 20 for each entry and 2 for the value after them. `slots` is what the page
    // really holds and `count` what it claims, kept apart so that a test can make them disagree.
    std::vector<uint8_t> bytes = Pattern(27 + 20 * slots + 2, 0x33);
    bytes[3] = version;
    Put(bytes, 25, count, 2);
    for (uint32_t i = 0; i < slots; ++i)
        PutSlot(bytes, 27 + 20 * i, i);
    // The position of this value depends on the number of entries: with two it starts at byte 67.
    Put(bytes, 27 + 20 * slots, uint16_t(after), 2);
    return bytes;
}

TEST(ModePagesStatus, SystemStatusBodyValues)
{
    CModePageSystemStatus page;
    EXPECT_EQ(page.GetPageCode(), 0x33);
    EXPECT_EQ(page.GetData(), nullptr);   // sized at the first read
    // Getters must cope with a page that was never read: without a buffer they answer 0.
    EXPECT_EQ(page.GetIso(), 0);
    EXPECT_EQ(page.GetSlotCount(), 0);

    std::vector<uint8_t> bytes = SystemStatusBytes(2, 3, 3, -7);
    // The pattern gives only positive numbers here, so the error number (bytes 13 and 14) and the
    // tint (bytes 20 and 21) are replaced with negative ones to check that the sign survives.
    Put(bytes, 13, uint16_t(-300), 2);
    Put(bytes, 20, uint16_t(-12), 2);
    Load(page, bytes);
    EXPECT_EQ(page.GetLayoutVersion(), 2);
    EXPECT_EQ(page.GetEventFlags(), 0x0605);
    EXPECT_EQ(page.GetTetheredState(), 7);
    // Bytes 7 to 9 as one 24-bit value. The symbol byte is its lowest byte and the aperture code
    // its highest; the shutter code uses byte 8 and one bit of byte 7.
    EXPECT_EQ(page.GetSymbolsAndCodes(), 0x0A0908u);
    EXPECT_EQ(page.GetSymbolByte(), 8);
    EXPECT_EQ(page.GetApertureCode(), 10);
    EXPECT_EQ(page.GetBodyFields(), 0x0D0C0Bu);
    EXPECT_EQ(page.GetErrorNumber(), -300);
    EXPECT_EQ(page.GetButtonState(), 16);
    EXPECT_EQ(page.GetIso(), 0x1211);
    EXPECT_EQ(page.GetColorTemperature(), 0x1413);
    EXPECT_EQ(page.GetTint(), -12);
    EXPECT_EQ(page.GetBatteryState(), 23);
    EXPECT_EQ(page.GetBodyTemperature(), 0x1918);
    ASSERT_EQ(page.GetSlotCount(), 3);
    for (uint32_t i = 0; i < 3; ++i) {
        sSlotRecord slot;
        ASSERT_TRUE(page.GetSlot(int32_t(i), slot));
        ExpectSlot(slot, i);
    }
    sSlotRecord slot;
    EXPECT_FALSE(page.GetSlot(3, slot));
    EXPECT_FALSE(page.GetSlot(-1, slot));
    EXPECT_EQ(page.GetValueAfterSlots(), -7);
}

TEST(ModePagesStatus, SystemStatusShutterCodeIsNineBitsSigned)
{
    struct sCase {
        uint8_t fByte7;
        uint8_t fByte8;
        int16_t fCode;
    };
    // Bit 0 of byte 7 is the ninth bit and counts as -256; byte 8 adds 0 to 255. So 0x3F, 0xDC
    // gives 220 - 256 = -36. The higher bits of byte 7 must not leak in: 0x3E, 0x24 is plain 36.
    const sCase kCases[] = {{0x00, 0x00, 0}, {0x00, 0xFF, 255}, {0x01, 0x00, -256}, {0x01, 0xFF, -1},
                            {0x3E, 0x24, 36}, {0x3F, 0xDC, -36}};
    for (const sCase& c : kCases) {
        CModePageSystemStatus page;
        std::vector<uint8_t> bytes = SystemStatusBytes(2, 0, 0, 0);
        bytes[7] = c.fByte7;
        bytes[8] = c.fByte8;
        Load(page, bytes);
        EXPECT_EQ(page.GetShutterCode(), c.fCode) << int(c.fByte7) << " " << int(c.fByte8);
    }
}

TEST(ModePagesStatus, SystemStatusValueAfterSlotsFromLayoutTwo)
{
    struct sCase {
        uint8_t fVersion;
        int16_t fRead;
    };
    // The two bytes are present in all four cases, but the getter answers 0 unless the layout
    // version is at least 2.
    const sCase kCases[] = {{0, 0}, {1, 0}, {2, -1234}, {3, -1234}};
    for (const sCase& c : kCases) {
        CModePageSystemStatus page;
        Load(page, SystemStatusBytes(c.fVersion, 2, 2, -1234));
        EXPECT_EQ(page.GetValueAfterSlots(), c.fRead) << int(c.fVersion);
    }
}

TEST(ModePagesStatus, ChangeBlockCopyStopsAtSeventeen)
{
    CModePageSystemStatus page;
    Load(page, SystemStatusBytes(2, 1, 1, 0));
    struct sCase {
        int32_t fRequested;
        int32_t fCopied;
    };
    // The block is page bytes 6 to 22, which leaves out the body temperature at 23. A longer
    // request is cut to 17, and a negative one copies nothing and returns 0.
    const sCase kCases[] = {{5, 5}, {17, 17}, {18, 17}, {100, 17}, {0, 0}, {-3, 0}};
    for (const sCase& c : kCases) {
        std::vector<uint8_t> out(120, 0xAA);
        EXPECT_EQ(page.CopyChangeBlock(out.data(), c.fRequested), c.fCopied) << c.fRequested;
        for (int32_t i = 0; i < c.fCopied; ++i)
            EXPECT_EQ(out[size_t(i)], page.GetData()[kHeader + 6 + i]) << i;
        // The byte just after the copied part still has its fill value, so the copy did not write
        // more than it reported.
        EXPECT_EQ(out[size_t(c.fCopied)], 0xAA) << c.fRequested;
    }
}

TEST(ModePagesStatus, BodyFieldsEqualTheLittleEndianValue)
{
    // A fixed seed repeats the same 1000 pages in each run, so the round number printed on failure
    // is enough to find the page again.
    std::mt19937 random(145);
    std::uniform_int_distribution<uint32_t> byte(0, 255);
    CModePageSystemStatus page;
    for (int round = 0; round < 1000; ++round) {
        std::vector<uint8_t> bytes = SystemStatusBytes(2, 0, 0, 0);
        // Starting at byte 3 also makes the layout version and the slot count random, although the
        // page has no entries. GetBodyFields must depend on neither.
        for (size_t k = 3; k < bytes.size(); ++k)
            bytes[k] = uint8_t(byte(random));
        Load(page, bytes);
        const uint32_t expected = uint32_t(bytes[10]) | uint32_t(bytes[11]) << 8 | uint32_t(bytes[12]) << 16;
        ASSERT_EQ(page.GetBodyFields(), expected) << round;
    }
}

// A back that counts more entries than it sends: only the entries sent are read, and nothing past
// the buffer (a fixed-length page's buffer ends with its last entry).
TEST(ModePagesStatus, SlotCountsHeldToTheEntriesSent)
{
    for (const uint32_t count : {12u, 0xFFFFu}) {
        SCOPED_TRACE(count);
        CModePageSystemStatus system;
        Load(system, SystemStatusBytes(2, 2, count, 99));
        EXPECT_EQ(system.GetSlotCount(), 2);
        sSlotRecord slot;
        EXPECT_TRUE(system.GetSlot(1, slot));
        ExpectSlot(slot, 1);
        EXPECT_FALSE(system.GetSlot(2, slot));
        EXPECT_FALSE(system.GetSlot(int32_t(count) - 1, slot));
        // A refused GetSlot also clears the record. Without that, the state of 2 read from entry 1
        // would still be there and could pass for an answer.
        EXPECT_EQ(slot.fState, 0u);
        // The value is located with the held count of 2, at byte 67. Going by a claimed count of
        // 12 would look at 27 + 240 = 267, far past the end of the page.
        EXPECT_EQ(system.GetValueAfterSlots(), 99);

        CModePageMemory2 memory(2);
        EXPECT_EQ(memory.GetUsedLength(), 20 * 2 + 6 + kHeader);
        std::vector<uint8_t> bytes(46, 0);
        bytes[0] = 0x22;
        PutSlot(bytes, 6, 0);
        PutSlot(bytes, 26, 1);
        Put(bytes, 4, count, 2);
        Load(memory, bytes);
        EXPECT_EQ(memory.GetSlotCount(), 2);
        EXPECT_FALSE(memory.GetSlot(int32_t(count) - 1, slot));
        // The setter needs the same limit as the getter, since here a wrong index would write
        // outside the buffer.
        EXPECT_FALSE(memory.SetSlotState(int32_t(count) - 1, 5));
        EXPECT_TRUE(memory.GetSlot(1, slot));
        ExpectSlot(slot, 1);
    }
}

TEST(ModePagesStatus, Memory2EntriesAndStateSetter)
{
    CModePageMemory2 page;
    EXPECT_EQ(page.GetPageCode(), 0x22);
    std::vector<uint8_t> bytes(66, 0);
    bytes[0] = 0x22;
    bytes[3] = 1;
    for (uint32_t i = 0; i < 3; ++i)
        PutSlot(bytes, 6 + 20 * i, i);
    Put(bytes, 4, 3, 2);   // bytes 6-7 belong to the first entry; the count keeps 16 bits
    Load(page, bytes);
    EXPECT_EQ(page.GetLayoutVersion(), 1);
    ASSERT_EQ(page.GetSlotCount(), 3);
    for (uint32_t i = 0; i < 3; ++i) {
        sSlotRecord slot;
        ASSERT_TRUE(page.GetSlot(int32_t(i), slot));
        ExpectSlot(slot, i);
    }
    // A snapshot of the whole buffer, header included, lets the loop below prove that the setter
    // changes four bytes and no others.
    std::vector<uint8_t> before(page.GetData(), page.GetData() + page.GetUsedLength());
    ASSERT_TRUE(page.SetSlotState(1, 0xA1B2C3D4));
    for (int32_t k = 0; k < int32_t(page.GetUsedLength()); ++k) {
        // Entry 1 starts at page byte 6 + 20 = 26. Its state is stored lowest byte first, as D4 C3
        // B2 A1.
        const int32_t at = kHeader + 26;
        if (k >= at && k < at + 4)
            EXPECT_EQ(page.GetData()[k], uint8_t(0xA1B2C3D4 >> (8 * (k - at)))) << k;
        else
            EXPECT_EQ(page.GetData()[k], before[size_t(k)]) << k;
    }
}

TEST(ModePagesStatus, Memory2DumpPrintsWholeEntries)
{
    struct sCase {
        size_t fPageBytes;
        const char* fText;
    };
    // The fifth number is the raw word of bytes +16 to +19 (value, flags and two unused bytes).
    const char* kThree = "ModePage(34 %d): 0:1,1000,500,70,-571604928 1:2,2000,1000,71,-571604671"
                         " 2:1,3000,1500,72,-571604414";
    // 66 bytes hold exactly three entries, and 80 hold three with 14 bytes over that must not be
    // printed. 26 is the smallest page with one entry; at 25 that entry lacks a byte and is left
    // out, although the count says 3 in each case.
    const sCase kCases[] = {{66, kThree}, {80, kThree}, {26, "ModePage(34 %d): 0:1,1000,500,70,-571604928"},
                            {25, "ModePage(34 %d):"}};
    for (const sCase& c : kCases) {
        CModePageMemory2 page;
        std::vector<uint8_t> bytes(c.fPageBytes, 0);
        bytes[0] = 0x22;
        for (uint32_t i = 0; 6 + 20 * (i + 1) <= c.fPageBytes; ++i)
            PutSlot(bytes, 6 + 20 * i, i);
        Put(bytes, 4, 3, 2);
        Load(page, bytes);
        char text[512];
        page.Dump(text, sizeof text);
        char expected[512];
        // Each expected text has one %d for the used length, which includes the header: 74 for a
        // 66-byte page. The 34 before it is page code 0x22 in decimal.
        snprintf(expected, sizeof expected, c.fText, int(c.fPageBytes) + kHeader);
        EXPECT_STREQ(text, expected) << c.fPageBytes;
    }
}

TEST(ModePagesStatus, Memory2DumpStaysInItsBuffer)
{
    CModePageMemory2 page(3);
    std::vector<uint8_t> bytes(66, 0);
    bytes[0] = 0x22;
    // The count at bytes 4 and 5 stays 0 here and entry 0 is still printed: Dump goes by the used
    // length, not by the count.
    for (uint32_t i = 0; i < 3; ++i)
        PutSlot(bytes, 6 + 20 * i, i);
    Load(page, bytes);
    char text[24];
    // With the buffer full of 'x', cut text without its terminating null would not compare equal
    // below. 24 bytes leave room for 23 characters, so the output ends in the middle of "1000".
    memset(text, 'x', sizeof text);
    page.Dump(text, sizeof text);
    EXPECT_EQ(std::string(text), std::string("ModePage(34 74): 0:1,10"));
}

TEST(ModePagesStatus, MemoryPageSlots)
{
    CModePageMemory sized(2);
    // This page has 17 fixed bytes and 9 for each slot: one state byte and two 32-bit values.
    EXPECT_EQ(sized.GetUsedLength(), 9 * 2 + 17 + kHeader);

    CModePageMemory page;
    std::vector<uint8_t> bytes = Pattern(17 + 9 * 2, 0x22);
    bytes[16] = 5;   // more slots than sent
    Load(page, bytes);
    EXPECT_EQ(page.GetLayoutVersion(), 4);
    // Values 0 to 2 are the 32-bit words at bytes 4, 8 and 12; any other index, here 3, answers 0.
    EXPECT_EQ(page.GetValue(0), 0x08070605u);
    EXPECT_EQ(page.GetValue(1), 0x0C0B0A09u);
    EXPECT_EQ(page.GetValue(2), 0x100F0E0Du);
    EXPECT_EQ(page.GetValue(3), 0u);
    EXPECT_EQ(page.GetSlotCount(), 2);
    uint32_t second = 0;
    // Slot 1 starts at byte 17 + 9 = 26. Its state byte, 27, is in the low half of the result and
    // its first value in the high half; the second value comes back through the pointer, which is
    // set to 0 when the slot does not exist.
    EXPECT_EQ(page.GetSlot(1, &second), uint64_t(27) | uint64_t(0x1F1E1D1C) << 32);
    EXPECT_EQ(second, 0x23222120u);
    EXPECT_EQ(page.GetSlot(2, &second), 0u);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(page.SetSlotState(0, 0x77));
    // The state is a single byte in this page, unlike the four bytes in CModePageMemory2, so byte
    // 18 keeps its pattern value of 19.
    EXPECT_EQ(page.GetData()[kHeader + 17], 0x77);
    EXPECT_EQ(page.GetData()[kHeader + 18], 19);
    EXPECT_FALSE(page.SetSlotState(2, 0x77));
}

// ---------------------------------------------------------------------------------------------
// The simulated back's pages, read and written through the protocol object.

uint32_t ClockTicks()
{
    // The clock is looked up at each call, so the driver follows whichever one is current. Only
    // the low 32 bits are kept, and the count starts again at 0 after about 49.7 days.
    return uint32_t(CurrentClock().NowMilliseconds());
}

// Sets the connection mode and device type directly, because the scenes below attach an interface
// without going through any opening step.
class CPageDriver : public CCameraHW {
public:
    explicit CPageDriver(int32_t deviceType)
    {
        SetTimeSource(&ClockTicks);
        fConnectionMode = 1;
        fDeviceType = deviceType;
    }
};

struct sBackScene {
    explicit sBackScene(const sSimBackConfig& config = sSimBackConfig(), int32_t deviceType = 1)
        : fSim(config), fDriver(deviceType)
    {
        fHw.SetDeviceID(CDeviceID(9, 0));
        fDriver.SetHWMutex(NewMutex());
        fDriver.SetInterface(&fHw);
    }
    CSimStatusPages& Pages() { return fSim.Back().StatusPages(); }

    // Order matters: members are destroyed in reverse, so the driver goes before the interface it
    // was given a pointer to, and the debug manager outlives everything that might still report to
    // it.
    CInstalledDebugManager<> fDebug;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CPageDriver fDriver;
};

// The same values as PutSlot, in the simulation's own type, so ExpectSlot can check what comes
// back through a real page read.
std::vector<sSimSlot> Slots(uint32_t count)
{
    std::vector<sSimSlot> slots;
    for (uint32_t n = 0; n < count; ++n)
        slots.push_back(sSimSlot{1 + n % 2, 1000 * (n + 1), 500 * (n + 1), 70 + n, uint8_t(0x40 + n), uint8_t(n & 3)});
    return slots;
}

std::string DateText(const sSimDate& date)
{
    return DateText(CX12_Date(int16_t(date.fYear), date.fMonth, date.fDay, date.fHour, date.fMinute, date.fSecond));
}

TEST(ModePagesStatusSim, StatusPageReadings)
{
    sBackScene scene;
    // Changing a copy of the current values and setting it back whole leaves the fields not named
    // here as they were.
    sSimStatusValues values = scene.Pages().Values();
    values.fStatusVersion = 2;
    values.fStatusByte4 = 0x31;
    values.fStatusWord = 0x0104;
    values.fOrientation = 270;
    values.fLevel = 0x5C;
    values.fTemperatures[0] = 30 * 256 + 128;
    values.fTemperatures[1] = 41 * 256;
    for (uint16_t i = 0; i < 8; ++i)
        values.fMeasurements[i] = uint16_t(1000 * i + 7);
    values.fCameraLogLength = 0x12345;
    scene.Pages().SetValues(values);

    CModePageStatus2 page;
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x21), 0);
    EXPECT_EQ(page.GetLayoutVersion(), 2);
    EXPECT_EQ(page.GetStatusValue(), 0x31);
    EXPECT_EQ(page.GetStatusBits(), 0x0104);
    EXPECT_EQ(page.GetOrientation(), 270 * 64);
    EXPECT_EQ(page.GetKeptStatusValue(), 0x5C);
    EXPECT_EQ(page.GetTemperature(0), 30 * 256 + 128);
    EXPECT_EQ(page.GetTemperature(1), 41 * 256);
    // The raw words are 1000 * i + 7, so measurement 3 is sent as 3007 and read as 3.007. The
    // added 7 keeps measurement 0 from being 0, the answer for a missing one.
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_DOUBLE_EQ(page.GetMeasurement(i), (1000 * i + 7) * 0.001) << i;
    EXPECT_EQ(page.GetCameraLogLength(), 0u);   // 39 bytes: no camera log length
    EXPECT_EQ(DateText(page.GetDate()), DateText(scene.Pages().Date()));

    // A back with a longer page sends the camera log length after the readings.
    scene.fSim.Back().SetPageLength(0x21, 48);
    CModePageStatus2 longer(true);
    ASSERT_EQ(scene.fDriver.ReadModePage(longer, 0x21), 0);
    EXPECT_EQ(longer.GetUsedLength(), 48u + 8);
    EXPECT_EQ(longer.GetCameraLogLength(), 0x12345u);

    // The short form ends with the status word; the short page reads it from either form.
    for (const uint32_t length : {48u, 8u}) {
        scene.fSim.Back().SetPageLength(0x21, length);
        CModePageShortStatus shortPage(8);
        ASSERT_EQ(scene.fDriver.ReadModePage(shortPage, 0x21), 0) << length;
        EXPECT_EQ(shortPage.GetStatusBits(), 0x0104) << length;
        EXPECT_EQ(shortPage.GetStatusByte1(), 0x31) << length;
    }
    // The loop ended with a page length of 8, so this page receives only bytes 0 to 7. Date and
    // orientation lie beyond them and must read as 0, not as whatever the buffer holds.
    CModePageStatus2 fromShort(true);
    ASSERT_EQ(scene.fDriver.ReadModePage(fromShort, 0x21), 0);
    EXPECT_EQ(fromShort.GetUsedLength(), 16u);
    EXPECT_EQ(fromShort.GetDate().fYear, 0);
    EXPECT_EQ(fromShort.GetOrientation(), 0);
}

TEST(ModePagesStatusSim, CameraClockFollowsTheVirtualClockAndTakesASetDate)
{
    sBackScene scene;
    CModePageStatus2 page;
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x21), 0);
    const sSimDate start = scene.Pages().Date();
    EXPECT_EQ(DateText(page.GetDate()), DateText(start));

    // The clock counts in milliseconds, so this moves the camera date by 90 seconds without any
    // real waiting.
    scene.fSim.Clock().Advance(90 * 1000);
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x21), 0);
    EXPECT_EQ(DateText(page.GetDate()), DateText(SimSecondsToDate(SimDateToSeconds(start) + 90)));

    // Set as the host sets it: read, change the block, write the page back.
    page.SetDate(CX12_Date(2028, 2, 28, 23, 59, 30));
    ASSERT_EQ(scene.fDriver.WriteModePage(page, 0x21), 0);
    EXPECT_EQ(DateText(scene.Pages().Date()), "2028-02-28 23:59:30");
    scene.fSim.Clock().Advance(45 * 1000);
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x21), 0);
    // 2028 is a leap year: 45 seconds after 23:59:30 on 28 February it is the 29th, not 1 March.
    // The set date also keeps running with the virtual clock.
    EXPECT_EQ(DateText(page.GetDate()), "2028-02-29 00:00:15");
}

TEST(ModePagesStatusSim, SimulatedCalendar)
{
    struct sCase {
        sSimDate fDate;
        int64_t fSeconds;
    };
    // Seconds count from the start of 1970. 2000 is a leap year but 2100 is not, so its 1 March
    // directly follows 28 February. The value -1 needs division that rounds down, as rounding
    // toward zero would land on the wrong day.
    const sCase kCases[] = {{{1970, 1, 1, 0, 0, 0}, 0},
                            {{2000, 2, 29, 12, 0, 0}, 951825600},
                            {{2100, 3, 1, 0, 0, 1}, 4107542401},
                            {{1969, 12, 31, 23, 59, 59}, -1}};
    for (const sCase& c : kCases) {
        EXPECT_EQ(SimDateToSeconds(c.fDate), c.fSeconds) << DateText(c.fDate);
        EXPECT_EQ(DateText(SimSecondsToDate(c.fSeconds)), DateText(c.fDate));
    }
}

TEST(ModePagesStatusSim, MemoryPageSlots)
{
    sBackScene scene;
    scene.Pages().SetSlots(Slots(3));
    CModePageMemory2 whole;
    ASSERT_EQ(scene.fDriver.ReadModePage(whole, 0x22), 0);
    EXPECT_EQ(whole.GetUsedLength(), 66u + 8);
    ASSERT_EQ(whole.GetSlotCount(), 3);
    for (uint32_t i = 0; i < 3; ++i) {
        sSlotRecord slot;
        ASSERT_TRUE(whole.GetSlot(int32_t(i), slot));
        ExpectSlot(slot, i);
    }

    // A page asked for with fewer entries than the back holds reads those it received.
    CModePageMemory2 two(2);
    ASSERT_EQ(scene.fDriver.ReadModePage(two, 0x22), 0);
    EXPECT_EQ(two.GetSlotCount(), 2);

    scene.Pages().SetSlots({});
    CModePageMemory2 none;
    ASSERT_EQ(scene.fDriver.ReadModePage(none, 0x22), 0);
    EXPECT_EQ(none.GetSlotCount(), 0);
    sSlotRecord slot;
    EXPECT_FALSE(none.GetSlot(0, slot));
}

TEST(ModePagesStatusSim, SystemStatusPage)
{
    sBackScene scene;
    sSimStatusValues values = scene.Pages().Values();
    values.fEventFlags = 0x00A5;
    values.fBody.fTethered = 3;
    values.fBody.fSymbols = 0x15;
    values.fBody.fShutterCode = -36;
    values.fBody.fApertureCode = 0x30;
    values.fBody.fFieldWord = 0x0A0305;
    values.fBody.fErrorNumber = -2;
    values.fBody.fButton = 4;
    values.fBody.fIso = 400;
    values.fBody.fColorTemperature = 6500;
    values.fBody.fTint = -9;
    values.fBody.fBattery = 77;
    values.fBody.fTemperature = 3100;
    values.fValueAfterSlots = -321;
    values.fSlots = Slots(2);
    scene.Pages().SetValues(values);

    CModePageSystemStatus page;
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x33), 0);
    EXPECT_EQ(page.GetUsedLength(), 27u + 40 + 2 + 8);
    EXPECT_EQ(page.GetLayoutVersion(), 2);
    EXPECT_EQ(page.GetEventFlags(), 0x00A5);
    EXPECT_EQ(page.GetTetheredState(), 3);
    // The symbols sit above bit 0, which carries the sign of the shutter code. With -36 that bit
    // is set, so the byte is 0x15 << 1 | 1 = 0x2B and has to be shifted before comparing.
    EXPECT_EQ(page.GetSymbolByte() >> 1, 0x15);
    EXPECT_EQ(page.GetShutterCode(), -36);
    EXPECT_EQ(page.GetApertureCode(), 0x30);
    EXPECT_EQ(page.GetBodyFields(), 0x0A0305u);
    EXPECT_EQ(page.GetErrorNumber(), -2);
    EXPECT_EQ(page.GetButtonState(), 4);
    EXPECT_EQ(page.GetIso(), 400);
    EXPECT_EQ(page.GetColorTemperature(), 6500);
    EXPECT_EQ(page.GetTint(), -9);
    EXPECT_EQ(page.GetBatteryState(), 77);
    EXPECT_EQ(page.GetBodyTemperature(), 3100);
    ASSERT_EQ(page.GetSlotCount(), 2);
    sSlotRecord slot;
    ASSERT_TRUE(page.GetSlot(1, slot));
    ExpectSlot(slot, 1);
    EXPECT_EQ(page.GetValueAfterSlots(), -321);

    // The change block follows the tethered state.
    uint8_t block[17];
    ASSERT_EQ(page.CopyChangeBlock(block, 17), 17);
    EXPECT_EQ(block[0], 3);
    values.fBody.fTethered = 0;
    scene.Pages().SetValues(values);
    ASSERT_EQ(scene.fDriver.ReadModePage(page, 0x33), 0);
    uint8_t after[17];
    page.CopyChangeBlock(after, 17);
    EXPECT_EQ(after[0], 0);
    // Only the tethered state changed between the two reads, so the other 16 bytes of the block
    // must match; a caller can compare blocks to notice a change.
    EXPECT_EQ(memcmp(block + 1, after + 1, 16), 0);
}

TEST(ModePagesStatusSim, SystemStatusPageOnlyWhereTheBackHasIt)
{
    sSimBackConfig config;
    config.fSystemStatusPage = false;
    sBackScene scene(config);
    CModePageSystemStatus page;
    // Reading a page the back does not have returns -2. The status page read afterwards shows that
    // the refusal does not spoil the connection for later commands.
    EXPECT_EQ(scene.fDriver.ReadModePage(page, 0x33), -2);
    CModePageStatus2 status;
    EXPECT_EQ(scene.fDriver.ReadModePage(status, 0x21), 0);
}

// A back that counts more slots than it sends: the pages read the entries sent and nothing past
// their buffers (the fixed-length page's buffer ends with its second entry).
TEST(ModePagesStatusSim, SlotCountBeyondThePage)
{
    for (const uint32_t count : {12u, 0xFFFFu}) {
        SCOPED_TRACE(count);
        sBackScene scene;
        sSimStatusValues values = scene.Pages().Values();
        values.fSlots = Slots(2);
        values.fValueAfterSlots = 55;
        scene.Pages().SetValues(values);
        sSimFault fault;
        // 0x5A is the SCSI MODE SENSE(10) command, which reads a page. The fault changes the count
        // in the answer and leaves the two entries in place.
        fault.fOpcode = 0x5A;
        fault.fKind = eSimFaultKind::kSlotCountBeyondPage;
        fault.fValue = count;
        fault.fCount = -1;
        scene.fSim.Back().Faults().Add(fault);

        CModePageMemory2 memory(2);
        ASSERT_EQ(scene.fDriver.ReadModePage(memory, 0x22), 0);
        // Confirms that the false count did reach the buffer. Otherwise the checks below would
        // pass without the limit in GetSlotCount and GetSlot ever being used.
        EXPECT_EQ(memory.GetData()[8 + 4] | memory.GetData()[8 + 5] << 8, int(count));
        EXPECT_EQ(memory.GetSlotCount(), 2);
        sSlotRecord slot;
        for (int32_t i = 2; i < int32_t(count); i += 7)
            EXPECT_FALSE(memory.GetSlot(i, slot));
        EXPECT_FALSE(memory.SetSlotState(int32_t(count) - 1, 9));
        char text[256];
        memory.Dump(text, sizeof text);
        // The simulated back sends 0 in the two unused bytes, so the last number is just value and
        // flags: 0x41 with flags 1 above it is 0x0141 = 321.
        EXPECT_STREQ(text, "ModePage(34 54): 0:1,1000,500,70,64 1:2,2000,1000,71,321");

        CModePageSystemStatus system;
        ASSERT_EQ(scene.fDriver.ReadModePage(system, 0x33), 0);
        EXPECT_EQ(system.GetSlotCount(), 2);
        ASSERT_TRUE(system.GetSlot(1, slot));
        ExpectSlot(slot, 1);
        EXPECT_FALSE(system.GetSlot(2, slot));
        EXPECT_EQ(system.GetValueAfterSlots(), 55);
    }
}

TEST(ModePagesStatusSim, ObsoletePagesStillAnswerOnTheNewestBacks)
{
    sSimBackConfig config;
    config.fGeneration = eSimGeneration::kX1006;
    sBackScene scene(config, 4);
    scene.Pages().SetSlots(Slots(1));
    testing::internal::CaptureStderr();
    CModePageStatus2 status;
    // Results are stored and checked only after the capture ends; an ASSERT returning in between
    // would leave stderr captured for the tests that follow.
    const int32_t statusResult = scene.fDriver.ReadModePage(status, 0x21);
    CModePageMemory2 memory;
    const int32_t memoryResult = scene.fDriver.ReadModePage(memory, 0x22);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(statusResult, 0);
    EXPECT_EQ(memoryResult, 0);
    EXPECT_EQ(memory.GetSlotCount(), 1);
    // Each read prints its warning once and still succeeds: the message does not block the page.
    EXPECT_EQ(printed, "ReadModePage(0x21) Reading obsolete mode page on Zumko\n"
                       "ReadModePage(0x22) Reading obsolete mode page on Zumko\n");
}

} // namespace
