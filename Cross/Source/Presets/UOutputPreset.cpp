/*
 * Stores export settings such as format, quality, resolution, size limits and profile as keyed
 * values, and reads and writes them as preset files. Encode and Decode form a pair that must use
 * the same keys and types. LoadFromFile checks the header before decoding, while SaveToFile
 * encodes into memory and commits a replacing stream at the end. MakeExportPresets supplies a
 * fixed set of presets built in code.
 */
#include "UOutputPreset.h"

#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UUnicodeString.h"

#include <memory>

COutputPreset::COutputPreset() = default;

COutputPreset::COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                             int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                             const std::string& outputProfile)
    : fName(name),
      fOutputFormat(outputFormat),
      fQualityFactor(qualityFactor),
      fPPI(ppi),
      fSizeRestriction(sizeRestriction),
      fMaxWidth(maxWidth),
      fMaxHeight(maxHeight),
      fPercentage(percentage),
      fOutputProfile(outputProfile),
      fFactoryID(0)
{
}

COutputPreset::~COutputPreset() = default;

int16_t COutputPreset::Encode(CKeyCoder& coder) const
{
    coder.PutInt(kHeaderKey, 1);
    // Texts are held as UTF-8 in memory and stored as Unicode strings; Decode converts them back.
    coder.PutUnicodeString("Name", Utf8ToUnicode(fName));
    coder.PutInt("FactoryID", fFactoryID);
    coder.PutInt("Version", fVersion);
    coder.PutBool("Locked", fLocked);
    coder.PutUnicodeString("OutputProfile", Utf8ToUnicode(fOutputProfile));
    coder.PutInt("OutputFormat", fOutputFormat);
    coder.PutInt("PPI", fPPI);
    coder.PutInt("QualityFactor", fQualityFactor);
    coder.PutInt("SizeRestriction", fSizeRestriction);
    coder.PutDouble("MaxWidth", fMaxWidth);
    coder.PutDouble("MaxHeight", fMaxHeight);
    coder.PutDouble("Percentage", fPercentage);
    return 0;
}

int16_t COutputPreset::Decode(CKeyCoder& coder)
{
    // Either key is enough, and the test precedes the first assignment, so -1 means that nothing
    // was changed.
    if (!coder.HasKey(kHeaderKey) && !coder.HasKey("SizeRestriction"))
        return -1;
    fName = UnicodeToUtf8(coder.GetUnicodeString("Name"));
    fFactoryID = coder.GetInt("FactoryID");
    fVersion = coder.GetInt("Version");
    fLocked = coder.GetBool("Locked");
    fOutputProfile = UnicodeToUtf8(coder.GetUnicodeString("OutputProfile"));
    fOutputFormat = coder.GetInt("OutputFormat");
    fPPI = coder.GetInt("PPI");
    fQualityFactor = coder.GetInt("QualityFactor");
    fSizeRestriction = coder.GetInt("SizeRestriction");
    fMaxWidth = coder.GetDouble("MaxWidth");
    fMaxHeight = coder.GetDouble("MaxHeight");
    fPercentage = coder.GetDouble("Percentage");
    // Encode does not write this flag, so a decoded preset always starts with it off, whatever the
    // object held before.
    fJobPerFile = false;
    return 0;
}

bool COutputPreset::LoadFromFile(CFileSpec fileSpec)
{
    // A caller's checking read-only mode is kept; any other mode becomes plain read-only on this
    // local copy.
    if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    if (!gStreamFactory)
        return false;
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
    if (!stream)
        return false;
    const uint32_t size = stream->GetSize();
    if (size == 0)   // a count of 0 would ask the coder for a stored length
        return false;
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), size));
    // Files need the header itself, although Decode would also accept "SizeRestriction". With the
    // header present Decode cannot refuse the coder.
    if (!coder || !coder->HasKey(kHeaderKey))
        return false;
    Decode(*coder);
    return true;
}

bool COutputPreset::SaveToFile(CFileSpec& folder, std::string& name) const
{
    // A name is a file name in the folder, never a way out of it.
    if (folder.GetPath().empty() || name.empty() || name.find('/') != std::string::npos || !gStreamFactory)
        return false;
    const std::string fileName = SetFileExtension(name, GetFileType(false));
    CFileSpec target = folder;
    target.Append(fileName.c_str());
    target.SetType(kFileTypeCode);
    // The new file takes the old one's place only when complete, so neither a failed write nor
    // a shorter preset leaves a damaged file or the tail of the old one.
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(target));
    if (!stream)
        return false;
    // The coder has no stream of its own, so the whole preset is gathered in memory before
    // anything goes to the file.
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    if (!coder)
        return false;
    Encode(*coder);
    // The order of the two tests matters: Commit runs only if the write returned 0, so an
    // incomplete file never replaces the old one.
    if (coder->WriteToStream(*stream, false) != 0 || stream->Commit() != 0)
        return false;
    name = fileName;
    // The folder now names the written file, so it cannot serve unchanged as the folder of another
    // save. On failure both arguments stay as passed.
    folder = target;
    return true;
}

std::string COutputPreset::GetFileType(bool withDot)
{
    return withDot ? ".oppp" : "oppp";
}

std::vector<COutputPreset> MakeExportPresets()
{
    constexpr const char* kJpegProfile = "sRGB IEC61966-2.1";
    // The numbers are format, quality, ppi, size restriction, maximum width and height, then
    // percentage. The half-size preset pairs restriction 4 with 50 percent, while the full-size
    // one has restriction 0 and 100 percent.
    return {
        COutputPreset("DNG", 4, 0, 300, 0, 0, 0, 100, "Source"),
        COutputPreset("JPEG - Full Size", 2, 768, 72, 0, 0, 0, 100, kJpegProfile),
        COutputPreset("JPEG - Half Size", 2, 768, 72, 4, 0, 0, 50, kJpegProfile),
        COutputPreset("JPEG Fast Preview", 2, 768, 72, 5, 0, 0, 100, kJpegProfile),
    };
}
