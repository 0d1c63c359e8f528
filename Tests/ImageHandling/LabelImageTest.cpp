// Connected components: labelling small masks, the statistics of an object, selection and
// renumbering, the search by size, the extremes, the report, passes that restart when labels or
// the table run out (and stop when they cannot get further), and agreement with scipy on random
// masks.
#include "NumpyReference.h"
#include "ULabelImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// '#' is foreground (200), anything else background (0), in an 8-bit image.
std::unique_ptr<CGenImage> Mask(const std::vector<std::string>& rows)
{
    const int32_t width = int32_t(rows[0].size());
    const int32_t height = int32_t(rows.size());
    auto image = std::make_unique<CGenImage>(width, height, 1, CGenImage::eTypeUInt8, CGenImage::eAllocateZeroed,
                                             nullptr, -1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            static_cast<uint8_t*>(image->fBuffer)[y * width + x] = rows[size_t(y)][size_t(x)] == '#' ? 200 : 0;
    return image;
}

std::string Labels(const CLabelImage& image)
{
    std::string text;
    for (int32_t y = 0; y < image.fHeight; ++y) {
        for (int32_t x = 0; x < image.fWidth; ++x)
            text += char(image.LabelRow(y)[x] < 10 ? '0' + image.LabelRow(y)[x] : '*');
        text += '\n';
    }
    return text;
}

// Eight separate objects, numbered 2 .. 9 from left to right, of sizes 1, 2, ... 8 pixels.
const std::vector<std::string> kEight = {
    "#.##.###.####.#####.######.#######.########",
};

TEST(LabelImage, SmallMasks)
{
    const struct {
        const char* what;
        std::vector<std::string> mask;
        int32_t objects;
        const char* labels;
    } cases[] = {
        {"two squares", {"##..", "##..", "...#"}, 2, "2200\n2200\n0003\n"},
        {"U joined at the bottom", {"#..#", "#..#", "####"}, 1, "2002\n2002\n2222\n"},
        {"diagonal touch", {"#.", ".#"}, 2, "20\n03\n"},
        {"W with three arms", {"#.#.#", "#.#.#", "#####"}, 1, "20202\n20202\n22222\n"},
    };
    for (const auto& c : cases) {
        const auto source = Mask(c.mask);
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0) << c.what;
        EXPECT_EQ(image.fNobj, c.objects) << c.what;
        EXPECT_EQ(image.fNobjtot, c.objects + 2) << c.what;
        EXPECT_EQ(image.fLastObject, c.objects + 1) << c.what;
        EXPECT_EQ(Labels(image), c.labels) << c.what;
        EXPECT_FALSE(labeller.fOverflow) << c.what;
    }

    const auto empty = Mask({"....", "...."});
    CLabelImage none(*empty, 100);
    EXPECT_EQ(none.fNbBackground, 8);
    EXPECT_EQ(none.fNbForeground, 0);
    CConnectedComponents labeller(8, 65534);
    EXPECT_EQ(labeller.Labelize_binary(none), -1);
    EXPECT_EQ(none.fNobj, 0);
    EXPECT_EQ(none.fCC_stats, nullptr);

    // The same labeller serves a second image once its table is emptied.
    labeller.ClearEquivalences();
    const auto two = Mask({"#.#"});
    CLabelImage again(*two, 0);
    EXPECT_EQ(labeller.Labelize_binary(again), 0);
    EXPECT_EQ(again.fNobj, 2);
}

TEST(LabelImage, StatisticsOfSinglePixelsAndAnObject)
{
    std::vector<std::string> rows(10, std::string(12, '.'));
    rows[7][5] = '#';               // (5, 7)
    rows[0][11] = '#';              // on the border: the outside counts as background
    rows[3][0] = rows[3][1] = rows[4][1] = rows[5][1] = rows[5][0] = '#';   // a small hook
    const auto source = Mask(rows);
    CLabelImage image(*source, 100);
    CConnectedComponents labeller(8, 65534);
    ASSERT_EQ(labeller.Labelize_binary(image), 0);
    ASSERT_EQ(image.fNobj, 3);
    // Numbered in raster order of their first pixel: the border pixel, the hook, the pixel.
    const sCCStats& border = image.fCC_stats[2];
    const sCCStats& hook = image.fCC_stats[3];
    const sCCStats& single = image.fCC_stats[4];
    EXPECT_EQ(single.fSize, 1);
    EXPECT_EQ(single.fGravityX, 5);
    EXPECT_EQ(single.fGravityY, 7);
    EXPECT_EQ(single.fDeviationX, 0);
    EXPECT_EQ(single.fDeviationY, 0);
    EXPECT_EQ(single.fWetSurface, 4);
    EXPECT_EQ(std::vector<int32_t>({single.fTopX, single.fTopY, single.fLeftX, single.fLeftY, single.fRightX,
                                    single.fRightY, single.fBottomX, single.fBottomY}),
              std::vector<int32_t>({5, 7, 5, 7, 5, 7, 5, 7}));
    EXPECT_EQ(border.fWetSurface, 4);
    EXPECT_EQ(border.fGravityX, 11);

    EXPECT_EQ(hook.fSize, 5);
    EXPECT_DOUBLE_EQ(hook.fGravityX, 3.0 / 5);
    EXPECT_DOUBLE_EQ(hook.fGravityY, 4.0);
    EXPECT_DOUBLE_EQ(hook.fDeviationY, std::sqrt(84.0 / 5 - 16.0));   // ys 3, 3, 4, 5, 5
    EXPECT_DOUBLE_EQ(hook.fDeviationX, std::sqrt(3.0 / 5 - 9.0 / 25));
    EXPECT_EQ(hook.fWetSurface, 12);
    EXPECT_EQ(std::vector<int32_t>({hook.fTopX, hook.fTopY, hook.fLeftX, hook.fLeftY, hook.fRightX, hook.fRightY,
                                    hook.fBottomX, hook.fBottomY}),
              std::vector<int32_t>({0, 3, 0, 3, 1, 3, 0, 5}));
    // The background's contacts are the objects' contacts seen from the other side.
    // (the border pixel and the hook touch the outside twice each).
    EXPECT_EQ(image.fCC_stats[0].fWetSurface, 4 - 2 + 4 + 12 - 2);
    EXPECT_EQ(image.fCC_stats[1].fSize, 0);

    int32_t left, right, top, bottom;
    EXPECT_EQ(CConnectedComponents::get_extreme_obj_coor(image.fCC_stats.get(), image.fNobjtot, nullptr, 0, left,
                                                         right, top, bottom),
              0);
    EXPECT_EQ(std::vector<int32_t>({left, right, top, bottom}), std::vector<int32_t>({0, 11, 0, 7}));
    const int32_t listed[] = {3, 4};
    EXPECT_EQ(CConnectedComponents::get_extreme_obj_coor(image.fCC_stats.get(), image.fNobjtot, listed, 2, left,
                                                         right, top, bottom),
              0);
    EXPECT_EQ(std::vector<int32_t>({left, right, top, bottom}), std::vector<int32_t>({0, 5, 3, 7}));
    EXPECT_EQ(CConnectedComponents::get_extreme_obj_coor(nullptr, 5, nullptr, 0, left, right, top, bottom), -1);
    EXPECT_EQ(CConnectedComponents::get_extreme_obj_coor(image.fCC_stats.get(), 0, nullptr, 0, left, right, top,
                                                         bottom),
              -1);
    EXPECT_EQ(CConnectedComponents::get_extreme_obj_coor(image.fCC_stats.get(), 5, listed, 0, left, right, top,
                                                         bottom),
              -1);
    EXPECT_TRUE(CConnectedComponents::is_obj_in_list(9, 0, nullptr));
    EXPECT_TRUE(CConnectedComponents::is_obj_in_list(4, 2, listed));
    EXPECT_FALSE(CConnectedComponents::is_obj_in_list(5, 2, listed));
}

TEST(LabelImage, SelectionAndSearchBySize)
{
    const auto source = Mask(kEight);
    {
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        ASSERT_EQ(image.fNobj, 8);
        int32_t count = 0;
        std::unique_ptr<int32_t[]> tens(labeller.Find_Objects_By_Size(image, 3, 3, count));
        ASSERT_EQ(count, 1);
        EXPECT_EQ(tens[0], 4);
        std::unique_ptr<int32_t[]> none(labeller.Find_Objects_By_Size(image, 10, 10, count));
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(count, 0);

        const int32_t list[] = {7, 3};
        ASSERT_EQ(labeller.Select_objs(image, list, 2, 2), 0);
        EXPECT_EQ(image.fNobj, 2);
        EXPECT_EQ(image.fNobjtot, 5);
        EXPECT_EQ(image.fLastObject, 4);
        EXPECT_EQ(image.fLabelStep, 2);
        EXPECT_EQ(Labels(image), "0044000000000000000022222200000000000000000\n");
        EXPECT_EQ(image.fCC_stats[2].fSize, 6);
        EXPECT_EQ(image.fCC_stats[4].fSize, 2);
        EXPECT_EQ(image.fCC_stats[3].fSize, 0);
        std::unique_ptr<int32_t[]> found(labeller.Find_Objects_By_Size(image, 0, 100, count));
        ASSERT_EQ(count, 2);
        EXPECT_EQ(found[0], 2);
        EXPECT_EQ(found[1], 4);
    }
    {
        // Step 1 numbers the objects 2, 3, ...: the last one stays within the labels counted.
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        const int32_t list[] = {9, 8, 2};
        ASSERT_EQ(labeller.Select_objs(image, list, 3, 1), 0);
        EXPECT_EQ(image.fNobjtot, 5);
        int32_t count = 0;
        std::unique_ptr<int32_t[]> big(labeller.Find_Objects_By_Size(image, 7, 8, count));
        ASSERT_EQ(count, 2);
        EXPECT_EQ(big[0], 2);
        EXPECT_EQ(big[1], 3);
        std::unique_ptr<int32_t[]> small(labeller.Find_Objects_By_Size(image, 1, 1, count));
        ASSERT_EQ(count, 1);
        EXPECT_EQ(small[0], 4);
    }
    {
        // Step -1 keeps the numbers.
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        const int32_t list[] = {5};
        ASSERT_EQ(labeller.Select_objs(image, list, 1, -1), 0);
        EXPECT_EQ(image.fNobj, 1);
        EXPECT_EQ(image.fNobjtot, 10);
        EXPECT_EQ(Labels(image), "0000000005555000000000000000000000000000000\n");
    }
    {
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        const std::string before = Labels(image);
        const int32_t missing[] = {3, 10};
        const int32_t two[] = {2, 3};
        EXPECT_EQ(labeller.Select_objs(image, missing, 2, 2), -1);   // no object 10
        EXPECT_EQ(labeller.Select_objs(image, two, 2, 0), -1);       // step 0 would stack them
        EXPECT_EQ(labeller.Select_objs(image, two, 9, 1), -1);       // more than there are
        EXPECT_EQ(Labels(image), before);
        EXPECT_EQ(labeller.Select_objs(image, nullptr, 1, 1), -1);
        EXPECT_EQ(Labels(image), "0000000000000000000000000000000000000000000\n");
        EXPECT_EQ(image.fNobj, 0);
    }
}

TEST(LabelImage, ReportLines)
{
    const auto source = Mask({"#..", "..#"});
    CLabelImage image(*source, 100);
    CConnectedComponents labeller(8, 65534);
    ASSERT_EQ(labeller.Labelize_binary(image), 0);
    char path[] = "/tmp/zr-report-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const int32_t list[] = {3};
    ASSERT_EQ(labeller.print_ccfeatures_to_file(image, path, "Moire", 0, nullptr), 0);
    ASSERT_EQ(labeller.print_ccfeatures_to_file(image, path, "Second", 1, list), 0);   // appended
    std::string text;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    std::remove(path);
    const std::string header = "Object=0 is Black (background)\n"
                               "Object=1 is White (unlabeled - all params should be zero)\n"
                               "Object  size in         Gravity           Gravity         Wet           top      left  "
                               "   right   bottom\n"
                               "number  pixels          center            deviation       Surface\n";
    EXPECT_EQ(text, "Moire FILE\n" + header +
                        "       0         4      1.00,    0.50      0.71,    0.50         4    1,   0    0,   1    "
                        "2,   0    0,   1\n"
                        "       1         0      0.00,    0.00      0.00,    0.00         0    0,   2    3,   0   "
                        "-1,   0    0,  -1\n"
                        "       2         1      0.00,    0.00      0.00,    0.00         4    0,   0    0,   0    "
                        "0,   0    0,   0\n"
                        "       3         1      2.00,    1.00      0.00,    0.00         4    2,   1    2,   1    "
                        "2,   1    2,   1\n"
                        "Total Objects including Black and White=4, selected objects=4\n"
                        "WetSurface BLACK - total is 4\n"
                        "Second FILE\n" + header +
                        "       3         1      2.00,    1.00      0.00,    0.00         4    2,   1    2,   1    "
                        "2,   1    2,   1\n"
                        "Total Objects including Black and White=4, selected objects=1\n"
                        "WetSurface BLACK - total is 0\n");

    CLabelImage fresh(*source, 100);
    EXPECT_EQ(labeller.print_ccfeatures_to_file(fresh, path, "x", 0, nullptr), -1);   // nothing labelled
    EXPECT_EQ(labeller.print_ccfeatures_to_file(image, "/nonexistent/folder/report.txt", "x", 0, nullptr), -1);
}

TEST(LabelImage, RestartedPassesFinishOrStop)
{
    // A comb: ten teeth each start an object, the bottom row joins them. A table of 14 entries
    // runs out in the bottom row; the next pass starts from the joined labels and finishes.
    const std::vector<std::string> comb = {"#.#.#.#.#.#.#.#.#.#.", "#.#.#.#.#.#.#.#.#.#.", "###################."};
    {
        const auto source = Mask(comb);
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 14);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        EXPECT_EQ(image.fNobj, 1);
        EXPECT_EQ(image.fCC_stats[2].fSize, 39);
        EXPECT_NE(labeller.fMessages.find("pass stopped at"), std::string::npos);
    }
    {
        // One pass only: the partial result, measured as it stands.
        const auto source = Mask(comb);
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(1, 14);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        EXPECT_TRUE(labeller.fOverflow);
        EXPECT_EQ(labeller.fLinesLabelled, 2);
        EXPECT_GT(image.fNobj, 1);
        EXPECT_GT(image.fCC_stats[1].fSize, 0);   // the part not reached is still unlabelled
    }
    {
        // The first row needs more equivalences than the table holds: no pass can get past it.
        const auto source = Mask({"#.#.#.#.#.", "##########"});
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 3);
        EXPECT_EQ(labeller.Labelize_binary(image), -1);
        EXPECT_NE(labeller.fMessages.find("no progress"), std::string::npos);
    }
    {
        // 90,000 isolated pixels: more objects than 16-bit labels can number.
        std::vector<std::string> rows(600, std::string(600, '.'));
        for (int32_t y = 0; y < 600; y += 2)
            for (int32_t x = 0; x < 600; x += 2)
                rows[size_t(y)][size_t(x)] = '#';
        const auto source = Mask(rows);
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        EXPECT_EQ(labeller.Labelize_binary(image), -1);
        EXPECT_TRUE(labeller.fOverflow);
    }
}

TEST(LabelImage, RandomMasksMatchScipy)
{
    if (!NumpyAvailable() || std::system("/usr/bin/python3 -c 'import scipy.ndimage' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 with scipy is not installed";
    const int32_t width = 61, height = 47;
    const std::vector<double> densities = {0.2, 0.45, 0.55, 0.7};
    std::mt19937 random(143);
    std::vector<std::vector<std::string>> masks;
    std::vector<double> data;
    for (double density : densities) {
        std::bernoulli_distribution on(density);
        std::vector<std::string> rows(size_t(height), std::string(size_t(width), '.'));
        for (auto& row : rows)
            for (char& c : row) {
                c = on(random) ? '#' : '.';
                data.push_back(c == '#');
            }
        masks.push_back(rows);
    }
    // For each mask: the object count, then the sizes, the x and the y centroids.
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy("import scipy.ndimage as nd\n"
                         "for m in data.reshape(-1, " + std::to_string(height) + ", " + std::to_string(width) + "):\n"
                         "    lab, n = nd.label(m)\n"
                         "    idx = range(1, n + 1)\n"
                         "    com = np.array(nd.center_of_mass(m, lab, idx)).reshape(-1, 2)\n"
                         "    out([n], nd.sum(m, lab, idx), com[:, 1], com[:, 0])\n",
                         data, reference));
    size_t at = 0;
    for (size_t m = 0; m < masks.size(); ++m) {
        const auto source = Mask(masks[m]);
        CLabelImage image(*source, 100);
        CConnectedComponents labeller(8, 65534);
        ASSERT_EQ(labeller.Labelize_binary(image), 0);
        ASSERT_LT(at, reference.size());
        const size_t n = size_t(reference[at]);
        ASSERT_EQ(size_t(image.fNobj), n) << densities[m];
        ASSERT_LE(at + 1 + 3 * n, reference.size());
        // Both number objects in raster order of their first pixel.
        for (size_t i = 0; i < n; ++i) {
            const sCCStats& s = image.fCC_stats[i + 2];
            EXPECT_EQ(s.fSize, int32_t(reference[at + 1 + i])) << densities[m] << " object " << i;
            EXPECT_NEAR(s.fGravityX, reference[at + 1 + n + i], 1e-9) << densities[m] << " object " << i;
            EXPECT_NEAR(s.fGravityY, reference[at + 1 + 2 * n + i], 1e-9) << densities[m] << " object " << i;
        }
        at += 1 + 3 * n;
    }
    EXPECT_EQ(at, reference.size());
}

} // namespace
