/*
 * Each job carries one dust point and the developed pixels around it. RunTask, on the server's
 * thread, checks that there are enough pixels, has the gain map computed and stores the point back
 * in the job's context. FinishTask then passes a copy on to the capture flow on the main thread,
 * so the context is the only link between the two.
 */
#include "UTaskServerProcessBuffer.h"

#include "UCaptureFlow.h"
#include "UDebugManager.h"
#include "UDust2.h"
#include "UDustPoint.h"
#include "UResultCodes.h"
#include "UTaskContext.h"

#include <cmath>
#include <exception>
#include <vector>

namespace {

// The samples the gain map of `point` reads: a square of GetGainMapRegionSize pixels a side. A
// point whose radius the computation refuses reads none.
int64_t RegionSamples(const CDustPoint& point)
{
    // The range test comes before the cast to an integer, which is undefined for NaN or huge
    // values. A refused radius asks for 0 samples, so the job still reaches ComputeDustGainMaps,
    // whose answer becomes the result.
    if (!std::isfinite(point.Radius) || point.Radius < 0 || point.Radius > 100000)
        return 0;
    // A radius of 10.2 rounds up to 11, giving a side of 42 pixels and 42 * 42 * 3 = 5292 samples.
    const int64_t side = 2 * int64_t(std::ceil(point.Radius)) + 20;
    return side * side * 3;
}

}   // namespace

CTaskServerProcessBuffer::CTaskServerProcessBuffer(CCaptureFlow* captureFlow)
    : CTaskServer(kServerKindProcessBuffer, kThreadName), fCaptureFlow(captureFlow)
{
}

CTaskServerProcessBuffer::~CTaskServerProcessBuffer()
{
    StopThread();
}

void CTaskServerProcessBuffer::RunTask()
{
    auto* context = GetCurrentJob() ? dynamic_cast<CTaskContextProcessBuffer*>(GetCurrentJob()->GetContext()) : nullptr;
    if (!context || !context->fDustPoint) {
        FinishJob(kErrFailed);
        return;
    }
    int32_t result = kErrFailed;
    try {
        std::vector<CDustPoint> points{*context->fDustPoint};
        if (int64_t(context->fPixels.size()) < RegionSamples(points[0])) {
            DebugMessage("CTaskServerProcessBuffer::RunTask - %zu samples for a point of radius %f",
                         context->fPixels.size(), points[0].Radius);
        } else {
            // Null is passed only for a point that needs 0 samples, as the size test above stops
            // an empty buffer otherwise.
            const std::vector<uint16_t*> regions{context->fPixels.empty() ? nullptr : context->fPixels.data()};
            result = ComputeDustGainMaps(regions, points);
            *context->fDustPoint = points[0];
        }
    } catch (const std::exception& error) {
        DebugMessage("CTaskServerProcessBuffer::RunTask - catch %s", error.what());
        result = kErrFailed;
    }
    FinishJob(result);
}

void CTaskServerProcessBuffer::FinishTask(CTask* job)
{
    auto* context = job ? dynamic_cast<CTaskContextProcessBuffer*>(job->GetContext()) : nullptr;
    if (!context || !context->fDustPoint || job->GetState() != kTaskDone || !fCaptureFlow)
        return;
    const CDustPoint point(*context->fDustPoint);
    fCaptureFlow->GainMapArrived(context->fFile, point, context->fIndex);
}

void CTaskServerProcessBuffer::CancelJob(CTask* job)
{
    if (job && job->GetState() == kTaskPending)
        FinishWithdrawnJob(job);
}
