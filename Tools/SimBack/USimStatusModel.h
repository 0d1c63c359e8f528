#pragma once
// The status the simulated back reports, computed from what the back is doing: the 16-bit status
// word of page 0x21 and the event flags of page 0x33 follow one model, so both pages agree.
//
// Status word bits: 0 R (ready: not busy), 1 remote activity (a picture released on the camera
// side is being stored), 2 P (a picture waits for download), 4 status event, 5 a live-video
// picture is ready, 12 a card is in the back, 13 the camera body's settings changed, 14 busy.
// The status event and the settings change are reported by the first page that carries them and
// then cleared; so is a frame of a running live video (USimLiveVideo.h), which also sets bit 5.
// The system status flag byte carries the same state: bit 0 busy, bit 2 R, bit 3
// status event or settings changed, bit 4 live-video picture, bit 6 card.
//
// The model is off until a test turns it on (FollowModel); the page words set through
// CSimStatusPages::SetValues are carried along in either case (ORed in). A script forces the
// word from a time on the clock, for sequences the model would not produce by itself.

#include <cstdint>
#include <functional>
#include <vector>

class CSimBack;
struct sSimBodyValues;

// What the slot list says, for the R, P and remote-activity bits.
struct sSimSlotSummary {
    bool fFilling = false;          // a picture is being stored (slot state 1)
    bool fComplete = false;         // a picture waits (slot state 2)
    bool fRemoteActivity = false;   // the picture being stored was released on the camera side
};

// The word a script entry forces: kSimStatusFromModel hands the word back to the model.
constexpr int32_t kSimStatusFromModel = -1;

class CSimStatus {
public:
    static constexpr uint16_t kReady = 0x0001;
    static constexpr uint16_t kRemoteActivity = 0x0002;
    static constexpr uint16_t kPictureReady = 0x0004;
    static constexpr uint16_t kStatusEvent = 0x0010;
    static constexpr uint16_t kLiveVideoPicture = 0x0020;
    static constexpr uint16_t kCard = 0x1000;
    static constexpr uint16_t kSettingsChanged = 0x2000;
    static constexpr uint16_t kBusy = 0x4000;

    explicit CSimStatus(CSimBack& back);

    // Whether the pages report the model's state (off: only the words set as page values).
    void FollowModel(bool on);
    bool FollowsModel() const;

    // From `at` (ms on the clock) on, the status word is `bits` (kSimStatusFromModel: the model
    // again), until the next entry's time. Entries are kept in time order.
    void Script(uint64_t at, int32_t bits);
    void ClearScript();

    // Raised state, reported once.
    void RaiseStatusEvent();
    // The camera body's values of page 0x33: a change marks the settings changed.
    void SetBody(const sSimBodyValues& body);
    void SetLiveVideoPicture(bool ready);
    // The card without the back's card page; with it, the page's inserted flag decides.
    void SetCardPresent(bool present);

    // The slot list's summary at a time; by default from the back's slot model (USimSlots.h):
    // a slot filling is remote activity, a complete one P. A test may answer for the slots.
    using SlotQuery = std::function<sSimSlotSummary(uint64_t now)>;
    void SetSlotQuery(SlotQuery query);

    // The word as a page sent now reports it; `report` clears what is reported once.
    uint16_t Word(uint64_t now, bool report);
    // The system status flag byte of a word.
    static uint8_t FlagsOf(uint16_t word);

private:
    uint16_t ModelWord(uint64_t now) const;

    CSimBack& fBack;
    bool fFollowModel = false;
    std::vector<std::pair<uint64_t, int32_t>> fScript;
    bool fStatusEvent = false;
    bool fSettingsChanged = false;
    bool fLiveVideoPicture = false;
    bool fCardPresent = true;
    SlotQuery fSlotQuery;
};
