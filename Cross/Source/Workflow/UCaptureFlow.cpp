#include "UCaptureFlow.h"

#include "UColorManager.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "URotateImage.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UTaskContext.h"
#include "UTaskManager.h"
#include "UThumbnailHandler.h"
#include "UTiffTags.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

// A stored preview larger than this is refused before anything is allocated: it cannot come
// from any back, so the file is damaged or hostile.
constexpr uint64_t kMaxFastPreviewBytes = uint64_t(1) << 30;
constexpr uint16_t kTypeUndefined = 7;
// Below this turn (degrees) the preview is written as stored.
constexpr double kNoRotation = 0.01;

}   // namespace

CCaptureFlow::CCaptureFlow(CTaskManager* taskManager, CImageData* imageData, CThumbnailHandler* browser)
    : fTaskManager(taskManager), fImageData(imageData), fThumbnailHandler(browser)
{
}

CCaptureFlow::~CCaptureFlow() = default;

int32_t CCaptureFlow::SubmitJob(CTaskContext* context, const char* text, int32_t, bool finishedAtOnce)
{
    if (!fTaskManager) {
        delete context;
        return 0;
    }
    std::string name = text ? text : "";
    if (!name.empty() && name[0] == ':')
        name.erase(0, 1);
    const int32_t kind = context ? context->GetServerKind() : 0;
    const int32_t id = fTaskManager->AddJob(context, name.c_str(), finishedAtOnce);
    // Reads of the browser model and raw corrections run unseen.
    if (kind != kServerKindImageFileReader && kind != kServerKindRawCorrection)
        ShowJobProgress(true);
    return id;
}

void CCaptureFlow::ShowJobProgress(bool)
{
}

std::unique_ptr<CHistoryEntry> CCaptureFlow::CopyCurrentFileSetting(int32_t)
{
    return nullptr;
}

int32_t CCaptureFlow::GetCurrentFileSettingIndex()
{
    return -1;
}

int32_t CCaptureFlow::DeleteCurrentFileSetting(int32_t)
{
    return kErrFailed;
}

bool CCaptureFlow::GetAsShotColorTemperature(int32_t&, int32_t&)
{
    return false;
}

bool CCaptureFlow::IsForeignImageFile(int32_t&, int32_t&)
{
    return false;
}

CDateTime CCaptureFlow::GetCurrentDateTime()
{
    return CDateTime();
}

int32_t CCaptureFlow::ConvertToJPEG(const CFileSpec& source, const CFileSpec&, int32_t, bool)
{
    DebugMessage("CCaptureFlow::ConvertToJPEG - no JPEG encoder on this flow for %s", source.GetFullPath().c_str());
    return -1;
}

std::string CCaptureFlow::GetImportAdjustment()
{
    return std::string();
}

std::string CCaptureFlow::GetVersionString()
{
    return std::string();
}

int32_t CCaptureFlow::GetImportSettingId(bool useImportAdjustment)
{
    if (useImportAdjustment) {
        const int32_t id = FindSettingIdByName(GetImportAdjustment());
        if (id != -1)
            return id;
    }
    return gSetupHandler ? gSetupHandler->GetCurrentSettingId() : -1;
}

int32_t CCaptureFlow::FindSettingIdByName(const std::string& name)
{
    if (name.empty() || !gSetupHandler)
        return -1;
    // Factory presets first: a user preset never hides the factory preset of the same name.
    const int32_t id = gSetupHandler->FindItemIdByName(name, false);
    return id != -1 ? id : gSetupHandler->FindItemIdByName(name, true);
}

namespace {

// The stored 8-bit preview of the document: its size is checked in 64 bits against a maximum
// before anything is allocated, and the second read must deliver the size the first announced.
int32_t ReadStoredPreview(CRawImageFile& document, std::vector<uint8_t>& pixels, int32_t& width, int32_t& height)
{
    width = height = 0;
    if (const int16_t result = document.ReadPreview(nullptr, width, height); result != 0) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s holds no 8-bit preview",
                     document.GetFileSpec().GetFullPath().c_str());
        return result;
    }
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    if (width <= 0 || height <= 0 || bytes > kMaxFastPreviewBytes) {
        DebugMessage("CCaptureFlow::ExportFastPreview - a stored preview of %d x %d pixels in %s is refused", width,
                     height, document.GetFileSpec().GetFullPath().c_str());
        return -1;
    }
    pixels.assign(size_t(bytes), 0);
    int32_t readWidth = 0, readHeight = 0;
    if (const int16_t result = document.ReadPreview(pixels.data(), readWidth, readHeight); result != 0)
        return result;
    if (readWidth != width || readHeight != height) {
        DebugMessage("CCaptureFlow::ExportFastPreview - the preview of %s changed its size while read",
                     document.GetFileSpec().GetFullPath().c_str());
        return -1;
    }
    return 0;
}

// Turns and crops the preview like the description.
void ApplyDescription(const CImageDescription& description, std::vector<uint8_t>& pixels, int32_t& width,
                      int32_t& height)
{
    const double degrees = description.GetRotation();
    const bool rotated = std::fabs(degrees) > kNoRotation;
    if (!rotated && description.HasNoRelativeCrop())
        return;
    tRelativeCrop crop = description.GetRelativeCrop();
    tRelativeCrop fitted = crop;
    if (!ValidateRelativeCrop(double(width), double(height), crop, &fitted, rotated ? degrees : 0.0))
        crop = fitted;
    if (rotated) {
        int32_t newWidth = 0, newHeight = 0;
        std::unique_ptr<uint8_t[]> turned = RotateRGB8Image(pixels.data(), width, height, degrees, newWidth, newHeight);
        if (!turned) {
            DebugMessage("CCaptureFlow::ExportFastPreview - the preview cannot be turned; written as stored");
            return;
        }
        pixels.assign(turned.get(), turned.get() + size_t(newWidth) * size_t(newHeight) * 3);
        width = newWidth;
        height = newHeight;
    }
    if (IsDebugKeySet("debugRotation"))
        return;
    int32_t croppedWidth = width, croppedHeight = height;
    CropRGB8ToRect(pixels.data(), width, height, crop, croppedWidth, croppedHeight);
    width = croppedWidth;
    height = croppedHeight;
    pixels.resize(size_t(width) * size_t(height) * 3);
}

// Profile, metadata, format and pixels of the fast preview on a new file's stream.
bool WriteFastPreviewTiff(CStream& stream, CRawImageFile& document, CColorManager* colorManager,
                          const std::vector<uint8_t>& pixels, int32_t width, int32_t height)
{
    CImageFileDirectory tree(&stream, false, false);
    if (colorManager) {
        const CFileSpec profile = colorManager->GetDefaultProfileName(1);
        if (const uint32_t size = colorManager->CopyProfileData(nullptr, profile, 1)) {
            CStream* data = tree.CreateTagData(kICCProfile, size, kTypeUndefined);
            if (!data || colorManager->CopyProfileData(data, profile, 1) != size)
                return false;
        }
    }
    document.ReadIPTC();   // its answer does not tell whether datasets were found
    if (document.GetIPTCHandler().GetTagCount() > 0)
        document.GetIPTCHandler().WriteToIFD(&tree);
    // The packet and the EXIF values come from the document's own metadata operations, which
    // also merge in what the capture records hold.
    if (document.WriteXMPPacket(&tree, true) != 0)
        return false;
    document.CollectMetadata(&tree, width, height);
    document.CopyGPSTo(&tree);
    if (!tree.SetImageFormat(uint32_t(height), uint32_t(width), 0, 72, 2, 3, 0, 0))
        return false;
    const uint64_t bytes = pixels.size();
    if (bytes == 0 || bytes > UINT32_MAX || !tree.CreateStrip(uint32_t(bytes), 0))
        return false;
    return tree.WriteStripData(0, 0, pixels.data(), uint32_t(bytes)) && tree.WriteAll();
}

}   // namespace

int32_t CCaptureFlow::ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool, int32_t)
{
    CRawImageFile* document = fThumbnailHandler ? fThumbnailHandler->FindFile(source, 1) : nullptr;
    std::unique_ptr<CRawImageFile> opened;
    if (!document) {
        opened = std::make_unique<CRawImageFile>(source, false, 0);
        document = opened.get();
    }
    CRawImageFile::CTempOpen open(document, true);
    if (open.Failed() || !document->IsOpen() || !document->ContainsRawData()) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s holds no raw data", source.GetFullPath().c_str());
        return -1;
    }
    std::vector<uint8_t> pixels;
    int32_t width = 0, height = 0;
    if (const int32_t result = ReadStoredPreview(*document, pixels, width, height); result != 0)
        return result;
    const CImageSetting* setting = document->CurrentSetting();
    if (setting && setting->GetImageDescription())
        ApplyDescription(*setting->GetImageDescription(), pixels, width, height);
    if (!gStreamFactory)
        return -1;
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(destination));
    if (!stream)
        return -1;
    CColorManager* colorManager = fImageData ? fImageData->GetColorManager() : nullptr;
    if (!WriteFastPreviewTiff(*stream, *document, colorManager, pixels, width, height)) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s cannot be written", destination.GetFullPath().c_str());
        stream->Discard();
        return -1;
    }
    if (const int32_t error = stream->Commit(); error != 0) {
        DebugMessage("CCaptureFlow::ExportFastPreview - %s cannot be written (error %d)",
                     destination.GetFullPath().c_str(), error);
        return -1;
    }
    return 0;
}

void CCaptureFlow::AddSettingToFile(const CFileSpec& file, CHistoryEntry*)
{
    DebugMessage("CCaptureFlow::AddSettingToFile - the history of %s is not written by this flow",
                 file.GetFullPath().c_str());
}

void CCaptureFlow::OpenWithApplication(const std::vector<CFileSpec>&, int32_t)
{
}

void CCaptureFlow::RevealInFinder(const std::vector<CFileSpec>&)
{
}

std::vector<CDustPoint> CCaptureFlow::GetCurrentDustPoints()
{
    return {};
}
