// The simulated back's answers to the vendor protocol, byte by byte, sent straight through its
// pass-through.
#include "SimExchange.h"
#include "SimFixture.h"

#include "UCaptureGenerator.h"
#include "UDeviceIdentification.h"
#include "USimPictures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Copies exactly count bytes, padding spaces and zero bytes included, so a comparison also checks
// how a field is filled up. The range must lie within the buffer, as nothing here checks it.
std::string Text(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return std::string(bytes.begin() + from, bytes.begin() + from + count);
}

uint32_t LE16(const std::vector<uint8_t>& bytes, size_t at) { return bytes[at] | bytes[at + 1] << 8; }
uint32_t LE32(const std::vector<uint8_t>& bytes, size_t at)
{
    // The top byte is widened to unsigned before the shift: as a plain int, a value of 0x80 or
    // more would be shifted into the sign bit.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}

// Holds the fixture for the length of a test with its device already open. The constructor uses
// EXPECT because the ASSERT macros return from the function, which a constructor does not allow.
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
    // The texts are written at full field width, 16 bytes for the product and 4 for the firmware,
    // so the space padding is checked too. Firmware 99 lies just below the limit of 100 under
    // which the back reports itself as the loader.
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
        // INQUIRY, with the allocation length of 96 in byte 4 of the command.
        const sSimSent sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
        ASSERT_EQ(sent.Status(), 0);
        EXPECT_EQ(sent.fOutcome.fResidual, 0u);
        EXPECT_NE(sent.fData[0], 0);                 // the host takes byte 0 as "identified"
        // The additional length counts the bytes after byte 4 itself: 96 - 5 = 91.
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
    // The first two inquiries report firmware "0" and the third the real number, so the order of
    // the three sends below matters.
    config.fNotReadyInquiries = 2;
    config.fVendor = "Tarvex";
    config.fProduct = "Special";
    sOpened sim(config);
    // The allocation length bounds the answer; the rest of the buffer is residual.
    sSimSent sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 36, 0}, 96);
    // Of the 96 bytes offered 36 are filled, which leaves 60. Byte 36, the first one past the
    // answer, still holds the 0xA5 that the buffer was filled with beforehand.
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
    // The status answer is two bytes long, with 8 in the first while busy, so a four-byte buffer
    // leaves two over.
    const sSimSent busy = SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 4);
    EXPECT_EQ(busy.fData[0], 8);
    EXPECT_EQ(busy.fOutcome.fResidual, 2u);
    // Exactly the busy time passes: the back is ready at the end of the 100 ms, not one step
    // later.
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
    // Byte 3 carries the reset code. Code 3 is refused as an illegal request (sense key 5) and
    // must not show up in the recorded codes.
    const sSimSent odd = SendIn(sim.Device(), {0xD0, 0, 0, 3, 0, 0}, 0);
    EXPECT_EQ(odd.Status(), 2);
    EXPECT_EQ(odd.SenseKey(), 5);
    EXPECT_EQ(sim.fSim.Back().ResetCodes(), (std::vector<uint8_t>{6, 4}));

    // Noted before the reset is sent, so the waiting below is measured from a moment no later than
    // the start of the reboot.
    const int64_t rebooted = sim.fSim.Clock().Peek();
    EXPECT_EQ(SendIn(sim.Device(), {0xD0, 0, 0, 0, 0, 0}, 0).Status(), 0);
    // While it restarts: INQUIRY says "0", the status poll says busy, everything else not ready.
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    EXPECT_EQ(SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 2).fData[0], 8);
    const sSimSent page = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 46);
    EXPECT_EQ(page.Status(), 2);
    // Sense key 2 with additional code 0x04 is SCSI's "not ready", as opposed to key 5 for a
    // request that is itself wrong. The same page request succeeds once a back is up.
    EXPECT_EQ(page.SenseKey(), 2);
    EXPECT_EQ(page.Asc(), 0x04);
    // Checking the clock on each step counts any time the commands above took themselves. The loop
    // ends between 4990 and 5000 ms, still inside the reboot, and the 20 ms further down carry it
    // past the end.
    while (sim.fSim.Clock().Peek() < rebooted + 4990)
        CurrentClock().Sleep(10);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    CurrentClock().Sleep(20);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "120 ");
    EXPECT_EQ(sim.fSim.Back().ResetCodes(), (std::vector<uint8_t>{6, 4, 0}));

    // Starting for a time set by the test, or for ever.
    sim.fSim.Back().SetStartingFor(29000);
    CurrentClock().Sleep(28900);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    CurrentClock().Sleep(200);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "120 ");
    sim.fSim.Back().SetStartingFor(kSimForever);
    CurrentClock().Sleep(3600000);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "0   ");
    sim.fSim.Back().SetStartingFor(0);
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 4), "120 ");
}

TEST(SimBackModePages, IdentityPageInTheVendorFraming)
{
    sSimBackConfig config;
    // The fields get values that differ from one another, so a field written at the wrong offset
    // or in the wrong byte order shows up below.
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
    // 0x25 is 37, the page without the 8-byte header in front of it.
    EXPECT_EQ(page.fData[0], 0x25);
    EXPECT_EQ(page.fData[1], 0x00);
    EXPECT_EQ(page.fData[8], 0x20);
    // The page's own length leaves out its code and the two length bytes: 37 - 3 = 34.
    EXPECT_EQ(LE16(page.fData, 9), 34u);
    // Offsets are written as 8 + n, where 8 skips the header and n is the place within the page.
    EXPECT_EQ(LE16(page.fData, 8 + 4), 0x0123u);
    EXPECT_EQ(LE16(page.fData, 8 + 6), 133u);
    EXPECT_EQ(LE32(page.fData, 8 + 8), 0x00ABCDEFu);
    EXPECT_EQ(Text(page.fData, 8 + 12, 8), "QB-R3601");
    EXPECT_EQ(page.fData[8 + 20], 7);
    EXPECT_EQ(LE16(page.fData, 8 + 21), 0x1234u);
    // The device values are two bytes apart from offset 21, so the one with index 3 is at 21 + 3 *
    // 2 = 27.
    EXPECT_EQ(page.fData[8 + 27], 0x45);
    EXPECT_EQ(LE32(page.fData, 8 + 29), 4096u);
    EXPECT_EQ(LE32(page.fData, 8 + 33), 77u);
    EXPECT_EQ(page.fData[45], 0xA5);             // untouched past the answer

    // The 12-byte probe gives the same mode data length.
    const sSimSent probe = SendIn(sim.Device(), {0x5A, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}, 12);
    EXPECT_EQ(probe.fOutcome.fResidual, 0u);
    // The answer is cut to 12 bytes, but its length field still gives the full 37. A host can
    // therefore ask briefly first and learn how much to fetch.
    EXPECT_EQ(LE16(probe.fData, 0), 0x25u);

    const sSimSent missing = SendIn(sim.Device(), {0x5A, 0x00, 0x3F, 0x01, 0, 0, 0, 0, 0x2E, 0}, 46);
    EXPECT_EQ(missing.Status(), 2);
    EXPECT_EQ(missing.SenseKey(), 5);
    EXPECT_EQ(missing.Asc(), 0x26);
}

TEST(SimBackModePages, SelectTakesOnlyTheVendorHeaderAndTheRightLength)
{
    sOpened sim;
    // Reads the current page into a buffer of exactly 8 + 37 = 45 bytes, to serve as the base of
    // the block written back.
    const sSimSent read = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 45);
    std::vector<uint8_t> good = read.fData;
    good[0] = 37, good[1] = 0;              // as the host rebuilds the header
    good[5] = 1;
    good[9] = 34, good[10] = 0;
    // The back serial is at page offset 8 with its lowest byte first, so these bytes read as
    // 0x11223344.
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
        // Each case starts from a fresh copy of the good block and spoils one thing, so a refusal
        // can be put down to that alone.
        std::vector<uint8_t> data = good;
        data[c.fAt] = c.fValue;
        // Swapping the byte order changes two bytes: the table clears byte 0, and the 37 moves to
        // byte 1 here.
        if (std::string(c.fName) == "mode data length big-endian")
            data[1] = 37;
        // Byte 8 of the command gives the length of the block. The last case leaves the data as it
        // was, since it writes 37 over 37, and differs in announcing 44 bytes for the 45 sent.
        const sSimSent sent = SendOut(sim.Device(), {0x55, 0x01, 0x00, 0x01, 0, 0, 0, 0, c.fCdbLength, 0}, data);
        EXPECT_EQ(sent.Status(), 2);
        EXPECT_EQ(sent.SenseKey(), 5);
        EXPECT_EQ(sent.Asc(), 0x26);
    }
    // After five refusals the serial is still the one the back started with: a refused select must
    // leave nothing half written.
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
    // The address is split over the command: the low five bits of byte 1 (0x01) are bits 24 to 28,
    // bytes 3 to 5 (0x234567) the low 24 bits, and byte 9 (0x07) the top three, 7 << 29 =
    // 0xE0000000. Together they make 0xE1234567. Byte 2 is the selector, 0x0D = 13, and bytes 6 to
    // 8 are the length.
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
        // Copies the bytes, because the pointer is into memory that later commands use again.
        written.assign(bytes, bytes + n);
        return sSimReply::Good(n);
    });
    const sSimSent out = SendOut(sim.Device(), {0x2A, 0x00, 0x05, 0, 0, 0x10, 0, 0, 3, 0}, {7, 8, 9});
    EXPECT_EQ(out.Status(), 0);
    EXPECT_EQ(address, 0x10u);
    EXPECT_EQ(written, (std::vector<uint8_t>{7, 8, 9}));
}

// The data phase's memory is used again by later commands: a read whose handler writes less than
// its length still gets zeros there, after larger and smaller reads of other bytes, and a write
// hands its handler exactly what the host sent.
TEST(SimBackVendorData, EachDataPhaseStartsFromZerosOrTheHostsBytes)
{
    sOpened sim;
    // Selector 13 floods the shared memory with 0xEE. Selector 14 writes a single byte yet reports
    // the full length, so leftovers from an earlier read would show in its answer.
    sim.fSim.Back().RegisterReadSelector(13, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t n) {
        std::fill(bytes, bytes + n, uint8_t(0xEE));
        return sSimReply::Good(n);
    });
    sim.fSim.Back().RegisterReadSelector(14, [](CSimBack&, uint32_t, uint8_t* bytes, uint32_t n) {
        bytes[0] = 1;
        return sSimReply::Good(n);
    });
    std::vector<uint8_t> written;
    sim.fSim.Back().RegisterWriteSelector(5, [&](CSimBack&, uint32_t, const uint8_t* bytes, uint32_t n) {
        written.assign(bytes, bytes + n);
        return sSimReply::Good(n);
    });
    // The lengths shrink, grow and then repeat, so the memory is used again at a smaller, a larger
    // and an equal size.
    for (const uint32_t length : {0x10000u, 0x8000u, 0x20000u, 0x20000u}) {
        SCOPED_TRACE(length);
        // The low length byte can stay 0 in the commands because the lengths used are multiples of
        // 0x100.
        const uint8_t high = uint8_t(length >> 16), mid = uint8_t(length >> 8);
        EXPECT_EQ(SendIn(sim.Device(), {0x28, 0, 0x0D, 0, 0, 0, high, mid, 0, 0}, length).fData,
                  std::vector<uint8_t>(length, 0xEE));
        std::vector<uint8_t> expected(length, 0);
        expected[0] = 1;
        EXPECT_EQ(SendIn(sim.Device(), {0x28, 0, 0x0E, 0, 0, 0, high, mid, 0, 0}, length).fData, expected);
        // Dirties 0x40000 bytes, more than the write that follows will send, so stale 0xEE bytes
        // would be there to be picked up if the write passed on too much.
        SendIn(sim.Device(), {0x28, 0, 0x0D, 0, 0, 0, 0x04, 0, 0, 0}, 0x40000);
        const std::vector<uint8_t> sent(length / 2, 0x3C);
        EXPECT_EQ(SendOut(sim.Device(),
                          {0x2A, 0, 0x05, 0, 0, 0, uint8_t(sent.size() >> 16), uint8_t(sent.size() >> 8), 0, 0}, sent)
                      .Status(),
                  0);
        EXPECT_EQ(written, sent);
    }
}

// The pictures of a series share the generator's capture but for its id, which the back relabels
// rather than making it again: the relabelled capture is the one the generator makes for the id.
TEST(SimBackPictures, ARelabelledCaptureIsTheGeneratorsOwnForTheId)
{
    const struct {
        int32_t fSensorType;
        int32_t fEncoding;
        bool fBigEndian;
        const char* fCalibration;
    } cases[] = {
        {15, 1, false, "full"},
        {6, 1, true, "rows"},
        {8, 3, false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fSensorType << " " << c.fEncoding << " " << c.fBigEndian);
        sCaptureParameters parameters;
        parameters.fSensorType = c.fSensorType;
        parameters.fWidth = 96;
        parameters.fHeight = 64;
        parameters.fEncoding = c.fEncoding;
        parameters.fBigEndian = c.fBigEndian;
        parameters.fCalibration = c.fCalibration;
        parameters.fPreviewWidth = 24;
        parameters.fPreviewHeight = 16;
        parameters.fCaptureId = 1;
        sCaptureResult first, expected;
        ASSERT_EQ(MakeCapture(parameters, first), 0);
        // One short id and one of more than 32 bits, so an id cut to 32 bits on the way would be
        // noticed.
        for (const uint64_t id : {uint64_t(0x1234), uint64_t(0xABCDEF0123ull)}) {
            parameters.fCaptureId = id;
            ASSERT_EQ(MakeCapture(parameters, expected), 0);
            // Starts from the untouched first capture for each id, so one relabelling cannot hide
            // a mistake in another.
            sCaptureResult relabelled = first;
            ASSERT_TRUE(SimRelabelCapture(relabelled, id)) << id;
            // Compares whole files, so whatever in the bytes depends on the id has to be rewritten
            // by the relabelling too.
            EXPECT_EQ(relabelled.fBytes, expected.fBytes) << id;
            EXPECT_EQ(relabelled.fCaptureId, id);
            EXPECT_EQ(relabelled.fSamples, expected.fSamples);
            // Back to the first id: the same bytes again.
            ASSERT_TRUE(SimRelabelCapture(relabelled, 1));
            EXPECT_EQ(relabelled.fBytes, first.fBytes);
        }
        // Id 0 stands for the generator's own id from the serial and date: no relabelling.
        sCaptureResult untouched = first;
        EXPECT_FALSE(SimRelabelCapture(untouched, 0));
        EXPECT_EQ(untouched.fBytes, first.fBytes);
    }
}

TEST(SimBackDispatch, UnknownOpcodesSelectorsAndRegisteredBehaviour)
{
    sOpened sim;
    // An opcode without a handler gives additional code 0x20, invalid command. A known opcode with
    // an unknown selector gives 0x24, invalid field in the command.
    struct sCase {
        const char* fName;
        std::initializer_list<uint8_t> fCdb;
        uint8_t fAsc;
    } cases[] = {
        {"unknown opcode", {0xC5, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0x20},
        {"unknown read selector", {0x28, 0, 0x63, 0, 0, 0, 0, 0, 4, 0}, 0x24},
        {"unknown write selector", {0x2A, 0, 0x63, 0, 0, 0, 0, 0, 0, 0}, 0x24},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        const sSimSent sent = SendIn(sim.Device(), c.fCdb, 4);
        EXPECT_EQ(sent.Status(), 2);
        EXPECT_EQ(sent.SenseKey(), 5);
        EXPECT_EQ(sent.Asc(), c.fAsc);
        // A refused command transfers nothing, so the whole four-byte buffer is left over.
        EXPECT_EQ(sent.fOutcome.fResidual, 4u);
    }

    // A later driver's command and page join without touching the dispatch.
    sim.fSim.Back().RegisterCommand(0xC5, [](CSimBack&, const sSimRequest& request) {
        request.fData[0] = 0x5E;
        return sSimReply::Good(1);
    });
    const sSimSent added = SendIn(sim.Device(), {0xC5, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4);
    EXPECT_EQ(added.Status(), 0);
    EXPECT_EQ(added.fData[0], 0x5E);
    EXPECT_EQ(added.fOutcome.fResidual, 3u);

    class CFirmwareSizedPage : public CSimPage {
    public:
        uint8_t Code() const override { return 0x2E; }
        // The length is asked of the page with the back at hand, so it may follow the
        // configuration. The 28 expected below means that the default firmware revision is above
        // 132.
        uint32_t Length(const CSimBack& back) const override { return back.Config().fFirmwareRevision > 132 ? 28 : 20; }
        void Fill(const CSimBack&, uint8_t selector, uint8_t* bytes) const override { bytes[3] = selector; }
        bool Select(CSimBack&, const uint8_t* bytes, uint32_t) override { return bytes[3] == 9; }
    };
    // Ownership of the page passes to the back.
    sim.fSim.Back().RegisterPage(std::make_unique<CFirmwareSizedPage>());
    const sSimSent page = SendIn(sim.Device(), {0x5A, 0, 0x2E, 2, 0, 0, 0, 0, 64, 0}, 64);
    EXPECT_EQ(LE16(page.fData, 0), 28u);
    EXPECT_EQ(page.fData[8 + 3], 2);
    // The answer is the 8-byte header and the 28-byte page, 36 in all, out of the 64 offered.
    EXPECT_EQ(page.fOutcome.fResidual, 64u - 36);
}

TEST(SimBackStatus, BusyAfterTheCommandsThatChangeTheBack)
{
    sSimBackConfig config;
    config.fBusyAfterCommandMs = 2000;
    sOpened sim(config);
    CSimBack& back = sim.fSim.Back();
    back.RegisterWriteSelector(5, [](CSimBack&, uint32_t, const uint8_t*, uint32_t n) { return sSimReply::Good(n); });
    // Registered without a busy time of its own, so the general 2000 ms must not apply to it. It
    // gets one further down through SetBusyAfter.
    back.RegisterCommand(0xE1, [](CSimBack&, const sSimRequest&) { return sSimReply::Good(0); });
    const sSimSent identity = SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 45);
    std::vector<uint8_t> page = identity.fData;
    // Rebuilds the header in the form that mode select accepts. The contents stay as read, so the
    // select succeeds without changing the page.
    page[0] = 37, page[1] = 0, page[5] = 1, page[9] = 34, page[10] = 0;

    // The poll may be repeated freely, as it does not start a busy time itself.
    auto polledBusy = [&] { return SendIn(sim.Device(), {0xDF, 0, 0, 0, 2, 0}, 2).fData[0] == 8; };
    struct sCase {
        const char* fName;
        std::function<sSimSent()> fSend;
        bool fBusy;
    } cases[] = {
        {"mode select", [&] { return SendOut(sim.Device(), {0x55, 1, 0, 1, 0, 0, 0, 0, 45, 0}, page); }, true},
        {"vendor write", [&] { return SendOut(sim.Device(), {0x2A, 0, 5, 0, 0, 0, 0, 0, 2, 0}, {1, 2}); }, true},
        {"reset", [&] { return SendIn(sim.Device(), {0xD0, 0, 0, 6, 0, 0}, 0); }, true},
        {"tether", [&] { return SendIn(sim.Device(), {0xD1, 0, 0, 1, 1, 0}, 0); }, true},
        {"refused reset", [&] { return SendIn(sim.Device(), {0xD0, 0, 0, 3, 0, 0}, 0); }, false},
        {"inquiry", [&] { return SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96); }, false},
        {"mode sense", [&] { return SendIn(sim.Device(), {0x5A, 0, 0x20, 1, 0, 0, 0, 0, 0x2E, 0}, 45); }, false},
        {"not registered for a busy time", [&] { return SendIn(sim.Device(), {0xE1, 0, 0, 0, 0, 0}, 0); }, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // Ends a busy time left over from the case before, so each case begins with a back that is
        // ready.
        back.SetBusyFor(0);
        ASSERT_FALSE(polledBusy());
        c.fSend();
        EXPECT_EQ(polledBusy(), c.fBusy);
        // With 2000 ms set, the back is still busy at 1900 and free again at 2100. The cases
        // without a busy time must be ready at all three polls.
        CurrentClock().Sleep(1900);
        EXPECT_EQ(polledBusy(), c.fBusy);
        CurrentClock().Sleep(200);
        EXPECT_FALSE(polledBusy());
    }

    // Per command: a later command joins, another leaves.
    back.SetBusyAfter(0xE1, 300);
    back.SetBusyAfter(0xD1, 0);
    EXPECT_EQ(back.BusyAfter(0xE1), 300u);
    SendIn(sim.Device(), {0xD1, 0, 0, 0, 0, 0}, 0);
    EXPECT_FALSE(polledBusy());
    SendIn(sim.Device(), {0xE1, 0, 0, 0, 0, 0}, 0);
    EXPECT_TRUE(polledBusy());
    CurrentClock().Sleep(400);
    EXPECT_FALSE(polledBusy());

    // A busy time does not cut short a longer one already running.
    back.SetBusyFor(5000);
    SendIn(sim.Device(), {0xE1, 0, 0, 0, 0, 0}, 0);
    // The 300 ms started by 0xE1 would be over by now, so being busy here proves that the 5000 ms
    // still run.
    CurrentClock().Sleep(1000);
    EXPECT_TRUE(polledBusy());

    // Until further notice: an hour on the clock changes nothing; 0 ends it.
    back.SetBusyUntilFurtherNotice();
    CurrentClock().Sleep(3600000);
    EXPECT_TRUE(polledBusy());
    // Setting the time for a command does not start it: after SetBusyFor(0) the back is ready, and
    // it turns busy without end when 0xE1 is next sent.
    back.SetBusyAfter(0xE1, kSimForever);
    back.SetBusyFor(0);
    EXPECT_FALSE(polledBusy());
    SendIn(sim.Device(), {0xE1, 0, 0, 0, 0, 0}, 0);
    CurrentClock().Sleep(3600000);
    EXPECT_TRUE(polledBusy());
}

TEST(SimBackVendorCommands, TableBlocksByType)
{
    sOpened sim;
    // fLengthByte is the low byte of the block length divided by 256: 0x4000 gives 0x40, and
    // 0x10000 gives 0x100, of which 0x00 remains. Types 0 and 20 lie just outside the range that
    // is served.
    struct sCase {
        uint8_t fType;
        uint8_t fLengthByte;
        uint32_t fLength;   // 0: refused
    } cases[] = {
        {1, 0x40, 0x4000}, {2, 0x20, 0x2000}, {3, 0x20, 0x2000}, {4, 0x80, 0x8000},
        {5, 0x00, 0x10000}, {19, 0x00, 0x10000}, {0, 0x00, 0}, {20, 0x00, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(int(c.fType));
        EXPECT_EQ(SimTableBlockLength(c.fType), c.fLength);
        const sSimSent sent = SendIn(sim.Device(), {0xE7, 0, 1, c.fType, 0, 0, 0, 0, c.fLengthByte, 0}, 0x10000);
        // With byte 2 at 0 and no buffer the command moves no data, but the type is still checked:
        // a valid one succeeds and an unknown one is refused.
        const sSimSent bare = SendIn(sim.Device(), {0xE7, 0, 0, c.fType, 0, 0, 0, 0, 0, 0}, 0);
        if (c.fLength == 0) {
            EXPECT_EQ(sent.Status(), 2);
            EXPECT_EQ(sent.Asc(), 0x24);
            EXPECT_EQ(bare.Status(), 2);
            continue;
        }
        ASSERT_EQ(sent.Status(), 0);
        EXPECT_EQ(sent.fOutcome.fResidual, 0x10000 - c.fLength);
        for (uint32_t i = 0; i < c.fLength; ++i)
            ASSERT_EQ(sent.fData[i], SimTableBlockByte(c.fType, i)) << i;
        EXPECT_EQ(bare.Status(), 0);
    }
    // Contents tell types, neighbouring bytes and rows apart.
    EXPECT_NE(SimTableBlockByte(5, 0), SimTableBlockByte(6, 0));
    EXPECT_NE(SimTableBlockByte(5, 0), SimTableBlockByte(5, 1));
    // A distance of 256 would come out equal if the contents depended on the low byte of the
    // offset alone.
    EXPECT_NE(SimTableBlockByte(5, 0), SimTableBlockByte(5, 256));
    // A buffer shorter than the block takes what fits.
    const sSimSent small = SendIn(sim.Device(), {0xE7, 0, 1, 1, 0, 0, 0, 0, 0x40, 0}, 100);
    // The buffer of 100 bytes is filled completely, so nothing is left over although the block has
    // 0x4000.
    EXPECT_EQ(small.fOutcome.fResidual, 0u);
    EXPECT_EQ(small.fData[99], SimTableBlockByte(1, 99));
}

TEST(SimBackVendorCommands, VendorWordBodyControlAndTether)
{
    sSimBackConfig config;
    config.fVendorWord[0] = 0x12, config.fVendorWord[1] = 0x34, config.fVendorWord[2] = 0x56, config.fVendorWord[3] = 0x78;
    sOpened sim(config);
    CSimBack& back = sim.fSim.Back();
    sSimSent word = SendIn(sim.Device(), {0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 4);
    EXPECT_EQ(word.fData, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
    // The word can be replaced while the back is attached, and the next read already returns the
    // new one.
    back.SetVendorWord({9, 8, 7, 6});
    word = SendIn(sim.Device(), {0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0}, 8);
    EXPECT_EQ(word.fOutcome.fResidual, 4u);
    EXPECT_EQ(std::vector<uint8_t>(word.fData.begin(), word.fData.begin() + 4), (std::vector<uint8_t>{9, 8, 7, 6}));

    // Byte 8 of the command says how many bytes come back. They echo the command, first its byte 2
    // (0x31) and then its byte 5 (0x44), and the byte after the last one keeps the 0xA5 fill.
    for (uint8_t n : {0, 1, 2}) {
        SCOPED_TRACE(int(n));
        const sSimSent body = SendIn(sim.Device(), {0xEE, 0, 0x31, 0, 3, 0x44, 0, 0, n, 0}, 4);
        EXPECT_EQ(body.Status(), 0);
        EXPECT_EQ(body.fOutcome.fResidual, 4u - n);
        if (n >= 1)
            EXPECT_EQ(body.fData[0], 0x31);
        if (n >= 2)
            EXPECT_EQ(body.fData[1], 0x44);
        EXPECT_EQ(body.fData[n], 0xA5);
    }

    EXPECT_FALSE(back.Tether().fReceived);
    EXPECT_EQ(SendIn(sim.Device(), {0xD1, 0, 0, 1, 1, 0}, 0).Status(), 0);
    // This is a copy of the state at this moment, so it has to be fetched again after the next
    // command. Byte 3 of the command is the code and byte 4 the flag, and the latest command
    // replaces both.
    sSimTether tether = back.Tether();
    EXPECT_TRUE(tether.fReceived);
    EXPECT_EQ(tether.fCode, 1);
    EXPECT_EQ(tether.fFlag, 1);
    SendIn(sim.Device(), {0xD1, 0, 0, 0, 0, 0}, 0);
    tether = back.Tether();
    EXPECT_EQ(tether.fCode, 0);
    EXPECT_EQ(tether.fFlag, 0);
}

TEST(SimBackInquiry, VariantsReachTheIdentificationAsConfigured)
{
    // fBytes holds pairs of offset and value laid over the finished answer. Offset 28 is 16 + 12,
    // the first byte after the twelve letters of the product, and offset 7 is just before the
    // vendor field. A rejected answer has mode and type 0.
    struct sCase {
        const char* fName;
        const char* fVendor;
        std::string fProduct;
        uint32_t fFirmware;
        std::vector<std::pair<uint8_t, uint8_t>> fBytes;
        bool fAccepted;
        int32_t fMode;
        int32_t fType;
    } cases[] = {
        {"lower-case vendor", "quellmar", "Quellmar", 120, {}, true, 1, 4},
        {"product and a letter", "", "QuellmarZ", 120, {}, false, 0, 0},
        {"firmware 0", "", "Ostra Camera", 0, {}, true, 2, 3},
        {"firmware 99", "", "Ostra Camera", 99, {}, true, 2, 3},
        {"firmware 100", "", "Ostra Camera", 100, {}, true, 1, 3},
        {"high byte in the product", "", std::string("Ostra Camera\x80", 13), 120, {}, true, 1, 3},
        {"high byte placed", "", "Ostra Camera", 120, {{28, 0xC1}}, true, 1, 3},
        {"a percent byte", "", "Quellmar", 120, {{7, '%'}}, true, 1, 4},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sSimBackConfig config;
        config.fVendor = c.fVendor;
        config.fProduct = c.fProduct;
        config.fFirmwareNumber = c.fFirmware;
        config.fInquiryBytes = c.fBytes;
        sOpened sim(config);
        const sSimSent sent = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
        // Hands the simulated answer to the host's own check, so the back and the identification
        // code are tested against each other.
        const sDeviceResponse response = CheckDeviceResponse(sent.fData.data(), 96);
        EXPECT_EQ(response.fAccepted, c.fAccepted) << response.fLogText;
        EXPECT_EQ(response.fMode, c.fMode);
        EXPECT_EQ(response.fDeviceType, c.fType);
        for (const auto& [offset, value] : c.fBytes)
            EXPECT_EQ(sent.fData[offset], value);
        // The log shows a percent sign as a backslash and its hexadecimal code, 0x25.
        if (!c.fBytes.empty() && c.fBytes[0].second == '%')
            EXPECT_NE(response.fLogText.find("\\25"), std::string::npos) << response.fLogText;
    }

    // The identity may change while attached; a firmware text stands in for the number.
    sSimBackConfig config;
    config.fFirmwareText = "V12.3";
    sOpened sim(config);
    // The text runs past the four-byte firmware field and ends in a zero byte. The explicit length
    // of 6 keeps that zero in the expected string, which would otherwise stop at it.
    EXPECT_EQ(Text(SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96).fData, 32, 6), std::string("V12.3\0", 6));
    sim.fSim.Back().SetProduct("Quellmar");
    sim.fSim.Back().SetVendor("LEICA");
    sim.fSim.Back().SetFirmwareNumber(77);
    const sSimSent changed = SendIn(sim.Device(), {0x12, 0, 0, 0, 96, 0}, 96);
    EXPECT_EQ(Text(changed.fData, 8, 24), "LEICA   Quellmar        ");
    // The text still takes precedence after the number is set to 77: the host reads 12 out of
    // "V12.3".
    EXPECT_EQ(FirmwareNumberOf(changed.fData.data(), 96), 12u);
}

TEST(SimBackOpen, HeldElsewhereForATimeOnTheClock)
{
    // Uses the bare fixture because sOpened expects its first Open to succeed, and here it has to
    // fail.
    CSimFixture sim;
    CSimPassThrough& device = sim.PassThrough();
    device.SetHeldElsewhereFor(3000);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    // At 2900 ms the device is still held, and 200 ms later the 3000 are over and Open succeeds.
    CurrentClock().Sleep(2900);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    CurrentClock().Sleep(200);
    EXPECT_EQ(device.Open(), 0);
    // Closed again so that the next Open is a new attempt that the hold can refuse.
    EXPECT_EQ(device.Close(), 0);

    device.SetHeldElsewhereFor(kSimForever);
    CurrentClock().Sleep(3600000);
    EXPECT_EQ(device.Open(), kScsiHeldElsewhere);
    device.SetHeldElsewhereFor(0);
    EXPECT_EQ(device.Open(), 0);
}
