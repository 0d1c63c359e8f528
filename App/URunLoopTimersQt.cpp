/*
 * Runs each scheduled action from a QTimer kept in a map under its id; a timer leaves the map when
 * invalidated or, if one-shot, just before its action runs.
 */
#include "URunLoopTimersQt.h"

#include <QTimer>

#include <cmath>

CRunLoopTimersQt::~CRunLoopTimersQt()
{
    // Deleting a timer detaches it from fOwner, which later deletes those still waiting for
    // deleteLater.
    for (auto& entry : fTimers)
        delete entry.second;
}

uint64_t CRunLoopTimersQt::ScheduleTimer(double seconds, bool repeats, std::function<void()> action)
{
    const uint64_t id = ++fLastId;
    auto* timer = new QTimer(&fOwner);
    timer->setSingleShot(!repeats);
    timer->setInterval(int(std::lround(std::max(0.0, seconds) * 1000)));
    QObject::connect(timer, &QTimer::timeout, &fOwner, [this, id, repeats, action = std::move(action)] {
        const std::function<void()> run = action;   // the timer may go inside its own action
        if (!repeats)
            InvalidateTimer(id);                    // fired its last time
        run();
    });
    fTimers[id] = timer;
    timer->start();
    return id;
}

void CRunLoopTimersQt::InvalidateTimer(uint64_t id)
{
    // The id of a one-shot that has fired is gone, so cancelling it late does nothing.
    const auto found = fTimers.find(id);
    if (found == fTimers.end())
        return;
    found->second->stop();
    found->second->deleteLater();   // safe inside its own timeout
    fTimers.erase(found);
}
