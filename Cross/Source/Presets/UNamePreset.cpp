/*
 * Stores a file naming scheme as keyed values and moves it between memory, preset files and a
 * token name handler. Encode and Decode must agree on the key names, since both file methods work
 * through them. Loading checks the stream's size and the header key before any member changes, and
 * saving encodes into memory before the target file is written. ApplyNamePreset finally copies the
 * pattern and formats into a handler.
 */
#include "UNamePreset.h"

#include "UFileReference.h"
#include "UKeyCoder.h"
#include "USetupListHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UTokenNameHandler.h"

#include <memory>

CNamePreset::CNamePreset() = default;

CNamePreset::CNamePreset(const std::string& name, int32_t sequenceDigits, int32_t timeFormat, int32_t dateFormat,
                         const std::string& customDateFormat, int32_t version, int32_t kind, int32_t factoryID,
                         int32_t locked, const std::string& folder)
    : fName(name), fKind(kind), fFactoryID(factoryID), fVersion(version), fLocked(locked != 0),
      fSequenceDigits(sequenceDigits), fTimeFormat(timeFormat), fDateFormat(dateFormat),
      fCustomDateFormat(customDateFormat), fFolder(folder)
{
}

CNamePreset::~CNamePreset() = default;

int16_t CNamePreset::Encode(CKeyCoder& coder) const
{
    coder.PutInt(kHeaderKey, 1);
    coder.PutString("Name", fName);
    coder.PutInt("Kind", fKind);
    coder.PutInt("FactoryID", fFactoryID);
    coder.PutInt("Version", fVersion);
    coder.PutBool("Locked", fLocked);
    // The pattern is written as one array in order, and an empty pattern writes a count of 0.
    coder.PutStringArray("Tokens", fTokens.data(), fTokens.size());
    coder.PutInt("SequenceDigits", fSequenceDigits);
    coder.PutInt("TimeFormat", fTimeFormat);
    coder.PutInt("DateFormat", fDateFormat);
    coder.PutString("CustomDateFormat", fCustomDateFormat);
    coder.PutString("Folder", fFolder);
    return 0;
}

int16_t CNamePreset::Decode(CKeyCoder& coder)
{
    // One of the two keys is enough here, and the test comes before any assignment, so a refused
    // coder leaves the preset untouched.
    if (!coder.HasKey(kHeaderKey) && !coder.HasKey("SequenceDigits"))
        return -1;
    fName = coder.GetString("Name");
    fKind = coder.GetInt("Kind");
    fFactoryID = coder.GetInt("FactoryID");
    fVersion = coder.GetInt("Version");
    fLocked = coder.GetBool("Locked");
    // As many strings as the array holds; the coder copies no more than that.
    uint64_t count = 0;
    // Called without a destination, this only fetches the count, so that the vector can be sized
    // before the strings are copied in the second call.
    coder.GetStringArray("Tokens", nullptr, count);
    fTokens.assign(size_t(count), std::string());
    coder.GetStringArray("Tokens", fTokens.data(), count);
    // The second call may report a different count, and the vector follows it.
    fTokens.resize(size_t(count));
    fSequenceDigits = coder.GetInt("SequenceDigits");
    fTimeFormat = coder.GetInt("TimeFormat");
    fDateFormat = coder.GetInt("DateFormat");
    fCustomDateFormat = coder.GetString("CustomDateFormat");
    fFolder = coder.GetString("Folder");
    return 0;
}

bool CNamePreset::LoadFromFile(CFileSpec fileSpec)
{
    // The file spec is a copy, so the caller's access mode does not change.
    if (fileSpec.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        fileSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    if (!gStreamFactory)
        return false;
    const std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(fileSpec));
    if (!stream)
        return false;
    const uint32_t size = stream->GetSize();
    // A count of 0 would ask the coder for a stored length; a name preset is a few hundred bytes.
    if (size == 0 || size > CSetupListHandler::kMaxPresetFileBytes)
        return false;
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), size));
    // This is stricter than Decode, which also accepts "SequenceDigits" alone. Once the header is
    // present Decode cannot return -1, so its result is not needed.
    if (!coder || !coder->HasKey(kHeaderKey))
        return false;
    Decode(*coder);
    return true;
}

bool CNamePreset::SaveToFile(CFileSpec& folder, std::string& name) const
{
    // A name is a file name in the folder, never a way out of it.
    if (folder.GetPath().empty() || name.empty() || name.find('/') != std::string::npos || !gStreamFactory)
        return false;
    // The kind picks the extension: an export preset named "Shoot" becomes "Shoot.npep".
    const std::string fileName = SetFileExtension(name, GetFileType(fKind, true));
    if (fileName == GetFileType(fKind, true))
        return false;   // nothing was left of the name
    CFileSpec target = folder;
    target.Append(fileName.c_str());
    target.SetType(kFileTypeCode);
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    if (!coder)
        return false;
    Encode(*coder);
    if (!WritePresetFile(*coder, target))
        return false;
    // Both arguments change only after the file is written. The folder then holds the file's path,
    // so a caller saving several presets must pass the folder afresh each time.
    name = fileName;
    folder = target;
    return true;
}

std::string CNamePreset::GetFileType(int32_t kind, bool withDot)
{
    // An unknown kind is treated like a capture.
    const char* type = kind == eKindExport ? "npep" : kind == eKindImport ? "npip" : "npcp";
    return withDot ? std::string(".") + type : std::string(type);
}

void CNamePreset::ApplyNamePreset(CTokenNameHandler& handler, const CNamePreset& preset)
{
    handler.fSequenceDigits = preset.fSequenceDigits;
    handler.fDateFormat = preset.fDateFormat;
    handler.fCustomDateFormat = preset.fCustomDateFormat;
    handler.fTimeFormat = preset.fTimeFormat;
    // The handler's old pattern is replaced, not extended.
    handler.fPattern = preset.fTokens;
}
