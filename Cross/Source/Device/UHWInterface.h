#pragma once
// The command transport to attached devices. Devices are addressed by a CDeviceID: the kind of
// bus or device generation, the index on it, and the logical unit within the target.
//
// CHWInterface sends command blocks with a data buffer in or out, synchronously or
// asynchronously, keeps the status of the last command and a copy of it for sending again,
// queues the event codes the device reports, and can walk the device addresses of a bus. The
// platform transport derives from it; CHWInterfaceVirtual stands in when no device is attached.
#include <cstdint>
#include <string>
#include <vector>

class CDeviceID {
public:
    CDeviceID() = default;
    CDeviceID(int32_t kind, int32_t index) : fKind(kind), fIndex(index) {}
    virtual ~CDeviceID();

    int32_t GetKind() const { return fKind; }
    int32_t GetIndex() const { return fIndex; }
    int32_t GetUnit() const { return fUnit; }
    void SetKind(int32_t kind) { fKind = kind; }
    void SetIndex(int32_t index) { fIndex = index; }
    void SetUnit(int32_t unit) { fUnit = unit; }
    // "kind-index".
    std::string Print() const;
    // The next address: index + 1 while the index is below maxIndex (true); otherwise index 0 on
    // the next kind, true only when the old kind was below maxKind.
    bool Advance(int32_t maxKind, int32_t maxIndex);

    // Kind and index; the unit is not compared.
    bool operator==(const CDeviceID& other) const { return fKind == other.fKind && fIndex == other.fIndex; }

private:
    int32_t fKind = 0;
    int32_t fIndex = 0;
    int32_t fUnit = 0;                          // logical unit within the target; 0 when not set
};

// Called once, with its data and the device status, when an asynchronous command completes.
using tCompletionCallback = void (*)(void* data, uint16_t status);

class CHWInterface {
public:
    // Device status of a command: 0 good, 2 check condition, 8 busy; the platform transport
    // reports 1 to 5 for its own failures.
    static constexpr uint16_t kStatusGood = 0;
    static constexpr uint16_t kStatusCheckCondition = 2;
    static constexpr uint16_t kStatusBusy = 8;
    // The transport's status of a device that is no longer there.
    static constexpr uint16_t kStatusNotPresent = 4;

    CHWInterface();
    CHWInterface(const CHWInterface&) = delete;
    CHWInterface& operator=(const CHWInterface&) = delete;
    virtual ~CHWInterface();

    // INQUIRY of `length` bytes (its low byte goes into the block) into the buffer, synchronously.
    // True when the send answers 0 or 0xE112.
    virtual bool Inquiry(void* buffer, uint32_t length);
    // Whether the address can be used: the kind is selected first when it changes (SelectKind
    // must answer 0); an index above the maximum or the initiator's own index cannot.
    virtual bool SelectDevice(const CDeviceID& id, int32_t arg);
    // Sends a command block (its length follows from its opcode) with `length` bytes of data
    // in or out of the buffer. 0 success, 1 asynchronous command started, negative failure.
    virtual int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) = 0;
    virtual bool IsCommandComplete();
    virtual void SetDeviceLost(bool lost);
    virtual bool IsDeviceLost();
    // Moves the id to the next usable address, never the initiator's own; false past the last.
    virtual bool NextDevice();
    virtual uint32_t MaxTransferSize();
    // The last command again, with its block, length and buffer, and the given async flag.
    virtual int16_t ResendLastCommand(bool async);
    virtual bool Connect();
    virtual bool Disconnect();
    // Whether this interface was talking to the platform's service that went away.
    virtual bool DeviceRemoved(void* service);
    virtual void RefreshDeviceKey();
    virtual bool IsVirtual();
    // 0 when the kind is selected.
    virtual int32_t SelectKind(int32_t kind, int32_t arg);
    virtual void SetCommandComplete(bool complete);
    // Bytes of its length the last command that ended did not move; 0 where the transport does
    // not tell.
    virtual uint32_t GetLastResidual() const { return 0; }

    // Builds a command block and sends it. Groups 0 and 6 (opcodes 0x00-0x1F, 0xC0-0xDF) get six
    // bytes {opcode, address bits 16-23, 8-15, 0-7, length low byte, 0}; every other opcode ten
    // bytes {opcode, byte1, address bits 24-0 in four bytes, length bits 16-0 in three, 0}.
    int16_t BuildAndSend(uint8_t opcode, uint32_t address, uint32_t length, void* buffer, bool async, uint8_t byte1);
    // Length of a command block by its opcode group. The blocks of 0xA0-0xBF count 12 here
    // though the platform transport sends them with 10 bytes: both are kept as they are.
    static int32_t CdbLength(const uint8_t* cdb);
    // Direction of the data, from the opcode alone (and byte 7 of a 0xF0 block).
    static bool IsDataOut(const uint8_t* cdb);

    uint16_t GetStatus() const { return fStatus; }
    void SetStatus(uint16_t status) { fStatus = status; }
    bool IsBusyStatus() const { return fStatus == kStatusBusy; }
    bool IsConnected() const { return fConnected != 0; }
    // Marks the interface as no longer connected without asking the device (it is gone).
    void SetConnected(bool connected) { fConnected = connected ? 1 : 0; }
    void SetTimeout(uint32_t milliseconds) { fTimeoutMs = milliseconds; }
    uint32_t GetTimeout() const { return fTimeoutMs; }
    void SetOption(uint8_t value);
    uint8_t GetOption() const { return fOptionByte; }
    bool IsOptionSet() const { return fOptionSet != 0; }

    void SetCompletionCallback(tCompletionCallback function, void* data);
    // Calls the callback once, cleared before the call, so that it may install the next one.
    void FireCompletion();

    // A device that does not report busy itself answers a READ(10) (0x28) it cannot serve yet
    // with four 0xFF bytes: then the status becomes busy and the answer is true. Opcode 0 means
    // the last command's opcode, a null buffer the last command's buffer, which is looked at only
    // when that command read at least four bytes. A caller's own buffer must hold four bytes.
    bool CheckBusyData(uint8_t opcode, const void* buffer);

    // Event codes reported by the device, oldest first.
    int32_t EventCount() const { return int32_t(fEvents.size()); }
    // The oldest code, removed; 0 when there is none.
    uint32_t PopEvent();
    void PushEvent(uint32_t code);
    void ClearEvents() { fEvents.clear(); }
    bool HasEvent(uint32_t code) const;
    // Removes every occurrence.
    void RemoveEvent(uint32_t code);

    CDeviceID GetDeviceID() const { return fID; }
    // Stores the id, selects it and refreshes the device key.
    void SetDeviceID(const CDeviceID& id);

    // Set by identification and by the platform transport.
    void SetSelfReportsBusy(bool reports) { fSelfReportsBusy = reports ? 1 : 0; }
    bool GetSelfReportsBusy() const { return fSelfReportsBusy != 0; }
    // Milliseconds between the end of one command and the start of the next; negative values
    // are microseconds.
    void SetMinCommandGap(int16_t gap) { fMinCommandGapMs = gap; }
    int16_t GetMinCommandGap() const { return fMinCommandGapMs; }
    void SetVerbose(bool verbose) { fVerbose = verbose ? 1 : 0; }
    bool IsVerbose() const { return fVerbose != 0; }
    // The platform's identity of the device (its bus unique id), by which the device list finds
    // it again.
    uint64_t GetDeviceKey() const { return fDeviceKey; }
    void SetDeviceKey(uint64_t key) { fDeviceKey = key; }
    // The address space NextDevice walks; the base never sets it, so it walks nothing.
    void SetAddressLimits(int16_t maxKind, int16_t maxIndex);
    int16_t GetMaxKind() const { return fMaxKind; }
    int16_t GetMaxIndex() const { return fMaxIndex; }
    int16_t GetOwnIndex() const { return fOwnIndex; }

protected:
    struct sLastCommand {
        uint8_t fCdb[10] = {};
        uint32_t fLength = 0;
        void* fBuffer = nullptr;
        bool fAsync = false;
    };
    // Kept by the transport for ResendLastCommand and CheckBusyData; blocks longer than ten
    // bytes keep their first ten.
    void RememberCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async);

    CDeviceID fID;
    uint16_t fStatus = kStatusGood;
    int16_t fMaxKind = -1;
    int16_t fCurrentKind = -1;
    int16_t fMaxIndex = -1;
    int16_t fOwnIndex = 7;                      // the initiator's own address, never a device
    uint8_t fOptionByte = 0;
    uint8_t fOptionSet = 0;
    uint8_t fCommandComplete = 0;
    tCompletionCallback fCompletionCallback = nullptr;
    void* fCompletionData = nullptr;
    uint8_t fConnected = 0;
    std::vector<uint32_t> fEvents;
    uint32_t fTimeoutMs = 10000;
    uint8_t fSelfReportsBusy = 1;
    sLastCommand fLastCommand;
    uint8_t fAsyncInFlight = 0;
    uint64_t fDeviceKey = 0;
    int16_t fMinCommandGapMs = 0;
    uint8_t fVerbose = 0;
};

// The device that is not there: every command succeeds without touching its buffer.
class CHWInterfaceVirtual : public CHWInterface {
public:
    CHWInterfaceVirtual();

    int16_t SendCommand(const uint8_t* cdb, uint32_t length, void* buffer, bool async) override;
    bool IsVirtual() override { return true; }
};
