#pragma once
// Downloads the captures a tethered camera back has taken: for each new capture it reads the
// header block, keeps the capture under its image id and pulls the image data from the device
// in blocks on its fetch thread. A fetcher without a device has nothing to fetch.
// Stand-in: CCaptureFetcher has no device, fetches nothing and holds no capture; replaced by the CaptureFetcher family.
#include <cstdint>

class CCaptureData;

class CCaptureFetcher {
public:
    CCaptureFetcher();
    CCaptureFetcher(const CCaptureFetcher&) = delete;
    CCaptureFetcher& operator=(const CCaptureFetcher&) = delete;
    virtual ~CCaptureFetcher();

    // Whether another capture may be fetched now.
    virtual bool CanFetchMore();
    // One step of a fetch: true when the capture is finished (complete, its block could not be
    // stored, or it no longer exists); false to be called again, also after a device read
    // error, which sets the read-error id.
    virtual bool ReadBlockFromHardware(int32_t id);

    // The fetch thread's operations: the id of the next capture to fetch (0: none), the end of
    // its fetch, whether the device holds further captures (their count in `pending` when
    // given), and the removal of a capture whose read failed.
    virtual int32_t NextFetch();
    virtual void MarkFetched();
    virtual bool MoreCapturesPending(int32_t* pending);
    virtual void DeleteCapture(int32_t id);

    // Copies up to `maximum` bytes of the capture `id` into `destination`; the bytes copied.
    // `endOfData`: the capture was complete and nothing was left; `decodeError`: its decoding
    // failed. An unknown id gives 0 with both false.
    virtual int32_t ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                                    bool* decodeError);
    // The capture kept under `id`; null when there is none.
    virtual CCaptureData* CaptureDataForID(int32_t id);

    // The id whose device read failed last; -1 when none.
    int32_t GetReadErrorId() const { return fReadErrorId; }

protected:
    int32_t fFetchId = -1;
    int32_t fReadErrorId = -1;
};
