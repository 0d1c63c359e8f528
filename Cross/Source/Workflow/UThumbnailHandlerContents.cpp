#include "UThumbnailHandler.h"

#include "UCaptureFlow.h"
#include "URawImageFile.h"

bool CThumbnailHandler::NeedsTransfer(CRawImageFile* document, int32_t mode, int32_t mask)
{
    if (!document || mode < 0 || mode > 4)
        return false;
    bool chosen = true;
    if (mode == 1)
        chosen = (uint32_t(mask) >> (uint32_t(document->GetApproval()) % 32)) & 1;
    else if (mode == 2 || mode == 3)
        chosen = document->IsSelected();
    if (!chosen)
        return false;
    // A capture the flow's browser model shows already has been taken; id 0 never matches.
    const uint64_t id = document->GetImageUniqueID();
    return id == 0 || !IsInFlowBrowser(id);
}
