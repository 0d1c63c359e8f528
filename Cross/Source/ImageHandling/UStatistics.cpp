#include "UStatistics.h"

#include "UDebugManager.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

template <class T>
CStatistics<T>::CStatistics(const char* name)
{
    if (name) {
        const size_t length = std::strlen(name);
        const char* copied = length + 1 > size_t(INT32_MAX) ? "Invalid Name" : name;
        const size_t size = std::strlen(copied) + 1;
        fName.reset(new char[size]);
        std::memcpy(fName.get(), copied, size);
    }
    // The constructor's own Reset: a subclass's Reset is not reached from here.
    CStatistics<T>::Reset();
}

template <class T>
CStatistics<T>::~CStatistics() = default;

template <class T>
bool CStatistics<T>::Add(T value)
{
    const double v = double(value);
    fSum += v;
    fSumSquares += v * v;
    ++fNsamples;
    return true;
}

template <class T>
bool CStatistics<T>::ComputeStat(sStatResult& result, bool log)
{
    result.fNsamples = fNsamples;
    result.fMinimum = 65535.0;
    result.fMaximum = 0;
    if (fNsamples <= 0) {
        if (log)
            DebugLog("UStatistics ComputeStat(): fNsamples=%d", fNsamples);
        result.fMean = 0;
        result.fSigma = -1;
        return false;
    }
    const double n = double(fNsamples);
    result.fMean = fSum / n;
    // Rounding can leave a tiny negative variance for equal samples: that is a deviation of 0.
    const double variance = fSumSquares / n - result.fMean * result.fMean;
    result.fSigma = variance < 0 ? 0 : std::sqrt(variance);
    return result.fSigma >= 0;
}

template <class T>
bool CStatistics<T>::Print(char* buffer, size_t size, bool log)
{
    if (!buffer || size == 0)
        return false;
    sStatResult r;
    const bool computed = ComputeStat(r, log);
    const char* name = GetName();
    const char* prefix = computed ? "" : "Invalid Stats! ";
    if (name)
        std::snprintf(buffer, size, "%s%10s Min=%g, Max=%g, Mean=%g, SD=%g, Num=%d\n", prefix, name, r.fMinimum,
                      r.fMaximum, r.fMean, r.fSigma, r.fNsamples);
    else
        std::snprintf(buffer, size, "%sMin=%g, Max=%g, Mean=%g, SD=%g, Num=%d\n", prefix, r.fMinimum, r.fMaximum,
                      r.fMean, r.fSigma, r.fNsamples);
    return computed;
}

template <class T>
void CStatistics<T>::Reset()
{
    fNsamples = 0;
    fSum = 0;
    fSumSquares = 0;
}

template <class T>
bool CStatistics<T>::Remove(T value)
{
    if (fNsamples <= 0)
        return false;
    const double v = double(value);
    --fNsamples;
    fSum -= v;
    fSumSquares -= v * v;
    return true;
}

template <class T>
CStatMinMax<T>::CStatMinMax(const char* name) : CStatistics<T>(name)
{
}

template <class T>
bool CStatMinMax<T>::Add(T value)
{
    if (this->fNsamples < 0)
        return false;
    if (this->fNsamples == 0) {
        fMinimum = fMaximum = value;
        fMinMaxValid = true;
    } else if (value < fMinimum) {
        fMinimum = value;
    } else if (value > fMaximum) {
        fMaximum = value;
    }
    return CStatistics<T>::Add(value);
}

template <class T>
bool CStatMinMax<T>::ComputeStat(sStatResult& result, bool log)
{
    const bool computed = CStatistics<T>::ComputeStat(result, log);
    const char* name = this->GetName();
    if (fMinMaxValid) {
        result.fMinimum = double(fMinimum);
        result.fMaximum = double(fMaximum);
    } else if (computed && name && log) {
        DebugLog("Warning! %s::ComputeStat() fMinimum=%g, fMaximum=%g unreliable\n", name, double(fMinimum),
                 double(fMaximum));
    } else if (!computed && this->fNsamples != 0) {
        DebugLog("ComputeStat:%s: fNsamples=%d", name ? name : "", this->fNsamples);
    }
    return computed;
}

template <class T>
bool CStatMinMax<T>::Remove(T value)
{
    fMinMaxValid = false;
    return CStatistics<T>::Remove(value);
}

template <class T>
T CStatMinMax<T>::GetMinimum() const
{
    if (!fMinMaxValid) {
        const char* name = this->GetName();
        if (name)
            std::fprintf(stderr, "Warning! %s::GetMinimum() Minimum=%g unreliable\n", name, double(fMinimum));
        else
            std::fprintf(stderr, "Warning! CStatMinMax::GetMinimum() Minimum=%g unreliable\n", double(fMinimum));
    }
    return fMinimum;
}

template <class T>
T CStatMinMax<T>::GetMaximum() const
{
    if (!fMinMaxValid) {
        const char* name = this->GetName();
        if (name)
            std::fprintf(stderr, "Warning! %s::GetMaximum() max=%g unreliable\n", name, double(fMaximum));
        else
            std::fprintf(stderr, "Warning! CStatMinMax::GetMaximum() max=%g unreliable\n", double(fMaximum));
    }
    return fMaximum;
}

template <class T>
bool CStatMinMax<T>::DiscardExtremes(bool verbose)
{
    if (fMinMaxValid) {
        fMinMaxValid = false;
    } else if (verbose) {
        const char* name = this->GetName();
        if (name)
            DebugLog("Warning! %s::DiscardExtremes() jeopardizes min=%g, max=%g\n", name, double(fMinimum),
                     double(fMaximum));
        else
            DebugLog("Warning! CStatMinMax::DiscardExtremes() jeopardizes min=%g, max=%g", double(fMinimum),
                     double(fMaximum));
    }
    if (!CStatistics<T>::Remove(fMinimum) || this->fNsamples == 0)
        return false;
    return CStatistics<T>::Remove(fMaximum);
}

template <class T>
CStatHist<T>::CStatHist(const char* name) : CStatMinMax<T>(name)
{
    fHistSize = 65536;
    fHistLow = 0;
    fHistHigh = 65535;
    fHistOfs = 0;
    fHistLast = 65535;
    fHist.reset(new uint32_t[size_t(fHistSize)]());
}

template <class T>
bool CStatHist<T>::Add(T value)
{
    const bool counted = CStatMinMax<T>::Add(value);
    // Compared as doubles first, so that a huge or not-a-number sample never reaches the
    // integer conversion.
    const double v = std::floor(double(value)) - double(fHistOfs);
    if (!(v >= 0))
        return false;
    if (fHist && v < double(fHistSize))
        ++fHist[int64_t(v)];
    return counted;
}

template <class T>
void CStatHist<T>::Reset()
{
    CStatMinMax<T>::Reset();
    if (fHist)
        std::memset(fHist.get(), 0, size_t(fHistSize) * sizeof(uint32_t));
}

template <class T>
bool CStatHist<T>::PrintHistogram(int32_t first, int32_t last, int32_t step, FILE* out) const
{
    if (!fHist || fHistSize <= 0 || !out)
        return false;
    if (step < 1)
        step = 1;
    for (int64_t value = first; value <= last; value += step) {
        if (value < fHistOfs) {
            std::fprintf(out, "Error! i=%d, fHistOfs=%d\n", int32_t(value), fHistOfs);
            return false;
        }
        // A group that runs past the last bin sums only the bins there are.
        const int64_t start = value - fHistOfs;
        const int64_t end = std::min<int64_t>(start + step, fHistSize);
        uint32_t sum = 0;
        for (int64_t bin = start; bin < end; ++bin)
            sum += fHist[bin];
        std::fprintf(out, "%05d %08d\n", int32_t(value), int32_t(sum));
    }
    return true;
}

template <class T>
int32_t CStatHist<T>::ComputeFractile(bool, double fraction) const
{
    const int32_t n = this->fNsamples;
    if (!fHist || n <= 0)
        return -1;
    double wanted = double(n) * fraction + 0.49;
    if (!(wanted >= 0))
        wanted = 0;
    if (wanted >= double(n) + 1)
        return -1;                  // more than every sample: never reached
    const uint64_t target = uint64_t(wanted);
    uint64_t cumulative = 0;
    // The scan starts at the first bin's value, so no value below it is ever asked for.
    for (int64_t value = fHistOfs; value <= fHistLast; ++value) {
        const int64_t bin = value - fHistOfs;
        if (bin >= fHistSize)
            break;
        cumulative += fHist[bin];
        if (cumulative >= target)
            return int32_t(value);
    }
    return -1;
}

template class CStatistics<double>;
template class CStatMinMax<double>;
template class CStatHist<double>;
template class CStatistics<int>;
template class CStatistics<unsigned short>;
template class CStatMinMax<int>;
template class CStatMinMax<unsigned short>;
template class CStatHist<unsigned short>;
