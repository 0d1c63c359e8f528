#include "TaskTestSupport.h"
#include "UThreadMessage.h"
#include "UThreadMessageQueueMac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {
CThreadMessage PassThrough(CThreadMessage& sent)
{
    CThreadMessageQueueMac queue;
    queue.Post(sent);
    CThreadMessage received;
    EXPECT_TRUE(queue.Receive(received, false));
    return received;
}
}   // namespace

TEST(ThreadMessage, TextTravelsWithItsMessageAndIsFreedOnce)
{
    CThreadMessage sent(kMessageText);
    sent.SetPayload(7);
    sent.SetText("Reading raw data");
    const CThreadMessage received = PassThrough(sent);
    EXPECT_EQ(sent.GetText(), nullptr);         // the queue took it
    EXPECT_EQ(received.GetType(), kMessageText);
    EXPECT_EQ(received.GetPayload(), 7);
    ASSERT_NE(received.GetText(), nullptr);
    EXPECT_STREQ(received.GetText(), "Reading raw data");

    // A message reused for receiving frees what it held, whatever the next entry is; the sanitizer
    // reports any text that is freed twice or never.
    CThreadMessageQueueMac queue;
    CThreadMessage first(kMessageCancel), second(kMessageProgress);
    first.SetText("seen");
    queue.Post(first);
    queue.Post(second);
    CThreadMessage reused;
    EXPECT_TRUE(queue.Receive(reused, false));
    EXPECT_TRUE(queue.Receive(reused, false));
    EXPECT_FALSE(queue.Receive(reused, false));
}

TEST(ThreadMessage, CopiesOwnOnlyTextsOfCancelsAndStatusMessages)
{
    CThreadMessage cancel(kMessageCancel);
    cancel.SetText("Cancelled");
    CThreadMessage copy;
    copy = cancel;
    ASSERT_NE(copy.GetText(), nullptr);
    EXPECT_NE(copy.GetText(), cancel.GetText());
    EXPECT_STREQ(copy.GetText(), "Cancelled");
    copy = copy;                                // assignment to itself keeps the text
    EXPECT_STREQ(copy.GetText(), "Cancelled");

    CThreadMessage finished(kMessageRun);
    finished.SetPointer(0x1234567890ULL);
    const CThreadMessage finishedCopy(finished);
    EXPECT_EQ(finishedCopy.GetPointer(), 0x1234567890ULL);
    EXPECT_EQ(finishedCopy.GetText(), nullptr);

    CThreadMessage progress(kMessageProgress);
    progress.SetText("not kept");
    EXPECT_EQ(progress.GetText(), nullptr);
    progress.TakeText(CThreadMessage::NewText("given away"));   // freed, not kept
    EXPECT_EQ(progress.GetText(), nullptr);

    // A status message whose slot holds a plain value does not hand it on as a text.
    CThreadMessage plain(kMessageText);
    plain.SetPointer(0xDEAD);
    EXPECT_EQ(PassThrough(plain).GetText(), nullptr);

    // A text taken by a message whose type then changes is still freed.
    CThreadMessage retyped(kMessageText);
    retyped.SetText("still freed");
    retyped.SetType(kMessageNone);
    EXPECT_EQ(retyped.GetText(), nullptr);
}

TEST(ThreadMessage, RectanglesSurviveOnlyWithinTheirSixteenBitHalves)
{
    const struct {
        CXRect fSent;
        CXRect fReceived;
    } cases[] = {
        {CXRect(10, 20, 300, 400), CXRect(10, 20, 300, 400)},
        {CXRect(-32768, 0, 32767, 65535), CXRect(-32768, 0, 32767, 65535)},
        {CXRect(-5, 3, -1, 9), CXRect(-5, 3, -1, 9)},
        {CXRect(10, -1, 20, 30), CXRect(9, 65535, 20, 30)},         // a negative top borrows from left
        {CXRect(0, 0, 70000, 1), CXRect(0, 0, 70000 - 65536, 1)},   // right wraps in 16 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fSent.fLeft << "," << c.fSent.fTop << "," << c.fSent.fRight << ","
                                        << c.fSent.fBottom);
        CThreadMessage sent(kMessageRect, c.fSent);
        sent.SetPayload(99);                    // not carried by a rectangle
        const CThreadMessage received = PassThrough(sent);
        EXPECT_EQ(received.GetType(), kMessageRect);
        EXPECT_TRUE(received.GetRect() == c.fReceived);
        EXPECT_EQ(received.GetPayload(), 0);
    }
}

TEST(ThreadMessageQueue, ReceiveWithoutWaitingOnAnEmptyQueueFindsNothing)
{
    CThreadMessageQueueMac queue;
    CThreadMessage message(kMessageText);
    message.SetText("old");
    EXPECT_FALSE(queue.Receive(message, false));
    EXPECT_EQ(message.GetType(), kMessageNone);
}

TEST(ThreadMessageQueue, MainThreadWaitOutlastsManySlices)
{
    CThreadMessageQueueMac queue;
    std::thread sender([&queue] {
        std::this_thread::sleep_for(std::chrono::milliseconds(450));    // more than two slices
        CThreadMessage progress(kMessageProgress);
        progress.SetPayload(2500);
        queue.Post(progress);
    });
    CThreadMessage received;
    EXPECT_TRUE(queue.Receive(received, true));
    EXPECT_EQ(received.GetType(), kMessageProgress);
    EXPECT_EQ(received.GetPayload(), 2500);
    sender.join();
}

TEST(ThreadMessageQueue, UndeliveredTextsAreFreedWithTheQueue)
{
    CThreadMessageQueueMac queue;
    for (const char* text : {"one", "two"}) {
        CThreadMessage message(kMessageText);
        message.SetText(text);
        queue.Post(message);
    }
}

namespace {
class CEndingTask : public CTask {
public:
    int32_t Run() override { return -5; }
};
}   // namespace

// The end of a thread arrives as the entry [2, 0, result].
TEST(ThreadMessageQueue, ThreadEndIsAnnouncedWithItsResult)
{
    CTaskManagerMac manager;
    CEndingTask task;
    task.SetFromThreadQueue(manager.NewMessageQueue());
    ASSERT_EQ(manager.StartThread(&task), 0);
    CThreadMessage ended;
    EXPECT_TRUE(task.ReceiveFromThread(ended, true));
    EXPECT_EQ(ended.GetType(), kMessageQuit);
    EXPECT_EQ(ended.GetPayload(), 0);
    EXPECT_EQ(int64_t(ended.GetPointer()), -5);
}
