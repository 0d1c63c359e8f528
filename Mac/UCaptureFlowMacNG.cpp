/*
 * Joins the general capture flow to the platform and the front end, and turns TIFF files into JPEG
 * files. Flow events are handed to optional front-end objects, and without one the event is
 * dropped or a neutral value returned. Two of the constructors install a progress object first and
 * then start the export server and the other servers, since these may report through it. Fast
 * previews are written to a TIFF in memory, which is kept between calls, and converted from there;
 * file sources are opened as streams and join the same conversion. That conversion checks the
 * layout, supplies rows on demand and gathers the metadata before it encodes.
 */
#include "UCaptureFlowMacNG.h"

#include "UCameraMac.h"
#include "UCameraProxy.h"
#include "UCameraUtility.h"
#include "UClock.h"
#include "UMessageFactory.h"
#include "UX12_ImageDirectory.h"
#include "UColorSyncManagerNG.h"
#include "UDebugManager.h"
#include "UIPTCHandler.h"
#include "UImageDataMacNG.h"
#include "UImageFileDirectory.h"
#include "UMetadataDictionaries.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UProgressMacNG.h"
#include "URawImageFileMac.h"
#include "UStreamFactory.h"
#include "UTaskManagerMac.h"
#include "UTaskServerSaveFromKv.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <lcms2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The whole value of a tag as bytes; empty when it has none or it cannot be read.
std::string TagBytes(const CImageFileDirectory& directory, uint32_t tagNumber)
{
    uint64_t size = 0;
    CStream* stream = directory.GetTagStream(tagNumber, &size);
    // A value over 64 MB counts as absent, which also keeps the size within the signed 32-bit
    // count that ReadBytes takes.
    if (!stream || size == 0 || size > (64u << 20))
        return {};
    std::string bytes(size_t(size), '\0');
    // A short read gives nothing at all, so callers never get a truncated profile or packet.
    if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size))
        return {};
    return bytes;
}

// Goes by the profile's English description, not its curves or primaries: "sRGB IEC61966-2.1"
// matches, while a description that has sRGB further on, or in other case, does not. Data that
// cannot be opened as a profile counts as not sRGB.
bool IsSRGBProfile(const std::string& icc)
{
    if (icc.empty())
        return false;
    cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!profile)
        return false;
    char description[256] = {};
    cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", description, sizeof description);
    cmsCloseProfile(profile);
    return std::strncmp(description, "sRGB", 4) == 0;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a missing
// file does not.
bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}   // namespace

// A front end without metadata presets can leave this as it is; GetMetadataTemplate then returns
// null.
std::unique_ptr<CXMPData> CFlowFrontEnd::XMPPreset(bool)
{
    return nullptr;
}

CCaptureFlowMacNG::CCaptureFlowMacNG(CFlowFrontEnd* previewDelegate, CFlowFrontEnd* controller,
                                     CFlowFrontEnd* xmpPresetSource, CFlowFrontEnd* browserView,
                                     CProgressDelegate* progressDelegate, CImageData* imageData,
                                     CDeviceManager* deviceManager, CCameraProxy* cameraProxy,
                                     CThumbnailHandler* browser, tFlowPreviewProc previewCallback,
                                     void* previewCallbackData, tFlowStatusProc statusCallback,
                                     void* statusCallbackData)
    : CCaptureFlow(imageData, deviceManager, cameraProxy, browser, previewCallback, previewCallbackData, statusCallback,
                   statusCallbackData),
      fPreviewDelegate(previewDelegate), fController(controller), fXMPPresetSource(xmpPresetSource),
      fBrowserView(browserView), fOwnProgress(std::make_unique<CProgressMacNG>(progressDelegate))
{
    // The progress object has to be in place before the servers start, as they may report through
    // it from their first job.
    SetProgress(fOwnProgress.get());
    StartEngine(new CTaskManagerMac);
}

// Takes over the task manager it is given, which must not be null, since StartEngine uses it at
// once. There is no device manager, and the progress object has no delegate.
CCaptureFlowMacNG::CCaptureFlowMacNG(CTaskManager* ownedTaskManager, CFlowFrontEnd* controller, CImageData* imageData,
                                     CCameraProxy* cameraProxy, CThumbnailHandler* browser,
                                     CFlowFrontEnd* previewDelegate)
    : CCaptureFlow(imageData, nullptr, cameraProxy, browser), fPreviewDelegate(previewDelegate), fController(controller),
      fOwnProgress(std::make_unique<CProgressMacNG>(nullptr))
{
    SetProgress(fOwnProgress.get());
    StartEngine(ownedTaskManager);
}

// Works with a task manager passed straight to the base; no progress object is made here and
// StartEngine is not called.
CCaptureFlowMacNG::CCaptureFlowMacNG(CTaskManager* taskManager, CImageData* imageData, CThumbnailHandler* browser)
    : CCaptureFlow(taskManager, imageData, browser)
{
}

// The export server renders with image data of its own, which owns its colour manager, and
// develops foreign images through this platform's renderer; the server owns both.
void CCaptureFlowMacNG::StartEngine(CTaskManager* ownedTaskManager)
{
    // The flow owns the manager from here on, before the first server is added to it.
    SetOwnedTaskManager(ownedTaskManager);
    auto* exportData = new CImageDataMacNG;
    exportData->SetColorManager(new CColorSyncManagerNG, true);
    auto* server = new CTaskServerSaveFromKv(exportData, this, GetCameraImage(), ownedTaskManager->NewMutex(), nullptr,
                                             new CForeignRendererMac);
    // A result of 0 means the thread did not start, so the server is still ours to delete, and its
    // image data and renderer go with it. The flow carries on with the servers started below.
    if (ownedTaskManager->AddTask(server) == 0) {
        DebugLog("CCaptureFlowMacNG - the thread of the export server did not start");
        delete server;
    }
    StartServers();
    CreateCaches();
}

// The progress object goes first; the base then stops the servers, which may still report
// through it no more.
CCaptureFlowMacNG::~CCaptureFlowMacNG()
{
    // The base must lose its pointer before the object is destroyed, or a server still running
    // could report through a deleted one.
    SetProgress(nullptr);
    fOwnProgress.reset();
}

void CCaptureFlowMacNG::ShowJobProgress(bool show)
{
    if (fController)
        fController->Show(show);
}

void CCaptureFlowMacNG::RawFilesWritten(const std::vector<CFileSpec>& files)
{
    // The base does its own part first, so the front end hears of the files only after that.
    CCaptureFlow::RawFilesWritten(files);
    if (fPreviewDelegate)
        for (const CFileSpec& file : files)
            fPreviewDelegate->RawFileWritten(file);
}

void CCaptureFlowMacNG::RefreshBrowser(int32_t settingId, bool load)
{
    if (fBrowserView)
        fBrowserView->RefreshLoad(settingId, load);
}

void CCaptureFlowMacNG::PreviewNewFileShown(bool delayLoad)
{
    if (fPreviewDelegate)
        fPreviewDelegate->PreviewNewFileShown(delayLoad);
}

void CCaptureFlowMacNG::PreviewDustGainMapAvailable(const CFileSpec& file, int32_t pointIndex)
{
    if (fPreviewDelegate)
        fPreviewDelegate->PreviewDustGainMapAvailable(file, pointIndex);
}

void CCaptureFlowMacNG::PreviewRawAvailable(const CFileSpec& file, int32_t value)
{
    // A negative value holds the event back; otherwise only the file is passed on, not the value.
    if (fPreviewDelegate && value >= 0)
        fPreviewDelegate->PreviewRawAvailable(file);
}

void CCaptureFlowMacNG::PreviewTileAvailable(const CFileSpec& file, const CXRect& crop, int32_t value)
{
    // The same rule as for the raw preview: nothing is passed on for a negative value.
    if (fPreviewDelegate && value >= 0)
        fPreviewDelegate->PreviewTileAvailable(file, crop);
}

std::unique_ptr<CXMPData> CCaptureFlowMacNG::GetMetadataTemplate(bool forCapture)
{
    return fXMPPresetSource ? fXMPPresetSource->XMPPreset(forCapture) : nullptr;
}

int32_t CCaptureFlowMacNG::PreviewRowBytes()
{
    // Without a delegate the row size is 0 and PreviewOffscreenPixels gives null, so the two agree
    // that there is no buffer to draw into.
    return fPreviewDelegate ? fPreviewDelegate->PreviewRowBytes() : 0;
}

void CCaptureFlowMacNG::PreviewWillSwitchToFile(const CFileSpec& file)
{
    if (fPreviewDelegate)
        fPreviewDelegate->PreviewWillSwitchToFile(file);
}

void CCaptureFlowMacNG::JobsFinished()
{
    // Without a controller the task manager is not asked for the jobs added at all.
    if (fController && GetTaskManager())
        fController->Refresh(GetTaskManager()->TakeJobsAdded());
}

void CCaptureFlowMacNG::PreviewNewWindowName(const std::string& name)
{
    if (fPreviewDelegate)
        fPreviewDelegate->PreviewNewWindowName(name);
}

void* CCaptureFlowMacNG::PreviewOffscreenPixels()
{
    return fPreviewDelegate ? fPreviewDelegate->PreviewOffscreenPixels() : nullptr;
}

bool CCaptureFlowMacNG::FileSpecExists(const CFileSpec& file)
{
    // Anything at the path will do, directories included, unlike IsRegularFile, which the JPEG
    // conversion uses.
    struct stat info;
    return !file.GetPath().empty() && stat(file.GetPath().c_str(), &info) == 0;
}

CDateTime CCaptureFlowMacNG::GetCurrentDateTime()
{
    // The clock's calendar: the system's, unless a session runs on a clock of its own.
    const time_t now = time_t(CurrentClock().CalendarSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    // The C library counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2
    // and leaves as 2024 and 3. The last value is the offset from UTC in seconds, daylight saving
    // included.
    return CDateTime(uint16_t(local.tm_year + 1900), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                     uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec), int32_t(local.tm_gmtoff));
}

int32_t CCaptureFlowMacNG::GetGMTDelta()
{
    // The offset is the one in force now, so it changes with daylight saving: in Berlin 3600 in
    // winter and 7200 in summer.
    const time_t now = time_t(CurrentClock().CalendarSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    return int32_t(local.tm_gmtoff);
}

std::string CCaptureFlowMacNG::GetImportAdjustment()
{
    const CPlistValue value = CPreferenceDomain::CurrentApplication().CopyValue("ImportAdjustment");
    // A missing preference and one of another kind both read as the empty string.
    return value.Kind() == CPlistValue::eString ? value.StringValue() : std::string();
}

void CCaptureFlowMacNG::SetDesktopServices(CApplicationLauncher* launcher, CFileRevealer* revealer)
{
    // Null brings back the built-in object, so neither pointer is ever null after this call. Only
    // the pointer is kept, so an object passed in must outlive its use here.
    fLauncher = launcher ? launcher : &fLinuxLauncher;
    fRevealer = revealer ? revealer : &fLinuxRevealer;
}

// Answers -1 when no application is chosen or none of the files exists, and otherwise whatever the
// launcher answers. Missing files are left out silently: of three files with one deleted, two are
// opened.
int32_t CCaptureFlowMacNG::OpenFilesWithApplication(const std::vector<CFileSpec>& files)
{
    const CPlistValue value = CPreferenceDomain::CurrentApplication().CopyValue("openWithApplication");
    if (value.Kind() != CPlistValue::eString || value.StringValue().empty()) {
        DebugMessage("CCaptureFlowMacNG - no application is chosen to open %zu files with", files.size());
        return -1;
    }
    std::vector<CFileSpec> present;
    for (const CFileSpec& file : files)
        if (FileSpecExists(file))
            present.push_back(file);
    return present.empty() ? -1 : fLauncher->OpenFiles(value.StringValue(), present);
}

void CCaptureFlowMacNG::OpenWithApplication(const std::vector<CFileSpec>& files, int32_t)
{
    // The answer is dropped here; callers that need it use OpenFilesWithApplication.
    OpenFilesWithApplication(files);
}

int32_t CCaptureFlowMacNG::RevealFiles(const std::vector<CFileSpec>& files)
{
    std::vector<CFileSpec> present;
    for (const CFileSpec& file : files)
        if (FileSpecExists(file))
            present.push_back(file);
    // The revealer is not called with an empty list; -1 says that no file was there.
    return present.empty() ? -1 : fRevealer->Reveal(present);
}

void CCaptureFlowMacNG::RevealInFinder(const std::vector<CFileSpec>& files)
{
    RevealFiles(files);
}

std::vector<sDeviceTreeItem> CCaptureFlowMacNG::MakeDeviceTree(CX12_ImageDirectory* directory,
                                                                const std::string& backName)
{
    // No directory gives an empty tree, while a directory without usable entries still gives the
    // root.
    if (!directory)
        return {};
    sDeviceTreeItem root;
    root.fPath = ".*device*/" + backName;
    root.fType = 5;
    for (int32_t i = 0; i < directory->GetCount(); ++i) {
        const sStorageEntryInfo entry = directory->GetEntryInfo(i, true);
        // A negative id marks an entry that gives no item.
        if (entry.fId < 0)
            continue;
        // The last component of the image path's folder.
        std::string folder = entry.fName;
        // The file name is cut off first, then all but the last folder: "card/roll1/img" becomes
        // "card/roll1" and then "roll1". A name with no slash has no folder, and the item's path
        // is empty.
        const size_t name = folder.find_last_of('/');
        folder.resize(name == std::string::npos ? 0 : name);
        const size_t slash = folder.find_last_of('/');
        sDeviceTreeItem child;
        child.fPath = slash == std::string::npos ? folder : folder.substr(slash + 1);
        child.fType = 0;
        root.fChildren.push_back(std::move(child));
    }
    return {root};
}

std::vector<sDeviceTreeItem> CCaptureFlowMacNG::MakeDeviceTree()
{
    CCameraProxy* proxy = GetCameraProxy();
    CX12_ImageDirectory* directory = proxy ? proxy->CurrentImageDirectory() : nullptr;
    if (!directory)
        return {};
    std::string name;
    // The back's own name comes first. The catalogue's general text stands in when the type is 0
    // or has no name; with no catalogue either, the root's path ends after its slash.
    if (proxy->GetBackType() != 0)
        name = BackTypeName(proxy->GetBackType(), proxy->GetIdentity().fSensorType);
    if (name.empty() && gMessageFactory)
        name = gMessageFactory->GetString("Device", 2);
    return MakeDeviceTree(directory, name);
}

std::string CCaptureFlowMacNG::GetVersionString()
{
    // The same function makes the camera's host version, so the two texts agree.
    return CCameraMac::MakeVersionText(ZR_APPLICATION_VERSION);
}

namespace {
// The in-memory TIFF of a fast preview grows in steps of this size (a stored preview is about 3 MB);
// the last one's block is kept for the next, as fresh pages cost more than the conversion.
constexpr uint32_t kFastPreviewTiffStep = 4u << 20;
// A larger stream is freed after use and not kept, so one huge preview does not hold its memory
// for good.
constexpr uint32_t kKeptTiffBytes = 64u << 20;
// Guards the pointer below only. An export takes the stream out before it writes to it, so two
// exports at once never share one: the second finds none and makes its own.
std::mutex gKeptTiffLock;
std::unique_ptr<CStreamDirectMemory> gKeptTiff;
}   // namespace

int32_t CCaptureFlowMacNG::ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool jpeg,
                                             int32_t quality)
{
    // Without JPEG there is nothing to convert, so the base writes the preview straight to the
    // destination.
    if (!jpeg)
        return CCaptureFlow::ExportFastPreview(source, destination, false, quality);
    // The TIFF goes through memory: a file of a few megabytes written, synced, read back and
    // deleted cost more than the conversion itself.
    std::unique_ptr<CStreamDirectMemory> kept;
    {
        // The lock is held for the swap alone, not for the conversion, so exports do not wait for
        // one another.
        std::lock_guard<std::mutex> guard(gKeptTiffLock);
        kept.swap(gKeptTiff);
    }
    // A stream without its memory block is of no use, so it is replaced like a missing one.
    if (!kept || !kept->GetBlock())
        kept = std::make_unique<CStreamDirectMemory>(nullptr, kFastPreviewTiffStep);
    // What an earlier preview left beyond this one's end is never read: the conversion follows
    // the new file's offsets.
    kept->SetPosition(0);
    // Hands the stream back on every way out, failures included. It is declared after `kept`, so
    // its destructor runs while the stream still exists.
    struct sGiveBack {
        std::unique_ptr<CStreamDirectMemory>& fTiff;
        ~sGiveBack()
        {
            // Too large a stream stays in `kept` and is freed with it.
            if (!fTiff || fTiff->GetSize() > kKeptTiffBytes)
                return;
            std::lock_guard<std::mutex> guard(gKeptTiffLock);
            // Of two streams the larger is kept: with 8 MB already there, one of 4 MB is freed.
            // After a swap the smaller one is in `kept` and is freed once the lock has been
            // released.
            if (!gKeptTiff || gKeptTiff->GetSize() < fTiff->GetSize())
                gKeptTiff.swap(fTiff);
        }
    } giveBack{kept};
    CStreamDirectMemory& tiff = *kept;
    // The callback answers null when the memory block could not be had, so that the writer gets no
    // stream to write to.
    const int32_t result = WriteFastPreview(source, destination, [&]() -> CStream* {
        return tiff.GetBlock() ? &tiff : nullptr;
    });
    if (result != 0)
        return result;
    // The destination's stream is asked for only once the TIFF is complete, so a preview that
    // fails returns before the destination is involved.
    std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(destination)
                                                            : nullptr);
    if (!stream) {
        DebugLog("Unable to convert to JPEG - 1 0 - sourceSpec %s destSpec %s", source.GetFullPath().c_str(),
                 destination.GetFullPath().c_str());
        return -1;
    }
    if (ConvertTiffStream(tiff, source.GetFullPath(), *stream, quality) != 0) {
        stream->Discard();
        return -1;
    }
    // A commit can fail after a good conversion, so its error is checked too; it is logged, and
    // the caller sees only -1.
    if (const int32_t error = stream->Commit(); error != 0) {
        DebugLog("CCaptureFlow::ConvertToJPEG - %s cannot be written (error %d)", destination.GetFullPath().c_str(),
                 error);
        return -1;
    }
    return 0;
}

int32_t CCaptureFlowMacNG::ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality,
                                         bool deleteSource)
{
    // Looked up once at the start, and used again for the deletion at the end.
    const bool sourceFound = IsRegularFile(source.GetPath());
    std::unique_ptr<CReplacingStream> stream(gStreamFactory ? gStreamFactory->NewReplacingStream(destination)
                                                            : nullptr);
    int32_t result = -1;
    if (!sourceFound || !stream) {
        DebugLog("Unable to convert to JPEG - %d %d - sourceSpec %s destSpec %s", sourceFound ? 1 : 0, stream ? 1 : 0,
                 source.GetFullPath().c_str(), destination.GetFullPath().c_str());
    } else if (ConvertTiff(source, *stream, quality) != 0) {
        stream->Discard();
    } else if (const int32_t error = stream->Commit(); error != 0) {
        DebugLog("CCaptureFlow::ConvertToJPEG - %s cannot be written (error %d)", destination.GetFullPath().c_str(),
                 error);
    } else {
        result = 0;
    }
    // The destination's stream is closed before the source may be deleted.
    stream.reset();
    // The deletion does not depend on the result: with deleteSource set, a source that could not
    // be converted goes too. One that was not found as a regular file is left alone.
    if (deleteSource && sourceFound && gStreamFactory)
        gStreamFactory->DeleteFile(source);
    return result;
}

int32_t CCaptureFlowMacNG::EncodeJPEG(CStream& stream, uint32_t width, uint32_t height, uint32_t components,
                                      int32_t quality, const tJpegRowSource& rows, const sJpegMetadata& metadata)
{
    // The developed pictures keep full chroma: at 4:2:0 one-pixel coloured lines come out beaded.
    return WriteJpeg(stream, width, height, components, quality, rows, metadata, eJpegChroma::kFull);
}

int32_t CCaptureFlowMacNG::ConvertTiff(const CFileSpec& source, CStream& destination, int32_t quality)
{
    CFileSpec readSpec(source.GetPath().c_str(), true);
    // The factory is not tested here. ConvertToJPEG comes this far only with a stream the factory
    // made, and another caller must make sure of it as well.
    std::unique_ptr<CStream> input(gStreamFactory->OpenStream(readSpec));
    if (!input)
        return -1;
    return ConvertTiffStream(*input, source.GetFullPath(), destination, quality);
}

int32_t CCaptureFlowMacNG::ConvertTiffStream(CStream& source, const std::string& sourceName, CStream& destination,
                                             int32_t quality)
{
    // The directory and the pixel reads share this one stream, so the source has to outlive the
    // whole conversion, and nothing else may move its position meanwhile.
    CImageFileDirectory tree(&source, true, false);
    const uint32_t width = tree.GetWidth(), height = tree.GetHeight();
    const uint32_t samples = tree.GetSamplesPerPixel(), bits = tree.GetBitsPerSample();
    const uint32_t photometric = tree.GetPhotometric();
    // In TIFF terms compression 1 is none, photometric 2 is RGB and 1 is gray with black as 0.
    // Four samples, gray with white as 0, tiles and mixed layouts are refused here, so the row
    // code below need handle only strips of one or three samples.
    const bool usable = tree.IsValid() && width > 0 && height > 0 && !tree.IsTiled() && tree.GetCompression() == 1 &&
                        (bits == 8 || bits == 16) &&
                        ((samples == 3 && photometric == 2) || (samples == 1 && photometric == 1)) &&
                        tree.GetStripCount() > 0;
    if (!usable) {
        DebugLog("CCaptureFlow::ConvertToJPEG - %s is no uncompressed 8- or 16-bit RGB or gray TIFF",
                 sourceName.c_str());
        return -1;
    }
    // Worked out in 64 bits, as width times samples times bytes can exceed 32. A row of 6,000 RGB
    // pixels at 16 bits takes 36,000 bytes; one of 200,000,000 pixels would take 1.2 billion and
    // is refused by the limit of 2^30.
    const uint64_t rowBytes = uint64_t(width) * samples * (bits / 8);
    if (rowBytes > (1u << 30)) {
        DebugLog("CCaptureFlow::ConvertToJPEG - rows of %s are too long", sourceName.c_str());
        return -1;
    }
    const bool bigEndian = tree.IsBigEndian();
    // One buffer serves all rows. The row function holds it, the tree and the stream by reference,
    // so it must not be kept beyond this call.
    std::vector<uint8_t> line(static_cast<size_t>(rowBytes));
    CStream* pixels = &source;
    // The encoder asks for a row when it needs one, so the picture is never in memory as a whole.
    // False tells it that the row could not be read.
    const tJpegRowSource rows = [&](uint32_t row, uint8_t* out) {
        if (!ReadTiffStripRow(tree, *pixels, row, rowBytes, line.data()))
            return false;
        if (bits == 8) {
            std::memcpy(out, line.data(), line.size());
        } else {
            const size_t count = line.size() / 2;
            for (size_t i = 0; i < count; ++i) {
                // The row arrives as the file's raw bytes, so 16-bit samples are put together in
                // the file's order, whatever the machine's own is.
                const uint32_t value = bigEndian ? (uint32_t(line[2 * i]) << 8 | line[2 * i + 1])
                                                 : (uint32_t(line[2 * i + 1]) << 8 | line[2 * i]);
                // Scales 0 to 65535 onto 0 to 255 and rounds to the nearest: 128 gives 0, 129
                // gives 1 and 32768 gives 128. The largest sum is 16,744,192, which fits 32 bits.
                out[i] = uint8_t((value * 255 + 32767) / 65535);
            }
        }
        return true;
    };

    // The metadata: dictionaries from the XMP data, the packet itself and the profile. The IPTC
    // datasets the TIFF holds are kept, with the values its XMP data gives laid over them.
    sJpegMetadata metadata;
    const CXMPData xmp(&tree);
    CIPTCHandler datasets;
    datasets.ReadFromIFD(&tree);   // its answer does not tell whether datasets were found
    std::unique_ptr<tMetadataDictionary> iptc = IPTCPropertiesOfDatasets(datasets);
    // Where both have a key the XMP value wins, and keys found only in the datasets stay: a city
    // in both is taken from the XMP data, and keywords only in the datasets are kept. Without a
    // dictionary from the datasets the XMP one is used whole, and with neither the pointer stays
    // null.
    if (auto fromXmp = ExportIPTCProperties(&xmp); fromXmp && iptc)
        for (auto& [key, value] : *fromXmp)
            (*iptc)[key] = std::move(value);
    else if (fromXmp)
        iptc = std::move(fromXmp);
    const auto tiff = ExportTIFFProperties(&xmp);
    const auto exif = ExportExifProperties(&xmp);
    const auto exifAux = ExportExifAuxProperties(&xmp);
    const auto gps = ExportGPSProperties(&xmp);
    // A profile that is missing or cannot be read leaves this empty, and IsSRGBProfile then
    // answers false.
    metadata.fICC = TagBytes(tree, kICCProfile);
    // The pixels keep the order the TIFF holds them in, and so does the orientation that shows them.
    uint32_t count = 0;
    uint16_t type = 0, values[2] = {};
    // The orientation is used only when the tag can be read and is of type 3, TIFF's 16-bit
    // unsigned type. Otherwise 0 is passed, which is outside TIFF's values of 1 to 8.
    const uint16_t orientation =
        tree.GetTagValues(kOrientation, count, type, sizeof values, values, false) == 1 && type == 3 ? values[0] : 0;
    metadata.fExif = BuildExifPayload(tiff.get(), exif.get(), exifAux.get(), gps.get(), width, height,
                                      IsSRGBProfile(metadata.fICC), orientation);
    metadata.fIPTC = BuildIPTCPayload(iptc.get());
    metadata.fXMP = TagBytes(tree, kTagXMP);
    // Zeros that pad the tag's value are taken off the end; those further in stay.
    while (!metadata.fXMP.empty() && metadata.fXMP.back() == '\0')
        metadata.fXMP.pop_back();
    // The quality passed in is a factor on the flow's own scale and is translated before the
    // encoder sees it.
    const int32_t result =
        EncodeJPEG(destination, width, height, samples, JpegQualityForFactor(quality), rows, metadata);
    if (result != 0)
        DebugLog("CCaptureFlow::ConvertToJPEG - %s cannot be converted", sourceName.c_str());
    // After a failure the destination may hold part of a picture. It is left to the caller, and
    // both callers here discard their stream.
    return result;
}
