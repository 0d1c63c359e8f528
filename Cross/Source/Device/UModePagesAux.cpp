/*
 * Builds and reads the fields of the auxiliary mode pages: live video, display texts and values,
 * debug features and the message relay. Most methods only change or read the page's own buffer, so
 * a page has to be read before its values mean anything and written before a change reaches the
 * back. The relay methods are the exception: they do the transfer themselves through the CCameraHW
 * they are given. Both relay classes share one set of helpers and differ only in the table of
 * field positions they pass.
 */
#include "UModePagesAux.h"

#include "UCameraHW.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Answered by the send's own argument check, before the page or the device is touched; other
// results of a send come from the page write.
constexpr int32_t kBadArgument = -4;

// Up to `characters` of `text` (a null text is empty) in a field of `width` bytes, the rest of
// the field zero.
void StoreText(CModePage& page, uint32_t offset, uint32_t width, uint32_t characters, const char* text)
{
    // The field is assembled zeroed and stored whole, so no tail of a longer earlier text survives
    // in the page. The width may be at most the 64 bytes of this array.
    char field[64] = {};
    assert(width <= sizeof field);
    if (text)
        memcpy(field, text, strnlen(text, std::min(characters, width)));
    page.SetBytes(offset, field, width);
}

// Where the two relay layouts keep the fields of a message exchange.
struct sRelayLayout {
    uint32_t fRequest;
    uint32_t fLength;
    uint32_t fReplyAvailable;
    uint32_t fReplyLength;
    uint32_t fArea;
};
// Each table lists request, length, reply-available, reply length and area. Here the 32-byte area
// covers page bytes 19 to 50 of 60.
constexpr sRelayLayout kRelayLayout2 = {13, 14, 16, 17, CModePageI2Crelay2::kAreaOffset};
// The area covers page bytes 16 to 47 and so ends exactly with the 48-byte page.
constexpr sRelayLayout kRelayLayout1 = {10, 11, 13, 14, CModePageI2Crelay::kAreaOffset};

// Works for the const and the mutable page alike.
template <typename Page>
auto MessageArea(Page& page, const sRelayLayout& layout) -> decltype(page.GetData())
{
    // A page sized by the device may be too short for the area, or have no buffer before its first
    // read; both answer null. Otherwise the pointer leads into the page's own buffer and is valid
    // only as long as that block.
    if (!page.HoldsField(layout.fArea, kRelayAreaLength))
        return nullptr;
    return page.GetData() + CModePage::kParameterHeaderLength + layout.fArea;
}

// The sender puts the whole message into the area, raises the request with the length the back
// expects and writes the page. The request is withdrawn in the buffer only once the back has the
// message: after a failed write the caller still holds it as it was handed over.
int32_t SendThrough(CCameraHW& hw, CModePage& page, const sRelayLayout& layout, const uint8_t* message,
                    uint32_t payloadLength)
{
    // The limit comes first because payloadLength + 5 bytes are read from the message: 27 gives
    // 32, exactly the area.
    if (payloadLength > kRelayMaxPayload || !message || !MessageArea(page, layout))
        return kBadArgument;
    page.SetBytes(layout.fArea, message, payloadLength + 5);
    page.SetByte(layout.fRequest, 1);
    // The back is told one byte less than was copied: a payload of 3 puts 8 bytes into the area
    // and 7 here.
    page.SetByte(layout.fLength, uint8_t(payloadLength + 4));
    const int32_t result = hw.WriteModePage(page, kModePageRelay);
    if (result == 0) {
        // Pages are written whole, so a request left standing would go out again with the next
        // write of this page, for instance one that only changes the relay mode.
        page.SetByte(layout.fLength, 0);
        page.SetByte(layout.fRequest, 0);
    }
    return result;
}

uint32_t ReplyOf(const CModePage& page, const sRelayLayout& layout, uint8_t (&reply)[kRelayAreaLength])
{
    // Without a reply the caller's array is left as it was, so only the returned count says how
    // many bytes of it are valid.
    if (page.GetByte(layout.fReplyAvailable) == 0)
        return 0;
    // The back may claim more than the area holds.
    const uint32_t count = std::min<uint32_t>(page.GetByte(layout.fReplyLength), kRelayAreaLength);
    // Only the bytes claimed must be present, not the whole area, so a short reply can be taken
    // from a page that ends early.
    if (!page.HoldsField(layout.fArea, count))
        return 0;
    page.GetBytes(layout.fArea, reply, count);
    return count;
}

int32_t ReceiveThrough(CCameraHW& hw, CModePage& page, const sRelayLayout& layout, uint8_t (&reply)[kRelayAreaLength],
                       uint32_t& count)
{
    // Cleared before the read so that a failed transfer cannot leave an old count. A result of 0
    // with a count of 0 means the read worked but no reply was waiting.
    count = 0;
    const int32_t result = hw.ReadModePage(page, kModePageRelay);
    if (result == 0)
        count = ReplyOf(page, layout, reply);
    return result;
}

}   // namespace

// ------------------------------------------------------------------------------------------------

CModePageLiveVideoCF::CModePageLiveVideoCF() : CModePage(kModePageLiveVideo, kLength)
{
}

void CModePageLiveVideoCF::SetReadoutRange(uint16_t firstRow, uint16_t lastRow, uint8_t rowStep)
{
    Set16(9, firstRow);
    Set16(11, lastRow);
    SetByte(13, rowStep);
}

CModePageLiveVideo::CModePageLiveVideo() : CModePage(kModePageLiveVideo, kLength)
{
}

void CModePageLiveVideo::SetValues(uint8_t value4, uint16_t value5, uint16_t value7, uint16_t value9, uint16_t value11,
                                   uint8_t value13)
{
    // The six fields follow one another without a gap, so bytes 4 to 13 are all replaced.
    SetByte(4, value4);
    Set16(5, value5);
    Set16(7, value7);
    Set16(9, value9);
    Set16(11, value11);
    SetByte(13, value13);
}

// ------------------------------------------------------------------------------------------------

CModePageDisplaySetupCF::CModePageDisplaySetupCF() : CModePage(kModePageDisplaySetup, kLength)
{
}

uint16_t CModePageDisplaySetupCF::GetTextLines(char (&first)[kLineLength + 1], char (&second)[kLineLength + 1]) const
{
    GetBytes(102, first, kLineLength);
    // A line may fill all 30 bytes without a zero, so the terminator goes into the 31st byte of
    // the caller's array.
    first[kLineLength] = 0;
    GetBytes(132, second, kLineLength);
    second[kLineLength] = 0;
    return Get16(100);
}

void CModePageDisplaySetupCF::SetTextLines(uint16_t flag, const char* first, const char* second)
{
    Set16(100, flag);
    // A text of exactly 30 characters is stored without a terminator; byte 132 already belongs to
    // the second line.
    StoreText(*this, 102, kLineLength, kLineLength, first);
    StoreText(*this, 132, kLineLength, kLineLength, second);
}

CModePageDisplaySetup::CModePageDisplaySetup() : CModePage(kModePageDisplaySetup, kLength)
{
}

void CModePageDisplaySetup::GetText(char (&text)[kTextLength + 1]) const
{
    GetBytes(11, text, kTextLength);
    // The search stops after 20 bytes. A field without a zero therefore gets its terminator at
    // text[20], the last element.
    text[strnlen(text, kTextLength)] = 0;
}

void CModePageDisplaySetup::SetText(const char* text)
{
    StoreText(*this, 11, kTextLength, kTextLength - 1, text);
}

CModePageLeicaDisplay::CModePageLeicaDisplay() : CModePage(kModePageDisplaySetup, kLength)
{
}

uint16_t CModePageLeicaDisplay::GetValue(int32_t index) const
{
    // The range check has to precede the unsigned conversion: index -1 would wrap to page byte 2,
    // inside the page header. Index 6 ends at byte 17, just before the flag.
    return index >= 0 && index < kValues ? Get16(4 + 2 * uint32_t(index)) : 0;
}

void CModePageLeicaDisplay::SetValue(int32_t index, uint16_t value)
{
    if (index >= 0 && index < kValues)
        Set16(4 + 2 * uint32_t(index), value);
}

// ------------------------------------------------------------------------------------------------

CModePageI2Crelay2::CModePageI2Crelay2(bool fixedLength) : CModePage(kModePageRelay, fixedLength ? kLength : 0)
{
}

uint8_t* CModePageI2Crelay2::GetMessageArea()
{
    return MessageArea(*this, kRelayLayout2);
}

const uint8_t* CModePageI2Crelay2::GetMessageArea() const
{
    return MessageArea(*this, kRelayLayout2);
}

int32_t CModePageI2Crelay2::SendMessage(CCameraHW& hw, const uint8_t* message, uint32_t payloadLength)
{
    return SendThrough(hw, *this, kRelayLayout2, message, payloadLength);
}

int32_t CModePageI2Crelay2::ReceiveMessage(CCameraHW& hw, uint8_t (&reply)[kRelayAreaLength], uint32_t& count)
{
    return ReceiveThrough(hw, *this, kRelayLayout2, reply, count);
}

uint32_t CModePageI2Crelay2::CopyReply(uint8_t (&reply)[kRelayAreaLength]) const
{
    return ReplyOf(*this, kRelayLayout2, reply);
}

CModePageI2Crelay::CModePageI2Crelay() : CModePage(kModePageRelay, kLength)
{
}

uint8_t* CModePageI2Crelay::GetMessageArea()
{
    return MessageArea(*this, kRelayLayout1);
}

const uint8_t* CModePageI2Crelay::GetMessageArea() const
{
    return MessageArea(*this, kRelayLayout1);
}

int32_t CModePageI2Crelay::SendMessage(CCameraHW& hw, const uint8_t* message, uint32_t payloadLength)
{
    return SendThrough(hw, *this, kRelayLayout1, message, payloadLength);
}

int32_t CModePageI2Crelay::ReceiveMessage(CCameraHW& hw, uint8_t (&reply)[kRelayAreaLength], uint32_t& count)
{
    return ReceiveThrough(hw, *this, kRelayLayout1, reply, count);
}

uint32_t CModePageI2Crelay::CopyReply(uint8_t (&reply)[kRelayAreaLength]) const
{
    return ReplyOf(*this, kRelayLayout1, reply);
}

// ------------------------------------------------------------------------------------------------

CModePageDebugFeatures::CModePageDebugFeatures() : CModePage(kModePageDebugFeatures, kLength)
{
}

void CModePageDebugFeatures::SetFeatures(uint32_t first, uint32_t second, uint32_t third)
{
    // The three values fill bytes 16 to 27, the end of the page; the bytes before them stay as
    // last read.
    Set32(16, first);
    Set32(20, second);
    Set32(24, third);
}

CModePageLCD::CModePageLCD() : CModePage(kModePageLCD, kLength)
{
}

uint8_t CModePageLCD::GetValue(int32_t index) const
{
    // Index 4 is byte 7, the last of the page.
    return index >= 0 && index < kValues ? GetByte(3 + uint32_t(index)) : 0;
}
