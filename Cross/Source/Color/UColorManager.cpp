#include "UColorManager.h"

#include "UFileReference.h"

CColorManager* gColorManager = nullptr;

CColorManager::CColorManager() = default;

CColorManager::~CColorManager() = default;

int32_t CColorManager::VerifyProfile(int32_t, const CFileSpec&, CFileSpec*)
{
    return -1;
}

int32_t CColorManager::FindProfileKind(const std::string& name)
{
    for (const int32_t kind : {eProfileRGB, eProfileCMYK, eProfileGray}) {
        const CFileSpec spec(name.c_str());
        if (VerifyProfile(kind, spec, nullptr) != -1)
            return kind;
    }
    return 0;
}
