// The identity page layouts over a page filled with a known byte pattern: each getter reads its
// bytes little-endian, each setter changes exactly its bytes; and the drivers' layout read,
// changed and written through a simulated back.
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCameraHW.h"
#include "UHWInterfaceSCSITaskMac.h"
#include "UModePagesIdentity.h"
#include "UMutex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks the identity page classes in two ways. Table tests list name, offset, width and callback
// in rows; Get, Set and SetText wrap the accessors of different page classes into one signature,
// so CheckGetters can compare with PatternValue and CheckSetters with an edited copy of the page.
// The remaining tests build pages directly or pass them through a CTestDriver to a simulated back,
// where the mutex and interface are set before the first read. Offsets count page bytes, which
// start 8 bytes into the page's buffer, and a row of width 0 expects an index outside the
// accessor's range to yield 0 or change nothing.
uint8_t Pattern(uint32_t pageByte)
{
    return uint8_t(0x30 + pageByte * 11);
}

// The page bytes of a page, 0 up to its length.
std::vector<uint8_t> PageBytes(const CModePage& page)
{
    // The first 8 bytes of the buffer are skipped so that an index into the result equals the
    // offset used with SetByte and in the tables.
    return std::vector<uint8_t>(page.GetData() + 8, page.GetData() + 8 + page.GetFixedLength());
}

// Because the pattern steps by 11 modulo 256, neighbouring bytes differ and an accessor that is
// one byte off reads a different value: bytes 4 and 5 hold 0x5C and 0x67.
void FillPattern(CModePage& page)
{
    for (uint32_t i = 0; i < page.GetFixedLength(); ++i)
        page.SetByte(i, Pattern(i));
}

// The little-endian value of the pattern at [offset, offset + width).
uint64_t PatternValue(uint32_t offset, uint32_t width)
{
    uint64_t value = 0;
    // The test comes before the decrement, so the unsigned index runs from width - 1 down to 0
    // without wrapping. Offset 4 with width 2 gives 0x675C; width 0 skips the loop and gives 0,
    // the expectation for out-of-range rows.
    for (uint32_t i = width; i-- > 0;)
        value = value << 8 | Pattern(offset + i);
    return value;
}

// One row of a getter table. The callback widens its result to 64 bits, so fields of one to eight
// bytes share one comparison.
struct sGetter {
    const char* fName;
    uint32_t fOffset;
    uint32_t fWidth;
    std::function<uint64_t(const CModePage&)> fGet;
};

// One row of a setter table. The callback gets raw bytes rather than a number, so numeric and text
// setters can share the type.
struct sSetter {
    const char* fName;
    uint32_t fOffset;
    uint32_t fWidth;
    std::function<void(CModePage&, const uint8_t*)> fSet;
};

// What the setters store: numbers take its first bytes little-endian, texts its bytes.
constexpr uint8_t kSetBytes[16] = {0x18, 0x07, 0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1,
                                   0x9F, 0x8E, 0x7D, 0x6C, 0x5B, 0x4A, 0x39, 0x28};

// Builds 0xA1B2C3D4E5F60718 from the first eight set bytes. Narrowing it in a table row keeps the
// low end, so a 16-bit setter gets 0x0718 and must store 0x18, 0x07, again the first bytes of
// kSetBytes.
uint64_t SetValue(const uint8_t* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// tPage must be the same class the rows were wrapped for, since the wrappers downcast without a
// check. One filled page serves all rows because the getters take it as const.
template <class tPage>
void CheckGetters(const std::vector<sGetter>& getters)
{
    tPage page;
    FillPattern(page);
    for (const sGetter& g : getters) {
        SCOPED_TRACE(g.fName);
        EXPECT_EQ(g.fGet(page), PatternValue(g.fOffset, g.fWidth));
    }
}

template <class tPage>
void CheckSetters(const std::vector<sSetter>& setters)
{
    for (const sSetter& s : setters) {
        SCOPED_TRACE(s.fName);
        // A fresh page for each row keeps one setter's change from reaching the next comparison.
        tPage page;
        FillPattern(page);
        std::vector<uint8_t> expected = PageBytes(page);
        for (uint32_t i = 0; i < s.fWidth; ++i)
            expected[s.fOffset + i] = kSetBytes[i];
        s.fSet(page, kSetBytes);
        // Comparing the whole page, not just the field, also catches a setter that writes outside
        // its range. With width 0 the expected bytes are the untouched pattern.
        EXPECT_EQ(PageBytes(page), expected);
    }
}

// Adapts a getter of one page class to the common row type. The static_cast is valid only if the
// page really is a tPage, which holds when the row goes to CheckGetters with the same class. The
// class is named explicitly because it can't be deduced from a lambda.
template <class tPage>
std::function<uint64_t(const CModePage&)> Get(std::function<uint64_t(const tPage&)> get)
{
    return [get](const CModePage& page) { return get(static_cast<const tPage&>(page)); };
}

// The numeric counterpart of Get: the bytes become one 64-bit value first, and the lambda in the
// row narrows it to the field's type. The same rule about matching page classes applies.
template <class tPage>
std::function<void(CModePage&, const uint8_t*)> Set(std::function<void(tPage&, uint64_t)> set)
{
    return [set](CModePage& page, const uint8_t* bytes) { set(static_cast<tPage&>(page), SetValue(bytes)); };
}

// Passes the bytes on as text without conversion. None of the 16 bytes is zero, so the setter
// finds no terminator and has to stop at its field width.
template <class tPage>
std::function<void(CModePage&, const uint8_t*)> SetText(std::function<void(tPage&, const char*)> set)
{
    return [set](CModePage& page, const uint8_t* bytes) {
        set(static_cast<tPage&>(page), reinterpret_cast<const char*>(bytes));
    };
}

// A plain function, so its address can serve as the driver's time source. The cast keeps the low
// 32 bits, which wrap after about 49.7 days of milliseconds.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A minimal concrete driver that supplies its own poll record. The record is a member, so the
// pointer handed out is valid only as long as the driver lives.
class CTestDriver : public CCameraHW {
public:
    CTestDriver()
    {
        SetTimeSource(&ClockTicks);
        fConnectionMode = 1;
        fDeviceType = 1;
    }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    sPollRecord fPoll;
};

} // namespace

TEST(ModePagesIdentity, DeviceID2Fields)
{
    using P = CModePageDeviceID2;
    // Device value 19 shares bytes 6 and 7 with the firmware revision, while 20 to 24 lie in a row
    // from byte 21, the last two being one byte wide. 18 and 25 sit just outside the range and
    // must read as 0.
    CheckGetters<P>({
        {"layout version", 3, 1, Get<P>([](const P& p) { return p.GetLayoutVersion(); })},
        {"product code", 4, 2, Get<P>([](const P& p) { return p.GetProductCode(); })},
        {"firmware revision", 6, 2, Get<P>([](const P& p) { return p.GetFirmwareRevision(); })},
        {"serial number", 8, 4, Get<P>([](const P& p) { return p.GetSerialNumber(); })},
        {"type code", 20, 1, Get<P>([](const P& p) { return p.GetTypeCode(); })},
        {"device value 19", 6, 2, Get<P>([](const P& p) { return p.GetDeviceValue(19); })},
        {"device value 20", 21, 2, Get<P>([](const P& p) { return p.GetDeviceValue(20); })},
        {"device value 21", 23, 2, Get<P>([](const P& p) { return p.GetDeviceValue(21); })},
        {"device value 22", 25, 2, Get<P>([](const P& p) { return p.GetDeviceValue(22); })},
        {"device value 23", 27, 1, Get<P>([](const P& p) { return p.GetDeviceValue(23); })},
        {"device value 24", 28, 1, Get<P>([](const P& p) { return p.GetDeviceValue(24); })},
        {"device value 18", 0, 0, Get<P>([](const P& p) { return p.GetDeviceValue(18); })},
        {"device value 25", 0, 0, Get<P>([](const P& p) { return p.GetDeviceValue(25); })},
        {"transfer unit", 29, 4, Get<P>([](const P& p) { return p.GetTransferUnit(); })},
        {"transfer unit count", 33, 4, Get<P>([](const P& p) { return p.GetTransferUnitCount(); })},
    });
    // The text field is nine bytes wide here, 12 to 20, so setting the identification also
    // overwrites the type code at byte 20.
    CheckSetters<P>({
        {"serial number", 8, 4, Set<P>([](P& p, uint64_t v) { p.SetSerialNumber(uint32_t(v)); })},
        {"identification", 12, 9, SetText<P>([](P& p, const char* text) { p.SetIdentification(text); })},
    });
}

TEST(ModePagesIdentity, DeviceID2TextIsNineBytesAndAZeroWhateverByte20Holds)
{
    // Zero is the telling case: a copy that stopped at the first zero byte could not be told from
    // a full one by the other two values.
    for (uint8_t type : {uint8_t(0), uint8_t('Z'), uint8_t(0xFF)}) {
        SCOPED_TRACE(int(type));
        CModePageDeviceID2 page;
        page.SetBytes(12, "ABCDEFGH", 8);
        page.SetByte(20, type);
        char text[12];
        // The 0x55 filler shows how far the getter writes: nine text bytes and a zero take indexes
        // 0 to 9, so index 10 must keep the filler.
        std::memset(text, 0x55, sizeof text);
        page.GetIdentification(text);
        EXPECT_EQ(std::memcmp(text, "ABCDEFGH", 8), 0);
        // The cast matters where char is signed, since 0xFF would otherwise compare as -1 against
        // 255.
        EXPECT_EQ(uint8_t(text[8]), type);
        EXPECT_EQ(text[9], 0);
        EXPECT_EQ(text[10], 0x55);
        EXPECT_EQ(page.GetTypeCode(), type);
    }
    // A shorter text fills the rest of the field with zeros and is not read past its end.
    CModePageDeviceID2 page;
    FillPattern(page);
    page.SetIdentification("AB");
    const std::vector<uint8_t> bytes = PageBytes(page);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 21),
              (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0, 0, 0, 0}));
    // The zero filling has to end at byte 20; the next byte still holds its pattern value, 0x17.
    EXPECT_EQ(bytes[21], Pattern(21));
}

TEST(ModePagesIdentity, DeviceIDFields)
{
    using P = CModePageDeviceID;
    // Triples sit two bytes apart from byte 13, or from byte 33 when the flag is true, and words
    // four apart from byte 19: word 2 is at 19 + 2 * 4 = 27. Indexes beyond the end, and -1 for
    // the triples, must read as 0.
    CheckGetters<P>({
        {"layout version", 3, 1, Get<P>([](const P& p) { return p.GetLayoutVersion(); })},
        {"product code", 4, 2, Get<P>([](const P& p) { return p.GetProductCode(); })},
        {"firmware revision", 6, 2, Get<P>([](const P& p) { return p.GetFirmwareRevision(); })},
        {"serial number", 8, 4, Get<P>([](const P& p) { return p.GetSerialNumber(); })},
        {"identity byte", 12, 1, Get<P>([](const P& p) { return p.GetIdentityByte(); })},
        {"triple 0", 13, 2, Get<P>([](const P& p) { return p.GetTriple(0, false); })},
        {"triple 1", 15, 2, Get<P>([](const P& p) { return p.GetTriple(1, false); })},
        {"triple 2", 17, 2, Get<P>([](const P& p) { return p.GetTriple(2, false); })},
        {"triple 3", 0, 0, Get<P>([](const P& p) { return p.GetTriple(3, false); })},
        {"triple -1", 0, 0, Get<P>([](const P& p) { return p.GetTriple(-1, false); })},
        {"second triple 0", 33, 2, Get<P>([](const P& p) { return p.GetTriple(0, true); })},
        {"second triple 1", 35, 2, Get<P>([](const P& p) { return p.GetTriple(1, true); })},
        {"second triple 2", 37, 2, Get<P>([](const P& p) { return p.GetTriple(2, true); })},
        {"second triple 3", 0, 0, Get<P>([](const P& p) { return p.GetTriple(3, true); })},
        {"word 0", 19, 4, Get<P>([](const P& p) { return p.GetWord(0); })},
        {"word 1", 23, 4, Get<P>([](const P& p) { return p.GetWord(1); })},
        {"word 2", 27, 4, Get<P>([](const P& p) { return p.GetWord(2); })},
        {"word 3", 0, 0, Get<P>([](const P& p) { return p.GetWord(3); })},
        {"byte 31", 31, 1, Get<P>([](const P& p) { return p.GetPairByte(0); })},
        {"byte 32", 32, 1, Get<P>([](const P& p) { return p.GetPairByte(1); })},
        {"pair byte 2", 0, 0, Get<P>([](const P& p) { return p.GetPairByte(2); })},
    });
    CheckSetters<P>({
        {"serial number", 8, 4, Set<P>([](P& p, uint64_t v) { p.SetSerialNumber(uint32_t(v)); })},
        {"identity byte", 12, 1, Set<P>([](P& p, uint64_t v) { p.SetIdentityByte(uint8_t(v)); })},
        {"triple 0", 13, 2, Set<P>([](P& p, uint64_t v) { p.SetTriple(0, uint16_t(v)); })},
        {"triple 1", 15, 2, Set<P>([](P& p, uint64_t v) { p.SetTriple(1, uint16_t(v)); })},
        {"triple 2", 17, 2, Set<P>([](P& p, uint64_t v) { p.SetTriple(2, uint16_t(v)); })},
        {"triple 3 changes nothing", 0, 0, Set<P>([](P& p, uint64_t v) { p.SetTriple(3, uint16_t(v)); })},
        {"triple -1 changes nothing", 0, 0, Set<P>([](P& p, uint64_t v) { p.SetTriple(-1, uint16_t(v)); })},
    });
}

TEST(ModePagesIdentity, LeicaIDFields)
{
    using P = CModePageLeicaID;
    CheckGetters<P>({
        {"layout version", 3, 1, Get<P>([](const P& p) { return p.GetLayoutVersion(); })},
        {"product code", 4, 2, Get<P>([](const P& p) { return p.GetProductCode(); })},
        {"firmware revision", 6, 2, Get<P>([](const P& p) { return p.GetFirmwareRevision(); })},
        {"serial number", 8, 4, Get<P>([](const P& p) { return p.GetSerialNumber(); })},
        {"identification", 12, 8, Get<P>([](const P& p) {
             // The variable has room for exactly eight bytes, so this relies on the getter adding
             // no terminator. Reading it as a number matches PatternValue on a little-endian host,
             // where byte 12 becomes the lowest.
             uint64_t text = 0;
             p.GetIdentification(reinterpret_cast<char*>(&text));   // the bytes in order
             return text;
         })},
        {"type code", 20, 1, Get<P>([](const P& p) { return p.GetTypeCode(); })},
        {"value 0", 21, 2, Get<P>([](const P& p) { return p.GetValue(0); })},
        {"value 1", 23, 2, Get<P>([](const P& p) { return p.GetValue(1); })},
        {"value 2", 25, 2, Get<P>([](const P& p) { return p.GetValue(2); })},
        {"value 3", 27, 2, Get<P>([](const P& p) { return p.GetValue(3); })},
        {"value 4", 0, 0, Get<P>([](const P& p) { return p.GetValue(4); })},
        {"byte 29", 29, 1, Get<P>([](const P& p) { return p.GetPairByte(0); })},
        {"byte 30", 30, 1, Get<P>([](const P& p) { return p.GetPairByte(1); })},
        {"pair byte 2", 0, 0, Get<P>([](const P& p) { return p.GetPairByte(2); })},
    });
    // The identification is eight bytes wide in this layout, so the type code at byte 20 must
    // survive the setter, unlike in CModePageDeviceID2.
    CheckSetters<P>({
        {"serial number", 8, 4, Set<P>([](P& p, uint64_t v) { p.SetSerialNumber(uint32_t(v)); })},
        {"identification", 12, 8, SetText<P>([](P& p, const char* text) { p.SetIdentification(text); })},
    });
}

TEST(ModePagesIdentity, DeviceID2RoundTripChangesTheBacksIdentity)
{
    sSimBackConfig config;
    config.fProductCode = 0x0123;
    config.fFirmwareRevision = 133;
    config.fBackType = 7;
    // Entry k of this array appears on the page as device value 20 + k, so entries 0 and 4 are
    // read back below as values 20 and 24.
    config.fDeviceValues[0] = 0x1234;
    config.fDeviceValues[4] = 0x45;
    config.fTransferUnit = 4096;
    config.fTransferUnitCount = 77;
    CInstalledDebugManager<> debug;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    CTestDriver driver;
    driver.SetHWMutex(NewMutex());
    driver.SetInterface(&hw);

    CModePageDeviceID2 page;
    ASSERT_EQ(driver.ReadModePage(page, kModePageDeviceID), 0);
    EXPECT_EQ(page.GetProductCode(), 0x0123);
    EXPECT_EQ(page.GetFirmwareRevision(), 133);
    EXPECT_EQ(page.GetSerialNumber(), 1001u);
    char text[10];
    page.GetIdentification(text);
    // The explicit length cuts off the ninth byte, which holds the back type 7 and is checked
    // separately.
    EXPECT_EQ(std::string(text, 8), "SIMBACK0");
    EXPECT_EQ(text[8], 7);
    EXPECT_EQ(page.GetTypeCode(), 7);
    EXPECT_EQ(page.GetDeviceValue(20), 0x1234);
    EXPECT_EQ(page.GetDeviceValue(24), 0x45);
    EXPECT_EQ(page.GetTransferUnit(), 4096u);
    EXPECT_EQ(page.GetTransferUnitCount(), 77u);

    page.SetSerialNumber(0x00C0FFEE);
    // Eight characters leave the ninth byte to be zero-filled, so the page goes out with type code
    // 0. The later read still finds 7, which shows that the back does not take its type from the
    // page.
    page.SetIdentification("NEWBACK7");
    ASSERT_EQ(driver.WriteModePage(page, kModePageDeviceID), 0);
    EXPECT_EQ(sim.Back().BackSerial(), 0x00C0FFEEu);
    EXPECT_EQ(sim.Back().Identification(), "NEWBACK7");

    // A new page object ensures the values come from the back and are not left over from the page
    // just written.
    CModePageDeviceID2 again;
    ASSERT_EQ(driver.ReadModePage(again, kModePageDeviceID), 0);
    EXPECT_EQ(again.GetSerialNumber(), 0x00C0FFEEu);
    again.GetIdentification(text);
    EXPECT_EQ(std::string(text), std::string("NEWBACK7") + char(7));   // the type code is the back's own
    EXPECT_EQ(again.GetProductCode(), 0x0123);
}

TEST(ModePagesIdentity, AShorterIdentityPageLeavesItsLaterFieldsZero)
{
    sSimBackConfig config;
    // Length 29 covers bytes 0 to 28. The transfer unit at 29 to 32 and its count at 33 to 36 are
    // therefore not delivered, and must read as 0 without the read failing.
    config.fPageLengths[kModePageDeviceID] = 29;     // up to device value 24, no transfer unit
    CInstalledDebugManager<> debug;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    hw.SetDeviceID(CDeviceID(9, 0));
    CTestDriver driver;
    driver.SetHWMutex(NewMutex());
    driver.SetInterface(&hw);

    CModePageDeviceID2 page;
    ASSERT_EQ(driver.ReadModePage(page, kModePageDeviceID), 0);
    EXPECT_EQ(page.GetModeDataLength(), 29u);
    EXPECT_EQ(page.GetSerialNumber(), 1001u);
    EXPECT_EQ(page.GetTypeCode(), 1);
    EXPECT_EQ(page.GetTransferUnit(), 0u);
    EXPECT_EQ(page.GetTransferUnitCount(), 0u);
    // The page goes back with the class's own length, which this back refuses.
    page.SetSerialNumber(5);
    // Capturing has to start before the write, because the failure message is compared in full
    // afterwards.
    testing::internal::CaptureStderr();
    EXPECT_EQ(driver.WriteModePage(page, kModePageDeviceID), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WriteModePage(0x20) failed\n");
    // The refused write must leave the back unchanged, so its serial number is still 1001 and not
    // the 5 set on the page.
    EXPECT_EQ(sim.Back().BackSerial(), 1001u);
}
