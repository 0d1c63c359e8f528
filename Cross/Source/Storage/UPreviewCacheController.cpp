#include "UPreviewCacheController.h"

#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "UPreferences.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

CPreviewCacheController* gPreviewCacheController = nullptr;

namespace {
constexpr const char* kPreviewPathKey = "PreviewPath";
constexpr int32_t kPreviewQuality = 767;
}   // namespace

CPreviewCacheController::CPreviewCacheController(const CFileSpec& folder, CPreviewWriter* writer,
                                                 const std::string& keyPrefix)
    : fFolder(folder), fWriter(writer), fKeyPrefix(keyPrefix)
{
}

CPreviewCacheController::~CPreviewCacheController() = default;

std::string CPreviewCacheController::GetPreviewKey() const
{
    return std::string(kPreviewPathKey) + "/" + fKeyPrefix;
}

std::unique_ptr<CKeyCoder> CPreviewCacheController::OpenCoder(CStream* sidecar) const
{
    if (!gStreamFactory)
        return nullptr;
    try {
        if (!sidecar || sidecar->GetSize() == 0)
            return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(nullptr, 0));
        sidecar->SetPosition(0);
        return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(sidecar, uint32_t(sidecar->GetSize())));
    } catch (const std::exception& e) {
        DebugMessage("CPreviewCacheController::OpenCoder - the sidecar does not parse: %s", e.what());
        return nullptr;
    }
}

CFileSpec CPreviewCacheController::GetPreviewSpec(CStream* sidecar, bool create, bool renew,
                                                  const CFileSpec* sidecarSpec)
{
    CFileSpec spec;
    std::unique_ptr<CKeyCoder> coder = OpenCoder(sidecar);
    if (!coder)
        return spec;
    const std::string key = GetPreviewKey();
    std::string path = coder->GetString(key.c_str());
    if (path.empty())
        path = coder->GetString(kPreviewPathKey);
    const bool chooseNew = (renew && create) || (!renew && path.empty() && create);
    if (!chooseNew)
        return CFileSpec(path.c_str(), fFolder.GetAccessMode(), fFolder.GetCreator(), fFolder.GetType());

    // The counter only grows; names already on disk are passed over.
    CFileSpec candidate;
    for (;;) {
        char name[32];
        std::snprintf(name, sizeof name, "Pp_%08d.jpg", int(fCounter++));
        candidate = fFolder;
        candidate.Append(name);
        if (!gStreamFactory->Exists(candidate))
            break;
    }
    coder->PutString(key.c_str(), candidate.GetFullPath());
    try {
        int32_t written = -1;
        if (sidecarSpec) {
            std::unique_ptr<CReplacingStream> out(gStreamFactory->NewReplacingStream(*sidecarSpec));
            if (out && coder->WriteToStream(*out, false) == 0)
                written = out->Commit();
        } else if (sidecar) {
            sidecar->SetPosition(0);
            written = coder->WriteToStream(*sidecar, false);
        }
        if (written != 0)
            DebugMessage("CPreviewCacheController::GetPreviewSpec - the entry %s was not recorded",
                         candidate.GetFullPath().c_str());
    } catch (const std::exception& e) {
        DebugMessage("CPreviewCacheController::GetPreviewSpec - the entry %s was not recorded: %s",
                     candidate.GetFullPath().c_str(), e.what());
    }
    return candidate;
}

int32_t CPreviewCacheController::StorePreview(CRawImageFile& document, const CImageCorrection* correction,
                                              const CImageDescription* description, bool renew, CFileSpec* out)
{
    document.EnsureGUID();
    std::unique_ptr<CStream> sidecar(document.OpenSidecarStream(true));
    if (!sidecar) {
        DebugMessage("CPreviewCacheController::StorePreview - %s has no sidecar", document.GetPath().c_str());
        return kErrFailed;
    }
    // The new entry goes through the sidecar's replacing stream: the stream read here is only
    // read.
    const CFileSpec sidecarSpec = document.GetSidecarSpec();
    const CFileSpec spec = GetPreviewSpec(sidecar.get(), true, renew, &sidecarSpec);
    sidecar.reset();
    if (spec.GetFullPath().empty())
        return kErrFailed;
    if (out)
        *out = spec;

    auto* previewCorrection = correction ? new CImageCorrection(*correction) : new CImageCorrection;
    previewCorrection->SetMode(0);
    auto* previewDescription = description ? new CImageDescription(*description) : new CImageDescription;
    previewDescription->SetOutputPPI(72);
    previewDescription->SetRotation(0);
    previewDescription->SetRelativeCrop(FullRelativeCrop());
    const int32_t edge = gPreferences ? gPreferences->GetPreviewSize() : 0;
    const int32_t size = std::max(document.GetStoredWidth(), document.GetStoredHeight());
    if (edge > 0 && edge < size)
        previewDescription->SetZoom(float(edge) * 100.0f / float(size));
    CImageSetting setting(previewCorrection, previewDescription);
    if (!fWriter)
        return kErrFailed;
    return fWriter->Export(document, setting, spec, kPreviewQuality, true);
}

void ReleasePreviewCache()
{
    delete gPreviewCacheController;
    gPreviewCacheController = nullptr;
}

int32_t CPreviewCacheController::RemovePreview(CStream* sidecar)
{
    const CFileSpec spec = GetPreviewSpec(sidecar, false, false);
    if (!spec.GetFullPath().empty() && gStreamFactory)
        gStreamFactory->DeleteFile(spec);
    return 0;
}
