// The capture flow's previewed file and its file operations: previewing with its notices and
// cache, the disk check, the white-balance measurement on the preview, the approval of badly
// exposed captures, long modifications and the memory estimate.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "FixtureFolder.h"
#include "FlowTestCamera.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MiniVxf.h"
#include "UCamera.h"
#include "UCameraImage.h"
#include "UCameraPixelCorrection.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFlow.h"
#include "UColorTempConversion.h"
#include "UCropGeometry.h"
#include "UHistogram.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageDataMacNG.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UPreferences.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "USystemHelpers.h"
#include "UTaskManagerMac.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both overrides replace the base's work instead of adding to it, so a discard or a colour balance
// sent by the flow stops here and is only recorded for the test to compare.
class CDiscardingProxy : public CCameraProxyDirect {
public:
    CDiscardingProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}
    int32_t DiscardPendingCaptures(int32_t, int32_t) override
    {
        ++fDiscards;
        return 0;
    }
    // Each call adds one entry in the order red, green, blue, so a test can compare the whole list
    // and also see that no call came.
    void SetColorBalance(double red, double green, double blue) override { fBalances.push_back({red, green, blue}); }
    int32_t fDiscards = 0;
    std::vector<std::vector<double>> fBalances;
};

// The browser model with the free space and the marks a test looks at.
class CPreviewBrowser : public CThumbnailHandlerMacNG {
public:
    // The value is held against DiskSpaceNeeded, which counts in units of 1024 bytes, so the
    // default of 20,000,000 leaves room for captures in the tests that do not look at disk space.
    int64_t GetFolderFreeSpace() override { return fFree; }
    // Only the name is kept, one entry per call, so a second update of the same file shows up as a
    // second entry.
    void UpdateThumbnail(const CFileSpec& spec, bool, bool) override { fUpdated.push_back(spec.ActualName(true)); }
    int64_t fFree = 20000000;
    std::vector<std::string> fUpdated;
};

// A foreign image holding "raw data" as the platform decoder sees it.
class CForeignDocument : public CRawImageFile {
public:
    // The document claims raw data whatever the file holds. A missing raw request in the
    // foreign-file case therefore cannot be explained by a document that says it has none.
    explicit CForeignDocument(const std::string& path) : CRawImageFile(CFileSpec(path.c_str()), true, 4) {}
    bool ContainsRawData() override { return true; }
};

// The flow telling every notice to the view, with the current-file state the tests set.
class CPreviewFlow : public CCaptureFlow {
public:
    // The callback and this are handed to the base constructor, while fNotices is constructed only
    // after that constructor returns. A status sent from inside the base constructor would reach a
    // vector that does not exist yet; from the body onwards notices can be recorded.
    CPreviewFlow(CImageData* imageData, CCameraProxy* proxy, CThumbnailHandler* browser)
        : CCaptureFlow(imageData, nullptr, proxy, browser, nullptr, nullptr, &CPreviewFlow::Status, this)
    {
        // The task manager goes in before the caches are created and the servers started, so
        // anything they ask of it from then on meets this one.
        SetOwnedTaskManager(new COneProcessorManager);
        CreateCaches();
        StartServers();
        // The browser and the flow know each other: the flow got the browser through its
        // constructor and the browser gets the flow here. A flow without a browser is allowed.
        if (browser)
            browser->SetCaptureFlow(this);
    }
    // The two texts keep the delay flag visible in the list, so a test comparing notices also
    // checks which way the view was told.
    void PreviewNewFileShown(bool delay) override { fNotices.push_back(delay ? "shown later" : "shown"); }
    void PreviewRawAvailable(const CFileSpec& file, int32_t value) override
    {
        // The text has the form "raw a.vxf 0": the name without its folder, then the value as a
        // decimal number.
        fNotices.push_back("raw " + file.ActualName(true) + " " + std::to_string(value));
    }
    void RefreshBrowser(int32_t, bool) override {}
    // A camera capture of w x h preview pixels is current.
    void SetCurrentCapture(const std::string& path, int32_t width, int32_t height, int32_t sensorType)
    {
        // The fields are set directly and no file is opened, so the path need not exist on the
        // disk. Kind 1 stands for a camera capture, and the width and height describe the pixels
        // in the preview buffer, not the raw image.
        fCurrentFileSpec = CFileSpec(path.c_str());
        fCurrentFileKind = 1;
        fCurrentPreviewWidth = width;
        fCurrentPreviewHeight = height;
        fSensorType = sensorType;
    }
    void SetPlatformWhite(bool on) { fPlatformWhiteBalance = on; }
    // Call this after SetCurrentCapture, which sets the kind to 1 and would overwrite an earlier
    // value.
    void SetCurrentKind(int32_t kind) { fCurrentFileKind = kind; }
    void SetOutputFolder(const std::string& path) { fOutputFolderSpec = CFileSpec(path.c_str()); }
    // The clock stands still at fNow, so dates written into files can be compared exactly. The
    // hook runs before the time is returned, which lets a test change the disk in the middle of a
    // flow operation.
    CDateTime GetCurrentDateTime() override
    {
        if (fOnDateTime)
            fOnDateTime();
        return fNow;
    }
    CDateTime fNow;
    std::function<void()> fOnDateTime;   // runs whenever the flow asks for the time
    int32_t PreviewFileWidth() const { return fPreviewFileWidth; }
    int32_t PreviewFileHeight() const { return fPreviewFileHeight; }
    const CSourceInfo* PreviewSource() const { return fPreviewSource.get(); }
    // A static method fits the plain function pointer the base takes. The data pointer is the this
    // given to the constructor, which is why it can be cast back to the flow.
    static void Status(int32_t event, int32_t zero, void* data)
    {
        static_cast<CPreviewFlow*>(data)->fNotices.push_back("status " + std::to_string(event) + " " +
                                                             std::to_string(zero));
    }
    std::vector<std::string> fNotices;
};

// The order of the members matters. fFlow comes last because its constructor takes the addresses
// of the image data, the proxy and the browser, and because members are destroyed in reverse, so
// the flow goes while those three are still alive.
struct sPreviewSetup {
    sPreviewSetup() : fFlow(&fImageData, &fProxy, &fBrowser)
    {
        // The image data is given the addresses of two members of this setup. Tests change
        // fCorrection to change the shown adjustments, and both objects are declared before
        // fImageData so that they outlive it.
        fImageData.SetImageCorrection(&fCorrection);
        fImageData.SetImageDescription(&fDescription);
        fImageData.CreatePreviewBuffer();
    }
    // The body runs before any member is destroyed. fFlow is destroyed before fImageData, so the
    // image data must drop its pointer to the pixel correction here rather than keep one to an
    // object of a flow that is gone.
    ~sPreviewSetup() { fImageData.SetCameraPixelCorrection(nullptr); }
    std::string Path(const std::string& name) const { return fFolder / name; }
    CFileSpec Spec(const std::string& name) const { return CFileSpec(Path(name).c_str()); }
    // A small VXF with a 16-bit preview of w x h pixels, held by the browser model.
    void AddVxf(const std::string& name, int32_t width = 12, int32_t height = 9,
                std::function<void(CRawTiffHeader&)> extra = nullptr)
    {
        sMiniVxf vxf;
        vxf.fUngainedWidth = width;
        vxf.fUngainedHeight = height;
        // Three samples per pixel, all 500. The factors are widened to size_t before they are
        // multiplied, so a large size passed by a test cannot overflow 32 bits.
        vxf.fUngained.assign(size_t(width) * size_t(height) * 3, 500);
        // The extra function is applied to the header when the file is built. A null argument
        // gives an empty function, which adds no tags.
        vxf.fExtraTags = extra;
        WriteFile(Path(name), vxf.Build());
        fBrowser.AddFile(new CRawImageFile(Spec(name), false, 0));
    }
    // The cache is keyed by the full path, so the name is first turned into a path inside this
    // setup's folder.
    bool Cached(const std::string& name) const { return fFlow.GetPreviewCache()->Contains(Spec(name).GetFullPath()); }

    CInstalledDebugManager<> fDebug;
    CFixtureFolder fFolder;
    CImageCorrection fCorrection;
    CImageDescription fDescription;
    CImageDataMacNG fImageData;
    CDiscardingProxy fProxy;
    CPreviewBrowser fBrowser;
    CPreviewFlow fFlow;
};

// The script goes to one fixed file that each call overwrites, and the quotes keep a temporary
// path with spaces in one piece. Callers take a non-zero status as a reason to skip the comparison
// with the model.
sCommandResult RunPython(const std::string& script)
{
    const std::string path = testing::TempDir() + "/preview-model.py";
    std::FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    return RunCommand("python3 '" + path + "'");
}

}   // namespace

// Each case in a setup of its own: the steps before, the call with its answer, the view's
// notices and what the flow holds afterwards.
TEST(CaptureFlowPreview, PreviewingFilesOfEachKind)
{
    // A null fBefore means no preparation and a null fCheck no further checks, while an empty
    // fFile stands for a default CFileSpec. fNotices is the exact list in order, and an empty list
    // demands that the view was told nothing.
    const struct {
        const char* fName;
        std::function<void(sPreviewSetup&)> fBefore;
        std::string fFile;
        int32_t fResult;
        std::vector<std::string> fNotices;
        std::function<void(sPreviewSetup&)> fCheck;
    } cases[] = {
        {"a one-shot file: size, record, cached preview and its raw data requested",
         nullptr,
         "a.vxf",
         0,
         {"shown later"},
         [](sPreviewSetup& s) {
             // AddVxf made the stored preview 12 x 9, so 32 x 24 shows that the size held by the
             // flow is not the stored preview's own size.
             EXPECT_EQ(s.fFlow.PreviewFileWidth(), 32);
             EXPECT_EQ(s.fFlow.PreviewFileHeight(), 24);
             EXPECT_TRUE(s.Cached("a.vxf"));
             // The request is only pending here: the preview returns 0 without waiting for the raw
             // data to arrive.
             EXPECT_TRUE(s.fFlow.IsRawReadPending(s.Spec("a.vxf")));
             EXPECT_EQ(s.fBrowser.GetPreviewMark().ActualName(true), "a.vxf");
         }},
        {"the same file again changes nothing",
         [](sPreviewSetup& s) { ASSERT_EQ(s.fFlow.PreviewFile(s.Spec("a.vxf"), false), 0); },
         "a.vxf",
         CCaptureFlow::kPreviewUnchanged,
         {},
         [](sPreviewSetup& s) { EXPECT_TRUE(s.Cached("a.vxf")); }},
        {"an empty path after a file",
         [](sPreviewSetup& s) { ASSERT_EQ(s.fFlow.PreviewFile(s.Spec("a.vxf"), true), 0); },
         "",
         CCaptureFlow::kPreviewUnchanged,
         {"shown later"},
         [](sPreviewSetup& s) { EXPECT_EQ(s.fFlow.PreviewFileWidth(), 0); }},
        {"raw data in the cache is reported available",
         [](sPreviewSetup& s) {
             // Four zeroed samples make a 2 x 2 raw image. The cache receives the address of the
             // pointer and the test does not free the array itself.
             uint16_t* samples = new uint16_t[4]();
             s.fFlow.GetRawCache()->AddItem(s.Spec("a.vxf").GetFullPath(), 2, 2, &samples, 0, 1, true);
         },
         "a.vxf",
         0,
         {"shown later", "raw a.vxf 0"},
         nullptr},
        {"a file the browser does not hold keeps the dummy setting",
         nullptr,
         "loose.vxf",
         0,
         {"shown later"},
         [](sPreviewSetup& s) {
             // The file exists on the disk, so the dummy setting, the missing record and the size
             // of 0 come from the browser not holding a document for it. The call still succeeds
             // and the view is still told.
             EXPECT_EQ(s.fFlow.GetPreviewSetting()->GetUserName(), s.fFlow.GetDummySetting()->GetUserName());
             EXPECT_EQ(s.fFlow.PreviewSource(), nullptr);
             EXPECT_EQ(s.fFlow.PreviewFileWidth(), 0);
             EXPECT_FALSE(s.Cached("loose.vxf"));
             EXPECT_FALSE(s.fFlow.IsRawReadPending(s.Spec("loose.vxf")));
         }},
        {"a foreign file requests no raw data",
         [](sPreviewSetup& s) { s.fBrowser.AddFile(new CForeignDocument(s.Path("f.jpg"))); },
         "f.jpg",
         0,
         {"shown later"},
         [](sPreviewSetup& s) { EXPECT_FALSE(s.fFlow.IsRawReadPending(s.Spec("f.jpg"))); }},
        // The stored preview claims 40,000 x 40,000 pixels: nothing is allocated or cached.
        {"a preview size that cannot be real is refused",
         [](sPreviewSetup& s) {
             // The 40,000 x 40,000 pixels with three 16-bit samples each would take 9,600,000,000
             // bytes, and the sample count of 4,800,000,000 no longer fits 32 bits. The refusal
             // shows only in the empty cache: the call returns 0 and the notice is sent as for a
             // good file.
             s.AddVxf("huge.vxf", 12, 9, [](CRawTiffHeader& header) {
                 header.SetIntegerTag(kPreviewIfd, kImageWidth, 40000, eTiffLong);
                 header.SetIntegerTag(kPreviewIfd, kImageLength, 40000, eTiffLong);
             });
         },
         "huge.vxf",
         0,
         {"shown later"},
         [](sPreviewSetup& s) { EXPECT_FALSE(s.Cached("huge.vxf")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        s.AddVxf("a.vxf");
        // Written for each case but never added to the browser, which is the only difference from
        // a.vxf that the loose-file case relies on.
        WriteFile(s.Path("loose.vxf"), sMiniVxf().Build());
        if (c.fBefore)
            c.fBefore(s);
        // Drops what the preparation caused, so that the list compared below belongs to the one
        // call under test. The repeat case, for example, previews a.vxf loudly beforehand and
        // still expects an empty list.
        s.fFlow.fNotices.clear();
        EXPECT_EQ(s.fFlow.PreviewFile(c.fFile.empty() ? CFileSpec() : s.Spec(c.fFile), false), c.fResult);
        EXPECT_EQ(s.fFlow.fNotices, c.fNotices);
        if (c.fCheck)
            c.fCheck(s);
    }
}

TEST(CaptureFlowPreview, QuietPreviewAndClearing)
{
    sPreviewSetup s;
    s.AddVxf("a.vxf");
    // The second argument asks for a quiet preview: the notices stay away, yet the size is taken
    // over as in a loud one.
    EXPECT_EQ(s.fFlow.PreviewFile(s.Spec("a.vxf"), true), 0);
    EXPECT_TRUE(s.fFlow.fNotices.empty());
    EXPECT_NE(s.fFlow.PreviewFileWidth(), 0);
    // Clearing resets the path, the size and the source record together. A later preview of the
    // same file must therefore not be mistaken for the unchanged one.
    s.fFlow.ClearPreviewFile();
    EXPECT_EQ(s.fFlow.GetPreviewFileSpec().GetPath(), "");
    EXPECT_EQ(s.fFlow.PreviewFileWidth(), 0);
    EXPECT_EQ(s.fFlow.PreviewSource(), nullptr);
    // Previews stay in the cache until it evicts them.
    EXPECT_TRUE(s.Cached("a.vxf"));
}

TEST(CaptureFlowPreview, DiskSpaceRefusesACaptureAndDropsThePendingOnes)
{
    // 600,000,000 bytes need 585,937 + 100 thousand bytes of room.
    EXPECT_EQ(CCaptureFlow::DiskSpaceNeeded(600000000), 586037);
    sPreviewSetup s;
    // Two captures are pending, so the empty queue at the end shows that a refusal drops them all
    // and not only the first.
    s.fBrowser.AddPendingCapture(7, nullptr);
    s.fBrowser.AddPendingCapture(8, nullptr);
    // The limit is worked out from the flow's own estimate for its camera and capture type, so the
    // test stays right if the estimate changes and can still hit the limit to the unit.
    const int64_t need =
        CCaptureFlow::DiskSpaceNeeded(s.fFlow.GetCameraImage()->EstimateMemory(s.fFlow.GetCaptureType()));
    // Room exactly equal to the need is enough: the capture is allowed and the pending ones are
    // left alone.
    s.fBrowser.fFree = need;
    EXPECT_EQ(s.fFlow.CheckDiskSpace(), 0);
    EXPECT_EQ(s.fProxy.fDiscards, 0);
    EXPECT_NE(s.fBrowser.GetFirstPendingCapture(), nullptr);
    // One unit less is refused. The camera side is told once for both captures, and the browser's
    // queue is emptied as well, so the two stay in step.
    s.fBrowser.fFree = need - 1;
    EXPECT_EQ(s.fFlow.CheckDiskSpace(), CCaptureFlow::kDiskTooFull);
    EXPECT_EQ(s.fProxy.fDiscards, 1);
    EXPECT_EQ(s.fBrowser.GetFirstPendingCapture(), nullptr);
}

TEST(CaptureFlowPreview, MeasureReductionAndMaskMatchTheModel)
{
    // The factor is the smallest that brings width times height, divided by its square, down to
    // 90,000 pixels or fewer.
    EXPECT_EQ(CCaptureFlow::MeasureReduction(1000, 1000), 4);   // 1e6 / 9 > 90,000; 1e6 / 16 = 62,500
    // 300 x 300 is 90,000 pixels without any reduction, yet the answer is 2, so a preview that is
    // small enough already is still halved.
    EXPECT_EQ(CCaptureFlow::MeasureReduction(300, 300), 2);
    EXPECT_EQ(CCaptureFlow::MeasureReduction(600, 600), 2);   // 360,000 / 4 = 90,000
    // 360,600 / 4 is 90,150, just over the limit, so one more column than in the line above moves
    // the factor to 3.
    EXPECT_EQ(CCaptureFlow::MeasureReduction(601, 600), 3);

    // A 1000 x 1000 preview of a ramp, with clipped samples on 4 x 4 blocks.
    const int32_t size = 1000;
    std::vector<uint16_t> preview(size_t(size) * size * 3);
    // The largest value of the ramp is 999 * 37 + 999 * 11 + 2,000 = 49,952, so no sample of the
    // ramp itself reaches the clipping limit of 64,000.
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            for (int32_t ch = 0; ch < 3; ++ch)
                preview[(size_t(y) * size + x) * 3 + ch] = uint16_t((x * 37 + y * 11 + ch * 1000) % 60000);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            // Only the green sample is raised. The first four rows fill block (0,0) with 64,001
            // and the next four fill block (0,1) with 64,000, so the box means are exactly these
            // values and sit on either side of the limit.
            preview[(size_t(y) * size + x) * 3 + 1] = y < 4 ? 64001 : 64000;   // block (0,0) and (0,1)
        }
    int32_t w = 0, h = 0;
    const std::vector<uint16_t> reduced = CCaptureFlow::ReduceForMeasure(preview.data(), size, size, w, h);
    // 1000 / 4 is 250 on both sides, the factor being the one MeasureReduction gives for this
    // size.
    ASSERT_EQ(w, 250);
    ASSERT_EQ(h, 250);
    const std::vector<uint8_t> mask = CCaptureFlow::BuildMeasureMask(reduced.data(), w, h);
    // One channel above 64,000 is enough to take the pixel out of the measurement: its mask bit is
    // clear although red and blue are far below the limit.
    EXPECT_EQ(reduced[1], 64001);
    EXPECT_EQ(mask[0] & 1, 0);
    // Index w * 3 + 1 is the green sample of the first pixel in the second row. A mean of exactly
    // 64,000 still counts as unclipped.
    EXPECT_EQ(reduced[size_t(w) * 3 + 1], 64000);
    // The mask bits run on from row to row without padding. The first pixel of the second row is
    // bit 250, which is bit 2 of byte 31.
    EXPECT_EQ(mask[size_t(w) / 8] & (1 << (w % 8)), 1 << (w % 8));

    // The model: 4 x 4 box means (truncated) and the mask bits, least significant first.
    std::ostringstream script;
    // The model works out the samples from the formula instead of reading the array, so it also
    // checks the input. It prints the mask in hexadecimal and the sum of all means, which together
    // cover both functions without passing the reduced image around. The 62,500 bits need 7,813
    // bytes, with the last four bits left at zero.
    script << "import sys\nn=1000\n"
              "def v(x,y,c):\n"
              "  if c==1 and x<4 and y<8: return 64001 if y<4 else 64000\n"
              "  return (x*37+y*11+c*1000)%60000\n"
              "bits=[];total=0\n"
              "for Y in range(250):\n"
              "  for X in range(250):\n"
              "    px=[sum(v(4*X+i,4*Y+j,c) for i in range(4) for j in range(4))//16 for c in range(3)]\n"
              "    total+=sum(px);bits.append(all(q<=64000 for q in px))\n"
              "out=bytearray((len(bits)+7)//8)\n"
              "for i,b in enumerate(bits):\n"
              "  if b: out[i//8]|=1<<(i%8)\n"
              "sys.stdout.write(out.hex()+' '+str(total)+'\\n')\n";
    const sCommandResult model = RunPython(script.str());
    // Everything checked before this point needs no Python and has already counted when the case
    // is skipped.
    if (model.fStatus != 0)
        GTEST_SKIP() << "python3 is not available: " << model.fOutput;
    std::ostringstream ours;
    for (uint8_t byte : mask) {
        // Two digits and the terminating zero. The width of 02 keeps leading zeros, as Python's
        // hex() on a byte array does.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        ours << hex;
    }
    // The 187,500 means add up to about 4.7 thousand million, more than an unsigned 32-bit sum can
    // hold.
    long long sum = 0;
    for (uint16_t v : reduced)
        sum += v;
    ours << " " << sum << "\n";
    EXPECT_EQ(ours.str(), model.fOutput);
}

// A grey card lit at each temperature, as the sensor's colour tables render it, is measured
// within 150 K of that temperature.
TEST(CaptureFlowPreview, MeasuresTheTemperatureOfAGreyCard)
{
    sPreviewSetup s;
    CCameraPixelCorrection* correction = s.fFlow.GetPixelCorrection();
    ASSERT_NE(correction, nullptr);
    // A sensor whose tungsten white lies among the estimate's reference whites.
    const int32_t sensorType = 8, irFilter = 1;
    // The sensor type and filter must be the same as those used for the gains below; otherwise the
    // card would be rendered with one colour table and measured with another.
    correction->SetCameraType(sensorType, irFilter);
    for (int32_t temperature : {3000, 5000, 7500}) {
        SCOPED_TRACE(temperature);
        // The gains turn this light into neutral grey, so dividing by them below gives what the
        // sensor would have seen. The 0 is the tint.
        const Matrix3x1 gains = TemperatureToGainsForCamera(sensorType, irFilter, temperature, 0);
        const int32_t width = 400, height = 300;
        uint16_t* buffer = s.fImageData.GetPreviewBuffer();
        // Stripes of 37 pixels step through five brightness levels, 0.6, 0.7, 0.8, 0.9 and 1.0 of
        // full level. The ratio between the channels stays the same in each stripe, so brightness
        // must not sway the measured temperature.
        for (int32_t i = 0; i < width * height; ++i)
            for (int32_t ch = 0; ch < 3; ++ch)
                buffer[size_t(i) * 3 + ch] =
                    uint16_t(std::lround(20000.0 / gains[ch] * (0.6 + 0.4 * ((i / 37) % 5) / 4.0)));
        // The file grey.vxf is never written. The measurement has to work from the preview buffer
        // and the size given here, 400 x 300, which it may reduce first.
        s.fFlow.SetCurrentCapture(s.Path("grey.vxf"), width, height, sensorType);
        EXPECT_EQ(s.fFlow.MeasurePreviewColorTemperature(), 0);
        int32_t measured = 0, tint = 0;
        // The result is fetched separately, since the measuring call itself returns only a status.
        s.fFlow.GetPreviewColorTemperature(measured, tint);
        EXPECT_NEAR(measured, temperature, 150);
    }
    // No camera capture: nothing is measured.
    s.fFlow.SetCurrentFileKind(0);
    // The status is 0 here too, so a caller cannot tell from it whether a measurement took place.
    EXPECT_EQ(s.fFlow.MeasurePreviewColorTemperature(), 0);
}

TEST(CaptureFlowPreview, BadlyExposedCapturesAreMarkedOnce)
{
    const struct {
        int32_t fHighest;   // the highest level of the three histograms
        bool fMarked;
    } cases[] = {{255, false}, {215, false}, {212, true}, {0, true}};   // 215: 84 %, 0.756; 212: 83 %, 0.747
    // The limit lies between 0.747 and 0.756 of the exposure level. A capture with nothing above
    // level 0 is marked as well, so an empty histogram range is not treated as an exception.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fHighest);
        sPreviewSetup s;
        s.AddVxf("a.vxf");
        s.fFlow.SetCurrentCapture(s.Path("a.vxf"), 12, 9, 4);
        for (int32_t ch = 0; ch < 3; ++ch) {
            CHistogram* histogram = s.fImageData.GetHistogram(0, ch);
            ASSERT_NE(histogram, nullptr);
            uint32_t bins[256] = {};
            // Only the green histogram reaches the highest level; the other two keep all their
            // 1,000 pixels in bin 0. The exposure level therefore has to come from the brightest
            // channel, not from the first or from a mean.
            bins[ch == 1 ? c.fHighest : 0] = 1000;
            histogram->SetBins(bins);
        }
        // The division by 255 is done in whole numbers before the scaling, so 215 gives 84 and not
        // 84.3. Scaling first would shift the levels close to the limit.
        EXPECT_DOUBLE_EQ(s.fFlow.GetExposureLevel(), double(c.fHighest * 100 / 255) * 0.9 / 100.0);
        EXPECT_FALSE(s.fFlow.CheckCaptureGain());   // nothing pending
        // The check runs only while it is pending, and running it uses the request up. That is why
        // the next call returns false even for a badly exposed capture.
        s.fFlow.SetGainCheckPending(true);
        EXPECT_EQ(s.fFlow.CheckCaptureGain(), c.fMarked);
        EXPECT_FALSE(s.fFlow.CheckCaptureGain());
        if (c.fMarked)
            EXPECT_EQ(s.fBrowser.FindFile(s.Spec("a.vxf"), true)->GetApproval(), 1);
        // Counted after the second check, so one update proves that the repeated call did not
        // touch the thumbnail again.
        EXPECT_EQ(s.fBrowser.fUpdated.size(), c.fMarked ? 1u : 0u);
    }
}

TEST(CaptureFlowPreview, LongModifications)
{
    sPreviewSetup s;
    // The unique pointers own the documents, while the flow gets a list of plain pointers. The
    // owners must stay in place until the last call of this test.
    std::vector<std::unique_ptr<CRawImageFile>> owned;
    std::vector<CRawImageFile*> documents;
    for (int32_t i = 0; i < 7; ++i) {
        owned.push_back(std::make_unique<CRawImageFile>(s.Spec("d" + std::to_string(i) + ".vxf"), true, 0));
        documents.push_back(owned.back().get());
    }
    // Three of the same documents, so that a different answer for the same mask comes from the
    // number of files alone.
    const std::vector<CRawImageFile*> three(documents.begin(), documents.begin() + 3);
    // A second document object for the path of documents[1], but with a dust point. It is not in
    // the list passed to the flow; the flow can reach it only through the browser, which is given
    // it further down.
    auto* dusty = new CRawImageFile(s.Spec("d1.vxf"), true, 0);
    auto* setting = new CImageSetting(new CImageCorrection, new CImageDescription);
    setting->GetImageCorrection()->GetDustPoints().assign(1, CDustPoint(0, 5, 5, 2, 1));
    dusty->AddSetting(setting, -1);
    dusty->SetCurrentSettingIndex(0);

    // Seven files with a non-empty mask are long, the same seven with an empty mask are not, and
    // neither are three files with the same mask.
    EXPECT_TRUE(s.fFlow.IsLongModification(documents, 1, false, 0));
    EXPECT_FALSE(s.fFlow.IsLongModification(documents, 0, false, 0));
    EXPECT_FALSE(s.fFlow.IsLongModification(three, 1, false, 0));
    // With this mask the last argument decides: three files become long with 1 and stay short with
    // 0.
    EXPECT_TRUE(s.fFlow.IsLongModification(three, 0x8001, false, 1));
    EXPECT_FALSE(s.fFlow.IsLongModification(three, 0x8001, false, 0));
    // The browser model's document of the file carries the dust point.
    s.fBrowser.AddFile(dusty);
    // The same call returned false above. What changed is the browser's document, so the flow
    // looks the files up by path and judges that document's dust points, not those of the
    // documents it was passed.
    EXPECT_TRUE(s.fFlow.IsLongModification(three, 1, false, 0));
    // With the count flag 50 documents are long by themselves, even with an empty mask.
    std::vector<CRawImageFile*> fifty(50, documents[0]);
    EXPECT_TRUE(s.fFlow.IsLongModification(fifty, 0, true, 0));
    EXPECT_FALSE(s.fFlow.IsLongModification(fifty, 0, false, 0));
}

TEST(CaptureFlowPreview, ProcessingMemoryOfCropsAndRotations)
{
    CImageCorrection plain;
    plain.SetApplyLensCorrection(false);
    CImageCorrection lens;
    lens.SetApplyLensCorrection(true);
    CImageCorrection moire;
    moire.SetApplyLensCorrection(false);
    moire.SetMoireRemoval(1);
    CImageDescription full;
    // Without a description there is no crop to work out, and the estimate is 0 rather than that
    // of the full image.
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(4000, 3000, nullptr, &plain, false), 0);
    // 4000 x 3000 is 12,000,000 pixels, and the plain case takes 8 bytes for each, 96,000,000 in
    // all.
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(4000, 3000, &full, &plain, false), 12000000LL * 8);
    // The last flag adds 6 bytes per pixel to the basic 8, and so does the lens correction on its
    // own in the next line.
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(4000, 3000, &full, &plain, true), 12000000LL * 14);
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(4000, 3000, &full, &lens, false), 12000000LL * 14);
    // With the flag and the moire removal together, 6 bytes are added twice: 8 + 6 + 6 = 20.
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(4000, 3000, &full, &moire, true), 12000000LL * 20);
    // A null correction is accepted and counts as having no extra steps, so the 10,000 assumed
    // pixels take 80,000 bytes.
    EXPECT_EQ(CCaptureFlow::ProcessingMemory(0, 0, &full, nullptr, false), 10000LL * 8);   // 100 x 100 when unknown

    // A crop turned by 3 degrees takes its bounding rectangle, edges rounded half away from 0.
    CImageDescription turned;
    turned.SetRotation(3.0);
    tRelativeCrop crop = turned.GetRelativeCrop();
    turned.SetRelativeCrop(crop);
    // The pixel edges of the crop are given to the model as input, so the comparison covers the
    // bounding rectangle, its rounding and the bytes per pixel, but not the conversion of the
    // relative crop.
    const CTemplateRect<int32_t> pixels = PixelCropRect(4000, 3000, turned.GetRelativeCrop(), false, 3.0);
    // The model keeps the centre of the crop and rounds the four edges separately, so the width is
    // the difference of two rounded edges and not a rounded width. It has its own rounding
    // function because Python's round() takes halves to the even number. The 14 bytes are the
    // basic 8 and 6 for the rotation, as the lens correction and the flag are both off.
    std::ostringstream script;
    script << "import math\nl,t,r,b=" << pixels.fLeft << "," << pixels.fTop << "," << pixels.fRight << ","
           << pixels.fBottom << "\n"
           << "w,h=r-l,b-t\na=math.radians(3.0)\nc,s=abs(math.cos(a)),abs(math.sin(a))\n"
              "bw,bh=w*c+h*s,w*s+h*c\n"
              "rd=lambda v: int(math.floor(abs(v)+0.5))*(1 if v>=0 else -1)\n"
              "cx,cy=(l+r)/2,(t+b)/2\n"
              "L,T,R,B=rd(cx-bw/2),rd(cy-bh/2),rd(cx+bw/2),rd(cy+bh/2)\n"
              "print((R-L)*(B-T)*14)\n";
    const sCommandResult model = RunPython(script.str());
    if (model.fStatus != 0)
        GTEST_SKIP() << "python3 is not available";
    // The added line break matches the one that Python's print puts after the number.
    EXPECT_EQ(std::to_string(CCaptureFlow::ProcessingMemory(4000, 3000, &turned, &plain, false)) + "\n", model.fOutput);
}

TEST(CaptureFlowPreview, OpeningAndReopeningTellTheStatusCallback)
{
    sPreviewSetup s;
    s.AddVxf("a.vxf");
    s.AddVxf("b.vxf");
    // Returns the result and only the status notices, since other notices may be mixed in. The
    // list is cleared first, so each call is judged by itself.
    const auto opened = [&](const std::string& name, int16_t index) {
        s.fFlow.fNotices.clear();
        const int32_t result = s.fFlow.OpenFileWithStatus(s.Spec(name), index, true, true);
        std::vector<std::string> status;
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        for (const std::string& notice : s.fFlow.fNotices)
            if (notice.rfind("status", 0) == 0)
                status.push_back(notice);
        return std::pair{result, status};
    };
    // The first number tells the cases apart: 2 when another file becomes current, 3 when the file
    // is the current one already. The second stays 0, as does the result.
    EXPECT_EQ(opened("a.vxf", -1), (std::pair{0, std::vector<std::string>{"status 2 0"}}));
    // The current file again, with a file without settings of its own.
    EXPECT_EQ(opened("a.vxf", -1), (std::pair{0, std::vector<std::string>{"status 3 0"}}));
    EXPECT_EQ(opened("b.vxf", -1), (std::pair{0, std::vector<std::string>{"status 2 0"}}));

    s.fFlow.fNotices.clear();
    // Reopening keeps the same current file. Status 1 must come at some point and status 5 must be
    // the very last notice, so a view can take 5 as the end of the operation.
    s.fFlow.ReopenCurrentFile(true, true);
    EXPECT_EQ(s.fFlow.GetCurrentFileSpec().GetPath(), s.Path("b.vxf"));
    EXPECT_EQ(s.fFlow.fNotices.back(), "status 5 0");
    EXPECT_NE(std::find(s.fFlow.fNotices.begin(), s.fFlow.fNotices.end(), "status 1 0"), s.fFlow.fNotices.end());
    s.fFlow.fNotices.clear();
    // With both arguments false the reopening is silent: not one notice of any sort is sent.
    s.fFlow.ReopenCurrentFile(false, false);
    EXPECT_TRUE(s.fFlow.fNotices.empty());
}

// The shown adjustments against the selected files, tool by tool: 4 lens, 7 white balance, 8 the
// manual lens.
TEST(CaptureFlowPreview, ChangedToolsOfTheSelection)
{
    // Each tool is one bit of the mask, the bit number being the tool number, which gives 16, 128
    // and 256. The mask 0x1FFF used below switches on the thirteen tools 0 to 12.
    constexpr uint32_t kLens = 1u << 4, kWhite = 1u << 7, kManualLens = 1u << 8;
    const struct {
        const char* fName;
        bool fForeignCurrent;
        // Applied to one of three selected files; null leaves all three alike.
        std::function<void(CImageCorrection&)> fChange;   // of the second selected file
        uint32_t fMask;
        uint32_t fResult;
    } cases[] = {
        {"one file differs in white balance", false, [](CImageCorrection& c) { c.SetColorTemperature(6100); }, 0x1FFF,
         kWhite},
        {"a tool outside the mask is not looked at", false, [](CImageCorrection& c) { c.SetColorTemperature(6100); },
         0x1FFF & ~kWhite, 0},
        {"the lens tool compares the lens corrections", false, [](CImageCorrection& c) { c.SetLensCorrection(3); },
         kLens, kLens},
        {"a foreign current file drops the lens tool", true, [](CImageCorrection& c) { c.SetLensCorrection(3); },
         0x1FFF, 0},
        {"the manual lens is left out without the manual-lens tool", false,
         [](CImageCorrection& c) { c.SetVLensType(3); }, kLens, 0},
        // Neither file has a capture record, which counts as marking a manual lens.
        {"and compared with it", false, [](CImageCorrection& c) { c.SetVLensType(3); }, kLens | kManualLens, kLens},
        {"nothing differs", false, nullptr, 0x1FFF, 0},
    };
    // The last manual-lens case reports a difference under the lens bit, not under the manual-lens
    // bit. The manual-lens bit in the mask only decides whether that value is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        // The first and the third file keep default adjustments, the same as the shown ones in
        // s.fCorrection. A single differing file in the middle must be enough to report the tool,
        // so the search may not stop at the first file.
        for (int32_t i = 0; i < 3; ++i) {
            auto* document = new CRawImageFile(s.Spec("d" + std::to_string(i) + ".vxf"), true, 0);
            auto* setting = new CImageSetting(new CImageCorrection, new CImageDescription);
            if (i == 1 && c.fChange)
                c.fChange(*setting->GetImageCorrection());
            document->AddSetting(setting, -1);
            document->SetCurrentSettingIndex(0);
            document->SetSelected(true);
            s.fBrowser.AddFile(document);
        }
        // Called once the three files are added and marked as selected, so that the browser's list
        // of visible files includes them when the flow asks for the selection.
        s.fBrowser.UpdateVisibleFiles();
        // This flag is what makes the current file count as foreign in these cases; no foreign
        // document is created.
        s.fFlow.SetPlatformWhite(c.fForeignCurrent);
        EXPECT_EQ(s.fFlow.GetChangedTools(c.fMask), c.fResult);
    }
}

// The datasets of a capture as exiftool reads them from the written file, and the template
// copied from the current file into another.
TEST(CaptureFlowPreview, CaptureIPTCDatasetsReadBackWithExiftool)
{
    if (RunCommand("exiftool -ver").fStatus != 0)
        GTEST_SKIP() << "exiftool is not installed";
    sPreviewSetup s;
    CPreferences preferences;
    // Holds the old value of the global pointer, and its deleter puts it back on any way out,
    // including the early return of a failed ASSERT. It is declared after preferences and thus
    // destroyed before it, so the global never points to a destroyed object.
    const std::unique_ptr<CPreferences*, void (*)(CPreferences**)> restore(new CPreferences*(gPreferences),
                                                                           [](CPreferences** saved) {
                                                                               gPreferences = *saved;
                                                                               delete saved;
                                                                           });
    gPreferences = &preferences;
    preferences.SetByline("Ada Quill");
    preferences.SetCopyright("(c) 2026 Quill");
    WriteFile(s.Path("S.vxf"), sMiniVxf().Build());
    WriteFile(s.Path("T.vxf"), sMiniVxf().Build());
    // exiftool prints the tags in the order they are asked for and leaves out the ones the file
    // does not have. The expected text follows that order, and a missing time simply has no line.
    const auto datasets = [&](const std::string& name) {
        return RunCommand("exiftool -s -s -IPTC:By-line -IPTC:CopyrightNotice -IPTC:Caption-Abstract "
                          "-IPTC:DateCreated -IPTC:TimeCreated -IPTC:ApplicationRecordVersion '" +
                          s.Path(name) + "'")
            .fOutput;
    };
    const struct {
        // The offset from GMT in seconds: 5,400 is one and a half hours and is written as +01:30,
        // and -18,000 is written as -05:00. The unknown offset gives no time at all, while the
        // date is still written.
        int32_t fOffset;
        std::string fTime;   // empty: no time dataset
    } cases[] = {{5400, "10:30:05+01:30"}, {-3600 * 5, "10:30:05-05:00"}, {CDateTime::kUnknownGMTOffset, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fOffset);
        s.fFlow.fNow = CDateTime();
        s.fFlow.fNow.SetYear(2026);
        s.fFlow.fNow.SetMonth(5);
        s.fFlow.fNow.SetDay(14);
        s.fFlow.fNow.SetHour(10);
        s.fFlow.fNow.SetMinute(30);
        s.fFlow.fNow.SetSecond(5);
        s.fFlow.fNow.SetGMTOffset(c.fOffset);
        {
            // The block ends before exiftool runs, so the document and its temporary opening are
            // gone by the time another program reads the file.
            CRawImageFile document(s.Spec("S.vxf"), false, 0);
            CRawImageFile::CTempOpen open(&document, false);
            ASSERT_FALSE(open.Failed());
            // The cases share S.vxf. A time left by the case before would otherwise still be found
            // in the last case, which expects none.
            document.RemoveIPTCTags(60);
            s.fFlow.AddCaptureIPTC(&document);
            ASSERT_EQ(document.Write(), 0);
        }
        // The caption is the file's own name without its extension, here S.
        std::string expected = "By-line: Ada Quill\nCopyrightNotice: (c) 2026 Quill\nCaption-Abstract: S\n"
                               "DateCreated: 2026:05:14\n";
        if (!c.fTime.empty())
            expected += "TimeCreated: " + c.fTime + "\n";
        expected += "ApplicationRecordVersion: 2\n";
        EXPECT_EQ(datasets("S.vxf"), expected);
    }

    // Without a current file nothing is copied; with one its datasets go into another file.
    EXPECT_FALSE(s.fFlow.CopyIPTCFromCurrentFile());
    // Makes S.vxf current as the last case above left it, that is, with a caption and a date but
    // no time.
    s.fFlow.SetCurrentCapture(s.Path("S.vxf"), 6, 4, 4);
    EXPECT_TRUE(s.fFlow.CopyIPTCFromCurrentFile());
    s.fFlow.WriteIPTCTemplateToFile(s.Spec("T.vxf"));
    const std::string written = datasets("T.vxf");
    EXPECT_NE(written.find("By-line: Ada Quill\n"), std::string::npos) << written;
    // The caption in T.vxf is S and not T: the copied datasets go in as they are and are not made
    // anew for the file that receives them.
    EXPECT_NE(written.find("Caption-Abstract: S\n"), std::string::npos) << written;
    // The file is still a readable raw file.
    CRawImageFile reread(s.Spec("T.vxf"), false, 0);
    EXPECT_TRUE(reread.ContainsRawData());
    // A file that is not there is left alone.
    s.fFlow.WriteIPTCTemplateToFile(s.Spec("missing.vxf"));
    EXPECT_FALSE(FileExists(s.Spec("missing.vxf")));
}

// The shown adjustments replace the current file's current setting in the file, keeping its name.
TEST(CaptureFlowPreview, StoringTheShownAdjustmentsIntoTheCurrentFile)
{
    sPreviewSetup s;
    WriteFile(s.Path("a.vxf"), sMiniVxf().Build());
    {
        CRawImageFile document(s.Spec("a.vxf"), false, 0);
        CRawImageFile::CTempOpen open(&document, false);
        ASSERT_FALSE(open.Failed());
        // The index -1 appends, so "Warm 5000" becomes setting 0 and "Warm 5600" setting 1. The
        // second one is there to show that storing leaves the other settings alone.
        for (int32_t temperature : {5000, 5600}) {
            auto* setting = new CHistoryEntry;
            setting->SetImageCorrection(new CImageCorrection);
            setting->SetImageDescription(new CImageDescription);
            setting->GetImageCorrection()->SetColorTemperature(temperature);
            setting->SetUserName("Warm " + std::to_string(temperature));
            document.AddSetting(setting, -1);
        }
        document.SetCurrentSettingIndex(0);
        ASSERT_EQ(document.Write(), 0);
    }
    // Not held by the browser model: nothing is stored.
    s.fFlow.SetCurrentCapture(s.Path("a.vxf"), 6, 4, 4);
    s.fCorrection.SetColorTemperature(7100);
    s.fFlow.StoreCurrentSetting();
    EXPECT_TRUE(s.fBrowser.fUpdated.empty());

    // The same call with the same adjustments now stores, so the document added here is the only
    // thing that made the difference.
    s.fBrowser.AddFile(new CRawImageFile(s.Spec("a.vxf"), false, 0));
    s.fFlow.StoreCurrentSetting();
    EXPECT_EQ(s.fBrowser.fUpdated, std::vector<std::string>{"a.vxf"});
    // A new document reads the file from the disk, so the checks below see what was written and
    // not what the browser's document holds in memory.
    CRawImageFile reread(s.Spec("a.vxf"), false, 0);
    // Still two settings with index 0 current: the shown adjustments took the old setting's place
    // and were not appended.
    ASSERT_EQ(reread.GetSettingCount(), 2);
    EXPECT_EQ(reread.GetCurrentSettingIndex(), 0);
    const CImageSetting* stored = reread.GetSetting(0);
    EXPECT_EQ(stored->GetImageCorrection()->GetColorTemperature(), 7100);
    EXPECT_EQ(stored->GetUserName(), "Warm 5000");
    // The replacement has to be a history entry and not just a plain setting, because the action
    // is stored only there.
    const auto* entry = dynamic_cast<const CHistoryEntry*>(stored);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetAction(), 3);
    EXPECT_EQ(reread.GetSetting(1)->GetImageCorrection()->GetColorTemperature(), 5600);
}

// The camera previews' white: the shown adjustments' temperature, else the stored camera gains,
// else a 5000 K white that is stored and handed to the camera.
TEST(CaptureFlowPreview, PixelCorrectionForCameraPreviews)
{
    const struct {
        const char* fName;
        int32_t fTemperature;
        double fStoredRed;              // the preferences' camera gains: (red, 1, 1.5)
        int32_t fExpectedTemperature;   // 0: the stored gains
        bool fToCamera;
    } cases[] = {
        {"the shown temperature", 6500, 0, 6500, true},
        {"stored camera gains", 0, 1.8, 0, false},
        {"nothing stored: 5000 K", 0, 0, 5000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        CPreferences preferences;
        const std::unique_ptr<CPreferences*, void (*)(CPreferences**)> restore(new CPreferences*(gPreferences),
                                                                               [](CPreferences** saved) {
                                                                                   gPreferences = *saved;
                                                                                   delete saved;
                                                                               });
        gPreferences = &preferences;
        // A stored red of 0 counts as nothing stored, even though green and blue are set to 1 and
        // 1.5. The last case depends on this.
        preferences.SetCameraGains(c.fStoredRed, 1, 1.5);
        // A temperature of 0 means that the shown adjustments have none, which sends the flow on
        // to the stored gains.
        s.fCorrection.SetColorTemperature(c.fTemperature);
        s.fFlow.SetupPixelCorrection();
        EXPECT_TRUE(s.fImageData.IsMarked());
        const Matrix3x1 gains = s.fFlow.GetPixelCorrection()->GetGains();
        std::vector<double> expected = {c.fStoredRed, 1, 1.5};
        if (c.fExpectedTemperature != 0) {
            // A separate correction works out the gains for the expected temperature. As both
            // sides do the same calculation, the numbers are compared for equality without a
            // tolerance.
            CCameraPixelCorrection reference(0, 0);
            reference.SetColorTemperature(c.fExpectedTemperature, false, 0);
            const Matrix3x1 target = reference.GetGains();
            expected = {target[0], target[1], target[2]};
        }
        EXPECT_EQ((std::vector<double>{gains[0], gains[1], gains[2]}), expected);
        // Stored camera gains are applied to the previews but not sent to the camera; a white
        // worked out from a temperature is sent exactly once.
        EXPECT_EQ(s.fProxy.fBalances,
                  c.fToCamera ? std::vector<std::vector<double>>{expected} : std::vector<std::vector<double>>{});
        // Without a shown temperature the preferences must end up with the gains in use: unchanged
        // if they were stored before, the 5000 K white if there were none.
        if (c.fTemperature == 0) {
            double red = 0, green = 0, blue = 0;
            preferences.GetCameraGains(red, green, blue);
            EXPECT_EQ((std::vector<double>{red, green, blue}), expected);
        }
    }
}

TEST(CaptureFlowPreview, NamesOfWrittenCaptureBuffers)
{
    CFixtureFolder folder;
    const CFileSpec spec(std::string(folder / "").c_str());
    // The content of one byte does not matter, since only the existence of the name is looked at.
    const auto take = [&](const std::string& name) { WriteFile(folder / (name + ".vxf"), {1}); };
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, "S"), "cS");
    take("cS");
    // Letters are tried only after the plain name is taken, from a to z, and then the search goes
    // on behind the z with a second letter.
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, "S"), "cSa");
    for (char letter = 'a'; letter <= 'z'; ++letter)
        take(std::string("cS") + letter);
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, "S"), "cSza");
    take("cSza");
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, "S"), "cSzb");

    // 26 characters give a 27-character name: nothing. 25 characters: only cS is tried.
    const std::string long26(26, 'L'), long25(25, 'L');
    // A name may have 26 characters at most, the leading c included. With 25 characters from the
    // source the plain name just fits, but a letter after it would make 27, so once that name is
    // taken the answer is empty.
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, long26), "");
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, long25), "c" + long25);
    take("c" + long25);
    EXPECT_EQ(CCaptureFlow::CaptureBufferName(spec, long25), "");
}

namespace {

// A capture record with white gains and a counter to know it by.
CSourceInfo CaptureRecord()
{
    CSourceInfo record;
    record.SetSourceType(1);
    record.SetSourceCounter(4321);
    record.GetCaptureInfo()->GetBufferInfo().SetWhiteGains(2.0, 1.0, 1.5);
    return record;
}

// The source of a written capture buffer: a small VXF with stored settings bytes (tag 46277) and
// a capture record.
const std::vector<uint8_t> kStoredSettings = {0, 0, 0, 0, 0, 0, 0, 0, 0x5A, 0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The function returns nothing because ASSERT macros need that. A failed one leaves only this
// function, marks the test as failed and lets the caller carry on.
void WriteCaptureSource(const std::string& path)
{
    // The record is written by a document into a new file without a raw header and its bytes
    // stored in the source's header, which would otherwise build one from its own values.
    const std::string records = path + ".records";
    {
        // The document is closed and destroyed at the end of this block, before the file is opened
        // again as a stream below.
        CRawImageFile document(CFileSpec(records.c_str()), true, 0);
        ASSERT_EQ(document.Open(false), 0);
        const CSourceInfo record = CaptureRecord();
        ASSERT_EQ(document.WriteSourceInfo(&record), 0);
        document.SetRawSize(1, 1);
        ASSERT_EQ(document.Write(), 0);
        document.Close();
    }
    std::vector<uint8_t> recordBytes;
    uint16_t recordType = 0;
    {
        CFileSpec spec(records.c_str());
        spec.SetAccessMode(CFileSpec::kAccessReadOnly);
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
        ASSERT_NE(stream, nullptr);
        // The directory and the stream live only inside this block, so the bytes and their type
        // are copied out to variables declared before it.
        CImageFileDirectory tree(stream.get(), true, false);
        uint64_t size = 0;
        CStream* data = tree.GetTagStream(kTagSourceInfo, &size);
        ASSERT_NE(data, nullptr);
        recordBytes.resize(static_cast<size_t>(size));
        data->ReadBytes(recordBytes.data(), int32_t(recordBytes.size()));
        // The type is kept with the bytes so that the tag in the source has the same type as the
        // one the document wrote.
        recordType = tree.GetTagType(kTagSourceInfo);
    }
    // The helper file is removed here so that it does not appear in the folder listings the
    // callers compare.
    std::remove(records.c_str());
    sMiniVxf vxf;
    // The lambda refers to the local bytes by reference, which is sound because Build runs it
    // below while they still exist.
    vxf.fExtraTags = [&](CRawTiffHeader& header) {
        header.SetTagData(kIfd0, kTagSourceInfo, recordBytes.data(), uint32_t(recordBytes.size()), false, recordType);
        header.SetTagData(kIfd0, kTagSettings, const_cast<uint8_t*>(kStoredSettings.data()),
                          uint32_t(kStoredSettings.size()), false, eTiffUndefined);
    };
    WriteFile(path, vxf.Build());
}

// Every entry of the folder, hidden ones included, sorted.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives the entries in no fixed order, so without sorting two listings of
    // the same folder could differ.
    std::sort(names.begin(), names.end());
    return names;
}

// A capture buffer of 7 x 5 pixels: 14-bit samples, a 16-bit preview and a 4 x 3 thumbnail.
struct sCaptureBuffer {
    static constexpr int32_t kWidth = 7, kHeight = 5;
    std::vector<uint16_t> fSamples, fPreview;
    std::vector<uint8_t> fThumbnail;
    sCaptureBuffer()
    {
        // 7 x 5 pixels with three channels make 105 values in each buffer.
        for (size_t i = 0; i < size_t(kWidth) * kHeight * 3; ++i) {
            // The remainder keeps the samples within 0 to 16,383, which is 14 bits. Shifted left
            // by two, the largest possible value is 65,532 and still fits 16 bits.
            fSamples.push_back(uint16_t(i * 467 % 16384));
            fPreview.push_back(uint16_t(i * 1201 % 65536));
        }
        // The 36 bytes run from 0 to 245, so no value repeats and a swapped pixel or channel would
        // be noticed.
        for (size_t i = 0; i < 4 * 3 * 3; ++i)
            fThumbnail.push_back(uint8_t(i * 7));
    }
};

}   // namespace

// A buffer of source S beside cS to cSz becomes cSza: the record, the samples in the full 16-bit
// range, the preview, the thumbnail, the source's stored settings and the capture's datasets,
// with nothing else left in the folder.
TEST(CaptureFlowPreview, ACaptureBufferBecomesANewFileBesideTheTakenNames)
{
    sPreviewSetup s;
    CPreferences preferences;
    const std::unique_ptr<CPreferences*, void (*)(CPreferences**)> restore(new CPreferences*(gPreferences),
                                                                           [](CPreferences** saved) {
                                                                               gPreferences = *saved;
                                                                               delete saved;
                                                                           });
    gPreferences = &preferences;
    preferences.SetByline("Ada Quill");
    preferences.SetCopyright("(c) 2026 Quill");
    s.fFlow.fNow.SetYear(2026);
    s.fFlow.fNow.SetMonth(5);
    s.fFlow.fNow.SetDay(14);
    s.fFlow.fNow.SetHour(10);
    s.fFlow.fNow.SetMinute(30);
    s.fFlow.fNow.SetSecond(5);
    // -27,000 seconds, seven and a half hours west. The minutes take the sign of the hours, which
    // gives -07:30 in the file.
    s.fFlow.fNow.SetGMTOffset(-3600 * 7 - 1800);
    WriteCaptureSource(s.Path("S.vxf"));
    WriteFile(s.Path("cS.vxf"), {1});
    for (char letter = 'a'; letter <= 'z'; ++letter)
        WriteFile(s.Path(std::string("cS") + letter + ".vxf"), {1});
    // Listed after the source and the 27 taken names are in place, so anything further in the
    // later listing comes from the save.
    const std::vector<std::string> before = FolderEntries(s.fFolder.Path());
    s.fFlow.SetOutputFolder(s.fFolder.Path());
    // The size of the buffers is not passed to SaveBufferAsFile. It is taken from the current
    // preview size set here, so it must match the buffers or the save would read past their end.
    s.fFlow.SetCurrentCapture(s.Path("S.vxf"), sCaptureBuffer::kWidth, sCaptureBuffer::kHeight, 4);
    const sCaptureBuffer buffer;
    CRawImageFile source(s.Spec("S.vxf"), false, 0);
    // The call returns nothing, so whether it worked is seen only from the folder, the written
    // file and the log.
    s.fFlow.SaveBufferAsFile(&source, 4, 3, buffer.fThumbnail.data(), buffer.fSamples.data(), buffer.fPreview.data());

    std::vector<std::string> expected = before;
    expected.push_back("cSza.vxf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(s.fFolder.Path()), expected);

    CRawImageFile written(s.Spec("cSza.vxf"), false, 0);
    ASSERT_EQ(written.Open(true), 0);
    CImageFileDirectory* tree = written.GetImageFileDirectory();
    EXPECT_EQ(tree->GetWidth(), uint32_t(sCaptureBuffer::kWidth));
    EXPECT_EQ(tree->GetHeight(), uint32_t(sCaptureBuffer::kHeight));
    uint32_t bytes = 0;
    CStream* strip = tree->GetStripStream(0, &bytes);
    ASSERT_NE(strip, nullptr);
    // The whole image lies in one strip: 105 samples of two bytes are 210 bytes. The check must
    // stop the test here, since the loop below reads that many.
    ASSERT_EQ(bytes, buffer.fSamples.size() * 2);
    std::vector<uint16_t> samples;
    // The stream returns signed numbers; the cast brings samples of 32,768 and more back to their
    // unsigned value.
    for (size_t i = 0; i < buffer.fSamples.size(); ++i)
        samples.push_back(uint16_t(strip->ReadInt16()));
    std::vector<uint16_t> shifted;
    // Multiplying by four spreads 14 bits over the 16-bit range, so 16,383 becomes 65,532.
    for (const uint16_t sample : buffer.fSamples)
        shifted.push_back(uint16_t(sample << 2));
    EXPECT_EQ(samples, shifted);

    int32_t width = sCaptureBuffer::kWidth, height = sCaptureBuffer::kHeight;
    bool marked = false;
    std::vector<uint16_t> preview(buffer.fPreview.size());
    ASSERT_EQ(written.ReadUngainedPreview(preview.data(), width, height, marked, false, false), 0);
    EXPECT_EQ(width, sCaptureBuffer::kWidth);
    EXPECT_EQ(height, sCaptureBuffer::kHeight);
    EXPECT_TRUE(marked);
    EXPECT_EQ(preview, buffer.fPreview);

    int32_t thumbnailWidth = 0, thumbnailHeight = 0;
    // The reader gets a buffer of the full thumbnail size, whatever the stored one needs, and it
    // is cut to the 36 bytes of a 4 x 3 image before comparing.
    std::vector<uint8_t> thumbnail(sizeof(sThumbnail));
    ASSERT_EQ(written.ReadThumbnail(thumbnailWidth, thumbnailHeight, thumbnail.data()), 0);
    EXPECT_EQ(thumbnailWidth, 4);
    EXPECT_EQ(thumbnailHeight, 3);
    thumbnail.resize(buffer.fThumbnail.size());
    EXPECT_EQ(thumbnail, buffer.fThumbnail);

    uint64_t settingsSize = 0;
    CStream* settings = tree->GetTagStream(kTagSettings, &settingsSize);
    ASSERT_NE(settings, nullptr);
    std::vector<uint8_t> settingsBytes(static_cast<size_t>(settingsSize));
    settings->ReadBytes(settingsBytes.data(), int32_t(settingsBytes.size()));
    // The settings bytes come from the source file as they are, so the comparison is byte by byte
    // with what WriteCaptureSource stored.
    EXPECT_EQ(settingsBytes, kStoredSettings);
    written.Close();

    // The record is asked for after Close, so it must be available without the file being open.
    // The tree and the streams taken from it are not used any more from here on.
    const CSourceInfo* record = written.GetSourceInfo();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetSourceCounter(), 4321);
    double neutral[3] = {}, expectedNeutral[3] = {};
    record->GetCaptureInfo()->GetBufferInfo().GetNeutral(neutral);
    CaptureRecord().GetCaptureInfo()->GetBufferInfo().GetNeutral(expectedNeutral);
    EXPECT_EQ(std::vector<double>(neutral, neutral + 3), std::vector<double>(expectedNeutral, expectedNeutral + 3));

    // Skipping comes last on purpose of the order: a failure in the checks above still counts on a
    // machine without exiftool.
    if (RunCommand("exiftool -ver").fStatus != 0)
        GTEST_SKIP() << "exiftool is not installed: the datasets are not read back";
    const sCommandResult datasets =
        RunCommand("exiftool -s -s -IPTC:By-line -IPTC:CopyrightNotice -IPTC:Caption-Abstract -IPTC:DateCreated "
                   "-IPTC:TimeCreated '" +
                   s.Path("cSza.vxf") + "'");
    // The caption is the new file's name, cSza, and not that of the source S.
    EXPECT_EQ(datasets.fOutput, "By-line: Ada Quill\nCopyrightNotice: (c) 2026 Quill\nCaption-Abstract: cSza\n"
                                "DateCreated: 2026:05:14\nTimeCreated: 10:30:05-07:30\n");
    const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + s.Path("cSza.vxf") + "'");
    EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
}

// Nothing is written, and the reason logged, when the buffer cannot make a whole file; the
// folder keeps exactly what it held (no temporary either).
TEST(CaptureFlowPreview, ACaptureBufferThatCannotBeWrittenLeavesNothing)
{
    const sCaptureBuffer buffer;
    // The defaults describe a save that would work. Each case names only what it spoils, so the
    // logged text can be traced to that one change.
    const struct {
        const char* fName;
        std::string fSource = "S";
        int32_t fPreviewWidth = sCaptureBuffer::kWidth;
        bool fSamples = true;
        int32_t fThumbnailWidth = 4;
        bool fMissingFolder = false;
        bool fNameTakenMeanwhile = false;
        std::string fLogged;
    } cases[] = {
        {.fName = "a source name of 26 characters",
         .fSource = std::string(26, 'L'),
         .fLogged = "no free name for LLLLLLLLLLLLLLLLLLLLLLLLLL.vxf"},
        {.fName = "no samples", .fSamples = false, .fLogged = "a buffer or the source is missing"},
        {.fName = "no preview size", .fPreviewWidth = 0, .fLogged = "an image of 0 x 5"},
        {.fName = "a thumbnail too wide", .fThumbnailWidth = 301, .fLogged = "with a thumbnail of 301 x 3"},
        {.fName = "the output folder is missing", .fMissingFolder = true, .fLogged = "cannot be created"},
        {.fName = "another file takes the name meanwhile",
         .fNameTakenMeanwhile = true,
         .fLogged = "could not be named (another file took the name meanwhile)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        WriteCaptureSource(s.Path(c.fSource + ".vxf"));
        const std::vector<uint8_t> theirs = {7, 7, 7};
        // The flow asks for the time while it is saving, after it has settled on the name cS.
        // Writing the file in that moment makes the name taken when the finished file is to
        // receive it.
        if (c.fNameTakenMeanwhile)
            s.fFlow.fOnDateTime = [&] { WriteFile(s.Path("cS.vxf"), theirs); };
        std::vector<std::string> expected = FolderEntries(s.fFolder.Path());
        if (c.fNameTakenMeanwhile)
            expected.push_back("cS.vxf");
        std::sort(expected.begin(), expected.end());
        // The missing folder must not be created by the save either, as the listing of its parent
        // below would then show it.
        s.fFlow.SetOutputFolder(c.fMissingFolder ? s.Path("missing") : s.fFolder.Path());
        // The current file stays S.vxf even where the source has another name, so the name in the
        // log and the new file's name come from the source document.
        s.fFlow.SetCurrentCapture(s.Path("S.vxf"), c.fPreviewWidth, sCaptureBuffer::kHeight, 4);
        CRawImageFile source(s.Spec(c.fSource + ".vxf"), false, 0);
        // Empties the log, so the entries checked below were all made by the save itself.
        TakeLogEntries();
        s.fFlow.SaveBufferAsFile(&source, c.fThumbnailWidth, 3, buffer.fThumbnail.data(),
                                 c.fSamples ? buffer.fSamples.data() : nullptr, buffer.fPreview.data());
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, "CCaptureFlow::SaveBufferAsFile - ")) << testing::PrintToString(log);
        EXPECT_TRUE(LogHas(log, c.fLogged)) << testing::PrintToString(log);
        EXPECT_EQ(FolderEntries(s.fFolder.Path()), expected);
        // The other file's three bytes must survive: the save gives up rather than replace a file
        // it did not make.
        if (c.fNameTakenMeanwhile)
            EXPECT_EQ(ReadFile(s.Path("cS.vxf")), theirs);
    }
}

// The as-shot neutral of the current camera capture, from its capture record only.
TEST(CaptureFlowPreview, AsShotNeutralOfTheCurrentCapture)
{
    double expected[3] = {};
    CaptureRecord().GetCaptureInfo()->GetBufferInfo().GetNeutral(expected);
    const struct {
        const char* fName;
        bool fCurrent;
        int32_t fKind;
        bool fRecord;
        bool fFound;
    } cases[] = {
        {"no current file", false, 1, true, false},
        {"a current file that is no camera capture", true, 0, true, false},
        {"a camera capture that holds no raw data", true, 1, false, false},
        {"a camera capture with its record", true, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        // Without a record the file is only the first four bytes of a little-endian TIFF header,
        // so there is no directory to read and no raw data to find.
        if (c.fRecord)
            WriteCaptureSource(s.Path("a.vxf"));
        else
            WriteFile(s.Path("a.vxf"), {'I', 'I', 42, 0});
        if (c.fCurrent) {
            s.fFlow.SetCurrentCapture(s.Path("a.vxf"), 6, 4, 4);
            // Set after SetCurrentCapture, which always makes the kind 1.
            s.fFlow.SetCurrentKind(c.fKind);
        }
        double neutral[3] = {-1, -1, -1};
        // The answer is the return value. Only after true are the three numbers checked, so a
        // caller should not rely on the array after false.
        EXPECT_EQ(s.fFlow.GetCurrentAsShotNeutral(neutral), c.fFound);
        if (c.fFound)
            EXPECT_EQ(std::vector<double>(neutral, neutral + 3), std::vector<double>(expected, expected + 3));
    }
}

// The camera previews' pixel correction takes a file's sensor type and IR filter: from the
// browser model's document, else from the file opened for the call; an empty path or a file
// that does not open leave it as it was.
TEST(CaptureFlowPreview, CameraTypeFromAFile)
{
    // The inner function copies the type and the filter, because it is run by Build long after
    // this call has returned.
    const auto sensor = [](int32_t type, int32_t filter) {
        return [=](CRawTiffHeader& header) {
            header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, type, kTiffTypeChoose);
            header.SetIntegerTag(kMakerNoteIfd, kIRFilterMaker, filter, kTiffTypeChoose);
        };
    };
    const struct {
        const char* fName;
        std::string fFile;
        bool fHeld;
        std::pair<int32_t, int32_t> fExpected;
    } cases[] = {
        {"held by the browser model", "held.vxf", true, {9, 2}},
        {"opened for the call", "loose.vxf", false, {11, 1}},
        {"an empty path", "", false, {4, 0}},
        {"a file that is not there", "missing.vxf", false, {4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sPreviewSetup s;
        // The browser's document is made from the file with sensor 9 and filter 2, before the file
        // is written again below. If the flow opened the file for this case, it would find 12 and
        // 1 instead.
        s.AddVxf("held.vxf", 12, 9, sensor(9, 2));
        // The file changes on the disk: the browser model's document is the one asked.
        sMiniVxf changed;
        changed.fExtraTags = sensor(12, 1);
        WriteFile(s.Path("held.vxf"), changed.Build());
        sMiniVxf loose;
        loose.fExtraTags = sensor(11, 1);
        WriteFile(s.Path("loose.vxf"), loose.Build());
        const CFileSpec file = c.fFile.empty() ? CFileSpec() : s.Spec(c.fFile);
        // The answer is true in all four cases, the missing file included, so it does not tell
        // whether a type was found.
        EXPECT_TRUE(s.fFlow.SetCameraTypeFromFile(file));
        const CCameraPixelCorrection* correction = s.fFlow.GetPixelCorrection();
        // The pair 4 and 0 is what the flow's correction holds before the call, so the last two
        // cases check that nothing was changed.
        EXPECT_EQ(std::make_pair(correction->fCCDType, correction->fIRFilter), c.fExpected);
    }
}
