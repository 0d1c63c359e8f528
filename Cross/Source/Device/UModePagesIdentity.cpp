/*
 * Handles three layouts of the identity page, each kept in a buffer that its constructor places
 * within one memory page before a field is touched. Indexed getters turn a small index or key into
 * a byte offset and answer 0 outside the range, so no lookup leaves its group of fields.
 */
#include "UModePagesIdentity.h"

#include <cstring>

CModePageDeviceID2::CModePageDeviceID2() : CModePage(kModePageDeviceID, kLength)
{
    PlaceWithinMemoryPage();
}

void CModePageDeviceID2::GetIdentification(char* text) const
{
    GetBytes(12, text, kTextLength);
    text[kTextLength] = 0;
}

void CModePageDeviceID2::SetIdentification(const char* text)
{
    // A shorter text is not read past its end.
    char field[kTextLength] = {};
    // Nine characters fill the field with no terminator, which is why GetIdentification adds one.
    // The last byte is also the type code at byte 20, so a shorter text makes GetTypeCode return
    // 0.
    std::memcpy(field, text, strnlen(text, kTextLength));
    SetBytes(12, field, kTextLength);
}

uint16_t CModePageDeviceID2::GetDeviceValue(int32_t key) const
{
    switch (key) {
    case 19: return Get16(6);
    case 20: return Get16(21);
    case 21: return Get16(23);
    case 22: return Get16(25);
    case 23: return GetByte(27);
    case 24: return GetByte(28);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------

CModePageDeviceID::CModePageDeviceID() : CModePage(kModePageDeviceID, kLength)
{
    PlaceWithinMemoryPage();
}

uint16_t CModePageDeviceID::GetTriple(int32_t index, bool second) const
{
    if (index < 0 || index > 2)
        return 0;
    // Index 2 of the second triple gives 37, so bytes 37-38 close the 39-byte page.
    return Get16(uint32_t((second ? 33 : 13) + 2 * index));
}

void CModePageDeviceID::SetTriple(int32_t index, uint16_t value)
{
    if (index >= 0 && index <= 2)
        Set16(uint32_t(13 + 2 * index), value);
}

uint32_t CModePageDeviceID::GetWord(int32_t index) const
{
    return index >= 0 && index <= 2 ? Get32(uint32_t(19 + 4 * index)) : 0;
}

uint8_t CModePageDeviceID::GetPairByte(int32_t index) const
{
    return index >= 0 && index <= 1 ? GetByte(uint32_t(31 + index)) : 0;
}

// ---------------------------------------------------------------------------------------------

CModePageLeicaID::CModePageLeicaID() : CModePage(kModePageDeviceID, kLength)
{
    PlaceWithinMemoryPage();
}

uint16_t CModePageLeicaID::GetValue(int32_t index) const
{
    // Index 3 gives byte 27, the last word before the pair at 29.
    return index >= 0 && index <= 3 ? Get16(uint32_t(21 + 2 * index)) : 0;
}

uint8_t CModePageLeicaID::GetPairByte(int32_t index) const
{
    return index >= 0 && index <= 1 ? GetByte(uint32_t(29 + index)) : 0;
}
