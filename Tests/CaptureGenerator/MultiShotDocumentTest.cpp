// Multi-shot documents of the generator read back: through the raw document and its table
// accessors, by libtiff's tiffdump and exiftool, and by a reader of our own in python3 that
// checks every shot's samples against the scene.
#include "CaptureTestSupport.h"
#include "ExternalProgram.h"
#include "InstalledStreamFactory.h"
#include "UCaptureGenerator.h"
#include "UMultiShotDocument.h"
#include "URawFileFormat.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>

namespace {
struct sVariant {
    const char* fName;
    int32_t fShots;
    bool fLossless;
    bool fBigEndian;
    bool fMerged;
    bool fSingleShot;
};

const sVariant kVariants[] = {
    {"four shots II", 4, false, false, false, false},
    {"four shots lossless MM", 4, true, true, false, false},
    {"six shots MM", 6, false, true, false, false},
    {"six shots lossless II", 6, true, false, false, false},
    {"sixteen shots II", 16, false, false, false, false},
    {"sixteen shots lossless MM", 16, true, true, false, false},
    {"merged four shots MM", 4, false, true, true, false},
    {"merged six shots II", 6, false, false, true, false},
    {"merged sixteen shots II", 16, false, false, true, false},
    {"shot 0 alone lossless II", 4, true, false, false, true},
};

sMultiShotParameters Parameters(const sVariant& v)
{
    sMultiShotParameters p;
    p.fSeed = 7;
    p.fShots = v.fShots;
    p.fWidth = 64;
    p.fHeight = 48;
    p.fLossless = v.fLossless;
    p.fBigEndian = v.fBigEndian;
    p.fMerged = v.fMerged;
    p.fSingleShot = v.fSingleShot;
    p.fReservedGap = 100;
    if (!v.fMerged && !v.fSingleShot) {
        p.fLevels = true;
        p.fBadColumns = {21};
        p.fBlemishes = 3;
        p.fHotPixels = 4;
    }
    return p;
}

int32_t DataFormat(const sVariant& v)
{
    if (v.fMerged)
        return 5;
    if (v.fSingleShot)
        return v.fLossless ? 3 : 1;
    return (v.fShots == 4 ? 9 : v.fShots == 6 ? 7 : 11) + (v.fLossless ? 1 : 0);
}

// The table a getter hands over (and its count), taken into a vector. The getter sets the count
// it is given: it is called before the count is read, which an argument list would not promise
// (GCC reads the arguments from the right).
template <typename Get>
std::vector<int32_t> Widen(Get get)
{
    uint32_t count = 0;
    auto* values = get(count);
    std::unique_ptr<std::remove_pointer_t<decltype(values)>[]> owned(values);
    return values ? std::vector<int32_t>(values, values + count) : std::vector<int32_t>();
}
}

// Our reader finds the data format, the shot and sample counts, the raw size and crop, every
// sample, the five maker-note tables and the buffer record's shot count and positions.
TEST(MultiShotDocuments, ReadBackThroughTheDocumentAndItsTables)
{
    CInstalledStreamFactory factory;
    CScratchFolder folder;
    for (const sVariant& v : kVariants) {
        SCOPED_TRACE(v.fName);
        const sMultiShotParameters p = Parameters(v);
        sMultiShotDocument made;
        ASSERT_EQ(MakeMultiShotDocument(p, made), 0);
        EXPECT_EQ(made.fDataFormat, DataFormat(v));
        const std::string path = folder / "capture.vxf";
        ASSERT_EQ(WriteFileAtomically(path, made.fBytes), 0);

        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_NE(document.GetRawHeader(), nullptr);
        EXPECT_EQ(CRawImageFileData::GetDataFormat(document.GetRawHeader(), kRawIfd), DataFormat(v));
        const int32_t components = v.fMerged ? 3 : v.fSingleShot ? 1 : v.fShots;
        EXPECT_EQ(document.GetComponentCount(), components);
        EXPECT_EQ(document.GetShotCount(), v.fSingleShot ? 1 : v.fShots);
        CXPoint size;
        ASSERT_TRUE(document.GetRawSize(size));
        EXPECT_EQ(size.fX, made.fRawWidth);
        EXPECT_EQ(size.fY, made.fRawHeight);
        CXRect box;
        ASSERT_TRUE(document.GetBoundingBox(box));
        const int32_t scale = !v.fMerged && !v.fSingleShot && v.fShots != 4 ? 2 : 1;
        EXPECT_EQ(box, CXRect(0, 0, scale * made.fRawWidth, scale * made.fRawHeight));

        int32_t count = 0;
        document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(size_t(count), made.fSamples.size());
        std::vector<uint16_t> samples(made.fSamples.size());
        EXPECT_EQ(document.ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
        EXPECT_EQ(samples, made.fSamples);

        EXPECT_EQ(Widen([&](uint32_t& n) { return document.GetMultiHsTable(n); }), made.fLevelTable);
        EXPECT_EQ(Widen([&](uint32_t& n) { return document.GetMultiColumns(n); }), (v.fMerged || v.fSingleShot ? std::vector<int32_t>()
                                                                                      : std::vector<int32_t>{21}));
        EXPECT_EQ(Widen([&](uint32_t& n) { return document.GetBlemishList(n); }),
                  std::vector<int32_t>(made.fBlemishList.begin(), made.fBlemishList.end()));
        std::vector<int32_t> hot(made.fHotPixelList.begin(), made.fHotPixelList.end());
        EXPECT_EQ(Widen([&](uint32_t& n) { return document.GetBlackHotPixelList(n); }), hot);
        const std::vector<int32_t> positions = Widen([&](uint32_t& n) { return document.GetShotPositions(n); });
        EXPECT_EQ(positions, v.fMerged || v.fSingleShot ? std::vector<int32_t>() : made.fPositions);
        if (!v.fMerged && !v.fSingleShot) {
            EXPECT_EQ(made.fLevelTable.size(), 192u);
            EXPECT_EQ(made.fBlemishes.size(), 3u);
            EXPECT_EQ(made.fHotPixels.size(), 4u);
        }

        // The stored previews: 8-bit from IFD0, 16-bit from the preview directory, of one size.
        int32_t width = 0, height = 0, width16 = 0, height16 = 0;
        ASSERT_EQ(document.ReadPreview(nullptr, width, height), 0);
        std::vector<uint8_t> preview(size_t(width) * height * 3);
        ASSERT_EQ(document.ReadPreview(preview.data(), width, height), 0);
        EXPECT_TRUE(document.GetPreviewSize(true, width16, height16));
        EXPECT_EQ(std::make_pair(width16, height16), std::make_pair(width, height));
        EXPECT_EQ(std::max(width, height), 256);
        EXPECT_NE(*std::max_element(preview.begin(), preview.end()), 0);

        CSourceInfo* source = document.GetSourceInfo();
        ASSERT_NE(source, nullptr);
        ASSERT_NE(source->GetCaptureInfo(), nullptr);
        const CRawImageBufferInfo& buffer = source->GetCaptureInfo()->GetBufferInfo();
        EXPECT_EQ(buffer.GetShotCount(), v.fSingleShot ? 1 : v.fShots);
        EXPECT_EQ(buffer.GetWidth(), p.fWidth);     // the sensor's, also under a merged doubled picture
        EXPECT_EQ(source->GetCaptureInfo()->GetImageWidth(), made.fOutputWidth);
        EXPECT_EQ(source->GetCaptureInfo()->GetImageHeight(), made.fOutputHeight);
        uint8_t offsets[8] = {};
        if (!v.fSingleShot)
            for (size_t k = 0; k < made.fPositions.size() / 2; ++k) {
                const int32_t pair = (made.fPositions[2 * k] & 3) << 2 | (made.fPositions[2 * k + 1] & 3);
                offsets[k / 2] |= uint8_t(k % 2 ? pair : pair << 4);
            }
        EXPECT_EQ(std::vector<uint8_t>(buffer.fShotOffsets, buffer.fShotOffsets + 8),
                  std::vector<uint8_t>(offsets, offsets + 8));
    }
}

TEST(MultiShotDocuments, TheSameSeedGivesTheSameBytes)
{
    sMultiShotParameters p = Parameters(kVariants[1]);
    p.fMisregistration = {{2, 0.3, -0.2}};
    sMultiShotDocument first, second, other;
    ASSERT_EQ(MakeMultiShotDocument(p, first), 0);
    ASSERT_EQ(MakeMultiShotDocument(p, second), 0);
    EXPECT_EQ(first.fBytes, second.fBytes);
    EXPECT_EQ(first.fTruth, second.fTruth);
    p.fSeed = 8;
    ASSERT_EQ(MakeMultiShotDocument(p, other), 0);
    EXPECT_NE(first.fBytes, other.fBytes);
}

TEST(MultiShotDocuments, RefusesWhatCannotBeMade)
{
    struct sCase {
        const char* fName;
        void (*fChange)(sMultiShotParameters&);
    };
    const sCase cases[] = {
        {"nine shots", [](sMultiShotParameters& p) { p.fShots = 9; }},
        {"an odd width", [](sMultiShotParameters& p) { p.fWidth = 65; }},
        {"a bad column off the sensor", [](sMultiShotParameters& p) { p.fBadColumns = {64}; }},
        {"a misregistered shot 4 of four", [](sMultiShotParameters& p) { p.fMisregistration = {{4, 0.5, 0}}; }},
        {"merged and a single shot", [](sMultiShotParameters& p) { p.fMerged = p.fSingleShot = true; }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sMultiShotParameters p;
        c.fChange(p);
        sMultiShotDocument made;
        std::string error;
        EXPECT_NE(MakeMultiShotDocument(p, made, &error), 0);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(made.fBytes.empty());
    }
}

TEST(MultiShotDocuments, LibtiffAndExiftoolReadThem)
{
    const bool tiffdump = HasProgram("tiffdump"), exiftool = HasProgram("exiftool");
    if (!tiffdump && !exiftool)
        GTEST_SKIP() << "neither tiffdump nor exiftool is installed";
    CScratchFolder folder;
    std::string paths;
    std::vector<std::string> names;
    for (const sVariant& v : kVariants) {
        SCOPED_TRACE(v.fName);
        sMultiShotDocument made;
        ASSERT_EQ(MakeMultiShotDocument(Parameters(v), made), 0);
        names.push_back(folder / ("capture" + std::to_string(names.size()) + ".vxf"));
        ASSERT_EQ(WriteFileAtomically(names.back(), made.fBytes), 0);
        paths += " '" + names.back() + "'";
        if (tiffdump) {
            const sCommandResult run = RunCommand("tiffdump '" + names.back() + "'");
            EXPECT_EQ(run.fStatus, 0) << run.fOutput;
            EXPECT_EQ(run.fOutput.find("rror"), std::string::npos) << run.fOutput;
            // The 8-bit picture in IFD0 and in the one directory chained after it.
            EXPECT_NE(run.fOutput.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos) << run.fOutput;
            EXPECT_NE(run.fOutput.find("Directory 1:"), std::string::npos) << run.fOutput;
            EXPECT_EQ(run.fOutput.find("Directory 2:"), std::string::npos) << run.fOutput;
        }
    }
    if (!exiftool)
        return;
    // The raw directory's samples per pixel, and the maker-note tables it lists (it takes the
    // values of an unknown maker note as placed relative to the note, so only the tags are looked
    // at). One run over every file; each file's part starts with its name.
    const sCommandResult run = RunCommand("exiftool -a -U -G1 -s" + paths);
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_EQ(run.fOutput.find("rror"), std::string::npos) << run.fOutput;
    for (size_t i = 0; i < names.size(); ++i) {
        const sVariant& v = kVariants[i];
        SCOPED_TRACE(v.fName);
        const size_t start = run.fOutput.find(names[i] + "\n");
        ASSERT_NE(start, std::string::npos) << run.fOutput;
        const std::string part = run.fOutput.substr(start, run.fOutput.find("========", start) - start);
        const int32_t components = v.fMerged ? 3 : v.fSingleShot ? 1 : v.fShots;
        EXPECT_NE(part.find("SamplesPerPixel                 : " + std::to_string(components)), std::string::npos)
            << part;
        std::vector<std::string> tags;
        if (!v.fSingleShot)
            tags.push_back("Unknown_0x0021");
        if (!v.fSingleShot && !v.fMerged)
            tags.insert(tags.end(), {"Unknown_0x003b", "Unknown_0x003c", "Unknown_0x003d", "Unknown_0x003e",
                                     "Unknown_0x003f"});
        for (const std::string& tag : tags)
            EXPECT_NE(part.find("[MakerUnknown]  " + tag), std::string::npos) << tag << "\n" << part;
    }
}

// A reader of our own in python3 with numpy parses the uncompressed documents from their bytes
// and finds every shot's samples equal to the scene at that shot's position (levelled by the
// stored table), the damaged sites brighter, the misregistered shot the scene moved, the merged
// picture the scene, and the single shot shot 0.
TEST(MultiShotDocuments, AnIndependentReaderFindsTheSceneInEveryShot)
{
    if (!HasPython3Module("numpy"))
        GTEST_SKIP() << "python3 numpy is not installed";
    CScratchFolder folder;
    std::string arguments;
    int32_t index = 0;
    for (const sVariant& v : kVariants) {
        if (v.fLossless && !v.fSingleShot)
            continue;
        sMultiShotParameters p = Parameters(v);
        p.fLossless = false;
        if (!v.fMerged && !v.fSingleShot)
            p.fMisregistration = {{1, 0.4, -0.3}};
        sMultiShotDocument made;
        ASSERT_EQ(MakeMultiShotDocument(p, made), 0);
        const std::string stem = folder / ("document" + std::to_string(index++));
        ASSERT_EQ(WriteFileAtomically(stem + ".vxf", made.fBytes), 0);
        ASSERT_EQ(WriteMultiShotTruth(stem, p, made), 0);
        arguments += " '" + stem + "'";
    }
    const sCommandResult run = RunCommand(std::string("/usr/bin/python3 '") + ZR_MULTISHOT_READER + "'" + arguments);
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_NE(run.fOutput.find("ALL SHOTS MATCH"), std::string::npos) << run.fOutput;
}

// The four shots as the four-frame file of another make: every pixel holds red, the two greens
// and blue of the scene at that pixel, in that make's range; only four separate shots make one.
TEST(MultiShotDocuments, FourFrameFileHoldsTheSceneAtEveryPixel)
{
    sMultiShotParameters p;
    p.fWidth = 32;
    p.fHeight = 24;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(MakePixelShiftFrames(p, bytes), 0);
    const CTiffPeek peek(bytes);
    const uint32_t ifd0 = peek.FirstDirectory();
    EXPECT_EQ(peek.Entry(ifd0, 277).fValue, 4u);
    const uint32_t offset = peek.Entry(ifd0, 273).fValue;
    ASSERT_EQ(peek.Entry(ifd0, 279).fValue, 32u * 24 * 4 * 2);
    ASSERT_LE(offset + 32u * 24 * 4 * 2, bytes.size());
    for (int32_t y = 0; y < 24; ++y)
        for (int32_t x = 0; x < 32; ++x)
            for (int32_t s = 0; s < 4; ++s) {
                const int32_t channel = s == 0 ? 0 : s == 3 ? 2 : 1;
                const long want = 512 + std::lround(MultiShotScene(p.fSeed, 32, 24, x, y, channel) / 4);
                ASSERT_EQ(long(peek.U16(offset + ((uint32_t(y) * 32 + uint32_t(x)) * 4 + uint32_t(s)) * 2)), want)
                    << x << ", " << y << ", sample " << s;
            }
    for (const int32_t shots : {6, 16}) {
        p.fShots = shots;
        EXPECT_NE(MakePixelShiftFrames(p, bytes), 0);
    }
}
