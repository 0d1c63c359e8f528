/*
 * Imports a job's source files into a destination folder on a thread of its own and reports the
 * outcome on the main thread. RunTask opens a document for each source, lets the browser model do
 * the import, stores the written files in the context and posts a text for a failure. FinishTask
 * shows the last written file if its folder is open and drops the files' own-job marks;
 * JobsReported can reveal them afterwards. The context's fWrittenFiles links these steps, so it
 * must be filled before FinishJob.
 */
#include "UTaskServerImport.h"

#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UImageSetting.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "UTaskContext.h"
#include "UThumbnailHandler.h"
#include "UTokenNameHandler.h"
#include "UXMPData.h"

#include <memory>

namespace {
// Ends a job whose source opens as neither kind of document, and also one without an import
// context or browser model.
constexpr int16_t kNoDestinationDocument = -17;
constexpr int32_t kResultMissingCalibration = -14;
constexpr int32_t kResultCancelled = -2;
constexpr int32_t kRevealFiles = 2;

std::string CatalogueText(const char* key)
{
    std::string text;
    GetCatalogueString(std::string(key), text);
    return text;
}

// A raw document of the file, else the browser model's foreign image of it; null for neither.
std::unique_ptr<CRawImageFile> OpenDocument(CThumbnailHandler& browser, const CFileSpec& spec)
{
    auto document = std::make_unique<CRawImageFile>(spec, false, 0);
    if (!document->ContainsRawData())
        document.reset(browser.CreateForeignImageFile(spec, 1));
    return document;
}
}   // namespace

CTaskServerImport::CTaskServerImport(CThumbnailHandler* browser)
    : CTaskServer(kServerKindImport, kThreadName), fBrowser(browser),
      fProgress(std::make_unique<CProgressBackground>(this))
{
}

CTaskServerImport::~CTaskServerImport()
{
    StopThread();
}

std::string CTaskServerImport::ResultText(int32_t result)
{
    // The result is judged by its low 16 bits: 65522 reads as -14. The two special codes must be
    // tested before the general negative case, and 0 or more gives an empty text.
    const int16_t r = int16_t(result);
    if (r == kResultMissingCalibration)
        return kMissingCalibrationText;
    if (r == kResultCancelled)
        return CatalogueText("TaskMessage#3");
    if (r < 0)
        return CatalogueText("TaskMessage#6");
    return std::string();
}

std::string CTaskServerImport::FailureText(int32_t result, const CLogRecorder& log)
{
    // Success, cancel and missing calibration keep their fixed texts. Another failure, such as
    // -17, shows the first logged reason that the filter lets through, or the general text if
    // there is none.
    const int16_t r = int16_t(result);
    if (r >= 0 || r == kResultCancelled || r == kResultMissingCalibration)
        return ResultText(result);
    // The new destination document looks for its file before the import writes it; every
    // import logs that, so it is never the failure's cause.
    const std::string reason =
        log.FirstFailure([](const std::string& line) { return line.find("\": No such file") != std::string::npos; });
    return reason.empty() ? ResultText(result) : reason;
}

void CTaskServerImport::RunTask()
{
    CTask* job = GetCurrentJob();
    auto* context = job ? dynamic_cast<CTaskContextImport*>(job->GetContext()) : nullptr;
    if (!context || !fBrowser) {
        DebugLog("CTaskServerImport::RunTask - a job without an import context or browser model");
        PostText(ResultText(kNoDestinationDocument).c_str());
        FinishJob(kNoDestinationDocument);
        return;
    }
    // What the import logs on the way: a failure's own reason for the job's text.
    const CLogRecorder log;
    // The first vector owns the documents and the second lists them in the order of the context's
    // sources. Moving a unique_ptr does not move its document, so the plain pointers stay valid.
    std::vector<std::unique_ptr<CRawImageFile>> documents;
    std::vector<CRawImageFile*> sources;
    int16_t result = 0;
    for (const CFileSpec& source : context->fSources) {
        CFileSpec readOnly = source;
        if (readOnly.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
            readOnly.SetAccessMode(CFileSpec::kAccessReadOnly);
        std::unique_ptr<CRawImageFile> document = OpenDocument(*fBrowser, readOnly);
        if (!document) {
            // The import takes a document for every source: the job ends before it starts.
            DebugLog("CTaskServerImport::RunTask - %s is neither a raw file nor an image", source.GetPath().c_str());
            result = kNoDestinationDocument;
            break;
        }
        sources.push_back(document.get());
        documents.push_back(std::move(document));
    }
    std::vector<CFileSpec> imported;
    if (result == 0) {
        // Declared outside the call because names may refer to it for the whole import.
        CExportNameHandler defaultNames;
        CExportNameHandler& names = context->fNameHandler ? *context->fNameHandler : defaultNames;
        // Null when the job has no metadata or metadata of another type.
        const auto* metadata = dynamic_cast<const CXMPData*>(context->fMetadata.get());
        result = fBrowser->ImportFiles(sources, CFileSpec(context->fDestination), names, context->fSetting.get(),
                                       metadata, fProgress.get(), true, nullptr, &imported, context);
    }
    // Stored after a failure too, since FinishTask needs the files that were written before it.
    context->fWrittenFiles = imported;
    if (const std::string text = FailureText(result, log); !text.empty())
        PostText(text.c_str());
    // The documents are the run's alone; they go before the main thread hears of the end.
    sources.clear();
    documents.clear();
    FinishJob(result);
}

void CTaskServerImport::FinishTask(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextImport*>(job->GetContext()) : nullptr;
    if (!context || !fBrowser)
        return;
    const std::vector<CFileSpec> imported = context->fWrittenFiles;
    const CFileSpec folder = context->fDestination;
    // Another folder may have been opened while the import ran; then nothing is added to the view.
    if (!imported.empty() && fBrowser->GetCurrentFolder() == folder) {
        // Only the last file is shown at once; the folder's next read brings the others.
        const CFileSpec last = imported.back();
        if (std::unique_ptr<CRawImageFile> document = OpenDocument(*fBrowser, last)) {
            // The document is released to the browser model, which must own it from here.
            fBrowser->AddFile(document.release());
            fBrowser->UpdateThumbnail(last, false, true);
        }
    }
    // A done job alone is announced, but the own-job marks below are removed for every outcome,
    // after the model has dealt with the files.
    if (job->GetState() == kTaskDone)
        fBrowser->FinishedImporting(folder, imported, context->fReportKey);
    for (const CFileSpec& file : imported)
        fBrowser->RemoveOwnJobFile(file);
}

void CTaskServerImport::JobsReported(const std::vector<CTask*>& jobs, int32_t flag)
{
    if (flag != kRevealFiles || !fBrowser)
        return;
    CCaptureFlow* flow = fBrowser->GetCaptureFlow();
    if (!flow)
        return;
    // Each done import job gets a reveal of its own, with a copy of its file list, so the context
    // stays unchanged.
    for (CTask* job : jobs)
        if (job && job->GetState() == kTaskDone)
            if (auto* context = dynamic_cast<CTaskContextImport*>(job->GetContext()))
                flow->RevealInFinder(std::vector<CFileSpec>(context->fWrittenFiles));
}
