// Our side of the whole-program benchmarks, run by them as a child process so that its wall
// time and peak memory are taken as the anchor programs' are:
//   ZevrinBenchChild develop VXF PROCESSORS
//       starts as the application does, develops the whole capture with the job an export makes
//       from a default setting (CCameraImage::ProcessImage in PROCESSORS strips at most) into
//       memory, as the export server does, and prints "developed: W H SECONDS". With
//       ZR_BENCH_DEVELOPED=FILE the developed samples (16-bit RGB, native order) are then written
//       to FILE, to compare two builds' results byte for byte.
//   ZevrinBenchChild load VXF PROCESSORS REPEATS
//       loads the whole capture in the strips of PROCESSORS as a development does before its
//       threads start, REPEATS times, printing "loaded: STRIPS strips SECONDS" for each.
//   ZevrinBenchChild export SOURCE DESTINATION PRESET [REPEATS]
//       starts as the export tool does and exports SOURCE with the preset ("dng", "full", "half"
//       or "preview") through the tool's per-export function, REPEATS times (the file removed
//       between them), printing for each "exported: W H SECONDS APPEARED": the function's time,
//       which includes the main loop's poll, and the time at which the file had its final name.
//       With ZR_BENCH_TIMELINE set, the development's stage times ("ProcessImage timeline.")
//       and the export server's ("SaveTIFF timeline.": development, intermediate and final
//       TIFF, in ms from the start) go to stderr.
// The exit code is 0 on success, 1 when the work failed and 2 for wrong arguments.
#include "UApplicationStart.h"
#include "UCaptureExport.h"
#include "UCardImport.h"
#include "UCameraImage.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UProcessParams.h"
#include "URawCrop.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UTaskServerSaveFromKv.h"
#include "UUserInterfaceHeadless.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <filesystem>
#include <thread>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

void Quiet(const char*) {}

// With ZR_BENCH_TIMELINE in the environment the stage times reach stderr.
void TimelineOnly(const char* text)
{
    if (text && (std::strstr(text, "ProcessImage timeline") || std::strstr(text, "SaveTIFF timeline")))
        std::fprintf(stderr, "%s\n", text);
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A capture opened as a development opens it: the camera image source with the task manager of
// the engine started as the application starts it, and the document held open, with the
// image's size.
struct sOpenedCapture {
    explicit sOpenedCapture(const std::string& path)
        : fDocument(CFileSpec(path.c_str()), false, 0), fOpen(&fDocument, true)
    {
        fImage.SetTaskManager(fApplication.GetTaskManager());
        fDocument.GetImageSize(fWidth, fHeight);
    }
    // Says so on stderr when the document cannot be developed.
    bool Failed(const std::string& path)
    {
        if (!fOpen.Failed() && fWidth > 0 && fHeight > 0)
            return false;
        std::fprintf(stderr, "%s cannot be opened\n", path.c_str());
        return true;
    }
    CExportApplication fApplication;
    CCameraImage fImage;
    CRawImageFile fDocument;
    CRawImageFile::CTempOpen fOpen;
    int32_t fWidth = 0, fHeight = 0;
};

int Develop(const std::string& path, int32_t processors)
{
    sOpenedCapture capture(path);
    if (capture.Failed(path))
        return 1;
    if (processors > 0 && gDebugManager) {
        std::string key = "Smp";
        gDebugManager->SetKey(key, false, processors);
    }
    CCameraImage& image = capture.fImage;
    CRawImageFile& document = capture.fDocument;
    const int32_t width = capture.fWidth, height = capture.fHeight;
    // The job of a default setting, with the gains SaveTIFF gives it.
    CImageCorrection correction;
    CImageDescription description;
    Matrix3x1 gains(1, 1, 1);
    if (correction.GetColorTemperature() == 0) {
        double own[3] = {1, 1, 1};
        document.GetCaptureWhiteGains(own);
        gains = Matrix3x1(own[0], own[1], own[2]);
    } else {
        gains = TemperatureToGainsForCamera(document.GetCCDType(), document.GetIRFilter(),
                                            correction.GetColorTemperature(), correction.GetTint());
    }
    sProcessParams job;
    FillProcessParams(job, correction, description, document, gains, CXRect(0, 0, width, height));

    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 6;
    std::unique_ptr<uint16_t[]> pixels(new (std::nothrow) uint16_t[size_t(bytes / 2)]);
    if (!pixels) {
        std::fprintf(stderr, "no memory for the developed image\n");
        return 1;
    }
    CStreamDirectMemory output(pixels.get(), uint32_t(bytes));
    output.SetByteOrder(std::endian::native == std::endian::big);
    bool headerChanged = false;
    const auto start = std::chrono::steady_clock::now();
    const bool developed = image.ProcessImage(&output, &document, nullptr, job, &headerChanged, false);
    const double seconds = Since(start);
    image.SetTaskManager(nullptr);
    if (!developed || output.GetPosition() != bytes) {
        std::fprintf(stderr, "ProcessImage failed (%u of %llu bytes)\n", output.GetPosition(),
                     static_cast<unsigned long long>(bytes));
        return 1;
    }
    std::printf("developed: %d %d %.3f\n", width, height, seconds);
    if (const char* keep = std::getenv("ZR_BENCH_DEVELOPED"); keep && *keep) {
        FILE* file = std::fopen(keep, "wb");
        const bool written = file && std::fwrite(pixels.get(), 1, size_t(bytes), file) == size_t(bytes);
        if (!file || std::fclose(file) != 0 || !written) {
            std::fprintf(stderr, "cannot write the developed image to %s\n", keep);
            return 1;
        }
    }
    return 0;
}

// The loading a development of the whole capture starts with, alone: the strips of PROCESSORS
// as ProcessImage plans them, each loaded with a margin of 8 through the camera image source,
// then the kept raw image let go; REPEATS times, each time printed.
int Load(const std::string& path, int32_t processors, int32_t repeats)
{
    sOpenedCapture capture(path);
    if (capture.Failed(path))
        return 1;
    CCameraImage& image = capture.fImage;
    CRawImageFile& document = capture.fDocument;
    const int32_t width = capture.fWidth, height = capture.fHeight;
    const CXRect rect(0, 0, width, height);
    const CCameraImage::sStripPlan plan =
        CCameraImage::PlanStrips(rect, std::max(processors, 1), false, document.GetComponentCount());
    for (int32_t r = 0; r < repeats; ++r) {
        std::vector<sRawCrop> crops(size_t(plan.fCount));
        const auto start = std::chrono::steady_clock::now();
        bool loaded = true;
        for (int32_t i = 0; i < plan.fCount && loaded; ++i) {
            sRawCrop& crop = crops[size_t(i)];
            crop.fCropRect = rect;
            crop.fCropRect.fTop = rect.fTop + i * plan.fSize;
            if (i + 1 < plan.fCount)
                crop.fCropRect.fBottom = crop.fCropRect.fTop + plan.fSize;
            crop.fCropRect.Inset(-8, -8);
            loaded = image.LoadRawFromImageFile(&document, &crop, true, nullptr, nullptr, 8, nullptr);
        }
        document.ReleaseDecodedRaw();
        const double seconds = Since(start);
        for (sRawCrop& crop : crops)
            ReleaseOwnedPointers(crop);
        if (!loaded) {
            std::fprintf(stderr, "%s did not load\n", path.c_str());
            return 1;
        }
        std::printf("loaded: %d strips %.4f\n", plan.fCount, seconds);
        std::fflush(stdout);
    }
    image.SetTaskManager(nullptr);
    return 0;
}

// The time from `start` at which a ".jpg" or ".dng" file first stands in `folder`, looked for
// every millisecond until `stop`; 0 when none appeared.
class CFinalNameWatch {
public:
    CFinalNameWatch(std::string folder, std::chrono::steady_clock::time_point start)
        : fThread([this, folder = std::move(folder), start] {
              namespace fs = std::filesystem;
              while (!fStop.load()) {
                  std::error_code error;
                  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                      const std::string extension = it->path().extension().string();
                      if (extension == ".jpg" || extension == ".dng") {
                          fSeconds = Since(start);
                          return;
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CFinalNameWatch() { Stop(); }
    double Stop()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
        return fSeconds;
    }

private:
    std::atomic<bool> fStop{false};
    double fSeconds = 0;
    std::thread fThread;
};

int Export(const std::string& source, const std::string& destination, const std::string& word, int32_t repeats)
{
    const int32_t preset = ExportPresetFromWord(word);
    if (preset < 0) {
        std::fprintf(stderr, "no preset %s\n", word.c_str());
        return 2;
    }
    CExportApplication application;
    if (std::getenv("ZR_BENCH_TIMELINE") && gDebugManager) {
        std::string key = "exportTimer";
        gDebugManager->SetKey(key, false, 1);
        SetDebugPrintHook(&TimelineOnly);
    }
    CCaptureExporter exporter(application, destination);
    if (const char* clarity = std::getenv("ZR_BENCH_CLARITY"))
        exporter.fClarity = std::atoi(clarity);
    int32_t year = 0, month = 0;
    if (!MonthOfCaptureFolder(source, year, month)) {
        std::fprintf(stderr, "%s is not in a capture folder\n", source.c_str());
        return 2;
    }
    const std::string folder = exporter.PresetFolder(year, month, preset);
    for (int32_t i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        CFinalNameWatch watch(folder, start);
        const sExportOutcome outcome = exporter.ExportFile(source, preset);
        const double appeared = watch.Stop();
        if (outcome.fResult != 0) {
            std::fprintf(stderr, "export failed (%d): %s %s\n", outcome.fResult, outcome.fText.c_str(),
                         outcome.fLogLine.c_str());
            return 1;
        }
        std::printf("exported: %d %d %.4f %.4f\n", outcome.fWidth, outcome.fHeight, outcome.fSeconds, appeared);
        std::fflush(stdout);
        if (i + 1 < repeats)
            std::filesystem::remove(outcome.fPath);
    }
    return 0;
}

}   // namespace

int main(int argc, char** argv)
{
    // As the tools start.
    RestartWithHugePages(argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool develop = mode == "develop" && argc == 4;
    const bool load = mode == "load" && argc == 5;
    if (!develop && !load && !(mode == "export" && (argc == 5 || argc == 6))) {
        std::fprintf(stderr, "usage: ZevrinBenchChild develop VXF PROCESSORS\n"
                             "       ZevrinBenchChild load VXF PROCESSORS REPEATS\n"
                             "       ZevrinBenchChild export SOURCE DESTINATION dng|full|half|preview [REPEATS]\n");
        return 2;
    }
    SetDebugPrintHook(&Quiet);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        if (!develop && !load)
            return Export(argv[2], argv[3], argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 1);
        if (load)
            return Load(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
        return Develop(argv[2], std::atoi(argv[3]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinBenchChild: %s\n", failure.what());
        return 1;
    }
}
