// The raw buffer's insertion of a back's own preview: 8-bit, 16-bit and fast previews against a
// numpy model of the insertion, the edge cases of the conversion, the callback's kind and the
// preview copy, the dump file, headers that ask for more than the record holds, and gains or
// colour matrices that would divide by zero.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "UCameraPreferences.h"
#include "UCaptureHeader.h"
#include "URawHardwarePreview.h"
#include "URawImageBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds the arguments of the latest callback. A further call overwrites them and raises fCalls, so
// the tests check fCalls for 1 before trusting the rest. fPixels is a copy, which lets a test
// compare the pixels after the insertion has returned.
struct sShown {
    int32_t fCalls = 0;
    int32_t fWidth = 0, fHeight = 0, fCoveredWidth = 0, fCoveredHeight = 0, fKind = 0;
    int32_t fImageId = 0;
    double fAngle = 0;
    std::vector<uint16_t> fPixels;
};

// Preview callback of the tests. The data pointer is the fUserData that CShowingBuffer sets, so it
// must point to an sShown.
void Receive(int32_t width, int32_t height, int32_t coveredWidth, int32_t coveredHeight, const uint16_t* pixels,
             void* data, double angle, const sCaptureSettingsBlock* header, int32_t kind)
{
    auto* shown = static_cast<sShown*>(data);
    ++shown->fCalls;
    shown->fWidth = width;
    shown->fHeight = height;
    shown->fCoveredWidth = coveredWidth;
    shown->fCoveredHeight = coveredHeight;
    shown->fKind = kind;
    shown->fAngle = angle;
    // An id of -1 marks a call without a header block, which keeps it apart from a header whose id
    // is 0.
    shown->fImageId = header ? header->GetInt32(sCaptureSettingsBlock::kImageIdOffset) : -1;
    // A preview has three 16-bit samples per pixel, so 2 x 1 pixels copy 6 samples. A null pointer
    // gives an empty range and leaves fPixels empty, which is how the refusal test recognises a
    // report without an image. The size_t casts come before the multiplication to keep it out of
    // 32-bit arithmetic.
    shown->fPixels.assign(pixels, pixels ? pixels + size_t(width) * size_t(height) * 3 : pixels);
}

// A buffer whose preview callback records what it gets, covering 40 x 30 of its active area.
struct CShowingBuffer {
    // Registers the preview request in the constructor body, when both members already exist. The
    // request keeps the address of fShown, so the object has to stay where it was built for as
    // long as the buffer may call back. Without a callback the user data is still set.
    explicit CShowingBuffer(bool withCallback = true)
    {
        sRawPreviewRequest request;
        request.fCallback = withCallback ? &Receive : nullptr;
        request.fUserData = &fShown;
        // The covered size follows from these edges: 44 - 4 = 40 wide and 38 - 8 = 30 high. The
        // tests expect these two numbers, swapped after a quarter turn.
        request.fTop = 8;
        request.fLeft = 4;
        request.fBottom = 38;
        request.fRight = 44;
        fBuffer.SetupPreview(request);
    }
    CRawImageBuffer fBuffer{64, 48};
    sShown fShown;
};

// Builds the smallest header the insertion needs. The kinds used here are 16 for 8-bit, 17 for
// 16-bit and 3 for fast previews; sensor 10 is the default because the cases treat it as neither
// stitched nor four-quadrant. The colour matrix stays as constructed, and the near-identity edge
// case, which changes one element of it, relies on that being the identity.
CCaptureSettings Header(uint8_t kind, int32_t width, int32_t height, int32_t rotation = 0, int32_t sensor = 10)
{
    CCaptureSettings header;
    header.fPreviewType = kind;
    header.fPreviewWidth = uint16_t(width);
    header.fPreviewHeight = uint16_t(height);
    header.fOrientation = int16_t(rotation);
    // The tests look for this 77 again in the header block given to the callback, in the preview
    // copy and in the log lines.
    header.fImageIdLow = 77;
    header.fCCDType = sensor;
    header.fWhiteLevelGain = 1.0;
    // A size of 0 x 0 means no companion block; cases that send one set both fields afterwards.
    header.fExtraDarkWidth = 0;
    header.fExtraDarkHeight = 0;
    return header;
}

// Fills a record that owns nothing: header, pixels and companion are plain pointers and must
// outlive the insertion. For 8-bit previews the companion argument carries the tone table, for
// stitched fast previews the extra dark block. Sizes are in bytes, not samples. Gains,
// calibration, half gains and gain map keep their defaults unless the caller sets them.
sHardwarePreview Record(const CCaptureSettings& header, const void* pixels, size_t pixelBytes,
                        const uint16_t* companion = nullptr, size_t companionBytes = 0)
{
    sHardwarePreview record;
    record.fHeader = &header;
    record.fPixels = static_cast<const uint8_t*>(pixels);
    record.fPixelBytes = pixelBytes;
    record.fCompanion = companion;
    record.fCompanionBytes = companionBytes;
    // With a value of 1 the callback's kind is 1, or 2 when the insertion's flag is set.
    record.fValue = 1;
    return record;
}

// Writes the values in the machine's own byte order, with no header or count, so the reader has to
// know the element type and the number of values.
template <class T>
void WriteValues(const std::string& path, const std::vector<T>& values)
{
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // model program is started.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

// A file that cannot be opened gives an empty vector, which then fails the caller's comparison of
// sizes or contents.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One row of the model test. The same values go to the external model as JSON and to the buffer
// through the header and the record, so a new field has to be passed on both ways.
struct sModelCase {
    const char* fName;
    const char* fKind;   // "rgb8", "rgb16" or "fast"
    int32_t fWidth, fHeight, fRotation;
    // Goes to the model and to SetShotCount; the cases use 1 and 4.
    int32_t fShots;
    double fGains[3];
    double fMatrix[9];
    double fGainValue;
    int32_t fSensor;
    int32_t fCompanionWidth, fCompanionHeight;   // 0: no companion block
    bool fCalibration;
    uint16_t fHalfGains[2];
    bool fGainMap;
    // Lowest value of the random fast samples. The first row spans 400 values above it and the
    // other rows 30000, so even a base of 5000 ends at 34999 and fits 16 bits. Other kinds ignore
    // it.
    int32_t fDarkBase;
};

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Each row sums to 1, such as 1.2 - 0.15 - 0.05, so the matrix mixes the channels but leaves a
// grey pixel grey.
constexpr double kMixing[9] = {1.2, -0.15, -0.05, -0.1, 1.15, -0.05, 0.02, -0.3, 1.28};

// A debug key set while the object lives.
class CScopedPreviewKey {
public:
    // The key is set and removed with the same false argument, and gDebugManager has to be valid
    // at both moments. A test therefore creates its debug manager before any of these objects.
    explicit CScopedPreviewKey(const char* name) : fName(name) { gDebugManager->SetKey(fName, false, 1); }
    // Not copyable, because the destructor of a copy would remove the key while the first object
    // still counts on it.
    CScopedPreviewKey(const CScopedPreviewKey&) = delete;
    CScopedPreviewKey& operator=(const CScopedPreviewKey&) = delete;
    ~CScopedPreviewKey() { gDebugManager->RemoveKey(fName, false); }

private:
    std::string fName;
};

// Seventeen significant digits are enough for a double to survive the trip through text unchanged.
// The model thus computes with the same gains as the buffer, which a bit for bit comparison needs.
std::string Number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}   // namespace

// Every preview kind, rotation and rule against the model, bit for bit.
TEST(RawHardwarePreview, PreviewsMatchTheModel)
{
    CInstalledDebugManager<> debug;
    // Only the last two entries are not zero, and the JSON below gives the model just these two as
    // [310, -190]. A change here has to be made there as well.
    const int16_t kCalibration[6] = {0, 0, 0, 0, 310, -190};
    // clang-format off
    const sModelCase cases[] = {
        {"8-bit, red gain above blue, scaled", "rgb8", 9, 7, 0, 1, {2.0, 1.0, 1.5}, {}, 2.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"8-bit, red gain below blue, normalised", "rgb8", 9, 7, 90, 1, {0.5, 1.0, 0.8}, {}, 1.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"8-bit, red gain at most 1 above blue", "rgb8", 6, 5, 180, 1, {0.9, 0.6, 0.7}, {}, 1.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"8-bit, colour matrix", "rgb8", 8, 6, 180, 1, {1.0, 1.0, 1.0}, {}, 1.5, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"8-bit, multi-shot turned", "rgb8", 8, 5, 270, 4, {1.2, 1.0, 1.1}, {}, 1.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"16-bit, clip", "rgb16", 7, 5, 270, 1, {1.0, 1.0, 1.0}, {}, 1.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"16-bit, turned a quarter", "rgb16", 7, 5, 90, 4, {1.0, 1.0, 1.0}, {}, 1.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 0},
        {"fast, plain, mean clean-up", "fast", 10, 7, 0, 1, {1.3, 0.9, 1.7}, {}, 3.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 300},
        {"fast, plain, gain map, neighbour clean-up", "fast", 10, 7, 90, 1, {1.0, 1.0, 1.0}, {}, 3.5, 10, 0, 0, false, {0x8000, 0x8000}, true, 300},
        {"fast, plain, smoothing", "fast", 9, 8, 270, 1, {1.1, 1.0, 0.8}, {}, 7.0, 10, 0, 0, false, {0x8000, 0x8000}, false, 300},
        {"fast, stitched, calibration and half gains", "fast", 12, 7, 180, 1, {1.2, 1.0, 1.4}, {}, 3.0, 12, 0, 0, true, {0x8000, 0x7A00}, false, 300},
        {"fast, stitched, companion ring", "fast", 12, 9, 0, 1, {1.0, 1.0, 1.0}, {}, 3.5, 8, 4, 9, false, {0x8400, 0x8000}, false, 300},
        {"fast, stitched, companion, calibration, gain map", "fast", 14, 8, 270, 1, {1.3, 1.0, 1.1}, {}, 7.0, 14, 5, 6, true, {0x7E00, 0x8200}, true, 300},
        {"fast, stitched, black above 4000", "fast", 8, 5, 90, 1, {1.0, 1.0, 1.0}, {}, 1.0, 9, 0, 0, false, {0x8000, 0x8000}, false, 5000},
    };
    // clang-format on
    for (size_t index = 0; index < std::size(cases); ++index) {
        const sModelCase& c = cases[index];
        SCOPED_TRACE(c.fName);
        // The seed depends on the position in the table, so a case gets the same data on every
        // run. Inserting a case in the middle gives the later ones other data.
        std::mt19937 random(uint32_t(11 + index));
        const std::string kind = c.fKind;
        // The matrix is chosen by the case's name: a name that contains "matrix" gets kMixing,
        // others the identity. Renaming a case can therefore change what it tests.
        const bool matrix = std::string(c.fName).find("matrix") != std::string::npos;
        const double* colours = matrix ? kMixing : kIdentity;
        CCaptureSettings header = Header(kind == "rgb8" ? 16 : kind == "rgb16" ? 17 : 3, c.fWidth, c.fHeight,
                                         c.fRotation, c.fSensor);
        std::copy_n(colours, 9, header.fColorMatrix);
        header.fWhiteLevelGain = c.fGainValue;
        header.fExtraDarkWidth = uint16_t(c.fCompanionWidth);
        header.fExtraDarkHeight = uint16_t(c.fCompanionHeight);

        CFixtureFolder folder;
        const size_t values = size_t(c.fWidth) * size_t(c.fHeight) * 3;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> samples, table, companion;
        std::vector<int16_t> gainMap;
        if (kind == "rgb8") {
            bytes.resize(values);
            // About a quarter of the bytes fall in 241 to 255 and the others in 0 to 240, so that
            // small fixtures still contain many values near the top of the range.
            for (uint8_t& v : bytes)
                v = random() % 4 == 0 ? uint8_t(241 + random() % 15) : uint8_t(random() % 241);
            // The step of 7 shares no factor with the three channels, so the 255s move through
            // them: index 0 is red, 7 is green and 14 is blue.
            for (size_t i = 0; i < values; i += 7)
                bytes[i] = 255;
            // 256 byte values times three channels make 768 entries, or the 1536 bytes stated in
            // the record.
            table.resize(768);
            for (uint16_t& v : table)
                v = uint16_t(random());
            WriteValues(folder / "pixels.bin", bytes);
            WriteValues(folder / "table.bin", table);
        } else if (kind == "rgb16") {
            samples.resize(values);
            // About a fifth of the samples lie in 65528 to 65535, on both sides of the limit of
            // 65530 above which a pixel turns white.
            for (uint16_t& v : samples)
                v = random() % 5 == 0 ? uint16_t(65528 + random() % 8) : uint16_t(random());
            WriteValues(folder / "pixels.bin", samples);
        } else {
            samples.resize(values);
            // The first row of a fast preview is its dark row, from which the black is taken, and
            // does not appear in the image. It gets a narrow range of values, while the image rows
            // get a wide one.
            for (size_t i = 0; i < values; ++i)
                samples[i] = i < size_t(c.fWidth) * 3 ? uint16_t(c.fDarkBase + random() % 400)
                                                      : uint16_t(c.fDarkBase + random() % 30000);
            WriteValues(folder / "pixels.bin", samples);
            if (c.fCompanionWidth > 0) {
                companion.resize(size_t(c.fCompanionWidth) * size_t(c.fCompanionHeight) * 3);
                for (uint16_t& v : companion)
                    v = uint16_t(200 + random() % 600);
                WriteValues(folder / "companion.bin", companion);
            }
            if (c.fGainMap) {
                // The map has one row less than the samples because the dark row is not shown: a
                // 10 x 7 preview has 10 x 6 x 3 entries.
                gainMap.resize(size_t(c.fWidth) * size_t(c.fHeight - 1) * 3);
                for (int16_t& v : gainMap)
                    v = int16_t(10000 + random() % 22000);
                // Adds one negative gain, which the random range of 10000 to 31999 cannot produce.
                gainMap[1] = -500;
                WriteValues(folder / "gainmap.bin", gainMap);
            }
        }
        std::string json = "{\"kind\": \"" + kind + "\", \"width\": " + std::to_string(c.fWidth) +
                           ", \"height\": " + std::to_string(c.fHeight) + ", \"rotation\": " +
                           std::to_string(c.fRotation) + ", \"shots\": " + std::to_string(c.fShots) + ", \"gains\": [" +
                           Number(c.fGains[0]) + ", " + Number(c.fGains[1]) + ", " + Number(c.fGains[2]) +
                           "], \"matrix\": [";
        for (int32_t i = 0; i < 9; ++i)
            json += Number(colours[i]) + (i < 8 ? ", " : "]");
        json += ", \"gain_value\": " + Number(c.fGainValue) + ", \"sensor\": " + std::to_string(c.fSensor) +
                ", \"companion\": " + (c.fCompanionWidth > 0 ? "true" : "false") +
                ", \"companion_width\": " + std::to_string(c.fCompanionWidth) +
                ", \"companion_height\": " + std::to_string(c.fCompanionHeight) + ", \"calibration\": " +
                (c.fCalibration ? "[310, -190]" : "null") + ", \"half_gains\": [" + std::to_string(c.fHalfGains[0]) +
                ", " + std::to_string(c.fHalfGains[1]) + "], \"gain_map\": " + (c.fGainMap ? "true" : "false") + "}";
        std::ofstream(folder / "case.json") << json;
        const sCommandResult run = RunCommand(std::string(kSystemPython) + " '" + ZR_RAW_HARDWARE_PREVIEW_MODEL + "' '" +
                                              folder.Path() + "'");
        // Stops here when the model fails and shows its output, since there would be no expected
        // pixels to compare with.
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        const std::vector<uint8_t> expected = ReadBytes(folder / "expected.bin");
        // The model writes the size after cropping and turning. If size.txt cannot be read, a zero
        // remains and the size checks fail.
        int32_t expectedWidth = 0, expectedHeight = 0;
        std::ifstream(folder / "size.txt") >> expectedWidth >> expectedHeight;

        CShowingBuffer showing;
        // The shot count has to be set before the insertion, which is where the preview is
        // converted.
        showing.fBuffer.SetShotCount(c.fShots);
        // The record points into header, bytes, table, samples and companion, which is why these
        // are declared outside the branches that fill them. 16-bit samples count two bytes each.
        sHardwarePreview record = kind == "rgb8" ? Record(header, bytes.data(), bytes.size(), table.data(), 1536)
                                                 : Record(header, samples.data(), samples.size() * 2,
                                                          companion.empty() ? nullptr : companion.data(),
                                                          companion.size() * 2);
        std::copy_n(c.fGains, 3, record.fGains);
        record.fCalibrationValues = c.fCalibration ? kCalibration : nullptr;
        record.fHalfGains[0] = c.fHalfGains[0];
        record.fHalfGains[1] = c.fHalfGains[1];
        record.fGainMap = gainMap.empty() ? nullptr : gainMap.data();
        showing.fBuffer.InsertHardwarePreview(record, false);

        const sShown& shown = showing.fShown;
        ASSERT_EQ(shown.fCalls, 1);
        EXPECT_EQ(shown.fWidth, expectedWidth);
        EXPECT_EQ(shown.fHeight, expectedHeight);
        // This has to be an assertion that ends the test: the memcmp below reads as many bytes as
        // the model wrote and would run past a shorter preview.
        ASSERT_EQ(shown.fPixels.size() * 2, expected.size());
        EXPECT_EQ(std::memcmp(shown.fPixels.data(), expected.data(), expected.size()), 0);
        // A quarter turn swaps the covered size, so 40 x 30 becomes 30 x 40; a half turn leaves it
        // alone.
        const bool quarter = c.fRotation == 90 || c.fRotation == 270;
        EXPECT_EQ(shown.fCoveredWidth, quarter ? 30 : 40);
        EXPECT_EQ(shown.fCoveredHeight, quarter ? 40 : 30);
        EXPECT_EQ(shown.fAngle, double(c.fRotation));
        EXPECT_EQ(showing.fBuffer.GetRotation(), c.fRotation);
        // Rows are counted in the finished preview, not in the source. The fast 10 x 7 case turned
        // by 90 loses its dark row, becomes 6 x 10 and reports 10 rows.
        EXPECT_EQ(showing.fBuffer.GetPreviewRecord().GetRowsDone(), expectedHeight);
    }
}

// The conversion's edge cases, each on a fixture of a few pixels.
TEST(RawHardwarePreview, EdgeCases)
{
    CInstalledDebugManager<> debug;
    {
        SCOPED_TRACE("16-bit values above 65530 are white");
        const CCaptureSettings header = Header(17, 2, 1);
        // One sample above the limit turns its whole pixel white, although the other two are 100.
        // In the second pixel 65530 is still at the limit, and the pixel passes unchanged.
        const std::vector<uint16_t> pixels = {65531, 100, 100, 65530, 100, 100};
        CShowingBuffer showing;
        showing.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), 12), false);
        EXPECT_EQ(showing.fShown.fPixels, std::vector<uint16_t>({0xFFFF, 0xFFFF, 0xFFFF, 65530, 100, 100}));
    }
    {
        SCOPED_TRACE("a matrix within 0.0001 of the identity is the identity");
        std::vector<uint16_t> table(768, 0);
        // The table interleaves the channels, so byte 100 reads its red at 3 * 100 = 300, green at
        // 301 and blue at 302. Distinct entries show a swapped channel at once.
        table[300] = 10000;
        table[301] = 20000;
        table[302] = 30000;
        const std::vector<uint8_t> bytes = {100, 100, 100};
        const struct {
            // The inverse of the matrix is applied. An offset of 0.00005 is within the tolerance
            // and leaves 10000, while 0.0002 gives 10000 / 1.0002, about 9998.
            double fOff;
            std::vector<uint16_t> fExpected;
        } offsets[] = {{0.00005, {10000, 20000, 30000}}, {0.0002, {9998, 20000, 30000}}};
        for (const auto& o : offsets) {
            CCaptureSettings header = Header(16, 1, 1);
            header.fColorMatrix[0] = 1.0 + o.fOff;
            CShowingBuffer showing;
            showing.fBuffer.InsertHardwarePreview(Record(header, bytes.data(), 3, table.data(), 1536), false);
            EXPECT_EQ(showing.fShown.fPixels, o.fExpected) << o.fOff;
        }
    }
    {
        SCOPED_TRACE("the kind and the header block");
        const CCaptureSettings header = Header(17, 1, 1);
        const std::vector<uint16_t> pixels = {1, 2, 3};
        // The low byte of the value decides first: 0x100 has a low byte of 0 and gives kind 3
        // whatever the flag. 1 and 0x1FF have a low byte other than 0, and there the flag selects
        // 2 over 1.
        const struct {
            int32_t fValue;
            bool fFlag;
            int32_t fKind;
        } kinds[] = {{1, false, 1}, {1, true, 2}, {0x100, true, 3}, {0x100, false, 3}, {0x1FF, false, 1}};
        for (const auto& k : kinds) {
            CShowingBuffer showing;
            sHardwarePreview record = Record(header, pixels.data(), 6);
            record.fValue = k.fValue;
            showing.fBuffer.InsertHardwarePreview(record, k.fFlag);
            EXPECT_EQ(showing.fShown.fKind, k.fKind) << k.fValue << " " << k.fFlag;
            EXPECT_EQ(showing.fShown.fImageId, 77);
        }
    }
    {
        SCOPED_TRACE("a fast preview of 640 x 481 shows 640 x 480 pixels");
        // The missing row is the dark one. All samples are 0 because only the sizes are checked,
        // once upright and once with width and height exchanged.
        const std::vector<uint16_t> pixels(size_t(640) * 481 * 3, 0);
        for (int32_t rotation : {0, 90}) {
            const CCaptureSettings header = Header(3, 640, 481, rotation);
            CShowingBuffer showing;
            showing.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), pixels.size() * 2), false);
            EXPECT_EQ(showing.fShown.fWidth, rotation == 0 ? 640 : 480);
            EXPECT_EQ(showing.fShown.fHeight, rotation == 0 ? 480 : 640);
        }
    }
    {
        SCOPED_TRACE("an 8-wide stitched frame: positions 1, 3 and 16 are column 7's green, red and blue");
        std::vector<uint16_t> pixels(8 * 2 * 3, 0);
        // Index 24 is the start of the second row, 8 pixels times 3 samples. The dark row before
        // it stays 0, so black subtraction leaves the three values as they are.
        pixels[24 + 1] = 1000;
        pixels[24 + 3] = 2000;
        pixels[24 + 16] = 3000;
        const CCaptureSettings header = Header(3, 8, 2, 0, 12);
        CShowingBuffer showing;
        showing.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), pixels.size() * 2), false);
        std::vector<uint16_t> expected(8 * 3, 0);
        // Column 7 starts at 7 * 3 = 21, so these are its red, green and blue. The zeros elsewhere
        // prove that no value lands twice.
        expected[21] = 2000;
        expected[22] = 1000;
        expected[23] = 3000;
        EXPECT_EQ(showing.fShown.fPixels, expected);
    }
    {
        SCOPED_TRACE("a stitched black above 4000 counts as 4000, from the dark row or the companion rows");
        // Both sources of black hold 5000, which counts as 4000, so samples of 6000 come out as
        // 2000. Without the limit they would be 1000.
        std::vector<uint16_t> pixels(8 * 3 * 3, 6000);
        std::fill_n(pixels.begin(), 24, uint16_t(5000));
        const std::vector<uint16_t> companion(2 * 3 * 3, 5000);
        for (bool withCompanion : {false, true}) {
            CCaptureSettings header = Header(3, 8, 3, 0, 12);
            // The header announces a 2 x 3 block in both rounds. When the record carries no
            // companion, the preview is still shown and the black comes from the dark row.
            header.fExtraDarkWidth = 2;
            header.fExtraDarkHeight = 3;
            CShowingBuffer showing;
            showing.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), pixels.size() * 2,
                                                         withCompanion ? companion.data() : nullptr,
                                                         withCompanion ? companion.size() * 2 : 0),
                                                  false);
            EXPECT_EQ(showing.fShown.fPixels, std::vector<uint16_t>(8 * 2 * 3, 2000)) << withCompanion;
        }
    }
}

// The copy of each fast preview, and the callback's absence: nothing is shown and nothing copied.
TEST(RawHardwarePreview, PreviewCopyAndNoCallback)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels(6 * 4 * 3);
    // The first 18 samples are the dark row of 6 pixels. The others rise by 37 and are all
    // different, so a misplaced pixel would show.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(i < 18 ? 100 : 500 + 37 * i);
    const CCaptureSettings header = Header(3, 6, 4, 90);
    sPreviewCopy copy;
    {
        CShowingBuffer showing;
        showing.fBuffer.SetPreviewCopy(&copy);
        sHardwarePreview record = Record(header, pixels.data(), pixels.size() * 2);
        // A low byte of 0 gives kind 3 even though the flag is set.
        record.fValue = 0;
        showing.fBuffer.InsertHardwarePreview(record, true);
        ASSERT_EQ(showing.fShown.fCalls, 1);
        // Four rows less the dark one leave 6 x 3 pixels, and the turn by 90 makes them 3 x 6. The
        // copy holds the finished preview rather than the source.
        EXPECT_EQ(copy.fWidth, 3);
        EXPECT_EQ(copy.fHeight, 6);
        EXPECT_EQ(copy.fCoveredWidth, 30);
        EXPECT_EQ(copy.fCoveredHeight, 40);
        EXPECT_EQ(copy.fKind, 3);
        EXPECT_EQ(copy.fHeader.GetInt32(sCaptureSettingsBlock::kImageIdOffset), 77);
        EXPECT_EQ(std::vector<uint16_t>(copy.fPixels.get(), copy.fPixels.get() + 3 * 6 * 3), showing.fShown.fPixels);
    }
    {
        CShowingBuffer silent(false);
        sPreviewCopy untouched;
        silent.fBuffer.SetPreviewCopy(&untouched);
        silent.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), pixels.size() * 2), false);
        EXPECT_EQ(silent.fShown.fCalls, 0);
        EXPECT_EQ(untouched.fPixels, nullptr);
        // The header asks for 90, but without a callback the buffer's rotation stays at 0 too.
        EXPECT_EQ(silent.fBuffer.GetRotation(), 0);
    }
}

// With the preferences' dump flag the file holds the source pixels (and for a fast preview its
// companion block and the finished preview), also without a callback.
TEST(RawHardwarePreview, DumpFileHoldsTheListedBytes)
{
    CInstalledDebugManager<> debug;
    CFixtureFolder folder;
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.Path().c_str());
    CCameraPreferences preferences;
    preferences.fDumpHardwarePreview = true;
    CCameraPreferences* saved = gCameraPreferences;
    // The global now points to a local object, so it has to be set back before this test's scope
    // ends.
    gCameraPreferences = &preferences;
    const std::string dump = folder / "HWPreview.raw";
    auto asBytes = [](const auto& values) {
        const auto* first = reinterpret_cast<const uint8_t*>(values.data());
        return std::vector<uint8_t>(first, first + values.size() * sizeof(values[0]));
    };

    std::vector<uint16_t> pixels(8 * 3 * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint16_t(300 + 11 * i);
    const std::vector<uint16_t> companion(2 * 3 * 3, 250);
    CCaptureSettings fast = Header(3, 8, 3, 0, 12);
    fast.fExtraDarkWidth = 2;
    fast.fExtraDarkHeight = 3;
    {
        CShowingBuffer showing;
        showing.fBuffer.InsertHardwarePreview(
            Record(fast, pixels.data(), pixels.size() * 2, companion.data(), companion.size() * 2), false);
        ASSERT_EQ(showing.fShown.fCalls, 1);
        std::vector<uint8_t> expected = asBytes(pixels);
        const std::vector<uint8_t> second = asBytes(companion), shown = asBytes(showing.fShown.fPixels);
        // The order in the file is source, companion, finished preview: 144 + 36 + 96 = 276 bytes
        // for this fixture. The preview is smaller than the source by its dark row.
        expected.insert(expected.end(), second.begin(), second.end());
        expected.insert(expected.end(), shown.begin(), shown.end());
        EXPECT_EQ(ReadBytes(dump), expected);
    }
    {
        CShowingBuffer silent(false);
        silent.fBuffer.InsertHardwarePreview(Record(fast, pixels.data(), pixels.size() * 2), false);
        // This insertion sends no companion and finishes no preview, so the 144 source bytes are
        // all that is left. It also shows that a new dump replaces the earlier file instead of
        // adding to it.
        EXPECT_EQ(ReadBytes(dump), asBytes(pixels));
    }
    {
        const CCaptureSettings eightBit = Header(16, 2, 2);
        const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        const std::vector<uint16_t> table(768, 9);
        CShowingBuffer showing;
        showing.fBuffer.InsertHardwarePreview(Record(eightBit, bytes.data(), bytes.size(), table.data(), 1536), false);
        EXPECT_EQ(showing.fShown.fCalls, 1);
        // For an 8-bit preview the file holds the 12 source bytes alone, without the tone table or
        // the converted pixels.
        EXPECT_EQ(ReadBytes(dump), bytes);
    }
    gCameraPreferences = saved;
}

// A header that asks for more than the record holds, or for no pixels, is refused: a log line
// and an unavailable-image report, and nothing read past a block (the blocks are exactly as
// large as the record says, for the address sanitizer to see).
TEST(RawHardwarePreview, HostileHeadersAreRefused)
{
    CInstalledDebugManager<> debug;
    struct sCase {
        const char* fName;
        uint8_t fKind;
        int32_t fWidth, fHeight, fSensor;
        int32_t fCompanionWidth, fCompanionHeight;
        size_t fPixelBytes, fCompanionBytes;   // what the record holds
    };
    // Several cases miss by little: 9 x 9 16-bit pixels need 486 bytes and get 432, the 8-bit case
    // lacks one byte, and the 64 x 48 fast case lacks one row. A companion of 200 x 100 would need
    // 120000 bytes and has 96. A fast preview of one row has enough bytes but nothing to show
    // after its dark row.
    const sCase cases[] = {
        {"16-bit larger than its pixels", 17, 9, 9, 10, 0, 0, 9 * 8 * 6, 0},
        {"8-bit larger than its pixels", 16, 9, 9, 10, 0, 0, 9 * 9 * 3 - 1, 1536},
        {"8-bit tone table short", 16, 2, 2, 10, 0, 0, 12, 1000},
        {"8-bit without a tone table", 16, 2, 2, 10, 0, 0, 12, 0},
        {"fast larger than its pixels", 3, 64, 48, 10, 0, 0, 6 * 64 * 47, 0},
        {"fast companion larger than sent", 3, 8, 4, 12, 200, 100, 6 * 8 * 4, 6 * 4 * 4},
        {"fast stitched companion of no size", 3, 8, 4, 12, 0, 0, 6 * 8 * 4, 6 * 4 * 4},
        {"fast of one row", 3, 8, 1, 10, 0, 0, 6 * 8, 0},
        {"no width", 17, 0, 9, 10, 0, 0, 0, 0},
        {"no height", 3, 9, 0, 10, 0, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CCaptureSettings header = Header(c.fKind, c.fWidth, c.fHeight, 0, c.fSensor);
        header.fExtraDarkWidth = uint16_t(c.fCompanionWidth);
        header.fExtraDarkHeight = uint16_t(c.fCompanionHeight);
        // The high part of the id is set to show that the log lines name the low part, 77.
        header.fImageIdHigh = 4242;
        std::vector<uint8_t> pixels(c.fPixelBytes, 7);
        std::vector<uint16_t> companion(c.fCompanionBytes / 2, 3);
        const bool withCompanion = c.fCompanionBytes > 0 || c.fKind == 16;
        CShowingBuffer showing;
        // Discards entries from earlier cases, so that the messages checked below come from this
        // insertion.
        TakeLogEntries();
        showing.fBuffer.InsertHardwarePreview(Record(header, pixels.empty() ? nullptr : pixels.data(), c.fPixelBytes,
                                                     withCompanion && !companion.empty() ? companion.data() : nullptr,
                                                     c.fCompanionBytes),
                                              false);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "InsertHardwarePreview(77) refused"));
        EXPECT_TRUE(LogHas(log, "ImageUnavailable(77) Invalidate"));
        // A refusal still reaches the callback once, without pixels and with kind 4, so the
        // receiver learns that no image will come.
        ASSERT_EQ(showing.fShown.fCalls, 1);
        EXPECT_TRUE(showing.fShown.fPixels.empty());
        EXPECT_EQ(showing.fShown.fKind, 4);
    }
}

// Gains of 0 or no number, a colour matrix without an inverse, and a preview gain value of 0
// give defined pixels, never a division by zero.
TEST(RawHardwarePreview, ZeroGainsAndSingularMatricesStayDefined)
{
    CInstalledDebugManager<> debug;
    // A ramp with distinct entries; the largest, 767 * 80 = 61360, still fits 16 bits.
    std::vector<uint16_t> table(768);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = uint16_t(i * 80);
    // Three pixels: two with bytes near the top of the range, then a plain grey of 100. Only the
    // grey one is compared, and its entries are 24000, 24080 and 24160.
    const std::vector<uint8_t> bytes = {255, 255, 100, 250, 200, 255, 100, 100, 100};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The second row of the singular matrix is twice the first, so its determinant is 0. The other
    // cases put a zero or a NaN into the gains, the gain value or the matrix.
    const struct {
        const char* fName;
        double fGains[3];
        double fMatrix[9];
        double fGainValue;
    } cases[] = {
        {"zero red gain", {0, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0},
        {"gains no number", {nan, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, nan},
        {"singular matrix", {1, 1, 1}, {1, 2, 3, 2, 4, 6, 0, 0, 1}, 1.0},
        {"matrix no number", {1, 1, 1}, {nan, 0, 0, 0, 1, 0, 0, 0, 1}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CCaptureSettings header = Header(16, 3, 1);
        std::copy_n(c.fMatrix, 9, header.fColorMatrix);
        header.fWhiteLevelGain = c.fGainValue;
        CShowingBuffer showing;
        sHardwarePreview record = Record(header, bytes.data(), bytes.size(), table.data(), 1536);
        std::copy_n(c.fGains, 3, record.fGains);
        showing.fBuffer.InsertHardwarePreview(record, false);
        ASSERT_EQ(showing.fShown.fCalls, 1);
        // Taken as identity with unit gains: the last pixel is its table entries.
        EXPECT_EQ(std::vector<uint16_t>(showing.fShown.fPixels.begin() + 6, showing.fShown.fPixels.end()),
                  std::vector<uint16_t>({table[300], table[301], table[302]}));
    }
    {
        SCOPED_TRACE("fast preview gains no number");
        std::vector<uint16_t> pixels(4 * 2 * 3, 1000);
        std::fill_n(pixels.begin(), 12, uint16_t(0));
        const CCaptureSettings header = Header(3, 4, 2);
        CShowingBuffer showing;
        sHardwarePreview record = Record(header, pixels.data(), pixels.size() * 2);
        // A NaN and an infinite gain both count as 1: the samples of 1000 over a dark row of 0
        // come out as 1000.
        record.fGains[0] = nan;
        record.fGains[2] = std::numeric_limits<double>::infinity();
        showing.fBuffer.InsertHardwarePreview(record, false);
        EXPECT_EQ(showing.fShown.fPixels, std::vector<uint16_t>(12, 1000));
    }
}

// Four-quadrant sensors: the colour spike of an 8 x 8 preview is clipped unless
// "NoHwNoiseCorrecion" is set; other sensors keep it. "ShowHwPreviewId" stamps the id.
TEST(RawHardwarePreview, FourQuadrantSensorsClipSpikes)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> pixels(8 * 8 * 3, 993);
    // The red sample of the pixel at row 4, column 4, which is index 108. It lies inside the
    // image, with neighbours of 993 on all sides.
    const size_t spike = (4 * 8 + 4) * 3;
    pixels[spike] = 10000;
    pixels[spike + 1] = pixels[spike + 2] = 1000;
    const struct {
        int32_t fSensor;
        bool fKeepKey;
        uint16_t fExpected;
    } cases[] = {{12, false, 1000}, {14, false, 1000}, {12, true, 10000}, {10, false, 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fSensor);
        // The pointer makes the key optional. It is destroyed at the end of each round, so the key
        // set for the third case is gone again before the fourth.
        std::unique_ptr<CScopedPreviewKey> keep(c.fKeepKey ? new CScopedPreviewKey("NoHwNoiseCorrecion") : nullptr);
        const CCaptureSettings header = Header(17, 8, 8, 0, c.fSensor);
        CShowingBuffer showing;
        showing.fBuffer.InsertHardwarePreview(Record(header, pixels.data(), pixels.size() * 2), false);
        ASSERT_EQ(showing.fShown.fPixels.size(), pixels.size());
        EXPECT_EQ(showing.fShown.fPixels[spike], c.fExpected);
        // Green is 1000 in all four cases: the clipping lowers the red spike to the level of the
        // other channels and leaves those alone.
        EXPECT_EQ(showing.fShown.fPixels[spike + 1], 1000);
    }
    // The preview is black, so any mark of the stamped id makes it differ from the source.
    const std::vector<uint16_t> plain(48 * 32 * 3, 0);
    const CCaptureSettings header = Header(17, 48, 32);
    CShowingBuffer stamped;
    {
        // The inner scope keeps the key set for this one insertion. The result is compared
        // afterwards, when the key is already removed.
        CScopedPreviewKey stamp("ShowHwPreviewId");
        stamped.fBuffer.InsertHardwarePreview(Record(header, plain.data(), plain.size() * 2), false);
    }
    EXPECT_NE(stamped.fShown.fPixels, plain);
}
