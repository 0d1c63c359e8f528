#pragma once
// The back's auxiliary functions as mode pages: live video (0x26), the display and host-name set-up
// (0x2C), the relay that passes short messages between the host and the camera body (0x2D), debug
// features (0x2E) and the display values of an earlier generation (0x28). Positions are page bytes
// (page code = byte 0), little-endian.
#include "UModePage.h"

#include <cstdint>

class CCameraHW;

// Page 0x26 as the drivers use it (32 bytes).
class CModePageLiveVideoCF : public CModePage {
public:
    static constexpr uint32_t kLength = 32;

    CModePageLiveVideoCF();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // 1 while live video runs, 0 when stopped.
    uint8_t GetRunning() const { return GetByte(4); }
    void SetRunning(uint8_t running) { SetByte(4, running); }
    // The readout range: first and last sensor row and the row step times the sampling factor.
    uint16_t GetFirstRow() const { return Get16(9); }
    uint16_t GetLastRow() const { return Get16(11); }
    uint8_t GetRowStep() const { return GetByte(13); }
    void SetReadoutRange(uint16_t firstRow, uint16_t lastRow, uint8_t rowStep);
    uint32_t GetFrameInterval() const { return Get32(14); }   // ms
    void SetFrameInterval(uint32_t milliseconds) { Set32(14, milliseconds); }
    // What the back computed for a frame.
    uint32_t GetFrameBytes() const { return Get32(18); }
    uint16_t GetFrameWidth() const { return Get16(22); }
    uint16_t GetFrameRows() const { return Get16(24); }
    uint16_t GetFirstImageRow() const { return Get16(26); }
    // The address the read of the frame ready for reading starts at.
    uint32_t GetFrameLocation() const { return Get32(28); }
};

// Page 0x26 of an earlier generation (28 bytes).
class CModePageLiveVideo : public CModePage {
public:
    static constexpr uint32_t kLength = 28;

    CModePageLiveVideo();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint8_t GetValue4() const { return GetByte(4); }
    uint16_t GetValue5() const { return Get16(5); }
    uint16_t GetValue7() const { return Get16(7); }
    uint16_t GetValue9() const { return Get16(9); }
    uint16_t GetValue11() const { return Get16(11); }
    uint8_t GetValue13() const { return GetByte(13); }
    // Bytes 4 to 13 together.
    void SetValues(uint8_t value4, uint16_t value5, uint16_t value7, uint16_t value9, uint16_t value11,
                   uint8_t value13);
    uint32_t GetValue14() const { return Get32(14); }
    void SetValue14(uint32_t value) { Set32(14, value); }
    uint32_t GetValue18() const { return Get32(18); }
    uint16_t GetValue22() const { return Get16(22); }
    uint16_t GetValue24() const { return Get16(24); }
    uint16_t GetValue26() const { return Get16(26); }
};

// Page 0x2C as the drivers use it (164 bytes): the card set-up and the two text lines the back's
// display shows (the first is the host name).
class CModePageDisplaySetupCF : public CModePage {
public:
    static constexpr uint32_t kLength = 164;
    static constexpr uint32_t kLineLength = 30;

    CModePageDisplaySetupCF();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint16_t GetDisplayMode() const { return Get16(4); }
    void SetDisplayMode(uint16_t mode) { Set16(4, mode); }
    uint16_t GetFlagsWord() const { return Get16(6); }
    void SetFlagsWord(uint16_t flags) { Set16(6, flags); }
    uint16_t GetSetupValue1() const { return Get16(54); }
    void SetSetupValue1(uint16_t value) { Set16(54, value); }
    uint32_t GetSetupValue2() const { return Get32(66); }
    void SetSetupValue2(uint32_t value) { Set32(66, value); }
    // The text-present flag (100-101) and both 30-byte lines (102-131, 132-161); each line is
    // copied whole and followed by a zero byte.
    uint16_t GetTextLines(char (&first)[kLineLength + 1], char (&second)[kLineLength + 1]) const;
    // Stores the flag and both lines: up to 30 characters of each (a null line is empty), the rest
    // of the line zero.
    void SetTextLines(uint16_t flag, const char* first, const char* second);
};

// Page 0x2C as the first camera-body link uses it (49 bytes).
class CModePageDisplaySetup : public CModePage {
public:
    static constexpr uint32_t kLength = 49;
    static constexpr uint32_t kTextLength = 20;

    CModePageDisplaySetup();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    uint8_t GetDisplayValue() const { return GetByte(4); }
    void SetDisplayValue(uint8_t value) { SetByte(4, value); }
    uint8_t GetValue5() const { return GetByte(5); }
    void SetValue5(uint8_t value) { SetByte(5, value); }
    uint8_t GetValue6() const { return GetByte(6); }
    void SetValue6(uint8_t value) { SetByte(6, value); }
    uint16_t GetValue7() const { return Get16(7); }
    void SetValue7(uint16_t value) { Set16(7, value); }
    uint16_t GetValue9() const { return Get16(9); }
    void SetValue9(uint16_t value) { Set16(9, value); }
    // Bytes 11-30 up to the first zero byte, and a zero byte.
    void GetText(char (&text)[kTextLength + 1]) const;
    // At most 19 characters; the rest of the 20 bytes zero, so the field always ends in a zero.
    void SetText(const char* text);
    uint16_t GetValue31() const { return Get16(31); }
    void SetValue31(uint16_t value) { Set16(31, value); }
    bool GetFlag33() const { return GetByte(33) != 0; }
    void SetFlag33(uint8_t value) { SetByte(33, value); }
    uint8_t GetValue34() const { return GetByte(34); }
    void SetValue34(uint8_t value) { SetByte(34, value); }
    bool GetFlag35() const { return GetByte(35) != 0; }
    void SetFlag35(uint8_t value) { SetByte(35, value); }
    bool GetFlag36() const { return GetByte(36) != 0; }
    void SetFlag36(uint8_t value) { SetByte(36, value); }
    uint8_t GetValue37() const { return GetByte(37); }
    void SetValue37(uint8_t value) { SetByte(37, value); }
    uint16_t GetValue38() const { return Get16(38); }
    void SetValue38(uint16_t value) { Set16(38, value); }
    bool GetFlag40() const { return GetByte(40) != 0; }
    void SetFlag40(uint8_t value) { SetByte(40, value); }
    uint16_t GetValue41() const { return Get16(41); }
    void SetValue41(uint16_t value) { Set16(41, value); }
    bool GetFlag43() const { return GetByte(43) != 0; }
    void SetFlag43(uint8_t value) { SetByte(43, value); }
    bool GetFlag44() const { return GetByte(44) != 0; }
    void SetFlag44(uint8_t value) { SetByte(44, value); }
    bool GetFlag45() const { return GetByte(45) != 0; }
    void SetFlag45(uint8_t value) { SetByte(45, value); }
    uint16_t GetValue46() const { return Get16(46); }
    void SetValue46(uint16_t value) { Set16(46, value); }
    bool GetFlag48() const { return GetByte(48) != 0; }
    void SetFlag48(uint8_t value) { SetByte(48, value); }
};

// Page 0x2C of another camera system (25 bytes).
class CModePageLeicaDisplay : public CModePage {
public:
    static constexpr uint32_t kLength = 25;
    static constexpr int32_t kValues = 7;

    CModePageLeicaDisplay();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // Values 0 to 6 at 4 + 2 index; another index reads 0 and writes nothing.
    uint16_t GetValue(int32_t index) const;
    void SetValue(int32_t index, uint16_t value);
    bool GetFlag() const { return GetByte(18) != 0; }
    void SetFlag(uint8_t value) { SetByte(18, value); }
    uint16_t GetValue19() const { return Get16(19); }
    void SetValue19(uint16_t value) { Set16(19, value); }
};

// A relay message as it travels through the page: destination, source, payload length n, the
// n payload bytes, a check byte and an end marker, n + 5 bytes in all; the back is told n + 4.
// The message area holds 32 bytes, so a payload of at most 27 bytes.
constexpr uint32_t kRelayAreaLength = 32;
constexpr uint32_t kRelayMaxPayload = kRelayAreaLength - 5;

// Page 0x2D as the drivers and the later camera-body link use it: 60 bytes, or the device's length.
class CModePageI2Crelay2 : public CModePage {
public:
    static constexpr uint32_t kLength = 60;
    static constexpr uint32_t kAreaOffset = 19;

    // fixedLength: 60 bytes; otherwise the length comes from the device.
    explicit CModePageI2Crelay2(bool fixedLength);

    // Above 1 the relay can also program the camera body by itself.
    uint8_t GetLayoutVersion() const { return GetByte(3); }
    bool GetRelayEnabled() const { return GetByte(4) != 0; }
    void SetRelayEnabled(uint8_t enabled) { SetByte(4, enabled); }
    void SetRelayOption(uint8_t option) { SetByte(5, option); }
    // 0: the back has no relay.
    uint32_t GetRelayCapability() const { return Get32(6); }
    // The value when `enable` is set, else 0 (1 asserts the body's wake-up line, 2 releases it).
    void SetRelayMode(uint8_t value, bool enable) { SetByte(10, enable ? value : 0); }
    uint8_t GetRelayValue11() const { return GetByte(11); }
    uint8_t GetRelayValue12() const { return GetByte(12); }
    void SetSendRequest(uint8_t request) { SetByte(13, request); }
    void SetMessageLength(uint8_t length) { SetByte(14, length); }
    bool GetRelayFlag() const { return GetByte(15) != 0; }
    bool IsReplyAvailable() const { return GetByte(16) != 0; }
    uint8_t GetReplyLength() const { return GetByte(17); }
    uint8_t GetRelayValue18() const { return GetByte(18); }
    // The 32 bytes shared by the message handed over and the reply; null when the page holds
    // no such area.
    uint8_t* GetMessageArea();
    const uint8_t* GetMessageArea() const;
    // 1 starts the programming of the camera body from the image sent before.
    void SetRelaySwitch(uint8_t value) { SetByte(51, value); }
    uint8_t GetBulkStatus() const { return GetByte(52); }
    uint8_t GetBulkProgress() const { return GetByte(53); }
    // Present only on a long enough page (used length 66 and 68); else 0.
    uint32_t GetBodyValue() const { return Get32(54); }
    uint16_t GetHouseCode() const { return Get16(58); }

    // Hands a message of `payloadLength` bytes (message holds payloadLength + 5 bytes) to the back
    // and writes the page; after a good write the request and the length go back to 0 in this
    // buffer. Answers the write's result, or -4 for a payload above 27 bytes or a page without a
    // message area.
    int32_t SendMessage(CCameraHW& hw, const uint8_t* message, uint32_t payloadLength);
    // Reads the page and takes its reply: `count` is 0 when none is available. Answers the read's
    // result (count 0 on a failed read).
    int32_t ReceiveMessage(CCameraHW& hw, uint8_t (&reply)[kRelayAreaLength], uint32_t& count);
    // The reply of the page as read: min(reply length, 32) bytes, or 0 without a reply.
    uint32_t CopyReply(uint8_t (&reply)[kRelayAreaLength]) const;
};

// Page 0x2D as the first camera-body link uses it (48 bytes): the same roles, one field narrower.
class CModePageI2Crelay : public CModePage {
public:
    static constexpr uint32_t kLength = 48;
    static constexpr uint32_t kAreaOffset = 16;

    CModePageI2Crelay();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    bool GetRelayEnabled() const { return GetByte(4) != 0; }
    void SetRelayEnabled(uint8_t enabled) { SetByte(4, enabled); }
    void SetRelayOption(uint8_t option) { SetByte(5, option); }
    // Not 0 when the back has a relay.
    uint8_t GetRelayStatus() const { return GetByte(6); }
    void SetRelayMode(uint8_t value, bool enable) { SetByte(7, enable ? value : 0); }
    uint8_t GetRelayValue8() const { return GetByte(8); }
    uint8_t GetRelayValue9() const { return GetByte(9); }
    void SetSendRequest(uint8_t request) { SetByte(10, request); }
    void SetMessageLength(uint8_t length) { SetByte(11, length); }
    bool GetRelayFlag() const { return GetByte(12) != 0; }
    bool IsReplyAvailable() const { return GetByte(13) != 0; }
    uint8_t GetReplyLength() const { return GetByte(14); }
    uint8_t GetRelayValue15() const { return GetByte(15); }
    uint8_t* GetMessageArea();
    const uint8_t* GetMessageArea() const;

    int32_t SendMessage(CCameraHW& hw, const uint8_t* message, uint32_t payloadLength);
    int32_t ReceiveMessage(CCameraHW& hw, uint8_t (&reply)[kRelayAreaLength], uint32_t& count);
    uint32_t CopyReply(uint8_t (&reply)[kRelayAreaLength]) const;
};

// Page 0x2E (28 bytes).
class CModePageDebugFeatures : public CModePage {
public:
    static constexpr uint32_t kLength = 28;

    CModePageDebugFeatures();

    uint8_t GetLayoutVersion() const { return GetByte(3); }
    // The three values at 16, 20 and 24 (the capture-buffer selection writes 1, its choice, 0).
    void SetFeatures(uint32_t first, uint32_t second, uint32_t third);
};

// Page 0x28 of an earlier generation (8 bytes): five display values at 3 to 7.
class CModePageLCD : public CModePage {
public:
    static constexpr uint32_t kLength = 8;
    static constexpr int32_t kValues = 5;

    CModePageLCD();

    // Another index than 0 to 4 reads 0.
    uint8_t GetValue(int32_t index) const;
};
