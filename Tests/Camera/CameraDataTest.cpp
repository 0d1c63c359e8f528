// The conversion of generated captures: the streamed correction with and without the decode
// task against the calibration run in one piece, the calibration set-up, the third sub-directory,
// the whole-frame CMOS path, the noise estimates and damaged captures.
#include "UCameraData.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "ScopedDebugKey.h"
#include "UCaptureGenerator.h"
#include "UDarkFileWriter.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStitchInterface.h"
#include "UTaskManagerMac.h"
#include "UThreadMessage.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// One capture as the import holds it: its bytes (changed in place by the conversion), its raw
// header, its calibration and an empty target header with the raw size the output stage copies.
struct sImport {
    sCaptureResult fCapture;
    std::vector<uint8_t> fBytes;
    std::unique_ptr<CMemoryFileStream> fStream;
    std::unique_ptr<CRawTiffHeader> fSource = std::make_unique<CRawTiffHeader>();
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    std::unique_ptr<CRawTiffHeader> fTarget = std::make_unique<CRawTiffHeader>();
    uint64_t fFlags = 0;
};

sCaptureParameters Ccd(int32_t encoding, bool bigEndian, int32_t width = 640, int32_t height = 480)
{
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = width;
    p.fHeight = height;
    p.fEncoding = encoding;
    p.fBigEndian = bigEndian;
    p.fCalibration = "full";
    return p;
}

std::unique_ptr<CMorvaneCFCalibration> CalibrationOf(sImport& import)
{
    CRawImageFileData data(import.fSource.get(), import.fStream.get());
    return std::unique_ptr<CMorvaneCFCalibration>(data.CreateCalibration(import.fFlags, 0));
}

std::unique_ptr<sImport> Load(const sCaptureParameters& p)
{
    auto import = std::make_unique<sImport>();
    std::string why;
    EXPECT_EQ(MakeCapture(p, import->fCapture, &why), 0) << why;
    import->fBytes = import->fCapture.fBytes;
    import->fStream = std::make_unique<CMemoryFileStream>(true, import->fBytes);
    EXPECT_TRUE(import->fSource->Read(*import->fStream, false) && import->fSource->LoadAllTagData(*import->fStream));
    import->fFlags = CRawImageFileData::GetRawCorrectionFlags(import->fSource.get());
    import->fCalibration = CalibrationOf(*import);
    import->fTarget->CreateIFD(kRawIfd);
    EXPECT_TRUE(
        CRawImageFileData::SetRawSize(import->fTarget.get(), import->fCapture.fRawWidth, import->fCapture.fRawHeight));
    return import;
}

// The owner's side of the import: construct, set the source, set up the calibration, hand over
// the processors.
std::unique_ptr<CCameraData> Converter(sImport& import, CTaskManager* manager, int32_t processors)
{
    auto data = std::make_unique<CCameraData>(nullptr, nullptr, (import.fCapture.fBytes[0] == 'M') != kHostBigEndian,
                                              import.fTarget.get());
    data->fSourceFileRaw = import.fSource.get();
    data->fSourceBuffer = import.fBytes.data();
    data->fSourceLength = int32_t(import.fBytes.size());
    data->fConversion = import.fCalibration.get();
    EXPECT_TRUE(data->SetupCalibration(import.fFlags, 0x1800));
    data->SetTaskList(manager, processors, nullptr, 0);
    return data;
}

std::vector<uint16_t> StoredMosaic(const CRawTiffHeader& target)
{
    const CRawTiffBuffer* block = target.FindBuffer(kRawIfd, kStripOffsets);
    if (!block || !block->GetData())
        return {};
    return std::vector<uint16_t>(block->GetData(), block->GetData() + block->GetLength() / 2);
}

// The calibration run over the capture's own samples in one run on one thread.
// The calibration run in one piece over the capture's readout rows (its raw rows, the dark
// samples after the image part); calibrated rows narrower than the raw rows are then laid out at
// the raw stride beside the stored dark samples, as the file keeps them.
std::vector<uint16_t> Reference(sImport& import, size_t keep)
{
    auto calibration = CalibrationOf(import);
    const sCaptureResult& c = import.fCapture;
    const int64_t n = int64_t(c.fRawWidth) * c.fRawHeight;
    const int32_t width = calibration->GetWidth();
    const bool readout = (calibration->GetActiveCorrectionBits() & 0xBE) != 0 && c.fRawWidth > width;
    const int32_t stride = readout ? c.fRawWidth : 0, darkStart = readout ? width : 0;
    std::vector<uint16_t> frame(size_t(std::max(n, calibration->GetRunFrameSamples(stride))), 0);
    const bool top = !c.fTopDark.empty();
    if (top)
        calibration->CorrectRun(c.fTopDark.data(), int32_t(c.fTopDark.size()), stride, darkStart, true, frame.data(),
                                false);
    calibration->CorrectRun(c.fSamples.data(), int32_t(n), stride, darkStart, !top, frame.data(), false);
    for (int32_t y = readout ? calibration->GetHeight() - 1 : -1; y >= 0; --y) {
        std::vector<uint16_t> row(frame.begin() + ptrdiff_t(y) * width, frame.begin() + ptrdiff_t(y + 1) * width);
        row.insert(row.end(), c.fSamples.begin() + ptrdiff_t(y) * stride + width,
                   c.fSamples.begin() + ptrdiff_t(y + 1) * stride);
        std::copy(row.begin(), row.end(), frame.begin() + ptrdiff_t(y) * stride);
    }
    frame.resize(keep);
    return frame;
}

class CameraData : public testing::Test {
protected:
    CInstalledDebugManager<> fDebug;
    CTaskManagerMac fManager;
};

}   // namespace

TEST_F(CameraData, InitialConditionFailsWithItsLineAndResetsTheStreamedState)
{
    auto import = Load(Ccd(1, false, 64, 48));
    const struct {
        const char* fWhat;
        bool fTarget, fSource, fBytes, fCalibration;
        uint64_t fBits;
    } cases[] = {
        {"no target header", false, true, true, true, 0},
        {"no source header", true, false, true, true, 0},
        {"no bytes", true, true, false, true, 0},
        {"bits without a calibration", true, true, true, false, 0x2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CCameraData data(nullptr, nullptr, false, c.fTarget ? import->fTarget.get() : nullptr);
        data.fSourceFileRaw = c.fSource ? import->fSource.get() : nullptr;
        data.fSourceBuffer = c.fBytes ? import->fBytes.data() : nullptr;
        data.fSourceLength = int32_t(import->fBytes.size());
        data.fConversion = c.fCalibration ? import->fCalibration.get() : nullptr;
        data.fRawCorrectionBits = c.fBits;
        data.fDecodedPos = 7;
        data.fCorrectedPos = 9;
        TakeLogEntries();
        EXPECT_EQ(data.RunAndSave(3, false), 0x80C80001u);
        EXPECT_EQ(data.fDecodedPos, -1);
        EXPECT_EQ(data.fCorrectedPos, -1);
        char line[300];
        std::snprintf(line, sizeof line,
                      "CCameraData::RunAndSave(...), Initial condition failed fRawFileRaw %p, fSourceFileRaw %p, "
                      "fSourceBuffer %p, fConversion %p, fRawCorrectionBits %x ",
                      static_cast<void*>(data.fRawFileRaw), static_cast<void*>(data.fSourceFileRaw),
                      static_cast<void*>(data.fSourceBuffer), static_cast<void*>(data.fConversion), unsigned(c.fBits));
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, line)) << line;
        EXPECT_TRUE(StoredMosaic(*import->fTarget).empty());
    }
}

// Every encoding and byte order, with the decode in line and with the decode task: the same
// corrected mosaic as the calibration run in one piece, stored as the raw directory's data.
TEST_F(CameraData, CapturesConvertIdenticallyWithAndWithoutTheDecodeTask)
{
    for (const int32_t encoding : {1, 3}) {
        for (const bool bigEndian : {false, true}) {
            auto probe = Load(Ccd(encoding, bigEndian, 1200, 880));
            const size_t n = size_t(probe->fCapture.fRawWidth) * size_t(probe->fCapture.fRawHeight);
            const std::vector<uint16_t> expected = Reference(*probe, n);
            for (const int32_t processors : {1, 4}) {
                SCOPED_TRACE(testing::Message() << "encoding " << encoding << (bigEndian ? " MM" : " II")
                                                << ", processors " << processors);
                auto import = Load(Ccd(encoding, bigEndian, 1200, 880));
                auto data = Converter(*import, &fManager, processors);
                EXPECT_EQ(data->fSwapBytes, bigEndian != kHostBigEndian);
                EXPECT_EQ(data->Run(3), 0u);
                const std::vector<uint16_t> stored = StoredMosaic(*import->fTarget);
                ASSERT_EQ(stored.size(), n);
                EXPECT_TRUE(stored == expected);
                EXPECT_EQ(CRawImageFileData::GetDataFormat(import->fTarget.get(), kRawIfd), 3);
                EXPECT_EQ(data->fDecodedPos, -1);
                EXPECT_EQ(data->fCorrectedPos, -1);
            }
        }
    }
    TakeLogEntries();
}

namespace {
// A seam correction that changes every sample it is given.
class CZeroingSeams : public CStitchInterface {
public:
    bool IsCorrectionOff() const override { return false; }
    bool ConditionallyApply(uint16_t* samples, int32_t width, int32_t height, int32_t, const double*, double, double,
                            int32_t, int32_t, int32_t, bool, int32_t, bool*) override
    {
        ++fCalls;
        fSamples = samples;
        std::fill(samples, samples + size_t(width) * size_t(height), uint16_t(0));
        return true;
    }
    int32_t fCalls = 0;
    const uint16_t* fSamples = nullptr;
};

class CSeamChangingData : public CCameraData {
public:
    using CCameraData::CCameraData;
    CStitchInterface* SeamInterface() override { return &fSeams; }
    CZeroingSeams fSeams;
};
}   // namespace

// The run's corrected buffer becomes the raw strip without a copy, but a seam decision that
// changes the pixels after they are stored must not reach the strip: the file keeps the mosaic
// as the calibration left it, stitched sensor or not. The decision works on a copy (in the run's
// spent raw buffer), from which the preview is made: here all black.
TEST_F(CameraData, TheStoredMosaicIsTheCalibrationsWhateverTheSeamDecisionChangesAfterIt)
{
    auto probe = Load(Ccd(3, false, 640, 480));
    const size_t n = size_t(probe->fCapture.fRawWidth) * size_t(probe->fCapture.fRawHeight);
    const std::vector<uint16_t> expected = Reference(*probe, n);
    for (const bool stitched : {false, true}) {
        SCOPED_TRACE(stitched ? "stitched" : "not stitched");
        auto import = Load(Ccd(3, false, 640, 480));
        if (stitched) {
            ASSERT_TRUE(import->fSource->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 12, kTiffTypeChoose));
        }
        CSeamChangingData data(nullptr, nullptr, kHostBigEndian, import->fTarget.get());
        data.fSourceFileRaw = import->fSource.get();
        data.fSourceBuffer = import->fBytes.data();
        data.fSourceLength = int32_t(import->fBytes.size());
        data.fConversion = import->fCalibration.get();
        ASSERT_TRUE(data.SetupCalibration(import->fFlags, 0x1800));
        data.SetTaskList(&fManager, 4, nullptr, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(data.Run(3), 0u);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(data.fSeams.fCalls, stitched ? 1 : 0);
        const std::vector<uint16_t> stored = StoredMosaic(*import->fTarget);
        ASSERT_EQ(stored.size(), n);
        EXPECT_TRUE(stored == expected);
        const CRawTiffBuffer* strip = import->fTarget->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(strip, nullptr);
        EXPECT_NE(strip->GetData(), data.fSeams.fSamples);
        const CRawTiffBuffer* preview = import->fTarget->FindBuffer(kIfd0, kStripOffsets);
        ASSERT_TRUE(preview && preview->GetData());
        const uint16_t* pixels = preview->GetData();
        const bool black = std::all_of(pixels, pixels + preview->GetLength() / 2, [](uint16_t v) { return v == 0; });
        EXPECT_EQ(black, stitched);
    }
    TakeLogEntries();
}

TEST_F(CameraData, SetupCalibrationWritesTheTargetsCorrectionValues)
{
    auto import = Load(Ccd(1, false, 64, 48));
    const sCalibrationHeader* header = import->fCalibration->GetHeader();
    ASSERT_NE(header, nullptr);
    for (const uint64_t clearMask : {uint64_t(0x1800), uint64_t(0)}) {
        for (const uint64_t signedBit : {uint64_t(0), uint64_t(0x100000000)}) {
            SCOPED_TRACE(testing::Message() << "clear mask " << clearMask << ", bit 32 " << (signedBit != 0));
            CRawTiffHeader target;
            target.CreateIFD(kRawIfd);
            CCameraData data(nullptr, nullptr, false, &target);
            data.fConversion = import->fCalibration.get();
            const uint64_t bits = import->fFlags | signedBit;
            ASSERT_TRUE(data.SetupCalibration(bits, clearMask));
            EXPECT_FALSE(data.fWholeFrame);
            EXPECT_EQ(data.fBlackOffset, signedBit ? 512 : 0);
            const uint64_t active = import->fCalibration->GetActiveCorrectionBits();
            EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(&target), (bits | active) & ~clearMask & ~signedBit);
            int32_t black = 0;
            EXPECT_EQ(CRawImageFileData::GetBlackLevel(&target, black), signedBit != 0);
            if (signedBit) {
                EXPECT_EQ(black, 512);
            }
            double balance[3] = {0, 0, 0}, gains[3];
            uint32_t count = 3;
            import->fCalibration->GetChannelGains(gains);
            ASSERT_TRUE(target.GetMultiDoubleTag(kIfd0, kDNGAnalogBalance, balance, count));
            for (int32_t i = 0; i < 3; ++i)
                EXPECT_NEAR(balance[i], gains[i], 1e-6);
            EXPECT_NEAR(gains[0], 4506.0 / 4096.0, 1e-6);   // the generated block's red gain
            int32_t pairs[4] = {0, 0, 0, 0};
            count = 4;
            EXPECT_EQ(target.GetMultiIntegerTag(kMakerNoteIfd, kCorrectionInfoMaker, pairs, count), clearMask != 0);
            if (clearMask) {
                EXPECT_EQ(count, 2u);
                EXPECT_EQ(pairs[0], 0x2000);
                EXPECT_EQ(pairs[1], 1);
            }
            int32_t filter = 0;
            EXPECT_TRUE(target.GetIntegerTag(kMakerNoteIfd, kIRFilterMaker, filter));
            EXPECT_EQ(uint32_t(filter), header->IrFilter());
            EXPECT_NE(target.FindTag(kMakerNoteIfd, kDutVariablesMaker), nullptr);
            EXPECT_NE(target.FindTag(kMakerNoteIfd, kSensitivityGainMaker), nullptr);
        }
    }

    // Without a usable header only "no correction at all" is accepted.
    CRawTiffHeader target;
    CCameraData plain(nullptr, nullptr, false, &target);
    ASSERT_TRUE(plain.SetupCalibration(1, 0x1800));
    EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(&target), 0xFFFFE7FFu);
    EXPECT_TRUE(plain.fEstimateNoise);
    CCameraData refused(nullptr, nullptr, false, &target);
    TakeLogEntries();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(refused.SetupCalibration(0x401, 0x1800));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid Morvane CF Calibration Header\n"),
              std::string::npos);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Invalid Morvane CF Calibration Header"));
    EXPECT_FALSE(refused.fWholeFrame);
}

// The first pass reads the first directory; the conversion then takes its samples from the
// third, and the source header is as it was afterwards.
TEST_F(CameraData, ACaptureWithThreeSubDirectoriesConvertsFromTheThird)
{
    sCaptureParameters p = Ccd(1, false, 640, 480);
    p.fThreeSubIfds = true;
    auto import = Load(p);
    int32_t before[4] = {0, 0, 0, 0};
    uint32_t count = 4;
    ASSERT_TRUE(import->fSource->GetMultiIntegerTag(kIfd0, kTESubIFD, before, count));
    ASSERT_EQ(count, 3u);
    uint32_t rawOffset = 0, rawBytes = 0;
    ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(import->fSource.get(), rawOffset, &rawBytes));

    // What the third directory holds, read on its own.
    CRawTiffHeader third;
    ASSERT_TRUE(third.ReadDirectory(kRawIfd, *import->fStream, uint32_t(before[2])));
    int32_t w = 0, h = 0;
    uint32_t offset = 0, bytes = 0;
    ASSERT_TRUE(CRawImageFileData::GetRawSize(&third, w, h));
    ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(&third, offset, &bytes));
    std::vector<uint16_t> expected(size_t(w) * size_t(h));
    std::memcpy(expected.data(), import->fBytes.data() + offset, expected.size() * 2);

    // Without a calibration the corrected mosaic is the samples themselves.
    CCameraData data(nullptr, nullptr, false, import->fTarget.get());
    data.fSourceFileRaw = import->fSource.get();
    data.fSourceBuffer = import->fBytes.data();
    data.fSourceLength = int32_t(import->fBytes.size());
    ASSERT_TRUE(CRawImageFileData::SetRawSize(import->fTarget.get(), w, h));
    // The third directory carries no crop of its own: the preview is made over all of it.
    ASSERT_TRUE(CRawImageFileData::SetRawCrop(import->fTarget.get(), CXRect(0, 0, w, h)));
    EXPECT_EQ(data.Run(1), 0u);
    EXPECT_TRUE(StoredMosaic(*import->fTarget) == expected);

    int32_t after[4] = {0, 0, 0, 0};
    count = 4;
    ASSERT_TRUE(import->fSource->GetMultiIntegerTag(kIfd0, kTESubIFD, after, count));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(std::equal(before, before + 3, after));
    uint32_t restoredOffset = 0, restoredBytes = 0;
    ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(import->fSource.get(), restoredOffset, &restoredBytes));
    EXPECT_EQ(restoredOffset, rawOffset);
    int32_t rw = 0, rh = 0;
    ASSERT_TRUE(CRawImageFileData::GetRawSize(import->fSource.get(), rw, rh));
    EXPECT_EQ(rw, import->fCapture.fRawWidth);
    EXPECT_EQ(rh, import->fCapture.fRawHeight);
}

namespace {
uint32_t gTicks = 0;
uint32_t TestClock()
{
    return gTicks += 5;
}
}   // namespace

TEST_F(CameraData, DebugKeysTimingAndCapturesWithoutTopDarkRows)
{
    // "VXFNoCompression" stores the mosaic uncompressed; a timing line needs a clock and the key.
    std::string key = "VXFNoCompression";
    fDebug.fManager.SetKey(key, false, 1);
    std::string timingKey = "capturetiming";
    fDebug.fManager.SetKey(timingKey, false, 1);
    for (const bool clock : {false, true}) {
        SCOPED_TRACE(clock);
        auto import = Load(Ccd(3, false, 320, 240));
        auto data = Converter(*import, nullptr, 1);
        if (clock)
            data->fClock = TestClock;
        TakeLogEntries();
        EXPECT_EQ(data->Run(3), 0u);
        EXPECT_EQ(CRawImageFileData::GetDataFormat(import->fTarget.get(), kRawIfd), 1);
        EXPECT_EQ(LogHas(TakeLogEntries(), "CCameraData::RunAndSave(): start Time="), clock);
    }

    // A capture without top dark data starts the frame with its first image sample.
    sCaptureParameters p = Ccd(1, true, 320, 240);
    p.fCalibration = "plain";
    auto import = Load(p);
    ASSERT_TRUE(import->fCapture.fTopDark.empty());
    const size_t n = size_t(import->fCapture.fRawWidth) * size_t(import->fCapture.fRawHeight);
    const std::vector<uint16_t> expected = Reference(*import, n);
    auto data = Converter(*import, &fManager, 1);
    EXPECT_EQ(data->Run(3), 0u);
    EXPECT_TRUE(StoredMosaic(*import->fTarget) == expected);
}

TEST_F(CameraData, NoiseFromTheSourceAndEstimatedFromTheMosaic)
{
    // The root mean square of the per-channel black values of the source.
    auto import = Load(Ccd(1, false, 64, 48));
    const double triples[12] = {0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, -7};
    ASSERT_TRUE(import->fSource->SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, triples, 12,
                                                   10 /* signed rationals */));
    CCameraData data(nullptr, nullptr, false, import->fTarget.get());
    data.fSourceFileRaw = import->fSource.get();
    data.fConversion = import->fCalibration.get();
    data.SetNoiseFromSource();
    const CRawCorrection& state = import->fCalibration->GetRawCorrection();
    EXPECT_EQ(state.fNoiseLevel, uint16_t(std::sqrt((9.0 + 16.0 + 25.0) / 4.0)));
    EXPECT_EQ(state.fNoiseLevels[3], double(state.fNoiseLevel));
    EXPECT_EQ(state.fDarkWidth, 0);
    EXPECT_EQ(state.fDarkRows, 0);
    EXPECT_GE(state.fNoiseLevelCount, 1);

    double estimate = 0;
    std::vector<uint16_t> small(300 * 300, 1000);
    EXPECT_FALSE(EstimateBlackNoise(estimate, small.data(), 300, 300));
    EXPECT_EQ(estimate, 50);

    std::mt19937 random(12);
    std::normal_distribution<double> noise(1000, 12);
    const int32_t w = 512, h = 512;
    std::vector<uint16_t> mosaic(size_t(w) * h);
    for (uint16_t& v : mosaic)
        v = uint16_t(std::lround(noise(random)));
    // Each region keeps its flattest block, so on pure noise the estimate reads low: about 0.8
    // sigma at this size (0.87 at 302 x 302, 0.72 at 1024 x 1024).
    ASSERT_TRUE(EstimateBlackNoise(estimate, mosaic.data(), w, h));
    EXPECT_GT(estimate, 0.75 * 12);
    EXPECT_LT(estimate, 12);
    // One flat block of one colour ends the estimate.
    for (int32_t y = 200; y < 216; y += 2)
        for (int32_t x = 200; x < 216; x += 2)
            mosaic[size_t(y) * w + size_t(x)] = 900;
    estimate = 0;
    EXPECT_FALSE(EstimateBlackNoise(estimate, mosaic.data(), w, h));
    EXPECT_EQ(estimate, 50);
}

TEST_F(CameraData, HalveMosaicKeepsTheUpperLeftQuarter)
{
    std::vector<uint16_t> m(16);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = uint16_t(4 * (i + 1));
    const auto at = [&](int y, int x) { return uint32_t(m[size_t(y) * 4 + size_t(x)]); };
    const uint16_t red = uint16_t((at(0, 0) + at(0, 2) + at(2, 0) + at(2, 2)) >> 2);
    const uint16_t green1 = uint16_t((at(0, 1) + at(0, 3) + at(1, 2) + at(2, 3)) >> 2);
    const uint16_t green2 = uint16_t((at(2, 1) + at(1, 0) + at(3, 0) + at(3, 2)) >> 2);
    const uint16_t blue = uint16_t((at(1, 1) + at(1, 3) + at(3, 1) + at(3, 3)) >> 2);
    HalveMosaic(4, 4, m.data(), m.data());
    const std::vector<uint16_t> expected = {red, green1, 0, 0, green2, blue, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(m, expected);

    // With w / 2 odd the last column pair stays inside the mosaic (ASan watches the exact size).
    for (const int32_t w : {6, 10, 14}) {
        SCOPED_TRACE(w);
        std::vector<uint16_t> source(size_t(w) * 8, 100), out(size_t(w) * 8, 7);
        HalveMosaic(w, 8, source.data(), out.data());
        EXPECT_EQ(out[0], 100);
        EXPECT_EQ(out[size_t(w / 2)], 100);   // the last pair's red
        EXPECT_EQ(out[size_t(w / 2) + 2 < size_t(w) ? size_t(w / 2) + 2 : 0], w / 2 + 2 < w ? 0 : 100);
        EXPECT_EQ(out[size_t(4) * w], 0);
    }
}

// A whole-frame CMOS capture needs its sensor's dark file; with it the frame is corrected
// before the chunk loop and the calibration's header keeps its row length.
TEST_F(CameraData, WholeFrameCmosCaptureNeedsItsSensorsDarkFile)
{
    sCaptureParameters p;
    p.fSensorType = 15;
    p.fSerial = 77123;
    p.fWidth = 512;
    p.fHeight = 128;
    p.fEncoding = 3;
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile);
        auto import = Load(p);
        if (withFile) {
            ASSERT_EQ(WriteDarkFile(fDebug.fFolder.Path(), DarkFileForCapture(import->fCapture)), 0);
        }
        const uint16_t rowLength = import->fCalibration->GetHeader()->Width();
        auto data = Converter(*import, &fManager, 4);
        EXPECT_TRUE(data->fWholeFrame);
        testing::internal::CaptureStderr();
        EXPECT_EQ(data->Run(3), withFile ? 0u : 0x80DB000Cu);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(import->fCalibration->GetHeader()->Width(), rowLength);
        EXPECT_EQ(StoredMosaic(*import->fTarget).empty(), !withFile);
        if (withFile) {
            EXPECT_EQ(import->fCalibration->GetCorrectionBits() & ~uint64_t(0x182E), 0u);
        }
    }
    TakeLogEntries();
}

// The whole-frame dark correction runs its rows in slices on several threads and repairs the
// blemishes after it; every sample equals the one-thread conversion's. Each row lists blemishes
// in three columns whose repairs read the rows above and below (also listed), so every slice
// border of any split meets a chain of repairs.
TEST_F(CameraData, WholeFrameCmosCaptureConvertsAlikeOnOneAndOnSeveralThreads)
{
    sCaptureParameters p;
    p.fSensorType = 15;
    p.fSerial = 77124;
    p.fWidth = 512;
    p.fHeight = 320;
    p.fEncoding = 3;
    sDarkFileParameters dark = DarkFileForCapture(Load(p)->fCapture);
    dark.fBlemishes.assign(1, {});
    for (int32_t row = 2; row + 2 < dark.fRows; ++row) {
        dark.fBlemishes[0].push_back({row, uint16_t(100 + row % 2), 0x42});     // above and below
        dark.fBlemishes[0].push_back({row, 300, 0x400});                         // the blemish kernel
        dark.fBlemishes[0].push_back({row, 302, 0xFF});                          // all eight
    }
    ASSERT_EQ(WriteDarkFile(fDebug.fFolder.Path(), dark), 0);
    std::vector<uint16_t> reference;
    // Slices of 320, 160 and 64 rows.
    for (const int32_t threads : {1, 2, 5}) {
        SCOPED_TRACE(threads);
        CScopedDebugKey smp("Smp", threads);
        auto import = Load(p);
        auto data = Converter(*import, &fManager, 4);
        ASSERT_TRUE(data->fWholeFrame);
        testing::internal::CaptureStderr();
        EXPECT_EQ(data->Run(3), 0u);
        testing::internal::GetCapturedStderr();
        const std::vector<uint16_t> stored = StoredMosaic(*import->fTarget);
        ASSERT_FALSE(stored.empty());
        if (reference.empty())
            reference = stored;
        else
            EXPECT_TRUE(stored == reference);
    }
    TakeLogEntries();
}

namespace {
// A decode task whose thread ends without the decoder's message.
class CSilentJpegReader : public CTaskJpegReader {
public:
    using CTaskJpegReader::CTaskJpegReader;
    int32_t Run() override { return 0; }
};
}   // namespace

// Damaged captures end in a clear failure; nothing past the capture's bytes or the owner's
// buffer is read, swapped or written, and no mosaic with undecoded rows is stored.
TEST_F(CameraData, DamagedCapturesFailWithTheirCodes)
{
    enum class eFault { kRawPastEnd, kCutShort, kTopDarkPastEnd, kSmallBuffer, kRowsMissing, kSilentTask };
    const struct {
        const char* fWhat;
        eFault fFault;
        int32_t fEncoding;
        int32_t fProcessors;
        uint32_t fResult;
    } cases[] = {
        {"raw offset past the end", eFault::kRawPastEnd, 1, 1, 0x80C80001u},
        {"capture cut inside its samples", eFault::kCutShort, 1, 1, 0x80C80001u},
        {"top dark data past the end", eFault::kTopDarkPastEnd, 1, 1, 0x80C80001u},
        {"owner buffer smaller than the frame", eFault::kSmallBuffer, 1, 1, 0x80C90002u},
        {"lossless stream short of rows", eFault::kRowsMissing, 3, 1, 0x80C80001u},
        {"lossless stream short of rows, decode task", eFault::kRowsMissing, 3, 4, 0x80C80001u},
        {"decode task without its message", eFault::kSilentTask, 3, 4, 0x80C80001u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sCaptureParameters p = Ccd(c.fEncoding, true, 400, 300);
        if (c.fFault == eFault::kRowsMissing) {
            p.fDamage = eCaptureDamage::kLosslessCutAfterRows;
            p.fDamageValue = 200;
        }
        if (c.fFault == eFault::kSmallBuffer)
            p.fSensorType = 15;   // whole-frame: the buffer was once taken anyway
        auto import = Load(p);
        auto data = Converter(*import, &fManager, c.fProcessors);
        const size_t n = size_t(import->fCapture.fRawWidth) * size_t(import->fCapture.fRawHeight);
        std::vector<uint16_t> small;
        std::unique_ptr<CLosslessJpegReader> reader;
        std::unique_ptr<CSilentJpegReader> silent;
        switch (c.fFault) {
        case eFault::kRawPastEnd: {
            CRawTiffTag* offset = import->fSource->FindTag(kRawIfd, kStripOffsets);
            ASSERT_NE(offset, nullptr);
            offset->fValue = uint32_t(import->fBytes.size()) - 100;
            break;
        }
        case eFault::kCutShort:
            data->fSourceLength = int32_t(import->fCapture.fRawOffset + n);
            break;
        case eFault::kTopDarkPastEnd: {
            CRawTiffTag* top = import->fSource->FindTag(kMakerNoteIfd, kTopBlackDataMaker);
            ASSERT_NE(top, nullptr);
            top->fValue = uint32_t(import->fBytes.size()) - top->fCount / 2;
            break;
        }
        case eFault::kSmallBuffer:
            EXPECT_TRUE(data->fWholeFrame);
            small.assign(n - 1, 7);
            data->SetCorrectedBuffer(small.data(), int32_t(n - 1), 1);
            break;
        case eFault::kSilentTask: {
            uint32_t offset = 0, bytes = 0;
            ASSERT_TRUE(CRawImageFileData::GetRawDataLocation(import->fSource.get(), offset, &bytes));
            reader = std::make_unique<CLosslessJpegReader>();
            reader->SetExpectedFrame(uint16_t(import->fCapture.fRawWidth), uint16_t(import->fCapture.fRawHeight), 16,
                                     1);
            data->fRawPixels = new uint16_t[n];
            silent = std::make_unique<CSilentJpegReader>(reader.get(), data->fRawPixels);
            silent->SetFromThreadQueue(fManager.NewMessageQueue());
            ASSERT_EQ(fManager.StartThread(silent.get()), 0);
            data->fReader = reader.release();
            data->fDecodeTask = silent.release();
            break;
        }
        default:
            break;
        }
        const std::vector<uint8_t> bytesBefore = import->fBytes;
        EXPECT_EQ(data->Run(3), c.fResult);
        EXPECT_TRUE(StoredMosaic(*import->fTarget).empty());
        if (c.fFault != eFault::kRowsMissing && c.fFault != eFault::kSilentTask) {
            EXPECT_TRUE(import->fBytes == bytesBefore);   // nothing swapped or corrected in place
        }
        if (c.fFault == eFault::kSmallBuffer) {
            EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint16_t v) { return v == 7; }));
        }
    }
    TakeLogEntries();
}
