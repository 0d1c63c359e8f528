// The EEPROM page 0x24 in its three layouts and the calibration page 0x29: every field at its
// bytes, the shift table's validity and conversions, the checksums; and the drivers' layout read,
// changed and written through the simulated back's EEPROM.
#include "PageFieldTable.h"
#include "PageSim.h"
#include "UModePagesEEPROM.h"
#include "USimPagesAux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using PE = CModePageEEPROM;
using PB = CModePageBackEEPROM;
using PL = CModePageLeicaEEPROM;
using PC = CModePageCalibration;

// A field at `offset` of `width` bytes is present from this used length on.
constexpr uint32_t Needs(uint32_t offset, uint32_t width)
{
    // The 8 is the header that the used length includes. The back setting, for example, needs 150
    // + 2 + 8 = 160, and at 159 it is absent.
    return offset + width + 8;
}

// An EEPROM page that takes its length from the device, holding `used` bytes.
struct sDeviceEEPROM {
    // A block count of 0 stands for the length the device reports, which the test sets by hand
    // here. Counts above 0 fix the length: one block is 64 page bytes, or 72 used.
    explicit sDeviceEEPROM(uint32_t used) { fPage.SetUsedLength(used); }
    PE fPage{0};
};

// Rows for the first EEPROM layout. Needs derives the fourth column from offset and width, so the
// two cannot drift apart. Several fields start at odd bytes, such as the eight-byte date at byte
// 7, and so must be read and written byte by byte or by copying.
std::vector<sPageField<PE>> EEPROMFields()
{
    // The counters share one indexed getter and setter; binding the index gives each counter a row
    // of its own at 52 + 4 * i.
    auto counter = [](int32_t i) { return [i](const PE& p) -> uint64_t { return p.GetCounter(i); }; };
    auto setCounter = [](int32_t i) { return [i](PE& p, uint64_t v) { p.SetCounter(i, uint32_t(v)); }; };
    return {
        {"layout version", 3, 1, Needs(3, 1), 0, Get(&PE::GetLayoutVersion), {}},
        {"back flags", 4, 2, Needs(4, 2), 0, Get(&PE::GetBackFlags), Set(&PE::SetBackFlags)},
        {"sensor variant", 6, 1, Needs(6, 1), 0, Get(&PE::GetSensorVariant), Set(&PE::SetSensorVariant)},
        {"EEPROM date", 7, 8, Needs(7, 8), 0, Get(&PE::GetEEPROMDate), Set(&PE::SetEEPROMDate)},
        {"back type", 15, 1, Needs(15, 1), 0, Get(&PE::GetBackType), Set(&PE::SetBackType)},
        {"back serial", 16, 4, Needs(16, 4), 0, Get(&PE::GetBackSerial), Set(&PE::SetBackSerial)},
        {"sensor type", 20, 1, Needs(20, 1), 0, Get(&PE::GetSensorType), Set(&PE::SetSensorType)},
        {"sensor rows", 21, 2, Needs(21, 2), 0, Get(&PE::GetSensorRows), Set(&PE::SetSensorRows)},
        {"second dimension", 23, 2, Needs(23, 2), 0, Get(&PE::GetSecondDimension), Set(&PE::SetSecondDimension)},
        {"gain word A", 25, 2, Needs(25, 2), 0, Get(&PE::GetGainWordA), Set(&PE::SetGainWordA)},
        {"gain word B", 27, 2, Needs(27, 2), 0, Get(&PE::GetGainWordB), Set(&PE::SetGainWordB)},
        {"EEPROM value", 46, 1, Needs(46, 1), 0, Get(&PE::GetEEPROMValue), Set(&PE::SetEEPROMValue)},
        {"EEPROM word", 48, 2, Needs(48, 2), 0, Get(&PE::GetEEPROMWord), Set(&PE::SetEEPROMWord)},
        {"counter 0", 52, 4, Needs(52, 4), 0, counter(0), setCounter(0)},
        {"counter 1", 56, 4, Needs(56, 4), 0, counter(1), setCounter(1)},
        {"counter 2", 60, 4, Needs(60, 4), 0, counter(2), setCounter(2)},
        {"back setting", 150, 2, Needs(150, 2), 0, Get(&PE::GetBackSetting), Set(&PE::SetBackSetting)},
    };
}

// The used bytes of a page outside [from, to) and inside it.
std::vector<uint8_t> Outside(const CModePage& page, uint32_t from, uint32_t to)
{
    // Offsets are page offsets, so the header is added before the cut. The page must hold at least
    // `to` bytes, or the erase would run past the end. Comparing the result before and after a
    // setter shows that it wrote nothing beyond its range.
    std::vector<uint8_t> bytes = TransferBytes(page);
    bytes.erase(bytes.begin() + 8 + from, bytes.begin() + 8 + to);
    return bytes;
}

// The page bytes (after the parameter header, which a write rebuilds).
std::vector<uint8_t> PageOf(const CModePage& page)
{
    // Lets a page that was written be compared with one read later, although their headers may
    // differ.
    const std::vector<uint8_t> bytes = TransferBytes(page);
    return std::vector<uint8_t>(bytes.begin() + 8, bytes.end());
}

}   // namespace

TEST(ModePageEEPROM, FieldsSitAtTheirBytes)
{
    // 192 page bytes, more than the 152 that the last row needs.
    sDeviceEEPROM page(200);
    CheckFields(page.fPage, EEPROMFields());
}

TEST(ModePageEEPROM, FieldsNeedThePageToHoldThem)
{
    sDeviceEEPROM page(200);
    CheckGates(page.fPage, EEPROMFields());
    // One block: the counters are there, the back setting is not.
    PE block(1);
    FillPattern(block);
    EXPECT_EQ(block.GetCounter(2), ReadLE(block, 60, 4));
    EXPECT_EQ(block.GetBackSetting(), 0);
    EXPECT_EQ(block.GetCounter(3), 0u);
    // Index -1 would point to byte 48, which is inside the page and holds the pattern. The 0
    // therefore shows that the index itself is checked, not merely the page length.
    EXPECT_EQ(block.GetCounter(-1), 0u);
}

TEST(ModePageEEPROM, UnprogrammedSensorVariantReadsZero)
{
    // 0xFF is the state of an EEPROM byte never written, and the getter turns it into 0. The
    // neighbouring 0xFE is passed on unchanged, so the rule is for that one value and not for
    // large ones.
    for (const auto& [stored, read] : {std::pair<uint8_t, uint8_t>{0xFF, 0}, {7, 7}, {0xFE, 0xFE}, {0, 0}}) {
        PE page(1);
        page.SetByte(6, stored);
        EXPECT_EQ(page.GetSensorVariant(), read) << int(stored);
    }
}

TEST(ModePageEEPROM, ContentsStartAtByteThree)
{
    sDeviceEEPROM page(72);
    uint32_t count = 0;
    // Byte 3 of the page lies at 8 + 3 = 11 in the data, and the count is what remains: 72 - 11 =
    // 61. The pointer leads into the page's own buffer, so it must not outlive the page.
    EXPECT_EQ(page.fPage.GetContents(count), page.fPage.GetData() + 11);
    EXPECT_EQ(count, 61u);
    // With 11 used bytes nothing is left after the start, and the result is a null pointer with
    // count 0 rather than a pointer to the end. Callers have to test for it.
    page.fPage.SetUsedLength(11);
    EXPECT_EQ(page.fPage.GetContents(count), nullptr);
    EXPECT_EQ(count, 0u);
    PE empty(0);
    EXPECT_EQ(empty.GetContents(count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(ModePageEEPROM, ShiftTableOnlyFromAWholeDevicePage)
{
    // Two conditions must both hold. The page has to take its length from the device, and it must
    // reach byte 149, the end of the table, which means 150 + 8 = 158 used bytes. Three fixed
    // blocks have 192 page bytes and would hold the table, yet they are refused.
    const struct {
        const char* fWhat;
        uint32_t fBlocks;
        uint32_t fUsed;
        bool fValid;
    } cases[] = {
        {"device page of 149 bytes", 0, 157, false},
        {"device page of 150 bytes", 0, 158, true},
        {"device page of 256 bytes", 0, 264, true},
        {"three blocks hold the table but are not the device's length", 3, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        PE page(c.fBlocks);
        page.SetUsedLength(c.fUsed);
        FillPattern(page);
        sShiftTable table;
        // Both values are planted so that the refusal can be observed: the call must reset
        // fPresent to 0 and leave the entries as they were. A caller therefore has to look at the
        // result or at fPresent before using an entry.
        table.fPresent = 1;
        table.fEntries[3].fX = 77;
        ASSERT_EQ(page.GetShiftTable(table), c.fValid);
        EXPECT_EQ(table.fPresent, c.fValid ? 1 : 0);
        if (!c.fValid) {
            EXPECT_EQ(table.fEntries[3].fX, 77) << "left unread";
            continue;
        }
        // The table is stored by column: sixteen X words from byte 64, sixteen Y words from 96,
        // sixteen signed bytes from 128, then three closing words from 144. Entry 5 thus has its
        // parts at bytes 74, 106 and 133.
        for (uint32_t i = 0; i < 16; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(table.fEntries[i].fX, int16_t(ReadLE(page, 64 + 2 * i, 2)));
            EXPECT_EQ(table.fEntries[i].fY, int16_t(ReadLE(page, 96 + 2 * i, 2)));
            EXPECT_EQ(table.fEntries[i].fThird, int8_t(ReadLE(page, 128 + i, 1)));
        }
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(table.fClosing[i], int16_t(ReadLE(page, 144 + 2 * i, 2)));
    }
}

TEST(ModePageEEPROM, ShiftTableSetterWritesExactlyTheTable)
{
    sShiftEntry entries[16];
    // The values differ in each entry and column, so swapped columns or a shifted index would
    // show. The third value runs from -8 to 7, which fits the signed byte it is stored in.
    for (int i = 0; i < 16; ++i)
        entries[i] = {int16_t(1000 + i), int16_t(-2000 - i), int16_t(i - 8)};
    // Bits 48-63 of the closing argument are not a value.
    const uint64_t closing = 0xABCD'3333'2222'F111ull;

    // 152 page bytes: the table ends at byte 149, so two pattern bytes behind it can reveal a
    // write that goes too far.
    sDeviceEEPROM page(160);
    FillPattern(page.fPage);
    const std::vector<uint8_t> outside = Outside(page.fPage, 64, 150);
    page.fPage.SetShiftTable(entries, closing);
    EXPECT_EQ(Outside(page.fPage, 64, 150), outside);
    sShiftTable table;
    ASSERT_TRUE(page.fPage.GetShiftTable(table));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(table.fEntries[i].fX, entries[i].fX);
        EXPECT_EQ(table.fEntries[i].fY, entries[i].fY);
        EXPECT_EQ(table.fEntries[i].fThird, entries[i].fThird);
    }
    EXPECT_EQ(ReadLE(page.fPage, 128, 1), 0xF8u);   // -8 in the byte
    // The cast is needed because 0xF111 is held as a negative 16-bit number, -3823, and would not
    // equal the positive constant.
    EXPECT_EQ(uint16_t(table.fClosing[0]), 0xF111);
    EXPECT_EQ(table.fClosing[1], 0x2222);
    EXPECT_EQ(table.fClosing[2], 0x3333);

    // A page that ends before byte 149 is left as it is.
    sDeviceEEPROM shorter(157);
    FillPattern(shorter.fPage);
    const std::vector<uint8_t> before = TransferBytes(shorter.fPage);
    shorter.fPage.SetShiftTable(entries, closing);
    EXPECT_EQ(TransferBytes(shorter.fPage), before);
}

TEST(ModePageBackEEPROM, FieldsSitAtTheirBytes)
{
    auto indexed = [](int32_t i) { return [i](const PB& p) -> uint64_t { return p.GetIndexedWord(i); }; };
    auto setIndexed = [](int32_t i) { return [i](PB& p, uint64_t v) { p.SetIndexedWord(i, uint16_t(v)); }; };
    // GetFiveValues fills an array of five in one call, and the wrapper picks one. Two rows, for
    // the first and the last value, fix the start at 142 and the step of four bytes: 142 + 4 * 4 =
    // 158.
    auto five = [](int i) {
        return [i](const PB& p) -> uint64_t {
            uint32_t values[5];
            p.GetFiveValues(values);
            return values[i];
        };
    };
    PB page;
    // The five values have no setter in the table because storing a first value of zero also
    // changes bytes outside the field. The next test covers that. The checksum row has none
    // either.
    CheckFields(page, std::vector<sPageField<PB>>{
                          {"layout version", 3, 1, 0, 0, Get(&PB::GetLayoutVersion), {}},
                          {"value 88", 88, 4, 0, 0, Get(&PB::GetValue88), Set(&PB::SetValue88)},
                          {"value 92", 92, 2, 0, 0, Get(&PB::GetValue92), Set(&PB::SetValue92)},
                          {"value 94", 94, 1, 0, 0, Get(&PB::GetValue94), Set(&PB::SetValue94)},
                          {"value 95", 95, 8, 0, 0, Get(&PB::GetValue95), Set(&PB::SetValue95)},
                          {"value 103", 103, 1, 0, 0, Get(&PB::GetValue103), Set(&PB::SetValue103)},
                          {"value 104", 104, 4, 0, 0, Get(&PB::GetValue104), Set(&PB::SetValue104)},
                          {"value 108", 108, 1, 0, 0, Get(&PB::GetValue108), Set(&PB::SetValue108)},
                          {"value 109", 109, 2, 0, 0, Get(&PB::GetValue109), Set(&PB::SetValue109)},
                          {"value 111", 111, 2, 0, 0, Get(&PB::GetValue111), Set(&PB::SetValue111)},
                          {"value 113", 113, 2, 0, 0, Get(&PB::GetValue113), Set(&PB::SetValue113)},
                          {"value 115", 115, 2, 0, 0, Get(&PB::GetValue115), Set(&PB::SetValue115)},
                          {"value 117", 117, 1, 0, 0, Get(&PB::GetValue117), Set(&PB::SetValue117)},
                          {"value 118", 118, 1, 0, 0, Get(&PB::GetValue118), Set(&PB::SetValue118)},
                          {"indexed word 0", 119, 2, 0, 0, indexed(0), setIndexed(0)},
                          {"indexed word 1", 121, 2, 0, 0, indexed(1), setIndexed(1)},
                          {"indexed word 2", 123, 2, 0, 0, indexed(2), setIndexed(2)},
                          {"stored checksum", 140, 2, 0, 0, Get(&PB::GetChecksum), {}},
                          {"five values 0", 142, 4, 0, 0, five(0), {}},
                          {"five values 4", 158, 4, 0, 0, five(4), {}},
                          {"value 162", 162, 4, 0, 0, Get(&PB::GetValue162), Set(&PB::SetValue162)},
                      });
    FillPattern(page);
    const std::vector<uint8_t> before = TransferBytes(page);
    // Word 3 would lie at byte 125 and word -1 at byte 117, both inside the page and used by other
    // fields. An index outside 0-2 must therefore be ignored on writing and read as 0.
    page.SetIndexedWord(3, 1);
    page.SetIndexedWord(-1, 1);
    EXPECT_EQ(TransferBytes(page), before);
    EXPECT_EQ(page.GetIndexedWord(3), 0);
}

TEST(ModePageBackEEPROM, FiveValuesWithAFirstOfZeroClearTheBytesBefore)
{
    // With a nonzero first value the setter touches bytes 142-161 and nothing else.
    const uint32_t values[5] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555};
    PB page;
    FillPattern(page);
    const std::vector<uint8_t> outside = Outside(page, 142, 162);
    page.SetFiveValues(values);
    EXPECT_EQ(Outside(page, 142, 162), outside);
    uint32_t read[5];
    page.GetFiveValues(read);
    EXPECT_EQ(std::vector<uint32_t>(read, read + 5), std::vector<uint32_t>(values, values + 5));

    // The first value alone triggers the clearing; the other four are nonzero to show that they
    // have no part in it.
    const uint32_t cleared[5] = {0, 9, 8, 7, 6};
    FillPattern(page);
    page.SetFiveValues(cleared);
    // The loop goes one byte below and two above the cleared range 127-139. Byte 126 and the
    // stored checksum at 140-141 must keep their pattern, so the clearing stops short of the
    // checksum.
    for (uint32_t i = 126; i <= 141; ++i)
        EXPECT_EQ(page.GetByte(i) == 0, i >= 127 && i <= 139) << i;
    EXPECT_EQ(page.GetValue162(), ReadLE(page, 162, 4));
}

TEST(ModePageBackEEPROM, ChecksumSumsBytesThreeTo139)
{
    PB page;
    FillPattern(page);
    for (uint32_t i = 3; i <= 139; ++i)
        page.SetByte(i, 0xFF);
    // Bytes 3 to 139 are 137 bytes, and 137 * 255 = 34935. Since the sum stops at 139, storing the
    // checksum at 140-141 does not change its own result.
    EXPECT_EQ(page.ComputeChecksum(), 34935);
    page.SetByte(2, 0x10);   // outside the sum
    page.SetByte(140, 0x10);
    EXPECT_EQ(page.ComputeChecksum(), 34935);
    // Lowering the last summed byte by one must lower the sum by one, which proves that 139
    // belongs to the range.
    page.SetByte(139, 0xFE);
    EXPECT_EQ(page.ComputeChecksum(), 34934);
}

TEST(ModePageBackEEPROM, HoldsDataWhenAnyByteEightTo102IsNotErased)
{
    // The cases sit on the borders: 8 and 102 count, 7 and 103 do not. A page with just its layout
    // version, bytes 4-7 or the fields from 103 on written is still reported as holding no data.
    const struct {
        int32_t fByte;   // -1: none changed
        bool fHolds;
    } cases[] = {{-1, false}, {8, true}, {55, true}, {102, true}, {7, false}, {103, false}};
    for (const auto& c : cases) {
        PB page;
        for (uint32_t i = 3; i < PB::kLength; ++i)
            page.SetByte(i, 0xFF);
        if (c.fByte >= 0)
            page.SetByte(uint32_t(c.fByte), 0);
        EXPECT_EQ(page.HoldsData(), c.fHolds) << c.fByte;
    }
}

TEST(ModePageBackEEPROM, ShiftTableConversions)
{
    // Entry 0 in quarters, entries 1-15 sign and magnitude in 1/64, the closing values in 1/256.
    PB page;
    FillPattern(page);
    // Byte 68 belongs to entry 0 and has no sign: 6 / 4 = 1.5. From byte 69 on, bit 7 is the sign
    // and the rest the magnitude: 0x82 is -2/64 and 0xFF is -127/64.
    page.SetByte(68, 0x06);
    page.SetByte(69, 0x82);
    page.SetByte(70, 0x05);
    page.SetByte(83, 0xFF);
    // The closing words use the same scheme with bit 15 as the sign: 0x8180 has the magnitude
    // 0x180 = 384, and 384 / 256 = 1.5, so it reads as -1.5. 0x0040 is 64 / 256 = 0.25.
    page.Set16(84, 0x8180);
    page.Set16(86, 0x0040);
    // The flags share byte 125: bit 0 is the first and bit 1 the second, so 0x02 sets the second
    // alone.
    page.SetByte(125, 0x02);
    sBackShiftTable table;
    page.GetShiftTable(table);
    EXPECT_EQ(table.fEntries[0].fThird, 1.5f);
    EXPECT_EQ(table.fEntries[1].fThird, -2.0f / 64);
    EXPECT_EQ(table.fEntries[2].fThird, 5.0f / 64);
    EXPECT_EQ(table.fEntries[15].fThird, -127.0f / 64);
    EXPECT_EQ(table.fClosing[0], -1.5f);
    EXPECT_EQ(table.fClosing[1], 0.25f);
    EXPECT_FALSE(table.fFirstFlag);
    EXPECT_TRUE(table.fSecondFlag);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(table.fEntries[i].fX, ReadLE(page, 4 + 2 * i, 2));
        EXPECT_EQ(table.fEntries[i].fY, ReadLE(page, 36 + 2 * i, 2));
    }

    // The setter rounds to the nearest step and sets the sign of negative values; a magnitude the
    // field cannot hold is held at its largest.
    const struct {
        float fThird0, fThird1, fClosing;
        uint8_t fByte0, fByte1;
        uint16_t fWord;
    } cases[] = {
        {1.5f, -1.5f / 64, -1.5f, 0x06, 0x82, 0x8180},   {1.3f, 1.4f / 64, 0.6f / 256, 0x05, 0x01, 0x0001},
        {0.1f, -0.4f / 64, -200.0f, 0x00, 0x80, 0xFFFF}, {-1.0f, 3.0f, 300.0f, 0x00, 0x7F, 0x7FFF},
        {80.0f, -2.5f, 1.0f, 0xFF, 0xFF, 0x0100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fThird1);
        sBackShiftTable set;
        for (uint32_t i = 0; i < 16; ++i)
            set.fEntries[i] = {uint16_t(100 + i), uint16_t(60000 + i), c.fThird1};
        // Entry 0 has its own scale, so its third value replaces the one that the loop gave to all
        // sixteen.
        set.fEntries[0].fThird = c.fThird0;
        set.fClosing[0] = c.fClosing;
        set.fClosing[1] = 0.5f;
        set.fFirstFlag = true;
        FillPattern(page);
        const std::vector<uint8_t> before = TransferBytes(page);
        page.SetShiftTable(set);
        std::vector<uint8_t> expected = before;
        // Starting from the filled page, the loop patches X, Y and the third byte. 100 + i stays
        // below 256, hence the zero high byte, while 60000 + i needs both bytes and would come out
        // negative if treated as signed.
        for (uint32_t i = 0; i < 16; ++i) {
            expected[8 + 4 + 2 * i] = uint8_t(100 + i);
            expected[8 + 5 + 2 * i] = 0;
            expected[8 + 36 + 2 * i] = uint8_t((60000 + i) & 0xFF);
            expected[8 + 37 + 2 * i] = uint8_t((60000 + i) >> 8);
            expected[8 + 68 + i] = c.fByte1;
        }
        expected[8 + 68] = c.fByte0;
        expected[8 + 84] = uint8_t(c.fWord);
        expected[8 + 85] = uint8_t(c.fWord >> 8);
        // 0.5 * 256 = 128, so the second closing word is 0x0080, low byte first.
        expected[8 + 86] = 0x80;
        expected[8 + 87] = 0x00;
        // The setter writes the flags as a whole and clears the bits not in use: byte 126 becomes
        // 0 instead of keeping its pattern.
        expected[8 + 125] = 0x01;
        expected[8 + 126] = 0x00;
        EXPECT_EQ(TransferBytes(page), expected);
    }
}

TEST(ModePageBackEEPROM, ShiftTableRoundTripsWithinItsSteps)
{
    sBackShiftTable set;
    for (int i = 0; i < 16; ++i)
        set.fEntries[i] = {uint16_t(i * 300), uint16_t(65535 - i), i == 0 ? 13.37f : (i - 7.5f) * 0.21f};
    set.fClosing[0] = -12.3456f;
    set.fClosing[1] = 99.999f;
    set.fFirstFlag = true;
    set.fSecondFlag = true;
    PB page;
    page.SetShiftTable(set);
    sBackShiftTable read;
    page.GetShiftTable(read);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read.fEntries[i].fX, set.fEntries[i].fX);
        EXPECT_EQ(read.fEntries[i].fY, set.fEntries[i].fY);
        // The tolerance is half a step: 0.125 for quarters and 0.5/64 for the rest. For entry 0,
        // 13.37 * 4 = 53.48 is stored as 53 and reads back as 13.25, which is 0.12 off.
        EXPECT_NEAR(read.fEntries[i].fThird, set.fEntries[i].fThird, i == 0 ? 0.125 : 0.5 / 64) << i;
    }
    EXPECT_NEAR(read.fClosing[0], set.fClosing[0], 0.5 / 256);
    EXPECT_NEAR(read.fClosing[1], set.fClosing[1], 0.5 / 256);
    EXPECT_TRUE(read.fFirstFlag);
    EXPECT_TRUE(read.fSecondFlag);
}

TEST(ModePageBackEEPROM, EveryCodeReadsBackAsItself)
{
    // Each stored code, read as its fraction and set again, is the same code; only the negative
    // zeros (sign bit alone) come back as plain zeros.
    PB page;
    for (uint32_t code = 0; code < 0x10000; ++code) {
        // The byte fields have 256 codes, so they are run through once at the start, while the
        // closing word goes through all 65536.
        if (code < 0x100) {
            page.SetByte(68, uint8_t(code));
            page.SetByte(69, uint8_t(code));
        }
        page.Set16(84, uint16_t(code));
        sBackShiftTable table;
        page.GetShiftTable(table);
        page.SetShiftTable(table);
        if (code < 0x100) {
            ASSERT_EQ(page.GetByte(68), code);
            // 0x80 reads as zero, which is not negative, so the setter stores it without a sign
            // bit. Byte 68 needs no such exception, because there 0x80 is simply 128 / 4 = 32.
            // ASSERT ends the test at the first mismatch instead of reporting thousands.
            ASSERT_EQ(page.GetByte(69), code == 0x80 ? 0 : code);
        }
        ASSERT_EQ(page.Get16(84), code == 0x8000 ? 0 : code);
    }
}

TEST(ModePageLeicaEEPROM, FieldsSitAtTheirBytes)
{
    PL page;
    CheckFields(page, std::vector<sPageField<PL>>{
                          {"layout version", 3, 1, 0, 0, Get(&PL::GetLayoutVersion), {}},
                          {"value 4", 4, 2, 0, 0, Get(&PL::GetValue4), Set(&PL::SetValue4)},
                          {"value 7", 7, 8, 0, 0, Get(&PL::GetValue7), Set(&PL::SetValue7)},
                          {"value 15", 15, 1, 0, 0, Get(&PL::GetValue15), Set(&PL::SetValue15)},
                          {"value 16", 16, 4, 0, 0, Get(&PL::GetValue16), Set(&PL::SetValue16)},
                          {"value 20", 20, 1, 0, 0, Get(&PL::GetValue20), Set(&PL::SetValue20)},
                          {"value 21", 21, 2, 0, 0, Get(&PL::GetValue21), Set(&PL::SetValue21)},
                          {"value 23", 23, 2, 0, 0, Get(&PL::GetValue23), Set(&PL::SetValue23)},
                          {"value 25", 25, 2, 0, 0, Get(&PL::GetValue25), Set(&PL::SetValue25)},
                          {"value 27", 27, 2, 0, 0, Get(&PL::GetValue27), Set(&PL::SetValue27)},
                          {"value 50", 50, 2, 0, 0, Get(&PL::GetValue50), {}},
                      });
    FillPattern(page);
    // The array is filled with 9 so that the zeros checked below must come from the call. This
    // layout supplies two counters, at bytes 52 and 56, and the other three are set to 0.
    uint32_t counters[5] = {9, 9, 9, 9, 9};
    page.GetCounters(counters);
    EXPECT_EQ(counters[0], ReadLE(page, 52, 4));
    EXPECT_EQ(counters[1], ReadLE(page, 56, 4));
    // The OR is zero just when all three values are, so one check is enough.
    EXPECT_EQ(counters[2] | counters[3] | counters[4], 0u);
}

TEST(ModePageLeicaEEPROM, EraseClearAndChecksum)
{
    PL page;
    FillPattern(page);
    const std::vector<uint8_t> before = TransferBytes(page);
    page.Erase();
    std::vector<uint8_t> expected = before;
    // Erasing covers bytes 3 to 63, the layout version included. The header and the first three
    // page bytes stay, so the page can still be recognised and sent.
    std::fill(expected.begin() + 8 + 3, expected.begin() + 8 + 64, 0xFF);
    EXPECT_EQ(TransferBytes(page), expected);

    FillPattern(page);
    // Clearing affects the twelve bytes 52-63, four more than the two counters that GetCounters
    // supplies.
    const std::vector<uint8_t> outside = Outside(page, 52, 64);
    page.ClearCounters();
    EXPECT_EQ(Outside(page, 52, 64), outside);
    for (uint32_t i = 52; i < 64; ++i)
        EXPECT_EQ(page.GetByte(i), 0) << i;

    // Valid exactly when bytes 49-50 hold the 16-bit sum of bytes 4 to 48.
    FillPattern(page);
    uint32_t sum = 0;
    for (uint32_t i = 4; i <= 48; ++i)
        sum += page.GetByte(i);
    page.Set16(49, uint16_t(sum));
    EXPECT_TRUE(page.IsValid());
    page.SetByte(3, page.GetByte(3) + 1);   // outside the sum
    EXPECT_TRUE(page.IsValid());
    // Byte 48 is the last in the sum. Changing it without storing a new sum at 49 must make the
    // page invalid, so a caller that alters bytes 4-48 has to renew the checksum afterwards.
    page.SetByte(48, page.GetByte(48) + 1);
    EXPECT_FALSE(page.IsValid());
    page.Erase();   // 45 x 0xFF = 0x2CD3, not 0xFFFF
    EXPECT_FALSE(page.IsValid());
}

TEST(ModePageCalibration, FieldsSitAtTheirBytes)
{
    PC page;
    EXPECT_EQ(page.GetPageCode(), 0x29);
    // 18 page bytes plus the header; the last field, value 14, ends at byte 17.
    EXPECT_EQ(page.GetUsedLength(), 26u);
    CheckFields(page, std::vector<sPageField<PC>>{
                          {"layout version", 3, 1, 0, 0, Get(&PC::GetLayoutVersion), {}},
                          {"value 4", 4, 2, 0, 0, Get(&PC::GetValue4), Set(&PC::SetValue4)},
                          {"value 6", 6, 2, 0, 0, Get(&PC::GetValue6), Set(&PC::SetValue6)},
                          {"value 8", 8, 2, 0, 0, Get(&PC::GetValue8), Set(&PC::SetValue8)},
                          {"value 10", 10, 4, 0, 0, Get(&PC::GetValue10), Set(&PC::SetValue10)},
                          {"value 14", 14, 4, 0, 0, Get(&PC::GetValue14), Set(&PC::SetValue14)},
                      });
}

TEST(ModePageEEPROMSim, LengthFollowsFeature512RevisionAndConfiguration)
{
    // This back and the next differ from a plain revision 140 in one property each. A plain one
    // has feature 512 and sends 64 bytes, so the 158 expected for both shows that the property
    // switched the feature off.
    auto loader = [] {
        sSimBackConfig config = BackOfRevision(140);
        config.fFirmwareNumber = 50;
        return config;
    };
    auto newest = [] {
        sSimBackConfig config = BackOfRevision(140);
        config.fGeneration = eSimGeneration::kX1006;
        return config;
    };
    const struct {
        const char* fWhat;
        sSimBackConfig fConfig;
        uint32_t fLength;
    } cases[] = {
        {"feature 512 up to revision 159", BackOfRevision(159), 64},
        {"revision 160", BackOfRevision(160), 158},
        {"revision 200", BackOfRevision(200), 192},
        {"loader firmware has no feature 512", loader(), 158},
        {"nor has the newest generation", newest(), 158},
        {"configured", BackOfRevision(140, 0x24, 160), 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPageSim sim(c.fConfig);
        PE page(0);
        ASSERT_EQ(sim.Read(page), 0);
        EXPECT_EQ(page.GetUsedLength(), c.fLength + 8);
    }
}

TEST(ModePageEEPROMSim, RoundTripProgramsTheEEPROM)
{
    sPageSim sim(BackOfRevision(170));
    PE page(0);
    ASSERT_EQ(sim.Read(page), 0);
    EXPECT_EQ(page.GetUsedLength(), 166u);
    EXPECT_EQ(page.GetBackType(), 1);
    EXPECT_EQ(page.GetBackSerial(), 1001u);
    EXPECT_EQ(page.GetSensorType(), 8);
    EXPECT_EQ(page.GetSensorRows(), 6960);
    EXPECT_EQ(page.GetSecondDimension(), 4964);
    EXPECT_EQ(page.GetGainWordB(), 194);
    // The date is packed from the top: one byte for the day (0x15 = 21), one for the month (5),
    // two for the year (0x07DC = 2012), and a 32-bit word below them.
    EXPECT_EQ(page.GetEEPROMDate(), 0x15'05'07DC'00000000ull);   // 2012-05-21, word 0
    EXPECT_EQ(page.GetCounter(0), 120u * 3600);
    sShiftTable table;
    ASSERT_TRUE(page.GetShiftTable(table));
    EXPECT_EQ(table.fEntries[5].fX, 256);
    EXPECT_EQ(table.fEntries[5].fY, 256);
    EXPECT_EQ(table.fEntries[5].fThird, 5);
    EXPECT_EQ(table.fClosing[2], 300);

    page.SetGainWordA(12);
    page.SetGainWordB(300);
    page.SetBackType(24);
    page.SetSensorVariant(3);
    page.ClearCounters();
    page.SetBackSetting(0x4242);
    sShiftEntry entries[16];
    for (int i = 0; i < 16; ++i)
        entries[i] = {int16_t(-i), int16_t(2 * i), int16_t(-1)};
    // The closing values go in with the first one lowest, so closing[1] is the middle word, 2, as
    // checked below.
    page.SetShiftTable(entries, 0x0003'0002'0001ull);
    ASSERT_EQ(sim.Write(page), 0);

    const sSimEEPROM& held = SimAux(sim.Back()).fEEPROM;
    EXPECT_EQ(held.fGainWordA, 12);
    EXPECT_EQ(held.fGainWordB, 300);
    EXPECT_EQ(held.fBackType, 24);
    EXPECT_EQ(held.fSensorVariant, 3);
    EXPECT_EQ(held.fCounters[0], 0u);
    EXPECT_EQ(held.fBackSetting, 0x4242);
    // The simulated back keeps raw words, so -7 appears as 65529 and the third value -1 as the
    // byte 0xFF.
    EXPECT_EQ(held.fShift[7].fX, uint16_t(-7));
    EXPECT_EQ(held.fShift[7].fThird, 0xFF);
    EXPECT_EQ(held.fClosing[1], 2);

    // A second page object is read so that the comparison rests on what the back stored and not on
    // what the first object still holds.
    PE again(0);
    ASSERT_EQ(sim.Read(again), 0);
    EXPECT_EQ(PageOf(again), PageOf(page));
}

TEST(ModePageEEPROMSim, OneBlockHasNoShiftTableWhateverTheBackSends)
{
    // The back's page is longer than the block the host asks for.
    sPageSim sim(BackOfRevision(170, 0x24, 160));
    PE block(1);
    ASSERT_EQ(sim.Read(block), 0);
    EXPECT_EQ(block.GetUsedLength(), 72u);
    sShiftTable table;
    EXPECT_FALSE(block.GetShiftTable(table));
    EXPECT_EQ(table.fPresent, 0);
    EXPECT_EQ(block.GetSensorType(), 8);

    // A back with feature 512 has the one block, and takes it back.
    sPageSim old(BackOfRevision(140));
    PE page(1);
    // Here the back's own page is one block long as well, so reading, changing two fields and
    // writing goes through with matching lengths.
    ASSERT_EQ(old.Read(page), 0);
    page.SetBackType(9);
    page.SetCounter(1, 77);
    ASSERT_EQ(old.Write(page), 0);
    EXPECT_EQ(SimAux(old.Back()).fEEPROM.fBackType, 9);
    EXPECT_EQ(SimAux(old.Back()).fEEPROM.fCounters[1], 77u);
}

TEST(ModePageEEPROMSim, BlankEEPROMReadsErasedUntilWritten)
{
    sPageSim sim(BackOfRevision(170));
    SimAux(sim.Back()).fEEPROM.fBlank = true;
    PE page(0);
    ASSERT_EQ(sim.Read(page), 0);
    uint32_t count = 0;
    const uint8_t* contents = page.GetContents(count);
    // 166 used bytes less 11 leave 155, all of them 0xFF. The vector in the next check copies them
    // at once, before the setters below change the page that the pointer leads into.
    ASSERT_EQ(count, 155u);
    EXPECT_EQ(std::vector<uint8_t>(contents, contents + count), std::vector<uint8_t>(count, 0xFF));
    EXPECT_EQ(page.GetSensorVariant(), 0);
    // The flags are passed on as stored, so an erased EEPROM gives 0xFFFF here, whereas the sensor
    // variant above is turned into 0. Code that tests single flags has to allow for a blank EEPROM
    // first.
    EXPECT_EQ(page.GetBackFlags(), 0xFFFF);

    page.SetSensorType(6);
    page.SetEEPROMDate(0x0C'03'07E0'00000001ull);
    // The whole page is written, not the two changed fields alone. The back is no longer blank
    // after it, and fields that were not set are now stored as 0xFF bytes.
    ASSERT_EQ(sim.Write(page), 0);
    const sSimEEPROM& held = SimAux(sim.Back()).fEEPROM;
    EXPECT_FALSE(held.fBlank);
    EXPECT_EQ(held.fSensorType, 6);
    EXPECT_EQ(held.fYear, 2016);
    EXPECT_EQ(held.fMonth, 3);
    EXPECT_EQ(held.fDay, 12);
    EXPECT_EQ(held.fDateWord, 1u);
    EXPECT_EQ(held.fCounters[2], 0xFFFFFFFFu);   // written as it was read
}
