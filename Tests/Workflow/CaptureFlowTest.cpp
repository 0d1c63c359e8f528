// The capture flow as the application starts it: its job servers and caches, the poll of jobs
// and of the camera, the camera's events, and the submission and cancelling of jobs.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCameraPixelCorrection.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlowMacNG.h"
#include "UCorrectChromaticAberration.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageSetting.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "UMutex.h"
#include "UPreferences.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServer.h"
#include "UTaskServerProcessCrop.h"
#include "UTaskServerProcessSixShot.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTokenNameHandler.h"
#include "UUserInterfaceHeadless.h"
#include "UXMLLut.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A task manager whose processor count the test chooses: the answers in turn, the last repeated.
class CCountedManager : public CTaskManagerMac {
public:
    // The list must hold at least one answer, because GetProcessorCount reads an element on every
    // call, up to index size() - 1.
    explicit CCountedManager(std::vector<int16_t> counts) : fCounts(std::move(counts)) {}
    int16_t GetProcessorCount() override
    {
        // The index stops at the last element: with {4, 1} the calls give 4, 1, 1 and so on. fNext
        // itself keeps counting up past the end.
        const int16_t count = fCounts[std::min(fNext, fCounts.size() - 1)];
        ++fNext;
        return count;
    }

private:
    std::vector<int16_t> fCounts;
    size_t fNext = 0;
};

// The application's flow over the test's task manager, with what the tests look at.
class CEngineFlow : public CCaptureFlowMacNG {
public:
    // The parameters stand in the order in which the tests need them, manager and proxy first; the
    // base takes the controller second and the proxy fourth.
    CEngineFlow(CTaskManager* manager, CCameraProxy* proxy = nullptr, CImageData* imageData = nullptr,
                CThumbnailHandler* browser = nullptr, CFlowFrontEnd* controller = nullptr)
        : CCaptureFlowMacNG(manager, controller, imageData, proxy, browser)
    {
    }
    void SetFiles(const CFileSpec& current, const CFileSpec& previewed)
    {
        fCurrentFileSpec = current;
        fPreviewFileSpec = previewed;
    }
};

// The names of this process's threads, counted.
std::map<std::string, int32_t> ThreadNames()
{
    std::map<std::string, int32_t> names;
    std::error_code error;
    // With the error code, a /proc/self/task that cannot be opened gives an empty loop and so an
    // empty map, not an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // A thread may end between the listing and the opening of its comm file. The read then
        // fails and the thread is left out instead of being counted under an empty name.
        if (std::getline(in, name))
            ++names[name];
    }
    return names;
}

class CCountingCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "1.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// A proxy that hands out the events a test scripts and records what the flow asks of it.
class CScriptedProxy : public CCameraProxyDirect {
public:
    CScriptedProxy() : CCameraProxyDirect(new CCountingCamera, nullptr, nullptr, 0) {}
    // Counts every poll, also one that finds no event, so fPolls shows how often the flow asked.
    // The oldest scripted event is removed and returned: {18, 3} gives 18, then 3, then 0 from
    // there on.
    int32_t PollEvent() override
    {
        ++fPolls;
        if (fEvents.empty())
            return 0;
        const int32_t event = fEvents.front();
        fEvents.erase(fEvents.begin());
        return event;
    }
    void ApplyCaptureSettings(CPreferences* preferences) override
    {
        // Recorded before the base does its work, so whatever the base calls on the overrides
        // below is listed after "apply". The other recording overrides do not forward to the base.
        fCalls.push_back("apply");
        CCameraProxyDirect::ApplyCaptureSettings(preferences);
    }
    void SetCameraBodyType(int32_t type) override { fCalls.push_back("body " + std::to_string(type)); }
    // The gains go into the text as the stream formats them. CameraTicksAndEvents compares just
    // the start of the text, so it does not depend on their digits.
    void SetColorBalance(double red, double green, double blue) override
    {
        std::ostringstream text;
        text << "balance " << red << " " << green << " " << blue;
        fCalls.push_back(text.str());
    }
    void InvalidatePreview(int32_t reason) override { fCalls.push_back("invalidate " + std::to_string(reason)); }
    // The callback and its data are dropped, so no preview is ever delivered through this proxy.
    // The text holds the reduction and the mode, as in "target 4 1".
    int32_t SetPreviewTarget(tPreviewTargetProc, void*, int32_t reduction, int32_t mode) override
    {
        fCalls.push_back("target " + std::to_string(reduction) + " " + std::to_string(mode));
        return 0;
    }
    void GetPreviewSize(int32_t& width, int32_t& height) override
    {
        width = fPreviewWidth;
        height = fPreviewHeight;
    }
    std::vector<int32_t> fEvents;
    std::vector<std::string> fCalls;
    int32_t fPolls = 0;
    // With the long side of 3000 and size index 0 the flow arrives at reduction 4, the value the
    // event test expects in "target 4 1".
    int32_t fPreviewWidth = 3000, fPreviewHeight = 2000;
};

// A browser model that counts what the flow asks of it and finds the documents a test gives.
class CCountingBrowser : public CThumbnailHandlerMacNG {
public:
    // Keeps the tick, not a mere count, so a test sees at which poll the refresh came. The test
    // must set fTick before each poll.
    int32_t UpdateFolderInfo() override
    {
        fFolderRefreshes.push_back(fTick);
        return 0;
    }
    // Records the count and then does the real read-ahead. The length of fReadAheads tells how
    // many polls got as far as reading ahead.
    int32_t ReadNextThumbnails(int32_t count) override
    {
        fReadAheads.push_back(count);
        return CThumbnailHandler::ReadNextThumbnails(count);
    }
    std::vector<int32_t> fFolderRefreshes;
    std::vector<int32_t> fReadAheads;
    int32_t fTick = 0;
};

// A flow over the test's task manager that counts what it would tell the front end.
class CCountingFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    // Counts the call and sends nothing on, so the number of times Poll reports a change can be
    // compared exactly.
    void JobsFinished() override { ++fJobsFinished; }
    // A call that hides the progress leaves the count as it is.
    void ShowJobProgress(bool show) override { fShown += show ? 1 : 0; }
    void SetFiles(const CFileSpec& current, const CFileSpec& previewed)
    {
        fCurrentFileSpec = current;
        fPreviewFileSpec = previewed;
    }
    int32_t fJobsFinished = 0;
    int32_t fShown = 0;
};

// A job server whose jobs end at once, or, with a notice time, notice their cancel only after
// it (or end without one when it has passed).
class CTestServer : public CTaskServer {
public:
    explicit CTestServer(int32_t kind, std::chrono::milliseconds notice = 0ms)
        : CTaskServer(kind, "Test server"), fNotice(notice)
    {
    }
    // The thread must be stopped here, while fNotice, fStarted and this class's RunTask still
    // exist. Left to the base destructor, a running job could use members that are already
    // destroyed.
    ~CTestServer() override { StopThread(); }
    void RunTask() override
    {
        // Set before the sleep, so a test that waits for it knows that the server thread is inside
        // the job and that the whole notice time still lies ahead.
        fStarted.store(true);
        if (fNotice.count() > 0) {
            // The sleep is not cut short by a cancel. A caller that waits for the job to end is
            // therefore late by about the notice time, which the tests measure.
            std::this_thread::sleep_for(fNotice);
            // The cancel is looked up once, after the sleep: the job ends with kErrNotNow if one
            // came in the meantime, otherwise with 0.
            FinishJob(TakeStaleCancel() ? kErrNotNow : 0);
            return;
        }
        FinishJob(0);
    }
    std::chrono::milliseconds fNotice;
    // Atomic because the server's thread writes it while the test's thread polls it.
    std::atomic<bool> fStarted{false};
};

// A job's parameters of a server kind, nothing more.
class CKindContext : public CTaskContext {
public:
    // Lets a test submit a job of any kind, also of one for which no server is registered.
    explicit CKindContext(int32_t kind) : CTaskContext(kind) {}
};

// The global preferences of a test, and the ones before them again afterwards.
class CScopedPreferences {
public:
    // The old pointer is saved in the initializer list, before the body replaces it. Declare the
    // object ahead of the flow that uses the preferences, so that they outlive the flow.
    CScopedPreferences() : fSaved(gPreferences) { gPreferences = &fPreferences; }
    ~CScopedPreferences() { gPreferences = fSaved; }
    CPreferences fPreferences;

private:
    CPreferences* fSaved;
};

// A file reference whose alias does not resolve.
class CLostFileSpec : public CFileSpec {
public:
    using CFileSpec::CFileSpec;
    // The path stays readable and just Resolve fails, so code that lists the file without
    // resolving it would still show its path and fail the test.
    int16_t Resolve() override { return -43; }
};

}   // namespace

// fSets is the expected number of groups of crop, buffer and six-shot servers. The list {4, 1}
// gives 2, which fits a count asked for again after each group: 1 is below 4 and goes on, 2 is not
// below 1 and stops. An answer of 0 still gives one group.
TEST(CaptureFlowStart, ServersInTheirOrderWithTheirThreads)
{
    const struct {
        std::vector<int16_t> fCounts;
        int32_t fSets;
    } cases[] = {{{1}, 1}, {{2}, 2}, {{4}, 4}, {{4, 1}, 2}, {{0}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fCounts.front() << " processors, " << c.fCounts.size() << " answers");
        // The threads of an earlier flow may take a moment to go after it has stopped them.
        const std::set<std::string> serverNames = {"Save from kv se", "ImageFile Reade", "Process Crop",
                                                   "Process Buffer", "Process SixShot", "Import server"};
        // The baseline is taken when none of the server names is left, or after 200 tries of 5 ms.
        // Threads that linger longer stay in the baseline and are subtracted below.
        std::map<std::string, int32_t> before;
        for (int attempt = 0; attempt < 200; ++attempt) {
            before = ThreadNames();
            if (std::none_of(serverNames.begin(), serverNames.end(), [&](const std::string& n) { return before.count(n); }))
                break;
            std::this_thread::sleep_for(5ms);
        }
        // This test does not delete the manager it gives to a CEngineFlow. The tests of
        // CCountingFlow, in contrast, keep theirs on the stack or delete it themselves.
        auto* manager = new CCountedManager(c.fCounts);
        // Built inside the loop, so each case's flow is gone before the next case takes its
        // baseline.
        CEngineFlow flow(manager);
        ASSERT_EQ(flow.GetTaskManager(), manager);
        std::vector<int32_t> kinds, sixShotIndexes;
        // The list is walked in its own order, because both the order of the kinds and that of the
        // six-shot indexes are checked.
        for (int32_t i = 0; i < manager->CountEntries(false); ++i) {
            CTask* entry = manager->GetEntryAt(i, false);
            kinds.push_back(entry->GetServerKind());
            if (auto* sixShot = dynamic_cast<CTaskServerProcessSixShot*>(entry))
                sixShotIndexes.push_back(sixShot->GetIndex());
            if (auto* crop = dynamic_cast<CTaskServerProcessCrop*>(entry)) {
                // No job has been submitted yet, so a crop server must not hold a work buffer at
                // this point.
                EXPECT_EQ(crop->GetWorkBuffer(), nullptr);
                EXPECT_EQ(crop->GetCaptureFlow(), &flow);
            }
        }
        // For two groups the list is 4, 5, 8, 11, 12, 8, 11, 12, 10: the single servers enclose
        // the groups, and kind 10 comes last. The comparison is by position, so a server added at
        // another place fails it.
        std::vector<int32_t> expected = {4, 5};
        std::vector<int32_t> indexes;
        for (int32_t i = 0; i < c.fSets; ++i) {
            expected.insert(expected.end(), {8, 11, 12});
            indexes.push_back(i);
        }
        expected.push_back(10);
        EXPECT_EQ(kinds, expected);
        EXPECT_EQ(sixShotIndexes, indexes);

        // The threads carry the servers' names, cut to 15 bytes.
        const std::map<std::string, int32_t> wanted = {{"Save from kv se", 1}, {"ImageFile Reade", 1},
                                                       {"Process Crop", c.fSets}, {"Process Buffer", c.fSets},
                                                       {"Process SixShot", c.fSets}, {"Import server", 1}};
        std::map<std::string, int32_t> added;
        // A new thread may not carry its name yet when the flow's constructor returns, so the
        // snapshot is repeated for up to about a second until it matches.
        for (int attempt = 0; attempt < 200; ++attempt) {
            // Cleared for each try, so the result comes from a single snapshot and not from a
            // mixture of several.
            added.clear();
            for (const auto& [name, count] : ThreadNames()) {
                const auto old = before.find(name);
                // Just the growth over the baseline counts: 1 lingering thread before and 3 now
                // make 2 new ones.
                const int32_t more = count - (old == before.end() ? 0 : old->second);
                // Names that are not wanted, such as that of the test's own thread, are left out
                // here, since the maps are compared as a whole.
                if (more > 0 && wanted.count(name))
                    added[name] = more;
            }
            if (added == wanted)
                break;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(added, wanted);
    }
}

TEST(CaptureFlowStart, CachesAndTheLocksOfSharedCaches)
{
    // The lens caches keep a lock they hold; the colour tables get a new one from every flow.
    CXMutex* colourLocks[2] = {};
    // Both arrays stand outside the loop because the addresses of the first flow are compared with
    // those of the second, when both flows are gone.
    CXMutex* lensLocks[2] = {};
    for (int32_t i = 0; i < 2; ++i) {
        CEngineFlow flow(new CCountedManager({1}));
        colourLocks[i] = CRawColorParams::Instance()->GetMutex();
        lensLocks[i] = GetLensMapCacheMutex();
        // The capacities are 240, 20 and 500 times 1048576 bytes for the raw, preview and spare
        // cache. The raw cache has one channel by default, the other two have three.
        const struct {
            CImageCacheTemplate<unsigned short>* fCache;
            uint32_t fCapacity;
            int16_t fChannels;
        } caches[] = {{flow.GetRawCache(), 251658240, 1},
                      {flow.GetPreviewCache(), 20971520, 3},
                      {flow.GetSpareCache(), 524288000, 3}};
        // A set drops duplicates, so a size of 3 proves that no two caches share a lock and that
        // work in one does not block another.
        std::set<CXMutex*> locks;
        for (const auto& c : caches) {
            ASSERT_NE(c.fCache, nullptr);
            EXPECT_EQ(c.fCache->GetCapacity(), c.fCapacity);
            EXPECT_EQ(c.fCache->GetDefaultChannels(), c.fChannels);
            EXPECT_EQ(c.fCache->GetItemCount(), 0u);
            EXPECT_EQ(c.fCache->GetBytesInUse(), 0u);
            ASSERT_NE(c.fCache->GetMutex(), nullptr);
            locks.insert(c.fCache->GetMutex());
        }
        EXPECT_EQ(locks.size(), 3u);
        EXPECT_NE(flow.GetTileController(), nullptr);
        // Every one of the lens and illumination caches holds a lock now.
        for (bool (*install)(CXMutex*) : {&SetLensMapCacheMutexRGB, &SetLensMapCacheMutex, &SetIllumCacheMutex}) {
            CXMutex* mutex = NewMutex();
            // A refused lock stays with the caller, and that alone makes the delete below right. A
            // cache that had accepted it would be left with a pointer to freed memory.
            EXPECT_FALSE(install(mutex));
            delete mutex;
        }
    }
    EXPECT_NE(colourLocks[0], nullptr);
    EXPECT_NE(colourLocks[0], colourLocks[1]);
    EXPECT_NE(lensLocks[0], nullptr);
    EXPECT_EQ(lensLocks[0], lensLocks[1]);
}

namespace {

// A front end that records the flow's messages, one text each.
class CRecordingFrontEnd : public CFlowFrontEnd {
public:
    void Refresh(bool jobsAdded) override { fSent.push_back(jobsAdded ? "refresh YES" : "refresh NO"); }
    void Show(bool show) override { fSent.push_back(show ? "show YES" : "show NO"); }
    void RawFileWritten(const CFileSpec& file) override { fSent.push_back("rawFileWritten " + file.GetPath()); }
    void PreviewRawAvailable(const CFileSpec& file) override { fSent.push_back("raw " + file.GetPath()); }
    // Of the crop just the width goes into the text, so CXRect(0, 0, 10, 20) is recorded as 10.
    void PreviewTileAvailable(const CFileSpec& file, const CXRect& crop) override
    {
        fSent.push_back("tile " + file.GetPath() + " " + std::to_string(crop.GetWidth()));
    }
    // One list for all kinds of message, so their order relative to each other is checked too.
    std::vector<std::string> fSent;
};

class CFrontEndFlow : public CCaptureFlowMacNG {
public:
    // The controller and the preview delegate are passed separately, so a message sent to the
    // wrong one of them shows up in the wrong list.
    CFrontEndFlow(CFlowFrontEnd* controller, CFlowFrontEnd* previewDelegate)
        : CCaptureFlowMacNG(new CCountedManager({1}), controller, nullptr, nullptr, nullptr, previewDelegate)
    {
    }
};

}   // namespace

// The controller hears of finished jobs with the job-added flag, taken once, and of the job
// progress shown; the preview delegate of each written file, in order.
TEST(CaptureFlowStart, FrontEndMessages)
{
    // Declared before the flow, which is handed their addresses, so that they are destroyed after
    // it.
    CRecordingFrontEnd controller, preview;
    CFrontEndFlow flow(&controller, &preview);
    flow.JobsFinished();   // the servers were added
    flow.JobsFinished();
    flow.ShowJobProgress(true);
    flow.ShowJobProgress(false);
    EXPECT_EQ(controller.fSent, (std::vector<std::string>{"refresh YES", "refresh NO", "show YES", "show NO"}));
    flow.RawFilesWritten({CFileSpec("/pictures/a.vxf"), CFileSpec("/pictures/b.vxf")});
    EXPECT_EQ(preview.fSent, (std::vector<std::string>{"rawFileWritten /pictures/a.vxf", "rawFileWritten /pictures/b.vxf"}));
    // Raw data and tiles of a failed read (a negative value) are not announced.
    preview.fSent.clear();
    const CFileSpec file("/pictures/a.vxf");
    // Of these four calls two are announced: 0 and 2 pass, -4 and -1 do not, which puts the border
    // just below zero.
    flow.PreviewRawAvailable(file, -4);
    flow.PreviewRawAvailable(file, 0);
    flow.PreviewTileAvailable(file, CXRect(0, 0, 10, 20), -1);
    flow.PreviewTileAvailable(file, CXRect(0, 0, 10, 20), 2);
    EXPECT_EQ(preview.fSent, (std::vector<std::string>{"raw /pictures/a.vxf", "tile /pictures/a.vxf 10"}));
    CFrontEndFlow alone(nullptr, nullptr);   // no front end: nothing to send, nothing fails
    alone.JobsFinished();
    alone.ShowJobProgress(true);
    alone.RawFilesWritten({CFileSpec("/pictures/a.vxf")});
}

// Checks the values and links a flow has right after construction, first with a proxy and image
// data and then without a proxy.
TEST(CaptureFlowStart, MembersOfAFreshFlow)
{
    CScriptedProxy proxy;
    CImageDataMacNG imageData;
    CEngineFlow flow(new CCountedManager({1}), &proxy, &imageData);
    ASSERT_NE(flow.GetDummySetting(), nullptr);
    ASSERT_NE(flow.GetPreviewSetting(), nullptr);
    // Two separate objects that carry the same name, so a change to the preview setting does not
    // reach the dummy one.
    EXPECT_NE(flow.GetPreviewSetting(), flow.GetDummySetting());
    EXPECT_EQ(flow.GetDummySetting()->GetUserName(), "Dummy setting!");
    EXPECT_EQ(flow.GetPreviewSetting()->GetUserName(), "Dummy setting!");
    EXPECT_EQ(flow.GetCameraHorizon(), 360.0);
    EXPECT_FALSE(flow.GetCaptureGPS().fValid);
    // Until a position is valid, both references hold a blank.
    EXPECT_EQ(flow.GetCaptureGPS().fLatitude.fReference, ' ');
    EXPECT_EQ(flow.GetCaptureGPS().fLongitude.fReference, ' ');
    EXPECT_EQ(flow.GetCameraImage(), proxy.GetCameraImage());
    // The pixel correction of camera previews: off, and the image data's.
    ASSERT_NE(flow.GetPixelCorrection(), nullptr);
    EXPECT_FALSE(flow.GetPixelCorrection()->IsEnabled());
    EXPECT_EQ(flow.GetPixelCorrection()->fCCDType, 4);
    // The flow and the image data share one correction object, and the image data also points back
    // to the flow. Code that replaces either must keep both links in step.
    EXPECT_EQ(imageData.GetCameraPixelCorrection(), flow.GetPixelCorrection());
    EXPECT_EQ(imageData.fCaptureFlow, &flow);
    EXPECT_FALSE(flow.IsRawFileCurrent());
    EXPECT_NE(flow.GetCaptureNameHandler(), nullptr);
    EXPECT_NE(flow.GetProgress(), nullptr);
    // The capture source record: none without a capture record, else a camera capture's.
    flow.SetCaptureSourceInfo(nullptr);
    EXPECT_EQ(flow.GetCaptureSource(), nullptr);
    CRawCaptureInfo record;
    // A default record is enough: the source then gets type 1, the flow's version text and a
    // sensitivity gain of 1.
    flow.SetCaptureSourceInfo(&record);
    ASSERT_NE(flow.GetCaptureSource(), nullptr);
    EXPECT_EQ(flow.GetCaptureSource()->GetSourceType(), 1);
    EXPECT_EQ(flow.GetCaptureSource()->fHostVersion, flow.GetVersionString());
    ASSERT_NE(flow.GetCaptureSource()->GetCaptureInfo(), nullptr);
    EXPECT_EQ(flow.GetCaptureSource()->GetCaptureInfo()->GetSensitivityGain(), 1.0f);

    // A flow without a proxy has no camera image and no pixel correction.
    CImageDataMacNG other;
    CEngineFlow bare(new CCountedManager({1}), nullptr, &other);
    EXPECT_EQ(bare.GetCameraImage(), nullptr);
    EXPECT_EQ(bare.GetPixelCorrection(), nullptr);
    EXPECT_EQ(other.GetCameraPixelCorrection(), nullptr);
}

// The target side is 750 + 250 * index. For 3000 and index 0 that is 750, and 3000 / 4 meets it
// exactly, so the factor is 4; index 1 has the target 1000 and gives 3. For 900 the unreduced side
// is 150 too long and the halved one 300 too short, so 1 is nearer. The longer side decides, so
// 2000 x 3000 gives the same as 3000 x 2000.
TEST(CaptureFlowPreview, FactorOfThePreviewSize)
{
    CScopedPreferences preferences;
    const struct {
        int32_t fWidth, fHeight, fSizeIndex, fFactor;
    } cases[] = {
        {3000, 2000, 0, 4}, {3000, 2000, 1, 3}, {900, 900, 0, 1}, {2000, 3000, 0, 4},
        {1000, 800, 0, 2},      // 1000 / 1 - 750 = 250 = 750 - 1000 / 2: a tie takes the larger reduction
        {0, 0, 0, 1},
        {3000, 2000, -3, 1},    // a damaged preference: no target size, no division by zero
        {3000, 2000, 100000000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fWidth << " x " << c.fHeight << ", size " << c.fSizeIndex);
        // Index -3 makes the target 750 - 750 = 0, and index 100000000 would make it over
        // 25,000,000,000, more than 32 bits hold. Both must fall back to factor 1.
        preferences.fPreferences.SetNewPreviewSize25(c.fSizeIndex);
        CScriptedProxy proxy;
        proxy.fPreviewWidth = c.fWidth;
        proxy.fPreviewHeight = c.fHeight;
        CCaptureFlow flow(nullptr, nullptr, &proxy, nullptr);
        EXPECT_EQ(flow.GetPreviewFactor(), c.fFactor);
        // The factor must also reach the proxy. The last call it recorded carries the same number
        // as the flow's answer.
        EXPECT_EQ(proxy.fCalls.back(), "target " + std::to_string(c.fFactor) + " 1");
    }
    // A proxy without a device reports no preview size: reduction 1.
    CCameraProxyDirect none(new CCountingCamera, nullptr, nullptr, 0);
    CCaptureFlow flow(nullptr, nullptr, &none, nullptr);
    // Started at -1, so the zeros expected below must have been written by GetPreviewSize and
    // cannot be left over.
    int32_t width = -1, height = -1;
    flow.GetPreviewSize(width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
    EXPECT_EQ(flow.GetPreviewFactor(), 1);
    // Without a proxy: 4, and 900 by 900.
    CCaptureFlow bare;
    // Both variables still hold 0 from the call before, so the 900 must come from this one.
    bare.GetPreviewSize(width, height);
    EXPECT_EQ(bare.GetPreviewFactor(), 4);
    EXPECT_EQ(width, 900);
}

// An independent model of the rule, written from its description, over every long side up to
// 20,000 and the four preference values.
TEST(CaptureFlowPreview, FactorAgreesWithAModelEverywhere)
{
    // The factors go to the script through a file of 80,000 lines, each with the side, the index
    // and the flow's answer.
    const std::string path = (std::filesystem::temp_directory_path() / "zr-preview-factors.txt").string();
    {
        // The inner block closes the stream, so all lines are written out before the script opens
        // the file.
        std::ofstream out(path);
        for (int32_t index = 0; index < 4; ++index)
            for (int32_t side = 1; side <= 20000; ++side)
                out << side << ' ' << index << ' ' << CCaptureFlow::PreviewFactorFor(side, index) << '\n';
    }
    // The script computes both neighbours f and f + 1 and takes f just when it is strictly nearer.
    // For a side of 1800 and target 750, f is 2: 900 is 150 too long and 600 is 150 too short, so
    // the tie goes to 3.
    const sCommandResult result = RunPythonScript(R"(
import sys
wrong = 0
for line in open(sys.argv[1]):
    m, index, got = map(int, line.split())
    t = 750 + 250 * index
    f = max(m // t, 1)
    # the quotients are whole numbers, as the rule divides
    want = f if m // f - t < t - m // (f + 1) else f + 1
    if got != want:
        wrong += 1
        if wrong < 5:
            print("differs", m, index, got, want)
print("wrong", wrong)
)",
                                                  "'" + path + "'");
    // The script has finished and its output is in the result, so the file can go before the
    // checks.
    std::filesystem::remove(path);
    // The status alone is not enough. The script also ends normally when it finds differences, so
    // the count it prints is checked as well; the first four differences are in the output.
    EXPECT_EQ(result.fStatus, 0) << result.fOutput;
    EXPECT_NE(result.fOutput.find("wrong 0"), std::string::npos) << result.fOutput;
}

TEST(CaptureFlowPoll, TellsTheFrontEndWhenJobsChange)
{
    CTaskManagerMac manager;
    // The job lasts 150 ms, long enough for the two polls below to find it still running.
    auto* server = new CTestServer(kServerKindSaveFromKv, 150ms);
    ASSERT_NE(manager.AddTask(server), 0);
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    // The callback is a plain function with a data pointer and cannot capture, so the addresses of
    // the test's variables travel in this struct.
    struct sWake {
        std::mutex* fLock;
        std::condition_variable* fEnded;
        bool* fFinished;
    } wake{&lock, &ended, &finished};
    manager.SetFinishedCallback(
        [](void* data) {
            auto* w = static_cast<sWake*>(data);
            // The flag is written under the same lock the waiting test holds while it reads it, so
            // the end of the job cannot slip in between its check and its sleep.
            std::lock_guard<std::mutex> guard(*w->fLock);
            *w->fFinished = true;
            w->fEnded->notify_all();
        },
        &wake);
    CCountingBrowser browser;
    CCountingFlow flow(&manager, nullptr, &browser);

    flow.Poll();                                    // the server's registration changed the list
    EXPECT_EQ(flow.fJobsFinished, 1);
    flow.Poll();                                    // nothing happened
    EXPECT_EQ(flow.fJobsFinished, 1);
    // Both polls read ahead by 4, also the one in which no job had changed: the read-ahead depends
    // on no job running, not on news.
    EXPECT_EQ(browser.fReadAheads, (std::vector<int32_t>{4, 4}));

    // The paths need not exist, since the test server never looks at the job's parameters.
    const int32_t id = flow.SubmitJob(new CTaskContextSaveFromKv(CFileSpec("/a"), CFileSpec("/b.tif"), nullptr,
                                                                 nullptr, false, false, false, nullptr, 0, 0),
                                      "Export", 0, false);
    ASSERT_NE(id, 0);
    flow.Poll();                                    // added and started: no read-ahead while it runs
    EXPECT_EQ(flow.fJobsFinished, 2);
    EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskRunning);
    flow.Poll();
    EXPECT_EQ(flow.fJobsFinished, 2);
    EXPECT_EQ(browser.fReadAheads.size(), 2u);
    {
        std::unique_lock<std::mutex> guard(lock);
        // The condition is checked before sleeping, so a job that has already ended is not missed.
        // The limit of 10 s turns a hang into a failure.
        ASSERT_TRUE(ended.wait_for(guard, 10s, [&] { return finished; }));
    }
    flow.Poll();                                    // its result consumed
    EXPECT_EQ(flow.fJobsFinished, 3);
    EXPECT_EQ(manager.FindTask(id)->GetState(), kTaskDone);
    EXPECT_EQ(browser.fReadAheads.size(), 3u);

    // While polling is off nothing at all happens.
    manager.CancelAll(false);
    // CancelAll has switched polling off, and the test relies on that: the job added next must
    // neither be reported nor lead to a read-ahead.
    ASSERT_FALSE(manager.IsPollingEnabled());
    manager.AddJob(new CTaskContextSaveFromKv(CFileSpec("/a"), CFileSpec("/c.tif"), nullptr, nullptr, false, false,
                                              false, nullptr, 0, 0),
                   "Export", false);
    flow.Poll();
    EXPECT_EQ(flow.fJobsFinished, 3);
    EXPECT_EQ(browser.fReadAheads.size(), 3u);
    // The callback's data, lock and condition variable are declared after the manager and are
    // destroyed before it. Without this line the manager could still call into them during its own
    // destruction.
    manager.SetFinishedCallback(nullptr, nullptr);
}

TEST(CaptureFlowPoll, CameraTicksAndEvents)
{
    CScopedPreferences preferences;
    // The type comes back as "body 105" in the calls that events 2 and 7 cause.
    preferences.fPreferences.SetCameraType(105);
    preferences.fPreferences.SetNewPreviewSize25(0);
    CScriptedProxy proxy;
    CCountingBrowser browser;
    CImageDataMacNG imageData;
    CImageCorrection correction;
    // A colour temperature is set so that the white balance of event 16 yields gains other than 1,
    // which is checked after the table.
    correction.SetColorTemperature(5000);
    imageData.SetImageCorrection(&correction);
    CCaptureFlow flow(&imageData, nullptr, &proxy, &browser);

    // The folder information every 51st tick; one camera event per tick.
    for (browser.fTick = 1; browser.fTick <= 160; ++browser.fTick)
        EXPECT_EQ(flow.PollCamera(), 0);
    // The count starts again after each refresh: 160 ticks give refreshes at 51, 102 and 153, and
    // the last 7 ticks give none.
    EXPECT_EQ(browser.fFolderRefreshes, (std::vector<int32_t>{51, 102, 153}));
    EXPECT_EQ(proxy.fPolls, 160);
    // Two events wait, but each PollCamera takes just one. Event 18 makes the camera busy and
    // event 3 ends that.
    proxy.fEvents = {18, 3};
    EXPECT_EQ(flow.PollCamera(), 18);
    EXPECT_TRUE(flow.IsCameraBusy());
    EXPECT_EQ(flow.PollCamera(), 3);
    EXPECT_FALSE(flow.IsCameraBusy());

    // Each row starts from a busy camera, so a false in the last column means that this event
    // ended the busy state. The calls are the starts of the texts the proxy records.
    const struct {
        int32_t fEvent;
        std::vector<std::string> fCalls;
        bool fBusy;                                 // afterwards, having been busy before
    } cases[] = {
        {2, {"apply", "body 105", "target 4 1"}, true},
        {3, {}, false},
        {6, {}, false},
        {7, {"body 105"}, true},
        {12, {}, true},                             // no camera-storage browser model is set
        {13, {}, true},
        {15, {}, false},
        {16, {"balance"}, true},
        {18, {}, true},
        {20, {"invalidate 20"}, true},
        {22, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fEvent);
        // Event 18 makes the flow busy before every row. The recorded calls are cleared after it,
        // so that just those of the tested event remain.
        flow.HandleCameraEvent(18);
        proxy.fCalls.clear();
        EXPECT_EQ(flow.HandleCameraEvent(c.fEvent), c.fEvent);
        EXPECT_EQ(flow.IsCameraBusy(), c.fBusy);
        // An ASSERT, because the loop below indexes both lists by the length of the expected one.
        ASSERT_EQ(proxy.fCalls.size(), c.fCalls.size());
        for (size_t i = 0; i < c.fCalls.size(); ++i)
            EXPECT_EQ(proxy.fCalls[i].substr(0, c.fCalls[i].size()), c.fCalls[i]);
    }
    // Event 16 sets the preview correction from the image's white balance first.
    EXPECT_NE(flow.GetPixelCorrection()->GetGains()[0], 1.0);
    // The numbers from 0 to 23 that the table above leaves out, and a negative one. They must be
    // handed back, call nothing on the proxy and leave the busy state as it was, whether set or
    // clear.
    for (const int32_t event : {0, 1, 4, 5, 8, 9, 10, 11, 14, 17, 19, 21, 23, -7}) {
        SCOPED_TRACE(event);
        for (const bool busy : {false, true}) {
            flow.HandleCameraEvent(busy ? 18 : 3);
            proxy.fCalls.clear();
            EXPECT_EQ(flow.HandleCameraEvent(event), event);
            EXPECT_EQ(flow.IsCameraBusy(), busy);
            EXPECT_TRUE(proxy.fCalls.empty());
        }
    }
    // The correction is declared after the image data and is destroyed first, so it is taken out
    // here to leave no pointer to a dead object.
    imageData.SetImageCorrection(nullptr);
}

TEST(CaptureFlowJobs, SubmissionNamesShowsAndRefuses)
{
    CTaskManagerMac manager;
    // Raw correction and crop get no server here, so jobs of these two kinds are refused.
    for (const int32_t kind : {kServerKindSaveFromKv, kServerKindImageFileReader, kServerKindImport})
        ASSERT_NE(manager.AddTask(new CTestServer(kind)), 0);
    CCountingFlow flow(&manager);
    // One leading colon is taken off the name and no more: ":a" becomes "a" and "::a" becomes
    // ":a". The progress is separate from the outcome, as the crop row shows it although its job
    // is refused.
    const struct {
        const char* fText;
        int32_t fKind;
        const char* fName;                          // null: no job
        int32_t fShown;
    } cases[] = {
        {":a", kServerKindSaveFromKv, "a", 1},
        {"::a", kServerKindImport, ":a", 1},
        {"b", kServerKindImageFileReader, "b", 0},
        {"c", kServerKindRawCorrection, nullptr, 0},
        {"d", kServerKindProcessCrop, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        flow.fShown = 0;
        // A context without a server is deleted by the manager (the sanitizer sees a leak otherwise).
        auto* context = new CKindContext(c.fKind);
        // An id of 0 means that no job was made. Ownership of the context passes on in either
        // case, so the test must not touch it afterwards.
        const int32_t id = flow.SubmitJob(context, c.fText, 7, false);
        if (c.fName) {
            ASSERT_NE(id, 0);
            EXPECT_EQ(manager.FindTask(id)->GetName(), c.fName);
        } else {
            EXPECT_EQ(id, 0);
        }
        EXPECT_EQ(flow.fShown, c.fShown);
    }
}

TEST(CaptureFlowJobs, ImportTextAndWeight)
{
    CTestMessageFactory catalogue;
    // For a single file the placeholder takes the file's name without its folder, for several it
    // takes their number: 12 files give "Import of 12 files".
    catalogue.AddText("Script#15", "Import #1@");
    catalogue.AddText("Script#16", "Import of #1@ files");
    CTaskManagerMac manager;
    ASSERT_NE(manager.AddTask(new CTestServer(kServerKindImport)), 0);
    CCountingFlow flow(&manager);
    const struct {
        int32_t fFiles;
        const char* fText;
    } cases[] = {{1, "Import CF000001.KVW"}, {12, "Import of 12 files"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFiles);
        std::vector<CFileSpec> files;
        for (int32_t i = 1; i <= c.fFiles; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "/card/DCIM/CF%06d.KVW", i);
            files.emplace_back(name);
        }
        EXPECT_EQ(flow.Import(files, CFileSpec("/captures"), nullptr, nullptr, nullptr, -1), 0);
        // The manager is never polled here, so the job of the first case is still in the list
        // during the second. The newest one is at the back.
        const std::vector<CTask*> jobs = manager.GetJobsOfKind(kServerKindImport, false);
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.back()->GetName(), c.fText);
        // The weight of an import is its number of files, 1 and 12 here.
        EXPECT_EQ(jobs.back()->GetWeight(), c.fFiles);
        auto* context = dynamic_cast<CTaskContextImport*>(jobs.back()->GetContext());
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->fSources.size(), size_t(c.fFiles));
        EXPECT_EQ(context->fReportKey, -1);
    }
    // Without an import server no job exists and nothing is weighed.
    CTaskManagerMac empty;
    CCountingFlow bare(&empty);
    // Import returns 0 here as well, so its result does not tell whether a job was queued. The
    // empty list does.
    EXPECT_EQ(bare.Import({CFileSpec("/a.KVW")}, CFileSpec("/captures"), nullptr, nullptr, nullptr, -1), 0);
    EXPECT_EQ(empty.CountEntries(false), 0);
}

TEST(CaptureFlowJobs, ReadsOfThumbnailsAndFolders)
{
    CScopedPreferences preferences;
    CTaskManagerMac manager;
    ASSERT_NE(manager.AddTask(new CTestServer(kServerKindImageFileReader)), 0);
    CCountingBrowser browser;
    CCountingFlow flow(&manager, nullptr, &browser);
    browser.SetCaptureFlow(&flow);

    // A thumbnail read is queued once per document; a file without one is not read.
    browser.AddFile(new CRawImageFile(CFileSpec("/f/a.vxf"), false, 0));
    // Three requests leave one job: the second finds the read already queued, and the browser has
    // no document for the third. Nothing is polled, so the job stays pending.
    flow.ReadThumbnail(CFileSpec("/f/a.vxf"), &browser);
    flow.ReadThumbnail(CFileSpec("/f/a.vxf"), &browser);
    flow.ReadThumbnail(CFileSpec("/f/none.vxf"), &browser);
    std::vector<CTask*> jobs = manager.GetJobsOfKind(kServerKindImageFileReader, false);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->GetName(), "Read thumbnail");
    const auto* thumbnail = dynamic_cast<CTaskContextImageFileReader*>(jobs[0]->GetContext());
    ASSERT_NE(thumbnail, nullptr);
    // Operation 1 is the thumbnail read and 0 the folder read further down.
    EXPECT_EQ(thumbnail->fOperation, 1);
    EXPECT_EQ(thumbnail->fFile.GetPath(), "/f/a.vxf");

    // The razar collection takes the preferences' files in order, without those that do not
    // resolve; each folder read withdraws the earlier one still pending.
    preferences.fPreferences.AddRazarSelection(std::make_unique<CFileSpec>("/c/one.vxf"));
    // This entry stands between two that resolve, so the result shows that the list closes up
    // without it and keeps its order.
    preferences.fPreferences.AddRazarSelection(std::make_unique<CLostFileSpec>("/c/gone.vxf"));
    preferences.fPreferences.AddRazarSelection(std::make_unique<CFileSpec>("/c/two.vxf"));
    // This read is still pending when the next one is submitted and is withdrawn by it. The
    // thumbnail read stays, so two jobs remain and not three.
    flow.ReadDirectory(CFileSpec("/f"), &browser, nullptr);
    // The list passed in must have no effect for the collection's path: the files come from the
    // preferences, and "/ignored.vxf" may not appear among them.
    flow.ReadDirectory(CFileSpec(CCaptureFlow::kRazarCollectionPath), &browser,
                       std::make_unique<std::vector<CFileSpec>>(1, CFileSpec("/ignored.vxf")));
    jobs = manager.GetJobsOfKind(kServerKindImageFileReader, false);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1]->GetName(), "Read directory");
    const auto* folder = dynamic_cast<CTaskContextImageFileReader*>(jobs[1]->GetContext());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->fOperation, 0);
    EXPECT_EQ(folder->fColorManager, nullptr);
    ASSERT_NE(folder->fSourceFiles, nullptr);
    std::vector<std::string> paths;
    for (const CFileSpec& file : *folder->fSourceFiles)
        paths.push_back(file.GetPath());
    EXPECT_EQ(paths, (std::vector<std::string>{"/c/one.vxf", "/c/two.vxf"}));
}

TEST(CaptureFlowJobs, StaleRawReadsGoWithoutWaiting)
{
    CTaskManagerMac manager;
    // The job needs 2 s to notice a cancel, while the call below gets less than 1 s, so a version
    // that waits for the job fails clearly.
    auto* server = new CTestServer(kServerKindImageFileReader, 2000ms);
    ASSERT_NE(manager.AddTask(server), 0);
    CCountingFlow flow(&manager);
    flow.SetFiles(CFileSpec("/f/current.vxf"), CFileSpec("/f/previewed.vxf"));
    // Request 3 is the raw read that may go stale and request 1 the thumbnail read, which may not.
    const auto read = [&](const char* path, int32_t request) {
        return flow.SubmitJob(new CTaskContextImageFileReader(nullptr, nullptr, request, CFileSpec(path), nullptr),
                              "Read", 0, false);
    };
    const int32_t running = read("/f/old.vxf", 3);
    // Polled once, before the other reads are submitted, so just the first job starts and the rest
    // stay pending.
    manager.Poll();
    // Waits for the server thread to enter the job, for about a second at the least before giving
    // up.
    for (int i = 0; i < 1000 && !server->fStarted.load(); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(manager.FindTask(running)->GetState(), kTaskRunning);
    const int32_t stale = read("/f/other.vxf", 3);
    const int32_t current = read("/f/current.vxf", 3);
    const int32_t previewed = read("/f/previewed.vxf", 3);
    // It has the same path as the stale read and differs in the operation alone, which shows that
    // the path by itself does not decide.
    const int32_t thumbnail = read("/f/other.vxf", 1);
    const auto start = std::chrono::steady_clock::now();
    flow.CancelStaleRawReads();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A pending stale read disappears from the list. A running one stays there with the cancelled
    // result, because its thread is still at work.
    EXPECT_EQ(manager.FindTask(stale), nullptr);
    ASSERT_NE(manager.FindTask(running), nullptr);
    EXPECT_EQ(manager.FindTask(running)->GetResult(), kStatusJobCancelled);
    for (const int32_t kept : {current, previewed, thumbnail})
        ASSERT_NE(manager.FindTask(kept), nullptr);
}

TEST(CaptureFlowJobs, QuitAsksAndNeverWaits)
{
    CTestMessageFactory catalogue;
    catalogue.AddText("Alert#20", "Imports or exports are still running.");
    CUserInterfaceHeadless userInterface(false);
    // The interface is a global, so the old one is kept and put back at the end. The answers are
    // queued beforehand, one for each question expected.
    CUserInterface* savedInterface = gUserInterface;
    gUserInterface = &userInterface;
    {
        CTaskManagerMac empty;
        CCountingFlow flow(&empty);
        // With no job in the list the flow may quit at once, and no question is put to the user.
        EXPECT_TRUE(flow.CanQuit());
        EXPECT_TRUE(userInterface.GetQuestions().empty());
    }
    // On the heap because the test deletes it itself, at a moment when the running job's thread is
    // still asleep.
    CTaskManagerMac* manager = new CTaskManagerMac;
    auto* server = new CTestServer(kServerKindImport, 2000ms);
    ASSERT_NE(manager->AddTask(server), 0);
    {
        CCountingFlow flow(manager);
        const auto import = [&] {
            return flow.SubmitJob(new CTaskContextImport({CFileSpec("/a.KVW")}, CFileSpec("/d"), nullptr, nullptr,
                                                         nullptr, -1),
                                  "Import", 0, false);
        };
        const int32_t running = import();
        manager->Poll();
        for (int i = 0; i < 1000 && !server->fStarted.load(); ++i)
            std::this_thread::sleep_for(1ms);
        // Submitted after the single poll, so it stays pending beside the running one. Quitting
        // must handle both states.
        const int32_t pending = import();

        userInterface.AddAnswer(false);             // no: the jobs stay, dispatch goes on
        EXPECT_FALSE(flow.CanQuit());
        EXPECT_EQ(userInterface.GetQuestions().size(), 1u);
        EXPECT_TRUE(manager->IsPollingEnabled());
        EXPECT_EQ(manager->FindTask(pending)->GetState(), kTaskPending);

        userInterface.AddAnswer(true);              // yes: everything is cancelled at once
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(flow.CanQuit());
        // The limit is far below the 2 s the running job needs, so quitting cannot have waited for
        // it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
        // The pending job ends as failed but stays in the list, unlike a stale raw read, which is
        // removed. The running one keeps its state, and with polling off no further job is
        // started.
        EXPECT_EQ(manager->FindTask(pending)->GetState(), kTaskFailed);
        EXPECT_EQ(manager->FindTask(running)->GetState(), kTaskRunning);
        EXPECT_FALSE(manager->IsPollingEnabled());
        delete manager;                             // waits for the running job's thread
    }
    // Put back before the headless interface, a local object, is destroyed.
    gUserInterface = savedInterface;
}

// Thousands of jobs of every server kind, cancelled and removed at random while they run.
TEST(CaptureFlowJobs, ManyJobsUnderRandomCancels)
{
    CInstalledDebugManager<> log;
    CScriptedProxy proxy;
    CThumbnailHandlerMacNG browser;
    std::set<int32_t> submitted;
    {
        // Four processors give four groups of processing servers, so jobs run in parallel. The
        // inner block ends the flow's life before the last check.
        CEngineFlow flow(new CCountedManager({4}), &proxy, nullptr, &browser);
        CTaskManager* manager = flow.GetTaskManager();
        // A fixed seed gives the same draws on every run; the timing of the threads still varies.
        std::mt19937 random(20261213);
        const int32_t kinds[] = {kServerKindImageFileReader, kServerKindProcessCrop, kServerKindProcessBuffer,
                                 kServerKindProcessSixShot, kServerKindImport};
        std::vector<int32_t> order;
        for (const int32_t kind : kinds)
            order.insert(order.end(), 2000, kind);
        // The 5 kinds with 2000 jobs each are mixed, so that all servers are busy at the same
        // time.
        std::shuffle(order.begin(), order.end(), random);
        // Holds the submitted jobs that are neither finished nor withdrawn. An id leaves it in
        // exactly one of these ways, or as a lost job, which is reported as a failure.
        std::set<int32_t> open;
        int32_t finished = 0, withdrawn = 0;
        const auto drain = [&] {
            // The poll comes first, so that results that have arrived are taken over before the
            // states are read.
            flow.Poll();
            for (auto id = open.begin(); id != open.end();) {
                CTask* job = manager->FindTask(*id);
                if (!job) {
                    ADD_FAILURE() << "job " << *id << " was lost";
                    // Removed from the set so that a lost job is reported once and not again in
                    // every later sweep. The erase returns the next element, which keeps the loop
                    // valid.
                    id = open.erase(id);
                } else if (job->GetState() >= kTaskDone) {
                    // A job that has ended stays with the manager until it is removed here. Jobs
                    // cancelled while running also arrive at this point and count as finished.
                    EXPECT_EQ(manager->RemoveJob(*id), 0);
                    ++finished;
                    id = open.erase(id);
                } else {
                    ++id;
                }
            }
        };
        for (size_t i = 0; i < order.size(); ++i) {
            CTaskContext* context = nullptr;
            // Null objects and made-up paths will do, because no result is looked at: what counts
            // is that each job reaches an end and can be removed.
            switch (order[i]) {
            case kServerKindImageFileReader:
                context = new CTaskContextImageFileReader(&browser, nullptr, 3, CFileSpec("/r.vxf"), nullptr);
                break;
            case kServerKindProcessCrop:
                context = new CTaskContextProcessCrop(CFileSpec("/c.vxf"), sProcessParams(), nullptr);
                break;
            case kServerKindProcessBuffer:
                context = new CTaskContextProcessBuffer(CFileSpec("/b.vxf"), {}, CDustPoint(), 0);
                break;
            case kServerKindProcessSixShot:
                context = new CTaskContextProcessSixShot(0, nullptr, nullptr, 0, 1, 0, 0);
                break;
            default:
                context = new CTaskContextImport({CFileSpec("/i.KVW")}, CFileSpec("/d"), nullptr, nullptr, nullptr,
                                                 -1);
                break;
            }
            const int32_t id = flow.SubmitJob(context, "job", 0, false);
            ASSERT_NE(id, 0);
            submitted.insert(id);
            open.insert(id);
            // About one submission in seven also picks a victim. The set cannot be empty here,
            // since the new id has just been inserted.
            if (random() % 7 == 0) {
                // A random open job: withdrawn when pending, cancelled without waiting when running.
                auto pick = open.begin();
                std::advance(pick, random() % open.size());
                const int32_t victim = *pick;
                // A running job is refused by RemoveJob, so it is cancelled and stays open until a
                // sweep finds it ended. Otherwise it counts as withdrawn at once, also if it had
                // already ended without having been swept.
                if (manager->RemoveJob(victim) == kErrJobRunning) {
                    EXPECT_EQ(manager->CancelTask(victim, false), 0);
                } else {
                    ++withdrawn;
                    open.erase(victim);
                }
            }
            // Sweeping about every third time lets pending jobs pile up in between, so the cancels
            // meet pending, running and ended ones.
            if (random() % 3 == 0)
                drain();
        }
        // The rounds are limited, so a job that never ends fails the check below instead of
        // hanging the test. The short sleep gives the servers time to work.
        for (int round = 0; round < 20000 && !open.empty(); ++round) {
            drain();
            std::this_thread::sleep_for(100us);
        }
        EXPECT_TRUE(open.empty());
        // Every job must be accounted for once: a job counted twice or lost breaks the sum.
        EXPECT_EQ(finished + withdrawn, int32_t(submitted.size()));
        // Jobs in flight when the flow goes: the servers stop before the caches and records go.
        for (int32_t i = 0; i < 200; ++i)
            flow.SubmitJob(new CTaskContextProcessCrop(CFileSpec("/c.vxf"), sProcessParams(), nullptr), "late", 0,
                           false);
        // One poll starts some of the late jobs while others may still be pending, and the flow is
        // then destroyed with both. Their ids are not collected, so they do not enter the total.
        flow.Poll();
    }
    // A set keeps each id once, so 10000 entries also prove that no id was given out twice.
    EXPECT_EQ(submitted.size(), 10000u);
}
