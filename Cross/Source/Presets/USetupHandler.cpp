#include "USetupHandler.h"

CSetupHandler* gSetupHandler = nullptr;

CSetupHandler::CSetupHandler() = default;

CSetupHandler::~CSetupHandler() = default;

int32_t CSetupHandler::ApplySetting(int32_t, CImageCorrection*, CImageDescription*)
{
    return -1;
}

int32_t CSetupHandler::GetDefaultSettingId() const
{
    return 0;
}

std::string CSetupHandler::GetSettingName(int32_t) const
{
    return {};
}
