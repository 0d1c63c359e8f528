// The raw document's metadata for exports: the collected EXIF data, the XMP packet with the
// collected properties merged, and the copy of the GPS directory.
#include "URawImageFile.h"

#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "UMetaCollection.h"
#include "URawCaptureInfo.h"
#include "UTiffTags.h"
#include "UXMPData.h"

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
