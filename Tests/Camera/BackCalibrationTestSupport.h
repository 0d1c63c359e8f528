#pragma once
// The back calibration of a capture as the controller holds it: the calibration block the back
// sends, read with the corrections the capture's flags and the host's added bits leave, the
// capture's black offset and its top dark area.
#include "UMorvaneCFCalibration.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"

#include <cstdint>
#include <memory>
#include <vector>

// The bits the host adds to a capture's own correction flags.
inline constexpr uint64_t kHostAddedCorrectionBits = 0x1800;

// Null when the capture's header or the block's calibration header cannot be read. Both byte
// vectors are only read.
inline std::unique_ptr<CMorvaneCFCalibration> BackCalibrationOfCapture(const std::vector<uint8_t>& block,
                                                                       const std::vector<uint8_t>& captureBytes,
                                                                       uint64_t added = kHostAddedCorrectionBits)
{
    if (captureBytes.empty() || block.empty())
        return nullptr;
    CStreamDirectMemory stream(const_cast<uint8_t*>(captureBytes.data()), uint32_t(captureBytes.size()));
    stream.SetByteOrder(captureBytes[0] == 'M');
    CRawTiffHeader source;
    if (!source.Read(stream, false) || !source.LoadAllTagData(stream))
        return nullptr;
    int32_t black = 0;
    CRawImageFileData::GetBlackLevel(&source, black);
    CStreamDirectMemory memory(const_cast<uint8_t*>(block.data()), uint32_t(block.size()));
    memory.SetByteOrder(false);
    auto calibration = std::make_unique<CMorvaneCFCalibration>(
        &memory, uint32_t(block.size()), CRawImageFileData::GetRawCorrectionFlags(&source) | added, black);
    if (!calibration->GetHeader())
        return nullptr;
    int32_t width = 0, height = 0;
    if (CRawImageFileData::GetTopBlackSize(&source, width, height))
        calibration->SetTopDarkAreaSize(width, height);
    return calibration;
}

// The streamed correction of the back's calibration block as capture initialisation loads it;
// null when the block holds no calibration.
inline std::unique_ptr<CStreamedShotCorrection> StreamedCorrectionOfBlock(std::vector<uint8_t> block)
{
    CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
    stream.SetLittleEndian();
    auto correction = std::make_unique<CStreamedShotCorrection>();
    correction->LoadCalibration(stream, false);
    if (!correction->GetCalibration() || !correction->GetCalibration()->GetHeader())
        return nullptr;
    return correction;
}
