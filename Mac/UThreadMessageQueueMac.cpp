#include "UThreadMessageQueueMac.h"

#include "UPlatformQueue.h"
#include "UPlatformThreads.h"

namespace {
constexpr int32_t kMainThreadSliceMs = 200;

// left (or right) x 65536 + top (or bottom) in 32-bit arithmetic, sign-extended.
uint64_t PackEdges(int32_t high, int32_t low)
{
    const uint32_t packed = uint32_t(high) * 65536u + uint32_t(low);
    return uint64_t(int64_t(int32_t(packed)));
}

// The upper half as a signed value (the word's bits 16 to 47), and the lower 16 bits.
int32_t HighEdge(uint64_t word)
{
    return int32_t(uint32_t(word >> 16));
}

int32_t LowEdge(uint64_t word)
{
    return int32_t(word & 0xFFFF);
}

void Decode(const CPlatformQueue::tEntry& entry, CThreadMessage& message)
{
    message.SetType(int32_t(uint32_t(entry[0])));
    if (entry[0] == uint64_t(kMessageCancel) || entry[0] == uint64_t(kMessageText)) {
        message.SetPayload(int64_t(entry[1]));
        message.TakeText(reinterpret_cast<char*>(static_cast<uintptr_t>(entry[2])));
    } else if (entry[0] == uint64_t(kMessageRect)) {
        message.SetRect(CXRect(HighEdge(entry[1]), LowEdge(entry[1]), HighEdge(entry[2]), LowEdge(entry[2])));
    } else {
        message.SetPayload(int64_t(entry[1]));
        message.SetPointer(entry[2]);
    }
}
}   // namespace

CThreadMessageQueueMac::CThreadMessageQueueMac() : fQueue(std::make_unique<CPlatformQueue>())
{
}

CThreadMessageQueueMac::~CThreadMessageQueueMac()
{
    CPlatformQueue::tEntry entry;
    while (fQueue->Receive(entry, 0)) {
        CThreadMessage dropped;
        Decode(entry, dropped);     // the message frees a text it takes
    }
}

bool CThreadMessageQueueMac::Receive(CThreadMessage& message, bool wait)
{
    message.SetType(kMessageNone);
    CPlatformQueue::tEntry entry;
    bool taken;
    if (!wait)
        taken = fQueue->Receive(entry, 0);
    else if (IsPlatformWorkerThread())
        taken = fQueue->Receive(entry, CPlatformQueue::kWaitForever);
    else
        do
            taken = fQueue->Receive(entry, kMainThreadSliceMs);
        while (!taken);
    if (!taken)
        return false;
    Decode(entry, message);
    return true;
}

// A cancel or status message hands its text to the entry, or 0 when it owns none: a plain
// value in its text slot must never reach a receiver as a text to free.
int32_t CThreadMessageQueueMac::Post(CThreadMessage& message)
{
    const int32_t type = message.GetType();
    CPlatformQueue::tEntry entry{uint64_t(uint32_t(type)), uint64_t(message.GetPayload()), message.GetPointer()};
    if (type == kMessageCancel || type == kMessageText) {
        entry[2] = uint64_t(reinterpret_cast<uintptr_t>(message.GetText()));
        message.ReleaseText();
    } else if (type == kMessageRect) {
        const CXRect& rect = message.GetRect();
        entry[1] = PackEdges(rect.fLeft, rect.fTop);
        entry[2] = PackEdges(rect.fRight, rect.fBottom);
    }
    fQueue->Post(entry);
    return 0;
}
