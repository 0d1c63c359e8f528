/*
 * Feeds a decoder from a capture that is still arriving. Each pass asks the fetcher for the bytes
 * still missing, and an empty answer leads either to a stop or to a short sleep and another try.
 */
#include "ULosslessReaderFetcher.h"

#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UDebugManager.h"
#include "UMutex.h"

#include <chrono>
#include <thread>

CLosslessReaderFetcher::CLosslessReaderFetcher(CCaptureFetcher* fetcher, int32_t captureId)
    : fFetcher(fetcher), fCaptureId(captureId)
{
}

int32_t CLosslessReaderFetcher::ReadData(uint8_t* buffer, int32_t count)
{
    if (!fFetcher || !buffer)
        return 0;
    int32_t done = 0;
    while (done < count) {
        bool endOfData = false, decodeError = false;
        const int32_t n = fFetcher->ReadCaptureData(fCaptureId, buffer + done, count - done, &endOfData, &decodeError);
        if (n > 0) {
            done += n;
            continue;
        }
        // Tested after an empty read, so bytes that arrive together with an end or error flag
        // still count.
        if (decodeError || endOfData)
            break;
        {
            // The fetch thread writes the capture's counts under the fetcher's lock.
            CMutexProtector lock(fFetcher->GetMutex());
            // The lock's scope closes before the sleep, leaving the fetch thread free to add
            // bytes.
            CCaptureData* data = fFetcher->CaptureDataForID(fCaptureId);
            if (!data) {
                DebugLog("CLosslessReaderFetcher: capture %d is gone after %d bytes of a read", fCaptureId, done);
                break;
            }
            if (data->RemainingDataNeeded() <= 0)
                break;
        }
        // Bytes are still on their way from the back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
}
