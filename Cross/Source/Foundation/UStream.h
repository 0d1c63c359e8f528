#pragma once
// Byte streams: the one interface through which every file, memory block and record of the
// system is read and written. Positions and sizes are unsigned 32-bit; a single request's byte
// count is signed 32-bit. Multi-byte values follow the stream's own byte order (big-endian
// unless set otherwise); the host's order never matters.
#include <bit>
#include <cstdint>
#include <string>

class CFileSpec;

class CStream {
public:
    CStream() = default;
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;
    virtual ~CStream();

    // Reads up to `count` bytes and answers how many arrived. Bytes that could not be delivered
    // are zero-filled, so a short read never leaves undefined bytes for the typed readers.
    virtual int32_t ReadBytes(void* destination, int32_t count) = 0;
    // 0 on success, else the stream's error code.
    virtual int16_t WriteBytes(const void* source, int32_t count) = 0;
    virtual void SetPosition(uint32_t position) = 0;
    virtual uint32_t GetPosition() = 0;
    virtual void Flush() = 0;
    // The file behind the stream; an empty CFileSpec for streams that have none.
    virtual CFileSpec GetFileSpec() const;
    virtual int32_t GetReservedCodeA() { return 6; }
    virtual int32_t GetReservedCodeB() { return 6; }
    virtual int32_t GetReservedCodeC() { return 6; }
    virtual bool GetAuxiliaryFlag() { return fAuxiliary; }
    virtual int32_t ReadAt(void* destination, int32_t count, uint32_t position);
    virtual uint32_t GetSize() = 0;
    virtual void SetSize(uint32_t size) = 0;
    virtual bool IsOpen() { return true; }
    virtual bool GetExtraFlag() { return false; }
    // The `count` bytes from `position` where they stand in memory, for a reader that need not
    // copy them; null when the stream does not hold them so (a file) or not all of them. A stream
    // whose bytes are still arriving answers once they are in. The position is left as it is.
    virtual const uint8_t* BytesInPlace(uint32_t position, uint64_t count);

    bool GetByteOrder() const { return fBigEndian; }
    void SetByteOrder(bool bigEndian) { fBigEndian = bigEndian; }
    void SetLittleEndian() { fBigEndian = false; }
    bool IsTemporary() const { return fTemporary; }
    bool GetDeleteOnClose() const { return fDeleteOnClose; }
    // A numbered temporary file normally goes with its stream; a caller that keeps the file
    // (to rename or convert it after closing) switches this off before deleting the stream.
    void SetDeleteOnClose(bool deleteOnClose) { fDeleteOnClose = deleteOnClose; }

    bool ReadBool();
    void WriteBool(bool value);
    int8_t ReadInt8();
    void WriteInt8(int8_t value);
    uint8_t ReadUInt8();
    void WriteUInt8(uint8_t value);
    int16_t ReadInt16();
    void WriteInt16(int16_t value);
    uint16_t ReadUInt16();
    void WriteUInt16(uint16_t value);
    int32_t ReadInt32();
    void WriteInt32(int32_t value);
    uint32_t ReadUInt32() { return static_cast<uint32_t>(ReadInt32()); }
    void WriteUInt32(uint32_t value) { WriteInt32(static_cast<int32_t>(value)); }
    float ReadFloat();
    void WriteFloat(float value);
    double ReadDouble();
    void WriteDouble(double value);

    // Reads one byte at a time into `buffer` and stops after storing a NUL or once `maximum`
    // bytes are stored; without a NUL within `maximum` bytes the buffer is left unterminated.
    // A maximum of 0 or less reads nothing.
    void ReadCString(char* buffer, int16_t maximum);
    void WriteCString(const char* text);
    // Reads bytes up to a NUL and answers them without it.
    std::string ReadString();
    void WriteString(const std::string& text);

    void ReadUInt16Array(uint16_t* values, uint32_t count);
    // The first failed write's code (the later chunks are not written), else 0.
    int16_t WriteUInt16Array(const uint16_t* values, uint32_t count);
    void ReadInt32Array(int32_t* values, uint32_t count);
    void WriteInt32Array(const int32_t* values, uint32_t count);

    // Array I/O travels through one buffer of this size per call.
    static constexpr uint32_t kArrayChunkBytes = 20480;

protected:
    bool fBigEndian = true;
    bool fTemporary = false;
    bool fDeleteOnClose = false;
    bool fAuxiliary = false;

private:
    // Whether values are stored as this machine holds them in memory.
    bool IsNativeOrder() const { return fBigEndian == (std::endian::native == std::endian::big); }
    void ReadExactly(void* destination, int32_t count);
    template <class T, class Decode> void ReadArray(T* values, uint32_t count, Decode decode);
    template <class T, class Encode> int16_t WriteArray(const T* values, uint32_t count, Encode encode);
};

// A read or write buffer in front of another stream, which it neither owns nor deletes. It
// serves one direction at a time: reading, or writing until it is flushed or destroyed.
class CStreamBuffer : public CStream {
public:
    CStreamBuffer(CStream* target, int32_t capacity);
    ~CStreamBuffer() override;

    int32_t ReadBytes(void* destination, int32_t count) override;
    int16_t WriteBytes(const void* source, int32_t count) override;
    void SetPosition(uint32_t position) override;
    uint32_t GetPosition() override;
    void Flush() override;
    uint32_t GetSize() override;
    void SetSize(uint32_t) override {}

private:
    int16_t WritePending();

    CStream* fTarget;
    uint8_t* fBuffer = nullptr;
    uint32_t fCursor = 0;
    uint32_t fEnd = 0;
    int32_t fCapacity;
    bool fWriting = false;
};

// Counts the bytes written to it; used to measure a record before writing it.
class CStreamNull : public CStream {
public:
    int32_t ReadBytes(void* destination, int32_t count) override;
    int16_t WriteBytes(const void* source, int32_t count) override;
    void SetPosition(uint32_t position) override { fCount = position; }
    uint32_t GetPosition() override { return fCount; }
    void Flush() override {}
    uint32_t GetSize() override { return fCount; }
    void SetSize(uint32_t) override {}

private:
    uint32_t fCount = 0;
};

// A stream over memory: the caller's fixed block (never grown, never freed) or an owned block
// that grows in steps of its initial size. Little-endian at construction. The size is the
// size of the whole block, not the number of bytes written: writers learn that from the
// position.
class CStreamDirectMemory : public CStream {
public:
    CStreamDirectMemory(void* block, uint32_t size);
    ~CStreamDirectMemory() override;

    // A new owned stream holding the whole content of `source`; null for a null source, and
    // with a log line when the content cannot be had whole (memory, a short read).
    static CStreamDirectMemory* CreateCopy(CStream* source);

    int32_t ReadBytes(void* destination, int32_t count) override;
    int16_t WriteBytes(const void* source, int32_t count) override;
    void SetPosition(uint32_t position) override;
    uint32_t GetPosition() override { return fPosition; }
    void Flush() override {}
    uint32_t GetSize() override { return fSize; }
    void SetSize(uint32_t) override {}

    uint8_t* GetBlock() const { return fBlock; }
    bool OwnsBlock() const { return fOwned; }
    // Only a stream of this very kind: a kind made from it may deliver its bytes otherwise, and
    // answers for itself through BlockBytes.
    const uint8_t* BytesInPlace(uint32_t position, uint64_t count) override;

protected:
    // The block's bytes from `position`, whatever kind the stream is; null past its size.
    const uint8_t* BlockBytes(uint32_t position, uint64_t count) const;

private:
    bool Grow(uint32_t count);

    uint8_t* fBlock = nullptr;
    uint32_t fPosition = 0;
    uint32_t fSize = 0;
    uint32_t fGrowthStep = 0;
    bool fOwned = false;
};
