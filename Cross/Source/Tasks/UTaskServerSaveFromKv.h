#pragma once
// The export server: the job server that develops raw files into exported image files. Its
// rendering core, SaveTIFF, develops the crop of one capture at full resolution under the task
// manager's export lock, straightens and crops it, and runs the image hub's line path over it
// into the final TIFF with the capture's metadata.
#include "UFileReference.h"
#include "UGeometry.h"
#include "UTaskServer.h"

#include <cstdint>
#include <string>

class CCameraImage;
class CCaptureFlow;
class CImageCorrection;
class CImageData;
class CImageDescription;
class CImageSetting;
class CProgress;
class CPSDWriter;
class CRawImageFile;
class CStream;
class CTaskContextSaveFromKv;
class CTaskManager;
class CXMutex;
struct sProcessParams;

class Matrix3x1;

// The export values of the processing record for this correction, description and document:
// the rectangle, the white-balance gains given, and what the correction and the capture say.
void FillProcessParams(sProcessParams& job, const CImageCorrection& correction, const CImageDescription& description,
                       CRawImageFile& document, const Matrix3x1& gains, const CXRect& rect);
// The clarity map of an export into job.fClarifyMap, built from the document's ungained preview
// when the correction applies exposure and asks for shadow fill or clarity (else nothing is
// built). 0, or the preview's result code when its size or samples cannot be read (no map).
int16_t BuildExportClarifyMap(sProcessParams& job, const CImageCorrection& correction, CRawImageFile& document);
// How many clarity maps the export has built since the program started.
uint32_t ExportClarifyMapsBuilt();
// The size a foreign image of width x height is rendered at for a zoom in percent: the longer
// side (the height when it is the larger) rounded half away from zero, the other rounded down.
void ForeignRenderSize(int32_t& width, int32_t& height, double zoom);
// The extension that chooses an export's writer: the three or four letters after a dot four or
// five characters from the end of the name, in lower case ("" without one).
std::string ExportExtension(const CFileSpec& destination);

class CTaskServerSaveFromKv : public CTaskServer {
public:
    // Renders or exports image files opened through the platform's image framework (foreign
    // documents). Without one, a foreign file is exported only as its fast preview.
    class CForeignRenderer {
    public:
        virtual ~CForeignRenderer() = default;
        // Writes the destination (JPEG or TIFF by its extension) from the document developed
        // with the setting at the setting's size; the quality factor (0 to 1023, -1 none) is
        // the JPEG's. Negative on failure, the destination then as it was.
        virtual int32_t ExportForeignFile(CRawImageFile* document, CImageSetting* setting,
                                          const CFileSpec& destination, int16_t jpegQuality, int32_t zero) = 0;
        // Fills `pixels` with the rectangle `rect` of the document's upright image at the size
        // ForeignRenderSize gives for the setting's zoom: 16-bit RGB in the working space,
        // interleaved, rows from the top, in the machine's byte order. Negative on failure.
        virtual int32_t RenderForeignFile(CStream* pixels, CRawImageFile* document, CProgress* progress,
                                          CImageSetting* setting, const CXRect& rect) = 0;
        // The server whose rendering finishes what the renderer decodes; the server sets itself.
        void SetServer(CTaskServerSaveFromKv* server) { fServer = server; }

    protected:
        CTaskServerSaveFromKv* fServer = nullptr;
    };
    using tJpegCallback = int32_t (*)(const CFileSpec& tiff, const CFileSpec& destination, int16_t quality,
                                      int32_t zero);

    // Results of SaveTIFF besides 0 written, 1 cancelled and 14 no disk space.
    static constexpr int16_t kResultNothingRendered = 16;
    static constexpr int16_t kResultNoSource = -2;
    static constexpr int16_t kResultForeignExportFailed = -3;
    static constexpr int16_t kResultNoMemory = -6;
    static constexpr int16_t kResultDevelopmentFailed = -7;
    static constexpr int16_t kResultForeignRenderFailed = -16;
    static constexpr int16_t kResultForeignNoBuffer = -17;
    // The pixels were written, but the metadata could not be added to them (a full disk).
    static constexpr int16_t kResultMetadataNotWritten = -18;
    // Bytes the destination's volume keeps free beyond the estimate of the output.
    static constexpr double kSpareDiskBytes = 1000000.0;

    // Takes the image data (owned from now on; its correction, description and progress are
    // replaced by the server's own), the flow and camera image (not owned), the progress mutex
    // (owned), the task manager (the flow's when null) and the foreign renderer (owned, may be
    // null).
    CTaskServerSaveFromKv(CImageData* imageData, CCaptureFlow* captureFlow, CCameraImage* cameraImage,
                          CXMutex* progressMutex, CTaskManager* taskManager, CForeignRenderer* foreignRenderer);
    ~CTaskServerSaveFromKv() override;

    // Results of the export branches besides those of the writers they call.
    static constexpr int16_t kResultFailed = -1;
    static constexpr int16_t kResultNoRawData = -3;

    // Runs the current export job (server thread): prepares its sources, writes the destination
    // with the writer its extension and flags choose, and removes every temporary file, the
    // output stream and, unless the job succeeded, whatever it made or wrote under the
    // destination's name (an earlier file there that the job never touched stays), all before
    // the result is posted, so the main thread may delete the job as soon as it sees the result.
    void RunTask() override;
    // Main thread: forwards the running job's progress to the browser entry of the file being
    // rendered, once a rendering has published its progress window.
    void OnProgress(float fraction) override;
    // Main thread: records successful exports, refreshes the sources' entries, puts a destination
    // in the browser model's shown folder into its own-job list, reports the job to its batch;
    // a successful job of a job order marks its file done, and the completed order is handed to
    // the browser model (after the question whether to delete its sources, when it asks to).
    void FinishTask(CTask* job) override;
    // Main thread: flag 1 opens the listed jobs' written files with their applications, flag 2
    // shows them; other flags do nothing.
    void JobsReported(const std::vector<CTask*>& jobs, int32_t flag) override;
    // Main thread, just before the job starts: a DNG or fast-preview export is recorded in its
    // source's history at once. Never refuses.
    int16_t CheckJob(CTask* job) override;
    // Main thread: gives the job its thumbnail and marks the first source as queued.
    void JobQueued(CTask* job, bool finishedAtOnce) override;
    // Main thread, for a job removed before it ran: deletes its stream and the empty file the
    // stream made under the destination's name (an earlier file there stays). A job that ran
    // keeps what it wrote.
    void CancelJob(CTask* job) override;

    // Develops `source` with `setting` and writes the TIFF into `output`; `destination` is the
    // file whose volume must have room. `document`, when given, is an open document of the
    // source. Server thread. 0 written, 1 cancelled, 14 no room, 16 nothing rendered, or one of
    // the codes above; the export lock is free again and nothing opened here remains whatever
    // the result.
    int16_t SaveTIFF(const CFileSpec& source, CImageSetting* setting, CStream* output, const CFileSpec& destination,
                     CRawImageFile* document, bool addXMP, CTaskContextSaveFromKv* context = nullptr);

    CImageData* GetImageData() const { return fImageData; }
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    // The progress window of the rendering under way, read under the progress mutex.
    void GetProgressWindow(double& start, double& end, CFileSpec& file) const;

    // ---- Hooks for tests ----
    // The development step (CCameraImage::ProcessImage unless replaced; null restores it).
    using tProcessImage = bool (*)(CCameraImage* cameraImage, CStream* output, CRawImageFile* document,
                                   CProgress* progress, sProcessParams& job, bool* headerChanged, bool driverFlag);
    static void SetProcessImage(tProcessImage hook);
    // The free bytes of a destination's volume (the stream factory's answer unless replaced).
    using tFreeSpace = double (*)(const CFileSpec& destination);
    static void SetFreeSpaceSource(tFreeSpace hook);
    // Working buffers above this many bytes are refused as if memory ran out (0: no limit).
    static void SetBufferLimit(uint64_t bytes);
    // Whether the system's JPEG converter keeps an XMP packet of the intermediate TIFF (the
    // platform's answer unless replaced; null restores it).
    using tSystemTakesXMP = bool (*)();
    static void SetSystemTakesXMP(tSystemTakesXMP hook);
    // Sees (and may alter) the developed image's in-memory TIFF before it is read back (null: none).
    using tIntermediateTiff = void (*)(uint8_t* bytes, uint32_t size);
    static void SetIntermediateTiffFilter(tIntermediateTiff hook);

private:
    // Replaces each source that must first be converted by a temporary converted copy; the
    // result of the last preparation.
    int16_t PrepareSources(CTaskContextSaveFromKv& context);
    // The branches of RunTask; each answers the job result.
    int16_t RunFastPreview(CTaskContextSaveFromKv& context, bool jpeg);
    int16_t RunDNG(CTaskContextSaveFromKv& context);
    int16_t RunJPEG(CTaskContextSaveFromKv& context);
    // The layered document: each source rendered into a temporary TIFF and added as a layer.
    int16_t RunPSD(CTaskContextSaveFromKv& context);
    // A foreign source exported whole by the renderer, from a document the browser makes of it:
    // 0, -2 without such a document, -3 when the renderer fails.
    int16_t ExportForeign(const CFileSpec& source, CImageSetting* setting, const CFileSpec& destination,
                          CTaskContextSaveFromKv* context);
    // Hands the writer the EXIF and XMP of the first source; nothing when no document of it opens.
    void SetPSDMetadata(CPSDWriter& writer, CTaskContextSaveFromKv& context);
    // Records the export in the first source's history (through the flow) or refreshes it.
    void RecordExport(CTaskContextSaveFromKv& context, const CFileSpec& source);
    // Stores the progress window and the file whose browser entry shows it.
    void SetProgressWindow(double start, double end, const CFileSpec& file);

    CImageData* fImageData;
    CCaptureFlow* fCaptureFlow;
    CTaskManager* fTaskManager;
    CCameraImage* fCameraImage;
    CImageCorrection* fCorrection;
    CImageDescription* fDescription;
    double fProgressStart = 0;
    double fProgressEnd = 0;
    CFileSpec fProgressFile;
    CXMutex* fProgressMutex;
    uint64_t fDngOption = 0;
    CForeignRenderer* fForeignRenderer;
    tJpegCallback fJpegCallback = nullptr;
};
