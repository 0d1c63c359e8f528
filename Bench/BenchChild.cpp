// Our side of the whole-program benchmarks, run by them as a child process so that its wall
// time and peak memory are taken as the anchor programs' are:
//   ZevrinBenchChild develop VXF PROCESSORS
//       starts as the application does, develops the whole capture with the job an export makes
//       from a default setting (CCameraImage::ProcessImage in PROCESSORS strips at most) into
//       memory, as the export server does, and prints "developed: W H SECONDS".
// The exit code is 0 on success, 1 when the work failed and 2 for wrong arguments.
#include "UApplicationStart.h"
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

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

void Quiet(const char*) {}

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

}   // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!(mode == "develop" && argc == 4)) {
        std::fprintf(stderr, "usage: ZevrinBenchChild develop VXF PROCESSORS\n");
        return 2;
    }
    SetDebugPrintHook(&Quiet);
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        StartFoundation();
        return Develop(argv[2], std::atoi(argv[3]));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinBenchChild: %s\n", failure.what());
        return 1;
    }
}
