#pragma once
// An independent model in python of the multi-shot screening and fill of one sample, written
// from their description alone, up to the point where the colour's own test takes over. Each
// case is a 9 x 9 block of one shot's samples centred on the sample, then: green (0 or 1), the
// twin-cluster switch, the black-listed flag, dark interpolation, minStep, stepHigh, stepLow,
// hotLevel, fillLevel, and the sample's column and row parity for the fill. The model prints
// per case an outcome and a value:
//   screening: 0 the sample stays before the test, 1 the test decides, 2 replaced by value;
//   fill (centre 0): 3 the sample stays marked, 4 the decision is taken on the estimate value.
inline const char* kHotMultiModel = R"PY(
import math
RL, RH, SDLOW, SDHIGH, BLACKSD, FILLSD = 5.0 / 6.0, 1.2, 3.0, 3.0, 20.0, 2.0
RING = [(-2,-2),(-2,0),(-2,2),(0,-2),(0,2),(2,-2),(2,0),(2,2)]
DIAG = [(-1,-1),(-1,1),(1,-1),(1,1)]
NEAR = [(-2,0),(-1,-1),(-1,1),(0,-2),(0,2),(1,-1),(1,1),(2,0)]
INNER = [(-1,-1),(-1,0),(-1,1),(0,-1),(0,1),(1,-1),(1,0),(1,1)]

def popsd(v):
    m = sum(v) / len(v)
    var = sum(x * x for x in v) / len(v) - m * m
    return math.sqrt(var) if var > 0 else 0.0

def nonzero_case(v):
    k = [x for x in v if x != 0]
    if not k: return 0.0, -1.0, 0, 0
    if len(k) < 4: return sum(k) / len(k), popsd(k), min(k), max(k)
    r = list(k); r.remove(min(k)); r.remove(max(k))
    return sum(r) / len(r), popsd(r), min(r), max(r)

def median9(v): return sorted(v)[4]

def screen(S, green, twin, listed, dark, minStep, stepHigh, stepLow, hotLevel):
    c = S(0, 0)
    sset = [S(*o) for o in RING] + ([S(*o) for o in DIAG] if green else [])
    mset = [S(*o) for o in (NEAR if green else RING)] + [c]
    def replaced():
        m = median9(mset)
        return (2, m) if (m < c or (m > c and dark)) else (0, c)
    if listed: return replaced()
    L = S(0, -2)
    cand = c > L and c > hotLevel
    if not twin and not cand:
        if abs(c - L) < minStep: return (0, c)
        for b in sset:
            if stepLow < c - b < stepHigh: return (0, c)
    nz = sum(1 for dy in range(-2, 3) for dx in range(-2, 3) if S(dy, dx) == 0)
    n = len(sset)
    z = sset.count(0)
    if cand and nz > 0:
        mean, sd, lo, hi = nonzero_case(sset)
    elif twin:
        s = sorted(sset)
        rest = list(sset); rest.remove(s[0]); rest.remove(s[-1])
        mean, sd = sum(rest) / len(rest), popsd(rest)
        lo, hi = s[1], s[-2]
        if s[-1] == s[-2] == s[1] and s[0] < s[1]: lo = s[0]
    else:
        mean, sd, lo, hi = sum(sset) / n, popsd(sset), min(sset), max(sset)
    if n - z <= 3: sd = min(sd, BLACKSD)
    if not twin and int(lo * RL) < c:
        t = int(hi * 0.9)
        if t == 0: t = stepHigh
        if c < t: return (0, c)
    if nz > 0 and (lo == mean or hi == mean or sd >= mean or nz >= 4):
        m = median9(mset)
        mean = m
        if not green: hi = min(hi, int(2 * sd + m))
    if int(RL * mean) < c < int(RH * mean): return (0, c)
    if int(mean - SDLOW * sd) < c < int(mean + SDHIGH * sd): return (0, c)
    return (1, c)

def fill(S, x, y, fillLevel):
    L, R = S(0, -2), S(0, 2)
    if L != 0 and L < fillLevel and R != 0 and R < fillLevel: return (3, 0)
    if all(S(*o) == 0 for o in INNER): return (3, 0)
    u = (2 * (y % 2) + (x % 2)) % 4
    offs = [(0,-2),(-2,0),(0,2),(2,0)] + (DIAG if u in (1, 2) else [(-2,-2),(-2,2),(2,-2),(2,2)])
    fs = [S(*o) for o in offs]
    z = fs.count(0)
    mean, sd, hi, _ = nonzero_case(fs)[0], nonzero_case(fs)[1], nonzero_case(fs)[3], 0
    m = median9(fs + [0])
    E = max(m, mean) if z <= 3 else m
    if int(E - FILLSD * sd) < 0: return (3, 0)
    return (4, E)

per = 81 + 11
for k in range(len(data) // per):
    rec = data[k * per:(k + 1) * per]
    block = rec[:81]
    S = lambda dy, dx: int(block[(4 + dy) * 9 + 4 + dx])
    green, twin, listed, dark, minStep, stepHigh, stepLow, hotLevel, fillLevel, px, py = [int(v) for v in rec[81:]]
    if S(0, 0) == 0:
        out(fill(S, px, py, fillLevel))
    else:
        out(screen(S, green, twin, listed, dark, minStep, stepHigh, stepLow, hotLevel))
)PY";
