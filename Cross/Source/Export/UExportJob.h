#pragma once
// The job order of one export run: every exported file with the raw file it came from. The
// export server marks each file done as its job finishes; once all are, the order writes
// "job.inf" into the output folder (customer, job code, sort number and the files' names) and,
// when asked, deletes the source files.
#include "UFileReference.h"

#include <cstdint>
#include <map>
#include <string>

class CExportJob {
public:
    // The type code of a source: pending until its exported file is done.
    static constexpr int32_t kPending = 0;
    static constexpr int32_t kDone = 1;

    CExportJob(int32_t sort, const CFileSpec& folder, bool deleteSources, const std::string& customerID,
               const std::string& code);
    CExportJob(const CExportJob&) = delete;
    CExportJob& operator=(const CExportJob&) = delete;
    virtual ~CExportJob();

    // Records the exported file with its source, pending; an entry of the same file (paths
    // compared without regard to case) is replaced, name and source.
    void AddFile(const CFileSpec& source, const CFileSpec& exported);
    // Marks the exported file done; a file the order does not hold changes nothing.
    void MarkDone(const CFileSpec& exported);
    // Every file done (also when there is none).
    bool IsComplete() const;
    // The index-th source in the order's sequence, or null past the end.
    const CFileSpec* GetSource(int32_t index) const;
    int32_t GetFileCount() const { return int32_t(fFiles.size()); }
    // Writes "job.inf" into the folder, replacing an earlier one only once the new one is
    // complete; nothing for an empty order. 0, or the failure (logged).
    int32_t WriteJobFile();
    // With the delete flag set, deletes every source file, in the order's sequence; failures
    // are ignored.
    void DeleteSources();
    // The text "job.inf" holds.
    std::string JobFileText() const;

    int32_t fSort;
    // Exported file -> its source, ordered by the exported files' paths without regard to case.
    struct sLessNoCase {
        bool operator()(const CFileSpec& a, const CFileSpec& b) const { return FileSpecLessNoCase(a, b); }
    };
    std::map<CFileSpec, CFileSpec, sLessNoCase> fFiles;
    bool fDeleteSources;
    std::string fCustomerID;
    std::string fCode;
    CFileSpec fFolder;
};
