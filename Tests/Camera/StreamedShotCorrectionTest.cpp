// The streamed correction of generated shots of 4192-word rows: fed in chunks of any size, the
// finished image is the same and matches the scene the shot was made from.
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCalibrationBlockWriter.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UMorvaneCFCalibration.h"
#include "URawDefectKernels.h"
#include "URawRowKernels.h"
#include "UReadoutCalibration.h"
#include "UShotGenerator.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kRowWords = 4192;
constexpr int32_t kWidth = 48, kHeight = 40, kTop = 8, kLeft = 8, kDarkRows = 4, kDarkStart = 2;
// The 16 rows below the image are needed for it to finish: image row 39 is raw row 47 and is done
// only with raw row 47 + 16 = 63, the last of 8 + 40 + 16 = 64.
constexpr int32_t kRawRows = kTop + kHeight + 16;
constexpr uint16_t kBlack = 256;

// A back's calibration for the generated shots: dark and gain frames that change nothing, a
// flat diffusion table, one listed defect pixel per row in a few rows.
sCalibrationBlock ShotCalibration(uint8_t shift = 14)
{
    sCalibrationBlock b;
    b.fVersion = 10;
    b.fWidth = kWidth;
    b.fHeight = kHeight;
    b.fFrameRight = kRowWords;
    b.fFrameBottom = kRawRows;
    b.fImageLeft = kLeft;
    b.fImageTop = kTop;
    b.fDarkRowsStart = kDarkStart;
    b.fFixedPointShift = shift;
    // A channel gain counts as fChannelGain / 2^fChannelGainShift: 32768 / 2^15 = 1.0 for all
    // three.
    b.fChannelGainShift = 15;
    b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 32768;
    b.fDarkRows.assign(size_t(kWidth) * kDarkRows, 0);
    b.fPixelDark.assign(size_t(kWidth) * kHeight, 0);
    b.fPixelGain.assign(size_t(kWidth) * kHeight, 32768);
    b.fColumnOffsets.assign(kWidth, 0);
    b.fDiffusionLayout = eDiffusionLayout::kOld;
    b.fDiffusionPerRow = 15;
    b.fDiffusion.assign(size_t(kHeight) * 15, 0);
    b.fDefectPixels.assign(kHeight, {});
    // Rows 4, 11, 18, 25 and 32 each list column 10 + y, so row 11 lists column 21, which MakeShot
    // saturates. The shift binds before the or: the column stays in the low half of the entry and
    // the directions go to the high half. The rows keep clear of the image's top and bottom, so
    // the neighbours two samples away exist.
    for (int32_t y = 4; y < kHeight - 4; y += 7)
        b.fDefectPixels[size_t(y)] = {uint32_t(10 + y) | 0x001Au << 16};   // up, left, right
    b.fDefectColumns = {{40, 7, 0, 0}};
    return b;
}

// The scene: a smooth ramp above the black level, saturated samples at two places, one of them
// a listed defect pixel (row 11, column 21).
uint16_t Scene(int32_t r, int32_t j) { return uint16_t(400 + 37 * j + 23 * r + ((r * j) % 5)); }

// The seed is fixed, so each call gives the same shot and images from separate calls can be
// compared.
std::vector<uint16_t> MakeShot()
{
    std::vector<uint16_t> raw(size_t(kRawRows) * kRowWords, kBlack);
    std::mt19937 random(7);
    for (int32_t i = 0; i < kRawRows; ++i)
        for (int32_t k = 0; k < kRowWords; ++k) {
            uint16_t& v = raw[size_t(i) * kRowWords + k];
            // Values of 255, 256 or 257 outside the image give the dark rows some noise to
            // measure. Inside the image the value is overwritten with the black level plus the
            // scene, free of noise; the highest is 256 + 3039 = 3295, far below saturation.
            v = uint16_t(kBlack - 1 + random() % 3);
            const int32_t r = i - kTop, j = k - kLeft;
            if (r >= 0 && r < kHeight && j >= 0 && j < kWidth)
                v = uint16_t(kBlack + Scene(r, j));
        }
    // Image row 11, column 21 gets the lowest value that counts as saturated, and row 20, column
    // 30 a higher one. The first is a listed defect and is repaired; the second has to come out as
    // 0xFFFF.
    raw[size_t(kTop + 11) * kRowWords + kLeft + 21] = 0xFFFC;
    raw[size_t(kTop + 20) * kRowWords + kLeft + 30] = 0xFFFE;
    return raw;
}

// Puts a known set of preferences in place of the global one for the life of the object and puts
// the old pointer back at the end. The global points straight into fPrefs, so a test may still
// change fPrefs after construction. Declare it ahead of the correction objects in a scope, so that
// it is destroyed after them.
class CPreferencesScope {
public:
    CPreferencesScope() : fSaved(gCameraPreferences)
    {
        // The defaults come first, since they would overwrite the values set below.
        fPrefs.SetDefaults();
        fPrefs.fStreamedGroupA = true;
        fPrefs.fStreamedGroupB = true;
        fPrefs.fStreamedGroupC = true;
        fPrefs.fShotRepairMode = 1;
        fPrefs.fMultiShotPassMask = 0;
        fPrefs.fNoStreamedCorrectionSwitches = false;
        gCameraPreferences = &fPrefs;
    }
    ~CPreferencesScope() { gCameraPreferences = fSaved; }
    CCameraPreferences fPrefs;

private:
    CCameraPreferences* fSaved;
};

bool Load(CStreamedShotCorrection& correction, const sCalibrationBlock& block, bool headerOnly = false)
{
    // The block goes through its written form, so the reader is exercised as well. The bytes die
    // with this call while the correction is used long after it, so the correction must hold its
    // own copy of what it needs.
    std::vector<uint8_t> bytes = WriteCalibrationBlock(block);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return correction.LoadCalibration(stream, headerOnly);
}

// Feeds the shot in chunks of the sizes given (the last size repeats) and answers the image.
std::vector<uint16_t> FeedShot(CStreamedShotCorrection& correction, const std::vector<uint16_t>& shot,
    const std::vector<size_t>& sizes, std::vector<int32_t>* results = nullptr)
{
    // The buffer is as large as the raw shot, not the image; the finished image ends up packed in
    // its first 48 x 40 samples. The fill value makes samples that were never written stand out.
    std::vector<uint16_t> buffer(shot.size(), 0xA5A5);
    correction.Reset();
    size_t at = 0, which = 0;
    while (at < shot.size()) {
        // With sizes {a, b} the chunks are a, b, b and so on, the last one cut to what is left.
        // The list must not be empty, as size() - 1 would wrap round, and its last size must not
        // be 0, or the loop would never end.
        const size_t size = std::min(sizes[std::min(which++, sizes.size() - 1)], shot.size() - at);
        const int32_t result = correction.Feed(shot.data() + at, int32_t(size), buffer.data(), buffer.size(), ~0u);
        if (results)
            results->push_back(result);
        at += size;
    }
    // Drops the rest of the buffer, so that two images compare by their finished samples alone.
    buffer.resize(size_t(kWidth) * kHeight);
    return buffer;
}

} // namespace

// The image from a single Feed is the yardstick for the other chunkings. One correction object
// serves them all, so state carried from one shot into the next would show as well.
TEST(StreamedShotCorrection, AnyChunkingGivesTheSameImage)
{
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 31;      // every filter on
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, ShotCalibration()));
    const std::vector<uint16_t> shot = MakeShot();
    const std::vector<uint16_t> whole = FeedShot(correction, shot, {shot.size()});
    std::mt19937 random(3);
    // Sizes from 1 to 9000 words run from a sliver of a row to more than two rows of 4192.
    std::vector<size_t> randomSizes(400);
    for (size_t& s : randomSizes)
        s = 1 + random() % 9000;
    // 4191 and 4193 miss the row length by one word, so the chunk ends wander through the row.
    // 1048576 exceeds the 64 x 4192 = 268288 words of the shot and is cut down to a single chunk.
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{{1}, {4191}, {4193}, {1048576}, randomSizes}) {
        const size_t first = sizes[0];
        EXPECT_EQ(FeedShot(correction, shot, sizes), whole) << "chunks of " << first;
    }
}

TEST(StreamedShotCorrection, FinishedImageIsTheScene)
{
    CPreferencesScope prefs;
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, ShotCalibration()));
    ASSERT_TRUE(correction.HasValidCalibration());
    int32_t top, left, bottom, right;
    // The area is half open: bottom and right lie one past the last sample, at 8 + 40 = 48 and 8 +
    // 48 = 56.
    correction.GetActiveArea(top, left, bottom, right);
    EXPECT_EQ(top, kTop);
    EXPECT_EQ(left, kLeft);
    EXPECT_EQ(bottom, kTop + kHeight);
    EXPECT_EQ(right, kLeft + kWidth);
    const std::vector<uint16_t> shot = MakeShot();
    const std::vector<uint16_t> image = FeedShot(correction, shot, {10000});
    // 0x0010 stands for the black level and 0x0400 for the repair of listed defects; the values
    // expected below hold only if both steps ran.
    EXPECT_EQ(correction.GetCorrectionFlags() & 0x0410, 0x0410u);
    for (int32_t r = 0; r < kHeight; ++r)
        for (int32_t j = 0; j < kWidth; ++j) {
            const uint16_t v = image[size_t(r) * kWidth + j];
            if (r == 20 && j == 30)
                EXPECT_EQ(v, 0xFFFF);                       // saturated, not listed
            else if (r == 11 && j == 21)                    // saturated and listed: repaired
                EXPECT_NEAR(v, (Scene(9, 21) + Scene(11, 19) + Scene(11, 23)) / 3 & ~1, 2);
            else if (r % 7 == 4 && r < kHeight - 4 && j == 10 + r)
                EXPECT_NEAR(v, (Scene(r - 2, j) + Scene(r, j - 2) + Scene(r, j + 2)) / 3 & ~1, 2) << r;
            else
                EXPECT_NEAR(v, Scene(r, j), 2) << r << ' ' << j;
        }
}

TEST(StreamedShotCorrection, SwitchedOffGivesTheRawAreaWithItsLowestBitCleared)
{
    CPreferencesScope prefs;
    prefs.fPrefs.fNoStreamedCorrectionSwitches = true;
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, ShotCalibration()));
    const std::vector<uint16_t> shot = MakeShot();
    const std::vector<uint16_t> image = FeedShot(correction, shot, {5000});
    EXPECT_EQ(correction.GetCorrectionFlags(), 0u);
    for (int32_t r = 0; r < kHeight; ++r)
        for (int32_t j = 0; j < kWidth; ++j) {
            // Nothing is subtracted or scaled: image row 0, column 1 is raw 256 + 437 = 693 and
            // comes out as 692. Samples from 0xFFFC up become 0xFFFF even with the corrections
            // off.
            const uint16_t u = shot[size_t(r + kTop) * kRowWords + kLeft + j];
            ASSERT_EQ(image[size_t(r) * kWidth + j], u >= 0xFFFC ? 0xFFFF : (u & ~1)) << r << ' ' << j;
        }
}

TEST(StreamedShotCorrection, RowsFinishSixteenRawRowsLate)
{
    CPreferencesScope prefs;
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, ShotCalibration()));
    const std::vector<uint16_t> shot = MakeShot();
    std::vector<int32_t> results;
    // Chunks of exactly one raw row make results[i] the answer for raw row i. The answers start
    // below zero: raw row 9 gives -15, raw row 24 gives 0 when the first image row is done, and
    // raw row 63 gives 39, the last.
    const std::vector<uint16_t> image = FeedShot(correction, shot, {kRowWords}, &results);
    ASSERT_EQ(results.size(), size_t(kRawRows));
    // Raw row i answers i - top - 16; the image is complete after raw row top + H + 15.
    for (int32_t i = kTop + 1; i < kRawRows; ++i)
        EXPECT_EQ(results[size_t(i)], i - kTop - 16) << i;
    // A further row processes one raw row and changes nothing.
    std::vector<uint16_t> buffer(shot.size() + kRowWords);
    correction.Reset();
    correction.Feed(shot.data(), int32_t(shot.size()), buffer.data(), buffer.size(), ~0u);
    const std::vector<uint16_t> before(buffer.begin(), buffer.begin() + kWidth * kHeight);
    EXPECT_EQ(before, image);
    // Raw row 64 follows the same formula, 64 - 8 - 16 = 40, which is the image height. The words
    // fed are the first row of the shot again, and they must not reach the finished image.
    EXPECT_EQ(correction.Feed(shot.data(), kRowWords, buffer.data(), buffer.size(), ~0u), kHeight);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), buffer.begin()));
}

TEST(StreamedShotCorrection, DataPastTheBufferIsRefused)
{
    CPreferencesScope prefs;
    sShotParameters dual;
    dual.fDualReadout = true;
    const sTetheredShot generated = MakeTetheredShot(dual);
    // Both row layouts are tried: rows of 4192 words, and the 7680-word rows of a dual readout.
    const std::vector<uint8_t> blocks[] = {WriteCalibrationBlock(ShotCalibration()), generated.fBlock};
    const std::vector<uint16_t> shots[] = {MakeShot(), generated.fRaw};
    for (int32_t form = 0; form < 2; ++form) {
        CStreamedShotCorrection correction;
        std::vector<uint8_t> bytes = blocks[form];
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(false);
        ASSERT_TRUE(correction.LoadCalibration(stream, false)) << form;
        const std::vector<uint16_t>& shot = shots[form];
        // Feed is told of a buffer 100 words shorter than the shot, while the vector holds 8 words
        // more than the shot. The last 108 words are thus a guard that must keep 0x1234, also when
        // the second Feed carries on after the whole shot.
        std::vector<uint16_t> buffer(shot.size() + 8, 0x1234);
        correction.Reset();
        correction.Feed(shot.data(), int32_t(shot.size()), buffer.data(), shot.size() - 100, ~0u);
        correction.Feed(shot.data(), 5000, buffer.data(), shot.size() - 100, ~0u);
        for (size_t k = shot.size() - 100; k < buffer.size(); ++k)
            ASSERT_EQ(buffer[k], 0x1234) << form << ' ' << k;
    }
}

TEST(StreamedShotCorrection, CalibrationsThatCannotBeUsed)
{
    CPreferencesScope prefs;
    {
        // A wrong magic leaves no valid calibration, yet GetCalibration still gives an object: a
        // pointer that is not null does not mean that the calibration can be used.
        sCalibrationBlock bad = ShotCalibration();
        bad.fMagic[0] = 'X';
        CStreamedShotCorrection correction;
        EXPECT_FALSE(Load(correction, bad));
        EXPECT_FALSE(correction.HasValidCalibration());
        EXPECT_NE(correction.GetCalibration(), nullptr);
    }
    {
        // Here the load answers false while HasValidCalibration answers true, so the two tell
        // different things and one cannot replace the other.
        sCalibrationBlock noDefects = ShotCalibration();
        noDefects.fDefectPixels.clear();
        CStreamedShotCorrection correction;
        EXPECT_FALSE(Load(correction, noDefects));
        EXPECT_TRUE(correction.HasValidCalibration());
    }
    {
        CStreamedShotCorrection correction;
        EXPECT_FALSE(Load(correction, ShotCalibration(0)));      // no fixed-point shift
    }
    {
        // Dark rows that leave nothing to analyse: the shot is corrected without black level.
        sCalibrationBlock shallow = ShotCalibration();
        shallow.fDarkRowsStart = 0;
        shallow.fDarkRows.assign(size_t(kWidth) * 2, 0);
        CStreamedShotCorrection correction;
        ASSERT_TRUE(Load(correction, shallow));
        const std::vector<uint16_t> image = FeedShot(correction, MakeShot(), {3000});
        EXPECT_EQ(correction.GetCorrectionFlags() & 0x0010, 0u);
        // The 256 of black stays in the samples: Scene(5, 5) is 400 + 185 + 115 = 700, so about
        // 956 is expected.
        EXPECT_NEAR(image[5 * kWidth + 5], Scene(5, 5) + kBlack, 2);
    }
}

TEST(StreamedShotCorrection, ImageAtTheTopOfTheFrameHasNoBlackCorrection)
{
    CPreferencesScope prefs;
    sCalibrationBlock block = ShotCalibration();
    block.fImageTop = 0;
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, block));
    // A normal shot first, so that nothing of it may carry over.
    FeedShot(correction, MakeShot(), {9000});
    std::vector<uint16_t> shot = MakeShot();
    // Cuts the eight raw rows above the scene so that it starts at raw row 0, then pads with black
    // to 64 rows again. Raw rows must follow the image, or its last rows would not finish.
    shot.erase(shot.begin(), shot.begin() + size_t(kTop) * kRowWords);
    shot.resize(size_t(kRawRows) * kRowWords, kBlack);
    const std::vector<uint16_t> image = FeedShot(correction, shot, {9000});
    // With neither 0x0010 nor 0x0020 set the samples keep their black level: Scene(3, 3) is 584,
    // so about 840 is expected.
    EXPECT_EQ(correction.GetCorrectionFlags() & 0x0030, 0u);
    EXPECT_NEAR(image[3 * kWidth + 3], Scene(3, 3) + kBlack, 3);
    EXPECT_EQ(FeedShot(correction, shot, {1}), image);
}

TEST(StreamedShotCorrection, PreferencesSetTheCorrectionFlags)
{
    struct sCase {
        const char* fName;
        // Lambdas without captures convert to this plain function pointer, so each row of the
        // table carries its own change to the preferences.
        void (*fSet)(CCameraPreferences&);
        uint64_t fFlags;
    };
    // 0x0100 is there with no preference set, and each preference adds its own bits: black comes
    // to 0x0172 in all. The last case sets group A together with the off switch to show that the
    // switch wins and leaves 0.
    const sCase cases[] = {
        {"nothing", [](CCameraPreferences&) {}, 0x0100},
        {"black", [](CCameraPreferences& p) { p.fStreamedGroupA = true; }, 0x0100 | 0x0012 | 0x0020 | 0x0040},
        {"gain", [](CCameraPreferences& p) { p.fStreamedGroupB = true; }, 0x0100 | 0x0080},
        {"defects", [](CCameraPreferences& p) { p.fShotRepairMode = 2; }, 0x4100 | 0x4400},
        {"noise", [](CCameraPreferences& p) { p.fMultiShotPassMask = 1; }, 0x0100 | 0x1800},
        {"diffusion", [](CCameraPreferences& p) { p.fStreamedGroupC = true; }, 0x0100 | 0x2008},
        {"off", [](CCameraPreferences& p) { p.fNoStreamedCorrectionSwitches = true; p.fStreamedGroupA = true; }, 0},
    };
    for (const sCase& test : cases) {
        CPreferencesScope prefs;
        // CPreferencesScope turns several of these on, so they are cleared first; otherwise each
        // case would show the bits of the others too.
        prefs.fPrefs.fStreamedGroupA = prefs.fPrefs.fStreamedGroupB = prefs.fPrefs.fStreamedGroupC = false;
        prefs.fPrefs.fShotRepairMode = 0;
        prefs.fPrefs.fMultiShotPassMask = 0;
        // The preferences are in place before the correction is made, loaded and fed, so the test
        // does not depend on which of these steps reads them.
        test.fSet(prefs.fPrefs);
        CStreamedShotCorrection correction;
        ASSERT_TRUE(Load(correction, ShotCalibration()));
        FeedShot(correction, MakeShot(), {100000});
        EXPECT_EQ(correction.GetCorrectionFlags(), test.fFlags) << test.fName;
    }
}

TEST(StreamedShotCorrection, ChannelGainShiftScalesTheHeaderGains)
{
    CPreferencesScope prefs;
    // 65535 is the nearest a 16-bit gain comes to 65536: 65535 / 2^16 = 0.99998, which moves a
    // sample of 3000 by less than 0.1 and so stays well within the tolerance of 3.
    struct sCase {
        uint16_t fShift, fGain;
    };
    // 15 keeps the gain, 14 doubles it, 16 halves it: each comes to about 1.0.
    for (const sCase& test : {sCase{15, 32768}, sCase{14, 16384}, sCase{16, 65535}}) {
        sCalibrationBlock block = ShotCalibration();
        block.fChannelGainShift = test.fShift;
        block.fChannelGain[0] = block.fChannelGain[1] = block.fChannelGain[2] = test.fGain;
        CStreamedShotCorrection correction;
        ASSERT_TRUE(Load(correction, block));
        const std::vector<uint16_t> image = FeedShot(correction, MakeShot(), {20000});
        // The rows and columns picked hit no listed defect, saturated sample or listed column, so
        // the plain scene is expected. Column 47 is the right edge of the image.
        for (int32_t r : {1, 15, 38})
            for (int32_t j : {3, 30, 47})
                EXPECT_NEAR(image[size_t(r) * kWidth + j], Scene(r, j), 3) << test.fShift << ' ' << r << ' ' << j;
    }
}

TEST(StreamedShotCorrection, DeveloperValueNineMarksTheBrightColumns)
{
    CPreferencesScope prefs;
    sCalibrationBlock block = ShotCalibration();
    block.fDefectColumns = {{33, 4, 0, 0}};
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, block));
    // The value is global, so it is put back right after the feed, ahead of the checks, and later
    // tests see the old one.
    const uint16_t saved = debugValue[9];
    debugValue[9] = 1;
    const std::vector<uint16_t> image = FeedShot(correction, MakeShot(), {20000});
    debugValue[9] = saved;
    EXPECT_NEAR(image[33], Scene(0, 33), 2);                // image row 0 is left alone
    // From row 1 on the marked column is a constant, 2 x 32700 = 65400, whatever the scene holds
    // there.
    for (int32_t r = 1; r < kHeight; ++r)
        EXPECT_EQ(image[size_t(r) * kWidth + 33], 2 * 32700) << r;
}

TEST(StreamedShotCorrection, RawDumpOnlyUnderItsKey)
{
    CPreferencesScope prefs;
    CInstalledDebugManager<> debug;
    std::string key = "DumpStreamedShot";
    // mkdtemp writes the folder's name over the six X, so the pattern has to be a writable array.
    // The same array names the folder that is removed at the end.
    char pattern[] = "/tmp/zr-streamed-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    setenv("ZR_DUMP_DIR", folder.c_str(), 1);
    const std::vector<uint16_t> shot = MakeShot();
    auto dumped = [&folder]() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    };
    {
        CStreamedShotCorrection correction;
        ASSERT_TRUE(Load(correction, ShotCalibration()));
        // Without the key, a shot fed and ended by Reset must leave the folder empty. The same
        // correction then gets the key and the same shot, so the key is the only thing that
        // differs.
        FeedShot(correction, shot, {7000});
        correction.Reset();
        EXPECT_TRUE(dumped().empty());
        gDebugManager->SetKey(key, false, 1);
        FeedShot(correction, shot, {7000});
        correction.Reset();
    }
    // The correction has been destroyed by now, so the folder is listed only after it can write no
    // more. The key and the variable are taken back so that they do not reach later tests.
    gDebugManager->RemoveKey(key, false);
    unsetenv("ZR_DUMP_DIR");
    const std::vector<std::string> names = dumped();
    ASSERT_EQ(names.size(), 1u);
    // rfind limited to position 0 is a test for a prefix.
    EXPECT_EQ(names[0].rfind("Bayer", 0), 0u);
    // Two bytes a word: the dump holds the whole raw shot, 268288 x 2 = 536576 bytes.
    EXPECT_EQ(std::filesystem::file_size(folder + names[0]), shot.size() * 2);
    std::filesystem::remove_all(pattern);
}

namespace {

// Feeds the shot (4192-word rows) in one chunk and compares the image and the bright columns
// kept with the model's; `detected` columns must have joined the calibration's.
void ExpectModelImage(const sCalibrationBlock& block, const std::vector<uint16_t>& shot, const CCameraPreferences& prefs,
    uint64_t expectedFlags, const char* name, const std::vector<uint16_t>& detected = {})
{
    // The raw frame starts at the calibration's frame corner, so the image position is counted
    // from there.
    const int32_t top = block.fImageTop - block.fFrameTop, left = block.fImageLeft - block.fFrameLeft;
    const int32_t width = block.fWidth, height = block.fHeight;
    CStreamedShotCorrection correction;
    ASSERT_TRUE(Load(correction, block)) << name;
    std::vector<uint16_t> buffer(shot.size());
    correction.Reset();
    correction.Feed(shot.data(), int32_t(shot.size()), buffer.data(), buffer.size(), ~0u);
    // The flags reported are checked against the expected ones and then handed to the model, so
    // that both sides run the same steps.
    const uint64_t flags = correction.GetCorrectionFlags();
    EXPECT_EQ(flags, expectedFlags) << name;

    // The model gets everything as one flat list of numbers. These 16 come first and must keep the
    // order in which the script unpacks d[:16]; the parts of variable length follow in the order
    // in which the script takes them.
    std::vector<int64_t> data = {top, left, width, height, int64_t(block.fDarkRows.size() / size_t(width)),
        block.fDarkRowsStart, block.fFixedPointShift, int64_t(flags), prefs.fMultiShotDarkLevel,
        prefs.fStreamedLevelFactor, block.fChannelGain[0], block.fChannelGain[1], block.fChannelGain[2],
        int64_t(block.fDefectColumns.size()), int64_t(block.fPoints.size()), prefs.fBrightColumnFactor};
    for (const sDefectColumn& c : block.fDefectColumns)
        data.insert(data.end(), {c.fColumn, c.fKind, c.fValue});
    for (const auto& knot : block.fPoints)
        data.insert(data.end(), {knot.first, knot.second});
    data.insert(data.end(), block.fDarkRows.begin(), block.fDarkRows.end());
    data.insert(data.end(), block.fPixelDark.begin(), block.fPixelDark.end());
    data.insert(data.end(), block.fPixelGain.begin(), block.fPixelGain.end());
    data.insert(data.end(), block.fColumnOffsets.begin(), block.fColumnOffsets.end());
    data.insert(data.end(), block.fDiffusion.begin(), block.fDiffusion.end());
    // Rows differ in length, so each is preceded by its number of entries: two entries go in as 2,
    // a, b. The script takes the count first and then that many values.
    for (const std::vector<uint32_t>& row : block.fDefectPixels) {
        data.push_back(int64_t(row.size()));
        data.insert(data.end(), row.begin(), row.end());
    }
    data.insert(data.end(), shot.begin(), shot.end());
    // take() cuts off the next values and moves `at` along, so the order of its calls is the
    // layout of the list; what is left at the end, d[at:], is the shot. For columns of kind 5 a
    // value above 32767 is turned back into a negative number, 65535 into -1.
    const std::string script =
        "exec(open('" ZR_STREAMED_KERNEL_MODEL "').read())\n"
        "exec(open('" ZR_STREAMED_SHOT_MODEL "').read())\n"
        "d = [int(v) for v in data]\n"
        "top, left, W, H, D, F, S, flags, scale, factor, g0, g1, g2, nl, nk, bright_factor = d[:16]\n"
        "at = 16\n"
        "listed = [tuple(d[at + 3 * k:at + 3 * k + 3]) for k in range(nl)]; at += 3 * nl\n"
        "knots = [tuple(d[at + 2 * k:at + 2 * k + 2]) for k in range(nk)]; at += 2 * nk\n"
        "def take(count):\n"
        "    global at\n"
        "    at += count\n"
        "    return d[at - count:at]\n"
        "g = dict(top=top, left=left, W=W, H=H, D=D, F=F, S=S, gains=[g0, g1, g2], listed=listed)\n"
        "g['dark_rows'] = take(D * W); g['dark'] = take(H * W); g['gain'] = take(H * W)\n"
        "g['offsets'] = take(W); g['diffusion'] = take(H * 15)\n"
        "g['defects'] = [take(take(1)[0]) for y in range(H)]\n"
        "g['thresholds'] = [0] * 4192\n"
        "for c, kind, value in listed:\n"
        "    if kind == 5: g['thresholds'][c] = value - 65536 if value > 32767 else value\n"
        "g['bright_factor'] = bright_factor\n"
        "g['lin'] = knot_table(knots) if knots else None\n"
        "img, stats = correct_shot(d[at:], g, flags, scale, factor)\n"
        "out(img, stats)\n";
    // The numbers travel as doubles, which hold whole numbers up to 2^53 exactly, so the 32-bit
    // defect entries lose nothing.
    std::vector<double> in(data.begin(), data.end()), results;
    ASSERT_TRUE(RunNumpy(script, in, results)) << name;
    const size_t pixels = size_t(width) * height;
    // The answer is the image, five statistics and then the bright columns, whose count is the
    // fifth statistic. The size is checked before the statistics are read and again once the count
    // is known.
    ASSERT_GE(results.size(), pixels + 5) << name;
    EXPECT_GT(results[pixels + 1], 0) << name << ": the model saw no noise";
    ASSERT_EQ(results.size(), pixels + 5 + size_t(results[pixels + 4])) << name;
    const std::vector<uint16_t> bright(results.begin() + ptrdiff_t(pixels) + 5, results.end());
    EXPECT_EQ(correction.GetBrightColumns(), bright) << name;
    for (uint16_t column : detected)
        EXPECT_NE(std::find(bright.begin(), bright.end(), column), bright.end()) << name << ": column " << column;
    // Counts each sample that differs but spells out only the first ten, so that a wrong image
    // does not flood the output.
    int32_t differ = 0;
    for (size_t p = 0; p < size_t(width) * height; ++p)
        if (buffer[p] != uint16_t(results[p]) && differ++ < 10)
            ADD_FAILURE() << name << ": row " << p / width << " column " << p % width << ": " << buffer[p]
                          << " against " << results[p];
    EXPECT_EQ(differ, 0) << name;
}

} // namespace

TEST(StreamedShotCorrection, ShotMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 31;
    std::mt19937 random(17);
    // Both ends belong to the range: uniform(-30, 30) is -30 plus 0 to 60.
    auto uniform = [&random](int32_t lo, int32_t hi) { return lo + int32_t(random() % uint32_t(hi - lo + 1)); };
    sCalibrationBlock block = ShotCalibration(13);
    // The gains differ, about 0.92, 1.01 and 1.10, so a mix-up of channels would show in the
    // comparison.
    block.fChannelGain[0] = 30000;
    block.fChannelGain[1] = 33000;
    block.fChannelGain[2] = 36000;
    for (uint16_t& v : block.fDarkRows)
        v = uint16_t(uniform(0, 20));
    for (int16_t& v : block.fPixelDark)
        v = int16_t(uniform(-30, 30));
    for (uint16_t& v : block.fPixelGain)
        v = uint16_t(uniform(30000, 36000));
    for (int16_t& v : block.fColumnOffsets)
        v = int16_t(uniform(-5, 5));
    for (int32_t y = 0; y < kHeight; ++y) {
        // Each row's record lies 3 above the one before, up to 117 in row 39, so taking another
        // row's record changes the result.
        int16_t* record = block.fDiffusion.data() + size_t(y) * 15;
        const int16_t values[15] = {-300, -500, 0, -450, -320, -280, -520, 0, -470, -300, 900, -700, 1500, -1300, 2100};
        for (int32_t k = 0; k < 15; ++k)
            record[k] = int16_t(values[k] + y * 3);
    }
    const uint32_t kinds[] = {0x0002, 0x0018, 0x0100, 0x1100, 0x2100, 0x3100, 0x0400, 0x0000, 0x00FF};
    for (int32_t y = 0; y < kHeight; ++y) {
        // Two entries a row with neighbouring kinds: row 0 gets the first and second, row 8 the
        // ninth and again the first. Columns are drawn from 0 to 47, so an entry can lie at the
        // very edge, and both entries of a row can name the same column.
        block.fDefectPixels[size_t(y)].clear();
        for (int32_t e = 0; e < 2; ++e)
            block.fDefectPixels[size_t(y)].push_back(uint32_t(uniform(0, kWidth - 1)) | kinds[(y + e) % 9] << 16);
    }
    // Added after the loop, which has cleared the entry ShotCalibration made for this sample.
    block.fDefectPixels[11].push_back(21 | 0x0018u << 16);          // the saturated sample of row 11
    block.fDefectColumns = {{6, 4, 0, 0}, {17, 5, 0, 900}, {25, 6, 0, 0}, {40, 7, 0, 0}};
    std::vector<uint16_t> shot = MakeShot();
    // Saturated samples are left out: 0xFFFC + 12 would wrap round to 8 in 16 bits and turn the
    // brightest sample into the darkest.
    for (int32_t i = 0; i < kRawRows; ++i)
        for (int32_t k = 0; k < kRowWords; ++k)
            if (shot[size_t(i) * kRowWords + k] < 0xFFFC)
                shot[size_t(i) * kRowWords + k] = uint16_t(shot[size_t(i) * kRowWords + k] + uniform(0, 12));
    // These come to 0x3DFA: the black, gain, defect, noise and diffusion bits that
    // PreferencesSetTheCorrectionFlags checks one by one. The calls below add 0x4000, and 0x0004
    // where the calibration has knots.
    const uint64_t flow = 0x1000u | 0x0800 | 0x0400 | 0x2008 | 0x0100 | 0x0012 | 0x0020 | 0x0040 | 0x0080;
    ExpectModelImage(block, shot, prefs.fPrefs, flow | 0x4000, "step by step");

    // A generated shot whose calibration carries knots: every pixel takes the full correction
    // through the linearisation table.
    sShotParameters p;
    p.fSaturated = p.fDefects = p.fLinearisation = true;
    p.fHeight = 44;
    const sTetheredShot generated = MakeTetheredShot(p);
    ExpectModelImage(generated.fCalibration, generated.fRaw, prefs.fPrefs, flow | 0x4004, "full correction");

    // Dark rows enough for the bright-column detector, two planted bright columns: 19 is detected
    // and compensated, 8 lies within 2 of listed column 6 and is left alone.
    p.fBrightColumns = 2;
    p.fDarkRows = 20;
    p.fTop = 24;
    const sTetheredShot bright = MakeTetheredShot(p);
    // What follows depends on where the generator plants the columns, so their places are pinned
    // first.
    ASSERT_EQ(bright.fBrightColumns, (std::vector<int32_t>{8, 19}));
    ExpectModelImage(bright.fCalibration, bright.fRaw, prefs.fPrefs, flow | 0x4004, "bright columns", {19});
}

namespace {
// Declared here for the tests that follow; the bodies stand with the dual-readout tests below.
bool LoadBytes(CStreamedShotCorrection& correction, std::vector<uint8_t> bytes);
// The default mask belongs to this declaration, and the definition must not repeat it.
std::vector<uint16_t> FeedGenerated(CStreamedShotCorrection& correction, const sTetheredShot& shot,
    const std::vector<size_t>& sizes, int32_t width, uint32_t mask = ~0u);
} // namespace

TEST(StreamedShotCorrection, DetectedBrightColumnsAreKeptAcrossShots)
{
    CPreferencesScope prefs;
    sShotParameters p;
    p.fBrightColumns = 2;           // columns 8, next to listed 6, and 19
    p.fDarkRows = 20;               // the detection needs 15 rows
    p.fTop = 24;
    sTetheredShot shot = MakeTetheredShot(p);
    ASSERT_EQ(shot.fBrightColumns, (std::vector<int32_t>{8, 19}));
    shot.fCalibration.fDefectColumns = {{6, 4, 0, 0}, {25, 6, 0, 0}, {30, 7, 0, 0}};
    // The correction loads fBlock and never looks at fCalibration, so the block has to be written
    // anew after the change of columns.
    shot.fBlock = WriteCalibrationBlock(shot.fCalibration);
    CStreamedShotCorrection correction;
    ASSERT_TRUE(LoadBytes(correction, shot.fBlock));
    // Column c's excess over its same-colour neighbours, over the rows below the dark band.
    auto excess = [&p](const std::vector<uint16_t>& image, int32_t c) {
        double sum = 0;
        // Averages, over the rows below the top quarter, how far the column stands above the mean
        // of the columns two to its left and right. Dividing by 2.0 keeps the halves.
        for (int32_t r = p.fHeight / 4; r < p.fHeight; ++r) {
            const uint16_t* row = image.data() + size_t(r) * p.fWidth;
            sum += row[c] - (row[c - 2] + row[c + 2]) / 2.0;
        }
        return sum / (p.fHeight - p.fHeight / 4);
    };
    for (uint32_t again = 0; again < 3; ++again) {
        const std::vector<uint16_t> image = FeedGenerated(correction, shot, {50000}, p.fWidth);
        // The listed columns 6 and 25 come first and the detected 19 is added behind them. Listed
        // column 30, of kind 7, is not among the bright ones, and neither is 8.
        EXPECT_EQ(correction.GetBrightColumns(), (std::vector<uint16_t>{6, 25, 19})) << again;
        // Only the count of column 19 goes up, by one for each shot after the first: 0, 1, 2.
        // FeedGenerated calls Reset before each shot, so Reset must leave the list and the counts
        // alone.
        EXPECT_EQ(correction.GetBrightColumnCounts(), (std::vector<uint32_t>{0, 0, again})) << again;
        // The new column is compensated; the one beside a listed column is left as it is.
        EXPECT_NEAR(excess(image, 19), 0, 40) << again;
        EXPECT_GT(excess(image, 8), 100) << again;
    }
}

// The vector loops give the plain loops' image ("noavx2"): a shot with saturated samples, listed
// defects, a bright column and knots, whose width leaves a tail to the plain loops.
TEST(StreamedShotCorrection, PlainLoopsGiveTheVectorLoopsImage)
{
    CPreferencesScope prefs;
    prefs.fPrefs.fMultiShotPassMask = 31;
    CInstalledDebugManager<> debug;
    sShotParameters p;
    // 100 is 6 x 16 + 4, so after whole AVX2 registers of sixteen 16-bit samples, four samples a
    // row are left over.
    p.fWidth = 100;
    p.fSaturated = p.fDefects = p.fLinearisation = true;
    p.fBrightColumns = 1;
    p.fDarkRows = 20;
    p.fTop = 24;
    const sTetheredShot shot = MakeTetheredShot(p);
    std::vector<uint16_t> images[2];
    for (int32_t plain = 0; plain < 2; ++plain) {
        // The key is set before the second correction is made, so it holds for the loading as well
        // as the feed.
        std::string key = "noavx2";
        if (plain)
            debug.fManager.SetKey(key, false, 1);
        CStreamedShotCorrection correction;
        ASSERT_TRUE(LoadBytes(correction, shot.fBlock));
        images[plain] = FeedGenerated(correction, shot, {1048576}, p.fWidth);
        // The full correction through the table and the low-signal filter both ran.
        EXPECT_EQ(correction.GetCorrectionFlags() & 0x1004, 0x1004u) << plain;
    }
    EXPECT_EQ(images[0], images[1]);
}

TEST(StreamedShotCorrection, HeaderOnlyCalibrationKeepsNoFrames)
{
    CPreferencesScope prefs;
    std::vector<uint8_t> bytes = WriteCalibrationBlock(ShotCalibration());
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    CStreamedShotCorrection correction;
    EXPECT_TRUE(correction.LoadCalibration(stream, true));
    EXPECT_TRUE(correction.HasValidCalibration());
    // The dark and gain rows are null while the defect lists are kept. Such a calibration still
    // counts as valid, so HasValidCalibration does not tell whether a shot can be corrected with
    // it.
    const CMorvaneCFCalibration* calibration = correction.GetCalibration();
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(calibration->GetDarkImageRow(0), nullptr);
    EXPECT_EQ(calibration->GetGainImageRow(0), nullptr);
    EXPECT_FALSE(calibration->GetDefectPixelRows().empty());
    // Without frames it corrects nothing.
    std::vector<uint16_t> shot = MakeShot(), buffer(shot.size(), 7);
    correction.Reset();
    EXPECT_EQ(correction.Feed(shot.data(), int32_t(shot.size()), buffer.data(), buffer.size(), ~0u), 0);
}

// ---- Rows of 7680 words from a sensor read from both ends ----

namespace {

bool LoadBytes(CStreamedShotCorrection& correction, std::vector<uint8_t> bytes)
{
    // The block was taken by value, so the stream reads a copy that lives for this call alone, and
    // the shot's own block can be loaded again.
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return correction.LoadCalibration(stream, false);
}

// Feeds a generated shot in chunks of the sizes given (the last size repeats); the image of
// `width` x `height` samples.
std::vector<uint16_t> FeedGenerated(CStreamedShotCorrection& correction, const sTetheredShot& shot,
    const std::vector<size_t>& sizes, int32_t width, uint32_t mask)
{
    std::vector<uint16_t> buffer(shot.fRaw.size(), 0xA5A5);
    correction.Reset();
    size_t at = 0, which = 0;
    while (at < shot.fRaw.size()) {
        const size_t size = std::min(sizes[std::min(which++, sizes.size() - 1)], shot.fRaw.size() - at);
        // A bit cleared in the mask switches its correction step off for the shot.
        correction.Feed(shot.fRaw.data() + at, int32_t(size), buffer.data(), buffer.size(), mask);
        at += size;
    }
    // The width comes from the caller because it can be less than the calibration's: an odd left
    // edge costs two samples a row.
    buffer.resize(size_t(width) * shot.fCalibration.fHeight);
    return buffer;
}

// The dual-readout correction done on the whole frame at once, without rings: the dark-row
// analysis, every row calibrated, then each later step over all rows in turn.
std::vector<uint16_t> WholeFrameReference(const sTetheredShot& shot, const CMorvaneCFCalibration& calibration,
    uint32_t flags)
{
    const sCalibrationBlock& b = shot.fCalibration;
    const int32_t top = b.fImageTop - b.fFrameTop, left = b.fImageLeft - b.fFrameLeft, h = b.fHeight;
    // An odd left edge moves up to the next even column and the width drops by 2, so an even width
    // stays even: left 9 and width 48 become left 10 and width 46.
    const int32_t left2 = (left + 1) & ~1, w = (left & 1) ? b.fWidth - 2 : b.fWidth;
    const uint16_t* raw = shot.fRaw.data();
    std::vector<int16_t> offsets(b.fWidth, 0);
    // Without 0x40 the offsets stay zero, so the later calls can take them in either case.
    if (flags & 0x40)
        for (int32_t c = 0; c < b.fWidth; ++c)
            offsets[size_t(c)] = b.fColumnOffsets[size_t(c)];
    int32_t k = 0;
    uint16_t blacks[4] = {0, 0, 0, 0};
    uint32_t noise = 0;
    int16_t tolerance = 0;
    const uint16_t* hdr = calibration.GetHeaderWords();
    // Works out k, the blacks and the noise, which the steps below use, so it has to come before
    // the first row is calibrated.
    AnalyseDualReadoutDark(raw, k, blacks, noise, tolerance, offsets.data(),
        reinterpret_cast<const uint16_t*>(calibration.GetDarkRows()), calibration.GetLinearisation(0),
        calibration.GetLinearisation(1), hdr, 7346, 7680);
    // The rounded mean of the first two blacks is used for both halves: 255 and 258 give (255 +
    // 258 + 1) / 2 = 257.
    const int32_t o = (blacks[0] + blacks[1] + 1) / 2;
    const int32_t secondBlacks[2] = {o, o};
    const bool codes = b.fGainCodeBase != 0;
    // One bit per sample, rounded up to whole 32-bit words: 46 samples take (46 + 31) / 32 = 2
    // words a row.
    const int32_t maskWords = (w + 31) / 32;
    std::vector<uint16_t> image(size_t(w) * h);
    std::vector<uint32_t> masks(size_t(maskWords) * h, 0);
    auto row = [&](std::vector<uint16_t>& frame, int32_t r) { return frame.data() + size_t(r) * w; };
    auto mask = [&](int32_t r) { return masks.data() + size_t(r) * maskWords; };
    for (int32_t r = 0; r < h; ++r) {
        const uint16_t* in = raw + size_t(top + r) * 7680;
        uint16_t levels[2];
        for (int32_t p = 0; p < 2; ++p) {
            // The words from 7346 to the end of the row, split by parity: 334 words, so 167
            // samples for each of the two levels.
            std::vector<int32_t> samples;
            for (int32_t c = 7346 + p; c < 7680; c += 2)
                samples.push_back(in[c]);
            int32_t sum = 0;
            for (size_t m = 0; m + 2 < samples.size(); ++m) {
                int32_t three[3] = {samples[m], samples[m + 1], samples[m + 2]};
                std::sort(three, three + 3);
                sum += three[1];
            }
            // The sum is over running medians of three, which drop lone outliers. 167 samples give
            // 165 such triples, hence the divisor; the mean is rounded down.
            levels[p] = uint16_t(sum / 165);
        }
        // The calibration holds its frames either as codes or as 16-bit images, and the untyped
        // pointer lets one call take both.
        const void* dark = codes ? static_cast<const void*>(calibration.GetDarkCodeRow(r))
                                 : static_cast<const void*>(calibration.GetDarkImageRow(r));
        const void* gain = codes ? static_cast<const void*>(calibration.GetGainCodeRow(r))
                                 : static_cast<const void*>(calibration.GetGainImageRow(r));
        // Each image column takes two raw words, so the row starts at word 2 * left2, which is 20
        // for a left edge of 9. The mask starts out empty and is filled here for the steps that
        // follow.
        CalibrateDualReadoutRow(r, row(image, r), in + 2 * left2, w, levels, flags, k * (codes ? 2 : 16),
            secondBlacks, offsets.data(), mask(r), dark, gain, calibration.GetLinearisation(0),
            calibration.GetLinearisation(1), hdr);
    }
    if (flags & 0x400)
        for (int32_t r = 0; r < h; ++r) {
            // Entries whose repair would read outside the image are left out.
            std::vector<uint16_t> record = {0, 0};
            for (uint32_t entry : b.fDefectPixels[size_t(r)]) {
                // The low 15 bits are the column, and bit 24 marks an entry that reaches three
                // rows away instead of two. With a reach of 2, entries in the first two and the
                // last two rows are left out.
                const int32_t c = int32_t(entry & 0x7FFF), reach = (entry & (1u << 24)) ? 3 : 2;
                if (c < w && r >= reach && r + reach < h)
                    record.insert(record.end(), {uint16_t(c), uint16_t(entry >> 16)});
            }
            // The first two words both hold the number of entries: three entries make 2 + 6 = 8
            // words, and 8 / 2 - 1 = 3.
            record[0] = record[1] = uint16_t(record.size() / 2 - 1);
            RepairListedPixels(row(image, r), w, record.data(), 0, mask(r), nullptr);
        }
    // Works in place, and leaves the two rows at the top and at the bottom as they are.
    if (flags & 0x800)
        for (int32_t r = 2; r < h - 2; ++r)
            ClipRowOutliers(row(image, r), row(image, r), w, mask(r), w);
    // The filter reads image and writes filtered, so a row that is already filtered is never the
    // input for another. With the step off, filtered stays a plain copy.
    std::vector<uint16_t> filtered = image;
    if (flags & 0x1000)
        for (int32_t r = 4; r < h - 4; ++r)
            FilterLowSignalRow(row(filtered, r), row(image, r), w, w, uint16_t(noise >> 16));
    // Now the parts are reversed: the diffusion step reads a row and its two neighbours from
    // filtered, which stays as it is, and writes to image. Rows 0 and h - 1 lack a neighbour on
    // one side and keep their values.
    image = filtered;
    if (flags & 0x2000)
        for (int32_t r = 1; r < h - 1; ++r) {
            sDiffusionParams params;
            calibration.GetRowDiffusionParams(r, params);
            DiffusionRowKernel(row(image, r), row(filtered, r - 1), row(filtered, r), row(filtered, r + 1), w, params,
                b.fFixedPointShift, nullptr);
        }
    // Marking comes last, since the steps above would change a 0xFFFF set before them. It goes by
    // what the repair and the clip have left in the mask.
    for (int32_t r = 0; r < h; ++r)
        MarkSaturatedPixels(row(image, r), mask(r), w);
    return image;
}

} // namespace

TEST(StreamedShotCorrection, DualReadoutShotMatchesTheWholeFrameReference)
{
    CPreferencesScope prefs;
    struct sCase {
        const char* fName;
        bool fEightBit;
        int32_t fLeft;
        uint32_t fMask;
        int32_t fMarked;    // samples left at 0xFFFF
    };
    // The outlier clip takes the saturated samples in; without it the four saturated samples stay
    // marked, and without the listed-defect repair so does the fifth.
    const sCase cases[] = {
        {"8-bit codes", true, 8, ~0u, 0},
        {"16-bit images", false, 8, ~0u, 0},
        {"odd left, no noise filter", true, 9, ~0x1000u, 0},
        {"no clip", true, 8, ~0x800u, 4},
        {"no diffusion", true, 8, ~0x2000u, 0},
        {"nothing but the row calibration", false, 6, 0x1FEu, 5},
    };
    for (const sCase& test : cases) {
        sShotParameters p;
        p.fDualReadout = true;
        p.fEightBitImages = test.fEightBit;
        p.fLeft = test.fLeft;
        p.fSaturated = p.fDefects = p.fLinearisation = true;
        p.fSeed = 5;
        const sTetheredShot shot = MakeTetheredShot(p);
        CStreamedShotCorrection correction;
        ASSERT_TRUE(LoadBytes(correction, shot.fBlock)) << test.fName;
        int32_t top, left, bottom, right;
        correction.GetActiveArea(top, left, bottom, right);
        // A left edge of 9 gives 10, while 8 and 6 stay as they are.
        EXPECT_EQ(left, (test.fLeft + 1) & ~1) << test.fName;
        const int32_t width = right - left;
        EXPECT_EQ(width, p.fWidth - (test.fLeft & 1) * 2) << test.fName;
        const std::vector<uint16_t> whole = FeedGenerated(correction, shot, {shot.fRaw.size()}, width, test.fMask);
        // For a dual readout the flags come out equal to the mask. The preferences in force have
        // fMultiShotPassMask at 0, and yet 0x1000 is reported wherever the mask holds it.
        EXPECT_EQ(correction.GetCorrectionFlags(), test.fMask) << test.fName;
        // The reference takes the calibration the correction has loaded, so both work from the
        // same frames and a difference must come from the way the steps are run.
        const std::vector<uint16_t> reference = WholeFrameReference(shot, *correction.GetCalibration(), test.fMask);
        int32_t differ = 0;
        for (size_t at = 0; at < whole.size(); ++at)
            if (whole[at] != reference[at] && differ++ < 5)
                ADD_FAILURE() << test.fName << ": row " << at / width << " column " << at % width << ": "
                              << whole[at] << " against " << reference[at];
        EXPECT_EQ(std::count(whole.begin(), whole.end(), 0xFFFF), test.fMarked) << test.fName;
        // Against the scene: without the crosstalk removal (which lowers every level by its
        // weights) each Bayer site's mean below the dark band comes to the scene times the
        // site's channel gain, within the spread of the per-pixel gains and the knots. 8-bit gain
        // codes carry their own base gain, which the channel gains do not scale.
        for (int32_t site = 0; site < 4 && !(test.fMask & 0x2000); ++site) {
            // Runs for the two cases whose mask lacks 0x2000. Bit 0 of the site is the parity of
            // the column and bit 1 that of the row; (site >> 1) + (site & 1) gives channels 0, 1,
            // 1 and 2, so the two green sites share a gain.
            double sum = 0, truth = 0;
            for (int32_t r = p.fHeight / 4 + (site >> 1); r < p.fHeight; r += 2)
                for (int32_t j = site & 1; j < width; j += 2)
                    if (whole[size_t(r) * width + j] < 0xFFFF) {
                        // Both sums leave out the samples marked 0xFFFF, which say nothing about
                        // the level of the scene, so the ratio compares the same samples.
                        sum += whole[size_t(r) * width + j];
                        truth += TetheredShotScene(r, j, width, p.fHeight) *
                                 (test.fEightBit ? 1.0 : shot.fCalibration.fChannelGain[(site >> 1) + (site & 1)] / 32768.0);
                    }
            EXPECT_NEAR(sum / truth, 1.0, 0.02) << test.fName << " site " << site;
        }
    }
}

TEST(StreamedShotCorrection, DualReadoutShotInAnyChunks)
{
    CPreferencesScope prefs;
    sShotParameters p;
    p.fDualReadout = true;
    p.fEightBitImages = true;
    p.fSaturated = p.fDefects = true;
    const sTetheredShot shot = MakeTetheredShot(p);
    CStreamedShotCorrection correction;
    ASSERT_TRUE(LoadBytes(correction, shot.fBlock));
    const std::vector<uint16_t> whole = FeedGenerated(correction, shot, {shot.fRaw.size()}, p.fWidth);
    std::mt19937 random(11);
    std::vector<size_t> randomSizes(300);
    for (size_t& s : randomSizes)
        s = 1 + random() % 12000;
    // 7679 and 7681 lie either side of the 7680-word row, so the chunk ends wander through the row
    // by a word at a time. The first size also names the list in a failure message.
    for (const std::vector<size_t>& sizes : std::vector<std::vector<size_t>>{{1}, {7679}, {7681}, {1048576}, randomSizes})
        EXPECT_EQ(FeedGenerated(correction, shot, sizes, p.fWidth), whole) << "chunks of " << sizes[0];
}

TEST(StreamedShotCorrection, DualReadoutShotWithoutDarkRowsAtTheFrameTop)
{
    // The image starts at raw row 0, so image rows lie over the raw rows they come from, and no
    // dark rows give statistics: the rows are still calibrated as the whole frame would be.
    CPreferencesScope prefs;
    sShotParameters p;
    p.fDualReadout = true;
    p.fEightBitImages = true;
    p.fTop = 0;
    p.fDarkRows = 0;
    p.fSaturated = p.fDefects = true;
    const sTetheredShot shot = MakeTetheredShot(p);
    CStreamedShotCorrection correction;
    ASSERT_TRUE(LoadBytes(correction, shot.fBlock));
    const std::vector<uint16_t> whole = FeedGenerated(correction, shot, {shot.fRaw.size()}, p.fWidth);
    // The mask ~0u runs all steps in the reference, as the default mask does in the feed above.
    EXPECT_EQ(whole, WholeFrameReference(shot, *correction.GetCalibration(), ~0u));
    // 7680 is 2 x 3001 + 1678, so row ends fall inside chunks and rows have to be pieced together
    // from several of them.
    EXPECT_EQ(FeedGenerated(correction, shot, {3001}, p.fWidth), whole);
}
