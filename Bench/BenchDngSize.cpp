// The size of our DNG's lossless strip on the shared 100-megapixel capture. The mosaic as LibRaw
// reads it from the DNG our writer exported is coded again as the writer codes it (two sensor rows
// side by side in one coded row, the encoder choosing predictor 2 or 6 and fitting its table to a
// sample of rows), and the bits per sample are printed beside:
//   - the best of predictors 2 and 6 with an optimal table of the whole image (goal: ours within
//     15 % of it);
//   - the same predictors with the default table;
//   - every standard predictor with its optimal table of the whole image, and the predictor-1
//     stream of two components (each sample predicted by the one of its colour to its left) that
//     the benchmarks' plain DNG holds, for reference: readers that take only predictor 1 read
//     that one.
// It also decodes the DNG's strip with our lossless reader and says whether every sample equals
// LibRaw's. The encode's time is the benchmark's figure (one core; the machine's other load
// counts too).
#include "DngStrip.h"
#include "LargeCapture.h"
#include "ULosslessHuffEncode.h"
#include "ULosslessJpegWriter.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace {

struct sMosaic {
    std::vector<uint16_t> fSamples;
    int32_t fWidth = 0, fHeight = 0;        // the height even, as the writer codes it
    std::string fError;
    std::string fOurReader;                 // how our reader's decode of the strip compares
};

// Our lossless reader's decode of the DNG's raw strip beside LibRaw's samples.
std::string CompareOurReader(const std::string& dng, const sMosaic& m)
{
    std::vector<uint16_t> samples;
    std::string why;
    if (!DecodeDngStrip(dng, m.fWidth, m.fHeight, samples, why))
        return why;
    const size_t differing = size_t(std::inner_product(samples.begin(), samples.end(), m.fSamples.begin(), size_t(0),
                                                       std::plus<>(), std::not_equal_to<>()));
    return differing == 0 ? "every sample equals LibRaw's" : std::to_string(differing) + " samples differ from LibRaw's";
}

const sMosaic& Mosaic()
{
    static const sMosaic mosaic = [] {
        sMosaic m;
        const sLargeCapture& capture = LargeCapture();
        if (!capture.Ready()) {
            m.fError = capture.fError;
            return m;
        }
        auto raw = std::make_unique<LibRaw>();
        if (raw->open_file(capture.fDng.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS ||
            !raw->imgdata.rawdata.raw_image) {
            m.fError = "LibRaw could not read our DNG";
            return m;
        }
        m.fWidth = raw->imgdata.sizes.raw_width;
        m.fHeight = raw->imgdata.sizes.raw_height / 2 * 2;
        const size_t pitch = raw->imgdata.sizes.raw_pitch / 2;
        m.fSamples.resize(size_t(m.fWidth) * size_t(m.fHeight));
        for (int32_t y = 0; y < m.fHeight; ++y)
            std::copy_n(raw->imgdata.rawdata.raw_image + size_t(y) * pitch, m.fWidth, m.fSamples.begin() + size_t(y) * m.fWidth);
        raw.reset();
        m.fOurReader = CompareOurReader(capture.fDng, m);
        return m;
    }();
    return mosaic;
}

int64_t gWritten = 0;
int32_t Count(const uint8_t*, int32_t length)
{
    gWritten += length;
    return 0;
}

// The bits of a whole-image code with `table` under `predictor`, coded as the writer codes it.
int64_t TableBits(const std::vector<uint16_t>& samples, int32_t x, int32_t y, int32_t predictor, const sHuffmanTable& table)
{
    int64_t counts[17] = {};
    for (int32_t r = 0; r < y; ++r) {
        const uint16_t* row = samples.data() + int64_t(r) * x;
        const uint16_t* above = row - x;
        for (int32_t i = 0; i < x; ++i) {
            int32_t prediction;
            if (r == 0)
                prediction = i == 0 ? 32768 : row[i - 1];
            else if (i == 0)
                prediction = above[0];
            else
                prediction = predictor == 2 ? above[i] : StandardPrediction<6>(row[i - 1], above[i], above[i - 1]);
            ++counts[DifferenceCategory(uint16_t(row[i] - prediction))];
        }
    }
    int64_t bits = 0;
    for (int32_t c = 0; c <= 16; ++c)
        bits += counts[c] * (table.fBySymbol[size_t(c)].fLength + (c == 16 ? 0 : c));
    return bits;
}

void BM_DngBitsPerSample(benchmark::State& state)
{
    const sMosaic& m = Mosaic();
    if (!m.fError.empty()) {
        state.SkipWithError(m.fError.c_str());
        return;
    }
    const int32_t x = 2 * m.fWidth, y = m.fHeight / 2;
    const double samples = double(m.fSamples.size());
    double seconds = 0;
    for (auto _ : state) {
        gWritten = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            CLosslessHuffEncodeLock lock;
            SetLosslessJpegCallbacks(nullptr, Count);
            if (EncodeLosslessJpeg(m.fSamples.data(), x, y, 1) != 0) {
                state.SkipWithError("the encoder failed");
                return;
            }
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += s;
        state.SetIterationTime(s);
    }
    const double ours = double(gWritten) * 8 / samples;

    // Every standard predictor with its optimal table of the whole image.
    sLosslessPredictorTrial trial;
    int32_t result;
    {
        CLosslessHuffEncodeLock lock;
        const int32_t all[7] = {1, 2, 3, 4, 5, 6, 7};
        SetLosslessJpegPredictors(all, 7);
        result = TryLosslessJpegPredictors(m.fSamples.data(), x, y, 1, nullptr, trial);
    }
    if (result != 0) {
        state.SkipWithError("the predictor trial failed");
        return;
    }
    const int64_t best = std::min(trial.fTotalBits[2], trial.fTotalBits[6]);
    sHuffmanTable standard;
    FillDefaultLosslessTable(standard);
    const int64_t defaults = std::min(TableBits(m.fSamples, x, y, 2, standard), TableBits(m.fSamples, x, y, 6, standard));

    // The predictor-1 stream of two components with the default table.
    CLosslessJpegWriter plain(m.fWidth / 2, m.fHeight, const_cast<uint16_t*>(m.fSamples.data()), 1, 2);
    const int64_t worst = plain.GetWorstCaseLength();     // left untouched beyond what the stream fills
    std::unique_ptr<uint8_t[]> stream(new uint8_t[size_t(worst)]);
    const int32_t plainBytes = plain.Encode(stream.get(), int32_t(worst));

    std::printf("\nDNG strip of the %.1f MP capture, bits per sample (file %.1f MB):\n", samples / 1e6,
                double(std::filesystem::file_size(LargeCapture().fDng)) / 1e6);
    std::printf("  ours (predictor 2 or 6, table fitted to sampled rows)  %.3f  (%.1f MB, %.3f s a run on one core)\n",
                ours, double(gWritten) / 1e6, seconds / double(state.iterations()));
    std::printf("  best of 2 and 6, optimal table of the whole image      %.3f  ratio %.3f (goal <= 1.15)\n",
                double(best) / samples, ours * samples / double(best));
    std::printf("  best of 2 and 6, default table                         %.3f\n", double(defaults) / samples);
    for (int32_t p = 1; p <= 7; ++p)
        std::printf("  predictor %d, optimal table of the whole image         %.3f\n", p, double(trial.fTotalBits[p]) / samples);
    if (plainBytes > 0)
        std::printf("  predictor 1 of two components, default table           %.3f\n", double(plainBytes) * 8 / samples);
    std::printf("Our lossless reader on the DNG's strip: %s\n", m.fOurReader.c_str());
    state.counters["bits_per_sample"] = ours;
    state.counters["best_2_6"] = double(best) / samples;
    state.counters["ratio"] = ours * samples / double(best);
}
BENCHMARK(BM_DngBitsPerSample)->Name("DNG/BitsPerSample")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}   // namespace
