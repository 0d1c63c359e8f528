#pragma once
// The image slots of the simulated back: where each picture waits until the host has read it.
// A slot is free (state 0), filling (1: its current size grows evenly over the exposure's fill
// time on the clock) or complete (2: current size = total size, the finished flag set). Pictures
// released on the camera side are scripted (ScriptRemoteExposure) or started by the host's 0xE1
// command; each takes a free slot when its time has come (waiting for one when all are in use)
// and gets the next image id. Pages 0x22 and 0x33 report the slots as they are at the read.
//
// 0xE1 {0xE1, 0, slot, 0, current, release, 0, 0, 0, 0}: with current = 1 the slot becomes the
// current image, which a zero-length vendor READ(10) with selector 9 then frees; with release = 1
// the back releases on the camera side (an exposure of the release size and fill time starts
// now); with neither the host starts an exposure (counted; the capture page serves it).

#include "USimPagesStatus.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class CSimBack;

class CSimSlots {
public:
    static constexpr uint32_t kMaxSlots = 32;
    static constexpr uint8_t kFinishedFlag = 0x01;
    static constexpr uint8_t kPreviewFlag = 0x02;

    explicit CSimSlots(CSimBack& back);

    // Registers the 0xE1 command and the selector-9 release.
    void Register();

    // The number of slots (at most 32); slots added are free, slots cut off are lost.
    void SetSlotCount(uint32_t count);
    uint32_t SlotCount() const;
    // Replaces every slot by these entries, which stay as given (no filling on the clock); the
    // slot count becomes their number (at most 32).
    void SetSlots(const std::vector<sSimSlot>& slots);
    // The slots as the back reports them now on the clock.
    std::vector<sSimSlot> Snapshot() const;

    // Called (under the back's lock) when an exposure takes its slot, with the slot and the image
    // id it got.
    using StoredHook = std::function<void(uint32_t slot, uint32_t imageId)>;
    // A camera-side exposure of `bytes` bytes: from `at` (ms on the clock) it fills a free slot
    // over `fillMs` ms (0: complete at once). It gets `imageId` when that is not 0, else the next
    // id; either way the ids go on from the one it got.
    void ScriptRemoteExposure(uint64_t at, uint32_t bytes, uint32_t fillMs, StoredHook stored = nullptr,
                              uint32_t imageId = 0);
    // The size and fill time of the exposure 0xE1's camera-side release starts.
    void SetReleaseExposure(uint32_t bytes, uint32_t fillMs);
    // The id the next picture gets (ids grow by one from it).
    void SetNextImageId(uint32_t id);
    uint32_t NextImageId() const;

    // The slot 0xE1 made current (-1: none).
    int32_t CurrentImage() const;
    // Makes a slot current as the back does with the picture the host released once it is stored.
    void SetCurrentImage(int32_t slot);
    // Frees a slot as the host's release does; false for a slot the back lacks.
    bool FreeSlot(uint32_t slot);

    // What the 0xE1 commands asked for: exposures started by the host and releases on the
    // camera side.
    uint32_t HostExposures() const;
    uint32_t CameraReleases() const;
    // Slots freed by the selector-9 release.
    uint32_t Released() const;

    // Called (under the back's lock) for each exposure the host starts with 0xE1, with the
    // command's time: the picture model takes it from there (USimPictures.h).
    using HostExposureHook = std::function<void(uint64_t now)>;
    void SetHostExposureHook(HostExposureHook hook);

private:
    struct sSlot {
        sSimSlot fReport{0, 0, 0, 0, 0, 0};
        bool fFills = false;        // filling on the clock (not a fixed entry)
        uint64_t fFillStart = 0;
        uint32_t fFillMs = 0;
        uint64_t fFreedAt = 0;
        bool fStopsHalfway = false; // storing stops at half the picture (a fault)
    };
    struct sExposure {
        uint64_t fAt = 0;
        uint32_t fBytes = 0;
        uint32_t fFillMs = 0;
        StoredHook fStored;
        uint32_t fImageId = 0;      // 0: the next id
    };

    // Moves the slots on to `now`: scripted exposures whose time has come take free slots.
    void Advance(uint64_t now) const;
    sSimSlot Report(const sSlot& slot, uint64_t now) const;
    bool MarksPreview() const;
    // The second generation's backs, which let the host read a picture before its size is final.
    bool HandsOverWhileStoring() const;

    CSimBack& fBack;
    mutable std::vector<sSlot> fSlots;
    mutable std::deque<sExposure> fScripted;
    mutable uint32_t fNextId = 1;
    int32_t fCurrent = -1;
    uint32_t fReleaseBytes = 1000000;
    uint32_t fReleaseFillMs = 2000;
    uint32_t fHostExposures = 0;
    uint32_t fCameraReleases = 0;
    uint32_t fReleased = 0;
    HostExposureHook fHostExposureHook;

public:
    // ---- The second generation's growing record (USimSecondGeneration.h) ----
    static constexpr uint64_t kNever = UINT64_MAX;
    // Replaces the record of a slot the back has (a fixed entry, as SetSlots gives) without
    // touching the current image; from `completeAt` (ms on the clock) it reports complete: state
    // 2, the whole size, the finished flag and the preview flag on the backs that mark it.
    void UpdateSlot(uint32_t slot, const sSimSlot& record, uint64_t completeAt = kNever);

private:
    std::vector<uint64_t> fCompleteAt;      // by slot; kNever or absent: as reported
};

// Now on the process clock without moving a virtual clock on.
uint64_t SimClockNow();
