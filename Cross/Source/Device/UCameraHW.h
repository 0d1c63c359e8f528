#pragma once
// The protocol object through which the camera controller speaks to one camera back over a
// hardware interface. The controller keeps a plain one while no device is attached; every query
// then answers its default and never fails, because the raw-file, correction, conversion and
// workflow code all ask it for identity, sensor geometry and feature answers. Each device
// generation derives a driver that takes over the base part of its predecessor.
//
// Result codes of the device layer: 0 success, -1 busy or wrong connection mode, -2 command
// failed, -3 and -8 not supported by this driver, -4 bad argument, -5 wait timed out.
#include "USystemHelpers.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CCamera;
class CCameraBodyStatus;
class CCaptureTimingLog;
class CDateTime;
class CHWInterface;
class CModePage;
class CProgress;
class CX12_ImageDirectory;
class CXMutex;
struct sLiveVideoParameters;
struct sImageSlotEntry;

// The leading fields of the records a generation driver owns; the base reads only these, the
// drivers extend them.
struct sDeviceInfo {
    uint8_t fValid = 0;
    int32_t fControllerSerial = 0;
    int32_t fControllerProductCode = 0;
    uint32_t fFirmwareRevision = 0;
    uint32_t fHardwareWord = 0;         // top 12 bits: the controller hardware level
};

struct sBackInfo {
    uint8_t fValid = 0;
    int32_t fBackSerial = 0;
    int32_t fBackProductCode = 0;       // the back type
    int32_t fBackFirmware = 0;
    uint16_t fCalibrationIndex = 0;     // second number of the back calibration file names
    uint16_t fGainWords[2] = {0, 0};
    uint8_t fOrientation = 0;           // read with the next byte as the back flags
    uint8_t fOrientationNext = 0;
};

struct sCaptureRecord {
    uint8_t fFlag = 0;
    uint32_t fReleaseDelay = 0;         // ms
    uint32_t fBackExposure = 0;         // ms
    uint32_t fLastCaptureStart = 0;     // tick
    uint32_t fMinimumInterval = 0;      // ms between captures
    uint32_t fReadyTime = 0;            // tick at which the picture is expected
    uint32_t fDataLength = 0;           // expected bytes of the capture being fetched
};

struct sPollRecord {
    uint32_t fDriverWords[2] = {0, 0};
    // Tick. The fetch thread's block reads stamp it while the main loop's status poll reads it.
    std::atomic<uint32_t> fLastPoll{0};
    uint32_t fWaitTime = 0;             // accumulated ms
    uint8_t fStatusByte = 0;
    uint8_t fRemoteCapture = 0;
    uint8_t fSettingsChanged = 0;
    uint32_t fTetherMode = 0;           // bits 0-2 the mode; bit 3: the tether asked no confirmation
};

// The camera storage record of a back that stores pictures on its own card.
struct sStorageRecord {
    uint32_t fCapacity = 0;                 // in 512-byte units
    int32_t fFileCount = 0;
    uint32_t fHeaderSize = 0;               // bytes of an image header read, also a preview read's length
    uint32_t fLargestBlock = 0;
    CX12_ImageDirectory* fDirectory = nullptr;   // owned by the driver
    uint8_t fDirty = 0;
    uint32_t fAllocationUnit = 4096;
    uint32_t fBufferSize = 0;               // the largest block, at least 384,000
};

// The unit name record of a back: 8 bytes of name and a word.
struct sUnitName {
    char fName[8] = {};
    uint16_t fWord = 0;
};

// The back calibration record the controller's calibration code reads, field by field (128
// bytes, every field at its natural alignment).
struct sBackCalibrationRecord {
    uint16_t fBackType = 0;
    uint16_t fCalibrationIndex = 0;
    uint8_t fShift[16][3] = {};             // the low byte of each shift value
    int16_t fFurther[4] = {};               // further values 1, 2, 1, 2
    // The first four shift entries again, each x and y (16-bit, little-endian) and the third
    // value (8-bit): read them with FirstTriple.
    uint8_t fFirstTriples[4][5] = {};
    uint32_t fVersion = 0;                  // 9 with a shift table, 8 without
    int16_t fFurther3 = 0;
    uint16_t fGainWordB = 0;
    uint16_t fGainWordA = 0;
    uint16_t fEEPROMWord = 0xFFFF;          // 0xFFFF when not read from the EEPROM
    uint32_t fDateWord = 0;                 // byte-reversed
    uint16_t fYear = 0;
    uint16_t fMonth = 0;
    uint16_t fDay = 0;
    uint16_t fSensorType = 0;
    uint16_t fSensorVariant = 0;
    uint16_t fOrientation = 0;
    uint16_t fFirmwareRevision = 0;
    uint16_t fBackFlags = 0;
    uint32_t fOperatingHours = 0;
    uint32_t fFurtherValues[2] = {};
    uint32_t fZero = 0;

    // Value 0 (x), 1 (y) or 2 (the third) of entry `index` (0-3) of the second area.
    int16_t FirstTriple(int32_t index, int32_t value) const
    {
        const uint8_t* group = fFirstTriples[index];
        if (value == 2)
            return int8_t(group[4]);
        return int16_t(group[2 * value] | group[2 * value + 1] << 8);
    }
    void SetFirstTriple(int32_t index, int16_t x, int16_t y, int8_t third)
    {
        uint8_t* group = fFirstTriples[index];
        group[0] = uint8_t(x);
        group[1] = uint8_t(uint16_t(x) >> 8);
        group[2] = uint8_t(y);
        group[3] = uint8_t(uint16_t(y) >> 8);
        group[4] = uint8_t(third);
    }
};
static_assert(sizeof(sBackCalibrationRecord) == 128, "the record's fields lie without gaps");

// ---- Back EEPROM access (UQuellmarinHWEEPROM.cpp) ----
// The whole EEPROM of a back as ReadEEPROM hands it out.
struct sEEPROMRecord {
    static constexpr uint32_t kContentsSize = 256;
    uint32_t fVersion = 0;                  // 2 once filled
    uint8_t fContents[kContentsSize] = {};  // the page from byte 3 on, as far as it goes
    uint32_t fSerialNumber = 0;             // the unit serial number
    uint32_t fCalibrationIndex = 0;         // the back serial the EEPROM keeps
    uint32_t fBackFlags = 0;
    uint16_t fSensorRows = 0;
    uint16_t fSecondDimension = 0;
    uint16_t fGainWordA = 0;
    uint16_t fGainWordB = 0;
    uint16_t fClosingValue = 0;             // page bytes 150-151; 0 on a shorter page
    sUnitName fUnitName;                    // 8 text bytes; the word holds the type byte
    uint64_t fDate = 0;                     // as stored: a word, the year, the month and the day
    int32_t fSensorType = 0;
    uint8_t fBackType = 0;
    uint8_t fEEPROMValue = 0;
};

// The sensor-shift table handed to WriteBackEEPROM: per position x and y, the third value as a
// fraction (kept as its whole part), and two closing fractions (kept as their whole parts).
struct sEEPROMShiftTable {
    static constexpr int kEntries = 16;
    uint16_t fX[kEntries] = {};
    uint16_t fY[kEntries] = {};
    float fThird[kEntries] = {};
    float fClosing[2] = {};
};

class CCameraHW {
    friend class CCameraHWLock;

public:
    // The value handed to SetInterface to release the device: it is never dereferenced.
    static inline CHWInterface* const kReleaseInterface = reinterpret_cast<CHWInterface*>(uintptr_t(1));
    static constexpr uint32_t kTraceEntries = 512;

    // A plain object: no device, no interface, no time source.
    explicit CCameraHW(CCamera* camera = nullptr);
    CCameraHW(const CCameraHW&) = delete;
    CCameraHW& operator=(const CCameraHW&) = delete;

    // Non-virtual: none of these touches the device.
    CHWInterface* GetInterface() const { return fInterface; }
    // Creates the timing log on the first time source.
    void SetTimeSource(tTimeSource timeSource);
    tTimeSource GetTimeSource() const { return fTimeSource; }
    // The current tick of the time source; 0 without one.
    uint32_t Now() const;
    CCaptureTimingLog* GetTimingLog() const { return fTimingLog; }
    // Takes ownership of the mutex and deletes the previous one.
    void SetHWMutex(CXMutex* mutex);
    CXMutex* GetHWMutex() const { return fHWMutex; }
    int32_t GetConnectionMode(bool requireInterface) const;
    bool IsConnectionMode2() const { return fConnectionMode == 2; }
    int32_t GetDeviceType() const { return fDeviceType; }
    // The driver class: "Bas" for this one.
    const char* GetDeviceId() const { return reinterpret_cast<const char*>(&fDeviceId); }
    bool IsOpen() const { return fInterface != nullptr && fIdentified; }
    bool IsBaseDriver() const { return fIsBaseDriver != 0; }
    bool IsTracing() const { return fTrace != nullptr; }
    void SetIdentified(bool identified) { fIdentified = identified; }

    // From a valid device information record of an identified device, else 0.
    int32_t GetControllerSerial();
    int32_t GetControllerProductCode();
    uint32_t GetFirmwareRevision();
    uint32_t GetControllerHardwareLevel();
    // The firmware as text (the INQUIRY revision, or the revision number); an empty text and
    // false under the same conditions as above. `text` needs room for 12 characters.
    bool GetFirmwareText(char* text);
    // From a valid back information record, else 0.
    int32_t GetBackProductCode();
    int32_t GetBackFirmware();
    // The calibration index of the back information record, valid or not; 0 without one.
    int32_t GetBackCalibrationIndex();
    // Copies the last tether text (the buffer needs 40 characters) and returns its tick.
    uint32_t GetLastTetherText(char* text, int32_t size) const;
    int16_t TakeLastAsyncStatus();
    // The bytes the asynchronous transfer that completed last did not move (0 when it moved them
    // all), taken once: a block that came short on the wire.
    uint32_t TakeLastAsyncResidual();
    void SetDataLength(uint32_t length);
    uint32_t DataLength();
    uint32_t GetBackExposure();
    uint32_t GetReadyTime();
    // Into the interface's option byte, when there is an interface.
    void SetInterfaceOption(uint8_t value);
    // Called after a change of the sensor geometry; nothing to do without a device.
    static int32_t SensorGeometryChanged();
    void SetMinimumCaptureInterval(double seconds);
    bool CaptureIntervalElapsed();
    uint32_t GetCaptureDelayAndExposure();
    void SetSettingsChanged(uint8_t value);
    int32_t GetTetherMode();
    bool IsTetheredUnconfirmed();
    bool HasStatusByte();
    int32_t SetCameraDelay(uint32_t milliseconds);
    int32_t SyncCameraSettings();
    // Service keywords; the full raw correction is refused when the driver forbids it.
    bool UseFullRawCorrection() const;
    bool DumpBackData() const;
    bool NoFirmwareUpdate() const;
    int32_t CastShotNumber() const;

    // The feature gate of every generation driver: false without an identified device with a
    // valid device information record.
    bool SupportsFeature(uint32_t bit);

    // Sensor geometry of the driver's sensor type.
    int32_t GetRawWidth();
    int32_t GetRawHeight();
    int32_t GetReadoutParameter();
    int32_t GetLineLength();
    int32_t GetWindowTop(int32_t mode);
    int32_t GetWindowLeft(int32_t mode);
    int32_t GetWindowRight(int32_t mode);
    int32_t GetWindowBottom(bool fullHeight);

    // Helpers shared by the drivers.
    static uint32_t RoundDown(uint32_t n, uint32_t unit) { return n - n % unit; }
    static uint32_t RoundUp(uint32_t n, uint32_t unit) { return RoundDown(n + unit - 1, unit); }
    static uint32_t ExposureCodeToMilliseconds(int32_t code);
    void SetBackExposureCode(int32_t code) { SetBackExposure(ExposureCodeToMilliseconds(code)); }
    static void SwapBytes16(void* buffer, uint32_t byteCount);
    // Rationals packed as numerator << 16 | denominator.
    static uint32_t MedianRational(uint32_t a, uint32_t b, uint32_t c);
    static bool MergeReadoutWindows(sLiveVideoParameters& parameters);
    static void Unpack14BitRow(uint16_t* buffer, int32_t count);
    // Seconds since 2000 of the camera's clock, counting a month as 31 days.
    int32_t SecondsSince2000(uint32_t& seconds);
    static uint32_t PercentOf(uint32_t current, uint32_t total, uint32_t& percent);

    // The virtual operations, each with the default of a device that is not there.
    virtual void UpdateFromStatusBits(uint32_t bits);
    virtual void StatusHook();
    // From the driver's status polling: mode 0 normal, 1 forced, 2 report when not due; the interval in ms; a force
    // pointer makes the poll due.
    virtual int32_t PollStatus(int32_t mode, int32_t interval, bool* force);
    virtual int32_t ReadCameraSettings();
    virtual bool RefreshStatusPage();
    virtual bool SupportsLiveVideoMode(int32_t mode);
    // The loop channel: `n` bytes of loop `address` with two parameter bytes; the read hands
    // over the reply value (optional).
    virtual int32_t ReadLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, void* data,
                                  int32_t* replyValue);
    virtual int32_t WriteLoopBlock(int32_t p1, int32_t p2, int32_t address, int32_t n, const void* data);
    virtual bool BodySupportsFeature(int32_t feature);
    virtual bool GetReadStatusText(char* text, int32_t capacity);
    virtual double GetTransferRate();
    virtual int32_t GetLinkSpeed();
    // The hardware revision code from the INQUIRY answer; with `flag` a sensor-based guess may
    // stand in for a missing one. -1 when unknown.
    virtual int32_t GetInquiryCode(bool flag);
    virtual ~CCameraHW();
    virtual int32_t GetSensorFamily();
    virtual double GetSensorTypeFactor();
    virtual int32_t GetSampleBits();
    virtual bool HasPendingEEPROMWrite();
    virtual int32_t GetBackSerial();
    // From the driver's identity: the prefix of image names into `text` of `size` bytes.
    virtual bool GetImageNamePrefix(char* text, int32_t size);
    virtual int32_t GetNextRemoteImageId();
    virtual int32_t GetBackType();
    virtual uint32_t GetBackLevelWord();
    virtual int32_t GetShortStatus();
    virtual int32_t GetAuxiliaryStatus();
    // From the driver's identity: value number to value, for the values that are not 0.
    virtual void GetDeviceValueMap(std::map<int32_t, int32_t>& values);
    virtual int32_t GetDeviceValue(int32_t kind);
    virtual int32_t GetOptionalValue(int32_t kind, int32_t* value);
    virtual bool CopyCameraBodyStatus(void* status);
    // The body status record; none for body types 99 and 250 unless forced. The base has none.
    virtual CCameraBodyStatus* GetCameraBodyStatus(bool force);
    virtual bool IsCameraLinkActive();
    virtual int32_t GetSensorVariant();
    virtual int32_t GetSensorType();
    virtual int32_t GetSensorRows();
    // From the driver's status polling: capture type, light-meter flag, an optional text of `size` bytes for the
    // reasons, and the busy check (1).
    virtual bool AbleToShoot(int32_t type, bool lightmeter, char* text, int32_t size, int32_t dCheck);
    virtual uint16_t GetBackFlags();
    // From the driver's identity: from the back information, or read from the EEPROM.
    virtual bool GetBackCalibrationRecord(sBackCalibrationRecord* record, bool fromEEPROM);
    virtual bool HasBackCalibration();
    virtual bool IsCalibrationMode();
    virtual bool QueryServiceFlag(int32_t flag);
    virtual int32_t ReadVendorWord(uint32_t* value);
    virtual double GetAnalogGain();
    virtual double GetGainFactor(bool current);
    virtual bool TakeStatusToggle();
    virtual bool TakeStatusEvent();
    virtual int32_t ReadBodyParameter(int32_t parameter, int32_t* value);
    virtual int32_t WriteBodyParameter(int32_t parameter, int32_t value);
    virtual bool SupportsPreviewMode(int32_t mode);
    virtual double GetExposureScale();
    virtual bool IsReadyForCapture();
    // From the driver's identity: the two mirror flags of the shift pattern.
    virtual void GetOutputFlags(bool* first, bool* second);
    // From the driver's identity: the 16 shift-position codes of each direction.
    virtual bool GetShiftPattern(uint8_t* first, uint8_t* second);
    virtual bool HasShiftTable();
    virtual int32_t GetLiveVideoSupport();
    virtual int32_t GetLiveVideoFormat();
    virtual void SetCaptureTiming(int32_t delay, int32_t interval);
    virtual void SetBackExposure(uint32_t milliseconds);
    virtual void SetStatusByte(uint8_t value);
    virtual void SetBodyControl(int32_t value);
    virtual void SpareHookA();
    virtual void SpareHookB();
    // Tether mode 0 switches tethering off; `confirm` asks the back to confirm the switch.
    virtual int32_t SetTetherMode(int32_t mode, bool confirm);
    virtual int32_t ResetCaptureMode();
    virtual int32_t SpareCommandA();
    virtual void ClearImageTable();
    // From the image slot table: drops the entries up to the id (-1: exactly one).
    virtual void NextRemote(int32_t id);
    // Deletes an image of the camera's storage: a file entry by (index, 0), an image record by
    // its id halves (low, high).
    virtual void DeleteImage(int32_t first, int32_t second);
    // DeleteImage with the values of each of `count` pairs.
    virtual void DeleteImages(const uint32_t* pairs, int32_t count);
    virtual void SpareHookC();
    virtual void SetImageAttribute(int32_t index, int32_t attribute);
    virtual const sStorageRecord* GetStorageInfo();
    virtual void SpareHookD();
    virtual int32_t SpareQueryA();
    virtual const sStorageRecord* GetStorageRecord();
    // The card information (the read tick and the 17 card values) into `words` (18 words), read
    // again with `refresh` or when never read; false without card information.
    virtual bool ReadCardInfo(uint32_t* words, bool refresh);
    // Reads the storage directory again, or makes it for `owner`.
    virtual void ReadImageDirectory(CCamera* owner);
    // The number of files on the storage, read again with `refresh`.
    virtual int32_t GetStorageFileCount(bool refresh);
    virtual int32_t GetDirectoryEntrySize();
    virtual bool IsZumkoGeneration();
    // Reads `length` bytes of what the selector names; the address carries a slot, an offset or
    // flags. 0, -2, or the flags when an asynchronous first block was started.
    virtual int32_t ReadDataBlock(int32_t selector, void* buffer, int32_t length, uint8_t flags, uint32_t address);
    // The vendor WRITE(10) of calibration data at `address`; `code` must be 10. 0 or -2.
    virtual int32_t WriteCalibrationData(uint32_t address, int32_t code, const void* data, int32_t* length);
    virtual bool HasCameraStorage();
    virtual bool CheckBackTypeClass(int32_t backType);
    virtual void ClearBodyEvent();
    virtual bool HasBodyTable();
    // Copies the pending message (at most `size` bytes with its zero) and empties it; true when
    // there was one.
    virtual bool GetPendingMessage(char* buffer, int32_t size);
    virtual bool SupportsPreviewStream();
    virtual int32_t SetFlushMode(int32_t mode);
    virtual int32_t GetFlushMode();
    virtual int32_t SetVerticalClockScale(double ratio);
    virtual int32_t SetHorizontalClockScale(int32_t scale);
    virtual int32_t SetReadoutMode(int32_t mode);
    virtual int32_t GetReadoutMode();
    virtual CX12_ImageDirectory* GetImageDirectory();
    virtual int32_t OpenInterface(bool close);
    virtual int32_t ResetCameraState();
    // From the driver's initialisation: a time-out, the tether mode and an optional out flag (the device unchanged).
    virtual int32_t InitCameraLevel1(uint32_t timeout, int32_t tetherMode, bool* outFlag);
    virtual bool InitCameraLevel2(int32_t kind, bool* notReady);
    virtual int32_t MaxBlockSize();
    virtual int32_t MaxBufferSize();
    virtual int32_t GetTransferUnit();
    virtual int32_t GetTransferSize();
    virtual int32_t GetTransferUnitCount();
    // From the image slot table: true when the table holds images (with includeFilling) or a done one.
    virtual bool PollForRemoteExposures(bool includeFilling, int32_t* count);
    // From the image slot table: the count (above *id when given, *id then the largest) and the remaining
    // exposure time.
    virtual int32_t CountRemoteImages(bool knownOnly, int32_t* id, int32_t* remainingTime);
    virtual int32_t SetHostName(const char* name);
    virtual int32_t Tether(int32_t code, bool flag);
    virtual int32_t TetherDirect(int32_t code, bool flag);
    // True when the attached unit is the one the driver describes; the base knows none.
    virtual bool ReadDeviceId();
    virtual int32_t ReadLevelSensor(double* x, double* y, double* z);
    virtual int32_t ReadTemperature(double* value, int32_t* count);
    virtual int32_t GetTemperature(double* value, int32_t* count);
    virtual int32_t GetAccessoryFlags(uint32_t* flags);
    virtual int32_t SetAccessoryFlags(uint32_t flags);
    virtual int32_t GetCameraDateTime(CDateTime& dateTime);
    virtual int32_t SetCameraDateTime(const CDateTime& dateTime);
    virtual int32_t ReadDisplaySetup();
    virtual int32_t WriteBackSetting(int32_t value);
    // Gain word B and gain word A, in this order.
    virtual int32_t WriteGainSettings(uint16_t gainWordB, uint16_t gainWordA);
    // Three sets of four 16-bit ADC channel values; a set may be none.
    virtual int32_t Write4ADCs(const uint16_t* set1, const uint16_t* set2, const uint16_t* set3);
    virtual int32_t Read4ADCs(uint16_t* set1, uint16_t* set2, uint16_t* set3);
    virtual int32_t SetBodyMode(int32_t mode);
    virtual int32_t GetBodyMode(int32_t* mode);
    virtual int32_t WriteEEPROMValue(uint8_t value);
    // The body of `bodyType` on the back; with `skipRead` its settings are not read. 0, -1 or a status.
    virtual int32_t WriteCameraBodyType(int32_t bodyType, bool skipRead);
    virtual int32_t WriteExposureMode(int32_t mode);
    virtual int32_t WriteCameraStep(int32_t step);
    virtual int32_t WriteMirrorPosition(int32_t position);
    virtual int32_t WriteLightmeterMode(int32_t mode);
    virtual int32_t WriteFocusMode(int32_t mode);
    virtual int32_t WriteEvAdjust(double adjust);
    virtual int32_t GetCameraBodyType();
    virtual void SetBodyStepOffset(int32_t offset);
    // A capture of `type` (host value, multi-shot parameter, shot count, interval in ms); the
    // release is not waited for with `skipWait`.
    virtual int32_t TakePicture(int32_t type, int32_t hostValue, int32_t shotParameter, int32_t shotCount,
                                int32_t interval, bool skipWait);
    virtual int32_t TakePictureFromCamera();
    virtual bool CanReleaseFromHost();
    virtual bool IsCaptureComplete(bool checkInterval);
    // `status` in and out (1: an asynchronous command may be pending), `percent` out.
    virtual bool PictureReady(int32_t& status, int32_t& percent);
    // From the driver's identity: a copy of the unit name record; 0 or a status.
    virtual int32_t GetUnitName(sUnitName* name);
    virtual void ReconnectCameraBody();
    // The set-up of a back's EEPROM: the date, the unit name, the counters and the shift table
    // are optional; the back type's low 8 bits are used. The closing value (not negative as a
    // signed 16-bit number) is kept only by the generations whose EEPROM page holds it.
    virtual int32_t WriteBackEEPROM(const uint64_t* date, int32_t backType, int32_t sensorType, int32_t variant,
                                    const sUnitName* unitName, uint8_t reset, const uint32_t* counters,
                                    const sEEPROMShiftTable* shiftTable, uint16_t closingValue);
    virtual bool TakeEEPROMChanged();
    virtual int32_t SendDiagnostic(int32_t code);
    // The next block of the current picture or live-video frame into `buffer`; `length` in/out,
    // `last` in/out. 0, 1 (an asynchronous read pending), -2, or -9/-16 with a preview delivered
    // instead (its image id in `length`).
    virtual int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview);
    virtual void SetReadOffset(uint32_t offset);
    virtual bool IsBodyOptionA();
    virtual bool IsBodyOptionB();
    virtual bool IsBodyTypeInGroupA(int32_t bodyType);
    virtual bool SupportsBodyEvents();
    virtual bool HasBodyCapability();
    virtual bool EnableBodyEvents();
    virtual int32_t GetImageSlotCount();
    virtual int32_t ReadDeviceInfo();
    virtual int32_t ReadBackInfo();
    // From the driver's status polling: the flags word, a 16-bit word always 0 and the remote flag.
    virtual int32_t ReadCaptureState(uint32_t* flags, int16_t* zero, int16_t* remote, int32_t interval);
    // The header of the image read next; `preview` in: a preview header is wanted, out: one came.
    virtual int32_t ReadImageHeaderBlock(void* buffer, bool* preview, int32_t kind);
    virtual int32_t SpareCommandB();
    // Selects the storage image of that unique id for reads with selector 9: 0 selected, -8 not
    // supported (every driver of this build), other values failed.
    virtual int32_t SelectStorageImage(uint32_t idLow, uint32_t idHigh);
    virtual int32_t SpareCommandC();
    virtual int32_t SpareQueryB();
    virtual int32_t SpareQueryC();
    virtual int32_t SpareQueryD();
    virtual int32_t SpareQueryE();
    virtual void DiscardPendingImages();
    // From the image slot table: true when an entry with the id was found and released.
    virtual bool DiscardImage(int32_t id);
    virtual void SetRemoteCapture(uint8_t value);
    virtual int32_t ReadDeviceValues();
    virtual int32_t RefreshDeviceInfo();
    virtual double GetOrientationAngle();
    virtual int32_t GetBodyVariant();
    // The unit serial number and the unit name record (whose eight name bytes carry the
    // controller serial on the generations that report one); either may be none.
    virtual int32_t ReadSerialNumbers(int32_t* serial, sUnitName* unitName);
    // The back's serial number from the first run of digits of `text`, and the identification
    // text of the unit name record when one is given.
    virtual int32_t WriteSerialNumber(const char* text, const sUnitName* identification);
    // The storage directory's entries in their 64-byte form, in an array the caller then owns,
    // and their count; false when nothing could be read.
    virtual bool ReadStorageEntries(std::unique_ptr<uint8_t[]>& entries, int32_t& count);
    virtual int32_t SpareCommandD();
    virtual int32_t WriteCaptureSettings();
    // Whether the body can be selected; with `allowFamily` a body of the camera system may be
    // replaced by the first usable one of its family.
    virtual bool CheckBodyType(int32_t* bodyType, bool allowFamily);
    // The second flag is not used by the first-generation driver.
    virtual int32_t ReadBodySettings(bool force, bool second);
    virtual int32_t WriteCameraApertureRational(uint32_t rational, bool send);
    virtual int32_t WriteCameraShutterRational(uint32_t rational);
    virtual int32_t WriteCaptureFlags(uint8_t shotKind);
    virtual int32_t PrepareReadoutMarkers();
    // The marker words at the start of readout line `line`.
    virtual bool CheckReadoutMarkers(const uint16_t* words, int32_t line);
    virtual int32_t GetCaptureDuration();
    virtual bool LiveVideoReady();
    virtual int32_t WriteLiveVideoParameters(sLiveVideoParameters& parameters);
    virtual int32_t RunStopLiveVideo(bool run);
    // With the write flag clear the flags are only kept for the next EEPROM set-up.
    virtual int32_t WriteBackFlags(uint16_t flags, uint8_t write);
    virtual int32_t SpareCommandE();
    virtual int32_t SpareCommandF();
    virtual int32_t SpareCommandG();
    virtual int32_t SpareCommandH();
    virtual int32_t SpareCommandI();
    virtual void GetBodyTimingPair(int32_t bodyType, int16_t& first, int16_t& second);
    virtual bool IsBodyTypeInGroupB(int32_t bodyType);
    virtual int32_t SpareQueryF();
    // Ends a continuous read the back still holds when the read location is below `value`.
    virtual void FlushReadCache(uint32_t value);
    // From the driver's status polling: with the remote flag, how remote pictures are to be watched.
    virtual bool CheckBodyLink(bool remote);
    // The back's log as zero-terminated text, or none; `length` in: the least wanted, out: read.
    virtual std::unique_ptr<char[]> ReadCameraLog(int32_t* length);
    virtual int32_t WriteBodyData(const void* data, int32_t length);
    virtual void SetStorageChanged(bool changed);
    virtual bool IsSingleFrameLiveVideo();
    virtual int32_t SelectCaptureBuffer(int32_t index);
    virtual bool HasPendingRemoteCapture();
    // `count` in: the values wanted, out: the values delivered.
    virtual int32_t ReadStatusMeasurements(int32_t* status, int32_t* values, int32_t* count);
    // The lower and upper limit of a sensor reading of `kind`; 1 when the kind is known, else 0.
    virtual int32_t GetSensorLimits(int32_t kind, int32_t* low, int32_t* high);
    virtual bool WriteBodyTimeout(int32_t value);
    // The aperture times `factor` (in the body's steps); the new aperture rational, 0 when
    // unchanged. `limit` gets 1 or -1 at the ends of the aperture range, else 0.
    virtual uint32_t AdjustCameraAperture(int32_t* limit, double factor);
    // The display mode, the flags word (bit 15: leave it), two values (negative: leave them) and
    // an optional text of two lines. 0, -3 or a page status.
    virtual int32_t WriteCardSetup(int32_t displayMode, int32_t flags, int32_t value1, int32_t value2,
                                   const char* text);
    virtual int32_t SetStorageTarget(int32_t target);
    virtual int32_t SetCaptureOption(bool flag);
    virtual int32_t SetCaptureFileType(int32_t fileType, int32_t value1, int32_t value2);
    virtual int32_t ReadEEPROM(sEEPROMRecord* record);
    virtual int32_t WriteBackType(uint8_t backType);
    // The back's calibration of `kind` (0-4) into `buffer`; `length` in: capacity, out: read.
    virtual int32_t ReadCalibrationHeader(void* buffer, int32_t* length, int32_t kind, CProgress* progress);
    virtual int32_t WriteCalibrationBlock(const void* data, int32_t length, CProgress* progress);
    virtual void ReleaseBuffers();
    // While one lives on a thread, a picture that thread reads to its end through ReadData stays
    // in its slot on the back (a read of no bytes with the last flag, the explicit end, still lets
    // it go): the reader frees the slot with ReleaseReadPicture once its copy of the picture is
    // safe on disk, and leaves it there when it is not.
    class CKeepReadPictures {
    public:
        CKeepReadPictures();
        ~CKeepReadPictures();
        CKeepReadPictures(const CKeepReadPictures&) = delete;
        CKeepReadPictures& operator=(const CKeepReadPictures&) = delete;

    private:
        bool fWas;
    };
    static bool KeepsReadPictures();
    // Frees the slot on the back that holds picture `id`, read to its end and kept there: 0 done
    // or nothing to do (no slot holds it), else the failure (the picture stays on the back).
    virtual int32_t ReleaseReadPicture(int32_t id);
    // The storage record from the back (none: the driver's own); `markDirty` marks its directory
    // for reading again.
    virtual void ReadLogicalDisk(sStorageRecord* record, bool markDirty);
    // From the driver's status polling: ReadCaptureState for the flags word alone.
    virtual int32_t ReadCaptureStateFlags(uint32_t* flags, int32_t interval);
    virtual bool IsEEPROMCurrent();
    virtual bool CheckDevice(bool keepMode);
    virtual sBackInfo* GetBackInfo();
    virtual sDeviceInfo* GetDeviceInfo();
    virtual sCaptureRecord* GetCaptureRecord();
    virtual sPollRecord* GetPollRecord();
    virtual bool SupportsRegisterAccess();
    // `length` bytes of the body registers from register `reg` on.
    virtual int32_t ReadBodyRegisters(void* data, int32_t length, int32_t reg);
    virtual int32_t WriteBodyRegisters(const void* data, int32_t length, int32_t reg);
    // From the image slot table: a copy of entry 0; true when there is one.
    virtual bool GetCurrentMemorySlotState(sImageSlotEntry* entry);
    virtual uint64_t GetRemoteStatus();
    virtual int32_t GetBodyRevision();
    virtual void SetInterface(CHWInterface* hwInterface);
    virtual double GetBaseIso();
    virtual double GetMaxIso();
    virtual std::vector<double> GetIsoList();

    // The command trace: a ring of 512 entries (operation byte, three argument bytes) written to
    // the file "CameraHW" of the support folder. The entry of a vendor read or write carries the
    // length's bits 16-23 when they are not 0, else its bits 8-15, then its low byte.
    void SetTracing(bool on);
    void DumpTrace(const char* text);
    void TraceCommand(uint8_t op, int32_t byteCount, const uint8_t* bytes);
    void TraceCommandBytes(uint8_t op, uint8_t a, uint8_t b, uint8_t c);
    // A failed asynchronous completion.
    void TraceStatus(uint16_t status);
    // Rewrites the argument bytes of the newest entry when its operation byte is `op`.
    void TraceUpdate(uint8_t op, uint8_t a, uint8_t b, uint8_t c);
    uint32_t GetTraceCount() const { return fTraceCount; }
    // The entry `index` of the ring; 0 without one.
    uint32_t GetTraceEntry(uint32_t index) const { return fTrace ? fTrace[index % kTraceEntries] : 0; }

    // Waits and progress, all on the time source.
    void SetProgress(CProgress* progress, uint32_t durationMs);
    void ProgressTick();
    void WaitUntil(uint32_t startTick, uint32_t ms, CProgress* progress);
    void Delay(uint32_t ms, CProgress* progress = nullptr);
    // Whether the device is busy. Status -8 without an interface, -2 when the poll failed. An
    // unforced poll within 35 ms of the last answers busy without asking; without a poll record
    // every poll asks the device.
    bool PollDeviceStatus(int32_t& status, bool force);
    void PollDeviceStatusNow();
    // 0 once the device is idle, -5 after timeoutMs, kWaitCancelled once CancelWaits asked for
    // it, or the poll's failure.
    int32_t AwaitReady(uint32_t timeoutMs, bool cachedPolls);
    // A caller that gives up waiting for the back (another thread than the waiting one): every
    // readiness wait of this device ends at once, now and until the cancel is withdrawn.
    static constexpr int32_t kWaitCancelled = -13;
    void CancelWaits(bool cancel) { fWaitsCancelled = cancel; }
    bool AreWaitsCancelled() const { return fWaitsCancelled; }
    // The time the readiness waits took since the last call (the clock as they read it).
    uint32_t TakeWaitedMs() { return fWaitedMs.exchange(0); }

    // The vendor commands every generation shares; connection mode 1 or 2 and the lock.
    int32_t ReadVendorData(uint8_t selector, uint32_t address, uint32_t length, void* buffer, bool async);
    int32_t SendDataCommand(uint8_t selector, uint32_t address, uint32_t length, const void* buffer);
    int32_t SendDataCommandAndWait(uint8_t selector, uint32_t address, uint32_t length, const void* buffer);
    // Table types 1-19; `buffer` must hold the type's length when `withData`.
    int32_t ReadTableBlock(int32_t type, bool withData, void* buffer);
    int32_t SendResetCommand(uint8_t code);
    // Mode 1 only; reads 0, 1 or 2 bytes into the buffer, whose first byte goes out.
    int32_t BodyControlCommand(uint8_t* buffer, uint8_t value, uint8_t a, uint8_t b);

    // Mode pages through the page's own transfers, traced and under the lock. A read answers 0,
    // -1 when the lock is not taken, -2 when the exchange failed, the device status is neither
    // good nor busy, or the page holds no buffer. A write answers -2 for the lock or a failed
    // exchange, else the wait of up to 5 s for the back to be ready again.
    int32_t ReadModePage(CModePage& page, uint8_t pageCode);
    int32_t WriteModePage(CModePage& page, uint8_t pageCode);

    // Whether the interface still reaches the identified unit; productOut gets the product value
    // of a unit that answers differently.
    bool SameDevice(CHWInterface* hwInterface, int32_t* productOut);
    bool EnsureIdentified(int32_t tetherCode);
    // Whether an asynchronous command is still pending.
    bool PollAsyncCommand();
    void ApplyIdentification(int32_t mode, int32_t type, bool notReady);
    // Judges an INQUIRY answer, logs it, and with an acceptance stores mode, type and the answer
    // (with keepMode only when mode or type changed).
    bool CheckDeviceResponse(const uint8_t* answer, int32_t length, bool keepMode, bool* notReady);
    // Where the tick of the pending asynchronous command's completion goes: stored once by
    // whichever thread sees the command complete (PollAsyncCommand), read by the driver's reader.
    void SetAsyncDoneTime(std::atomic<uint32_t>* tick) { fAsyncDoneTime.store(tick); }
    void SetResend(uint32_t length, void* buffer, bool async)
    {
        fResendPending = true;
        fResendLength = length;
        fResendBuffer = buffer;
        fResendAsync = async ? 1 : 0;
    }
    bool IsResendPending() const { return fResendPending; }
    int16_t GetLastAsyncStatus() const { return fLastAsyncStatus; }
    const uint8_t* GetInquiryData() const { return fInquiryData; }
    // UCameraAttach.cpp: the device type an identification of another unit reported, before the
    // controller swaps in that type's driver.
    void SetDeviceType(int32_t type) { fDeviceType = type; }

protected:
    // A driver takes over the predecessor's base part: the predecessor then releases nothing.
    CCameraHW(CCameraHW& predecessor, const char deviceId[4]);

    int32_t TetherWithText(int32_t code, bool flag);

    uint32_t fDeviceId = 0;
    int32_t fConnectionMode = 0;
    int32_t fDeviceType = 0;
    uint8_t fInquiryData[64] = {};
    bool fHasInquiry = false;
    CCamera* fCamera = nullptr;
    CProgress* fProgress = nullptr;
    uint32_t fProgressStart = 0;
    uint32_t fProgressEnd = 0;
    bool fIdentified = false;
    bool fNoFullCorrection = false;
    CHWInterface* fInterface = nullptr;
    // The device status of the command just sent. A device that vanished during the command has
    // been detached from this object meanwhile (the transport reports the loss synchronously, and
    // the command still answers 0): it answers as a device that is not there.
    uint16_t StatusOfLastCommand() const;
    CXMutex* fHWMutex = nullptr;
    uint8_t fCommandBlock[16] = {};
    tTimeSource fTimeSource = nullptr;
    std::atomic<bool> fWaitsCancelled{false};
    std::atomic<uint32_t> fWaitedMs{0};
    std::atomic<std::atomic<uint32_t>*> fAsyncDoneTime{nullptr};
    bool fResendPending = false;
    uint32_t fResendLength = 0;
    void* fResendBuffer = nullptr;
    int32_t fResendAsync = 0;
    bool fTakenOver = false;
    uint8_t fIsBaseDriver = 1;
    int16_t fLastAsyncStatus = 0;
    uint32_t fLastAsyncResidual = 0;
    bool fHWBusy = false;
    bool fEEPROMChanged = false;
    uint32_t fTetherTextTime = 0;
    char fTetherText[40] = {};
    uint32_t* fTrace = nullptr;
    uint32_t fTraceCount = 0;
    uint32_t fTraceDumped = 0;
    CCaptureTimingLog* fTimingLog = nullptr;
};
