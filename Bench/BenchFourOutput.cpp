// Four-output captures (CCD type 12 at its full size, 9,044 x 6,732 plus 16 reference columns a
// row, lossless): the import of one from a card through the card import's per-capture function,
// until its VXF has its final name, beside LibRaw's open and unpack of the same mosaic as a DNG
// with a standard lossless stream (goal: import / LibRaw at most 0.5) and beside the import of a
// plain capture of the same raw size (CCD type 6 in free size, lossless, its row calibration;
// goal: four-output import / plain import at most 1.2); and the back's sensor
// correction of the decoded frame as a single frame (mode -1) on one thread, beside a copy of
// the frame (goal: at most 3 times the copy). The rounds alternate; the ratios are printed.
#include "ChildProcess.h"
#include "ImportAnchors.h"
#include "InstalledDebugManager.h"
#include "MemoryFileStream.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureGenerator.h"
#include "UCardImport.h"
#include "UDalsaCorrection.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UXdgFolders.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr int32_t kType = 12;
constexpr int32_t kRounds = 3;

using BenchChild::DropCachedPages;
using BenchChild::Seconds;
using ImportAnchors::CImportRig;
using ImportAnchors::DecodeMosaic;
using ImportAnchors::StandardDng;
using ImportAnchors::TimedImport;
using ImportAnchors::TimedLibRaw;

// The capture's own header, as the import reads it: raw size, exposure and maker-note tags.
std::unique_ptr<CRawTiffHeader> CaptureHeader(const std::vector<uint8_t>& bytes)
{
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    auto header = std::make_unique<CRawTiffHeader>();
    if (!header->Read(stream, false) || !header->LoadAllTagData(stream))
        return nullptr;
    return header;
}

void FourOutputImportAgainstLibRaw(benchmark::State& state)
{
    omp_set_num_threads(1);                     // LibRaw may use OpenMP; one core for it
    CInstalledDebugManager<> debug;
    CImportRig rig("four-output");
    const std::string& folder = rig.Folder();
    if (folder.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    sCaptureParameters p;
    p.fSensorType = kType;
    p.fEncoding = 3;
    p.fCalibration = "full";
    p.fBackModel = 20 + kType;
    p.fScene = eGeneratorScene::kFlat;
    p.fFlatScene = 3000;
    sCaptureResult r;
    const std::string path = folder + "/F0012001.KVW";
    if (MakeCapture(p, r) != 0 || WriteFileAtomically(path, r.fBytes) != 0) {
        state.SkipWithError("the capture cannot be written");
        return;
    }
    const int32_t width = r.fRawWidth, height = r.fRawHeight;
    // The plain capture of the same raw size, as the whole-program benchmarks' capture is made.
    sCaptureParameters plainParameters;
    plainParameters.fSensorType = 6;
    plainParameters.fWidth = width;
    plainParameters.fHeight = height;
    plainParameters.fEncoding = 3;
    plainParameters.fCalibration = "rows";
    plainParameters.fSerial = 1002;
    plainParameters.fBackModel = 26;
    plainParameters.fKeepSamples = false;
    sCaptureResult plainCapture;
    const std::string plainPath = folder + "/B0006001.KVW";
    if (MakeCapture(plainParameters, plainCapture) != 0 || WriteFileAtomically(plainPath, plainCapture.fBytes) != 0) {
        state.SkipWithError("the plain capture cannot be written");
        return;
    }
    plainCapture = sCaptureResult();
    const std::vector<uint16_t> mosaic = DecodeMosaic(r.fBytes.data() + r.fRawOffset, r.fRawByteCount, width, height);
    if (mosaic.empty()) {
        state.SkipWithError("the capture's lossless stream does not decode");
        return;
    }
    const std::vector<uint8_t> dng = StandardDng(mosaic, width, height);

    // The sensor correction built from the capture's block, and the capture's header.
    CStreamDirectMemory block(r.fCalibrationBlock.data(), uint32_t(r.fCalibrationBlock.size()));
    block.SetLittleEndian();
    CDalsaCorrection correction(block);
    const std::unique_ptr<CRawTiffHeader> header = CaptureHeader(r.fBytes);
    if (!header) {
        state.SkipWithError("the capture's header cannot be read");
        return;
    }
    std::vector<uint16_t> frame(mosaic.size()), copy(mosaic.size());

    double import = 0, plain = 0, libraw = 0, fpga = 0, memcopy = 0;
    int32_t rounds = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int32_t round = 0; round < kRounds && ok; ++round, ++rounds) {
            // The two imports in turn, the first of them alternating from round to round.
            for (int32_t turn = 0; turn < 2; ++turn) {
                const bool fourOutput = (turn + round) % 2 == 0;
                const std::string& source = fourOutput ? path : plainPath;
                const std::string destination = folder + "/imported-" + std::to_string(rounds);
                DropCachedPages(source);
                const double imported = TimedImport(rig.Proxy(), source, destination);
                (fourOutput ? import : plain) += imported;
                ok = ok && imported >= 0;
                fs::remove_all(destination);
            }

            const double read = TimedLibRaw(dng);
            libraw += read;
            ok = ok && read >= 0;

            // The correction works in place: each round starts from the decoded frame.
            std::memcpy(frame.data(), mosaic.data(), mosaic.size() * 2);
            auto start = std::chrono::steady_clock::now();
            if (!correction.RunFpgaCorrection(frame.data(), header.get(), -1)) {
                std::fprintf(stderr, "the sensor correction failed\n");
                ok = false;
            }
            fpga += Seconds(start);
            start = std::chrono::steady_clock::now();
            std::memcpy(copy.data(), mosaic.data(), mosaic.size() * 2);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            memcopy += Seconds(start);
        }
    }
    if (!ok || rounds == 0) {
        state.SkipWithError("a round failed");
        return;
    }
    const double n = rounds;
    state.counters["import_s"] = import / n;
    state.counters["plain_import_s"] = plain / n;
    state.counters["import/plain"] = import / plain;
    state.counters["LibRaw_s"] = libraw / n;
    state.counters["correction_s"] = fpga / n;
    state.counters["memcpy_s"] = memcopy / n;
    state.counters["import/LibRaw"] = import / libraw;
    state.counters["correction/memcpy"] = fpga / memcopy;
    std::printf("four-output type %d, lossless, %.1f MP: import %.3f s, plain capture's import %.3f s, LibRaw "
                "open+unpack %.3f s, sensor correction (mode -1, one thread) %.4f s, memcpy %.4f s\n"
                "  import/LibRaw %.2f (goal <= 0.5), import/plain import %.2f (goal <= 1.2), correction/memcpy %.2f "
                "(goal <= 3)\n",
                kType, double(width) * height / 1e6, import / n, plain / n, libraw / n, fpga / n, memcopy / n,
                import / libraw, import / plain, fpga / memcopy);
}
}   // namespace

static void BM_CardImportFourOutput(benchmark::State& state)
{
    FourOutputImportAgainstLibRaw(state);
}
BENCHMARK(BM_CardImportFourOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
