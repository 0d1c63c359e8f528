/*
 * Reads the card, file system and logical disk pages by fixed byte positions, and writes only the
 * two values of the data selection. Two classes share each page code with different layouts, so
 * the class constructed must match what the back sends. Indexed getters check the range before
 * they compute a position.
 */
#include "UModePagesStorage.h"

#include <cstring>

namespace {

// `width` bytes of the page, cut at the first zero byte, then a zero byte; `text` holds width + 1.
void CopyText(const CModePage& page, uint32_t offset, uint32_t width, char* text)
{
    page.GetBytes(offset, text, width);
    // Without a zero byte strnlen answers `width`, so the zero goes into the extra last element.
    text[strnlen(text, width)] = 0;
}

}   // namespace

CModePageCard::CModePageCard() : CModePage(kModePageCard, kLength)
{
}

bool CModePageCard::GetCardFlag(int32_t index) const
{
    return index >= 0 && index < kFlags && GetByte(4 + uint32_t(index)) != 0;
}

void CModePageCard::GetCardText(char (&text)[kTextLength + 1]) const
{
    GetBytes(11, text, kTextLength);
    // The text is not cut here: bytes after an embedded zero stay in the array.
    text[kTextLength] = 0;
}

uint32_t CModePageCard::GetStorageValue(int32_t index) const
{
    // Index 11 reads bytes 63-66, the end of the 67-byte page.
    return index >= 0 && index < kStorageValues ? Get32(19 + 4 * uint32_t(index)) : 0;
}

// ------------------------------------------------------------------------------------------------

CModePageCardFAT::CModePageCardFAT() : CModePage(kModePageFAT, kLength)
{
}

void CModePageCardFAT::GetVolumeText(char (&text)[kTextLength + 1]) const
{
    GetBytes(120, text, kTextLength);
    text[kTextLength] = 0;
}

// ------------------------------------------------------------------------------------------------

CModePageLogicalDisk::CModePageLogicalDisk(uint32_t diskCount)
    : CModePage(kModePageLogicalDisk, kDiskLength * diskCount)
{
}

// ------------------------------------------------------------------------------------------------

CModePageDisk::CModePageDisk() : CModePage(kModePageCard, kLength)
{
}

void CModePageDisk::GetFirstText(char (&text)[kFirstTextLength + 1]) const
{
    CopyText(*this, 7, kFirstTextLength, text);
}

void CModePageDisk::GetSecondText(char (&text)[kSecondTextLength + 1]) const
{
    CopyText(*this, 27, kSecondTextLength, text);
}

// ------------------------------------------------------------------------------------------------

CModePageFAT::CModePageFAT() : CModePage(kModePageFAT, kLength)
{
}

const uint8_t* CModePageFAT::GetBlock() const
{
    // Page bytes start after the parameter header, hence the added length. The pointer leads into
    // the page's own buffer, so it must not outlive it, and it is null when the page does not hold
    // all 64 bytes.
    return HoldsField(4, kBlockLength) ? GetData() + kParameterHeaderLength + 4 : nullptr;
}

uint32_t CModePageFAT::GetValue(int32_t index) const
{
    return index >= 0 && index < kValues ? Get32(68 + 4 * uint32_t(index)) : 0;
}

// ------------------------------------------------------------------------------------------------

CModePageDataSelection::CModePageDataSelection() : CModePage(kModePageLogicalDisk, kLength)
{
}

void CModePageDataSelection::SetValues(uint32_t first, uint32_t second)
{
    Set32(4, first);
    Set32(8, second);
}
