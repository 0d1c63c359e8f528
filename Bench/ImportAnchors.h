#pragma once
// What the import benchmarks share: a capture's mosaic decoded from its lossless stream, the same
// mosaic as a DNG with a standard lossless stream (the anchor LibRaw opens and unpacks), one timed
// card import of a capture, and one timed open and unpack of that DNG by LibRaw.
#include "ChildProcess.h"
#include "MiniDng.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCardImport.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "UTaskManagerMac.h"
#include "UXdgFolders.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ImportAnchors {

// What an import benchmark runs in: the installed resources (the colour tables of the
// conversion), a scratch folder, and a camera with a task manager behind a direct proxy. All of
// it is undone when the rig goes, also when a benchmark gives up half-way.
class CImportRig {
public:
    // The scratch folder is /tmp/zr-bench-NAME-XXXXXX; Folder() is empty when it cannot be made.
    explicit CImportRig(const std::string& name)
        : fSavedResources(gResourcesFolderSpec), fCamera(new CCameraMac(nullptr, nullptr, nullptr)),
          fProxy(fCamera, nullptr, nullptr, 0)   // the camera goes with the proxy
    {
        gResourcesFolderSpec = CFileSpec(XdgFolders::Resources().c_str());
        std::string pattern = "/tmp/zr-bench-" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            fFolder = pattern;
        fCamera->SetTaskManager(&fManager);
    }
    ~CImportRig()
    {
        fCamera->SetTaskManager(nullptr);
        if (!fFolder.empty())
            std::filesystem::remove_all(fFolder);
        gResourcesFolderSpec = fSavedResources;
    }
    CImportRig(const CImportRig&) = delete;
    CImportRig& operator=(const CImportRig&) = delete;

    const std::string& Folder() const { return fFolder; }
    CCameraProxy* Proxy() { return &fProxy; }

private:
    CFileSpec fSavedResources;
    std::string fFolder;
    CTaskManagerMac fManager;
    CCameraMac* fCamera;
    CCameraProxyDirect fProxy;
};

// The mosaic of a capture's lossless stream; empty when the stream does not decode.
inline std::vector<uint16_t> DecodeMosaic(const uint8_t* stream, size_t length, int32_t width, int32_t height)
{
    std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
    CLosslessJpegReader reader;
    reader.SetInput(stream, uint32_t(length));
    reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
    if (reader.Decode(mosaic.data(), 1, -1) != int32_t(mosaic.size()))
        return {};
    return mosaic;
}

// The mosaic as a DNG whose lossless stream has two components of half the width, as cameras
// write them.
inline std::vector<uint8_t> StandardDng(const std::vector<uint16_t>& mosaic, int32_t width, int32_t height)
{
    // The writer only reads the samples.
    CLosslessJpegWriter writer(width / 2, height, const_cast<uint16_t*>(mosaic.data()), 1, 2);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    stream.resize(size_t(std::max(0, writer.Encode(stream.data(), int32_t(stream.size())))));
    return MakeMiniDng(uint32_t(width), uint32_t(height), stream);
}

// Imports the capture into a new destination, until its VXF has its final name: the seconds it
// took, or -1 when it failed (the outcome printed).
inline double TimedImport(CCameraProxy* proxy, const std::string& path, const std::string& destination)
{
    const auto start = std::chrono::steady_clock::now();
    int32_t result = 0;
    {
        CCardImporter importer(proxy, destination);
        const sCaptureOutcome outcome = importer.ImportCapture(path);
        result = outcome.fResult;
        if (result != 0)
            std::fprintf(stderr, "import: %s (%d): %s\n", outcome.fText.c_str(), int(outcome.fResult),
                         outcome.fLogLine.c_str());
    }
    const double seconds = BenchChild::Seconds(start);
    return result == 0 ? seconds : -1;
}

// LibRaw's open and unpack of the DNG: the seconds it took, or -1 when LibRaw cannot read it.
inline double TimedLibRaw(const std::vector<uint8_t>& dng)
{
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    {
        auto raw = std::make_unique<LibRaw>();
        if (raw->open_buffer(const_cast<uint8_t*>(dng.data()), dng.size()) != LIBRAW_SUCCESS ||
            raw->unpack() != LIBRAW_SUCCESS || !raw->imgdata.rawdata.raw_image) {
            std::fprintf(stderr, "LibRaw cannot read the DNG\n");
            ok = false;
        }
        benchmark::DoNotOptimize(raw->imgdata.rawdata.raw_image);
    }
    const double seconds = BenchChild::Seconds(start);
    return ok ? seconds : -1;
}

}   // namespace ImportAnchors
