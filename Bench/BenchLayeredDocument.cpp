// A layered document of three 8-bit RGB renderings of a 25-megapixel image, from the three
// TIFF files the export prepares, beside ImageMagick writing an uncompressed layered document
// from the same TIFFs, and beside the floor: the same bytes copied with memcpy and written to a
// file. All read from files in the page cache and write a new file in the same folder; the
// figures are seconds per document and the ratio of ours to ImageMagick's (which includes its
// own process start).
#include "InstalledStreamFactory.h"
#include "UFileReference.h"
#include "UImageFileDirectory.h"
#include "UPSDWriter.h"
#include "UProgress.h"
#include "UStreamFactory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr uint32_t kWidth = 6144;
constexpr uint32_t kHeight = 4096;

template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteRendering(const std::string& path, uint32_t seed)
{
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i / 3 % kWidth / 24 + i / (size_t(kWidth) * 3) / 16 + (i % 3) * 40 + seed * 17);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(path.c_str())));
    if (!stream)
        return false;
    CImageFileDirectory tree(stream.get(), false, false);
    return tree.SetImageFormat(kHeight, kWidth, 0, 300, 2, 3, 0, 0) &&
           tree.CreateStrip(uint32_t(pixels.size()), 0) &&
           tree.WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())) && tree.WriteAll();
}

// Our document: the writer over a new file, the three TIFFs as its layers.
bool WriteOurs(const std::vector<std::string>& tiffs, const std::string& output)
{
    std::filesystem::remove(output);
    std::unique_ptr<CStream> out(gStreamFactory->OpenStream(CFileSpec(output.c_str())));
    std::vector<std::unique_ptr<CStream>> layers;
    std::vector<CFileSpec> sources;
    for (const std::string& tiff : tiffs) {
        layers.emplace_back(gStreamFactory->OpenStream(CFileSpec(tiff.c_str(), CFileSpec::kAccessReadOnly)));
        sources.emplace_back(tiff.c_str());
    }
    if (!out)
        return false;
    CPSDWriter writer(out.get(), nullptr, sources);
    CProgress progress;
    bool ok = true;
    for (const auto& layer : layers)
        ok = ok && layer && writer.AddImage(layer.get(), &progress) == 0;
    return ok;
}

// The floor: the document's bytes gathered with memcpy from the TIFFs' pixels, a work buffer
// of the writer's size at a time, and written to a new file.
bool WriteFloor(const std::vector<std::vector<uint8_t>>& pixels, const std::string& output, size_t bytes)
{
    std::vector<uint8_t> buffer(CPSDWriter::kBufferBytes);
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    bool ok = true;
    size_t done = 0, copy = 0, from = 0;
    while (ok && done < bytes) {
        const size_t n = std::min({buffer.size(), bytes - done, pixels[copy].size() - from});
        std::memcpy(buffer.data(), pixels[copy].data() + from, n);
        ok = write(file, buffer.data(), n) == ssize_t(n);
        done += n;
        from += n;
        if (from == pixels[copy].size())
            copy = (copy + 1) % pixels.size(), from = 0;
    }
    return close(file) == 0 && ok;
}
}   // namespace

static void BM_LayeredDocumentBesideImageMagick(benchmark::State& state)
{
    CInstalledStreamFactory factory;
    std::string folder = (std::filesystem::temp_directory_path() / "zr-psd-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::vector<std::string> tiffs;
    for (uint32_t i = 0; i < 3; ++i) {
        tiffs.push_back(folder + "/rendering" + std::to_string(i) + ".tif");
        if (!WriteRendering(tiffs.back(), i)) {
            state.SkipWithError("the renderings cannot be written");
            return;
        }
    }
    const std::string ours = folder + "/ours.psd", theirs = folder + "/magick.psd", floor = folder + "/floor.psd";
    // ImageMagick takes its first image as the composite and the others as the layers.
    const std::string program = std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
    const std::string command = program + " '" + tiffs[0] + "' '" + tiffs[0] + "' '" + tiffs[1] + "' '" + tiffs[2] +
                                "' -compress none '" + theirs + "' 2>/dev/null";
    std::vector<std::vector<uint8_t>> pixels(3, std::vector<uint8_t>(size_t(kWidth) * kHeight * 3, 7));
    // One untimed run of each puts the sources in the page cache.
    if (!WriteOurs(tiffs, ours) || std::system(command.c_str()) != 0) {
        state.SkipWithError("a document could not be written (is imagemagick installed?)");
        return;
    }
    const size_t bytes = size_t(std::filesystem::file_size(ours));
    double oursSeconds = 0, magickSeconds = 0, floorSeconds = 0;
    int32_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        auto runOurs = [&] { oursSeconds += Seconds([&] { failed |= !WriteOurs(tiffs, ours); }); };
        auto runMagick = [&] { magickSeconds += Seconds([&] { failed |= std::system(command.c_str()) != 0; }); };
        auto runFloor = [&] { floorSeconds += Seconds([&] { failed |= !WriteFloor(pixels, floor, bytes); }); };
        if (round++ % 2 == 0) {
            runOurs();
            runFloor();
            runMagick();
        } else {
            runMagick();
            runFloor();
            runOurs();
        }
    }
    const double rounds = double(state.iterations());
    state.counters["ours s"] = oursSeconds / rounds;
    state.counters["magick s"] = magickSeconds / rounds;
    state.counters["floor s"] = floorSeconds / rounds;
    state.counters["ours/magick"] = oursSeconds / magickSeconds;
    std::printf("Layered document of three 25 MP 8-bit RGB TIFFs (%.0f MB): CPSDWriter %.3f s, ImageMagick %.3f s "
                "(ratio %.2f, goal <= 1.0), memcpy and write %.3f s%s\n",
                double(bytes) / 1e6, oursSeconds / rounds, magickSeconds / rounds, oursSeconds / magickSeconds,
                floorSeconds / rounds, failed ? " - a document failed" : "");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LayeredDocumentBesideImageMagick)->Unit(benchmark::kMillisecond)->Iterations(4);
