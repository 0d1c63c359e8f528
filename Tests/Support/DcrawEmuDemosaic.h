#pragma once
// LibRaw's demosaics through its `dcraw_emu` tool, on the mosaic written as a minimal DNG: the
// reference pictures of the demosaic quality tests and benchmarks.
#include "ExternalProgram.h"
#include "MiniDng.h"
#include "ULosslessJpegWriter.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

inline bool DcrawEmuAvailable()
{
    return RunCommand("command -v dcraw_emu", eErrorOutput::kDrop).fStatus == 0;
}

// `dcraw_emu -q quality -o 0 -4 -S 65535 -r 1 1 1 1` (bilinear 0, VNG 1, PPG 2, AHD 3, DCB 4, DHT 11,
// AAHD 12: linear, raw colour, unit multipliers, 16 bits) of a red-first `size` x `size` mosaic;
// interleaved RGB, or empty when the tool failed.
inline std::vector<uint16_t> DcrawEmuDemosaic(const std::vector<uint16_t>& mosaic, int32_t size, int32_t quality)
{
    std::vector<uint16_t> samples = mosaic;   // the writer takes a writable buffer
    CLosslessJpegWriter writer(size / 2, size, samples.data(), 1, 2);
    std::vector<uint8_t> stream(size_t(writer.GetWorstCaseLength()));
    const int32_t length = writer.Encode(stream.data(), int32_t(stream.size()));
    stream.resize(length > 0 ? size_t(length) : 0);
    const std::vector<uint8_t> dng = MakeMiniDng(uint32_t(size), uint32_t(size), stream);
    static std::atomic<int32_t> serial{0};
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("zr-dcraw-" + std::to_string(getpid()) + "-" + std::to_string(serial++)))
                                 .string();
    std::ofstream(base + ".dng", std::ios::binary)
        .write(reinterpret_cast<const char*>(dng.data()), std::streamsize(dng.size()));
    const std::string command = "dcraw_emu -q " + std::to_string(quality) + " -o 0 -4 -S 65535 -r 1 1 1 1 -Z '" + base +
                                ".ppm' '" + base + ".dng'";
    const sCommandResult result = RunCommand(command, eErrorOutput::kDrop);
    std::vector<uint16_t> rgb;
    std::ifstream in(base + ".ppm", std::ios::binary);
    std::string magic;
    int32_t width = 0, height = 0, maximum = 0;
    if (result.fStatus == 0 && in >> magic >> width >> height >> maximum && magic == "P6" && width == size &&
        height == size && maximum == 65535) {
        in.get();
        // The samples in one read: a byte-by-byte iterator is slow in the unoptimised test code.
        std::vector<char> bytes(size_t(size) * size * 6);
        if (in.read(bytes.data(), std::streamsize(bytes.size())))
            for (size_t i = 0; i < size_t(size) * size * 3; ++i)
                rgb.push_back(uint16_t(uint8_t(bytes[2 * i]) << 8 | uint8_t(bytes[2 * i + 1])));
    }
    std::filesystem::remove(base + ".dng");
    std::filesystem::remove(base + ".ppm");
    return rgb;
}
