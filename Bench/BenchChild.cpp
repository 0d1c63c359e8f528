// Our side of the whole-program benchmarks, run by them as a child process so that its wall
// time and peak memory are taken as the anchor programs' are:
//   ZevrinBenchChild develop VXF PROCESSORS
//       starts as the application does, develops the whole capture with the job an export makes
//       from a default setting (CCameraImage::ProcessImage in PROCESSORS strips at most) into
//       memory, as the export server does, and prints "developed: W H SECONDS".
//   ZevrinBenchChild export SOURCE DESTINATION PRESET [REPEATS]
//       starts as the export tool does and exports SOURCE with the preset ("dng", "full", "half"
//       or "preview") through the tool's per-export function, REPEATS times (the file removed
//       between them), printing for each "exported: W H SECONDS APPEARED": the function's time,
//       which includes the main loop's poll, and the time at which the file had its final name.
// With ZR_BENCH_TIMELINE set in the environment, the export server's SaveTIFF timeline of each export
// (development, intermediate and final TIFF, in ms from the start) goes to stderr as well.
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
#include "URawImageFile.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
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

namespace {

void Quiet(const char*) {}

void TimelineOnly(const char* text)
{
    if (text && std::strstr(text, "SaveTIFF timeline"))
        std::fprintf(stderr, "%s\n", text);
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Develop(const std::string& path, int32_t processors)
{
    if (processors > 0 && gDebugManager) {
        std::string key = "Smp";
        gDebugManager->SetKey(key, false, processors);
    }
    auto manager = std::make_unique<CTaskManagerMac>();
    CCameraImage image;
    image.SetTaskManager(manager.get());
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawImageFile::CTempOpen open(&document, true);
    int32_t width = 0, height = 0;
    document.GetImageSize(width, height);
    if (open.Failed() || width <= 0 || height <= 0) {
        std::fprintf(stderr, "%s cannot be opened\n", path.c_str());
        return 1;
    }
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
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool develop = mode == "develop" && argc == 4;
    if (!develop && !(mode == "export" && (argc == 5 || argc == 6))) {
        std::fprintf(stderr, "usage: ZevrinBenchChild develop VXF PROCESSORS\n"
                             "       ZevrinBenchChild export SOURCE DESTINATION dng|full|half|preview [REPEATS]\n");
        return 2;
    }
    SetDebugPrintHook(&Quiet);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        if (!develop)
            return Export(argv[2], argv[3], argv[4], argc == 6 ? std::max(1, std::atoi(argv[5])) : 1);
        StartFoundation();
        return Develop(argv[2], std::atoi(argv[3]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinBenchChild: %s\n", failure.what());
        return 1;
    }
}
