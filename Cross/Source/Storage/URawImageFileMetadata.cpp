// The raw document's metadata: the XMP record and its IPTC mirror, the GPS fix, maker-note
// values and the camera's horizon, the sidecar of foreign images, the browser's search and
// sizes, the metadata copied between trees, and for exports the collected EXIF data, the XMP
// packet with the collected properties merged and the copy of the GPS directory.
#include "URawImageFile.h"

#include "UCorrectChromaticAberration.h"
#include "UCropGeometry.h"
#include "UDebugManager.h"
#include "UGPSHelper.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UImageFileDirectory.h"
#include "UKeyCoder.h"
#include "ULensCodes.h"
#include "ULensCorrection.h"
#include "ULensInfo.h"
#include "ULensTables.h"
#include "UMetaCollection.h"
#include "URawCaptureInfo.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UX12_ImageData.h"
#include "UXMPData.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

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
    if (lens.HasTiltShift()) {
        // A single shot's preview shows its image area, which lies centred on the sensor.
        CXRect box;
        if (GetShotCount() > 1 || !GetBoundingBox(box))
            box = CXRect();
        ApplyLensCorrectionRGB(image, width, height, GetCCDType(), &lens, flags, float(std::max(GetOrientation(), 0)), strength,
                               GetShotCount(), box.GetWidth(), box.GetHeight());
    } else {
        CorrectChromaticAberrationRGB(image, width, height, GetCCDType(), &lens, flags, strength);
    }
}

// ---- The XMP record, its IPTC mirror and the GPS fix ----

int32_t CRawImageFile::WriteXMPToDirectory(CImageFileDirectory* tree, bool mergeCollected)
{
    CImageFileDirectory* first = tree ? tree->GetFirstDirectory() : nullptr;
    if (!first)
        return -1;
    const std::string packet = GetXMPPacket(mergeCollected);
    if (packet.empty())
        return 0;   // a document without properties stores no packet
    return WriteXMPTag(first, packet);
}

CXMPData* CRawImageFile::ExchangeXMPData(CXMPData* data)
{
    CXMPData* previous = fXMPData;
    fXMPData = data;
    return previous;
}

void CRawImageFile::MergeKeywords(const std::string& keep, const std::string& remove)
{
    if (CXMPData* xmp = GetXMPData()) {
        xmp->MergeKeywords(keep, remove);
    } else {
        fXMPData = new CXMPData;
        fXMPData->SetProperty(kXMPSubject, keep);
    }
    SyncIPTCFromXMP();
}

bool CRawImageFile::SetXMPCopy(const CXMPData& data)
{
    delete ExchangeXMPData(new CXMPData(data));
    SyncIPTCFromXMP();
    return fXMPData->HasAnyProperty();
}

void CRawImageFile::ReadXMPFromDirectory(CImageFileDirectory* directory)
{
    if (!fXMPData)
        fXMPData = new CXMPData;
    fXMPData->ReadFromIFD(directory);
    SyncIPTCFromXMP();
}

int32_t CRawImageFile::ReadMetadataFromDirectory(CImageFileDirectory* directory)
{
    if (!directory)
        return kErrInvalidArgument;
    fIPTCHandler.ReadFromIFD(directory);
    if (!fXMPData)
        fXMPData = new CXMPData;
    fXMPData->ReadFromIFD(directory);
    // A directory with IPTC datasets and no packet keeps its texts: the mirror is refreshed
    // from XMP data that holds them.
    ImportIPTCIntoXMP();
    SyncIPTCFromXMP();
    return 0;
}

void CRawImageFile::AddIPTCTag(const CTagIPTC& tag)
{
    fIPTCHandler.AddTag(tag);
}

bool CRawImageFile::RemoveIPTCTags(uint8_t dataset)
{
    bool removed = false;
    while (fIPTCHandler.RemoveTags(dataset))   // one dataset per call
        removed = true;
    return removed;
}

int32_t CRawImageFile::WriteGPS(const CGPSDegrees& latitude, const CGPSDegrees& longitude, double altitude)
{
    // A card's capture stays as the back wrote it.
    if (IsProtectedCapture()) {
        DebugMessage("CRawImageFile::WriteGPS - %s is a capture opened read only; not written", GetPath().c_str());
        return -1;
    }
    try {
        std::unique_ptr<CTempOpen> open;
        if (!fImageFileDirectory || IsReadOnlyAccess())
            open = std::make_unique<CTempOpen>(this, false);
        if (!fImageFileDirectory || IsReadOnlyAccess())
            return -1;
        CImageFileDirectory* first = fImageFileDirectory->GetFirstDirectory();
        // The helper is bound to the directory that is replaced now.
        delete fGPSHelper;
        fGPSHelper = nullptr;
        CImageFileDirectory* gps = first ? first->AddSubDirectory(kTagGPS) : nullptr;
        if (!gps)
            return -1;
        CGPSHelper helper(gps);
        helper.fLatitude = latitude;
        helper.fLongitude = longitude;
        helper.fAltitude = altitude;
        helper.WriteToIFD();
        fGPSRead = false;
        return gps->Write() && first->Write() ? 0 : -1;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteGPS - catch %s", GetPath().c_str());
        return -1;
    }
}

// ---- The maker note and the camera's horizon ----

namespace {
// Maker-note values of more than this many bytes are no single reading of the back.
constexpr uint64_t kMaxMakerNoteValueBytes = 65536;
}

bool CRawImageFile::UpdateMakerNote(uint16_t tag)
{
    if (!fRawIFDs) {
        DebugLog("UpdateMakerNote() fRawIFDs NULL!");
        return false;
    }
    // A card's capture stays as the back wrote it.
    std::unique_ptr<CTempOpen> open;
    if (!IsProtectedCapture())
        open = std::make_unique<CTempOpen>(this, false);
    if (!open || open->Failed() || !fImageFileDirectory || IsReadOnlyAccess()) {
        DebugLog("UpdateMakerNote() fImageFileDirectory NULL!");
        return false;
    }
    CImageFileDirectory* exif = fImageFileDirectory->GetSubDirectory(kExifIFDOffset);
    if (!exif) {
        DebugLog("UpdateMakerNote() exif NULL!");
        return false;
    }
    CImageFileDirectory* note = exif->GetSubDirectory(kMakerNote);
    if (!note || note->GetTagCount() == 0) {
        DebugLog("UpdateMakerNote() note NULL or number of taqgs=%d!", note ? int(note->GetTagCount()) : 0);
        return false;
    }
    const CRawTiffIFD* source = fRawIFDs->GetIFD(kMakerNoteIfd);
    const CRawTiffTag* entry = source ? source->FindTag(tag) : nullptr;
    if (!entry) {
        DebugLog("UpdateMakerNote() tag %u not in the raw header", unsigned(tag));
        return false;
    }
    const int32_t type = entry->fType;
    switch (type) {
    case eTiffRational:
    case eTiffSRational:
    case eTiffDouble:
        break;
    case eTiffByte:
    case eTiffAscii:
    case eTiffShort:
    case eTiffLong:
    case eTiffSByte:
    case eTiffSShort:
    case eTiffSLong:
    case eTiffFloat:
        DebugLog("type %d not implemented", type);
        return false;
    default:
        DebugLog("type %dnot implemented", type);
        return false;
    }
    // The entry's values must all be at hand: a count its data do not hold is refused.
    const uint32_t count = entry->fCount;
    if (count == 0 || !entry->fData || entry->GetSize() > kMaxMakerNoteValueBytes) {
        DebugLog("UpdateMakerNote() tag %u claims %u values that the raw header does not hold", unsigned(tag), count);
        return false;
    }
    std::vector<double> values(count);
    if (type == eTiffDouble) {
        std::memcpy(values.data(), entry->fData, size_t(count) * sizeof(double));
    } else {
        uint32_t read = count;
        if (!fRawIFDs->GetMultiDoubleTag(kMakerNoteIfd, tag, values.data(), read) || read != count) {
            DebugLog("UpdateMakerNote() tag %u does not read", unsigned(tag));
            return false;
        }
    }
    if (const int32_t result = note->SetTag(tag, count, uint16_t(type), values.data(), false); result != 0) {
        DebugLog("UpdateMakerNote() SetTag() returned %d!", result);
        return false;
    }
    return note->Write(true) && exif->Write(true);
}

double CRawImageFile::GetCameraHorizon()
{
    if (fCameraHorizon != 720.0 || !fRawIFDs)
        return fCameraHorizon;
    fCameraHorizon = 360.0;
    const CRawTiffIFD* note = fRawIFDs->GetIFD(kMakerNoteIfd);
    const CRawTiffTag* entry = note ? note->FindTag(kTiltImprintDataTag) : nullptr;
    const uint8_t* stored = entry && RawTiffTypeSize(uint32_t(entry->fType)) == 1 ? entry->GetValueBytes() : nullptr;
    uint8_t bytes[17] = {};
    if (stored)
        std::memcpy(bytes, stored, std::min<size_t>(entry->fCount, sizeof bytes));
    if (!stored || entry->fCount == 0 || bytes[0] != 2)
        return fCameraHorizon;
    // A 12-bit angle in tenths of a degree, folded to the nearest quarter turn.
    int32_t v = bytes[16] | ((bytes[15] << 4) & 0xF00);
    if (v >= 3151)
        v -= 3600;
    else if (v >= 2251)
        v -= 2700;
    else if (v >= 1351)
        v -= 1800;
    else if (v >= 451)
        v -= 900;
    fCameraHorizon = v / 10.0;
    if (IsDebugKeySet("CameraHorizon")) {
        static const char* const kPositions[] = {"unknown",           "landscape vf down",  "landscape vf up",
                                                 "portrait grip up",  "portrait grip down", "vertical lens up",
                                                 "vertical lens down", "unknown"};
        DebugLog("Horizon: %.1f (0x%2X%2X)  %s (0x%2X), File: %s\n", fCameraHorizon, bytes[15], bytes[16],
                 kPositions[(bytes[1] >> 4) & 7], bytes[1], GetFileName().c_str());
    }
    return fCameraHorizon;
}

// ---- Sizes ----

void CRawImageFile::GetVisibleSize(int32_t& width, int32_t& height)
{
    width = height = 0;
    if (fRawIFDs) {
        CXRect crop;
        if (CRawImageFileData::GetRawCrop(fRawIFDs, crop)) {
            width = crop.GetWidth();
            height = crop.GetHeight();
        }
        const int32_t orientation = GetOrientation();
        if (orientation == 90 || orientation == 270)
            std::swap(width, height);
        return;
    }
    if (fKind == kRawDocumentCameraStorage && fX12ImageData) {
        width = fX12ImageData->GetRightBorder() - fX12ImageData->GetLeftBorder();
        height = fX12ImageData->GetBottomBorder() - fX12ImageData->GetTopBorder();
        return;
    }
    if (const CRawCaptureInfo* record = GetCaptureRecord()) {
        width = record->GetImageWidth();
        height = record->GetImageHeight();
        return;
    }
    GetImageSize(width, height);
}

namespace {
// The visible size through the setting's turn and relative crop.
void CroppedSize(CRawImageFile& document, double& width, double& height)
{
    int32_t w = 0, h = 0;
    document.GetVisibleSize(w, h);
    width = w;
    height = h;
    // The list as read: a document without settings gets no placeholder for this.
    CImageSetting* setting = document.GetSetting(document.GetCurrentSettingIndex());
    const CImageDescription* description = setting ? setting->GetImageDescription() : nullptr;
    if (!description)
        return;
    double degrees = description->GetRotation();
    tRelativeCrop crop = description->GetRelativeCrop();
    RotateCropQuarterTurns(SplitQuarterTurns(degrees), width, height, crop, true);
    width *= crop.Width();
    height *= crop.Height();
}
}   // namespace

int32_t CRawImageFile::GetCroppedWidth()
{
    double width = 0, height = 0;
    CroppedSize(*this, width, height);
    return int32_t(width + 0.5);
}

int32_t CRawImageFile::GetCroppedHeight()
{
    double width = 0, height = 0;
    CroppedSize(*this, width, height);
    return int32_t(height + 0.5);
}

// ---- Settings helpers ----

std::string CRawImageFile::MakeUniqueSettingName(const std::string& name)
{
    const int32_t count = GetSettingCount();
    const auto taken = [&](const std::string& candidate) {
        for (int32_t index = 0; index < count; ++index)
            if (const CImageSetting* setting = GetSetting(index); setting && setting->GetUserName() == candidate)
                return true;
        return false;
    };
    if (!taken(name))
        return name;
    for (int32_t number = 1;; ++number) {
        const std::string candidate = name + " #" + std::to_string(number);
        if (!taken(candidate))
            return candidate;
    }
}

void CRawImageFile::ReplaceSetting(int32_t index, CImageSetting* setting)
{
    if (index < 0 || index >= GetSettingCount() || !setting)
        return;
    delete fSettings[size_t(index)];
    fSettings[size_t(index)] = setting;
    if (index == fCurrentIndex)
        InvalidateCache();
}

// ---- The sidecar of a foreign image ----

std::unique_ptr<CKeyCoder> CRawImageFile::OpenSidecarCoder(bool create)
{
    if (fKind != kRawDocumentForeign || !gStreamFactory)
        return nullptr;
    std::unique_ptr<CStream> sidecar(OpenSidecarStream(true));
    if (sidecar && sidecar->GetSize() > 0) {
        sidecar->SetPosition(0);
        return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(sidecar.get(), sidecar->GetSize()));
    }
    return create ? std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(nullptr, 0)) : nullptr;
}

std::string CRawImageFile::GetStoredGUID()
{
    std::unique_ptr<CKeyCoder> coder = OpenSidecarCoder(false);
    return coder && coder->HasKey("GUID") ? coder->GetString("GUID") : std::string();
}

int32_t CRawImageFile::EnsureGUID()
{
    try {
        std::unique_ptr<CKeyCoder> coder = OpenSidecarCoder(true);
        if (!coder)
            return -1;   // no foreign document, or a sidecar that does not parse (left as it is)
        if (coder->HasKey("GUID"))
            return 0;
        const std::string guid = CreateGUID();
        if (guid.empty())
            return -1;
        coder->PutString("GUID", guid);
        std::unique_ptr<CReplacingStream> sidecar(gStreamFactory->NewReplacingStream(GetSidecarSpec()));
        if (!sidecar || coder->WriteToStream(*sidecar, false) != 0 || sidecar->Commit() != 0)
            return -1;
        return 0;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::EnsureGUID - catch %s", GetPath().c_str());
        return -1;
    }
}

// ---- Search ----

namespace {
constexpr int32_t kSearchedProperties = 34;   // ids 0 to 33: the texts a photographer writes

std::string Lowered(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "YYYY-MM-DD" with an optional "Thh:mm[:ss]" as the date-time text of the rest of the system;
// a value of another form stays as it is.
std::string IsoDateText(const std::string& value)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(value.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return value;
    if (value.size() > 10 && value[10] == 'T')
        std::sscanf(value.c_str() + 11, "%2d:%2d:%2d", &hour, &minute, &second);
    CDateTime date(uint16_t(year), uint8_t(month), uint8_t(day), uint8_t(hour), uint8_t(minute), uint8_t(second), 0);
    return date.GetDateTimeString(false, false);
}
}   // namespace

bool CRawImageFile::MatchesText(const std::string& text)
{
    const std::string wanted = Lowered(text);
    if (Lowered(GetShortName()).find(wanted) != std::string::npos)
        return true;
    const CXMPData* xmp = GetXMPData();
    if (!xmp)
        return false;
    for (int32_t id = 0; id < kSearchedProperties; ++id) {
        if (!xmp->IsPropertySet(id))
            continue;
        std::string value = xmp->GetProperty(id);
        if (id == kXMPDateCreated)
            value = IsoDateText(value);
        if (Lowered(value).find(wanted) != std::string::npos)
            return true;
    }
    return false;
}

// ---- Copying metadata between trees ----

namespace {
// Structure of the image and the raw file's private tags: never metadata of another file. The
// tile store (50461) holds a source's cached tiles, which belong to no other file either.
constexpr uint16_t kNotCopied[] = {254,   256,   257,   258,   259,   262,   271,   272,   273,
                                   277,   278,   279,   282,   283,   305,   330,   339,   340,
                                   341,   34665, 46272, 46273, 46274, 46275, 46276, 46277, 46279,
                                   46281, 50457, 50458, 50459, 50460, 50461};

bool IsCopied(uint16_t tag)
{
    return std::find(std::begin(kNotCopied), std::end(kNotCopied), tag) == std::end(kNotCopied);
}

// One tag's values, in host form so that the byte orders of the two files need not agree.
bool CopyOneTag(const CImageFileDirectory& source, CImageFileDirectory& destination, const CTag& tag)
{
    const uint16_t number = tag.GetTagNumber();
    const uint64_t size = tag.GetDataSize();
    if (size == 0 || size > INT32_MAX)
        return false;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size_t((size + 3) & ~uint64_t(3)), 0);
    } catch (const std::bad_alloc&) {
        DebugLog("CRawImageFile::UpdateMetadataFromImageFileDirectory buffer = NULL");
        return false;
    }
    uint32_t count = 0;
    uint16_t type = 0;
    // Values a damaged entry claims beyond the end of its file are not copied.
    const int32_t delivered = source.GetTagValues(number, count, type, uint32_t(buffer.size()), buffer.data(), true);
    if (delivered < 0 || (tag.HasExternalData() && uint32_t(delivered) != tag.GetCount()))
        return false;
    if (destination.SetTag(number, tag.GetCount(), tag.GetType(), buffer.data(), true) == 0)
        return true;
    destination.RemoveTag(number);
    return destination.SetTag(number, tag.GetCount(), tag.GetType(), buffer.data(), true) == 0;
}

int32_t CopyDirectory(CImageFileDirectory* destination, CImageFileDirectory* source, int32_t depth)
{
    int32_t result = 0;
    for (uint16_t index = 0; index < source->GetTagCount(); ++index) {
        const CTag* tag = source->GetTagAtIndex(index);
        if (!tag || !IsCopied(tag->GetTagNumber()))
            continue;
        bool copied = false;
        if (CImageFileDirectory* sub = source->GetSubDirectory(tag->GetTagNumber())) {
            CImageFileDirectory* made = depth < CImageFileDirectory::kMaxNesting
                                            ? destination->AddSubDirectory(tag->GetTagNumber())
                                            : nullptr;
            copied = made && CopyDirectory(made, sub, depth + 1) == 0 && made->Write(true);
        } else if (!source->FindSubDirectory(tag->GetTagNumber())) {
            copied = CopyOneTag(*source, *destination, *tag);
        }
        result = copied ? 0 : kErrFailed;
    }
    return result;
}
}   // namespace

int32_t CRawImageFile::UpdateMetadataFromImageFileDirectory(CImageFileDirectory* destination,
                                                            CImageFileDirectory* source)
{
    if (!destination || !source)
        return kErrInvalidArgument;
    return CopyDirectory(destination, source, 0);
}
