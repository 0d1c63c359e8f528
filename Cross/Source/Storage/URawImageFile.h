#pragma once
// The document of one image: a raw file on disk (VXF, or a camera's KVW capture), a capture
// being written from a raw header in memory, an image still on a camera's storage, or (through
// the platform subclass) a foreign image file. Everything that touches an image file goes
// through it.
//
// A document is normally closed. Construction from a file opens it read only, reads what the
// browser needs and closes it again; later operations open the file for as long as they need it
// through CRawImageFile::CTempOpen. While open, the document holds a stream over the file and
// the file's directory tree; the raw header of the newer layout stays in memory after a close.
//
// No operation throws: results are 0 or -1 (or a bool), an exception inside an operation is
// caught there and logged with the document's path, and capture values fall back to fixed
// defaults.
#include "UDateTime.h"
#include "UFileReference.h"
#include "UIPTCHandler.h"
#include "UStitchInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CImageFileDirectory;
class CLosslessJpegWriter;
struct sRawWriteInfo;
class CRawTiffHeader;
class CRawTiffIFD;
class CX12_ImageData;
class CSourceInfo;
class CRawCaptureInfo;
class CXMPData;
class CGPSHelper;
struct CGPSDegrees;
class CImageSetting;
class CImageCorrection;
class CImageData;
class CXRect;
class CXPoint;
class CImageDescription;
class CImageCache;
class CCameraImage;

// Document kinds; 3 is never used.
enum eRawDocumentKind : int32_t {
    kRawDocumentFile = 0,            // a raw file of the system's own layout (and memory or date documents)
    kRawDocumentCapture = 1,         // a camera capture file: IFD0 carries ColorMatrix1
    kRawDocumentCameraStorage = 2,   // an image on a camera's storage, or a capture being written
    kRawDocumentForeign = 4,         // a foreign image file of the platform subclass
};

// Creator and type codes of documents on a camera's storage.
constexpr int32_t kCameraStorageCreator = 0x4D6F7276;   // 'Morv'
constexpr int32_t kCameraStorageType = 0x52415730;      // 'RAW0'

// The thumbnail buffer: a 4-byte head and room for 300 x 300 RGB pixels.
struct sThumbnail {
    static constexpr int32_t kMaxSide = 300;
    uint8_t fHead[4];
    uint8_t fPixels[kMaxSide * kMaxSide * 3];
};

class CRawImageFile {
public:
    // Opens a document for its own duration and closes it again when it opened it. A write open
    // of a document that is open read only closes and reopens it; the document then stays open
    // for writing after the guard. Never throws; callers test Failed.
    class CTempOpen {
    public:
        CTempOpen(CRawImageFile* document, bool readOnly);
        CTempOpen(const CTempOpen&) = delete;
        CTempOpen& operator=(const CTempOpen&) = delete;
        virtual ~CTempOpen();

        bool Failed() const { return fFailed; }

    private:
        CRawImageFile* fDocument;
        bool fOpened = false;
        bool fReopened = false;
        bool fFailed = false;
    };

    // A file document: with `noOpen` nothing is read; kind 4 reads its information without
    // opening; otherwise the file is opened read only, read and closed (a failed open sets the
    // open-failed flag and nothing more is read).
    CRawImageFile(const CFileSpec& fileSpec, bool noOpen, int32_t kind);
    // A document over a stream the caller hands over: it is opened and read but kept on close;
    // the document deletes it when it is destroyed.
    explicit CRawImageFile(CStream* stream);
    // A document of an image on a camera's storage; the record is owned from now on.
    explicit CRawImageFile(CX12_ImageData* record);
    // A capture being written: the raw header (owned from now on), its future path and the
    // capture's index. Nothing is opened.
    CRawImageFile(CRawTiffHeader* header, const std::string& path, int32_t captureIndex);
    // A document known by its file, image id and date; nothing is opened.
    CRawImageFile(const CFileSpec& fileSpec, uint64_t imageId, const CDateTime& date);
    CRawImageFile(const CRawImageFile&) = delete;
    CRawImageFile& operator=(const CRawImageFile&) = delete;

    // ---- Virtual operations, in slot order ----
    virtual ~CRawImageFile();
    // Writes a changed tree back when open for writing, then drops tree and stream (a borrowed
    // stream stays). The raw header stays. 0.
    virtual int16_t Close();
    // 0 open, -1 unreadable, refused or failed, -2 no stream.
    virtual int16_t Open(bool readOnly);
    virtual bool ContainsRawData();
    virtual std::string GetDateTimeOriginal();
    virtual std::string GetDateTimeDigitized();
    // Packed rationals (numerator << 16 | denominator); 0 when unknown.
    virtual uint32_t GetExposureTime();
    virtual uint32_t GetFNumber();
    virtual uint32_t GetFocalLength();
    // Metres and APEX; -1 when unknown.
    virtual double GetSubjectDistance();
    virtual double GetMaxAperture();
    // A reduced-size 16-bit RGB image through the lens correction of the adjustment record: the
    // map correction for a lens behind a tilt/shift adapter, the radial one otherwise; nothing
    // without a source record or a known lens.
    void ApplyLensCorrection(uint16_t* image, int32_t width, int32_t height, const CImageCorrection* correction);
    virtual int32_t GetExposureProgram();
    virtual int32_t GetMeteringMode();
    virtual bool IsPreviewCached();
    virtual int32_t GetISO();
    virtual void InvalidateCache();
    virtual int32_t ReadSettings();
    virtual int32_t WriteSettings();
    virtual bool GetPreviewDimensions(int32_t& width, int32_t& height);
    virtual uint16_t* CorrectedPreviewImage(CImageCorrection* correction, CImageData* imageData, int32_t& width,
                                            int32_t& height);
    virtual int32_t CollectMetadata(CImageFileDirectory* directory, int32_t width, int32_t height);
    virtual bool ReadXMPData();
    virtual int32_t WriteXMPData(bool mergeCollected);
    virtual std::string GetXMPPacket(bool mergeCollected);
    virtual CGPSHelper* GetGPSHelper();
    virtual std::string GetSerialNumber();
    virtual std::string GetModel();
    virtual std::string GetLensModel();
    virtual void GetNeutralWhite(double& temperature, double& tint);
    virtual std::string CreateGUID();
    virtual bool IsPreviewStored();
    virtual int32_t WritePreviewFile(const CFileSpec& fileSpec);
    virtual int32_t UnsupportedOperation();

    // ---- Opening and reading ----
    bool IsOpen() const { return fImageFileDirectory != nullptr; }
    // Reads the raw header of a closed document that has none; the read's result (the header is
    // kept either way), false when anything is held already.
    bool ReadRawHeader();
    // IFD0's DateTime of the raw header, only in the form "YYYY:MM:DD hh:mm:ss" with digits.
    bool ReadDateTimeTag(CDateTime& date) const;
    // Holds a write open until Write.
    void KeepOpenForWrite();
    // Opens the stream of the document's file when none is open; true when one is open. A file
    // that does not exist is not made.
    bool OpenStreamOnly();
    int32_t Reload();
    void ReadDocumentInfo();
    void ImportIPTCIntoXMP();

    // Readers of the source record, the IPTC datasets and the capture header.
    // False only when a stored record could not be read.
    bool ReadSourceInfo();
    // Read on demand; null for a file that has none.
    CSourceInfo* GetSourceInfo();
    // Builds the record from the raw header in memory (the capture record from the document's
    // values) and stores it, framed, in the header's tag 46279; nothing without a header.
    void CreateSourceInfoFromHeader();
    // Builds the record from the raw header when there is a header and no record.
    void EnsureSourceInfo();
    // Files (kind 0) take a copy of a record other than their own; the document's record.
    CSourceInfo* SetSourceInfo(const CSourceInfo* record);

    // ---- Approval ----
    // The level, never below 0: the maker note's (stored as level + 1), else the record's for
    // files, else the document's.
    int32_t GetApproval();
    // Stores the level in memory, in the record and in the maker note. A maker-note entry that
    // exists is rewritten in place in a file open for writing; a new entry, a document without
    // a stream and a file opened read only keep it in memory until the next whole write.
    int32_t SetApproval(int32_t level);
    bool IsApproved();
    // The level a camera capture without one takes from its name: "A" 0, "B" 1, "C" 2, else 1.
    static int32_t ApprovalFromFileName(const std::string& name);
    int32_t ReadIPTC();
    // A camera capture's own header: date, capture record, raw size and approval.
    void ReadCaptureHeaderInfo();
    CXMPData* GetXMPData();
    // Merges the set properties into the document's XMP data (a copy when it has none) and
    // rewrites the IPTC mirror from it.
    void SetXMPData(const CXMPData& data);
    // The IPTC datasets that mirror the XMP data: creator, rights, description, date and keywords.
    void SyncIPTCFromXMP();
    // Adds dataset 2:n with the text when it differs from the first one stored.
    void SetIPTCText(uint8_t dataset, const std::string& text);
    // 0 to 5 from the XMP rating; 0 for documents made from a date.
    int32_t GetRating();
    // Clamped to 0..5 (0 clears it) and written with the XMP data.
    void SetRating(int32_t rating);
    // Installs another XMP record (owned from now on; null leaves none) and hands the previous
    // one to the caller. The IPTC mirror is not touched.
    CXMPData* ExchangeXMPData(CXMPData* data);
    // Merges ", "-separated keyword lists into dc:subject (CXMPData::MergeKeywords); without
    // XMP data dc:subject becomes the first list. Then the IPTC mirror.
    void MergeKeywords(const std::string& keep, const std::string& remove);
    // Replaces the XMP data by a copy of `data` and refreshes the mirror; whether any property
    // is set.
    bool SetXMPCopy(const CXMPData& data);
    // The packet of the directory's tag 700 (no tag clears the data), then the mirror.
    void ReadXMPFromDirectory(CImageFileDirectory* directory);
    // The IPTC datasets and the XMP packet of a directory; 0x80C80005 without one.
    int32_t ReadMetadataFromDirectory(CImageFileDirectory* directory);
    void AddIPTCTag(const CTagIPTC& tag);
    // Removes every dataset 2:n; true when any went.
    bool RemoveIPTCTags(uint8_t dataset);
    // A new GPS directory in the file's first directory, replacing any earlier one, with the
    // fix; 0, or -1 when the file cannot be written (a card's capture is never written).
    int32_t WriteGPS(const CGPSDegrees& latitude, const CGPSDegrees& longitude, double altitude);
    // Copies a RATIONAL, SRATIONAL or DOUBLE maker-note value of the raw header into the
    // file's maker note; false, with a log line, for anything else.
    bool UpdateMakerNote(uint16_t tag);
    // The camera's tilt reading in degrees (-45.0 to 45.0); 360 without one, 720 without a raw
    // header.
    double GetCameraHorizon();
    // The visible image size: the raw header's crop (turned with the image), a camera storage
    // record's rectangle, the capture record's active area or the image size.
    void GetVisibleSize(int32_t& width, int32_t& height);
    // The visible size through the current setting's rotation and relative crop.
    int32_t GetCroppedWidth();
    int32_t GetCroppedHeight();
    // The name, or the name with " #n" and the first free n from 1, so that no setting's user
    // name equals it.
    std::string MakeUniqueSettingName(const std::string& name);
    // Takes the setting in place of the one at the index (deleted); past the end nothing
    // happens and the caller keeps it.
    void ReplaceSetting(int32_t index, CImageSetting* setting);
    // A key coder over a foreign document's sidecar (with `create`, an empty one when there is
    // no sidecar); null for other documents and a sidecar that does not parse.
    std::unique_ptr<class CKeyCoder> OpenSidecarCoder(bool create);
    std::string GetStoredGUID();
    // Stores a new GUID in the sidecar when it has none; 0, or -1 when it could not be stored.
    int32_t EnsureGUID();
    // Whether the short name, or a set XMP property of the first 34, contains the text, in any
    // case.
    bool MatchesText(const std::string& text);
    void SetFileDateTime(const CDateTime& date) { fFileDate = date; }
    void GetFileDateTime(CDateTime& date) const { date = fFileDate; }
    void SetCaptureDateTime(const CDateTime& date) { fCaptureDate = date; }
    void GetCaptureDateTime(CDateTime& date) const { date = fCaptureDate; }
    // Copies the source directory's tags into the destination, sub-directories recursively,
    // except the structural and private tags of a raw file; 0, 0x80C80005 without either
    // directory, 0x80C80001 when the last copy failed.
    static int32_t UpdateMetadataFromImageFileDirectory(CImageFileDirectory* destination,
                                                        CImageFileDirectory* source);

    // With a raw header the header owns the directory from now on (0); otherwise the document
    // keeps a copy of it.
    int32_t SetGPSDirectory(CRawTiffIFD* directory);
    CRawTiffIFD* GetGPSDirectory() const { return fGPSIFD; }

    // ---- Writing ----
    // Settings (when read), IPTC, XMP, the source record and the image format into the
    // directory tree; ends a KeepOpenForWrite. 0, or -1 when the document could not be opened
    // for writing or a write failed.
    int32_t Write();
    // Writes a capture held as a raw header: the header, every directory and all tag data but
    // the raw data, which the job carries to CRawTiffHeader::WriteLast (at once when a
    // compressed raw source is given). `eightBitPreview` stores directory 0's preview with 8
    // bits per sample; `deferPreview` leaves directory 5's strip to the job. False when any
    // write failed.
    bool WriteAllBut(sRawWriteInfo* job, bool eightBitPreview, bool deferPreview, CLosslessJpegWriter* rawSource,
                     uint32_t spareRoom);
    // Brings the tags the application added to IFD0 of the file into the raw header.
    bool CopyDirectoryIntoHeader();
    // Writes the whole file again from its raw header, through a new file that replaces the old
    // one only when complete. False when nothing was written.
    bool RewriteHeader();
    // Tag 46279 of a file (kind 0) from the given record (copied) or the document's own.
    int32_t WriteSourceInfo(const CSourceInfo* record);
    int32_t WriteIPTCTags();
    // Tag 50458: version 3, width and height, then the 8-bit RGB pixels.
    int32_t WriteThumbnail(int32_t width, int32_t height, const uint8_t* pixels);
    // The stored thumbnail; without a destination only its size. A capture file's is turned by
    // its orientation.
    int32_t ReadThumbnail(int32_t& width, int32_t& height, uint8_t* destination);
    uint16_t GetThumbnailVersion() const { return fThumbnailVersion; }
    // Tag 50459: the first bytes of a source file, cut before the per-pixel tables of a
    // calibration block at `blockOffset` (0: none).
    int32_t WriteSourceFileInfo(const uint8_t* bytes, uint32_t count, uint32_t blockOffset);
    // The old layout's tag 46275 from `sampleCount` 16-bit samples in machine order; the buffer
    // is turned for the write and given back unchanged. 0, or -1.
    int32_t WriteOldRawData(uint16_t* samples, uint32_t sampleCount);
    // The stream positioned at a new tag 46275 of count x 2 bytes, or null. The document stays
    // open for writing (the stream is its) until it is closed.
    CStream* CreateOldRawDataTag(uint32_t sampleCount);
    // The stream positioned at IFD0's first strip of at least `byteCount` bytes, or null.
    CStream* CreateImageStrip(uint32_t byteCount);
    bool TransferStreamBytes(void* buffer, uint32_t offset, uint32_t count, bool write);
    // Replaces the raw header (owned from now on; an empty one when none is given).
    CRawTiffHeader* SetRawTiffHeader(CRawTiffHeader* header);
    // Takes the samples (new uint16_t[]) as the raw directory's tag 46275.
    bool WriteRawData(int32_t width, int32_t height, uint16_t* samples);
    // RGB samples as the raw directory's strip over its default crop; the header borrows them,
    // so they stay the caller's until the header is written.
    bool WriteRGBRawData(uint16_t* samples, bool fourShot);
    // Maker-note tag 33: the shot count and its 2 x n values (zeros without).
    bool SetMultiShotInfo(int32_t shotCount, const int32_t* values);
    // Drops the camera's correction data from a header read from a camera's storage: mode 1 the
    // correction block, mode 2 also IFD0's strip and the extra preview dark data.
    void StripCorrectionData(int32_t mode);
    // Size and strip of the stored 8-bit (or 16-bit) preview.
    bool GetPreviewSize(bool want16, int32_t& width, int32_t& height);
    bool GetPreviewStrip(bool want16, uint32_t& offset, uint32_t& byteCount);
    // The stored 8-bit preview, turned upright, into `buffer` (width x height x 3 bytes; null:
    // only the size, exchanged for a document turned a quarter). 0 when the size is known, -1
    // otherwise. A strip longer than the preview is refused and one shorter gives what it holds.
    int16_t ReadPreview(uint8_t* buffer, int32_t& width, int32_t& height);

    // ---- The 16-bit ungained preview, the corrected preview and the thumbnail ----
    // Results are 0 or -1 unless told otherwise; returned buffers are the caller's (delete[]).
    //
    // The stored 16-bit preview (width x height x 3 samples) into `samples`; null asks only
    // for the size. With a raw header the size is the stored one; a document written through
    // its tree takes width and height as maxima. `marked` tells whether the samples were
    // stored packed. A stored preview of the wrong byte count, or `force`, recalculates it from
    // the raw data (stored back with `store`).
    int16_t ReadUngainedPreview(uint16_t* samples, int32_t& width, int32_t& height, bool& marked, bool force,
                                bool store);
    // Builds the ungained preview of width x height pixels from the raw data into `samples`.
    // `sampleState` asks for the samples expanded to plain values and leaves as the result.
    bool RecalcUngainedPreview(uint16_t* samples, int32_t width, int32_t height, bool& sampleState, bool store);
    // An uncorrected 16-bit preview built from the raw data at the stored 16-bit preview's size.
    uint16_t* NewUncorrectedPreviewImage(int32_t& width, int32_t& height, int32_t pixelCount, bool store);
    // The ungained samples run through the capture's preview correction (mode 0: the line
    // path's 14-bit RGB, 1: 16-bit camera RGB); null without a capture record.
    uint16_t* UpdatePreviewImage(CImageCorrection* correction, CImageData* imageData, const uint16_t* samples,
                                 int32_t width, int32_t height, int32_t mode);
    // Stores the 8-bit preview (14-bit samples, upright; the thumbnail is rewritten from them)
    // or, in a document written through its tree, the 16-bit one (`packed`: as they are).
    int16_t WritePreview(bool sixteenBit, const uint16_t* samples, int32_t width, int32_t height, bool packed);
    // The same for samples of the full 16-bit range.
    int16_t WritePreviewScaled(bool sixteenBit, const uint16_t* samples, int32_t width, int32_t height);
    // A 16-bit preview for a raw-header document that stores none: built from the raw data
    // (and stored as the preview directory with `store`) or widened from the 8-bit preview.
    uint16_t* GetPreviewImage(int32_t& width, int32_t& height, int32_t pixelCount, bool store, bool fromRaw);
    // Rebuilds the 16-bit preview of a capture written through its tree when it is missing or
    // was built with the other seam state.
    int16_t VerifyPreview(CCameraImage* source);
    // The 8-bit preview and the thumbnail for the given adjustments: 0 stored (or, for a
    // foreign image, left to the preview cache), 1 no preview could be rendered (nothing
    // written), -1 the write failed (the file may hold part of it).
    int16_t UpdateThumbnails(CImageCorrection* correction, CImageDescription* description, CImageData* imageData);
    // Appends a piece of a 16-bit preview arriving in order; the first piece reserves the first
    // directory's strip for the whole preview.
    bool AppendPreviewData(const void* bytes, uint32_t count, bool first);
    // Directory 0's ImageWidth or ImageLength and the document's size.
    bool SetImageWidth(int32_t width);
    bool SetImageHeight(int32_t height);
    // Bit 1 of the first directory's preview flags: the stored 16-bit preview is packed.
    bool SetPreviewGainFlag(bool set);
    bool GetPreviewGainFlag();
    bool IsPackedPreviewWritten() const { return fPackedPreviewWritten; }
    bool IsInImageCache();

    CIPTCHandler& GetIPTCHandler() { return fIPTCHandler; }

    // ---- Settings ----
    // The first setting is the one the image was imported with; the current one is what
    // previews and exports render. The list is read on first use.
    CImageSetting* CurrentSetting();
    // Null when the index (taken as unsigned) is not below the count.
    CImageSetting* GetSetting(int32_t index);
    int32_t GetSettingCount();
    // Takes the setting; index -1 appends. Answers the index the setting got.
    int32_t AddSetting(CImageSetting* setting, int32_t index);
    bool DeleteSetting(int32_t index);
    // The setting leaves the list and belongs to the caller; null for a bad index.
    CImageSetting* DetachSetting(int32_t index);
    void SetCurrentSettingIndex(int32_t index);
    int32_t GetCurrentSettingIndex() const { return fCurrentIndex; }
    void ClearSettings();
    // Gives back the decoded settings (each holds its colour tables) of a document whose list
    // is what its file or sidecar stores; the list is read again on its next use. Whether the
    // current setting differs from the first stays known for the browser. False, and nothing
    // given back, for documents whose settings live only here (camera storage, captures).
    bool ReleaseSettings();
    // Whether the current setting differs from the first, on the white-balance sliders' grid.
    void UpdateSettingChanged();
    bool IsSettingChanged() const { return fSettingChanged; }
    // Set only by a read that produced settings (or an added setting): the writers store the
    // list only then, so a list that failed to read never replaces the stored one.
    bool AreSettingsRead() const { return fSettingsRead; }
    // The settings document beside a foreign image: its path with ".zevs" appended.
    CFileSpec GetSidecarSpec() const;
    // For foreign images a stream over the sidecar (owned by the caller), else null.
    CStream* OpenSidecarStream(bool readOnly) const;
    // The white gains of the capture: the as-shot neutral of the capture record's buffer
    // record for camera captures, else 1, 1, 1.
    void GetCaptureWhiteGains(double gains[3]);

    // ---- Names, kinds and flags ----
    std::string GetPath() const { return fFileSpec.GetPath(); }
    CFileSpec GetFileSpec() const { return fFileSpec; }
    // Points a closed document at another file, which its next opens read and write.
    void SetFileSpec(const CFileSpec& fileSpec) { fFileSpec = fileSpec; }
    std::string GetFileName();
    std::string GetShortName();
    int32_t GetKind() const { return fKind; }
    int32_t GetSourceType() const { return fSourceType; }
    int32_t GetImageMode() const { return fImageMode; }
    int32_t GetCaptureIndex() const { return fCaptureIndex; }
    const CDateTime& GetCaptureDate() const { return fCaptureDate; }
    const CDateTime& GetFileDate() const { return fFileDate; }
    bool IsOpenFailed() const { return fOpenFailed; }
    bool IsMadeFromDate() const { return fMadeFromDate; }
    int32_t GetApprovalLevel() const { return fApprovalLevel; }
    bool GetApprovedFlag() const { return fApproved; }
    CImageFileDirectory* GetImageFileDirectory() const { return fImageFileDirectory; }
    CStream* GetStream() const { return fStream; }
    CRawTiffHeader* GetRawHeader() const { return fRawIFDs; }
    CX12_ImageData* GetCameraStorageRecord() const { return fX12ImageData; }
    CStitchInterface& GetStitchInterface() { return fStitchInterface; }
    void SetSelected(bool selected) { fSelected = selected; }
    bool IsSelected() const { return fSelected; }
    void SetPresent(bool present) { fPresent = present; }
    bool IsPresent() const { return fPresent; }
    bool* PreviewRequestedFlag() { return &fPreviewRequested; }
    // Set once a read of the thumbnail has been queued for the document.
    bool* ThumbnailRequestedFlag() { return &fThumbnailRequested; }
    // The mark the browser draws on the thumbnail: 0 to 100 percent of an export, -1 done or
    // none, -2 queued.
    void SetProgress(int16_t progress) { fProgress = progress; }
    int16_t GetProgress() const { return fProgress; }
    bool IsForeignImage() const { return fKind == kRawDocumentForeign; }
    bool IsValidDocument() const { return true; }
    // Set by the import while it converts a capture into the document. Reading does not depend
    // on it: the conversion stores its 16-bit preview packed and marked, as any stored one.
    void SetPreviewsBuilt(bool built) { fFreshConversion = built; }
    bool GetPreviewsBuilt() const { return fFreshConversion; }
    // Percent 0 to 100 of a running export, -1 when none runs; the browser settles what other
    // values mean, the document only keeps them.
    void SetExportProgress(int16_t progress) { fExportProgress = progress; }
    int16_t GetExportProgress() const { return fExportProgress; }
    // The class-wide image cache that InvalidateCache purges; set once by the browser.
    // Whether the path names one of this system's raw files by its extension (".kvw", ".vxf");
    // part of the acceptance test of an open.
    static bool HasRawFileExtension(const std::string& path);
    static void SetImageCache(CImageCache* cache);
    static CImageCache* GetImageCache();

    // ---- Gains and ISO ----
    double GetIsoGain();
    double GetIsoValueBasedIsoGain();
    double GetAnalogGain();

    // ---- Exposure timing ----
    double GetIntegrationSeconds();
    bool SetExposureTimingVariables(const int32_t values[7]);
    int32_t GetExposureTimingFlag();
    double GetSensorTemperature();

    // ---- Black noise and levels ----
    // `count` is the room on entry and the number of values on return.
    bool GetBlackStandardDeviations(double* values, uint32_t& count);
    bool GetBlackStandardDeviation(double& value);
    bool SetBlackStandardDeviation(double value);
    int32_t GetInputBlackLevel();
    bool GetWhiteLevel(uint16_t& level);

    // ---- Sensor, sizes, orientation and crop ----
    int32_t GetCCDType();
    int32_t GetShotCount();
    int32_t GetComponentCount();
    bool GetRawSize(CXPoint& size);
    // top, left, bottom, right of the image area.
    bool GetBoundingBox(CXRect& box);
    int32_t GetOrientation();
    int32_t GetRelativeOrientation();
    void GetImageSize(int32_t& width, int32_t& height);
    int32_t GetStoredWidth();
    int32_t GetStoredHeight();
    void SetRawSize(int32_t width, int32_t height);
    bool IsUserCropSet();
    bool SetDefaultCrop(const CXRect& crop);
    bool SetOrientation(int32_t ifd0Rotation, int32_t rawRotation);
    int32_t GetModelIndex();
    bool GetRawDataLocation(uint32_t& offset, uint32_t& byteCount);
    bool IsHeaderComplete();
    uint32_t GetFileSize();

    // ---- Single tags ----
    uint64_t GetImageUniqueID();
    bool SetImageUniqueID(uint64_t id);
    bool SetExposureTime(uint32_t packed);
    bool SetFNumber(uint32_t packed);
    bool SetFocalLength(uint32_t packed);
    bool SetISO(int32_t iso);
    int32_t GetBackModel();
    bool SetBackModel(int32_t model);
    bool SetCCDType(int32_t type);
    uint64_t GetRawCorrectionFlags();
    bool SetRawCorrectionFlags(uint64_t flags);
    int32_t GetFilmCurve();
    bool SetFilmCurve(int32_t curve);
    double GetSensitivityGain();
    bool SetSensitivityGain(double gain);
    int32_t GetCaptureSource();
    bool SetCaptureSource(int32_t source);
    int32_t GetCaptureFlags();
    bool SetCaptureFlags(int32_t flags);
    int32_t GetIRFilter();
    bool SetIRFilter(int32_t filter);
    int32_t GetPreviewType();
    bool GetCorrectionInfo(int32_t key, int32_t& value);
    bool SetCorrectionInfo(int32_t key, int32_t value);
    std::string GetHostRevision();
    bool SetHostRevision(const std::string& text);
    bool GetImprints(uint8_t imprints[34]);
    bool SetImprints(const uint8_t imprints[34]);
    bool SetDutVariables(const double vector[3], const double matrix[9]);
    bool GetExtraPreviewDarkSize(int32_t& width, int32_t& height);
    bool GetExtraPreviewDarkData(uint32_t& offset, uint32_t& size);
    // The capture record of a shot read from a raw file: sizes, preview type, orientation, image
    // id, gains, ISO, sensor, lens and exposure values, imprints and exposure timing (the
    // temperature 6400 when the timing cannot be read) and an identity matrix.
    void FillCaptureRecord(struct CCaptureSettings& record);
    bool GetAsShotNeutral(double gains[3]);
    bool SetAsShotNeutral(const double gains[3]);
    bool SetAnalogBalance(const double balance[3]);
    bool SetColorMatrix(const double matrix[9], int32_t which);
    int32_t GetAsShotColorTemperature();
    std::string GetSoftware();
    bool SetSoftware(const std::string& text);
    std::string GetMake();
    bool SetModelName(int32_t bodyCode);
    bool SetImageSize(const CXPoint& size);
    bool SetDataFormat(int32_t format, int32_t compression);

    // ---- Exports ----
    // Writes the document's raw data with its preview and metadata as a DNG file, under a
    // temporary name beside the destination that replaces the destination only when complete.
    // `correctionBlock` and `headerChanged` go to ReadRawData. 0, or -1 (and no file) when the
    // document has no second directory, holds several shots, or any step or write failed.
    int32_t WriteAsDNG(CFileSpec destination, class CProgress* progress, const void* correctionBlock,
                       bool* headerChanged);
    // The document's XMP packet (GetXMPPacket) into tag 700 of the tree's first directory; -1
    // without a tree or when the packet cannot be stored. A document without any property
    // stores no packet, which is no failure.
    int32_t WriteXMPToDirectory(CImageFileDirectory* tree, bool mergeCollected);
    // A copy of the maker-note directory into the EXIF directory of `tree`'s first directory,
    // when both sides have theirs; 0.
    int32_t CopyMakerNoteTo(CImageFileDirectory* tree);
    // A copy of the file's GPS directory into `tree`'s first directory when it holds any tag; 0.
    int32_t CopyGPSTo(CImageFileDirectory* tree);
    // The index-th IPTC dataset of record 2 with that number (empty when absent).
    CTagIPTC GetIPTCTag(uint8_t dataset, uint32_t index) const;
    // The multi-shot lists of the maker note: new arrays the caller frees with delete[]; null
    // and a count of 0 without a raw header or the tag.
    int32_t* GetMultiHsTable(uint32_t& count);
    int32_t* GetMultiColumns(uint32_t& count);
    int16_t* GetBlemishList(uint32_t& count);
    int16_t* GetBlackHotPixelList(uint32_t& count);
    int16_t* GetShotPositions(uint32_t& count);

    // ---- Raw data, seam recipes, six-shot tables and the burn-out bitmap ----
    // The raw samples, decoded (and corrected by the capture's calibration where it needs it)
    // into `destination`, which holds `count` samples. Without a destination `count` becomes
    // width x components x height and nothing is read. With a sample offset only the whole rows
    // that `count` holds are read from it. The number of samples read, 0 on any failure; `count`
    // leaves as that number. `progress` and `freed` go to the decoder; `correctionBlock` is the
    // caller's calibration block for the column recheck of one old host's files, and
    // `headerChanged` is set when that recheck stored the block in the raw header.
    int32_t ReadRawData(uint16_t* destination, int32_t& count, int32_t offset, bool decode, class CProgress* progress,
                        const void* correctionBlock, bool* headerChanged, int32_t* freed);
    // The old layout's samples stand in the byte order opposite to the file's.
    bool IsRawDataSwapped();
    // Files of host "1.2x" whose back left the defective columns to the host.
    bool NeedsColumnRecheck();
    // Repairs the listed defective columns of the block over the samples; whether any changed.
    bool RecheckDefectColumns(uint16_t* samples, const CXPoint& size, const void* correctionBlock,
                              uint32_t blockCapacity);
    // Copies a rectangle of the raw image (it must lie inside) into rows of `rowLength` samples,
    // through the whole raw image kept in the raw header. `seam`, when given and set, asks for
    // the stored seam correction and leaves as whether it ran or was not needed.
    bool ReadCrop(uint16_t* destination, int32_t rowLength, const CXRect& rect, const void* correctionBlock,
                  bool* headerChanged, bool* seam);
    // Whether the raw header keeps the whole raw image ReadCrop serves rectangles from.
    bool HoldsDecodedRaw() const;
    // Lets go of that image; the next ReadCrop decodes it again.
    void ReleaseDecodedRaw();
    // While set, ReadCrop keeps an image of several samples per position too (it lets go of one
    // after each read otherwise), so that a caller reading it in several rectangles, the strips of
    // one development, decodes the file once; that caller lets go of it with ReleaseDecodedRaw.
    void SetKeepDecodedRaw(bool keep) { fKeepDecodedRaw = keep; }
    // Hands the seam-corrected raw image of a sensor with a stitch row to the custom white's
    // seam collection; its answer, false for other sensors.
    bool SeamLessCollectData();
    // The stored recipes of the seam, for the given capture record or the document's. Sensors
    // without a seam answer strategy 0; a recipe that cannot be read answers 25 and false.
    bool GetStitchRecipe(sStitchRecipe& recipe, const CRawCaptureInfo* capture = nullptr);
    bool SetStitchRecipe(const sStitchRecipe& recipe);
    bool GetSplitRecipe(sSplitRecipe* recipe, const CRawCaptureInfo* capture = nullptr);
    bool SetSplitRecipe(const sSplitRecipe& recipe);
    // A recipe tag's values as doubles; `count` is the room on entry and the tag's count on
    // return. Recipes that hosts before 2.7.0 stored damaged read as one 25 per section.
    bool GetRecipeValues(int32_t slot, uint16_t tag, double* values, uint32_t& count);
    // Attaches the caller's six-shot samples (borrowed) as the raw image with its raw size and
    // crop, and writes the five tables whose counts are above 0.
    bool SetSixShotBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t components,
                          const int32_t* hsMulti, uint32_t hsMultiCount, const int32_t* msMultiCol,
                          uint32_t msMultiColCount, const int16_t* blemishList, uint32_t blemishCount,
                          const int16_t* blackHotPixels, uint32_t blackHotPixelCount, const int16_t* shotPositions,
                          uint32_t shotPositionCount);
    // The stored bitmap into `bitmap`, or into a new one (the caller's) when none is given and
    // the current form is stored; null when nothing could be read. The older form needs a bitmap.
    class CBitMap32Buffer* ReadBurnoutBuffer(class CBitMap32Buffer* bitmap);
    // The stored bitmap's rectangle into `words` (rows of `wordsPerRow` words, bit 31 the
    // rectangle's left column); cleared and false without one.
    bool ReadBurnoutBits(int32_t* words, int32_t wordsPerRow, const CXRect& rect);
    // 0, or -1 without a bitmap, a directory tree or room for the tag.
    int32_t WriteBurnoutBuffer(const class CBitMap32Buffer* bitmap);

protected:
    // The pixel size of a foreign image, as its properties give it: nothing else changes.
    void SetForeignSize(int32_t width, int32_t height);
    // The settings held now, without reading them.
    int32_t GetHeldSettingCount() const { return int32_t(fSettings.size()); }

private:
    void InitMembers(int32_t kind);
    // The open itself, steps 3 to 8: the caller catches.
    int16_t OpenFile(bool readOnly);
    bool IsAcceptedFile() const;
    bool IsReadOnlyAccess() const;
    // The orientation that sizes count with: 0 for merged multi-shot images.
    int32_t GetSizingOrientation();
    CRawCaptureInfo* GetCaptureRecord();
    // The two older binary layouts of the settings; throws when a stored layout does not read.
    void ReadOldSettings();
    void RefreshImageUniqueID();
    // The last step of reading the record: capture date, black level and capture mode.
    bool FinishSourceInfo(bool result);
    // A camera's capture file opened read only (a card's file): never written to.
    bool IsProtectedCapture() const;
    // The directory of the raw header that holds the wanted preview, or -1.
    int32_t PreviewSlot(bool want16) const;
    // The 16-bit preview stored in place over its strip, turned back to the stored orientation.
    bool StoreUngainedInPlace(const uint16_t* samples, int32_t width, int32_t height);
    // Packed samples expanded, or legacy ones divided by the integer ISO gain.
    void NormaliseUngained(uint16_t* samples, size_t count, bool packed, int32_t gain) const;
    bool RecalcFromTree(uint16_t* samples, int32_t width, int32_t height, bool& sampleState, bool store,
                        int32_t gain);
    int32_t ReadHeaderThumbnail(int32_t& width, int32_t& height, uint8_t* destination);
    // The "KVW" setting of a capture read without settings, from the application's presets.
    void AddDefaultSetting();

    // Members in the order the document keeps them.
    CStitchInterface fStitchInterface;
    CRawTiffHeader* fRawIFDs = nullptr;
    CX12_ImageData* fX12ImageData = nullptr;
    CRawTiffIFD* fGPSIFD = nullptr;
    CFileSpec fFileSpec;
    std::string fFileName;
    int32_t fCaptureIndex = -1;
    CStream* fStream = nullptr;
    CImageFileDirectory* fImageFileDirectory = nullptr;
    int32_t fImageMode = 0;
    bool fSettingsRead = false;
    bool fSelected = false;
    bool fPresent = true;
    bool fPreviewRequested = false;
    bool fThumbnailRequested = false;
    int16_t fProgress = -1;
    CDateTime fFileDate;
    CDateTime fCaptureDate;
    CIPTCHandler fIPTCHandler;
    int32_t fSourceType = 1;
    uint64_t fImageUniqueID = 0;
    bool fApproved = false;
    int32_t fKind = kRawDocumentFile;
    CSourceInfo* fSourceInfo = nullptr;
    CXMPData* fXMPData = nullptr;
    CGPSHelper* fGPSHelper = nullptr;
    bool fGPSRead = false;
    uint16_t fThumbnailVersion = 0;
    int32_t fApprovalLevel = 1;
    bool fContainsRawData = false;
    bool fOpenFailed = false;
    bool fSettingChanged = false;
    bool fMadeFromDate = false;
    std::vector<CImageSetting*> fSettings;
    int32_t fCurrentIndex = 0;
    int32_t fStoredWidth = 0;
    int32_t fStoredHeight = 0;
    int32_t fDirectoryWidth = 0;
    int32_t fDirectoryHeight = 0;
    double fCameraHorizon = 720.0;
    sThumbnail* fThumbnail = nullptr;
    int16_t fExportProgress = -1;
    CStream* fImageStripStream = nullptr;
    std::string fShortName;
    bool fBorrowedStream = false;
    bool fFreshConversion = false;
    bool fPackedPreviewWritten = false;
    CStream* fPreviewDataStream = nullptr;   // the tree's stream, while a preview arrives in pieces
    uint32_t fPreviewDataOffset = 0;          // bytes of it written so far
    CTempOpen* fKeepOpen = nullptr;
    bool fKeepDecodedRaw = false;            // ReadCrop keeps a decoded image of several planes too
};
