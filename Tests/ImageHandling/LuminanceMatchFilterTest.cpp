// The luminance match filter: a stream of lines against a numpy model of the ring, the delay, the
// medians, the matching window, the flatness blend and the rebuild; the switched-off filter.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ULuminanceMatchFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

namespace {
const char* const kStreamModel = R"PY(
bits, strength, width, nlines = [int(v) for v in data[0:4]]
rgb = [[[int(v) for v in data[4 + (l * width + j) * 3:4 + (l * width + j) * 3 + 3]] for j in range(width)]
       for l in range(nlines)]
def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q
def i16(v):
    return ((v + 32768) & 0xFFFF) - 32768
def med3(a, b, c):
    return sorted([a, b, c])[1]
lumLimit = (strength * 100) >> (16 - bits) if strength else 0
chromaLimit = ((strength + 10) * strength * 100) >> 3 if strength else 0
top = (1 << bits) - 1
Y = [[0] * width for _ in range(16)]; C1 = [[0] * width for _ in range(16)]; C2 = [[0] * width for _ in range(16)]
lin, lout, result = 0, 0, []
def push(line):
    global lin
    s = lin % 16
    for j, (R, G, B) in enumerate(line):
        S = R + 2 * G + B
        Y[s][j] = S >> 2; C1[s][j] = tdiv((R - G) * 32768, S + 1); C2[s][j] = tdiv((B - G) * 32768, S + 1)
    if lin < 8:
        Y[s + 8] = Y[s][:]; C1[s + 8] = C1[s][:]; C2[s + 8] = C2[s][:]
    lin += 1
def filt(a):
    p, c, n = (a - 1) % 16, a % 16, (a + 1) % 16
    v1 = [med3(C1[p][j], C1[c][j], C1[n][j]) for j in range(width)]
    v2 = [med3(C2[p][j], C2[c][j], C2[n][j]) for j in range(width)]
    m1 = v1[:]; m2 = v2[:]
    for j in range(1, width - 1):
        m1[j] = med3(v1[j - 1], v1[j], v1[j + 1]); m2[j] = med3(v2[j - 1], v2[j], v2[j + 1])
    m1[0], m2[0], m1[-1], m2[-1] = m1[1], m2[1], m1[-2], m2[-2]
    o1, o2 = [], []
    for j in range(width):
        J, M, K, L = C1[c][j], C2[c][j], m1[j], m2[j]
        k1, k2 = J, M
        if i16(abs(J - K) + abs(M - L)) < i16(4 * ((abs(J) + abs(M)) - (abs(K) + abs(L)))):
            k1, k2 = K, L
        l, r = max(j - 1, 0), min(j + 1, width - 1)
        Q = (Y[p][l] + Y[p][j] + Y[p][r] + Y[c][l] + Y[c][r] + Y[n][l] + Y[n][j] + Y[n][r]) // 8
        I = Y[c][j]; R = abs(Q - I)
        st = min(max(j - 8, 0), width - 16)
        cnt = s1 = s2 = 0
        for s in range(16):
            for x in range(st, st + 16):
                if abs(Y[s][x] - I) < lumLimit and max(abs(C1[s][x] - k1), abs(C2[s][x] - k2)) < chromaLimit:
                    cnt += 1; s1 += C1[s][x]; s2 += C2[s][x]
        if cnt > 10:
            k1, k2 = tdiv(s1, cnt), tdiv(s2, cnt)
        X = min(max(tdiv((Q - 100 * R) * 4096, Q + 1), 0), 4096)
        b1 = (X * m1[j] + (4096 - X) * k1) >> 12; b2 = (X * m2[j] + (4096 - X) * k2) >> 12
        if abs(k1 - b1) + abs(k2 - b2) < 4 * ((abs(k1) + abs(k2)) - (abs(b1) + abs(b2))):
            k1, k2 = b1, b2
        o1.append(k1); o2.append(k2)
    return o1, o2
def pop():
    global lout
    a = lout
    k1, k2 = filt(a)
    line = []
    for j in range(width):
        y, h, l = Y[a % 16][j], k1[j], k2[j]
        R = ((3 * h - l + 32768) * y) >> 15
        B = (y * (3 * l - h + 32768)) >> 15
        G = max((4 * y - B - R) // 2 if (4 * y - B - R) >= 0 else -((-(4 * y - B - R)) // 2), 0)
        line += [min(max(R, 0), top), min(G, top), min(max(B, 0), top)]
    lout += 1
    return line
for l in range(nlines):
    push(rgb[l])
    if lin >= 8 and lin - 8 >= lout:
        result += pop()
while lout < lin:
    result += pop()
out(np.array(result))
)PY";

// Smooth colour patches with noise, so that some neighbours match and others do not.
std::vector<uint16_t> Lines(int32_t width, int32_t count, int32_t bits, uint32_t seed)
{
    std::mt19937 random(seed);
    const int32_t top = (1 << bits) - 1;
    std::vector<uint16_t> rgb(size_t(width) * count * 3);
    for (int32_t l = 0; l < count; ++l)
        for (int32_t j = 0; j < width; ++j) {
            const bool warm = (j / 9 + l / 7) & 1;
            const double base = top * (0.2 + 0.5 * j / width);
            const double f[3] = {warm ? 1.2 : 0.8, 1.0, warm ? 0.7 : 1.3};
            for (int32_t c = 0; c < 3; ++c) {
                const double v = base * f[c] + double(int32_t(random() % 200) - 100) * top / 65535.0;
                rgb[(size_t(l) * width + j) * 3 + c] = uint16_t(std::clamp(v, 0.0, double(top)));
            }
        }
    return rgb;
}

// Pushes the lines, takes a line out whenever the filter says one is due, then the rest.
std::vector<uint16_t> Stream(CLuminanceMatchFilter& filter, const std::vector<uint16_t>& rgb, int32_t width)
{
    const int32_t count = int32_t(rgb.size() / (size_t(width) * 3));
    std::vector<uint16_t> out, line(size_t(width) * 3);
    auto take = [&]() {
        filter.PopRGBLine(line.data());
        out.insert(out.end(), line.begin(), line.end());
    };
    for (int32_t l = 0; l < count; ++l)
        if (filter.PushRGBLine(rgb.data() + size_t(l) * width * 3) && filter.fLinesOut < filter.fLinesIn)
            take();
    while (filter.fLinesOut < filter.fLinesIn)
        take();
    return out;
}
}   // namespace

TEST(LuminanceMatchFilter, StreamMatchesModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "no numpy";
    CInstalledDebugManager<> debug;
    for (const auto& [bits, strength, width] : {std::tuple{16, 3, 37}, std::tuple{12, 6, 32}, std::tuple{16, 9, 16}}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, strength " << strength << ", width " << width);
        const int32_t count = 27;
        const std::vector<uint16_t> rgb = Lines(width, count, bits, uint32_t(strength));
        CLuminanceMatchFilter filter(bits, strength, width);
        EXPECT_EQ(filter.fPaddedWidth, (width + 15) / 16 * 16);
        const std::vector<uint16_t> ours = Stream(filter, rgb, width);
        std::vector<double> data = {double(bits), double(strength), double(width), double(count)};
        data.insert(data.end(), rgb.begin(), rgb.end());
        std::vector<double> model;
        ASSERT_TRUE(RunNumpy(kStreamModel, data, model));
        ASSERT_EQ(ours.size(), model.size());
        size_t changed = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(ours[i], model[i]) << "sample " << i;
            changed += ours[i] != rgb[i];
        }
        EXPECT_GT(changed, ours.size() / 4);   // the filter did change colours
    }
}

TEST(LuminanceMatchFilter, RingDelayAndGreyPixels)
{
    CInstalledDebugManager<> debug;
    const int32_t width = 20;
    // The first eight lines are stored twice: after eight pushes slot 15 holds line 7, the line
    // above output line 0.
    {
        CLuminanceMatchFilter filter(16, 4, width);
        const std::vector<uint16_t> rgb = Lines(width, 8, 16, 1);
        for (int32_t l = 0; l < 8; ++l)
            EXPECT_EQ(filter.PushRGBLine(rgb.data() + size_t(l) * width * 3), l == 7);
        for (int32_t j = 0; j < width; ++j) {
            const uint16_t* p = rgb.data() + (size_t(7) * width + j) * 3;
            EXPECT_EQ(filter.fLumSlots[15][j], (p[0] + 2 * p[1] + p[2]) >> 2);
            EXPECT_EQ(filter.fLumSlots[8][j], filter.fLumSlots[0][j]);
        }
    }
    // Grey pixels keep chroma 0 and come back exactly, odd values included.
    {
        CLuminanceMatchFilter filter(16, 5, width);
        std::vector<uint16_t> rgb(size_t(width) * 24 * 3);
        for (size_t i = 0; i < rgb.size() / 3; ++i)
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = uint16_t(1001 + 37 * (i % 113));
        EXPECT_EQ(Stream(filter, rgb, width), rgb);
    }
}

TEST(LuminanceMatchFilter, SwitchedOff)
{
    CInstalledDebugManager<> debug;
    // Strength 0, and widths below 16 (logged): every push and pop is ready and nothing is written.
    for (const auto& [strength, width] : {std::pair{0, 32}, std::pair{4, 15}, std::pair{4, 1}}) {
        SCOPED_TRACE(width);
        TakeLogEntries();
        CLuminanceMatchFilter filter(16, strength, width);
        EXPECT_EQ(LogHas(TakeLogEntries(), "the filter is off"), width < 16);
        const std::vector<uint16_t> rgb = Lines(width, 3, 16, 2);
        std::vector<uint16_t> line(size_t(width) * 3, 7);
        std::vector<uint16_t> luminance(size_t(width), 7);
        EXPECT_TRUE(filter.PushRGBLine(rgb.data()));
        EXPECT_TRUE(filter.PopRGBLine(line.data()));
        EXPECT_TRUE(filter.PopYCCLine(luminance.data()));
        EXPECT_EQ(line, std::vector<uint16_t>(size_t(width) * 3, 7));
        EXPECT_EQ(luminance, std::vector<uint16_t>(size_t(width), 7));
    }
    // Switching on later with a new width allocates the ring.
    CLuminanceMatchFilter filter(16, 0, 0);
    filter.SetStrength(2, 40);
    EXPECT_TRUE(filter.IsOn());
    EXPECT_EQ(filter.fPaddedWidth, 48);
    EXPECT_FALSE(filter.PushRGBLine(Lines(40, 1, 16, 3).data()));
}
