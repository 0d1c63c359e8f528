/*
 * Fallbacks for a platform factory: both helpers here that open files end in the derived class's
 * OpenStream, while copying, publishing and replacing report failure unless overridden.
 */
#include "UStreamFactory.h"

#include "UFileReference.h"
#include "UResultCodes.h"

#include <memory>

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
    // The non-const copy selects the virtual overload; passing fileSpec itself would call this
    // function again without end.
    CFileSpec copy = fileSpec;
    return OpenStream(copy);
}

CStreamDirectMemory* CStreamFactory::OpenMemoryStream(const CFileSpec& fileSpec)
{
    // Checked first because opening may create a missing file.
    if (!Exists(fileSpec))
        return nullptr;
    // The file stream is deleted on return, even when the copy fails.
    std::unique_ptr<CStream> file(OpenStream(fileSpec));
    return file ? CStreamDirectMemory::CreateCopy(file.get()) : nullptr;
}

const char* CStreamFactory::GetNativePath(const CFileSpec& fileSpec, bool)
{
    tPathText = fileSpec.GetPath();
    return tPathText.c_str();
}

const char* CStreamFactory::GetSupportFilePath(const char* name, bool)
{
    // Answers the caller's own pointer, so it lasts only as long as that text.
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
    // Nothing removed, which is no error.
    return 0;
}

void CStreamFactory::HoldTemporaryFile(const CFileSpec&)
{
}
