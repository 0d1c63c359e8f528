#include "LargeCapture.h"

#include "ChildProcess.h"
#include "InstalledDebugManager.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureGenerator.h"
#include "UCardImport.h"
#include "URawImageFile.h"
#include "UTaskManagerMac.h"
#include "UXdgFolders.h"
#include "ULosslessJpegWriter.h"
#include "MiniDng.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The mosaic of our DNG, as LibRaw decodes it, in a minimal DNG with a predictor-1 stream.
void WritePlainDng(sLargeCapture& c)
{
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_file(c.fDng.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
        !raw->imgdata.rawdata.raw_image)
        return;
    const int32_t width = raw->imgdata.sizes.raw_width, height = raw->imgdata.sizes.raw_height;
    const size_t pitch = raw->imgdata.sizes.raw_pitch / 2;
    std::vector<uint16_t> mosaic(size_t(width) * height);
    for (int32_t y = 0; y < height; ++y)
        std::copy_n(raw->imgdata.rawdata.raw_image + size_t(y) * pitch, width, mosaic.begin() + size_t(y) * width);
    raw.reset();
    CLosslessJpegWriter writer(width / 2, height, mosaic.data(), 1, 2);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
    if (length <= 0)
        return;
    stream.resize(size_t(length));
    const std::vector<uint8_t> dng = MakeMiniDng(uint32_t(width), uint32_t(height), stream);
    const std::string path = c.fFolder + "/B0001001-plain.dng";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dng.data()), std::streamsize(dng.size()));
    c.fPlainDng = path;
}

void Make(sLargeCapture& c)
{
    const char* temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/zr-bench-large-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        c.fError = "no scratch folder";
        return;
    }
    c.fFolder = pattern;
    std::atexit([] { fs::remove_all(LargeCapture().fFolder); });

    CInstalledDebugManager<> debug;
    const CFileSpec savedResources = gResourcesFolderSpec;     // the colour tables of the conversion
    gResourcesFolderSpec = CFileSpec(XdgFolders::Resources().c_str());
    const sCaptureParameters p = LargeCaptureParameters();
    {
        sCaptureResult result;
        std::string why;
        c.fKvw = c.fFolder + "/B0001001.KVW";
        if (MakeCapture(p, result, &why) != 0 || WriteFileAtomically(c.fKvw, result.fBytes) != 0) {
            c.fError = "the capture cannot be written: " + why;
            gResourcesFolderSpec = savedResources;
            return;
        }
    }
    {
        CTaskManagerMac manager;
        auto* camera = new CCameraMac(nullptr, nullptr, nullptr);
        camera->SetTaskManager(&manager);
        CCameraProxyDirect proxy(camera, nullptr, nullptr, 0);   // the camera goes with the proxy
        c.fCaptures = c.fFolder + "/Captures";
        const auto start = std::chrono::steady_clock::now();
        CCardImporter importer(&proxy, c.fCaptures);
        const sCaptureOutcome outcome = importer.ImportCapture(c.fKvw);
        c.fImportSeconds = BenchChild::Seconds(start);
        camera->SetTaskManager(nullptr);
        if (outcome.fResult != 0) {
            c.fError = "the import failed: " + outcome.fText + " " + outcome.fLogLine;
            gResourcesFolderSpec = savedResources;
            return;
        }
        c.fVxf = outcome.fPath;
    }
    {
        CRawImageFile document(CFileSpec(c.fVxf.c_str()), false, 0);
        document.GetImageSize(c.fWidth, c.fHeight);
        c.fDng = c.fFolder + "/B0001001.dng";
        const auto start = std::chrono::steady_clock::now();
        if (document.WriteAsDNG(CFileSpec(c.fDng.c_str()), nullptr, nullptr, nullptr) != 0)
            c.fError = "our DNG writer failed on the imported capture";
        c.fDngSeconds = BenchChild::Seconds(start);
    }
    gResourcesFolderSpec = savedResources;
    if (c.fError.empty())
        WritePlainDng(c);
    std::printf("The 100 MP capture: %d x %d, imported in %.2f s, exported as DNG in %.2f s (%.0f MB VXF, %.0f MB DNG)\n",
                c.fWidth, c.fHeight, c.fImportSeconds, c.fDngSeconds,
                c.fVxf.empty() ? 0.0 : double(fs::file_size(c.fVxf)) / 1e6,
                c.fError.empty() ? double(fs::file_size(c.fDng)) / 1e6 : 0.0);
}

}   // namespace

const sLargeCapture& LargeCapture()
{
    // Never destroyed: the handler that removes the folder runs after static destructors.
    static const sLargeCapture* capture = [] {
        auto* c = new sLargeCapture;
        Make(*c);
        return c;
    }();
    return *capture;
}

sCaptureParameters LargeCaptureParameters(int32_t encoding, uint32_t seed)
{
    sCaptureParameters p;
    p.fSeed = seed;
    p.fSensorType = 6;
    p.fWidth = 12000;       // 100.8 megapixels
    p.fHeight = 8400;
    p.fEncoding = encoding;
    p.fCalibration = "rows";
    p.fSerial = 1002;
    p.fBackModel = 26;
    p.fKeepSamples = false;
    return p;
}
