// The processing servers of the flow: crops developed with mirror, fine rotation and a correction
// pass (with a driver that writes each pixel's position, and a numpy model of the cut-back), the
// gain map of one point, the six-shot stripes and their log lines, and many jobs on four sets
// with cancels and removals.
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UCameraImage.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureGenerator.h"
#include "UCurve.h"
#include "UDevelopmentDriver.h"
#include "UDust2.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "ULineCorrection.h"
#include "ULineHandler.h"
#include "UMultiShot.h"
#include "UProcessParams.h"
#include "UProcessedTileController.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URotateRect.h"
#include "UStream.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerProcessBuffer.h"
#include "UTaskServerProcessCrop.h"
#include "UTaskServerProcessSixShot.h"
#include "UTaskServerRawCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A generated capture of width x height image pixels in a folder of its own.
struct sCapture {
    // The constructor writes both files before any test body goes on. For sCapture(96, 80) the
    // generator gets a width of 80 and a height of 96, while the tests give their rectangles in
    // the 96 x 80 image.
    sCapture(int32_t width, int32_t height)
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zr-servers-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        sCaptureParameters p;
        p.fSensorType = 6;
        p.fWidth = height;   // the sensor lies turned by a quarter
        p.fHeight = width;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        sCaptureResult capture;
        std::string why;
        // A fatal assertion needs a function that returns void, which a constructor is not, so a
        // failed capture is reported here and construction goes on.
        EXPECT_EQ(MakeCapture(p, capture, &why), 0) << why;
        fPath = fFolder + "/CF0001.KVW";
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before a server opens it by path.
        std::ofstream(fPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(capture.fBytes.data()), std::streamsize(capture.fBytes.size()));
        // A file that exists and can be read but holds no raw data, for the failure cases of the
        // crop server.
        fTextPath = fFolder + "/notes.txt";
        std::ofstream(fTextPath) << "no raw data here\n";
    }
    ~sCapture()
    {
        // With the error_code overload a folder that cannot be removed does not throw out of the
        // destructor.
        std::error_code error;
        std::filesystem::remove_all(fFolder, error);
    }
    std::string fFolder, fPath, fTextPath;
};

// What the position driver developed, for every call.
struct sDriverLog {
    // The driver runs on the servers' threads, several at once when there are several sets, so its
    // appends are locked. The tests read and clear fRects without the lock, which holds only while
    // no crop job is running.
    std::mutex fLock;
    std::vector<CXRect> fRects;
};
// The driver is a plain function without a user data argument, so it finds its log through this
// pointer. sPositionDriver sets and clears it.
sDriverLog* gDriverLog = nullptr;

// Channel 0 follows x alone, channel 1 y alone and channel 2 both, so a shift, a mirror or an
// exchange of axes shows in the values. Position (10, 8) gives 1070, 2040 and 334. The cast wraps
// values outside 16 bits.
uint16_t Positional(int32_t x, int32_t y, int32_t c)
{
    return uint16_t(c == 0 ? x * 7 + 1000 : c == 1 ? y * 5 + 2000 : x * 31 + y * 3);
}

// Gives the pixels in the order the driver writes them: rows from the top, three interleaved
// samples per pixel, right and bottom edges excluded. An empty rectangle gives an empty vector.
std::vector<uint16_t> PositionsOf(const CXRect& rect)
{
    std::vector<uint16_t> values;
    for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
        for (int32_t x = rect.fLeft; x < rect.fRight; ++x)
            for (int32_t c = 0; c < 3; ++c)
                values.push_back(Positional(x, y, c));
    return values;
}

// Stands in for real development: it logs the output rectangle but fills the buffer from the crop
// rectangle, counting from that rectangle's top left corner. The output has to hold width x height
// x 3 samples of the crop rectangle.
bool PositionDriver(uint16_t* output, sRawCrop* crop, CLensInfo*, int32_t, CTaskQueues*, int32_t, int32_t, int32_t,
                    CRawImageFile*, int32_t, CCustomWhite*, sMicroParams*)
{
    if (gDriverLog) {
        std::lock_guard<std::mutex> guard(gDriverLog->fLock);
        gDriverLog->fRects.push_back(crop->fOutputRect);
    }
    const CXRect& r = crop->fCropRect;
    for (int32_t y = r.fTop; y < r.fBottom; ++y)
        for (int32_t x = r.fLeft; x < r.fRight; ++x)
            for (int32_t c = 0; c < 3; ++c)
                output[(int64_t(y - r.fTop) * r.GetWidth() + (x - r.fLeft)) * 3 + c] = Positional(x, y, c);
    return true;
}

// Installs the driver for the lifetime of the object. The tests declare it before their flow and
// manager, so those are destroyed first and the driver stays in place until they are gone.
struct sPositionDriver {
    sPositionDriver()
    {
        gDriverLog = &fLog;
        CCameraImage::SetDriver(PositionDriver);
    }
    ~sPositionDriver()
    {
        // The driver is taken out before the log pointer is cleared, the reverse of the
        // constructor, so while the driver is installed the pointer leads to a living log.
        CCameraImage::SetDriver(nullptr);
        gDriverLog = nullptr;
    }
    sDriverLog fLog;
};

// Lets a test choose which merge the six-shot server finds. fMerge is read at each call, so it can
// be changed between jobs, and null stands for a proxy without a merge.
class CTestProxy : public CCameraProxyDirect {
public:
    CTestProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}
    CMultiShot* GetMultiShot() override { return fMerge; }
    CMultiShot* fMerge = nullptr;
};

// The application's flow with one processing set and a camera image.
class CServerFlow : public CCaptureFlowMacNG {
public:
    // The manager made here is the flow's own. The tests put their servers and jobs on separate
    // CTaskManagerMac objects and use the flow as the receiver of results.
    explicit CServerFlow(CCameraProxy* proxy, CTaskManager* manager = new COneProcessorManager)
        : CCaptureFlowMacNG(manager, nullptr, nullptr, proxy, nullptr)
    {
    }
};

// What reached the flow's tile controller.
struct sArrivedTile {
    std::string fPath;
    CXRect fRect;
    // Only the presence of pixels is noted here; their values are compared through
    // sFinishes::fPixels.
    bool fPixels = false;
    int32_t fResult = 0;
};

// userData is the test's vector, the same pointer that is later given to RemoveListener to take
// this listener off.
void TileListener(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels, int32_t result,
                  const sProcessParams&, const CImageCorrection*, void* userData)
{
    static_cast<std::vector<sArrivedTile>*>(userData)->push_back({file.GetPath(), rect, pixels != nullptr, result});
}

// Crop and gain-map servers that keep what each job left in its context before the real
// FinishTask hands it on, and count their FinishTask calls by job and outcome.
struct sFinishes {
    // The maps have no lock. They rely on FinishTask running on the thread that created this
    // object, which Count checks through fOffThread. Ids repeat between managers, so each manager
    // needs an object of its own.
    std::map<int32_t, int32_t> fCalls;     // job id -> FinishTask calls
    std::map<int32_t, int32_t> fResults;   // job id -> result seen (0 for a done job)
    std::map<int32_t, std::vector<uint16_t>> fPixels;
    std::map<int32_t, CDustPoint> fPoints;
    std::map<int32_t, int32_t> fIndexes;
    std::thread::id fMainThread = std::this_thread::get_id();
    bool fOffThread = false;
    // Called first in each FinishTask override, before the real one runs. A count above one for an
    // id means that the job was finished twice.
    void Count(CTask* job)
    {
        ++fCalls[job->GetId()];
        fResults[job->GetId()] = job->GetState() == kTaskDone ? 0 : job->GetResult();
        // The flag is only ever raised, so one call from another thread stays visible until the
        // end of the test.
        fOffThread |= std::this_thread::get_id() != fMainThread;
    }
};

class CKeptCrop : public CTaskServerProcessCrop {
public:
    CKeptCrop(CCaptureFlow* flow, sFinishes& finishes) : CTaskServerProcessCrop(flow, nullptr), fFinishes(finishes) {}
    // The pixels are copied before the base call because that call empties the context, as the two
    // expectations after it check. They are copied and not moved, so the base still has them to
    // hand on.
    void FinishTask(CTask* job) override
    {
        fFinishes.Count(job);
        // The cast is unchecked and holds only while the manager gives this server crop contexts,
        // also when servers of other kinds share the manager.
        auto* context = static_cast<CTaskContextProcessCrop*>(job->GetContext());
        fFinishes.fPixels[job->GetId()] = context->fResult;
        CTaskServerProcessCrop::FinishTask(job);
        EXPECT_FALSE(context->HasResult());
        EXPECT_EQ(context->fParams.fClarifyMap, nullptr);
    }
    sFinishes& fFinishes;
};

class CKeptBuffer : public CTaskServerProcessBuffer {
public:
    CKeptBuffer(CCaptureFlow* flow, sFinishes& finishes) : CTaskServerProcessBuffer(flow), fFinishes(finishes) {}
    // The point is copied whole, gain map included, before the base call. fDustPoint is
    // dereferenced for refused and cancelled jobs too, so the context must carry a point whatever
    // the outcome.
    void FinishTask(CTask* job) override
    {
        fFinishes.Count(job);
        auto* context = static_cast<CTaskContextProcessBuffer*>(job->GetContext());
        fFinishes.fPoints[job->GetId()] = *context->fDustPoint;
        fFinishes.fIndexes[job->GetId()] = context->fIndex;
        CTaskServerProcessBuffer::FinishTask(job);
    }
    sFinishes& fFinishes;
};

class CKeptSixShot : public CTaskServerProcessSixShot {
public:
    CKeptSixShot(CCaptureFlow* flow, int32_t index, sFinishes& finishes)
        : CTaskServerProcessSixShot(flow, index), fFinishes(finishes)
    {
    }
    void FinishTask(CTask* job) override
    {
        fFinishes.Count(job);
        CTaskServerProcessSixShot::FinishTask(job);
    }
    sFinishes& fFinishes;
};

// Polls on the caller's thread until each job has ended, in failure or cancellation as well as
// success. An id the manager no longer knows counts as not ended, so waiting for a removed job
// runs to the limit. That limit is 20000 rounds of at least 200 us, about 4 seconds, after which
// the result is false.
bool WaitAll(CTaskManager& manager, const std::vector<int32_t>& ids)
{
    for (int round = 0; round < 20000; ++round) {
        manager.Poll();
        if (std::all_of(ids.begin(), ids.end(), [&](int32_t id) {
                const CTask* job = manager.FindTask(id);
                return job && job->GetState() >= kTaskDone;
            }))
            return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// Works on its own copy and swaps whole pixels, so the channel order within a pixel stays. In a
// row of width 5, columns 0 and 4 and columns 1 and 3 change places and column 2 stays; a width of
// 1 changes nothing. The width must be above zero or the row step would not advance.
std::vector<uint16_t> Mirrored(std::vector<uint16_t> pixels, int32_t width)
{
    for (size_t row = 0; row < pixels.size(); row += size_t(width) * 3)
        for (int32_t j = 0; j < width / 2; ++j)
            std::swap_ranges(pixels.begin() + long(row + j * 3), pixels.begin() + long(row + j * 3 + 3),
                             pixels.begin() + long(row + (width - 1 - j) * 3));
    return pixels;
}

}   // namespace

// ---- Crops ----

TEST(ProcessingServers, CropsDevelopMirroredRotatedAndCutBack)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> log;
    sCapture capture(96, 80);
    sPositionDriver driver;
    CTestProxy proxy;
    CServerFlow flow(&proxy);
    sFinishes finishes;
    CTaskManagerMac manager;
    ASSERT_NE(manager.AddTask(new CKeptCrop(&flow, finishes)), 0);
    std::vector<sArrivedTile> arrived;
    ASSERT_NE(flow.GetTileController(), nullptr);
    flow.GetTileController()->AddListener(TileListener, &arrived);

    // Edges are left, top, right and bottom with the last two excluded, so the first case is 32 x
    // 22 pixels. The pairs at 0.01 and 0.5 degree try both signs, the first of them right on the
    // limit below which no turning takes place.
    const struct {
        const char* fName;
        CXRect fRect;
        double fDegrees;
        bool fMirror;
    } cases[] = {
        {"unturned", CXRect(10, 8, 42, 30), 0, false},
        {"0.01 degree develops unturned", CXRect(10, 8, 42, 30), 0.01, false},
        {"-0.01 degree develops unturned", CXRect(11, 9, 40, 33), -0.01, false},
        {"0.5 degree", CXRect(20, 15, 61, 52), 0.5, false},
        {"-0.5 degree", CXRect(20, 15, 61, 52), -0.5, false},
        {"3 degrees, odd sizes", CXRect(30, 20, 63, 47), 3, false},
        {"mirrored, width 1", CXRect(20, 5, 21, 25), 0, true},
        {"mirrored", CXRect(4, 6, 29, 19), 0, true},
        {"mirrored and turned", CXRect(20, 15, 61, 52), 2, true},
        // Taller than wide on a sensor lying sideways: the defect mask holds the sensor's rows.
        {"tall and narrow", CXRect(30, 2, 36, 78), 0, false},
    };
    // The model: the bounding rectangle of the request turned about its centre, each edge rounded
    // half away from zero, and the centred cut of the turned image of W x H.
    std::vector<double> data;
    // Sizes of the images after turning. They are kept per case because RotateRect may return a
    // size other than that of the rectangle developed for it.
    std::vector<std::pair<int32_t, int32_t>> turnedSizes;
    for (const auto& c : cases) {
        data.insert(data.end(), {double(c.fRect.fLeft), double(c.fRect.fTop), double(c.fRect.fRight),
                                 double(c.fRect.fBottom), c.fDegrees});
    }
    std::vector<double> bounds;
    // Five numbers go in and four come out per case. For the 2 degree case the centre is (40.5,
    // 33.5) and the half sizes are 20.5 and 18.5, which become about 21.13 and 19.20. The edges
    // 19.37, 14.30, 61.63 and 52.70 round to 19, 14, 62 and 53, so 43 x 39 pixels are developed
    // for a request of 41 x 37.
    ASSERT_TRUE(
        RunNumpy("rha = lambda v: np.sign(v) * np.floor(np.abs(v) + 0.5)\n"
                 "for l, t, r, b, d in data.reshape(-1, 5):\n"
                 "    if abs(d) <= 0.01:\n"
                 "        out([l, t, r, b]); continue\n"
                 "    a = np.radians(d); cx, cy = (l + r) / 2, (t + b) / 2; hw, hh = (r - l) / 2, (b - t) / 2\n"
                 "    x = hw * abs(np.cos(a)) + hh * abs(np.sin(a)); y = hw * abs(np.sin(a)) + hh * abs(np.cos(a))\n"
                 "    out(rha(np.array([cx - x, cy - y, cx + x, cy + y])))\n",
                 data, bounds));
    ASSERT_EQ(bounds.size(), std::size(cases) * 4);
    // The model's edges are whole numbers already, so the casts lose nothing.
    const auto boundOf = [&](size_t i) {
        return CXRect(int32_t(bounds[4 * i]), int32_t(bounds[4 * i + 1]), int32_t(bounds[4 * i + 2]),
                      int32_t(bounds[4 * i + 3]));
    };

    // The turned images as the rotation gives them, for the model's cut.
    std::vector<std::vector<uint16_t>> turned;
    std::vector<double> cutData;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const CXRect bound = boundOf(i);
        std::vector<uint16_t> developed = PositionsOf(bound);
        // The mirror comes before the turn. Done after it, the mirror would also reverse the
        // direction of the turn and the expected pixels would differ.
        if (c.fMirror)
            developed = Mirrored(developed, bound.GetWidth());
        // RotateRect writes the size of its result into W and H. Where no turn is made they keep
        // the size of the bounding rectangle.
        int32_t W = bound.GetWidth(), H = bound.GetHeight();
        if (std::fabs(c.fDegrees) > 0.01) {
            auto image = RotateRect(developed.data(), bound.GetWidth(), bound.GetHeight(), W, H, c.fDegrees);
            ASSERT_NE(image, nullptr);
            developed.assign(image.get(), image.get() + size_t(W) * H * 3);
        }
        turned.push_back(developed);
        turnedSizes.push_back({W, H});
        cutData.insert(cutData.end(), {double(W), double(H), double(c.fRect.GetWidth()), double(c.fRect.GetHeight())});
    }
    std::vector<double> cuts;
    // The first number of each pair is the row offset, the second the column offset. A surplus of
    // 5 rows gives 2.5 and is cut at 3; numpy's own rounding goes to the even number and would
    // give 2, hence the rounding written out here.
    ASSERT_TRUE(RunNumpy("rha = lambda v: np.sign(v) * np.floor(np.abs(v) + 0.5)\n"
                         "for W, H, w, h in data.reshape(-1, 4):\n"
                         "    out([rha((H - h) * 0.5), rha((W - w) * 0.5)])\n",
                         cutData, cuts));
    ASSERT_EQ(cuts.size(), std::size(cases) * 2);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.fName);
        sProcessParams params;
        params.fRect = c.fRect;
        params.fPurpose = sProcessParams::kPurposeOther;
        params.fMicro.fFineRotation = c.fDegrees;
        params.fMicro.fMirror = c.fMirror;
        // The previous job has ended by now, so the log can be cleared without its lock, and what
        // it holds afterwards belongs to this case alone.
        driver.fLog.fRects.clear();
        arrived.clear();
        const int32_t id = manager.AddJob(
            new CTaskContextProcessCrop(CFileSpec(capture.fPath.c_str()), params, nullptr), "crop", false);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(WaitAll(manager, {id}));
        EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskDone);

        const CXRect bound = boundOf(i);
        // One crop has to lead to exactly one development. The assertion is fatal because the next
        // line reads the first entry.
        ASSERT_EQ(driver.fLog.fRects.size(), 1u);
        EXPECT_EQ(driver.fLog.fRects[0], bound);
        // The model's cut of the turned image.
        const int32_t top = int32_t(cuts[2 * i]), left = int32_t(cuts[2 * i + 1]);
        const int32_t W = turnedSizes[i].first, w = c.fRect.GetWidth(), h = c.fRect.GetHeight();
        // Copies h rows of w pixels out of the turned image, starting at row top and column left.
        // The row step is the turned width W, not the width of the request.
        std::vector<uint16_t> expected;
        for (int32_t y = 0; y < h; ++y)
            expected.insert(expected.end(), turned[i].begin() + (int64_t(top + y) * W + left) * 3,
                            turned[i].begin() + (int64_t(top + y) * W + left + w) * 3);
        EXPECT_EQ(finishes.fPixels[id], expected);
        // Without a turn the bounding rectangle is the request and the cut is zero, so these cases
        // are also checked straight against the positions, independent of RotateRect and the numpy
        // model.
        if (std::fabs(c.fDegrees) <= 0.01)
            EXPECT_EQ(finishes.fPixels[id], c.fMirror ? Mirrored(PositionsOf(c.fRect), w) : PositionsOf(c.fRect));

        // The flow's tile controller got the requested rectangle with its pixels.
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].fRect, c.fRect);
        EXPECT_TRUE(arrived[0].fPixels);
        EXPECT_EQ(arrived[0].fResult, 0);
        EXPECT_EQ(manager.RemoveJob(id), 0);
    }
    // The vector is declared after the flow and so destroyed before it; the listener has to go
    // while the vector it writes to still exists.
    flow.GetTileController()->RemoveListener(&arrived);
}

TEST(ProcessingServers, CropFailuresAndCancelsReachTheFlow)
{
    CInstalledDebugManager<> log;
    sCapture capture(64, 48);
    sPositionDriver driver;
    CTestProxy proxy;
    CServerFlow flow(&proxy);
    CServerFlow noCamera(nullptr);
    sFinishes finishes;
    CTaskManagerMac manager;
    ASSERT_NE(manager.AddTask(new CKeptCrop(&flow, finishes)), 0);
    // A server is tied to one flow, and two crop servers on one manager could each take the
    // other's job. The flow without a proxy therefore gets its own manager.
    CTaskManagerMac noCameraManager;
    sFinishes noCameraFinishes;   // job ids count per manager
    ASSERT_NE(noCameraManager.AddTask(new CKeptCrop(&noCamera, noCameraFinishes)), 0);
    std::vector<sArrivedTile> arrived;
    flow.GetTileController()->AddListener(TileListener, &arrived);
    noCamera.GetTileController()->AddListener(TileListener, &arrived);

    sProcessParams params;
    params.fRect = CXRect(2, 2, 18, 14);
    // Each case spoils one thing only, the path, the rectangle or the flow, and leaves the rest
    // valid, so the result code can be traced to that one cause.
    const struct {
        const char* fName;
        CTaskManager* fManager;
        // Held as a string because one path is put together on the spot; a pointer into that
        // temporary would dangle.
        std::string fPath;
        CXRect fRect;
        int32_t fResult;
    } cases[] = {
        {"a file without raw data", &manager, capture.fTextPath, params.fRect, kErrNoRawData},
        {"a missing file", &manager, capture.fFolder + "/gone.KVW", params.fRect, kErrNoRawData},
        {"an empty rectangle", &manager, capture.fPath, CXRect(5, 5, 5, 9), kErrDevelopmentFailed},
        {"a flow without camera image", &noCameraManager, capture.fPath, params.fRect, kErrDevelopmentFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        arrived.clear();
        sProcessParams record(params);
        record.fRect = c.fRect;
        const int32_t id =
            c.fManager->AddJob(new CTaskContextProcessCrop(CFileSpec(c.fPath.c_str()), record, nullptr), "crop", false);
        ASSERT_TRUE(WaitAll(*c.fManager, {id}));
        EXPECT_EQ(c.fManager->FindTask(id)->GetResult(), c.fResult);
        // A failed job must reach the listener once as well, with its own path and rectangle, so
        // that a receiver can tell which request failed.
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(arrived[0].fResult, c.fResult);
        EXPECT_EQ(arrived[0].fPath, c.fPath);
        EXPECT_EQ(arrived[0].fRect, c.fRect);
        EXPECT_EQ((c.fManager == &manager ? finishes : noCameraFinishes).fCalls[id], 1);
    }

    // A pending job cancelled: the flow hears 0x80C80003 without pixels, and the job never runs.
    // The server is kept busy by a large crop first.
    driver.fLog.fRects.clear();
    arrived.clear();
    sProcessParams large(params);
    // This is the whole 64 x 48 image, so the two jobs can also be told apart by the rectangle in
    // the driver's log.
    large.fRect = CXRect(0, 0, 64, 48);
    const int32_t busy =
        manager.AddJob(new CTaskContextProcessCrop(CFileSpec(capture.fPath.c_str()), large, nullptr), "crop", false);
    const int32_t pending =
        manager.AddJob(new CTaskContextProcessCrop(CFileSpec(capture.fPath.c_str()), params, nullptr), "crop", false);
    // No Poll runs between adding the job and removing it. The result 0 instead of kErrJobRunning
    // shows that the job had not been started.
    EXPECT_EQ(manager.RemoveJob(pending), 0);
    ASSERT_TRUE(WaitAll(manager, {busy}));
    ASSERT_EQ(arrived.size(), 2u);
    // The cancelled job comes first although it was added second: RemoveJob finishes it at once,
    // while the busy job is finished by the polling in WaitAll.
    EXPECT_EQ(arrived[0].fResult, kErrNotNow);
    EXPECT_FALSE(arrived[0].fPixels);
    EXPECT_EQ(arrived[0].fRect, params.fRect);
    EXPECT_EQ(arrived[1].fResult, 0);
    EXPECT_EQ(finishes.fCalls[pending], 1);
    EXPECT_EQ(finishes.fResults[pending], kErrNotNow);
    ASSERT_EQ(driver.fLog.fRects.size(), 1u);   // only the busy job developed
    EXPECT_EQ(driver.fLog.fRects[0], large.fRect);
    flow.GetTileController()->RemoveListener(&arrived);
    noCamera.GetTileController()->RemoveListener(&arrived);
}

TEST(ProcessingServers, CorrectionPassEqualsTheLinePath)
{
    // An odd width and height, so that a row step wrong by even one pixel would show.
    const int32_t width = 37, height = 11;
    std::vector<uint16_t> pixels(size_t(width) * height * 3);
    std::mt19937 random(130);
    for (uint16_t& v : pixels)
        v = uint16_t(random() % 65536);
    CImageCorrection correction;
    // With these three switched off, the gradation curve set below is what should change the
    // pixels.
    correction.SetApplyHistogram(false);
    correction.SetApplySliders(false);
    correction.SetApplyCC(false);
    // The curve is far from the identity, lifting 0 to 40 and lowering 255 to 230. This is what
    // lets the later check that the pixels changed hold.
    const std::vector<CCurvePoint> points = {{0, 40}, {128, 200}, {255, 230}};
    correction.GetGradation(0)->SetPoints(int32_t(points.size()), points.data());

    // The line path over the same pixels into memory of its own.
    std::vector<uint16_t> expected(pixels.size());
    {
        // The line path is given 14-bit values, so 65535 goes in as 16383. ApplyCorrection below
        // gets the unshifted pixels and has to bring them to the same range itself for the results
        // to agree.
        std::vector<uint16_t> input(pixels);
        for (uint16_t& v : input)
            v = uint16_t(v >> 2);
        // The tables are built once the curve and the switches are set, so that they come from the
        // final settings.
        correction.BuildChannelLUTs();
        // The size is in bytes: 37 x 11 pixels are 1221 samples and 2442 bytes, exactly what the
        // vector holds.
        CStreamDirectMemory stream(expected.data(), uint32_t(expected.size() * 2));
        // The samples have to land in memory in the machine's own byte order, since the vector is
        // compared as 16-bit numbers afterwards.
        stream.SetByteOrder(std::endian::native == std::endian::big);
        auto* handler = new CRGB16LineHandler;
        handler->Init(nullptr, &stream, width);
        handler->SetColorConvert(false);
        CLineCorrection lines(width, &correction, nullptr, nullptr, handler, 0, 1.0);
        for (int32_t y = 0; y < height; ++y)
            lines.CorrectLine(input.data() + size_t(y) * width * 3);
        // Lines still held back have to reach the stream before the comparison, and the end of
        // this block then destroys the line path and the stream.
        lines.Flush();
    }
    std::vector<uint16_t> corrected(pixels);
    EXPECT_EQ(CTaskServerProcessCrop::ApplyCorrection(corrected.data(), &correction, width, height), 0);
    EXPECT_EQ(corrected, expected);
    EXPECT_NE(corrected, pixels);   // the curve changed them
    // Without a correction nothing changes.
    std::vector<uint16_t> untouched(pixels);
    EXPECT_EQ(CTaskServerProcessCrop::ApplyCorrection(untouched.data(), nullptr, width, height), kErrFailed);
    EXPECT_EQ(untouched, pixels);
}

// ---- Gain maps ----

TEST(ProcessingServers, BufferJobsGiveThePointItsMapWithItsIndex)
{
    CInstalledDebugManager<> log;
    // The flow has no proxy here: gain maps are computed from the pixels and the point in the job
    // and need no camera.
    CServerFlow flow(nullptr);
    sFinishes finishes;
    CTaskManagerMac manager;
    ASSERT_NE(manager.AddTask(new CKeptBuffer(&flow, finishes)), 0);
    // With a second server the two jobs below can run side by side, so a mix-up of points or
    // indexes between them would show.
    ASSERT_NE(manager.AddTask(new CKeptBuffer(&flow, finishes)), 0);

    // A soft dark spot in the middle of a region of side 2 ceil(R) + 20.
    const CDustPoint point(0, 500.25, 300.5, 6.5, 1.0);
    // For a radius of 6.5 this is 2 * 7 + 20 = 34, so the region holds 34 * 34 * 3 = 3468 samples.
    // The short job below brings 30.
    const int32_t side = point.GetGainMapRegionSize();
    std::vector<uint16_t> region(size_t(side) * side * 3);
    for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
            // In the centre channel 0 falls to 21000, and towards the edge of the region it comes
            // back close to 30000. The other channels lie 800 and 1600 higher, which keeps all
            // values within 16 bits.
            const double r = std::hypot(x - side / 2.0, y - side / 2.0);
            for (int32_t c = 0; c < 3; ++c)
                region[(size_t(y) * side + x) * 3 + c] = uint16_t(30000 - 9000 * std::exp(-r * r / 18) + 800 * c);
        }
    std::vector<CDustPoint> reference{point};
    // The same point and region computed directly, without a server. The job's map has to equal
    // this one exactly.
    ASSERT_EQ(ComputeDustGainMaps({region.data()}, reference), 0);
    uint32_t count = 0;
    // Without a map in the reference, the comparison below would also pass for two empty maps.
    ASSERT_NE(reference[0].GetGainMap(count), nullptr);

    const int32_t done = manager.AddJob(new CTaskContextProcessBuffer(CFileSpec("/a/b.vxf"), region, point, 7),
                                        "Process gainmap", false);
    // Too few pixels for the point: refused, nothing read past them.
    const int32_t shortJob =
        manager.AddJob(new CTaskContextProcessBuffer(CFileSpec("/a/b.vxf"), std::vector<uint16_t>(30), point, 2),
                       "Process gainmap", false);
    ASSERT_TRUE(WaitAll(manager, {done, shortJob}));
    EXPECT_EQ(manager.FindTask(done)->GetState(), kTaskDone);
    EXPECT_EQ(finishes.fIndexes[done], 7);
    EXPECT_EQ(finishes.fPoints[done].GainMap, reference[0].GainMap);
    EXPECT_EQ(manager.FindTask(shortJob)->GetResult(), kErrFailed);
    EXPECT_TRUE(finishes.fPoints[shortJob].GainMap.empty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskServerProcessBuffer::RunTask - 30 samples"));

    // A pending job cancelled ends once, with nothing computed.
    CTaskManagerMac idle;
    sFinishes idleFinishes;
    ASSERT_NE(idle.AddTask(new CKeptBuffer(&flow, idleFinishes)), 0);
    const int32_t cancelled =
        idle.AddJob(new CTaskContextProcessBuffer(CFileSpec("/a/b.vxf"), region, point, 3), "Process gainmap", false);
    // RemoveJob itself passes the job through FinishTask, so the checks below need no wait.
    EXPECT_EQ(idle.RemoveJob(cancelled), 0);   // withdrawn before any poll dispatched it
    EXPECT_EQ(idleFinishes.fCalls[cancelled], 1);
    EXPECT_EQ(idleFinishes.fResults[cancelled], kErrNotNow);
    EXPECT_TRUE(idleFinishes.fPoints[cancelled].GainMap.empty());
}

// ---- Six-shot stripes ----

TEST(ProcessingServers, SixShotStripesCoverEveryRowOnce)
{
    int32_t first = 0, end = 0;
    // 1000 rows in 3 parts: stripes of 336 rows (333 raised to a multiple of 4).
    const std::pair<int32_t, int32_t> thirds[] = {{0, 336}, {336, 672}, {672, 1000}};
    for (int32_t part = 0; part < 3; ++part) {
        ASSERT_TRUE(CMultiShot::SixShotStripe(1000, part, 3, first, end));
        EXPECT_EQ(std::make_pair(first, end), thirds[part]) << part;
    }
    // 5000 rows in 64 parts: the stripe of 80 rows would put part 62 at 4960 to 5040.
    ASSERT_TRUE(CMultiShot::SixShotStripe(5000, 62, 64, first, end));
    EXPECT_EQ(std::make_pair(first, end), std::make_pair(4960, 5000));
    // Part 63 would start at row 5040, past the end. An empty stripe is still a valid answer,
    // which is why the call returns true.
    ASSERT_TRUE(CMultiShot::SixShotStripe(5000, 63, 64, first, end));
    EXPECT_EQ(first, end);

    // The row counts include none at all, fewer rows than parts, and values on both sides of 128,
    // the largest part count. One row in 128 parts leaves 127 stripes empty.
    for (int32_t rows : {0, 1, 3, 4, 7, 100, 127, 128, 129, 1000, 4999, 5000, 5001, 10007}) {
        for (int32_t parts = 1; parts <= 128; ++parts) {
            std::vector<int32_t> covered(size_t(rows), 0);
            for (int32_t part = 0; part < parts; ++part) {
                ASSERT_TRUE(CMultiShot::SixShotStripe(rows, part, parts, first, end));
                // These bounds are fatal checks because the stripe is used as an index into
                // covered a few lines further on.
                ASSERT_LE(0, first);
                ASSERT_LE(first, end);
                ASSERT_LE(end, rows) << rows << " rows, part " << part << " of " << parts;
                // Every stripe but the last starts and ends on a multiple of 4 or the last row.
                if (end < rows && part < parts - 1)
                    ASSERT_EQ(end % 4, 0);
                for (int32_t row = first; row < end; ++row)
                    ++covered[size_t(row)];
            }
            // A count of 0 would be a row left out and a count of 2 a row processed by two parts.
            // With no rows there is nothing to count and the check passes.
            ASSERT_TRUE(std::all_of(covered.begin(), covered.end(), [](int32_t n) { return n == 1; }))
                << rows << " rows in " << parts << " parts";
        }
    }
    // A part outside 0 to parts - 1, or a part count that is not positive, is refused. The stripe
    // is left empty, so a loop over its rows would do nothing.
    for (const auto& [part, parts] : {std::pair{-1, 3}, std::pair{3, 3}, std::pair{0, 0}, std::pair{0, -2}}) {
        EXPECT_FALSE(CMultiShot::SixShotStripe(1000, part, parts, first, end));
        EXPECT_EQ(first, end);
    }
}

TEST(ProcessingServers, SixShotJobsAndTheirLogLines)
{
    CInstalledDebugManager<> log;
    CTestProxy proxy;
    CServerFlow flow(&proxy);
    CMultiShot merge(1, false, false, 0, nullptr);
    sFinishes finishes;
    CTaskManagerMac manager;
    // The pointer is kept to ask the server for its log flag after the cases, while the manager
    // still exists.
    auto* server = new CKeptSixShot(&flow, 5, finishes);
    ASSERT_NE(manager.AddTask(server), 0);
    CTaskManagerMac noProxyManager;
    CServerFlow noProxy(nullptr);
    sFinishes noProxyFinishes;   // job ids count per manager
    ASSERT_NE(noProxyManager.AddTask(new CKeptSixShot(&noProxy, 2, noProxyFinishes)), 0);

    const struct {
        const char* fName;
        bool fMerge;
        CTaskManager* fManager;
        int32_t fPart, fParts, fPass, fLogFlag;
        int32_t fResult;
        const char* fLine;   // null: no line of the server
    } cases[] = {
        {"done, logged", true, &manager, 0, 2, 3, 1, 0, "CTaskServerProcessSixShot 5 FinishTask OK"},
        {"done, not logged", true, &manager, 1, 2, 3, 0, 0, nullptr},
        {"an interpolation over an empty merge", true, &manager, 0, 1, 1, 1, 0,
         "CTaskServerProcessSixShot 5 FinishTask OK"},
        {"no merge", false, &manager, 0, 1, 1, 0, kErrFailed, "CTaskServerProcessSixShot 5 FinishTask NOT OK"},
        {"no proxy", true, &noProxyManager, 0, 1, 2, 1, kErrFailed, "CTaskServerProcessSixShot 2 FinishTask NOT OK"},
        {"part past the count", true, &manager, 3, 3, 1, 1, kErrFailed, "part 3 of 3 is not processed"},
        {"negative part", true, &manager, -1, 3, 1, 1, kErrFailed, "part -1 of 3 is not processed"},
        {"no parts", true, &manager, 0, 0, 1, 1, kErrFailed, "part 0 of 0 is not processed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // The merge can be exchanged here because the previous case waited for its job, so no job
        // is using it.
        proxy.fMerge = c.fMerge ? &merge : nullptr;
        // Drops what earlier cases logged, so that the lines read after the job belong to this
        // case.
        TakeLogEntries();
        const int32_t id = c.fManager->AddJob(
            new CTaskContextProcessSixShot(0, nullptr, nullptr, c.fPart, c.fParts, c.fPass, c.fLogFlag), "", false);
        ASSERT_TRUE(WaitAll(*c.fManager, {id}));
        EXPECT_EQ(c.fManager->FindTask(id)->GetResult(), c.fResult);
        // Taking the entries also removes them, so they are kept in a variable for the several
        // checks below.
        const std::vector<std::string> lines = TakeLogEntries();
        if (c.fLine)
            EXPECT_TRUE(LogHas(lines, c.fLine));
        else
            EXPECT_FALSE(LogHas(lines, "CTaskServerProcessSixShot"));
        // A failure has to write its line even with a log flag of 0, as in the case without a
        // merge. The refused parts write this line in addition to the one that names the part.
        if (c.fResult != 0)
            EXPECT_TRUE(LogHas(lines, "FinishTask NOT OK"));
        EXPECT_EQ((c.fManager == &manager ? finishes : noProxyFinishes).fCalls[id], 1);
    }
    // The flag of the last job that passed the part check ("no merge").
    EXPECT_EQ(server->GetLogTimes(), 0);

    // A cancelled pending job always writes the line, whatever its log flag.
    CTaskManagerMac idle;
    sFinishes idleFinishes;
    ASSERT_NE(idle.AddTask(new CKeptSixShot(&flow, 9, idleFinishes)), 0);
    TakeLogEntries();
    // This manager is never polled, so the job is still pending when it is removed. Its log flag
    // is 0.
    const int32_t pending = idle.AddJob(new CTaskContextProcessSixShot(0, nullptr, nullptr, 0, 1, 1, 0), "", false);
    EXPECT_EQ(idle.RemoveJob(pending), 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskServerProcessSixShot 9 FinishTask NOT OK"));
    EXPECT_EQ(idleFinishes.fCalls[pending], 1);
}

TEST(ProcessingServers, RawCorrectionServerEndsItsJobs)
{
    CTaskManagerMac manager;
    // Only the address matters: it is handed to the server and compared with what GetOwner
    // returns.
    int owner = 0;
    auto* server = new CTaskServerRawCorrection(&owner);
    EXPECT_EQ(server->GetServerKind(), kServerKindRawCorrection);
    EXPECT_EQ(server->GetName(), "Raw Correction");
    EXPECT_EQ(server->GetOwner(), &owner);
    ASSERT_NE(manager.AddTask(server), 0);
    // The test creates neither file and still expects the job to end as done.
    const int32_t id =
        manager.AddJob(new CTaskContextRawCorrection(CFileSpec("/a.vxf"), CFileSpec("/b.vxf"), 4), "", false);
    ASSERT_TRUE(WaitAll(manager, {id}));
    EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskDone);
}

// ---- Many jobs ----

// Four processing sets take crop, gain-map and six-shot jobs while pending ones are withdrawn
// and finished ones removed at once: every job passes FinishTask exactly once, on the main
// thread, whatever its outcome.
TEST(ProcessingServers, FourSetsUnderCancelsAndRemovals)
{
    CInstalledDebugManager<> log;
    sCapture capture(64, 48);
    sPositionDriver driver;
    CTestProxy proxy;
    CMultiShot merge(1, false, false, 0, nullptr);
    proxy.fMerge = &merge;
    CServerFlow flow(&proxy);
    sFinishes finishes;
    CTaskManagerMac manager;
    // All twelve servers share one flow and one sFinishes, which works only because FinishTask
    // calls do not overlap.
    for (int32_t set = 0; set < 4; ++set) {
        ASSERT_NE(manager.AddTask(new CKeptCrop(&flow, finishes)), 0);
        ASSERT_NE(manager.AddTask(new CKeptBuffer(&flow, finishes)), 0);
        ASSERT_NE(manager.AddTask(new CKeptSixShot(&flow, set, finishes)), 0);
    }
    const CDustPoint point(0, 20, 20, 3, 1);
    const std::vector<uint16_t> region(size_t(point.GetGainMapRegionSize()) * point.GetGainMapRegionSize() * 3, 20000);
    // The number of draws in a round does not depend on timing, so the mix of jobs repeats from
    // run to run. Which job is picked for removal does vary, since it depends on what is still
    // open.
    std::mt19937 random(500);
    // An id starts in open and leaves it for exactly one of the other two sets. The last
    // expectation adds those two up to find jobs lost or counted twice.
    std::set<int32_t> open, withdrawn, removedDone;
    std::vector<int32_t> all;
    // Removes each job as soon as it is seen to have ended. A job the manager does not find stays
    // in open, so it would show up in the check after the loop.
    const auto drain = [&] {
        manager.Poll();
        for (auto id = open.begin(); id != open.end();) {
            CTask* job = manager.FindTask(*id);
            if (job && job->GetState() >= kTaskDone) {
                EXPECT_EQ(manager.RemoveJob(*id), 0);
                removedDone.insert(*id);
                // Erasing invalidates the iterator, so the loop goes on from the one that erase
                // returns.
                id = open.erase(id);
            } else {
                ++id;
            }
        }
    };
    for (int32_t i = 0; i < 500; ++i) {
        CTaskContext* context = nullptr;
        switch (random() % 3) {
        case 0: {
            sProcessParams params;
            // The largest right edge is 39 + 8 + 15 = 62 and the largest bottom edge 29 + 4 + 13 =
            // 46, so each request lies within the 64 x 48 image.
            const int32_t x = int32_t(random() % 40), y = int32_t(random() % 30);
            params.fRect = CXRect(x, y, x + 8 + int32_t(random() % 16), y + 4 + int32_t(random() % 14));
            params.fMicro.fFineRotation = random() % 2 ? 1.5 : 0;
            params.fMicro.fMirror = random() % 2;
            context = new CTaskContextProcessCrop(CFileSpec(capture.fPath.c_str()), params, nullptr);
            break;
        }
        case 1:
            context = new CTaskContextProcessBuffer(CFileSpec("/a/b.vxf"), region, point, i);
            break;
        default:
            // The part is 0 to 3 of 4, so none of these jobs is refused by the part check.
            context = new CTaskContextProcessSixShot(0, nullptr, nullptr, int32_t(random() % 4), 4,
                                                     1 + int32_t(random() % 3), int32_t(random() % 2));
            break;
        }
        const int32_t id = manager.AddJob(context, "job", false);
        ASSERT_NE(id, 0);
        all.push_back(id);
        open.insert(id);
        if (random() % 5 == 0) {
            auto pick = open.begin();
            // The set is not empty, since the new id has just been put in, so the remainder is
            // never taken by zero.
            std::advance(pick, random() % open.size());
            const int32_t victim = *pick;
            // A running job cannot be removed, so it is only asked to cancel and stays in open
            // until drain finds it ended. Any other answer is taken as removed, whether the job
            // was still pending or had finished since the last drain.
            if (manager.RemoveJob(victim) == kErrJobRunning) {
                EXPECT_EQ(manager.CancelTask(victim, false), 0);
            } else {
                withdrawn.insert(victim);
                open.erase(victim);
            }
        }
        // Polling in only about a third of the rounds lets jobs pile up, so that removals meet
        // pending, running and finished ones.
        if (random() % 3 == 0)
            drain();
    }
    // Waits at least 4 seconds in total before giving up, and stops as soon as the last job has
    // been removed.
    for (int round = 0; round < 40000 && !open.empty(); ++round) {
        drain();
        std::this_thread::sleep_for(100us);
    }
    EXPECT_TRUE(open.empty());
    EXPECT_FALSE(finishes.fOffThread);
    int32_t once = 0;
    for (const int32_t id : all) {
        // Used only to mark the message; a withdrawn job has to pass FinishTask once like the
        // others.
        const bool pendingWithdrawal = withdrawn.count(id) && finishes.fResults[id] == kErrNotNow;
        // A withdrawn job that had already finished passed FinishTask when it finished.
        EXPECT_EQ(finishes.fCalls[id], 1) << "job " << id << (pendingWithdrawal ? " withdrawn" : "");
        once += finishes.fCalls[id] == 1;
    }
    EXPECT_EQ(once, int32_t(all.size()));
    EXPECT_EQ(withdrawn.size() + removedDone.size(), all.size());
}
