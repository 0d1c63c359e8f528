#include "UStreamFactory.h"

#include "UFileReference.h"
#include "UResultCodes.h"

CStreamFactory* gStreamFactory = nullptr;

int32_t CReplacingStream::Publish(const CFileSpec&)
{
    return kErrFailed;
}

namespace {
// One path text per thread, so that two threads asking for paths never overwrite each other's
// answer, and no path is too long for it.
thread_local std::string tPathText;
}   // namespace

CStreamFactory::~CStreamFactory() = default;

CStream* CStreamFactory::OpenStream(const CFileSpec& fileSpec)
{
    CFileSpec copy = fileSpec;
    return OpenStream(copy);
}

const char* CStreamFactory::GetNativePath(const CFileSpec& fileSpec, bool)
{
    tPathText = fileSpec.GetPath();
    return tPathText.c_str();
}

const char* CStreamFactory::GetSupportFilePath(const char* name, bool)
{
    return name;
}

int32_t CStreamFactory::CopyFile(const CFileSpec&, const CFileSpec&, const std::string&, CFileSpec*)
{
    return kErrFailed;
}

int32_t CStreamFactory::CopyItem(const CFileSpec&, const CFileSpec&, const std::string&, CFileSpec*, bool)
{
    return kErrFailed;
}

CReplacingStream* CStreamFactory::NewReplacingStream(const CFileSpec&)
{
    return nullptr;
}

int32_t CStreamFactory::RemoveStaleTemporaries(const CFileSpec&)
{
    return 0;
}

void CStreamFactory::HoldTemporaryFile(const CFileSpec&)
{
}
