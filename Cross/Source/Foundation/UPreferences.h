#pragma once
// The application settings: the current adjustment setup, image adjustments and description, the
// camera type and its white-balance gains, browser, grid and crop-mask settings, byline and
// copyright, capture parameters, the user's white-balance presets, recent and favourite folder
// lists and the stored capture sequence. One instance lives for the whole run; the platform
// subclass makes it at start and reads it from the application's preference domain.
//
// A key missing from a store leaves its field at the default, so that a first start and a store
// written before a key existed both see the defaults.
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UImageSetting.h"
#include "UNeutralization.h"
#include "UStreamable.h"
#include "UUnicodeString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CImageDescription;
class CKeyCoder;

class CPreferences : public CStreamable {
public:
    // The kinds of folder lists: recent lists keep their ten newest entries, favourite lists
    // grow without limit.
    static constexpr int32_t kRecent = 0;
    static constexpr int32_t kFavorite = 1;
    static constexpr int32_t kListCount = 5;
    // The lists: browsed folders, import folders and capture folders; 3 and 4 live in memory only.
    static constexpr int32_t kBrowseList = 0;
    static constexpr int32_t kImportList = 1;
    static constexpr int32_t kCaptureList = 2;
    static constexpr size_t kMaxRecent = 10;
    // Byline, copyright and icon file name hold at most this many bytes and a terminator.
    static constexpr size_t kTextCapacity = 256;
    static constexpr int16_t kNoCameraTypeValue = 150;
    static constexpr int32_t kNoAperture = 65536;

    CPreferences();
    CPreferences(const CPreferences&) = delete;
    CPreferences& operator=(const CPreferences&) = delete;
    ~CPreferences() override;

    int8_t GetVersion() const override { return 37; }
    int32_t GetSubVersion() const override { return 4; }
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    // Every default but the folder lists, the icon folder and the image adjustments.
    virtual void SetDefaults();
    virtual void ResetCurrentSetup();
    virtual void PreferencesHook();
    virtual void PurgeRecentImports();

    // Current adjustment setup.
    void SetCurrentSetup(const std::string& name, bool userDefined);
    void SetCurrentSetup(const tUnicodeString& name, bool userDefined);
    std::string GetCurrentSetup() const { return UnicodeToUtf8(fCurrentSetup); }
    std::string GetCurrentSetup(bool& userDefined) const;
    tUnicodeString GetCurrentSetupUnicode() const { return fCurrentSetup; }
    tUnicodeString GetCurrentSetupUnicode(bool& userDefined) const;
    bool GetCurrentSetupIsUserDefined() const { return fCurrentSetupIsUserDefined; }
    CImageCorrection* GetImageCorrection() const { return fImageCorrection.get(); }
    CImageDescription* GetImageDescription() const { return fImageDescription.get(); }

    // Camera.
    void SetCameraType(int32_t type) { fCameraType = type; }
    int32_t GetCameraType() const { return fCameraType; }
    void SetCameraGains(double red, double green, double blue);
    void GetCameraGains(double& red, double& green, double& blue) const;
    // A value per camera type (99 to 123, and 255 sharing the entry of 99), not stored. Types
    // without an entry are ignored by the setter and answer kNoCameraTypeValue.
    void SetCameraTypeValue(int32_t type, int16_t value);
    int16_t GetCameraTypeValue(int32_t type) const;
    int16_t GetCurrentCameraTypeValue() const { return GetCameraTypeValue(fCameraType); }
    CDeviceID GetDeviceID() const { return fDeviceID; }
    void SetDeviceID(const CDeviceID& id) { fDeviceID = id; }

    // Records kept as copies.
    CRGBPixel GetGridColor() const { return fGridColor; }
    void SetGridColor(const CRGBPixel& color) { fGridColor = color; }
    CRGBPixel GetCropMaskColor() const { return fCropMaskColor; }
    void SetCropMaskColor(const CRGBPixel& color) { fCropMaskColor = color; }
    CFileSpec GetIconFolder() const { return fIconFolder; }
    void SetIconFolder(const CFileSpec& folder) { fIconFolder = folder; }
    CFileSpec GetLinkToApp() const { return fLinkToApp; }
    void SetLinkToApp(const CFileSpec& link) { fLinkToApp = link; }

    // The three texts are cut to 255 bytes on a character boundary.
    void SetIconFileName(const char* name);
    void SetByline(const char* text);
    void SetCopyright(const char* text);
    const char* GetIconFileName() const { return fIconFileName; }
    const char* GetByline() const { return fByline; }
    const char* GetCopyright() const { return fCopyright; }

    // The preview edge in pixels: 750, 1000, 1250 or 1500 for the indexes 0 to 3, else 1000.
    int32_t GetPreviewSize() const;
    // Centimetres per unit: 1.0 for unit 0, else 2.54.
    double GetMeasureFactor() const { return fMeasureUnit == 0 ? 1.0 : 2.54; }

    // White-balance presets.
    int32_t GetNeutralizationCount() const { return int32_t(fNeutralizations.size()); }
    // Null outside the list.
    const CNeutralization* GetNeutralization(int32_t index) const;
    // An index at or past the end first grows the list with default presets.
    void SetNeutralization(int32_t index, const CNeutralization& preset);
    void AddNeutralization(const CNeutralization& preset);
    void RemoveNeutralization(int32_t index);

    // Folder lists; the entries belong to the record. An unknown kind or list does nothing
    // (answers -1, or 0 entries).
    int32_t AddRecent(int32_t kind, CFileSpec* fileSpec, int32_t list);
    // Takes the entry out and inserts it at `to`, counted after the removal.
    void MoveRecent(int32_t kind, int32_t list, int32_t from, int32_t to);
    // The first entry that resolves and has the same path; -1 when the searched one does not
    // resolve or none matches.
    int32_t FindRecent(int32_t kind, const CFileSpec& fileSpec, int32_t list);
    // A negative index deletes every entry.
    void RemoveRecent(int32_t kind, int32_t index, int32_t list);
    int32_t CountRecent(int32_t kind, int32_t list) const;
    CFileSpec* GetRecent(int32_t kind, int32_t index, int32_t list) const;

    // The razar collection: files kept in the user's order; the entries belong to the record.
    int32_t CountRazarSelection() const { return int32_t(fRazarSelection.size()); }
    // Null outside the list.
    CFileSpec* GetRazarSelection(int32_t index) const;
    // Takes the entry over; the record owns it from then on.
    void AddRazarSelection(std::unique_ptr<CFileSpec> fileSpec);
    // Deletes the entry; an index outside the list does nothing.
    void RemoveRazarSelection(int32_t index);

    // The stored capture sequence, taken over; null removes it.
    void SetCaptureSequence(std::unique_ptr<CKeyCoder> coder);
    CKeyCoder* GetCaptureSequence() const { return fCaptureSequence.get(); }

#define ZR_PREFERENCE(type, name)                                                                                    \
    type Get##name() const { return f##name; }                                                                      \
    void Set##name(type value) { f##name = value; }
    ZR_PREFERENCE(bool, UseLink)
    ZR_PREFERENCE(int8_t, PickerSize)
    ZR_PREFERENCE(bool, AutoAuto)
    ZR_PREFERENCE(uint16_t, FlashDelay)
    ZR_PREFERENCE(int32_t, IconSize)
    ZR_PREFERENCE(int32_t, IconOrdering)
    ZR_PREFERENCE(int16_t, GridLines)
    ZR_PREFERENCE(int32_t, ProcessWorkflow)
    ZR_PREFERENCE(bool, SortByApproval)
    ZR_PREFERENCE(int16_t, ColorTemperature)
    ZR_PREFERENCE(int32_t, LiveVideoOverviewAperture)
    ZR_PREFERENCE(int32_t, LiveVideoDetailAperture)
    ZR_PREFERENCE(bool, UseMonitorFeedback)
    ZR_PREFERENCE(int32_t, MeasureUnit)
    ZR_PREFERENCE(int32_t, HWIconSize)
    ZR_PREFERENCE(int32_t, HWIconOrdering)
    ZR_PREFERENCE(bool, HWSortByApproval)
    ZR_PREFERENCE(bool, ControlCamera)
    ZR_PREFERENCE(bool, SaveProcessedData)
    ZR_PREFERENCE(int32_t, LastRecent)
    ZR_PREFERENCE(int32_t, LastRecentImport)
    ZR_PREFERENCE(int32_t, LastRecentCapture)
    ZR_PREFERENCE(int32_t, LastRecentExport)
    ZR_PREFERENCE(int16_t, GradationLines)
    ZR_PREFERENCE(bool, ShowAllOutputProfiles)
    ZR_PREFERENCE(int16_t, JPEGQuality)
    ZR_PREFERENCE(std::string, PennacottCustomerID)
    ZR_PREFERENCE(int32_t, PennacottJobID)
    ZR_PREFERENCE(bool, ShowAsFStops)
    ZR_PREFERENCE(int16_t, DefaultApprovalLevel)
    ZR_PREFERENCE(tUnicodeString, CaptureJobName)
    ZR_PREFERENCE(int32_t, DetailViewLayout)
    ZR_PREFERENCE(bool, UseLensCorrection)
    ZR_PREFERENCE(int32_t, CaptureShutter)
    ZR_PREFERENCE(int32_t, CaptureAperture)
    ZR_PREFERENCE(int32_t, CaptureISO)
    ZR_PREFERENCE(bool, HWIncludeTransferred)
    ZR_PREFERENCE(int32_t, AdjustmentsFlow)
    ZR_PREFERENCE(int32_t, NewPreviewSize25)
    ZR_PREFERENCE(bool, AutoExport)
    ZR_PREFERENCE(bool, ShowCaptures)
    ZR_PREFERENCE(bool, AutoCropRQD)
#undef ZR_PREFERENCE

protected:
    using tFolderList = std::vector<std::unique_ptr<CFileSpec>>;
    // Null for an unknown kind or list.
    tFolderList* FolderList(int32_t kind, int32_t list);
    const tFolderList* FolderList(int32_t kind, int32_t list) const;

    tFolderList fRecent[kListCount];
    tFolderList fFavorite[kListCount];
    tFolderList fRazarSelection;

private:
    // One row per stored key: its key, the member it lives in, its default and how it is read;
    // Encode, Decode and SetDefaults walk the rows.
    struct sStoredKey;
    static const std::vector<sStoredKey>& StoredKeys();
    void DecodePresets(CKeyCoder& coder);
    void DecodeCaptureJobName(CKeyCoder& coder);

    CFileSpec fLinkToApp;
    bool fUseLink = false;
    tUnicodeString fCurrentSetup;
    bool fCurrentSetupIsUserDefined = false;
    std::unique_ptr<CImageCorrection> fImageCorrection;
    std::unique_ptr<CImageDescription> fImageDescription;
    int8_t fPickerSize = 2;
    bool fAutoAuto = false;
    int32_t fCameraType = 99;
    uint16_t fFlashDelay = 5;
    double fCameraGains[3] = {};
    int32_t fIconSize = 0;
    int32_t fIconOrdering = 0;
    char fIconFileName[kTextCapacity] = {};
    CFileSpec fIconFolder;
    int16_t fGridLines = 8;
    CRGBPixel fGridColor;
    CDeviceID fDeviceID;
    int32_t fProcessWorkflow = 1;
    bool fSortByApproval = false;
    int16_t fColorTemperature = -1;
    char fByline[kTextCapacity] = {};
    char fCopyright[kTextCapacity] = {};
    int32_t fLiveVideoOverviewAperture = kNoAperture;
    int32_t fLiveVideoDetailAperture = kNoAperture;
    CRGBPixel fCropMaskColor;
    bool fUseMonitorFeedback = false;
    int32_t fMeasureUnit = 0;
    int32_t fHWIconSize = 0;
    int32_t fHWIconOrdering = 0;
    bool fHWSortByApproval = false;
    bool fControlCamera = true;
    bool fSaveProcessedData = false;
    std::vector<CNeutralization> fNeutralizations;
    int32_t fLastRecent = -1;
    int32_t fLastRecentImport = -1;
    int32_t fLastRecentCapture = -1;
    int32_t fLastRecentExport = -1;
    int16_t fGradationLines = 4;
    bool fShowAllOutputProfiles = false;
    int16_t fJPEGQuality = -1;
    std::string fPennacottCustomerID;
    int32_t fPennacottJobID = 0;
    bool fShowAsFStops = false;
    int16_t fDefaultApprovalLevel = 0;
    tUnicodeString fCaptureJobName;
    int32_t fDetailViewLayout = 0;
    bool fUseLensCorrection = true;
    int32_t fCaptureShutter = 0;
    int32_t fCaptureAperture = 0;
    int32_t fCaptureISO = 50;
    bool fHWIncludeTransferred = true;
    int32_t fAdjustmentsFlow = 2;
    int32_t fNewPreviewSize25 = 2;
    bool fAutoExport = false;
    bool fShowCaptures = true;
    bool fAutoCropRQD = true;
    std::unique_ptr<CKeyCoder> fCaptureSequence;
    int16_t fCameraTypeValues[25];
};

// The job name of the earlier capture application's settings, read from their nested record.
class COldScanKvPrefReader : public CStreamable {
public:
    // Writes nothing.
    int16_t Encode(CKeyCoder& coder) const override;
    // "JobName" when it is there.
    int16_t Decode(CKeyCoder& coder) override;

    tUnicodeString fJobName;
};

// The application's preferences; null until the platform creates them at start.
extern CPreferences* gPreferences;
