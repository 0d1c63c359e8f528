#pragma once
// Progress of a long operation: started with a maximum, fed fractions of its work through a
// sub-range (so that nested operations share one bar) and asked whether the user cancelled.
// This base keeps the numbers and shows nothing; its subclasses report them.
#include <cstdint>

class CProgress {
public:
    virtual ~CProgress() = default;

    virtual void SetValue(int32_t value) {}
    virtual void Start(int32_t maximum, const char* text, bool flag1, bool flag2);
    virtual void Stop();
    virtual bool IsCancelled() { return false; }

    // Maps the fraction through the sub-range into the range and reports it with SetValue.
    void SetFraction(double fraction);
    void SetSubRange(double start, double end)
    {
        fSubRangeStart = start;
        fSubRangeEnd = end;
    }
    double GetSubRangeStart() const { return fSubRangeStart; }
    double GetSubRangeEnd() const { return fSubRangeEnd; }
    bool IsRunning() const { return fRunning; }
    double GetLastValue() const { return fLastValue; }

protected:
    int32_t fMinimum = 0;
    int32_t fMaximum = 1000;
    double fSubRangeStart = 0.0;
    double fSubRangeEnd = 1.0;
    bool fRunning = false;
    double fLastValue = 0.0;
};
