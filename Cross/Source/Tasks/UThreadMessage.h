#pragma once
// Worker threads and the main thread talk only through messages. A message is a small value:
// a type, a rectangle, a 64-bit payload and a text slot. Only cancels and status texts own a
// text, made on the heap by the sender and freed by the message that finally holds it; for
// every other type the text slot is a plain 64-bit value that nobody frees. A queue carries
// messages one way between two threads.
#include "UGeometry.h"

#include <cstdint>

class CTask;

// Message types and what they carry.
constexpr int32_t kMessageNone = 0;      // what a receive that found nothing leaves
constexpr int32_t kMessageCancel = 1;    // to a thread: cancel the running job; back: the cancel
                                         // was seen (owns a text)
constexpr int32_t kMessageQuit = 2;      // to a thread: end the loop; back: the thread has ended,
                                         // its body's result in the text slot
constexpr int32_t kMessageRect = 3;      // a rectangle
constexpr int32_t kMessageRun = 4;       // to a thread: run the job in the payload; back: the job
                                         // has finished, its result code in the payload
constexpr int32_t kMessageProgress = 5;  // back: progress as a fraction of 1 times 10000
constexpr int32_t kMessageText = 6;      // back: status text of the running job (owns a text)

class CThreadMessage {
public:
    CThreadMessage();
    explicit CThreadMessage(int32_t type);
    // A run message: type 4 with the job as payload.
    explicit CThreadMessage(CTask* job);
    CThreadMessage(int32_t type, const CXRect& rect);
    // A copy owns its own copy of an owned text of a cancel or status message; any other text
    // slot is copied as a plain value.
    CThreadMessage(const CThreadMessage& other);
    CThreadMessage& operator=(const CThreadMessage& other);
    virtual ~CThreadMessage();

    int32_t GetType() const { return fType; }
    // Changes the type only. A text this message owns stays owned and is still freed.
    void SetType(int32_t type) { fType = type; }
    const CXRect& GetRect() const { return fRect; }
    void SetRect(const CXRect& rect) { fRect = rect; }
    int64_t GetPayload() const { return fPayload; }
    void SetPayload(int64_t payload) { fPayload = payload; }

    // The owned text of a cancel or status message, else null.
    const char* GetText() const;
    // Frees any owned text; a cancel or status message stores an owned copy of `text`, other
    // types store nothing.
    void SetText(const char* text);
    // Frees any owned text and takes ownership of `text`, a string made by NewText. Only a
    // cancel or status message keeps it; for other types it is freed at once.
    void TakeText(char* text);
    // Frees any owned text and stores `value` in the text slot, not owned.
    void SetPointer(uint64_t value);
    // The text slot as a plain value: the owned text's address or the value of SetPointer.
    uint64_t GetPointer() const { return fSlot; }
    // Forgets the text without freeing it: its ownership has passed elsewhere.
    void ReleaseText();

    // A heap copy of `text` (null for null) for TakeText; the queue hands it across threads.
    static char* NewText(const char* text);
    static void DeleteText(char* text);

private:
    void FreeText();
    void CopyFrom(const CThreadMessage& other);

    int32_t fType = kMessageNone;
    CXRect fRect;
    int64_t fPayload = 0;
    uint64_t fSlot = 0;
    bool fOwned = false;
};

// One direction between two threads: any number of posting threads, one receiving thread.
class CThreadMessageQueue {
public:
    CThreadMessageQueue() = default;
    CThreadMessageQueue(const CThreadMessageQueue&) = delete;
    CThreadMessageQueue& operator=(const CThreadMessageQueue&) = delete;
    virtual ~CThreadMessageQueue();

    // Takes the oldest message into `message`. Without `wait` only a message that is already
    // there; with it, blocks until one arrives. False, with the type 0, when nothing was taken.
    virtual bool Receive(CThreadMessage& message, bool wait) = 0;
    // Appends the message; never blocks. A text the message owns passes to the queue. Answers 0.
    virtual int32_t Post(CThreadMessage& message) = 0;
};
