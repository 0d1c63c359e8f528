#pragma once
// The pictures the simulated back takes for the host. At the host's release (0xE1 without a
// slot) the back turns busy, exposes for the exposure time the host wrote to the capture page and
// reads the sensor out; the picture is stored in a free slot over the readout time as the slot
// model stores any picture (USimSlots.h), and from the end of the readout the capture page reports
// its two image values (width and height) and its data size. Between the release and that time the
// page reports zeros.

#include <cstdint>
#include <vector>

class CSimBack;

// One picture the host took.
struct sSimPicture {
    uint64_t fReleasedAt = 0;       // ms on the clock
    uint64_t fStoredAt = 0;         // the end of the readout
    uint32_t fExposureMs = 0;
    uint32_t fValue1 = 0;
    uint32_t fValue2 = 0;
    uint32_t fDataSize = 0;
};

class CSimPictures {
public:
    // Attaches to the back's slot model and capture page (both must be registered); the object
    // must outlive every command the back answers.
    explicit CSimPictures(CSimBack& back);
    ~CSimPictures();
    CSimPictures(const CSimPictures&) = delete;
    CSimPictures& operator=(const CSimPictures&) = delete;

    // What the next pictures report: image values and data size (bytes).
    void SetPicture(uint32_t value1, uint32_t value2, uint32_t dataSize);
    // The sensor's readout after the exposure, ms.
    void SetReadoutTime(uint32_t ms);

    std::vector<sSimPicture> Taken() const;

private:
    void Release(uint64_t now);

    CSimBack& fBack;
    uint32_t fValue1 = 4000;
    uint32_t fValue2 = 3000;
    uint32_t fDataSize = 24000000;
    uint32_t fReadoutMs = 800;
    std::vector<sSimPicture> fTaken;
};
