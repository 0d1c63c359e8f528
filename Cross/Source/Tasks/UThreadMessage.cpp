/*
 * Keeps a message's text slot as a 64-bit value beside an owned flag, so one slot can carry either
 * a heap string or a plain number. Storing into the slot first frees any string it owned, and the
 * flag is raised only while the type is cancel or text. Copying duplicates such a string, so two
 * messages do not free the same one.
 */
#include "UThreadMessage.h"

#include <cstring>

namespace {
bool OwnsTextByType(int32_t type)
{
    return type == kMessageCancel || type == kMessageText;
}

char* AsText(uint64_t slot)
{
    return reinterpret_cast<char*>(static_cast<uintptr_t>(slot));
}

uint64_t AsSlot(const char* text)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text));
}
}   // namespace

CThreadMessage::CThreadMessage() = default;

CThreadMessage::CThreadMessage(int32_t type) : fType(type)
{
}

CThreadMessage::CThreadMessage(CTask* job)
    : fType(kMessageRun), fPayload(static_cast<int64_t>(reinterpret_cast<uintptr_t>(job)))
{
}

CThreadMessage::CThreadMessage(int32_t type, const CXRect& rect) : fType(type), fRect(rect)
{
}

CThreadMessage::CThreadMessage(const CThreadMessage& other)
{
    CopyFrom(other);
}

CThreadMessage& CThreadMessage::operator=(const CThreadMessage& other)
{
    // Self-assignment must be skipped, since FreeText would delete the text that CopyFrom is about
    // to read.
    if (this != &other) {
        FreeText();
        CopyFrom(other);
    }
    return *this;
}

// The owned flag, not the type, decides what is freed: a message whose type changed after it
// took a text (a receive starts by setting type 0) still frees that text exactly once.
CThreadMessage::~CThreadMessage()
{
    FreeText();
}

// Overwrites the slot without freeing it, so this message must own no text on entry: the copy
// constructor starts with none, and assignment frees first.
void CThreadMessage::CopyFrom(const CThreadMessage& other)
{
    fType = other.fType;
    fRect = other.fRect;
    fPayload = other.fPayload;
    if (other.fOwned && OwnsTextByType(other.fType)) {
        fSlot = AsSlot(NewText(AsText(other.fSlot)));
        fOwned = true;
    } else {
        fSlot = other.fSlot;
        fOwned = false;
    }
}

const char* CThreadMessage::GetText() const
{
    return fOwned && OwnsTextByType(fType) ? AsText(fSlot) : nullptr;
}

void CThreadMessage::SetText(const char* text)
{
    FreeText();
    if (text && OwnsTextByType(fType)) {
        fSlot = AsSlot(NewText(text));
        fOwned = true;
    }
}

void CThreadMessage::TakeText(char* text)
{
    FreeText();
    if (!text)
        return;
    if (OwnsTextByType(fType)) {
        fSlot = AsSlot(text);
        fOwned = true;
    } else {
        DeleteText(text);       // the caller gave it away; nobody else would free it
    }
}

void CThreadMessage::SetPointer(uint64_t value)
{
    FreeText();
    fSlot = value;
}

void CThreadMessage::ReleaseText()
{
    fSlot = 0;
    fOwned = false;
}

// Resets slot and flag after deleting, so a repeated call, as when the destructor follows
// SetText(nullptr), deletes nothing twice.
void CThreadMessage::FreeText()
{
    if (fOwned)
        DeleteText(AsText(fSlot));
    fSlot = 0;
    fOwned = false;
}

char* CThreadMessage::NewText(const char* text)
{
    if (!text)
        return nullptr;
    // The extra byte is for the terminator: "abc" takes 4 bytes.
    const size_t bytes = std::strlen(text) + 1;
    char* copy = new char[bytes];
    std::memcpy(copy, text, bytes);
    return copy;
}

void CThreadMessage::DeleteText(char* text)
{
    delete[] text;
}

CThreadMessageQueue::~CThreadMessageQueue() = default;
