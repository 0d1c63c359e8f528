// The photographer's road on a stitched back (sensor type 12): captures imported from the card,
// a flat field of the back measured as a custom white of the stitched kind, and a later capture
// whose segments differ by steps of up to 3 % that the flat field does not have, developed with
// it. With "UseCWTS60" the seam bands of the capture are kept while it is read and every
// development strip blends the steps out; with "CWNoSeamless" they stay. The steps are measured
// against the capture's seam-free twin (the same scene and noise), developed alike. One strip and
// eight strips develop alike; the raw noise reduction is off ("noNr"), so that the figures are
// the seam correction's alone. A noisier pair of the same kind, their settings carrying the
// custom white, comes out of the export tool's full-size JPEG as even across the seams: its
// noise keeps the 8-bit picture from lying flat on whole levels, where a step below one level
// would round away.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "RawDocumentSupport.h"
#include "UCameraImage.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCardImport.h"
#include "UCaptureGenerator.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UProcessParams.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

struct sStitchedCapture {
    // `noise`: the image samples' noise, uniform within plus and minus that many levels.
    explicit sStitchedCapture(bool steps, uint32_t seed, int32_t noise = 4)
    {
        sCaptureParameters p;
        p.fSeed = seed;
        p.fSensorType = 12;
        p.fRotation = 0;
        p.fCalibration = "plain";
        p.fRawCorrectionFlags = 0x2000;
        p.fFlatScene = 6000;
        p.fFallOff = 0.25;
        p.fKeepSamples = false;
        p.fImageNoise = noise;
        if (steps) {
            // Up to 3 % between segments, different for every channel, changing along the seams.
            for (int32_t s = 0; s < 8; ++s)
                for (int32_t c = 0; c < 4; ++c)
                    p.fSeam.fSegmentGain[s][c] = 0.03 * (((s * 5 + c * 3) % 7) / 6.0) - 0.01;
            p.fSeam.fSegmentWave = 0.3;
        }
        std::string why;
        EXPECT_EQ(MakeCapture(p, fCapture, &why), 0) << why;
        const std::string card = fFolder.Write("CF0001.KVW", fCapture.fBytes);
        fCapture.fBytes.clear();
        // The back reads its sensor through four outputs: the capture is finished by its import,
        // and the photographer develops the imported file.
        CTaskManagerMac manager;
        auto* camera = new CCameraMac(nullptr, nullptr, nullptr);
        camera->SetTaskManager(&manager);
        CCameraProxyDirect proxy(camera, nullptr, nullptr, 0);   // the camera goes with the proxy
        CCardImporter importer(&proxy, std::filesystem::path(card).parent_path().string() + "/imported");
        const sCaptureOutcome outcome = importer.ImportCapture(card);
        camera->SetTaskManager(nullptr);
        EXPECT_EQ(outcome.fResult, 0) << outcome.fText << " " << outcome.fLogLine;
        fPath = outcome.fPath;
        fDocument = std::make_unique<CRawImageFile>(CFileSpec(fPath.c_str()), false, 0);
    }
    CFolder fFolder;
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

// Across the vertical seam at 4,522 and the horizontal one at 3,366, reaching more than the
// blend's 512 pixels beyond the crossing along both seams.
const CXRect kRect(3900, 2366, 5140, 4366);
constexpr int32_t kSeamColumn = 4522, kSeamRow = 3366;

std::vector<uint16_t> Develop(CRawImageFile& document, const CCustomWhite& white, int32_t strips)
{
    CTaskManagerMac manager;
    CCameraImage image;
    image.SetTaskManager(&manager);
    SetKey("Smp", strips);
    sProcessParams job;
    double gains[3] = {1, 1, 1};
    document.GetAsShotNeutral(gains);
    job.fWhiteGains = Matrix3x1(gains[0], gains[1], gains[2]);
    job.fExposure = 0.6;
    job.fFilmCurve = 0;
    job.fRect = kRect;
    job.fIsoGain = document.GetIsoGain();
    job.fAnalogGain = document.GetAnalogGain();
    job.fIntegrationMs = document.GetIntegrationSeconds() * 1000.0;
    job.fCustomWhite = CopyCustomWhite(&white);
    CMemoryFileStream out(false);
    EXPECT_TRUE(image.ProcessImage(&out, &document, nullptr, job, nullptr, true));
    RemoveKey("Smp");
    std::vector<uint16_t> values(out.Bytes().size() / 2);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = uint16_t(out.Bytes()[2 * i] | out.Bytes()[2 * i + 1] << 8);
    return values;
}

// The largest step per colour at the two seams, relative to the level: the means of 4 pixel
// columns (rows) each side, a few pixels off the seam, over runs of `run` positions along it,
// farther than `apart` from the other seam. The seams may be put elsewhere: at a place without
// a seam the same measure gives its own floor.
// With a twin (the same scene and noise without the steps, developed alike) the step is that of
// rgb / twin, so that the noise the two share does not pass for a step.
double LargestStep(const std::vector<uint16_t>& rgb, int32_t apart, const std::vector<uint16_t>* twin = nullptr,
                   int32_t run = 64, int32_t seamColumn = kSeamColumn, int32_t seamRow = kSeamRow)
{
    const int32_t w = kRect.GetWidth(), h = kRect.GetHeight();
    const auto at = [&](int32_t x, int32_t y, int32_t c) {
        const size_t i = (size_t(y) * w + x) * 3 + c;
        return twin ? double(rgb[i]) / std::max<double>((*twin)[i], 1) : double(rgb[i]);
    };
    double largest = 0;
    const int32_t column = seamColumn - kRect.fLeft, row = seamRow - kRect.fTop;
    for (int32_t c = 0; c < 3; ++c) {
        for (int32_t y0 = 16; y0 + run < h - 16; y0 += run) {
            if (y0 + run > row - apart && y0 < row + apart)
                continue;
            double before = 0, after = 0;
            for (int32_t y = y0; y < y0 + run; ++y)
                for (int32_t j = 0; j < 4; ++j) {
                    before += at(column - 8 + j, y, c);
                    after += at(column + 4 + j, y, c);
                }
            largest = std::max(largest, std::fabs(after / before - 1));
        }
        for (int32_t x0 = 16; x0 + run < w - 16; x0 += run) {
            if (x0 + run > column - apart && x0 < column + apart)
                continue;
            double before = 0, after = 0;
            for (int32_t x = x0; x < x0 + run; ++x)
                for (int32_t j = 0; j < 4; ++j) {
                    before += at(x, row - 8 + j, c);
                    after += at(x, row + 4 + j, c);
                }
            largest = std::max(largest, std::fabs(after / before - 1));
        }
    }
    return largest;
}

// The settings of an imported capture take the custom white as the photographer gives it: scene
// calibration on, with its cast correction and equalization. Read back, they hold it whole. The
// exposure comes down to 0.4, so that the flat field lies in the picture's middle tones (at 1 it
// meets the highlights, where no step can show).
void GiveCustomWhite(const std::string& path, const CCustomWhite& white)
{
    {
        CRawImageFile document(CFileSpec(path.c_str()), true, 0);
        CImageSetting* setting = document.CurrentSetting();
        ASSERT_NE(setting, nullptr);
        CImageCorrection* correction = setting->GetImageCorrection();
        ASSERT_NE(correction, nullptr);
        correction->SetCustomWhite(std::unique_ptr<CCustomWhite>(CopyCustomWhite(&white)));
        correction->SetApplySceneCalibration(true);
        correction->SetApplySceneCastCorrection(true);
        correction->SetApplySceneEqualization(true);
        correction->SetApplyEV(true);
        correction->SetEV(0.4);
        ASSERT_EQ(document.WriteSettings(), 0);
    }
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    CImageSetting* setting = document.CurrentSetting();
    ASSERT_NE(setting, nullptr);
    const CCustomWhite* stored = setting->GetImageCorrection()->GetCustomWhite();
    EXPECT_EQ(stored->fVersion, 200);
    EXPECT_EQ(stored->fWidth, white.fWidth);
    EXPECT_EQ(stored->fHeight, white.fHeight);
    EXPECT_EQ(stored->fRGGBData, white.fRGGBData);
    EXPECT_TRUE(setting->GetImageCorrection()->GetApplySceneCalibration());
}

// Exports the capture folder with the full-size JPEG preset through the export tool, in a home
// of its own under `scratch`; the tool's start loads the debug keys given from the key file
// (the service key file beside it lets them load unasked). The JPEG's path, empty when none.
std::string ExportFullSize(const std::string& captures, const std::string& scratch,
                           const std::vector<const char*>& keys)
{
    const std::string support = scratch + "/data/Zevrin Razar";
    std::filesystem::create_directories(support);
    std::ofstream(support + "/Calibration.txt").put('\n');
    {
        std::ofstream file(support + "/DebugKeys.xml");
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                "<plist version=\"1.0\">\n<dict>\n\t<key>autoload</key>\n\t<real>1</real>\n";
        for (const char* key : keys)
            file << "\t<key>" << key << "</key>\n\t<real>1</real>\n";
        file << "</dict>\n</plist>\n";
    }
    const sCommandResult run = RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                          "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch +
                                          "' TZ=UTC '" ZR_EXPORT_TOOL "' --preset full '" + captures + "' '" +
                                          scratch + "/exported'");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch + "/exported", error))
        if (entry.path().extension() == ".jpg")
            return entry.path().string();
    ADD_FAILURE() << "no JPEG exported: " << run.fOutput;
    return {};
}

// The step across each seam of a picture against its twin's (two JPEGs of one size, decoded by
// djpeg), in levels, per colour: d is the picture less the twin; along the seam, in runs of
// about 768 lines, the columns (rows) from 16 to 128 pixels off the seam on either side are
// averaged over the run's lines, a straight line is fitted to either side, and the step is the
// difference of the two lines where they meet the seam. The fit takes out the slow ramps of the
// seam blend, and the JPEG's blocks (and its coarser colour) around the seam stay out of it; the
// long runs and wide sides average the noise the JPEG leaves in d (runs of 384 lines and sides of
// 48 columns left 0.14 to 0.24 level where there is no seam). Runs within 128 pixels of a
// crossing seam or of the picture's edge are left out. Arguments: the two pictures, the seam
// columns and the seam rows (commas between); prints the largest step of each seam, columns
// first, then the picture's mean level, width and height.
constexpr const char* kJpegStepScript = R"(
import re, subprocess, sys
import numpy as np
def decoded(path):
    data = subprocess.run(['djpeg', '-pnm', path], check=True, capture_output=True).stdout
    m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', data)
    w, h = int(m.group(1)), int(m.group(2))
    return np.frombuffer(data[m.end():], dtype=np.uint8).reshape(h, w, 3).astype(np.float64)
picture, twin = decoded(sys.argv[1]), decoded(sys.argv[2])
d = picture - twin
columns = [int(v) for v in sys.argv[3].split(',')]
rows = [int(v) for v in sys.argv[4].split(',')]
NEAR, FAR, RUN = 16, 128, 768
x = np.arange(-FAR, FAR) + 0.5
left, right = x < -NEAR, x > NEAR
def runs(length, crossing):
    cuts = sorted([(0, FAR)] + [(c - FAR, c + FAR) for c in crossing] + [(length - FAR, length)])
    spans = [(a[1], b[0]) for a, b in zip(cuts, cuts[1:]) if b[0] - a[1] > 0]
    for a, b in spans:
        n = max(1, round((b - a) / RUN))
        for k in range(n):
            yield a + (b - a) * k // n, a + (b - a) * (k + 1) // n
def largest(d, seam, crossing):
    worst = 0.0
    for a, b in runs(d.shape[0], crossing):
        p = d[a:b, seam - FAR:seam + FAR].mean(axis=0)
        for c in range(3):
            l = np.polyfit(x[left], p[left, c], 1)
            r = np.polyfit(x[right], p[right, c], 1)
            worst = max(worst, abs(np.polyval(r, 0.0) - np.polyval(l, 0.0)))
    return worst
steps = [largest(d, s, rows) for s in columns]
steps += [largest(d.transpose(1, 0, 2), s, columns) for s in rows]
print(' '.join(repr(v) for v in steps), repr(float(twin.mean())), twin.shape[1], twin.shape[0])
)";

// The largest steps of kJpegStepScript at the three columns and the row given (in the
// picture), one a seam, then the twin's mean level, width and height.
std::vector<double> JpegSteps(const std::string& picture, const std::string& twin, const int32_t columns[3],
                              int32_t row)
{
    const std::string where = std::to_string(columns[0]) + "," + std::to_string(columns[1]) + "," +
                              std::to_string(columns[2]) + " " + std::to_string(row);
    const sCommandResult run = RunPythonScript(kJpegStepScript, "'" + picture + "' '" + twin + "' " + where,
                                               eErrorOutput::kShow);
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    std::vector<double> values;
    std::istringstream in(run.fOutput);
    for (double v; in >> v;)
        values.push_back(v);
    EXPECT_EQ(values.size(), 7u) << run.fOutput;
    return values;
}

}   // namespace

// Three full-size captures imported, four developments and three full-size exports: minutes
// under the sanitizers, so it runs when ZR_FULL_SIZE_CAPTURES is set.
TEST(StitchedCustomWhiteDevelopment, TakesOutTheSegmentSteps)
{
    if (!std::getenv("ZR_FULL_SIZE_CAPTURES"))
        GTEST_SKIP() << "set ZR_FULL_SIZE_CAPTURES to develop full-size stitched captures";
    CInstalledDebugManager<> manager;
    CreateCwSmlHolder();
    CCustomWhiteTS60 reference;
    {
        const sStitchedCapture flat(false, 3);
        CTaskManagerMac tasks;
        CCameraImage image;
        image.SetTaskManager(&tasks);
        int32_t status = -1;
        ASSERT_TRUE(reference.CalculateFromImageFile(flat.fDocument.get(), &image, status));
    }
    ASSERT_TRUE(reference.IsUsable());
    ASSERT_EQ(reference.fVersion, 200);
    reference.fAdjustColors = true;
    reference.fAdjustLight = true;

    SetKey("UseCWTS60");
    SetKey("noNr");
    sStitchedCapture capture(true, 5);
    ASSERT_TRUE(capture.fDocument->SeamLessCollectData());
    ASSERT_NE(gCwSmlHolder->fCwSmlData, nullptr);
    EXPECT_EQ(gCwSmlHolder->fCwSmlData->fSource, capture.fPath);

    const std::vector<uint16_t> one = Develop(*capture.fDocument, reference, 1);
    SetKey("CWNoSeamless");
    const std::vector<uint16_t> left = Develop(*capture.fDocument, reference, 1);
    RemoveKey("CWNoSeamless");
    const std::vector<uint16_t> eight = Develop(*capture.fDocument, reference, 8);
    sStitchedCapture twin(false, 5);
    SetKey("CWNoSeamless");
    const std::vector<uint16_t> truth = Develop(*twin.fDocument, reference, 1);
    RemoveKey("CWNoSeamless");
    RemoveKey("noNr");
    // Runs of 64 rows (32 of each colour's plane); runs of 32 rows are printed beside them. The
    // floor: the same measure at column 3,960 and row 2,500, where there is no seam and no blend.
    const double far = LargestStep(one, 512, &truth), near = LargestStep(one, 48, &truth);
    const double leftFar = LargestStep(left, 512, &truth), leftNear = LargestStep(left, 48, &truth);
    const double noSeam = LargestStep(one, 48, &truth, 64, 3960, 2500);
    std::printf("largest step across the seams against the seam-free twin in runs of 64 rows, 512 pixels or more from "
                "their crossing: %.5f corrected, %.5f with CWNoSeamless; within 512 pixels of it (48 left out): %.5f "
                "and %.5f; where there is no seam %.5f; the twin alone %.5f, the corrected capture alone %.5f; in runs "
                "of 32 rows %.5f corrected, %.5f where there is no seam\n",
                far, leftFar, near, leftNear, noSeam, LargestStep(truth, 48), LargestStep(one, 48),
                LargestStep(one, 48, &truth, 32), LargestStep(one, 48, &truth, 32, 3960, 2500));
    // Measured by hand (RelWithDebInfo): 0.00048 corrected (far from the crossing and beside it),
    // 0.00028 where there is no seam, against 0.0086 left with "CWNoSeamless"; in runs of 32 rows
    // 0.00083 and 0.00041. The largest run of 32 (blue, rows 3,982 to 4,013) holds two spots of
    // 3 x 3 pixels 6 pixels either side of the seam that differ from the twin with
    // "CWNoSeamless" too, where the seam factors run smooth.
    EXPECT_GT(leftFar, 0.005);
    EXPECT_GT(leftNear, 0.005);
    EXPECT_LT(noSeam, 0.0005);   // the measure resolves the goal
    EXPECT_LT(far, 0.001);
    EXPECT_LT(near, 0.001);
    EXPECT_LT(LargestStep(truth, 48), 0.0005);
    EXPECT_LT(LargestStep(one, 48), 0.001);
    EXPECT_EQ(one, eight);
    RemoveKey("UseCWTS60");
    DeleteCwSmlHolder();

    // The export tool's full-size JPEGs of a capture, corrected and with "CWNoSeamless", and of
    // its twin with "CWNoSeamless": the custom white reaches the tool through the captures'
    // settings, and the tool's own start reads the keys. The pair's samples are noisier (about
    // 3 % of the level), which dithers the picture's 8-bit levels and the JPEG's block means.
    capture.fDocument.reset();
    twin.fDocument.reset();
    sStitchedCapture noisy(true, 7, 100), noisyTwin(false, 7, 100);
    // The full-size picture (8,320 x 6,194) shows the sensor from column 356 and row 257 (where
    // the planted steps appear in it), so the seams lie that much further left and up.
    const CXRect box(356, 257, 356 + 8320, 257 + 6194);
    const int32_t seams[3] = {2266 - box.fLeft, 4522 - box.fLeft, 6778 - box.fLeft}, seamRow = 3366 - box.fTop;
    // Places without a seam, halfway between them: what the measure finds where there is nothing.
    const int32_t between[3] = {(seams[0] + seams[1]) / 2, (seams[1] + seams[2]) / 2, seams[2] + 1128};
    const int32_t betweenRow = seamRow / 2;
    noisy.fDocument.reset();
    noisyTwin.fDocument.reset();
    GiveCustomWhite(noisy.fPath, reference);
    GiveCustomWhite(noisyTwin.fPath, reference);
    const auto captures = [](const sStitchedCapture& c) {
        return std::filesystem::path(c.fPath).parent_path().parent_path().parent_path().string();
    };
    const CFolder exports;
    const std::string even = ExportFullSize(captures(noisy), exports.Path("even"), {"UseCWTS60"});
    const std::string stepped = ExportFullSize(captures(noisy), exports.Path("stepped"), {"UseCWTS60", "CWNoSeamless"});
    const std::string seamFree = ExportFullSize(captures(noisyTwin), exports.Path("twin"), {"UseCWTS60", "CWNoSeamless"});
    ASSERT_FALSE(even.empty() || stepped.empty() || seamFree.empty());
    const std::vector<double> corrected = JpegSteps(even, seamFree, seams, seamRow);
    const std::vector<double> planted = JpegSteps(stepped, seamFree, seams, seamRow);
    const std::vector<double> floor = JpegSteps(even, seamFree, between, betweenRow);
    ASSERT_EQ(corrected.size(), 7u);
    ASSERT_EQ(planted.size(), 7u);
    ASSERT_EQ(floor.size(), 7u);
    std::printf("full-size JPEG (raw crop at %d, %d), largest step against the twin at the seams (columns %d, %d, %d, "
                "row %d), in levels: corrected %.3f %.3f %.3f %.3f, with CWNoSeamless %.3f %.3f %.3f %.3f; halfway "
                "between the seams %.3f %.3f %.3f %.3f; the twin's mean level %.1f\n",
                box.fLeft, box.fTop, seams[0], seams[1], seams[2], seamRow, corrected[0], corrected[1], corrected[2],
                corrected[3], planted[0], planted[1], planted[2], planted[3], floor[0], floor[1], floor[2], floor[3],
                corrected[4]);
    EXPECT_EQ(corrected[5], box.GetWidth());
    EXPECT_EQ(corrected[6], box.GetHeight());
    // Measured by hand: corrected 0.19, 0.10, 0.13 and 0.06 level, with "CWNoSeamless" 0.97,
    // 0.77, 0.78 and 0.97, halfway between the seams 0.04 to 0.05 (what the noise leaves in the
    // measure). The measure must resolve the goal before the seams are held to it.
    EXPECT_LT(*std::max_element(floor.begin(), floor.begin() + 4), 0.125);
    for (size_t seam = 0; seam < 4; ++seam)
        EXPECT_LT(corrected[seam], 0.25) << "seam " << seam;
    EXPECT_GT(*std::max_element(planted.begin(), planted.begin() + 4), 0.6);
    TakeLogEntries();
}
