#pragma once
// What the capture transfer should make of a capture, worked out in memory by the conversion set
// up as the transfer sets it up, and readers of a written VXF's samples and header.
#include "WholeFileBytes.h"
#include "MemoryFileStream.h"
#include "UCameraData.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// What the conversion of the capture's bytes makes in memory, set up as the transfer sets it up.
inline std::unique_ptr<CRawTiffHeader> ConvertedInMemory(std::vector<uint8_t> bytes)
{
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    CRawTiffHeader source;
    if (!source.Read(stream, false) || !source.LoadAllTagData(stream))
        return nullptr;
    const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(&source);
    const int32_t model = CRawImageFileData::GetBackModel(&source);
    const uint64_t extra = model == 13 ? 0 : 0x1800;
    int32_t black = 0;
    CRawImageFileData::GetBlackLevel(&source, black);
    std::unique_ptr<CMorvaneCFCalibration> calibration;
    if (extra) {
        CStreamDirectMemory memory(bytes.data(), uint32_t(bytes.size()));
        memory.SetByteOrder(false);
        CRawImageFileData data(&source, &memory);
        calibration.reset(data.CreateCalibration(flags | extra, black));
    }
    auto target = std::make_unique<CRawTiffHeader>();
    CCameraData data(nullptr, nullptr, (bytes[0] == 'M') != (std::endian::native == std::endian::big), target.get());
    data.fSourceFileRaw = &source;
    data.fSourceBuffer = bytes.data();
    data.fSourceLength = int32_t(bytes.size());
    data.fConversion = calibration.get();
    if (!data.SetupCalibration(flags, extra) || data.Run(3) != 0)
        return nullptr;
    return target;
}

inline std::vector<uint16_t> RawSamplesOf(const std::string& path)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t count = 0;
    document.ReadRawData(nullptr, count, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> samples(size_t(std::max(count, 0)));
    int32_t room = count;
    if (document.ReadRawData(samples.data(), room, 0, true, nullptr, nullptr, nullptr, nullptr) != count)
        return {};
    return samples;
}

// The written file's header with every value and strip loaded.
inline std::unique_ptr<CRawTiffHeader> HeaderOf(const std::string& path)
{
    std::vector<uint8_t> bytes = WholeFileBytes(path);
    if (bytes.size() < 8)
        return nullptr;
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    auto header = std::make_unique<CRawTiffHeader>();
    if (!header->Read(stream, false) || !header->LoadAllTagData(stream))
        return nullptr;
    return header;
}

// The raw samples of a converted capture's header, decoded when lossless; empty when it has none.
inline std::vector<uint16_t> DecodedMosaic(CRawTiffHeader& header)
{
    int32_t width = 0, height = 0;
    if (!CRawImageFileData::GetRawSize(&header, width, height))
        return {};
    const CRawTiffBuffer* strip = header.FindBuffer(kRawIfd, kStripOffsets);
    if (!strip)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(strip->GetData());
    std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
    if (strip->GetLength() == mosaic.size() * 2) {
        std::memcpy(mosaic.data(), bytes, mosaic.size() * 2);
        return mosaic;
    }
    CLosslessJpegReader reader;
    reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
    reader.SetInput(bytes, strip->GetLength());
    if (reader.Decode(mosaic.data(), 1, -1) != int32_t(mosaic.size()))
        return {};
    return mosaic;
}
