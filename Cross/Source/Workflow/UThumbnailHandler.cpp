#include "UThumbnailHandler.h"

CRawImageFile* CThumbnailHandler::FindFile(const CFileSpec&, int32_t)
{
    return nullptr;
}
