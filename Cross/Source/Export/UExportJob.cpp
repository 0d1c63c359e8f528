/*
 * Tracks one export job: the source behind each exported file, whether that file is finished, and
 * a text listing of the exported names. One map keyed by exported file holds it all, with the
 * pending or done state kept as the type of the stored source spec. Files must be added before
 * they can be marked done, and the listing and the source deletion both walk this map.
 */
#include "UExportJob.h"

#include "UDebugManager.h"
#include "UStreamFactory.h"

#include <cstdio>
#include <memory>

namespace {

constexpr const char* kJobFileName = "job.inf";

// One line in the printf format, as long as it needs to be.
template <class... T> std::string Line(const char* format, T... values)
{
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length <= 0)
        return {};
    // The extra byte takes the NUL that snprintf writes, and the resize drops it again: sort 42
    // gives "Sort = 000042" plus CR LF, 15 characters in a 16-byte buffer.
    std::string line(size_t(length) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, values...);
    line.resize(size_t(length));
    return line;
}

}   // namespace

CExportJob::CExportJob(int32_t sort, const CFileSpec& folder, bool deleteSources, const std::string& customerID,
                       const std::string& code)
    : fSort(sort), fDeleteSources(deleteSources), fCustomerID(customerID), fCode(code), fFolder(folder)
{
}

CExportJob::~CExportJob() = default;

void CExportJob::AddFile(const CFileSpec& source, const CFileSpec& exported)
{
    CFileSpec pending = source;
    pending.SetType(kPending);
    // The later name stands: it is the file that was exported.
    fFiles.erase(exported);
    // Emplace leaves an existing key alone, so without the erase the old entry would stay. Adding
    // a file again also resets it to pending.
    fFiles.emplace(exported, pending);
}

void CExportJob::MarkDone(const CFileSpec& exported)
{
    const auto found = fFiles.find(exported);
    if (found != fFiles.end())
        found->second.SetType(kDone);
}

bool CExportJob::IsComplete() const
{
    // A job without files counts as complete.
    for (const auto& file : fFiles)
        if (file.second.GetType() != kDone)
            return false;
    return true;
}

const CFileSpec* CExportJob::GetSource(int32_t index) const
{
    if (index < 0 || index >= int32_t(fFiles.size()))
        return nullptr;
    auto it = fFiles.begin();
    std::advance(it, index);
    // Points into the map, so adding the same exported file again invalidates it.
    return &it->second;
}

std::string CExportJob::JobFileText() const
{
    std::string text = Line("CustomerID = %s\r\n", fCustomerID.c_str());
    text += Line("Code = %s\r\n", fCode.c_str());
    text += Line("Sort = %06d\r\n", int(fSort));
    for (const auto& file : fFiles)
        text += Line("%s:1:X\r\n", file.first.ActualName(true).c_str());
    return text;
}

int32_t CExportJob::WriteJobFile()
{
    // Having nothing to write also answers 0, like success.
    if (fFiles.empty() || !gStreamFactory)
        return 0;
    CFileSpec target = fFolder;
    target.Append(kJobFileName);
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(target));
    if (!stream)
        return -1;   // the factory has said why
    const std::string text = JobFileText();
    int32_t error = stream->WriteBytes(text.data(), int32_t(text.size()));
    if (error == 0)
        error = stream->Commit();
    else
        stream->Discard();
    if (error != 0)
        DebugMessage("CExportJob::WriteJobFile - %s could not be written (%d)", target.GetPath().c_str(), int(error));
    return error;
}

void CExportJob::DeleteSources()
{
    if (!fDeleteSources || !gStreamFactory)
        return;
    // The done marks are not consulted here.
    for (const auto& file : fFiles)
        gStreamFactory->DeleteFile(file.second);
}
