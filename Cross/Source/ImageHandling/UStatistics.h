#pragma once
// Small named accumulators of sample statistics. Samples are added or removed one at a time; the
// mean and standard deviation come from the running count, sum and sum of squares, so no sample
// is stored. One family serves every sample type: the members are defined once in
// UStatistics.cpp and instantiated there for the types in use.
#include <cstdint>
#include <cstdio>
#include <memory>

// What ComputeStat gives: without samples, sigma -1, minimum 65535 and maximum 0.
struct sStatResult {
    int32_t fNsamples = 0;
    double fMean = 0;
    double fSigma = -1;
    double fMinimum = 65535.0;
    double fMaximum = 0;
};

template <class T>
class CStatistics {
public:
    // The name is copied; none leaves the accumulator unnamed.
    explicit CStatistics(const char* name = nullptr);
    CStatistics(const CStatistics&) = delete;
    CStatistics& operator=(const CStatistics&) = delete;
    virtual ~CStatistics();

    virtual bool Add(T value);
    // Mean and population deviation. False, sigma -1, when there are no samples; with `log`
    // that case is logged.
    virtual bool ComputeStat(sStatResult& result, bool log);
    // Count and sums back to 0.
    virtual void Reset();
    // Takes one sample back out of the count and sums; false when there is none to take.
    virtual bool Remove(T value);

    const char* GetName() const { return fName.get(); }
    // One line of the statistics into `buffer`: the name, extremes, mean, deviation and count
    // ("Invalid Stats! " first when ComputeStat fails, which is then the result).
    bool Print(char* buffer, size_t size, bool log);

    std::unique_ptr<char[]> fName;
    int32_t fNsamples = 0;
    double fSum = 0;
    double fSumSquares = 0;
};

// Adds the extremes. They are exact only while every sample counted went through Add since the
// last time the count was 0: a Remove cannot undo an extreme, so it marks them unreliable.
template <class T>
class CStatMinMax : public CStatistics<T> {
public:
    explicit CStatMinMax(const char* name = nullptr);

    bool Add(T value) override;
    // The base result, with the extremes filled in while they are valid.
    bool ComputeStat(sStatResult& result, bool log) override;
    bool Remove(T value) override;

    // The extremes as they stand; once they are no longer valid a reader is warned on standard
    // error, since they may belong to samples taken out since.
    T GetMinimum() const;
    T GetMaximum() const;
    // Takes the smallest and then the largest sample out of the count and sums (only the smallest
    // when there is one sample). False when nothing is left afterwards or there was nothing to
    // take. Afterwards the extremes are no longer valid; when they already were not, a verbose
    // call warns that the samples taken out may not be the real extremes.
    bool DiscardExtremes(bool verbose);

    T fMinimum{};
    T fMaximum{};
    bool fMinMaxValid = false;
};

// Adds a histogram over the whole 16-bit range, one 32-bit count per value; a sample falls in the
// bin of its integer part. A Remove leaves the
// bins as they are; only Reset clears them.
template <class T>
class CStatHist : public CStatMinMax<T> {
public:
    explicit CStatHist(const char* name = nullptr);

    bool Add(T value) override;
    void Reset() override;

    // One line "%05d %08d" per value from `first` to `last` in steps of `step` (at least 1):
    // the value and the sum of the `step` bins from it. False when there are no bins, and after
    // an error line for a value below the histogram's first value.
    bool PrintHistogram(int32_t first, int32_t last, int32_t step, FILE* out) const;
    // The smallest value from fHistOfs on at which the binned count reaches the integer part of
    // count x fraction + 0.49; -1 when no value does (samples below fHistOfs or past the last bin
    // are counted but not binned) or there are no samples.
    int32_t ComputeFractile(bool warn, double fraction) const;

    int32_t fHistSize = 0;
    uint16_t fHistLow = 0;
    uint16_t fHistHigh = 0;
    int32_t fHistOfs = 0;
    int32_t fHistLast = 0;
    std::unique_ptr<uint32_t[]> fHist;
};

extern template class CStatistics<double>;
extern template class CStatMinMax<double>;
extern template class CStatHist<double>;
extern template class CStatistics<int>;
extern template class CStatistics<unsigned short>;
extern template class CStatMinMax<int>;
extern template class CStatMinMax<unsigned short>;
extern template class CStatHist<unsigned short>;
