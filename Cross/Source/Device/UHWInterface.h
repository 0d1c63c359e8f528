#pragma once
// The command transport to attached devices. Devices are addressed by a CDeviceID: the kind of
// bus or device generation, the index on it, and the logical unit within the target.
// Stand-in: CDeviceID holds a kind and an index, printed "kind-index"; replaced by the HWInterface family.
#include <cstdint>
#include <string>

// The transport to one device, owned by the device list. Declared here for the protocol objects
// that hold one; it is made with the command transport.
class CHWInterface;

class CDeviceID {
public:
    CDeviceID() = default;
    CDeviceID(int32_t kind, int32_t index) : fKind(kind), fIndex(index) {}
    virtual ~CDeviceID();

    int32_t GetKind() const { return fKind; }
    int32_t GetIndex() const { return fIndex; }
    void SetKind(int32_t kind) { fKind = kind; }
    void SetIndex(int32_t index) { fIndex = index; }
    // "kind-index".
    std::string Print() const;

    // Kind and index; the unit is not compared.
    bool operator==(const CDeviceID& other) const { return fKind == other.fKind && fIndex == other.fIndex; }

private:
    int32_t fKind = 0;
    int32_t fIndex = 0;
    int32_t fUnit = 0;
};
