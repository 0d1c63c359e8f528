#pragma once
// The parameters of one job. The first field names the kind of server the job needs; each kind
// has its own context class that owns that kind's parameters. A context belongs to its job
// record from submission on and is deleted with it.
#include <cstdint>

// Server kinds, the numbers by which jobs find their servers.
constexpr int32_t kServerKindPreprocess = 3;        // reserved: never built
constexpr int32_t kServerKindSaveFromKv = 4;        // export
constexpr int32_t kServerKindImageFileReader = 5;   // folder, thumbnail, preview and raw reads
constexpr int32_t kServerKindRawCorrection = 7;     // reserved: never registered
constexpr int32_t kServerKindProcessCrop = 8;
constexpr int32_t kServerKindImport = 10;
constexpr int32_t kServerKindProcessBuffer = 11;
constexpr int32_t kServerKindProcessSixShot = 12;

class CTaskContext {
public:
    explicit CTaskContext(int32_t serverKind) : fServerKind(serverKind) {}
    CTaskContext(const CTaskContext&) = delete;
    CTaskContext& operator=(const CTaskContext&) = delete;
    virtual ~CTaskContext();

    int32_t GetServerKind() const { return fServerKind; }
    // Internal jobs are work the user does not see: they never count as import or export work
    // and are never held back while the task manager is paused.
    bool IsInternal() const { return fInternal; }
    void SetInternal(bool internal) { fInternal = internal; }

private:
    int32_t fServerKind;
    bool fInternal = false;
};
