#pragma once
// The driver of the maker's first generation of camera backs. The camera controller swaps its
// plain protocol object for one of these when the identification reports device type 1; the
// later generations derive from it.
//
// The driver talks to the back only through the base's services: the hardware lock and command
// trace, the vendor commands and the vendor mode pages. Its state is split over three files:
// UQuellmarinHW.cpp (object, identity, initialisation), UQuellmarinHWStatus.cpp (status polling
// and translation) and UQuellmarinHWSlots.cpp (the image slot table and remote exposures).
//
// Locking: the image slot table and the state flags below are read and changed by the
// controller's thread and by the capture fetcher's thread. Both go through fStateMutex, which is
// separate from the hardware lock so that a reader never fails with "Camera HW contention".
// fStateMutex is recursive and held only around reads and changes of that state: never take the
// hardware lock (or send a command) while holding it. The same mutex guards the read position
// (fPollRecord.fReadLocation) and the transfer timing: the thread that reads a picture moves them
// on, the controller's thread asks for the rate after a capture.
#include "UCameraBodyStatus.h"
#include "UCameraHW.h"
#include "UModePagesEEPROM.h"
#include "UModePagesStatus.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CModePageCameraBody2;
class CModePageCapture2;
class CModePageShortStatus;
class CModePageSystemStatus;

// The device information of a first-generation back.
struct sQlmDeviceInfo : sDeviceInfo {
    // Device values 20, 21, 22 (16-bit on the page), 23, 24 (8-bit) and 26 (the vendor word).
    uint32_t fValue20 = 0;
    uint32_t fValue21 = 0;
    uint32_t fValue22 = 0;
    uint32_t fValue23 = 0;
    uint32_t fValue24 = 0;
    uint32_t fValue26 = 0;
    uint32_t fValue34 = 0;              // not filled by this driver
    uint8_t fValues35[5] = {};          // device values 35 to 39; not filled by this driver
    sUnitName fUnitName;
};

// The back information of a first-generation back (the gain words of the base are A and B).
struct sQlmBackInfo : sBackInfo {
    int32_t fSensorType = 0;
    int32_t fSensorVariant = 0;
    uint16_t fBackFlags = 0;
    uint16_t fSensorRows = 0;
    sShiftTable fShift;                 // its present flag: the EEPROM held a table for this type
    uint8_t fLongCapturePage = 0;       // the Capture2 page is longer than 75 bytes
    uint8_t fType12As14 = 0;            // set only by a subclass: sensor type 12 counts as 14
};

// The capture record with the values the Capture2 page reports after a picture.
struct sQlmCaptureRecord : sCaptureRecord {
    uint32_t fImageValue1 = 0;          // reported as width
    uint32_t fImageValue2 = 0;          // reported as height
    uint16_t fBaseIso = 0;
    uint16_t fIsoFactor = 0;
    uint16_t fFurtherValue = 0;         // GetBodyRevision
};

// The poll record with the read location of the image being read.
struct sQlmPollRecord : sPollRecord {
    uint32_t fReadLocation = 0;         // byte offset into the image being read
};

// The card information of the Card page.
struct sCardInfo {
    uint32_t fReadTime = 0;             // tick of the last read; 0 never read
    uint32_t fValues[17] = {};
    uint8_t fPresent = 0;
    uint8_t fValid = 0;
    uint8_t fRereadSoon = 0;
};

// One entry of the image slot table; entry 0 is the image read next.
struct sImageSlotEntry {
    uint32_t fTotalSize = 0;
    uint32_t fCurrentSize = 0;
    int32_t fImageId = 0;
    int32_t fSlot = 0;
    uint32_t fEntryTime = 0;            // tick
    uint32_t fExposureTime = 0;         // ms; 0 unknown
    uint8_t fDone = 0;
    uint8_t fPreviewRead = 0;
    uint8_t fFinished = 0;
    uint8_t fHeader = 0;
};

struct sImageSlotTable {
    static constexpr int32_t kEntries = 20;
    int32_t fCount = 0;
    int32_t fNewestId = 0;              // the highest id ever entered
    int32_t fLowestValidId = 0;         // one more than the id NextRemote dropped last
    sImageSlotEntry fEntries[kEntries];
};

// The camera body settings kept by the driver (copied whole by CopyCameraBodyStatus).
struct sBackBodySettings {
    uint32_t fAperture = 0;             // packed rationals: numerator << 16 | denominator
    uint32_t fShutter = 0;
    uint32_t fApertureRange[2] = {0, 0};
    uint32_t fShutterRange[2] = {0, 0};
    uint32_t fFocalRange[2] = {0, 0};
    uint32_t fCCap = 0;
    uint32_t fLvCap = 0;
    uint32_t fMCap = 0;
    uint32_t fFocusModeMask = 0;
    uint32_t fBv = 0;
    uint32_t fHouseCode = 0;
    uint32_t fFurther[2] = {0, 0};
};

class CQuellmarinHW : public CCameraHW {
public:
    static constexpr int32_t kMaxBlock = 2048000;
    static constexpr int32_t kPendingMessageSize = 256;
    static constexpr int32_t kBodyRecordSize = 88;

    // The pending-read flags of the camera body settings, one per setting.
    enum ePendingBody {
        kPendExposureMode, kPendShutter, kPendAperture, kPendIso, kPendWhiteBalance, kPendLightmeter,
        kPendEvAdjust, kPendFocusMode, kPendLightmeterRange, kPendMirror, kPendStep, kPendCount
    };

    // Takes over the base part of the predecessor, which then releases nothing; the caller
    // deletes it.
    explicit CQuellmarinHW(CCameraHW& predecessor);
    ~CQuellmarinHW() override;

    // ---- Object, identity and initialisation (UQuellmarinHW.cpp) ----
    int32_t GetSensorFamily() override;
    double GetSensorTypeFactor() override;
    int32_t GetSampleBits() override;
    bool HasPendingEEPROMWrite() override;
    int32_t GetBackSerial() override;
    bool GetImageNamePrefix(char* text, int32_t size) override;
    int32_t GetBackType() override;
    uint32_t GetBackLevelWord() override;
    void GetDeviceValueMap(std::map<int32_t, int32_t>& values) override;
    int32_t GetDeviceValue(int32_t kind) override;
    int32_t GetSensorVariant() override;
    int32_t GetSensorType() override;
    int32_t GetSensorRows() override;
    uint16_t GetBackFlags() override;
    bool GetBackCalibrationRecord(sBackCalibrationRecord* record, bool fromEEPROM) override;
    bool HasBackCalibration() override;
    bool IsCalibrationMode() override;
    double GetAnalogGain() override;
    double GetGainFactor(bool current) override;
    double GetExposureScale() override;
    bool CheckBackTypeClass(int32_t backType) override;
    bool HasCameraStorage() override;
    bool SupportsPreviewStream() override;
    bool IsReadyForCapture() override;
    void GetOutputFlags(bool* first, bool* second) override;
    bool GetShiftPattern(uint8_t* first, uint8_t* second) override;
    bool HasShiftTable() override;
    bool SupportsPreviewMode(int32_t mode) override;
    sBackInfo* GetBackInfo() override;
    sDeviceInfo* GetDeviceInfo() override;
    sCaptureRecord* GetCaptureRecord() override;
    sPollRecord* GetPollRecord() override;
    const sStorageRecord* GetStorageInfo() override;
    const sStorageRecord* GetStorageRecord() override;
    int32_t ReadDeviceInfo() override;
    int32_t ReadDeviceValues() override;
    int32_t RefreshDeviceInfo() override;
    int32_t ReadBackInfo() override;
    bool ReadDeviceId() override;
    bool IsEEPROMCurrent() override;
    bool CheckDevice(bool full) override;
    int32_t GetUnitName(sUnitName* name) override;
    int32_t ResetCameraState() override;
    int32_t InitCameraLevel1(uint32_t timeout, int32_t tetherMode, bool* outFlag) override;
    int32_t MaxBlockSize() override;
    int32_t MaxBufferSize() override;
    void SetInterface(CHWInterface* hwInterface) override;
    bool GetPendingMessage(char* buffer, int32_t size) override;
    // No caller: forgets the camera body.
    void ResetBodyState();

    // The camera body: the record, or none for body types 99 and 250 unless forced.
    CCameraBodyStatus* GetCameraBodyStatus(bool force) override;
    int32_t GetCameraBodyType() override;
    // Brings the driver and the camera body together for one item (0 aperture, 1 shutter,
    // 2 exposure mode, 3 ISO, 4 white balance, 5 light-meter mode, 6 EV adjust, 7 focus mode,
    // 8 the settings the body changed, 9 forget the body, 10 step, 11 mirror, 12 everything):
    // the done flag, with the page status in `status`.
    bool SynchronizeWithCamera(int32_t* status, int32_t item);

    // The capture page read for a writer: storage target, file type and values set, the base
    // ISO, ISO factor and further value copied into the capture record. False when unread.
    bool PrepareCapturePage(CModePageCapture2& page);

    // Whether an EEPROM date (bytes 7-14 of the EEPROM page: a word, the year in 16 bits, the
    // month and the day in 8 bits) is plausible: year 2005-2050, month 1-12, day 1-31.
    static bool IsPlausibleEEPROMDate(uint64_t date);

    // ---- Status polling and translation (UQuellmarinHWStatus.cpp) ----
    void UpdateFromStatusBits(uint32_t bits) override;
    int32_t PollStatus(int32_t mode, int32_t interval, bool* force) override;
    void TranslateSystemStatus(uint32_t* word);
    bool RefreshStatusPage() override;
    int32_t ReadCaptureState(uint32_t* flags, int16_t* zero, int16_t* remote, int32_t interval) override;
    int32_t ReadCaptureStateFlags(uint32_t* flags, int32_t interval) override;
    uint64_t GetRemoteStatus() override;
    bool CheckBodyLink(bool remote) override;
    int32_t ReadTemperature(double* values, int32_t* count) override;
    int32_t GetTemperature(double* values, int32_t* count) override;
    double GetOrientationAngle() override;
    int32_t ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t* count) override;
    int32_t GetCameraDateTime(CDateTime& dateTime) override;
    int32_t SetCameraDateTime(const CDateTime& dateTime) override;
    bool AbleToShoot(int32_t type, bool lightmeter, char* text, int32_t size, int32_t dCheck) override;
    int32_t GetShortStatus() override;
    bool IsCameraLinkActive() override;
    void ClearBodyEvent() override;
    bool TakeStatusToggle() override;
    bool TakeStatusEvent() override;
    // No caller.
    int32_t ResetType4State();

    // ---- Image slot table and remote exposures (UQuellmarinHWSlots.cpp) ----
    void ClearImageTable() override;
    // After a SystemStatus read; true when `first` got the record of entry 0's slot.
    bool TranslateSystemMemory(sSlotRecord* first);
    bool PollForRemoteExposures(bool includeFilling, int32_t* count) override;
    void NextRemote(int32_t id) override;
    int32_t GetNextRemoteImageId() override;
    bool GetCurrentMemorySlotState(sImageSlotEntry* entry) override;
    int32_t CountRemoteImages(bool knownOnly, int32_t* id, int32_t* remainingTime) override;
    bool HasPendingRemoteCapture() override;
    int32_t GetImageSlotCount() override;
    bool DiscardImage(int32_t id) override;
    void DiscardPendingImages() override;
    void ReleaseBuffers() override;
    int32_t ReleaseReadPicture(int32_t id) override;
    // The end of a picture's read: its slot goes back to the back (true), unless the reading
    // thread keeps read pictures and the read is not the explicit end (`close`).
    bool EndPictureRead(bool close);
    int32_t ResetCaptureMode() override;
    int32_t TakePictureFromCamera() override;
    bool CanReleaseFromHost() override;
    void SetRemoteCapture(uint8_t value) override;
    int32_t SendSlotCommand(bool skipWait, int32_t slot);
    // 0xE1 choosing `slot` for the reads that follow, and nothing else (the read location stays).
    int32_t SelectSlot(int32_t slot);
    // The longest the back is given after 0xE1: 40 s, longer for the black-box body's long
    // exposures.
    uint32_t SlotWaitMs();
    // A read found no bytes of picture `id` beyond the `stored` ones its slot holds: true once
    // that size has not grown for SlotWaitMs (the back stopped storing it).
    bool StoringStalled(int32_t id, uint32_t stored);
    bool ReadFirstSlotRecord(sSlotRecord* record, bool* more);
    void AddSlotEntry(int32_t position, int32_t slot, const sSlotRecord& record, bool first);

    // Copies of the table and the flags for tests and readers on other threads.
    sImageSlotTable GetImageTable() const;
    int8_t GetSystemStatusState() const;

    // ---- Picture taking and the capture page (UQuellmarinHWCapture.cpp) ----
    int32_t TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                        int32_t interval, bool skipWait) override;
    bool PictureReady(int32_t& status, int32_t& percent) override;
    bool IsCaptureComplete(bool checkInterval) override;
    void SetBackExposure(uint32_t milliseconds) override;
    void SetCaptureTiming(int32_t word1, int32_t word2) override;
    int32_t WriteCaptureSettings() override;
    double GetBaseIso() override;
    double GetMaxIso() override;
    int32_t WriteCaptureFlags(uint8_t shotKind) override;
    int32_t SelectCaptureBuffer(int32_t index) override;
    int32_t SetStorageTarget(int32_t target) override;
    int32_t SetCaptureOption(bool flag) override;
    int32_t SetCaptureFileType(int32_t fileType, int32_t value1, int32_t value2) override;
    void SetBodyControl(int32_t value) override;
    // The values the capture page reported after the last picture, each output optional: image
    // value 1 (width), image value 2 (height), the image data size and a word that is always 0.
    void GetLastPictureGeometry(int32_t* value1, int32_t* value2, int32_t* dataSize, int32_t* zero);
    int32_t GetStorageTarget() const { return fStorageTarget; }
    uint8_t GetCaptureFileType() const { return fCaptureFileType; }
    bool IsPartialRead() const { return fPartialRead != 0; }
    int32_t GetDataSource() const { return fDataSource; }
    // ---- Image, preview and calibration data reading (UQuellmarinHWData.cpp) ----
    int32_t ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t flags, uint32_t address) override;
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview) override;
    // The header of entry `entry` of the slot table: 0, -9 (a valid preview came), -2 or -4.
    int32_t ReadImageHeader(void* buffer, uint32_t size, int32_t entry, char kind);
    int32_t ReadImageHeaderBlock(void* buffer, bool* preview, int32_t kind) override;
    // Walks IFD0, the EXIF directory and the maker note of an image header; any output may be
    // none. True when the walk stayed inside the data.
    static bool ParseImageHeader(const uint8_t* data, uint32_t length, int32_t* id, uint32_t* stripOffset,
                                 uint32_t* stripLength, uint32_t* tag43Position, int32_t* tag43Value,
                                 double* exposureTime);
    // Keeps the preview of a linked image and puts it into the header of its partner: 1 when a
    // cached preview was put in, 0, or -1 when the header could not be walked.
    int32_t ExchangeCachedPreview(uint8_t* data, uint32_t length);
    // Shortens `total` to the end of the preview strip of a little-endian header; true when it did.
    static bool TrimTiffLength(const uint8_t* data, uint32_t read, uint32_t* total);
    int32_t ReadCalibrationHeader(void* buffer, int32_t* length, int32_t kind, CProgress* progress) override;
    int32_t WriteCalibrationData(uint32_t address, int32_t code, const void* data, int32_t* length) override;
    int32_t WriteCalibrationBlock(const void* data, int32_t length, CProgress* progress) override;
    std::unique_ptr<char[]> ReadCameraLog(int32_t* length) override;
    void FlushReadCache(uint32_t value) override;
    int32_t SendDiagnostic(int32_t kind) override;
    int32_t GetTransferUnit() override;
    int32_t GetTransferUnitCount() override;
    int32_t GetTransferSize() override;
    double GetTransferRate() override;
    void SetReadOffset(uint32_t offset) override;
    uint32_t GetReadLocation() const
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        return fPollRecord.fReadLocation;
    }
    // ---- Live-video commands (UQuellmarinHWLiveVideo.cpp) ----
    int32_t GetLiveVideoSupport() override;
    bool SupportsLiveVideoMode(int32_t mode) override;
    int32_t GetLiveVideoFormat() override;
    int32_t WriteLiveVideoParameters(sLiveVideoParameters& parameters) override;
    int32_t RunStopLiveVideo(bool run) override;
    bool LiveVideoReady() override;
    bool IsSingleFrameLiveVideo() override;
    // Whether the camera body streams live video: not the black-box body, lvCap bit 0 set.
    bool HasLiveVideoBody();
    // ---- Back EEPROM access (UQuellmarinHWEEPROM.cpp) ----
    // Each ends with the EEPROM cache dropped, except a read served from the cache.
    int32_t ReadEEPROM(sEEPROMRecord* record) override;
    int32_t WriteBackEEPROM(const uint64_t* date, int32_t backType, int32_t sensorType, int32_t variant,
                            const sUnitName* unitName, uint8_t reset, const uint32_t* counters,
                            const sEEPROMShiftTable* shiftTable, uint16_t closingValue) override;
    int32_t WriteGainSettings(uint16_t gainWordB, uint16_t gainWordA) override;
    int32_t WriteEEPROMValue(uint8_t value) override;
    int32_t WriteBackFlags(uint16_t flags, uint8_t write) override;
    int32_t WriteBackType(uint8_t backType) override;

    // ---- Camera body settings (UQuellmarinHWBody.cpp) ----
    // The event word of a CameraBody2 page into the pending flags.
    void UpdateOstraCameraEvents(const CModePageCameraBody2& page);
    int32_t ReadCameraSettings() override;
    int32_t ReadDisplaySetup() override;
    // The second flag is not used by this driver.
    int32_t ReadBodySettings(bool force, bool second) override;
    // Fills an sBackBodySettings; the body-present flag, false without a usable body.
    bool CopyCameraBodyStatus(void* status) override;
    void ReconnectCameraBody() override;
    bool SupportsBodyEvents() override;
    bool HasBodyCapability() override;
    bool EnableBodyEvents() override;
    bool WriteBodyTimeout(int32_t value) override;
    bool IsBodyOptionA() override;
    bool IsBodyOptionB() override;
    void SetBodyStepOffset(int32_t value) override;
    int32_t GetBodyRevision() override;
    int32_t GetBodyVariant() override;
    bool HasBodyTable() override;
    // The option the camera proxy keeps that the host sets aperture and shutter.
    void SetHostExposureOption(bool on) { fHostExposureOption = on ? 1 : 0; }
    bool IsBodyPresent() const { return fBodyPresent != 0; }

    // ---- The camera-body table and body setting writes (UQuellmarinHWBodyTable.cpp) ----
    // Levels 0 and 1: the body takes settings through the back at all; 2: light-meter mode, EV
    // and focus mode too; 3: light-meter range, mirror and step too.
    bool BodySupportsFeature(int32_t level) override;
    // Asks the body for its ranges and capabilities (command mask 32) and keeps them, open range
    // ends replaced by the usual values. Always true.
    bool ReadLensCapabilities(CModePageCameraBody2& page);
    // Aperture: -4 for a zero denominator; clamped into the aperture range; sent with `send`.
    int32_t WriteCameraApertureRational(uint32_t rational, bool send) override;
    // Shutter: 1/0 and 3/0 are the body's special values, other zero denominators -4; -1 for the
    // black-box body. A regular time also becomes the back's exposure time.
    int32_t WriteCameraShutterRational(uint32_t rational) override;
    uint32_t AdjustCameraAperture(int32_t* limit, double factor) override;
    // One body setting each: 0, -2 (not done), -4 (black-box body) or a page status.
    int32_t WriteExposureMode(int32_t mode) override;
    int32_t WriteCameraStep(int32_t step) override;
    int32_t WriteMirrorPosition(int32_t position) override;
    int32_t WriteLightmeterMode(int32_t mode) override;
    int32_t WriteFocusMode(int32_t mode) override;
    int32_t WriteEvAdjust(double adjust) override;
    // The body type and house code; 126 becomes the black-box body under its service keyword.
    void SetBodyTypeCode(int32_t code);
    bool CheckBodyType(int32_t* bodyType, bool allowFamily) override;
    int32_t WriteCameraBodyType(int32_t bodyType, bool skipRead) override;
    // Reads the table of `familyCount` family and `bodyCount` body records from the back: 0, -4
    // for counts beyond 99 or 499, or the status of a failed piece (the table then stays unloaded).
    int32_t LoadBodyTable(int32_t familyCount, int32_t bodyCount);
    // The last body record naming the code; -1 when none (code 99 names none).
    int32_t FindBodyRecord(int32_t code);
    // The highest family variant (11 down to 1) the family record names; 0 when none.
    int32_t FindBodyVariant(int32_t familyIndex);
    // The body code the body record at `bodyIndex` names: 250, else the highest of 147..100, else 99.
    int32_t FindBodyTypeCode(int32_t bodyIndex);
    // The records of the loaded table, or none outside it.
    const uint8_t* BodyRecord(int32_t index) const;
    const uint8_t* FamilyRecord(int32_t index) const;
    // No caller: whether a record names the body (or, for code 99, the family when not 0).
    static bool BodyRecordMatches(const uint8_t* record, int32_t code, int32_t family);
    // No caller: the 22 words of the body's record into `values`; false when it has none.
    bool CopyBodyRecord(uint32_t* values, int32_t code);
    // No caller: the camera body page into `page`, and the table loaded when it is not.
    int32_t ReadBodyPageAndTable(CModePageCameraBody2& page);
    // A body setting item of the synchronisation: -4 for the black-box body, the status when
    // done, else -2.
    int32_t WriteBodySetting(int32_t item);
    // Whether a body record names the code and may be selected (flag bit 2 clear).
    bool IsSelectableBody(int32_t code);
    // ---- Camera storage, tether mode and display texts (UQuellmarinHWStorage.cpp) ----
    void ReadLogicalDisk(sStorageRecord* record, bool markDirty) override;
    int32_t GetStorageFileCount(bool refresh) override;
    // 57 on device type 4, 49 from firmware revision 134, else 48.
    int32_t GetDirectoryEntrySize() override;
    bool IsZumkoGeneration() override;
    bool ReadCardInfo(uint32_t* words, bool refresh) override;
    void SetStorageChanged(bool changed) override;
    void ReadImageDirectory(CCamera* owner) override;
    // None unless an identified device with a valid record is attached, not calibrating, with a
    // storage record and no EEPROM write pending; read again when missing or dirty.
    CX12_ImageDirectory* GetImageDirectory() override;
    bool ReadStorageEntries(std::unique_ptr<uint8_t[]>& entries, int32_t& count) override;
    // The entry at `index` (the second value is not used); waits for the back after a delete.
    void DeleteImage(int32_t index, int32_t unused) override;
    void DeleteImages(const uint32_t* pairs, int32_t count) override;
    void SetImageAttribute(int32_t index, int32_t attribute) override;
    int32_t Tether(int32_t mode, bool confirm) override;
    int32_t SetTetherMode(int32_t mode, bool confirm) override;
    // Two lines of at most 29 characters, split at a line feed: 0, -4 or a page status.
    int32_t SetHostName(const char* text) override;
    int32_t WriteCardSetup(int32_t displayMode, int32_t flags, int32_t value1, int32_t value2,
                           const char* text) override;

protected:
    // ---- Records, in this order ----
    sQlmDeviceInfo fDeviceInfo;
    sStorageRecord fStorage;                // owns fStorage.fDirectory
    sCardInfo fCardInfo;
    uint16_t fImageSlotCount = 0;
    uint8_t fEEPROMWritePending = 0;
    uint8_t fLevelByte = 0;
    sQlmBackInfo fBackInfo;
    sQlmCaptureRecord fCaptureRecord;
    sQlmPollRecord fPollRecord;

    // ---- Further state ----
    int32_t fDataSource = 0;                // next ReadData: 1 picture, 2 live video, 4 log data
    std::unique_ptr<CModePageShortStatus> fShortStatusPage;    // page 0x21, 8 bytes
    std::unique_ptr<CModePageSystemStatus> fSystemStatusPage;  // page 0x33
    uint8_t fSystemStatusCopy[20] = {};
    uint32_t fRemoteActivityTime = 0;       // 0 none
    uint32_t fLastRemotePoll = 0;
    uint32_t fFirstReadTime = 0;            // first read of the current image
    // A picture still being stored that a read has caught up with: its id, its stored size then
    // and the tick since which that size has not grown (fetch thread only).
    bool fStoringTracked = false;
    int32_t fStoringId = 0;
    uint32_t fStoringSize = 0;
    uint32_t fStoringSince = 0;
    // Transfer timing (fStateMutex). The completion tick of an asynchronous block is stored by
    // whichever thread sees the block complete (the base's PollAsyncCommand).
    uint32_t fReadTime = 0;
    uint32_t fReadStart = 0;
    std::atomic<uint32_t> fCompletionTime{0};
    double fTransferRate = 0.0;             // bytes per second
    // Live video.
    uint32_t fFrameRemaining = 0;
    uint32_t fLiveVideoStart = 0;
    uint32_t fLiveVideoFrames = 0;
    uint32_t fLiveVideoPictures = 0;
    // The Status page and the temperatures.
    uint32_t fStatusPageTime = 0;           // 0 never read
    uint8_t fStatusLevel = 0;
    uint16_t fTemperatureCount = 0;
    int16_t fTemperatureRings[2][3] = {};   // 1/256 degree
    uint32_t fTemperatureTime = 0;
    char fHostName[2][32] = {};
    uint32_t fEEPROMCacheTime = 0;
    sEEPROMRecord fEEPROMCache;
    uint8_t fCaptureFileType = 0;
    int32_t fStorageTarget = 0;
    sImageSlotTable fSlots;

    // State flags.
    uint8_t fReadPending = 0;
    uint8_t fRemotePolling = 0;             // pM
    uint8_t fShortPolling = 1;              // pS
    uint8_t fPictureReady = 0;              // P
    uint8_t fBackNotInitialised = 0;
    uint8_t fStatusEvent = 0;
    uint8_t fBusy = 0;
    uint8_t fSystemStatusChanged = 0;
    uint8_t fBodySettingsChanged = 0;
    uint8_t fPendingBody[kPendCount] = {};
    uint8_t fLiveVideoPicturePending = 0;
    uint8_t fLiveVideoFrameLatched = 0;
    uint8_t fLiveVideoRunning = 0;
    uint8_t fStorageChanged = 0;
    uint8_t fPartialRead = 0;
    uint8_t fReady = 0;                     // R
    uint8_t fSingleFrameLiveVideo = 0;
    int8_t fSystemStatusState = -1;         // SS: -1 no page, 0 not yet seen, 1 in use
    uint16_t fFileValues[2] = {0, 0};       // the capture file type's two values, 0..32767

    CCameraBodyStatus fBodyStatus;

    // Camera body settings.
    int32_t fBodyVariant = 0;
    int32_t fBodyRecordCount = 0;
    int32_t fFamilyRecordCount = 0;
    std::unique_ptr<uint8_t[]> fBodyTable;  // 88-byte records, families first
    uint8_t* fBodyRecords = nullptr;        // the body part of fBodyTable
    uint8_t fBodyPresent = 0;
    sBackBodySettings fBody;
    uint8_t fStepOffset = 0;

    // Previews.
    std::unique_ptr<uint8_t[]> fPreviewCache;
    int32_t fPreviewCacheId = 0;
    std::unique_ptr<uint8_t[]> fCachedPreview;
    int32_t fCachedPreviewId = 0;
    int32_t fCachedPreviewLength = 0;
    int32_t fCachedPreviewResult = 0;
    int32_t fLastDeliveredPreviewId = 0;

    char fPendingMessage[kPendingMessageSize] = {};

    // The one driver mutex of the slot table and the state flags (see the top of the file).
    mutable std::recursive_mutex fStateMutex;

    // ---- Helpers of UQuellmarinHW.cpp ----
    // Clears the camera body settings block, the body-present flag and the variant.
    void ClearBodySettings();
    // Page 0x24 in the variant feature 512 chooses.
    std::unique_ptr<CModePageEEPROM> MakeEEPROMPage();
    // True when the back's EEPROM identity counts as programmed.
    bool IsEEPROMProgrammed(const CModePageEEPROM& page) const;
    // Device values 20 to 39 back to 0.
    void ClearDeviceValues();

    // ---- Helpers of UQuellmarinHWStatus.cpp ----
    // A live-video picture the status reported (counted only when the body streams live video).
    void NoteLiveVideoPicture(const char* operation, uint32_t now);
    // Bit 13 and a busy bit 14 that cleared mark the body settings changed; busy = bit 14.
    void ApplyBusyBits(uint32_t bits);
    // The short Status page into `word`; 0 or the read status.
    int32_t ReadShortStatus(uint32_t& word);
    // SS after a short-status read: 0 again on device type 4 (try the page again), else -1.
    void ApplyShortStatusRule();
    bool FirstSlotDone();
    // The card watch and the device values' refresh after a status read.
    void WatchCard(uint32_t word, int32_t mode, uint32_t now);
    // The Status page (the device's length) read and applied: status bits, level, temperatures.
    int32_t ReadStatusPage(CModePageStatus2& page);
    void ApplyStatusPage(const CModePageStatus2& page);
    // The Card page into the card information: its values in page order, the present flag, the
    // valid flag and the time.
    void ReadCardPage();

    uint8_t fStatusPageRead = 0;            // a Status page was read (its time may be 0)
    uint16_t fShortStatusWord = 0;          // the status bits of the last short status read
    // One poll at a time: the controller's thread and the capture fetcher's (through the slot
    // table's polls) share the status page objects. Taken before the hardware lock and the state
    // mutex, never while holding either.
    std::recursive_mutex fPollMutex;
    uint8_t fSystemStatusTried = 0;         // the system status page was asked for once
    // The state ResetType4State resets.
    uint8_t fTranslationFlags = 0;
    int32_t fType4Values[3] = {0, 0, 0};
    uint8_t fType4StatusByte = 0;

    // ---- The read position and the transfer timing (UQuellmarinHWData.cpp), each under fStateMutex ----
    void SetReadLocation(uint32_t location);
    // Moves the read position on by n bytes; answers where it was.
    uint32_t AdvanceReadLocation(uint32_t n);
    // A picture's first block: the rate counts this picture's reads only.
    void RestartTransferTiming();
    // An asynchronous block starts at `started`: the earlier block's time counts once it has
    // completed, and this block's completion is noted when it is seen.
    void StartAsyncBlockTiming(uint32_t started);
    // A synchronous block of n bytes that took `elapsed` ms.
    void CountBlockRead(uint32_t n, uint32_t elapsed);
    // The read is through: a completed asynchronous block counts when `pending`, the timing stops.
    void EndBlockTiming(bool pending);
    // The rate from the bytes read and their time, when time was counted; false leaves it.
    bool UpdateTransferRate(double& rate);
    // The caller holds fStateMutex: the time of a completed asynchronous block counts once.
    bool CountCompletedBlock();

    // ---- Helpers of UQuellmarinHWSlots.cpp ----
    // The done flag of a slot record: its state 2, or its preview flag on device type 3 with
    // sensor type 12 or 14.
    bool SlotDone(const sSlotRecord& record);
    // Inserts a record at `position`, later entries moving up; the caller holds fStateMutex.
    void InsertSlotEntry(int32_t position, int32_t slot, const sSlotRecord& record);
    // Sends the slot command, releases and drops entry 0 until the table is empty.
    void DiscardTable();
    // The slot list of the SystemStatus page (when in use and the poll works) or the Memory2 page.
    bool ReadSlotList(std::vector<sSlotRecord>& slots);

    // ---- Helpers of UQuellmarinHWData.cpp ----
    int32_t ReadLiveVideoData(void* buffer, int32_t* length, bool first, bool* last, bool async);
    int32_t ReadPictureData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview);
    void AppendPendingMessage(const char* text);
    // Appends `piece` to the zero-ended `text` of `size` bytes; a text past 150 characters first
    // loses its oldest 50.
    static void AppendKeepingRecent(char* text, size_t size, const char* piece);
    // A data block that is another waiting image's header: true, with its id and -9 or -16.
    bool TakeHeaderInPlaceOfData(const uint8_t* data, uint32_t length, int32_t* outLength, int32_t* result);
    uint32_t fPreviewCacheLength = 0;       // the strip length of fPreviewCache

    // ---- Helpers and state of UQuellmarinHWBody.cpp ----
    // One item of SynchronizeWithCamera on the page read for it; the status.
    int32_t SynchronizeItem(CModePageCameraBody2& page, int32_t item);
    // The pending settings from the page into the records, then the flags cleared.
    void TakeBodySettings(const CModePageCameraBody2& page);
    // The capability words and the three ranges, after `prefix`.
    void LogCapabilities(const char* prefix);
    uint8_t fHostExposureOption = 0;

    // ---- Shared with the second-generation driver (UProtocolR36HW) ----
    // A set-up's shift table into the EEPROM page, as WriteBackEEPROM puts it in.
    static void ApplyEEPROMShiftTable(CModePageEEPROM& page, const sEEPROMShiftTable& shift);
};
