#pragma once
// The capture flow of this platform: it makes the task manager, the export server and the
// other job servers and the image caches; the local clock and time zone, the user defaults of
// the import adjustment, the application's version text, the JPEG conversion of TIFF files (on
// libjpeg-turbo) with the fast-preview export built on it, and the messages to the front end's
// objects.
#include "UCaptureFlow.h"
#include "UDesktopServices.h"
#include "UJpegWriterMac.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CProgressDelegate;
class CX12_ImageDirectory;

// One item of the source browser's tree of a camera's storage: a path, a type (5 the device, 0
// a folder of images) and the items below it. The front end wraps it in its own items.
struct sDeviceTreeItem {
    std::string fPath;
    int32_t fType = 0;
    std::vector<sDeviceTreeItem> fChildren;
};
class CProgressMacNG;
class CStream;

// A front-end object the flow sends its messages to: the preview delegate, the user-interface
// controller, the XMP preset source or the browser view. Every message is optional; an object
// answers those it takes and ignores the rest.
class CFlowFrontEnd {
public:
    virtual ~CFlowFrontEnd() = default;

    // The controller's: the job list changed (with whether jobs were added), or is to be shown.
    virtual void Refresh(bool jobsAdded) {}
    virtual void Show(bool show) {}
    // The browser view's: redraw, loading the setting (-1 none) with the flag.
    virtual void RefreshLoad(int32_t settingId, bool load) {}
    // The XMP preset source's: the metadata template of imports or captures; none by default.
    virtual std::unique_ptr<CXMPData> XMPPreset(bool forCapture);
    // The preview delegate's.
    virtual void PreviewNewFileShown(bool delayLoad) {}
    virtual void PreviewDustGainMapAvailable(const CFileSpec& file, int32_t pointIndex) {}
    virtual void PreviewRawAvailable(const CFileSpec& file) {}
    virtual void PreviewTileAvailable(const CFileSpec& file, const CXRect& crop) {}
    virtual void PreviewWillSwitchToFile(const CFileSpec& file) {}
    virtual void PreviewNewWindowName(const std::string& name) {}
    virtual int32_t PreviewRowBytes() { return 0; }
    virtual void* PreviewOffscreenPixels() { return nullptr; }
    virtual void RawFileWritten(const CFileSpec& file) {}
};

class CCaptureFlowMacNG : public CCaptureFlow {
public:
    // The application's flow: the front-end objects (each may be null; none is owned), the
    // progress object's delegate, then the base's arguments. Makes the task manager, the export
    // server with image data and a colour manager of its own, every other job server and the
    // three image caches.
    CCaptureFlowMacNG(CFlowFrontEnd* previewDelegate, CFlowFrontEnd* controller, CFlowFrontEnd* xmpPresetSource,
                      CFlowFrontEnd* browserView, CProgressDelegate* progressDelegate, CImageData* imageData,
                      CDeviceManager* deviceManager, CCameraProxy* cameraProxy, CThumbnailHandler* browser,
                      tFlowPreviewProc previewCallback = nullptr, void* previewCallbackData = nullptr,
                      tFlowStatusProc statusCallback = nullptr, void* statusCallbackData = nullptr);
    // A flow over a task manager it does not own, without front end, camera, servers or caches:
    // how the platform's own tests meet a flow.
    explicit CCaptureFlowMacNG(CTaskManager* taskManager = nullptr, CImageData* imageData = nullptr,
                               CThumbnailHandler* browser = nullptr);
    // Deletes its progress object first.
    ~CCaptureFlowMacNG() override;

    void ShowJobProgress(bool show) override;
    void RawFilesWritten(const std::vector<CFileSpec>& files) override;
    void RefreshBrowser(int32_t settingId, bool load) override;
    void PreviewNewFileShown(bool delayLoad) override;
    void PreviewDustGainMapAvailable(const CFileSpec& file, int32_t pointIndex) override;
    // Sent to the preview delegate unless the value is negative (a failed read).
    void PreviewRawAvailable(const CFileSpec& file, int32_t value) override;
    void PreviewTileAvailable(const CFileSpec& file, const CXRect& crop, int32_t value) override;
    std::unique_ptr<CXMPData> GetMetadataTemplate(bool forCapture) override;
    int32_t PreviewRowBytes() override;
    void PreviewWillSwitchToFile(const CFileSpec& file) override;
    // refresh: to the controller, with the task manager's job-added flag, taken.
    void JobsFinished() override;
    void PreviewNewWindowName(const std::string& name) override;
    void* PreviewOffscreenPixels();
    // Whether the path names an existing file-system object.
    bool FileSpecExists(const CFileSpec& file);

    CDateTime GetCurrentDateTime() override;
    // Without the JPEG flag the base's TIFF; with it the TIFF goes to a new private folder
    // inside the temporary folder as "<source name>_prv.tif" and is converted into the
    // destination, after which neither stays.
    int32_t ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool jpeg,
                              int32_t quality) override;
    // Reads an uncompressed TIFF (8 or 16 bits, RGB or gray, strips) and writes the JPEG under
    // a temporary name, which takes the destination's name only once the file is whole. A
    // source or destination that cannot be had is logged "Unable to convert to JPEG - %d %d -
    // sourceSpec %s destSpec %s"; every failure answers -1 and leaves the destination as it was.
    int32_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality,
                          bool deleteSource) override;
    // The user default "ImportAdjustment"; empty when unset.
    std::string GetImportAdjustment() override;
    // The application version followed by " Mac", as every written raw file's host revision.
    std::string GetVersionString() override;
    // The local offset from GMT in seconds.
    virtual int32_t GetGMTDelta();

    // Opens each file with the application the user default "openWithApplication" names (a
    // desktop-file id or a desktop file's path): the status of the last open, -1 when the
    // default is missing or names no application.
    void OpenWithApplication(const std::vector<CFileSpec>& files, int32_t flag) override;
    int32_t OpenFilesWithApplication(const std::vector<CFileSpec>& files);
    // Shows the files in the file manager: 0 when it was asked, -1 when it could not be.
    void RevealInFinder(const std::vector<CFileSpec>& files) override;
    int32_t RevealFiles(const std::vector<CFileSpec>& files);
    // The tree of the camera storage's images: one root ".*device*/<back name>" of type 5 whose
    // children (type 0) name each image's folder; none without a directory. The back's name is
    // "Device#2" while its type is unknown.
    std::vector<sDeviceTreeItem> MakeDeviceTree();
    static std::vector<sDeviceTreeItem> MakeDeviceTree(CX12_ImageDirectory* directory,
                                                       const std::string& backName);

    // The desktop's services, the Linux ones unless a test gives others (not owned; null keeps
    // the Linux one).
    void SetDesktopServices(CApplicationLauncher* launcher, CFileRevealer* revealer);

protected:
    // The application's flow over a task manager of the caller's making (owned from now on), so
    // that tests can give one whose processor count they choose.
    CCaptureFlowMacNG(CTaskManager* ownedTaskManager, CFlowFrontEnd* controller, CImageData* imageData,
                      CCameraProxy* cameraProxy, CThumbnailHandler* browser, CFlowFrontEnd* previewDelegate = nullptr);

    // The encoder, a seam for tests.
    virtual int32_t EncodeJPEG(CStream& stream, uint32_t width, uint32_t height, uint32_t components, int32_t quality,
                               const tJpegRowSource& rows, const sJpegMetadata& metadata);

private:
    // Construction steps 3 to 7: the task manager, the export server, the other servers, the caches.
    void StartEngine(CTaskManager* ownedTaskManager);
    int32_t ConvertTiff(const CFileSpec& source, CStream& destination, int32_t quality);
    // The conversion of ConvertTiff from a TIFF on a stream; `sourceName` names it in log lines.
    int32_t ConvertTiffStream(CStream& source, const std::string& sourceName, CStream& destination, int32_t quality);

    CFlowFrontEnd* fPreviewDelegate = nullptr;
    CFlowFrontEnd* fController = nullptr;
    CFlowFrontEnd* fXMPPresetSource = nullptr;
    CFlowFrontEnd* fBrowserView = nullptr;
    std::unique_ptr<CProgressMacNG> fOwnProgress;
    CApplicationLauncherLinux fLinuxLauncher;
    CFileRevealerLinux fLinuxRevealer;
    CApplicationLauncher* fLauncher = &fLinuxLauncher;
    CFileRevealer* fRevealer = &fLinuxRevealer;
};
