/*
 * Builds a log entry in fCurrent and appends a copy of it to fEntries. AddEntry does both in one
 * call, while the separate setters change their own part and leave the rest for a later
 * CommitCurrent. Nothing here removes entries, so an index once handed out keeps naming the same
 * entry.
 */
#include "ULogList.h"

CLogList::~CLogList() = default;

int32_t CLogList::AddEntry(int32_t kind, const std::string& text, const CFileSpec* fileSpec, int32_t width,
                           int32_t height, const uint8_t* rgb)
{
    SetCurrent(kind, text, fileSpec, width, height, rgb);
    return CommitCurrent();
}

void CLogList::SetCurrent(int32_t kind, const std::string& text, const CFileSpec* fileSpec, int32_t width,
                          int32_t height, const uint8_t* rgb)
{
    StampCurrent();
    fCurrent.fKind = kind;
    fCurrent.fText = text;
    fCurrent.fSecondText.clear();
    SetCurrentFileSpec(fileSpec);
    SetCurrentImage(width, height, rgb);
}

int32_t CLogList::CommitCurrent()
{
    fEntries.push_back(fCurrent);
    // The kind, texts, date and dimensions stay in fCurrent, so a second commit without new values
    // repeats them, but without file and image.
    fCurrent.fFileSpec.reset();
    fCurrent.fImage.clear();
    return int32_t(fEntries.size() - 1);
}

void CLogList::StampCurrent()
{
    fCurrent.fDateTime = CurrentDateTime();
}

void CLogList::SetCurrentKind(int32_t kind)
{
    fCurrent.fKind = kind;
}

void CLogList::SetCurrentText(const std::string& text, bool second)
{
    (second ? fCurrent.fSecondText : fCurrent.fText) = text;
}

void CLogList::SetCurrentFileSpec(const CFileSpec* fileSpec)
{
    if (fileSpec)
        fCurrent.fFileSpec = *fileSpec;
    else
        fCurrent.fFileSpec.reset();
}

void CLogList::SetCurrentImage(int32_t width, int32_t height, const uint8_t* rgb)
{
    // Widening before the multiplication keeps large dimensions from overflowing 32 bits: 4 x 2
    // gives 24 bytes. A zero or negative side gives 0, which drops the image.
    const size_t bytes = width > 0 && height > 0 ? size_t(width) * size_t(height) * 3 : 0;
    // An old image kept under other dimensions would be read past its end.
    if (bytes == 0 || rgb || fCurrent.fImage.size() != bytes)
        fCurrent.fImage.clear();
    fCurrent.fWidth = width;
    fCurrent.fHeight = height;
    if (bytes != 0 && rgb)
        fCurrent.fImage.assign(rgb, rgb + bytes);
}

sLogEntry CLogList::GetEntry(int32_t index) const
{
    return index >= 0 && size_t(index) < fEntries.size() ? fEntries[size_t(index)] : sLogEntry();
}
