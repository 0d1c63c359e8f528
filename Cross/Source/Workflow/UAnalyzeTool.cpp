#include "UAnalyzeTool.h"

#include "UDateTime.h"
#include "UResultCodes.h"

CAnalyzeTool::CAnalyzeTool(CCaptureFlow* captureFlow) : fCaptureFlow(captureFlow) {}

CAnalyzeTool::~CAnalyzeTool() = default;

int32_t CAnalyzeTool::NoiseAnalyze(CImageSetting* /*setting*/)
{
    return kErrFailed;
}

void CAnalyzeTool::CheckAdjustments() {}

CStream* CAnalyzeTool::GetPictureReadStream()
{
    return nullptr;
}

std::FILE* CAnalyzeTool::OpenTable()
{
    return nullptr;
}

void CAnalyzeTool::AnalyzePicture(CStream& /*stream*/, std::FILE* table, const CDateTime& /*when*/)
{
    if (table != nullptr)
        std::fclose(table);
}

void CAnalyzeTool::SetRecordedValues(const std::string& serialText, const std::string& firmware,
                                     double sensorTemperature, double blackSD, const double gains[3])
{
    fSerialText = serialText;
    fFirmware = firmware;
    fSensorTemperature = sensorTemperature;
    fBlackSD = blackSD;
    for (int32_t k = 0; k < 3; ++k)
        fGain[k] = gains[k];
}

void CAnalyzeTool::ReadParams() {}
