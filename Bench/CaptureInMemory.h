#pragma once
// A lossless KVW capture of the generator with its full calibration, held in memory with its
// header and tag data read, as the conversion benchmarks take it.
#include "UCaptureGenerator.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"

#include <cstdint>
#include <memory>

struct sCaptureInMemory {
    sCaptureResult fResult;
    std::unique_ptr<CStreamDirectMemory> fStream;
    std::unique_ptr<CRawTiffHeader> fHeader = std::make_unique<CRawTiffHeader>();
    uint64_t fFlags = 0;    // the raw-correction flags its header asks for
};

inline void MakeCaptureInMemory(sCaptureInMemory& c, int32_t sensorType, int32_t width, int32_t height)
{
    sCaptureParameters p;
    p.fSensorType = sensorType;
    p.fWidth = width;
    p.fHeight = height;
    p.fEncoding = 3;
    p.fCalibration = "full";
    p.fKeepSamples = false;
    MakeCapture(p, c.fResult);
    c.fStream = std::make_unique<CStreamDirectMemory>(c.fResult.fBytes.data(), uint32_t(c.fResult.fBytes.size()));
    c.fHeader->Read(*c.fStream, false);
    c.fHeader->LoadAllTagData(*c.fStream);
    c.fFlags = CRawImageFileData::GetRawCorrectionFlags(c.fHeader.get());
}
