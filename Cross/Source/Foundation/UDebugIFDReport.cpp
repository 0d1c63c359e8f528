// The developers' directory report of a TIFF-structured file, offered beside the debug console.
// It reads the file through the TIFF tree, which is why this unit sits at the tree's level.
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageFileDirectory.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <exception>
#include <memory>
#include <string>

namespace {
// "II" or "MM" and 42 in that byte order: a file without them has no directory to report.
bool HasTiffHeader(CStream& stream)
{
    const uint32_t size = stream.GetSize();
    if (size == UINT32_MAX || size < 8)
        return false;
    uint8_t header[4] = {};
    stream.ReadAt(header, 4, 0);
    return (header[0] == 'I' && header[1] == 'I' && header[2] == 42 && header[3] == 0) ||
           (header[0] == 'M' && header[1] == 'M' && header[2] == 0 && header[3] == 42);
}
}   // namespace

// A report that cannot be written answers null rather than the name of a file that is not there.
CFileSpec* CDebugManager::MakeIFDReport(const CFileSpec& givenSpec, bool beside)
{
    if (!gStreamFactory)
        return nullptr;
    CFileSpec fileSpec = givenSpec;
    if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    const std::string path = fileSpec.GetPath();
    if (!gStreamFactory->Exists(fileSpec)) {
        Message("MakeIFDReport: %s not found", path.c_str());
        return nullptr;
    }
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
    if (!stream)
        return nullptr;                             // the factory has said why

    std::string reportPath;
    if (beside) {
        const std::string folder = fileSpec.GetFolderPath();
        reportPath = (folder.empty() ? std::string() : folder + "/") + fileSpec.ActualName(false) + "_IFDReport.txt";
    }
    try {
        if (!HasTiffHeader(*stream)) {
            Message("MakeIFDReport: %s is not a TIFF-structured file", path.c_str());
            return nullptr;
        }
        CImageFileDirectory tree(stream.get(), true, true);
        if (!CImageFileDirectory::ReportFile(&tree, path.c_str(), fileSpec.ActualName(true).c_str(), false,
                                             &reportPath)) {
            Message("MakeIFDReport: cannot write the report %s", reportPath.c_str());
            return nullptr;
        }
    } catch (const std::exception& failure) {
        Message("MakeIFDReport: %s cannot be read: %s", path.c_str(), failure.what());
        return nullptr;
    } catch (...) {
        return nullptr;
    }
    return reportPath.empty() ? nullptr : new CFileSpec(reportPath.c_str());
}
