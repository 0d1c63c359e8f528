/*
 * Drives a capture timing log with a hand-set clock and checks what it stores and prints. Entries
 * go into a ring of 256 places, are found again by image id, collect the times of their stages,
 * and come out as one tab-separated line. NewLog sets the shared gNow to 1000, so a fresh entry is
 * detected at 1000; a test then moves gNow itself before the next mark.
 */
#include "UCaptureTimingLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

uint32_t gNow = 0;
uint32_t Clock()
{
    return gNow;
}

std::unique_ptr<CCaptureTimingLog> NewLog()
{
    auto log = std::make_unique<CCaptureTimingLog>();
    log->Init(&Clock);
    gNow = 1000;
    return log;
}

std::string Format(const CCaptureTimingLog& log, int32_t id)
{
    // The returned std::string copies the text, so the local buffer may end with the call.
    char text[600];
    return log.FormatEntry(text, sizeof(text), id) ? text : "<none>";
}

}  // namespace

TEST(CaptureTimingLog, RingOverwritesTheOldestAndFindsTheNewest)
{
    auto log = NewLog();
    // Ids 1 to 256 land at index id - 1 and fill the ring exactly, so the next entry has to wrap
    // to index 0, where id 1 is lost.
    for (int32_t id = 1; id <= 256; ++id)
        log->AddEntry(id % 4, id);
    EXPECT_EQ(log->FindEntry(1), 0);
    EXPECT_EQ(log->FindEntry(256), 255);
    log->AddEntry(0, 257);   // overwrites entry 0
    EXPECT_EQ(log->FindEntry(257), 0);
    EXPECT_EQ(log->FindEntry(1), -1);
    EXPECT_EQ(log->FindEntry(200), 199);
    EXPECT_EQ(log->FindEntry(999), -1);

    // An id of 0 or below: the largest image id of that slot.
    EXPECT_EQ(log->FindEntry(0), 0);      // 257 in slot 0
    // The sign is dropped to get the slot: -3 asks for slot 3, whose largest id is 255 at index
    // 254. Nothing was added for slot 9, so -9 finds no entry.
    EXPECT_EQ(log->FindEntry(-3), 254);   // 255 in slot 3
    EXPECT_EQ(log->FindEntry(-9), -1);

    CCaptureTimingLog empty;
    empty.Init(&Clock);
    EXPECT_EQ(empty.FindEntry(0), -1);
    char header[CCaptureTimingLog::kHeaderSize];
    EXPECT_FALSE(empty.GetHeaderLine(header));
}

TEST(CaptureTimingLog, StagesKeepTheirFirstTime)
{
    auto log = NewLog();
    log->AddEntry(2, 7);
    gNow = 1010;
    log->MarkReadHeader(7);
    gNow = 1050;
    log->MarkReadHeader(7);
    // The start is handed in and the end comes from the clock, here 1050. The second call changes
    // neither.
    log->MarkRead(7, 1020);
    log->MarkRead(7, 1040);
    log->SetCaptureSlot(7, 1);
    log->SetCaptureSlot(7, 2);   // the capture slot is replaced
    log->SetInputWait(7, 30);
    log->SetInputWait(7, 40);
    gNow = 1100;
    log->MarkCapture(7, 1060);
    log->SetText(7, "Poll");
    log->SetText(7, "a text far longer than fifteen");
    log->MarkWriteRest();
    gNow = 1200;
    log->MarkWriteRest();   // no captured entry without write rest is left
    log->MarkFlow(1150);
    log->MarkReadHeader(99);   // unknown ids are ignored

    const sCaptureTiming* entry = log->GetEntry(log->FindEntry(7));
    ASSERT_NE(entry, nullptr);
    // The entry keeps absolute clock values, while the printed line subtracts the detection time:
    // 1010 - 1000 prints as 10.
    EXPECT_EQ(entry->fReadHeader, 1010);
    EXPECT_EQ(entry->fReadStart, 1020);
    EXPECT_EQ(entry->fReadDone, 1050);
    EXPECT_EQ(entry->fCaptureSlot, 2);
    EXPECT_EQ(entry->fInputWait, 30);
    EXPECT_EQ(entry->fWriteRest, 1100);
    EXPECT_EQ(entry->fFlowStart, 1150);
    EXPECT_EQ(entry->fFlowDone, 1200);
    EXPECT_STREQ(entry->fText, "a text far long");

    // Relative to detection; stages never reached print 0.
    EXPECT_EQ(Format(*log, 7), "2\t7\ta text far long\t1.000\t10\t20\t50\t2\t0\t0\t0\t60\t100\t100\t150\t200\t30\t0");
    EXPECT_EQ(Format(*log, 8), "<none>");
}

TEST(CaptureTimingLog, AppendValuesStopsAtSixteen)
{
    auto log = NewLog();
    log->AddEntry(0, 3);
    int32_t values[20];
    for (int32_t i = 0; i < 20; ++i)
        values[i] = 1000 + i;
    // With true the values are stored less 1000, which is both the first value and the detection
    // time here; with false they are stored as given. Ten and ten exceed the sixteen places, so
    // the last four, 1016 to 1019, are dropped.
    log->AppendValues(3, values, 10, true);
    log->AppendValues(3, values + 10, 10, false);
    const sCaptureTiming* entry = log->GetEntry(0);
    ASSERT_EQ(entry->fExtraCount, 16);
    EXPECT_EQ(entry->fExtra[0], 0);
    EXPECT_EQ(entry->fExtra[9], 9);
    EXPECT_EQ(entry->fExtra[10], 1010);
    EXPECT_EQ(entry->fExtra[15], 1015);
    const std::string line = Format(*log, 3);
    EXPECT_NE(line.find("\t9\t1010\t"), std::string::npos);
    EXPECT_EQ(line.substr(line.size() - 5), "\t1015");
}

TEST(CaptureTimingLog, HeaderLine)
{
    auto log = NewLog();
    log->AddEntry(0, 1);
    char header[CCaptureTimingLog::kHeaderSize + 8];
    // The filler shows where writing ends: 196 characters and the terminator take indexes 0 to
    // 196, so index 197 must still hold 'x'.
    std::memset(header, 'x', sizeof(header));
    ASSERT_TRUE(log->GetHeaderLine(header));
    EXPECT_EQ(std::strlen(header) + 1, 197u);
    EXPECT_STREQ(header, "Slot\tImageID\tPollEvent\tDetected\tReadHeader\tReadStart\tReadDone\tCaptureSlot\t"
                         "ShowPreviewStart\tShowPreviewDone\tReadyForCapture\tCaptureStart\tCaptureDone\tWriteRest\t"
                         "FlowStart\tFlowDone\tInputWait\tWaitWrite");
    EXPECT_EQ(header[197], 'x');
}
