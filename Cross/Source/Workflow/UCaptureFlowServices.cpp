// The capture flow's small services: the done folder, the capture-sequence setting, status
// reports, the capture-alert quiet time, the input-profile check, the exchange of the current and
// previewed file and the queries front ends make about their documents.
#include "UCaptureFlow.h"

#include "UAnalyzeTool.h"
#include "UCameraProxy.h"
#include "UCaptureSequencer.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UThumbnailHandler.h"

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kDoneFolderName = "Done";
// No file is developed with this input profile.
constexpr const char* kRefusedInputProfile = "Morvane Default";
constexpr int32_t kRefusedProfileAlert = 18;

// The flow never gets a preferences record of its own in this application; the global one
// stands in for it.
CPreferences* FlowPreferences(CPreferences* own)
{
    return own ? own : gPreferences;
}

}   // namespace

int32_t CCaptureFlow::MoveFilesToDoneFolder(const std::vector<CFileSpec>& files)
{
    if (!gStreamFactory)
        return 0;
    int32_t moved = 0;
    for (const CFileSpec& file : files) {
        std::string folder = file.GetFolderPath();
        if (folder.empty() && !file.GetPath().empty() && file.GetPath()[0] == '/')
            folder = "/";
        if (folder.empty())
            continue;   // a bare name has no folder to look beside
        CFileSpec done(folder.c_str());
        done.Append(kDoneFolderName);
        if (!gStreamFactory->EnsureFolder(done, false))
            continue;
        // The move never replaces a file of the same name in the done folder: both stay.
        if (gStreamFactory->MoveFile(file, done, nullptr) == 0)
            ++moved;
    }
    return moved;
}

bool CCaptureFlow::ApplyCameraSequenceSetting()
{
    if (fCameraProxy)
        fCameraProxy->Tether(0, false);
    if (gPreferences && fCaptureSequencer) {
        // Without a coder (no stream factory) the stored sequence is kept rather than dropped.
        if (std::unique_ptr<CKeyCoder> coder(fCaptureSequencer->MakeKeyCoder()); coder)
            gPreferences->SetCaptureSequence(std::move(coder));
        else
            DebugMessage("CCaptureFlow::ApplyCameraSequenceSetting - the capture sequence cannot be encoded");
    }
    return true;
}

void CCaptureFlow::ReportStatus(int32_t code, const std::string& text, int32_t a, int32_t b, int32_t c, void* data)
{
    Reserved2(code, text, a, b, c, data);
    Reserved3();
}

bool CCaptureFlow::CanShowCaptureAlert()
{
    const CPreferences* preferences = FlowPreferences(fPreferences);
    bool show = preferences ? preferences->GetShowCaptures() : true;
    // The difference is taken in 32 bits without sign, so a clock that wrapped still counts.
    if (show && fCameraProxy && fLastCaptureClock != 0 &&
        uint32_t(ClockMilliseconds() - fLastCaptureClock) < kCaptureAlertQuietMs)
        show = false;
    return show;
}

bool CCaptureFlow::CheckInputProfile(const CImageCorrection* correction)
{
    if (!correction || correction->GetInputProfile().ActualName(false) != kRefusedInputProfile)
        return true;
    if (gMessageFactory)
        gMessageFactory->ShowAlert("Alert", kRefusedProfileAlert);
    return false;
}

CFileSpec CCaptureFlow::GetLastRecentCaptureFolder()
{
    const CPreferences* preferences = FlowPreferences(fPreferences);
    const int32_t index = preferences ? preferences->GetLastRecentCapture() : -1;
    if (index < 0)
        return CFileSpec();
    // An index past the list (a damaged record) gives no folder.
    const CFileSpec* folder = preferences->GetRecent(CPreferences::kRecent, index, CPreferences::kCaptureList);
    return folder ? CFileSpec(*folder) : CFileSpec();
}

bool CCaptureFlow::SwapCurrentAndPreviewFile(bool force, bool quiet)
{
    const CFileSpec previous = fCurrentFileSpec;
    const CFileSpec previewed = fPreviewFileSpec;
    bool isLargePreview = false;
    const bool switched = SwitchToFile(previewed, isLargePreview, -1, true, force, quiet);
    if (switched)
        PreviewFile(previous, quiet);
    return switched;
}

CRawImageFile* CCaptureFlow::GetPreviewDocument()
{
    if (!fPreviewSource || !fThumbnailHandler)
        return nullptr;
    return fThumbnailHandler->FindFile(fPreviewFileSpec, true);
}

int32_t CCaptureFlow::GetDocumentKind(bool previewed)
{
    if (previewed) {
        const CRawImageFile* document = GetPreviewDocument();
        return document ? document->GetKind() : 0;
    }
    CRawImageFile* document = nullptr;
    const std::unique_ptr<CRawImageFile> made(OpenCurrentDocument(document) ? document : nullptr);
    return document ? document->GetKind() : 0;
}

void CCaptureFlow::RefreshThumbnails()
{
    if (!fThumbnailHandler)
        return;
    if (HasCurrentFile())
        fThumbnailHandler->UpdateThumbnail(fCurrentFileSpec, true, true);
    if (!fPreviewFileSpec.ActualName(true).empty())
        fThumbnailHandler->UpdateThumbnail(fPreviewFileSpec, true, true);
}

int32_t CCaptureFlow::AnalyzeCurrentFile(CRawImageFile* document)
{
    CImageSetting* setting = document ? document->CurrentSetting() : nullptr;
    return fAnalyzeTool ? fAnalyzeTool->NoiseAnalyze(setting) : kErrFailed;
}
