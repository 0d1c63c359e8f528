// The JPEG conversion of a developed 100-megapixel 8-bit RGB TIFF with its metadata (XMP packet,
// IPTC datasets, ICC profile) beside libjpeg-turbo's cjpeg on the same pixels at quality 75,
// both from a file in the page cache to a new file in the same folder. The two run in turn, the
// order changing from round to round; the figures are seconds per file and their ratio (ours
// over cjpeg, which includes its own process start).
#include "InstalledStreamFactory.h"
#include "UCaptureFlowMacNG.h"
#include "UFileReference.h"
#include "UIPTCHandler.h"
#include "UImageFileDirectory.h"
#include "UStreamFactory.h"
#include "UXMPData.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {
// 12240 x 8170 is 100,000,800 pixels, or 300,002,400 bytes of RGB, which still fits the uint32_t
// casts used for the strip size.
constexpr uint32_t kWidth = 12240;
constexpr uint32_t kHeight = 8170;

// Wall time on a clock that never goes back, so the time spent waiting for a child process counts
// too.
template <class tWork>
double Seconds(tWork work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string SRGBProfile()
{
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // With a null buffer lcms2 only reports the size needed; the second call fills a string of
    // that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

bool WriteSource(const std::string& tiff, const std::string& ppm, const std::vector<uint8_t>& pixels)
{
    // Declared before the tree, which gets the bare pointer, so the stream is destroyed after it.
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(tiff.c_str())));
    if (!stream)
        return false;
    CImageFileDirectory tree(stream.get(), false, false);
    CXMPData xmp;
    xmp.SetProperty(0, "Ada Lind");
    xmp.SetProperty(2, "sky, sea");
    xmp.SetProperty(4, "(c) Ada Lind");
    xmp.SetProperty(35, "2024-03-05T10:20:30");
    xmp.SetProperty(37, "100");
    xmp.SetProperty(38, "1/125");
    xmp.SetProperty(40, "56/10");
    xmp.SetProperty(53, "52,30.0000N");
    xmp.SetProperty(58, "Rodan 80mm");
    const std::string packet = SerializeXMPData(xmp);
    // 700 and, below, 34675 are the TIFF tags for XMP and the ICC profile; their field types are 1
    // (BYTE) and 7 (UNDEFINED).
    tree.SetTag(700, uint32_t(packet.size()), 1, packet.data(), false);
    CIPTCHandler iptc;
    iptc.AddTag(CTagIPTC(80, "Ada Lind"));
    iptc.WriteToIFD(&tree);
    const std::string icc = SRGBProfile();
    tree.SetTag(34675, uint32_t(icc.size()), 7, icc.data(), false);
    // The order matters: format, then strip 0 sized for the whole image, then its data, then the
    // directory. The first step to fail stops the rest.
    if (!tree.SetImageFormat(kHeight, kWidth, 0, 300, 2, 3, 0, 0) || !tree.CreateStrip(uint32_t(pixels.size()), 0) ||
        !tree.WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())) || !tree.WriteAll())
        return false;
    // Binary PPM is a short text header followed by the same interleaved RGB bytes, so cjpeg
    // compresses exactly the samples stored in the TIFF.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
    return bool(out);
}
}   // namespace

static void BM_ConvertToJPEGBesideCjpeg(benchmark::State& state)
{
    CInstalledStreamFactory factory;
    std::string folder = (std::filesystem::temp_directory_path() / "zr-jpeg-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no scratch folder");
        return;
    }
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 3);
    // The fixed seed gives the same image on every run, which keeps figures comparable.
    std::mt19937 random(5);
    // A diagonal ramp plus noise of 0 to 7: one level per 48 columns and per 32 rows, with
    // channels 40 apart. Column 480, row 320, channel 2 gives 10 + 10 + 80 = 100 plus noise. Sums
    // above 255 wrap around in the cast.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i / 3 % kWidth / 48 + i / (size_t(kWidth) * 3) / 32 + (i % 3) * 40) + random() % 8);
    const std::string tiff = folder + "/developed.tif", ppm = folder + "/developed.ppm";
    const std::string ours = folder + "/ours.jpg", theirs = folder + "/cjpeg.jpg";
    if (!WriteSource(tiff, ppm, pixels)) {
        state.SkipWithError("the source files cannot be written");
        return;
    }
    pixels.clear();
    // clear() alone keeps the capacity; this asks for the 300 MB back before anything is timed.
    pixels.shrink_to_fit();
    CCaptureFlowMacNG flow;
    const std::string command = "cjpeg -quality 75 -outfile '" + theirs + "' '" + ppm + "'";
    // One untimed run of each puts both sources in the page cache.
    flow.ConvertToJPEG(CFileSpec(tiff.c_str()), CFileSpec(ours.c_str()), 768, false);
    // A nonzero status also covers a shell that cannot find cjpeg, so the benchmark stops before
    // the timed rounds.
    if (std::system(command.c_str()) != 0) {
        state.SkipWithError("cjpeg failed");
        return;
    }
    double oursSeconds = 0, cjpegSeconds = 0;
    int32_t round = 0;
    bool failed = false;
    for (auto _ : state) {
        auto runOurs = [&] {
            oursSeconds += Seconds([&] {
                // A nonzero result marks the run as failed, but the rounds go on; the flag only
                // changes the printed line.
                failed |= flow.ConvertToJPEG(CFileSpec(tiff.c_str()), CFileSpec(ours.c_str()), 768, false) != 0;
            });
        };
        auto runCjpeg = [&] { cjpegSeconds += Seconds([&] { failed |= std::system(command.c_str()) != 0; }); };
        // Even rounds start with ours and odd ones with cjpeg, so neither always follows the
        // other.
        if (round++ % 2 == 0) {
            runOurs();
            runCjpeg();
        } else {
            runCjpeg();
            runOurs();
        }
    }
    const double rounds = double(state.iterations());
    state.counters["ours s"] = oursSeconds / rounds;
    state.counters["cjpeg s"] = cjpegSeconds / rounds;
    // Both sums cover the same rounds, so the ratio of totals equals the ratio of the averages.
    state.counters["ours/cjpeg"] = oursSeconds / cjpegSeconds;
    std::printf("100 MP 8-bit RGB TIFF with metadata to JPEG quality 75: ConvertToJPEG %.3f s, cjpeg %.3f s "
                "(ratio %.2f, goal <= 1.25)%s\n",
                oursSeconds / rounds, cjpegSeconds / rounds, oursSeconds / cjpegSeconds,
                failed ? " - a conversion failed" : "");
    std::filesystem::remove_all(folder);
}
// A fixed, even count gives three rounds in each order. The library's own time column covers both
// conversions of a round together; only the counters separate them.
BENCHMARK(BM_ConvertToJPEGBesideCjpeg)->Unit(benchmark::kMillisecond)->Iterations(6);
