#include "UCaptureFlow.h"

#include "UImageSetting.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManager.h"

#include <string>

CCaptureFlow::CCaptureFlow(CTaskManager* taskManager) : fTaskManager(taskManager)
{
}

CCaptureFlow::~CCaptureFlow() = default;

int32_t CCaptureFlow::SubmitJob(CTaskContext* context, const char* text, int32_t, bool finishedAtOnce)
{
    if (!fTaskManager) {
        delete context;
        return 0;
    }
    std::string name = text ? text : "";
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    const int32_t kind = context ? context->GetServerKind() : 0;
    const int32_t id = fTaskManager->AddJob(context, name.c_str(), finishedAtOnce);
    // Reads of the browser model and raw corrections run unseen.
    if (kind != kServerKindImageFileReader && kind != kServerKindRawCorrection)
        ShowJobProgress(true);
    return id;
}

void CCaptureFlow::ShowJobProgress(bool)
{
}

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

bool CCaptureFlow::GetAsShotColorTemperature(int32_t&, int32_t&)
{
    return false;
}

bool CCaptureFlow::IsForeignImageFile(int32_t&, int32_t&)
{
    return false;
}
