// The DNG export of a 100-megapixel single-shot VXF (CRawImageFile::WriteAsDNG: read and decode
// the raw data, crop, encode the lossless strip, write the file) beside LibRaw's open and unpack
// of the DNG it wrote, in alternating rounds on the same disk. Prints, last, the ratio of our
// export to LibRaw's read (goal: at most 1.0) and the lossless encoder's megapixels per second;
// beside it the two hue-saturation maps the debug key "NewDNGColor" adds to an export (goal: at
// most 5 % of the export).
#include "BenchTable.h"
#include "DngBesideLibRaw.h"
#include "InstalledStreamFactory.h"
#include "UFileReference.h"
#include "UImageFileDirectory.h"
#include "ULosslessHuffEncode.h"
#include "URawCaptureInfo.h"
#include "URawColorCorrection.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <omp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr int32_t kWidth = 11664, kHeight = 8750;           // 102 megapixels with the borders
constexpr int32_t kBorder = 32;                             // the active area is 100.4 megapixels

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t gEncodedBytes = 0;
int32_t CountBytes(const uint8_t*, int32_t length)
{
    gEncodedBytes += length;
    return 0;
}

struct sDngFixture {
    CInstalledStreamFactory fFactory;
    std::string fVxf, fDng;
    std::vector<uint16_t> fActive;          // the cropped mosaic, for the encoder alone
    bool fReady = false;
    double fOurs = 0, fTheirs = 0, fEncode = 0, fMaps = 0;
    int32_t fRounds = 0;

    sDngFixture()
    {
        const char* folder = getenv("TMPDIR");
        const std::string base = std::string(folder && *folder ? folder : "/tmp") + "/zr-bench-dng-" + std::to_string(getpid());
        fVxf = base + ".VXF";
        fDng = base + ".DNG";
        std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
        uint64_t state = 0x9E3779B97F4A7C15ull;
        const float gain[4] = {0.45f, 1.0f, 1.0f, 0.6f};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const float level = 1024.0f + 40000.0f * gain[(y & 1) * 2 + (x & 1)]
                                                  * (0.6f + 0.4f * std::sin(float(x) / 900.0f) * std::cos(float(y) / 700.0f));
                const float noise = (float(state & 0xFF) - 127.5f) * std::sqrt(level) / 40.0f;
                mosaic[size_t(y) * kWidth + x] = uint16_t(std::fmin(65535.0f, std::fmax(0.0f, level + noise)));
            }
        for (int32_t y = kBorder; y < kHeight - kBorder; ++y)
            fActive.insert(fActive.end(), mosaic.begin() + int64_t(y) * kWidth + kBorder,
                           mosaic.begin() + int64_t(y) * kWidth + kWidth - kBorder);
        fReady = WriteVxf(mosaic);
    }
    ~sDngFixture()
    {
        unlink(fVxf.c_str());
        unlink(fDng.c_str());
        if (fRounds > 0 && fTheirs > 0 && fEncode > 0) {
            const double megapixels = double(fActive.size()) / 1e6;
            std::printf("\nDNG export of %.1f MP: %.3f s a round against LibRaw's open and unpack %.3f s: ratio %.2f "
                        "(goal at most 1.0); lossless encoder %.1f MP/s\n",
                        megapixels, fOurs / fRounds, fTheirs / fRounds, fOurs / fTheirs, megapixels * fRounds / fEncode);
        }
    }

    // A VXF as the import lays it out: IFD0 and the lossless raw SubIFD with the source record,
    // and the 8-bit preview chained after IFD0.
    bool WriteVxf(const std::vector<uint16_t>& mosaic)
    {
        CRawTiffHeader header;
        std::vector<uint16_t> small(size_t(4) * 3 * 3, 4000);
        header.SetImageData(kIfd0, small.data(), 16, 3, 4, 3, kSubfilePreview, true);
        header.SetImageData(kRawIfd, mosaic.data(), 16, 1, kWidth, kHeight, kSubfileFullImage, false);
        header.SetIntegerTag(kRawIfd, kSamplesPerPixel, 1, 3);
        header.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, 3);
        header.SetExifVersion();
        header.SetImageUniqueID(0x0123456789ABCDEFull);
        header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 6, 3);
        header.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 20, 3);
        CRawImageFileData::SetRawCorrectionFlags(&header, 0x2000);     // corrected already, as a VXF is

        CSourceInfo record;
        record.SetSourceType(1);
        CRawCaptureInfo& capture = *record.GetCaptureInfo();
        capture.fCCDType = 6;
        capture.fBackType = 20;
        CRawImageBufferInfo& buffer = capture.GetBufferInfo();
        buffer.fInfoVersion = 5;
        buffer.SetGeometry(kWidth, kHeight, kBorder, kBorder, kBorder, kBorder);
        buffer.fShotCount = 1;
        buffer.fChannelGains[0] = buffer.fChannelGains[1] = buffer.fChannelGains[2] = 1.0;
        buffer.fWhiteGains[0] = 0.5;
        buffer.fWhiteGains[1] = 1.0;
        buffer.fWhiteGains[2] = 0.7;
        record.SetDateTime(CDateTime(2026, 5, 14, 10, 30, 45, 0));
        std::unique_ptr<CStreamDirectMemory> bytes(gStreamFactory->NewMemoryStream(0));
        record.WriteToWithLength(*bytes);
        void* data = CRawTiffTag::NewData(bytes->GetSize());
        bytes->SetPosition(0);
        bytes->ReadBytes(data, int32_t(bytes->GetSize()));
        header.SetTagData(kIfd0, kTagSourceInfo, data, bytes->GetSize(), true, eTiffByte);

        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(fVxf.c_str())));
        bool ok = stream && header.WriteAllButTo(*stream, nullptr, false, false, 0, false);
        if (!ok)
            return false;
        stream->SetPosition(0);
        CImageFileDirectory tree(stream.get(), true, true);
        CImageFileDirectory* preview = tree.AppendDirectory();
        std::vector<uint8_t> pixels(size_t(384) * 288 * 3, 100);
        ok = preview->SetImageFormat(288, 384, eKindRGB8, 72, 2, 3, 0, 0);
        preview->SetNewSubfileType(1);
        ok = ok && preview->WriteStripData(0, 0, pixels.data(), uint32_t(pixels.size())) && tree.WriteAll();
        stream->Flush();
        return ok;
    }
};

sDngFixture& Fixture()
{
    static sDngFixture fixture;
    return fixture;
}

// Our export, then LibRaw's open and unpack of the file it wrote, then the encoder alone; each
// round reads the VXF through the page cache like the round before.
void BM_DNGExportBesideLibRaw(benchmark::State& state)
{
    sDngFixture& f = Fixture();
    if (!f.fReady) {
        state.SkipWithError("the VXF could not be written");
        return;
    }
    omp_set_num_threads(1);                     // LibRaw may use OpenMP; one core for both
    for (auto _ : state) {
        sDngBesideLibRaw round = DngBesideLibRaw(f.fVxf, f.fDng);
        const double ours = round.fOurs, theirs = round.fTheirs;
        if (!round.fRaw || !round.fRaw->imgdata.rawdata.raw_image ||
            std::memcmp(round.fRaw->imgdata.rawdata.raw_image, f.fActive.data(), 64) != 0) {
            state.SkipWithError(round.fError ? round.fError : "LibRaw's samples differ from the mosaic");
            return;
        }
        round.fRaw.reset();

        gEncodedBytes = 0;
        auto start = std::chrono::steady_clock::now();
        {
            CLosslessHuffEncodeLock lock;
            SetLosslessJpegCallbacks(nullptr, CountBytes);
            const int32_t width = kWidth - 2 * kBorder, height = kHeight - 2 * kBorder;
            EncodeLosslessJpeg(f.fActive.data(), 2 * width, height / 2, 1);
        }
        f.fEncode += Seconds(start);
        f.fOurs += ours;
        f.fTheirs += theirs;
        ++f.fRounds;
        state.SetIterationTime(ours);
        state.counters["LibRaw_s"] = theirs;
        state.counters["ratio"] = ours / theirs;
        state.counters["encoded_MB"] = double(gEncodedBytes) / 1e6;

        // The maps of the extended colour: 72 x 50 x 20 entries at 2850 K and at 5500 K.
        start = std::chrono::steady_clock::now();
        std::vector<float> map;
        for (double kelvin : {2850.0, 5500.0})
            CRawColorCorrection::ComputeHueSatMap(6, 0, map, 72, 50, 20, kelvin);
        f.fMaps += Seconds(start);
        state.counters["maps_s"] = Seconds(start);
    }
    if (f.fRounds > 0 && f.fTheirs > 0)
        BenchTable::Add("DNG export of a VXF (one core)", BenchTable::Format("%.2f s", f.fOurs / f.fRounds),
                        BenchTable::Format("LibRaw open + unpack of our DNG: %.2f s", f.fTheirs / f.fRounds),
                        BenchTable::Format("%.2f", f.fOurs / f.fTheirs), "<= 1.0");
    if (f.fRounds > 0 && f.fOurs > 0)
        BenchTable::Add("NewDNGColor's two hue-sat maps", BenchTable::Format("%.3f s", f.fMaps / f.fRounds),
                        BenchTable::Format("the DNG export they add to: %.2f s", f.fOurs / f.fRounds),
                        BenchTable::Format("%.3f", f.fMaps / f.fOurs), "<= 0.05");
}
}   // namespace

BENCHMARK(BM_DNGExportBesideLibRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
