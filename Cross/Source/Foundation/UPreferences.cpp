/*
 * Keeps the application's settings record and moves it to and from a keyed store. One table,
 * StoredKeys, ties each key to a member and its default; SetDefaults, Encode and Decode walk that
 * table and choose by the member's type at compile time, so a plain setting takes one row. Decode
 * sets the defaults first and then lets the stored keys override them. The recent and favourite
 * folder lists, the Razar selection and the camera-type values have no row and are reached only
 * through index-checked accessors.
 */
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
#include <type_traits>
#include <variant>

// Null until a record is assigned to it, so code that can run early has to test it.
CPreferences* gPreferences = nullptr;

namespace {
constexpr uint16_t kGridGray = 3200;
constexpr uint16_t kCropMaskGray = 63736;
// Types 99 to 123 have an entry each: 99 uses entry 0 and 123 uses entry 24.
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
    if (gMessageFactory && key && *key)         // a text without a catalogue key is the fall-back
        text = gMessageFactory->GetString(key, -1);
    // `fallback` must not be null, since it is turned into a std::string here.
    return text.empty() ? fallback : text;
}

int32_t CameraTypeEntry(int32_t type)
{
    // Has to come before the subtraction: 255 - 99 = 156 lies outside the 25 entries and would
    // give -1.
    if (type == kSharedCameraType)
        return 0;
    const int32_t entry = type - kFirstCameraType;
    return entry >= 0 && entry < kCameraTypeEntries ? entry : -1;
}

}   // namespace

// The nothrow allocations leave a pointer null when memory is short, which is why the rows for
// these two objects test the pointer before they write or read it. SetDefaults fills the other
// members from the table.
CPreferences::CPreferences()
    : fImageCorrection(new (std::nothrow) CImageCorrection), fImageDescription(new (std::nothrow) CImageDescription)
{
    SetDefaults();
}

CPreferences::~CPreferences() = default;

// A member of the record that a stored key holds, by its type; the type says how the key is
// written and read. A row of its own kind handles what the types do not say.
struct CPreferences::sStoredKey {
    // Lambdas without captures convert to these plain function pointers, so a row carries no state
    // and gets the record as an argument. Encode and Decode call fPut and fGet without a test, so
    // a row has to supply both; only fDefault may be null.
    struct sOwnKind {
        void (*fPut)(const CPreferences&, CKeyCoder&, const char* key);
        void (*fGet)(CPreferences&, CKeyCoder&, const char* key);
        void (*fDefault)(CPreferences&);                // null: SetDefaults leaves the member
    };
    using tMember = std::variant<bool CPreferences::*, int8_t CPreferences::*, uint16_t CPreferences::*,
                                 int16_t CPreferences::*, int32_t CPreferences::*, std::string CPreferences::*,
                                 tUnicodeString CPreferences::*, char (CPreferences::*)[kTextCapacity],
                                 double (CPreferences::*)[3],
                                 CFileSpec CPreferences::*, sOwnKind>;

    const char* fKey;
    tMember fMember;
    // A double holds every value of the integer members exactly, so one field serves them all;
    // SetDefaults casts it to the member's own type.
    double fDefault = 0;                        // of numbers and switches
    const char* fDefaultText = "";              // of texts: the catalogue's text of the key, or ""
    const char* fEarlierKey = nullptr;          // read when the key is missing
    // MeasureUnit's check casts to unsigned first, so one comparison covers both ends: -1 becomes
    // 4294967295 and is refused just as 3 is.
    bool (*fAllowed)(int32_t) = nullptr;        // a number read that it refuses becomes the default
    bool fKeepOnDefaults = false;               // SetDefaults leaves it (to another row, or as it is)
    int fChannel = 0;                           // of the camera gains
};

const std::vector<CPreferences::sStoredKey>& CPreferences::StoredKeys()
{
    using tOwn = sStoredKey::sOwnKind;
    // Built at the first call and shared by all records from then on. The rows hold pointers to
    // members, not addresses, so the same table serves whichever record it is applied to. Fields a
    // row leaves out take the initializers of sStoredKey: default 0, no text, no earlier key, no
    // check and channel 0.
    static const std::vector<sStoredKey> keys = {
        {"LinkToApp", &CPreferences::fLinkToApp},
        {"UseLink", &CPreferences::fUseLink},
        {"CurrentSetup",
         tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutUnicodeString(k, p.fCurrentSetup); },
              [](CPreferences& p, CKeyCoder& c, const char* k) {
                  // Without this test a missing key would replace the default name that
                  // SetDefaults has just put there.
                  if (c.HasKey(k))
                      p.fCurrentSetup = c.GetUnicodeString(k);
              },
              [](CPreferences& p) { p.ResetCurrentSetup(); }}},
        // Reset with the setup's name above.
        {"CurrentSetupIsUserDefined", &CPreferences::fCurrentSetupIsUserDefined, 0, "", nullptr, nullptr, true},
        {"ImageCorrection", tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) {
                                     if (p.fImageCorrection)
                                         c.PutObject(k, *p.fImageCorrection);
                                 },
                                 [](CPreferences& p, CKeyCoder& c, const char* k) {
                                     if (p.fImageCorrection)
                                         c.GetObject(k, *p.fImageCorrection);
                                 },
                                 nullptr}},
        {"ImageDescription", tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) {
                                      if (p.fImageDescription)
                                          c.PutObject(k, *p.fImageDescription);
                                  },
                                  [](CPreferences& p, CKeyCoder& c, const char* k) {
                                      if (p.fImageDescription)
                                          c.GetObject(k, *p.fImageDescription);
                                  },
                                  nullptr}},
        {"PickerSize", &CPreferences::fPickerSize, 2},
        {"AutoAuto", &CPreferences::fAutoAuto},
        {"CameraType", &CPreferences::fCameraType, kFirstCameraType},
        {"FlashDelay", &CPreferences::fFlashDelay, 5},
        {"CameraGainRed", &CPreferences::fCameraGains},
        {"CameraGainGreen", &CPreferences::fCameraGains, 0, "", nullptr, nullptr, false, 1},
        {"CameraGainBlue", &CPreferences::fCameraGains, 0, "", nullptr, nullptr, false, 2},
        {"IconSize", &CPreferences::fIconSize},
        {"IconOrdering", &CPreferences::fIconOrdering},
        {"IconFileName", &CPreferences::fIconFileName, 0, "Prefixes#8"},
        {"IconFolder", &CPreferences::fIconFolder, 0, "", nullptr, nullptr, true},
        {"GridLines", &CPreferences::fGridLines, 8},
        {"GridColor", tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutObject(k, p.fGridColor); },
                           [](CPreferences& p, CKeyCoder& c, const char* k) { c.GetObject(k, p.fGridColor); },
                           [](CPreferences& p) { p.fGridColor = CRGBPixel(kGridGray, kGridGray, kGridGray); }}},
        {"SelectedBus",
         tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutInt(k, p.fDeviceID.GetKind()); },
              [](CPreferences& p, CKeyCoder& c, const char* k) {
                  // Bus and unit are two halves of one member. Each row rebuilds fDeviceID with
                  // the other half as it stands, so the two can be read in either order and one of
                  // the keys may be missing.
                  if (c.HasKey(k))
                      p.fDeviceID = CDeviceID(c.GetInt(k), p.fDeviceID.GetIndex());
              },
              [](CPreferences& p) { p.fDeviceID = CDeviceID(); }}},
        // Reset with the bus above.
        {"SelectedUnit",
         tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutInt(k, p.fDeviceID.GetIndex()); },
              [](CPreferences& p, CKeyCoder& c, const char* k) {
                  // Keeps the kind, the half that belongs to "SelectedBus".
                  if (c.HasKey(k))
                      p.fDeviceID = CDeviceID(p.fDeviceID.GetKind(), c.GetInt(k));
              },
              nullptr}},
        {"ProcessWorkflow", &CPreferences::fProcessWorkflow, 1},
        {"SortByApproval", &CPreferences::fSortByApproval},
        {"ColorTemperature", &CPreferences::fColorTemperature, -1},
        {"Byline", &CPreferences::fByline},
        {"Copyright", &CPreferences::fCopyright},
        {"LiveVideoOverviewAperture", &CPreferences::fLiveVideoOverviewAperture, kNoAperture},
        {"LiveVideoDetailAperture", &CPreferences::fLiveVideoDetailAperture, kNoAperture},
        {"CropMaskColor",
         tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutObject(k, p.fCropMaskColor); },
              [](CPreferences& p, CKeyCoder& c, const char* k) { c.GetObject(k, p.fCropMaskColor); },
              [](CPreferences& p) { p.fCropMaskColor = CRGBPixel(kCropMaskGray, kCropMaskGray, kCropMaskGray); }}},
        {"UseMonitorFeedback", &CPreferences::fUseMonitorFeedback},
        {"MeasureUnit", &CPreferences::fMeasureUnit, 0, "", nullptr, [](int32_t unit) { return uint32_t(unit) <= 2; }},
        {"HWIconSize", &CPreferences::fHWIconSize},
        {"HWIconOrdering", &CPreferences::fHWIconOrdering},
        {"HWSortByApproval", &CPreferences::fHWSortByApproval},
        {"ControlCamera", &CPreferences::fControlCamera, 1},
        {"SaveProcessedData", &CPreferences::fSaveProcessedData},
        {"Neutralizations", tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) {
                                     // An empty list leaves the key out of the store altogether.
                                     if (p.fNeutralizations.empty())
                                         return;
                                     // The coder takes an array of pointers to the streamable
                                     // base, while the presets lie by value in their vector, so
                                     // their addresses are lined up first.
                                     std::vector<const CStreamable*> presets;
                                     for (const CNeutralization& preset : p.fNeutralizations)
                                         presets.push_back(&preset);
                                     c.PutObjectArray(k, presets.data(), presets.size());
                                 },
                                 [](CPreferences& p, CKeyCoder& c, const char*) { p.DecodePresets(c); },
                                 [](CPreferences& p) { p.fNeutralizations.clear(); }}},
        {"LastRecent", &CPreferences::fLastRecent, -1},
        {"LastRecentImport", &CPreferences::fLastRecentImport, -1},
        {"LastRecentCapture", &CPreferences::fLastRecentCapture, -1},
        {"LastRecentExport", &CPreferences::fLastRecentExport, -1},
        {"GradationLines", &CPreferences::fGradationLines, 4, "", nullptr,
         [](int32_t lines) { return lines == 4 || lines == 10; }},
        {"ShowAllOutputProfiles", &CPreferences::fShowAllOutputProfiles},
        {"JPEGQuality", &CPreferences::fJPEGQuality, -1},
        {"PennacottCustomerID", &CPreferences::fPennacottCustomerID},
        {"PennacottJobID", &CPreferences::fPennacottJobID},
        {"ShowAsFStops", &CPreferences::fShowAsFStops},
        {"DefaultApprovalLevel", &CPreferences::fDefaultApprovalLevel},
        {"CaptureJobName",
         tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) { c.PutUnicodeString(k, p.fCaptureJobName); },
              [](CPreferences& p, CKeyCoder& c, const char*) { p.DecodeCaptureJobName(c); },
              [](CPreferences& p) { p.fCaptureJobName = Utf8ToUnicode(CatalogueText("Prefixes#7", "Job")); }}},
        {"DetailViewLayout", &CPreferences::fDetailViewLayout},
        {"UseLensCorrection", &CPreferences::fUseLensCorrection, 1},
        {"CaptureShutter", &CPreferences::fCaptureShutter},
        {"CaptureAperture", &CPreferences::fCaptureAperture},
        {"CaptureISO", &CPreferences::fCaptureISO, 50},
        {"HWIncludeTransferred", &CPreferences::fHWIncludeTransferred, 1},
        {"AdjustmentsFlow", &CPreferences::fAdjustmentsFlow, 2},
        {"NewPreviewSize25", &CPreferences::fNewPreviewSize25, 2, "", "PreviewSize"},
        {"AutoExport", &CPreferences::fAutoExport},
        {"ShowCaptures", &CPreferences::fShowCaptures, 1},
        {"AutoCropRQD", &CPreferences::fAutoCropRQD, 1},
        {"CaptureSequence", tOwn{[](const CPreferences& p, CKeyCoder& c, const char* k) {
                                     // Without a sequence no key is written.
                                     if (p.fCaptureSequence)
                                         c.PutCoder(k, p.fCaptureSequence.get());
                                 },
                                 [](CPreferences& p, CKeyCoder& c, const char* k) {
                                     // The record takes over the coder returned, in place of the
                                     // sequence that SetDefaults has cleared.
                                     p.fCaptureSequence = c.GetCoder(k);
                                 },
                                 [](CPreferences& p) { p.fCaptureSequence.reset(); }}},
    };
    return keys;
}

namespace {
// What each kind of member does with its key.
template <class T> struct sKeyKind;
// The primary template has no body, so a member type that the walkers do not handle themselves and
// that has no specialization here fails to compile instead of being left out of the store
// unnoticed.
template <> struct sKeyKind<bool> {
    static void Put(CKeyCoder& c, const char* k, bool v) { c.PutBool(k, v); }
    static bool Get(const CKeyCoder& c, const char* k) { return c.GetBool(k); }
};
// Covers the 8, 16 and 32 bit integer members. bool is integral too, but its full specialization
// above takes precedence, so switches are stored with PutBool.
template <class T>
    requires std::is_integral_v<T>
struct sKeyKind<T> {
    // Widening to int32_t loses nothing, so the cast in Get restores what Put wrote: 63736 in a
    // uint16_t goes out as 63736 and comes back the same.
    static void Put(CKeyCoder& c, const char* k, T v) { c.PutInt(k, int32_t(v)); }
    static T Get(const CKeyCoder& c, const char* k) { return T(c.GetInt(k)); }
};
template <> struct sKeyKind<std::string> {
    static void Put(CKeyCoder& c, const char* k, const std::string& v) { c.PutString(k, v); }
    static std::string Get(const CKeyCoder& c, const char* k) { return c.GetString(k); }
};
template <> struct sKeyKind<tUnicodeString> {
    static void Put(CKeyCoder& c, const char* k, const tUnicodeString& v) { c.PutUnicodeString(k, v); }
    static tUnicodeString Get(const CKeyCoder& c, const char* k) { return c.GetUnicodeString(k); }
};
}   // namespace

// Runs from the constructor and at the start of each Decode. The generic lambda is instantiated
// once per member type, so `if constexpr` compiles just the branch that suits the type.
void CPreferences::SetDefaults()
{
    for (const sStoredKey& stored : StoredKeys()) {
        // Applies to IconFolder, which keeps its value, and to CurrentSetupIsUserDefined, which
        // ResetCurrentSetup clears through the "CurrentSetup" row.
        if (stored.fKeepOnDefaults)
            continue;
        std::visit(
            [&](auto member) {
                using tMember = decltype(member);
                if constexpr (std::is_same_v<tMember, sStoredKey::sOwnKind>) {
                    // Null for the image correction and the image description, so their contents
                    // survive a reset.
                    if (member.fDefault)
                        member.fDefault(*this);
                } else {
                    auto& field = this->*member;
                    using T = std::remove_reference_t<decltype(field)>;
                    // Has to be asked before the general array test, because double[3] is an array
                    // as well and would end up in the text copy. The three gain rows name the same
                    // member, and fChannel picks the element each one sets.
                    if constexpr (std::is_same_v<T, double[3]>)
                        field[stored.fChannel] = stored.fDefault;
                    else if constexpr (std::is_array_v<T>)
                        SafeStrCpy(field, kTextCapacity, CatalogueText(stored.fDefaultText, "").c_str());
                    else if constexpr (std::is_arithmetic_v<T>)
                        field = T(stored.fDefault);
                    else
                        field = T();
                }
            },
            stored.fMember);
    }
    // No row covers these values, so they are reset by hand. Decode begins with SetDefaults and
    // therefore puts them back to -1 as well.
    std::fill(std::begin(fCameraTypeValues), std::end(fCameraTypeValues), int16_t(-1));
}

// Sets the name and its flag together, as the default of the "CurrentSetup" row. The catalogue is
// asked at the time of the call, so a record created before there is a catalogue gets "Initial
// setup" and keeps it until the name is set or reset again.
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

// Writes values that equal their default too; only rows of their own kind can leave their key out.
// The key written is fKey and not fEarlierKey, so a preview size read from "PreviewSize" is stored
// as "NewPreviewSize25" the next time.
int16_t CPreferences::Encode(CKeyCoder& coder) const
{
    const int16_t result = CStreamable::Encode(coder);
    for (const sStoredKey& stored : StoredKeys()) {
        std::visit(
            [&](auto member) {
                using tMember = decltype(member);
                if constexpr (std::is_same_v<tMember, sStoredKey::sOwnKind>) {
                    member.fPut(*this, coder, stored.fKey);
                } else {
                    // The record is const here, so the const has to be stripped along with the
                    // reference: with `const double[3]` as T, the comparison below would fail and
                    // the gains would take the text branch.
                    const auto& field = this->*member;
                    using T = std::remove_cvref_t<decltype(field)>;
                    // Each gain is a number under a key of its own, unlike the gains of a preset,
                    // which go into one array.
                    if constexpr (std::is_same_v<T, double[3]>)
                        coder.PutDouble(stored.fKey, field[stored.fChannel]);
                    else if constexpr (std::is_array_v<T>)
                        coder.PutString(stored.fKey, field);
                    else if constexpr (std::is_base_of_v<CStreamable, T>)
                        coder.PutObject(stored.fKey, field);
                    else
                        sKeyKind<T>::Put(coder, stored.fKey, field);
                }
            },
            stored.fMember);
    }
    // This is the base class's result; the rows report none of their own.
    return result;
}

// A key missing from the store leaves its member at the default.
int16_t CPreferences::Decode(CKeyCoder& coder)
{
    // Must come first: the rows below mostly write a member only when its key is there, so values
    // from before this call would otherwise remain where the store has no key.
    SetDefaults();
    const int16_t result = CStreamable::Decode(coder);
    for (const sStoredKey& stored : StoredKeys()) {
        std::visit(
            [&](auto member) {
                using tMember = decltype(member);
                if constexpr (std::is_same_v<tMember, sStoredKey::sOwnKind>) {
                    member.fGet(*this, coder, stored.fKey);
                } else {
                    auto& field = this->*member;
                    using T = std::remove_reference_t<decltype(field)>;
                    if constexpr (std::is_same_v<T, double[3]>) {
                        // Tested for each channel, so a store with only "CameraGainRed" changes
                        // the first gain and leaves the other two at their default 0.
                        if (coder.HasKey(stored.fKey))
                            field[stored.fChannel] = coder.GetDouble(stored.fKey);
                    } else if constexpr (std::is_array_v<T>) {
                        if (coder.HasKey(stored.fKey))
                            coder.GetCString(stored.fKey, field, kTextCapacity);
                    } else if constexpr (std::is_base_of_v<CStreamable, T>) {
                        coder.GetObject(stored.fKey, field);
                    } else {
                        // The current key wins when both are stored; the earlier one counts only
                        // when the current one is missing. A store with just "PreviewSize" thus
                        // still fills fNewPreviewSize25.
                        const char* key = stored.fKey;
                        if (!coder.HasKey(key) && stored.fEarlierKey)
                            key = stored.fEarlierKey;
                        if (coder.HasKey(key))
                            field = sKeyKind<T>::Get(coder, key);
                        // Keeps strings out, which cannot be cast to int32_t, and switches, which
                        // have no range to check.
                        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                            // A stored GradationLines of 7 is refused and becomes 4, while 10
                            // stays. Without a stored key the member holds its default, which
                            // passes the check.
                            if (stored.fAllowed && !stored.fAllowed(int32_t(field)))
                                field = T(stored.fDefault);
                        }
                    }
                }
            },
            stored.fMember);
    }
    return result;
}

// Presets stored without a temperature get one derived from their gains.
void CPreferences::DecodePresets(CKeyCoder& coder)
{
    // Read in two steps: the first call passes no array and is there for the count, the second
    // fills the presets.
    uint64_t count = 0;
    coder.GetObjectArray("Neutralizations", nullptr, count);
    // The list gets its full size before the addresses of its elements are taken below, since
    // growing it later could move the presets and leave those pointers dangling. Assigning also
    // drops the presets held before.
    fNeutralizations.assign(count, CNeutralization());
    if (count > 0) {
        std::vector<CStreamable*> presets;
        for (CNeutralization& preset : fNeutralizations)
            presets.push_back(&preset);
        coder.GetObjectArray("Neutralizations", presets.data(), count);
    }
    for (CNeutralization& preset : fNeutralizations) {
        // 0 stands for a temperature not set. A preset that has one keeps its stored tint and flag
        // as well.
        if (preset.GetTemperature() != 0)
            continue;
        const Matrix3x1 gains(preset.GetRedGain(), preset.GetGreenGain(), preset.GetBlueGain());
        int32_t temperature = 0;
        double tint = 0;
        // Only temperature and tint are derived; the preset's gains stay as they were stored.
        GainsToTemperatureForCamera(kPresetBackType, kPresetSensorType, gains, temperature, tint, true);
        preset.SetTemperature(temperature);
        // The conversion gives the tint as a double, whereas the preset keeps the slider's integer
        // value.
        preset.SetTint(TintToSliderValue(tint));
        // Replaces whatever flag was stored with the preset.
        preset.SetNormalized(true);
    }
}

// The earlier capture application kept the job name in its own nested record.
void CPreferences::DecodeCaptureJobName(CKeyCoder& coder)
{
    // The current key decides as soon as it is there, even with an empty text; the nested record
    // is consulted only without it.
    if (coder.HasKey("CaptureJobName")) {
        fCaptureJobName = coder.GetUnicodeString("CaptureJobName");
        return;
    }
    if (!coder.HasKey("ScanKvLivePreferences"))
        return;
    // A temporary that picks just the job name out of the nested record.
    COldScanKvPrefReader reader;
    coder.GetObject("ScanKvLivePreferences", reader);
    // An empty name is treated like a missing one, so the default job name set by SetDefaults
    // stays.
    if (!reader.fJobName.empty())
        fCaptureJobName = reader.fJobName;
}

void CPreferences::SetCurrentSetup(const std::string& name, bool userDefined)
{
    // Passes through the Unicode overload, so name and flag are stored together in one place.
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
    // A type without an entry, such as 98 or 124, is ignored. Types 99 and 255 share entry 0, so a
    // value set for one is read for the other.
    if (const int32_t entry = CameraTypeEntry(type); entry >= 0)
        fCameraTypeValues[entry] = value;
}

int16_t CPreferences::GetCameraTypeValue(int32_t type) const
{
    const int32_t entry = CameraTypeEntry(type);
    // An entry not set since the last reset gives -1; a type that has no entry gives
    // kNoCameraTypeValue.
    return entry >= 0 ? fCameraTypeValues[entry] : kNoCameraTypeValue;
}

void CPreferences::SetIconFileName(const char* name)
{
    // A null name clears the text, as it does in the two setters that follow.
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
    // Values 0 to 3 give 750, 1000, 1250 and 1500, so the default 2 means 1250. The row of this
    // member has no check, so a stored value can lie outside that range; it then gives 1000.
    return fNewPreviewSize25 >= 0 && fNewPreviewSize25 <= 3 ? 750 + 250 * fNewPreviewSize25 : 1000;
}

const CNeutralization* CPreferences::GetNeutralization(int32_t index) const
{
    // Points into the vector, so adding, removing or decoding presets can invalidate it; callers
    // should not keep it across such a call.
    return index >= 0 && index < GetNeutralizationCount() ? &fNeutralizations[index] : nullptr;
}

void CPreferences::SetNeutralization(int32_t index, const CNeutralization& preset)
{
    if (index < 0)
        return;
    // Setting beyond the end grows the list: with 2 presets, index 4 makes it 5 long, and entries
    // 2 and 3 become presets without a name and with gains 1, 1, 1.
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
    // The presets behind the removed one move down by one, so indexes held for them no longer fit.
    if (index >= 0 && index < GetNeutralizationCount())
        fNeutralizations.erase(fNeutralizations.begin() + index);
}

// The one place where kind and list number are checked for the folder list methods. A null result
// means there is no such list, so each caller has to test for it.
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
    // Casting const away is harmless because the other overload only picks an address, and the
    // result is const again on return.
    return const_cast<CPreferences*>(this)->FolderList(kind, list);
}

int32_t CPreferences::AddRecent(int32_t kind, CFileSpec* fileSpec, int32_t list)
{
    // Takes ownership before anything can fail, so the file spec is deleted on the -1 return as
    // well. The caller must not delete it in either case.
    std::unique_ptr<CFileSpec> owned(fileSpec);
    tFolderList* entries = FolderList(kind, list);
    if (!entries || !owned)
        return -1;
    entries->push_back(std::move(owned));
    // New entries go to the back, so the front one is the oldest and is dropped. Favourites have
    // no such limit.
    if (kind == kRecent && entries->size() > kMaxRecent)
        entries->erase(entries->begin());
    // Taken after the trimming, so it is the index at which the new entry now stands.
    return int32_t(entries->size()) - 1;
}

// Indexes the callers should not give leave the list as it is.
void CPreferences::MoveRecent(int32_t kind, int32_t list, int32_t from, int32_t to)
{
    tFolderList* entries = FolderList(kind, list);
    if (!entries || from < 0 || to < 0 || size_t(from) >= entries->size() || size_t(to) >= entries->size())
        return;
    // Moved out first, because erasing the slot would otherwise delete the file spec along with
    // it.
    std::unique_ptr<CFileSpec> moved = std::move((*entries)[from]);
    entries->erase(entries->begin() + from);
    // `to` counts in the list without the moved entry, which makes it the final position: in A B C
    // D, moving 0 to 2 first leaves B C D and then gives B C A D.
    entries->insert(entries->begin() + to, std::move(moved));
}

int32_t CPreferences::FindRecent(int32_t kind, const CFileSpec& fileSpec, int32_t list)
{
    tFolderList* entries = FolderList(kind, list);
    // A copy, so that the caller's file spec is not the one being resolved.
    CFileSpec searched = fileSpec;
    if (!entries || searched.Resolve() != 0)
        return -1;
    for (size_t index = 0; index < entries->size(); ++index) {
        // Entries are resolved in place. One that does not resolve is passed over but stays in the
        // list, and the first match wins. AddRecent accepts no null pointer, so the entry is
        // dereferenced without a test.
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
    // A negative index empties the whole list, so the -1 that FindRecent gives for "not found"
    // must not be passed on to this method.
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
    // The list still owns the file spec: the pointer ends with the entry, be it through
    // RemoveRecent or because AddRecent pushes it out.
    return entries && index >= 0 && size_t(index) < entries->size() ? (*entries)[index].get() : nullptr;
}

void CPreferences::SetCaptureSequence(std::unique_ptr<CKeyCoder> coder)
{
    // Replaces and frees the sequence held before; with null there is none, and Encode leaves its
    // key out.
    fCaptureSequence = std::move(coder);
}

int16_t COldScanKvPrefReader::Encode(CKeyCoder& coder) const
{
    // Nothing is written, as the type serves only to read the earlier record.
    return 0;
}

int16_t COldScanKvPrefReader::Decode(CKeyCoder& coder)
{
    // Without the key the name stays as it was, empty in a new reader, and DecodeCaptureJobName
    // then keeps the default.
    if (coder.HasKey("JobName"))
        fJobName = coder.GetUnicodeString("JobName");
    return 0;
}

CFileSpec* CPreferences::GetRazarSelection(int32_t index) const
{
    // The record remains the owner; an index outside the selection gives null.
    return index >= 0 && size_t(index) < fRazarSelection.size() ? fRazarSelection[size_t(index)].get() : nullptr;
}

void CPreferences::AddRazarSelection(std::unique_ptr<CFileSpec> fileSpec)
{
    // Null is dropped, so the selection gains no empty entries and null from GetRazarSelection
    // keeps meaning an index out of range.
    if (fileSpec)
        fRazarSelection.push_back(std::move(fileSpec));
}

void CPreferences::RemoveRazarSelection(int32_t index)
{
    // Deletes the file spec and moves the later ones down, so pointers got for this entry end
    // here.
    if (index >= 0 && size_t(index) < fRazarSelection.size())
        fRazarSelection.erase(fRazarSelection.begin() + index);
}
