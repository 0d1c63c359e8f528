#include "UPreferences.h"

#include "UColorTempConversion.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UKeyCoder.h"
#include "UMatrix3x3.h"
#include "UMessageFactory.h"
#include "USafeString.h"

#include <algorithm>
#include <new>

CPreferences* gPreferences = nullptr;

namespace {
constexpr uint16_t kGridGray = 3200;
constexpr uint16_t kCropMaskGray = 63736;
constexpr int32_t kFirstCameraType = 99;
constexpr int32_t kSharedCameraType = 255;      // uses the entry of the first type
constexpr int32_t kCameraTypeEntries = 25;
// The colour-temperature conversion that derives a preset's temperature from its gains.
constexpr int32_t kPresetBackType = 4;
constexpr int32_t kPresetSensorType = 1;

// The catalogue's text of the key, or the fall-back while there is no catalogue or no text.
std::string CatalogueText(const char* key, const char* fallback)
{
    std::string text;
    if (gMessageFactory)
        text = gMessageFactory->GetString(key, -1);
    return text.empty() ? fallback : text;
}

int32_t CameraTypeEntry(int32_t type)
{
    if (type == kSharedCameraType)
        return 0;
    const int32_t entry = type - kFirstCameraType;
    return entry >= 0 && entry < kCameraTypeEntries ? entry : -1;
}

// Readers that leave the field as it is when the key is missing.
template <class T> void ReadInt(const CKeyCoder& coder, const char* key, T& field)
{
    if (coder.HasKey(key))
        field = T(coder.GetInt(key));
}

void ReadBool(const CKeyCoder& coder, const char* key, bool& field)
{
    if (coder.HasKey(key))
        field = coder.GetBool(key);
}

void ReadDouble(const CKeyCoder& coder, const char* key, double& field)
{
    if (coder.HasKey(key))
        field = coder.GetDouble(key);
}

void ReadText(const CKeyCoder& coder, const char* key, char* field)
{
    if (coder.HasKey(key))
        coder.GetCString(key, field, CPreferences::kTextCapacity);
}
}   // namespace

CPreferences::CPreferences()
    : fImageCorrection(new (std::nothrow) CImageCorrection), fImageDescription(new (std::nothrow) CImageDescription)
{
    SetDefaults();
}

CPreferences::~CPreferences() = default;

void CPreferences::SetDefaults()
{
    fLinkToApp = CFileSpec();
    fUseLink = false;
    ResetCurrentSetup();
    fPickerSize = 2;
    fAutoAuto = false;
    fCameraType = 99;
    fFlashDelay = 5;
    SetCameraGains(0.0, 0.0, 0.0);
    fIconSize = 0;
    fIconOrdering = 0;
    std::string iconFileName;
    GetCatalogueString("Prefixes#8", iconFileName);
    SetIconFileName(iconFileName.c_str());
    fGridLines = 8;
    fGridColor = CRGBPixel(kGridGray, kGridGray, kGridGray);
    fDeviceID = CDeviceID();
    fProcessWorkflow = 1;
    fSortByApproval = false;
    fColorTemperature = -1;
    SetByline("");
    SetCopyright("");
    fLiveVideoOverviewAperture = kNoAperture;
    fLiveVideoDetailAperture = kNoAperture;
    fCropMaskColor = CRGBPixel(kCropMaskGray, kCropMaskGray, kCropMaskGray);
    fUseMonitorFeedback = false;
    fMeasureUnit = 0;
    fHWIconSize = 0;
    fHWIconOrdering = 0;
    fHWSortByApproval = false;
    fControlCamera = true;
    fSaveProcessedData = false;
    fNeutralizations.clear();
    fLastRecent = fLastRecentImport = fLastRecentCapture = fLastRecentExport = -1;
    fGradationLines = 4;
    fShowAllOutputProfiles = false;
    fJPEGQuality = -1;
    fPennacottCustomerID.clear();
    fPennacottJobID = 0;
    fShowAsFStops = false;
    fDefaultApprovalLevel = 0;
    fCaptureJobName = Utf8ToUnicode(CatalogueText("Prefixes#7", "Job"));
    fDetailViewLayout = 0;
    fUseLensCorrection = true;
    fCaptureShutter = 0;
    fCaptureAperture = 0;
    fCaptureISO = 50;
    fHWIncludeTransferred = true;
    fAdjustmentsFlow = 2;
    fNewPreviewSize25 = 2;
    fAutoExport = false;
    fShowCaptures = true;
    fAutoCropRQD = true;
    fCaptureSequence.reset();
    std::fill(std::begin(fCameraTypeValues), std::end(fCameraTypeValues), int16_t(-1));
}

void CPreferences::ResetCurrentSetup()
{
    fCurrentSetup = Utf8ToUnicode(CatalogueText("Prefixes#5", "Initial setup"));
    fCurrentSetupIsUserDefined = false;
}

void CPreferences::PreferencesHook()
{
}

void CPreferences::PurgeRecentImports()
{
}

int16_t CPreferences::Encode(CKeyCoder& coder) const
{
    const int16_t result = CStreamable::Encode(coder);
    coder.PutObject("LinkToApp", fLinkToApp);
    coder.PutBool("UseLink", fUseLink);
    coder.PutUnicodeString("CurrentSetup", fCurrentSetup);
    coder.PutBool("CurrentSetupIsUserDefined", fCurrentSetupIsUserDefined);
    if (fImageCorrection)
        coder.PutObject("ImageCorrection", *fImageCorrection);
    if (fImageDescription)
        coder.PutObject("ImageDescription", *fImageDescription);
    coder.PutInt("PickerSize", fPickerSize);
    coder.PutBool("AutoAuto", fAutoAuto);
    coder.PutInt("CameraType", fCameraType);
    coder.PutInt("FlashDelay", fFlashDelay);
    coder.PutDouble("CameraGainRed", fCameraGains[0]);
    coder.PutDouble("CameraGainGreen", fCameraGains[1]);
    coder.PutDouble("CameraGainBlue", fCameraGains[2]);
    coder.PutInt("IconSize", fIconSize);
    coder.PutInt("IconOrdering", fIconOrdering);
    coder.PutString("IconFileName", fIconFileName);
    coder.PutObject("IconFolder", fIconFolder);
    coder.PutInt("GridLines", fGridLines);
    coder.PutObject("GridColor", fGridColor);
    coder.PutInt("SelectedBus", fDeviceID.GetKind());
    coder.PutInt("SelectedUnit", fDeviceID.GetIndex());
    coder.PutInt("ProcessWorkflow", fProcessWorkflow);
    coder.PutBool("SortByApproval", fSortByApproval);
    coder.PutInt("ColorTemperature", fColorTemperature);
    coder.PutString("Byline", fByline);
    coder.PutString("Copyright", fCopyright);
    coder.PutInt("LiveVideoOverviewAperture", fLiveVideoOverviewAperture);
    coder.PutInt("LiveVideoDetailAperture", fLiveVideoDetailAperture);
    coder.PutObject("CropMaskColor", fCropMaskColor);
    coder.PutBool("UseMonitorFeedback", fUseMonitorFeedback);
    coder.PutInt("MeasureUnit", fMeasureUnit);
    coder.PutInt("HWIconSize", fHWIconSize);
    coder.PutInt("HWIconOrdering", fHWIconOrdering);
    coder.PutBool("HWSortByApproval", fHWSortByApproval);
    coder.PutBool("ControlCamera", fControlCamera);
    coder.PutBool("SaveProcessedData", fSaveProcessedData);
    if (!fNeutralizations.empty()) {
        std::vector<const CStreamable*> presets;
        for (const CNeutralization& preset : fNeutralizations)
            presets.push_back(&preset);
        coder.PutObjectArray("Neutralizations", presets.data(), presets.size());
    }
    coder.PutInt("LastRecent", fLastRecent);
    coder.PutInt("LastRecentImport", fLastRecentImport);
    coder.PutInt("LastRecentCapture", fLastRecentCapture);
    coder.PutInt("LastRecentExport", fLastRecentExport);
    coder.PutInt("GradationLines", fGradationLines);
    coder.PutBool("ShowAllOutputProfiles", fShowAllOutputProfiles);
    coder.PutInt("JPEGQuality", fJPEGQuality);
    coder.PutString("PennacottCustomerID", fPennacottCustomerID);
    coder.PutInt("PennacottJobID", fPennacottJobID);
    coder.PutBool("ShowAsFStops", fShowAsFStops);
    coder.PutInt("DefaultApprovalLevel", fDefaultApprovalLevel);
    coder.PutUnicodeString("CaptureJobName", fCaptureJobName);
    coder.PutInt("DetailViewLayout", fDetailViewLayout);
    coder.PutBool("UseLensCorrection", fUseLensCorrection);
    coder.PutInt("CaptureShutter", fCaptureShutter);
    coder.PutInt("CaptureAperture", fCaptureAperture);
    coder.PutInt("CaptureISO", fCaptureISO);
    coder.PutBool("HWIncludeTransferred", fHWIncludeTransferred);
    coder.PutInt("AdjustmentsFlow", fAdjustmentsFlow);
    coder.PutInt("NewPreviewSize25", fNewPreviewSize25);
    coder.PutBool("AutoExport", fAutoExport);
    coder.PutBool("ShowCaptures", fShowCaptures);
    coder.PutBool("AutoCropRQD", fAutoCropRQD);
    if (fCaptureSequence)
        coder.PutCoder("CaptureSequence", fCaptureSequence.get());
    return result;
}

int16_t CPreferences::Decode(CKeyCoder& coder)
{
    SetDefaults();
    const int16_t result = CStreamable::Decode(coder);
    coder.GetObject("LinkToApp", fLinkToApp);
    ReadBool(coder, "UseLink", fUseLink);
    if (coder.HasKey("CurrentSetup"))
        fCurrentSetup = coder.GetUnicodeString("CurrentSetup");
    ReadBool(coder, "CurrentSetupIsUserDefined", fCurrentSetupIsUserDefined);
    if (fImageCorrection)
        coder.GetObject("ImageCorrection", *fImageCorrection);
    if (fImageDescription)
        coder.GetObject("ImageDescription", *fImageDescription);
    ReadInt(coder, "PickerSize", fPickerSize);
    ReadBool(coder, "AutoAuto", fAutoAuto);
    ReadInt(coder, "CameraType", fCameraType);
    ReadInt(coder, "FlashDelay", fFlashDelay);
    ReadDouble(coder, "CameraGainRed", fCameraGains[0]);
    ReadDouble(coder, "CameraGainGreen", fCameraGains[1]);
    ReadDouble(coder, "CameraGainBlue", fCameraGains[2]);
    ReadInt(coder, "IconSize", fIconSize);
    ReadInt(coder, "IconOrdering", fIconOrdering);
    ReadText(coder, "IconFileName", fIconFileName);
    coder.GetObject("IconFolder", fIconFolder);
    ReadInt(coder, "GridLines", fGridLines);
    coder.GetObject("GridColor", fGridColor);
    int32_t bus = fDeviceID.GetKind(), unit = fDeviceID.GetIndex();
    ReadInt(coder, "SelectedBus", bus);
    ReadInt(coder, "SelectedUnit", unit);
    fDeviceID = CDeviceID(bus, unit);
    ReadInt(coder, "ProcessWorkflow", fProcessWorkflow);
    ReadBool(coder, "SortByApproval", fSortByApproval);
    ReadInt(coder, "ColorTemperature", fColorTemperature);
    ReadText(coder, "Byline", fByline);
    ReadText(coder, "Copyright", fCopyright);
    ReadInt(coder, "LiveVideoOverviewAperture", fLiveVideoOverviewAperture);
    ReadInt(coder, "LiveVideoDetailAperture", fLiveVideoDetailAperture);
    coder.GetObject("CropMaskColor", fCropMaskColor);
    ReadBool(coder, "UseMonitorFeedback", fUseMonitorFeedback);
    ReadInt(coder, "MeasureUnit", fMeasureUnit);
    if (uint32_t(fMeasureUnit) > 2)
        fMeasureUnit = 0;
    ReadInt(coder, "HWIconSize", fHWIconSize);
    ReadInt(coder, "HWIconOrdering", fHWIconOrdering);
    ReadBool(coder, "HWSortByApproval", fHWSortByApproval);
    ReadBool(coder, "ControlCamera", fControlCamera);
    ReadBool(coder, "SaveProcessedData", fSaveProcessedData);
    DecodePresets(coder);
    ReadInt(coder, "LastRecent", fLastRecent);
    ReadInt(coder, "LastRecentImport", fLastRecentImport);
    ReadInt(coder, "LastRecentCapture", fLastRecentCapture);
    ReadInt(coder, "LastRecentExport", fLastRecentExport);
    ReadInt(coder, "GradationLines", fGradationLines);
    if (fGradationLines != 4 && fGradationLines != 10)
        fGradationLines = 4;
    ReadBool(coder, "ShowAllOutputProfiles", fShowAllOutputProfiles);
    ReadInt(coder, "JPEGQuality", fJPEGQuality);
    if (coder.HasKey("PennacottCustomerID"))
        fPennacottCustomerID = coder.GetString("PennacottCustomerID");
    ReadInt(coder, "PennacottJobID", fPennacottJobID);
    ReadBool(coder, "ShowAsFStops", fShowAsFStops);
    ReadInt(coder, "DefaultApprovalLevel", fDefaultApprovalLevel);
    DecodeCaptureJobName(coder);
    ReadInt(coder, "DetailViewLayout", fDetailViewLayout);
    ReadBool(coder, "UseLensCorrection", fUseLensCorrection);
    ReadInt(coder, "CaptureShutter", fCaptureShutter);
    ReadInt(coder, "CaptureAperture", fCaptureAperture);
    ReadInt(coder, "CaptureISO", fCaptureISO);
    ReadBool(coder, "HWIncludeTransferred", fHWIncludeTransferred);
    ReadInt(coder, "AdjustmentsFlow", fAdjustmentsFlow);
    if (coder.HasKey("NewPreviewSize25"))
        fNewPreviewSize25 = coder.GetInt("NewPreviewSize25");
    else
        ReadInt(coder, "PreviewSize", fNewPreviewSize25);
    ReadBool(coder, "AutoExport", fAutoExport);
    ReadBool(coder, "ShowCaptures", fShowCaptures);
    ReadBool(coder, "AutoCropRQD", fAutoCropRQD);
    fCaptureSequence = coder.GetCoder("CaptureSequence");
    return result;
}

// Presets stored without a temperature get one derived from their gains.
void CPreferences::DecodePresets(CKeyCoder& coder)
{
    uint64_t count = 0;
    coder.GetObjectArray("Neutralizations", nullptr, count);
    fNeutralizations.assign(count, CNeutralization());
    if (count > 0) {
        std::vector<CStreamable*> presets;
        for (CNeutralization& preset : fNeutralizations)
            presets.push_back(&preset);
        coder.GetObjectArray("Neutralizations", presets.data(), count);
    }
    for (CNeutralization& preset : fNeutralizations) {
        if (preset.GetTemperature() != 0)
            continue;
        const Matrix3x1 gains(preset.GetRedGain(), preset.GetGreenGain(), preset.GetBlueGain());
        int32_t temperature = 0;
        double tint = 0;
        GainsToTemperatureForCamera(kPresetBackType, kPresetSensorType, gains, temperature, tint, true);
        preset.SetTemperature(temperature);
        preset.SetTint(TintToSliderValue(tint));
        preset.SetNormalized(true);
    }
}

// The earlier capture application kept the job name in its own nested record.
void CPreferences::DecodeCaptureJobName(CKeyCoder& coder)
{
    if (coder.HasKey("CaptureJobName")) {
        fCaptureJobName = coder.GetUnicodeString("CaptureJobName");
        return;
    }
    if (!coder.HasKey("ScanKvLivePreferences"))
        return;
    COldScanKvPrefReader reader;
    coder.GetObject("ScanKvLivePreferences", reader);
    if (!reader.fJobName.empty())
        fCaptureJobName = reader.fJobName;
}

void CPreferences::SetCurrentSetup(const std::string& name, bool userDefined)
{
    SetCurrentSetup(Utf8ToUnicode(name), userDefined);
}

void CPreferences::SetCurrentSetup(const tUnicodeString& name, bool userDefined)
{
    fCurrentSetup = name;
    fCurrentSetupIsUserDefined = userDefined;
}

std::string CPreferences::GetCurrentSetup(bool& userDefined) const
{
    userDefined = fCurrentSetupIsUserDefined;
    return GetCurrentSetup();
}

tUnicodeString CPreferences::GetCurrentSetupUnicode(bool& userDefined) const
{
    userDefined = fCurrentSetupIsUserDefined;
    return fCurrentSetup;
}

void CPreferences::SetCameraGains(double red, double green, double blue)
{
    fCameraGains[0] = red;
    fCameraGains[1] = green;
    fCameraGains[2] = blue;
}

void CPreferences::GetCameraGains(double& red, double& green, double& blue) const
{
    red = fCameraGains[0];
    green = fCameraGains[1];
    blue = fCameraGains[2];
}

void CPreferences::SetCameraTypeValue(int32_t type, int16_t value)
{
    if (const int32_t entry = CameraTypeEntry(type); entry >= 0)
        fCameraTypeValues[entry] = value;
}

int16_t CPreferences::GetCameraTypeValue(int32_t type) const
{
    const int32_t entry = CameraTypeEntry(type);
    return entry >= 0 ? fCameraTypeValues[entry] : kNoCameraTypeValue;
}

void CPreferences::SetIconFileName(const char* name)
{
    SafeStrCpy(fIconFileName, kTextCapacity, name ? name : "");
}

void CPreferences::SetByline(const char* text)
{
    SafeStrCpy(fByline, kTextCapacity, text ? text : "");
}

void CPreferences::SetCopyright(const char* text)
{
    SafeStrCpy(fCopyright, kTextCapacity, text ? text : "");
}

int32_t CPreferences::GetPreviewSize() const
{
    return fNewPreviewSize25 >= 0 && fNewPreviewSize25 <= 3 ? 750 + 250 * fNewPreviewSize25 : 1000;
}

const CNeutralization* CPreferences::GetNeutralization(int32_t index) const
{
    return index >= 0 && index < GetNeutralizationCount() ? &fNeutralizations[index] : nullptr;
}

void CPreferences::SetNeutralization(int32_t index, const CNeutralization& preset)
{
    if (index < 0)
        return;
    if (index >= GetNeutralizationCount())
        fNeutralizations.resize(size_t(index) + 1);
    fNeutralizations[index] = preset;
}

void CPreferences::AddNeutralization(const CNeutralization& preset)
{
    fNeutralizations.push_back(preset);
}

void CPreferences::RemoveNeutralization(int32_t index)
{
    if (index >= 0 && index < GetNeutralizationCount())
        fNeutralizations.erase(fNeutralizations.begin() + index);
}

CPreferences::tFolderList* CPreferences::FolderList(int32_t kind, int32_t list)
{
    if (list < 0 || list >= kListCount)
        return nullptr;
    if (kind == kRecent)
        return &fRecent[list];
    return kind == kFavorite ? &fFavorite[list] : nullptr;
}

const CPreferences::tFolderList* CPreferences::FolderList(int32_t kind, int32_t list) const
{
    return const_cast<CPreferences*>(this)->FolderList(kind, list);
}

int32_t CPreferences::AddRecent(int32_t kind, CFileSpec* fileSpec, int32_t list)
{
    std::unique_ptr<CFileSpec> owned(fileSpec);
    tFolderList* entries = FolderList(kind, list);
    if (!entries || !owned)
        return -1;
    entries->push_back(std::move(owned));
    if (kind == kRecent && entries->size() > kMaxRecent)
        entries->erase(entries->begin());
    return int32_t(entries->size()) - 1;
}

// Indexes the callers should not give leave the list as it is.
void CPreferences::MoveRecent(int32_t kind, int32_t list, int32_t from, int32_t to)
{
    tFolderList* entries = FolderList(kind, list);
    if (!entries || from < 0 || to < 0 || size_t(from) >= entries->size() || size_t(to) >= entries->size())
        return;
    std::unique_ptr<CFileSpec> moved = std::move((*entries)[from]);
    entries->erase(entries->begin() + from);
    entries->insert(entries->begin() + to, std::move(moved));
}

int32_t CPreferences::FindRecent(int32_t kind, const CFileSpec& fileSpec, int32_t list)
{
    tFolderList* entries = FolderList(kind, list);
    CFileSpec searched = fileSpec;
    if (!entries || searched.Resolve() != 0)
        return -1;
    for (size_t index = 0; index < entries->size(); ++index) {
        CFileSpec& entry = *(*entries)[index];
        if (entry.Resolve() == 0 && entry == searched)
            return int32_t(index);
    }
    return -1;
}

void CPreferences::RemoveRecent(int32_t kind, int32_t index, int32_t list)
{
    tFolderList* entries = FolderList(kind, list);
    if (!entries)
        return;
    if (index < 0)
        entries->clear();
    else if (size_t(index) < entries->size())
        entries->erase(entries->begin() + index);
}

int32_t CPreferences::CountRecent(int32_t kind, int32_t list) const
{
    const tFolderList* entries = FolderList(kind, list);
    return entries ? int32_t(entries->size()) : 0;
}

CFileSpec* CPreferences::GetRecent(int32_t kind, int32_t index, int32_t list) const
{
    const tFolderList* entries = FolderList(kind, list);
    return entries && index >= 0 && size_t(index) < entries->size() ? (*entries)[index].get() : nullptr;
}

void CPreferences::SetCaptureSequence(std::unique_ptr<CKeyCoder> coder)
{
    fCaptureSequence = std::move(coder);
}

int16_t COldScanKvPrefReader::Encode(CKeyCoder& coder) const
{
    return 0;
}

int16_t COldScanKvPrefReader::Decode(CKeyCoder& coder)
{
    if (coder.HasKey("JobName"))
        fJobName = coder.GetUnicodeString("JobName");
    return 0;
}
