// The raw document's metadata for exports: the collected EXIF data, the XMP packet with the
// collected properties merged, and the copy of the GPS directory.
#include "URawImageFile.h"

#include "UCorrectChromaticAberration.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UImageFileDirectory.h"
#include "ULensCodes.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULensTables.h"
#include "UMetaCollection.h"
#include "URawCaptureInfo.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <algorithm>
#include <exception>

int32_t CRawImageFile::CollectMetadata(CImageFileDirectory* tree, int32_t width, int32_t height)
{
    try {
        CSourceInfo* source = GetSourceInfo();
        if (!source || source->GetSourceType() != 1)
            return 0;
        if (tree) {
            CMetaCollection collection(this);
            collection.WriteExif(tree, width, height);
            return 0;
        }
        CTempOpen open(this, false);
        if (open.Failed() || !fImageFileDirectory)
            return 0;
        CMetaCollection collection(this);
        collection.WriteExif(fImageFileDirectory, width, height);
        fImageFileDirectory->Write();
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::CollectMetadata - catch %s", GetPath().c_str());
    }
    return 0;
}

std::string CRawImageFile::GetXMPPacket(bool mergeCollected)
{
    const CXMPData* xmp = GetXMPData();
    CXMPData copy;
    if (xmp)
        copy.MergeFrom(*xmp);
    if (mergeCollected && GetSourceInfo()) {
        CMetaCollection collection(this);
        collection.FillXMPData(copy);
    }
    if (!xmp && !copy.HasAnyProperty())
        return std::string();
    return SerializeXMPData(copy);
}

int32_t CRawImageFile::CopyGPSTo(CImageFileDirectory* tree)
{
    CTempOpen open(this, true);
    if (!tree || !fImageFileDirectory)
        return 0;
    CImageFileDirectory* gps = fImageFileDirectory->GetSubDirectory(kTagGPS);
    if (!gps || gps->GetTagCount() == 0)
        return 0;
    if (CImageFileDirectory* copy = tree->AddSubDirectory(kTagGPS)) {
        CImageFileDirectory::CopyTags(gps, copy);
        copy->Write();
    }
    return 0;
}

namespace {

// The manual lens of the current setting, when its aperture lies within that lens's range.
const CImageCorrection* ManualLensCorrection(CRawImageFile& document)
{
    CImageSetting* setting = document.GetSetting(document.GetCurrentSettingIndex());
    const CImageCorrection* correction = setting ? setting->GetImageCorrection() : nullptr;
    if (correction && IsApertureInManualLensRange(correction->GetVLensType(), correction->GetLensAperture(),
                                                  correction->GetVLensDistance()))
        return correction;
    return nullptr;
}

// The capture's settings block of a lens that reports itself, with its three focal lengths.
bool ReportedLens(CRawCaptureInfo* capture, uint8_t block[32], int32_t focal[3])
{
    if (!capture || !capture->GetCameraSettingsBlock(block) || (block[23] & 0x01) != 0)
        return false;
    focal[0] = LensCodeToFocalLength(int32_t(block[17]) - int32_t(block[19]));
    focal[1] = LensCodeToFocalLength(int32_t(block[18]) - int32_t(block[19]));
    focal[2] = LensCodeToFocalLength(int32_t(block[13]) - int32_t(block[19]));
    return true;
}

}   // namespace

double CRawImageFile::GetSubjectDistance()
{
    if (const CImageCorrection* manual = ManualLensCorrection(*this))
        return manual->GetVLensDistance();
    uint8_t block[32] = {};
    int32_t focal[3] = {};
    if (!ReportedLens(GetCaptureRecord(), block, focal))
        return -1;
    const int32_t millimetres = GetLensFocusDistance(false, block[21], focal[0], focal[1], focal[2], block[22]);
    return millimetres < 0 ? -1 : millimetres / 1000.0;
}

double CRawImageFile::GetMaxAperture()
{
    if (const CImageCorrection* manual = ManualLensCorrection(*this))
        return GetManualLensMaxAperture(manual->GetVLensType());
    uint8_t block[32] = {};
    int32_t focal[3] = {};
    if (!ReportedLens(GetCaptureRecord(), block, focal))
        return -1;
    return GetLensMaxAperture(false, focal[0], focal[1], focal[2], block[22]);
}

void CRawImageFile::ApplyLensCorrection(uint16_t* image, int32_t width, int32_t height,
                                        const CImageCorrection* correction)
{
    CSourceInfo* source = GetSourceInfo();
    if (!image || !correction || !source)
        return;
    CLensInfo lens(source, 5000, correction->GetVLensType(), correction->GetLensAperture(),
                   correction->GetVLensDistance());
    if (!lens.HasCoefficients())
        return;
    const uint32_t flags = uint32_t(correction->GetLensCorrection());
    const double strength = correction->GetVignetteAmount();
    if (lens.HasTiltShift())
        ApplyLensCorrectionRGB(image, width, height, GetCCDType(), &lens, flags, float(std::max(GetOrientation(), 0)), strength,
                               GetShotCount());
    else
        CorrectChromaticAberrationRGB(image, width, height, GetCCDType(), &lens, flags, strength);
}
