// Multi-shot captures from a back are merged while they are taken: each exposure in the camera's
// raw buffer goes into the merge's shot block, the last one completes it, and the camera is left
// with no channel image to write as separate shots. The block is written as the capture's
// document (three samples a position, the shot count in the maker note), which develops; its
// picture is measured against the generated scene beside the development of shot 0 alone.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "MultiShotTestSupport.h"
#include "NeutralDevelopment.h"
#include "UCameraImage.h"
#include "UCameraMemory.h"
#include "UGenImage.h"
#include "UMultiShot.h"
#include "UMultiShotDocument.h"
#include "UProcessParams.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace merged {

// Shift tables of backs, sixteen raw position pairs each: one whose first four and (after the
// six-shot fix) next two positions make four- and six-shot captures, and a sixteen-shot one.
const int8_t kShiftX[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
const int8_t kShiftY[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
const int8_t kSixteenShiftX[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
const int8_t kSixteenShiftY[16] = {1, -1, 1, -1, 0, -2, 0, -2, 1, -1, 1, -1, 0, -2, 0, -2};

// The capture's set-up of the positions: the six-shot fix, then the back's sixteen pairs. The
// pairs the merge takes (the table after the fix) come back in x and y.
void PlaceShots(CMultiShot& merge, int8_t x[16], int8_t y[16])
{
    std::copy_n(merge.fShotCount == 16 ? kSixteenShiftX : kShiftX, 16, x);
    std::copy_n(merge.fShotCount == 16 ? kSixteenShiftY : kShiftY, 16, y);
    merge.FixSixShotPositions(x, y);
    merge.SetShotPositions(x, y, 16);
}

// A merge's shot block over the active area of `raw` at the merge's step.
struct sShotBlock {
    std::vector<uint16_t> fSamples;
    int32_t fWidth = 0, fHeight = 0;
};

sShotBlock MakeShotBlock(CMultiShot& merge, const CRawImageBuffer& raw)
{
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    raw.GetActiveArea(top, left, bottom, right);
    sShotBlock block;
    block.fWidth = (right - left) * merge.fStep;
    block.fHeight = (bottom - top) * merge.fStep;
    block.fSamples.assign(size_t(block.fWidth) * block.fHeight * 3, 65535);
    merge.SetBuffer(block.fSamples.data(), block.fWidth * 3, block.fWidth, block.fHeight, false);
    return block;
}

}   // namespace merged

TEST(CameraMergedCapture, CameraShotsFillTheShotBlockAsShotsWithoutACamera)
{
    CInstalledDebugManager<> debug;
    ::CPreferencesScope prefs;
    struct sCase {
        int32_t fKind;
        int32_t fCaptureMode;
    };
    // Four shots plain, sixteen with the camera's column map, six with its interpolation.
    for (const sCase& c : {sCase{1, 1}, sCase{2, 2}, sCase{7, 2}}) {
        SCOPED_TRACE(testing::Message() << "kind " << c.fKind << " mode " << c.fCaptureMode);
        // In mode 2 the camera's column map holds the simulated defect columns (50 among them).
        prefs.fPrefs.fSimulateColumnDefects = c.fCaptureMode == 2;
        CCorrectionCamera camera;
        ASSERT_TRUE(camera.Allocate(120, 96));
        CRawImageBuffer* raw = camera.GetRawBuffer();
        ASSERT_NE(raw, nullptr);
        for (int32_t i = 0; i < 64; ++i)
            camera.GetMsOffsets()[i] = 77;   // untouched on the merged road
        CMultiShot captured(c.fKind, false, false, 0, nullptr), reference(c.fKind, false, false, 0, nullptr);
        ASSERT_TRUE(captured.IsSupported());
        int8_t x[16], y[16];
        merged::PlaceShots(captured, x, y);
        merged::PlaceShots(reference, x, y);
        merged::sShotBlock block = merged::MakeShotBlock(captured, *raw),
                           expected = merged::MakeShotBlock(reference, *raw);
        int32_t pitch = 0;
        uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        const size_t planeSize = size_t(pitch) * raw->GetHeight();
        for (int32_t s = 0; s < captured.fShotCount; ++s) {
            const std::vector<uint16_t> samples = RandomSamples(uint32_t(c.fKind * 100 + s), planeSize, 400, 30000);
            std::memcpy(plane, samples.data(), planeSize * 2);
            ASSERT_TRUE(captured.AddCameraShot(&camera, nullptr, c.fCaptureMode));
            // The reference merges the raw plane as it stood after the exposure.
            std::memcpy(plane, samples.data(), planeSize * 2);
            if (c.fCaptureMode == 2 && s == 0)
                reference.fBadColumnBits = captured.fBadColumnBits;
            ASSERT_TRUE(reference.AddShot(raw, nullptr, nullptr, c.fCaptureMode, nullptr));
        }
        EXPECT_EQ(captured.fShotIndex, captured.fShotCount);
        EXPECT_EQ(CMultiShot::TestBit(captured.fBadColumnBits, 50), c.fCaptureMode == 2);
        EXPECT_TRUE(block.fSamples == expected.fSamples);
        // Completed: the border filled, no sample left unset (the six-shot interpolation of noise
        // may clip at 65535).
        if (c.fKind != 7)
            EXPECT_EQ(std::count(block.fSamples.begin(), block.fSamples.end(), uint16_t(65535)), 0);
        EXPECT_EQ(captured.fChannelImage, nullptr);
        EXPECT_EQ(camera.GetShotImage(), nullptr);
        EXPECT_FALSE(camera.IsShotImageValid());
        int32_t columns = -1;
        EXPECT_EQ(camera.GetMultiColumnData(columns), nullptr);
        EXPECT_EQ(camera.GetMsOffsets()[5], 77);
        EXPECT_FALSE(captured.AddCameraShot(&camera, nullptr, c.fCaptureMode));   // one more is refused
    }
}

// ---- Captures of a generated scene, written and developed ----

namespace merged {

// A camera whose memory pool lends the multi-shot capture its shot block.
class CPoolCamera : public CCorrectionCamera {
public:
    uint16_t* ShotBlock(size_t& samples)
    {
        fCameraMemory->SetMode(CCameraMemory::kMultiShot, 0);
        uint16_t* block = fCameraMemory->GetShotBlock(1);
        const CCameraMemoryEntry* entry = fCameraMemory->GetShotBlockEntry();
        samples = entry ? size_t(entry->GetCount()) : 0;
        return block;
    }
};

// The scene at output pixel (X, Y), from the generator's truth with its margin.
struct sTruth {
    sTruth(uint32_t seed, int32_t width, int32_t height)
        : fStride(width + 2 * kTruthMargin), fSamples(MultiShotTruth(seed, width, height))
    {
    }
    uint16_t At(int32_t X, int32_t Y, int32_t c) const
    {
        return fSamples[(size_t(Y + kTruthMargin) * fStride + X + kTruthMargin) * 3 + c];
    }
    int32_t fStride;
    std::vector<uint16_t> fSamples;
};

// The colour PSNR over the picture without a border of 16 pixels; value(X, Y, c) is the
// picture's sample at the scene's pixel (X, Y).
template <typename tValue>
double Cpsnr(const sTruth& truth, int32_t width, int32_t height, tValue value)
{
    constexpr int32_t kBorder = 16;
    double sum = 0;
    int64_t count = 0;
    for (int32_t Y = kBorder; Y < height - kBorder; ++Y)
        for (int32_t X = kBorder; X < width - kBorder; ++X)
            for (int32_t c = 0; c < 3; ++c) {
                const double d = value(X, Y, c) - truth.At(X, Y, c);
                sum += d * d;
                ++count;
            }
    return count && sum > 0 ? 10 * std::log10(65535.0 * 65535.0 / (sum / double(count))) : 200;
}

// With ZR_KEEP_PICTURES=folder, a picture as a 16-bit RGB file to look at.
void Keep(const std::string& name, int32_t width, int32_t height, const std::vector<uint16_t>& samples)
{
    const char* folder = getenv("ZR_KEEP_PICTURES");
    if (!folder)
        return;
    std::ofstream(std::string(folder) + "/" + name + "-" + std::to_string(width) + "x" + std::to_string(height) +
                      ".rgb",
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

std::string WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// The capture's document written by the camera: the raw header of the capture (here the
// generator's merged document of the scene) over the sensor's crop, the shot count with the raw
// positions in the maker note; the camera's write adds the shot block as RGB raw data. Whether
// the file stands under its name afterwards.
bool WriteMergedCapture(CCamera& camera, const std::vector<uint8_t>& headerBytes, const std::string& path,
                        int32_t columns, int32_t rows, int32_t shots, const int32_t* positions,
                        const uint64_t* correctionFlags = nullptr)
{
    CMemoryFileStream source(true, headerBytes);
    auto header = std::make_unique<CRawTiffHeader>();
    if (!header->Read(source, false) || !header->LoadAllTagData(source))
        return false;
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    document.SetRawTiffHeader(header.release());
    if (!document.SetDefaultCrop(CXRect(0, 0, columns, rows)) || !document.SetMultiShotInfo(shots, positions))
        return false;
    if (correctionFlags && !document.SetRawCorrectionFlags(*correctionFlags))
        return false;
    camera.WriteKV(&document);
    return std::ifstream(path).good();
}

}   // namespace merged

// Four shots at the sensor's resolution, sixteen and six at twice it: the exposures, sampled from
// the scene at the positions the back's shift table gives, pass through the camera's raw buffer
// into the pool's shot block; the written document holds the block, develops, and beats shot 0
// developed alone (enlarged twice for the doubled grid).
TEST(CameraMergedCapture, MergedCapturesAreWrittenAndDevelop)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    ::CPreferencesScope prefs;
    CFixtureFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const struct {
        int32_t fKind, fShots;
        int32_t fColumns, fRows;   // sensor positions
        double fMargin;            // dB above shot 0 alone
        bool fLevelled;            // the histogram stretch and spot filter of the preferences
    } cases[] = {{1, 4, 200, 150, 6, true},  {2, 16, 100, 76, 3, true},  {7, 6, 100, 76, 3, true},
                 {1, 4, 200, 150, 6, false}, {2, 16, 100, 76, 3, false}, {7, 6, 100, 76, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fShots << " shots" << (c.fLevelled ? "" : ", not levelled"));
        prefs.fPrefs.fMultiShotPassMask = uint8_t(c.fLevelled ? 31 : 31 & ~0x10);
        merged::CPoolCamera camera;
        ASSERT_TRUE(camera.Allocate(c.fColumns, c.fRows));
        CRawImageBuffer* raw = camera.GetRawBuffer();
        ASSERT_NE(raw, nullptr);
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        raw->GetActiveArea(top, left, bottom, right);
        ASSERT_EQ(right - left, c.fColumns);
        ASSERT_EQ(bottom - top, c.fRows);

        // The capture's set-up: the six-shot fix, the back's positions, the pool's shot block.
        CMultiShot merge(c.fKind, false, false, 0, nullptr);
        int8_t shiftX[16], shiftY[16];
        merged::PlaceShots(merge, shiftX, shiftY);
        const int32_t t = merge.fStep, W = c.fColumns * t, H = c.fRows * t;
        size_t blockSamples = 0;
        uint16_t* block = camera.ShotBlock(blockSamples);
        ASSERT_NE(block, nullptr);
        ASSERT_GE(blockSamples, size_t(W) * H * 3);
        merge.SetBuffer(block, W * 3, W, H, false);

        // Each exposure: sensor sample (r, c) reads the scene's channel of its colour site at the
        // output pixel it lands on.
        const merged::sTruth truth(11, W, H);
        int32_t pitch = 0;
        uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        for (int32_t s = 0; s < c.fShots; ++s) {
            for (int32_t r = top; r < bottom; ++r)
                for (int32_t col = left; col < right; ++col) {
                    const int32_t site = (r + col) % 2 ? 1 : (r % 2 ? 2 : 0);
                    plane[int64_t(r) * pitch + col] =
                        truth.At(t * (col - left) + merge.fShots[s].fX, t * (r - top) + merge.fShots[s].fY, site);
                }
            ASSERT_TRUE(merge.AddCameraShot(&camera, nullptr, 1)) << "shot " << s;
        }
        EXPECT_EQ(camera.GetShotImage(), nullptr);
        const std::vector<uint16_t> merged(block, block + size_t(W) * H * 3);
        const double inMemory = merged::Cpsnr(truth, W, H, [&](int32_t X, int32_t Y, int32_t ch) {
            return double(merged[(size_t(Y) * W + X) * 3 + ch]);
        });

        // Written as the camera writes it.
        sMultiShotParameters p;
        p.fSeed = 11;
        p.fShots = c.fShots;
        p.fWidth = c.fColumns;
        p.fHeight = c.fRows;
        p.fMerged = true;
        sMultiShotDocument made;
        std::string why;
        ASSERT_EQ(MakeMultiShotDocument(p, made, &why), 0) << why;
        ASSERT_EQ(made.fOutputWidth, W);
        std::vector<int32_t> positions;
        for (int32_t s = 0; s < c.fShots; ++s) {
            positions.push_back(shiftX[s]);
            positions.push_back(shiftY[s]);
        }
        const std::string path = folder.Path("capture" + std::to_string(c.fShots) + ".vxf");
        ASSERT_TRUE(
            merged::WriteMergedCapture(camera, made.fBytes, path, c.fColumns, c.fRows, c.fShots, positions.data()));
        if (HasProgram("tiffdump")) {
            const sCommandResult dump = RunCommand("tiffdump '" + path + "'");
            EXPECT_EQ(dump.fStatus, 0) << dump.fOutput;
            EXPECT_EQ(dump.fOutput.find("rror"), std::string::npos) << dump.fOutput;
        }
        if (HasProgram("exiftool")) {
            const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + path + "'");
            EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
        }
        {
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            EXPECT_EQ(document.GetShotCount(), c.fShots);
            EXPECT_EQ(document.GetComponentCount(), 3);
            int32_t values[33] = {};
            uint32_t count = 33;
            ASSERT_NE(document.GetRawHeader(), nullptr);
            ASSERT_TRUE(document.GetRawHeader()->GetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values, count));
            ASSERT_EQ(count, uint32_t(2 * c.fShots + 1));
            EXPECT_EQ(values[0], c.fShots);
            EXPECT_TRUE(std::equal(positions.begin(), positions.end(), values + 1));
            int32_t samples = 0;
            document.ReadRawData(nullptr, samples, 0, true, nullptr, nullptr, nullptr, nullptr);
            ASSERT_EQ(size_t(samples), merged.size());
            std::vector<uint16_t> stored(merged.size());
            EXPECT_EQ(document.ReadRawData(stored.data(), samples, 0, true, nullptr, nullptr, nullptr, nullptr),
                      samples);
            EXPECT_TRUE(stored == merged);
        }

        // Developed, against shot 0 of the same scene developed alone.
        const sDevelopedPicture picture = DevelopAtNeutral(path, 1);
        ASSERT_TRUE(picture.fDeveloped);
        ASSERT_EQ(picture.fWidth, W);
        ASSERT_EQ(picture.fHeight, H);
        ASSERT_EQ(picture.fSamples.size(), size_t(W) * H * 3);
        sMultiShotParameters single = p;
        single.fMerged = false;
        single.fSingleShot = true;
        sMultiShotDocument madeSingle;
        ASSERT_EQ(MakeMultiShotDocument(single, madeSingle, &why), 0) << why;
        merged::Keep("captured" + std::to_string(c.fShots), W, H, picture.fSamples);
        merged::Keep("truth" + std::to_string(c.fShots), truth.fStride, H + 2 * kTruthMargin, truth.fSamples);
        const std::string singlePath =
            merged::WriteBytes(folder.Path("single" + std::to_string(c.fShots) + ".vxf"), madeSingle.fBytes);
        const sDevelopedPicture shot0 = DevelopAtNeutral(singlePath, 1);
        ASSERT_TRUE(shot0.fDeveloped);
        ASSERT_EQ(shot0.fWidth, c.fColumns);
        merged::Keep("single" + std::to_string(c.fShots), shot0.fWidth, shot0.fHeight, shot0.fSamples);
        const double developed = merged::Cpsnr(
            truth, W, H, [&](int32_t X, int32_t Y, int32_t ch) { return picture.At(X, Y, ch); });
        // Shot 0 looks at the scene's pixel (t x + ox, t y + oy) from sensor position (x, y).
        const int32_t ox = madeSingle.fOffsetX[0], oy = madeSingle.fOffsetY[0];
        const double alone = merged::Cpsnr(truth, W, H, [&](int32_t X, int32_t Y, int32_t ch) {
            const int32_t u = X - ox, v = Y - oy;
            if (t == 1)
                return shot0.At(u, v, ch);
            return shot0.Enlarged((u - (u & 1)) / 2, (v - (v & 1)) / 2, (u & 1) != 0, (v & 1) != 0, ch);
        });
        std::printf("[ CPSNR    ] %d shots captured%s: %.2f dB in the shot block, %.2f dB developed; shot 0 alone%s "
                    "%.2f dB\n",
                    c.fShots, c.fLevelled ? "" : " (not levelled)", inMemory, developed,
                    t == 1 ? "" : " enlarged twice", alone);
        EXPECT_GE(developed, alone + c.fMargin);
        // Not levelled, every output pixel of four and sixteen shots is a sample of the scene.
        if (!c.fLevelled && c.fShots != 6)
            EXPECT_GE(inMemory, 100);
    }
    TakeLogEntries();
}

// The shots of a back read without the host's correction keep the raw-correction flags of the
// back's header, which ask the reader to correct the samples with a calibration block: merged
// samples cannot be corrected so, and the file carries none. The merge is written to be read as
// it stands, its samples as the block held them.
TEST(CameraMergedCapture, AMergeOfShotsReadWithoutCorrectionReadsBackAsWritten)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    ::CPreferencesScope prefs;
    CFixtureFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    constexpr int32_t kColumns = 32, kRows = 24;
    merged::CPoolCamera camera;
    ASSERT_TRUE(camera.Allocate(kColumns, kRows));
    size_t blockSamples = 0;
    uint16_t* block = camera.ShotBlock(blockSamples);
    ASSERT_NE(block, nullptr);
    const size_t count = size_t(kColumns) * kRows * 3;
    ASSERT_GE(blockSamples, count);
    for (size_t i = 0; i < count; ++i)
        block[i] = uint16_t(300 + (i * 37) % 40000);
    const std::vector<uint16_t> merged(block, block + count);

    sMultiShotParameters p;
    p.fSeed = 11;
    p.fShots = 4;
    p.fWidth = kColumns;
    p.fHeight = kRows;
    p.fMerged = true;
    sMultiShotDocument made;
    std::string why;
    ASSERT_EQ(MakeMultiShotDocument(p, made, &why), 0) << why;
    const int32_t positions[8] = {3, 0, 3, 2, 1, 0, 1, 2};
    const uint64_t asSent = 0x400;
    const std::string path = folder.Path("plain.vxf");
    ASSERT_TRUE(merged::WriteMergedCapture(camera, made.fBytes, path, kColumns, kRows, 4, positions, &asSent));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "are stored as they are"));

    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    EXPECT_EQ(document.GetRawCorrectionFlags(), asSent | 0x2000);
    int32_t samples = 0;
    document.ReadRawData(nullptr, samples, 0, true, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(size_t(samples), merged.size());
    std::vector<uint16_t> stored(merged.size());
    EXPECT_EQ(document.ReadRawData(stored.data(), samples, 0, true, nullptr, nullptr, nullptr, nullptr), samples);
    EXPECT_TRUE(stored == merged);
}
