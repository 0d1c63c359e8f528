// Browsing a folder as the browser model does it: the image-file reader's folder read of 300
// captures and the preview reads of all of them, polled to their ends on this thread, beside
// plain reads of each file's stored preview strip (open, pread, close) in the same cache state:
// once with the files' cached pages dropped before each side, once warm. The captures are copies
// of the shared 100-megapixel VXF, each of its real size; the raw strip, which browsing never
// reads, is left as a hole in the copies so that the folder takes a few megabytes per file on
// the disk. Printed in milliseconds per capture; goals: at most 30 ms cold and 8 ms warm, and
// at most 3 (cold) and 2 (warm) times the plain reads.
//
// Beside it, 300 JPEG files of 24 megapixels (written by cjpeg at quality 90), warm: a foreign
// document of each and its 1000-pixel preview, against "djpeg -scale 1/4" of each file as a
// child process; goal at most 1.5 times, printed with milliseconds per file. The best of three
// interleaved rounds (two for the JPEGs) counts for each side.
#include "ChildProcess.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LargeCapture.h"
#include "UCaptureFlow.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "URawImageFileMac.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UTaskServerImageFileReader.h"
#include "UThumbnailHandlerMacNG.h"
#include "UTiffTags.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int32_t kFiles = 300;
constexpr int32_t kRounds = 3;
constexpr int32_t kJpegRounds = 2;   // 300 decodes a side are long enough to time
constexpr uint32_t kJpegWidth = 6000, kJpegHeight = 4000;   // 24 megapixels

using BenchChild::DropCachedPages;
using BenchChild::Seconds;

class CBrowsingModel : public CThumbnailHandlerMacNG {
public:
    void SetFolder(const std::string& path) { fCurrentFolder = CFileSpec(path.c_str()); }
};

struct sFolder {
    std::string fPath;
    std::vector<std::string> fFiles;
    uint64_t fPreviewOffset = 0, fPreviewBytes = 0;   // the stored preview strip, the same in every copy
    uint64_t fFileBytes = 0;
    std::string fError;
};

// The range of the strips of IFD0 (the 8-bit preview) of the capture.
bool PreviewStrip(const std::string& path, uint64_t& offset, uint64_t& bytes)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CRawTiffHeader* header = document.GetRawHeader();
    int32_t offsets[4096], counts[4096];
    uint32_t n = 4096, m = 4096;
    if (!header || !header->GetMultiIntegerTag(kIfd0, kStripOffsets, offsets, n) ||
        !header->GetMultiIntegerTag(kIfd0, kStripByteCounts, counts, m) || n == 0 || n != m)
        return false;
    uint64_t first = UINT64_MAX, end = 0;
    for (uint32_t i = 0; i < n; ++i) {
        first = std::min<uint64_t>(first, uint32_t(offsets[i]));
        end = std::max<uint64_t>(end, uint64_t(uint32_t(offsets[i])) + uint32_t(counts[i]));
    }
    offset = first;
    bytes = end - first;
    return bytes > 0;
}

const sFolder& CaptureFolder()
{
    static sFolder folder = [] {
        sFolder made;
        const sLargeCapture& large = LargeCapture();
        if (!large.Ready()) {
            made.fError = large.fError;
            return made;
        }
        uint32_t rawOffset = 0, rawBytes = 0;
        {
            CRawImageFile document(CFileSpec(large.fVxf.c_str()), false, 0);
            if (!document.GetRawDataLocation(rawOffset, rawBytes)) {
                made.fError = "the capture's raw strip is not found";
                return made;
            }
        }
        if (!PreviewStrip(large.fVxf, made.fPreviewOffset, made.fPreviewBytes)) {
            made.fError = "the capture's preview strip is not found";
            return made;
        }
        std::ifstream in(large.fVxf, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        made.fFileBytes = bytes.size();
        made.fPath = (fs::path(large.fFolder) / "browse").string();
        fs::create_directories(made.fPath);
        for (int32_t i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/B%04d.VXF", i + 1);
            const std::string path = made.fPath + name;
            const int file = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            const uint64_t after = uint64_t(rawOffset) + rawBytes;
            bool ok = file >= 0 && pwrite(file, bytes.data(), rawOffset, 0) == ssize_t(rawOffset) &&
                      (after >= bytes.size() ||
                       pwrite(file, bytes.data() + after, bytes.size() - after, off_t(after)) ==
                           ssize_t(bytes.size() - after)) &&
                      ftruncate(file, off_t(bytes.size())) == 0;
            if (file >= 0)
                close(file);
            // Dated back, so that no read takes a copy for a file still being written.
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
            if (!ok) {
                made.fError = "the copies cannot be written";
                return made;
            }
            made.fFiles.push_back(path);
        }
        return made;
    }();
    return folder;
}

void DropFolder(const std::vector<std::string>& files)
{
    for (const std::string& file : files)
        DropCachedPages(file);
}

// The folder read and the preview reads of every document, on a fresh model and preview cache.
// The seconds, or -1 when a document or a preview is missing.
double BrowseFolder(const std::string& folder, int32_t expected)
{
    CTaskManagerMac manager;
    CBrowsingModel browser;
    CRawImageFileController controller(nullptr);
    CCaptureFlow flow(&manager, nullptr, &browser);
    browser.SetCaptureFlow(&flow);
    browser.SetDocumentController(&controller);
    manager.AddTask(new CTaskServerImageFileReader);
    browser.SetFolder(folder);
    const auto settle = [&] {
        while (!manager.GetJobsOfKind(kServerKindImageFileReader, true).empty()) {
            manager.Poll();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        manager.Poll();
    };
    const auto start = std::chrono::steady_clock::now();
    flow.ReadDirectory(CFileSpec(folder.c_str()), &browser, nullptr);
    settle();
    const int32_t count = browser.GetFileCount(false);
    int32_t submitted = 0;
    for (int32_t i = 0; i < count; ++i)
        submitted += browser.ReadThumbnailAt(i, false) == kStatusPreviewSubmitted ? 1 : 0;
    settle();
    const double seconds = Seconds(start);
    browser.SetDocumentController(nullptr);
    return count == expected && submitted == expected ? seconds : -1;
}

// Open, pread of the preview strip, close, for each file.
double PlainPreviewReads(const sFolder& folder)
{
    std::vector<uint8_t> buffer(folder.fPreviewBytes);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : folder.fFiles) {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0 || pread(file, buffer.data(), buffer.size(), off_t(folder.fPreviewOffset)) != ssize_t(buffer.size())) {
            if (file >= 0)
                close(file);
            return -1;
        }
        close(file);
    }
    return Seconds(start);
}

void BM_BrowseCaptureFolder(benchmark::State& state)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    const sFolder& folder = CaptureFolder();
    if (!folder.fError.empty()) {
        state.SkipWithError(folder.fError.c_str());
        return;
    }
    double oursCold = 1e9, plainCold = 1e9, oursWarm = 1e9, plainWarm = 1e9;
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds; ++round) {
            DropFolder(folder.fFiles);
            const double a = BrowseFolder(folder.fPath, kFiles);
            DropFolder(folder.fFiles);
            const double b = PlainPreviewReads(folder);
            // Warm: both sides once more with every page cached by the cold pass and a warm-up.
            BrowseFolder(folder.fPath, kFiles);
            const double c = BrowseFolder(folder.fPath, kFiles);
            PlainPreviewReads(folder);
            const double d = PlainPreviewReads(folder);
            if (a < 0 || b < 0 || c < 0 || d < 0) {
                state.SkipWithError("a read failed");
                return;
            }
            oursCold = std::min(oursCold, a);
            plainCold = std::min(plainCold, b);
            oursWarm = std::min(oursWarm, c);
            plainWarm = std::min(plainWarm, d);
        }
    }
    const double perFile = 1000.0 / kFiles;
    state.counters["cold_ms"] = oursCold * perFile;
    state.counters["warm_ms"] = oursWarm * perFile;
    std::printf("Browsing %d captures of %.1f MB (preview strip %.2f MB), per capture:\n", kFiles,
                double(folder.fFileBytes) / 1e6, double(folder.fPreviewBytes) / 1e6);
    std::printf("  cold: ours %.2f ms (goal at most 30), plain reads %.2f ms: ratio %.2f (goal at most 3)\n",
                oursCold * perFile, plainCold * perFile, oursCold / plainCold);
    std::printf("  warm: ours %.2f ms (goal at most 8), plain reads %.2f ms: ratio %.2f (goal at most 2)\n",
                oursWarm * perFile, plainWarm * perFile, oursWarm / plainWarm);
}
BENCHMARK(BM_BrowseCaptureFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

struct sJpegFolder {
    std::vector<std::string> fFiles;
    std::string fError;
};

const sJpegFolder& JpegFolder()
{
    static sJpegFolder folder = [] {
        sJpegFolder made;
        const std::string path = (fs::temp_directory_path() / "zr-bench-browse-jpeg").string();
        fs::remove_all(path);
        fs::create_directories(path);
        // A smooth scene with some texture.
        std::vector<uint8_t> rgb(size_t(kJpegWidth) * kJpegHeight * 3);
        for (uint32_t y = 0; y < kJpegHeight; ++y)
            for (uint32_t x = 0; x < kJpegWidth; ++x) {
                uint8_t* p = &rgb[(size_t(y) * kJpegWidth + x) * 3];
                p[0] = uint8_t(x * 255 / kJpegWidth);
                p[1] = uint8_t(y * 255 / kJpegHeight);
                p[2] = uint8_t(((x / 7) ^ (y / 5)) & 0xFF);
            }
        const std::string ppm = path + "/scene.ppm", first = path + "/P0001.jpg";
        {
            std::ofstream out(ppm, std::ios::binary);
            out << "P6\n" << kJpegWidth << " " << kJpegHeight << "\n255\n";
            out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
        }
        const bool ok = BenchChild::Run({"sh", "-c", "cjpeg -quality 90 '" + ppm + "' > '" + first + "'"}).Succeeded();
        fs::remove(ppm);
        if (!ok) {
            made.fError = "the JPEG cannot be written (cjpeg is needed)";
            return made;
        }
        made.fFiles.push_back(first);
        for (int32_t i = 1; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/P%04d.jpg", i + 1);
            fs::copy_file(first, path + name, fs::copy_options::overwrite_existing);
            made.fFiles.push_back(path + name);
        }
        return made;
    }();
    return folder;
}

// A foreign document of each file and its preview; -1 when one fails.
double ForeignPreviews(const std::vector<std::string>& files)
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
        std::unique_ptr<CRawImageFileMac> document = CreateForeignImageFile(CFileSpec(path.c_str()));
        if (!document || !document->GetPreviewImage(true))
            return -1;
    }
    return Seconds(start);
}

double DjpegEach(const std::vector<std::string>& files)
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : files)
        if (!BenchChild::Run({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", path}).Succeeded())
            return -1;
    return Seconds(start);
}

void BM_BrowseJpegFolder(benchmark::State& state)
{
    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    const sJpegFolder& folder = JpegFolder();
    if (!folder.fError.empty()) {
        state.SkipWithError(folder.fError.c_str());
        return;
    }
    double ours = 1e9, theirs = 1e9;
    for (auto _ : state) {
        ForeignPreviews(folder.fFiles);   // the pages cached
        for (int32_t round = 0; round < kJpegRounds; ++round) {
            const double a = ForeignPreviews(folder.fFiles);
            const double b = DjpegEach(folder.fFiles);
            if (a < 0 || b < 0) {
                state.SkipWithError("a preview failed");
                return;
            }
            ours = std::min(ours, a);
            theirs = std::min(theirs, b);
        }
    }
    const double perFile = 1000.0 / kFiles;
    state.counters["ours_ms"] = ours * perFile;
    state.counters["ratio"] = ours / theirs;
    std::printf("%d JPEGs of 24 MP, warm, per file: ours %.1f ms, djpeg -scale 1/4 %.1f ms: ratio %.2f (goal at most "
                "1.5)\n",
                kFiles, ours * perFile, theirs * perFile, ours / theirs);
    // The folder holds 300 copies of the JPEG: it goes once timed.
    fs::remove_all(fs::path(folder.fFiles.front()).parent_path());
}
BENCHMARK(BM_BrowseJpegFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}   // namespace
