/*
 * Holds one image's correction settings and moves them between memory, a keyed form and a
 * versioned binary stream. A constant table gives each key its field, storage type, default and
 * rule for a missing key; the constructor, the resets, the encoder and the decoder work from its
 * rows, while custom rows and follow-up rules deal with lists and older records. The same settings
 * feed a lazily built network of tone curves that points back into the record and yields 14-bit
 * and 8-bit channel tables. A separate path folds the correction matrix and the saturation into
 * sums that the pixel loop then uses. Changing a setting does not refresh those tables or sums;
 * the caller runs the build and update methods afterwards.
 */
#include "UImageCorrection.h"

#include "UClosedLoopColor.h"
#include "UColorManager.h"
#include "UCurve.h"
#include "UCustomWhite.h"
#include "UDebugManager.h"
#include "UDustPoint.h"
#include "UKeyCoder.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// ---------------------------------------------------------------------------------------------
// The key table: one row per key of the keyed form, in write order within its group, with the
// field it holds, its default and what a reader does when the key is missing. Encoding, decoding
// and the defaults of the constructor and the resets all walk these rows.

namespace {
// How a field is held in memory; stored values are widened to 32-bit integers or doubles and
// narrowed again on reading by keeping the low-order bits.
enum eStorage : uint8_t { eInt8, eInt16, eInt32, eUInt8, eUInt16, eBool, eFloat, eDouble, eRecord };
// How the key is stored.
enum eKind : uint8_t { eInteger, eReal, eBoolean, eIntegerArray, eRealArray, eNested, eCustom };
// What a reader does when the key is missing.
enum eMissing : uint8_t {
    eKeep,          // the field keeps its value
    eToDefault,     // the field takes its default
    eToValue,       // the field takes the row's missing value
};

// Reduces a field's type to its scalar type and element count, so that one kind of row can
// describe scalars and arrays of several dimensions.
template <class T> struct sElement {
    using tType = T;
    static constexpr uint8_t kCount = 1;
};
// The recursion multiplies the dimensions: int16_t[6][6] gives 6 x (6 x 1) = 36 elements of
// int16_t. The count is held in 8 bits, so a field of more than 255 elements would wrap.
template <class T, size_t N> struct sElement<T[N]> {
    using tType = typename sElement<T>::tType;
    static constexpr uint8_t kCount = uint8_t(N * sElement<T>::kCount);
};
// Recovers the field's type from the pointer to member. Storage and count thus follow the field's
// declaration, and a changed field type needs no change in its row.
template <class T> struct sMemberType;
template <class C, class T> struct sMemberType<T C::*> {
    using tType = T;
};

// The match is exact. A type outside the list, an enumeration for example, comes out as eRecord,
// which SetDefault skips, ReadElement answers with 0 and WriteElement ignores.
template <class T> constexpr eStorage StorageOf()
{
    if constexpr (std::is_same_v<T, int8_t>) return eInt8;
    else if constexpr (std::is_same_v<T, int16_t>) return eInt16;
    else if constexpr (std::is_same_v<T, int32_t>) return eInt32;
    else if constexpr (std::is_same_v<T, uint8_t>) return eUInt8;
    else if constexpr (std::is_same_v<T, uint16_t>) return eUInt16;
    else if constexpr (std::is_same_v<T, bool>) return eBool;
    else if constexpr (std::is_same_v<T, float>) return eFloat;
    else if constexpr (std::is_same_v<T, double>) return eDouble;
    else return eRecord;
}

// A double holds each 32-bit integer exactly, so one return type serves all the storage kinds
// without loss. The index counts elements, not bytes, and the caller keeps it inside the field.
double ReadElement(const void* at, eStorage storage, int32_t i)
{
    switch (storage) {
    case eInt8: return static_cast<const int8_t*>(at)[i];
    case eInt16: return static_cast<const int16_t*>(at)[i];
    case eInt32: return static_cast<const int32_t*>(at)[i];
    case eUInt8: return static_cast<const uint8_t*>(at)[i];
    case eUInt16: return static_cast<const uint16_t*>(at)[i];
    case eBool: return static_cast<const bool*>(at)[i] ? 1 : 0;
    case eFloat: return static_cast<const float*>(at)[i];
    case eDouble: return static_cast<const double*>(at)[i];
    default: return 0;
    }
}

// Integers are narrowed by keeping their low-order bits, reals by conversion.
void WriteElement(void* at, eStorage storage, int32_t i, double value)
{
    // The step through int64_t keeps negative numbers defined: -1 becomes 0xFFFFFFFF, and its low
    // 8 bits are -1 again in an int8_t. A value too large for its field wraps rather than
    // saturates: 300 in an int8_t field becomes 44. A fraction is cut off toward zero.
    const auto bits = [value] { return uint32_t(int64_t(value)); };
    switch (storage) {
    case eInt8: static_cast<int8_t*>(at)[i] = int8_t(bits()); break;
    case eInt16: static_cast<int16_t*>(at)[i] = int16_t(bits()); break;
    case eInt32: static_cast<int32_t*>(at)[i] = int32_t(bits()); break;
    case eUInt8: static_cast<uint8_t*>(at)[i] = uint8_t(bits()); break;
    case eUInt16: static_cast<uint16_t*>(at)[i] = uint16_t(bits()); break;
    // Tested as a number and not through its low bits, so that 256, whose low byte is 0, still
    // reads as true.
    case eBool: static_cast<bool*>(at)[i] = value != 0; break;
    case eFloat: static_cast<float*>(at)[i] = float(value); break;
    case eDouble: static_cast<double*>(at)[i] = value; break;
    default: break;
    }
}

// The widest keyed array, the colour-correction matrix.
constexpr int32_t kMaxElements = 36;

// One value per element, for a field whose elements do not share a default. SetDefault indexes
// such a list up to the row's count, so the list must be at least that long.
constexpr double kDotColorDefaults[14] = {0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255};
constexpr double kGrayScaleDefaults[4] = {100, 21, 72, 7};

// Groups in the order Encode writes them; the whole-record keys (group -1) follow.
constexpr int32_t kEncodeOrder[] = {0, 1, 2, 3, 13, 4, 6, 5, 9, 7, 11, 10, 8, 14, 16, 12, 15};
// Groups in the order Decode reads them; -5 stands for tool part 5 (groups 5 and 6 with the
// rule that keeps the two noise switches together).
constexpr int32_t kDecodeOrder[] = {0, 1, 2, 3, 13, 4, -5, 12, 9, 7, 11, 10, 8, 14, 15, 16};
// EncodeGroup and DecodeGroup refuse negative groups, so rows with this mark are reached only by
// the closing loops of Encode and Decode and belong to no tool part.
constexpr int32_t kWholeRecord = -1;

// The key groups of each tool part.
constexpr int32_t kPartGroups[CImageCorrection::kPartCount][2] = {
    {3, -1}, {0, 7}, {1, -1}, {2, -1}, {8, -1}, {5, 6}, {4, -1}, {9, -1}, {12, -1}, {13, -1}, {14, -1}, {15, -1}, {16, -1},
};
}   // namespace

// Describes one key. Fields of different types share this layout because the row holds a function
// that finds the field in a given record, not a typed pointer. The modifier methods each return a
// changed copy, which lets the table chain them in its constant initialiser.
struct CImageCorrection::sKey {
    using tAt = void* (*)(CImageCorrection&);
    using tEncode = void (*)(const CImageCorrection&, CKeyCoder&);
    using tDecode = void (*)(CImageCorrection&, CKeyCoder&);

    const char* fKey;
    int8_t fGroup;
    eKind fKind;
    eStorage fStorage = eInt32;
    // May be set lower than the field's real length, in which case the remaining elements are
    // neither stored, read nor reset through the row.
    uint8_t fCount = 1;
    // Stays null on custom rows, so code that follows it must first have dealt with those.
    tAt fAt = nullptr;
    double fDefault = 0;
    // Takes precedence over fDefault when set. The list is referred to, not copied, so it must
    // live as long as the table.
    const double* fDefaults = nullptr;     // one per element, when they differ
    eMissing fMissing = eKeep;
    double fMissingValue = 0;
    bool fZeroIsMissing = false;           // a stored 0 reads as a missing key
    bool fResetFirst = false;              // arrays: the default first, then what is stored
    // DecodeGroup passes such a row over, while encoding and SetDefault treat it like any other.
    bool fWriteOnly = false;               // written here, read by another group or by the group's rule
    // EncodeKey looks at this before the kind, so an ordinary row can be written in a special way
    // and still be read by the general code.
    tEncode fEncode = nullptr;             // custom rows
    // Consulted for rows of kind eCustom only; null there means that the key is not read through
    // its row.
    tDecode fDecode = nullptr;

    // Without this modifier a missing key leaves the field as it was, which matters when a record
    // that already has settings is decoded into. The value is used with eToValue alone.
    constexpr sKey Missing(eMissing missing, double value = 0) const
    {
        sKey row = *this;
        row.fMissing = missing;
        row.fMissingValue = value;
        return row;
    }
    // Turns a stored 0 into the row's missing-key rule. For EV, a stored 0 therefore ends up as
    // the default 1.0.
    constexpr sKey ZeroIsMissing() const
    {
        sKey row = *this;
        row.fZeroIsMissing = true;
        return row;
    }
    // Covers arrays stored shorter than the field: with two of three GradationSliders stored, the
    // third becomes 0 instead of keeping what the record held before.
    constexpr sKey ResetFirst() const
    {
        sKey row = *this;
        row.fResetFirst = true;
        return row;
    }
    constexpr sKey WriteOnly() const
    {
        sKey row = *this;
        row.fWriteOnly = true;
        return row;
    }
    // Narrows the count that Field derived from the type. It must not be raised above the real
    // length, since the element loops trust it.
    constexpr sKey Count(uint8_t count) const
    {
        sKey row = *this;
        row.fCount = count;
        return row;
    }
    constexpr sKey Defaults(const double* defaults) const
    {
        sKey row = *this;
        row.fDefaults = defaults;
        return row;
    }
    // Replaces the writing side only; kind, storage and missing rule still steer the reading.
    constexpr sKey Encoder(tEncode encode) const
    {
        sKey row = *this;
        row.fEncode = encode;
        return row;
    }

    // For an array this is the address of its first element, which is where ReadElement and
    // WriteElement begin to index.
    template <auto Member> static void* At(CImageCorrection& record) { return &(record.*Member); }
    // The conversion to CStreamable happens before the type is lost to void*, so the cast back in
    // EncodeKey and DecodeKey meets the same address. The owning pointer must not be null; the
    // constructor, the resets and SetCustomWhite keep an object there.
    template <auto Member> static void* RecordAt(CImageCorrection& record)
    {
        return static_cast<CStreamable*>(&*(record.*Member));
    }
    // Storage, count and accessor are all worked out from the member at compile time; the row
    // itself supplies just the key, the group, the kind and the default.
    template <auto Member> static constexpr sKey Field(const char* key, int8_t group, eKind kind, double value)
    {
        using tField = typename sMemberType<decltype(Member)>::tType;
        using tElement = typename sElement<tField>::tType;
        sKey row{key, group, kind};
        row.fStorage = StorageOf<tElement>();
        row.fCount = sElement<tField>::kCount;
        row.fAt = &At<Member>;
        row.fDefault = value;
        return row;
    }
    // A nested record held by value (a file reference) or by an owning pointer.
    template <auto Member> static constexpr sKey Nested(const char* key, int8_t group)
    {
        using tField = typename sMemberType<decltype(Member)>::tType;
        // Marked eRecord so that SetDefault leaves it alone. Nested records get their defaults
        // from the constructor and from the resets that replace them.
        sKey row{key, group, eNested, eRecord};
        if constexpr (std::is_base_of_v<CStreamable, tField>)
            row.fAt = &At<Member>;
        else
            row.fAt = &RecordAt<Member>;
        return row;
    }
    // The two functions take over the whole exchange and may read or write several keys, as the
    // selective colours and the dust points do. With fAt null, no default is ever applied through
    // such a row.
    static constexpr sKey Custom(const char* key, int8_t group, tEncode encode, tDecode decode)
    {
        sKey row{key, group, eCustom, eRecord};
        row.fEncode = encode;
        row.fDecode = decode;
        return row;
    }
};

using C = CImageCorrection;

// Rows of one group are written and read in the order they stand here. Gamma and ColorModel have
// two rows each: a write-only one that places the key in one group's output and another that reads
// it. FindKey finds the first of them, so both must name the same field and the same default.
// Constant initialisation makes the table ready before dynamic initialisers run.
constinit const CImageCorrection::sKey CImageCorrection::kKeys[] = {
    // Group 0, exposure sliders. Gamma is written here but read with the histogram.
    sKey::Field<&C::fContrast>("Contrast", 0, eInteger, 0),
    sKey::Field<&C::fBrightness>("Brightness", 0, eInteger, 0),
    sKey::Field<&C::fGamma>("Gamma", 0, eReal, 2.0).WriteOnly(),
    sKey::Field<&C::fApplySliders>("ApplySliders", 0, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fHighlightRecovery>("HighlightRecovery", 0, eInteger, 0),
    sKey::Field<&C::fShadowFill>("ShadowFill", 0, eInteger, 0),
    sKey::Field<&C::fClarity>("Clarity", 0, eInteger, 0),
    // Group 1, gradation curves.
    sKey::Custom("Gradations", 1, &C::EncodeGradations, &C::DecodeGradations),
    sKey::Field<&C::fThreshold>("Threshold", 1, eInteger, 128),
    sKey::Field<&C::fApplyCurves>("ApplyCurves", 1, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fFilmCurve>("FilmCurve", 1, eInteger, 4).Missing(eToDefault),
    // Group 2, histogram levels.
    sKey::Field<&C::fShadow>("Shadow", 2, eIntegerArray, 0),
    sKey::Field<&C::fGray>("Gray", 2, eIntegerArray, 128),
    sKey::Field<&C::fHighlight>("Highlight", 2, eIntegerArray, 16383),
    sKey::Field<&C::fDotColor>("DotColor", 2, eIntegerArray, 0).Defaults(kDotColorDefaults),
    sKey::Field<&C::fEndPoints>("EndPoints", 2, eIntegerArray, 1).Missing(eToDefault),
    sKey::Field<&C::fApplyHistogram>("ApplyHistogram", 2, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fGamma>("Gamma", 2, eReal, 2.0),
    // Group 3, colour corrections. ColorModel is written here but read with group 13.
    sKey::Field<&C::fColorCorr>("ColorCorr", 3, eIntegerArray, 0),
    sKey::Field<&C::fSaturation>("Saturation", 3, eInteger, 0),
    sKey::Field<&C::fVibrancy>("Vibrancy", 3, eInteger, 0),
    sKey::Field<&C::fGradationSliders>("GradationSliders", 3, eIntegerArray, 0).Count(3).ResetFirst(),
    sKey::Field<&C::fApplyCC>("ApplyCC", 3, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fColorModel>("ColorModel", 3, eInteger, 0).WriteOnly(),
    sKey::Custom("SelectiveSrcH", 3, &C::EncodeSelectiveColors, &C::DecodeSelectiveColors),
    // Group 4, sharpening.
    sKey::Field<&C::fUSMAmount>("USMAmount", 4, eInteger, 0),
    sKey::Field<&C::fUSMDarkLimit>("USMDarkLimit", 4, eInteger, 10),
    sKey::Field<&C::fUSMRadius>("USMRadius", 4, eInteger, 10),
    sKey::Field<&C::fUSMNoiseLimit>("USMNoiseLimit", 4, eInteger, 0),
    sKey::Field<&C::fUSMColFactor>("USMColFactor", 4, eIntegerArray, 100),
    sKey::Field<&C::fApplyUSM>("ApplyUSM", 4, eBoolean, 1),
    // Groups 5 and 6, noise. Both switches are written as one: on when either is.
    sKey::Field<&C::fColorNoiseRadius>("ColorNoiseRadius", 5, eInteger, 0),
    sKey::Field<&C::fApplyCNFilter>("ApplyCNFilter", 5, eBoolean, 1)
        .Missing(eToDefault)
        .Encoder([](const C& record, CKeyCoder& coder) { EncodeNoiseSwitch(record, coder, "ApplyCNFilter"); }),
    sKey::Field<&C::fNoiseFilterBias>("NoiseFilterBias", 6, eInteger, 0),
    sKey::Field<&C::fApplyNoiseFilterBias>("ApplyNoiseFilterBias", 6, eBoolean, 1)
        .Missing(eToDefault)
        .Encoder([](const C& record, CKeyCoder& coder) { EncodeNoiseSwitch(record, coder, "ApplyNoiseFilterBias"); }),
    sKey::Field<&C::fMoireRemoval>("MoireRemoval", 6, eInteger, 0),
    // Group 7, exposure; an EV of 0 is as good as none.
    sKey::Field<&C::fEV>("EV", 7, eReal, 1.0).Missing(eToDefault).ZeroIsMissing(),
    sKey::Field<&C::fApplyEV>("ApplyEV", 7, eBoolean, 1).Missing(eToDefault),
    // Group 8, lens corrections. A record without an aperture reads it as unknown, not as the
    // default of a new record.
    sKey::Field<&C::fLensCorrection>("LensCorrection", 8, eInteger, 7).Missing(eToDefault),
    sKey::Field<&C::fVignetteAmount>("VignetteAmount", 8, eInteger, 100).Missing(eToDefault),
    sKey::Field<&C::fApplyLensCorrection>("ApplyLensCorrection", 8, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fVLensType>("VLensType", 8, eInteger, -1).Missing(eToDefault),
    sKey::Field<&C::fLensAperture>("LensAperture", 8, eInteger, 0).Missing(eToValue, -1),
    sKey::Field<&C::fVLensDistance>("VLensDistance", 8, eReal, -1.0).Missing(eToDefault),
    // Group 9, white balance.
    sKey::Field<&C::fColorTemperature>("ColorTemperature", 9, eInteger, 0).Missing(eToDefault),
    sKey::Field<&C::fTint>("Tint", 9, eReal, 0),
    // Group 10, image mode.
    sKey::Field<&C::fMode>("Mode", 10, eInteger, 0),
    // Group 11, output colour management.
    sKey::Field<&C::fConvert>("Convert", 11, eBoolean, 0),
    sKey::Field<&C::fSoftProof>("SoftProof", 11, eBoolean, 0),
    sKey::Field<&C::fEmbedProfile>("EmbedProfile", 11, eBoolean, 0),
    sKey::Nested<&C::fRGBProfile>("RGBProfile", 11),
    sKey::Nested<&C::fCMYKProfile>("CMYKProfile", 11),
    sKey::Nested<&C::fGrayProfile>("GrayProfile", 11),
    // Group 12, grayscale: the defaults first, then what is stored.
    sKey::Field<&C::fGrayScale>("GrayScale", 12, eRealArray, 0).Defaults(kGrayScaleDefaults).Missing(eToDefault).ResetFirst(),
    sKey::Field<&C::fApplyGrayScale>("ApplyGrayScale", 12, eBoolean, 0).Missing(eToDefault),
    // Group 13, input colour management.
    sKey::Field<&C::fApplyCM>("ApplyCM", 13, eBoolean, 1).Missing(eToDefault),
    sKey::Field<&C::fColorModel>("ColorModel", 13, eInteger, 0),
    sKey::Nested<&C::fInputProfile>("InputProfile", 13),
    sKey::Field<&C::fColorWorkingSpace>("ColorWorkingSpace", 13, eInteger, 0),
    // Group 14, scene calibration; the switches are read by the group's own rule.
    sKey::Field<&C::fApplySceneCalibration>("ApplySceneCalibration", 14, eBoolean, 0).WriteOnly(),
    sKey::Nested<&C::fCustomWhite>("CustomWhite", 14),
    sKey::Custom("ApplyCustomWhite", 14, &C::EncodeCastCorrection, nullptr).WriteOnly(),
    sKey::Field<&C::fApplySceneCastCorrection>("ApplySceneCastCorrection", 14, eBoolean, 0).WriteOnly(),
    sKey::Field<&C::fApplySceneEqualization>("ApplySceneEqualization", 14, eBoolean, 0),
    // Group 15, dust: the switch, then the count with the points and their serial number.
    sKey::Field<&C::fApplyDustRemoval>("ApplyDustRemoval", 15, eBoolean, 1).Missing(eToDefault),
    sKey::Custom("DustPointCount", 15, &C::EncodeDustPoints, &C::DecodeDustPoints),
    // Group 16, colour calibration.
    sKey::Field<&C::fApplyColorCalibration>("ApplyColorCalibration", 16, eBoolean, 0),
    sKey::Nested<&C::fClosedLoopColor>("ClosedLoopColor", 16),
    // Whole-record keys, written and read last.
    sKey::Field<&C::fAutoShadow>("AutoShadow", kWholeRecord, eInteger, 0),
    sKey::Field<&C::fAutoHighlight>("AutoHighlight", kWholeRecord, eInteger, 0),
    sKey::Field<&C::fRemoveCastShadow>("RemoveCastShadow", kWholeRecord, eBoolean, 0),
    sKey::Field<&C::fRemoveCastHighlight>("RemoveCastHighlight", kWholeRecord, eBoolean, 0),
};
const size_t CImageCorrection::kKeyCount = std::size(CImageCorrection::kKeys);

// ---------------------------------------------------------------------------------------------
// Construction

CImageCorrection::CImageCorrection()
{
    // The curves must exist before a record is encoded or decoded, and the destructor deletes
    // whatever these slots hold.
    for (int32_t i = 0; i < kGradationCount; ++i) {
        fGradations[i] = new CPointCurve;
        fGradations[i]->Reset();
        if (i >= 4)
            fGradations[i]->SetFlags(1);     // the curves of the second slot
    }
    // Nested rows dereference these two pointers without a test, so they are filled before
    // anything can walk the table for encoding.
    fCustomWhite = std::make_unique<CCustomWhite>();
    fClosedLoopColor = std::make_unique<CClosedLoopColor>();
    // Sets the plain fields and arrays; nested and custom rows are passed over by SetDefault.
    for (size_t i = 0; i < kKeyCount; ++i)
        SetDefault(kKeys[i]);
    ResetColorManagement();         // the input profile, which has no default in the key table
    // Has no row in the key table, so the loop above does not reach it.
    fBinaryFlag = true;
}

CImageCorrection::CImageCorrection(const CImageCorrection& source) : CImageCorrection()
{
    // Copying goes through the keyed form, so a new setting is copied as soon as it has a row.
    // What has no row, such as the curve network and the slider curves, starts as the delegated
    // constructor leaves it.
    std::unique_ptr<CKeyCoder> coder(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!coder) {
        DebugMessage("CImageCorrection - no key coder to copy the record through; the copy keeps the defaults");
        return;
    }
    // Decoding into a record that already has its defaults means that the fields of keys left
    // alone when missing still hold defined values.
    source.Encode(*coder);
    Decode(*coder);
}

CImageCorrection::~CImageCorrection()
{
    DeleteCurveNetwork();   // it points to the gradation curves deleted below
    for (CSinglePointCurve*& curve : fSliderCurves) {
        delete curve;
        curve = nullptr;
    }
    for (CPointCurve*& curve : fGradations) {
        delete curve;
        curve = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Walking the key table

const CImageCorrection::sKey* CImageCorrection::FindKey(const char* key) const
{
    // A linear search for the first row of that name. For a key with two rows this is the
    // write-only one, which serves for defaults because both rows share field and default.
    for (size_t i = 0; i < kKeyCount; ++i)
        if (std::strcmp(kKeys[i].fKey, key) == 0)
            return &kKeys[i];
    return nullptr;
}

void CImageCorrection::SetDefault(const sKey& key)
{
    // Nested and custom rows have no numeric default to write.
    if (!key.fAt || key.fStorage == eRecord)
        return;
    void* at = key.fAt(*this);
    for (int32_t i = 0; i < key.fCount; ++i)
        WriteElement(at, key.fStorage, i, key.fDefaults ? key.fDefaults[i] : key.fDefault);
}

void CImageCorrection::SetDefaults(std::initializer_list<const char*> keys)
{
    // A name without a row is passed over in silence, so the strings given by the resets must
    // match the table's spelling exactly.
    for (const char* name : keys)
        if (const sKey* key = FindKey(name))
            SetDefault(*key);
}

void CImageCorrection::EncodeKey(const sKey& key, CKeyCoder& coder) const
{
    // Checked first because custom rows have no accessor, and because the two noise switches are
    // booleans with their own writer.
    if (key.fEncode) {
        key.fEncode(*this, coder);
        return;
    }
    // The accessor hands out the field for writing; encoding only reads it.
    auto& self = const_cast<CImageCorrection&>(*this);
    void* at = key.fAt(self);
    switch (key.fKind) {
    case eInteger:
        coder.PutInt(key.fKey, int32_t(ReadElement(at, key.fStorage, 0)));
        break;
    case eReal:
        coder.PutDouble(key.fKey, ReadElement(at, key.fStorage, 0));
        break;
    case eBoolean:
        coder.PutBool(key.fKey, ReadElement(at, key.fStorage, 0) != 0);
        break;
    case eIntegerArray: {
        int32_t values[kMaxElements];
        // Keeps a count inside the local buffer. The largest field, 36 elements, just fills it, so
        // a longer array in the table needs a larger kMaxElements or its tail is not stored.
        const int32_t count = std::min<int32_t>(key.fCount, kMaxElements);
        for (int32_t i = 0; i < count; ++i)
            values[i] = int32_t(ReadElement(at, key.fStorage, i));
        coder.PutIntArray(key.fKey, values, uint64_t(count));
        break;
    }
    case eRealArray: {
        double values[kMaxElements];
        const int32_t count = std::min<int32_t>(key.fCount, kMaxElements);
        for (int32_t i = 0; i < count; ++i)
            values[i] = ReadElement(at, key.fStorage, i);
        coder.PutDoubleArray(key.fKey, values, uint64_t(count));
        break;
    }
    case eNested:
        // Relies on the accessor having handed out the address of the CStreamable part, since the
        // void pointer carries no type.
        coder.PutObject(key.fKey, *static_cast<CStreamable*>(at));
        break;
    case eCustom:
        break;
    }
}

// Reads one key into its field. The value is fetched first, then the row's rules decide whether it
// counts as present, and only then is a scalar written; arrays are written as they are read.
void CImageCorrection::DecodeKey(const sKey& key, CKeyCoder& coder)
{
    if (key.fKind == eCustom) {
        if (key.fDecode)
            key.fDecode(*this, coder);
        return;
    }
    void* at = key.fAt(*this);
    if (key.fKind == eNested) {
        coder.GetObject(key.fKey, *static_cast<CStreamable*>(at));   // a missing key leaves it
        return;
    }
    // Has to come before the stored elements are written, or it would wipe them out again.
    if (key.fResetFirst)
        SetDefault(key);
    // Asked separately because the value fetched for an absent key cannot be told from a stored
    // one. What the coder answers for an absent key is not used.
    bool present = coder.HasKey(key.fKey);
    double value = 0;
    switch (key.fKind) {
    case eInteger:
        value = coder.GetInt(key.fKey);
        break;
    case eReal:
        value = coder.GetDouble(key.fKey);
        break;
    case eBoolean:
        value = coder.GetBool(key.fKey) ? 1 : 0;
        break;
    case eIntegerArray: {
        // Only the stored entries change, at most as many as the field has.
        int32_t values[kMaxElements] = {};
        // The count goes in as the room available and comes back as the number of elements
        // delivered, so a short stored array changes just the front of the field.
        uint64_t count = std::min<uint64_t>(key.fCount, kMaxElements);
        coder.GetIntArray(key.fKey, values, count);
        for (uint64_t i = 0; present && i < count; ++i)
            WriteElement(at, key.fStorage, int32_t(i), values[i]);
        break;
    }
    case eRealArray: {
        double values[kMaxElements] = {};
        uint64_t count = std::min<uint64_t>(key.fCount, kMaxElements);
        coder.GetDoubleArray(key.fKey, values, count);
        for (uint64_t i = 0; present && i < count; ++i)
            WriteElement(at, key.fStorage, int32_t(i), values[i]);
        break;
    }
    default:
        break;
    }
    // Runs before the missing rule below, so a rejected 0 takes the same path as an absent key.
    if (present && key.fZeroIsMissing && value == 0)
        present = false;
    // With eKeep neither branch applies and the field stays as it was. LensAperture shows why
    // eToValue exists: a new record has 0, but a stored record without the key gets -1.
    if (!present) {
        if (key.fMissing == eToDefault)
            SetDefault(key);
        else if (key.fMissing == eToValue)
            for (int32_t i = 0; i < key.fCount; ++i)
                WriteElement(at, key.fStorage, i, key.fMissingValue);
        return;
    }
    // Arrays were already written in their cases above; only the single value remains.
    if (key.fKind == eInteger || key.fKind == eReal || key.fKind == eBoolean)
        WriteElement(at, key.fStorage, 0, value);
}

// ---------------------------------------------------------------------------------------------
// Keyed form

int16_t CImageCorrection::Encode(CKeyCoder& coder) const
{
    const int16_t result = CStreamable::Encode(coder);
    // Write-only rows are written with their own group, so Gamma goes out with group 0 although it
    // is read back with group 2.
    for (const int32_t group : kEncodeOrder)
        EncodeGroup(group, coder);
    // Rows marked kWholeRecord appear in none of the group orders and would be lost without this
    // loop.
    for (size_t i = 0; i < kKeyCount; ++i)
        if (kKeys[i].fGroup == kWholeRecord)
            EncodeKey(kKeys[i], coder);
    return result;
}

int16_t CImageCorrection::Decode(CKeyCoder& coder)
{
    const int16_t result = CStreamable::Decode(coder);
    // The negative entry stands for the noise part. Going through DecodePart instead of two
    // DecodeGroup calls is what brings the two noise switches into line after both groups are
    // read.
    for (const int32_t group : kDecodeOrder) {
        if (group < 0)
            DecodePart(ePartNoiseFilter, coder);
        else
            DecodeGroup(group, coder);
    }
    // Mirrors the closing loop of Encode, so these keys are read for a whole record but not when a
    // single part is decoded.
    for (size_t i = 0; i < kKeyCount; ++i)
        if (kKeys[i].fGroup == kWholeRecord)
            DecodeKey(kKeys[i], coder);
    return result;
}

int32_t CImageCorrection::EncodeGroup(int32_t group, CKeyCoder& coder) const
{
    // An unknown group is refused with -1 and leaves the coder as it was.
    if (group < 0 || group >= kGroupCount)
        return -1;
    for (size_t i = 0; i < kKeyCount; ++i)
        if (kKeys[i].fGroup == group)
            EncodeKey(kKeys[i], coder);
    return 0;
}

int32_t CImageCorrection::DecodeGroup(int32_t group, CKeyCoder& coder)
{
    if (group < 0 || group >= kGroupCount)
        return -1;
    // Skipping write-only rows keeps a key from being read by a group that merely carries it:
    // decoding group 0 alone leaves fGamma alone.
    for (size_t i = 0; i < kKeyCount; ++i)
        if (kKeys[i].fGroup == group && !kKeys[i].fWriteOnly)
            DecodeKey(kKeys[i], coder);
    // Runs after the group's rows because the rule for older records asks the custom white just
    // read whether it is usable.
    if (group == 14)
        DecodeSceneSwitches(coder);
    return 0;
}

int32_t CImageCorrection::EncodePart(int32_t part, CKeyCoder& coder) const
{
    if (part < 0 || part >= kPartCount)
        return -1;
    // A part covers one or two groups, and -1 fills the unused place. Exposure, for example,
    // writes groups 0 and 7.
    for (const int32_t group : kPartGroups[part])
        if (group >= 0)
            EncodeGroup(group, coder);
    return 0;
}

int32_t CImageCorrection::DecodePart(int32_t part, CKeyCoder& coder)
{
    if (part < 0 || part >= kPartCount)
        return -1;
    for (const int32_t group : kPartGroups[part])
        if (group >= 0)
            DecodeGroup(group, coder);
    // One switch on turns both on, as the pair is written. This is applied per part, so calling
    // DecodeGroup for group 5 or 6 alone leaves the switches as stored.
    if (part == ePartNoiseFilter && (fApplyCNFilter || fApplyNoiseFilterBias))
        fApplyCNFilter = fApplyNoiseFilterBias = true;
    return 0;
}

// Records written before scene calibration existed have no "ApplySceneCalibration"; they turned
// the correction on through "ApplyCustomWhite" together with the lens corrections, and only a
// reference that can correct counts.
void CImageCorrection::DecodeSceneSwitches(CKeyCoder& coder)
{
    // The newer key decides by its presence and not by its value; a stored false therefore stops
    // the older rule from turning the correction on.
    if (coder.HasKey("ApplySceneCalibration")) {
        fApplySceneCalibration = coder.GetBool("ApplySceneCalibration");
        fApplySceneCastCorrection = coder.GetBool("ApplySceneCastCorrection");
        return;
    }
    bool on = false;
    // Tests all the conditions before reading the values. The lens key is read from the coder and
    // not from the field, so the outcome does not depend on whether group 8 has been decoded yet.
    if (coder.HasKey("ApplyLensCorrection") && coder.HasKey("ApplyCustomWhite") && fCustomWhite->IsUsable())
        on = coder.GetBool("ApplyCustomWhite") && coder.GetBool("ApplyLensCorrection");
    // Both switches follow the one answer, and are turned off when the older keys are incomplete,
    // whatever the record held before.
    fApplySceneCalibration = fApplySceneCastCorrection = on;
}

void CImageCorrection::EncodeGradations(const CImageCorrection& record, CKeyCoder& coder)
{
    // The coder takes an array of base pointers, so the curve pointers are converted one at a
    // time; the two pointer arrays do not have the same type.
    const CStreamable* curves[kGradationCount];
    for (int32_t i = 0; i < kGradationCount; ++i)
        curves[i] = record.fGradations[i];
    coder.PutObjectArray("Gradations", curves, kGradationCount);
}

void CImageCorrection::DecodeGradations(CImageCorrection& record, CKeyCoder& coder)
{
    CStreamable* curves[kGradationCount];
    for (int32_t i = 0; i < kGradationCount; ++i) {
        // The coder fills existing objects and needs one in each place. SetGradation is used
        // instead of a plain assignment so that a curve network already built is linked to the new
        // curve.
        if (!record.fGradations[i])
            record.SetGradation(i, new CPointCurve);
        curves[i] = record.fGradations[i];
    }
    // Says how many objects the pointer array offers.
    uint64_t count = kGradationCount;
    coder.GetObjectArray("Gradations", curves, count);
}

void CImageCorrection::EncodeNoiseSwitch(const CImageCorrection& record, CKeyCoder& coder, const char* key)
{
    coder.PutBool(key, record.GetApplyNoiseFilter());
}

namespace {
// The seven arrays of the selective-colour entries; value i of each belongs to entry i.
constexpr const char* kSelectiveKeys[7] = {"SelectiveSrcH", "SelectiveSrcL", "SelectiveSrcS", "SelectiveDstH",
                                           "SelectiveDstL", "SelectiveDstS", "SelectiveAngle"};
// Runs parallel to kSelectiveKeys: position k names the key and the member that belong together,
// so the two lists must be changed in step.
constexpr float sSelectiveColorEntry::*kSelectiveFields[7] = {
    &sSelectiveColorEntry::SrcH, &sSelectiveColorEntry::SrcL, &sSelectiveColorEntry::SrcS, &sSelectiveColorEntry::DstH,
    &sSelectiveColorEntry::DstL, &sSelectiveColorEntry::DstS, &sSelectiveColorEntry::Angle};
}   // namespace

void CImageCorrection::EncodeSelectiveColors(const CImageCorrection& record, CKeyCoder& coder)
{
    const std::vector<sSelectiveColorEntry>& entries = record.fSelectiveColors;
    // One buffer is reused for the seven arrays. With no entries, seven empty arrays are written,
    // which replaces any longer ones left in a coder that is used again.
    std::vector<double> values(entries.size());
    for (int32_t k = 0; k < 7; ++k) {
        for (size_t i = 0; i < entries.size(); ++i)
            values[i] = entries[i].*kSelectiveFields[k];
        coder.PutDoubleArray(kSelectiveKeys[k], values.data(), values.size());
    }
}

// The number of entries is that of "SelectiveSrcH"; a shorter array leaves zeros in the entries
// it does not reach.
void CImageCorrection::DecodeSelectiveColors(CImageCorrection& record, CKeyCoder& coder)
{
    // Cleared before the keys are examined, so a record without them ends with no entries instead
    // of keeping its former ones.
    record.fSelectiveColors.clear();
    uint64_t n = 0;
    // A null destination asks only for the number of stored elements.
    coder.GetDoubleArray(kSelectiveKeys[0], nullptr, n);
    if (n == 0)
        return;
    record.fSelectiveColors.resize(n);
    std::vector<double> values(n);
    for (int32_t k = 0; k < 7; ++k) {
        // Wiped for each key, because a short or absent array would otherwise leave the previous
        // key's numbers in the entries it does not reach.
        std::fill(values.begin(), values.end(), 0.0);
        uint64_t count = n;
        coder.GetDoubleArray(kSelectiveKeys[k], values.data(), count);
        // Runs over all the entries and not over the delivered count, which is how the zeros reach
        // the tail.
        for (uint64_t i = 0; i < n; ++i)
            record.fSelectiveColors[i].*kSelectiveFields[k] = float(values[i]);
    }
}

void CImageCorrection::EncodeCastCorrection(const CImageCorrection& record, CKeyCoder& coder)
{
    // Written under the older key's name from the scene cast switch. This code reads it back only
    // from records without ApplySceneCalibration.
    coder.PutBool("ApplyCustomWhite", record.fApplySceneCastCorrection);
}

// A coder reused for a record without dust points must not keep the points of the last one.
void CImageCorrection::EncodeDustPoints(const CImageCorrection& record, CKeyCoder& coder)
{
    // Written even when it is 0, so that the list's absence is recorded too.
    coder.PutInt("DustPointCount", int32_t(record.fDustPoints.size()));
    if (record.fDustPoints.empty()) {
        if (coder.HasKey("DustPoints"))
            coder.RemoveKey("DustPoints");
        if (coder.HasKey("DustSerialNumber"))
            coder.RemoveKey("DustSerialNumber");
        return;
    }
    // The points lie by value in the record's vector. The pointers are valid as long as that
    // vector is not resized, which holds during this call.
    std::vector<const CStreamable*> points;
    points.reserve(record.fDustPoints.size());
    for (const CDustPoint& point : record.fDustPoints)
        points.push_back(&point);
    coder.PutObjectArray("DustPoints", points.data(), points.size());
    coder.PutString("DustSerialNumber", record.fDustSerialNumber);
}

// The stored count is not trusted: a negative one counts as none, and no more points are made
// than "DustPoints" holds, so a damaged record cannot ask for an unbounded list.
void CImageCorrection::DecodeDustPoints(CImageCorrection& record, CKeyCoder& coder)
{
    const int32_t stored = coder.GetInt("DustPointCount");
    uint64_t present = 0;
    coder.GetObjectArray("DustPoints", nullptr, present);
    // With a count of 5 and 3 points present, 3 are read and the warning is logged; with a count
    // of 2 and 3 present, the third is ignored.
    const uint64_t n = stored <= 0 ? 0 : std::min<uint64_t>(uint64_t(stored), present);
    if (stored > 0 && uint64_t(stored) > present)
        DebugMessage("CImageCorrection::Decode - Warning! %d dust points counted, %llu stored",
                     stored, (unsigned long long)present);
    // The serial number is dropped with the points, since it has a meaning only for the points it
    // came with.
    if (n == 0) {
        record.fDustPoints.clear();
        record.fDustSerialNumber.clear();
        return;
    }
    // The resize comes before the addresses are collected, as it may move the points and make
    // earlier addresses invalid.
    record.fDustPoints.resize(n);
    std::vector<CStreamable*> points;
    points.reserve(n);
    for (CDustPoint& point : record.fDustPoints)
        points.push_back(&point);
    uint64_t count = n;
    coder.GetObjectArray("DustPoints", points.data(), count);
    record.fDustSerialNumber = coder.GetString("DustSerialNumber");
}

// ---------------------------------------------------------------------------------------------
// Resets

void CImageCorrection::ResetColorCorrection()
{
    SetDefaults({"ApplyCC", "ColorCorr", "GradationSliders", "Saturation", "Vibrancy", "ColorModel"});
    // The point (128, 127) is where SetGradationSlider puts the curve for a slider value of 0, so
    // curves and sliders agree again after the reset.
    for (CSinglePointCurve* curve : fSliderCurves)
        if (curve)
            curve->SetPoint(128, 127);
}

void CImageCorrection::ResetToneAndCurves()
{
    SetDefaults({"ApplyCurves", "ApplySliders", "ApplyEV"});
    ResetExposure();
    ResetCurves();
    // Clears the whole array, beyond the three elements that the GradationSliders row covers.
    std::fill(std::begin(fGradationSliders), std::end(fGradationSliders), int8_t(0));
}

void CImageCorrection::ResetExposure()
{
    // Threshold is reset here although its key belongs to the curves group. The on/off switches
    // are not touched; ResetToneAndCurves restores those as well.
    SetDefaults({"EV", "Brightness", "Contrast", "Threshold", "HighlightRecovery", "ShadowFill", "Clarity"});
}

void CImageCorrection::ResetCurves()
{
    SetDefaults({"FilmCurve"});
    ResetGradations();
}

void CImageCorrection::ResetGradations()
{
    for (CPointCurve* curve : fGradations)
        if (curve)
            curve->Reset();
}

void CImageCorrection::ResetHistogram()
{
    SetDefaults({"ApplyHistogram", "Shadow", "Gray", "Highlight", "DotColor", "Gamma"});
}

void CImageCorrection::ResetSharpening()
{
    SetDefaults({"ApplyUSM", "USMAmount", "USMRadius", "USMDarkLimit", "USMNoiseLimit", "USMColFactor"});
    fSharpenAdjustment = nullptr;
}

void CImageCorrection::ResetNoiseFilter()
{
    SetDefaults({"ApplyCNFilter", "ApplyNoiseFilterBias", "ColorNoiseRadius", "NoiseFilterBias", "MoireRemoval"});
}

void CImageCorrection::ResetLensCorrection()
{
    SetDefaults({"ApplyLensCorrection", "LensCorrection", "VignetteAmount", "VLensType", "LensAperture",
                 "VLensDistance"});
}

void CImageCorrection::ResetColorManagement()
{
    SetDefaults({"ApplyCM", "ColorModel", "ColorWorkingSpace"});
    // Profile 1 is also the one that WorkingSpaceName gives for space 0, the default set just
    // above, so space and profile agree after the reset.
    fInputProfile = CFileSpec(kWorkingProfileNames[1]);
}

void CImageCorrection::ResetSceneCalibration()
{
    SetDefaults({"ApplySceneEqualization", "ApplySceneCalibration", "ApplySceneCastCorrection"});
    // A fresh object drops the old reference and all its contents. Pointers to the former object,
    // obtained by other code, end here.
    fCustomWhite = std::make_unique<CCustomWhite>();
}

void CImageCorrection::SetCustomWhite(std::unique_ptr<CCustomWhite> white)
{
    // A null argument becomes an empty object, because encoding, decoding and DecodeSceneSwitches
    // use the pointer without a test.
    fCustomWhite = white ? std::move(white) : std::make_unique<CCustomWhite>();
}

void CImageCorrection::ResetColorCalibration()
{
    SetDefaults({"ApplyColorCalibration"});
    fClosedLoopColor = std::make_unique<CClosedLoopColor>();
}

void CImageCorrection::SetNonRawDefaults()
{
    fHighlightRecovery = fShadowFill = fClarity = 0;
    // The resets come first because they switch their tools on, as for a new record; the
    // assignments below then turn them off. In the other order the tools would end up enabled.
    ResetNoiseFilter();
    ResetLensCorrection();
    ResetColorManagement();
    ResetSceneCalibration();
    fApplyCNFilter = fApplyNoiseFilterBias = fApplyCM = fApplyDustRemoval = fApplyLensCorrection = false;
    // The reset above gave this 7 and the vignette amount 100; both become 0 so that turning the
    // switch on later does not bring corrections with it.
    fLensCorrection = 0;
    fVignetteAmount = 0;
    fDustPoints.clear();
    fDustSerialNumber.clear();
}

void CImageCorrection::GetDefaultGrayScale(double weights[4])
{
    std::copy(std::begin(kGrayScaleDefaults), std::end(kGrayScaleDefaults), weights);
}

// ---------------------------------------------------------------------------------------------
// Tool parts

void CImageCorrection::SetPartEnabled(int32_t part, bool on)
{
    // Changes the switches alone, so the settings of a part that is turned off are kept for when
    // it is turned on again. An unknown part is ignored.
    switch (part) {
    case ePartColorCorrections: fApplyCC = on; break;
    // Exposure has two switches, which are set together here; other paths can leave them
    // different, and GetPartState reports that.
    case ePartExposure: fApplyEV = fApplySliders = on; break;
    case ePartGradationCurves: fApplyCurves = on; break;
    case ePartHistogram: fApplyHistogram = on; break;
    case ePartLensCorrections: fApplyLensCorrection = on; break;
    case ePartNoiseFilter: fApplyCNFilter = fApplyNoiseFilterBias = on; break;
    case ePartSharpness: fApplyUSM = on; break;
    case ePartGrayscale: fApplyGrayScale = on; break;
    case ePartColorManagement: fApplyCM = on; break;
    case ePartSceneCalibration: fApplySceneCalibration = on; break;
    case ePartDust: fApplyDustRemoval = on; break;
    case ePartColorCalibration: fApplyColorCalibration = on; break;
    default: break;                 // white balance has no switch
    }
}

int32_t CImageCorrection::GetPartState(int32_t part) const
{
    // Answers 0 for on and 1 for off, the reverse of a boolean, so the result must not be used as
    // a truth value.
    const auto state = [](bool on) { return on ? 0 : 1; };
    switch (part) {
    case ePartColorCorrections: return state(fApplyCC);
    // The answer 2 stands for a mixed state, in which one of the two switches is on.
    case ePartExposure: return fApplyEV != fApplySliders ? 2 : state(fApplyEV);
    case ePartGradationCurves: return state(fApplyCurves);
    case ePartHistogram: return state(fApplyHistogram);
    case ePartLensCorrections: return state(fApplyLensCorrection);
    // The noise switches never give a mixed answer: either one being on counts as on, which
    // matches how they are written.
    case ePartNoiseFilter: return fApplyCNFilter ? 0 : state(fApplyNoiseFilterBias);
    case ePartSharpness: return state(fApplyUSM);
    case ePartGrayscale: return state(fApplyGrayScale);
    case ePartColorManagement: return state(fApplyCM);
    case ePartSceneCalibration: return state(fApplySceneCalibration);
    case ePartDust: return state(fApplyDustRemoval);
    case ePartColorCalibration: return state(fApplyColorCalibration);
    // Parts without a switch, such as white balance, and unknown parts report off.
    default: return 1;
    }
}

int32_t CImageCorrection::CountGroupsInMask(uint32_t mask, bool value)
{
    // Each entry is the bits of its groups; an entry is set when any of them is.
    static constexpr uint32_t kEntries[] = {1u << 3, 1u << 13, 1u << 0 | 1u << 7, 1u << 1, 1u << 2, 1u << 4,
                                            1u << 14, 1u << 5 | 1u << 6, 1u << 8, 1u << 9, 1u << 12};
    // Bit n of the mask stands for group n. A mask of 0x81 (groups 0 and 7) touches a single
    // entry, so asking for true gives 1 and asking for false gives 10 of the 11 entries. Groups
    // outside the entries, such as 10 and 15, have no influence.
    int32_t count = 0;
    for (const uint32_t entry : kEntries)
        if (((mask & entry) != 0) == value)
            ++count;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Accessors with behaviour

int32_t CImageCorrection::GetEffectiveFilmCurve(int32_t defaultCurve) const
{
    // Takes precedence over a film curve chosen in the record, whatever its value.
    if (fColorModel == 1)
        return 5;
    // The value 4, which is also the field's default, means that no curve was chosen and the
    // caller's applies.
    return fFilmCurve == 4 ? defaultCurve : fFilmCurve;
}

void CImageCorrection::SetGradationSlider(int32_t position, int8_t value)
{
    fGradationSliders[position] = value;
    // Only the first three sliders have a curve, and that curve may not have been supplied yet.
    // The slider value is kept in either case.
    if (position < 3 && fSliderCurves[position]) {
        // The point moves along the line y = 255 - x: a value of 20 gives (108, 147), a value of
        // -20 gives (148, 107), and 0 gives (128, 127).
        const float x = float(128 - value);
        fSliderCurves[position]->SetPoint(x, 255 - x);
    }
}

double CImageCorrection::GetGrayScaleWeight(int32_t index) const
{
    // An index outside 0 to 3 reads as 100, while SetGrayScaleWeight ignores such an index.
    return index >= 0 && index <= 3 ? fGrayScale[index] : 100.0;
}

void CImageCorrection::SetGrayScaleWeight(int32_t index, double value)
{
    if (index >= 0 && index <= 3)
        fGrayScale[index] = value;
}

void CImageCorrection::SetOutputProfile(const std::string& name, int32_t deepFlag)
{
    // A reserved name that is handled before the lookup, so a profile with this name can never be
    // selected.
    if (name == "Source") {
        fConvert = false;
        fEmbedProfile = true;
        fMode = deepFlag;
        return;
    }
    // Without a colour manager the name counts as unknown, and the outcome is the same as for
    // "Source": no conversion, and the mode taken from the flag.
    const int32_t kind = gColorManager ? gColorManager->FindProfileKind(name) : 0;
    fEmbedProfile = true;
    // Conversion is turned on by any recognised profile and turned off again by an unknown name,
    // so no earlier choice lingers.
    fConvert = kind != 0;
    switch (kind) {
    case 0:
        fMode = deepFlag;
        break;
    case CColorManager::eProfileRGB:
        fRGBProfile = CFileSpec(name.c_str());
        fMode = deepFlag;
        break;
    case CColorManager::eProfileCMYK:
        fCMYKProfile = CFileSpec(name.c_str());
        // This mode does not depend on deepFlag, unlike the other kinds.
        fMode = 4;
        break;
    case CColorManager::eProfileGray:
        fGrayProfile = CFileSpec(name.c_str());
        // Gives mode 2 for a flag of 0 and mode 5 for a flag of 1.
        fMode = deepFlag * 3 + 2;
        break;
    default:
        break;
    }
}

namespace {
// The working-space profile of a ColorWorkingSpace value; null for values without one.
const char* WorkingSpaceName(int32_t space)
{
    // The numbers of the spaces and the positions in the name list do not run in step: space 4
    // uses name 5 and space 5 uses name 3. Both must be kept as they stand, since the space number
    // is stored in records.
    switch (space) {
    case 0: return kWorkingProfileNames[1];
    case 1: return kWorkingProfileNames[2];
    case 4: return kWorkingProfileNames[5];
    case 5: return kWorkingProfileNames[3];
    default: return nullptr;
    }
}
}   // namespace

void CImageCorrection::SelectWorkingSpaceProfile()
{
    // A space without a profile of its own leaves the present input profile in place.
    if (const char* name = WorkingSpaceName(fColorWorkingSpace))
        fInputProfile = CFileSpec(name);
}

bool CImageCorrection::UpdateWorkingSpaceProfile()
{
    const char* name = WorkingSpaceName(fColorWorkingSpace);
    // The answer true tells the caller that the profile really changed; an equal name or a space
    // without a profile leaves the record untouched.
    if (!name || fInputProfile.ActualName(true) == name)
        return false;
    fInputProfile = CFileSpec(name);
    return true;
}

bool CImageCorrection::HasStandardInputProfile() const
{
    const std::string name = fInputProfile.ActualName(true);
    // Accepts names 1 to 3 of the list. The profile of working space 4 has name 5 and is not
    // counted here.
    return name == kWorkingProfileNames[1] || name == kWorkingProfileNames[2] || name == kWorkingProfileNames[3];
}

void CImageCorrection::ValidateDustPoints(int32_t width, int32_t height, int32_t rotation, const std::string& serial,
                                          bool releaseGainMaps)
{
    // Keeps the rule that a record without points has no serial number either.
    if (fDustPoints.empty()) {
        fDustSerialNumber.clear();
        return;
    }
    // Points are dropped only when both serial numbers are known and differ. If either is empty
    // there is nothing to compare, and the points stay subject to the bounds test.
    if (!fDustSerialNumber.empty() && !serial.empty() && fDustSerialNumber != serial) {
        fDustPoints.clear();
    } else {
        // Brings negative and repeated turns into 0 to 359, as the remainder of a negative number
        // is negative in C++: -90 gives -90 + 360 = 270, and 450 gives 90.
        const int32_t turn = ((rotation % 360) + 360) % 360;
        const bool across = turn == 90 || turn == 270;
        // A quarter turn swaps the sides: an image of 6000 x 4000 at 90 degrees allows X up to
        // 4000 and Y up to 6000.
        const double horizontal = across ? height : width;
        const double vertical = across ? width : height;
        // The limits themselves are accepted, so a point exactly on the right or lower edge stays.
        std::erase_if(fDustPoints, [&](const CDustPoint& point) {
            return point.X < 0 || point.X > horizontal || point.Y < 0 || point.Y > vertical;
        });
        if (releaseGainMaps)
            for (CDustPoint& point : fDustPoints)
                point.FreeGainMap();
    }
    // The bounds test may have removed the last point, so emptiness is tested again. Points that
    // survive take on the given serial number, which also fills in one that was unknown.
    if (fDustPoints.empty())
        fDustSerialNumber.clear();
    else if (!serial.empty() && serial != fDustSerialNumber)
        fDustSerialNumber = serial;
}

bool CImageCorrection::IsToneNearLinear() const
{
    // A new record passes: gamma 2.0, a span of 16383 - 0 and contrast 0. The span is taken as
    // signed numbers, so a shadow above the highlight gives a negative result and fails. Negative
    // contrast passes.
    if (double(fGamma) > 2.1 || int32_t(fHighlight[0]) - int32_t(fShadow[0]) <= 12000 || fContrast > 9)
        return false;
    // Looks at the first four curves and asks merely for two points each, not where those points
    // lie. A missing curve counts as not linear.
    for (int32_t i = 0; i < 4; ++i)
        if (!fGradations[i] || fGradations[i]->GetNumPoints() != 2)
            return false;
    return true;
}

bool CImageCorrection::IsFirstDebugValueOne()
{
    return debugValue[0] == 1;
}

// ---------------------------------------------------------------------------------------------
// Binary form

namespace {
constexpr int16_t kProfileNameCapacity = 256;

// A NUL-terminated profile name of at most `maximum` bytes.
std::string ReadProfileName(CStream& stream, int16_t maximum)
{
    // One byte longer than the longest permitted name, so the terminator below still fits when the
    // maximum is the full capacity. A larger maximum would write past the buffer.
    char buffer[kProfileNameCapacity + 1] = {};
    stream.ReadCString(buffer, maximum);
    // Makes sure of a terminated string whatever the read left at the end.
    buffer[maximum] = 0;
    return buffer;
}

// The old spelling of a built-in input profile, with its fifth character in upper case.
std::string NormalisedInputName(std::string name)
{
    // Compares the entire name, so other names that merely contain this text pass through
    // unchanged.
    if (name == "BrisQuent Input")
        name[4] = 'q';
    return name;
}
}   // namespace

bool CImageCorrection::ReadFrom(CStream& stream)
{
    const bool result = CStreamable::ReadFrom(stream);
    // Taken after the base class has read its part, since the version steers everything that
    // follows. Each version appended its fields to those before it, which is why the tests below
    // are cumulative.
    const int32_t version = fStreamedVersion;
    // These switches are not part of the binary form. They are turned on so that the result does
    // not depend on what the record held before the read.
    fApplyHistogram = fApplyNoiseFilterBias = fApplyLensCorrection = fApplyCNFilter = true;
    fApplyEV = fApplySliders = fApplyCurves = true;

    for (CPointCurve*& curve : fGradations) {
        // Read to move the stream forward; its value does not select the class, as a CPointCurve
        // is used in each place.
        stream.ReadInt16();                         // the class tag
        if (!curve)
            curve = new CPointCurve;
        curve->ReadFrom(stream);
    }
    fContrast = stream.ReadInt8();
    fBrightness = stream.ReadInt8();
    fGamma = stream.ReadFloat();
    for (int32_t channel = 0; channel < 4; ++channel) {
        // The stream holds these levels in 8 bits and the field in 14 bits. The largest byte gives
        // 255 x 64 = 16320, not 16383, so a full highlight comes back slightly lower than it was
        // written.
        fShadow[channel] = uint16_t(stream.ReadUInt8() * 64);
        fGray[channel] = stream.ReadUInt8();
        fHighlight[channel] = uint16_t(stream.ReadUInt8() * 64);
    }
    for (auto& row : fColorCorr)
        for (int16_t& value : row)
            value = stream.ReadInt16();
    fApplyCC = stream.ReadBool();
    fUSMAmount = stream.ReadInt16();
    fUSMDarkLimit = stream.ReadInt16();
    fUSMRadius = stream.ReadInt16();
    fAutoShadow = stream.ReadInt8();
    fAutoHighlight = stream.ReadInt8();
    fRemoveCastShadow = stream.ReadBool();
    fRemoveCastHighlight = stream.ReadBool();
    for (int32_t group = 0; group < 2; ++group) {
        // Each of the two groups takes five bytes: one that is passed over, three channels, and
        // the end point.
        stream.ReadUInt8();
        for (int32_t channel = 1; channel <= 3; ++channel)
            SetDotColor(group, channel, stream.ReadUInt8());
        fEndPoints[group] = stream.ReadUInt8();
    }
    fConvert = stream.ReadBool();
    fInputProfile = CFileSpec(NormalisedInputName(ReadProfileName(stream, kProfileNameCapacity)).c_str());
    fRGBProfile = CFileSpec(ReadProfileName(stream, kProfileNameCapacity).c_str());
    // Stands in for records below version 5, which have a single output profile. From version 5 on
    // the stored name replaces it further down.
    fCMYKProfile = fRGBProfile;
    fSoftProof = stream.ReadBool();
    stream.ReadUInt8();
    fApplyUSM = stream.ReadBool();

    if (version >= 2) {
        fMode = stream.ReadUInt8();
        fSaturation = stream.ReadInt16();
        fThreshold = stream.ReadUInt16();
    }
    if (version >= 3) {
        fUSMNoiseLimit = stream.ReadUInt8();
        for (uint16_t& factor : fUSMColFactor)
            factor = stream.ReadUInt16();
    }
    // Passed over, though it must still be read: these forms have no field lengths, so leaving out
    // one read would shift all that follows.
    if (version >= 4)
        stream.ReadBool();
    if (version >= 5) {
        fEmbedProfile = stream.ReadBool();
        // Three pairs of 2 and 4 bytes, 18 bytes in all, lie between the embed switch and the CMYK
        // name and have no field here.
        for (int32_t i = 0; i < 3; ++i) {
            stream.ReadInt16();
            stream.ReadInt32();
        }
        fCMYKProfile = CFileSpec(ReadProfileName(stream, kProfileNameCapacity).c_str());
    }
    if (version >= 6)
        stream.ReadInt16();
    if (version >= 7)
        for (int8_t& slider : fGradationSliders)
            slider = stream.ReadInt8();
    if (version >= 8)
        for (int32_t i = 0; i < 3; ++i)
            stream.ReadInt16();
    if (version >= 9)
        fBinaryFlag = stream.ReadBool();
    if (version >= 10) {
        stream.ReadBool();
        stream.ReadInt16();
    }
    if (version >= 11) {
        fGrayProfile = CFileSpec(ReadProfileName(stream, kProfileNameCapacity - 1).c_str());
        stream.ReadInt16();
        stream.ReadInt32();
    }

    // What older records lack.
    if (version < 3) {
        fUSMNoiseLimit = 0;
        fUSMRadius = 10;
    }
    // These records have no embed switch, and the conversion flag read earlier gives way to one
    // derived from the mode: on for mode 4, off for the others.
    if (version < 5) {
        fEmbedProfile = false;
        fConvert = fMode == 4;
    }
    if (version < 7)
        std::fill(std::begin(fGradationSliders), std::end(fGradationSliders), int8_t(0));
    if (version < 9)
        fBinaryFlag = true;
    if (version < 11)
        fGrayProfile = CFileSpec();
    return result;
}

void CImageCorrection::WriteTo(CStream& stream) const
{
    // The layout below is the newest one, written in full, and must match ReadFrom field by field
    // in order and width.
    CStreamable::WriteTo(stream);
    // Each curve leads with its class tag.
    for (const CPointCurve* curve : fGradations) {
        CPointCurve identity;
        // A missing curve cannot simply be left out, because the reader expects one in each place;
        // a reset curve is written for it.
        if (!curve) {
            identity.Reset();
            curve = &identity;
        }
        // The tag comes before the curve's own data, where ReadFrom takes 16 bits off first.
        stream.WriteInt16(int16_t(curve->GetSubVersion()));
        curve->WriteTo(stream);
    }
    stream.WriteInt8(fContrast);
    stream.WriteInt8(fBrightness);
    stream.WriteFloat(fGamma);
    for (int32_t channel = 0; channel < 4; ++channel) {
        // The division drops the low six bits: 16383 becomes 255 and 100 becomes 1, which reads
        // back as 64. The keyed form keeps the full value.
        stream.WriteUInt8(uint8_t(fShadow[channel] / 64));
        stream.WriteUInt8(uint8_t(fGray[channel] & 0xFF));
        stream.WriteUInt8(uint8_t(fHighlight[channel] / 64));
    }
    for (const auto& row : fColorCorr)
        for (const int16_t value : row)
            stream.WriteInt16(value);
    stream.WriteBool(fApplyCC);
    stream.WriteInt16(fUSMAmount);
    stream.WriteInt16(fUSMDarkLimit);
    stream.WriteInt16(fUSMRadius);
    stream.WriteInt8(fAutoShadow);
    stream.WriteInt8(fAutoHighlight);
    stream.WriteBool(fRemoveCastShadow);
    stream.WriteBool(fRemoveCastHighlight);
    for (int32_t group = 0; group < 2; ++group) {
        // Fills the place of the byte that ReadFrom passes over at the head of each group.
        stream.WriteUInt8(0);
        for (int32_t channel = 1; channel <= 3; ++channel)
            stream.WriteUInt8(GetDotColor(group, channel));
        stream.WriteUInt8(uint8_t(fEndPoints[group]));
    }
    stream.WriteBool(fConvert);
    stream.WriteCString(fInputProfile.ActualName(true).c_str());
    stream.WriteCString(fRGBProfile.ActualName(true).c_str());
    stream.WriteBool(fSoftProof);
    stream.WriteUInt8(0);
    stream.WriteBool(fApplyUSM);
    // Version 2 on.
    stream.WriteUInt8(uint8_t(fMode));
    stream.WriteInt16(fSaturation);
    stream.WriteUInt16(fThreshold);
    // Version 3 on.
    stream.WriteUInt8(fUSMNoiseLimit);
    for (const uint16_t factor : fUSMColFactor)
        stream.WriteUInt16(factor);
    // Versions 4 and 5.
    stream.WriteBool(false);
    stream.WriteBool(fEmbedProfile);
    // Zeros for the three pairs that ReadFrom skips; leaving them out would put the CMYK name
    // where the reader does not expect it.
    for (int32_t i = 0; i < 3; ++i) {
        stream.WriteInt16(0);
        stream.WriteInt32(0);
    }
    stream.WriteCString(fCMYKProfile.GetPath().c_str());
    // Versions 6 to 11.
    stream.WriteInt16(0);
    for (const int8_t slider : fGradationSliders)
        stream.WriteInt8(slider);
    for (int32_t i = 0; i < 3; ++i)
        stream.WriteInt16(0);
    stream.WriteBool(fBinaryFlag);
    // Written as neutral values for the version 10 fields, which ReadFrom takes off the stream and
    // discards.
    stream.WriteBool(false);
    stream.WriteInt16(0);
    stream.WriteCString(fGrayProfile.ActualName(true).c_str());
    stream.WriteInt16(0);
    stream.WriteInt32(0);
}

// ---------------------------------------------------------------------------------------------
// Tone-curve network and channel tables

struct CImageCorrection::sCurveNetwork {
    // Owns the curves of one colour channel. The two aggregates hold plain pointers to their
    // parts, so parts and aggregates are kept here together and go away together.
    struct sChannel {
        std::unique_ptr<CGammaNegCurve> fGammaNeg;
        std::unique_ptr<CNegativeCurve> fNegative;
        std::unique_ptr<CSinglePointCurve> fGrayBalance;
        std::unique_ptr<CHighShadowCurve> fHighShadow;
        std::unique_ptr<CAggregateCurve> fInput;
        std::unique_ptr<CAggregateCurve> fOutput;
    };
    // These three are shared by the chains of all the channels, so a change in one of them is seen
    // by each channel.
    std::unique_ptr<CContrastCurve> fContrast;
    std::unique_ptr<CGammaCurve> fGamma;
    std::unique_ptr<CNegativeCurve> fNegative;
    sChannel fChannels[3];
};

namespace {
// The negative-film parameters (X1, Y1) of the red, green and blue channel curves.
constexpr float kChannelNegative[3][2] = {{107.5f, 145.1f}, {139.9f, 124.5f}, {146.7f, 90.4f}};
// Largest rise of a channel table from one entry to the next.
constexpr int32_t kMaxTableRise = 64;
}   // namespace

void CImageCorrection::BuildCurveNetwork()
{
    // Built in a local pointer first, and given to the record once all the curves exist.
    auto network = std::make_unique<sCurveNetwork>();
    network->fContrast = std::make_unique<CContrastCurve>(this);
    network->fGamma = std::make_unique<CGammaCurve>();
    network->fGamma->SetOwner(this);
    network->fNegative = std::make_unique<CNegativeCurve>(this, 158.7f, 100.6f);
    for (int32_t c = 1; c <= 3; ++c) {
        sCurveNetwork::sChannel& channel = network->fChannels[c - 1];
        channel.fGammaNeg = std::make_unique<CGammaNegCurve>();
        channel.fGammaNeg->SetChannel(c, this);
        channel.fNegative = std::make_unique<CNegativeCurve>(this, kChannelNegative[c - 1][0], kChannelNegative[c - 1][1]);
        channel.fGrayBalance = std::make_unique<CSinglePointCurve>();
        channel.fInput = std::make_unique<CAggregateCurve>();
        channel.fHighShadow = std::make_unique<CHighShadowCurve>();
        // The input chain is still empty at this point. Only its address is needed, as
        // LinkInputChain fills it below.
        channel.fHighShadow->SetSource(c, this, channel.fInput.get());
        channel.fOutput = std::make_unique<CAggregateCurve>();
        // The output curve is assembled in this order: the gamma curve of the channel first, then
        // the high-shadow curve, which draws on the input chain.
        channel.fOutput->AddCurve(channel.fGammaNeg.get(), CAggregateCurve::eCompose);
        channel.fOutput->AddCurve(channel.fHighShadow.get(), CAggregateCurve::eCompose);
    }
    // LinkInputChain works on fNetwork, so the network must be in place before the linking loop
    // runs.
    fNetwork = std::move(network);
    for (int32_t c = 1; c <= 3; ++c)
        LinkInputChain(c);
}

// The input chain holds the record's gradation curves by pointer, so it is linked again
// whenever one of them is replaced.
void CImageCorrection::LinkInputChain(int32_t c)
{
    sCurveNetwork::sChannel& channel = fNetwork->fChannels[c - 1];
    CAggregateCurve& input = *channel.fInput;
    // Emptied first, because this runs again after a curve is replaced and would otherwise append
    // a second set to the first.
    input.Clear();
    input.AddCurve(fNetwork->fGamma.get(), CAggregateCurve::eCompose);
    // Curve 0 goes into all three channels. Channel c also adds curve c and subtracts curve c + 3,
    // so channel 1 uses curves 1 and 4. The order of the calls is the order of the chain, and
    // changing it changes the result.
    input.AddCurve(fGradations[0], CAggregateCurve::eCompose);
    input.AddCurve(fNetwork->fNegative.get(), CAggregateCurve::eCompose);
    input.AddCurve(channel.fNegative.get(), CAggregateCurve::eCompose);
    input.AddCurve(fGradations[c], CAggregateCurve::eAdd);
    input.AddCurve(fGradations[c + 3], CAggregateCurve::eSubtract);
    input.AddCurve(fNetwork->fContrast.get(), CAggregateCurve::eCompose);
    input.AddCurve(channel.fGrayBalance.get(), CAggregateCurve::eCompose);
}

void CImageCorrection::SetGradation(int32_t index, CPointCurve* curve)
{
    fGradations[index] = curve;
    // Without a network there is nothing to link; BuildCurveNetwork will pick up the new curve
    // when it runs.
    if (fNetwork)
        for (int32_t c = 1; c <= 3; ++c)
            LinkInputChain(c);
}

void CImageCorrection::SetSliderCurve(int32_t position, CSinglePointCurve* curve)
{
    // The record owns its slider curves and deletes the one that is replaced. The test keeps a
    // curve that is set a second time from being deleted while still in use.
    if (fSliderCurves[position] != curve)
        delete fSliderCurves[position];
    fSliderCurves[position] = curve;
}

void CImageCorrection::DeleteCurveNetwork()
{
    // The tables were computed from this network and go with it. Pointers handed out by the curve
    // getters end here as well, and those getters answer null until the network is built again.
    fNetwork.reset();
    for (std::unique_ptr<uint16_t[]>& table : fChannelLUTs)
        table.reset();
}

CAggregateCurve* CImageCorrection::GetChannelCurve(int32_t channel) const
{
    // Channels count from 1 to 3, without a range check. Null means that no network has been built
    // yet.
    return fNetwork ? fNetwork->fChannels[channel - 1].fOutput.get() : nullptr;
}

CGammaNegCurve* CImageCorrection::GetGammaNegCurve(int32_t channel) const
{
    return fNetwork ? fNetwork->fChannels[channel - 1].fGammaNeg.get() : nullptr;
}

CSinglePointCurve* CImageCorrection::GetGrayBalanceCurve(int32_t channel) const
{
    return fNetwork ? fNetwork->fChannels[channel - 1].fGrayBalance.get() : nullptr;
}

void CImageCorrection::UpdateCurveEnables()
{
    // Builds on first use, so callers need not create the network themselves.
    if (!fNetwork)
        BuildCurveNetwork();
    // Copies the record's switches into the curves. The curves hold their own enabled state, so a
    // switch changed later has no effect on them until this runs again.
    for (CPointCurve* curve : fGradations)
        if (curve)
            curve->SetEnabled(fApplyCurves);
    fNetwork->fContrast->SetEnabled(fApplySliders);
    fNetwork->fGamma->SetEnabled(fApplyHistogram);
    for (sCurveNetwork::sChannel& channel : fNetwork->fChannels)
        channel.fGrayBalance->SetEnabled(fApplyHistogram);
    for (CSinglePointCurve* curve : fSliderCurves)
        if (curve)
            curve->SetEnabled(fApplyCC);
}

void CImageCorrection::BuildChannelLUTs()
{
    // Puts the switches into effect before any table is computed from the curves.
    UpdateCurveEnables();
    for (int32_t c = 1; c <= 3; ++c) {
        sCurveNetwork::sChannel& channel = fNetwork->fChannels[c - 1];
        std::unique_ptr<uint16_t[]>& table = fChannelLUTs[c - 1];
        // The memory is kept between calls and filled anew, so a pointer to a table stays good
        // until DeleteCurveNetwork while its contents change.
        if (!table)
            table = std::make_unique<uint16_t[]>(kCurve14BitSize);
        channel.fGammaNeg->SetEnabled(true);
        // Must come before the Lookup14 calls, which are meant to see the curves in their present
        // state.
        channel.fOutput->Update14BitTable();
        // The first entry has no predecessor to limit it, so it is taken as it is and the loop
        // begins at 1.
        table[0] = uint16_t(channel.fOutput->Lookup14(0));
        // A steep rise would tear smooth gradients into bands; falling steps are the user's.
        for (int32_t k = 1; k < kCurve14BitSize; ++k)
            table[k] = uint16_t(std::min(channel.fOutput->Lookup14(k), table[k - 1] + kMaxTableRise));
    }
    // The gradation curves are left enabled whatever fApplyCurves says. UpdateCurveEnables applies
    // the switch again at the start of the next build.
    for (CPointCurve* curve : fGradations)
        if (curve)
            curve->SetEnabled(true);
}

void CImageCorrection::Build8BitChannelTables(uint8_t* out)
{
    // The output must have room for three tables of kCurve8BitSize bytes, which are laid one after
    // the other by channel and not interleaved. Unlike the 14-bit tables, these have no limit on
    // the rise.
    UpdateCurveEnables();
    for (int32_t c = 1; c <= 3; ++c) {
        CAggregateCurve& output = *fNetwork->fChannels[c - 1].fOutput;
        output.Update8BitTable();
        for (int32_t i = 0; i < kCurve8BitSize; ++i)
            out[(c - 1) * kCurve8BitSize + i] = uint8_t(output.Lookup8(i));
    }
}

void CImageCorrection::UpdateGrayBalance()
{
    if (!fNetwork)
        BuildCurveNetwork();
    // Averages the three colour channels; element 0 takes no part. Grays of 120, 128 and 134 give
    // 382 / 3 = 127.33, cut to 127.
    const float mean = float(std::trunc((double(fGray[1]) + fGray[2] + fGray[3]) / 3.0));
    // Each channel's curve maps its own gray to the common mean, so the three grays meet at one
    // level and the chosen tone turns neutral.
    for (int32_t c = 1; c <= 3; ++c)
        fNetwork->fChannels[c - 1].fGrayBalance->SetPoint(float(fGray[c]), mean);
}

void CImageCorrection::SetGrayBalanceEnabled(bool on)
{
    if (!fNetwork)
        BuildCurveNetwork();
    // Sets the curves directly, without changing fApplyHistogram, so it holds only until
    // UpdateCurveEnables runs again.
    for (sCurveNetwork::sChannel& channel : fNetwork->fChannels)
        channel.fGrayBalance->SetEnabled(on);
}

// ---------------------------------------------------------------------------------------------
// Colour-correction matrix

namespace {
// Per output channel, the three adjustment columns (1-6) that move it, and the hues (1-6) of
// which it is a minor component, where Saturation takes it further away.
constexpr int32_t kSumColumns[3][3] = {{2, 3, 4}, {1, 3, 5}, {1, 2, 6}};
// The hues run in the same order as HueAmounts: for the red output they are green, blue and cyan,
// in which red is not among the stronger channels.
constexpr bool kSaturationHues[3][6] = {
    {false, true, true, true, false, false},
    {true, false, true, false, true, false},
    {true, true, false, false, false, true},
};

// The six hue amounts of a colour, in the matrix's row order: red, green, blue, cyan,
// magenta, yellow.
void HueAmounts(int32_t r, int32_t g, int32_t b, int32_t amounts[6])
{
    // For (10000, 8000, 5000) the results are red 2000, green -2000, blue -5000, cyan -5000,
    // magenta -3000 and yellow 3000. The positive ones say how far the colour leans to that hue;
    // for a neutral pixel all six are 0.
    amounts[0] = r - std::max(g, b);
    amounts[1] = g - std::max(r, b);
    amounts[2] = b - std::max(r, g);
    amounts[3] = std::min(g, b) - r;
    amounts[4] = std::min(r, b) - g;
    amounts[5] = std::min(r, g) - b;
}
}   // namespace

void CImageCorrection::UpdateColorCorrectionSums()
{
    for (int32_t out = 0; out < 3; ++out) {
        for (int32_t h = 0; h < 6; ++h) {
            // Combines saturation and the three matrix columns of an output into one number per
            // hue, which spares the pixel loop that work. It must run after fSaturation or
            // fColorCorr changes, because ApplyColorCorrection reads the sums only.
            int32_t sum = kSaturationHues[out][h] ? fSaturation : 0;
            for (int32_t column : kSumColumns[out])
                sum += fColorCorr[h][column - 1];
            // Only a damaged setting reaches past 16 bits; it saturates rather than flips sign.
            fCCSums[out][h] = int16_t(std::clamp<int32_t>(sum, std::numeric_limits<int16_t>::min(),
                                                          std::numeric_limits<int16_t>::max()));
        }
    }
}

bool CImageCorrection::HasColorCorrection() const
{
    // Looks at the settings and not at the sums, so it is right even before the sums are brought
    // up to date.
    if (fSaturation != 0)
        return true;
    for (const auto& row : fColorCorr)
        for (int16_t value : row)
            if (value != 0)
                return true;
    return false;
}

void CImageCorrection::ApplyColorCorrection(int32_t count, const uint16_t* in, uint16_t* out) const
{
    // Returns without writing to the output. A caller with separate buffers has to have the pixels
    // there already.
    if (!fApplyCC || !HasColorCorrection())
        return;
    for (int32_t i = 0; i < count; ++i, in += 3, out += 3) {
        int32_t amounts[6];
        // All six amounts are taken before any output is written, so the input and output buffers
        // may be the same.
        HueAmounts(in[0], in[1], in[2], amounts);
        // Only the hues the pixel has (at most two amounts are positive) move it, so the
        // correction of one hue leaves the colours opposite it alone.
        for (int32_t c = 0; c < 3; ++c) {
            float weighted = 0.0f;
            for (int32_t h = 0; h < 6; ++h)
                weighted += float(fCCSums[c][h]) * float(std::max(amounts[h], 0));
            // The sums are percentages and are subtracted. With saturation 10 as the sole setting,
            // the pixel (10000, 8000, 5000) keeps its red, green loses 10 x 2000 / 100 = 200, and
            // blue loses 10 x (2000 + 3000) / 100 = 500, giving (10000, 7800, 4500).
            const int32_t value = int32_t(float(in[c]) - weighted / 100.0f);
            // A strong correction can leave the 14-bit range in either direction. Without the
            // limits a negative value would wrap to a large one in 16 bits.
            out[c] = uint16_t(std::clamp(value, 0, kCurve14BitMax));
        }
    }
}

int32_t CImageCorrection::GetHueSector(int32_t r, int32_t g, int32_t b)
{
    int32_t amounts[6];
    HueAmounts(r, g, b, amounts);
    // The search starts at red and moves on only for a strictly larger amount, so ties go to the
    // earlier hue and a neutral pixel, with six zeros, answers 1.
    int32_t best = 0;
    for (int32_t h = 1; h < 6; ++h)
        if (amounts[h] > amounts[best])
            best = h;
    // Hues count from 1 to 6 for the caller, in the row order of the matrix.
    return best + 1;
}
