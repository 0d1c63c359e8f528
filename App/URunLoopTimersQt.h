#pragma once
// The main loop's timers on Qt: each timer a QTimer of the main thread, ids counted from 1.
#include "URunLoopTimers.h"

#include <QObject>

#include <cstdint>
#include <map>

class QTimer;

class CRunLoopTimersQt : public CRunLoopTimers {
public:
    CRunLoopTimersQt() = default;
    ~CRunLoopTimersQt() override;
    uint64_t ScheduleTimer(double seconds, bool repeats, std::function<void()> action) override;
    void InvalidateTimer(uint64_t timer) override;
    size_t CountTimers() const { return fTimers.size(); }

private:
    QObject fOwner;
    std::map<uint64_t, QTimer*> fTimers;
    uint64_t fLastId = 0;
};
