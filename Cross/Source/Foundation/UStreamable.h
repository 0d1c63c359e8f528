#pragma once
// Persistent records. Every record starts with its version byte so that a reader can tell which
// fields the writer knew. A record inside another record's stream form is framed by its 32-bit
// length, so an older reader skips fields appended by a newer writer.
#include <cstdint>
#include <list>

class CStream;
class CKeyCoder;

class CStreamable {
public:
    CStreamable() = default;
    CStreamable(const CStreamable&) = default;
    CStreamable& operator=(const CStreamable&) = default;
    virtual ~CStreamable();

    // Subclasses call the base first, so the version byte always leads, then their fields.
    virtual bool ReadFrom(CStream& stream);
    virtual void WriteTo(CStream& stream) const;
    virtual int8_t GetVersion() const { return 1; }
    virtual int32_t GetSubVersion() const { return 0; }
    // Keyed form: "streamableVersion", then one named key per field.
    virtual int16_t Encode(CKeyCoder& coder) const;
    virtual int16_t Decode(CKeyCoder& coder);

    int8_t GetStreamedVersion() const { return fStreamedVersion; }
    // The bytes WriteTo writes, plus 4 for the length frame when asked.
    uint32_t GetStreamSize(bool withLength) const;
    void WriteToWithLength(CStream& stream) const;
    // Leaves the stream at the frame's end whatever ReadFrom consumed. A frame that claims more
    // bytes than the stream holds is refused without reading it.
    bool ReadFromWithLength(CStream& stream);

protected:
    int8_t fStreamedVersion = 0;
};

// A list of records that owns them. Indexes out of range clamp as each operation says.
class CStreamedList {
public:
    CStreamedList() = default;
    CStreamedList(const CStreamedList&) = delete;
    CStreamedList& operator=(const CStreamedList&) = delete;
    ~CStreamedList();

    // Inserts before the record at `index`; 0 or less inserts first, the count or more appends.
    void InsertAt(CStreamable* record, int32_t index);
    // Null when empty; the first record for 0 or less, the last for the count or more.
    CStreamable* GetAt(int32_t index) const;
    // Unlinks the record at `index` without deleting it; out of range removes nothing.
    void RemoveAt(int32_t index);
    int32_t Count() const { return int32_t(fRecords.size()); }
    // Deletes every record and empties the list.
    void Clear();

private:
    std::list<CStreamable*> fRecords;
};
