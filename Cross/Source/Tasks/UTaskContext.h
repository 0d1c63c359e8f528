#pragma once
// The parameters of one job. The first field names the kind of server the job needs; each kind
// has its own context class that owns that kind's parameters. A context belongs to its job
// record from submission on and is deleted with it; it frees what it owns and only points to
// everything else.
#include "UDateTime.h"
#include "UFileReference.h"
#include "UProcessParams.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CColorManager;
class CDustPoint;
class CExportJob;
class CExportNameHandler;
class CGenImage;
class CHistoryEntry;
class CImageCorrection;
class CRawImageBuffer;
class CRawImageFile;
class CStream;
class CStreamable;
class CThumbnailHandler;
template <class T> class CImageCacheTemplate;

// Server kinds, the numbers by which jobs find their servers.
constexpr int32_t kServerKindPreprocess = 3;        // reserved: never built
constexpr int32_t kServerKindSaveFromKv = 4;        // export
constexpr int32_t kServerKindImageFileReader = 5;   // folder, thumbnail, preview and raw reads
constexpr int32_t kServerKindRawCorrection = 7;     // a server class that nothing registers
constexpr int32_t kServerKindProcessCrop = 8;
constexpr int32_t kServerKindImport = 10;
constexpr int32_t kServerKindProcessBuffer = 11;
constexpr int32_t kServerKindProcessSixShot = 12;

class CTaskContext {
public:
    explicit CTaskContext(int32_t serverKind) : fServerKind(serverKind) {}
    CTaskContext(const CTaskContext&) = delete;
    CTaskContext& operator=(const CTaskContext&) = delete;
    virtual ~CTaskContext();

    int32_t GetServerKind() const { return fServerKind; }
    // Internal jobs are work the user does not see: they never count as import or export work
    // and are never held back while the task manager is paused.
    bool IsInternal() const { return fInternal; }
    void SetInternal(bool internal) { fInternal = internal; }

private:
    int32_t fServerKind;
    bool fInternal = false;
};

// A read of the browser model: a folder's contents, a thumbnail, a preview or a file's raw data.
class CTaskContextImageFileReader : public CTaskContext {
public:
    enum eOperation : int32_t { eReadDirectory = 0, eReadThumbnail = 1, eReadPreview = 2, eReadRaw = 3 };

    // `sourceFiles`, when given, becomes the context's.
    CTaskContextImageFileReader(CThumbnailHandler* browser, CColorManager* colorManager, int32_t operation,
                                const CFileSpec& file, std::unique_ptr<std::vector<CFileSpec>> sourceFiles);
    // Deletes the images still in its list.
    ~CTaskContextImageFileReader() override;

    // The server hands the images on and then clears the list, deleting what is left in it.
    void ClearImages();
    // Deletes the documents still in its list.
    void ClearDocuments();

    // What the browser model held when a folder read was submitted: the reader's thread never
    // looks at the model's lists, it compares the files it finds with this.
    struct sKnownDocument {
        CFileSpec fFile;
        CDateTime fFileDate;
        bool fSelected = false;
    };

    std::set<std::string> fNameFilters;             // a copy of the browser model's set
    CThumbnailHandler* fBrowser;
    CColorManager* fColorManager;                   // may be null
    int32_t fOperation;
    CFileSpec fFile;
    std::vector<CGenImage*> fImages;                // owned
    CImageCacheTemplate<unsigned char>* fPreviewCache = nullptr;
    std::unique_ptr<std::vector<CFileSpec>> fSourceFiles;
    bool fForeignFile = false;
    std::vector<CFileSpec> fFilesFound;
    // A folder read: the model's documents when it was submitted (filled on the main thread),
    // the documents made for new or changed files (owned until the model takes them) and the
    // listed files whose document is unchanged, to be marked present when the model merges.
    std::vector<sKnownDocument> fKnownDocuments;
    std::vector<CRawImageFile*> fDocuments;         // owned
    std::vector<CFileSpec> fPresentFiles;
    // A folder read: the files to select once the contents are merged; may be null.
    std::unique_ptr<std::vector<CFileSpec>> fSelectFiles;
};

// An import of captures into a destination folder.
class CTaskContextImport : public CTaskContext {
public:
    CTaskContextImport(const std::vector<CFileSpec>& sources, const CFileSpec& destination,
                       std::unique_ptr<CExportNameHandler> nameHandler, std::unique_ptr<CHistoryEntry> setting,
                       std::unique_ptr<CStreamable> metadata, int32_t reportKey);
    ~CTaskContextImport() override;

    std::vector<CFileSpec> fSources;
    std::vector<CFileSpec> fWrittenFiles;
    CFileSpec fDestination;
    std::unique_ptr<CExportNameHandler> fNameHandler;
    std::unique_ptr<CHistoryEntry> fSetting;
    std::unique_ptr<CStreamable> fMetadata;         // may be null
    int32_t fReportKey;                             // handed to the browser's import report
    // The files still to import, all of them until the run begins: the import server's thread
    // writes it, the main thread reads it.
    std::atomic<int32_t> fFilesToImport{0};
};

// An export job: renders one or more sources with their settings into one destination file.
class CTaskContextSaveFromKv : public CTaskContext {
public:
    // The context owns the setting and, when given, the output stream. The history action is 0
    // or 5; the export batch 0 when the job counts in none.
    CTaskContextSaveFromKv(const CFileSpec& source, const CFileSpec& destination, std::unique_ptr<CStream> stream,
                           std::unique_ptr<CHistoryEntry> setting, bool userCrop, bool fastPreview,
                           bool recordInHistory, CExportJob* exportJob, int32_t historyAction,
                           int32_t exportBatch);
    ~CTaskContextSaveFromKv() override;

    // Appends a source with the setting to render it with.
    void AddSource(const CFileSpec& source, std::unique_ptr<CHistoryEntry> setting);
    int32_t GetSourceCount() const { return int32_t(fSources.size()); }
    // Replaces the source at `index`, keeping the first sources as they were, and records
    // whether the new one is a temporary copy. An index outside the sources changes nothing.
    void SetSource(int32_t index, const CFileSpec& source, bool temporary);
    bool IsTemporarySource(int32_t index) const;
    void DeleteStream();
    void ClearSettings();
    // Takes width x height 16-bit RGB pixels as the job's preview.
    void SetPreview(std::vector<uint16_t> pixels, int32_t width, int32_t height);

    std::vector<std::unique_ptr<CHistoryEntry>> fSettings;
    std::vector<CFileSpec> fSources;
    std::vector<CFileSpec> fFirstSources;
    std::map<int32_t, bool> fTemporarySources;
    std::unique_ptr<CStream> fOutputStream;         // may be null
    CFileSpec fDestination;
    bool fRecordInHistory;
    bool fUserCrop;
    int16_t fJpegQuality = -1;                      // 0 to 1023 once the submitter sets it
    CExportJob* fExportJob;                         // not owned; may be null
    int32_t fHistoryAction;
    int32_t fExportBatch;
    bool fFastPreview;
    std::vector<uint16_t> fPreview;                 // empty without a preview
    int32_t fPreviewWidth = 0;
    int32_t fPreviewHeight = 0;
    bool fPreviewCropped = false;                   // the preview shows the setting's crop already
    CRawImageFile* fSourceDocument = nullptr;       // an open document of the first source; not owned
    bool fKeepStream = false;                       // the output stream outlives the job
    bool fNoStream = false;                         // the submitter opens no output stream
    bool fForeignSource = false;
    bool fDriverFlag = false;                       // handed unchanged to the development
};

// A crop of a file developed for the processed-tile controller.
class CTaskContextProcessCrop : public CTaskContext {
public:
    // Copies the parameters; the correction, when given, becomes the context's.
    CTaskContextProcessCrop(const CFileSpec& file, const sProcessParams& params,
                            std::unique_ptr<CImageCorrection> correction);
    ~CTaskContextProcessCrop() override;

    // Frees the clarity map of the parameters once the finished job has been handed on.
    void ReleaseClarifyMap();
    // The developed pixels, made by the server; TakeResult hands them on and leaves none.
    void SetResult(std::vector<uint16_t> pixels) { fResult = std::move(pixels); }
    std::vector<uint16_t> TakeResult();
    bool HasResult() const { return !fResult.empty(); }

    CFileSpec fFile;
    sProcessParams fParams;
    std::vector<uint16_t> fResult;
    std::unique_ptr<CImageCorrection> fCorrection;  // may be null
};

// The gain map of one dust point, computed from a tile of 16-bit RGB pixels.
class CTaskContextProcessBuffer : public CTaskContext {
public:
    CTaskContextProcessBuffer(const CFileSpec& file, std::vector<uint16_t> pixels, const CDustPoint& point,
                              int32_t index);
    ~CTaskContextProcessBuffer() override;

    CFileSpec fFile;
    std::unique_ptr<CDustPoint> fDustPoint;
    int32_t fIndex;                                 // the point's index in its list
    std::vector<uint16_t> fPixels;
};

// One slice of a pass of a six-shot merge; it owns nothing.
class CTaskContextProcessSixShot : public CTaskContext {
public:
    // The rotation is kept as the nearest of 0, 90, 180 and 270 degrees.
    CTaskContextProcessSixShot(double rotation, CRawImageBuffer* shot, const int32_t* shotOffsets, int32_t sliceIndex,
                               int32_t sliceCount, int32_t pass, int32_t logFlag);
    ~CTaskContextProcessSixShot() override;

    static int32_t NormalizeOrientation(double degrees);

    int32_t fOrientation;
    CRawImageBuffer* fShot;                         // pass 0 only
    const int32_t* fShotOffsets;                    // pass 0 only; may be null
    int32_t fSliceIndex;
    int32_t fSliceCount;
    int32_t fPass;                                  // 0 merge a shot, 1 and 2 the interpolation passes
    int32_t fLogFlag;
};

// A job of the raw-correction server: two files and a value, which the server only reads.
class CTaskContextRawCorrection : public CTaskContext {
public:
    CTaskContextRawCorrection(const CFileSpec& first, const CFileSpec& second, int32_t value);
    ~CTaskContextRawCorrection() override;

    CFileSpec fFirst;
    CFileSpec fSecond;
    int32_t fValue;
};
