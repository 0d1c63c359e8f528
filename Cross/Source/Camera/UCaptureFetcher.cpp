#include "UCaptureFetcher.h"

#include "UDebugManager.h"

CCaptureFetcher::CCaptureFetcher() = default;

CCaptureFetcher::~CCaptureFetcher() = default;

bool CCaptureFetcher::CanFetchMore()
{
    return true;
}

// A capture the fetcher does not hold is finished.
bool CCaptureFetcher::ReadBlockFromHardware(int32_t id)
{
    return true;
}

int32_t CCaptureFetcher::NextFetch()
{
    fFetchId = -1;
    return 0;
}

void CCaptureFetcher::MarkFetched()
{
    fFetchId = -1;
}

bool CCaptureFetcher::MoreCapturesPending(int32_t* pending)
{
    if (pending)
        *pending = 0;
    return false;
}

void CCaptureFetcher::DeleteCapture(int32_t id)
{
    DebugLog("Could not delete cd for id %d", id);
}

int32_t CCaptureFetcher::ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                                         bool* decodeError)
{
    if (endOfData)
        *endOfData = false;
    if (decodeError)
        *decodeError = false;
    return 0;
}

CCaptureData* CCaptureFetcher::CaptureDataForID(int32_t id)
{
    return nullptr;
}
