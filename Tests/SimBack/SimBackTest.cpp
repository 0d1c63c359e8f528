// The simulated back's answers to the vendor protocol, byte by byte, sent straight through its
// pass-through.
#include "SimExchange.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Text(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return std::string(bytes.begin() + from, bytes.begin() + from + count);
}

uint32_t LE16(const std::vector<uint8_t>& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }
uint32_t LE32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

struct sOpened {
    CSimFixture fSim;
    explicit sOpened(const sSimBackConfig& config = sSimBackConfig()) : fSim(config)
    {
        EXPECT_EQ(fSim.PassThrough().Open(), 0);
    }
    IScsiPassThrough& Device() { return fSim.PassThrough(); }
};

} // namespace

TEST(SimBackInquiry, EachGenerationAndTheLoaderAnswerAsConfigured)
{
    struct sCase {
        eSimGeneration fGeneration;
        uint32_t fFirmware;
        const char* fProduct;
        const char* fDigits;
    } cases[] = {
        {eSimGeneration::kFirstGeneration, 120, "Morvane X29     ", "120 "},
        {eSimGeneration::kR36, 305, "Quellmarin R36  ", "305 "},
        {eSimGeneration::kOstra, 100, "Ostra Camera    ", "100 "},
        {eSimGeneration::kX1006, 1042, "Quellmar        ", "1042"},
        {eSimGeneration::kFirstGeneration, 99, "Morvane X29     ", "99  "},   // the loader
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fProduct);
        sSimBackConfig config;
        config.fGeneration = c.fGeneration;
        config.fFirmwareNumber = c.fFirmware;
        config.fInquiryByte38 = 0x06;
        config.fInquiryBytes43[0] = 0x83;
        config.fInquiryBytes43[1] = 0x13;
        config.fInquiryBytes43[2] = 0x05;
        sOpened sim(config);
        EXPECT_EQ(sim.fSim.Back().IsLoader(), c.fFirmware < 100);
        const sSimSent sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
        ASSERT_EQ(sent.Status(), 0);
        EXPECT_EQ(sent.fOutcome.fResidual, 0u);
        EXPECT_NE(sent.fData[0], 0);                 // the host takes byte 0 as "identified"
        EXPECT_EQ(sent.fData[4], 91);
        EXPECT_EQ(Text(sent.fData, 8, 8), "QUELLMAR");
        EXPECT_EQ(Text(sent.fData, 16, 16), c.fProduct);
        EXPECT_EQ(Text(sent.fData, 32, 4), c.fDigits);
        EXPECT_EQ(sent.fData[38], 0x06);
        EXPECT_EQ(sent.fData[43], 0x83);
        EXPECT_EQ(sent.fData[44], 0x13);
        EXPECT_EQ(sent.fData[45], 0x05);
    }
}

TEST(SimBackInquiry, AllocationLengthNotReadyCountAndOwnTexts)
{
    sSimBackConfig config;
    config.fNotReadyInquiries = 2;
    config.fVendor = "Tarvex";
    config.fProduct = "Special";
    sOpened sim(config);
    // The allocation length bounds the answer; the rest of the buffer is residual.
    sSimSent sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 36, 0}, 96);
    EXPECT_EQ(sent.fOutcome.fResidual, 60u);
    EXPECT_EQ(sent.fData[36], 0xA5);
    EXPECT_EQ(Text(sent.fData, 8, 8), "Tarvex  ");
    EXPECT_EQ(Text(sent.fData, 16, 16), "Special         ");
    EXPECT_EQ(Text(sent.fData, 32, 4), "0   ");
    sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(Text(sent.fData, 32, 4), "0   ");
    sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(Text(sent.fData, 32, 4), "120 ");
}

TEST(SimBackStatus, BusyForAWhileOnTheClock)
{
    sOpened sim;
    EXPECT_EQ(SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 2).fData, (std::vector<uint8_t>{0, 0}));
    sim.fSim.Back().SetBusyFor(100);
    const sSimSent busy = SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 4);
    EXPECT_EQ(busy.fData[0], 8);
    EXPECT_EQ(busy.fOutcome.fResidual, 2u);
    CurrentClock().Sleep(100);
    EXPECT_EQ(SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 2).fData[0], 0);
}

TEST(SimBackReset, CodesRecordedAndARebootIsNotReadyForItsTime)
{
    sSimBackConfig config;
    config.fRebootMilliseconds = 5000;
    sOpened sim(config);
    EXPECT_EQ(SendIn(sim.Device(), {0xD0, 0, 0, 6, 0, 0}, 0).Status(), 0);
    EXPECT_EQ(SendIn(sim.Device(), {0xD0, 0, 0, 4, 0, 0}, 0).Status(), 0);
    const sSimSent odd = SendIn(sim.Device(), {0xD0, 0, 0, 3, 0, 0}, 0);
    EXPECT_EQ(odd.Status(), 2);
    EXPECT_EQ(odd.SenseKey(), 5);
    EXPECT_EQ(sim.fSim.Back().ResetCodes(), (std::vector<uint8_t>{6, 4}));

    const int64_t rebooted = sim.fSim.Clock().Peek();
    EXPECT_EQ(SendIn(sim.Device(), {0xD0, 0, 0, 0, 0, 0}, 0).Status(), 0);
    // While it restarts: INQUIRY says "0", the status poll says busy, everything else not ready.
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    EXPECT_EQ(SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 2).fData[0], 8);
    const sSimSent page = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 46);
    EXPECT_EQ(page.Status(), 2);
    EXPECT_EQ(page.SenseKey(), 2);
    EXPECT_EQ(page.Asc(), 0x04);
    while (sim.fSim.Clock().Peek() < rebooted + 4990)
        CurrentClock().Sleep(10);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    CurrentClock().Sleep(20);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "120 ");
    EXPECT_EQ(sim.fSim.Back().ResetCodes(), (std::vector<uint8_t>{6, 4, 0}));
}

TEST(SimBackModePages, IdentityPageInTheVendorFraming)
{
    sSimBackConfig config;
    config.fProductCode = 0x0123;
    config.fFirmwareRevision = 133;
    config.fBackSerial = 0x00ABCDEF;
    config.fIdentification = "QB-R3601";
    config.fBackType = 7;
    config.fDeviceValues[0] = 0x1234;
    config.fDeviceValues[3] = 0x45;
    config.fTransferUnit = 4096;
    config.fTransferUnitCount = 77;
    sOpened sim(config);
    // 46 asked, 45 answered: the 37-byte page with its 8-byte header, lengths little-endian.
    const sSimSent page = SendIn(sim.Device(), {0x5A, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2E, 0x00}, 46);
    ASSERT_EQ(page.Status(), 0);
    EXPECT_EQ(page.fOutcome.fResidual, 1u);
    EXPECT_EQ(page.fData[0], 0x25);
    EXPECT_EQ(page.fData[1], 0x00);
    EXPECT_EQ(page.fData[8], 0x20);
    EXPECT_EQ(LE16(page.fData, 9), 34u);
    EXPECT_EQ(LE16(page.fData, 8 + 4), 0x0123u);
    EXPECT_EQ(LE16(page.fData, 8 + 6), 133u);
    EXPECT_EQ(LE32(page.fData, 8 + 8), 0x00ABCDEFu);
    EXPECT_EQ(Text(page.fData, 8 + 12, 8), "QB-R3601");
    EXPECT_EQ(page.fData[8 + 20], 7);
    EXPECT_EQ(LE16(page.fData, 8 + 21), 0x1234u);
    EXPECT_EQ(page.fData[8 + 27], 0x45);
    EXPECT_EQ(LE32(page.fData, 8 + 29), 4096u);
    EXPECT_EQ(LE32(page.fData, 8 + 33), 77u);
    EXPECT_EQ(page.fData[45], 0xA5);             // untouched past the answer

    // The 12-byte probe gives the same mode data length.
    const sSimSent probe = SendIn(sim.Device(), {0x5A, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}, 12);
    EXPECT_EQ(probe.fOutcome.fResidual, 0u);
    EXPECT_EQ(LE16(probe.fData, 0), 0x25u);

    const sSimSent missing = SendIn(sim.Device(), {0x5A, 0x00, 0x3F, 0x01, 0, 0, 0, 0, 0x2E, 0}, 46);
    EXPECT_EQ(missing.Status(), 2);
    EXPECT_EQ(missing.SenseKey(), 5);
    EXPECT_EQ(missing.Asc(), 0x26);
}

TEST(SimBackModePages, SelectTakesOnlyTheVendorHeaderAndTheRightLength)
{
    sOpened sim;
    const sSimSent read = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 45);
    std::vector<uint8_t> good = read.fData;
    good[0] = 37, good[1] = 0;              // as the host rebuilds the header
    good[5] = 1;
    good[9] = 34, good[10] = 0;
    good[8 + 8] = 0x44, good[8 + 9] = 0x33, good[8 + 10] = 0x22, good[8 + 11] = 0x11;

    struct sCase {
        const char* fName;
        size_t fAt;
        uint8_t fValue;
        uint8_t fCdbLength;          // bytes 6-8 of the block
    } refused[] = {
        {"header byte 5 clear", 5, 0, 45},
        {"mode data length big-endian", 0, 0, 45},
        {"page length short", 9, 33, 45},
        {"unknown page", 8, 0x3E, 45},
        {"block length differs", 0, 37, 44},
    };
    for (const sCase& c : refused) {
        SCOPED_TRACE(c.fName);
        std::vector<uint8_t> data = good;
        data[c.fAt] = c.fValue;
        if (std::string(c.fName) == "mode data length big-endian")
            data[1] = 37;
        const sSimSent sent = SendOut(sim.Device(), {0x55, 0x01, 0x00, 0x01, 0, 0, 0, 0, c.fCdbLength, 0}, data);
        EXPECT_EQ(sent.Status(), 2);
        EXPECT_EQ(sent.SenseKey(), 5);
        EXPECT_EQ(sent.Asc(), 0x26);
    }
    EXPECT_EQ(sim.fSim.Back().BackSerial(), 1001u);

    const sSimSent taken = SendOut(sim.Device(), {0x55, 0x01, 0x00, 0x01, 0, 0, 0, 0, 45, 0}, good);
    EXPECT_EQ(taken.Status(), 0);
    EXPECT_EQ(taken.fOutcome.fResidual, 0u);
    EXPECT_EQ(sim.fSim.Back().BackSerial(), 0x11223344u);
    const sSimSent again = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 46);
    EXPECT_EQ(LE32(again.fData, 16), 0x11223344u);
}

TEST(SimBackVendorData, SelectorsGetTheSplitAddressAndTheLength)
{
    sOpened sim;
    uint32_t address = 0, length = 0;
    sim.fSim.Back().RegisterReadSelector(13, [&](CSimBack&, uint32_t a, uint8_t* bytes, uint32_t n) {
        address = a;
        length = n;
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = uint8_t(i);
        return sSimReply::Good(n);
    });
    const sSimSent sent = SendIn(sim.Device(), {0x28, 0x01, 0x0D, 0x23, 0x45, 0x67, 0x01, 0x23, 0x45, 0x07}, 0x012345);
    EXPECT_EQ(address, 0xE1234567u);
    EXPECT_EQ(length, 0x012345u);
    EXPECT_EQ(sent.Status(), 0);
    EXPECT_EQ(sent.fOutcome.fResidual, 0u);
    EXPECT_EQ(sent.fData[0x1FF], 0xFF);
    // The unit in the top bits of byte 1 is not part of the address.
    SendIn(sim.Device(), {0x28, 0x41, 0x0D, 0x23, 0x45, 0x67, 0x00, 0x00, 0x10, 0x07}, 16);
    EXPECT_EQ(address, 0xE1234567u);

    std::vector<uint8_t> written;
    sim.fSim.Back().RegisterWriteSelector(5, [&](CSimBack&, uint32_t a, const uint8_t* bytes, uint32_t n) {
        address = a;
        written.assign(bytes, bytes + n);
        return sSimReply::Good(n);
    });
    const sSimSent out = SendOut(sim.Device(), {0x2A, 0x00, 0x05, 0, 0, 0x10, 0, 0, 3, 0}, {7, 8, 9});
    EXPECT_EQ(out.Status(), 0);
    EXPECT_EQ(address, 0x10u);
    EXPECT_EQ(written, (std::vector<uint8_t>{7, 8, 9}));
}

TEST(SimBackDispatch, UnknownOpcodesSelectorsAndRegisteredBehaviour)
{
    sOpened sim;
    struct sCase {
        const char* fName;
        std::initializer_list<uint8_t> fCdb;
        uint8_t fAsc;
    } cases[] = {
        {"unknown opcode", {0xE5, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0x20},
        {"unknown read selector", {0x28, 0, 0x63, 0, 0, 0, 0, 0, 4, 0}, 0x24},
        {"unknown write selector", {0x2A, 0, 0x63, 0, 0, 0, 0, 0, 0, 0}, 0x24},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const sSimSent sent = SendIn(sim.Device(), c.fCdb, 4);
        EXPECT_EQ(sent.Status(), 2);
        EXPECT_EQ(sent.SenseKey(), 5);
        EXPECT_EQ(sent.Asc(), c.fAsc);
        EXPECT_EQ(sent.fOutcome.fResidual, 4u);
    }

    // A later driver's command and page join without touching the dispatch.
    sim.fSim.Back().RegisterCommand(0xE5, [](CSimBack&, const sSimRequest& request) {
        request.fData[0] = 0x5E;
        return sSimReply::Good(1);
    });
    const sSimSent added = SendIn(sim.Device(), {0xE5, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4);
    EXPECT_EQ(added.Status(), 0);
    EXPECT_EQ(added.fData[0], 0x5E);
    EXPECT_EQ(added.fOutcome.fResidual, 3u);

    class CFirmwareSizedPage : public CSimPage {
    public:
        uint8_t Code() const override { return 0x2E; }
        uint32_t Length(const CSimBack& back) const override { return back.Config().fFirmwareRevision > 132 ? 28 : 20; }
        void Fill(const CSimBack&, uint8_t selector, uint8_t* bytes) const override { bytes[3] = selector; }
        bool Select(CSimBack&, const uint8_t* bytes, uint32_t) override { return bytes[3] == 9; }
    };
    sim.fSim.Back().RegisterPage(std::make_unique<CFirmwareSizedPage>());
    const sSimSent page = SendIn(sim.Device(), {0x5A, 0, 0x2E, 2, 0, 0, 0, 0, 64, 0}, 64);
    EXPECT_EQ(LE16(page.fData, 0), 28u);
    EXPECT_EQ(page.fData[8 + 3], 2);
    EXPECT_EQ(page.fOutcome.fResidual, 64u - 36);
}
