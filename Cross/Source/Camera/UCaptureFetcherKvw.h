#pragma once
// The capture fetcher that writes each tethered capture straight into a KVW file of an output
// folder, as the back would store it on its card:
//
//   0 .. P     the capture's header block as read from the device, cut at P (zeros after a
//              shorter header); P is the calibration position of the header's maker note
//   P .. P+L   the back's calibration block, read from the device
//   P+L .. D   zeros up to the raw-data position D
//   D ..       the raw data, as the device sends it
//
// Once the last block is in, the header region is written again from the header block read anew
// (repaired from the previous capture's header when the device hands over an invalid one, and
// with a waiting GPS fix filled into its GPS directory). The data is never decoded and never held
// in memory: each capture gets the file's stream. Device values that size file work are bounded
// (P and D at most 64 MiB, L at most the calibration read buffer), and a first read that keeps
// failing fails the capture instead of being retried for ever.
//
// A capture's file is written under a hidden temporary name beside its final one and takes that
// name only once it is whole, and only where nothing stands under it: a fetch that is killed or
// fails leaves no file under a capture's name, and a name another writer took meanwhile gives the
// capture the handler's next one. Temporary files an ended run left go when the output is set.
//
// CTaskSaveCaptures is the worker that closes finished capture streams in the background.
#include "UCaptureFetcher.h"
#include "UFileReference.h"
#include "USystemHelpers.h"
#include "UTask.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CCameraMemory;
class CCaptureNameHandler;
class CDateTime;
class CGPSStack;
class CStream;
class CXMutex;
struct tGPSHelperData;

// Closes capture streams in the background: a run message closes every stream queued so far,
// each deletion outside the lock; a quit ends the loop.
class CTaskSaveCaptures : public CTask {
public:
    // Takes the mutex over.
    explicit CTaskSaveCaptures(CXMutex* mutex);
    // Deletes the streams still queued.
    ~CTaskSaveCaptures() override;

    // Queues a stream (taken over) and wakes the thread.
    void AddStream(CStream* stream);
    int32_t QueueLength();
    int32_t Run() override;

private:
    std::unique_ptr<CXMutex> fMutex;
    bool fQuit = false;
    std::list<CStream*> fStreams;
};

class CCaptureFetcherKvw : public CCaptureFetcher {
public:
    static constexpr uint32_t kStagingSize = 0x600000;
    static constexpr uint32_t kZeroSize = 0x100000;
    // Half 1 starts this far into the staging buffer, so one device read never exceeds it.
    static constexpr uint32_t kHalfSize = 0x200000;
    static constexpr int32_t kMostQueuedSaves = 3;
    static constexpr int32_t kMostCaptures = 3;
    // The header's calibration and raw-data positions are file offsets a device hands over;
    // larger ones would have the fetcher pad a file with zeros without end.
    static constexpr uint32_t kMostHeaderPosition = 64u << 20;
    // The largest calibration block a back's calibration is read into.
    static constexpr uint32_t kMostCalibrationLength = 256u << 20;
    // First reads of a capture that may fail, 100 ms apart, before the capture fails.
    static constexpr int32_t kMostFailedFirstReads = 50;
    static constexpr int32_t kRetryMilliseconds = 100;
    static constexpr int32_t kCalibrationFailed = int32_t(0x80C80001u);
    // Names tried for a finished capture whose names other writers keep taking.
    static constexpr int32_t kMostNamingAttempts = 20;

    // `memory` is not used by this fetcher. With `saveInBackground` a save task runs on the
    // task manager. The GPS stack (none allowed) gives each finished capture its oldest fix.
    CCaptureFetcherKvw(CCameraHW* device, CTaskManager* taskManager, bool saveInBackground, CCameraMemory* memory,
                       CGPSStack* gps);
    ~CCaptureFetcherKvw() override;

    void ReleaseBuffer(CCaptureData* capture) override;
    // Without a save task always; else false while 3 streams wait to be closed or 3 captures
    // are held.
    bool CanFetchMore() override;
    bool CanDecompress() override;
    bool ReadBlockFromHardware(int32_t id) override;
    // The capture's file, under its temporary name: header, calibration and padding written, the
    // stream standing at the raw-data position. Null for a header whose positions are out of
    // bounds.
    CCaptureData* CreateNewCaptureData(int32_t id, const uint8_t* header, int32_t length,
                                       CCaptureHeader* parsed) override;
    // Writes the header region again from the header block read anew.
    void OnCaptureDone(int32_t id, CCaptureData* capture) override;
    // Ends the fetch run without fetching anything further once the fetcher is going.
    int32_t NextFetch() override;

    // The folder that receives the files and the naming state of `handler`; with
    // `keepSequence` the sequence number never goes below the one held. Removes the temporary
    // files that ended runs left in the folder.
    void SetOutput(const CCaptureNameHandler& handler, const CFileSpec& folder, bool keepSequence);
    int32_t GetSequenceNumber() const;
    const CFileSpec& GetOutputFolder() const { return fOutputFolder; }

    // Reads the back's calibration block of `length` bytes unless a block of that length was
    // read already: 0, or kCalibrationFailed (also for length 0 and lengths past the limit).
    // After a failed read the block holds zeros and the next capture reads again.
    int32_t ReadCalibration(uint32_t length);
    const uint8_t* GetCalibration() const { return fCalibration.get(); }
    uint32_t GetCalibrationLength() const { return fCalibrationLength; }

    CTaskSaveCaptures* GetSaveTask() const { return fSaveTask; }
    bool SavesInBackground() const { return fSaveInBackground; }

    // A little-endian TIFF header whose first directory has entries that fit the block and whose
    // last ImageWidth entry is not 0.
    static bool HeaderIsValid(const uint8_t* block, uint32_t length);
    // Writes `id` as "%08X" over the last eight bytes of RawDataUniqueID and the last eight
    // characters of the EXIF ImageUniqueID of a little-endian header; whether anything changed.
    static bool UpdateFakeHeader(uint8_t* block, uint32_t length, int32_t id);
    // Fills the fix into the GPS directory of a little-endian header when it has one: version,
    // references, latitude, longitude and altitude, each written over its value in place when the
    // directory holds it with the same type and count. Whether anything was written.
    static bool WriteGpsFix(uint8_t* block, uint32_t length, const tGPSHelperData& fix);
    // The file for a new capture in `folder`: the handler's next name, with " " and the compact
    // date-time when the name repeats, tried until no file of that name exists. `alertText`,
    // when given, receives the catalogue's "Alert#22" once a date-time was added.
    static CFileSpec NewCaptureFileSpec(CCaptureNameHandler& handler, const CFileSpec& folder,
                                        const std::string& extension, std::string* alertText,
                                        CDateTime (*now)() = GetCurrentDateTime);

protected:
    // False: a capture this fetcher gives up while the device keeps its picture failed on the
    // host's side (its file could not be made, written or named, or no data came yet), so a
    // later run fetches the picture again instead of letting it go on the back. A failed device
    // read or a capture the device ended short takes the picture off the device's table.
    bool DrainsGivenUpCaptures() const override { return false; }

private:
    struct sHalf {
        uint8_t* fBuffer = nullptr;
        uint32_t fLength = 0;
        int32_t fResult = 0;
    };

    // Writes zeros from the stream's position up to `end`; false when a write failed.
    bool WriteZerosTo(CStream& stream, uint32_t end);
    bool WriteHalf(CStream& stream, const sHalf& half);
    // The write of a block runs on a thread of its own while the device reads the next block
    // into the other staging half: the capture's stream takes the half at its write position,
    // under the mutex, and the capture counts it once it is written. At most one is in flight.
    void StartWrite(int32_t id, CCaptureData* capture, const sHalf& half);
    // Waits for the write in flight, if any, and answers whether it failed (a capture that went
    // meanwhile is no failure). Never with the mutex held: the write takes it.
    bool EndWriteFailed();
    // The end of a capture: the header rewrite, the file named, the device's next image. False
    // when the file could not take a name: the capture failed and the device keeps the picture.
    bool FinishCapture(int32_t id, CCaptureData* capture);
    // Gives the finished file its name (the handler's next one when another writer took it) and
    // the capture a reading stream on it in place of the written one. False when it got none.
    bool PublishCapture(int32_t id, CCaptureData* capture);
    // A capture whose file could not be made, written or named: a failed download whose picture
    // stays on the back, and the user is told `why`.
    void NotSaved(int32_t id, const char* why);

    std::unique_ptr<uint8_t[]> fStaging;
    bool fSaveInBackground = false;
    std::unique_ptr<uint8_t[]> fZeros;
    std::unique_ptr<uint8_t[]> fCalibration;
    uint32_t fCalibrationLength = 0;
    bool fCalibrationRead = false;          // the held block came from the device
    std::unique_ptr<uint8_t[]> fLastHeader;
    uint32_t fLastHeaderLength = 0;
    int32_t fCurrentStagingHalf = 0;
    sHalf fHalves[2];
    // The writer: a thread started with the first write, which stays until the fetcher goes.
    struct sWrite {
        std::thread fThread;
        std::mutex fMutex;
        std::condition_variable fChanged;
        std::function<void()> fJob;         // the write it is to run, until it has run it
        bool fQuit = false;
        int32_t fId = -1;                   // the capture of the write in flight, -1 for none
        uint32_t fLength = 0;
        bool fFailed = false;
    };
    sWrite fWrite;
    void RunWriter();
    CTaskSaveCaptures* fSaveTask = nullptr;
    int32_t fMaxQueuedSaves = kMostQueuedSaves;
    CGPSStack* fGpsStack = nullptr;
    std::unique_ptr<CCaptureNameHandler> fNameHandler;
    CFileSpec fOutputFolder;
    std::map<const CCaptureData*, CFileSpec> fTargets;  // the name each unfinished file is to take
    int32_t fFailedFirstReads = 0;          // of the capture being fetched
    std::atomic<bool> fEnding{false};       // the fetcher is going: fetch nothing further
};
