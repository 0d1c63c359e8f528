#include "UCaptureFlow.h"

#include "UImageSetting.h"
#include "UResultCodes.h"

CCaptureFlow::CCaptureFlow() = default;

CCaptureFlow::~CCaptureFlow() = default;

std::unique_ptr<CHistoryEntry> CCaptureFlow::CopyCurrentFileSetting(int32_t)
{
    return nullptr;
}

int32_t CCaptureFlow::GetCurrentFileSettingIndex()
{
    return -1;
}

int32_t CCaptureFlow::DeleteCurrentFileSetting(int32_t)
{
    return kErrFailed;
}
