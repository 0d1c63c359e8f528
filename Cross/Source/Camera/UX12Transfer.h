#pragma once
// The transfer of one capture into a corrected raw document: it loads the capture's bytes
// from a card or folder, lets the capture's own calibration block build the back's calibration,
// converts the raw data through CCameraData, stamps the target with its colour matrix, film
// curve, capture source and host revision, and saves it, the raw data written by a writer
// thread when a task manager is at hand.
//
// The file is written under a hidden temporary name in its folder that no other writer takes
// (the stream factory's replacing stream names and holds it), and takes its final name only once
// its raw data has been written and the file has the size the write says, and only where no file
// stands: no failure, cancel or crash leaves a file under the final name, and no file another
// writer put there is replaced or removed. A failed write removes the temporary file alone.
//
// A transfer lives for one import: made, ImportCapture, StartRawDataWrite, destroyed (the
// destructor waits for the write). Results are 0 or the negative codes below.
#include "UFileReference.h"
#include "URawTiffHeader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCamera;
class CCameraProxy;
class CProgress;
class CRawTiffHeader;
class CRawImageFile;
class CReplacingStream;
class CStream;
class CStreamedShotCorrection;
class CSourceInfo;
class CX12_ImageData;
class CX12_ImageDirectory;
class CTaskKvWriter;
class CTaskManager;

constexpr int32_t kTransferFailed = -1;
constexpr int32_t kTransferCancelled = -2;
constexpr int32_t kTransferOutOfMemory = -3;
constexpr int32_t kTransferNoCamera = -4;
constexpr int32_t kTransferMissingCalibration = -14;

class CX12Transfer {
public:
    static constexpr uint32_t kFileBlockBytes = 2097152;   // one file read
    static constexpr uint32_t kHeaderReserve = 10240;      // room kept after the header block

    explicit CX12Transfer(CCamera* camera);
    explicit CX12Transfer(CCameraProxy* proxy);
    CX12Transfer(const CX12Transfer&) = delete;
    CX12Transfer& operator=(const CX12Transfer&) = delete;
    // Waits for a raw-data write in flight (finishing or removing its file) and ends the writer.
    virtual ~CX12Transfer();

    // Converts the source into the target; `next`, the run's next capture, may be read ahead.
    int32_t ImportCapture(CRawImageFile* target, CRawImageFile* source, CProgress* progress, CRawImageFile* next);
    int32_t ConvertCapture(CRawImageFile* target, CRawImageFile* source, CProgress* progress, CRawImageFile* next);
    // The capture's bytes (new[], the caller's on success, null on failure) and their count.
    int32_t LoadCameraData(uint8_t*& bytes, uint32_t& count, CRawImageFile* source, CProgress* progress);
    // A lossless capture of a file is decoded while its bytes are read, on a thread of their own
    // (the normal road), or, switched off, read whole first as LoadCameraData reads it; the
    // switch is for comparing the two roads.
    static void SetDecodeWhileReading(bool on);
    // Everything of the target but its raw data, which StartRawDataWrite hands to the writer;
    // without a task manager the whole file. 0 or -1. Both null: ends the writer.
    int32_t SaveRawFile(CRawImageFile* target, CTaskManager* manager);
    // Starts the writer on the target's raw data; nothing for another document than the one
    // the last save prepared. `tag` travels with the request. What was added to the file since
    // the save (its previews) stays: the raw data goes behind it.
    void StartRawDataWrite(CRawImageFile* target, CRawImageFile* tag);
    // The file the last save prepared, under its temporary name, while its raw data is still to
    // be handed to the writer: the caller may add to it (previews, metadata) through its
    // directory tree, which finds no block of it beyond its end. Null when there is none.
    const CFileSpec* GetFileAwaitingRawData() const;
    // Waits for a raw-data write in flight; the status of the last write.
    int32_t FinishRawDataWrite();
    // With completion deferred, a file written whole keeps its temporary name until
    // TakeFinalName gives it its final name, so the caller can still add to it (its previews);
    // a held file that is never completed is removed when the transfer ends or saves again.
    void DeferCompletion(bool defer) { fDeferCompletion = defer; }
    // With placeholders accepted, an empty file under the final name is the caller's claim on
    // that name (made so that no other process takes it): the write replaces it instead of
    // refusing the name. A file with content is always kept.
    void AcceptPlaceholder(bool accept) { fAcceptPlaceholder = accept; }
    // With numbering, a final name that is taken when the file is complete gives way to the
    // first free "<name>_1.<extension>", "<name>_2.<extension>" ...; without it the file is
    // removed and the write fails. GetFinalSpec answers the name the file took.
    void NumberTakenNames(bool number) { fNumberTakenNames = number; }
    // With the capture's image id, a final name held by a file of that same capture means the
    // capture is imported already (another import finished it first): this transfer's own file
    // is removed, the write counts as done and GetFinalSpec names the file found.
    void RecognizeCapture(uint64_t imageId) { fCaptureImageId = imageId; }
    // True when the file is a whole raw file of the capture with that image id (never for 0).
    static bool HoldsCapture(const CFileSpec& file, uint64_t imageId);
    bool FoundImportedAlready() const { return fFoundImported; }
    const CFileSpec& GetFinalSpec() const { return fFinal; }
    // The temporary file a deferred write left whole; null when none is held.
    const CFileSpec* GetHeldFile() const { return fHeld ? &fTemporary : nullptr; }
    // Waits for the write, then gives a held file its final name: 0, or -1 when the write or
    // the rename failed (the file is then gone).
    int32_t TakeFinalName();
    // Removes a held file.
    void DiscardWrite();
    // 0 when the last file was written whole and has its final name, -1 when it failed (its file
    // is gone), 1 while its raw data is still being written.
    int32_t GetWriteStatus() const { return fWriteStatus; }
    bool IsWriterRunning() const { return fWriter != nullptr; }
    static int32_t CheckHeader(CRawImageFile* document);

    // ---- Raw headers, previews and source records of the camera's storage images ----
    // A new raw header built from the image record into `header`; null and false when a tag of
    // it could not be written.
    static bool CreateRawHeader(CRawTiffHeader** header, CX12_ImageData* record);
    // Reads the capture header of a DNG or KVW file of the storage into the record and ties the
    // directory's entry and the record to each other. False, said on standard error, for an index
    // past the storage, a back that cannot read it, another kind of file, a failed read or a
    // header that does not parse.
    bool TransferPreviewFromDNG(CX12_ImageDirectory* directory, CX12_ImageData* record, int32_t index);
    // The document's thumbnail, 300 pixels on its longer side, from 16-bit RGB pixels.
    static void MakeThumbnail(CRawImageFile* document, const uint16_t* pixels, int32_t width, int32_t height);
    // The even decimation and the displayed size (turned by the rotation) of a preview of the
    // record's image area no wider than 900 pixels.
    static void ComputePreviewSize(const CX12_ImageData* record, int32_t& decimation, int32_t& width,
                                   int32_t& height);
    // Writes the thumbnail, the document and its previews from 16-bit RGB pixels: 0, or -2 when
    // the progress object was cancelled at one of its fractions.
    static int32_t WritePreviewAndThumbnail(CRawImageFile* document, const uint16_t* pixels, int32_t width,
                                            int32_t height, CProgress* progress);
    // A new source record (the caller's) of a camera capture of the record's date.
    static CSourceInfo* CreateSourceInfo(const CX12_ImageData* record);
    // The raw header (new, the caller's) and the name ("folder/name", at most 40 characters, in a
    // buffer of 41 bytes or more) of one image of the camera's storage; `indices`, when given,
    // maps `number` to the storage index. Marks the camera busy until the transfer ends. False
    // without a storage directory, for a number past the list, or when the header is not read.
    virtual bool ReadStorageImageHeader(CRawTiffHeader** header, char* name, int32_t number,
                                        const std::vector<int32_t>* indices);
    uint32_t GetMilliseconds();
    void SetDestination(const CFileSpec& destination, uint64_t value);

    // ---- Images of the camera's storage ----
    // Imports the image at storage `index` into a new raw file `file`; with `nextIndex` 0 or
    // more that image is read ahead while this one converts. A result code.
    int32_t ImportFromStorage(const CFileSpec& file, int32_t index, CProgress* progress, int32_t nextIndex);
    // The raw header (new, the caller's) of the image at storage `index`, read with selector 7,
    // its file size that of the directory's entry, and its name (see ReadStorageImageHeader).
    bool ReadStorageRawHeader(class CX12_ImageDirectory* directory, CRawTiffHeader** header, char* name,
                              int32_t index);
    // Copies the name of the image at `index` (at most 40 characters) into `name` (41 bytes or
    // more); true when it ends in ".DNG" or ".KVW", upper case.
    bool CheckStorageImageName(class CX12_ImageDirectory* directory, char* name, int32_t index);
    // One block of device data by selector, through the proxy, else the camera's hardware
    // object: 0 on success, -2 without either.
    int32_t ReadDataBlock(int32_t selector, void* buffer, uint32_t length, uint8_t flag, uint32_t index);
    // The place on the card of the storage's image `index`, by which the device reads it.
    uint32_t StoragePosition(int32_t index) const;
    // The largest block a device read takes; 0 without a proxy or hardware object.
    uint32_t GetMaxBlockSize();
    // How long the destructor waits for a pending device command, and between its polls.
    static constexpr uint32_t kPendingCommandLimit = 5000;
    static constexpr uint32_t kPendingCommandPoll = 35;

private:
    // The storage road's own parts (UX12TransferStorage.cpp).
    // The capture bytes of an image of the camera's storage into `buffer` (size + the spare).
    int32_t LoadStorageData(uint8_t* buffer, uint32_t size, CRawImageFile* source, CProgress* progress);
    // A pending read-ahead for the source's index taken over (1 with the bytes, -2 cancelled),
    // or one for another index waited for and dropped (0: go on and read).
    int32_t TakeReadAhead(uint8_t*& bytes, uint32_t& count, CRawImageFile* source, CProgress* progress);
    // Waits until the fetcher is done with the read-ahead; false when the progress cancelled.
    bool WaitForReadAhead(CProgress* progress, bool fractions);
    // Releases the read-ahead reader and its buffer once the fetcher no longer uses them.
    void ReleaseReadAhead();
    // Polls the device until no asynchronous command is pending, for at most 5 s.
    void WaitForPendingCommand();
    class CCaptureFetcher* ReadAheadFetcher() const;

    struct sHardwareReader* fReadAhead = nullptr;   // its buffer and reader, owned
    class CCaptureFetcher* fReadAheadFetcher = nullptr;   // the fetcher it was handed to

protected:
    // The stream a file capture is read from; the caller deletes it.
    virtual CStream* OpenSourceStream(const CFileSpec& file);

    // ---- Read planning over the storage's image records (UX12TransferPlan.cpp) ----
    // The storage record of the camera's hardware object gives the allocation unit and the
    // directory; its header size, in whole allocation units, is what one image record takes
    // (record and preview), its directory's record count the entry count, and data locations
    // count from the data area base 0. Each operation answers false (or does nothing) without a
    // camera, a storage record with a non-zero allocation unit or a directory of image records.
public:
    // Gathers the run that starts at the first record beyond the last position: the blocks of
    // the later records within the maximum run length of its start, one bit per allocation unit
    // in `mask` (the run's first unit the most significant bit), `runLength` the bytes up to its
    // furthest block, `firstValue` (when given) the further value of the record that starts it.
    // Advances the last position to the run's last block. False (mask 0, the run length and the
    // last position unchanged) when no record lies beyond the last position.
    bool CollectBlockRun(uint32_t& runLength, uint32_t& mask, int32_t* firstValue,
                         const struct sStorageImageRecord* records, int32_t count);
    // The next run over all image records of the storage, into the current slot.
    bool PlanNextRun(uint32_t& runLength);
    // The next run over the image records at `indices` (indices past the entry count are
    // skipped), into the current slot.
    bool PlanRunForImages(uint32_t& runLength, const std::vector<uint32_t>& indices);
    // Adds `length` bytes (in whole 512-byte sectors) from the block `blockNumber` to the
    // storage's bad-sector file.
    void ReportBadBlocks(uint32_t blockNumber, uint32_t length);
    // Whether every shot of the four- or sixteen-shot group that `first` starts is on the
    // storage and the group is closed: the record of its last shot, read from the storage,
    // carries the last shot's index. A record that cannot be read does not close the group.
    bool IsCompleteMultiShot(const class CX12_FileData& first);
    // The longest run, in allocation units, 0 to 32.
    void SetMaxRunLength(int32_t units);
    int32_t GetMaxRunLength() const { return fMaxRunLength; }
    uint32_t GetLastPosition() const { return fLastPosition; }
    int32_t GetRunStartUnit() const { return fRunStartUnit; }
    int16_t GetReadSlot() const { return fReadSlot; }
    uint32_t GetBlockMask(int32_t slot) const { return fBlockMasks[slot & 1]; }
    int32_t GetFirstValue(int32_t slot) const { return fFirstValues[slot & 1]; }

private:
    uint32_t fLastPosition = 0;      // data location of the last block taken into a run
    int32_t fRunStartUnit = 0;       // block number of the current run's first block
    int32_t fMaxRunLength = 32;      // allocation units
    int32_t fFirstValues[2] = {};
    uint32_t fBlockMasks[2] = {};
    int16_t fReadSlot = 0;           // the slot the planning fills

private:
    void Construct();
    bool StartReadAhead(CRawImageFile* next);
    bool MarkBusy(bool busy);
    // Takes the writer's answers until its write has finished, then finishes the file.
    void WaitForWriter();
    // Renames the written file to its final name when the write reached it whole; else
    // removes it. The write's status.
    int32_t CompleteFile(bool written, uint64_t expectedSize);
    // Renames the temporary file to its final name; else removes it. 0 or -1.
    int32_t NameFinal();
    // True when the file holds the capture this transfer writes (RecognizeCapture).
    bool HoldsThisCapture(const CFileSpec& file) const;
    // Removes the temporary file this transfer made, and nothing else.
    void RemoveTemporary();
    void ReleaseRequest();
    // Whether the raw strip may still move: the writer then sets its offsets and byte counts.
    bool RawDataMayMove() const;
    // The prepared file ends where its raw data will start and names no raw bytes yet, so that
    // a reader of its tree may add to it before the raw data is written.
    bool LeaveRoomForAdditions();

    CCamera* fCamera = nullptr;
    CCameraProxy* fProxy = nullptr;
    bool fBusyMarked = false;
    CTaskKvWriter* fWriter = nullptr;
    CTaskManager* fWriterManager = nullptr;
    bool fWriterBusy = false;
    sRawWriteInfo fRequest;
    // The file being written: its temporary and final names.
    CFileSpec fTemporary;
    CFileSpec fFinal;
    bool fPending = false;
    bool fDeferCompletion = false;
    bool fAcceptPlaceholder = false;
    bool fNumberTakenNames = false;
    uint64_t fCaptureImageId = 0;
    bool fFoundImported = false;
    bool fHeld = false;
    bool fAwaitingRawData = false;   // prepared, raw data not yet handed to the writer
    std::unique_ptr<CReplacingStream> fClaim;   // the temporary file, until it takes its name
    int32_t fWriteStatus = 0;
    CFileSpec fDestination;
    uint64_t fDestinationValue = 0;
    CStreamedShotCorrection* fStreamedCorrection = nullptr;
};

// The film curve of a capture from its back model and its Software text: 0 or 2.
int32_t DefaultFilmCurve(int16_t backModel, const char* software);
// "<name>_<number>.<extension>" beside the file; the file itself for number 0.
CFileSpec NumberedName(const CFileSpec& file, int32_t number);
