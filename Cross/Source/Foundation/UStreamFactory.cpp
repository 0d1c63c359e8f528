#include "UStreamFactory.h"

CStreamFactory* gStreamFactory = nullptr;

CStreamFactory::~CStreamFactory() = default;

const char* CStreamFactory::GetSupportFilePath(const char* name, bool)
{
    return name;
}
