// Writing and reading a 100-megapixel raw file with a lossless raw image (selection 8): the
// header first, the raw samples last, then read back whole. Beside them the codec alone and a
// plain copy of a file of the same size on the same disk. Prints, last, the write time against
// encode + copy + the block writer's pauses and the read time against decode + copy.
#include "InstalledStreamFactory.h"
#include "ULosslessJpegReader.h"
#include "ULosslessJpegWriter.h"
#include "URawFileFormat.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
// Measures the parts of raw file work and the whole of it on one synthetic mosaic, held with its
// encoded form, the file paths and the timings in a single shared fixture. Encoding leaves the
// stream that decoding reads, and writing leaves the file that copying and reading open, so the
// order of the benchmarks matters. Each one times its own section by hand and stores the seconds
// of its latest iteration. The fixture's destructor compares the sums of the parts with the
// measured write and read times.
constexpr int32_t kWidth = 11600, kHeight = 8700;           // 100.9 megapixels
constexpr double kChunkBytes = 8388608;                     // the block writer's chunk
constexpr double kPauseSeconds = 0.010;                     // and its pause between chunks

struct sRawFixture {
    CInstalledStreamFactory fFactory;
    std::vector<uint16_t> fMosaic;
    std::vector<uint8_t> fEncoded;
    std::string fPath, fCopyPath;
    double fEncode = 0, fDecode = 0, fCopy = 0, fWrite = 0, fRead = 0;
    uint64_t fFileSize = 0;
    sRawFixture()
    {
        // An unset or empty TMPDIR falls back to /tmp. The process number in the name keeps runs
        // at the same time apart.
        const char* folder = getenv("TMPDIR");
        const std::string base = std::string(folder && *folder ? folder : "/tmp") + "/zr-bench-raw-" + std::to_string(getpid());
        fPath = base + ".VXF";
        fCopyPath = base + "-copy.VXF";
        fMosaic.resize(size_t(kWidth) * kHeight);
        // The shifts and exclusive-ors below would stay at zero for ever if started from zero. The
        // fixed start gives the same mosaic in each run.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        const float gain[4] = {0.45f, 1.0f, 1.0f, 0.6f};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                // The parities of row and column pick one of four gains, repeating every 2 x 2
                // samples. The wave factor lies between 0.2 and 1.0, so at gain 1.0 the level runs
                // from 9024 to 41,024.
                const float level = 1024.0f + 40000.0f * gain[(y & 1) * 2 + (x & 1)]
                                                  * (0.6f + 0.4f * std::sin(float(x) / 900.0f) * std::cos(float(y) / 700.0f));
                // The low byte is centred to -127.5 to 127.5 and scaled by the root of the level,
                // so brighter samples get more noise: at level 10,000 it reaches about 319 either
                // way.
                const float noise = (float(state & 0xFF) - 127.5f) * std::sqrt(level) / 40.0f;
                // Clamped before the cast, because converting a float outside the range of
                // uint16_t is undefined.
                fMosaic[size_t(y) * kWidth + x] = uint16_t(std::fmin(65535.0f, std::fmax(0.0f, level + noise)));
            }
    }
    ~sRawFixture()
    {
        unlink(fPath.c_str());
        unlink(fCopyPath.c_str());
        // Prints only if writing, reading and copying were all timed, for instance not when a
        // filter chose a single benchmark. A copy time above zero also keeps the divisors below
        // from being zero.
        if (fWrite > 0 && fRead > 0 && fCopy > 0) {
            // Counts one pause for each full chunk: 100,000,000 bytes hold 11 full chunks, which
            // makes 0.11 s.
            const double pauses = std::floor(double(fFileSize) / kChunkBytes) * kPauseSeconds;
            std::printf("\nRaw file of %.1f MB: write %.3f s against encode %.3f + copy %.3f + pauses %.3f = %.3f s (%.2fx)\n",
                        double(fFileSize) / 1e6, fWrite, fEncode, fCopy, pauses, fEncode + fCopy + pauses,
                        fWrite / (fEncode + fCopy + pauses));
            std::printf("Read %.3f s against decode %.3f + copy %.3f = %.3f s (%.2fx)\n", fRead, fDecode, fCopy,
                        fDecode + fCopy, fRead / (fDecode + fCopy));
        }
    }
};

sRawFixture& Fixture()
{
    // Built by the first benchmark that asks for it and destroyed when the program ends, which is
    // why its summary comes last.
    static sRawFixture fixture;
    return fixture;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The header of a VXF-like file: a small 16-bit preview, EXIF, a maker note and the raw image
// in a block of the header's own, as a capture hands its buffer over.
void MakeHeader(CRawTiffHeader& header, const uint16_t* raw)
{
    std::vector<uint16_t> preview(size_t(384) * 288 * 3, 4000);
    header.SetImageData(kIfd0, preview.data(), 16, 3, 384, 288, kSubfilePreview, true);
    // No pixels are passed here; the samples go into the block requested below.
    header.SetImageData(kRawIfd, nullptr, 16, 1, kWidth, kHeight, kSubfileFullImage, false);
    header.SetIntegerTag(kRawIfd, kCompression, kCompressionLosslessJpeg, 3);
    // The block takes 11600 x 8700 x 2 = 201,840,000 bytes, which fits the 32-bit length. The copy
    // below fills exactly that many.
    CRawTiffBuffer* block = header.GetBuffer(kRawIfd, kStripOffsets, uint32_t(size_t(kWidth) * kHeight * 2), true, 1, nullptr);
    std::memcpy(block->GetData(), raw, size_t(kWidth) * kHeight * 2);
    header.SetExifVersion();
    header.SetImageUniqueID(0x0123456789ABCDEFull);
    header.SetIntegerTag(kMakerNoteIfd, 18, 20, 3);
}

void BM_RawFileEncodeOnly(benchmark::State& state)
{
    sRawFixture& f = Fixture();
    for (auto _ : state) {
        CLosslessJpegWriter writer(kWidth, kHeight, f.fMosaic.data(), 8, 1);
        // Room for the worst case is made before the clock starts, so neither the allocation nor
        // its zero fill counts as encoding.
        f.fEncoded.resize(size_t(writer.GetWorstCaseLength()));
        const auto start = std::chrono::steady_clock::now();
        const int32_t length = writer.Encode(f.fEncoded.data(), int32_t(f.fEncoded.size()));
        f.fEncode = Seconds(start);
        // Cut to the real length, which the decoder is given as its input size. A negative result
        // leaves the buffer empty.
        f.fEncoded.resize(size_t(std::max(length, 0)));
        state.SetIterationTime(f.fEncode);
    }
}

void BM_RawFileDecodeOnly(benchmark::State& state)
{
    sRawFixture& f = Fixture();
    std::vector<uint16_t> out(f.fMosaic.size());
    // Adds 8 zero bytes after the stream for the decoder's input; the last line of the function
    // takes them off again, so the shared buffer keeps its encoded length.
    f.fEncoded.resize(f.fEncoded.size() + 8, 0);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A new reader for each pass, so the time includes its construction and set-up as well as
        // the decoding.
        CLosslessJpegReader reader;
        reader.SetExpectedFrame(kWidth, kHeight, 16, 1);
        reader.SetInput(f.fEncoded.data(), uint32_t(f.fEncoded.size()));
        if (reader.Decode(out.data(), 1, kHeight) < 0)
            state.SkipWithError("decode failed");
        f.fDecode = Seconds(start);
        state.SetIterationTime(f.fDecode);
    }
    f.fEncoded.resize(f.fEncoded.size() - 8);
}

void BM_RawFileWrite(benchmark::State& state)
{
    sRawFixture& f = Fixture();
    for (auto _ : state) {
        // Removes the file of the pass before, so that each pass creates a new one.
        unlink(f.fPath.c_str());
        CRawTiffHeader header;
        // Building the header copies the whole mosaic, so it is done before the clock starts.
        MakeHeader(header, f.fMosaic.data());
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(CFileSpec(f.fPath.c_str())));
        sRawWriteInfo info;
        // The first call fills info and the second uses it to put the samples last, so the order
        // is fixed. A missing stream or a failed first step skips the rest.
        bool ok = stream && header.WriteAllButTo(*stream, &info, false, false, kRawReservedGap, false)
            && CRawTiffHeader::WriteLast(*stream, info, nullptr, 8, 1);
        // The raw data in info is freed by this function, and only after WriteLast has finished
        // with it.
        delete[] info.fRawData;
        if (stream)
            stream->Flush();
        // The size has to be read while the stream is open. The stream is then closed before the
        // clock stops, so flushing and closing count as writing.
        f.fFileSize = stream ? stream->GetSize() : 0;
        stream.reset();
        f.fWrite = Seconds(start);
        if (!ok)
            state.SkipWithError("write failed");
        state.SetIterationTime(f.fWrite);
    }
}

void BM_RawFileRead(benchmark::State& state)
{
    sRawFixture& f = Fixture();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CFileSpec file(f.fPath.c_str(), true);
        std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(file));
        CRawTiffHeader header;
        // The header comes first, as the strips are found through its entries; each step runs only
        // if the one before succeeded.
        const bool ok = stream && header.Read(*stream, false) && header.ReadImageStrips(kRawIfd, *stream, 0, nullptr);
        f.fRead = Seconds(start);
        // Compares the first 64 bytes, which are 32 samples, after the time is taken. The buffer
        // is looked up only when the read succeeded.
        if (!ok || std::memcmp(header.FindBuffer(kRawIfd, kStripOffsets)->GetData(), f.fMosaic.data(), 64) != 0)
            state.SkipWithError("read failed");
        state.SetIterationTime(f.fRead);
    }
}

// A plain copy of a file of the raw file's size on the same disk.
void BM_RawFileCopy(benchmark::State& state)
{
    sRawFixture& f = Fixture();
    // 8 << 20 is 8,388,608 bytes, the same as the block writer's chunk.
    std::vector<uint8_t> buffer(8 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int in = open(f.fPath.c_str(), O_RDONLY);
        const int out = open(f.fCopyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Runs only if both files opened. It ends when read returns 0 at the end of the file or a
        // negative value on an error, and a short write breaks it off.
        for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buffer.data(), buffer.size())) > 0;)
            if (write(out, buffer.data(), size_t(n)) != n)
                break;
        close(in);
        close(out);
        f.fCopy = Seconds(start);
        state.SetIterationTime(f.fCopy);
    }
}
}   // namespace

// Benchmarks run in the order they are registered here: encode before decode, and write before
// copy and read. UseManualTime makes the reported time the one passed to SetIterationTime, so
// preparation inside the loops is left out.
BENCHMARK(BM_RawFileEncodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawFileDecodeOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawFileWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawFileCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RawFileRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
