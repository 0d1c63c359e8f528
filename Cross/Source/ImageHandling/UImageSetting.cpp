/*
 * Copies, compares and stores image settings mostly through a key coder: one object encodes itself
 * under named keys, then another decodes them or two such coders are compared. The older binary
 * form runs straight to a stream instead, and its writer and reader must keep the same field
 * order. A setting may lack its correction or description; writing and comparing then use a
 * default one, and reading creates it. History entries extend Encode and Decode, which are
 * virtual, so the base class's Assign carries their fields too. The pixel arithmetic and tone
 * functions at the end stand on their own.
 */
#include "UImageSetting.h"

#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UOutputPreset.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <cmath>

namespace {
// The binary form's texts are read up to this many bytes, terminator included.
constexpr int16_t kBinaryTextLimit = 255;
// Group bits of a copy mask run from 0 to 16, and kCopyCrop is bit 17, so a larger count here
// would overlap the crop bit.
constexpr int32_t kGroupCount = 17;

// The result is null, after a log line naming the purpose, when there is no stream factory or it
// yields no coder. Callers must test it before use.
std::unique_ptr<CKeyCoder> NewCoder(const char* purpose)
{
    std::unique_ptr<CKeyCoder> coder(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!coder)
        DebugMessage("CImageSetting::%s - no key coder", purpose);
    return coder;
}

// A text the reader takes back whole: longer ones are cut on a character boundary so that the
// terminator still falls within the bytes the reader reads.
std::string BinaryText(const std::string& text)
{
    // One byte is kept for the terminator, so at most 254 bytes of text remain. If byte 254 would
    // fall inside a UTF-8 character, the cut moves back to that character's first byte: one ASCII
    // letter followed by two-byte characters has a continuation byte at index 254, so 253 bytes
    // are kept.
    size_t length = std::min(text.size(), size_t(kBinaryTextLimit - 1));
    if (length < text.size())
        while (length > 0 && (uint8_t(text[length]) & 0xC0) == 0x80)
            --length;
    return text.substr(0, length);
}

std::string ReadBinaryText(CStream& stream)
{
    // Zero-filled and one byte larger than the limit passed to the reader, so the text still ends
    // in a zero if all 255 bytes are filled.
    char buffer[kBinaryTextLimit + 1] = {};
    stream.ReadCString(buffer, kBinaryTextLimit);
    return buffer;
}

// Differences are collected only with reportAll; otherwise CompareDump gets a null list and the
// loop logs nothing. The result is CompareDump's own in both cases.
int16_t CompareCoders(const CKeyCoder& mine, const CKeyCoder& theirs, const std::vector<std::string>* excluded,
                      const char* thisName, const char* otherName, bool reportAll)
{
    std::vector<std::string> differences;
    const int16_t result = mine.CompareDump(theirs, excluded, thisName, otherName, reportAll ? &differences : nullptr, "");
    for (const std::string& difference : differences)
        DebugMessage("CImageSetting::Compare %s", difference.c_str());
    return result;
}
}   // namespace

CImageSetting::CImageSetting() = default;

CImageSetting::CImageSetting(CImageCorrection* correction, CImageDescription* description)
    : fDescription(description), fCorrection(correction)
{
}

// The plain fields are copied directly, so they survive even when no coder can be made. The
// transient flag must be copied here because Encode does not write it.
CImageSetting::CImageSetting(const CImageSetting& source)
    : CStreamable(source), fName(source.fName), fInfo(source.fInfo), fCreated(source.fCreated),
      fModified(source.fModified), fFlags(source.fFlags), fTransientFlag(source.fTransientFlag)
{
    if (std::unique_ptr<CKeyCoder> coder = NewCoder("CImageSetting")) {
        // Encode is virtual, so a history entry also writes its three extra keys; the decoding
        // below does not read them.
        source.Encode(*coder);
        CImageSetting::Decode(*coder);
    }
    // Matters when there was no coder: the copy then gets default parts instead of null ones.
    EnsureParts();
}

CImageSetting& CImageSetting::operator=(const CImageSetting& other)
{
    Assign(other);
    return *this;
}

// Defined here, where the part classes are complete; the header only declares them, and unique_ptr
// needs the full type to delete one.
CImageSetting::~CImageSetting() = default;

void CImageSetting::EnsureParts()
{
    if (!fCorrection)
        fCorrection = std::make_unique<CImageCorrection>();
    if (!fDescription)
        fDescription = std::make_unique<CImageDescription>();
}

bool CImageSetting::ReadFrom(CStream& stream)
{
    bool ok = CStreamable::ReadFrom(stream);
    fName = ReadBinaryText(stream);
    fInfo = ReadBinaryText(stream);
    fFlags = stream.ReadUInt32();
    EnsureParts();
    // The order must match WriteTo: created, modified, correction, description. The parts have to
    // exist before their pointers are taken. After the first failure the remaining entries are
    // skipped and keep the values they had.
    CStreamable* parts[] = {&fCreated, &fModified, fCorrection.get(), fDescription.get()};
    // A frame that passes the end leaves nothing sound to read after it; the frame reader has
    // said so.
    for (CStreamable* part : parts)
        if (ok && !part->ReadFromWithLength(stream))
            ok = false;
    return ok;
}

void CImageSetting::WriteTo(CStream& stream) const
{
    CStreamable::WriteTo(stream);
    stream.WriteCString(BinaryText(fName).c_str());
    stream.WriteCString(BinaryText(fInfo).c_str());
    stream.WriteUInt32(fFlags);
    fCreated.WriteToWithLength(stream);
    fModified.WriteToWithLength(stream);
    // A setting always stores both parts, so that every reader finds the frames it expects.
    if (fCorrection)
        fCorrection->WriteToWithLength(stream);
    else
        CImageCorrection().WriteToWithLength(stream);
    if (fDescription)
        fDescription->WriteToWithLength(stream);
    else
        CImageDescription().WriteToWithLength(stream);
}

// A missing correction or description is written as a default one, so a setting without the part
// encodes like one holding an untouched default.
int16_t CImageSetting::Encode(CKeyCoder& coder) const
{
    coder.PutString("Name", fName);
    coder.PutString("Info", fInfo);
    coder.PutUInt("Flags", fFlags);
    coder.PutObject("Created", fCreated);
    coder.PutObject("Modified", fModified);
    if (fCorrection)
        coder.PutObject("ImageCorrection", *fCorrection);
    else
        coder.PutObject("ImageCorrection", CImageCorrection());
    if (fDescription)
        coder.PutObject("ImageDescription", *fDescription);
    else
        coder.PutObject("ImageDescription", CImageDescription());
    // There is no default to stand in here: the absence of the key is what tells Decode to drop
    // its preset.
    if (fOutputPreset)
        coder.PutObject("OutputPreset", *fOutputPreset);
    return 0;
}

int16_t CImageSetting::Decode(CKeyCoder& coder)
{
    fName = coder.GetString("Name");
    fInfo = coder.GetString("Info");
    fFlags = coder.GetUInt("Flags");
    // Both dates are reset first, so an earlier date cannot survive a coder that lacks the key.
    fCreated = CDateTime();
    coder.GetObject("Created", fCreated);
    fModified = CDateTime();
    coder.GetObject("Modified", fModified);
    EnsureParts();
    // Existing parts are decoded in place, not replaced, so pointers from GetImageCorrection and
    // GetImageDescription stay valid across a decode.
    coder.GetObject("ImageCorrection", *fCorrection);
    coder.GetObject("ImageDescription", *fDescription);
    if (coder.HasKey("OutputPreset")) {
        if (!fOutputPreset)
            fOutputPreset = std::make_unique<COutputPreset>();
        coder.GetObject("OutputPreset", *fOutputPreset);
    } else {
        fOutputPreset.reset();
    }
    return 0;
}

// A plain setting ignores both switches and shows only a text the user gave; an ordinary name
// yields an empty string.
std::string CImageSetting::GetDisplayText(bool, bool) const
{
    return GetUserName();
}

void CImageSetting::SetImageCorrection(CImageCorrection* correction)
{
    // Resetting a unique_ptr to the pointer it already holds would delete the object and keep a
    // dangling pointer, hence the test.
    if (correction != fCorrection.get())
        fCorrection.reset(correction);
}

void CImageSetting::SetImageDescription(CImageDescription* description)
{
    if (description != fDescription.get())
        fDescription.reset(description);
}

void CImageSetting::SetOutputPreset(const COutputPreset* preset)
{
    if (!preset) {
        fOutputPreset.reset();
        return;
    }
    // The new preset is built before the assignment deletes the old one, so the setting's own
    // preset may be passed in.
    fOutputPreset = std::make_unique<COutputPreset>(preset->fName, preset->fOutputFormat, preset->fQualityFactor,
                                                    preset->fPPI, preset->fSizeRestriction, preset->fMaxWidth,
                                                    preset->fMaxHeight, preset->fPercentage, preset->fOutputProfile);
}

std::string CImageSetting::GetUserName() const
{
    // ";;Warm" gives "Warm", while "Warm" without the prefix gives an empty string, as does ";;"
    // alone.
    return fName.size() > 2 && fName.compare(0, 2, ";;") == 0 ? fName.substr(2) : std::string();
}

// Both calls are virtual, so between two history entries the action fields travel as well. Without
// a coder this object stays unchanged.
void CImageSetting::Assign(const CImageSetting& other)
{
    if (std::unique_ptr<CKeyCoder> coder = NewCoder("Assign")) {
        other.Encode(*coder);
        Decode(*coder);
    }
}

void CImageSetting::CopyAdjustments(const CImageSetting& source, uint32_t mask)
{
    if (!source.fCorrection || !source.fDescription) {
        DebugMessage("CImageSetting::CopyAdjustments - the source setting has no adjustments to copy");
        return;
    }
    EnsureParts();
    // The test value is 0x1FFFF, the 17 group bits. A mask of 0x20001 decodes group 0 here and
    // copies the crop below; a mask with only description bits needs no coder at all.
    if (mask & ((1u << kGroupCount) - 1)) {
        std::unique_ptr<CKeyCoder> coder = NewCoder("CopyAdjustments");
        if (coder) {
            // The source correction is encoded whole once, then only the selected groups are
            // decoded, leaving the others in this setting as they were.
            source.fCorrection->Encode(*coder);
            for (int32_t group = 0; group < kGroupCount; ++group)
                if (mask & (1u << group))
                    fCorrection->DecodeGroup(group, *coder);
        }
    }
    const CImageDescription& from = *source.fDescription;
    if (mask & kCopyCrop) {
        fDescription->SetRelativeCrop(from.GetRelativeCrop());
        fDescription->SetCropEdges(from.GetCropLeft(), from.GetCropTop(), from.GetCropRight(), from.GetCropBottom());
    }
    if (mask & kCopyOutputSize) {
        // The source's effective resolution becomes the explicit resolution of the target.
        fDescription->SetResolution(from.GetEffectiveResolution());
        fDescription->SetZoom(from.GetZoom());
    }
    if (mask & kCopyOrientation) {
        fDescription->SetRotation(from.GetRotation());
        fDescription->SetMirror(from.GetMirror());
    }
}

namespace {
// The key groups of each tool a batch names its settings by.
constexpr uint32_t kToolGroupMasks[] = {
    1u << 3, 1u << 13, 1u << 1, 1u << 2, 1u << 4, 1u << 14, 1u << 8, 1u << 9, 1u << 12,
    (1u << 0) | (1u << 7), (1u << 5) | (1u << 6),
};
}   // namespace

int32_t CountToolGroups(uint32_t mask, bool included)
{
    int32_t count = 0;
    // The comparison with zero turns the masked bits into a bool that can be matched against
    // `included`. Groups 10, 11, 15 and 16 belong to no tool and never count. Mask 0x81 holds
    // groups 0 and 7, which are one tool: 1 included, 10 left out. For a given mask the two counts
    // add up to 11.
    for (const uint32_t groups : kToolGroupMasks)
        if (((mask & groups) != 0) == included)
            ++count;
    return count;
}

void CImageSetting::CopyPart(const CImageCorrection& source, int32_t part)
{
    std::unique_ptr<CKeyCoder> coder = NewCoder("CopyPart");
    if (!coder)
        return;
    // The coder holds just this part's keys, and DecodePart is asked for the same part number, so
    // the two must agree.
    source.EncodePart(part, *coder);
    if (!fCorrection)
        fCorrection = std::make_unique<CImageCorrection>();
    fCorrection->DecodePart(part, *coder);
}

// Returns 0 as well when either coder cannot be made. Encode is virtual, so a history entry can be
// compared with a plain setting; the keys only the entry has are among the exclusions.
int16_t CImageSetting::Compare(const CImageSetting& other, const char* thisName, const char* otherName, bool reportAll,
                               const std::vector<std::string>* extraExcluded) const
{
    std::unique_ptr<CKeyCoder> mine = NewCoder("Compare"), theirs = NewCoder("Compare");
    if (!mine || !theirs)
        return 0;
    Encode(*mine);
    other.Encode(*theirs);
    // Output keys are always left out here; a caller can widen the exclusions through
    // extraExcluded but not narrow them.
    std::vector<std::string> excluded = GetCompareExclusions(true);
    if (extraExcluded)
        excluded.insert(excluded.end(), extraExcluded->begin(), extraExcluded->end());
    return CompareCoders(*mine, *theirs, &excluded, thisName, otherName, reportAll);
}

int16_t CImageSetting::ComparePart(const CImageSetting& other, int32_t part, const char* thisName,
                                   const char* otherName, bool reportAll) const
{
    std::unique_ptr<CKeyCoder> mine = NewCoder("ComparePart"), theirs = NewCoder("ComparePart");
    if (!mine || !theirs)
        return 0;
    // Stands in for a missing correction on either side, so two settings without one agree.
    const CImageCorrection defaults;
    (fCorrection ? *fCorrection : defaults).EncodePart(part, *mine);
    (other.fCorrection ? *other.fCorrection : defaults).EncodePart(part, *theirs);
    return CompareCoders(*mine, *theirs, nullptr, thisName, otherName, reportAll);
}

// Keys inside a part are written as a path, part name, dot, key. The list has 10 entries without
// output and 19 with it.
std::vector<std::string> CImageSetting::GetCompareExclusions(bool withOutput)
{
    std::vector<std::string> keys = {"Name", "Info", "Modified", "Created", "Flags", "Action", "ExportName",
                                     "ReferenceSettingName"};
    if (withOutput)
        keys.push_back("OutputPreset");
    keys.push_back("ImageDescription.streamableVersion");
    if (withOutput) {
        keys.push_back("ImageDescription.Zoom");
        keys.push_back("ImageDescription.OutputPPI");
    }
    keys.push_back("ImageCorrection.streamableVersion");
    if (withOutput)
        for (const char* key : {"Mode", "Convert", "EmbedProfile", "RGBProfile", "CMYKProfile", "GrayProfile"})
            keys.push_back(std::string("ImageCorrection.") + key);
    return keys;
}

void CImageSetting::SetNonRawDefaults()
{
    if (fCorrection)
        fCorrection->SetNonRawDefaults();
}

// ---------------------------------------------------------------------------------------------

CHistoryEntry::CHistoryEntry() = default;

// The entry takes ownership of both parts through the base constructor. The user text is stored in
// the name with its ";;" prefix, so an empty text leaves the name ";;", which GetUserName reads as
// no text.
CHistoryEntry::CHistoryEntry(int32_t action, const std::string& exportName, const std::string& userText,
                             CImageCorrection* correction, CImageDescription* description)
    : CImageSetting(correction, description), fAction(action), fExportName(exportName)
{
    SetUserName(userText);
}

// The base copy constructor decodes only the setting's own keys, so the three history fields have
// to be copied here.
CHistoryEntry::CHistoryEntry(const CHistoryEntry& source)
    : CImageSetting(source), fAction(source.fAction), fExportName(source.fExportName),
      fReferenceSettingName(source.fReferenceSettingName)
{
}

CHistoryEntry& CHistoryEntry::operator=(const CHistoryEntry& other)
{
    Assign(other);
    return *this;
}

CHistoryEntry::~CHistoryEntry() = default;

int16_t CHistoryEntry::Encode(CKeyCoder& coder) const
{
    CImageSetting::Encode(coder);
    coder.PutInt("Action", fAction);
    coder.PutString("ExportName", fExportName);
    coder.PutString("ReferenceSettingName", fReferenceSettingName);
    return 0;
}

int16_t CHistoryEntry::Decode(CKeyCoder& coder)
{
    CImageSetting::Decode(coder);
    fAction = coder.GetInt("Action");
    fExportName = coder.GetString("ExportName");
    fReferenceSettingName = coder.GetString("ReferenceSettingName");
    return 0;
}

void CHistoryEntry::AssignSetting(const CImageSetting* source)
{
    if (!source)
        return;
    std::unique_ptr<CKeyCoder> coder = NewCoder("AssignSetting");
    if (!coder)
        return;
    source->Encode(*coder);
    // The object's type decides, not IsHistoryEntry, which is false for an entry whose action is
    // 0.
    if (dynamic_cast<const CHistoryEntry*>(source)) {
        Decode(*coder);
        return;
    }
    // The qualified call bypasses this class's Decode, which would look for history keys that a
    // plain setting never wrote. Clearing the fields afterwards keeps an earlier action from
    // clinging to the new adjustments.
    CImageSetting::Decode(*coder);
    fAction = 0;
    fExportName.clear();
    fReferenceSettingName.clear();
}

std::string CHistoryEntry::GetActionText() const
{
    return gMessageFactory ? gMessageFactory->GetString("HistoryActions", fAction) : std::string();
}

std::string CHistoryEntry::GetDisplayText(bool withDate, bool preferUserText) const
{
    const std::string user = GetUserName();
    // Without an action the first available text wins: the user's, then the name, then the
    // creation date. The two switches play no part.
    if (fAction == 0) {
        if (!user.empty())
            return user;
        if (!GetName().empty())
            return GetName();
        return GetCreated().GetDateTimeString(true, false);
    }
    if (preferUserText && !user.empty())
        return user;
    // The suffixes depend on the action: 1 and 2 add the reference setting's name in brackets, 5
    // adds the export name, and 3, 4 and 6 to 13 add the creation date if asked for. Action 5 with
    // export name "Web" ends in " Web" and gets no date even when withDate is set.
    std::string text = GetActionText();
    if ((fAction == 1 || fAction == 2) && !fReferenceSettingName.empty())
        text += " (" + fReferenceSettingName + ")";
    if (fAction == 5)
        text += " " + fExportName;
    const bool dated = fAction == 3 || fAction == 4 || (fAction >= 6 && fAction <= 13);
    if (withDate && dated)
        text += " " + GetCreated().GetDateTimeString(true, true);
    return text;
}

// ---------------------------------------------------------------------------------------------

int16_t CRGBPixel::Encode(CKeyCoder& coder) const
{
    coder.PutInt("R", fR);
    coder.PutInt("G", fG);
    coder.PutInt("B", fB);
    return 0;
}

int16_t CRGBPixel::Decode(CKeyCoder& coder)
{
    fR = uint16_t(coder.GetInt("R"));
    fG = uint16_t(coder.GetInt("G"));
    fB = uint16_t(coder.GetInt("B"));
    return 0;
}

CRGBPixel& CRGBPixel::Add(uint16_t value)
{
    return Add(CRGBPixel(value, value, value));
}

CRGBPixel& CRGBPixel::Add(const CRGBPixel& other)
{
    // The sum is formed as int and cut back to 16 bits: 65535 + 2 is 65537, stored as 1.
    fR = uint16_t(fR + other.fR);
    fG = uint16_t(fG + other.fG);
    fB = uint16_t(fB + other.fB);
    return *this;
}

CRGBPixel& CRGBPixel::Subtract(uint16_t value)
{
    return Subtract(CRGBPixel(value, value, value));
}

CRGBPixel& CRGBPixel::Subtract(const CRGBPixel& other)
{
    // A negative difference wraps upward: 1 - 2 is stored as 65535.
    fR = uint16_t(fR - other.fR);
    fG = uint16_t(fG - other.fG);
    fB = uint16_t(fB - other.fB);
    return *this;
}

uint16_t* CRGBPixel::Component(int32_t index)
{
    // The cast to const selects the other overload; without it this method would call itself
    // endlessly. Removing const again is sound because this object was not const to begin with.
    return const_cast<uint16_t*>(static_cast<const CRGBPixel*>(this)->Component(index));
}

const uint16_t* CRGBPixel::Component(int32_t index) const
{
    switch (index) {
    case 0: return &fR;
    case 1: return &fG;
    case 2: return &fB;
    default: return nullptr;
    }
}

double LightnessFromLuminance(double luminance)
{
    constexpr double kEpsilon = 216.0 / 24389.0, kKappa = 24389.0 / 27.0;
    // Cube root above the threshold, a straight line below it, where the root would be too steep
    // near black. The branches meet at 216/24389: the cube root is 6/29, so 116 * 6/29 - 16 = 8,
    // and the line also gives 216/27 = 8, hence 0.08 returned. A luminance of 1 returns 1; larger
    // values are not clamped.
    const double lightness = luminance > kEpsilon ? 116.0 * std::cbrt(luminance) - 16.0 : kKappa * luminance;
    return lightness / 100.0;
}

// For x = 0.25 and gamma 2 the result is 0.5. Gamma must not be zero, and a negative x gives NaN
// unless 1 / gamma is a whole number.
double InverseGamma(double x, double gamma)
{
    return std::pow(x, 1.0 / gamma);
}
