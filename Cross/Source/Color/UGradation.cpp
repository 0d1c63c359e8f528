/*
 * Computes tone tables and the matching per-value gain factors, and shares eight finished tables
 * across the process. A CGradation constructor stores points and strengths, then runs each input
 * through toe expansion, exposure, film blend, toe compression, gamma, spline and, on request, L*;
 * the factor methods later redo single steps from the same stored fields. GetToneTable fills a
 * shared table on its first request, from a temporary CGradation or from BuildContrast. A
 * CGradationManager turns its encoding and kind into one of those tables and copies it into its
 * own.
 */
#include "UGradation.h"

#include "UCubicSpline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numeric>

// A film characteristic of our own: a monotone cubic through (0, 0), the nine anchor values at
// 1, 8, 32, 64, 128, 256, 512, 768 and 1023, and (1024, 1). It lifts the shadows slightly, is
// steepest around a quarter of the input range and rolls the highlights off into a shoulder.
const double kFilmCurve[kFilmCurveEntries] = {
    0.00000000, 0.00078000, 0.00153792, 0.00226704, 0.00298877, 0.00372451, 0.00449569, 0.00532372,
    0.00623000, 0.00721036, 0.00824480, 0.00933101, 0.01046669, 0.01164953, 0.01287724, 0.01414750,
    0.01545802, 0.01680648, 0.01819058, 0.01960802, 0.02105649, 0.02253370, 0.02403733, 0.02556508,
    0.02711464, 0.02868372, 0.03027000, 0.03187119, 0.03348497, 0.03510905, 0.03674112, 0.03837887,
    0.04002000, 0.04167965, 0.04337369, 0.04510095, 0.04686024, 0.04865038, 0.05047020, 0.05231850,
    0.05419412, 0.05609586, 0.05802255, 0.05997300, 0.06194603, 0.06394047, 0.06595513, 0.06798883,
    0.07004038, 0.07210861, 0.07419234, 0.07629038, 0.07840156, 0.08052468, 0.08265858, 0.08480206,
    0.08695396, 0.08911307, 0.09127824, 0.09344826, 0.09562197, 0.09779818, 0.09997571, 0.10215338,
    0.10433000, 0.10651638, 0.10872366, 0.11095120, 0.11319837, 0.11546451, 0.11774898, 0.12005115,
    0.12237036, 0.12470598, 0.12705736, 0.12942385, 0.13180482, 0.13419963, 0.13660762, 0.13902815,
    0.14146059, 0.14390429, 0.14635861, 0.14882290, 0.15129651, 0.15377882, 0.15626917, 0.15876692,
    0.16127143, 0.16378205, 0.16629814, 0.16881906, 0.17134417, 0.17387282, 0.17640436, 0.17893817,
    0.18147358, 0.18400997, 0.18654668, 0.18908308, 0.19161851, 0.19415234, 0.19668393, 0.19921263,
    0.20173779, 0.20425878, 0.20677495, 0.20928566, 0.21179027, 0.21428813, 0.21677859, 0.21926103,
    0.22173478, 0.22419922, 0.22665369, 0.22909755, 0.23153017, 0.23395089, 0.23635908, 0.23875409,
    0.24113527, 0.24350200, 0.24585361, 0.24818947, 0.25050894, 0.25281137, 0.25509612, 0.25736254,
    0.25961000, 0.26184897, 0.26409026, 0.26633374, 0.26857930, 0.27082678, 0.27307607, 0.27532704,
    0.27757955, 0.27983347, 0.28208868, 0.28434504, 0.28660243, 0.28886071, 0.29111976, 0.29337944,
    0.29563962, 0.29790018, 0.30016098, 0.30242189, 0.30468279, 0.30694354, 0.30920402, 0.31146409,
    0.31372362, 0.31598248, 0.31824055, 0.32049769, 0.32275378, 0.32500867, 0.32726225, 0.32951439,
    0.33176494, 0.33401379, 0.33626080, 0.33850585, 0.34074879, 0.34298951, 0.34522787, 0.34746374,
    0.34969699, 0.35192750, 0.35415513, 0.35637975, 0.35860123, 0.36081944, 0.36303426, 0.36524555,
    0.36745317, 0.36965701, 0.37185693, 0.37405281, 0.37624450, 0.37843188, 0.38061483, 0.38279320,
    0.38496688, 0.38713573, 0.38929961, 0.39145841, 0.39361199, 0.39576022, 0.39790297, 0.40004011,
    0.40217151, 0.40429704, 0.40641657, 0.40852997, 0.41063711, 0.41273786, 0.41483209, 0.41691967,
    0.41900047, 0.42107436, 0.42314121, 0.42520089, 0.42725326, 0.42929821, 0.43133560, 0.43336529,
    0.43538716, 0.43740108, 0.43940693, 0.44140455, 0.44339384, 0.44537466, 0.44734687, 0.44931036,
    0.45126498, 0.45321061, 0.45514712, 0.45707437, 0.45899225, 0.46090061, 0.46279933, 0.46468828,
    0.46656733, 0.46843634, 0.47029519, 0.47214375, 0.47398188, 0.47580947, 0.47762637, 0.47943246,
    0.48122760, 0.48301167, 0.48478454, 0.48654608, 0.48829615, 0.49003463, 0.49176138, 0.49347629,
    0.49517920, 0.49687001, 0.49854857, 0.50021476, 0.50186844, 0.50350949, 0.50513778, 0.50675317,
    0.50835554, 0.50994475, 0.51152068, 0.51308319, 0.51463216, 0.51616746, 0.51768895, 0.51919651,
    0.52069000, 0.52217502, 0.52365724, 0.52513666, 0.52661329, 0.52808711, 0.52955813, 0.53102634,
    0.53249175, 0.53395435, 0.53541414, 0.53687112, 0.53832528, 0.53977663, 0.54122516, 0.54267087,
    0.54411377, 0.54555384, 0.54699108, 0.54842550, 0.54985710, 0.55128586, 0.55271180, 0.55413490,
    0.55555517, 0.55697260, 0.55838720, 0.55979895, 0.56120787, 0.56261394, 0.56401717, 0.56541755,
    0.56681509, 0.56820977, 0.56960161, 0.57099059, 0.57237672, 0.57375999, 0.57514040, 0.57651795,
    0.57789265, 0.57926448, 0.58063344, 0.58199954, 0.58336277, 0.58472313, 0.58608062, 0.58743523,
    0.58878697, 0.59013584, 0.59148182, 0.59282493, 0.59416515, 0.59550249, 0.59683694, 0.59816851,
    0.59949719, 0.60082298, 0.60214587, 0.60346588, 0.60478298, 0.60609719, 0.60740850, 0.60871691,
    0.61002242, 0.61132503, 0.61262473, 0.61392152, 0.61521540, 0.61650637, 0.61779443, 0.61907957,
    0.62036180, 0.62164111, 0.62291750, 0.62419097, 0.62546152, 0.62672914, 0.62799384, 0.62925561,
    0.63051445, 0.63177035, 0.63302333, 0.63427337, 0.63552047, 0.63676464, 0.63800586, 0.63924415,
    0.64047949, 0.64171188, 0.64294133, 0.64416783, 0.64539138, 0.64661198, 0.64782963, 0.64904432,
    0.65025605, 0.65146482, 0.65267064, 0.65387349, 0.65507338, 0.65627030, 0.65746425, 0.65865524,
    0.65984325, 0.66102830, 0.66221037, 0.66338946, 0.66456558, 0.66573871, 0.66690887, 0.66807604,
    0.66924023, 0.67040144, 0.67155965, 0.67271488, 0.67386711, 0.67501636, 0.67616260, 0.67730585,
    0.67844611, 0.67958336, 0.68071761, 0.68184886, 0.68297711, 0.68410235, 0.68522458, 0.68634380,
    0.68746001, 0.68857320, 0.68968338, 0.69079054, 0.69189469, 0.69299582, 0.69409392, 0.69518900,
    0.69628105, 0.69737008, 0.69845608, 0.69953905, 0.70061898, 0.70169588, 0.70276975, 0.70384058,
    0.70490837, 0.70597312, 0.70703483, 0.70809349, 0.70914911, 0.71020168, 0.71125120, 0.71229767,
    0.71334109, 0.71438146, 0.71541876, 0.71645301, 0.71748420, 0.71851233, 0.71953740, 0.72055940,
    0.72157834, 0.72259421, 0.72360700, 0.72461673, 0.72562338, 0.72662696, 0.72762747, 0.72862489,
    0.72961923, 0.73061050, 0.73159868, 0.73258377, 0.73356578, 0.73454470, 0.73552053, 0.73649326,
    0.73746291, 0.73842946, 0.73939291, 0.74035326, 0.74131051, 0.74226466, 0.74321571, 0.74416365,
    0.74510848, 0.74605021, 0.74698882, 0.74792432, 0.74885671, 0.74978598, 0.75071214, 0.75163517,
    0.75255509, 0.75347188, 0.75438554, 0.75529609, 0.75620350, 0.75710778, 0.75800894, 0.75890696,
    0.75980184, 0.76069359, 0.76158220, 0.76246768, 0.76335001, 0.76422919, 0.76510524, 0.76597813,
    0.76684788, 0.76771448, 0.76857792, 0.76943822, 0.77029535, 0.77114934, 0.77200016, 0.77284782,
    0.77369232, 0.77453366, 0.77537183, 0.77620683, 0.77703867, 0.77786734, 0.77869283, 0.77951515,
    0.78033429, 0.78115026, 0.78196305, 0.78277265, 0.78357908, 0.78438232, 0.78518238, 0.78597924,
    0.78677292, 0.78756341, 0.78835070, 0.78913480, 0.78991571, 0.79069341, 0.79146792, 0.79223923,
    0.79300733, 0.79377223, 0.79453392, 0.79529241, 0.79604768, 0.79679974, 0.79754859, 0.79829423,
    0.79903665, 0.79977585, 0.80051183, 0.80124459, 0.80197412, 0.80270044, 0.80342352, 0.80414337,
    0.80486000, 0.80557433, 0.80628731, 0.80699893, 0.80770919, 0.80841809, 0.80912563, 0.80983181,
    0.81053663, 0.81124008, 0.81194216, 0.81264288, 0.81334223, 0.81404021, 0.81473682, 0.81543205,
    0.81612591, 0.81681840, 0.81750951, 0.81819924, 0.81888759, 0.81957457, 0.82026016, 0.82094436,
    0.82162719, 0.82230862, 0.82298867, 0.82366733, 0.82434461, 0.82502049, 0.82569498, 0.82636807,
    0.82703977, 0.82771007, 0.82837898, 0.82904649, 0.82971260, 0.83037730, 0.83104061, 0.83170251,
    0.83236300, 0.83302209, 0.83367977, 0.83433604, 0.83499089, 0.83564434, 0.83629638, 0.83694700,
    0.83759620, 0.83824399, 0.83889035, 0.83953530, 0.84017883, 0.84082093, 0.84146161, 0.84210087,
    0.84273870, 0.84337510, 0.84401007, 0.84464362, 0.84527573, 0.84590640, 0.84653565, 0.84716346,
    0.84778983, 0.84841476, 0.84903825, 0.84966031, 0.85028092, 0.85090009, 0.85151781, 0.85213408,
    0.85274891, 0.85336229, 0.85397423, 0.85458470, 0.85519373, 0.85580130, 0.85640742, 0.85701208,
    0.85761529, 0.85821703, 0.85881731, 0.85941614, 0.86001349, 0.86060939, 0.86120382, 0.86179678,
    0.86238827, 0.86297830, 0.86356685, 0.86415393, 0.86473954, 0.86532367, 0.86590633, 0.86648750,
    0.86706720, 0.86764542, 0.86822216, 0.86879742, 0.86937119, 0.86994347, 0.87051427, 0.87108358,
    0.87165141, 0.87221774, 0.87278258, 0.87334592, 0.87390777, 0.87446813, 0.87502699, 0.87558435,
    0.87614021, 0.87669457, 0.87724742, 0.87779878, 0.87834863, 0.87889697, 0.87944380, 0.87998913,
    0.88053294, 0.88107524, 0.88161603, 0.88215531, 0.88269307, 0.88322931, 0.88376404, 0.88429725,
    0.88482893, 0.88535909, 0.88588773, 0.88641485, 0.88694044, 0.88746450, 0.88798703, 0.88850804,
    0.88902751, 0.88954545, 0.89006185, 0.89057672, 0.89109006, 0.89160185, 0.89211211, 0.89262082,
    0.89312800, 0.89363363, 0.89413772, 0.89464026, 0.89514125, 0.89564070, 0.89613859, 0.89663494,
    0.89712973, 0.89762297, 0.89811466, 0.89860479, 0.89909336, 0.89958037, 0.90006582, 0.90054971,
    0.90103204, 0.90151281, 0.90199200, 0.90246964, 0.90294570, 0.90342019, 0.90389312, 0.90436447,
    0.90483425, 0.90530245, 0.90576908, 0.90623413, 0.90669761, 0.90715950, 0.90761981, 0.90807854,
    0.90853569, 0.90899125, 0.90944522, 0.90989761, 0.91034841, 0.91079762, 0.91124523, 0.91169126,
    0.91213568, 0.91257852, 0.91301975, 0.91345939, 0.91389743, 0.91433387, 0.91476871, 0.91520194,
    0.91563357, 0.91606359, 0.91649201, 0.91691881, 0.91734401, 0.91776759, 0.91818956, 0.91860992,
    0.91902867, 0.91944579, 0.91986130, 0.92027519, 0.92068746, 0.92109811, 0.92150714, 0.92191454,
    0.92232031, 0.92272446, 0.92312698, 0.92352787, 0.92392713, 0.92432475, 0.92472075, 0.92511510,
    0.92550783, 0.92589891, 0.92628836, 0.92667616, 0.92706233, 0.92744685, 0.92782973, 0.92821096,
    0.92859054, 0.92896848, 0.92934477, 0.92971941, 0.93009239, 0.93046373, 0.93083340, 0.93120143,
    0.93156779, 0.93193250, 0.93229554, 0.93265693, 0.93301665, 0.93337471, 0.93373111, 0.93408584,
    0.93443890, 0.93479029, 0.93514001, 0.93548806, 0.93583444, 0.93617914, 0.93652217, 0.93686352,
    0.93720319, 0.93754118, 0.93787750, 0.93821213, 0.93854507, 0.93887633, 0.93920591, 0.93953380,
    0.93986000, 0.94018497, 0.94050918, 0.94083262, 0.94115530, 0.94147722, 0.94179838, 0.94211877,
    0.94243840, 0.94275728, 0.94307539, 0.94339275, 0.94370934, 0.94402519, 0.94434027, 0.94465460,
    0.94496817, 0.94528099, 0.94559305, 0.94590437, 0.94621493, 0.94652473, 0.94683379, 0.94714210,
    0.94744966, 0.94775646, 0.94806252, 0.94836784, 0.94867240, 0.94897623, 0.94927930, 0.94958163,
    0.94988322, 0.95018406, 0.95048416, 0.95078352, 0.95108214, 0.95138002, 0.95167716, 0.95197356,
    0.95226922, 0.95256414, 0.95285833, 0.95315178, 0.95344449, 0.95373647, 0.95402772, 0.95431823,
    0.95460801, 0.95489706, 0.95518538, 0.95547296, 0.95575982, 0.95604595, 0.95633135, 0.95661602,
    0.95689996, 0.95718318, 0.95746567, 0.95774744, 0.95802848, 0.95830880, 0.95858840, 0.95886727,
    0.95914542, 0.95942286, 0.95969957, 0.95997556, 0.96025083, 0.96052539, 0.96079923, 0.96107235,
    0.96134476, 0.96161645, 0.96188742, 0.96215769, 0.96242724, 0.96269607, 0.96296420, 0.96323161,
    0.96349832, 0.96376431, 0.96402960, 0.96429418, 0.96455805, 0.96482121, 0.96508367, 0.96534542,
    0.96560647, 0.96586681, 0.96612645, 0.96638539, 0.96664363, 0.96690116, 0.96715800, 0.96741413,
    0.96766957, 0.96792430, 0.96817834, 0.96843169, 0.96868433, 0.96893628, 0.96918754, 0.96943810,
    0.96968797, 0.96993715, 0.97018563, 0.97043342, 0.97068052, 0.97092694, 0.97117266, 0.97141769,
    0.97166204, 0.97190570, 0.97214867, 0.97239096, 0.97263256, 0.97287347, 0.97311371, 0.97335326,
    0.97359213, 0.97383031, 0.97406782, 0.97430465, 0.97454079, 0.97477626, 0.97501105, 0.97524516,
    0.97547860, 0.97571136, 0.97594344, 0.97617485, 0.97640559, 0.97663565, 0.97686504, 0.97709376,
    0.97732181, 0.97754919, 0.97777590, 0.97800193, 0.97822731, 0.97845201, 0.97867604, 0.97889941,
    0.97912212, 0.97934416, 0.97956554, 0.97978625, 0.98000630, 0.98022569, 0.98044441, 0.98066248,
    0.98087989, 0.98109663, 0.98131272, 0.98152815, 0.98174293, 0.98195705, 0.98217051, 0.98238332,
    0.98259547, 0.98280697, 0.98301781, 0.98322801, 0.98343755, 0.98364645, 0.98385469, 0.98406228,
    0.98426923, 0.98447552, 0.98468117, 0.98488617, 0.98509053, 0.98529424, 0.98549731, 0.98569973,
    0.98590151, 0.98610265, 0.98630315, 0.98650301, 0.98670222, 0.98690080, 0.98709873, 0.98729603,
    0.98749270, 0.98768872, 0.98788411, 0.98807886, 0.98827298, 0.98846647, 0.98865932, 0.98885154,
    0.98904313, 0.98923408, 0.98942441, 0.98961411, 0.98980317, 0.98999161, 0.99017942, 0.99036661,
    0.99055317, 0.99073910, 0.99092441, 0.99110909, 0.99129315, 0.99147659, 0.99165940, 0.99184160,
    0.99202317, 0.99220413, 0.99238446, 0.99256418, 0.99274328, 0.99292176, 0.99309962, 0.99327687,
    0.99345351, 0.99362953, 0.99380493, 0.99397973, 0.99415391, 0.99432748, 0.99450043, 0.99467278,
    0.99484452, 0.99501565, 0.99518618, 0.99535609, 0.99552540, 0.99569410, 0.99586220, 0.99602969,
    0.99619658, 0.99636287, 0.99652855, 0.99669364, 0.99685812, 0.99702200, 0.99718528, 0.99734796,
    0.99751005, 0.99767153, 0.99783242, 0.99799272, 0.99815241, 0.99831152, 0.99847003, 0.99862794,
    0.99878527, 0.99894200, 0.99909814, 0.99925369, 0.99940865, 0.99956302, 0.99971680, 0.99987000,
    1.00000000,
};

namespace {

// Cut-off for values treated as black: the factor methods that divide by x answer 0 at or below it
// instead of dividing by something near zero.
constexpr double kTiny = 1e-7;
// The gamma-encoded 18 % grey, 0.18^(1/2.2): the curve points are moved so that the middle of
// the curve's x range falls on it.
constexpr double kPivot = 0.4586564468643811;
constexpr double kHighlightShape = 1.7777777777777777;   // 16/9: the roll-off meets x = 0.25 smoothly

// Point sets of the three contrast curves (x the same for all; y per set).
constexpr int32_t kSetPoints = 6;
constexpr double kSetX[kSetPoints] = {0, 0.125, 0.25, 0.5, 0.75, 1.0};
// Row 0 equals kSetX, so it is the straight line; rows 1 and 2 pull the quarter points further
// down and up around a fixed 0.5, which steepens the middle.
constexpr double kSetY[3][kSetPoints] = {
    {0, 0.125, 0.25, 0.5, 0.75, 1.0},
    {0, 0.0859375, 0.21875, 0.5, 0.76171875, 1.0},
    {0, 0.05859375, 0.1875, 0.5, 0.78125, 1.0},
};

// The CIE L* of x, over 100.
double LStar(double x)
{
    // Below the threshold the cube root gives way to a straight line through 0; both branches give
    // 0.08 there, so the curve has no jump.
    return x > 0.008856451679035631 ? (116 * std::cbrt(x) - 16) / 100 : 903.2962962962963 * x / 100;
}

// Truncated to 16 bits; negative (and undefined) values give 0, 65535 and above 65535.
uint16_t Entry(double y)
{
    // The scale is 65536, matching the i / 65536 of the callers, so an unchanged x gives back
    // exactly its own index.
    const double v = y * 65536;
    // Written as a negated test because a NaN fails every comparison: v <= 0 would let it through
    // to the integer conversion, which is undefined for it.
    if (!(v > 0))
        return 0;
    // The cap has to come before the conversion, since a double outside the range of uint16_t has
    // no defined result.
    return v >= 65535 ? 65535 : uint16_t(v);
}

// A natural cubic spline through the points, built once and evaluated many times.
class CPointSpline {
public:
    // Keeps the pointers and copies no points, so both arrays must outlive the object and stay
    // unchanged after Init has derived fY2 from them.
    CPointSpline(const double* x, const double* y, int32_t n) : fX(x), fY(y), fN(n) { fSpline.Init(x, y, n); }
    double operator()(double x) const
    {
        double y = 0;
        splint(fX, fY, fSpline.fY2, fN, &y, x);
        return y;
    }

private:
    const double* fX;
    const double* fY;
    int32_t fN;
    CCubicSpline fSpline;
};

}   // namespace

// ---------------------------------------------------------------------------------------------

CGradation::CGradation(bool gammaOutput, const double* pointX, const double* pointY, int32_t pointCount,
                       bool curveOnly, double blackPoint, double film, double exposure, bool lStarOutput)
    : fTable(kEntries)
{
    // The order matters: the Compute methods read the moved points, the film strength and the
    // exposure from the fields, so all of these must be set before either one runs.
    SetPoints(pointX, pointY, pointCount);
    // Scales the parameters to working units: film 25 becomes 0.25, exposure 25 becomes 0.5 EV and
    // black point 80 becomes 0.1. The black point does not enter the table; only
    // GetBlackPointFactor reads it.
    fFilmStrength = film / 100;
    fWhitePoint = 1;
    fBlackPoint = blackPoint / 800;
    fExposure = exposure / 50;
    // In curve-only mode the points, film, exposure and gammaOutput leave the table untouched, but
    // the stored values still drive the factor methods.
    if (curveOnly)
        ComputeCurveOnly(lStarOutput);
    else
        ComputeCurve(gammaOutput, lStarOutput);
}

CGradation::~CGradation() = default;

void CGradation::SetPoints(const double* pointX, const double* pointY, int32_t pointCount)
{
    std::fill(std::begin(fPointX), std::end(fPointX), 0.0);
    std::fill(std::begin(fPointY), std::end(fPointY), 0.0);
    // Without a usable curve the points become (0, 0) and (1, 1). This returns before the move
    // below, which would leave that line as it is anyway.
    if (pointCount < 2 || pointX == nullptr || pointY == nullptr) {
        fPointCount = 2;
        fPointX[1] = fPointY[1] = 1;
        return;
    }
    // Points past kMaxPoints are dropped from the end, so a longer list also loses its closing
    // point.
    fPointCount = std::min(pointCount, kMaxPoints);
    std::copy(pointX, pointX + fPointCount, fPointX);
    std::copy(pointY, pointY + fPointCount, fPointY);
    // Every point but the first moves along x so that the middle of the range lands on the
    // encoded mid grey; its slope from the origin (y / x) stays.
    for (int32_t i = 1; i < fPointCount; ++i) {
        // For example (0.25, 0.21875) moves to x = 2 * 0.45866 * 0.25 = 0.22933 and y = 0.22933 *
        // 0.875 = 0.20066, while x = 0.5 lands on 0.45866 and x = 1 stays at 1. Since y / x is
        // kept, a straight line remains straight.
        const double x = fPointX[i];
        const double moved = x < kPivot ? 2 * kPivot * x : 1 - 2 * (1 - kPivot) * (1 - x);
        // A further point at x = 0 has no slope to keep, so its y stays as given; this test also
        // prevents the division by zero.
        if (x != 0)
            fPointY[i] = moved * fPointY[i] / x;
        fPointX[i] = moved;
    }
}

void CGradation::ComputeCurveOnly(bool lStarOutput)
{
    // For example i = 32768 is x = 0.5, which gamma encodes to 0.72974 and is stored as 47824.
    for (int32_t i = 0; i < kEntries; ++i) {
        const double x = i / 65536.0;
        fTable[i] = Entry(lStarOutput ? LStar(x) : std::pow(x, 1 / 2.2));
    }
}

double CGradation::Exposed(double x1) const
{
    // Up to 0.25 exposure is a plain gain of 2^EV; above that a parabola takes over, so that 1
    // still maps to 1 instead of being pushed past the range.
    const double h = std::exp2(fExposure);
    if (x1 <= 0.25)
        return h * x1;
    // The coefficients make the parabola pass through (0.25, h / 4) with slope h and through (1,
    // 1). At 0.5 EV h is 1.41421, m is -0.73638 and o is 1.78240, which gives 0.35355 at x = 0.25,
    // the same as the straight part. The slope at 1 is (8 - 5h) / 3, so the curve rises all the
    // way only while h is at most 1.6.
    const double m = (1 - h) * kHighlightShape;
    const double o = h - m / 2;
    return m * x1 * x1 + o * x1 + (1 - m - o);
}

// The film curve at x by linear interpolation; beyond 1 it extrapolates from the last two entries.
double CGradation::FilmValue(double x) const
{
    const double position = 1024 * x;
    // Held to 1023 so that index + 1 is still the last entry, and held before the conversion so
    // that a huge x cannot overflow the integer. The fraction is not held, which is what lets x
    // beyond either end extrapolate.
    const int32_t index = int32_t(std::clamp(position, 0.0, 1023.0));
    const double fraction = position - index;
    // For x = 0.18 the position is 184.32, so the result lies 0.32 of the way from entry 184 to
    // entry 185: about 0.38566.
    return kFilmCurve[index] + fraction * (kFilmCurve[index + 1] - kFilmCurve[index]);
}

void CGradation::ComputeCurve(bool gammaOutput, bool lStarOutput)
{
    // Built once outside the loop, because setting up the spline for each of the 65,536 entries
    // would repeat the same work.
    const CPointSpline spline(fPointX, fPointY, fPointCount);
    const double f = fFilmStrength;
    for (int32_t i = 0; i < kEntries; ++i) {
        const double x = i / 65536.0;
        // Toe expansion; continuous at 0.25 and keeps 1 at 1.
        const double x1 = x <= 0.25 ? 1.2195130500620739 * x
                                    : -0.39024542233257575 * x * x + 1.4146357612283618 * x - 0.024390338895786012;
        // Exposure acts on the expanded value, before film. With neither of them active, the
        // expansion and the later compression cancel for inputs up to about 0.205: 0.1 becomes
        // 0.12195 and then 0.1 again.
        const double x2 = Exposed(x1);
        // The power 1.8 brings the film value back to the scale of x2, so the two can be mixed by
        // strength. Mid grey hardly moves: 0.18 reads 0.38566 from the film curve, and 0.38566^1.8
        // is again about 0.18.
        const double x3 = x2 <= kTiny ? 0 : (1 - f) * x2 + f * std::pow(FilmValue(x2), 1.8);
        // Toe compression, the inverse shape of the expansion.
        double x4 = x3 <= 0.25 ? 0.8199994251386645 * x3
                               : 0.3200010219757075 * x3 * x3 + 0.6599989141508108 * x3 + 0.020000063873481744;
        // Encoding comes before the spline because SetPoints has centred the points on the encoded
        // mid grey; without gammaOutput the spline works on the linear value.
        if (gammaOutput)
            x4 = std::pow(x4, 1 / 2.2);
        double x5 = x4 <= kTiny ? 0 : spline(x4);
        // The power 2.2 undoes the gamma encoding before L* is applied, so this path expects
        // gammaOutput to be set as well. The clamp is needed because a negative base with a
        // fractional exponent gives NaN.
        if (lStarOutput)
            x5 = LStar(std::pow(std::max(x5, 0.0), 2.2));   // a spline may dip below 0 near black
        fTable[i] = Entry(x5);
    }
}

double CGradation::Spline(double x) const
{
    // Sets up a new spline on every call, so GetCurveFactor and GetBlendedCurveFactor cost far
    // more per value than a table read. It uses the points as they are now; changing them later
    // affects these factors but not fTable.
    return CPointSpline(fPointX, fPointY, fPointCount)(x);
}

double CGradation::GetExposureFactor(double x) const
{
    // On the straight part Exposed(x) / x is simply 2^EV; answering it directly also covers x = 0,
    // where the division would fail.
    if (x <= 0.25)
        return std::exp2(fExposure);
    return Exposed(x) / x;
}

double CGradation::GetFilmFactor(bool single, double x, double c) const
{
    if (x <= kTiny)
        return 0;
    const double f = fFilmStrength;
    const double e = std::pow(FilmValue(x), 1.8);
    // The gain of the film blend at the reduced strength c * f. Calling once with single set and
    // once without, for the same x and c, gives two factors whose product is the gain at full
    // strength f, so the film step can be applied in two parts; with c = 1 the second part is 1.
    const double g = ((1 - c * f) * x + e * c * f) / x;
    if (single)
        return g;
    return (((1 - f) * x + e * f) / x) / g;
}

double CGradation::GetCurveFactor(double x) const
{
    return x <= kTiny ? 0 : Spline(x) / x;
}

double CGradation::GetBlackPointFactor(double x) const
{
    // Zero up to a - w, a straight line of slope b from a + w on, and a parabola joining them. The
    // slope b takes the black point to 0 and the white point to 1, so a must stay below
    // fWhitePoint. With a = 0 the width is 0 and the factor is 1 for x up to 1.
    const double a = fBlackPoint;
    const double b = 1 / (fWhitePoint - a);
    // Half the width of the soft part, limited to a / 2 so that it begins above 0. For a = 0.1, b
    // is 1.1111 and w is min(0.05625, 0.05) = 0.05, so the parabola runs from 0.05 to 0.15.
    const double w = std::min(0.0625 / b, a / 2);
    if (x <= kTiny || x <= a - w)
        return 0;
    // The output is capped at 1 before dividing, so that x times the factor does not pass 1 for
    // inputs above the white point.
    if (x >= a + w)
        return std::min(1.0, b * (x - a)) / x;
    if (w == 0)
        return 0;
    // The parabola starts with slope 0 and reaches b * w with slope b at a + w, so it joins both
    // neighbours without a kink. For a = 0.1 and x = 0.15, d is 0.1 and the output 0.05556, the
    // same as b * (x - a).
    const double d = x - (a - w);
    return d * d * (b / (4 * w)) / x;
}

double CGradation::GetBlendedCurveFactor(bool single, double x, double c) const
{
    if (x <= kTiny)
        return 0;
    // The split works as in GetFilmFactor: the two answers for the same x and c multiply to the
    // full ratio. With ratio 1.2 and c = 0.25 they are 1.05 and 1.14286.
    const double ratio = Spline(x) / x;
    const double blended = 1 - c + c * ratio;
    return single ? blended : ratio / blended;
}

// ---------------------------------------------------------------------------------------------

namespace {

using tToneTable = std::array<uint16_t, CGradation::kEntries>;
// Must equal the number of eToneTable values, since the enum value is used directly as the index
// into the tables and the flags.
constexpr int32_t kToneTableCount = 8;
// Static storage, about 1 MB in all, so the pointers GetToneTable hands out stay valid and never
// move while the program runs.
tToneTable gToneTables[kToneTableCount];
std::once_flag gToneTablesOnce[kToneTableCount];

void CopyTable(const CGradation& gradation, eToneTable which)
{
    std::copy(gradation.fTable.begin(), gradation.fTable.end(), gToneTables[int32_t(which)].begin());
}

// The contrast curve: an S around the middle of a strongly lifted range, then a power back.
void BuildContrast(tToneTable& table, double a, double b, double strength)
{
    // The slope of r + d is smallest at both ends, where it is 1 - c, so a strength of up to 50
    // keeps the table rising. The 48 in use gives c = 0.96.
    const double c = strength / 50;
    for (int32_t i = 0; i < CGradation::kEntries; ++i) {
        const double r = std::pow(i / 65536.0, 1 / b) * 65536;
        // Two parabolas, negative below the middle and positive above it, and 0 at 0, 32768 and
        // 65536. With c = 0.96, r = 16384 is lowered by 7864 and r = 49152 raised by the same
        // amount.
        const double d = r < 32768 ? c * r * r / 32768 - c * r
                                   : c * (65536 - r) - c * (65536 - r) * (65536 - r) / 32768;
        // The lift by 1 / b and this power together place the fixed middle of the S: with a = 0.76
        // and b = 4.1, input 0.058 gives r = 32768 and comes out near 0.40.
        const double v = std::pow((r + d) / 65536, 1 / a) * 65536;
        table[i] = !(v >= 0) ? 0 : v >= 65535 ? 65535 : uint16_t(v);
    }
}

// One table, the first time it is asked for: a run uses one or two of the eight, and each costs
// 65,536 curve evaluations.
void BuildToneTable(eToneTable which)
{
    const auto copy = [which](const CGradation& gradation) { CopyTable(gradation, which); };
    switch (which) {
    case eToneTable::kContrast:
        BuildContrast(gToneTables[int32_t(eToneTable::kContrast)], 0.76, 4.1, 48);
        return;
    case eToneTable::kGamma:
        copy(CGradation(true, nullptr, nullptr, 0, true, 0, 0, 0, false));
        return;
    case eToneTable::kLStar:
        copy(CGradation(true, nullptr, nullptr, 0, true, 0, 0, 0, true));
        return;
    default:
        break;
    }
    // The tables that go through the full curve. A new eToneTable value needs a case above or a
    // row here; with neither, its table would be handed out filled with zeros.
    const struct {
        eToneTable fWhich;
        int32_t fSet;   // -1: no points
        double fFilm;
        bool fLStar;
    } curves[] = {
        {eToneTable::kLinear, 0, 25, false},        {eToneTable::kMedium, 1, 25, false},
        {eToneTable::kStrong, 2, 25, false},        {eToneTable::kExposure, -1, 0, false},
        {eToneTable::kMediumLStar, 1, 25, true},
    };
    for (const auto& c : curves)
        if (c.fWhich == which) {
            const double* y = c.fSet < 0 ? nullptr : kSetY[c.fSet];
            // Exposure 25 applies to every row, so each of these tables has a lift of half an EV.
            // Without points the constructor falls back to the straight line, which leaves
            // kExposure with the toe, the lift and the gamma encoding.
            copy(CGradation(true, c.fSet < 0 ? nullptr : kSetX, y, c.fSet < 0 ? 0 : kSetPoints, false, 0, c.fFilm, 25,
                            c.fLStar));
        }
}

eToneTable SelectionOf(int32_t encoding, int32_t kind)
{
    // Every encoding other than 1 counts as L*, and there only kind 7, the plain encoding,
    // differs; the remaining kinds share one medium table.
    if (encoding != 1)
        return kind == 7 ? eToneTable::kLStar : eToneTable::kMediumLStar;
    // Indexed by kind, whose order is not that of eToneTable. Kinds 2, 4 and 6 share the medium
    // table, which also serves any kind outside 0 to 7.
    constexpr eToneTable kByKind[] = {eToneTable::kContrast, eToneTable::kLinear, eToneTable::kMedium,
                                      eToneTable::kStrong,   eToneTable::kMedium, eToneTable::kExposure,
                                      eToneTable::kMedium,   eToneTable::kGamma};
    return kind >= 0 && kind < int32_t(std::size(kByKind)) ? kByKind[kind] : eToneTable::kMedium;
}

}   // namespace

const uint16_t* GetToneTable(eToneTable which)
{
    // Every manager of every thread reads these; none may see one half filled.
    const int32_t index = int32_t(which);
    // Must come before call_once, which would otherwise pick a flag outside the array for a value
    // cast from an arbitrary integer.
    if (index < 0 || index >= kToneTableCount)
        return nullptr;
    // Threads asking for the same table wait until it is complete, while different tables can be
    // built at the same time because each has its own flag. If building throws, the flag stays
    // unset and the next request tries again. The build must not request the same table through
    // here, or it would wait on itself.
    std::call_once(gToneTablesOnce[index], BuildToneTable, which);
    return gToneTables[index].data();
}

CGradationManager::CGradationManager() : CGradationManager(2, 1) {}

CGradationManager::CGradationManager(int32_t kind, int32_t encoding)
    : fEncoding(encoding), fTable(kEntries), fKind(kind)
{
    std::iota(fTable.begin(), fTable.end(), uint16_t(0));
    SetCurves();
    // Needs fEncoding and fKind from the initialiser list and fTable at full size, because the
    // copy writes into existing elements and does not grow the vector.
    SelectTable();
}

CGradationManager::~CGradationManager() = default;

void CGradationManager::SetCurves()
{
    // Copies the three sets as given, without the move SetPoints makes. Only the first six slots
    // of each array are filled and the rest stay 0, so readers must go by the counts. SelectTable
    // does not read these fields, so editing them changes no table.
    double* xs[3] = {fCurve1X, fCurve2X, fCurve3X};
    double* ys[3] = {fCurve1Y, fCurve2Y, fCurve3Y};
    for (int32_t set = 0; set < 3; ++set) {
        std::copy(std::begin(kSetX), std::end(kSetX), xs[set]);
        std::copy(std::begin(kSetY[set]), std::end(kSetY[set]), ys[set]);
    }
    fCurve1Count = fCurve2Count = fCurve3Count = kSetPoints;
}

const uint16_t* CGradationManager::SelectTable()
{
    // SelectionOf falls back to a valid table for any input, so the pointer is not null and can be
    // copied from without a check.
    const uint16_t* shared = GetToneTable(SelectionOf(fEncoding, fKind));
    std::copy(shared, shared + kEntries, fTable.begin());
    return shared;
}

const uint16_t* CGradationManager::SetKind(int32_t kind)
{
    fKind = kind;
    // The answer is the shared table, which later selections leave alone; GetTable gives the
    // manager's own copy, which the next selection overwrites.
    return SelectTable();
}

const uint16_t* CGradationManager::SetKindAndEncoding(int32_t kind, int32_t encoding)
{
    // Both fields are set before the one selection, so no table is built or copied for a mix of
    // old and new values.
    fKind = kind;
    fEncoding = encoding;
    SelectTable();
    return fTable.data();
}

double CGradationManager::InverseLookup(uint16_t v) const
{
    // An emptied table is treated as the identity, which also keeps the read of the first entry
    // below valid.
    if (fTable.empty())
        return v / 65535.0;
    // The scan below runs from the dark end, so bright values take the most steps. With entries
    // 100 at index 9 and 104 at index 10, v = 101 gives (0.25 + 9) / 65535. If several
    // neighbouring entries equal v, the last of them is the answer.
    if (v < fTable[0])
        return 0;
    // The first step that passes v; before it every entry was at most v, so the step rises.
    for (int32_t i = 0; i + 1 < kEntries; ++i)
        if (v < fTable[i + 1])
            return ((double(v) - fTable[i]) / (double(fTable[i + 1]) - fTable[i]) + i) / 65535;
    // Reached when no later entry exceeds v, which includes v equal to the highest entry; 65535
    // therefore gives 1 with any full table.
    return 1;
}

const uint16_t* CGradationManager::GetDefaultTable()
{
    return GetToneTable(eToneTable::kMedium);
}
