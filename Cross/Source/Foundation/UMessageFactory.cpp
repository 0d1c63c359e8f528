#include "UMessageFactory.h"

CMessageFactory* gMessageFactory = nullptr;

CMessageFactory::~CMessageFactory() = default;

// The catalogue's tables arrive with the strings files; until then no key has a text.
std::string CMessageFactory::GetString(const char* key, int32_t index) const
{
    return std::string();
}

std::string GetCatalogueString(const char* key, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(key, index) : std::string();
}
