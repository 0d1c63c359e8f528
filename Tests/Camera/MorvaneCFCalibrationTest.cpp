// The back calibration object built from generated calibration blocks: validity and version
// gates, every section layout loaded exactly, the correction bits, the row diffusion
// parameters, the colour-shading tiles and their row gain arrays, and damaged blocks.
#include "UMorvaneCFCalibration.h"

#include "AllocatedBytes.h"
#include "MutationBudget.h"
#include "InstalledDebugManager.h"
#include "UCalibrationBlockWriter.h"
#include "UCameraData.h"
#include "UCameraPreferences.h"
#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "ULensCodes.h"
#include "ULensDiffusion.h"
#include "URawCorrection.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {
// The stream and the bytes die on return while the calibration lives on, so the tables the tests
// read must not depend on either. Bits in `requested` name corrections to leave out, so 0 keeps
// them all; `available` caps the block's length, and UINT32_MAX sets no cap.
std::unique_ptr<CMorvaneCFCalibration> Load(std::vector<uint8_t> bytes, uint64_t requested = 0,
                                            uint32_t available = UINT32_MAX)
{
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return std::make_unique<CMorvaneCFCalibration>(&stream, available, requested, 0);
}

// Stores the low byte first whatever the host's byte order, as Get32 reads it. Neither checks
// bounds: at + 3 must lie inside the vector.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    // Each byte is widened before its shift; as a plain int, a byte above 127 shifted by 24 would
    // reach the sign bit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Gives the frame the image's own size and adds no lists or tables, so a test's block holds just
// the sections that the test puts in.
sCalibrationBlock Plain(uint16_t version, uint16_t width = 8, uint16_t height = 6)
{
    sCalibrationBlock b;
    b.fVersion = version;
    b.fWidth = width;
    b.fHeight = height;
    b.fFrameRight = width;
    b.fFrameBottom = height;
    return b;
}

// Dark rows, column offsets and both per-pixel images of random content, with steps large
// enough for the code stream's escapes and values near both ends of 16 bits.
void FillImages(sCalibrationBlock& b, uint32_t seed, uint16_t darkRows = 2)
{
    std::mt19937 random(seed);
    const size_t pixels = size_t(b.fWidth) * b.fHeight;
    b.fDarkRows.resize(size_t(b.fWidth) * darkRows);
    for (uint16_t& v : b.fDarkRows)
        v = uint16_t(random());
    b.fColumnOffsets.resize(b.fWidth);
    // The cast to a signed type comes before the subtraction, since the unsigned remainder would
    // wrap below 2048. The range is -2048 to 2047.
    for (int16_t& v : b.fColumnOffsets)
        v = int16_t(int32_t(random() % 4096) - 2048);
    b.fPixelDark.resize(pixels);
    b.fPixelGain.resize(pixels);
    // The 16-bit values and the 8-bit codes are both filled, so a test can pick the stored layout
    // afterwards without filling the block again.
    b.fDarkCodes.resize(pixels);
    b.fGainCodes.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        b.fPixelDark[i] = int16_t(int32_t(random() % 4096) - 2048);
        // Each third pixel holds an end of the range, 0 at even and 65535 at odd indices: 0,
        // 65535, 0 for pixels 0, 3, 6. The others are random.
        b.fPixelGain[i] = (i % 3) ? uint16_t(random()) : uint16_t(i % 2 ? 65535 : 0);
        b.fDarkCodes[i] = int8_t(random());
        b.fGainCodes[i] = int8_t(random());
    }
    // A list before the images, as a back writes it.
    b.fDefectColumns = {{3, 7, 0, 0}};
}

class CScopedDebugKey {
public:
    // Constructor and destructor both use gDebugManager, so an installed manager must be declared
    // before this object and outlive it.
    explicit CScopedDebugKey(const char* name) : fName(name) { gDebugManager->SetKey(fName, false, 1); }
    ~CScopedDebugKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};
}   // namespace

// A block that fails a gate still gives a usable object: no header, no correction bits and gains
// of 1.0. The blocks after the loop differ from the refused ones in the gated fields, so the gates
// alone explain the neutral answers.
TEST(MorvaneCFCalibration, ValidityOfTheHeader)
{
    sCalibrationBlock b = Plain(20);
    b.fCcdType = 7;
    b.fGainFactor = 6144;                               // 1.5 with 12 fraction bits
    // The channel gains have 12 fraction bits as well: 8192 / 4096 = 2.0 and 2048 / 4096 = 0.5.
    b.fChannelGain[0] = 8192;
    b.fChannelGain[1] = 4096;
    b.fChannelGain[2] = 2048;
    FillImages(b, 1);
    for (const char* broken : {"version 5", "magic"}) {
        SCOPED_TRACE(broken);
        sCalibrationBlock bad = b;
        // The label's first letter picks the damage, so each round breaks one gate and leaves the
        // other intact.
        if (broken[0] == 'v')
            bad.fVersion = 5;
        else
            bad.fMagic[3] = 'X';
        auto calibration = Load(WriteCalibrationBlock(bad));
        EXPECT_EQ(calibration->GetHeader(), nullptr);
        EXPECT_EQ(calibration->GetHeaderWords(), nullptr);
        EXPECT_FALSE(calibration->SetCorrectionBits(0));
        EXPECT_EQ(calibration->GetCorrectionBits(), 0u);
        EXPECT_EQ(calibration->GetGainFactor(), 1.0);
        // Starting from 0 shows that the call itself writes the neutral 1.0 and does not just
        // leave the array alone.
        double gains[3] = {0, 0, 0};
        calibration->GetChannelGains(gains);
        EXPECT_EQ(gains[0], 1.0);
        EXPECT_EQ(gains[1], 1.0);
        EXPECT_EQ(gains[2], 1.0);
        EXPECT_EQ(calibration->GetDarkImageRow(0), nullptr);
    }
    // Version 6 passes where 5 was refused, which pins the lower limit from both sides.
    b.fVersion = 6;
    auto six = Load(WriteCalibrationBlock(b));
    ASSERT_NE(six->GetHeader(), nullptr);
    EXPECT_EQ(six->GetHeaderWords()[33], 7);            // the CCD type
    b.fVersion = 20;
    auto twenty = Load(WriteCalibrationBlock(b));
    EXPECT_EQ(twenty->GetGainFactor(), 1.5);
    double gains[3];
    twenty->GetChannelGains(gains);
    EXPECT_EQ(gains[0], 2.0);
    EXPECT_EQ(gains[2], 0.5);
    // CCD type 9 gives its channel gains only with flag 0x10.
    b.fCcdType = 9;
    twenty = Load(WriteCalibrationBlock(b));
    twenty->GetChannelGains(gains);
    // The block still holds 8192 for this channel, so 1.0 means that the stored gain was ignored
    // and not that it was absent.
    EXPECT_EQ(gains[0], 1.0);
    b.fFlags = 0x10;
    twenty = Load(WriteCalibrationBlock(b));
    twenty->GetChannelGains(gains);
    EXPECT_EQ(gains[0], 2.0);
}

TEST(MorvaneCFCalibration, ReadCalibrationHeaderGivesSerialAndColumns)
{
    sCalibrationBlock b = Plain(20);
    b.fDefectColumns = {{5, 9, 7, 40}, {11, 4, 0, 3}};
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    // The serial stands in bytes 12 to 15, low byte first. Patching the finished block ties the
    // accessor to that place.
    Put32(bytes, 12, 0x12345678);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    sCalibrationHeader header;
    std::vector<sDefectColumnRecord> columns;
    ASSERT_TRUE(ReadCalibrationHeader(stream, header, &columns));
    EXPECT_EQ(header.BackSerial(), 0x12345678);
    // The header reader puts the stream back where it began, so a caller can go on to load the
    // whole block from the same stream.
    EXPECT_EQ(stream.GetPosition(), 0u);
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[1].fColumn, 11);
    EXPECT_EQ(columns[1].fKind, 4);
    EXPECT_EQ(columns[0].fValue, 40);

    // Works on its own copy of the bytes and leaves out the column list, which is optional.
    const auto reads = [](std::vector<uint8_t> block) {
        CStreamDirectMemory s(block.data(), uint32_t(block.size()));
        sCalibrationHeader h;
        return ReadCalibrationHeader(s, h);
    };
    // 400 bytes are fewer than the 428 of the header, so this copy cannot give a complete one.
    std::vector<uint8_t> magic = bytes, five = bytes, shortBlock(bytes.begin(), bytes.begin() + 400);
    magic[0] = 'g';
    // Byte 32 is the low byte of the version: 20 becomes 5 and nothing else changes.
    five[32] = 5;
    EXPECT_FALSE(reads(magic));
    EXPECT_FALSE(reads(five));
    EXPECT_FALSE(reads(shortBlock));
    EXPECT_TRUE(reads(bytes));
}

// Whether the header's tail counts depends on the version and the date together. Version 13 loses
// it from byte 144 on 7 November 2007 and keeps it a day later, while version 12 loses it from
// byte 132 even on the later day.
TEST(MorvaneCFCalibration, VersionGatesZeroTheHeaderTail)
{
    const struct {
        uint16_t fVersion;
        uint8_t fDay;
        uint32_t fZeroFrom;                             // 428: nothing zeroed
    } cases[] = {{13, 7, 144}, {13, 8, 428}, {12, 8, 132}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.fVersion << " day " << int(c.fDay));
        sCalibrationBlock b = Plain(c.fVersion);
        b.fCcdType = 4;
        b.fYear = 2007;
        b.fMonth = 11;
        b.fDay = c.fDay;
        b.fFlags = 0x21;
        b.fReadouts = 2;
        b.fPoints = {{0, 0}, {65535, 65535}};            // a linearisation offset at 136
        b.fDisplacement[0] = 77;
        auto calibration = Load(WriteCalibrationBlock(b));
        const sCalibrationHeader* header = calibration->GetHeader();
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->Width(), 8);
        // The offset at byte 136 lies below 144 and survives the first case, but lies above 132
        // and is zeroed in the last.
        EXPECT_EQ(header->LinearisationOffset() != 0, c.fZeroFrom > 136);
        bool tailZero = true, tailSet = false;
        // With 428 there is no tail to look at and tailZero stays true unproved; the checks on set
        // fields below cover that case.
        for (uint32_t at = c.fZeroFrom; at < sCalibrationHeader::kBytes; ++at)
            tailZero = tailZero && header->U8(at) == 0;
        EXPECT_TRUE(tailZero);
        if (c.fZeroFrom == 428) {
            EXPECT_EQ(header->Flags(), 0x21);
            EXPECT_EQ(header->Readouts(), 2);
            tailSet = header->Displacement(0) == 77;
            EXPECT_TRUE(tailSet);
        }
    }
}

TEST(MorvaneCFCalibration, AvailableBytesShortenTheBlock)
{
    sCalibrationBlock b = Plain(20);
    b.fDefectColumns = {{5, 9, 7, 40}};
    b.fTileWidth = b.fTileHeight = 4;
    b.fTilesAcross = b.fTilesDown = 3;
    // Nine tiles with four levels each.
    b.fTiles.assign(36, 100);
    const std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    // Byte 144 holds the tile section's offset. Cutting the block there drops the tiles and keeps
    // the defect columns, which stand earlier.
    const uint32_t tiles = Get32(bytes, 144);
    auto whole = Load(bytes);
    EXPECT_NE(whole->GetTileGains(), nullptr);
    auto cut = Load(bytes, 0, tiles);
    // The loaded header carries the shortened length and not the one stored in the block, so code
    // that checks sections against it respects the cut.
    EXPECT_EQ(cut->GetHeader()->Length(), tiles);
    EXPECT_EQ(cut->GetTileGains(), nullptr);
    EXPECT_EQ(cut->GetDefectColumnCount(), 1);
    // A stream shorter than its block's length counts as the limit too.
    auto shortStream = Load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + tiles));
    EXPECT_EQ(shortStream->GetHeader()->Length(), tiles);
}

// A stream whose reads stop at `delivered` bytes and leave the rest of the destination as it
// was (its size still claims the whole block).
class CShortReadStream : public CStreamDirectMemory {
public:
    CShortReadStream(std::vector<uint8_t>& bytes, uint32_t delivered)
        : CStreamDirectMemory(bytes.data(), uint32_t(bytes.size())), fDelivered(delivered)
    {
    }
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        // Taken before the base class reads, because that read may move the position and the step
        // below has to start from here.
        const uint32_t at = GetPosition();
        // With 100 bytes delivered, a read of 20 at position 90 gives 10. The test for a position
        // at or past the limit comes first, as the unsigned difference would wrap there.
        const int32_t n = at >= fDelivered ? 0 : int32_t(std::min<uint32_t>(uint32_t(count), fDelivered - at));
        if (n > 0)
            CStreamDirectMemory::ReadBytes(destination, n);
        // Moves on by the full count although fewer bytes came, so the position looks like that
        // after a complete read and only the return value tells of the shortage.
        SetPosition(at + uint32_t(std::max(count, 0)));
        return n;
    }

private:
    uint32_t fDelivered;
};

// The expected result comes from a second block with real zeros in place of the undelivered bytes,
// so the comparison covers the correction bits and the image rows alike.
TEST(MorvaneCFCalibration, AShortBlockReadLeavesZerosPastItsData)
{
    sCalibrationBlock b = Plain(20, 10, 7);
    FillImages(b, 11);
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    // Byte 92 holds the offset of the images; the other tests that cut or patch a block at its
    // images take it from there too.
    const uint32_t images = Get32(bytes, 92);
    ASSERT_LT(images, bytes.size());
    CShortReadStream stream(bytes, images);
    stream.SetByteOrder(false);
    CMorvaneCFCalibration c(&stream, UINT32_MAX, 0, 0);
    // The same block with zeros from the images on.
    std::vector<uint8_t> zeroed = bytes;
    std::fill(zeroed.begin() + images, zeroed.end(), uint8_t(0));
    auto expected = Load(zeroed);
    ASSERT_NE(c.GetHeader(), nullptr);
    // The stream claims its full size, so the length stays whole; a short delivery is not treated
    // like a lower limit on the available bytes.
    EXPECT_EQ(c.GetHeader()->Length(), bytes.size());
    EXPECT_EQ(c.GetColumnOffsets(), b.fColumnOffsets);
    EXPECT_EQ(c.GetCorrectionBits(), expected->GetCorrectionBits());
    for (int32_t y = 0; y < 7; ++y) {
        const int16_t* dark = c.GetDarkImageRow(y);
        const int16_t* gain = c.GetGainImageRow(y);
        ASSERT_TRUE(dark && gain && expected->GetDarkImageRow(y) && expected->GetGainImageRow(y));
        EXPECT_TRUE(std::equal(dark, dark + 10, expected->GetDarkImageRow(y))) << "row " << y;
        EXPECT_TRUE(std::equal(gain, gain + 10, expected->GetGainImageRow(y))) << "row " << y;
    }
}

// A block in a plain memory stream is read where it stands, one in any other stream is copied
// first: both give the same tables, whole or cut anywhere in the images (a row cut in two takes
// the sample-by-sample road), and leave the stream at the same place.
TEST(MorvaneCFCalibration, ABlockReadInPlaceLoadsWhatItsCopyLoads)
{
    // Width 11 adds an odd last column. The cuts after 41 and 3 bytes end inside a 16-bit sample,
    // after 20 and 1 whole ones.
    const struct {
        uint16_t fWidth;
        uint32_t fCutInImages;      // bytes of the images kept; 0 the whole block
    } cases[] = {{10, 0}, {11, 0}, {10, 100}, {11, 41}, {10, 3}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << "width " << t.fWidth << ", cut " << t.fCutInImages);
        sCalibrationBlock b = Plain(20, t.fWidth, 7);
        FillImages(b, 5);
        std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
        const uint32_t images = Get32(bytes, 92);
        ASSERT_LT(images + t.fCutInImages, bytes.size());
        // A cut of 0 stands for no limit; otherwise the limit counts from the block's start, so
        // the images' offset is added.
        const uint32_t available = t.fCutInImages ? images + t.fCutInImages : UINT32_MAX;
        CStreamDirectMemory plain(bytes.data(), uint32_t(bytes.size()));
        // Delivers every byte, so it differs from the plain stream in its type alone, and that
        // type is what sends the loader down the copying road.
        CShortReadStream copying(bytes, uint32_t(bytes.size()));
        std::unique_ptr<CMorvaneCFCalibration> loaded[2];
        uint32_t position[2] = {};
        CStreamDirectMemory* streams[2] = {&plain, &copying};
        for (int32_t i = 0; i < 2; ++i) {
            streams[i]->SetByteOrder(false);
            loaded[i] = std::make_unique<CMorvaneCFCalibration>(streams[i], available, 0, 0);
            position[i] = streams[i]->GetPosition();
            ASSERT_NE(loaded[i]->GetHeader(), nullptr);
        }
        const CMorvaneCFCalibration &inPlace = *loaded[0], &copied = *loaded[1];
        EXPECT_EQ(position[0], position[1]);
        EXPECT_EQ(inPlace.GetHeader()->Length(), copied.GetHeader()->Length());
        EXPECT_EQ(inPlace.GetCorrectionBits(), copied.GetCorrectionBits());
        EXPECT_EQ(inPlace.GetColumnOffsets(), b.fColumnOffsets);
        EXPECT_EQ(copied.GetColumnOffsets(), b.fColumnOffsets);
        ASSERT_EQ(inPlace.GetDarkRowCount(), copied.GetDarkRowCount());
        for (int32_t y = 0; y < 7; ++y) {
            const int16_t *dark = inPlace.GetDarkImageRow(y), *gain = inPlace.GetGainImageRow(y);
            // Both loads must agree on which rows exist before the contents are compared; a cut
            // may leave rows null in both.
            ASSERT_EQ(dark != nullptr, copied.GetDarkImageRow(y) != nullptr);
            ASSERT_EQ(gain != nullptr, copied.GetGainImageRow(y) != nullptr);
            if (dark)
                EXPECT_TRUE(std::equal(dark, dark + t.fWidth, copied.GetDarkImageRow(y))) << "row " << y;
            if (gain)
                EXPECT_TRUE(std::equal(gain, gain + t.fWidth, copied.GetGainImageRow(y))) << "row " << y;
        }
        // The whole block's images are the written ones (the odd last column has none).
        if (t.fCutInImages == 0) {
            // Clearing the lowest bit turns 11 into 10. The start of a row still counts the full
            // width, since the written images hold the odd column as well.
            const size_t even = size_t(t.fWidth) & ~size_t(1);
            for (int32_t y = 0; y < 7; ++y) {
                const size_t row = size_t(y) * t.fWidth;
                ASSERT_TRUE(inPlace.GetDarkImageRow(y) && inPlace.GetGainImageRow(y));
                EXPECT_TRUE(std::equal(inPlace.GetDarkImageRow(y), inPlace.GetDarkImageRow(y) + even,
                                       b.fPixelDark.begin() + long(row)));
                // Gains are written unsigned and handed out signed; comparing them through the
                // same cast checks the bits, so 65535 matches -1.
                EXPECT_TRUE(std::equal(inPlace.GetGainImageRow(y), inPlace.GetGainImageRow(y) + even,
                                       reinterpret_cast<const int16_t*>(b.fPixelGain.data() + row)));
            }
        }
    }
}

// The bytes of a capture still being read: every wait is answered at once, true up to `fEnd`
// (where the read ends). Each wait notes how much more the allocator holds than at the start.
class CDeliveringArrival final : public CSourceArrival {
public:
    // The baseline is taken here, so the object has to be made after the test's own large buffers;
    // otherwise these would count as memory of the load.
    explicit CDeliveringArrival(uint64_t end) : fEnd(end), fBaseline(AllocatedBytes()) {}
    bool WaitFor(uint64_t end) override
    {
        fLargestWait = std::max(fLargestWait, end);
        const size_t now = AllocatedBytes();
        // Memory in use can fall below the baseline, and the unsigned difference would then wrap
        // to a huge value; such a moment counts as 0.
        fMostAllocated = std::max(fMostAllocated, now > fBaseline ? now - fBaseline : 0);
        return end <= fEnd;
    }
    CJpegInputGate* GateFrom(uint32_t) override { return nullptr; }

    const uint64_t fEnd;
    const size_t fBaseline;
    uint64_t fLargestWait = 0;
    size_t fMostAllocated = 0;
};

// A block in a capture still being read is waited for whole and then read where it stands, not
// copied; a read that ends short of it reads as zeros past its header (the bytes that never came
// are never looked at).
TEST(MorvaneCFCalibration, AnArrivingBlockIsReadWhereItStandsOnceItsBytesAreIn)
{
    // Two 16-bit images of 120000 pixels take 480000 bytes, so a held copy of the block would
    // stand out clearly from the load's small allocations.
    sCalibrationBlock b = Plain(20, 400, 300);
    FillImages(b, 9);
    const std::vector<uint8_t> block = WriteCalibrationBlock(b);
    const uint32_t images = Get32(block, 92);
    ASSERT_GT(block.size(), 400000u);
    // A start other than 0 shows that the offsets inside the block count from the block and not
    // from the capture.
    const uint32_t at = 4096;    // where the block stands in the capture
    const struct {
        const char* fWhat;
        uint64_t fEnd;          // where the capture's read ends
        bool fWhole;
    } cases[] = {{"every byte in", UINT64_MAX, true}, {"the read ended inside the images", at + images + 1001, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.fWhat);
        // Bytes the read never brings in hold 0xEE, which no table may show.
        std::vector<uint8_t> capture(at + block.size() + 64, 0xEE);
        // For the unlimited read the difference stays huge and the minimum gives the whole block;
        // for the other it gives the bytes up to 1001 past the images' offset.
        const size_t in = size_t(std::min<uint64_t>(t.fEnd - at, block.size()));
        std::copy(block.begin(), block.begin() + long(in), capture.begin() + at);
        std::vector<uint8_t> expected = block;
        // The expectation zeroes everything past the header, including sections that did arrive:
        // an incomplete block is not used in part. This differs from a short read of an ordinary
        // stream, where the delivered bytes count.
        if (!t.fWhole)
            std::fill(expected.begin() + sCalibrationHeader::kBytes, expected.end(), uint8_t(0));
        const auto reference = Load(expected);
        // Made after the reference and the capture buffer, so neither adds to the memory it
        // measures.
        CDeliveringArrival arrival(t.fEnd);
        CArrivingStream stream(capture.data(), uint32_t(capture.size()), &arrival);
        stream.SetByteOrder(false);
        stream.SetPosition(at);
        const CMorvaneCFCalibration c(&stream, uint32_t(block.size()), 0, 0);
        ASSERT_NE(c.GetHeader(), nullptr);
        // The furthest wait ends exactly at the block's end, counted from the start of the
        // capture; the load asks for nothing in the 64 bytes behind it.
        EXPECT_EQ(arrival.fLargestWait, at + block.size());
        EXPECT_EQ(c.GetCorrectionBits(), reference->GetCorrectionBits());
        EXPECT_EQ(c.GetColumnOffsets(), reference->GetColumnOffsets());
        ASSERT_EQ(c.GetDarkRowCount(), reference->GetDarkRowCount());
        for (int32_t y = 0; y < 300; ++y) {
            const int16_t *dark = c.GetDarkImageRow(y), *gain = c.GetGainImageRow(y);
            ASSERT_EQ(dark != nullptr, reference->GetDarkImageRow(y) != nullptr) << "row " << y;
            ASSERT_EQ(gain != nullptr, reference->GetGainImageRow(y) != nullptr) << "row " << y;
            if (dark)
                ASSERT_TRUE(std::equal(dark, dark + 400, reference->GetDarkImageRow(y))) << "row " << y;
            if (gain)
                ASSERT_TRUE(std::equal(gain, gain + 400, reference->GetGainImageRow(y))) << "row " << y;
        }
        // Read in place, no copy of the block was held while its bytes were waited for.
        if (t.fWhole)
            EXPECT_LT(arrival.fMostAllocated, block.size() / 2);
    }
}

TEST(MorvaneCFCalibration, ImagesLoadExactlyInEveryLayout)
{
    const struct {
        const char* fName;
        bool fCoded;
        bool fEightBit;
    } layouts[] = {{"16-bit", false, false}, {"code stream", true, false}, {"8-bit codes", false, true}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.fName);
        sCalibrationBlock b = Plain(20, 10, 7);
        FillImages(b, 7);
        b.fImageCoding = layout.fCoded;
        if (layout.fEightBit) {
            // These two fields give the block the 8-bit layout, which the loaded object serves
            // through the code rows and not the image rows.
            b.fGainCodeBase = 30000;
            b.fGainCodeStep = 8;
        }
        std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
        if (layout.fCoded)
            Put32(bytes, 112, 0);   // claims more samples than the tables hold: decoding stops at them
        auto c = Load(bytes);
        ASSERT_NE(c->GetHeader(), nullptr);
        EXPECT_EQ(c->GetCorrectionBits() & 0xF0, 0xF0u);
        ASSERT_EQ(c->GetDarkRowCount(), 2);
        // The dark rows are handed out as signed samples but hold all 16 bits, so they are
        // compared as unsigned.
        EXPECT_TRUE(std::equal(b.fDarkRows.begin(), b.fDarkRows.end(), reinterpret_cast<const uint16_t*>(c->GetDarkRows())));
        EXPECT_EQ(c->GetColumnOffsets(), b.fColumnOffsets);
        for (int32_t y = 0; y < 7; ++y) {
            const size_t row = size_t(y) * 10;
            if (layout.fEightBit) {
                ASSERT_EQ(c->GetDarkImageRow(y), nullptr);
                const int8_t* dark = c->GetDarkCodeRow(y);
                const int8_t* gain = c->GetGainCodeRow(y);
                ASSERT_TRUE(dark && gain);
                // A loaded code row takes its codes from both ends in turn. For width 10 the
                // stored indices run 0, 9, 1, 8, 2, 7, 3, 6, 4, 5, so code 9 of the block lands at
                // position 1.
                for (int32_t k = 0; k < 5; ++k) {
                    EXPECT_EQ(dark[2 * k], b.fDarkCodes[row + size_t(k)]);
                    EXPECT_EQ(dark[2 * k + 1], b.fDarkCodes[row + 9 - size_t(k)]);
                    EXPECT_EQ(gain[2 * k], b.fGainCodes[row + size_t(k)]);
                    EXPECT_EQ(gain[2 * k + 1], b.fGainCodes[row + 9 - size_t(k)]);
                }
            } else {
                const int16_t* dark = c->GetDarkImageRow(y);
                const int16_t* gain = c->GetGainImageRow(y);
                ASSERT_TRUE(dark && gain);
                EXPECT_TRUE(std::equal(dark, dark + 10, b.fPixelDark.begin() + long(row)));
                EXPECT_TRUE(std::equal(gain, gain + 10, reinterpret_cast<const int16_t*>(b.fPixelGain.data() + row)));
            }
        }
        // Cut at the images' offset, as the camera reads a back's block when it corrects the
        // shots itself: every list before the images stays.
        auto cut = Load(bytes, 0, Get32(bytes, 92));
        // The cut takes the images away but not the header's validity; only the two image
        // corrections have to go with their tables.
        ASSERT_NE(cut->GetHeader(), nullptr);
        EXPECT_EQ(cut->GetDefectColumnCount(), 1);
        EXPECT_EQ(cut->GetColumnOffsets(), b.fColumnOffsets);
        EXPECT_EQ(cut->GetCorrectionBits() & (kCorrectDarkImage | kCorrectGainImage), 0u);
    }
}

TEST(MorvaneCFCalibration, CodeStreamStopsAtItsSectionEnd)
{
    CInstalledDebugManager<> debug;
    sCalibrationBlock b = Plain(20, 10, 7);
    FillImages(b, 9);
    b.fImageCoding = true;
    // Constant values make the length of the code stream predictable: after the first codes each
    // offset is a repeat, which the bit count below relies on.
    std::fill(b.fColumnOffsets.begin(), b.fColumnOffsets.end(), int16_t(5));
    std::fill(b.fDarkRows.begin(), b.fDarkRows.end(), uint16_t(300));
    std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    // Byte 104 holds the offset of the code stream. It must lie behind the 428 header bytes, as
    // the test goes on to place another section inside the stream.
    const uint32_t stream = Get32(bytes, 104);
    ASSERT_GT(stream, 428u);
    // A further section 20 bytes into the stream: the ten column offsets (four escaped codes, six
    // repeats, 152 bits) fit, the first dark sample does not, and the images cannot.
    Put32(bytes, 192, stream + 20);
    auto c = Load(bytes);
    EXPECT_EQ(c->GetColumnOffsets(), b.fColumnOffsets);
    // The 20 bytes hold 160 bits, of which the offsets use 152. The remaining 8 do not suffice for
    // a dark sample, yet the table keeps its two rows.
    ASSERT_EQ(c->GetDarkRowCount(), 2);
    // The sample reads 0 and not 300: a table that the stream could not fill keeps zeros.
    EXPECT_EQ(c->GetDarkRows()[0], 0);
    EXPECT_EQ(c->GetGainImageRow(0), nullptr);
    EXPECT_EQ(c->GetCorrectionBits() & (kCorrectDarkImage | kCorrectGainImage), 0u);
}

TEST(MorvaneCFCalibration, CorrectionsThatReadAMissingTableStayOff)
{
    CInstalledDebugManager<> debug;
    // No images: the dark and gain image corrections never become active; dark rows alone keep
    // the dark ramp.
    sCalibrationBlock b = Plain(20);
    // Two rows of 8 columns, so index 15 below is the last sample.
    b.fDarkRows.assign(16, 300);
    auto c = Load(WriteCalibrationBlock(b));
    EXPECT_EQ(c->GetCorrectionBits() & (kCorrectDarkImage | kCorrectGainImage), 0u);
    EXPECT_NE(c->GetCorrectionBits() & kCorrectDarkRamp, 0u);
    ASSERT_NE(c->GetDarkRows(), nullptr);
    EXPECT_EQ(c->GetDarkRows()[15], 300);
    // Asking for everything succeeds although the images are missing: their bits are just left
    // out. A missing defect list makes the same call fail, as the CorrectionBits test shows.
    EXPECT_TRUE(c->SetCorrectionBits(0));
    EXPECT_EQ(c->GetCorrectionBits() & (kCorrectDarkImage | kCorrectGainImage), 0u);
    auto none = Load(WriteCalibrationBlock(Plain(20)));
    EXPECT_TRUE(none->SetCorrectionBits(0));
    EXPECT_EQ(none->GetCorrectionBits() & (kCorrectDarkRamp | kCorrectDarkImage | kCorrectGainImage), 0u);
    // Images that do not fit their section are left out whole.
    sCalibrationBlock big = Plain(20);
    FillImages(big, 3);
    std::vector<uint8_t> bytes = WriteCalibrationBlock(big);
    // Byte 46 is the low byte of the height. 200 rows of 8 columns ask for 1600 pixels where the
    // block holds 48, so the images cannot fit.
    bytes[46] = 200;                                    // height 200 rows
    auto partial = Load(bytes);
    EXPECT_EQ(partial->GetGainImageRow(0), nullptr);
    EXPECT_EQ(partial->GetCorrectionBits() & (kCorrectDarkImage | kCorrectGainImage), 0u);
}

// The argument of SetCorrectionBits names what to leave out, as the load's does: 0 asks for every
// correction and kCorrectNothing for none.
TEST(MorvaneCFCalibration, CorrectionBits)
{
    sCalibrationBlock b = Plain(20);
    FillImages(b, 5);
    const std::vector<uint8_t> bytes = WriteCalibrationBlock(b);
    // Nothing at all.
    auto nothing = Load(bytes, kCorrectNothing);
    EXPECT_EQ(nothing->GetCorrectionBits(), 0u);
    auto c = Load(bytes);
    EXPECT_NE(c->GetCorrectionBits(), 0u);
    EXPECT_TRUE(c->SetCorrectionBits(kCorrectNothing));
    EXPECT_EQ(c->GetCorrectionBits(), 0u);
    // Diffusion asked away on a block without its section stays active, without a table.
    auto diffusion = Load(bytes, kCorrectDiffusion);
    EXPECT_NE(diffusion->GetCorrectionBits() & kCorrectDiffusion, 0u);
    EXPECT_TRUE(diffusion->GetDiffusionTable().empty());
    // Adding a table correction without its table fails and leaves the bits.
    for (uint64_t bit : {uint64_t(kCorrectDefectPixels), uint64_t(kCorrectDiagonalColumns)}) {
        sCalibrationBlock without = b;
        without.fDefectColumns.clear();
        without.fDiffusionLayout = eDiffusionLayout::kNew;
        without.fDiffusion.assign(size_t(8) * 6, 1);      // a section after the images
        // Loading with the bit already left out makes the later call with 0 an attempt to add that
        // correction, which needs a table this block does not have.
        auto narrowed = Load(WriteCalibrationBlock(without), bit);
        const uint64_t before = narrowed->GetCorrectionBits();
        EXPECT_EQ(before & bit, 0u);
        EXPECT_FALSE(narrowed->SetCorrectionBits(0)) << std::hex << bit;
        // A refused call leaves the active bits as they were, so a caller can go on with the
        // earlier set.
        EXPECT_EQ(narrowed->GetCorrectionBits(), before);
    }
    sCalibrationBlock withDiffusion = Plain(20);
    withDiffusion.fDiffusionLayout = eDiffusionLayout::kNew;
    withDiffusion.fDiffusion.assign(size_t(8) * 6, 1);
    // This block has its diffusion section, so the correction can be asked away. The call with 0
    // then fails, for it would have to bring the correction back.
    auto away = Load(WriteCalibrationBlock(withDiffusion), kCorrectDiffusion);
    EXPECT_EQ(away->GetCorrectionBits() & kCorrectDiffusion, 0u);
    EXPECT_FALSE(away->SetCorrectionBits(0));
    // Signed samples set both black levels, even when the call then fails.
    EXPECT_EQ(away->GetBlackOffset(), 0);
    // The return value covers the correction bits alone: both black levels move from their old
    // values to 512 although the call reports failure.
    EXPECT_FALSE(away->SetCorrectionBits(kCorrectSignedSamples));
    EXPECT_EQ(away->GetSignedBlackLevel(), 512);
    EXPECT_EQ(away->GetBlackOffset(), 512);
    // The camera preferences' mask narrows the active bits, widened with its sign.
    CCameraPreferences preferences;
    // The global is about to point at a local object and has to be put back before the test ends.
    // The checks in between are EXPECTs; an ASSERT would return early and leave the pointer
    // dangling.
    CCameraPreferences* saved = gCameraPreferences;
    gCameraPreferences = &preferences;
    // The complement is negative as a 32-bit value, so widening it with its sign sets the upper 32
    // bits and corrections up there stay active.
    preferences.fCalibrationCorrectionMask = ~int32_t(kCorrectLowSignal | kCorrectRowOutliers);
    auto fresh = Load(bytes);
    EXPECT_EQ(fresh->GetActiveCorrectionBits(),
              fresh->GetCorrectionBits() & ~uint64_t(kCorrectLowSignal | kCorrectRowOutliers));
    EXPECT_TRUE(fresh->SupportsEarlyCorrection());
    // The same loaded object changes its answer, so the mask is looked at on each call and not
    // stored at load time.
    preferences.fCalibrationCorrectionMask = -1;
    EXPECT_FALSE(fresh->SupportsEarlyCorrection());
    gCameraPreferences = saved;
}

TEST(MorvaneCFCalibration, Linearisation)
{
    // Segments: entry 256j + k of channel c = offset + trunc(k x slope / 512), saturated.
    sCalibrationBlock s = Plain(20);
    // 64 segments with a slope and an offset for each of 4 channels make 512 values.
    s.fSegments.assign(512, 0);
    s.fSegments[0] = -3;                                // segment 0, channel 0: slope -3, offset 10
    s.fSegments[1] = 10;
    // Eight values a segment and two a channel put the slope at 8 x 5 + 2 x 3 = 46 and its offset
    // at 47.
    s.fSegments[8 * 5 + 2 * 3] = 32767;                 // segment 5, channel 3: saturates
    s.fSegments[8 * 5 + 2 * 3 + 1] = 32000;
    auto seg = Load(WriteCalibrationBlock(s));
    const std::vector<int16_t>& table = seg->GetSegmentTable();
    // Each of the 64 segments expands to 256 steps of 4 channels, with the channel varying
    // fastest.
    ASSERT_EQ(table.size(), size_t(64 * 256 * 4));
    EXPECT_EQ(table[size_t(1) * 4], 10);                // -3 / 512 truncates to 0
    EXPECT_EQ(table[size_t(200) * 4], 10 - 1);          // -600 / 512
    // 10 x 32767 / 512 gives 639 in integers, so the entry is 32639, still within range.
    EXPECT_EQ(table[size_t(256 * 5 + 10) * 4 + 3], 32000 + 10 * 32767 / 512);
    // 255 x 32767 / 512 adds 16319 to 32000; the sum 48319 is beyond a signed 16-bit value and is
    // held at 32767.
    EXPECT_EQ(table[size_t(256 * 5 + 255) * 4 + 3], 32767);

    // Points for two readout directions, interleaved.
    sCalibrationBlock p = Plain(20);
    p.fReadouts = 2;
    // Six points a direction, pushed in turn. Direction 0 rises by 2 until it is held at 65535
    // from x = 40000 on, direction 1 rises by a half, so mixed-up directions would show at once.
    for (uint16_t i = 0; i < 6; ++i) {
        p.fPoints.push_back({uint16_t(i * 10000), uint16_t(i * 20000 > 65535 ? 65535 : i * 20000)});
        p.fPoints.push_back({uint16_t(i * 10000), uint16_t(i * 5000)});
    }
    auto two = Load(WriteCalibrationBlock(p));
    const uint16_t* d0 = two->GetLinearisation(0);
    const uint16_t* d1 = two->GetLinearisation(1);
    ASSERT_TRUE(d0 && d1);
    EXPECT_NE(two->GetCorrectionBits() & kCorrectLinearisation, 0u);
    EXPECT_EQ(d0[5000], 10000);
    EXPECT_EQ(d0[25000], 50000);
    EXPECT_EQ(d0[30000], 60000);
    // The end value 65535 counts as 65536 here: 60000 + 5536 / 2 = 62768, whereas a line to 65535
    // would give 62767 after truncation.
    EXPECT_EQ(d0[35000], 62768);                        // toward (40000, 65536)
    EXPECT_EQ(d0[40000], 65535);                        // (40000, 65535) fills to the end
    EXPECT_EQ(d0[65535], 65535);
    EXPECT_EQ(d1[15000], 7500);
    EXPECT_EQ(d1[3333], 1666);                          // truncated
    // Two points give the identity; three readouts no table.
    p.fPoints = {{0, 100}, {65535, 60000}};
    auto identity = Load(WriteCalibrationBlock(p));
    // A line through the two points would give about 1227 at 1234, so the exact 1234 shows that
    // their values are not used.
    ASSERT_NE(identity->GetLinearisation(1), nullptr);
    EXPECT_EQ(identity->GetLinearisation(1)[1234], 1234);
    p.fReadouts = 3;
    auto three = Load(WriteCalibrationBlock(p));
    EXPECT_EQ(three->GetLinearisation(0), nullptr);
    // The two points stay available as they were read, two values each, even though no table is
    // built from them.
    EXPECT_EQ(three->GetLinearisationPoints().size(), 4u);
}

TEST(MorvaneCFCalibration, DiffusionLayoutsAndRowParameters)
{
    // Old layout (version 10, March): the stored order is undone; row parameters below version 20.
    sCalibrationBlock old = Plain(10, 8, 4);
    old.fDiffusionLayout = eDiffusionLayout::kOld;
    old.fDiffusionPerRow = 15;
    // Four rows of 15 distinct values, so an entry taken from a wrong place or left in the stored
    // order shows up.
    for (int16_t i = 0; i < 60; ++i)
        old.fDiffusion.push_back(int16_t(i * 3 - 50));
    auto c = Load(WriteCalibrationBlock(old));
    // The first value comes back as the odd row's displacement for odd pixels, the last as the
    // even row's for even pixels.
    const int16_t displacement[4] = {1, 0, 0, 4};
    c->SetDisplacement(displacement);
    EXPECT_EQ(c->GetDiffusionPerRow(), 15);
    EXPECT_EQ(c->GetDiffusionTable(), old.fDiffusion);
    // Indexes the whole table: row r starts at 15 r, so e(15 + 4) is entry 4 of row 1.
    const auto e = [&](size_t i) { return old.fDiffusion[i]; };
    sDiffusionParams odd{}, even{};
    c->GetRowDiffusionParams(1, odd);
    c->GetRowDiffusionParams(2, even);
    EXPECT_EQ(odd.fUpEven, e(15));
    EXPECT_EQ(odd.fDownEven, e(15 + 4));
    EXPECT_EQ(odd.fHorzOdd, e(15 + 8));
    // On an odd row the even centre is the mean of the row's own entry 2 and the next row's entry
    // 7, for 15 + 22 = 30 + 7. With the values here, (1 + 61) / 2 = 31.
    EXPECT_EQ(odd.fCentreEven, (e(15 + 2) + e(15 + 22)) / 2);
    EXPECT_EQ(odd.fCentreOdd, e(15 + 7));
    EXPECT_EQ(even.fCentreEven, e(30 + 2));
    // On an even row the roles change: the odd centre averages the row's entry 7 with entry 2 of
    // the next row, here (61 + 91) / 2 = 76.
    EXPECT_EQ(even.fCentreOdd, (e(30 + 7) + e(30 + 17)) / 2);
    EXPECT_EQ(odd.fDisplacementOdd, 1);
    EXPECT_EQ(even.fDisplacementEven, 4);
    sDiffusionParams last{};
    c->GetRowDiffusionParams(3, last);                  // the next row lies beyond the table
    // The missing neighbour counts as 0 but the sum is still halved: 91 / 2 gives 45.
    EXPECT_EQ(last.fCentreEven, e(45 + 2) / 2);

    // Version 20 rows of 6 entries are widened to 10.
    sCalibrationBlock v20 = Plain(20, 8, 4);
    v20.fFixedPointShift = 10;
    v20.fDiffusionLayout = eDiffusionLayout::kNew;
    // Four rows of six entries numbered 1 to 24, so a value tells where it was stored: 7 is the
    // first entry of row 1.
    for (int16_t i = 1; i <= 24; ++i)
        v20.fDiffusion.push_back(i);
    v20.fSmearStart[0] = 100;
    v20.fSmearSlope[0] = 16384;                         // 100 + (4 x 16384 >> 16) = 101 at mid-row
    auto wide = Load(WriteCalibrationBlock(v20));
    ASSERT_EQ(wide->GetDiffusionPerRow(), 10);
    // With ten entries a row, row 1 now starts at index 10. Its six stored values reach index 15,
    // and index 16 is the first of the added zeros.
    EXPECT_EQ(wide->GetDiffusionTable()[10], 7);
    EXPECT_EQ(wide->GetDiffusionTable()[16], 0);
    // The preview offsets come from the middle rows 1 to 3; the first three less half the smear.
    const int16_t offsets[6] = {-50, -50, -50, -8, -14, -16};
    EXPECT_TRUE(std::equal(offsets, offsets + 6, wide->GetPreviewOffsets()));
    sDiffusionParams p20{};
    wide->GetRowDiffusionParams(1, p20);
    EXPECT_EQ(p20.fUpEven, 7);
    // This layout stores no centre weight of its own that the test could expect; the value is 1.0
    // at the fixed-point shift of 10, 1 << 10 = 1024.
    EXPECT_EQ(p20.fCentreEven, 1024);

    // Version 30, kind 1: a row whose first two entries are 0 copies the row two above.
    sCalibrationBlock v30 = Plain(30, 8, 4);
    v30.fDiffusionLayout = eDiffusionLayout::kHeaded;
    v30.fDiffusionPerRow = 10;
    v30.fDiffusion.assign(40, 0);
    // Row 0 gets 1 to 10 and row 1 alternates 5 and 0; rows 2 and 3 keep their zeros.
    for (int16_t i = 0; i < 10; ++i) {
        v30.fDiffusion[size_t(i)] = int16_t(i + 1);
        v30.fDiffusion[size_t(10 + i)] = int16_t(i % 2 ? 0 : 5);
    }
    v30.fDiffusion[30] = 0;                             // row 3: 0, 0 after row 1's 5, 0: no copy
    auto headed = Load(WriteCalibrationBlock(v30));
    const std::vector<int16_t>& t = headed->GetDiffusionTable();
    ASSERT_EQ(t.size(), 40u);
    // Row 2 was written as zeros and now repeats row 0, values 1 to 10.
    EXPECT_TRUE(std::equal(t.begin() + 20, t.begin() + 30, t.begin()));
    EXPECT_EQ(t[31], 0);
    sDiffusionParams p30{};
    headed->GetRowDiffusionParams(0, p30);
    EXPECT_EQ(p30.fUpOdd, 0);                           // entries 2 and 3 in 1..9 become 0
    EXPECT_EQ(p30.fDownOdd, 0);
    EXPECT_EQ(p30.fVertStepEven, 5);
}

TEST(MorvaneCFCalibration, DiffusionFromTheLens)
{
    // The record has two parts of 17 bytes, each a flag byte at 0 or 17 followed by 16 bytes of
    // data; the indices below are written as data start plus offset.
    uint8_t record[34] = {};
    record[0] = 1;
    record[17] = 1;
    record[1 + 13] = 100;                               // current lens code
    record[18 + 1] = 100;                               // shortest, longest
    record[18 + 2] = 100;
    CCameraSettingsBlock lens;
    ASSERT_TRUE(lens.SetFromImprint(record, sizeof(record)));
    double d[3];
    // The expected numbers come from the same lookup, with the default for a lens that has no
    // entry, so the test does not depend on the table's contents.
    if (!LookupLensDiffusion(d, lens.GetBytes()))
        LookupDefaultLensDiffusion(d);
    for (uint16_t ccd : {8, 13, 6}) {
        SCOPED_TRACE(ccd);
        sCalibrationBlock b = Plain(20);
        b.fCcdType = ccd;
        b.fFixedPointShift = 14;
        auto c = Load(WriteCalibrationBlock(b));
        int16_t words[9];
        // The return value is the scale of the words: 1 << 14 = 16384 for the shift set above.
        EXPECT_EQ(c->SetDiffusionFromLens(record, sizeof(record), words), 16384.0);
        for (int32_t i = 0; i < 3; ++i) {
            const bool lensSensor = ccd != 6;
            // CCD types 8 and 13 take the lens values and type 6 gets zeros. The first three words
            // are the scaled values truncated toward zero, the next three the same at half
            // strength.
            EXPECT_EQ(words[i], lensSensor ? int16_t(std::trunc(16384 * d[i])) : 0);
            EXPECT_EQ(words[3 + i], lensSensor ? int16_t(std::trunc(0.5 * d[i] * 16384)) : 0);
            EXPECT_EQ(words[6 + i], 0);
        }
        if (ccd == 8) {
            // Guards the comparisons above: were the lens values all 0, they would pass without
            // showing that anything was scaled.
            EXPECT_NE(words[0], 0);
            record[17] = 0;                             // a descriptor that is not valid
            // The words of the valid call before must not survive an invalid record; they are
            // cleared, which is read back from the raw correction since no output array is passed.
            c->SetDiffusionFromLens(record, sizeof(record));
            const int16_t* kept = c->GetRawCorrection().fLensDiffusion;
            EXPECT_TRUE(std::all_of(kept, kept + 9, [](int16_t v) { return v == 0; }));
            // The record is shared by all rounds, so the flag is set again for the next CCD type.
            record[17] = 1;
        }
    }
}

TEST(MorvaneCFCalibration, DefectLists)
{
    CInstalledDebugManager<> debug;
    sCalibrationBlock b = Plain(30, 8, 4);
    b.fFrameTop = 10;
    b.fImageTop = 12;
    // The image starts 12 - 10 = 2 rows into the frame, so the split at frame row 50 falls on
    // image row 48.
    b.fSplitRow = 50;                                   // image row 48
    // The third value is the row that decides the list: 10 and 47 lie above the split, 48 and 60
    // at or below it. The pair 47 and 48 pins the border, and the order within each list is kept.
    b.fDefectColumns = {{1, 3, 48, 0}, {2, 4, 10, 0}, {3, 9, 47, 0}, {4, 5, 60, 0}};
    b.fDefectPixels = {{0x04FF0003u}, {}, {0x01000001u, 0x02000002u}, {}};
    auto c = Load(WriteCalibrationBlock(b));
    ASSERT_EQ(c->GetDefectColumnCount(), 2);
    ASSERT_EQ(c->GetLowerDefectColumnCount(), 2);
    EXPECT_EQ(c->GetDefectColumns()[0].fColumn, 2);
    EXPECT_EQ(c->GetDefectColumns()[1].fColumn, 3);
    EXPECT_EQ(c->GetLowerDefectColumns()[0].fColumn, 1);
    EXPECT_EQ(c->GetLowerDefectColumns()[1].fKind, 5);
    // Each row opens with two words, here both its number of pixels, and each pixel follows as low
    // half, then high half: 0x04FF0003 becomes 3, 0x04FF. An empty row still takes its two zeros.
    const std::vector<uint16_t> rows = {1, 1, 3, 0x04FF, 0, 0, 2, 2, 1, 0x0100, 2, 0x0200, 0, 0};
    // The table may be longer than the four rows' words, so only its beginning is compared.
    ASSERT_GE(c->GetDefectPixelRows().size(), rows.size());
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), c->GetDefectPixelRows().begin()));
    {
        // With this key set before the load, all four records read as kind 7 in place of their own
        // 3, 4, 9 and 5, and all four are reached through the first list.
        CScopedDebugKey key("recorrectcolumn");
        auto again = Load(WriteCalibrationBlock(b));
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(again->GetDefectColumns()[i].fKind, 7);
    }
}

namespace {
// A 5 x 4 grid of 8 x 8 tiles over a 40 x 30 image: every level 100 except a few tiles.
sCalibrationBlock TileBlock()
{
    // The base for both tile tests. Two readouts and more than one tile column are also what the
    // preview grid needs, so a test can take one of them away.
    sCalibrationBlock b = Plain(20, 40, 30);
    b.fReadouts = 2;
    b.fTileWidth = b.fTileHeight = 8;
    b.fTilesAcross = 5;
    b.fTilesDown = 4;
    b.fTiles.assign(5 * 4 * 4, 100);
    // The channel varies fastest, then the column, then the row: level(2, 0, 0) is index 8. It
    // returns a reference into the vector, which must not be resized while it is in use.
    const auto level = [&](int x, int y, int c) -> uint16_t& { return b.fTiles[size_t((y * 5 + x) * 4 + c)]; };
    level(1, 0, 0) = 0;                                 // no level: gain 1.0
    level(2, 0, 0) = 50;
    level(3, 0, 0) = 1;                                 // beyond the 16-bit gain field
    for (int c = 0; c < 4; ++c)
        level(4, 0, c) = 200;                           // the references' shares
    // The only change in the last tile row. It sits in channel 2, so the odd image rows near the
    // bottom show it.
    level(0, 3, 2) = 200;
    return b;
}

// Packs a column into the low 16 bits and a gain with 12 fraction bits, 4096 for 1.0, into the
// high ones. The column must not be negative or reach 65536, or it would run into the gain.
uint32_t Entry(int32_t x, uint32_t gain) { return uint32_t(x) | gain << 16; }
}   // namespace

TEST(MorvaneCFCalibration, RowGains)
{
    auto c = Load(WriteCalibrationBlock(TileBlock()));
    ASSERT_TRUE(c->HasTileGains());
    EXPECT_EQ(c->GetTileGains()->fRef[0], 100);
    int32_t row[CMorvaneCFCalibration::kRowGainEntries];
    ASSERT_TRUE(c->BuildRowGains(row, 0, 1.0));
    // Entries come in pairs for the two channels of the row. The tile centres lie at 4, 12, 20, 28
    // and 36; a pair at 0 repeats the first centre's gains and one at 0x7FFF the last's, so
    // columns outside the centres are covered too.
    const uint32_t expected[14] = {Entry(0, 4096),  Entry(0, 4096),  Entry(4, 4096),  Entry(4, 4096),
                                   Entry(12, 4096), Entry(12, 3072), Entry(20, 7168), Entry(20, 3584),
                                   Entry(28, 65535), Entry(28, 3082), Entry(36, 4096), Entry(36, 4096),
                                   Entry(0x7FFF, 4096), Entry(0x7FFF, 4096)};
    for (int32_t i = 0; i < 14; ++i)
        EXPECT_EQ(uint32_t(row[i]), expected[i]) << i;
    // The array is not initialised before the call, so these zeros show that the unused entries
    // are cleared as well.
    EXPECT_TRUE(std::all_of(row + 14, row + CMorvaneCFCalibration::kRowGainEntries, [](int32_t v) { return v == 0; }));
    // Between tile rows the levels move toward the next row: row 8 is 5/8 of the way (50 -> 81).
    c->BuildRowGains(row, 8, 1.0);
    EXPECT_EQ(uint32_t(row[6]), Entry(20, 4816));
    // Rows below the last tile centre use the last tile row; strength 0 gives 1.0 everywhere.
    c->BuildRowGains(row, 29, 1.0);
    // Row 29 is odd and takes channel 2 here, which is 200 in the bottom left tile, hence the
    // lower gain. Row 1 takes the same channel from the top tile, where it is the plain 100, and
    // stays at 4096.
    EXPECT_EQ(uint32_t(row[2]), Entry(4, 2560));
    c->BuildRowGains(row, 1, 1.0);
    EXPECT_EQ(uint32_t(row[2]), Entry(4, 4096));
    c->BuildRowGains(row, 0, 0.0);
    for (int32_t i = 0; i < 14; ++i)
        EXPECT_EQ(uint32_t(row[i]) >> 16, 4096u) << i;

    // Even rows of one band share their array; every array is freed once.
    int32_t* const* arrays = c->GetGainArray();
    ASSERT_NE(arrays, nullptr);
    // Rows 0 and 2 both lie above the first tile centre and have the same parity, so their gains
    // are equal and one array serves both. Row 1 uses other channels and rows 8 and 10 lie between
    // centres, so these need arrays of their own.
    EXPECT_EQ(arrays[0], arrays[2]);
    EXPECT_NE(arrays[0], arrays[1]);
    EXPECT_NE(arrays[8], arrays[10]);
    EXPECT_EQ(arrays[29], arrays[27]);
    EXPECT_EQ(uint32_t(arrays[29][2]), Entry(4, 2560));
    // Since rows share arrays, the release must not free a pointer once for each row it appears
    // in. The second call finds nothing left and says so; `arrays` must not be used from here on.
    EXPECT_TRUE(c->FreePreComputedGA());
    EXPECT_FALSE(c->FreePreComputedGA());
    // The correction stays active without the prepared arrays: releasing them does not take the
    // tile levels away.
    EXPECT_NE(c->GetCorrectionBits() & kCorrectTileGains, 0u);
}

TEST(MorvaneCFCalibration, TileStreamsAndPreviewShading)
{
    sCalibrationBlock b = TileBlock();
    auto c = Load(WriteCalibrationBlock(b));
    // Builds the same stream in either byte order: eight letters, a byte-order mark, five header
    // words and 36 levels.
    const auto stream = [&](bool bigEndian) {
        std::vector<uint8_t> s = {'C', 'A', 'S', 'T', 'G', 'A', 'I', 'N'};
        const auto put = [&](uint16_t v) {
            s.push_back(uint8_t(bigEndian ? v >> 8 : v));
            s.push_back(uint8_t(bigEndian ? v : v >> 8));
        };
        // The mark is written in the stream's own order, 02 01 or 01 02, which lets the reader
        // tell how to read the words behind it.
        put(0x0201);                                    // high byte above the low one as written
        // The last four words are the tile size of 4 x 4 and the grid of 3 x 3, which asks for 3 x
        // 3 x 4 = 36 levels.
        for (uint16_t v : {1, 4, 4, 3, 3})
            put(v);
        for (int i = 0; i < 36; ++i)
            put(uint16_t(300 + i));
        return s;
    };
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian);
        std::vector<uint8_t> bytes = stream(bigEndian);
        CStreamDirectMemory s(bytes.data(), uint32_t(bytes.size()));
        // Set the same way in both rounds, so the big-endian stream can be read correctly only by
        // heeding its mark.
        s.SetByteOrder(false);
        ASSERT_TRUE(c->ReadTileGainStream(s));
        const sTileGains* t = c->GetTileGains();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->fTilesAcross, 3);
        EXPECT_EQ(t->fTileWidth, 4);
        // The last level of all: ((2 x 3 + 2) x 4 + 3) = 35, stored as 300 + 35.
        EXPECT_EQ(t->Level(2, 2, 3), 335);
        // Channel 0 holds 300, 304 and so on up to 332, whose mean is 316.
        EXPECT_EQ(t->fRef[0], 316);                     // the mean of the nine tiles' channel 0
        EXPECT_NE(c->GetGainArray(), nullptr);
    }
    std::vector<uint8_t> other = {'N', 'O', 'T', 'G', 'A', 'I', 'N', 'S', 0, 0};
    CStreamDirectMemory s(other.data(), uint32_t(other.size()));
    EXPECT_FALSE(c->ReadTileGainStream(s));

    // The preview grid: null with one readout or one tile column, cached by size.
    c = Load(WriteCalibrationBlock(b));
    // The block was loaded afresh, since the streams above replaced its tiles.
    const int16_t* grid = c->GetPreviewShading(10, 8);
    ASSERT_NE(grid, nullptr);
    // The grid starts with its own width and height; three values for each cell follow, row by
    // row.
    EXPECT_EQ(grid[0], 10);
    EXPECT_EQ(grid[1], 8);
    // Skips the two size words and goes to row 4, column 2 of the 10 x 8 grid, away from the
    // changed tiles. 16384 is 1.0 with 14 fraction bits.
    EXPECT_EQ(grid[2 + 3 * (4 * 10 + 2) + 0], 16384);   // inside the plain tiles: 1.0
    // The same pointer shows that the grid was kept and not computed again.
    EXPECT_EQ(c->GetPreviewShading(10, 8), grid);
    EXPECT_NE(c->GetPreviewShading(5, 4), nullptr);
    sCalibrationBlock one = b;
    one.fReadouts = 1;
    EXPECT_EQ(Load(WriteCalibrationBlock(one))->GetPreviewShading(10, 8), nullptr);
    sCalibrationBlock column = b;
    column.fTilesAcross = 1;
    // One column of four tiles has 16 levels, so the shorter list still fits the grid and the
    // single column alone is the reason for the null.
    column.fTiles.resize(16);
    EXPECT_EQ(Load(WriteCalibrationBlock(column))->GetPreviewShading(10, 8), nullptr);
}

TEST(MorvaneCFCalibration, OversizedTileGridIsRefused)
{
    sCalibrationBlock b = Plain(20);
    b.fTileWidth = b.fTileHeight = 4;
    // 1024 x 1024 tiles of 4 levels claim 4194304 values while the block stores four, so the count
    // has to be refused before a table is sized or filled from it.
    b.fTilesAcross = 1024;
    b.fTilesDown = 1024;
    b.fTiles = {1, 2, 3, 4};
    // Capturing starts before the load, as the message is written while the object is built; the
    // comparison below is exact, down to the missing line end.
    testing::internal::CaptureStderr();
    auto c = Load(WriteCalibrationBlock(b));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Numtiles=4194304 in CMorvaneCFCalibration()");
    EXPECT_EQ(c->GetTileGains(), nullptr);
    EXPECT_EQ(c->GetGainArray(), nullptr);
}

TEST(MorvaneCFCalibration, FourOutputBacksGetTheirCorrection)
{
    sCalibrationBlock b = Plain(20);
    b.fCcdType = 14;
    EXPECT_NE(Load(WriteCalibrationBlock(b))->GetFourOutputCorrection(), nullptr);
    // The CCD type is still honoured in a block whose magic is wrong, so the sensor correction
    // does not depend on the header being accepted.
    b.fMagic[0] = 'X';                                  // also without a valid header
    EXPECT_NE(Load(WriteCalibrationBlock(b))->GetFourOutputCorrection(), nullptr);
    // The magic is still wrong here, so this checks type 8 without a valid header; the next test
    // loads it with one.
    b.fCcdType = 8;
    EXPECT_EQ(Load(WriteCalibrationBlock(b))->GetFourOutputCorrection(), nullptr);
}

// On four-output backs the images, defect and column sections belong to the sensor correction:
// the calibration loads none of them (and a block of another type loads them all).
TEST(MorvaneCFCalibration, FourOutputBlocksLeaveTheirTablesToTheSensorCorrection)
{
    // Types 12 and 14 have four outputs. Type 8 gets the same block, which proves that the
    // sections are really there to be loaded.
    for (uint16_t type : {12, 14, 8}) {
        sCalibrationBlock b = Plain(20);
        FillImages(b, 7);
        b.fDefectPixels = {{0x04FF0003u}, {}, {0x01000001u}, {}, {}, {}};
        b.fCcdType = type;
        const auto c = Load(WriteCalibrationBlock(b));
        const bool loads = type == 8;
        SCOPED_TRACE(type);
        EXPECT_EQ(c->GetFourOutputCorrection() == nullptr, loads);
        EXPECT_EQ(c->GetDarkImageOrigin() != nullptr, loads);
        EXPECT_EQ(c->GetGainImageOrigin() != nullptr, loads);
        EXPECT_EQ(c->GetDefectColumnCount() != 0, loads);
        EXPECT_EQ(!c->GetDefectPixelRows().empty(), loads);
        // An empty vector and one full of zeros both count as not loaded, so the check does not
        // depend on which of them the object keeps.
        bool offsets = false;
        for (int16_t v : c->GetColumnOffsets())
            offsets = offsets || v != 0;
        EXPECT_EQ(offsets, loads);
    }
}

// Damaged blocks: random bytes changed, header fields set to extremes, the block cut short. The
// sanitizers catch any read or write outside the block or a table.
TEST(MorvaneCFCalibration, DamagedBlocksStayInside)
{
    CInstalledDebugManager<> debug;
    std::vector<std::vector<uint8_t>> seeds;
    // Six seeds, so that the changes reach different loaders: 16-bit images, the code stream,
    // 8-bit codes, the headed layout of version 30, the old layout of version 10 and the larger
    // tile grid.
    for (int kind = 0; kind < 6; ++kind) {
        sCalibrationBlock b = kind == 5 ? TileBlock() : Plain(kind == 3 ? 30 : kind == 4 ? 10 : 20, 12, 8);
        FillImages(b, uint32_t(kind));
        b.fImageCoding = kind == 1;
        if (kind == 2)
            b.fGainCodeBase = 100;
        b.fDiffusionLayout = kind == 3 ? eDiffusionLayout::kHeaded : kind == 4 ? eDiffusionLayout::kOld
                                                                              : eDiffusionLayout::kNew;
        b.fDiffusionPerRow = kind == 4 ? 15 : 10;
        // Sized from the block's own height, since the tile block has 30 rows and the others 8.
        b.fDiffusion.assign(size_t(b.fHeight) * b.fDiffusionPerRow, 3);
        b.fDefectPixels.assign(b.fHeight, {0x00FF0002u});
        b.fReadouts = 2;
        for (uint16_t i = 0; i < 11; ++i)
            b.fPoints.push_back({uint16_t(i * 6000), uint16_t(i * 6000)});
        // The last kind brings its own 5 x 4 grid, whose levels would no longer match these sizes.
        if (kind != 5) {
            b.fTileWidth = b.fTileHeight = 4;
            b.fTilesAcross = b.fTilesDown = 3;
            b.fTiles.assign(36, 50);
        }
        seeds.push_back(WriteCalibrationBlock(b));
    }
    const sMutationBudget budget = MutationBudget(30, 600, 3.0);
    std::mt19937 random(budget.fSeed);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; budget.Allows(round, start); ++round) {
        // One generator runs through all rounds, so a failing round can be repeated only with the
        // same seed and from round 0.
        SCOPED_TRACE(testing::Message() << "seed " << budget.fSeed << " round " << round);
        std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
        const int changes = 1 + int(random() % 8);
        for (int i = 0; i < changes; ++i) {
            // A third of the changes aim at the 428 header bytes, where offsets, sizes and layout
            // fields steer the loader. In a large block evenly spread changes would seldom hit
            // them.
            const uint32_t at = random() % 3 == 0 ? uint32_t(random() % 428) : uint32_t(random() % bytes.size());
            switch (random() % 3) {
            case 0: bytes[at] = uint8_t(random()); break;
            case 1: bytes[at] = 0xFF; break;
            default: bytes[at] = 0; break;
            }
        }
        // The new size runs from 0 to one less than before, so empty blocks and blocks shorter
        // than a header occur as well.
        if (random() % 4 == 0)
            bytes.resize(random() % bytes.size());
        // Adding 1 lets the limit equal the full size and keeps the remainder defined when the
        // block has been cut to nothing.
        const uint32_t available = random() % 3 == 0 ? uint32_t(random() % (bytes.size() + 1)) : UINT32_MAX;
        auto c = Load(bytes, random() % 2 ? 0 : uint64_t(random()), available);
        if (const sCalibrationHeader* header = c->GetHeader()) {
            // An accepted header must not claim more than the bytes at hand, because later reads
            // are measured against its length.
            ASSERT_LE(header->Length(), bytes.size());
        }
        c->SetCorrectionBits(uint64_t(random()));
        sDiffusionParams params;
        // Goes one row beyond the image at both ends, where a row or its neighbour has no entries
        // in the table.
        for (int32_t y = -1; y <= c->GetHeight(); ++y)
            c->GetRowDiffusionParams(y, params);
        int32_t row[CMorvaneCFCalibration::kRowGainEntries];
        // Rows from -100 to 69899 lie far outside the tile grid on both sides, so the row must be
        // confined before it selects a tile.
        c->BuildRowGains(row, int32_t(random() % 70000) - 100, 1.0);
        c->GetPreviewShading(7, 5);
        uint8_t lens[34] = {1};
        // Sets the second flag next to the first, so the record counts as valid and the lens path
        // is really taken.
        lens[17] = 1;
        c->SetDiffusionFromLens(lens, sizeof(lens));
        double gains[3];
        c->GetChannelGains(gains);
        c->GetGainFactor();
        // The separate header reader gets the same damaged bytes. Its result is ignored, since
        // here only its reads matter and either answer is acceptable.
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        sCalibrationHeader header;
        std::vector<sDefectColumnRecord> columns;
        ReadCalibrationHeader(stream, header, &columns);
    }
}
