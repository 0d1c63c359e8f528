#pragma once
// The package library: the object through which the camera-body firmware runners speak to the
// modules on the camera body's internal bus. The digital back relays short messages between the
// host and that bus (the relay link, UQPKMorvane); on top of it the library builds the request
// and reply exchanges (module tests, memory reads and writes, the module query, resets), the
// waits on the camera's millisecond clock, its error numbers and texts, and the operator questions
// and alerts of the package tests. It also owns the generator that deciphers packages.
//
// A relay message: destination, source, payload length n (0 to 27), the payload (byte 3 is the
// command of requests and replies), the XOR of the bytes before it and the end marker 0xFF. The
// link appends the last two; a received message is at most 32 bytes and is taken as it comes.
//
// Single-threaded: a library lives on its runner's thread for one run.
#include <cstdint>
#include <memory>
#include <string>

class CCamera;
class CProgress;
class CQPKMorvane;
class CQPKPackage;
struct sQPKTest;

// A log line of a firmware run (the same form as the camera proxy's firmware log).
using tQPKLogProc = void (*)(const char* line);

class CQPKLib {
public:
    // Error numbers of the library and its link; 0 is success. The relay link may also pass on
    // the device layer's transfer results (small negative numbers), which have no text.
    static constexpr int32_t kNoError = 0;
    static constexpr int32_t kNotConnected = 1;
    static constexpr int32_t kNoDeviceSelected = 2;
    static constexpr int32_t kUnknownDevice = 3;
    static constexpr int32_t kAlreadyConnected = 4;
    static constexpr int32_t kSendFailed = 5;
    static constexpr int32_t kPollFailed = 6;
    static constexpr int32_t kDriverLoadFailed = 7;
    static constexpr int32_t kReceiveEmpty = 8;
    static constexpr int32_t kReplyTimeout = 9;
    static constexpr int32_t kWrongTestCommand = 10;
    static constexpr int32_t kInvalidParameter = 11;
    static constexpr int32_t kMemoryRequestFailed = 12;
    static constexpr int32_t kMessageTooLong = 13;
    static constexpr int32_t kConnectFailed = 14;
    static constexpr int32_t kFlashWriteFailed = 15;
    static constexpr int32_t kNoWakeUpConnector = 16;
    static constexpr int32_t kNotAcknowledged = 17;
    static constexpr int32_t kReceiveOverrun = 18;
    static constexpr int32_t kUserAborted = 19;
    static constexpr int32_t kErrorCount = 20;

    // Bus addresses.
    static constexpr uint8_t kOwnAddress = 0x50;
    static constexpr uint8_t kMainModule = 0x84;
    static constexpr uint8_t kSerialModule = 0x28;
    static constexpr uint8_t kResetSource = 0x8E;

    // Commands and the replies they get.
    static constexpr uint8_t kModTestRequest = 0xB1;
    static constexpr uint8_t kModTestReply = 0xA1;
    static constexpr uint8_t kMemoryRequestCommand = 0xC0;
    static constexpr uint8_t kMemoryReply = 0xC1;
    static constexpr uint8_t kModuleQueryCommand = 0x80;
    static constexpr uint8_t kModuleQueryReply = 0x81;
    static constexpr uint8_t kResetCommand = 0xF0;
    static constexpr uint8_t kWakeUpReport = 0xE5;
    static constexpr uint8_t kWakeUpAcknowledge = 0xF6;

    // Memory requests: direction and type as the control byte carries them.
    static constexpr uint8_t kDirectionRead = 2;
    static constexpr uint8_t kDirectionWrite = 3;
    static constexpr uint8_t kMemoryType = 1;

    // Bits of WaitForReply's ignore argument: match any destination, source or command.
    static constexpr uint8_t kIgnoreDestination = 0x1;
    static constexpr uint8_t kIgnoreSource = 0x2;
    static constexpr uint8_t kIgnoreCommand = 0x4;

    // A message travels in at most 32 bytes, so its payload is at most 27.
    static constexpr uint32_t kMessageLength = 32;
    static constexpr uint32_t kMaxPayload = 27;
    static constexpr uint32_t kRequestTimeout = 1000;
    static constexpr uint32_t kModuleInfoLength = 9;

    // The operator actions of a false comparison.
    static constexpr int32_t kActionCancel = 0;
    static constexpr int32_t kActionAsk = 1;
    static constexpr int32_t kActionRetry = 2;
    static constexpr int32_t kActionNone = 255;

    using tMessage = uint8_t[kMessageLength];

    // The camera times every wait and carries the link; the progress object (may be null) shows
    // downloads; the log (may be null) takes the log lines. The link starts empty.
    CQPKLib(CCamera* camera, CProgress* progress, bool disconnectOnDelete, tQPKLogProc log, bool showAlerts);
    CQPKLib(const CQPKLib&) = delete;
    CQPKLib& operator=(const CQPKLib&) = delete;
    // Disconnects a connected link when asked to at construction, then deletes it.
    virtual ~CQPKLib();

    // The link's own operations; each answers kNoDeviceSelected without a link.
    // The message holds its header and payload (n + 3 bytes); the link appends the rest.
    virtual int32_t SendMessage(const uint8_t* message);
    virtual int32_t WaitSent();
    virtual int32_t ReceiveMessage(tMessage& buffer);
    // Waits up to timeoutMs on the camera's clock for a message that matches the three bytes
    // (each one unless its ignore bit is set); a match is left in the buffer. Nothing received
    // keeps waiting, another receive error is answered at once, the time-out gives kReplyTimeout.
    virtual int32_t WaitForReply(tMessage& buffer, uint32_t timeoutMs, uint8_t destination, uint8_t source,
                                 uint8_t command, uint8_t ignore);
    virtual int32_t SetWakeUp(bool on);
    // False without a link.
    virtual bool SupportsBulkDownload();
    virtual int32_t BulkDownload(const uint8_t* block, uint32_t size);
    virtual int32_t GetBulkStatus(uint8_t& status, uint8_t& progress);
    // 0 without a link.
    virtual uint8_t GetOwnAddress();

    // Makes the link that fits the back: kAlreadyConnected while one is connected (the link is
    // kept); else the later form on a back in its normal firmware, the first form otherwise.
    // Answers 0 also when no link could be made.
    int32_t SelectInterface();
    int32_t Connect();
    int32_t Disconnect();
    // 1 without a link.
    int32_t IsConnected();
    int32_t CheckInterface() { return kNoError; }

    // The requests: send, wait for the reply from the module to ownAddress, and send once more
    // when the first wait fails. A send error is answered at once.
    // The test command must come back at reply byte 4 (else kWrongTestCommand); results at 5-7.
    int32_t ModTestRequest(uint8_t module, uint8_t ownAddress, uint8_t testCommand, uint8_t p1, uint8_t p2, uint8_t p3,
                           uint8_t& r1, uint8_t& r2, uint8_t& r3, uint32_t timeoutMs);
    // count 1 to 8 bytes at the 24-bit address; direction kDirectionRead into readBuffer or
    // kDirectionWrite from writeData. Bad arguments give kInvalidParameter before anything is
    // sent; a reply of the wrong kind kMemoryRequestFailed.
    int32_t MemoryRequest(uint8_t module, uint8_t ownAddress, uint8_t memoryType, uint8_t direction, uint8_t count,
                          uint32_t address, uint8_t* readBuffer, const uint8_t* writeData);
    // The nine bytes of module information of the main module.
    int32_t ModuleQuery(uint8_t ownAddress, uint8_t (&info)[kModuleInfoLength]);
    // Flash programming of a module (UQPKDownload.cpp). The start sends the unlock sequence and
    // waits up to 15 s for any reply of the module. A write puts 1 to 16 bytes at the address
    // (else kInvalidParameter, nothing sent) and sends once more when the first wait fails; the
    // reply's status 0 succeeds, and so does the acknowledgement of a write at the commit
    // address; another status is kFlashWriteFailed.
    int32_t StartFlashProgramming(uint8_t module, uint8_t ownAddress);
    int32_t FlashWrite(uint8_t module, uint8_t ownAddress, uint8_t count, uint32_t address, const uint8_t* data);

    // Writes a file of the package (an index into its file list) into the camera body: a flash
    // image or an EEPROM image, through the back's own programming where the link offers it, else
    // in relay messages. True only when every part of the image was confirmed written; each
    // failure is logged and alerted. False at once without a camera.
    bool FlashDownload(const CQPKPackage& package, uint32_t fileIndex);
    bool EepromDownload(const CQPKPackage& package, uint32_t fileIndex);
    // Sends the file's blocks of three bytes as ModTest requests; the replies are not examined.
    bool TestCmd(const CQPKPackage& package, uint32_t fileIndex);
    // A reset of the module; no reply is awaited.
    int32_t SendReset(uint8_t module);

    // The package tests (UQPKTests.cpp): true for a passed test. Each failed exchange logs its
    // line and shows its alert; a false comparison goes to AskOperator with the record's action
    // where the test has one. The texts are the record's, read from the package by the runner.
    static constexpr int32_t kModeNormal = 1;
    static constexpr int32_t kModeService = 2;
    static constexpr int32_t kModeBoot = 3;
    static constexpr int32_t kModeNoCamera = 4;
    bool ModTest(const sQPKTest& test, const std::string& question);
    // 16 bytes from 0x840 of the serial module, compared without regard to letter case.
    bool SerialNumberTest(const sQPKTest& test, const std::string& expected, const std::string& question);
    bool AttachedModuleTest(const sQPKTest& test, const std::string& question);
    // Shown whatever the alert switch says.
    bool InfoMessage(const std::string& text);
    // Each '|' of the question becomes a blank, in place; the operator's answer is the result.
    // Our confirmation takes the question alone: the two further texts are not shown.
    bool QuestionMessage(char* question, const char* second, const char* third);
    // Reads calibration bytes of the body's EEPROM into the data of the record's target block (a
    // block of an EEPROM image the package downloads later). Fails before reading anything when the
    // count is more than the block holds.
    bool EepromReadoutTest(const sQPKTest& test, CQPKPackage& package);
    static bool CameraModelTest(const char* packageModel, const char* cameraModel);
    bool FirmwareVersionTest(const sQPKTest& test, uint32_t firmwareValue);
    // Passes when the module does not answer the unlock, or takes a write of 0xFF at the address.
    bool BootTypeTest(const sQPKTest& test);
    // Wakes the camera body and finds the mode it runs in (kModeNormal to kModeNoCamera). The
    // wake-up line is released on every path after it was asserted.
    bool ActivateAndGetMode(int32_t& mode);
    // The link's reboot of the back and body; -1 without a link.
    int32_t Reboot();
    // A body stuck in its boot loader: with the operator's yes, downloads the package's first flash
    // image of the main module and checks the mode after it.
    bool RecoverSequence(const CQPKPackage& package, int32_t& mode);

    // The catalogue's "Ostra1FirmwareError" text of the number, else the built-in one;
    // "Illegal error number" from kErrorCount on (and below 0).
    static std::string GetErrorText(int32_t number);
    // The group of the library's alerts and questions, and a text of it ("" when the catalogue has
    // none).
    static constexpr const char* kInfoGroup = "Ostra1FirmwareInfo";
    static std::string InfoText(int32_t index);
    // After a false comparison: what the action says, asking the operator where it says so.
    bool AskOperator(int32_t action, const std::string& text);
    // The catalogue text, shown only while alerts are on.
    void ShowMessage(const char* group, int32_t index);
    // A ready text, shown while alerts are on or when forced.
    void ShowAlert(const std::string& text, bool force);
    static std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void Delay(uint32_t milliseconds);
    // The package deciphering generator: advances the state and answers the new one.
    static uint32_t NextRandom(uint32_t& state);

    // A log line when there is a log.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    CCamera* GetCamera() const { return fCamera; }
    CProgress* GetProgress() const { return fProgress; }
    tQPKLogProc GetLog() const { return fLog; }
    CQPKMorvane* GetLink() const { return fLink.get(); }
    bool ShowsAlerts() const { return fShowAlerts; }
    // The camera's millisecond clock (0 without a camera).
    uint32_t GetMilliseconds() const;

private:
    bool Download(const CQPKPackage& package, uint32_t fileIndex, bool eeprom);
    // The comparison of a test: false with its log line and alert for an unknown comparator.
    bool Compare(uint32_t value, uint32_t reference, uint8_t comparator);
    // Logs the line, shows alert 32 and releases the wake-up line when asked.
    bool ModeFailure(const char* format, int32_t error, bool release);
    bool BulkTransport(const CQPKPackage& package, uint32_t fileIndex, bool eeprom, uint32_t start);
    bool FlashMessages(const CQPKPackage& package, uint32_t fileIndex, uint32_t start);
    bool EepromMessages(const CQPKPackage& package, uint32_t fileIndex, uint32_t start);
    void LogDownloadTime(uint32_t start);

    // Sends the request and waits for its reply, twice at most.
    int32_t Request(const uint8_t* message, tMessage& reply, uint8_t ownAddress, uint8_t module, uint8_t command,
                    uint32_t timeoutMs);

    CProgress* fProgress = nullptr;
    CCamera* fCamera = nullptr;
    tQPKLogProc fLog = nullptr;
    std::unique_ptr<CQPKMorvane> fLink;
    bool fDisconnectOnDelete = false;
    bool fShowAlerts = false;
};
