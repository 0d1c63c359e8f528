// Generated four- and six-shot documents of a known scene (per-shot levels, a bad column,
// blemishes and black-frame hot pixels) developed through the camera image source: one strip and
// four give the same pixels, and the merged picture is measured against the scene beside the
// development of shot 0 alone. A sixteen-shot capture develops from its merged form, also when
// merged from sixteen exposures and written as the capture road writes it; sixteen separate shots
// develop nothing.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "ScopedDebugKey.h"
#include "UCameraImage.h"
#include "UDebugManager.h"
#include "UMultiShot.h"
#include "UMultiShotDocument.h"
#include "UProcessParams.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct sPicture {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint16_t> fSamples;   // red, green and blue, row by row
    bool fDeveloped = false;
    size_t fBytesWritten = 0;
};

// The capture in 200 x 150 sensor positions (400 x 300 with ZR_FULL_SIZE_CAPTURES=1) with every
// defect the merge repairs.
sMultiShotParameters Capture(int32_t shots)
{
    const bool full = getenv("ZR_FULL_SIZE_CAPTURES") && std::string(getenv("ZR_FULL_SIZE_CAPTURES")) == "1";
    sMultiShotParameters p;
    p.fSeed = 11;
    p.fShots = shots;
    p.fWidth = full ? 400 : 200;
    p.fHeight = full ? 300 : 150;
    p.fLevels = true;
    p.fBadColumns = {full ? 151 : 91};
    p.fBlemishes = 5;
    p.fHotPixels = 8;
    return p;
}

// Develops the whole document. Neutral: the capture's samples as they are (unit white balance,
// no noise filter, no colour conversion, no sharpening); otherwise the noise filter and the
// sharpening run (still unit white balance and no colour conversion, so the scene stays the
// measure).
sPicture Develop(const std::string& path, bool neutral, int32_t strips)
{
    std::vector<std::unique_ptr<CScopedDebugKey>> keys;
    keys.push_back(std::make_unique<CScopedDebugKey>("noCC"));
    if (neutral) {
        keys.push_back(std::make_unique<CScopedDebugKey>("noNr"));
        keys.push_back(std::make_unique<CScopedDebugKey>("NoMicroProcess"));
    }
    keys.push_back(strips == 1 ? std::make_unique<CScopedDebugKey>("NoSmp") : std::make_unique<CScopedDebugKey>("Smp", strips));
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    sPicture picture;
    document.GetImageSize(picture.fWidth, picture.fHeight);
    sProcessParams job;
    job.fWhiteGains = Matrix3x1(1, 1, 1);
    job.fExposure = 1;
    job.fFilmCurve = 1;   // linear
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    CTaskManagerMac manager;
    CCameraImage image;
    image.SetTaskManager(&manager);
    CMemoryFileStream out(false);
    picture.fDeveloped = image.ProcessImage(&out, &document, nullptr, job, nullptr, true);
    const std::vector<uint8_t>& bytes = out.Bytes();
    picture.fBytesWritten = bytes.size();
    picture.fSamples.resize(bytes.size() / 2);
    for (size_t i = 0; i < picture.fSamples.size(); ++i)
        picture.fSamples[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return picture;
}

// The scene at output pixel (X, Y), from the generator's truth with its margin.
struct sTruth {
    explicit sTruth(const sMultiShotParameters& p, int32_t width, int32_t height)
        : fStride(width + 2 * kTruthMargin), fSamples(MultiShotTruth(p.fSeed, width, height))
    {
    }
    double At(int32_t X, int32_t Y, int32_t c) const
    {
        return fSamples[(size_t(Y + kTruthMargin) * fStride + X + kTruthMargin) * 3 + c];
    }
    int32_t fStride;
    std::vector<uint16_t> fSamples;
};

constexpr int32_t kBorder = 16;

// The colour PSNR over the picture without its border; `value(X, Y, c)` is the picture's sample
// at the scene's pixel (X, Y).
template <typename tValue>
double Cpsnr(const sTruth& truth, int32_t width, int32_t height, tValue value)
{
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

double Sample(const sPicture& p, int32_t x, int32_t y, int32_t c)
{
    x = std::clamp(x, 0, p.fWidth - 1);
    y = std::clamp(y, 0, p.fHeight - 1);
    return p.fSamples[(size_t(y) * p.fWidth + x) * 3 + c];
}

// Lines along the columns: a column's mean error against the scene over the rows where the scene
// is smooth around it (every channel within 300 over 7 x 3 pixels), set against the median of
// its neighbours' (3 to 8 columns away on either side). Answers "column X channel c: +d" for
// each column and channel off by more than `limit`.
std::vector<std::string> ColumnLines(const sTruth& truth, const sPicture& p, double limit)
{
    const int32_t W = p.fWidth, H = p.fHeight;
    std::vector<double> mean(size_t(W) * 3, std::nan(""));
    for (int32_t X = 0; X < W; ++X) {
        double sum[3] = {};
        int32_t rows = 0;
        for (int32_t Y = kBorder; Y < H - kBorder; ++Y) {
            bool smooth = true;
            for (int32_t c = 0; c < 3 && smooth; ++c) {
                double lo = 65535, hi = 0;
                for (int32_t v = Y - 1; v <= Y + 1; ++v)
                    for (int32_t u = std::max(X - 3, 0); u <= std::min(X + 3, W - 1); ++u) {
                        lo = std::min(lo, truth.At(u, v, c));
                        hi = std::max(hi, truth.At(u, v, c));
                    }
                smooth = hi - lo < 300;
            }
            if (!smooth)
                continue;
            ++rows;
            for (int32_t c = 0; c < 3; ++c)
                sum[c] += Sample(p, X, Y, c) - truth.At(X, Y, c);
        }
        if (rows >= 8)
            for (int32_t c = 0; c < 3; ++c)
                mean[size_t(X) * 3 + c] = sum[c] / rows;
    }
    std::vector<std::string> lines;
    for (int32_t X = kBorder; X < W - kBorder; ++X)
        for (int32_t c = 0; c < 3; ++c) {
            std::vector<double> around;
            for (int32_t d = 3; d <= 8; ++d)
                for (int32_t u : {X - d, X + d})
                    if (!std::isnan(mean[size_t(u) * 3 + c]))
                        around.push_back(mean[size_t(u) * 3 + c]);
            const double own = mean[size_t(X) * 3 + c];
            if (std::isnan(own) || around.size() < 4)
                continue;
            std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
            const double off = own - around[around.size() / 2];
            if (std::fabs(off) > limit)
                lines.push_back("column " + std::to_string(X) + " channel " + std::to_string(c) + ": " +
                                std::to_string(int32_t(std::lround(off))));
        }
    return lines;
}

// The picture enlarged twice by cubic convolution (a = -0.5) at the half-way points: value at
// (x + h / 2, y + v / 2) for h, v in {0, 1}.
double Enlarged(const sPicture& p, int32_t x, int32_t y, bool halfX, bool halfY, int32_t c)
{
    static const double kHalf[4] = {-1.0 / 16, 9.0 / 16, 9.0 / 16, -1.0 / 16};
    double sum = 0;
    for (int32_t j = 0; j < (halfY ? 4 : 1); ++j)
        for (int32_t i = 0; i < (halfX ? 4 : 1); ++i) {
            const double w = (halfX ? kHalf[i] : 1.0) * (halfY ? kHalf[j] : 1.0);
            sum += w * Sample(p, x + (halfX ? i - 1 : 0), y + (halfY ? j - 1 : 0), c);
        }
    return std::clamp(sum, 0.0, 65535.0);
}

// With ZR_KEEP_PICTURES=folder, the developed pictures and the scene as 16-bit RGB files to look at.
void Keep(const std::string& name, int32_t width, int32_t height, const std::vector<uint16_t>& samples)
{
    const char* folder = getenv("ZR_KEEP_PICTURES");
    if (!folder)
        return;
    std::ofstream(std::string(folder) + "/" + name + "-" + std::to_string(width) + "x" + std::to_string(height) + ".rgb",
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

std::string WriteDocument(const CFolder& folder, const std::string& name, const sMultiShotParameters& p,
                          sMultiShotDocument& made)
{
    std::string why;
    EXPECT_EQ(MakeMultiShotDocument(p, made, &why), 0) << why;
    return folder.Write(name, made.fBytes);
}

// One exposure in the camera's raw buffer, inside a border of one sample.
class CExposure : public CRawImageBuffer {
public:
    CExposure(int32_t width, int32_t height) : CRawImageBuffer(width, height) { SetBorders(1, 1, 1, 1); }
};

}   // namespace

// Four shots at the sensor's resolution, six at twice it: one strip and four give the same
// pixels, and the merge beats shot 0 developed alone, neutral and with the noise filter and
// the sharpening on.
TEST(MultiShotEndToEnd, MergedShotsBeatOneShotOfTheScene)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const struct {
        int32_t fShots;
        double fGoal, fMargin;
    } cases[] = {{4, 45, 6}, {6, 35, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fShots << " shots");
        const sMultiShotParameters p = Capture(c.fShots);
        sMultiShotParameters single = p;
        single.fSingleShot = true;
        sMultiShotDocument made, madeSingle;
        const std::string path = WriteDocument(folder, "shots" + std::to_string(c.fShots) + ".vxf", p, made);
        const std::string singlePath =
            WriteDocument(folder, "single" + std::to_string(c.fShots) + ".vxf", single, madeSingle);
        const sTruth truth(p, made.fOutputWidth, made.fOutputHeight);
        const int32_t t = made.fStep;

        double merged[2] = {}, alone[2] = {};
        for (const bool neutral : {true, false}) {
            const sPicture one = Develop(path, neutral, 1);
            ASSERT_TRUE(one.fDeveloped);
            ASSERT_EQ(one.fWidth, made.fOutputWidth);
            ASSERT_EQ(one.fHeight, made.fOutputHeight);
            ASSERT_EQ(one.fSamples.size(), size_t(one.fWidth) * one.fHeight * 3);
            if (neutral) {
                const sPicture four = Develop(path, neutral, 4);
                ASSERT_TRUE(four.fDeveloped);
                ASSERT_EQ(four.fSamples.size(), one.fSamples.size());
                size_t differing = 0;
                for (size_t i = 0; i < one.fSamples.size(); ++i)
                    if (one.fSamples[i] != four.fSamples[i] && ++differing <= 5)
                        ADD_FAILURE() << "pixel " << i / 3 % one.fWidth << ", " << i / 3 / one.fWidth << " channel "
                                      << i % 3 << ": " << one.fSamples[i] << " in one strip, " << four.fSamples[i]
                                      << " in four";
                EXPECT_EQ(differing, 0u);
                Keep("four" + std::to_string(c.fShots), four.fWidth, four.fHeight, four.fSamples);
            }
            const sPicture shot0 = Develop(singlePath, neutral, 1);
            ASSERT_TRUE(shot0.fDeveloped);
            ASSERT_EQ(shot0.fWidth, p.fWidth);
            ASSERT_EQ(shot0.fHeight, p.fHeight);

            const int32_t n = neutral ? 0 : 1;
            merged[n] = Cpsnr(truth, one.fWidth, one.fHeight,
                              [&](int32_t X, int32_t Y, int32_t ch) { return Sample(one, X, Y, ch); });
            // Shot 0 looks at the scene's pixel (t x + ox, t y + oy) from sensor position (x, y).
            const int32_t ox = made.fOffsetX[0], oy = made.fOffsetY[0];
            alone[n] = Cpsnr(truth, one.fWidth, one.fHeight, [&](int32_t X, int32_t Y, int32_t ch) {
                const int32_t u = X - ox, v = Y - oy;
                if (t == 1)
                    return Sample(shot0, u, v, ch);
                return Enlarged(shot0, (u - (u & 1)) / 2, (v - (v & 1)) / 2, (u & 1) != 0, (v & 1) != 0, ch);
            });
            // The repaired bad column leaves no line behind. (The repair's own error, where its
            // window reaches the scene's edges, stays below 200: 0.3 % of the range.)
            const std::vector<std::string> lines = ColumnLines(truth, one, 250);
            std::string listed;
            for (const std::string& line : lines)
                listed += "\n  " + line;
            EXPECT_TRUE(lines.empty()) << (neutral ? "neutral" : "default") << " development:" << listed;
            if (neutral) {
                Keep("merged" + std::to_string(c.fShots), one.fWidth, one.fHeight, one.fSamples);
                Keep("single" + std::to_string(c.fShots), shot0.fWidth, shot0.fHeight, shot0.fSamples);
                Keep("truth" + std::to_string(c.fShots), truth.fStride, made.fOutputHeight + 2 * kTruthMargin,
                     truth.fSamples);
            }
        }
        std::printf("[ CPSNR    ] %d shots: %.2f dB (goal %.0f dB), shot 0 alone %.2f dB; with noise filter and "
                    "sharpening %.2f dB, shot 0 alone %.2f dB\n",
                    c.fShots, merged[0], c.fGoal, alone[0], merged[1], alone[1]);
        EXPECT_GE(merged[0], alone[0] + c.fMargin);
        EXPECT_GT(merged[1], alone[1]);
    }
    TakeLogEntries();
}

// A merged sixteen-shot capture (three samples a position at twice the resolution, as the
// capture road merges it in memory) develops at the neutral setting in one strip and in four
// with the same pixels, and is measured against the scene.
TEST(MultiShotEndToEnd, MergedSixteenShotsDevelop)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMultiShotParameters p = Capture(16);
    p.fWidth = p.fWidth / 4 * 2;   // half the sensor positions: the same picture size
    p.fHeight = p.fHeight / 4 * 2;
    p.fMerged = true;
    p.fLevels = false;
    p.fBadColumns.clear();
    p.fBlemishes = p.fHotPixels = 0;
    sMultiShotDocument made;
    const std::string path = WriteDocument(folder, "merged16.vxf", p, made);
    const sPicture one = Develop(path, true, 1);
    const sPicture four = Develop(path, true, 4);
    ASSERT_TRUE(one.fDeveloped);
    ASSERT_TRUE(four.fDeveloped);
    ASSERT_EQ(one.fWidth, made.fOutputWidth);
    ASSERT_EQ(one.fHeight, made.fOutputHeight);
    ASSERT_EQ(one.fSamples.size(), size_t(one.fWidth) * one.fHeight * 3);
    EXPECT_EQ(one.fSamples, four.fSamples);
    const sTruth truth(p, made.fOutputWidth, made.fOutputHeight);
    const double merged =
        Cpsnr(truth, one.fWidth, one.fHeight, [&](int32_t X, int32_t Y, int32_t ch) { return Sample(one, X, Y, ch); });
    Keep("merged16", one.fWidth, one.fHeight, one.fSamples);
    // The generator merges the exposures without error, so this measures the development of
    // merged data (200 dB: every sample as the scene holds it).
    std::printf("[ CPSNR    ] merged 16 shots: %.2f dB (goal 40 dB)\n", merged);
    EXPECT_GE(merged, 40);
    TakeLogEntries();
}

// Sixteen exposures of the scene merged in memory by the capture road's merge (`AddShot`) and
// written into a document as that road writes them (the RGB samples of the doubled crop, shot
// count 16 and its position table), then developed at the neutral setting in one strip and in
// four, and measured against the scene.
TEST(MultiShotEndToEnd, SixteenExposuresMergedByTheCaptureRoadDevelop)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMultiShotParameters p = Capture(16);
    p.fWidth = p.fWidth / 4 * 2;
    p.fHeight = p.fHeight / 4 * 2;
    p.fMerged = true;
    p.fLevels = false;
    p.fBadColumns.clear();
    p.fBlemishes = p.fHotPixels = 0;
    sMultiShotDocument made;
    const std::string path = WriteDocument(folder, "captured16.vxf", p, made);
    const int32_t columns = p.fWidth, rows = p.fHeight, W = 2 * columns, H = 2 * rows;
    ASSERT_EQ(made.fOutputWidth, W);
    const sTruth truth(p, W, H);

    // The exposures: the sensor at the nominal sixteen-shot positions of the merge (x, y in
    // output pixels); sensor sample (r, c) inside a border of one sample reads the scene's channel
    // of its colour site at output pixel (2 (c - 1) + x, 2 (r - 1) + y).
    CMultiShot merge(2, false, false, 0, nullptr);
    ASSERT_EQ(merge.fShotCount, 16);
    ASSERT_EQ(merge.fStep, 2);
    std::vector<uint16_t> merged(size_t(W) * H * 3, 0);
    merge.SetBuffer(merged.data(), W * 3, W, H, false);
    std::vector<uint16_t> plane(size_t(columns + 2) * (rows + 2));
    for (int32_t s = 0; s < 16; ++s) {
        CExposure raw(columns + 2, rows + 2);
        std::fill(plane.begin(), plane.end(), 0);
        for (int32_t r = 1; r <= rows; ++r)
            for (int32_t c = 1; c <= columns; ++c) {
                const int32_t X = 2 * (c - 1) + merge.fShots[s].fX, Y = 2 * (r - 1) + merge.fShots[s].fY;
                const int32_t k = (r + c) % 2 ? 1 : (r % 2 ? 2 : 0);
                if (X >= -kTruthMargin && X < W + kTruthMargin && Y >= -kTruthMargin && Y < H + kTruthMargin)
                    plane[size_t(r) * (columns + 2) + c] = uint16_t(truth.At(X, Y, k));
            }
        raw.SetRawPlane(plane.data());
        ASSERT_TRUE(merge.AddShot(&raw, nullptr, nullptr, 1, nullptr)) << "shot " << s;
    }
    const double inMemory = Cpsnr(truth, W, H, [&](int32_t X, int32_t Y, int32_t c) {
        return double(merged[(size_t(Y) * W + X) * 3 + c]);
    });

    // Written as the capture road writes a merged capture.
    {
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_NE(document.GetRawHeader(), nullptr);
        ASSERT_TRUE(document.SetDefaultCrop(CXRect(0, 0, columns, rows)));
        ASSERT_TRUE(document.WriteRGBRawData(merged.data(), true));
        ASSERT_TRUE(document.SetMultiShotInfo(16, made.fPositions.data()));
        ASSERT_TRUE(document.RewriteHeader());
    }
    {
        // The file holds the merge's samples (its border ring, filled from inside, is not the
        // generator's).
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(document.GetShotCount(), 16);
        EXPECT_EQ(document.GetComponentCount(), 3);
        int32_t count = 0;
        document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(size_t(count), merged.size());
        std::vector<uint16_t> stored(merged.size());
        EXPECT_EQ(document.ReadRawData(stored.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr), count);
        EXPECT_EQ(stored, merged);
        EXPECT_NE(stored, made.fSamples);
    }
    const sPicture one = Develop(path, true, 1);
    const sPicture four = Develop(path, true, 4);
    ASSERT_TRUE(one.fDeveloped);
    ASSERT_TRUE(four.fDeveloped);
    ASSERT_EQ(one.fWidth, W);
    ASSERT_EQ(one.fHeight, H);
    ASSERT_EQ(one.fSamples.size(), size_t(W) * H * 3);
    EXPECT_EQ(one.fSamples, four.fSamples);
    const double developed =
        Cpsnr(truth, W, H, [&](int32_t X, int32_t Y, int32_t ch) { return Sample(one, X, Y, ch); });
    Keep("captured16", W, H, one.fSamples);
    std::printf("[ CPSNR    ] sixteen exposures merged by AddShot: %.2f dB in memory, %.2f dB developed (goal 40 dB)\n",
                inMemory, developed);
    EXPECT_GE(developed, 40);
    TakeLogEntries();
}

// A document of sixteen separate shots cannot develop: the development fails, says which kind
// of capture it refused, and streams nothing.
TEST(MultiShotEndToEnd, SixteenSeparateShotsDevelopNothing)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    sMultiShotParameters p = Capture(16);
    p.fWidth = 64;
    p.fHeight = 48;
    p.fBadColumns = {41};
    sMultiShotDocument made;
    const std::string path = WriteDocument(folder, "shots16.vxf", p, made);
    TakeLogEntries();
    const sPicture picture = Develop(path, true, 1);
    EXPECT_FALSE(picture.fDeveloped);
    EXPECT_EQ(picture.fBytesWritten, 0u);
    const std::vector<std::string> log = TakeLogEntries();
    std::string lines;
    for (const std::string& line : log)
        lines += line + "\n";
    EXPECT_TRUE(LogHas(log, "kind 2")) << lines;
}
