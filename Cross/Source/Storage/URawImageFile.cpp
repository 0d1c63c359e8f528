/*
 * Backs one raw image document, whether it is a file on disk, a lent stream, a camera storage
 * record or a foreign image with a sidecar. Data comes from two places: the directory tree, which
 * exists while the file is open, and the parsed header in fRawIFDs, which stays after closing.
 * Most capture getters ask the header first and then the capture or storage record. Readers and
 * writers wrap their work in CTempOpen, so nested calls share one open file. fKind picks the path:
 * foreign files keep settings, approval level and XMP packet in the sidecar. Opening also closes
 * again, so settings and source records are loaded on demand.
 */
#include "URawImageFile.h"

#include "UCameraUtility.h"
#include "UCaptureHeader.h"
#include "UColorTempConversion.h"
#include "UDebugManager.h"
#include "UGPSHelper.h"
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "URawCaptureInfo.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "USensorArea.h"
#include "USensorTables.h"
#include "USetupHandler.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UUnicodeString.h"
#include "UX12_ImageData.h"
#include "UXMPData.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {
// One cache pointer shared by all documents. SetImageCache replaces it and GetImageCache hands it
// out; the old cache is not deleted on replacement, so its owner has to outlive its use here.
CImageCache* gImageCache = nullptr;

// The back's serial number text of a capture record, as dust points remember their back by it.
std::string BackSerialNumberText(const CRawCaptureInfo* capture)
{
    // Without a capture record the text is empty, and AddSetting passes that empty text on to the
    // dust point check.
    if (!capture)
        return std::string();
    // The buffer starts zeroed, so the returned text ends properly even if nothing gets written
    // into it.
    char text[64] = {};
    MakeBackSerialName(text, sizeof text, uint32_t(capture->fControllerSerial), uint32_t(capture->GetBackSerial()),
                       capture->GetBackType(), capture->GetCCDType());
    return text;
}

// Orientations that turn the image on its side.
bool IsSideways(int32_t degrees)
{
    // Both ranges reach about 45 degrees around a quarter turn: 90 and 134 are sideways, 135 is
    // not. The angle is not normalised first, so the -1 that GetOrientation gives for an unknown
    // rotation counts as upright.
    return (degrees >= 45 && degrees <= 134) || (degrees >= 225 && degrees <= 314);
}

// Reduces an access mode to one of the two read-only modes: the checking variant is kept and
// everything else, read-write included, becomes plain read only.
int32_t StorageAccess(int32_t access)
{
    return access == CFileSpec::kAccessReadOnlyCheck ? access : CFileSpec::kAccessReadOnly;
}
}   // namespace

// ---- Construction ----

CRawImageFile::CRawImageFile(const CFileSpec& fileSpec, bool noOpen, int32_t kind)
{
    // Must come first: Open and ReadDocumentInfo both branch on fKind, which this call sets.
    InitMembers(kind);
    fFileSpec = fileSpec;
    // No tree is opened on this path. A foreign image still goes through ReadDocumentInfo, which
    // without a tree reads no embedded metadata but does settle the raw-data flag; with noOpen
    // even that is left out.
    if (noOpen || kind == kRawDocumentForeign) {
        fImageMode = eKindRGB16;
        fSourceType = 2;
        if (!noOpen)
            ReadDocumentInfo();
        return;
    }
    const int16_t result = Open(true);
    // Set after Open because OpenFile may already have taken a mode from the tree.
    // ReadDocumentInfo puts the tree's mode back when its image kind is known, so RGB16 is the
    // value for the unknown case.
    fImageMode = eKindRGB16;
    fSourceType = 2;
    if (result != 0) {
        // Remembered so that ContainsRawData answers from the flag and does not try to open the
        // file again.
        fOpenFailed = true;
        return;
    }
    // Closes the tree when it is done, so a freshly built document holds its facts in members and
    // not an open file.
    ReadDocumentInfo();
}

CRawImageFile::CRawImageFile(CStream* stream)
{
    InitMembers(kRawDocumentFile);
    fStream = stream;
    // Has to be set before Open. OpenFile then rewinds the given stream; without the flag it would
    // delete the stream and try to open fFileSpec, which is empty here. Close leaves a borrowed
    // stream alone, while the destructor deletes it, so the caller gives the stream up for good.
    fBorrowedStream = true;
    Open(true);
    fImageMode = eKindRGB16;
    fSourceType = 2;
    ReadDocumentInfo();
}

// Takes over the storage record: the destructor deletes it. Everything the document knows at first
// is copied out of that record, with no file access.
CRawImageFile::CRawImageFile(CX12_ImageData* record)
{
    InitMembers(kRawDocumentCameraStorage);
    fX12ImageData = record;
    // A null record leaves a camera storage document with initial values and no source record.
    if (!record)
        return;
    // The camera storage creator is what makes Open and OpenStreamOnly pass over this document, so
    // the name in the spec is kept for display and paths and not opened as a local file.
    fFileSpec = CFileSpec(record->GetImageNamePtr(), StorageAccess(fFileSpec.GetAccessMode()), kCameraStorageCreator,
                          kCameraStorageType);
    const CX12_Date date = record->GetDate();
    fCaptureDate = CDateTime(uint16_t(date.fYear), date.fMonth, date.fDay, date.fHour, date.fMinute, date.fSecond, 0);
    fFileDate = fCaptureDate;
    fStoredWidth = fDirectoryWidth = record->GetWidth();
    fStoredHeight = fDirectoryHeight = record->GetHeight();
    // Back serial in the upper 32 bits, image number in the lower. The casts through uint32_t stop
    // a negative image number from spreading ones into the upper half. Serial 5 with image 7 gives
    // 0x0000000500000007, the same form RefreshImageUniqueID builds.
    fImageUniqueID = (uint64_t(uint32_t(record->GetBackSN())) << 32) | uint32_t(record->GetImageID());
    const int32_t approval = record->GetApproval();
    // Zero and negative approvals both end as level 0 and not approved; a positive one is kept as
    // the level and sets the flag.
    fApprovalLevel = approval > 0 ? approval : 0;
    fApproved = approval > 0;
    // A camera capture described by its storage record; the camera that took it is not asked.
    fSourceInfo = new CSourceInfo(*record);
    fSourceInfo->SetDateTime(fCaptureDate);
}

// Takes over the header, which the destructor deletes. With fRawIFDs in place the getters answer
// from the header, although no tree is open.
CRawImageFile::CRawImageFile(CRawTiffHeader* header, const std::string& path, int32_t captureIndex)
{
    InitMembers(kRawDocumentCameraStorage);
    fRawIFDs = header;
    fCaptureIndex = captureIndex;
    fFileSpec =
        CFileSpec(path.c_str(), StorageAccess(fFileSpec.GetAccessMode()), kCameraStorageCreator, kCameraStorageType);
    // Leaves fCaptureDate at its initial value when the tag is missing or badly formed, and the
    // file date then follows it.
    ReadDateTimeTag(fCaptureDate);
    fFileDate = fCaptureDate;
}

CRawImageFile::CRawImageFile(const CFileSpec& fileSpec, uint64_t imageId, const CDateTime& date)
{
    InitMembers(kRawDocumentFile);
    fFileSpec = fileSpec;
    fImageUniqueID = imageId;
    fCaptureDate = date;
    fFileDate = date;
    // Makes GetRating answer 0 at once, so listing a document built from id and date does not
    // cause its XMP data to be read.
    fMadeFromDate = true;
}

void CRawImageFile::InitMembers(int32_t kind)
{
    // The members start at their initial values where they are declared; only the kind and the
    // image mode differ between constructors.
    fKind = kind;
    fImageMode = 0;
}

CRawImageFile::~CRawImageFile()
{
    // The held scope goes first because its destructor calls Close on this document, which needs
    // the tree and stream members still alive.
    delete fKeepOpen;
    fKeepOpen = nullptr;
    for (CImageSetting* setting : fSettings)
        delete setting;
    fSettings.clear();
    // Runs before the stream is deleted, since it may have to write a changed tree that was built
    // on that stream. It also nulls an owned fStream, so the later delete of fStream acts on a
    // borrowed one.
    Close();
    delete fX12ImageData;
    delete fGPSIFD;
    delete fRawIFDs;
    delete fSourceInfo;
    delete fXMPData;
    delete fGPSHelper;
    delete fStream;   // a borrowed stream too
    delete fThumbnail;
}

// ---- Opening and closing ----

bool CRawImageFile::IsReadOnlyAccess() const
{
    const int32_t access = fFileSpec.GetAccessMode();
    return access == CFileSpec::kAccessReadOnly || access == CFileSpec::kAccessReadOnlyCheck;
}

// Ends access to the file and answers 0. A changed tree is written back first, provided the access
// mode allows writing. Calling it on a closed document does nothing more.
int16_t CRawImageFile::Close()
{
    if (fImageFileDirectory) {
        if (!IsReadOnlyAccess() && fImageFileDirectory->IsChanged())
            fImageFileDirectory->Write();
        delete fImageFileDirectory;
        fImageFileDirectory = nullptr;
        // These two pointers are dropped with the tree without being deleted, so that nobody reads
        // through them after closing.
        fImageStripStream = nullptr;
        fPreviewDataStream = nullptr;
    }
    // A borrowed stream survives closing, because a later Open has no path to reopen it from and
    // merely rewinds it.
    if (!fBorrowedStream) {
        delete fStream;
        fStream = nullptr;
    }
    return 0;
}

// Brings the document into the wanted access mode. A tree already open in that mode is kept; one
// in the other mode is closed, which writes pending changes, and opened anew.
int16_t CRawImageFile::Open(bool readOnly)
{
    int16_t result = 0;
    bool opened = false;
    if (fImageFileDirectory) {
        if (IsReadOnlyAccess() == readOnly)
            opened = true;
        else {
            Close();
            opened = fImageFileDirectory != nullptr;
        }
    }
    // Camera storage and foreign documents get no tree, yet the answer is still 0. Callers
    // therefore have to test fImageFileDirectory and not just the result.
    if (!opened && fFileSpec.GetCreator() != kCameraStorageCreator && fKind != kRawDocumentForeign) {
        try {
            result = OpenFile(readOnly);
        } catch (...) {
            DebugLog("CRawImageFile::Open - catch %s", GetPath().c_str());
            // OpenFile marks the spec as memory mapped while it opens the stream. An exception in
            // between would leave that mark behind and carry it into later opens.
            if (fFileSpec.GetCreator() == CFileSpec::kCreatorMemoryMapped)
                fFileSpec.SetCreator(0);
            result = -1;
        }
    }
    // Looked up while the tree is at hand. GetGPSHelper remembers that it has searched, so later
    // opens cost nothing here.
    if (fImageFileDirectory)
        GetGPSHelper();
    return result;
}

// Opens the stream and builds the tree on it. The answer is 0 for success, -2 when no stream could
// be had and -1 for a file that is not accepted; exceptions are passed on to Open after cleaning
// up.
int16_t CRawImageFile::OpenFile(bool readOnly)
{
    try {
        // Read-only opening keeps the checking variant if the spec had it. The mode is stored
        // before the stream is opened because Close and CTempOpen later judge by it whether
        // writing is allowed.
        fFileSpec.SetAccessMode(readOnly ? StorageAccess(fFileSpec.GetAccessMode()) : CFileSpec::kAccessReadWrite);
        if (fBorrowedStream) {
            if (fStream)
                fStream->SetPosition(0);
        } else {
            delete fStream;
            fStream = nullptr;
            // The memory-mapped mark applies to this one opening: the spec handed to the factory
            // is a copy that carries it, and the member goes back to 0 right after.
            if (readOnly)
                fFileSpec.SetCreator(CFileSpec::kCreatorMemoryMapped);
            CFileSpec spec = fFileSpec;
            if (gStreamFactory)
                fStream = gStreamFactory->OpenStream(spec);
            fFileSpec.SetCreator(0);
        }
        if (!fStream)
            return -2;
        // A new (empty) file opened for writing starts an empty tree: the writers lay it out.
        if (!readOnly && fStream->GetSize() == 0) {
            fImageFileDirectory = new CImageFileDirectory(fStream, false, false);
            return 0;
        }
        fImageFileDirectory = new CImageFileDirectory(fStream, true, false);
        // A tree without a valid header is not kept: a later open would take it for an open
        // file and answer success.
        if (!fImageFileDirectory->IsValid() || (!fBorrowedStream && !IsAcceptedFile())) {
            delete fImageFileDirectory;
            fImageFileDirectory = nullptr;
            if (!fBorrowedStream) {
                delete fStream;
                fStream = nullptr;
            }
            return -1;
        }
        fDirectoryWidth = int32_t(fImageFileDirectory->GetWidth());
        fDirectoryHeight = int32_t(fImageFileDirectory->GetHeight());
        // An unknown kind does not overwrite the mode the document already has.
        if (fImageFileDirectory->GetImageKind() != eKindUnknown)
            fImageMode = fImageFileDirectory->GetImageKind();
        return 0;
    } catch (...) {
        // The tree goes before the stream it was built on, and both are nulled so that the
        // document reads as closed when Open turns the exception into -1.
        delete fImageFileDirectory;
        fImageFileDirectory = nullptr;
        if (!fBorrowedStream) {
            delete fStream;
            fStream = nullptr;
        }
        throw;
    }
}

bool CRawImageFile::HasRawFileExtension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot ahead of the last slash belongs to a folder: "/shots.old/image" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    const std::string extension = path.substr(dot + 1);
    // The comparison covers the all-lower and all-upper spellings; a mixed one such as "Vxf" falls
    // through to the make test in IsAcceptedFile.
    return extension == "vxf" || extension == "VXF" || extension == "kvw" || extension == "KVW";
}

bool CRawImageFile::IsAcceptedFile() const
{
    // The name alone is enough. A file with another extension is judged by its tags, so the tree
    // must exist when this is called.
    if (HasRawFileExtension(GetPath()))
        return true;
    // Our own DNG exports carry both the DNG version and the IPTC tag: they are not raw files.
    return fImageFileDirectory->GetMake() == "Quellmarin" &&
           !(fImageFileDirectory->FindTag(kDNGVersion) && fImageFileDirectory->FindTag(kTagIPTCKodak));
}

// Parses the header into fRawIFDs without building a tree. It is meant for an untouched document:
// if a tree, stream or header exists already it answers false and changes nothing.
bool CRawImageFile::ReadRawHeader()
{
    if (fImageFileDirectory || fStream || fRawIFDs)
        return false;
    CStream* stream = gStreamFactory ? gStreamFactory->OpenStream(fFileSpec) : nullptr;
    if (!stream)
        return false;
    bool ok = false;
    try {
        fRawIFDs = new CRawTiffHeader;
        // The real size bounds the header's within-file test; the header alone only knows the
        // size its strips claim.
        fRawIFDs->SetFileSize(stream->GetSize());
        ok = fRawIFDs->Read(*stream, false);
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::ReadRawHeader - catch %s", GetPath().c_str());
        ok = false;
    }
    delete stream;
    return ok;
}

// Gives the document a bare stream without a tree. An existing stream counts as success, and
// existence is asked first so that a missing file ends in a plain false.
bool CRawImageFile::OpenStreamOnly()
{
    if (fStream)
        return true;
    if (!gStreamFactory || fFileSpec.GetCreator() == kCameraStorageCreator || !gStreamFactory->Exists(fFileSpec))
        return false;
    fStream = gStreamFactory->OpenStream(fFileSpec);
    return fStream != nullptr;
}

// Reads the date tag of the first directory into the given date. The date is changed after the
// whole text has passed the form check, so a false answer leaves the caller's value as it was.
bool CRawImageFile::ReadDateTimeTag(CDateTime& date) const
{
    if (!fRawIFDs)
        return false;
    // The buffer is larger than the 19 characters of a valid date, so an overlong text shows up in
    // the length test and is not silently cut to a valid one.
    char text[33] = {};
    if (!fRawIFDs->GetStringTag(kIfd0, kDateTime, text, sizeof text))
        return false;
    static const char kForm[] = "0000:00:00 00:00:00";
    // The length test has to precede the loop and the number reader, which both index the text by
    // the positions of the form.
    if (std::strlen(text) != sizeof kForm - 1)
        return false;
    for (size_t i = 0; i < sizeof kForm - 1; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 0 in the form accepts any digit and every other character must match exactly. Number
        // ranges are not tested: an all-zero date passes and yields year 0, which ReadSourceInfo
        // and FinishSourceInfo treat as no date.
        if (kForm[i] == '0' ? !digit : text[i] != kForm[i])
            return false;
    }
    // Builds a decimal number from a run of digits that the check above has proven: for
    // "2015:03:04 10:20:30", number(0, 4) is 2015 and number(11, 2) is 10.
    const auto number = [&](int first, int count) {
        int value = 0;
        for (int i = first; i < first + count; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    date.SetYear(uint16_t(number(0, 4)));
    date.SetMonth(uint8_t(number(5, 2)));
    date.SetDay(uint8_t(number(8, 2)));
    date.SetHour(uint8_t(number(11, 2)));
    date.SetMinute(uint8_t(number(14, 2)));
    date.SetSecond(uint8_t(number(17, 2)));
    return true;
}

void CRawImageFile::KeepOpenForWrite()
{
    // A scoped open on the heap keeps the document writable beyond this call, until the destructor
    // deletes it. A document that is already open is left in the mode it has.
    if (!fKeepOpen && !IsOpen())
        fKeepOpen = new CTempOpen(this, false);
}

// Reads settings, metadata and source record again. Exceptions are logged and the answer stays 0,
// so callers cannot tell a failed reload from the result.
int32_t CRawImageFile::Reload()
{
    try {
        // Holds the tree open across all the readers below; their own scoped opens then find it
        // open and neither reopen nor close the file.
        CTempOpen open(this, true);
        ReadSettings();
        ReadIPTC();
        ReadXMPData();
        // Needs both reads before it: IPTC supplies the values, and XMP decides whether they are
        // wanted, as the import fills nothing but an empty XMP.
        ImportIPTCIntoXMP();
        ReadSourceInfo();
        // A capture file's record comes from its own header, as when it was opened.
        if (fKind == kRawDocumentCapture)
            ReadCaptureHeaderInfo();
        // A document left without a record counts as type 1, the type ReadSourceInfo gives to new
        // records too.
        fSourceType = fSourceInfo ? fSourceInfo->GetSourceType() : 1;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::Reload - catch %s", GetPath().c_str());
    }
    return 0;
}

void CRawImageFile::ReadDocumentInfo()
{
    try {
        if (fImageFileDirectory) {
            // A colour matrix tag turns the document into a capture. This must be settled before
            // ReadSourceInfo, which for captures skips the stored record tags and leaves the
            // record to ReadCaptureHeaderInfo.
            if (fImageFileDirectory->FindTag(kDNGColorMatrix1))
                fKind = kRawDocumentCapture;
            fDirectoryWidth = int32_t(fImageFileDirectory->GetWidth());
            fDirectoryHeight = int32_t(fImageFileDirectory->GetHeight());
            if (fImageFileDirectory->GetImageKind() != eKindUnknown)
                fImageMode = fImageFileDirectory->GetImageKind();
            ReadIPTC();
            ReadXMPData();
            ImportIPTCIntoXMP();
            ReadSourceInfo();
        } else {
            fImageMode = eKindRGB16;
        }
        if (fKind == kRawDocumentCapture)
            ReadCaptureHeaderInfo();
        if (!fContainsRawData)
            fContainsRawData = ContainsRawData();
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::ReadDocumentInfo - catch %s", GetPath().c_str());
    }
    // Runs after a caught exception as well, so the document does not stay open on any path.
    Close();
}

bool CRawImageFile::ContainsRawData()
{
    // A positive answer is final, and so is the flag of a document that failed to open. A negative
    // one is worked out again at the next call.
    if (fContainsRawData || fOpenFailed)
        return fContainsRawData;
    if (fRawIFDs) {
        // A header whose data lie within the file settles the matter. If they do not, the tests
        // below still get their chance.
        fContainsRawData = fRawIFDs->IsWithinFile(false);
        if (fContainsRawData)
            return true;
    } else {
        fContainsRawData = false;
    }
    if (fKind == kRawDocumentCameraStorage) {
        // A storage record has raw data to offer here when it names a kind of preview and actually
        // holds its pixels.
        fContainsRawData =
            fX12ImageData && fX12ImageData->GetPreviewKind() != 0 && fX12ImageData->GetPreviewPixels() != nullptr;
        return fContainsRawData;
    }
    CTempOpen open(this, true);
    const CImageFileDirectory* tree = fImageFileDirectory;
    if (tree && tree->IsValid())
        fContainsRawData = tree->FindTag(kThumbNail) || tree->FindTag(kTagThumbnailV3);
    // A thumbnail by itself is not enough. The tree must also carry the raw data tag and have
    // neither sub-directories nor the sub-IFD tag, else the earlier yes is taken back; a missing
    // tree ends here too.
    if (!tree || !tree->FindTag(kRawData) || tree->GetSubIFDListSize() > 0 || tree->FindTag(kTESubIFD)) {
        fContainsRawData = false;
        DebugMessage("No raw data in %s", GetShortName().c_str());
    }
    return fContainsRawData;
}

// ---- The scoped open ----

CRawImageFile::CTempOpen::CTempOpen(CRawImageFile* document, bool readOnly) : fDocument(document)
{
    // A null document gives a scope that does nothing: fOpened is not set, so the destructor does
    // not touch the pointer.
    if (!document)
        return;
    if (document->IsOpen()) {
        if (document->IsReadOnlyAccess() && !readOnly) {
            document->Close();
            // A scope that needs to write has found the document open for reading and upgrades it.
            // Some outer holder still counts on an open document, so this mark makes the
            // destructor leave it open.
            fReopened = true;
            DebugLog("CTempOpen(tp) - Reopen %s", document->GetPath().c_str());
            DebugMessage("Reopen needed (tp)");
        }
        // Already open in a sufficient mode: nothing is recorded, and closing remains with whoever
        // opened it.
        if (document->IsOpen())
            return;
    }
    // Open answers 0 for foreign and camera storage documents although they have no tree, so
    // Failed does not report those.
    if (document->Open(readOnly) < 0)
        fFailed = true;
    fOpened = true;
}

CRawImageFile::CTempOpen::~CTempOpen()
{
    // Closes what this scope itself opened, and with that writes a changed tree if access allows.
    // An upgraded document stays open for writing until its outer holder closes it.
    if (fOpened && !fReopened)
        fDocument->Close();
}

// ---- Readers of the source record and the metadata ----

namespace {
// The record of tag 46279, framed by its 32-bit length. Files were written with the frame in
// either byte order: a length that does not fit the tag in the file's order is tried in the
// other one, and the record is read in the order whose length fits.
bool ReadStoredSourceInfo(const CImageFileDirectory& tree, CSourceInfo& record)
{
    uint64_t size = 0;
    CStream* stream = tree.GetTagStream(kTagSourceInfo, &size);
    // Fewer than four bytes cannot even hold the length of the frame.
    if (!stream || size < 4)
        return false;
    const uint32_t start = stream->GetPosition();
    const bool fileOrder = stream->GetByteOrder();
    bool ok = false;
    // The length tells the order apart. A record of 300 bytes has the length 0x0000012C; read the
    // wrong way round it becomes 0x2C010000, over 700 million, which does not fit the tag. The
    // file's own order is tried first and wins if both fit.
    for (const bool order : {fileOrder, !fileOrder}) {
        stream->SetByteOrder(order);
        stream->SetPosition(start);
        // Added in 64 bits, because a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and
        // pass as fitting.
        if (uint64_t(stream->ReadUInt32()) + 4 > size)
            continue;
        // ReadFramed reads the length itself, so the stream goes back to the start of the frame.
        stream->SetPosition(start);
        ok = record.ReadFramed(*stream);
        break;
    }
    // The order is restored whether or not the record was read, since whoever reads the stream
    // next expects the file's order.
    stream->SetByteOrder(fileOrder);
    return ok;
}

// The bare capture record of older files (tag 46274), read from a copy of the tag's bytes so
// that it cannot read past them.
bool ReadOldCaptureRecord(const CImageFileDirectory& tree, CRawCaptureInfo& capture)
{
    uint64_t size = 0;
    CStream* stream = tree.GetTagStream(kRawDataHeader, &size);
    // ReadBytes takes a signed 32-bit count, so larger tags are refused before the cast could turn
    // negative.
    if (!stream || size == 0 || size > INT32_MAX)
        return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size))
        return false;
    CStreamDirectMemory copy(bytes.data(), uint32_t(size));
    // The copy starts with an order of its own, so it has to be told the one the tag's bytes were
    // written in.
    copy.SetByteOrder(stream->GetByteOrder());
    return capture.ReadCompatible(&copy, true);
}
}   // namespace

// Rebuilds the source record from the open file and, for newer layouts, loads the raw header with
// it. The answer is false when a stored record is present but does not read. For camera storage
// documents the existing record is kept.
bool CRawImageFile::ReadSourceInfo()
{
    bool result = true;
    std::optional<CTempOpen> open;
    if (fKind != kRawDocumentCameraStorage) {
        delete fSourceInfo;
        fSourceInfo = new CSourceInfo;
        fSourceInfo->SetSourceType(1);
        fSourceInfo->SetCaptureInfo(nullptr);
        // Held in an optional so that the file stays open to the end of the function, where the
        // raw header is still read from the same stream.
        open.emplace(this, true);
        if (!fImageFileDirectory) {
            // Foreign images have no tree by design and keep the fresh record. For other kinds a
            // missing tree means the file did not open, so no record is pretended.
            if (fKind != kRawDocumentForeign) {
                delete fSourceInfo;
                fSourceInfo = nullptr;
            }
        } else if (fKind != kRawDocumentCapture) {
            // The framed record is preferred and the bare one of older files is the fallback. A
            // file with neither tag ends without a record, which lets a header found below build
            // one.
            if (fImageFileDirectory->FindTag(kTagSourceInfo)) {
                result = ReadStoredSourceInfo(*fImageFileDirectory, *fSourceInfo);
            } else if (fImageFileDirectory->FindTag(kRawDataHeader)) {
                auto capture = std::make_unique<CRawCaptureInfo>();
                ReadOldCaptureRecord(*fImageFileDirectory, *capture);
                // Taken before release() gives the capture record away on the next line;
                // afterwards the unique pointer is null.
                fSourceInfo->fMarked = (capture->GetShotFlags() & 0x800) != 0;
                fSourceInfo->SetCaptureInfo(capture.release());
            } else {
                delete fSourceInfo;
                fSourceInfo = nullptr;
            }
        }
        if (fSourceInfo) {
            fSourceType = fSourceInfo->GetSourceType();
            RefreshImageUniqueID();
            // Year 0 stands for a record without a date and must not wipe the date the document
            // already has.
            if (fSourceInfo->GetDateTime().GetYear() != 0)
                fCaptureDate = fSourceInfo->GetDateTime();
            // A foreign file's record is made here and holds no level of its own: it takes the
            // one its sidecar gave the document, which a reload must not lose.
            if (fKind == kRawDocumentForeign)
                fSourceInfo->fApproval = int16_t(fApprovalLevel);
        }
        // A raw header of the newer layout is read while the tree is still open.
        if (!fRawIFDs && fImageFileDirectory && fImageFileDirectory->GetSubIFDListSize() > 0 && fStream) {
            auto header = std::make_unique<CRawTiffHeader>();
            header->SetFileSize(fStream->GetSize());
            // A TIFF header sits at the very start of the file, while the earlier tag reads have
            // moved the stream elsewhere.
            fStream->SetPosition(0);
            // A header that does not lie within the file (a truncated capture) is dropped; the
            // document then behaves as a file of the older layout.
            if (header->Read(*fStream, false) && header->IsWithinFile(true)) {
                // From here on the getters prefer the header over the capture record. A record
                // read from the file is kept; one is built from the header just when there is
                // none.
                fRawIFDs = header.release();
                if (!fSourceInfo)
                    CreateSourceInfoFromHeader();
            }
            return FinishSourceInfo(result);
        }
    }
    // A capture being written (kind 2) keeps its record, and builds one from its header too.
    if (fRawIFDs && !fSourceInfo) {
        CreateSourceInfoFromHeader();
        // Comes after the record is made because AddSetting asks for the source record and the
        // image size to check dust points.
        AddDefaultSetting();
    }
    return FinishSourceInfo(result);
}

// Last step of ReadSourceInfo: carries the record's date into the document and fills two fields of
// the buffer record that come from the header.
bool CRawImageFile::FinishSourceInfo(bool result)
{
    if (fSourceInfo) {
        if (fSourceInfo->GetDateTime().GetYear() != 0)
            fCaptureDate = fSourceInfo->GetDateTime();
        if (CRawCaptureInfo* capture = fSourceInfo->GetCaptureInfo()) {
            // Stays 0 without a header, so a black level left in the stored record is replaced by
            // 0 in that case.
            int32_t black = 0;
            if (fRawIFDs)
                CRawImageFileData::GetBlackLevel(fRawIFDs, black);
            capture->GetBufferInfo().SetBlackLevel(black);
            // The buffer record's capture mode is the document's component count.
            capture->GetBufferInfo().SetCaptureMode(GetComponentCount());
        }
    }
    return result;
}

void CRawImageFile::RefreshImageUniqueID()
{
    // Without a capture record the id keeps its former value. GetImageUniqueID uses this member
    // when there is no header; otherwise the header's own id wins.
    if (const CRawCaptureInfo* capture = fSourceInfo ? fSourceInfo->GetCaptureInfo() : nullptr)
        fImageUniqueID = uint64_t(uint32_t(capture->GetBackSerial())) << 32 | uint32_t(capture->fImageNumber);
}

// A capture that comes without settings starts from the application's default whole setting.
void CRawImageFile::AddDefaultSetting()
{
    // Only a document without settings gets one: settings stored in the file stay the list.
    if (!gSetupHandler || GetSettingCount() > 0)
        return;
    auto* setting = new CHistoryEntry;
    setting->SetUserName("KVW");
    auto* correction = new CImageCorrection;
    auto* description = new CImageDescription;
    setting->SetImageCorrection(correction);
    // Both parts are attached before ApplySetting fills them, so the setting sees the preset's
    // values through the same objects.
    setting->SetImageDescription(description);
    // The preset list's current setting (the current file's), else its standard one.
    gSetupHandler->ApplySetting(gSetupHandler->GetCurrentSettingId(), correction, description);
    // Index -1 appends. The list takes over the setting and counts as read afterwards.
    AddSetting(setting, -1);
}

// The record of a capture whose raw header is in memory, stored framed in the header's tag
// 46279. The frame takes the byte order of the file the document reads (big-endian for a
// capture that has none yet); the readers accept either order.
void CRawImageFile::CreateSourceInfoFromHeader()
{
    if (!fRawIFDs)
        return;
    delete fSourceInfo;
    // Nulled at once, because GetApproval on the next line looks into fSourceInfo. The level thus
    // comes from the header's tag or the document's member and not from a deleted record.
    fSourceInfo = nullptr;
    const int32_t approval = GetApproval();
    auto* record = new CSourceInfo;
    fSourceInfo = record;
    record->fMarked = true;
    record->fApproval = int16_t(approval);
    record->SetSourceType(1);
    fSourceType = 1;
    CDateTime date;
    if (ReadDateTimeTag(date))
        record->SetDateTime(date);
    const std::string host = GetHostRevision();
    // Limited to the first 256 characters of the header's host revision.
    if (!host.empty())
        record->fHostVersion = host.substr(0, 256);
    // The record is in place (with an empty capture record) while the document's values are
    // taken, so none of the getters comes back here.
    record->SetCaptureInfo(new CRawCaptureInfo(*this));
    RefreshImageUniqueID();

    // The record is serialised into memory first because its length is not known before; the write
    // position afterwards is the length of the framed record.
    CStreamDirectMemory memory(nullptr, 0);
    memory.SetByteOrder(fStream ? fStream->GetByteOrder() : true);
    record->WriteToWithLength(memory);
    const uint32_t length = memory.GetPosition();
    void* data = CRawTiffTag::NewData(length);
    // The record itself is already in place and stays usable; it just does not reach the header's
    // tag.
    if (!data) {
        DebugLog("CRawImageFile::CreateSourceInfoFromHeader - no memory %s", GetPath().c_str());
        return;
    }
    // Copied out of the temporary stream, whose memory ends with this function while the tag lives
    // on in the header.
    std::memcpy(data, memory.GetBlock(), length);
    fRawIFDs->SetTagData(kIfd0, kTagSourceInfo, data, length, true, eTiffByte);
}

void CRawImageFile::EnsureSourceInfo()
{
    if (fRawIFDs && !fSourceInfo)
        CreateSourceInfoFromHeader();
}

CSourceInfo* CRawImageFile::SetSourceInfo(const CSourceInfo* record)
{
    // Other kinds ignore the call and get their present record back. Passing the document's own
    // record is skipped too, as there is nothing to copy.
    if (fKind == kRawDocumentFile && record && record != fSourceInfo) {
        // Copied before the old record is deleted, so the given record may even refer to parts of
        // the old one while it is read.
        auto* copy = new CSourceInfo(*record);
        delete fSourceInfo;
        fSourceInfo = copy;
        RefreshImageUniqueID();
    }
    return fSourceInfo;
}

CSourceInfo* CRawImageFile::GetSourceInfo()
{
    // A failed read leaves the pointer null, so callers must test the answer, and the next call
    // tries to read again.
    if (!fSourceInfo)
        ReadSourceInfo();
    return fSourceInfo;
}

// ---- Approval ----

int32_t CRawImageFile::ApprovalFromFileName(const std::string& name)
{
    if (name.empty())
        return 1;
    // The first character alone decides and the levels count from 0: "A0012.vxf" gives 0 and
    // "C0012.vxf" gives 2. Any other start, an empty name included, gives the middle level 1.
    switch (name[0]) {
    case 'A':
        return 0;
    case 'B':
        return 1;
    case 'C':
        return 2;
    default:
        return 1;
    }
}

int32_t CRawImageFile::GetApproval()
{
    int32_t stored = 0;
    // The tag holds the level plus one, which leaves 0 free for "not approved": a stored 3 is
    // level 2. A stored 0 falls through to the document's own level.
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, stored) && stored > 0)
        return stored - 1;
    if (fKind == kRawDocumentFile && fSourceInfo)
        fApprovalLevel = fSourceInfo->fApproval;
    // Negative levels are reported as 0 while the member keeps its value.
    return fApprovalLevel < 0 ? 0 : fApprovalLevel;
}

bool CRawImageFile::IsApproved()
{
    int32_t stored = 0;
    // The tag, when present, overrides the flag: 0 means not approved and a positive value
    // approved. Without it the flag from the storage record counts.
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, stored))
        fApproved = stored > 0;
    return fApproved;
}

// Puts the level into the member, the record and the header's tag, then into whichever file
// belongs to the kind: the capture's own entries, the whole document, or the sidecar of a foreign
// image.
int32_t CRawImageFile::SetApproval(int32_t level)
{
    // Kept for the foreign case at the end, where an unchanged level must not cause the sidecar to
    // be rewritten.
    const int32_t old = fApprovalLevel;
    fApprovalLevel = level;
    if (fSourceInfo)
        fSourceInfo->fApproval = int16_t(level);
    int32_t result = 0;
    if (fRawIFDs) {
        int32_t stored = 0;
        const bool existed = fRawIFDs->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, stored);
        // Written as level plus one, the form GetApproval undoes. An equal value is skipped, which
        // also spares the file a rewrite.
        if (!existed || stored != level + 1) {
            fRawIFDs->SetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, level + 1, 7);
            // A capture opened read only (a card's file) is never written to: the level
            // reaches the file the import writes.
            if (existed && !IsProtectedCapture()) {
                // The entries are rewritten in place in the open file. This is done for a tag that
                // existed before; a newly added one stays in the header in memory.
                CTempOpen open(this, false);
                CRawTiffIFD* makerNote = fRawIFDs->GetIFD(kMakerNoteIfd);
                if (!open.Failed() && fStream && makerNote && !makerNote->RewriteEntries(*fStream))
                    result = -1;
            }
        }
    }
    if (fKind == kRawDocumentFile && fSourceInfo && !IsProtectedCapture())
        result = Write();
    if (fKind == kRawDocumentForeign && old != level)
        result = WriteSettings();
    return result;
}

bool CRawImageFile::IsProtectedCapture() const
{
    // A document opened for writing is not protected, whatever its kind or name. With read-only
    // access a capture is protected by its kind and other files by their extension.
    if (!IsReadOnlyAccess())
        return false;
    if (fKind == kRawDocumentCapture)
        return true;
    const std::string path = GetPath();
    const size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    return extension == "kvw" || extension == "KVW";
}

int32_t CRawImageFile::ReadIPTC()
{
    CTempOpen open(this, true);
    return fIPTCHandler.ReadFromIFD(fImageFileDirectory);
}

// A camera capture is read as the back wrote it: the header never changes the card's file.
void CRawImageFile::ReadCaptureHeaderInfo()
{
    CTempOpen open(this, true);
    if (!fStream)
        return;
    // Position and byte order are saved because the header reader moves the stream from which the
    // tree and others still read, and may change its order.
    const uint32_t position = fStream->GetPosition();
    const bool order = fStream->GetByteOrder();
    CCaptureHeader header(fStream);
    fStream->SetPosition(0);
    const bool read = header.ReadTiffHeader(false);
    fStream->SetByteOrder(order);
    fStream->SetPosition(position);
    if (!read)
        return;
    const CCaptureSettings& settings = header.GetSettings();
    // ReadSourceInfo may have ended without a record, as for a tree that did not open.
    if (!fSourceInfo)
        fSourceInfo = new CSourceInfo;
    fSourceInfo->SetSourceType(1);
    fSourceType = 1;
    fCaptureDate = CDateTime(uint16_t(settings.fYear), settings.fMonth, settings.fDay, settings.fHour, settings.fMinute,
                             settings.fSecond, 0);
    fSourceInfo->SetDateTime(fCaptureDate);

    auto* capture = new CRawCaptureInfo(settings, GetSensitivityGain());
    const uint32_t exposure = capture->GetExposureTime(false);
    uint32_t stored = 0;
    // The exposure is packed with its denominator in the low 16 bits, so a zero there means no
    // usable time. The header's tag is filled from the capture when it has none of its own and the
    // capture does.
    const bool hasExposure =
        fRawIFDs && fRawIFDs->GetRationalTag(kExifIfd, kExposureTime, stored) && (stored & 0xFFFF) != 0;
    if ((exposure & 0xFFFF) != 0 && !hasExposure && fRawIFDs)
        fRawIFDs->SetRationalTag(kExifIfd, kExposureTime, exposure);
    // The capture record must be attached before the next two calls: the image id is taken from
    // it, and SetRawSize sets the shot count in it when there is no header.
    fSourceInfo->SetCaptureInfo(capture);
    RefreshImageUniqueID();
    SetRawSize(settings.fRawWidth, settings.fRawHeight);

    // 0xFF is the header's "not stored": such a capture takes its level from its name, as one
    // without the byte does (taken literally it would be level 254).
    const uint8_t approval = settings.fApprovalLevel;
    // The byte counts from 1 like the maker note tag, so a stored 1 becomes level 0 and a stored 3
    // level 2.
    if (approval >= 1 && approval != 0xFF)
        SetApproval(approval - 1);
    else
        SetApproval(ApprovalFromFileName(GetFileName()));
}

CXMPData* CRawImageFile::GetXMPData()
{
    if (!fXMPData)
        ReadXMPData();
    return fXMPData;
}

void CRawImageFile::SetXMPData(const CXMPData& data)
{
    // The stored properties are read first: merging into nothing would write the file's packet
    // back with only the new ones.
    if (CXMPData* xmp = GetXMPData())
        xmp->MergeFrom(data);
    else
        fXMPData = new CXMPData(data);
    // IPTC follows XMP after each merge, so the two sets do not drift apart.
    SyncIPTCFromXMP();
}

void CRawImageFile::SetIPTCText(uint8_t dataset, const std::string& text)
{
    // An equal text is not added again, which keeps an unchanged dataset as it is.
    if (fIPTCHandler.GetTag(dataset, 0).GetValue() != text)
        fIPTCHandler.AddTag(CTagIPTC(dataset, text));
}

// Copies the XMP properties into their IPTC datasets: 80 creator, 116 rights, 120 description, 55
// and 56 the two halves of the creation date, 25 the keywords. ImportIPTCIntoXMP uses the same
// pairs the other way round.
void CRawImageFile::SyncIPTCFromXMP()
{
    if (!fXMPData)
        return;
    // XMP text is UTF-8 while the IPTC values here are held in the system's encoding, so each text
    // passes through this step.
    const auto local = [](const std::string& text) {
        return ConvertTextEncoding(text, kEncodingUTF8, kEncodingSystemDefault);
    };
    SetIPTCText(80, local(fXMPData->GetProperty(kXMPCreator)));
    SetIPTCText(116, local(fXMPData->GetProperty(kXMPRights)));
    SetIPTCText(120, local(fXMPData->GetProperty(kXMPDescription)));
    const std::string created = fXMPData->GetProperty(kXMPDateCreated);
    std::string date = created, time;
    // IPTC wants date and time apart and without separators: "2015-03-04T10:20:30+01:00" becomes
    // the date "20150304" and the time "102030+0100".
    if (const size_t t = created.find('T'); t != std::string::npos) {
        date = created.substr(0, t);
        time = created.substr(t + 1);
        time.erase(std::remove(time.begin(), time.end(), ':'), time.end());
        date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    }
    SetIPTCText(55, date);
    SetIPTCText(56, time);
    // All old keywords go first, so that one removed from XMP does not survive in IPTC.
    while (fIPTCHandler.RemoveTags(25)) {   // one dataset per call
    }
    std::vector<std::string> keywords;
    fXMPData->GetPropertyArray(kXMPSubject, &keywords, INT32_MAX);
    for (const std::string& keyword : keywords)
        fIPTCHandler.AddTag(CTagIPTC(25, local(keyword)));
}

int32_t CRawImageFile::GetRating()
{
    if (fMadeFromDate)
        return 0;
    const CXMPData* xmp = GetXMPData();
    if (!xmp)
        return 0;
    // The first digit in the text decides: "4" gives 4, while "8" lies beyond the five stars and
    // gives 0. A text without digits is no rating.
    for (const char c : xmp->GetProperty(kXMPRating))
        if (c >= '0' && c <= '9')
            return c <= '5' ? c - '0' : 0;
    return 0;
}

void CRawImageFile::SetRating(int32_t rating)
{
    rating = std::clamp(rating, 0, 5);
    CXMPData data;
    // A rating of 0 is stored as an empty text, so an unrated image carries no number.
    data.SetProperty(kXMPRating, rating == 0 ? std::string() : std::to_string(rating));
    SetXMPData(data);
    // A foreign image's packet goes to its sidecar, which WriteXMPData replaces as a whole, so
    // there is no tree to open or write.
    if (fKind == kRawDocumentForeign) {
        WriteXMPData(false);
        return;
    }
    // Keeps the file open for writing around the packet and the tree. The explicit write below
    // matters when the document was open before the call, because this scope then does not close
    // it.
    CTempOpen open(this, false);
    WriteXMPData(false);
    if (fImageFileDirectory && fImageFileDirectory->IsChanged())
        fImageFileDirectory->Write();
}

int32_t CRawImageFile::SetGPSDirectory(CRawTiffIFD* directory)
{
    if (fRawIFDs) {
        fRawIFDs->SetIFD(kGpsIfd, directory);
        return 0;
    }
    delete fGPSIFD;
    // Without a header the document keeps a copy of its own and the caller's directory is left
    // alone. A null directory clears the copy and answers -1.
    fGPSIFD = directory ? new CRawTiffIFD(*directory) : nullptr;
    return directory ? 0 : -1;
}

bool CRawImageFile::ReadXMPData()
{
    if (!fXMPData)
        fXMPData = new CXMPData;
    if (fKind == kRawDocumentForeign) {
        // The file itself is never read for it: the packet lives in the sidecar.
        std::string packet;
        try {
            // An unreadable sidecar is logged and leaves the packet empty, so the document ends up
            // without properties and not with half-read ones.
            std::unique_ptr<CKeyCoder> coder = OpenSidecarCoder(false);
            if (coder && coder->HasKey("XMPData"))
                packet = coder->GetString("XMPData");
        } catch (const std::exception&) {
            DebugLog("CRawImageFile::ReadXMPData - catch %s", GetPath().c_str());
        }
        fXMPData->ReadData(packet.data(), uint32_t(packet.size()));
        // The answer tells whether any property was found, not whether reading worked.
        return fXMPData->HasAnyProperty();
    }
    CTempOpen open(this, true);
    fXMPData->ReadFromIFD(fImageFileDirectory);
    return fXMPData->HasAnyProperty();
}

void CRawImageFile::ImportIPTCIntoXMP()
{
    // Existing XMP wins outright: a single property is enough to stop the import, so old IPTC
    // values cannot mix with newer XMP ones.
    if (!fXMPData || fXMPData->HasAnyProperty() || fIPTCHandler.GetTagCount() == 0)
        return;
    const auto text = [&](uint8_t dataset, uint32_t index) {
        return ConvertTextEncoding(fIPTCHandler.GetTag(dataset, index).GetValue(), kEncodingSystemDefault,
                                   kEncodingUTF8);
    };
    const struct {
        uint8_t fDataset;
        int32_t fProperty;
    } simple[] = {{80, kXMPCreator}, {116, kXMPRights}, {120, kXMPDescription}};
    // Empty datasets are left out, so they do not create empty properties.
    for (const auto& entry : simple)
        if (const std::string value = text(entry.fDataset, 0); !value.empty())
            fXMPData->SetProperty(entry.fProperty, value);

    std::vector<std::string> keywords;
    // The loop relies on an index past the last keyword giving an empty text. An empty keyword in
    // the middle ends the list as well.
    for (uint32_t index = 0;; ++index) {
        std::string keyword = text(25, index);
        if (keyword.empty())
            break;
        keywords.push_back(std::move(keyword));
    }
    // Without keywords dc:subject is an empty list (setting from no items changes nothing).
    if (keywords.empty())
        fXMPData->SetProperty(kXMPSubject, std::string());
    else
        fXMPData->SetPropertyArray(kXMPSubject, keywords);

    std::string date = text(55, 0);
    // A time without a date is not imported.
    if (date.empty())
        return;
    // Puts the separators back: "20150304" becomes "2015-0304" and then "2015-03-04". Each test
    // looks at the text as already lengthened, so a bare year stays as it is.
    if (date.size() > 4)
        date.insert(4, "-");
    if (date.size() > 7)
        date.insert(7, "-");
    std::string time = text(56, 0);
    if (!time.empty()) {
        // With "102030+0100" the three inserts give "10:2030+0100", "10:20:30+0100" and finally
        // "10:20:30+01:00". Shorter times stop at the insert they no longer reach.
        if (time.size() > 2)
            time.insert(2, ":");
        if (time.size() > 5)
            time.insert(5, ":");
        if (time.size() > 11)
            time.insert(11, ":");
        date += "T" + time;
    }
    fXMPData->SetProperty(kXMPDateCreated, date);
}

CGPSHelper* CRawImageFile::GetGPSHelper()
{
    // The GPS directory is looked for once per document; a document without one has no fix.
    if (!fGPSHelper && !fGPSRead) {
        CTempOpen open(this, true);
        if (fImageFileDirectory) {
            // Set once a tree was really there, so a document whose file could not be opened gets
            // another look later.
            fGPSRead = true;
            if (CImageFileDirectory* gps = fImageFileDirectory->GetSubDirectory(kTagGPS))
                fGPSHelper = new CGPSHelper(gps);
        }
    }
    return fGPSHelper;
}

// ---- Names ----

std::string CRawImageFile::GetFileName()
{
    if (fFileName.empty()) {
        const std::string path = GetPath();
        const size_t slash = path.rfind('/');
        fFileName = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return fFileName;
}

std::string CRawImageFile::GetShortName()
{
    if (fShortName.empty()) {
        fShortName = GetFileName();
        // Cuts an extension of exactly three characters: "A0012.vxf" becomes "A0012", while
        // "A0012.tiff" keeps its ending. A name of four characters such as ".vxf" is left whole so
        // that the result is not empty.
        if (fShortName.size() > 4 && fShortName[fShortName.size() - 4] == '.')
            fShortName.resize(fShortName.size() - 4);
    }
    return fShortName;
}

void CRawImageFile::SetImageCache(CImageCache* cache)
{
    gImageCache = cache;
}

CImageCache* CRawImageFile::GetImageCache()
{
    return gImageCache;
}

// ---- Virtual operations of later owners ----

bool CRawImageFile::IsPreviewCached()
{
    return false;
}

// ---- Settings ----

namespace {
constexpr const char* kFailedSettingName = "Failed to read settings!";
// The settings document of a raw file is stored in blocks of this size, so that most rewrites
// fit the place the last one took.
constexpr uint32_t kSettingsBlock = 400000;

// A complete setting with default parts, so users of the list can work on when the stored document
// does not read. Its name is what marks it.
CHistoryEntry* NewFailedSetting()
{
    auto* setting = new CHistoryEntry;
    setting->SetImageCorrection(new CImageCorrection);
    setting->SetImageDescription(new CImageDescription);
    setting->SetName(kFailedSettingName);
    return setting;
}

// A key coder over the settings document of tag 50457: its 32-bit count (in the stream's byte
// order) must fit the tag's data. Null when the tag is missing or holds no document.
std::unique_ptr<CKeyCoder> SettingsTagCoder(CImageFileDirectory& tree, bool& present)
{
    uint64_t size = 0;
    CStream* stream = tree.GetTagStream(kTagSettingsXML, &size);
    // Reported apart from the coder because the two failures differ: a missing tag sends
    // ReadSettings to the older formats, while a present tag without a usable document is an
    // error.
    present = tree.FindTag(kTagSettingsXML) != nullptr;
    if (!stream || size < 4 || !gStreamFactory)
        return nullptr;
    const uint32_t length = stream->ReadUInt32();
    // Compared in 64 bits so that a count near the 32-bit limit cannot wrap and seem to fit.
    if (length == 0 || uint64_t(length) + 4 > size) {
        DebugMessage("CRawImageFile - a settings document of %u bytes does not fit its tag of %llu bytes", length,
                     (unsigned long long)size);
        return nullptr;
    }
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(stream, length));
}

void DecodeSettingsArray(CKeyCoder& coder, std::vector<CImageSetting*>& settings)
{
    const size_t count = coder.GetCoderArray("ImageSettings").size();
    if (count == 0)
        return;
    std::vector<CStreamable*> records;
    const size_t first = settings.size();
    // The empty entries go into the owning list before they are decoded. If decoding throws,
    // ReadSettings clears the list and frees them.
    for (size_t index = 0; index < count; ++index) {
        settings.push_back(new CHistoryEntry);
        records.push_back(settings.back());
    }
    uint64_t decoded = count;
    coder.GetObjectArray("ImageSettings", records.data(), decoded);
    (void)first;
}
}   // namespace

CFileSpec CRawImageFile::GetSidecarSpec() const
{
    // Appended to the full name, extension included: "a.jpg" and "a.tif" in one folder keep
    // separate sidecars, "a.jpg.zevs" and "a.tif.zevs".
    CFileSpec spec((GetPath() + ".zevs").c_str());
    spec.SetCreator(0x20202020);
    spec.SetType(0x20202020);
    return spec;
}

CStream* CRawImageFile::OpenSidecarStream(bool readOnly) const
{
    if (fKind != kRawDocumentForeign || !gStreamFactory)
        return nullptr;
    CFileSpec spec = GetSidecarSpec();
    spec.SetAccessMode(readOnly ? CFileSpec::kAccessReadOnly : CFileSpec::kAccessReadWrite);
    // For reading, a missing sidecar is the normal case of an image nobody has edited, so the
    // answer is null. The caller owns the returned stream.
    if (readOnly && !gStreamFactory->Exists(spec))
        return nullptr;
    return gStreamFactory->OpenStream(spec);
}

// Replaces the settings list with the stored one, from the sidecar of a foreign image or from the
// settings tags of other files. The answer is 0 when a list was read and -1 for a failure or an
// empty list.
int32_t CRawImageFile::ReadSettings()
{
    fSettingChanged = false;
    // A document described by a storage record has no stored settings; whatever list it holds
    // stays untouched.
    if (fKind == kRawDocumentCameraStorage && fX12ImageData)
        return 0;
    int32_t result = 0;
    std::unique_ptr<CTempOpen> open;
    if (fKind != kRawDocumentForeign && !IsOpen())
        open = std::make_unique<CTempOpen>(this, true);
    ClearSettings();
    try {
        if (fImageFileDirectory || fKind == kRawDocumentForeign) {
            std::unique_ptr<CKeyCoder> coder;
            bool present = false;
            if (fKind == kRawDocumentForeign) {
                std::unique_ptr<CStream> sidecar(OpenSidecarStream(true));
                present = sidecar != nullptr;
                if (sidecar && gStreamFactory) {
                    sidecar->SetPosition(0);
                    coder.reset(gStreamFactory->NewKeyCoder(sidecar.get(), sidecar->GetSize()));
                }
            } else {
                coder = SettingsTagCoder(*fImageFileDirectory, present);
            }
            if (coder) {
                DecodeSettingsArray(*coder, fSettings);
                // Taken over unchecked here and limited to the list further down, once all sources
                // have been tried.
                fCurrentIndex = coder->GetInt("CurrentIx");
                if (fKind == kRawDocumentForeign && coder->HasKey("Approval")) {
                    // The sidecar is where a foreign image's level is kept, so reading the
                    // settings also restores it, in the document and in its record.
                    fApprovalLevel = coder->GetInt("Approval");
                    if (fSourceInfo)
                        fSourceInfo->fApproval = int16_t(fApprovalLevel);
                }
            } else if (present) {
                // Thrown so that the catch below puts in the placeholder. Falling through to the
                // older formats would pass over a document that does exist.
                throw std::runtime_error("the settings document does not parse");
            } else if (fKind != kRawDocumentForeign) {
                ReadOldSettings();
            }
        }
    } catch (const std::exception&) {
        // Whatever was decoded before the exception is dropped, so the placeholder stands alone.
        ClearSettings();
        fSettings.push_back(NewFailedSetting());
        fCurrentIndex = 0;
        DebugLog("CRawImageFile::ReadSettings failed %s", GetPath().c_str());
        result = -1;
    }
    open.reset();

    // An empty list does not count as read, so the next caller that needs a setting tries again.
    if (fSettings.empty()) {
        fSettingsRead = false;
        result = -1;
    } else {
        // Limits the stored index to the list: with three settings a 7 becomes 2, and a negative
        // index becomes 0.
        if (fCurrentIndex > int32_t(fSettings.size()) - 1)
            fCurrentIndex = int32_t(fSettings.size()) - 1;
        if (fCurrentIndex < 0)
            fCurrentIndex = 0;
        if (fKind == kRawDocumentFile) {
            int32_t width = 0, height = 0;
            GetImageSize(width, height);
            // The crops are converted with the current image size as their base, which for this
            // kind comes from the header or the capture record.
            for (CImageSetting* setting : fSettings)
                if (setting && setting->GetImageDescription())
                    setting->GetImageDescription()->ConvertCropToRelative(width, height);
        }
        // A placeholder for a document that did not parse is no read list: the writers store
        // settings only when they were read, so the stored document survives.
        fSettingsRead = result == 0;
    }
    // Last, because it compares the first and the current setting and needs the final index.
    UpdateSettingChanged();
    return result;
}

void CRawImageFile::ReadOldSettings()
{
    uint64_t size = 0;
    if (CStream* stream = fImageFileDirectory->GetTagStream(kTagSettings, &size)) {
        // The older tag holds the current index, the number of settings, and then each setting
        // behind its own length. The end is kept in 64 bits to check those lengths against it.
        const uint64_t end = uint64_t(stream->GetPosition()) + size;
        const int32_t current = stream->ReadInt32();
        const uint32_t count = stream->ReadUInt32();
        // Each setting needs at least its four length bytes, so a larger count cannot be true and
        // would only drive the loop through foreign bytes.
        if (uint64_t(count) * 4 > size)
            throw std::runtime_error("more settings than the tag holds");
        for (uint32_t index = 0; index < count; ++index) {
            const uint32_t length = stream->ReadUInt32();
            const uint64_t start = stream->GetPosition();
            if (start + length > end)
                throw std::runtime_error("a setting beyond its tag");
            // Owned by the unique pointer until it has been read, so the exceptions around it do
            // not leak a setting.
            auto setting = std::make_unique<CHistoryEntry>();
            if (!setting->ReadFrom(*stream))
                throw std::runtime_error("a setting that does not read");
            fSettings.push_back(setting.release());
            // Moves on by the stored length and not by what was read, so a setting with more
            // fields than this reader knows does not upset the next one.
            stream->SetPosition(uint32_t(start + length));
        }
        fCurrentIndex = current;
        return;
    }
    // The oldest form is a single correction followed by its description, without index or name.
    // Date and user name are therefore borrowed from the document.
    if (CStream* stream = fImageFileDirectory->GetTagStream(kImageSettings, &size)) {
        auto correction = std::make_unique<CImageCorrection>();
        auto description = std::make_unique<CImageDescription>();
        if (!correction->ReadFrom(*stream) || !description->ReadFrom(*stream))
            throw std::runtime_error("the oldest settings do not read");
        auto setting = std::make_unique<CHistoryEntry>();
        setting->SetImageCorrection(correction.release());
        setting->SetImageDescription(description.release());
        setting->SetCreated(fCaptureDate);
        setting->SetUserName(GetShortName());
        fSettings.push_back(setting.release());
        fCurrentIndex = 0;
    }
}

// Stores the settings list and the current index, in the sidecar for foreign images and in the
// settings tag for others. The answer is 0 or -1; exceptions end as -1.
int32_t CRawImageFile::WriteSettings()
{
    try {
        // If this scope opened the file, its end also writes the changed tree. If the file was
        // already open, the tree stays changed until its holder writes or closes it.
        CTempOpen open(this, false);
        std::unique_ptr<CKeyCoder> coder;
        if (fKind == kRawDocumentForeign) {
            if (!gStreamFactory)
                return -1;
            // The keys others wrote into the sidecar are kept: start from the stored document.
            std::unique_ptr<CStream> stored(OpenSidecarStream(true));
            if (stored)
                stored->SetPosition(0);
            const bool hasStored = stored && stored->GetSize() > 0;
            // A coder without a stream starts as an empty document, which is the case of a sidecar
            // that does not exist yet or has no content.
            coder.reset(gStreamFactory->NewKeyCoder(hasStored ? stored.get() : nullptr,
                                                    hasStored ? stored->GetSize() : 0));
        } else if (gStreamFactory) {
            coder.reset(gStreamFactory->NewKeyCoder(nullptr, 0));
        }
        if (!coder)
            return -1;
        // The identifier is made once and then kept, because the coder of a foreign image starts
        // from the stored document.
        if (!coder->HasKey("GUID")) {
            const std::string guid = CreateGUID();
            if (!guid.empty())
                coder->PutString("GUID", guid);
        }
        // An empty list writes no array, so for a sidecar the settings stored earlier stay in the
        // document.
        if (!fSettings.empty()) {
            std::vector<const CStreamable*> records(fSettings.begin(), fSettings.end());
            coder->PutObjectArray("ImageSettings", records.data(), records.size());
        }
        coder->PutInt("CurrentIx", fCurrentIndex);
        if (fKind == kRawDocumentForeign) {
            coder->PutInt("Approval", fApprovalLevel);
            // A new file replaces the sidecar only once it is complete, so a failed write never
            // leaves the photographer's settings half written or with the old one's tail.
            std::unique_ptr<CReplacingStream> sidecar(gStreamFactory->NewReplacingStream(GetSidecarSpec()));
            if (!sidecar || coder->WriteToStream(*sidecar, false) != 0 || sidecar->Commit() != 0)
                return -1;
            return 0;
        }
        if (!fImageFileDirectory)
            return -1;
        const uint32_t size = coder->GetStreamSize();
        if (size == 0)
            return -1;
        // Rounds up to whole blocks with some room to spare: 1 byte reserves 400000, 450000 bytes
        // reserve 800000, and exactly 400000 bytes take a second block as well.
        const uint64_t reserved = (uint64_t(size) / kSettingsBlock + 1) * kSettingsBlock;
        // Refused while the size is still 64 bits wide, before the cast to 32 bits.
        if (reserved > INT32_MAX)
            return -1;
        CStream* stream = fImageFileDirectory->CreateTagData(kTagSettingsXML, uint32_t(reserved), eTiffByte);
        if (!stream)
            return -1;   // the settings were not stored
        if (coder->WriteToStream(*stream, true) != 0)
            return -1;
        return 0;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteSettings - catch %s", GetPath().c_str());
        return -1;
    }
}

// Answers a usable setting in every case: the one at the current index, else the last of the list,
// else a newly made placeholder that joins the list and becomes current. The list keeps ownership.
CImageSetting* CRawImageFile::CurrentSetting()
{
    if (!fSettingsRead) {
        try {
            ReadSettings();
        } catch (const std::exception&) {
            DebugLog("CRawImageFile::CurrentSetting - catch %s", GetPath().c_str());
        }
    }
    if (fCurrentIndex >= 0 && fCurrentIndex < int32_t(fSettings.size()) && fSettings[size_t(fCurrentIndex)])
        return fSettings[size_t(fCurrentIndex)];
    if (!fSettings.empty() && fSettings.back())
        return fSettings.back();
    auto* setting = new CImageSetting(new CImageCorrection, new CImageDescription);
    setting->SetName(kFailedSettingName);
    fSettings.push_back(setting);
    fCurrentIndex = int32_t(fSettings.size()) - 1;
    return setting;
}

CImageSetting* CRawImageFile::GetSetting(int32_t index)
{
    if (!fSettingsRead)
        ReadSettings();
    // The cast folds the test for negative numbers into the upper bound: -1 becomes 4294967295,
    // which is beyond the list, and gives null.
    return uint32_t(index) < fSettings.size() ? fSettings[uint32_t(index)] : nullptr;
}

int32_t CRawImageFile::GetSettingCount()
{
    if (!fSettingsRead)
        ReadSettings();
    return int32_t(fSettings.size());
}

// The list takes over the setting. A negative or too large index appends, otherwise the setting is
// inserted before the one at that place; the answer is its position, or -1 for null.
int32_t CRawImageFile::AddSetting(CImageSetting* setting, int32_t index)
{
    if (!setting)
        return -1;
    if (fKind == kRawDocumentForeign) {
        // Foreign images have no raw data to correct, so the setting is put on the defaults for
        // them, and dust points are not checked.
        setting->SetNonRawDefaults();
    } else if (CSourceInfo* record = GetSourceInfo()) {
        // Dust points of another back, or outside this image, do not belong to it.
        if (CImageCorrection* correction = setting->GetImageCorrection()) {
            int32_t width = 0, height = 0;
            GetImageSize(width, height);
            correction->ValidateDustPoints(width, height, GetRelativeOrientation(),
                                           BackSerialNumberText(record->GetCaptureInfo()), false);
        }
    }
    int32_t result;
    if (index < 0 || index >= int32_t(fSettings.size())) {
        fSettings.push_back(setting);
        result = int32_t(fSettings.size()) - 1;
    } else {
        fSettings.insert(fSettings.begin() + index, setting);
        result = index;
    }
    // Marks the list as read even if the stored one was not loaded, so that it is not overwritten
    // by a later read. Callers who want the stored settings must load them first, as
    // AddDefaultSetting does through GetSettingCount.
    fSettingsRead = true;
    return result;
}

CImageSetting* CRawImageFile::DetachSetting(int32_t index)
{
    if (index < 0 || index >= int32_t(fSettings.size()))
        return nullptr;
    // Worked out before the erase shifts the indices. The changed flag compares the first setting
    // with the current one, so removing any other cannot alter it.
    const bool noted = index == 0 || index == fCurrentIndex;
    CImageSetting* setting = fSettings[size_t(index)];
    fSettings.erase(fSettings.begin() + index);
    // Keeps the index on the same setting, or on a neighbour if that one went. With three settings
    // and index 2, removing the first gives 1; removing the third also gives 1, the new last one.
    // An emptied list leaves -1.
    if (fCurrentIndex > index || fCurrentIndex == int32_t(fSettings.size()))
        --fCurrentIndex;
    if (noted)
        UpdateSettingChanged();
    return setting;
}

bool CRawImageFile::DeleteSetting(int32_t index)
{
    if (index < 0 || index >= int32_t(fSettings.size()))
        return false;
    // DetachSetting hands the setting over, so it has to be deleted here.
    delete DetachSetting(index);
    return true;
}

void CRawImageFile::SetCurrentSettingIndex(int32_t index)
{
    // Choosing the current setting again keeps the cache; a real change drops it, since cached
    // results belong to the former setting. The index is not checked here, CurrentSetting deals
    // with one outside the list.
    if (index == fCurrentIndex)
        return;
    fCurrentIndex = index;
    UpdateSettingChanged();
    InvalidateCache();
}

void CRawImageFile::ClearSettings()
{
    for (CImageSetting* setting : fSettings)
        delete setting;
    fSettings.clear();
    fSettingChanged = false;
}

bool CRawImageFile::ReleaseSettings()
{
    if (fKind != kRawDocumentFile && fKind != kRawDocumentForeign)
        return false;
    // ClearSettings resets the flag, but releasing the memory does not undo the user's changes, so
    // the flag is carried over. With fSettingsRead false the next access loads the list again.
    const bool changed = fSettingChanged;
    ClearSettings();
    fSettingsRead = false;
    fSettingChanged = changed;
    return true;
}

void CRawImageFile::GetCaptureWhiteGains(double gains[3])
{
    // Gains of 1 are the answer without a capture record. The member is used directly and not
    // GetSourceInfo, so this call does not start reading the file.
    gains[0] = gains[1] = gains[2] = 1.0;
    CSourceInfo* record = fSourceInfo;
    if (record && record->GetSourceType() == 1 && record->GetCaptureInfo())
        record->GetCaptureInfo()->GetBufferInfo().GetNeutral(gains);
}

// Sets fSettingChanged by comparing the current setting with the first one. Index 0 would be
// compared with itself, so it counts as unchanged without any work.
void CRawImageFile::UpdateSettingChanged()
{
    fSettingChanged = false;
    if (fCurrentIndex < 1 || fCurrentIndex >= int32_t(fSettings.size()) || !fSettings[0] ||
        !fSettings[size_t(fCurrentIndex)])
        return;
    // Works on copies, because temperatures and tints are overwritten below and the stored
    // settings must not change from being compared.
    CImageSetting first(*fSettings[0]);
    CImageSetting current(*fSettings[size_t(fCurrentIndex)]);
    CImageSetting* copies[2] = {&first, &current};
    int32_t temperatures[2] = {};
    double tints[2] = {};
    bool anyZero = false;
    for (int i = 0; i < 2; ++i) {
        CImageCorrection* correction = copies[i]->GetImageCorrection();
        if (!correction)
            return;
        temperatures[i] = correction->GetColorTemperature();
        tints[i] = correction->GetTint();
        if (temperatures[i] > 0) {
            // A round trip through the slider positions puts both settings on the same grid, so
            // differences finer than a slider step do not count as a change.
            temperatures[i] = SliderPositionToTemperature(TemperatureToSliderPosition(temperatures[i]));
            tints[i] = TintFromSliderValue(TintToSliderValue(tints[i]));
        } else {
            anyZero = true;
        }
    }
    // A temperature of 0 stands for the capture's own white. It is replaced by the temperature and
    // tint worked out from the capture's gains, so a setting that names the same white explicitly
    // compares as equal.
    if (anyZero) {
        double gains[3];
        GetCaptureWhiteGains(gains);
        int32_t temperature = 0;
        double tint = 0;
        // On the sliders' grid like the stored temperatures, so that a setting that keeps the
        // capture's own white does not count as a change.
        GainsToTemperatureForCamera(GetCCDType(), GetIRFilter(), Matrix3x1(gains), temperature, tint, true);
        for (int i = 0; i < 2; ++i)
            if (temperatures[i] == 0) {
                temperatures[i] = temperature;
                tints[i] = tint;
            }
    }
    for (int i = 0; i < 2; ++i) {
        if (fKind == kRawDocumentForeign)
            copies[i]->GetImageCorrection()->SetNonRawDefaults();
        copies[i]->GetImageCorrection()->SetColorTemperature(temperatures[i]);
        copies[i]->GetImageCorrection()->SetTint(tints[i]);
    }
    // Any difference reported between the two adjusted copies counts as a change.
    fSettingChanged = first.Compare(current, "Initial", "Default", false) > 0;
}

// Stores the XMP packet in the sidecar of a foreign image or in the tag of other files. The answer
// is 0 or -1, and exceptions end as -1.
int32_t CRawImageFile::WriteXMPData(bool mergeCollected)
{
    try {
        CTempOpen open(this, false);
        // Loads the stored properties first if they are not in memory yet, so the packet written
        // back still contains them.
        if (!GetXMPData())
            return -1;
        const std::string packet = GetXMPPacket(mergeCollected);
        if (fKind == kRawDocumentForeign) {
            if (!gStreamFactory)
                return -1;
            // Other keys of the sidecar are kept; a sidecar that does not parse is left as it is.
            std::unique_ptr<CStream> stored(OpenSidecarStream(true));
            if (stored)
                stored->SetPosition(0);
            const bool hasStored = stored && stored->GetSize() > 0;
            std::unique_ptr<CKeyCoder> coder(
                gStreamFactory->NewKeyCoder(hasStored ? stored.get() : nullptr, hasStored ? stored->GetSize() : 0));
            if (!coder)
                return -1;
            coder->PutString("XMPData", packet);
            // The old sidecar is closed before its replacement is committed over it.
            stored.reset();
            std::unique_ptr<CReplacingStream> sidecar(gStreamFactory->NewReplacingStream(GetSidecarSpec()));
            if (!sidecar || coder->WriteToStream(*sidecar, false) != 0 || sidecar->Commit() != 0)
                return -1;
            return 0;
        }
        if (!fImageFileDirectory)
            return -1;
        // An empty packet removes the tag: nothing to store is no failure.
        const int32_t written = WriteXMPTag(fImageFileDirectory, packet);
        return packet.empty() ? 0 : written;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteXMPData - catch %s", GetPath().c_str());
        return -1;
    }
}

std::string CRawImageFile::GetSerialNumber()
{
    return std::string();
}

std::string CRawImageFile::GetModel()
{
    return std::string();
}

std::string CRawImageFile::GetLensModel()
{
    return std::string();
}

void CRawImageFile::GetNeutralWhite(double& temperature, double& tint)
{
    temperature = 0;
    tint = 0;
}

std::string CRawImageFile::CreateGUID()
{
    return std::string();
}

bool CRawImageFile::IsPreviewStored()
{
    return true;
}

int32_t CRawImageFile::WritePreviewFile(const CFileSpec&)
{
    return 0;
}

int32_t CRawImageFile::UnsupportedOperation()
{
    return kErrFailed;
}

// ---- Capture values ----

CRawCaptureInfo* CRawImageFile::GetCaptureRecord()
{
    // May read the file the first time. Both steps can be missing, so each caller has to deal with
    // null.
    CSourceInfo* source = GetSourceInfo();
    return source ? source->GetCaptureInfo() : nullptr;
}

double CRawImageFile::GetIsoGain()
{
    int32_t level = 0;
    const bool found = fRawIFDs && CRawImageFileData::GetWhiteLevel(fRawIFDs, level);
    // A white level of 0 or below would give no gain or a negative one: the ISO value decides.
    if (found && level > 0)
        return 65536.0 / (double(level) + 1.0);
    // Used for the log line alone: 0 reports a stored level that was unusable, 65535 that none was
    // found.
    const int32_t whiteLevel = found ? 0 : 65535;
    const double gain = GetIsoValueBasedIsoGain();
    if (IsDebugKeySet("LogGain"))
        DebugMessage("CRawImageFile::GetIsoGain() GetWhiteLevel() returned false wl=%d reverting to "
                     "GetIsoValueBasedIsoGain() -> %g",
                     whiteLevel, gain);
    return gain;
}

double CRawImageFile::GetIsoValueBasedIsoGain()
{
    CSourceInfo* source = GetSourceInfo();
    if (!source) {
        if (IsDebugKeySet("LogGain"))
            DebugMessage(
                "CRawImageFile::GetIsoValueBasedIsoGain(): SourceInfo is NULL -> returning fallback value 1.0");
        return 1.0;
    }
    const CRawCaptureInfo* record = source->GetCaptureInfo();
    if (!record) {
        if (IsDebugKeySet("LogGain"))
            DebugMessage(
                "CRawImageFile::GetIsoValueBasedIsoGain(): RawCaptureInfo is NULL -> returning fallback value 1.0");
        return 1.0;
    }
    return record->GetIsoValueBasedIsoGain();
}

// What remains of the ISO value once the base ISO and the digital gain are divided out: ISO 400
// with base 50 and gain 2 gives 4. Without a source or capture record the answer is 1.
double CRawImageFile::GetAnalogGain()
{
    const double iso = GetISO();
    CSourceInfo* source = GetSourceInfo();
    if (!source) {
        if (IsDebugKeySet("LogGain"))
            DebugMessage("CRawImageFile::GetAnalogGain(): SourceInfo is NULL -> returning fallback value 1.0");
        return 1.0;
    }
    const CRawCaptureInfo* record = source->GetCaptureInfo();
    if (!record) {
        if (IsDebugKeySet("LogGain"))
            DebugMessage("CRawImageFile::GetAnalogGain(): RawCaptureInfo is NULL -> returning fallback value 1.0");
        return 1.0;
    }
    const double base = record->GetBaseIso();
    const double gain = GetIsoGain();
    // A base or gain of zero or less is left out of the divisor, which therefore stays positive.
    double divisor;
    if (gain > 0)
        divisor = base > 0 ? base * gain : gain;
    else
        divisor = base > 0 ? base : 1;
    // The debug value replaces the result after the record checks, so it has no effect on a
    // document without a capture record.
    if (IsDebugKeySet("AnalogGain"))
        return GetDebugKeyValue("AnalogGain");
    const double analog = iso / divisor;
    if (IsDebugKeySet("LogGain"))
        DebugMessage("baseIso=%g isoValue=%g isoGain=%g analogGain=%g", base, iso, gain, analog);
    return analog;
}

int32_t CRawImageFile::GetISO()
{
    int32_t iso = 50;
    if (fRawIFDs) {
        // Set again after a failed read, so the answer does not depend on what the call left in
        // the variable. A header without the tag gives 50 and does not fall back to the capture
        // record.
        if (!fRawIFDs->GetIntegerTag(kExifIfd, kISOSpeedRatings, iso))
            iso = 50;
    } else if (const CRawCaptureInfo* record = GetCaptureRecord()) {
        iso = record->GetIsoValue();
    }
    if (IsDebugKeySet("fakeIso"))
        iso = int32_t(GetDebugKeyValue("fakeIso"));
    return iso;
}

std::string CRawImageFile::GetDateTimeOriginal()
{
    char text[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kExifIfd, kDateTimeOriginal, text, sizeof text))
        return text;
    return std::string();
}

std::string CRawImageFile::GetDateTimeDigitized()
{
    char text[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kExifIfd, kDateTimeDigitized, text, sizeof text))
        return text;
    return std::string();
}

uint32_t CRawImageFile::GetExposureTime()
{
    // Packed as a fraction with the numerator in the upper and the denominator in the lower 16
    // bits: 1/60 is 0x0001003C. A value of 0 means unknown.
    uint32_t packed = 0;
    if (fRawIFDs) {
        if (!fRawIFDs->GetRationalTag(kExifIfd, kExposureTime, packed))
            packed = 0;
    } else if (fX12ImageData) {
        packed = fX12ImageData->GetExposureTime();
    }
    return packed;
}

uint32_t CRawImageFile::GetFNumber()
{
    uint32_t packed = 0;
    if (fRawIFDs) {
        if (!fRawIFDs->GetRationalTag(kExifIfd, kFNumber, packed))
            packed = 0;
    } else if (fX12ImageData) {
        packed = fX12ImageData->GetFNumber();
    }
    return packed;
}

uint32_t CRawImageFile::GetFocalLength()
{
    uint32_t packed = 0;
    if (fRawIFDs && !fRawIFDs->GetRationalTag(kExifIfd, kFocalLength, packed))
        packed = 0;
    return packed;
}

// The subject distance and the largest aperture come from the lens tables; until those stand
// both are unknown.
int32_t CRawImageFile::GetExposureProgram()
{
    int32_t program = 0;
    if (const CRawCaptureInfo* record = GetCaptureRecord(); !record || !record->GetExposureProgram(program))
        program = 0;
    return program;
}

int32_t CRawImageFile::GetMeteringMode()
{
    int32_t mode = 0;
    if (const CRawCaptureInfo* record = GetCaptureRecord(); !record || !record->GetMeteringMode(mode))
        mode = 0;
    return mode;
}

// The first timing value is in milliseconds and is preferred. Otherwise the packed exposure time
// is unpacked and a fixed 0.125 s added: 1/60 s gives about 0.142. A zero denominator gives -1,
// which callers must test for.
double CRawImageFile::GetIntegrationSeconds()
{
    double seconds;
    int32_t values[7];
    if (fRawIFDs && CRawImageFileData::GetExposureTimingVariables(fRawIFDs, values)) {
        seconds = values[0] * 0.001;
    } else {
        const uint32_t packed = GetExposureTime();
        const uint32_t denominator = packed & 0xFFFF;
        if (denominator != 0) {
            seconds = double(packed >> 16) / denominator + 0.125;
        } else {
            seconds = -1;
            DebugMessage("Warning! GetIntegrationSeconds() integration time unreliable %g returning -1", seconds);
        }
    }
    if (IsDebugKeySet("fakeIntegrationTime"))
        seconds = GetDebugKeyValue("fakeIntegrationTime") * 0.001;
    return seconds;
}

bool CRawImageFile::SetExposureTimingVariables(const int32_t values[7])
{
    if (!fRawIFDs)
        return false;
    // The debug value replaces the first entry in a copy, so the caller's array stays untouched.
    int32_t copy[7];
    std::memcpy(copy, values, sizeof copy);
    if (IsDebugKeySet("fakeIntegrationTime"))
        copy[0] = int32_t(GetDebugKeyValue("fakeIntegrationTime"));
    return fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, kExposureTimingVariablesMaker, copy, 7, eTiffLong);
}

int32_t CRawImageFile::GetExposureTimingFlag()
{
    int32_t values[7];
    return fRawIFDs && CRawImageFileData::GetExposureTimingVariables(fRawIFDs, values) ? 7 : 0;
}

double CRawImageFile::GetSensorTemperature()
{
    int32_t values[7];
    if (fRawIFDs && CRawImageFileData::GetExposureTimingVariables(fRawIFDs, values))
        return values[6] / 256.0;
    return -274;
}

// ---- Black noise and levels ----

bool CRawImageFile::GetBlackStandardDeviations(double* values, uint32_t& count)
{
    if (!fRawIFDs) {
        count = 0;
        return false;
    }
    // The count works both ways: on entry the room in the array, on success the number of values
    // filled in. The local copy keeps the caller's room intact for the single value tried below.
    uint32_t found = count;
    // A list needs more than one entry to be used; otherwise the single deviation is read and
    // returned as a list of one.
    if (CRawImageFileData::GetBlackStandardDeviations(fRawIFDs, values, found) && found > 1) {
        count = found;
        bool ok = true;
        double sum = 0;
        // A negative deviation makes the answer false, although values and count have been filled
        // in by then. Callers should go by the answer and not by the count.
        for (uint32_t i = 0; i < found; ++i) {
            if (values[i] < 0)
                ok = false;
            sum += values[i];
        }
        if (sum < 4)
            DebugMessage("Warning! sum of BlackStandardDeviations is %g", sum);
        return ok;
    }
    double value = 0;
    if (count > 0 && CRawImageFileData::GetBlackStandardDeviation(fRawIFDs, value)) {
        values[0] = value;
        count = 1;
        return true;
    }
    if (fKind == kRawDocumentFile)
        DebugMessage("Warning! GetBlackStandardDeviation returned false");
    return false;
}

bool CRawImageFile::GetBlackStandardDeviation(double& value)
{
    value = 0;
    int32_t stored = 0;
    if (!fRawIFDs || !fRawIFDs->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, stored))
        return false;
    value = stored;
    return true;
}

bool CRawImageFile::SetBlackStandardDeviation(double value)
{
    return CRawImageFileData::SetBlackStandardDeviation(fRawIFDs, value);
}

int32_t CRawImageFile::GetInputBlackLevel()
{
    int32_t level = 0;
    if (!fRawIFDs || !CRawImageFileData::GetBlackLevel(fRawIFDs, level))
        level = 0;
    return level;
}

bool CRawImageFile::GetWhiteLevel(uint16_t& level)
{
    int32_t value = 0;
    if (!fRawIFDs || !CRawImageFileData::GetWhiteLevel(fRawIFDs, value))
        return false;
    // Cut to 16 bits. On a false answer the caller's variable is not written.
    level = uint16_t(value);
    return true;
}

// ---- Sensor, sizes, orientation and crop ----

int32_t CRawImageFile::GetCCDType()
{
    // Asked in order: the maker note, the storage record, the capture record. The storage record
    // comes before the capture record, so a camera storage document answers without loading
    // anything.
    int32_t type = 0;
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, type))
        return type;
    if (fX12ImageData)
        return fX12ImageData->GetCCDType();
    if (const CRawCaptureInfo* record = GetCaptureRecord())
        return record->GetCCDType();
    return 0;
}

int32_t CRawImageFile::GetShotCount()
{
    if (fRawIFDs) {
        int32_t values[33];
        uint32_t count = 33;
        // The first value of the tag is the number of shots. A header without the tag means a
        // single shot and the capture record is not asked.
        if (fRawIFDs->GetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, values, count) && count > 0)
            return values[0];
        return 1;
    }
    if (const CRawCaptureInfo* record = GetCaptureRecord())
        return record->GetBufferInfo().GetShotCount();
    return 1;
}

int32_t CRawImageFile::GetComponentCount()
{
    // Without a header the shot count decides: one shot has 1 component per pixel, several have 3.
    // FinishSourceInfo relies on this while the record is already set, so the lookup does not
    // start another read.
    if (!fRawIFDs)
        return GetShotCount() < 2 ? 1 : 3;
    switch (CRawImageFileData::GetDataFormat(fRawIFDs, kRawIfd)) {
    case 4:
    case 5:
    case 6:
        return 3;
    case 7:
    case 8:
        return 6;
    case 9:
    case 10:
        return 4;
    case 11:
    case 12:
        return 16;
    default:
        return 1;
    }
}

bool CRawImageFile::GetRawSize(CXPoint& size)
{
    int32_t width = 0, height = 0;
    if (fRawIFDs) {
        if (!CRawImageFileData::GetRawSize(fRawIFDs, width, height))
            return false;
    } else if (const CRawCaptureInfo* record = GetCaptureRecord()) {
        width = record->GetBufferInfo().GetWidth();
        height = record->GetBufferInfo().GetHeight();
    } else {
        return false;
    }
    size.Set(width, height);
    return true;
}

bool CRawImageFile::GetBoundingBox(CXRect& box)
{
    if (fRawIFDs)
        return CRawImageFileData::GetRawCrop(fRawIFDs, box);
    if (const CRawCaptureInfo* record = GetCaptureRecord()) {
        int32_t top, left, bottom, right;
        if (!record->GetBufferInfo().GetBoundingBox(top, left, bottom, right))
            return false;
        // The buffer record gives its edges as top, left, bottom, right, while Set takes left,
        // top, right, bottom.
        box.Set(left, top, right, bottom);
        return true;
    }
    return false;
}

int32_t CRawImageFile::GetOrientation()
{
    if (fRawIFDs)
        return CRawImageFileData::GetRotation(fRawIFDs);
    if (const CRawCaptureInfo* record = GetCaptureRecord())
        return int32_t(record->GetRotation());
    // Unknown rotation. IsSideways takes it as upright.
    return -1;
}

int32_t CRawImageFile::GetRelativeOrientation()
{
    // The rotation as seen from the sensor's own mounting. It is not brought back to 0..359: an
    // upright image from a sensor mounted at 90 gives -90.
    return GetOrientation() - SensorRotationForType(GetCCDType());
}

int32_t CRawImageFile::GetSizingOrientation()
{
    // A merged multi-shot image is stored turned already.
    if (GetComponentCount() == 3 && GetShotCount() > 1)
        return 0;
    return GetOrientation();
}

// The size as the viewer sees it. With a header it is the raw crop, with the sides exchanged for a
// quarter turn, or 0 x 0 if there is no crop.
void CRawImageFile::GetImageSize(int32_t& width, int32_t& height)
{
    if (fRawIFDs) {
        CXRect box;
        width = height = 0;
        if (GetBoundingBox(box)) {
            width = box.GetWidth();
            height = box.GetHeight();
        }
        if (IsSideways(GetSizingOrientation()))
            std::swap(width, height);
        return;
    }
    width = fDirectoryWidth;
    height = fDirectoryHeight;
    const CRawCaptureInfo* record = GetCaptureRecord();
    // The record's size replaces the directory's for captures of source type 1, and is also noted
    // as the stored size. Camera storage documents keep the size given by their storage record.
    if (record && fSourceType == 1 && fKind != kRawDocumentCameraStorage) {
        width = fStoredWidth = record->GetImageWidth();
        height = fStoredHeight = record->GetImageHeight();
    }
}

int32_t CRawImageFile::GetStoredWidth()
{
    if (!fRawIFDs)
        return fDirectoryWidth;
    int32_t value = 0;
    // The tags describe the untouched raw image, so for a quarter turn the width is found in the
    // length tag: a 4000 x 3000 image turned by 90 is 3000 wide. GetStoredHeight picks the
    // opposite tag.
    const uint16_t tag = IsSideways(GetSizingOrientation()) ? kImageLength : kImageWidth;
    return fRawIFDs->GetIntegerTag(kRawIfd, tag, value) ? value : 0;
}

int32_t CRawImageFile::GetStoredHeight()
{
    if (!fRawIFDs)
        return fDirectoryHeight;
    int32_t value = 0;
    const uint16_t tag = IsSideways(GetSizingOrientation()) ? kImageWidth : kImageLength;
    return fRawIFDs->GetIntegerTag(kRawIfd, tag, value) ? value : 0;
}

void CRawImageFile::SetForeignSize(int32_t width, int32_t height)
{
    fDirectoryWidth = fStoredWidth = width;
    fDirectoryHeight = fStoredHeight = height;
}

void CRawImageFile::SetRawSize(int32_t width, int32_t height)
{
    if (fRawIFDs) {
        CRawImageFileData::SetRawSize(fRawIFDs, width, height);
    } else {
        fDirectoryWidth = fStoredWidth = width;
        fDirectoryHeight = fStoredHeight = height;
        if (fSourceInfo && fSourceInfo->GetCaptureInfo())
            fSourceInfo->GetCaptureInfo()->GetBufferInfo().SetShotCount(1);
    }
    fSourceType = 1;
}

bool CRawImageFile::IsUserCropSet()
{
    CXRect crop;
    if (!fRawIFDs || !CRawImageFileData::GetUserCrop(fRawIFDs, crop) || crop.IsEmpty())
        return false;
    int32_t width, height;
    GetImageSize(width, height);
    const int32_t cropWidth = crop.GetWidth(), cropHeight = crop.GetHeight();
    // A crop as large as the whole image is no user crop, in either orientation: for a 6000 x 4000
    // image both 6000 x 4000 and 4000 x 6000 answer false. The size alone is compared, not the
    // position.
    return !((cropWidth == width && cropHeight == height) || (cropWidth == height && cropHeight == width));
}

bool CRawImageFile::SetDefaultCrop(const CXRect& crop)
{
    return CRawImageFileData::SetRawCrop(fRawIFDs, crop);
}

bool CRawImageFile::SetOrientation(int32_t ifd0Rotation, int32_t rawRotation)
{
    if (!fRawIFDs)
        return false;
    // The first directory and the raw one carry separate orientations. If the first cannot be set,
    // the second is left alone and the answer is false.
    return fRawIFDs->SetIntegerTag(kIfd0, kOrientation, CRawImageFileData::RotationToOrientation(ifd0Rotation),
                                   eTiffShort) &&
           fRawIFDs->SetIntegerTag(kRawIfd, kOrientation, CRawImageFileData::RotationToOrientation(rawRotation),
                                   eTiffShort);
}

int32_t CRawImageFile::GetModelIndex()
{
    char model[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kIfd0, kModel, model, sizeof model))
        for (uint32_t code = 100; code <= 146; ++code)
            if (CameraBodyName(code) == model)
                return int32_t(code);
    return 99;
}

bool CRawImageFile::GetRawDataLocation(uint32_t& offset, uint32_t& byteCount)
{
    if (fRawIFDs)
        return CRawImageFileData::GetRawDataLocation(fRawIFDs, offset, &byteCount);
    CTempOpen open(this, true);
    const CTag* tag = fImageFileDirectory ? fImageFileDirectory->FindTag(kRawData) : nullptr;
    if (!tag)
        return false;
    // For data kept outside the directory entry the entry's value field is the offset. Data small
    // enough to sit in the entry itself have no offset, so 0 is given.
    offset = tag->HasExternalData() ? tag->GetValueField() : 0;
    byteCount = uint32_t(std::min<uint64_t>(tag->GetDataSize(), UINT32_MAX));
    return true;
}

bool CRawImageFile::IsHeaderComplete()
{
    return fRawIFDs && fRawIFDs->IsWithinFile(false);
}

uint32_t CRawImageFile::GetFileSize()
{
    return fRawIFDs ? fRawIFDs->GetFileSize() : 0;
}

// ---- Single tags ----

uint64_t CRawImageFile::GetImageUniqueID()
{
    // With a header its own id is the valid one; the member serves documents without a header.
    // SetImageUniqueID writes to the same place this reads from.
    return fRawIFDs ? CRawImageFileData::GetImageUniqueId(fRawIFDs) : fImageUniqueID;
}

bool CRawImageFile::SetImageUniqueID(uint64_t id)
{
    if (!fRawIFDs) {
        fImageUniqueID = id;
        return true;
    }
    return CRawImageFileData::SetImageUniqueId(fRawIFDs, id);
}

bool CRawImageFile::SetExposureTime(uint32_t packed)
{
    return fRawIFDs && fRawIFDs->SetRationalTag(kExifIfd, kExposureTime, packed);
}

bool CRawImageFile::SetFNumber(uint32_t packed)
{
    return fRawIFDs && fRawIFDs->SetRationalTag(kExifIfd, kFNumber, packed);
}

bool CRawImageFile::SetFocalLength(uint32_t packed)
{
    return fRawIFDs && fRawIFDs->SetRationalTag(kExifIfd, kFocalLength, packed);
}

bool CRawImageFile::SetISO(int32_t iso)
{
    return fRawIFDs && fRawIFDs->SetIntegerTag(kExifIfd, kISOSpeedRatings, iso, eTiffShort);
}

namespace {
// Reads one maker note integer and gives the fallback for a missing header or tag. The value is
// set again after a failed read, so nothing the call left in it gets out.
int32_t MakerInteger(const CRawTiffHeader* header, uint16_t tag, int32_t fallback)
{
    int32_t value = fallback;
    if (!header || !header->GetIntegerTag(kMakerNoteIfd, tag, value))
        value = fallback;
    return value;
}
}   // namespace

int32_t CRawImageFile::GetBackModel()
{
    return MakerInteger(fRawIFDs, kBackModelMaker, 0);
}

bool CRawImageFile::SetBackModel(int32_t model)
{
    return fRawIFDs && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kBackModelMaker, model, eTiffLong);
}

bool CRawImageFile::SetCCDType(int32_t type)
{
    return fRawIFDs && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, type, kTiffTypeChoose);
}

uint64_t CRawImageFile::GetRawCorrectionFlags()
{
    return fRawIFDs ? CRawImageFileData::GetRawCorrectionFlags(fRawIFDs) : 0;
}

bool CRawImageFile::SetRawCorrectionFlags(uint64_t flags)
{
    return fRawIFDs && CRawImageFileData::SetRawCorrectionFlags(fRawIFDs, flags);
}

int32_t CRawImageFile::GetFilmCurve()
{
    return fRawIFDs ? CRawImageFileData::GetFilmCurve(fRawIFDs) : 6;
}

bool CRawImageFile::SetFilmCurve(int32_t curve)
{
    return fRawIFDs && CRawImageFileData::SetFilmCurve(fRawIFDs, curve);
}

double CRawImageFile::GetSensitivityGain()
{
    int32_t type = 0;
    uint32_t count = 0, value = 0;
    const void* data = nullptr;
    if (!fRawIFDs || !fRawIFDs->GetTagInfo(kMakerNoteIfd, kSensitivityGainMaker, type, count, value, data))
        return 1.0;
    double gain = 1.0;
    // The gain is found stored both as a fraction and as a whole number, so the tag's type is
    // asked first and the matching reader used. A missing or unreadable tag means a gain of 1.
    if (type == eTiffRational || type == eTiffSRational) {
        if (!fRawIFDs->GetDoubleTag(kMakerNoteIfd, kSensitivityGainMaker, gain))
            gain = 1.0;
    } else {
        int32_t integer = 1;
        gain = fRawIFDs->GetIntegerTag(kMakerNoteIfd, kSensitivityGainMaker, integer) ? integer : 1.0;
    }
    return gain;
}

bool CRawImageFile::SetSensitivityGain(double gain)
{
    return fRawIFDs && CRawImageFileData::SetSensitivityGain(fRawIFDs, gain);
}

int32_t CRawImageFile::GetCaptureSource()
{
    return MakerInteger(fRawIFDs, kCaptureSourceMaker, 0);
}

bool CRawImageFile::SetCaptureSource(int32_t source)
{
    return fRawIFDs && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, source, kTiffTypeChoose);
}

int32_t CRawImageFile::GetCaptureFlags()
{
    return MakerInteger(fRawIFDs, kCaptureFlagsMaker, 0);
}

bool CRawImageFile::SetCaptureFlags(int32_t flags)
{
    return fRawIFDs && fRawIFDs->SetIntegerTag(kMakerNoteIfd, kCaptureFlagsMaker, flags, kTiffTypeChoose);
}

int32_t CRawImageFile::GetIRFilter()
{
    int32_t filter = 0;
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kIRFilterMaker, filter))
        return filter;
    // The capture record is asked for source type 1 alone; for other sources the filter is 0.
    if (fSourceType == 1)
        if (const CRawCaptureInfo* record = GetCaptureRecord())
            return record->GetIRFilter();
    return 0;
}

bool CRawImageFile::SetIRFilter(int32_t filter)
{
    return fRawIFDs && CRawImageFileData::SetIRFilter(fRawIFDs, filter);
}

int32_t CRawImageFile::GetPreviewType()
{
    return MakerInteger(fRawIFDs, kPreviewTypeMaker, 3);
}

bool CRawImageFile::GetCorrectionInfo(int32_t key, int32_t& value)
{
    int32_t pairs[64];
    uint32_t count = 64;
    if (!fRawIFDs || !fRawIFDs->GetMultiIntegerTag(kMakerNoteIfd, kCorrectionInfoMaker, pairs, count))
        return false;
    // The tag is a flat list of key and value pairs, read up to 32 pairs. The bound keeps a lone
    // last key from being paired with a value that is not there, and the first match wins.
    for (uint32_t i = 0; i + 1 < count; i += 2)
        if (pairs[i] == key) {
            value = pairs[i + 1];
            return true;
        }
    return false;
}

bool CRawImageFile::SetCorrectionInfo(int32_t key, int32_t value)
{
    // The helper takes the value before the key, the reverse of this method's own parameters.
    return fRawIFDs && CRawImageFileData::SetCorrectionInfo(fRawIFDs, value, key);
}

std::string CRawImageFile::GetHostRevision()
{
    char text[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kMakerNoteIfd, kHostRevisionMaker, text, sizeof text))
        return text;
    return std::string();
}

bool CRawImageFile::SetHostRevision(const std::string& text)
{
    return fRawIFDs && fRawIFDs->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, text.c_str());
}

bool CRawImageFile::GetImprints(uint8_t imprints[34])
{
    // The 34 bytes are two halves of 17, the standard imprint and then the lens imprint. Both must
    // be there in full; on a false answer the first half may have been written already.
    return fRawIFDs && fRawIFDs->CopyTagData(kMakerNoteIfd, kStandardImprintMaker, imprints, 17) == 17 &&
           fRawIFDs->CopyTagData(kMakerNoteIfd, kLensImprintMaker, imprints + 17, 17) == 17;
}

bool CRawImageFile::SetImprints(const uint8_t imprints[34])
{
    if (!fRawIFDs)
        return false;
    for (const int32_t part : {0, 1}) {
        // Each half gets a block of its own because it becomes the data of its own tag. If the
        // second half fails, the first stays set.
        void* data = CRawTiffTag::NewData(17);
        if (!data)
            return false;
        std::memcpy(data, imprints + 17 * part, 17);
        if (!fRawIFDs->SetTagData(kMakerNoteIfd, part == 0 ? kStandardImprintMaker : kLensImprintMaker, data, 17, true,
                                  eTiffByte))
            return false;
    }
    return true;
}

bool CRawImageFile::SetDutVariables(const double vector[3], const double matrix[9])
{
    return fRawIFDs && CRawImageFileData::SetDutVariables(fRawIFDs, vector, matrix);
}

bool CRawImageFile::GetExtraPreviewDarkSize(int32_t& width, int32_t& height)
{
    int32_t values[8];
    uint32_t count = 8;
    if (!fRawIFDs || !fRawIFDs->GetMultiIntegerTag(kMakerNoteIfd, kExtraPreviewDarkSizeMaker, values, count) ||
        count != 2)
        return false;
    // Stored as height, then width; the count must be exactly two for the pair to be trusted in
    // that order.
    width = values[1];
    height = values[0];
    return true;
}

bool CRawImageFile::GetExtraPreviewDarkData(uint32_t& offset, uint32_t& size)
{
    if (!fRawIFDs)
        return false;
    const CRawTiffTag* tag = fRawIFDs->FindTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker);
    // Without the maker note tag the dark data are looked for under the transfer function tag of
    // the preview directory.
    if (!tag)
        tag = fRawIFDs->FindTag(kPreviewIfd, kTransferFunction);
    if (!tag)
        return false;
    offset = tag->fValue;
    size = uint32_t(std::min<uint64_t>(tag->GetSize(), UINT32_MAX));
    return true;
}

bool CRawImageFile::GetAsShotNeutral(double gains[3])
{
    return fRawIFDs && CRawImageFileData::GetAsShotNeutral(fRawIFDs, gains);
}

bool CRawImageFile::SetAsShotNeutral(const double gains[3])
{
    // Written as a negated comparison so that a gain that is no number is refused too. Zero has to
    // be kept out because the next step divides by it.
    if (!fRawIFDs || !(gains[0] > 0 && gains[1] > 0 && gains[2] > 0))
        return false;
    // The tag holds the neutral colour, the reciprocal of the gains: gains of 2, 1 and 1.6 are
    // stored as 0.5, 1 and 0.625.
    const double neutral[3] = {1 / gains[0], 1 / gains[1], 1 / gains[2]};
    return fRawIFDs->SetMultiDoubleTag(kIfd0, kDNGAsShotNeutral, neutral, 3, eTiffRational);
}

bool CRawImageFile::SetAnalogBalance(const double balance[3])
{
    return fRawIFDs && CRawImageFileData::SetAnalogBalance(fRawIFDs, balance);
}

bool CRawImageFile::SetColorMatrix(const double matrix[9], int32_t which)
{
    if (!fRawIFDs || (which != 1 && which != 2))
        return false;
    return fRawIFDs->SetMultiDoubleTag(kIfd0, which == 1 ? kDNGColorMatrix1 : kDNGColorMatrix2, matrix, 9,
                                       eTiffSRational);
}

int32_t CRawImageFile::GetAsShotColorTemperature()
{
    // A manually set temperature wins. Otherwise a white balance value whose top three bits match
    // 0xA000 picks a preset by its low four bits: 0xA004 gives 6500. Anything else ends at 5000.
    int32_t value = 0;
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kManualColorTemperatureMaker, value))
        return value;
    static const int32_t kPresets[6] = {2850, 3800, 5500, 5500, 6500, 7500};
    if (fRawIFDs && fRawIFDs->GetIntegerTag(kMakerNoteIfd, kWhiteBalanceMaker, value) && (value & 0xE000) == 0xA000 &&
        (value & 0xF) <= 5)
        return kPresets[value & 0xF];
    return 5000;
}

std::string CRawImageFile::GetSoftware()
{
    char text[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kIfd0, kSoftware, text, sizeof text))
        return text;
    return std::string();
}

bool CRawImageFile::SetSoftware(const std::string& text)
{
    return fRawIFDs && fRawIFDs->SetStringTag(kIfd0, kSoftware, text.c_str());
}

std::string CRawImageFile::GetMake()
{
    char text[256] = {};
    if (fRawIFDs && fRawIFDs->GetStringTag(kIfd0, kMake, text, sizeof text))
        return text;
    return std::string();
}

bool CRawImageFile::SetModelName(int32_t bodyCode)
{
    return fRawIFDs && fRawIFDs->SetStringTag(kIfd0, kModel, CameraBodyName(uint32_t(bodyCode)).c_str());
}

bool CRawImageFile::SetImageSize(const CXPoint& size)
{
    return fRawIFDs && CRawImageFileData::SetImageSize(fRawIFDs, size.fX, size.fY);
}

bool CRawImageFile::SetDataFormat(int32_t format, int32_t)
{
    // The format code names the compression too.
    return fRawIFDs && CRawImageFileData::SetDataFormat(fRawIFDs, format, false);
}

// Fills a header record from the document's getters, in the same structure the preview insertion
// reads. Fields whose source is missing are either left as the caller set them, as with the
// preview and raw sizes, or given the fallback written below.
void CRawImageFile::FillCaptureRecord(CCaptureSettings& record)
{
    // Tag 27 holds (height, width); the record keeps its two values larger first.
    int32_t topWidth = 0, topHeight = 0;
    if (fRawIFDs && CRawImageFileData::GetTopBlackSize(fRawIFDs, topWidth, topHeight)) {
        record.fTopBlackSizeMax = int16_t(std::max(topWidth, topHeight));
        record.fTopBlackSizeMin = int16_t(std::min(topWidth, topHeight));
    }
    int32_t width = 0, height = 0;
    if (GetPreviewSize(true, width, height)) {
        record.fPreviewWidth = uint16_t(width);
        record.fPreviewHeight = uint16_t(height);
    }
    CXPoint raw;
    if (GetRawSize(raw)) {
        record.fRawWidth = uint16_t(raw.fX);
        record.fRawHeight = uint16_t(raw.fY);
    }
    // Extra dark data without their size are the 256 x 3 block of the backs that wrote none.
    uint32_t darkOffset = 0, darkSize = 0;
    // Reuses width and height as scratch, which is possible as the preview size has been stored by
    // now.
    if (GetExtraPreviewDarkSize(width, height)) {
        record.fExtraDarkWidth = uint16_t(width);
        record.fExtraDarkHeight = uint16_t(height);
    } else if (GetExtraPreviewDarkData(darkOffset, darkSize)) {
        record.fExtraDarkWidth = 256;
        record.fExtraDarkHeight = 3;
    } else {
        record.fExtraDarkWidth = record.fExtraDarkHeight = 0;
    }
    record.fPreviewType = uint8_t(GetPreviewType());
    record.fOrientation = int16_t(GetOrientation());
    const uint64_t id = GetImageUniqueID();
    // The upper half is the back's serial and the lower half the image number, as
    // RefreshImageUniqueID puts them together.
    record.fImageIdHigh = uint32_t(id >> 32);
    record.fImageIdLow = uint32_t(id);
    record.fWhiteLevelGain = GetIsoGain();
    record.fISO = int16_t(GetISO());
    record.fCCDType = GetCCDType();
    record.fIRFilter = GetIRFilter();
    record.fRawCorrectionFlags = GetRawCorrectionFlags();
    record.fFNumberPacked = int32_t(GetFNumber());
    const uint32_t exposure = GetExposureTime();
    // Narrowed through uint16_t so the bit pattern survives: a numerator of 40000 is kept as a
    // negative int16_t and reads back as 40000 when taken as unsigned.
    record.fExposureNumerator = int16_t(uint16_t(exposure >> 16));
    record.fExposureDenominator = int16_t(uint16_t(exposure));
    record.fFocalLength = int32_t(GetFocalLength());
    uint8_t imprints[34] = {};
    record.fImprintValid = GetImprints(imprints) ? 1 : 0;
    // Copied even when the flag is 0, so readers must test fImprintValid before using the bytes.
    std::memcpy(record.fImprint, imprints, sizeof imprints);
    int32_t timing[7] = {};
    if (fRawIFDs && CRawImageFileData::GetExposureTimingVariables(fRawIFDs, timing)) {
        // Six of the seven values go into the array and the last, the temperature, has a field of
        // its own.
        std::copy(timing, timing + 6, record.fExposureTiming);
        record.fExposureTiming7 = timing[6];
    } else {
        std::fill(std::begin(record.fExposureTiming), std::end(record.fExposureTiming), 0);
        // The default is 25 degrees in the 1/256 steps GetSensorTemperature uses.
        record.fExposureTiming7 = 6400;
    }
    record.fBackModel = GetBackModel();
    static constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // With the identity as colour matrix an RGB preview passes through the tone table and gains
    // alone, without mixing its channels.
    std::copy(std::begin(kIdentity), std::end(kIdentity), record.fColorMatrix);
}
