// The live-video, display, relay, debug and LCD pages: every field at its bytes, the relay's
// later fields only on a long enough page, the display texts, and the message exchange through
// the relay: handed to the simulated back, answered by its echo after the reply delay, or not at
// all when the relay stays silent.
#include "PageFieldTable.h"
#include "PageSim.h"
#include "UCameraHW.h"
#include "UModePagesAux.h"
#include "UMutex.h"
#include "USensorTables.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using PLive = CModePageLiveVideoCF;
using PLive0 = CModePageLiveVideo;
using PDisp = CModePageDisplaySetupCF;
using PDisp0 = CModePageDisplaySetup;
using PLeica = CModePageLeicaDisplay;
using PRelay = CModePageI2Crelay2;
using PRelay0 = CModePageI2Crelay;
using PDebug = CModePageDebugFeatures;
using PLcd = CModePageLCD;

// The expected value for getters that give only true or false: a raw byte such as 0x80 has to read
// back as 1, not as 128.
uint64_t IsSet(uint64_t raw)
{
    return raw != 0;
}

// The transfer bytes outside [from, to) of the page.
std::vector<uint8_t> Outside(const CModePage& page, uint32_t from, uint32_t to)
{
    std::vector<uint8_t> bytes = TransferBytes(page);
    // The result of TransferBytes starts with the 8-byte mode header, so page byte n is at 8 + n.
    // Outside(page, 9, 14) drops transfer bytes 17 to 21. The header stays in the comparison, so a
    // setter that spoils it is noticed too.
    bytes.erase(bytes.begin() + 8 + from, bytes.begin() + 8 + to);
    return bytes;
}

// Narrows the current clock to the 32 bits the driver's time source works with. The tests move
// time forward through the same simulation, so waiting for a reply costs no real time.
uint32_t ClockTicks()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

// A protocol object in normal mode on the page simulator's transport.
class CRelayDriver : public CCameraHW {
public:
    // The driver keeps a pointer to the simulator's transport, so the simulator has to outlive it.
    // The tests declare the simulator first for that reason.
    explicit CRelayDriver(sPageSim& sim)
    {
        SetTimeSource(&ClockTicks);
        fConnectionMode = 1;
        fDeviceType = 1;
        SetHWMutex(NewMutex());
        SetInterface(&sim.fHw);
    }
    sPollRecord* GetPollRecord() override { return &fPoll; }
    sPollRecord fPoll;
};

// A relay message to the body's main module: payload `payload`, check byte and end marker.
std::vector<uint8_t> Message(const std::vector<uint8_t>& payload)
{
    // The length byte counts the payload only. A message is 5 bytes longer than its payload, and
    // the payload size must fit in one byte.
    std::vector<uint8_t> message = {0x84, 0x50, uint8_t(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    // The check byte is the exclusive or of the two address bytes, the length and the payload; the
    // end marker is added afterwards and is not part of it. For the payload 80 this gives 84 ^ 50
    // ^ 01 ^ 80 = 55, so the message is 84 50 01 80 55 FF.
    uint8_t check = 0;
    for (uint8_t byte : message)
        check ^= byte;
    message.push_back(check);
    message.push_back(0xFF);
    return message;
}

}   // namespace

TEST(ModePageLiveVideoCF, FieldsSitAtTheirBytes)
{
    PLive page;
    // The numbers after a name are the field's first page byte and its size. An empty last pair of
    // braces marks a field that the host can read but has no setter for.
    CheckFields(page, std::vector<sPageField<PLive>>{
                          {"layout version", 3, 1, 0, 0, Get(&PLive::GetLayoutVersion), {}},
                          {"running", 4, 1, 0, 0, Get(&PLive::GetRunning), Set(&PLive::SetRunning)},
                          {"first row", 9, 2, 0, 0, Get(&PLive::GetFirstRow), {}},
                          {"last row", 11, 2, 0, 0, Get(&PLive::GetLastRow), {}},
                          {"row step", 13, 1, 0, 0, Get(&PLive::GetRowStep), {}},
                          {"frame interval", 14, 4, 0, 0, Get(&PLive::GetFrameInterval), Set(&PLive::SetFrameInterval)},
                          {"frame bytes", 18, 4, 0, 0, Get(&PLive::GetFrameBytes), {}},
                          {"frame width", 22, 2, 0, 0, Get(&PLive::GetFrameWidth), {}},
                          {"frame rows", 24, 2, 0, 0, Get(&PLive::GetFrameRows), {}},
                          {"first image row", 26, 2, 0, 0, Get(&PLive::GetFirstImageRow), {}},
                          {"frame location", 28, 4, 0, 0, Get(&PLive::GetFrameLocation), {}},
                      });
    FillPattern(page);
    // Taken after the pattern is in place and before the setter runs, so a stray write changes a
    // known nonzero background and not just zeros.
    const std::vector<uint8_t> outside = Outside(page, 9, 14);
    page.SetReadoutRange(0x1234, 0x5678, 0x9A);
    EXPECT_EQ(Outside(page, 9, 14), outside);
    // Five bytes read low byte first: the first row fills bytes 9 and 10, the last row 11 and 12,
    // and the step 13, which comes out on top as 0x9A.
    EXPECT_EQ(ReadLE(page, 9, 5), 0x9A'5678'1234u);
}

TEST(ModePageLiveVideo, FieldsSitAtTheirBytes)
{
    PLive0 page;
    CheckFields(page, std::vector<sPageField<PLive0>>{
                          {"layout version", 3, 1, 0, 0, Get(&PLive0::GetLayoutVersion), {}},
                          {"value 4", 4, 1, 0, 0, Get(&PLive0::GetValue4), {}},
                          {"value 5", 5, 2, 0, 0, Get(&PLive0::GetValue5), {}},
                          {"value 7", 7, 2, 0, 0, Get(&PLive0::GetValue7), {}},
                          {"value 9", 9, 2, 0, 0, Get(&PLive0::GetValue9), {}},
                          {"value 11", 11, 2, 0, 0, Get(&PLive0::GetValue11), {}},
                          {"value 13", 13, 1, 0, 0, Get(&PLive0::GetValue13), {}},
                          {"value 14", 14, 4, 0, 0, Get(&PLive0::GetValue14), Set(&PLive0::SetValue14)},
                          {"value 18", 18, 4, 0, 0, Get(&PLive0::GetValue18), {}},
                          {"value 22", 22, 2, 0, 0, Get(&PLive0::GetValue22), {}},
                          {"value 24", 24, 2, 0, 0, Get(&PLive0::GetValue24), {}},
                          {"value 26", 26, 2, 0, 0, Get(&PLive0::GetValue26), {}},
                      });
    FillPattern(page);
    const std::vector<uint8_t> outside = Outside(page, 4, 14);
    // The arguments are chosen so that the bytes count up from 1. The value 0x0302 must land as 02
    // 03 in bytes 5 and 6, so swapped bytes or swapped arguments break the loop below.
    page.SetValues(0x01, 0x0302, 0x0504, 0x0706, 0x0908, 0x0A);
    EXPECT_EQ(Outside(page, 4, 14), outside);
    for (uint32_t i = 4; i < 14; ++i)
        EXPECT_EQ(page.GetByte(i), i - 3) << i;
}

TEST(ModePageDisplaySetupCF, FieldsAndTextLines)
{
    PDisp page;
    // The two text lines are not in the table because one getter and one setter handle them
    // together with their flag; they take bytes 100 to 161.
    CheckFields(page, std::vector<sPageField<PDisp>>{
                          {"layout version", 3, 1, 0, 0, Get(&PDisp::GetLayoutVersion), {}},
                          {"display mode", 4, 2, 0, 0, Get(&PDisp::GetDisplayMode), Set(&PDisp::SetDisplayMode)},
                          {"flags word", 6, 2, 0, 0, Get(&PDisp::GetFlagsWord), Set(&PDisp::SetFlagsWord)},
                          {"setup value 1", 54, 2, 0, 0, Get(&PDisp::GetSetupValue1), Set(&PDisp::SetSetupValue1)},
                          {"setup value 2", 66, 4, 0, 0, Get(&PDisp::GetSetupValue2), Set(&PDisp::SetSetupValue2)},
                      });

    // The getter copies both whole lines, zeros included, and ends each with a zero.
    FillPattern(page);
    // One character more than a line, for the closing zero the getter writes. A caller's buffers
    // must have this size.
    char first[31], second[31];
    // A nonzero fill, so that the zero found at index 30 must come from the getter.
    std::memset(first, 0x55, sizeof first);
    std::memset(second, 0x55, sizeof second);
    // The return value is the 16-bit flag in front of the lines. It is at byte 100, the first line
    // at 102 and the second at 132.
    EXPECT_EQ(page.GetTextLines(first, second), ReadLE(page, 100, 2));
    EXPECT_EQ(std::memcmp(first, page.GetData() + 8 + 102, 30), 0);
    EXPECT_EQ(std::memcmp(second, page.GetData() + 8 + 132, 30), 0);
    EXPECT_EQ(first[30], 0);
    EXPECT_EQ(second[30], 0);

    // The setter stores the flag and both lines, at most 30 characters each, zero-filled.
    FillPattern(page);
    const std::vector<uint8_t> outside = Outside(page, 100, 162);
    const std::string longLine(35, 'x');
    // Both edges at once: 35 characters are cut to 30, which leaves no zero in the field, and a
    // null pointer stores an empty line.
    page.SetTextLines(1, longLine.c_str(), nullptr);
    EXPECT_EQ(Outside(page, 100, 162), outside);
    EXPECT_EQ(page.GetTextLines(first, second), 1);
    EXPECT_EQ(std::string(first), std::string(30, 'x'));
    EXPECT_EQ(std::string(second, 31), std::string(31, '\0'));
    // Written over the 30 letters of the previous text, so the remainder of the first line must
    // really be cleared. The 11 characters here leave 19 zeros in the field, and the getter adds
    // the twentieth.
    page.SetTextLines(0, "Shooting to", "host disk");
    EXPECT_EQ(page.GetTextLines(first, second), 0);
    EXPECT_EQ(std::string(first, 31), std::string("Shooting to") + std::string(20, '\0'));
    EXPECT_STREQ(second, "host disk");
}

TEST(ModePageDisplaySetup, FieldsSitAtTheirBytes)
{
    using P = PDisp0;
    PDisp0 page;
    // The gap between bytes 10 and 31 is the text field, which the next test covers. The rows with
    // IsSet are flags whose getter reduces the byte to true or false.
    CheckFields(page, std::vector<sPageField<P>>{
                          {"layout version", 3, 1, 0, 0, Get(&P::GetLayoutVersion), {}},
                          {"display value", 4, 1, 0, 0, Get(&P::GetDisplayValue), Set(&P::SetDisplayValue)},
                          {"value 5", 5, 1, 0, 0, Get(&P::GetValue5), Set(&P::SetValue5)},
                          {"value 6", 6, 1, 0, 0, Get(&P::GetValue6), Set(&P::SetValue6)},
                          {"value 7", 7, 2, 0, 0, Get(&P::GetValue7), Set(&P::SetValue7)},
                          {"value 9", 9, 2, 0, 0, Get(&P::GetValue9), Set(&P::SetValue9)},
                          {"value 31", 31, 2, 0, 0, Get(&P::GetValue31), Set(&P::SetValue31)},
                          {"flag 33", 33, 1, 0, 0, Get(&P::GetFlag33), Set(&P::SetFlag33), IsSet},
                          {"value 34", 34, 1, 0, 0, Get(&P::GetValue34), Set(&P::SetValue34)},
                          {"flag 35", 35, 1, 0, 0, Get(&P::GetFlag35), Set(&P::SetFlag35), IsSet},
                          {"flag 36", 36, 1, 0, 0, Get(&P::GetFlag36), Set(&P::SetFlag36), IsSet},
                          {"value 37", 37, 1, 0, 0, Get(&P::GetValue37), Set(&P::SetValue37)},
                          {"value 38", 38, 2, 0, 0, Get(&P::GetValue38), Set(&P::SetValue38)},
                          {"flag 40", 40, 1, 0, 0, Get(&P::GetFlag40), Set(&P::SetFlag40), IsSet},
                          {"value 41", 41, 2, 0, 0, Get(&P::GetValue41), Set(&P::SetValue41)},
                          {"flag 43", 43, 1, 0, 0, Get(&P::GetFlag43), Set(&P::SetFlag43), IsSet},
                          {"flag 44", 44, 1, 0, 0, Get(&P::GetFlag44), Set(&P::SetFlag44), IsSet},
                          {"flag 45", 45, 1, 0, 0, Get(&P::GetFlag45), Set(&P::SetFlag45), IsSet},
                          {"value 46", 46, 2, 0, 0, Get(&P::GetValue46), Set(&P::SetValue46)},
                          {"flag 48", 48, 1, 0, 0, Get(&P::GetFlag48), Set(&P::SetFlag48), IsSet},
                      });
    // The other half of the flag rule: the getter answers false for a stored zero.
    page.SetByte(40, 0);
    EXPECT_FALSE(page.GetFlag40());
}

TEST(ModePageDisplaySetup, TextKeepsNineteenCharactersAndAZero)
{
    // The setter always leaves a zero in the 20-byte field, so 25 letters are cut after the
    // nineteenth, S. Shorter texts are filled with zeros, and a null pointer counts as an empty
    // text.
    const struct {
        const char* fText;
        std::string fField;   // bytes 11-30
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", std::string("ABCDEFGHIJKLMNOPQRS") + '\0'},
        {"Hello", std::string("Hello") + std::string(15, '\0')},
        {"", std::string(20, '\0')},
        {nullptr, std::string(20, '\0')},
    };
    for (const auto& c : cases) {
        // A null pointer cannot be printed as a string, so the trace needs a name for that case.
        SCOPED_TRACE(c.fText ? c.fText : "null");
        PDisp0 page;
        FillPattern(page);
        const std::vector<uint8_t> outside = Outside(page, 11, 31);
        page.SetText(c.fText);
        EXPECT_EQ(Outside(page, 11, 31), outside);
        // Compares the 20 raw bytes, not a C string, so pattern bytes left behind the closing zero
        // would be found.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.GetData() + 8 + 11), 20), c.fField);
        char text[21];
        // The getter may write 21 bytes, a full field and its zero, so a 20-byte buffer would be
        // overrun by one.
        page.GetText(text);
        EXPECT_EQ(std::string(text), c.fField.c_str());
    }
    // A field without a zero gives all its 20 bytes and a zero.
    PDisp0 page;
    FillPattern(page);
    char text[21];
    std::memset(text, 0x55, sizeof text);
    page.GetText(text);
    EXPECT_EQ(std::memcmp(text, page.GetData() + 8 + 11, 20), 0);
    EXPECT_EQ(text[20], 0);
}

TEST(ModePageLeicaDisplay, FieldsSitAtTheirBytes)
{
    // The field table works with functions that take the page and nothing but a value, so the
    // index is captured by copy and each entry keeps its own.
    auto value = [](int32_t i) { return [i](const PLeica& p) -> uint64_t { return p.GetValue(i); }; };
    auto setValue = [](int32_t i) { return [i](PLeica& p, uint64_t v) { p.SetValue(i, uint16_t(v)); }; };
    std::vector<sPageField<PLeica>> fields = {
        {"layout version", 3, 1, 0, 0, Get(&PLeica::GetLayoutVersion), {}},
        {"flag", 18, 1, 0, 0, Get(&PLeica::GetFlag), Set(&PLeica::SetFlag), IsSet},
        {"value 19", 19, 2, 0, 0, Get(&PLeica::GetValue19), Set(&PLeica::SetValue19)},
    };
    // Value i starts at byte 4 + 2 * i, so the last one, index 6, takes bytes 16 and 17 and ends
    // just before the flag at 18.
    for (int32_t i = 0; i < PLeica::kValues; ++i)
        fields.push_back({"indexed value", uint32_t(4 + 2 * i), 2, 0, 0, value(i), setValue(i)});
    PLeica page;
    CheckFields(page, fields);
    FillPattern(page);
    const std::vector<uint8_t> before = TransferBytes(page);
    // Index 7 would fall on bytes 18 and 19, the flag and the start of the next value, and index
    // -1 on bytes 2 and 3. Both must be refused without changing anything.
    page.SetValue(7, 1);
    page.SetValue(-1, 1);
    EXPECT_EQ(TransferBytes(page), before);
    EXPECT_EQ(page.GetValue(7), 0);
}

TEST(ModePageI2Crelay2, FieldsSitAtTheirBytes)
{
    // The third number is the smallest used length at which the field exists: 8 header bytes plus
    // its offset plus its size. The capability gives 8 + 6 + 4 = 18 and the house code 8 + 58 + 2
    // = 68. A new field needs its own figure here.
    const std::vector<sPageField<PRelay>> fields = {
        {"layout version", 3, 1, 12, 0, Get(&PRelay::GetLayoutVersion), {}},
        {"relay enabled", 4, 1, 13, 0, Get(&PRelay::GetRelayEnabled), Set(&PRelay::SetRelayEnabled), IsSet},
        {"relay option", 5, 1, 14, 0, {}, Set(&PRelay::SetRelayOption)},
        {"relay capability", 6, 4, 18, 0, Get(&PRelay::GetRelayCapability), {}},
        {"relay value 11", 11, 1, 20, 0, Get(&PRelay::GetRelayValue11), {}},
        {"relay value 12", 12, 1, 21, 0, Get(&PRelay::GetRelayValue12), {}},
        {"send request", 13, 1, 22, 0, {}, Set(&PRelay::SetSendRequest)},
        {"message length", 14, 1, 23, 0, {}, Set(&PRelay::SetMessageLength)},
        {"relay flag", 15, 1, 24, 0, Get(&PRelay::GetRelayFlag), {}, IsSet},
        {"reply available", 16, 1, 25, 0, Get(&PRelay::IsReplyAvailable), {}, IsSet},
        {"reply length", 17, 1, 26, 0, Get(&PRelay::GetReplyLength), {}},
        {"relay value 18", 18, 1, 27, 0, Get(&PRelay::GetRelayValue18), {}},
        {"relay switch", 51, 1, 60, 0, {}, Set(&PRelay::SetRelaySwitch)},
        {"bulk status", 52, 1, 61, 0, Get(&PRelay::GetBulkStatus), {}},
        {"bulk progress", 53, 1, 62, 0, Get(&PRelay::GetBulkProgress), {}},
        {"body value", 54, 4, 66, 0, Get(&PRelay::GetBodyValue), {}},
        {"house code", 58, 2, 68, 0, Get(&PRelay::GetHouseCode), {}},
    };
    PRelay fixed(true);
    EXPECT_EQ(fixed.GetUsedLength(), 68u);
    CheckFields(fixed, fields);
    PRelay device(false);
    // Longer than the largest limit in the table, 68, so the device page starts with room for the
    // whole set of fields.
    device.SetUsedLength(80);
    CheckGates(device, fields);

    // The relay mode is the value only when the relay is to be enabled.
    for (const bool enable : {true, false}) {
        FillPattern(fixed);
        const std::vector<uint8_t> outside = Outside(fixed, 10, 11);
        // The mode is passed in both rounds and only the second argument differs, so with false
        // the byte must be overwritten with 0 and not merely left alone.
        fixed.SetRelayMode(2, enable);
        EXPECT_EQ(Outside(fixed, 10, 11), outside);
        EXPECT_EQ(fixed.GetByte(10), enable ? 2 : 0);
    }
    EXPECT_EQ(fixed.GetMessageArea(), fixed.GetData() + 8 + 19);
    // The area is 32 bytes from page byte 19, so it ends at byte 50 and needs 8 + 19 + 32 = 59
    // bytes. One byte less gives a null pointer, not a shorter area.
    device.SetUsedLength(59);   // page bytes up to 50
    EXPECT_EQ(device.GetMessageArea(), device.GetData() + 8 + 19);
    device.SetUsedLength(58);
    EXPECT_EQ(device.GetMessageArea(), nullptr);
}

TEST(ModePageI2Crelay, FieldsSitAtTheirBytes)
{
    PRelay0 page;
    // From the relay mode on, this layout has its fields three bytes earlier than the later one,
    // because the status takes one byte where the capability takes four: the send request is at 10
    // instead of 13.
    CheckFields(
        page, std::vector<sPageField<PRelay0>>{
                  {"layout version", 3, 1, 0, 0, Get(&PRelay0::GetLayoutVersion), {}},
                  {"relay enabled", 4, 1, 0, 0, Get(&PRelay0::GetRelayEnabled), Set(&PRelay0::SetRelayEnabled), IsSet},
                  {"relay option", 5, 1, 0, 0, {}, Set(&PRelay0::SetRelayOption)},
                  {"relay status", 6, 1, 0, 0, Get(&PRelay0::GetRelayStatus), {}},
                  {"relay value 8", 8, 1, 0, 0, Get(&PRelay0::GetRelayValue8), {}},
                  {"relay value 9", 9, 1, 0, 0, Get(&PRelay0::GetRelayValue9), {}},
                  {"send request", 10, 1, 0, 0, {}, Set(&PRelay0::SetSendRequest)},
                  {"message length", 11, 1, 0, 0, {}, Set(&PRelay0::SetMessageLength)},
                  {"relay flag", 12, 1, 0, 0, Get(&PRelay0::GetRelayFlag), {}, IsSet},
                  {"reply available", 13, 1, 0, 0, Get(&PRelay0::IsReplyAvailable), {}, IsSet},
                  {"reply length", 14, 1, 0, 0, Get(&PRelay0::GetReplyLength), {}},
                  {"relay value 15", 15, 1, 0, 0, Get(&PRelay0::GetRelayValue15), {}},
              });
    for (const bool enable : {true, false}) {
        FillPattern(page);
        const std::vector<uint8_t> outside = Outside(page, 7, 8);
        page.SetRelayMode(1, enable);
        EXPECT_EQ(Outside(page, 7, 8), outside);
        EXPECT_EQ(page.GetByte(7), enable ? 1 : 0);
    }
    // Three bytes earlier than in the later layout, like the fields before it. Code that works on
    // raw offsets cannot serve both layouts.
    EXPECT_EQ(page.GetMessageArea(), page.GetData() + 8 + 16);
}

TEST(ModePageRelay, ReplyIsAtMostTheMessageArea)
{
    // Any nonzero flag means that a reply is there. The length byte comes from the device and may
    // exceed the area, so the copy stops at 32: lengths 40 and 255 both give 32. Without the flag,
    // the length is ignored.
    const struct {
        uint8_t fAvailable;
        uint8_t fLength;
        uint32_t fCopied;
    } cases[] = {{0, 10, 0}, {1, 0, 0}, {1, 5, 5}, {1, 32, 32}, {1, 40, 32}, {7, 255, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.fLength));
        PRelay later(true);
        FillPattern(later);
        later.SetByte(16, c.fAvailable);
        later.SetByte(17, c.fLength);
        PRelay0 first;
        FillPattern(first);
        first.SetByte(13, c.fAvailable);
        first.SetByte(14, c.fLength);

        uint8_t reply[32];
        std::memset(reply, 0x55, sizeof reply);
        // The count is asserted because the comparisons after it use it as a size.
        ASSERT_EQ(later.CopyReply(reply), c.fCopied);
        EXPECT_EQ(std::memcmp(reply, later.GetMessageArea(), c.fCopied), 0);
        // The tail keeps its fill, so a short reply is not padded. A caller must go by the
        // returned count and not look for zeros.
        EXPECT_TRUE(std::all_of(reply + c.fCopied, reply + 32, [](uint8_t b) { return b == 0x55; }));
        std::memset(reply, 0x55, sizeof reply);
        ASSERT_EQ(first.CopyReply(reply), c.fCopied);
        EXPECT_EQ(std::memcmp(reply, first.GetMessageArea(), c.fCopied), 0);
    }
}

TEST(ModePageRelay, NoReplyFromAPageThatEndsBeforeIt)
{
    PRelay page(false);
    // The reply flag and length at bytes 16 and 17 are present and announce 10 bytes, but these
    // would end at byte 28, past the last byte, 21. The copy must not trust the announced length.
    page.SetUsedLength(30);   // page bytes up to 21: the flags, not the area
    FillPattern(page);
    page.SetByte(16, 1);
    page.SetByte(17, 10);
    uint8_t reply[32];
    EXPECT_EQ(page.CopyReply(reply), 0u);
    // The end of the reply is what counts here: 8 + 19 + 10 = 37. GetMessageArea() is stricter and
    // wants 59 bytes, so a reply can be copied from a page that is too short for sending.
    page.SetUsedLength(37);   // the first 10 bytes of the area
    EXPECT_EQ(page.CopyReply(reply), 10u);
}

TEST(ModePageDebugFeatures, SetterStoresItsThreeValues)
{
    PDebug page;
    EXPECT_EQ(page.GetPageCode(), 0x2E);
    FillPattern(page);
    EXPECT_EQ(page.GetLayoutVersion(), ReadLE(page, 3, 1));
    const std::vector<uint8_t> outside = Outside(page, 16, 28);
    // Three 32-bit values at bytes 16, 20 and 24. Four different bytes in the middle one show the
    // byte order, and the zero at the end must replace the pattern.
    page.SetFeatures(1, 0x0A0B0C0D, 0);
    EXPECT_EQ(Outside(page, 16, 28), outside);
    EXPECT_EQ(ReadLE(page, 16, 4), 1u);
    EXPECT_EQ(ReadLE(page, 20, 4), 0x0A0B0C0Du);
    EXPECT_EQ(ReadLE(page, 24, 4), 0u);
}

TEST(ModePageLCD, FiveValuesFromByteThree)
{
    PLcd page;
    // Eight bytes of mode header and eight of page: the 3-byte page header and five values of one
    // byte, so nothing follows the last value.
    EXPECT_EQ(page.GetUsedLength(), 16u);
    FillPattern(page);
    for (int32_t i = 0; i < PLcd::kValues; ++i)
        EXPECT_EQ(page.GetValue(i), ReadLE(page, 3 + i, 1)) << i;
    // Both indexes just outside the range give 0. Index -1 would otherwise read byte 2, part of
    // the page's length field.
    EXPECT_EQ(page.GetValue(5), 0);
    EXPECT_EQ(page.GetValue(-1), 0);
}

TEST(ModePageRelaySim, MessageRoundTripsThroughTheCameraBody)
{
    sPageSim sim;
    CRelayDriver driver(sim);
    sSimRelay& relay = SimAux(sim.Back()).fRelay;
    // A long delay keeps the reply from being ready through any time the send itself takes, so the
    // first receive reliably finds nothing.
    relay.fReplyDelayMs = 10000;

    // False leaves the length to the device. The later calls need this read: until it has been
    // done the page has no message area and SendMessage refuses to work.
    PRelay page(false);
    ASSERT_EQ(driver.ReadModePage(page, kModePageRelay), 0);
    EXPECT_EQ(page.GetUsedLength(), 68u);
    EXPECT_NE(page.GetRelayCapability(), 0u);
    EXPECT_EQ(page.GetBodyValue(), relay.fBodyValue);
    EXPECT_EQ(page.GetHouseCode(), relay.fHouseCode);

    const std::vector<uint8_t> message = Message({0xB1, 0x07, 0x01, 0x02, 0x03});
    // The count is that of the payload, 5, although the pointer is to the whole framed message of
    // 10 bytes. Passing the full size would make the page send 5 bytes too many.
    ASSERT_EQ(page.SendMessage(driver, message.data(), 5), 0);
    // Withdrawing the request matters because the page object is used again: a later write of it
    // for another reason would send the same message once more.
    EXPECT_EQ(page.GetByte(13), 0);   // request and length withdrawn after the good write
    EXPECT_EQ(page.GetByte(14), 0);
    ASSERT_EQ(relay.fMessages.size(), 1u);
    EXPECT_EQ(relay.fMessages[0], message);

    // Not yet answered: nothing to take.
    uint8_t reply[32];
    // Set to a value that cannot be right, so the zero below must have been written by the call.
    uint32_t count = 99;
    // Having no reply yet is not an error. The result is 0 and only the count tells, so a caller
    // that waits has to test the count.
    ASSERT_EQ(page.ReceiveMessage(driver, reply, count), 0);
    EXPECT_EQ(count, 0u);

    sim.fSim.Clock().Advance(10000);
    ASSERT_EQ(page.ReceiveMessage(driver, reply, count), 0);
    // The camera body's main module answers the ModTest with the test command and its results.
    std::vector<uint8_t> expected = {0x50, 0x84, 5, 0xA1, 0x07, 0, 0, 0};
    // The reply is framed like the request with the two address bytes exchanged, and its check
    // byte follows the same rule as in Message().
    uint8_t check = 0;
    for (uint8_t byte : expected)
        check ^= byte;
    expected.push_back(check);
    expected.push_back(0xFF);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + count), expected);
    // A page that cannot be read gives no reply, and says so.
    sSimFault unreadable;
    unreadable.fOpcode = 0x5A;
    unreadable.fPage = kModePageRelay;
    unreadable.fKind = eSimFaultKind::kCheckCondition;
    unreadable.fSenseKey = kSimSenseIllegalRequest;
    unreadable.fAsc = kSimAscInvalidField;
    // Without end, so that the retry inside the page read is refused as well.
    unreadable.fCount = -1;
    sim.Back().Faults().Add(unreadable);
    count = 99;
    EXPECT_EQ(page.ReceiveMessage(driver, reply, count), -2);
    // The count is cleared on failure too, so an old count cannot be mistaken for a new reply.
    EXPECT_EQ(count, 0u);
}

TEST(ModePageRelaySim, ASilentRelayLeavesTheMessageUnanswered)
{
    sPageSim sim;
    CRelayDriver driver(sim);
    sSimFault silent;
    // The fault is tied to the relay's behaviour and not to an opcode, so the page commands still
    // succeed and only the answer is missing.
    silent.fKind = eSimFaultKind::kRelaySilent;
    sim.Back().Faults().Add(silent);

    PRelay page(true);
    ASSERT_EQ(driver.ReadModePage(page, kModePageRelay), 0);
    const std::vector<uint8_t> message = Message({0x80});
    // A good send means that the back took the page. It says nothing about a reply, as the next
    // receive shows.
    ASSERT_EQ(page.SendMessage(driver, message.data(), 1), 0);
    // Far longer than the 1,000 ms that suffice for the answered message below, so the empty
    // result is silence and not a slow reply.
    sim.fSim.Clock().Advance(60000);
    uint8_t reply[32];
    uint32_t count = 99;
    ASSERT_EQ(page.ReceiveMessage(driver, reply, count), 0);
    EXPECT_EQ(count, 0u);
    // One message used the fault up, although neither the send nor the receive reported anything
    // unusual.
    EXPECT_EQ(sim.Back().Faults().Count(), 0u);

    // The silence was one message's: the next is answered.
    ASSERT_EQ(page.SendMessage(driver, message.data(), 1), 0);
    sim.fSim.Clock().Advance(1000);
    ASSERT_EQ(page.ReceiveMessage(driver, reply, count), 0);
    EXPECT_EQ(count, 15u);   // the module query's reply: nine bytes of module information
}

TEST(ModePageRelaySim, AFailedOrImpossibleSendKeepsTheRequest)
{
    sPageSim sim;
    CRelayDriver driver(sim);
    PRelay page(false);
    ASSERT_EQ(driver.ReadModePage(page, kModePageRelay), 0);

    sSimFault refuse;
    // Limited to writes of the relay page, so the read before and the driver's other commands are
    // not affected.
    refuse.fOpcode = 0x55;
    refuse.fPage = kModePageRelay;
    refuse.fKind = eSimFaultKind::kCheckCondition;
    refuse.fSenseKey = kSimSenseIllegalRequest;
    refuse.fAsc = kSimAscInvalidParameter;
    sim.Back().Faults().Add(refuse);
    const std::vector<uint8_t> message = Message({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    testing::internal::CaptureStderr();
    // The driver's own write result comes through unchanged. It differs from the -4 below, which
    // means that nothing was sent.
    EXPECT_EQ(page.SendMessage(driver, message.data(), 10), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WriteModePage(0x2d) failed\n");
    EXPECT_EQ(page.GetByte(13), 1);
    // The length byte is the payload plus 4, so 14 for a payload of 10, while 15 bytes lie in the
    // area: the end marker is not counted.
    EXPECT_EQ(page.GetByte(14), 14);
    // The message stays staged together with its request after a failed write, so writing the same
    // page again would send it.
    EXPECT_EQ(std::memcmp(page.GetMessageArea(), message.data(), message.size()), 0);
    EXPECT_TRUE(SimAux(sim.Back()).fRelay.fMessages.empty());

    // A payload the area cannot hold, or a page without an area, is not sent at all.
    const std::vector<uint8_t> longest(32, 0x21);
    const std::vector<uint8_t> before = TransferBytes(page);
    // 28 payload bytes and 5 of framing make 33, one more than the area. The check comes before
    // anything is stored, so the page does not change.
    EXPECT_EQ(page.SendMessage(driver, longest.data(), 28), -4);
    EXPECT_EQ(TransferBytes(page), before);
    PRelay unread(false);
    EXPECT_EQ(unread.SendMessage(driver, longest.data(), 1), -4);
    // The largest payload that fits: 27 + 5 = 32. The buffer passed must hold the whole 32 bytes,
    // not just the payload.
    ASSERT_EQ(page.SendMessage(driver, longest.data(), 27), 0);
    // These bytes are not a valid frame and still arrive as given: SendMessage does not build or
    // verify the addresses and the check byte, so the caller has to supply them.
    EXPECT_EQ(SimAux(sim.Back()).fRelay.fMessages.back(), longest);
}

TEST(ModePageRelaySim, FirstLayoutExchangesAtItsOwnBytes)
{
    // A back whose relay page has the first layout's length: the write is taken whole.
    sPageSim sim(BackOfRevision(140, kModePageRelay, PRelay0::kLength));
    CRelayDriver driver(sim);
    PRelay0 page;
    // A page object of this class must meet a page of its own length; here the request and length
    // are at bytes 10 and 11, and on the longer layout those positions have another meaning.
    ASSERT_EQ(driver.ReadModePage(page, kModePageRelay), 0);
    const std::vector<uint8_t> message = Message({0xC0, 0x48});
    ASSERT_EQ(page.SendMessage(driver, message.data(), 2), 0);
    // The same withdrawal after a good write as in the later layout. Only the request and the
    // length are cleared, and the message itself stays in the area.
    EXPECT_EQ(page.GetByte(10), 0);
    EXPECT_EQ(page.GetByte(11), 0);
    EXPECT_EQ(std::memcmp(page.GetMessageArea(), message.data(), message.size()), 0);
}

TEST(ModePageRelaySim, LengthFollowsRevisionAndConfiguration)
{
    // The used length is the back's page length plus 8, so a length of 57 gives 65. The body value
    // takes bytes 54 to 57 and needs 58, so on that page it is missing as a whole.
    const struct {
        const char* fWhat;
        sSimBackConfig fConfig;
        uint32_t fUsed;
        uint8_t fLayout;
        bool fBodyValue;
    } cases[] = {
        {"revision 140", BackOfRevision(140), 68, 1, true},
        {"revision 200: a tail the host ignores", BackOfRevision(200), 76, 2, true},
        {"configured without body value", BackOfRevision(140, kModePageRelay, 57), 65, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sPageSim sim(c.fConfig);
        // Set before the read and not zero, so the 0 expected from the short page can only mean
        // that the field is absent.
        SimAux(sim.Back()).fRelay.fBodyValue = 0x10100;
        PRelay page(false);
        ASSERT_EQ(sim.Read(page), 0);
        EXPECT_EQ(page.GetUsedLength(), c.fUsed);
        EXPECT_EQ(page.GetLayoutVersion(), c.fLayout);
        EXPECT_EQ(page.GetBodyValue(), c.fBodyValue ? 0x10100u : 0u);
        // The write has to work at each of the three lengths, including the one whose tail this
        // class has no fields for.
        page.SetRelayEnabled(1);
        ASSERT_EQ(sim.Write(page), 0);
        EXPECT_EQ(SimAux(sim.Back()).fRelay.fEnabled, 1);
        // A second object starts without a buffer, so the flag it shows must have come from the
        // back and not from what the first object kept.
        PRelay again(false);
        ASSERT_EQ(sim.Read(again), 0);
        EXPECT_TRUE(again.GetRelayEnabled());
    }
}

TEST(ModePageAuxSim, LiveVideoDisplayAndDebugPagesKeepWhatTheHostWrites)
{
    sPageSim sim;
    // A reference to the back's live state, so it shows the effect of each write below without
    // being fetched again.
    const sSimAuxState& aux = SimAux(sim.Back());

    PLive live;
    ASSERT_EQ(sim.Read(live), 0);
    EXPECT_EQ(live.GetRunning(), 0);
    live.SetRunning(1);
    live.SetReadoutRange(100, 1099, 4);
    live.SetFrameInterval(250);
    ASSERT_EQ(sim.Write(live), 0);
    EXPECT_EQ(aux.fLiveVideo.fRunning, 1);
    EXPECT_EQ(aux.fLiveVideo.fFirstRow, 100);
    EXPECT_EQ(aux.fLiveVideo.fLastRow, 1099);
    EXPECT_EQ(aux.fLiveVideo.fRowStep, 4);
    EXPECT_EQ(aux.fLiveVideo.fIntervalMs, 250u);
    // The frame fields are worked out by the back from the values written, so they are known only
    // after another read; the object that was written still holds its old ones.
    PLive frame;
    ASSERT_EQ(sim.Read(frame), 0);
    // The row step skips rows; every line is read whole.
    const uint32_t width = SimLiveVideo(sim.Back())->FrameWidth();
    // Rows 100 to 1099 are 1,000 rows, and a step of 4 leaves 250. The width is not divided, and
    // the frame size counts two bytes for each pixel.
    EXPECT_EQ(frame.GetFrameRows(), 250);
    EXPECT_EQ(frame.GetFrameWidth(), width);
    EXPECT_EQ(frame.GetFrameBytes(), width * 250 * 2);
    EXPECT_EQ(frame.GetFirstImageRow(), 100);
    EXPECT_EQ(frame.GetFrameLocation(), aux.fLiveVideo.fFrameLocation);

    PDisp display;
    ASSERT_EQ(sim.Read(display), 0);
    display.SetTextLines(1, "Shooting to", "host disk");
    display.SetDisplayMode(0);
    display.SetSetupValue2(0x01020304);
    // The mode, the setup value and the text go out in one write. The setters only change the
    // buffer, so the back sees nothing before this call.
    ASSERT_EQ(sim.Write(display), 0);
    EXPECT_EQ(aux.fDisplay.fLines[0], "Shooting to");
    EXPECT_EQ(aux.fDisplay.fLines[1], "host disk");
    EXPECT_EQ(aux.fDisplay.fTextFlag, 1);
    EXPECT_EQ(aux.fDisplay.fSetupValue2, 0x01020304u);
    PDisp again;
    ASSERT_EQ(sim.Read(again), 0);
    char first[31], second[31];
    EXPECT_EQ(again.GetTextLines(first, second), 1);
    EXPECT_STREQ(first, "Shooting to");
    EXPECT_STREQ(second, "host disk");

    PDebug debug;
    ASSERT_EQ(sim.Read(debug), 0);
    debug.SetFeatures(1, 3, 0);
    ASSERT_EQ(sim.Write(debug), 0);
    EXPECT_EQ(aux.fDebugFeatures[0], 1u);
    EXPECT_EQ(aux.fDebugFeatures[1], 3u);
    EXPECT_EQ(aux.fDebugFeatures[2], 0u);
    PDebug debugAgain;
    ASSERT_EQ(sim.Read(debugAgain), 0);
    // Compares the 12 bytes of the three values, 16 to 27, directly in the buffers, because the
    // test reads them without getters.
    EXPECT_EQ(std::memcmp(debugAgain.GetData() + 8 + 16, debug.GetData() + 8 + 16, 12), 0);
}
