// The development of a document by the camera image source: the margins, the strip plan, the
// order of the streamed rows (with a driver that writes each pixel's position), the seams of
// strips developed through the real stages, and the failures of a run in strips.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCameraImage.h"
#include "UCaptureGenerator.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMetaCollection.h"
#include "UMultiShotDocument.h"
#include "UProcessParams.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

// A generated capture whose image has the given size, corrected by the back: its stored samples
// are the image. The sensor lies turned by a quarter, so the raw size is the image's turned.
struct sDocument {
    sDocument(int32_t width, int32_t height, uint32_t iso = 100, eGeneratorLens lens = eGeneratorLens::kNone,
              int32_t rotation = -1)
    {
        sCaptureParameters p;
        p.fIso = iso;
        p.fLens = lens;
        p.fRotation = rotation;
        p.fSensorType = 6;
        p.fWidth = height;
        p.fHeight = width;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        fPath = fFolder.Write("CF0001.KVW", fCapture.fBytes);
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
        fDocument->GetImageSize(fWidth, fHeight);
    }
    CFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
    int32_t fWidth = 0, fHeight = 0;
};

struct sSource {
    sSource() { fImage.SetTaskManager(&fManager); }
    CTaskManagerMac fManager;
    CCameraImage fImage;
};

// What the stand-in driver saw and what it should do.
struct sDriverLog {
    std::mutex fLock;
    std::vector<int32_t> fStripIndices;
    std::vector<CXRect> fOutputRects;
    std::vector<CXRect> fCropRects;
    std::vector<std::vector<CDustPoint>> fDustPoints;
    std::atomic<int32_t> fRunning{0};
    std::atomic<int32_t> fCalls{0};
    int32_t fFailIndex = -1;    // strip index whose development fails
    int32_t fThrowIndex = -1;   // strip index whose development throws
};
sDriverLog* gLog = nullptr;

uint16_t Positional(int32_t x, int32_t y, int32_t c)
{
    return uint16_t(c == 0 ? x : c == 1 ? y : x * 31 + y);
}

// Writes, for every pixel of the record's grown rectangle, a function of its position.
bool PositionDriver(uint16_t* output, sRawCrop* crop, CLensInfo*, int32_t, CTaskQueues*, int32_t, int32_t, int32_t,
                    CRawImageFile*, int32_t, CCustomWhite*, sMicroParams*)
{
    ++gLog->fRunning;
    ++gLog->fCalls;
    {
        std::lock_guard<std::mutex> guard(gLog->fLock);
        gLog->fStripIndices.push_back(crop->fStripIndex);
        gLog->fOutputRects.push_back(crop->fOutputRect);
        gLog->fCropRects.push_back(crop->fCropRect);
        gLog->fDustPoints.push_back(crop->fDustPoints);
    }
    const CXRect& r = crop->fCropRect;
    for (int32_t y = r.fTop; y < r.fBottom; ++y)
        for (int32_t x = r.fLeft; x < r.fRight; ++x)
            for (int32_t c = 0; c < 3; ++c)
                output[(int64_t(y - r.fTop) * r.GetWidth() + (x - r.fLeft)) * 3 + c] = Positional(x, y, c);
    const bool fail = crop->fStripIndex == gLog->fFailIndex;
    const bool raise = crop->fStripIndex == gLog->fThrowIndex;
    --gLog->fRunning;
    if (raise)
        throw std::runtime_error("driver gave up");
    return !fail;
}

// Installs the stand-in driver and its log for one test.
struct sStandInDriver {
    sStandInDriver()
    {
        gLog = &fLog;
        CCameraImage::SetDriver(PositionDriver);
    }
    ~sStandInDriver()
    {
        CCameraImage::SetDriver(nullptr);
        gLog = nullptr;
    }
    sDriverLog fLog;
};

// A default job: the capture's white balance, no exposure change, colour-noise level 0, no
// recovery.
void DefaultJob(sProcessParams& job, CRawImageFile& document)
{
    double gains[3] = {1, 1, 1};
    document.GetAsShotNeutral(gains);
    job.fWhiteGains = Matrix3x1(gains[0], gains[1], gains[2]);
    job.fExposure = 1;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
}

std::vector<uint16_t> Samples(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> values(bytes.size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return values;
}

std::vector<uint16_t> PositionsOf(const CXRect& rect)
{
    std::vector<uint16_t> values;
    for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
        for (int32_t x = rect.fLeft; x < rect.fRight; ++x)
            for (int32_t c = 0; c < 3; ++c)
                values.push_back(Positional(x, y, c));
    return values;
}

class CCancelledProgress : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

}   // namespace

TEST(CameraImageDevelopment, StripPlan)
{
    const struct {
        int32_t fWidth, fHeight, fProcessors;
        bool fSplit;
        int32_t fComponents;
        int32_t fCount, fSize;
        bool fColumns;
    } cases[] = {
        {200, 249, 8, true, 1, 1, 249, false},
        {1000, 3000, 8, true, 1, 8, 375, false},
        {1000, 3000, 2, true, 1, 2, 1500, false},
        {1000, 999, 8, true, 1, 4, 249, false},
        {5000, 1000, 8, true, 1, 8, 625, true},      // a 5:1 panorama in columns
        {5000, 1000, 8, false, 1, 5, 200, false},    // ... or in rows when columns are not allowed
        {2600, 520, 8, true, 1, 6, 433, true},
        {1000, 3000, 1, true, 1, 1, 3000, false},
        {1000, 30000, 64, true, 1, 31, 967, false},  // never above 31
        {1000, 1001, 8, true, 4, 5, 200, false},     // per-shot planes: rows in fours
        {1000, 1019, 8, true, 6, 5, 204, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight << " on " << c.fProcessors);
        const auto plan =
            CCameraImage::PlanStrips(CXRect(0, 0, c.fWidth, c.fHeight), c.fProcessors, c.fSplit, c.fComponents);
        EXPECT_EQ(plan.fCount, c.fCount);
        EXPECT_EQ(plan.fSize, c.fSize);
        EXPECT_EQ(plan.fColumns, c.fColumns);
    }
}

TEST(CameraImageDevelopment, ProcessorCountFollowsTheKeys)
{
    CInstalledDebugManager<> manager;
    EXPECT_EQ(CCameraImage().GetProcessorCount(), 1);   // no task manager
    sSource source;
    SetKey("Smp", 2);
    EXPECT_EQ(source.fImage.GetProcessorCount(), 2);
    SetKey("NoSmp");
    EXPECT_EQ(source.fImage.GetProcessorCount(), 1);
    RemoveKey("NoSmp");
    RemoveKey("Smp");
    EXPECT_EQ(source.fImage.GetProcessorCount(), std::max<int32_t>(1, source.fManager.GetProcessorCount()));
}

TEST(CameraImageDevelopment, Margins)
{
    CInstalledDebugManager<> manager;
    const int32_t radii[][2] = {{0, 16}, {-1, 30}, {9, 30}, {10, 30}, {11, 31}, {40, 60}};
    for (const auto& r : radii)
        EXPECT_EQ(CCameraImage::GetColorNoiseMargin(r[0]), r[1]) << "radius " << r[0];

    // The noise filter's margin follows the gain its kernel is made from: the exposure factor
    // counts. ISO gain 2 and black deviation 20 need 24 alone, 40 at +3 EV; the demosaic's border
    // (the colour-noise blur's, or the moire removal's when larger) comes on top.
    sProcessParams job;
    job.fIsoGain = 2;
    job.fAnalogGain = 1;
    job.fBlackNoise = 20;
    job.fIntegrationMs = 100;
    job.fFilmCurve = 0;
    job.fExposure = 1;
    job.fColorNoiseRadius = -1;
    EXPECT_DOUBLE_EQ(CCameraImage::GetNoiseKernelGain(job, nullptr), 2.0);
    EXPECT_EQ(CCameraImage::GetBaseMargin(job, nullptr), 24 + 30);
    job.fExposure = 8;
    EXPECT_DOUBLE_EQ(CCameraImage::GetNoiseKernelGain(job, nullptr), 16.0);
    EXPECT_EQ(CCameraImage::GetBaseMargin(job, nullptr), 40 + 30);
    job.fColorNoiseRadius = 0;
    EXPECT_EQ(CCameraImage::GetBaseMargin(job, nullptr), 40 + 16);
    job.fMoireRemoval = 5;
    job.fExposure = 1;
    EXPECT_EQ(CCameraImage::GetBaseMargin(job, nullptr), 24 + 32);
    TakeLogEntries();
}

// The lens margin: behind a tilt/shift adapter ("LCKTA" acts as if one were fitted) the map's
// reach, the lateral correction's margin and 6 more; without lens data only an odd margin grows.
TEST(CameraImageDevelopment, LensMargin)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 48);
    sRawCrop crop;
    crop.fCropRect = CXRect(8, 8, 40, 40);
    const double gains[3] = {1, 1, 1};
    const struct {
        bool fAdapter;
        int32_t fFlags, fMargin, fExpected;
    } cases[] = {
        {true, 3, 0, 12}, {true, 2, 0, 6}, {true, 2, 5, 6}, {true, 1, 24, 24}, {false, 3, 24, 24}, {false, 2, 7, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "adapter " << c.fAdapter << " flags " << c.fFlags << " margin " << c.fMargin);
        if (c.fAdapter)
            SetKey("LCKTA");
        sProcessParams job;
        job.fLensCorrection = c.fFlags;
        CLensInfo lens;
        int32_t margin = c.fMargin;
        CCameraImage::GetLensMargin(crop, document.fDocument.get(), margin, job, lens, gains);
        EXPECT_EQ(margin, c.fExpected);
        RemoveKey("LCKTA");
    }
    TakeLogEntries();
}

// Strip indices and rectangles the driver is given, and the rows streamed in order: row strips
// (one, eight, two, four), column strips of a panorama, and one strip under "NoSmp".
TEST(CameraImageDevelopment, StripsStreamTheRowsOfOneImageInOrder)
{
    CInstalledDebugManager<> manager;
    sDocument tall(64, 3000), wide(2600, 520);
    ASSERT_EQ(tall.fHeight, 3000);
    ASSERT_EQ(wide.fWidth, 2600);
    const struct {
        sDocument* fDocument;
        CXRect fRect;
        double fSmp;   // 0: "NoSmp"
        bool fSplit;
        std::vector<int32_t> fIndices;
    } cases[] = {
        {&tall, CXRect(0, 100, 64, 349), 8, true, {0}},
        {&tall, CXRect(0, 0, 64, 3000), 8, true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {&tall, CXRect(0, 0, 64, 3000), 2, true, {1, 2}},
        {&tall, CXRect(8, 1000, 40, 1999), 8, true, {1, 2, 3, 4}},
        {&tall, CXRect(0, 0, 64, 3000), 0, true, {0}},
        {&wide, CXRect(0, 0, 2600, 520), 8, true, {1, 2, 3, 4, 5, 6}},
        {&wide, CXRect(0, 0, 2600, 520), 8, false, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.fRect.GetHeight() << " Smp " << c.fSmp << " split "
                                        << c.fSplit);
        if (c.fSmp == 0)
            SetKey("NoSmp");
        else
            SetKey("Smp", c.fSmp);
        sStandInDriver driver;
        sSource source;
        sProcessParams job;
        DefaultJob(job, *c.fDocument->fDocument);
        job.fRect = c.fRect;
        CMemoryFileStream out(false);
        ASSERT_TRUE(source.fImage.ProcessImage(&out, c.fDocument->fDocument.get(), nullptr, job, nullptr, c.fSplit));
        std::vector<int32_t> indices = driver.fLog.fStripIndices;
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, c.fIndices);
        EXPECT_EQ(Samples(out.Bytes()), PositionsOf(c.fRect));
        RemoveKey("NoSmp");
        RemoveKey("Smp");
    }
    TakeLogEntries();
}

// A memory stream in the machine's byte order takes row strips copied straight to their places
// from where it stands: the same values as any other stream, the stream after them, nothing past
// them, and on a failure nothing at all. The decoded raw image the run made goes with it; one
// the document held before stays.
TEST(CameraImageDevelopment, RowStripsGoStraightIntoAMemoryStream)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 3000);
    SetKey("Smp", 8);
    const CXRect rect(8, 10, 56, 2990);
    const size_t values = size_t(rect.Area()) * 3, start = 5, spare = 7;
    for (const int32_t fail : {-1, 6}) {
        SCOPED_TRACE(testing::Message() << "failing strip " << fail);
        for (const bool held : {false, true}) {
            if (held) {
                std::vector<uint16_t> row(64);
                ASSERT_TRUE(
                    document.fDocument->ReadCrop(row.data(), 64, CXRect(0, 0, 64, 1), nullptr, nullptr, nullptr));
            }
            ASSERT_EQ(document.fDocument->HoldsDecodedRaw(), held);
            sStandInDriver driver;
            driver.fLog.fFailIndex = fail;
            sSource source;
            sProcessParams job;
            DefaultJob(job, *document.fDocument);
            job.fRect = rect;
            std::vector<uint16_t> block(start + values + spare, 0x5A5A);
            CStreamDirectMemory out(block.data(), uint32_t(block.size() * 2));
            out.SetByteOrder(std::endian::native == std::endian::big);
            out.SetPosition(uint32_t(start * 2));
            EXPECT_EQ(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true),
                      fail < 0);
            EXPECT_EQ(driver.fLog.fCalls.load(), 8);
            EXPECT_EQ(document.fDocument->HoldsDecodedRaw(), held);
            if (fail < 0) {
                EXPECT_EQ(out.GetPosition(), uint32_t((start + values) * 2));
                EXPECT_EQ(std::vector<uint16_t>(block.begin() + start, block.begin() + std::ptrdiff_t(start + values)),
                          PositionsOf(rect));
                block.erase(block.begin() + start, block.begin() + std::ptrdiff_t(start + values));
            } else {
                EXPECT_EQ(out.GetPosition(), uint32_t(start * 2));
            }
            EXPECT_EQ(block, std::vector<uint16_t>(block.size(), 0x5A5A));
            document.fDocument->ReleaseDecodedRaw();
        }
    }
    RemoveKey("Smp");
    TakeLogEntries();
}

// A document of separate shots developed in several strips reads its shots from the file once,
// not once a strip, and lets go of the decoded shots once the strips are loaded.
TEST(CameraImageDevelopment, SeparateShotsAreReadOnceForEveryStrip)
{
    CInstalledDebugManager<> manager;
    // The bytes the document reads from its stream.
    class CTallyStream : public CMemoryFileStream {
    public:
        using CMemoryFileStream::CMemoryFileStream;
        int32_t ReadBytes(void* destination, int32_t count) override
        {
            const int32_t n = CMemoryFileStream::ReadBytes(destination, count);
            fRead += uint64_t(std::max(n, 0));
            return n;
        }
        uint64_t fRead = 0;
    };
    SetKey("Smp", 4);
    for (const int32_t shots : {4, 6})
        for (const bool lossless : {false, true}) {
            SCOPED_TRACE(testing::Message() << shots << " shots" << (lossless ? ", lossless" : ""));
            sMultiShotParameters p;
            p.fShots = shots;
            p.fWidth = 96;
            p.fHeight = 1200;
            p.fLossless = lossless;
            sMultiShotDocument made;
            std::string why;
            ASSERT_EQ(MakeMultiShotDocument(p, made, &why), 0) << why;
            auto* stream = new CTallyStream(false, made.fBytes);
            CRawImageFile document(stream);
            ASSERT_EQ(document.GetComponentCount(), shots);
            sStandInDriver driver;
            sSource source;
            sProcessParams job;
            DefaultJob(job, document);
            CMemoryFileStream out(false);
            const uint64_t before = stream->fRead;
            ASSERT_TRUE(source.fImage.ProcessImage(&out, &document, nullptr, job, nullptr, true));
            EXPECT_EQ(driver.fLog.fCalls.load(), 4);
            EXPECT_LE(stream->fRead - before, made.fBytes.size());
            EXPECT_FALSE(document.HoldsDecodedRaw());
        }
    RemoveKey("Smp");
    TakeLogEntries();
}

TEST(CameraImageDevelopment, ZeroWidthRectangleDevelopsTheWholeCapture)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 600);
    sStandInDriver driver;
    sSource source;
    sProcessParams job;
    DefaultJob(job, *document.fDocument);
    job.fRect = CXRect(0, 0, 0, 17);
    CMemoryFileStream out(false);
    ASSERT_TRUE(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
    EXPECT_EQ(Samples(out.Bytes()), PositionsOf(CXRect(0, 0, document.fWidth, document.fHeight)));
    TakeLogEntries();
}

TEST(CameraImageDevelopment, FullCropCopiesTheOutputRectangle)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 48);
    sStandInDriver driver;
    sSource source;
    sProcessParams job;
    DefaultJob(job, *document.fDocument);
    job.fRect = CXRect(6, 4, 50, 30);
    std::vector<uint16_t> destination(size_t(job.fRect.Area()) * 3, 0xABCD);
    ASSERT_TRUE(source.fImage.GetFullCrop(nullptr, destination.data(), document.fDocument.get(), job));
    EXPECT_EQ(destination, PositionsOf(job.fRect));
    ASSERT_EQ(driver.fLog.fStripIndices.size(), 1u);
    EXPECT_EQ(driver.fLog.fOutputRects[0], job.fRect);

    // A failed development leaves the destination as it was.
    driver.fLog.fFailIndex = 0;
    std::vector<uint16_t> untouched(destination.size(), 7);
    EXPECT_FALSE(source.fImage.GetFullCrop(nullptr, untouched.data(), document.fDocument.get(), job));
    EXPECT_EQ(untouched, std::vector<uint16_t>(destination.size(), 7));
    TakeLogEntries();
}

namespace {

// The square the dust removal corrects around a point: its truncated centre, 10 pixels beyond
// its truncated radius, right and bottom exclusive.
CXRect DustSquare(const CDustPoint& point)
{
    const int32_t r = int32_t(point.Radius) + 10, x = int32_t(point.X), y = int32_t(point.Y);
    return CXRect(x - r, y - r, x + r, y + r);
}

bool Contains(const CXRect& outer, const CXRect& inner)
{
    return inner.fLeft >= outer.fLeft && inner.fTop >= outer.fTop && inner.fRight <= outer.fRight &&
           inner.fBottom <= outer.fBottom;
}

CDustPoint Dust(double x, double y, double radius)
{
    CDustPoint point;
    point.X = x;
    point.Y = y;
    point.Radius = radius;
    point.Amount = 1;
    return point;
}

}   // namespace

// Each strip's record carries the dust points that touch its rectangle, and the rectangle it
// develops holds the whole square corrected around each of them, also for a point straddling
// the boundary between two strips (it reaches both) and one just outside the rectangle. The
// developed rows are the same as without dust.
TEST(CameraImageDevelopment, DustPointsReachEveryStripTheyTouchWithTheirWholeSquare)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 1000);
    sStandInDriver driver;
    int32_t width = 0, height = 0;
    document.fDocument->GetImageSize(width, height);
    ASSERT_EQ(height, 1000);
    const CXRect whole(0, 0, width, height);
    const struct {
        const char* name;
        double x, y, radius;
    } cases[] = {
        {"straddling a boundary", 30.7, 253.2, 8},
        {"small, at the boundary", 20, 500, 1.5},
        {"just below a strip", 40, 760.9, 20},
        {"at the left edge of the image", 2, 120, 6},
        {"large", 32, 600, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> streams[2];
        for (const bool dust : {false, true}) {
            SetKey("Smp", 4);
            driver.fLog.fStripIndices.clear();
            driver.fLog.fOutputRects.clear();
            driver.fLog.fCropRects.clear();
            driver.fLog.fDustPoints.clear();
            sSource source;
            sProcessParams job;
            DefaultJob(job, *document.fDocument);
            if (dust)
                job.fDustPoints = {Dust(c.x, c.y, c.radius)};
            CMemoryFileStream out(false);
            ASSERT_TRUE(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
            RemoveKey("Smp");
            streams[dust] = Samples(out.Bytes());
            if (!dust)
                continue;
            ASSERT_EQ(driver.fLog.fOutputRects.size(), 4u);
            // Where the point lies in the developments' frame.
            std::vector<CDustPoint> mapped;
            TransformDustPoints(mapped, nullptr, job.fDustPoints, whole, document.fDocument->GetOrientation(),
                                document.fDocument->GetCCDType(), 1, width, height);
            ASSERT_EQ(mapped.size(), 1u);
            const int32_t reach = int32_t(c.radius + 1);
            int32_t carried = 0;
            for (size_t i = 0; i < driver.fLog.fOutputRects.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "strip " << driver.fLog.fStripIndices[i]);
                const CXRect& o = driver.fLog.fOutputRects[i];
                const bool touches = int32_t(mapped[0].Y) >= o.fTop - reach && int32_t(mapped[0].Y) < o.fBottom + reach;
                const auto& points = driver.fLog.fDustPoints[i];
                if (touches) {
                    ASSERT_EQ(points.size(), 1u);
                    EXPECT_EQ(points[0].X, mapped[0].X);
                    EXPECT_EQ(points[0].Y, mapped[0].Y);
                    ++carried;
                }
                for (const CDustPoint& point : points)
                    EXPECT_TRUE(Contains(driver.fLog.fCropRects[i], DustSquare(point)))
                        << "square " << DustSquare(point).fTop << ".." << DustSquare(point).fBottom << " outside rows "
                        << driver.fLog.fCropRects[i].fTop << ".." << driver.fLog.fCropRects[i].fBottom;
            }
            EXPECT_GE(carried, 1);
            if (std::string(c.name) == "straddling a boundary")
                EXPECT_EQ(carried, 2);
        }
        EXPECT_EQ(streams[0], streams[1]);
    }

    // One rectangle: the record gets the point and the whole square; the copied rectangle is the
    // same as without dust.
    sSource source;
    sProcessParams job;
    DefaultJob(job, *document.fDocument);
    job.fRect = CXRect(8, 100, 56, 300);
    std::vector<uint16_t> plain(size_t(job.fRect.Area()) * 3), dusty(plain.size());
    ASSERT_TRUE(source.fImage.GetFullCrop(nullptr, plain.data(), document.fDocument.get(), job));
    job.fDustPoints = {Dust(9, 299.5, 12)};
    driver.fLog.fCropRects.clear();
    driver.fLog.fDustPoints.clear();
    ASSERT_TRUE(source.fImage.GetFullCrop(nullptr, dusty.data(), document.fDocument.get(), job));
    ASSERT_EQ(driver.fLog.fDustPoints.size(), 1u);
    ASSERT_EQ(driver.fLog.fDustPoints[0].size(), 1u);
    EXPECT_TRUE(Contains(driver.fLog.fCropRects[0], DustSquare(driver.fLog.fDustPoints[0][0])));
    EXPECT_EQ(plain, dusty);
    TakeLogEntries();
}

// A stream that throws while the developed rows go out (a memory block too small for them): the
// exception reaches the caller, and every strip's buffers are still released (the sanitiser's
// leak check sees any that are not).
TEST(CameraImageDevelopment, AStreamThatThrowsWhileWritingLeavesNothingAllocated)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 3000);
    SetKey("Smp", 8);
    sStandInDriver driver;
    sSource source;
    sProcessParams job;
    DefaultJob(job, *document.fDocument);
    std::vector<uint16_t> block(1000);
    CStreamDirectMemory out(block.data(), uint32_t(block.size() * 2));
    EXPECT_ANY_THROW(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
    EXPECT_EQ(driver.fLog.fRunning.load(), 0);
    RemoveKey("Smp");
    TakeLogEntries();
}

// A failing or throwing strip (on the calling thread or a worker) and a cancel while loading:
// false, nothing streamed, and no development still running when the run returns.
TEST(CameraImageDevelopment, FailuresStreamNothingAndEndEveryWorker)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 2000);
    const struct {
        const char* fName;
        int32_t fFail, fThrow;
        bool fCancel;
        const char* fLogText;
    } cases[] = {
        {"first strip fails", 1, -1, false, nullptr},
        {"a worker's strip fails", 5, -1, false, nullptr},
        {"first strip throws", -1, 1, false, "CCameraImage::ProcessImage - catch "},
        {"a worker's strip throws", -1, 3, false, "CTaskProcessCrop::Run - catch driver gave up"},
        {"cancel while loading", -1, -1, true, "cancelled while loading"},
    };
    SetKey("Smp", 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sStandInDriver driver;
        driver.fLog.fFailIndex = c.fFail;
        driver.fLog.fThrowIndex = c.fThrow;
        sSource source;
        sProcessParams job;
        DefaultJob(job, *document.fDocument);
        CCancelledProgress cancelled;
        CMemoryFileStream out(false);
        EXPECT_FALSE(source.fImage.ProcessImage(&out, document.fDocument.get(), c.fCancel ? &cancelled : nullptr, job,
                                                nullptr, true));
        EXPECT_TRUE(out.Bytes().empty());
        EXPECT_EQ(driver.fLog.fRunning.load(), 0);
        EXPECT_EQ(driver.fLog.fCalls.load(), c.fCancel ? 0 : 8);
        const auto entries = TakeLogEntries();
        if (c.fLogText) {
            EXPECT_TRUE(LogHas(entries, c.fLogText));
        }
    }
    RemoveKey("Smp");
}

// The same capture developed through the real stages in one strip and in four gives the same
// kept rows, also at +3 EV, where the noise filter's kernel is larger than the ISO gain alone
// implies. Turned by a quarter, the strips are the noise filter's columns: 1080 of them in one
// strip (the simple vector path), 330 in four (the tiled path); "nosimd" runs the reference filter.
TEST(CameraImageDevelopment, StripsDevelopWithoutSeams)
{
    CInstalledDebugManager<> manager;
    sDocument document(96, 1000);
    // The third round develops with the correlation demosaic (without moire removal); the fourth
    // with moire removal 3, whose mask is built per strip: its seam rows' difference is printed.
    for (const int32_t round : {0, 1, 2, 3})
        for (const double exposure : {1.0, 8.0}) {
            const bool reference = round == 1, correlation = round >= 2, moire = round == 3;
            if (correlation && exposure != 1.0)
                continue;
            SCOPED_TRACE(testing::Message() << "exposure " << exposure << (reference ? ", reference filter" : "")
                                            << (correlation ? ", correlation demosaic" : ""));
            if (reference)
                SetKey("nosimd");
            if (correlation)
                SetKey("UseCDM");
            if (moire)
                SetKey("MoireSupp", 3);
            std::vector<uint16_t> streams[2];
            for (int32_t run = 0; run < 2; ++run) {
                if (run == 0)
                    SetKey("NoSmp");
                else
                    SetKey("Smp", 4);
                sSource source;
                sProcessParams job;
                DefaultJob(job, *document.fDocument);
                job.fExposure = exposure;
                CMemoryFileStream out(false);
                ASSERT_TRUE(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
                streams[run] = Samples(out.Bytes());
                RemoveKey("NoSmp");
                RemoveKey("Smp");
            }
            RemoveKey("nosimd");
            RemoveKey("UseCDM");
            RemoveKey("MoireSupp");
            const auto& one = streams[0];
            const auto& four = streams[1];
            ASSERT_EQ(one.size(), size_t(document.fWidth) * document.fHeight * 3);
            ASSERT_EQ(four.size(), one.size());
            EXPECT_TRUE(std::any_of(one.begin(), one.end(), [](uint16_t v) { return v != 0; }));
            if (moire) {
                int32_t differing = 0, largest = 0;
                for (size_t i = 0; i < one.size(); ++i)
                    if (one[i] != four[i])
                        ++differing, largest = std::max(largest, std::abs(int32_t(one[i]) - int32_t(four[i])));
                std::printf("moire removal 3, one strip against four: %d of %zu samples differ, by at most %d\n",
                            differing, one.size(), largest);
                continue;
            }
            int32_t differing = 0;
            for (size_t i = 0; i < one.size(); ++i)
                if (one[i] != four[i] && ++differing <= 5)
                    ADD_FAILURE() << "pixel " << i / 3 % document.fWidth << ", " << i / 3 / document.fWidth
                                  << " channel " << i % 3 << ": " << one[i] << " in one strip, " << four[i] << " in four";
            EXPECT_EQ(differing, 0);
        }
    TakeLogEntries();
}

// Row strips developed straight into their places in a memory stream (each strip's demosaic
// writing only the rows and columns it keeps) give the same pixels as the strips developed whole
// and streamed row by row: with the sensor turned each way, one strip or four, a part of the
// image, a raised exposure, and the developments that keep their strips whole (dust, highlight
// recovery, the correlation demosaic, a lens correction). The stream stands after them.
TEST(CameraImageDevelopment, StripsDevelopedInPlaceMatchStreamedStrips)
{
    CInstalledDebugManager<> manager;
    struct sCase {
        int32_t fRotation;
        double fSmp;   // 0: "NoSmp"
        CXRect fRect;  // empty: the whole image
        double fExposure = 1;
        bool fDust = false, fRecovery = false, fCorrelation = false;
        eGeneratorLens fLens = eGeneratorLens::kNone;
    };
    const sCase cases[] = {
        {90, 4, CXRect()},
        {90, 0, CXRect()},
        {0, 4, CXRect()},
        {270, 3, CXRect(6, 40, 90, 700)},
        {180, 4, CXRect(), 8.0},
        {90, 4, CXRect(), 1, true},
        {90, 4, CXRect(), 1, false, true},
        {90, 4, CXRect(), 1, false, false, true},
        {90, 4, CXRect(), 1, false, false, false, eGeneratorLens::kTiltShift},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rotation " << c.fRotation << ", Smp " << c.fSmp << ", rows "
                                        << c.fRect.GetHeight() << ", exposure " << c.fExposure << (c.fDust ? ", dust" : "")
                                        << (c.fRecovery ? ", recovery" : "") << (c.fCorrelation ? ", correlation" : "")
                                        << (c.fLens != eGeneratorLens::kNone ? ", lens" : ""));
        sDocument document(96, 1000, 100, c.fLens, c.fRotation);
        const CXRect rect = c.fRect.IsEmpty() ? CXRect(0, 0, document.fWidth, document.fHeight) : c.fRect;
        if (c.fSmp == 0)
            SetKey("NoSmp");
        else
            SetKey("Smp", c.fSmp);
        if (c.fCorrelation)
            SetKey("UseCDM");
        const auto develop = [&](CStream& out) {
            sSource source;
            sProcessParams job;
            DefaultJob(job, *document.fDocument);
            job.fRect = rect;
            job.fExposure = c.fExposure;
            job.fHighlightRecovery = c.fRecovery ? 50 : 0;
            if (c.fDust)
                job.fDustPoints = {Dust(40, 300, 6)};
            if (c.fLens != eGeneratorLens::kNone)
                job.fLensCorrection = 7;
            return source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true);
        };
        CMemoryFileStream streamed(false);
        ASSERT_TRUE(develop(streamed));
        const size_t values = size_t(rect.Area()) * 3, start = 3;
        std::vector<uint16_t> block(start + values + 4, 0x5A5A);
        CStreamDirectMemory out(block.data(), uint32_t(block.size() * 2));
        out.SetByteOrder(std::endian::native == std::endian::big);
        out.SetPosition(uint32_t(start * 2));
        ASSERT_TRUE(develop(out));
        RemoveKey("NoSmp");
        RemoveKey("Smp");
        RemoveKey("UseCDM");
        EXPECT_EQ(out.GetPosition(), uint32_t((start + values) * 2));
        const std::vector<uint16_t> inPlace(block.begin() + start, block.begin() + std::ptrdiff_t(start + values));
        const std::vector<uint16_t> rows = Samples(streamed.Bytes());
        ASSERT_EQ(rows.size(), values);
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](uint16_t v) { return v != 0; }));
        int32_t differing = 0;
        for (size_t i = 0; i < values; ++i)
            if (inPlace[i] != rows[i] && ++differing <= 5)
                ADD_FAILURE() << "sample " << i << ": " << inPlace[i] << " in place, " << rows[i] << " streamed";
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(std::count(block.begin(), block.begin() + start, 0x5A5A) +
                      std::count(block.end() - 4, block.end(), 0x5A5A),
                  std::ptrdiff_t(start + 4));
    }
    FreeLensCorrectionCache();
    TakeLogEntries();
}

// A capture behind a tilt/shift adapter, every lens correction on: the mosaic and the RGB pass
// through the displacement map change the picture, and one strip and four give the same pixels.
TEST(CameraImageDevelopment, TiltShiftCaptureDevelopsWithoutSeams)
{
    CInstalledDebugManager<> manager;
    sDocument document(120, 400, 100, eGeneratorLens::kTiltShift);
    CLensInfo lens;
    lens.InitFromRawFile(document.fDocument.get(), 5000, -1, -1, -1);
    ASSERT_TRUE(lens.HasTiltShift());
    std::vector<uint16_t> streams[3];
    for (int32_t run = 0; run < 3; ++run) {
        SetKey(run == 1 ? "Smp" : "NoSmp", run == 1 ? 4 : 1);
        sSource source;
        sProcessParams job;
        DefaultJob(job, *document.fDocument);
        job.fLensCorrection = run < 2 ? 7 : 0;
        CMemoryFileStream out(false);
        ASSERT_TRUE(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
        streams[run] = Samples(out.Bytes());
        RemoveKey("NoSmp");
        RemoveKey("Smp");
    }
    ASSERT_EQ(streams[0].size(), size_t(document.fWidth) * document.fHeight * 3);
    ASSERT_EQ(streams[1].size(), streams[0].size());
    int32_t differing = 0;
    for (size_t i = 0; i < streams[0].size(); ++i)
        if (streams[0][i] != streams[1][i] && ++differing <= 5)
            ADD_FAILURE() << "pixel " << i / 3 % document.fWidth << ", " << i / 3 / document.fWidth << " channel "
                          << i % 3 << ": " << streams[0][i] << " in one strip, " << streams[1][i] << " in four";
    EXPECT_EQ(differing, 0);
    EXPECT_NE(streams[0], streams[2]);   // the correction did something
    FreeLensCorrectionCache();
    TakeLogEntries();
}

// The stages leave the outer part of a strip's margin unwritten, and nothing may be computed from
// it: developed over two different poisons, every sample of the developed buffer is either the
// same in both or still the poison it started with, and the streamed pixels are the same.
namespace {
uint16_t gPoison = 0;
std::vector<uint16_t> gDeveloped;

bool PoisonedDriver(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t radius, CTaskQueues* queues,
                    int32_t lensFlags, int32_t width, int32_t height, CRawImageFile* document, int32_t vignette,
                    CCustomWhite* white, sMicroParams* micro)
{
    const size_t samples = size_t(crop->fSensorRect.Area()) * 3;
    std::fill_n(output, samples, gPoison);
    const bool result = ProcessFullCrop(output, crop, lensInfo, radius, queues, lensFlags, width, height, document,
                                        vignette, white, micro);
    gDeveloped.assign(output, output + samples);
    return result;
}
}   // namespace

TEST(CameraImageDevelopment, NothingIsComputedFromUnwrittenSamples)
{
    CInstalledDebugManager<> manager;
    sDocument document(64, 48);
    SetKey("NoSmp");
    CCameraImage::SetDriver(PoisonedDriver);
    const uint16_t poisons[2] = {0x0000, 0xFFFF};
    std::vector<uint16_t> developed[2], streams[2];
    for (int32_t run = 0; run < 2; ++run) {
        gPoison = poisons[run];
        sSource source;
        sProcessParams job;
        DefaultJob(job, *document.fDocument);
        CMemoryFileStream out(false);
        EXPECT_TRUE(source.fImage.ProcessImage(&out, document.fDocument.get(), nullptr, job, nullptr, true));
        developed[run] = gDeveloped;
        streams[run] = Samples(out.Bytes());
    }
    CCameraImage::SetDriver(nullptr);
    RemoveKey("NoSmp");
    ASSERT_EQ(developed[0].size(), developed[1].size());
    int32_t untouched = 0, computed = 0;
    for (size_t i = 0; i < developed[0].size(); ++i) {
        if (developed[0][i] == developed[1][i])
            continue;
        if (developed[0][i] == poisons[0] && developed[1][i] == poisons[1])
            ++untouched;
        else
            ++computed;
    }
    EXPECT_GT(untouched, 0);   // the margin's outer part is there to be tested
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(streams[0], streams[1]);
    EXPECT_FALSE(streams[0].empty());
    TakeLogEntries();
}

namespace {

// A generated capture with dust disks on its sensor (or its dust-free twin: the same scene and
// noise), not turned, so that the disks lie where the image shows them.
struct sDustyCapture {
    explicit sDustyCapture(bool dust, eGeneratorScene scene = eGeneratorScene::kTextured)
    {
        fParameters.fSensorType = 10;
        fParameters.fRotation = 0;
        fParameters.fWidth = 160;
        fParameters.fHeight = 1000;
        fParameters.fCalibration = "plain";
        fParameters.fRawCorrectionFlags = 0x2000;
        fParameters.fScene = scene;
        if (scene == eGeneratorScene::kFlat)
            fParameters.fFlatScene = 3000;
        if (dust)
            fParameters.fDust = {
                {60, 253, 8, 0.3},     // straddles the boundary of the first two of four strips
                {110, 600.5, 20, 0.2},
                {40.3, 880, 12, 0.1},
                {150, 120, 5.7, 0.3},  // near the right edge of the image
            };
        std::string why;
        EXPECT_EQ(MakeCapture(fParameters, fCapture, &why), 0) << why;
        fPath = fFolder.Write("CF0002.KVW", fCapture.fBytes);
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
        fDocument->GetImageSize(fWidth, fHeight);
    }
    sCaptureParameters fParameters;
    CFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
    int32_t fWidth = 0, fHeight = 0;
};

// With ZR_KEEP_PICTURES=folder, a developed picture as 16-bit RGB to look at.
void KeepPicture(const std::string& name, int32_t width, int32_t height, const std::vector<uint16_t>& samples)
{
    const char* folder = getenv("ZR_KEEP_PICTURES");
    if (!folder)
        return;
    std::ofstream(std::string(folder) + "/" + name + "-" + std::to_string(width) + "x" + std::to_string(height) + ".rgb",
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// The whole capture developed, in one strip or in four.
std::vector<uint16_t> Develop(CRawImageFile& document, const std::vector<CDustPoint>& dust, int32_t strips)
{
    if (strips == 1)
        SetKey("NoSmp");
    else
        SetKey("Smp", strips);
    sSource source;
    sProcessParams job;
    DefaultJob(job, document);
    job.fDustPoints = dust;
    CMemoryFileStream out(false);
    EXPECT_TRUE(source.fImage.ProcessImage(&out, &document, nullptr, job, nullptr, true));
    RemoveKey("NoSmp");
    RemoveKey("Smp");
    return Samples(out.Bytes());
}

// The import setting the generator makes for a capture, read back as a preset file is read.
std::unique_ptr<CImageSetting> ReadDustImportSetting(const sDustyCapture& capture)
{
    std::string text, why;
    EXPECT_EQ(MakeDustImportSetting(capture.fParameters, capture.fCapture, text, &why), 0) << why;
    std::vector<uint8_t> bytes(text.begin(), text.end());
    CMemoryFileStream stream(false, bytes);
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size())));
    auto setting = std::make_unique<CImageSetting>();
    if (!coder || text.empty()) {
        ADD_FAILURE() << "no setting";
        return setting;
    }
    coder->GetObject("ImageSetting", *setting);
    return setting;
}

}   // namespace

// The generator plants each dust disk in the capture's samples, darkening the light by the disk's
// amount at its centre and not at all beyond its radius; the import setting made for it holds the
// matching dust points with the back's serial, which the capture's own validation keeps.
TEST(CameraImageDevelopment, GeneratedDustAndItsImportSetting)
{
    CInstalledDebugManager<> manager;
    sDustyCapture dusty(true, eGeneratorScene::kFlat), clean(false, eGeneratorScene::kFlat);
    ASSERT_EQ(dusty.fCapture.fSamples.size(), clean.fCapture.fSamples.size());
    const int32_t rawWidth = dusty.fCapture.fRawWidth;
    const int32_t darkRows = dusty.fCapture.fRawHeight - dusty.fCapture.fImageHeight;
    const auto above = [&](const sDustyCapture& c, int32_t x, int32_t y) {
        return double(c.fCapture.fSamples[size_t(darkRows + y) * rawWidth + x]) - 256;
    };
    for (const sGeneratorDust& disk : dusty.fParameters.fDust) {
        SCOPED_TRACE(testing::Message() << "disk at " << disk.fX << ", " << disk.fY);
        const int32_t x = int32_t(disk.fX), y = int32_t(disk.fY);
        // The noise of four levels on a flat scene of 3000 levels x the neutral.
        EXPECT_NEAR(above(dusty, x, y) / above(clean, x, y), disk.Transmission(x, y), 0.02);
        EXPECT_LT(disk.Transmission(x, y), 1 - 0.8 * disk.fDarkening);
        const int32_t outside = std::min(x + int32_t(disk.fRadius) + 2, dusty.fWidth - 1);
        if (outside > x + disk.fRadius)
            EXPECT_EQ(above(dusty, outside, y), above(clean, outside, y));
    }

    const std::unique_ptr<CImageSetting> setting = ReadDustImportSetting(dusty);
    CImageCorrection* correction = setting->GetImageCorrection();
    ASSERT_NE(correction, nullptr);
    EXPECT_TRUE(correction->GetApplyDustRemoval());
    EXPECT_FALSE(correction->GetDustSerialNumber().empty());
    correction->ValidateDustPoints(dusty.fWidth, dusty.fHeight, 0,
                                   GetBackSerialNumberString(dusty.fDocument->GetSourceInfo()->GetCaptureInfo()), false);
    const auto& points = correction->GetDustPoints();
    ASSERT_EQ(points.size(), dusty.fParameters.fDust.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].X, dusty.fParameters.fDust[i].fX);
        EXPECT_EQ(points[i].Y, dusty.fParameters.fDust[i].fY);
        EXPECT_EQ(points[i].Radius, dusty.fParameters.fDust[i].fRadius);
        EXPECT_EQ(points[i].Amount, 1);
    }
    // Another back's setting loses its points.
    correction->SetDustSerialNumber("another back");
    correction->ValidateDustPoints(dusty.fWidth, dusty.fHeight, 0,
                                   GetBackSerialNumberString(dusty.fDocument->GetSourceInfo()->GetCaptureInfo()), false);
    EXPECT_TRUE(correction->GetDustPoints().empty());

    std::string text = "left", why;
    sCaptureParameters turned = dusty.fParameters;
    turned.fRotation = 90;
    sCaptureResult turnedCapture;
    ASSERT_EQ(MakeCapture(turned, turnedCapture, &why), 0) << why;
    EXPECT_NE(MakeDustImportSetting(turned, turnedCapture, text, &why), 0);
    EXPECT_TRUE(text.empty());
    TakeLogEntries();
}

// A capture with dust developed with its import setting's points in one strip and in four (one
// point straddling a strip boundary) gives the same pixels, and the dust removal lifts the disks
// towards the dust-free twin's picture.
TEST(CameraImageDevelopment, DustIsRemovedAlikeInOneStripAndInFour)
{
    CInstalledDebugManager<> manager;
    sDustyCapture dusty(true), clean(false);
    const std::unique_ptr<CImageSetting> setting = ReadDustImportSetting(dusty);
    ASSERT_NE(setting->GetImageCorrection(), nullptr);
    const std::vector<CDustPoint> points = setting->GetImageCorrection()->GetDustPoints();
    ASSERT_EQ(points.size(), dusty.fParameters.fDust.size());
    const std::vector<uint16_t> one = Develop(*dusty.fDocument, points, 1);
    const std::vector<uint16_t> four = Develop(*dusty.fDocument, points, 4);
    const std::vector<uint16_t> kept = Develop(*dusty.fDocument, {}, 1);
    const std::vector<uint16_t> twin = Develop(*clean.fDocument, {}, 1);
    const int32_t W = dusty.fWidth, H = dusty.fHeight;
    ASSERT_EQ(one.size(), size_t(W) * H * 3);
    ASSERT_EQ(four.size(), one.size());
    ASSERT_EQ(twin.size(), one.size());
    KeepPicture("dust-one", W, H, one);
    KeepPicture("dust-kept", W, H, kept);
    KeepPicture("dust-twin", W, H, twin);
    int32_t differing = 0;
    for (size_t i = 0; i < one.size(); ++i)
        if (one[i] != four[i] && ++differing <= 5)
            ADD_FAILURE() << "pixel " << i / 3 % W << ", " << i / 3 / W << " channel " << i % 3 << ": " << one[i]
                          << " in one strip, " << four[i] << " in four";
    EXPECT_EQ(differing, 0);

    // The disks are in the picture developed without removal (darkened less than in the light:
    // the development's tone curve and gamma compress them).
    for (const sGeneratorDust& disk : dusty.fParameters.fDust) {
        const size_t centre = (size_t(disk.fY) * W + size_t(disk.fX)) * 3 + 1;
        EXPECT_LT(kept[centre], twin[centre] * (1 - 0.15 * disk.fDarkening)) << disk.fX << ", " << disk.fY;
    }
    ASSERT_NE(one, kept) << "the dust removal left the pixels as they were";
    // Inside each disk the corrected picture lies near the dust-free one (RMS, relative).
    for (const sGeneratorDust& disk : dusty.fParameters.fDust) {
        double error = 0, level = 0;
        int32_t count = 0;
        for (int32_t y = std::max(0, int32_t(disk.fY - disk.fRadius)); y <= std::min(H - 1, int32_t(disk.fY + disk.fRadius)); ++y)
            for (int32_t x = std::max(0, int32_t(disk.fX - disk.fRadius)); x <= std::min(W - 1, int32_t(disk.fX + disk.fRadius)); ++x) {
                if (std::hypot(x - disk.fX, y - disk.fY) >= disk.fRadius)
                    continue;
                for (int32_t c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * W + size_t(x)) * 3 + size_t(c);
                    error += (double(one[i]) - twin[i]) * (double(one[i]) - twin[i]);
                    level += double(twin[i]) * twin[i];
                    ++count;
                }
            }
        const double rms = std::sqrt(error / std::max(level, 1.0));
        std::printf("dust disk at %g, %g radius %g darkening %g: residual %.4f RMS\n", disk.fX, disk.fY, disk.fRadius,
                    disk.fDarkening, rms);
        EXPECT_LT(rms, 0.03);
    }
    TakeLogEntries();
}
