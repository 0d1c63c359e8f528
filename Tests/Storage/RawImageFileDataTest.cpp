#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedDebugKey.h"
#include "ScopedEnvironment.h"
#include "UGeometry.h"
#include "UImageFileDirectory.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {
using D = CRawImageFileData;

std::vector<int32_t> Values(const CRawTiffHeader& header, int32_t slot, uint16_t tag)
{
    std::vector<int32_t> values(64);
    uint32_t count = uint32_t(values.size());
    if (!header.GetMultiIntegerTag(slot, tag, values.data(), count))
        return {};
    values.resize(count);
    return values;
}

int32_t TypeOf(const CRawTiffHeader& header, int32_t slot, uint16_t tag)
{
    const CRawTiffTag* entry = header.FindTag(slot, tag);
    return entry ? entry->fType : -1;
}

}   // namespace

TEST(RawImageFileData, DataFormatsRoundTripAndReadingRules)
{
    CRawTiffHeader header;
    for (int32_t code = 1; code < kRawFormatCount; ++code) {
        SCOPED_TRACE(code);
        if (code == kRawFormatUnused) {
            EXPECT_FALSE(D::SetDataFormat(&header, code, false));
            continue;
        }
        ASSERT_TRUE(D::SetDataFormat(&header, code, false));
        EXPECT_EQ(TypeOf(header, kRawIfd, kBitsPerSample), eTiffShort);
        // Code 2 is written like 3 and reads back as 3.
        EXPECT_EQ(D::GetDataFormat(&header, kRawIfd), code == 2 ? 3 : code);
    }
    EXPECT_FALSE(D::SetDataFormat(&header, 0, false));
    EXPECT_FALSE(D::SetDataFormat(&header, 13, false));
    ASSERT_TRUE(D::SetDataFormat(&header, kRawFormatRGB8, true));
    EXPECT_EQ(D::GetDataFormat(&header, kIfd0), kRawFormatRGB8);

    struct sCase {
        int32_t compression, samples, bits, expected;
    };
    const sCase cases[] = {
        {7, 2, 16, 3}, {7, 5, 16, 3}, {1, 1, 16, 1}, {1, 1, 8, 0},
        {1, 3, 8, 4}, {1, 3, 16, 5}, {1, 3, 12, 0}, {1, 4, 16, 9},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.compression * 100 + c.samples);
        CRawTiffHeader h;
        h.SetIntegerTag(kRawIfd, kCompression, c.compression, eTiffShort);
        h.SetIntegerTag(kRawIfd, kSamplesPerPixel, c.samples, eTiffShort);
        const std::vector<int32_t> bits(size_t(c.samples), c.bits);
        h.SetMultiIntegerTag(kRawIfd, kBitsPerSample, bits.data(), uint32_t(bits.size()), eTiffShort);
        EXPECT_EQ(D::GetDataFormat(&h, kRawIfd), c.expected);
    }

    CInstalledDebugManager<> manager;
    CRawTiffHeader five;
    five.SetIntegerTag(kRawIfd, kCompression, 1, eTiffShort);
    five.SetIntegerTag(kRawIfd, kSamplesPerPixel, 5, eTiffShort);
    EXPECT_EQ(D::GetDataFormat(&five, kRawIfd), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFileData::GetDataFormat() unexpected nb of componenets = 5"));
    EXPECT_EQ(D::GetSampleCount(&five), 1);
    EXPECT_EQ(D::GetDataFormat(nullptr, kRawIfd), 0);
}

TEST(RawImageFileData, WhiteLevelAndTheHalvingBit)
{
    struct sCase {
        int32_t stored;
        bool halved;
        int32_t expected;
    };
    const sCase cases[] = {{32767, true, 65535}, {40000, true, 65535}, {8191, true, 16383}, {8191, false, 8191},
                           {70000, false, 65535}, {-5, false, 0}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.stored);
        CRawTiffHeader header;
        header.SetIntegerTag(kRawIfd, kDNGWhiteLevel, c.stored, kTiffTypeChoose);
        if (c.halved) {
            ASSERT_TRUE(D::SetRawCorrectionFlags(&header, kRawCorrectionWhiteLevelHalved | 1));
        }
        int32_t level = -1;
        EXPECT_TRUE(D::GetWhiteLevel(&header, level));
        EXPECT_EQ(level, c.expected);
    }
    CRawTiffHeader absent;
    int32_t level = 0;
    EXPECT_FALSE(D::GetWhiteLevel(&absent, level));
    EXPECT_EQ(level, 65535);
    EXPECT_EQ(D::GetWhiteScale(&absent), 1.0);

    // Clearing the bit stores the level the value stood for.
    CRawTiffHeader header;
    header.SetIntegerTag(kRawIfd, kDNGWhiteLevel, 8191, kTiffTypeChoose);
    ASSERT_TRUE(D::SetRawCorrectionFlags(&header, kRawCorrectionWhiteLevelHalved | 0x2000));
    EXPECT_EQ(Values(header, kMakerNoteIfd, kRawCorrectionMaker), (std::vector<int32_t>{0x2000, 1}));
    EXPECT_EQ(TypeOf(header, kMakerNoteIfd, kRawCorrectionMaker), eTiffLong);
    EXPECT_EQ(D::GetRawCorrectionFlags(&header), kRawCorrectionWhiteLevelHalved | 0x2000);
    ASSERT_TRUE(D::SetRawCorrectionFlags(&header, 0x2000));
    EXPECT_EQ(Values(header, kRawIfd, kDNGWhiteLevel), std::vector<int32_t>{16383});
    EXPECT_EQ(Values(header, kMakerNoteIfd, kRawCorrectionMaker), std::vector<int32_t>{0x2000});
    EXPECT_EQ(TypeOf(header, kMakerNoteIfd, kRawCorrectionMaker), eTiffLong);
    EXPECT_DOUBLE_EQ(D::GetWhiteScale(&header), 4.0);
}

TEST(RawImageFileData, MakerNoteCases)
{
    CInstalledDebugManager<> manager;
    {
        CRawTiffHeader header;
        header.SetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, 20, kTiffTypeChoose);
        double value = 0;
        EXPECT_TRUE(D::GetBlackStandardDeviation(&header, value));
        EXPECT_EQ(value, 20);
        header.SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, 12000);
        TakeLogEntries();
        EXPECT_FALSE(D::GetBlackStandardDeviation(&header, value));
        EXPECT_TRUE(LogHas(TakeLogEntries(),
                           "Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationRMaker) returned stdDev=12000.00"));
        ASSERT_TRUE(D::SetBlackStandardDeviation(&header, 12.5));
        EXPECT_TRUE(D::GetBlackStandardDeviation(&header, value));
        EXPECT_DOUBLE_EQ(value, 12.5);
        EXPECT_EQ(Values(header, kMakerNoteIfd, kBlackStandardDeviationMaker), std::vector<int32_t>{12});
        header.RemoveTag(kMakerNoteIfd, kBlackStandardDeviationRMaker);
        header.SetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, 10000, kTiffTypeChoose);
        EXPECT_FALSE(D::GetBlackStandardDeviation(&header, value));
        EXPECT_TRUE(LogHas(TakeLogEntries(),
                           "Warning! GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker) returned stdDev=10000"));
    }
    {
        CRawTiffHeader header;
        ASSERT_TRUE(D::SetCorrectionInfo(&header, 1, kCorrectionKeyCalibrated));
        EXPECT_EQ(Values(header, kMakerNoteIfd, kCorrectionInfoMaker), (std::vector<int32_t>{8192, 1}));
        // A second call with the same value leaves the entry as it is, data and all.
        const void* before = header.FindTag(kMakerNoteIfd, kCorrectionInfoMaker)->fData;
        const uint32_t valueBefore = header.FindTag(kMakerNoteIfd, kCorrectionInfoMaker)->fValue;
        ASSERT_TRUE(D::SetCorrectionInfo(&header, 1, kCorrectionKeyCalibrated));
        EXPECT_EQ(header.FindTag(kMakerNoteIfd, kCorrectionInfoMaker)->fData, before);
        EXPECT_EQ(header.FindTag(kMakerNoteIfd, kCorrectionInfoMaker)->fValue, valueBefore);
        ASSERT_TRUE(D::SetCorrectionInfo(&header, 7, 3));
        ASSERT_TRUE(D::SetCorrectionInfo(&header, 2, kCorrectionKeyCalibrated));
        EXPECT_EQ(Values(header, kMakerNoteIfd, kCorrectionInfoMaker), (std::vector<int32_t>{8192, 2, 3, 7}));
        // A full list keeps its pairs.
        for (int32_t key = 100; key < 130; ++key)
            ASSERT_TRUE(D::SetCorrectionInfo(&header, 1, key));
        EXPECT_FALSE(D::SetCorrectionInfo(&header, 1, 999));
        EXPECT_EQ(Values(header, kMakerNoteIfd, kCorrectionInfoMaker).size(), 64u);
    }
    {
        // Dark values: triples, the third of each, negatives raised to 0.
        CRawTiffHeader header;
        const double triples[] = {1, 2, 300, 4, 5, -6, 7, 8, 9};
        header.SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, triples, 9, kTiffTypeChoose);
        double dark[4] = {};
        uint32_t channels = 4;
        ASSERT_TRUE(D::GetBlackChannelValues(&header, dark, channels));
        EXPECT_EQ(channels, 3u);
        EXPECT_EQ(dark[0], 300);
        EXPECT_EQ(dark[1], 0);
        EXPECT_EQ(dark[2], 9);
        header.SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, triples, 8, kTiffTypeChoose);
        channels = 4;
        EXPECT_FALSE(D::GetBlackChannelValues(&header, dark, channels));
    }
    {
        CRawTiffHeader header;
        EXPECT_EQ(D::GetFilmCurve(&header), 6);
        EXPECT_EQ(D::GetCCDType(&header), 0);
        const int32_t timing[7] = {1, 2, 3, 4, 5, 6, 7 * 256};
        ASSERT_TRUE(D::SetExposureTimingVariables(&header, timing));
        EXPECT_EQ(TypeOf(header, kMakerNoteIfd, kExposureTimingVariablesMaker), eTiffLong);
        int32_t back[7] = {};
        ASSERT_TRUE(D::GetExposureTimingVariables(&header, back));
        EXPECT_EQ(back[6], 7 * 256);
        header.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, std::vector<int32_t>{16, 8000}.data(), 2, 7);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(D::GetTopBlackSize(&header, width, height));
        EXPECT_EQ(width, 8000);
        EXPECT_EQ(height, 16);
        ASSERT_TRUE(D::SetSensitivityGain(&header, 1.5));
        uint32_t numerator = 0, denominator = 0;
        ASSERT_TRUE(header.GetRationalPair(kMakerNoteIfd, kSensitivityGainMaker, numerator, denominator));
        EXPECT_EQ(numerator, 24576u);
        EXPECT_EQ(denominator, 16384u);
    }
}

TEST(RawImageFileData, RawDataLocation)
{
    CRawTiffHeader header;
    const int32_t offsets[] = {4096, 4196, 4396};
    const int32_t counts[] = {100, 200, 300};
    header.SetMultiIntegerTag(kRawIfd, kStripOffsets, offsets, 3, eTiffLong);
    header.SetMultiIntegerTag(kRawIfd, kStripByteCounts, counts, 3, eTiffLong);
    uint32_t offset = 0, bytes = 0;
    ASSERT_TRUE(D::GetRawDataLocation(&header, offset, &bytes));
    EXPECT_EQ(offset, 4096u);
    EXPECT_EQ(bytes, 600u);
    header.SetFileSize(4500);
    ASSERT_TRUE(D::GetRawDataLocation(&header, offset, &bytes));
    EXPECT_EQ(bytes, 404u);
    header.SetMultiIntegerTag(kRawIfd, kStripByteCounts, counts, 2, eTiffLong);
    EXPECT_FALSE(D::GetRawDataLocation(&header, offset, &bytes));

    CRawTiffHeader single;
    single.SetIntegerTag(kRawIfd, kStripOffsets, 8192, eTiffLong);
    single.SetIntegerTag(kRawIfd, kStripByteCounts, 1000, eTiffLong);
    ASSERT_TRUE(D::GetRawDataLocation(&single, offset, &bytes));
    EXPECT_EQ(offset, 8192u);
    EXPECT_EQ(bytes, 1000u);
    EXPECT_FALSE(D::GetRawDataLocation(nullptr, offset, &bytes));
}

TEST(RawImageFileData, RotationCropAndSizes)
{
    struct sCase {
        int32_t degrees;
        uint16_t orientation;
    };
    const sCase cases[] = {{-90, 8}, {450, 6}, {0, 1}, {44, 1}, {45, 6}, {135, 3}, {225, 8}, {315, 1}, {-180, 3}};
    for (const sCase& c : cases)
        EXPECT_EQ(D::RotationToOrientation(c.degrees), c.orientation) << c.degrees;

    CRawTiffHeader header;
    EXPECT_EQ(D::GetRotation(nullptr), -1);
    EXPECT_EQ(D::GetRotation(&header), 0);
    ASSERT_TRUE(D::SetRawCrop(&header, CXRect(10, 20, 610, 420)));
    CXRect crop;
    ASSERT_TRUE(D::GetRawCrop(&header, crop));
    EXPECT_EQ(crop, CXRect(10, 20, 610, 420));
    header.SetIntegerTag(kIfd0, kOrientation, 6, eTiffShort);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(D::GetImageSize(&header, width, height));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 600);
    // A merged multi-shot RGB image is stored turned already.
    D::SetDataFormat(&header, kRawFormatRGB16, false);
    header.SetIntegerTag(kMakerNoteIfd, kMultiShotMaker, 4, eTiffShort);
    ASSERT_TRUE(D::GetImageSize(&header, width, height));
    EXPECT_EQ(width, 600);

    const double neutral[] = {0.5, 1, 0.25};
    header.SetMultiDoubleTag(kIfd0, kDNGAsShotNeutral, neutral, 3, kTiffTypeChoose);
    double gains[3] = {};
    ASSERT_TRUE(D::GetAsShotNeutral(&header, gains));
    EXPECT_DOUBLE_EQ(gains[0], 2);
    EXPECT_DOUBLE_EQ(gains[1], 1);
    EXPECT_DOUBLE_EQ(gains[2], 4);
    const double bad[] = {0.5, 0, 1};
    header.SetMultiDoubleTag(kIfd0, kDNGAsShotNeutral, bad, 3, kTiffTypeChoose);
    EXPECT_FALSE(D::GetAsShotNeutral(&header, gains));

    // The 16-bit thumbnail comes from the preview directory, turned with it.
    header.SetIntegerTag(kIfd0, kBitsPerSample, 8, eTiffShort);
    header.SetIntegerTag(kPreviewIfd, kImageWidth, 300, kTiffTypeChoose);
    header.SetIntegerTag(kPreviewIfd, kImageLength, 200, kTiffTypeChoose);
    header.SetIntegerTag(kPreviewIfd, kOrientation, 8, eTiffShort);
    ASSERT_TRUE(D::GetThumbnailSize(&header, width, height, true));
    EXPECT_EQ(width, 200);
    EXPECT_EQ(height, 300);
    EXPECT_FALSE(D::GetThumbnailSize(&header, width, height, false));
}

TEST(RawImageFileData, ImageUniqueIdAndExposure)
{
    struct sCase {
        std::string text;
        uint64_t id;
    };
    const sCase cases[] = {
        {std::string(30, '0') + "10", 16},
        {std::string(29, '0') + "10", 0},                           // 31 characters
        {std::string(16, '0') + "00000000000000Z0", 35 * 16},      // letters go on from 10
        {std::string(16, '0') + "00000000000000a0", 160},
        {std::string(16, '0') + "0000000000000-10", 0},
        {"1" + std::string(32, '0'), 0},                            // wraps: the last 16 digits decide
    };
    for (const sCase& c : cases) {
        CRawTiffHeader header;
        header.SetStringTag(kExifIfd, kImageUniqueID, c.text.c_str());
        EXPECT_EQ(D::GetImageUniqueId(&header), c.id) << c.text;
    }
    CRawTiffHeader header;
    ASSERT_TRUE(D::SetImageUniqueId(&header, 0x0123456789ABCDEFull));
    EXPECT_EQ(D::GetImageUniqueId(&header), 0x0123456789ABCDEFull);

    uint32_t packed = 1;
    EXPECT_FALSE(D::GetExposureTime(&header, packed));
    EXPECT_EQ(packed, 0u);
    header.SetSRationalTag(kExifIfd, kShutterSpeedValue, 3, 1);
    ASSERT_TRUE(D::GetExposureTime(&header, packed));
    EXPECT_EQ(packed, 125u << 16 | 1000);
    header.SetRationalTag(kExifIfd, kExposureTime, 1 << 16 | 60);
    ASSERT_TRUE(D::GetExposureTime(&header, packed));
    EXPECT_EQ(packed, 1u << 16 | 60);
}

TEST(RawImageFileData, CheckSums)
{
    CRawTiffHeader header;
    uint64_t value = 0;
    EXPECT_FALSE(D::GetCheckSum(&header, 2, value));
    ASSERT_TRUE(D::SetCheckSum(&header, 0x1122334455667788ull, 2));
    EXPECT_EQ(Values(header, kMakerNoteIfd, kCheckSumsMaker).size(), 8u);
    EXPECT_EQ(TypeOf(header, kMakerNoteIfd, kCheckSumsMaker), eTiffLong);
    ASSERT_TRUE(D::GetCheckSum(&header, 2, value));
    EXPECT_EQ(value, 0x1122334455667788ull);
    // A zero clears the slot's bit, and the slot no longer answers.
    ASSERT_TRUE(D::SetCheckSum(&header, 0, 2));
    EXPECT_FALSE(D::GetCheckSum(&header, 2, value));
    ASSERT_TRUE(D::SetCheckSum(&header, 5, 14));
    EXPECT_EQ(Values(header, kMakerNoteIfd, kCheckSumsMaker).size(), 16u);
    ASSERT_TRUE(D::GetCheckSum(&header, 14, value));
    EXPECT_EQ(value, 5u);
    EXPECT_FALSE(D::SetCheckSum(&header, 1, 1));
    EXPECT_FALSE(D::SetCheckSum(&header, 1, 15));
    // A list of 16 values is full, and one that does not start with 1 is not ours.
    EXPECT_FALSE(D::SetCheckSum(&header, 1, 3));
    CRawTiffHeader foreign;
    const int32_t other[] = {2, 0, 0, 0};
    foreign.SetMultiIntegerTag(kMakerNoteIfd, kCheckSumsMaker, other, 4, eTiffLong);
    EXPECT_FALSE(D::SetCheckSum(&foreign, 1, 2));
}

TEST(RawImageFileData, ListsImprintAndDumps)
{
    CInstalledDebugManager<> manager;
    CRawTiffHeader header;
    uint32_t count = 1;
    EXPECT_EQ(D::GetBlemishList(&header, count), nullptr);
    EXPECT_EQ(count, 0u);
    // An entry whose values were never loaded.
    header.SetTag(kMakerNoteIfd, kBlemishListMaker, eTiffShort, 40000, 4096, nullptr, false);
    TakeLogEntries();
    EXPECT_EQ(D::GetBlemishList(&header, count), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "kBlemishListMaker Tag incorrectly read by CRawTiffTag::ReadFrom(maxBytes =32768)!! "));

    const int16_t blemishes[] = {3, -2, 7, 40};
    header.SetMultiShortTag(kMakerNoteIfd, kBlemishListMaker, blemishes, 4, kTiffTypeChoose);
    const int16_t hot[] = {2, 10, 5, 6, 1, 11, 9};
    header.SetMultiShortTag(kMakerNoteIfd, kBlackHotPixMaker, hot, 7, kTiffTypeChoose);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("zr-dump-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.string().c_str());
    CScopedDebugKey dumpBlemish("DumpBlemish", 1);
    CScopedDebugKey dumpBlack("DumpBlackImage", 1);
    std::unique_ptr<int16_t[]> list(D::GetBlemishList(&header, count));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(list[1], -2);
    std::unique_ptr<int16_t[]> hotList(D::GetBlackHotPixelList(&header, count));
    ASSERT_EQ(count, 7u);
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_EQ(read(folder / "BlemishRead.txt"), "     0      3\n     1     -2\n     2      7\n     3     40\n");
    EXPECT_EQ(read(folder / "blackImage.txt"),
              "blackHotPixListSize=7\nnumvals      Y      X\n"
              "     2     10       5      6\n"
              "     1     11       9\n");
    std::filesystem::remove_all(folder);

    uint8_t imprint[64];
    EXPECT_FALSE(D::GetImprint(&header, imprint));
    const uint8_t standard[] = {1, 0, 0, 0, 0, 9};
    const uint8_t lens[] = {1, 0, 4};
    header.SetTagData(kMakerNoteIfd, kStandardImprintMaker, std::memcpy(CRawTiffTag::NewData(6), standard, 6), 6,
                      true, eTiffUndefined);
    header.SetTag(kMakerNoteIfd, kLensImprintMaker, eTiffUndefined, 3, 0, nullptr, false);
    std::memcpy(&header.FindTag(kMakerNoteIfd, kLensImprintMaker)->fValue, lens, 3);
    ASSERT_TRUE(D::GetImprint(&header, imprint));
    EXPECT_EQ(imprint[5], 9);
    EXPECT_EQ(imprint[6], 1);
    EXPECT_EQ(imprint[8], 4);

    // A calibration block is copied by its own length, never beyond what was handed over.
    uint8_t block[16] = {0xAB, 0, 0, 0, 12, 0, 0, 0};
    ASSERT_TRUE(D::SetCorrectionData(&header, block, sizeof block));
    EXPECT_EQ(header.FindTag(kMakerNoteIfd, kCorrectionDataMaker)->fCount, 12u);
    block[4] = 200;
    EXPECT_FALSE(D::SetCorrectionData(&header, block, sizeof block));

    TakeLogEntries();
    const int32_t hs[] = {1, 2, 3};
    header.SetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, hs, 3, kTiffTypeChoose);
    std::unique_ptr<int32_t[]> hsList(D::GetHsMulti(&header, count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning: GetHsMulti() found 3 entries (expected 192)"));
}
