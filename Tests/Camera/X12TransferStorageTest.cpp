// The transfer's road from the camera's own storage, over the first-generation driver and the
// simulated back's card holding captures of its scene: imports equal to those of the same capture
// read from a file, the read-ahead taken over or dropped, the selection of an image by its unique
// id, device read failures and cancels, the raw headers and names of the storage's images, the
// import handed to a camera proxy, and the destructor's wait for a pending device command.
#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "FixtureFolder.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCameraProxyDirect.h"
#include "UCaptureFetcher.h"
#include "UProgress.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "USimStorage.h"
#include "USystemHelpers.h"
#include "UTaskManagerMac.h"
#include "UX12Transfer.h"
#include "UX12_ImageDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A device interface that can keep reporting its asynchronous command as pending.
class CPendingInterface : public CHWInterfaceSCSITaskMac {
public:
    bool IsCommandComplete() override { return fPending ? false : CHWInterfaceSCSITaskMac::IsCommandComplete(); }
    bool fPending = false;
};

// The first-generation driver; the host's selection of a storage image reaches the simulated back
// directly, as no command of the protocol carries it.
class CImportDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fStorage;
    int32_t SelectStorageImage(uint32_t idLow, uint32_t idHigh) override
    {
        ++fSelections;
        return fStorage_ ? fStorage_->SelectImage(idLow, idHigh) : -8;
    }
    CSimStorage* fStorage_ = nullptr;
    int32_t fSelections = 0;
};

// The platform camera with a capture fetcher.
class CStorageCamera : public CDriverCamera {
public:
    void SetFetcher(std::unique_ptr<CCaptureFetcher> fetcher) { fCaptureFetcher = std::move(fetcher); }
};

// A camera without a device for the card road.
class CCardCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fClock += 7; }
    std::string GetHostVersion() override { return "3.0.0 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t fClock = 0;
};


sSimBackConfig StorageConfig()
{
    sSimBackConfig config;
    config.fSensorType = 6;
    // Larger than the driver's largest block (2,048,000 bytes): a capture takes two. Its head,
    // up to the end of the preview, fits the 512,000 bytes of a raw header read.
    config.fScene.Parameters().fWidth = 1200;
    config.fScene.Parameters().fHeight = 900;
    config.fScene.Parameters().fCalibration = "rows";
    config.fScene.Parameters().fPreviewWidth = 96;
    config.fScene.Parameters().fPreviewHeight = 72;
    config.fScene.Parameters().fEncoding = 1;
    return config;
}

// A back with a card of `images` scene captures, attached to a camera with a capture fetcher.
struct sStorageScene {
    explicit sStorageScene(uint32_t images = 3, uint16_t revision = 170, const sSimBackConfig& config = StorageConfig())
        : fSim(config)
    {
        fDriver = InstallDriver<CImportDriver>(fCamera, fInterface);
        fDriver->Attach(1, revision);
        fDriver->fStorage_ = &Storage();
        fSim.Back().SetFirmwareRevision(revision);
        Storage().SetFiles({});
        Storage().AddSceneImages(0, images);
        fCamera.SetFetcher(std::make_unique<CCaptureFetcher>(fDriver, &fManager));
    }
    ~sStorageScene() { fCamera.SetFetcher(nullptr); }
    CSimStorage& Storage() { return fSim.Back().Storage(); }
    // The data reads of a file with a selector.
    uint32_t Reads(uint32_t index, uint8_t selector)
    {
        uint32_t n = 0;
        for (const CSimStorage::sDataRead& read : Storage().DataReads())
            n += read.fIndex == index && read.fSelector == selector ? 1 : 0;
        return n;
    }
    // The same capture imported from a file by the card road.
    std::vector<uint16_t> CardImport(uint32_t index, const CFixtureFolder& folder)
    {
        const std::string kvw = folder.Path("CARD" + std::to_string(index) + ".KVW");
        const std::vector<uint8_t> bytes = Storage().ImageData(index);
        std::ofstream(kvw, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        CRawImageFile source(CFileSpec(kvw.c_str()), false, 0);
        const std::string vxf = folder.Path("CARD" + std::to_string(index) + ".vxf");
        CCardCamera camera;
        {
            CRawImageFile target(CFileSpec(vxf.c_str()), true, 0);
            CX12Transfer transfer(&camera);
            EXPECT_EQ(transfer.ImportCapture(&target, &source, nullptr, nullptr), 0);
        }
        CRawImageFile written(CFileSpec(vxf.c_str()), false, 0);
        EXPECT_EQ(written.GetCaptureSource(), 3);
        std::vector<uint16_t> samples = RawSamplesOf(vxf);
        fs::remove(kvw);
        fs::remove(vxf);
        return samples;
    }

    CSimFixture fSim;
    CTaskManagerMac fManager;
    CPendingInterface fInterface;
    CStorageCamera fCamera;
    CImportDriver* fDriver = nullptr;
};

class CCancellingProgress : public CProgress {
public:
    bool IsCancelled() override { return ++fCalls > fAllowed; }
    int32_t fCalls = 0;
    int32_t fAllowed = 0;
};

// Holds the back's lock from the first cancel check of a load on: the device reads of every other
// thread wait until the test lets it go.
class CHoldingProgress : public CProgress {
public:
    explicit CHoldingProgress(std::recursive_mutex& mutex) : fHold(mutex, std::defer_lock) {}
    bool IsCancelled() override
    {
        if (!fHold.owns_lock())
            fHold.lock();
        return false;
    }
    std::unique_lock<std::recursive_mutex> fHold;
};

// A proxy without a camera that records the storage transfer it is asked for and writes the file.
class CRecordingProxy : public CCameraProxyDirect {
public:
    CRecordingProxy() : CCameraProxyDirect(nullptr, nullptr, nullptr, 0) {}
    int32_t TransferFromCameraStorage(const CFileSpec& file, int32_t index, CProgress* progress,
                                      int32_t nextIndex) override
    {
        fPath = file.GetPath();
        fIndex = index;
        fProgress = progress;
        fNext = nextIndex;
        if (fResult == 0 && !fSource.empty())
            fs::copy_file(fSource, fPath);
        return fResult;
    }
    std::string fSource;
    int32_t fResult = 0;
    std::string fPath;
    int32_t fIndex = -100;
    CProgress* fProgress = nullptr;
    int32_t fNext = -100;
};

class X12TransferStorage : public testing::Test {
protected:
    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CFixtureFolder fFolder;
};

}   // namespace

// Images of the card become VXF files whose raw data equal those of the same capture read from a
// file; the next image is read ahead by the fetcher and taken over without reading it again; a
// read-ahead of another image is waited for and dropped; the file takes its name only whole.
TEST_F(X12TransferStorage, ImportsEqualTheCardRoadAndTakeOverTheReadAhead)
{
    sStorageScene scene;
    scene.fCamera.SetTaskManager(&scene.fManager);
    {
        CX12Transfer transfer(&scene.fCamera);
        const std::string first = fFolder.Path("A.vxf"), second = fFolder.Path("B.vxf");
        ASSERT_EQ(transfer.ImportFromStorage(CFileSpec(first.c_str()), 0, nullptr, 1), 0);
        // The raw data are still being written: nothing under the final name yet.
        EXPECT_FALSE(fs::exists(first));
        ASSERT_EQ(transfer.ImportFromStorage(CFileSpec(second.c_str()), 1, nullptr, -1), 0);
        EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
        EXPECT_TRUE(fs::exists(first));
        EXPECT_TRUE(fs::exists(second));
        // Image 1 was read once, by the fetcher.
        EXPECT_EQ(scene.Reads(1, 8), 1u);
        EXPECT_EQ(scene.Reads(0, 8), 1u);
    }
    for (const auto& [name, index] : {std::pair<const char*, uint32_t>{"A.vxf", 0}, {"B.vxf", 1}}) {
        SCOPED_TRACE(name);
        const std::string path = fFolder.Path(name);
        const std::vector<uint16_t> samples = RawSamplesOf(path);
        EXPECT_FALSE(samples.empty());
        EXPECT_TRUE(samples == scene.CardImport(index, fFolder));
        CRawImageFile written(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(written.GetCaptureSource(), 4);
        EXPECT_EQ(written.GetImageUniqueID(), scene.Storage().ImageUniqueId(index));
    }
    EXPECT_EQ(fFolder.Names(), (std::vector<std::string>{"A.vxf", "B.vxf"}));

    // A read-ahead of image 1 before image 2 is imported: waited for, dropped, image 2 read.
    {
        CX12Transfer transfer(&scene.fCamera);
        const std::string c = fFolder.Path("C.vxf"), d = fFolder.Path("D.vxf");
        ASSERT_EQ(transfer.ImportFromStorage(CFileSpec(c.c_str()), 0, nullptr, 1), 0);
        ASSERT_EQ(transfer.ImportFromStorage(CFileSpec(d.c_str()), 2, nullptr, -1), 0);
        EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
        EXPECT_EQ(scene.Reads(1, 8), 2u);
        EXPECT_EQ(scene.Reads(2, 8), 1u);
        EXPECT_TRUE(RawSamplesOf(d) == scene.CardImport(2, fFolder));
    }
    scene.fCamera.SetTaskManager(nullptr);
}

// A capture of 960 x 640 samples with its full calibration block, which alone is larger than the
// 512,000 bytes of the head read: the header, its preview in front of the block, is read from
// the head and the capture imports as the card road imports it.
TEST_F(X12TransferStorage, ACaptureWhoseCalibrationBlockIsLargerThanTheHeadImports)
{
    sSimBackConfig config;
    config.fSensorType = 6;
    config.fScene.Parameters().fWidth = 960;
    config.fScene.Parameters().fHeight = 640;
    config.fScene.Parameters().fEncoding = 1;
    sStorageScene scene(1, 170, config);
    ASSERT_GT(scene.Storage().ImageData(0).size(), 2048000u);
    const std::string path = fFolder.Path("L.vxf");
    {
        CX12Transfer transfer(&scene.fCamera);
        CRawTiffHeader* header = nullptr;
        char name[41];
        ASSERT_TRUE(transfer.ReadStorageImageHeader(&header, name, 0, nullptr));
        delete header;
        ASSERT_EQ(transfer.ImportFromStorage(CFileSpec(path.c_str()), 0, nullptr, -1), 0);
    }
    const std::vector<uint16_t> samples = RawSamplesOf(path);
    EXPECT_FALSE(samples.empty());
    EXPECT_TRUE(samples == scene.CardImport(0, fFolder));
}

// With selection by unique id the later blocks are read with selector 9 and the last one rounded
// up to 2,048 bytes; without support nothing changes; a failed selection ends the import.
TEST_F(X12TransferStorage, SelectionByUniqueIdReadsTheLaterBlocksWithSelectorNine)
{
    const struct {
        const char* fWhat;
        bool fSupported;
        bool fKnownId;
        int32_t fResult;
    } cases[] = {
        {"selected", true, true, 0},
        {"not supported", false, true, 0},
        {"selection fails", true, false, kTransferFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sStorageScene scene(1);
        scene.Storage().SetSelectionSupported(c.fSupported);
        if (!c.fKnownId) {
            // The card keeps another id for the image than its header says.
            const std::vector<uint8_t> bytes = scene.Storage().ImageData(0);
            scene.Storage().SetFiles({});
            scene.Storage().AddImage("CF000001.KVW", bytes, 12345);
        }
        const std::string path = fFolder.Path("S.vxf");
        {
            CX12Transfer transfer(&scene.fCamera);
            EXPECT_EQ(transfer.ImportFromStorage(CFileSpec(path.c_str()), 0, nullptr, -1), c.fResult);
        }
        EXPECT_EQ(scene.fDriver->fSelections, 1);
        const uint32_t size = uint32_t(scene.Storage().ImageData(0).size());
        const std::vector<CSimStorage::sDataRead> reads = scene.Storage().DataReads();
        if (c.fResult != 0) {
            EXPECT_TRUE(reads.empty());
            EXPECT_TRUE(fFolder.Names().empty());
            continue;
        }
        ASSERT_GE(reads.size(), 2u);
        EXPECT_EQ(reads.front().fSelector, 8);
        uint64_t total = 0;
        for (size_t i = 0; i < reads.size(); ++i) {
            total += reads[i].fLength;
            if (i > 0)
                EXPECT_EQ(reads[i].fSelector, c.fSupported ? 9 : 13);
        }
        const uint32_t remaining = size - uint32_t(total - reads.back().fLength);
        ASSERT_NE(remaining % 2048, 0u) << "the capture should end inside a 2,048-byte unit";
        EXPECT_EQ(reads.back().fLength, c.fSupported ? (remaining + 2047) / 2048 * 2048 : (remaining + 511) / 512 * 512);
        EXPECT_TRUE(RawSamplesOf(path) == scene.CardImport(0, fFolder));
        fs::remove(path);
    }
}

// A device read that fails, and a cancel during the load, end the import with no file.
TEST_F(X12TransferStorage, FailedAndCancelledLoadsLeaveNoFile)
{
    for (const int32_t failAfter : {0, 1}) {   // the first block, the second
        SCOPED_TRACE(failAfter);
        sStorageScene scene(1);
        scene.Storage().FailDataReadAfter(uint32_t(failAfter));
        CX12Transfer transfer(&scene.fCamera);
        EXPECT_EQ(transfer.ImportFromStorage(CFileSpec(fFolder.Path("F.vxf").c_str()), 0, nullptr, -1),
                  kTransferFailed);
        EXPECT_TRUE(fFolder.Names().empty());
        EXPECT_FALSE(scene.fCamera.IsBusy());
    }
    for (const int32_t allowed : {0, 1}) {   // before the first block, before the second
        SCOPED_TRACE(allowed);
        sStorageScene scene(1);
        CCancellingProgress progress;
        progress.fAllowed = allowed;
        CX12Transfer transfer(&scene.fCamera);
        EXPECT_EQ(transfer.ImportFromStorage(CFileSpec(fFolder.Path("F.vxf").c_str()), 0, &progress, -1),
                  kTransferCancelled);
        EXPECT_EQ(progress.fCalls, allowed + 1);
        EXPECT_TRUE(fFolder.Names().empty());
    }
}

// A cancel while the read-ahead still runs gives -2 and leaves the reader and its buffer to the
// fetcher until it is done; the transfer releases them only then.
TEST_F(X12TransferStorage, ACancelWhileTheReadAheadRunsReleasesNothingTheFetcherUses)
{
    sStorageScene scene;
    CX12Transfer transfer(&scene.fCamera);
    CX12_ImageDirectory* directory = scene.fDriver->GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    char name[300];
    CRawTiffHeader* header = nullptr;
    ASSERT_TRUE(transfer.ReadStorageRawHeader(directory, &header, name, 0));
    CRawImageFile first(header, name, 0);
    ASSERT_TRUE(transfer.ReadStorageRawHeader(directory, &header, name, 1));
    CRawImageFile next(header, name, 1);
    ASSERT_TRUE(transfer.ReadStorageRawHeader(directory, &header, name, 1));
    CRawImageFile second(header, name, 1);

    CHoldingProgress holding(scene.fSim.Back().Mutex());
    CRawImageFile firstTarget(CFileSpec(fFolder.Path("H1.vxf").c_str()), true, 0);
    ASSERT_EQ(transfer.ConvertCapture(&firstTarget, &first, &holding, &next), 0);
    // The fetcher waits for the back while the next load is cancelled.
    CCancellingProgress cancel;
    CRawImageFile secondTarget(CFileSpec(fFolder.Path("H2.vxf").c_str()), true, 0);
    EXPECT_EQ(transfer.ConvertCapture(&secondTarget, &second, &cancel, nullptr), kTransferCancelled);
    EXPECT_TRUE(scene.fCamera.GetCaptureFetcher()->IsFetchBusy());
    holding.fHold.unlock();
    EXPECT_EQ(fFolder.Names(), std::vector<std::string>{"H1.vxf"});
}

// The raw header of a storage image has the size of its directory entry; an index list maps the
// numbers; the camera stays busy until the transfer ends; only ".DNG" and ".KVW" names qualify.
TEST_F(X12TransferStorage, StorageHeadersAndNames)
{
    sStorageScene scene;
    {
        CX12Transfer transfer(&scene.fCamera);
        CRawTiffHeader* header = nullptr;
        char name[41];
        const std::vector<int32_t> indices{2, 0};
        ASSERT_TRUE(transfer.ReadStorageImageHeader(&header, name, 0, &indices));
        std::unique_ptr<CRawTiffHeader> owned(header);
        EXPECT_EQ(header->GetFileSize(), uint32_t(scene.Storage().ImageData(2).size()));
        EXPECT_EQ(std::string(name).substr(std::string(name).size() - 12), "CF000003.KVW");
        EXPECT_TRUE(scene.fCamera.IsBusy());
        EXPECT_FALSE(transfer.ReadStorageImageHeader(&header, name, 2, &indices));
        EXPECT_EQ(header, nullptr);
        EXPECT_FALSE(transfer.ReadStorageImageHeader(&header, name, 3, nullptr));
    }
    EXPECT_FALSE(scene.fCamera.IsBusy());

    // Heads that are no readable header: IFD0 past the 512,000 bytes read, or nothing at all.
    for (const uint32_t ifd0 : {600000u, 0u}) {
        SCOPED_TRACE(ifd0);
        std::vector<uint8_t> bytes = scene.Storage().ImageData(0);
        if (ifd0 != 0)
            std::memcpy(bytes.data() + 4, &ifd0, 4);   // the capture is little-endian
        else
            std::fill(bytes.begin(), bytes.begin() + 4096, uint8_t(0));
        const std::string damaged = "DAMAGED" + std::to_string(ifd0 != 0) + ".KVW";
        scene.Storage().AddImage(damaged, bytes, 1);
        scene.fDriver->fStorage.fDirty = 1;
        CX12Transfer transfer(&scene.fCamera);
        CRawTiffHeader* header = nullptr;
        char name[41];
        const int32_t last = int32_t(scene.Storage().Files().size()) - 1;
        EXPECT_FALSE(transfer.ReadStorageImageHeader(&header, name, last, nullptr));
        EXPECT_EQ(header, nullptr);
        EXPECT_NE(std::strstr(name, damaged.c_str()), nullptr);
    }

    // Entries without a size, or larger than the storage, name no capture.
    for (const uint32_t size : {0u, 0xFFFFFF00u}) {
        SCOPED_TRACE(size);
        std::vector<sSimStorageFile> files = scene.Storage().Files();
        files[0].fSize = size;
        scene.Storage().SetFiles(files);
        scene.fDriver->fStorage.fDirty = 1;
        scene.fDriver->fStorage.fCapacity = 1u << 22;   // 2 GiB
        CX12Transfer transfer(&scene.fCamera);
        CRawTiffHeader* header = nullptr;
        char name[41];
        EXPECT_FALSE(transfer.ReadStorageImageHeader(&header, name, 0, nullptr));
        EXPECT_EQ(header, nullptr);
        EXPECT_EQ(transfer.ImportFromStorage(CFileSpec(fFolder.Path("Z.vxf").c_str()), 0, nullptr, -1),
                  kTransferFailed);
        EXPECT_TRUE(fFolder.Names().empty());
    }

    CX12_ImageDirectory* directory = scene.fDriver->GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    const char* const names[] = {"/DCIM/A.dng", "/DCIM/NODOT", "/DCIM/B.TIF", "/DCIM/C.DNG", "/DCIM/D.KVW", "/D.KVW/E"};
    const bool qualifies[] = {false, false, false, true, true, false};
    std::vector<sStorageFileEntry> entries(std::size(names));
    for (size_t i = 0; i < entries.size(); ++i) {
        std::strncpy(entries[i].fPath, names[i], sizeof entries[i].fPath);
        entries[i].fFileSize = 1000;
    }
    directory->SetEntries(int32_t(entries.size()), entries.data());
    scene.fDriver->fStorage.fFileCount = int32_t(entries.size());
    CX12Transfer transfer(&scene.fCamera);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(names[i]);
        char name[41];
        EXPECT_EQ(transfer.CheckStorageImageName(directory, name, int32_t(i)), qualifies[i]);
        EXPECT_NE(std::strstr(name, names[i] + 1), nullptr);
    }
    char name[41];
    EXPECT_FALSE(transfer.CheckStorageImageName(directory, name, int32_t(entries.size())));
}

// The back deletes by a file's place on its card, and the list of pictures leaves out the other
// files: with a file that is no picture first on the card, deleting the second picture deletes
// that picture and no other (the list's index used to go out, and the back deleted the first
// picture). A card changed since it was listed, so that the place no longer holds the chosen
// picture, deletes nothing.
TEST_F(X12TransferStorage, ADeleteRemovesOnlyThePictureChosen)
{
    sStorageScene scene(0);
    sSimStorageFile notes;
    notes.fName = "\\DCIM\\NOTES.TXT";
    notes.fId = 0x2000;
    notes.fSize = 100;
    scene.Storage().SetFiles({notes});
    scene.Storage().AddSceneImages(0, 3);
    auto names = [&] {
        std::vector<std::string> listed;
        for (const sSimStorageFile& file : scene.Storage().Files())
            listed.push_back(file.fName);
        return listed;
    };
    CX12_ImageDirectory* directory = scene.fDriver->GetImageDirectory();
    ASSERT_NE(directory, nullptr);
    ASSERT_EQ(directory->GetCount(), 3);
    EXPECT_TRUE(directory->RemoveImage(1, false));
    EXPECT_EQ(names(), (std::vector<std::string>{"\\DCIM\\NOTES.TXT", "\\DCIM\\CF000001.KVW", "\\DCIM\\CF000003.KVW"}));
    ASSERT_EQ(directory->GetCount(), 2);
    EXPECT_NE(std::string(directory->GetEntryInfo(1, false).fName).find("CF000003.KVW"), std::string::npos);
    EXPECT_EQ(directory->GetEntryInfo(1, false).fId, 2);

    // The file before the pictures goes on the back itself: each picture's place moves down, and
    // the list still names the old ones.
    const std::vector<sSimStorageFile> before = scene.Storage().Files();
    scene.Storage().SetFiles({before[1], before[2]});
    TakeLogEntries();
    EXPECT_FALSE(directory->RemoveImage(0, false));
    EXPECT_EQ(names(), (std::vector<std::string>{"\\DCIM\\CF000001.KVW", "\\DCIM\\CF000003.KVW"}));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "was not deleted: the card no longer holds it at place 1"));
    EXPECT_EQ(directory->GetCount(), 2);
    // Another picture at the place, of another size: nothing is deleted either.
    sSimStorageFile other = before[2];
    other.fSize += 512;
    scene.Storage().SetFiles({before[0], before[1], other});
    EXPECT_FALSE(directory->RemoveImage(1, false));
    EXPECT_EQ(scene.Storage().Files().size(), 3u);
}

// Without a camera, the proxy imports a storage image whole; the transfer then opens and
// completes the file. The proxy's failures come back unchanged.
TEST_F(X12TransferStorage, ImportCaptureHandsAStorageImageToTheProxy)
{
    sStorageScene scene(2);
    CX12Transfer reader(&scene.fCamera);
    CX12_ImageDirectory* directory = scene.fDriver->GetImageDirectory();
    char name[300];
    CRawTiffHeader* header = nullptr;
    ASSERT_TRUE(reader.ReadStorageRawHeader(directory, &header, name, 0));
    CRawImageFile source(header, name, 0);
    ASSERT_TRUE(reader.ReadStorageRawHeader(directory, &header, name, 1));
    CRawImageFile next(header, name, 1);
    // A VXF the camera side would have written.
    const std::string made = fFolder.Path("MADE.vxf");
    ASSERT_EQ(reader.ImportFromStorage(CFileSpec(made.c_str()), 0, nullptr, -1), 0);

    const struct {
        const char* fWhat;
        int32_t fProxyResult;
        bool fWritesFile;
        bool fWithNext;
        int32_t fResult;
    } cases[] = {
        {"imported", 0, true, true, 0},
        {"imported, no next", 0, true, false, 0},
        {"no file although the proxy succeeded", 0, false, false, kTransferFailed},
        {"no camera behind the proxy", kTransferNoCamera, false, true, kTransferNoCamera},
        {"missing calibration", kTransferMissingCalibration, false, false, kTransferMissingCalibration},
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRecordingProxy proxy;
        ASSERT_EQ(proxy.GetCamera(), nullptr);
        proxy.fResult = c.fProxyResult;
        proxy.fSource = c.fWritesFile ? made : std::string();
        const std::string path = fFolder.Path("P" + std::to_string(n++) + ".vxf");
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        CProgress progress;
        CX12Transfer transfer(&proxy);
        EXPECT_EQ(transfer.ImportCapture(&target, &source, &progress, c.fWithNext ? &next : nullptr), c.fResult);
        EXPECT_EQ(proxy.fPath, path);
        EXPECT_EQ(proxy.fIndex, 0);
        EXPECT_EQ(proxy.fProgress, &progress);
        EXPECT_EQ(proxy.fNext, c.fWithNext ? 1 : -1);
        EXPECT_EQ(fs::exists(path), c.fWritesFile);
    }
}

// The destructor waits for a pending device command for 5 s of the clock, then gives up.
TEST_F(X12TransferStorage, TheDestructorGivesUpOnAPendingCommandAfterFiveSeconds)
{
    sStorageScene scene(1);
    ASSERT_NE(scene.fDriver->GetImageDirectory(), nullptr);   // the device has answered commands
    scene.fInterface.fPending = true;
    const int64_t before = scene.fSim.Clock().Peek();
    {
        CX12Transfer transfer(&scene.fCamera);
    }
    const int64_t waited = scene.fSim.Clock().Peek() - before;
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 5200);
    scene.fInterface.fPending = false;
    const int64_t again = scene.fSim.Clock().Peek();
    {
        CX12Transfer transfer(&scene.fCamera);
    }
    EXPECT_LT(scene.fSim.Clock().Peek() - again, 35);
}

// Through a proxy the reads go to the proxy, with the storage index in the address; the head read
// is 4 MiB for a back type above 33, else 512,000 bytes; the proxy's largest block is the load's.
TEST_F(X12TransferStorage, ThroughAProxyTheHeadReadFollowsTheBackType)
{
    class CReadingProxy : public CCameraProxyDirect {
    public:
        CReadingProxy() : CCameraProxyDirect(nullptr, nullptr, nullptr, 0) {}
        void SetBackType(int32_t type)
        {
            fIdentityValid = true;
            fIdentity.fBackType = type;
        }
        CX12_ImageDirectory* GetImageDirectory() override { return &fDirectory; }
        int32_t ReadDataBlock(int32_t selector, void*, uint32_t offset, bool flag, uint32_t length) override
        {
            fReads.push_back({uint32_t(selector), offset, flag ? 1u : 0u, length});
            return -1;
        }
        uint32_t GetMaxBlockSize() override { return 4096; }
        CX12_ImageDirectory fDirectory;
        std::vector<std::vector<uint32_t>> fReads;
    };
    for (const int32_t backType : {0, 33, 34}) {
        SCOPED_TRACE(backType);
        CReadingProxy proxy;
        proxy.SetBackType(backType);
        sStorageFileEntry entries[2];
        std::strcpy(entries[0].fPath, "/DCIM/CF000001.KVW");
        std::strcpy(entries[1].fPath, "/DCIM/CF000002.KVW");
        entries[0].fFileSize = entries[1].fFileSize = 5000;
        proxy.fDirectory.SetEntries(2, entries);
        CX12Transfer transfer(&proxy);
        EXPECT_EQ(transfer.GetMaxBlockSize(), 4096u);
        CRawTiffHeader* header = nullptr;
        char name[41];
        EXPECT_FALSE(transfer.ReadStorageImageHeader(&header, name, 1, nullptr));
        EXPECT_EQ(std::string(name), "/DCIM/CF000002.KVW");
        const uint32_t length = backType > 33 ? 4194304u : 512000u;
        ASSERT_EQ(proxy.fReads.size(), 1u);
        EXPECT_EQ(proxy.fReads[0], (std::vector<uint32_t>{7, 1, 0, length}));
    }
}
