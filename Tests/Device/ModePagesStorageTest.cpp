// The storage pages: the card (0x27), its file system (0x2A) and the logical disks (0x2B) in the
// layouts the drivers read and those of an earlier generation: every field at its bytes, the texts
// with their zero bytes, the second disk's value only on a long enough page; and the back's pages
// as the simulated back serves them.
#include "PageFieldTable.h"
#include "PageSim.h"
#include "UModePagesStorage.h"
#include "USimPagesAux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using PCard = CModePageCard;
using PFat = CModePageCardFAT;
using PDisk = CModePageLogicalDisk;
using POld = CModePageDisk;
using PFat0 = CModePageFAT;
using PSel = CModePageDataSelection;

// A text getter as a table column: the text's bytes little-endian, so that the check compares
// them with the page's; the byte after the text must be its zero.
template <class Page, size_t N>
std::function<uint64_t(const Page&)> Text(void (Page::*getter)(char (&)[N]) const)
{
    return [getter](const Page& page) -> uint64_t {
        char text[N];
        // The buffer starts as 0x55 so that a getter which leaves out the closing zero is caught
        // by the check on text[N - 1].
        std::memset(text, 0x55, N);
        (page.*getter)(text);
        EXPECT_EQ(text[N - 1], 0);
        uint64_t value = 0;
        // Goes from the last byte down, so text[0] ends in the low byte as in ReadLE. At most
        // eight bytes fit; the card text has N = 7, so its six letters are packed, which matches
        // the row's width of 6.
        for (size_t i = std::min<size_t>(N - 1, 8); i-- > 0;)
            value = value << 8 | uint8_t(text[i]);
        return value;
    };
}

// The page's bytes [offset, offset + count) as text.
std::string PageText(const CModePage& page, uint32_t offset, uint32_t count)
{
    // GetData() starts with eight header bytes, while offsets count from the page code, hence the
    // 8.
    return std::string(reinterpret_cast<const char*>(page.GetData() + 8 + offset), count);
}

}   // namespace

TEST(ModePageCard, FieldsSitAtTheirBytes)
{
    // Getters that take an index do not fit Get(), so these lambdas bind the index and give a row
    // the plain one-argument form.
    auto flag = [](int32_t i) { return [i](const PCard& p) -> uint64_t { return p.GetCardFlag(i); }; };
    auto storage = [](int32_t k) { return [k](const PCard& p) -> uint64_t { return p.GetStorageValue(k); }; };
    // The flag getters answer a bool, so a raw pattern byte has to become 0 or 1 before the
    // comparison. The pattern has no zero byte, which is why the false answer is tested separately
    // below.
    auto isSet = [](uint64_t raw) -> uint64_t { return raw != 0; };
    std::vector<sPageField<PCard>> fields = {
        {"layout version", 3, 1, 0, 0, Get(&PCard::GetLayoutVersion), {}},
        {"flag 0", 4, 1, 0, 0, flag(0), {}, isSet},
        {"flag 3", 7, 1, 0, 0, flag(3), {}, isSet},
        {"value 8", 8, 1, 0, 0, Get(&PCard::GetValue8), {}},
        {"value 9", 9, 2, 0, 0, Get(&PCard::GetValue9), {}},
        {"card text", 11, 6, 0, 0, Text(&PCard::GetCardText), {}},
        {"value 17", 17, 1, 0, 0, Get(&PCard::GetValue17), {}},
        {"value 18", 18, 1, 0, 0, Get(&PCard::GetValue18), {}},
    };
    // Value k starts at page byte 19 + 4k. The one with k = 11 ends at byte 66, and 67 page bytes
    // plus the 8 header bytes give the used length of 75.
    for (int32_t k = 0; k < PCard::kStorageValues; ++k)
        fields.push_back({"storage value", uint32_t(19 + 4 * k), 4, 0, 0, storage(k), {}});
    PCard page;
    EXPECT_EQ(page.GetUsedLength(), 75u);
    CheckFields(page, fields);
    // The page still holds the pattern, which has no zero byte, so 0 and false here are the
    // answers to an index past the end and not bytes of the page.
    EXPECT_EQ(page.GetStorageValue(12), 0u);
    EXPECT_FALSE(page.GetCardFlag(4));
    // Flag i is page byte 4 + i, so byte 5 belongs to flag 1.
    page.SetByte(5, 0);
    EXPECT_FALSE(page.GetCardFlag(1));
}

TEST(ModePageCardFAT, VolumeTextIsTwelveBytesAndAZero)
{
    PFat page;
    FillPattern(page);
    // The zero between the words is part of the twelve bytes: the getter has to copy past it. The
    // comparison below gives its lengths explicitly because a plain C string would end at that
    // zero.
    page.SetBytes(120, "VOLUME\0LABEL", 12);
    char text[13];
    std::memset(text, 0x55, sizeof text);
    page.GetVolumeText(text);
    EXPECT_EQ(std::string(text, 13), std::string("VOLUME\0LABEL\0", 13));
    EXPECT_EQ(page.GetLayoutVersion(), ReadLE(page, 3, 1));
}

TEST(ModePageLogicalDisk, FieldsSitAtTheirBytes)
{
    // The needs column is offset + width + 8 header bytes: the file count needs 4 + 2 + 8 = 14,
    // the second disk value 32 + 4 + 8 = 44. Keep this sum when adding a row, or CheckGates tests
    // the wrong length.
    const std::vector<sPageField<PDisk>> fields = {
        {"layout version", 3, 1, 12, 0, Get(&PDisk::GetLayoutVersion), {}},
        {"file count", 4, 2, 14, 0, Get(&PDisk::GetFileCount), {}},
        {"value 8", 8, 2, 18, 0, Get(&PDisk::GetValue8), {}},
        {"value 12", 12, 2, 22, 0, Get(&PDisk::GetValue12), {}},
        {"storage bytes", 16, 4, 28, 0, Get(&PDisk::GetStorageBytes), {}},
        {"value 20", 20, 2, 30, 0, Get(&PDisk::GetValue20), {}},
        {"header size", 24, 4, 36, 0, Get(&PDisk::GetHeaderSize), {}},
        {"largest block", 28, 4, 40, 0, Get(&PDisk::GetLargestBlock), {}},
        {"second disk value", 32, 4, 44, 0, Get(&PDisk::GetSecondDiskValue), {}},
    };
    PDisk page(0);
    // CheckFields wants a full page, so the length is set first; 72 is above the largest need, 44.
    // CheckGates then sets its own lengths row by row.
    page.SetUsedLength(72);
    CheckFields(page, fields);
    CheckGates(page, fields);

    // One disk of a fixed length: bytes 32-35 are not the page's.
    PDisk one(1);
    FillPattern(one);
    // Forty bytes end right behind the largest block (8 + 28 + 4), four short of what the second
    // disk value needs.
    EXPECT_EQ(one.GetUsedLength(), 40u);
    EXPECT_EQ(one.GetSecondDiskValue(), 0u);
    PDisk two(2);
    FillPattern(two);
    EXPECT_EQ(two.GetSecondDiskValue(), ReadLE(two, 32, 4));
}

TEST(ModePageDisk, FieldsSitAtTheirBytes)
{
    // The last field is signed. Its pattern byte is 0x8E, so the getter gives -114, which Get()
    // widens to 0xFFFFFFFFFFFFFF8E; the row's answer function widens the raw byte in the same way.
    POld page;
    CheckFields(
        page,
        std::vector<sPageField<POld>>{
            {"layout version", 3, 1, 0, 0, Get(&POld::GetLayoutVersion), {}},
            {"flag", 4, 1, 0, 0, Get(&POld::GetFlag), {}, [](uint64_t raw) -> uint64_t { return raw != 0; }},
            {"value 5", 5, 2, 0, 0, Get(&POld::GetValue5), {}},
            {"value 67", 67, 2, 0, 0, Get(&POld::GetValue67), {}},
            {"value 69", 69, 2, 0, 0, Get(&POld::GetValue69), {}},
            {"value 71", 71, 2, 0, 0, Get(&POld::GetValue71), {}},
            {"value 73", 73, 4, 0, 0, Get(&POld::GetValue73), {}},
            {"value 77", 77, 2, 0, 0, Get(&POld::GetValue77), {}},
            {"value 79", 79, 1, 0, 0, Get(&POld::GetValue79), {}, [](uint64_t raw) -> uint64_t { return int8_t(raw); }},
        });
}

TEST(ModePageDisk, TextsEndAtTheirFirstZeroOrTheirLength)
{
    // The first text is page bytes 7 to 26, the second 27 to 66. A zero at byte 12 leaves 12 - 7 =
    // 5 letters, one at byte 60 leaves 60 - 27 = 33.
    const struct {
        const char* fWhat;
        int32_t fFirstZero;   // page byte of a zero in the first text, -1 none
        int32_t fSecondZero;
        size_t fFirstLength;
        size_t fSecondLength;
    } cases[] = {
        {"no zero in either", -1, -1, 20, 40},
        {"zeros inside", 12, 60, 5, 33},
        {"zero first", 7, 27, 0, 0},
        {"zero in the last byte", 26, 66, 19, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        POld page;
        FillPattern(page);
        // Letters fill both texts without a gap, so a getter that ignores its length would run
        // from the first text into the second.
        for (uint32_t i = 7; i < 67; ++i)
            page.SetByte(i, uint8_t('a' + i % 26));
        if (c.fFirstZero >= 0)
            page.SetByte(uint32_t(c.fFirstZero), 0);
        if (c.fSecondZero >= 0)
            page.SetByte(uint32_t(c.fSecondZero), 0);
        char first[21], second[41];
        std::memset(first, 0x55, sizeof first);
        std::memset(second, 0x55, sizeof second);
        page.GetFirstText(first);
        page.GetSecondText(second);
        EXPECT_EQ(std::string(first), PageText(page, 7, uint32_t(c.fFirstLength)));
        EXPECT_EQ(std::string(second), PageText(page, 27, uint32_t(c.fSecondLength)));
    }
}

TEST(ModePageFAT, BlockAndValues)
{
    auto value = [](int32_t i) { return [i](const PFat0& p) -> uint64_t { return p.GetValue(i); }; };
    std::vector<sPageField<PFat0>> fields = {{"layout version", 3, 1, 0, 0, Get(&PFat0::GetLayoutVersion), {}}};
    // Value i starts at page byte 68 + 4i.
    for (int32_t i = 0; i < PFat0::kValues; ++i)
        fields.push_back({"value", uint32_t(68 + 4 * i), 4, 0, 0, value(i), {}});
    PFat0 page;
    CheckFields(page, fields);
    // Transfer byte 12 is page byte 4, right behind the layout version.
    EXPECT_EQ(page.GetBlock(), page.GetData() + 12);
    EXPECT_EQ(page.GetValue(7), 0u);
    EXPECT_EQ(page.GetPageCode(), 0x2A);
}

TEST(ModePageDataSelection, FieldsSitAtTheirBytes)
{
    PSel page;
    EXPECT_EQ(page.GetPageCode(), 0x2B);
    CheckFields(page, std::vector<sPageField<PSel>>{
                          {"layout version", 3, 1, 0, 0, Get(&PSel::GetLayoutVersion), {}},
                          {"first value", 4, 4, 0, 0, Get(&PSel::GetFirstValue), {}},
                          {"second value", 8, 4, 0, 0, Get(&PSel::GetSecondValue), {}},
                      });
    FillPattern(page);
    std::vector<uint8_t> expected = TransferBytes(page);
    page.SetValues(0x44332211, 0x88776655);
    // The two values are chosen so that their little-endian bytes count up 0x11, 0x22 to 0x88 over
    // transfer bytes 12 to 19. Comparing the whole page also shows that SetValues leaves its
    // neighbours alone.
    for (uint32_t i = 0; i < 8; ++i)
        expected[12 + i] = uint8_t(0x11 * (i + 1));
    EXPECT_EQ(TransferBytes(page), expected);
}

TEST(ModePageStorageSim, TheBackServesItsCardAndDisks)
{
    sPageSim sim(BackOfRevision(170));
    // A reference into the back's state, so the check after the write sees what the back holds
    // then.
    sSimAuxState& aux = SimAux(sim.Back());
    aux.fCard.fText = "CARD42";
    aux.fCard.fVolumeText = "HOLIDAYS2012";
    aux.fCard.fStorageValues[11] = 0xCAFE;
    aux.fDisk.fFileCount = 37;
    // The top bit is set, so a getter that went through a signed 32-bit value would fail the
    // comparison.
    aux.fDisk.fStorageBytes = 0xF0000000;
    aux.fDisk.fSecondDiskValue = 99;

    PCard card;
    ASSERT_EQ(sim.Read(card), 0);
    char text[7];
    card.GetCardText(text);
    EXPECT_STREQ(text, "CARD42");
    EXPECT_TRUE(card.GetCardFlag(0));
    EXPECT_FALSE(card.GetCardFlag(1));
    EXPECT_EQ(card.GetStorageValue(11), 0xCAFEu);

    PFat fat;
    ASSERT_EQ(sim.Read(fat), 0);
    char volume[13];
    fat.GetVolumeText(volume);
    EXPECT_STREQ(volume, "HOLIDAYS2012");

    PDisk disks(0);
    ASSERT_EQ(sim.Read(disks), 0);
    EXPECT_EQ(disks.GetUsedLength(), 72u);
    EXPECT_EQ(disks.GetFileCount(), 37);
    EXPECT_EQ(disks.GetStorageBytes(), 0xF0000000u);
    EXPECT_EQ(disks.GetSecondDiskValue(), 99u);

    // The storage pages are the back's own: a write changes nothing.
    card.SetBytes(11, "HACKED", 6);
    sim.Write(card);
    // Status 2 is SCSI's CHECK CONDITION: the back refuses the write.
    EXPECT_EQ(sim.fHw.GetStatus(), 2);
    EXPECT_EQ(aux.fCard.fText, "CARD42");
}

TEST(ModePageStorageSim, AnOlderBackHasOneDisk)
{
    sPageSim sim(BackOfRevision(140));
    // The back holds 99, but the page it sends at this revision stops at 40 bytes, so the getter
    // has to answer its default of 0.
    SimAux(sim.Back()).fDisk.fSecondDiskValue = 99;
    SimAux(sim.Back()).fDisk.fFileCount = 5;
    PDisk page(0);
    ASSERT_EQ(sim.Read(page), 0);
    EXPECT_EQ(page.GetUsedLength(), 40u);
    EXPECT_EQ(page.GetFileCount(), 5);
    EXPECT_EQ(page.GetSecondDiskValue(), 0u);
}
