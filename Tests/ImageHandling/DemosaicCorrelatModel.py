# An independent model of the correlation demosaic's geometry, its no-gradient pass, its stick
# operations, its green stick stages, the correlation fallback, the green and the third colour of
# red and blue sites, the choice at green sites and the pass that gives green sites their red and
# blue, written from the behaviour in plain numpy.
# The tests exec this file and call its functions on their data.
import math
import numpy as np

EPS = 1.1920928955078125e-07


def clamp16(v):
    if not v > 0:
        return 0
    return 65535 if v > 65535 else int(v)


def geometry(rot, W, H, xoff, yoff):
    """The address steps of each rotation; at 90 degrees the true quarter turn (column W-1-j)."""
    g = dict(rot=rot, W=W, H=H, xoff=xoff, yoff=yoff)
    if rot == 0:
        g.update(xinc=3, xyinc=0, yinc=1, maxx=xoff + W, maxy=yoff + H, xs=0, ys=0, xe=3 * W, ye=H)
    elif rot == 90:
        g.update(xinc=3 * W, xyinc=-3, yinc=0, maxx=xoff + H, maxy=yoff + W, xs=3 * (W - 1), ys=1,
                 xe=3 * (W - 1) + 3 * W * H, ye=0)
    elif rot == 180:
        g.update(xinc=-3, xyinc=0, yinc=-1, maxx=xoff + W, maxy=yoff + H, xs=3 * (W - 1), ys=H - 1, xe=-1, ye=-1)
    else:
        g.update(xinc=-3 * W, xyinc=3, yinc=0, maxx=xoff + H, maxy=yoff + W, xs=0, ys=H - 1, xe=-3 * W * H, ye=0)
    return g


def xy_at(g, e):
    if g['xyinc'] == 0:
        return 0
    return g['xyinc'] * (int(g['xs'] / 3) + e) - (3 if g['rot'] == 90 else 0)


def row_range(g, a, b):
    e = a
    if g['yoff'] >= a and (g['ys'] <= g['H'] - b if g['rot'] == 180 else g['ys'] >= b):
        e = 0
    end = g['maxy'] - e - (5 if g['rot'] == 270 else 0)
    return (g['yoff'] + e, end, g['ys'] + g['yinc'] * e, g['ye'] - g['yinc'] * e, xy_at(g, e))


def column_range(g, a):
    xo = g['xoff']
    m = 0 if (xo >= a and g['xs'] >= 3 * a) else a
    end = g['maxx'] - m
    rend = g['xe'] - g['xinc'] * m
    return (xo + m + (xo & 1), xo + m + 1 - (xo & 1), end, end - 1, g['xs'] + g['xinc'] * m, rend,
            rend + g['xinc'])


def nogradient(mos, g, T, rgb):
    """mos: BH x BW array; rgb: flat array of 3 W H samples, changed in place."""
    BH, BW = mos.shape
    m = mos.astype(np.float64)
    W = g['W']
    inc = g['xinc']
    if g['xoff'] >= 2:
        c0, I0, E, cl = g['xoff'], g['xs'], g['xe'], g['maxx']
    else:
        c0, I0, E, cl = g['xoff'] + 2, g['xs'] + 2 * inc, g['xe'] - 2 * inc, g['maxx'] - 2
    r0, rend, R0, REnd, D = row_range(g, 6, 6)
    Z = 6 * g['yinc']
    F, G = I0 + 6 * inc, E - 6 * inc
    R = R0
    r = r0
    while R != REnd and D != 3 * W and r < rend:
        top = (R > R0 + Z) if REnd < R0 else (R < R0 + Z)
        bottom = (R < REnd - Z) if REnd < R0 else (R > REnd - Z)
        red_row = r % 2 == 0
        stop = E if red_row else g['xe']
        x, h = c0, I0
        while x < cl and h != stop:
            left = (h > F) if E < I0 else (h < F)
            right = (h < G) if E < I0 else (h > G)
            interior = not (top or bottom or left or right)
            base = R * 3 * W + D + h

            def s(dy, dx):
                return m[r + dy, x + dx]

            if red_row == (x % 2 == 0):
                own = 0 if red_row else 2
                opp = 2 - own
                rgb[base + own] = int(mos[r, x])
                five = [s(2 if top else -2, 0), s(0, 2 if left else -2), s(0, 0), s(0, -2 if right else 2),
                        s(-2 if bottom else 2, 0)]
                ratio = (max(five) - min(five)) / (sum(five) / 5 + EPS) if interior else 0
                gv, ov = 0, 0
                if T > ratio:
                    four = [s(1 if top else -1, 0), s(0, 1 if left else -1), s(0, -1 if right else 1),
                            s(-1 if bottom else 1, 0)]
                    mean = sum(four) * 0.25
                    ratio = (max(four) - min(four)) / (mean + EPS) if interior else 0
                    if T > ratio:
                        gv = clamp16(mean)
                        if gv != 0:
                            if right and bottom:
                                dm, spread = s(-1, -1), 0
                            else:
                                d = [s(-1, -1) if (right or bottom) else s(1, 1),
                                     s(1, 1) if (top or left) else s(-1, -1),
                                     s(1, -1) if (top or right) else s(-1, 1),
                                     s(-1, 1) if (bottom or left) else s(1, -1)]
                                dm = sum(d) * 0.25
                                spread = max(d) - min(d) if interior else 0
                            ratio = spread / dm if dm > 1 else spread
                            if T > ratio:
                                ov = clamp16(dm)
                                if ov == 0:
                                    gv = 0
                            else:
                                gv, ov = 0, 0
                rgb[base + 1] = gv
                rgb[base + opp] = ov
            else:
                rgb[base + 1] = int(mos[r, x])
                a, b, u, dn = s(0, -1), s(0, 1), s(-1, 0), s(1, 0)
                hor = ver = 0.0
                if interior:
                    d = [s(-1, -1), s(-1, 1), s(0, 0), s(1, -1), s(1, 1)]
                    mean = sum(d) / 5
                    spread = max(d) - min(d)
                    if (spread / (mean + EPS) <= T and 2 * abs(a - b) / (a + b + EPS) <= T
                            and 2 * abs(u - dn) / (u + dn + EPS) <= T):
                        hor, ver = (a + b) * 0.5, (u + dn) * 0.5
                else:
                    hor = a if right else (b if left else (int(a) + int(b)) // 2)
                    ver = u if bottom else (dn if top else (int(u) + int(dn)) // 2)
                red, blue = (hor, ver) if red_row else (ver, hor)
                rv = clamp16(red)
                bv = 0 if rv == 0 else clamp16(blue)
                if bv == 0:
                    rv = 0
                rgb[base + 0] = rv
                rgb[base + 2] = bv
            x += 1
            h += inc
        r += 1
        R += g['yinc']
        D += g['xyinc']
    return rgb


# ---- Stick operations ----
MATCH = {1: (10, 5, 3, True, 10), 2: (4, 5, 2, True, 4), 3: (12, 5, 3, False, 12), 4: (8, 5, 3, True, 8),
         5: (8, 5, 2, False, 8), 6: (2, 5, 3, True, 0), 7: (16, 4, 2, True, 16), 8: (16, 4, 2, False, 16)}
VARIATION = {1: (14, 5), 2: (28, 5), 3: (2, 5), 4: (8, 5), 5: (16, 4), 6: (32, 4)}
SELECTION = {1: (14, 5), 2: (2, 5), 3: (16, 4)}


def match(member, sticks, factors, count):
    n, L, lead, scale_lead, raise_by = MATCH[member]
    st = sticks.reshape(n, L)
    ok = True
    done = 0
    for i in range(n):
        A, B = st[i, :lead].sum(), st[i, lead:].sum()
        done = i + 1
        if A <= 1:
            factors[count + i] = 1
            ok = False
            break
        if B <= 1:
            factors[count + i] = 1
            ok = False
            continue
        ma, mb = A / lead, B / (L - lead)
        factors[count + i] = mb / ma if scale_lead else ma / mb
    for i in range(done):
        if scale_lead:
            st[i, :lead] *= factors[count + i]
        else:
            st[i, lead:] *= factors[count + i]
    return ok, count + raise_by


def lowest_two(v):
    if v[1] > v[0]:
        lo, sec, hi = 0, 1, 1
    else:
        lo, sec, hi = 1, 0, 0
    for i in range(len(v)):
        if v[i] < v[lo]:
            sec, lo = lo, i
        elif i != lo and v[i] < v[sec]:
            sec = i
        if v[i] > v[hi]:
            hi = i
    return lo, sec, hi


def variation(member, sticks):
    n, L = VARIATION[member]
    st = sticks.reshape(n, L)
    dev = np.zeros(n)
    var = np.zeros(n)
    for i in range(n):
        m = st[i].sum() / L
        if st[i].max() - st[i].min() < 1.0:
            s = 0.0
        else:
            q = (st[i] ** 2).sum() / L - m * m
            s = 0.0 if q < 0 else math.sqrt(q)
        dev[i] = s
        var[i] = s / m if m > 0.9 else s
    lo, sec, hi = lowest_two(var)
    return dev, var, lo, sec, hi


def select(member, sticks, costs, thr):
    n, L = SELECTION[member]
    lo, sec, _ = lowest_two(costs)
    alpha = 0.0
    if costs[sec] < thr:
        s = costs[lo] + costs[sec]
        alpha = 0.5 if s < EPS else costs[lo] / s
    return (1 - alpha) * sticks[lo * L] + alpha * sticks[sec * L], lo, sec, alpha


def resolve(sticks, costs, best, second, alpha, value):
    if sorted([best, second]) != [0, 1]:
        return value, alpha
    for a, b in ((0, 1), (10, 11), (13, 12)):
        d = costs[b] - costs[a]
        if (best == 0 and not d >= 0.05) or (best == 1 and not d <= -0.05):
            return value, alpha
    if alpha < 1e-5:
        return value, alpha
    return sticks[5 * best], 0.0


def dissim(a, b):
    L = len(a)
    ma, mb = a.sum() / L, b.sum() / L
    e = 0.8 * (ma - mb)
    r = math.sqrt(((a - e - b) ** 2).sum() / L)
    D = r / (ma + mb)
    return min(max(D, 0.0), 1.0)


# ---- Straight sticks at a site ----
STRAIGHT = [[(0, 0), (-2, 0), (2, 0), (-1, 0), (1, 0)], [(0, 0), (0, -2), (0, 2), (0, -1), (0, 1)],
            [(0, 0), (-2, 0), (-4, 0), (-1, 0), (-3, 0)], [(0, 0), (0, -2), (0, -4), (0, -1), (0, -3)],
            [(0, 0), (0, 2), (0, 4), (0, 1), (0, 3)], [(0, 0), (2, 0), (4, 0), (1, 0), (3, 0)],
            [(0, 0), (-2, 0), (0, -2), (-1, 0), (0, -1)], [(0, 0), (-2, 0), (0, 2), (-1, 0), (0, 1)],
            [(0, 0), (2, 0), (0, -2), (1, 0), (0, -1)], [(0, 0), (2, 0), (0, 2), (1, 0), (0, 1)],
            [(0, 0), (-2, 0), (-3, 0), (-1, 0), (1, 0)], [(0, 0), (0, -2), (0, -3), (0, -1), (0, 1)],
            [(0, 0), (0, 2), (0, -1), (0, 1), (0, 3)], [(0, 0), (2, 0), (-1, 0), (1, 0), (3, 0)]]
SHIFT = [(0, -1), (-1, 0), (0, -1), (-1, 0), (-1, 0), (0, -1), (-1, -1), (-1, 1), (-1, 1), (-1, -1), (0, -1),
         (-1, 0), (-1, 0), (0, -1)]


def straight_stage(nb):
    """nb: 11 x 11 neighbourhood, the site at (5, 5). The straight stage's figures, with 'ok'
    false when level matching finds a dark group."""
    def at(dy, dx):
        return float(nb[5 + dy, 5 + dx])
    sticks = np.array([[at(dy, dx) for dy, dx in STRAIGHT[c]] for c in range(14)])
    comps = []
    partners = []
    for c in range(14):
        sy, sx = SHIFT[c]
        for sign in (1, -1):
            comps.append([at(dy + sign * sy, dx + sign * sx) for dy, dx in STRAIGHT[c]])
            partners.append(at(2 * sign * sy, 2 * sign * sx))
    comps = np.array(comps)
    own = sticks[0, 0]
    sf = np.ones(32)
    cf = np.ones(64)
    ok = True
    flat_sticks = sticks.reshape(-1)
    flat_comps = comps.reshape(-1)
    r, n = match(1, flat_sticks[:50], sf, 0)
    ok &= r
    r, n = match(2, flat_sticks[50:], sf, n)
    ok &= r
    cnt = 0
    for member, lo, hi in ((3, 0, 60), (4, 60, 100), (5, 100, 140)):
        r, cnt = match(member, flat_comps[lo:hi], cf, cnt)
        ok &= r
    if not ok:
        return dict(ok=False, sf=sf)
    s, v, _, _, hi = variation(1, flat_sticks)
    _, w, _, _, _ = variation(2, flat_comps)
    V = v[hi]
    f = sf[:14]
    a, b = int(np.argmin(f)), int(np.argmax(f))
    p = np.zeros(14)
    if V > 0.38 and f[a] < 0.8 and f[b] > 1.1 and f[a] > 0.001 and f[b] / f[a] > 1.8:
        p = np.array([0.3 * (1 - fc) if fc < 1 else 0.3 * (1 - 1 / fc) for fc in f])
    if f[a] < 1 and f[b] > 1:
        p[a] = 1 - f[a]
        p[b] = 1 - 1 / f[b]
    costs = np.zeros(14)
    for c in range(14):
        m = sticks[c].mean()
        d0, d1 = dissim(sticks[c], comps[2 * c]), dissim(sticks[c], comps[2 * c + 1])
        j = 2 * c if d0 < d1 else 2 * c + 1
        cost = min(d0, d1) + w[j] + p[c] + v[c]
        if v[c] >= 0.11 or (v[c] >= 0.049 and w[2 * c] >= 0.049 and w[2 * c + 1] >= 0.049):
            cost += 10
        side = False
        for jj in (2 * c, 2 * c + 1):
            q = own / partners[jj] if partners[jj] > 0 else math.inf
            mj = comps[jj].mean()
            gap = abs(m - mj)
            if not (0.9 < q < 1.1) or (gap / m >= 0.2 and s[c] <= 0.25 * gap):
                side = True
        if V < 0.1 or not side:
            cost += 10
        costs[c] = cost
    value, best, second, alpha = select(1, flat_sticks, costs, 0.17)
    value, alpha = resolve(flat_sticks, costs, best, second, alpha, value)
    return dict(ok=True, sf=sf, costs=costs, v=v, V=V, flat=V < 0.1, sticks=sticks, green=value, best=best,
                second=second)


def straight_costs(nb):
    st = straight_stage(nb)
    return st['costs'] if st['ok'] else None


DIAG = [[(0, 0), (-2, -2), (2, 2), (-1, -1), (1, 1)], [(0, 0), (-2, 2), (2, -2), (-1, 1), (1, -1)]]
DSHIFT = [[(0, -1), (1, 0), (-1, 0), (0, 1)], [(-1, 0), (0, -1), (0, 1), (1, 0)]]
TRIPLE = [[[(0, -2), (2, 0), (1, -1)], [(0, 2), (-2, 0), (-1, 1)]],
          [[(-2, 0), (0, -2), (-1, -1)], [(0, 2), (2, 0), (1, 1)]]]
SHORT = [[(0, 0), (-2, 0), (-1, 0), (1, 0)], [(0, 0), (0, -2), (0, -1), (0, 1)], [(0, 0), (0, 2), (0, -1), (0, 1)],
         [(0, 0), (2, 0), (-1, 0), (1, 0)], [(0, 0), (-2, 0), (-1, 0), (-3, 0)], [(0, 0), (0, -2), (0, -1), (0, -3)],
         [(0, 0), (0, 2), (0, 1), (0, 3)], [(0, 0), (2, 0), (1, 0), (3, 0)], [(0, 0), (-2, 0), (-1, 0), (-2, -1)],
         [(0, 0), (-2, 0), (-1, 0), (-2, 1)], [(0, 0), (0, -2), (0, -1), (-1, -2)],
         [(0, 0), (0, -2), (0, -1), (1, -2)], [(0, 0), (0, 2), (0, 1), (-1, 2)], [(0, 0), (0, 2), (0, 1), (1, 2)],
         [(0, 0), (2, 0), (1, 0), (2, -1)], [(0, 0), (2, 0), (1, 0), (2, 1)]]
SSHIFT = [(0, -1), (-1, 0), (-1, 0), (0, -1), (0, -1), (-1, 0), (-1, 0), (0, -1), (-1, 1), (-1, -1), (-1, 1),
          (1, 1), (-1, -1), (1, -1), (1, 1), (1, -1)]


# Whether the level matchings of the straight, diagonal and short stages of the last call of
# stick_stages succeeded (False where a stage did not run).
MATCHED = [False, False, False]


def stick_stages(nb, rough):
    """The three stages and the choice among them: (decided, green, code0, code1, other)."""
    def at(dy, dx):
        return float(nb[5 + dy, 5 + dx])
    green = [-1.0] * 4
    cost = [10.0, 10.0, 10.0, 10.0]
    idx = [[-1, -1] for _ in range(4)]
    sv = [-1.0] * 14
    dv = [-1.0, -1.0]
    E = -1.0
    S = straight_stage(nb)
    MATCHED[:] = [S['ok'], False, False]
    sf = S['sf']
    flat = False
    if S['ok']:
        green[0] = S['green']
        cost[0] = S['costs'][S['best']]
        second0 = S['costs'][S['second']]
        idx[0] = [S['best'], S['second']]
        sv = list(S['v'])
        flat = S['flat']
        diag = np.array([[at(dy, dx) for dy, dx in DIAG[r]] for r in range(2)])
        comps = np.array([[at(dy + sy, dx + sx) for dy, dx in DIAG[r]] for r in range(2) for sy, sx in DSHIFT[r]])
        D = [[dissim(diag[r], comps[4 * r + k]) for k in range(4)] for r in range(2)]
        kr = [int(np.argmin(D[r])) for r in range(2)]
        y = [D[r][kr[r]] * 2.0 for r in range(2)]
        dmean = [diag[r].mean() for r in range(2)]
        cmean = [comps[i].mean() for i in range(8)]
        flat_diag = diag.reshape(-1)
        ok, _ = match(6, flat_diag, sf, 14)
        MATCHED[1] = ok
        if ok:
            sd, vd, _, _, _ = variation(3, flat_diag)
            _, w, _, _, _ = variation(4, comps.reshape(-1))
            dv = list(vd)
            flat = max(vd) < 0.1 and S['V'] < 0.1
            dcost = []
            for r in range(2):
                c = y[r] + w[4 * r + kr[r]] + vd[r]
                if vd[r] >= 0.11:
                    c += 10
                if flat or all(sd[r] > 0.25 * abs(dmean[r] - cmean[4 * r + k]) for k in range(4)):
                    c += 10
                dcost.append(c)
            E, b, o, alpha = select(2, flat_diag, np.array(dcost), 0.031)
            cost[1] = dcost[b]
            idx[1] = [b, o]
            use = dcost[b] < 0.031 and (cost[0] > 0.031 or second0 > 0.031) and sv[idx[0][0]] > 0.17 * vd[b]
            if not use:
                if cost[0] < 0.17:
                    return (True, green[0], idx[0][0], idx[0][1], -1)
            else:
                def dgreen(r):
                    pa = 0 if D[r][0] <= D[r][1] else 1
                    pb = 2 if D[r][2] <= D[r][3] else 3
                    opp = pa if pa != kr[r] else pb
                    t = []
                    for tr in TRIPLE[r]:
                        vals = [at(dy, dx) for dy, dx in tr]
                        t.append((sf[14 + r] * (vals[0] + vals[1]) + vals[2]) / 3)
                    sm = flat_diag[5 * r:5 * r + 5].mean()
                    sc = sm / (max(t[0] + t[1], EPS) / 2)
                    sc = 1 + 0.25 * (sc - 1) if sc > 1 else 1 - 0.5 * (1 - sc)
                    total = 5 * sm
                    rel = 5 * flat_diag[5 * r] / total if total > 0.001 else 5000 * flat_diag[5 * r]
                    return (cmean[4 * r + kr[r]] + cmean[4 * r + opp]) / 2 * sc * rel
                Gb = dgreen(b)
                Go = dgreen(o) if alpha >= 1e-6 else Gb
                costs4 = [dcost[b], dcost[o], cost[0], second0]
                vals4 = [Gb, Go, S['sticks'][S['best'], 0], S['sticks'][S['second'], 0]]
                lo, sec, _ = lowest_two(costs4)
                a4 = 0.0
                if costs4[sec] < 0.17:
                    ssum = costs4[lo] + costs4[sec]
                    a4 = 0.5 if ssum < EPS else costs4[lo] / ssum
                g = (1 - a4) * vals4[lo] + a4 * vals4[sec]
                return (True, g, 14 + b, 14 + o, clamp16(E))
    # The short stage.
    sticks = np.array([[at(dy, dx) for dy, dx in SHORT[k]] for k in range(16)])
    comps = np.array([[at(dy + sign * SSHIFT[k][0], dx + sign * SSHIFT[k][1]) for dy, dx in SHORT[k]]
                      for k in range(16) for sign in (1, -1)])
    fs = sticks.reshape(-1)
    fc = comps.reshape(-1)
    cf = np.ones(64)
    ok1, _ = match(7, fs, sf, 14)
    ok2, _ = match(8, fc[:64], cf, 28)
    ok3, _ = match(7, fc[64:], cf, 44)
    MATCHED[2] = ok1 and ok2 and ok3
    if not (ok1 and ok2 and ok3) or not rough > 0.2 or flat:
        return (False, -1, -1, -1, -1)
    Dk = [(dissim(sticks[k], comps[2 * k]), dissim(sticks[k], comps[2 * k + 1])) for k in range(16)]
    _, v, _, _, hi = variation(5, fs)
    _, w, _, _, _ = variation(6, fc)
    f = sf[14:30]
    a, bb = int(np.argmin(f)), int(np.argmax(f))
    p = np.zeros(16)
    if v[hi] > 0.19 and f[a] < 0.9 and f[bb] > 1.1 and f[a] > 0.001 and f[bb] / f[a] > 1.5:
        p = np.array([0.3 * (1 - x) if x < 1 else 0.3 * (1 - 1 / x) for x in f])
    if f[a] < 1 and f[bb] > 1:
        p[a] = 1 - f[a]
        p[bb] = 1 - 1 / f[bb]
    scost = []
    for k in range(16):
        j = 2 * k if Dk[k][0] < Dk[k][1] else 2 * k + 1
        c = min(Dk[k]) + w[j] + p[k] + v[k]
        if v[k] >= 0.1:
            c *= 10
        scost.append(c)
    green[2], kb, ks, _ = select(3, fs, np.array(scost), 0)
    cost[2] = scost[kb]
    idx[2] = [kb, ks]
    if cost[2] < 0.034 and cost[2] < 0.68 * cost[1] and cost[2] < 0.68 * cost[0]:
        return (True, green[2], 16 + kb, 16 + ks, -1)
    # The choice among the stages.
    vstar, wstar = min(sv), min(dv)
    l, h = int(np.argmin(cost)), int(np.argmax(cost))
    choice = 1 if vstar > 0.17 * wstar else l
    def has(st):
        return st < 3 and green[st] >= 0
    if choice == 3:
        return (False, -1, -1, -1, -1)
    if not has(choice) or choice == 2:
        if choice == 2 and has(2):
            if not (cost[2] < 0.68 * cost[1] and cost[2] < 0.68 * cost[0]):
                choice = 1 if cost[1] <= cost[0] else 0
        elif choice == 2:
            choice = 0 if h == 1 else (1 if h == 0 else -1)
        elif choice == 1:
            choice = 0 if h == 2 else (2 if h == 0 else -1)
        else:
            choice = 1 if h == 2 else (2 if h == 1 else -1)
        if choice < 0 or not has(choice):
            return (False, -1, -1, -1, -1)
    if cost[choice] > [0.17, 0.031, 0.034][choice]:
        return (False, -1, -1, -1, -1)
    base = [0, 14, 16][choice]
    return (True, green[choice], base + idx[choice][0], base + idx[choice][1], clamp16(E) if choice == 1 else -1)


# ---- The correlation fallback at a red or blue site ----
DIP_RANK_PASSES, DIP_RANK_MOIRE, DIP_RANK_THIN_LINE = 0, 2, 2


def thin_dark_line(own, own_ring):
    """The two darkest of the ring opposite each other across the site (i and n - 1 - i), about as
    dark as the own sample, the rest at least twice as bright."""
    order = sorted(range(len(own_ring)), key=lambda i: own_ring[i])
    return (len(own_ring) >= 4 and order[0] + order[1] == len(own_ring) - 1 and own_ring[order[1]] < 1.5 * own
            and own_ring[order[2]] > 2 * own)


def dip_floor(estimate, own, own_ring, nearest, rank):
    """A ratio estimate no further below the darkest nearest sample of its colour than the own
    sample lies below the rank-th darkest (from 0) of its own colour's ring."""
    measure = sorted(own_ring)[rank]
    depth = min(1.0, own / measure) if measure > 0 else 1.0
    return max(estimate, min(nearest) * depth)


def thin_bright_line(own, own_ring, nearest):
    """One or two samples of the ring at least four times the brightest of the others, the others
    within 2.5 times of the own sample either way, the nearest samples below half the line's
    dimmest sample."""
    ring = sorted(own_ring)
    n = len(ring)
    for lit in (1, 2):
        line, rest = ring[n - lit], ring[:n - lit]
        if line > 0 and line >= 4 * rest[-1] and rest[0] * 2.5 >= own and rest[-1] <= 2.5 * own:
            return max(nearest) < 0.5 * line
    return False


def moire_bounds(estimate, own, own_ring, nearest, ratio):
    """A moire value within the nearest samples of its colour, beyond them only as far as the own
    sample goes beyond the third darkest or brightest of its ring; -1 stays. Near grey the values
    stand, unless a thin bright line crosses the ring."""
    if estimate < 0 or (0.8 < ratio < 1.25 and not thin_bright_line(own, own_ring, nearest)):
        return estimate
    high = sorted(own_ring)[len(own_ring) - 3]
    brightest = max(nearest)
    ceiling = brightest + max(0.0, own - high)
    if high > 0:
        ceiling = min(ceiling, brightest * max(1.0, own / high))
    return dip_floor(min(estimate, ceiling), own, own_ring, nearest, DIP_RANK_MOIRE)


EDGE_STEP = 2.0


R8 = [(-2, -2), (-2, 0), (-2, 2), (0, -2), (0, 2), (2, -2), (2, 0), (2, 2)]
G8 = [(-2, -1), (-2, 1), (-1, -2), (-1, 2), (1, -2), (1, 2), (2, -1), (2, 1)]


def own_side_ring(at, own, mg8, mr8):
    """The ring's green and own-colour means; beside an edge to a brighter area (three or more of
    the ring above twice the own sample, all on one side of a line through the site, four or more
    within twice of it) those of the site's side where its greens stand clearly above its own
    colour and the whole ring lies near grey."""
    ring = [at(dy, dx) for dy, dx in R8]
    side = [r <= EDGE_STEP * own and EDGE_STEP * r >= own for r in ring]
    bright = [R8[i] for i in range(8) if ring[i] > EDGE_STEP * own]
    side_r = [ring[i] for i in range(8) if side[i]]
    side_g = [at(gy, gx) for gy, gx in G8
              if sum(1 for i in range(8) if side[i] and abs(R8[i][0] - gy) + abs(R8[i][1] - gx) == 1) == 2]
    one_side = any(all(dy * ry + dx * rx < 0 for ry, rx in bright) or all(dy * ry + dx * rx > 0 for ry, rx in bright)
                   for dy, dx in ((1, 0), (0, 1), (1, 1), (1, -1)))
    if len(bright) >= 3 and one_side and len(side_r) >= 4 and len(side_g) >= 2 and sum(side_r) > 0:
        sided = (sum(side_g) / len(side_g)) / (sum(side_r) / len(side_r))
        if sided > 3.0 and mg8 / mr8 < 1.5:
            return sum(side_g) / len(side_g), sum(side_r) / len(side_r)
    return mg8, mr8


def thin_bright_line_ratio(at, own):
    """A thin bright line through the site: the site over twice its whole ring, the own samples two
    steps along one axis together at least four times those across it and that axis's greens the
    brighter pair; the axis greens against the own colour between the site and them. 0: none."""
    ring = [at(-2, -2), at(-2, 0), at(-2, 2), at(0, -2), at(0, 2), at(2, -2), at(2, 0), at(2, 2)]
    if not own > EDGE_STEP * max(ring):
        return 0.0
    vertical, horizontal = ring[1] + ring[6], ring[3] + ring[4]
    greens_v, greens_h = at(-1, 0) + at(1, 0), at(0, -1) + at(0, 1)
    if vertical >= 2 * EDGE_STEP * horizontal and greens_v > greens_h:
        return 2 * greens_v / (vertical + 2 * own)
    if horizontal >= 2 * EDGE_STEP * vertical and greens_h > greens_v:
        return 2 * greens_h / (horizontal + 2 * own)
    return 0.0


def peak_ceiling(estimate, own, own_ring, nearest):
    """A ratio estimate no further above the brightest nearest sample of its colour than the own
    sample lies above the brightest of its ring; on the dark side of an edge (the ring's brightest
    twice the own sample or more) no higher than the second brightest nearest sample."""
    top = max(own_ring)
    near = sorted(nearest)
    if top > EDGE_STEP * own:
        return min(estimate, near[-2])
    rise = max(1.0, own / top) if top > 0 else 1.0
    return min(estimate, near[-1] * rise)


CLEAR_COLOUR_RATIO = 3.0


def place_between_lines(estimate, green, green_b, colour_b, green_c, colour_c):
    """Where the two sides' greens lie twice or more apart with the site's green between them and
    one side clearly coloured: the place of the green between the sides' greens, taken between
    their colour levels."""
    if not (green_b > 0 and green_c > 0) or max(green_b, green_c) < EDGE_STEP * min(green_b, green_c):
        return estimate
    place = (green - green_b) / (green_c - green_b)
    if not 0 < place < 1:
        return estimate

    def clear(r):
        return r > CLEAR_COLOUR_RATIO or CLEAR_COLOUR_RATIO * r < 1
    if not clear(colour_b / green_b) and not clear(colour_c / green_c):
        return estimate
    return colour_b + place * (colour_c - colour_b)


RING2 = [(dy, dx) for dy in (-2, 0, 2) for dx in (-2, 0, 2) if (dy, dx) != (0, 0)]


def level_weight(sample, reference):
    d = 0.1 * reference + 1 + abs(sample - reference)
    return 1 / (d * d)


def edge_aware_green_mean(own, beyond, greens):
    """The four greens (above, below, left, right) by how level the own colour stays toward each,
    where every green that counts little lies apart in the sense its own sample does; else
    their plain mean."""
    plain = (greens[0] + greens[1] + greens[2] + greens[3]) / 4
    w = [level_weight(b, own) for b in beyond]
    top = max(w)
    kept = [k for k in range(4) if w[k] >= 0.25 * top]
    if len(kept) == 4:
        return plain
    kept_sum = 0.0
    for k in kept:
        kept_sum += greens[k]
    kept_mean = kept_sum / len(kept)
    for k in range(4):
        if w[k] >= 0.25 * top:
            continue
        dg, dc = greens[k] - kept_mean, beyond[k] - own
        if not abs(dg) > 0.25 * kept_mean or (dg > 0) != (dc > 0):
            return plain
    total, weights = 0.0, 0.0
    for k in range(4):
        total += w[k] * greens[k]
        weights += w[k]
    return total / weights


def fallback(nb, matched, moire, p42, p43, p45):
    """nb: 5 x 5 neighbourhood, the site at (2, 2). Returns the correlation, both bounds, the
    trimmed figures, the zero count, whether the ratio answer was taken, the green and the code."""
    nb = np.asarray(nb, dtype=np.float64)

    def at(dy, dx):
        return nb[2 + dy, 2 + dx]

    own = at(0, 0)
    ring = [at(dy, dx) for dy in (-2, 0, 2) for dx in (-2, 0, 2) if (dy, dx) != (0, 0)]
    g12 = [at(dy, dx) for dy in range(-2, 3) for dx in range(-2, 3) if (dy + dx) % 2 != 0]
    b4 = [at(dy, dx) for dy in (-1, 1) for dx in (-1, 1)]
    g4 = [at(-1, 0), at(1, 0), at(0, -1), at(0, 1)]
    g8 = [at(dy, dx) for dy in range(-2, 3) for dx in range(-2, 3)
          if (dy + dx) % 2 != 0 and (abs(dy) == 2 or abs(dx) == 2)]
    m4 = np.mean(g4)
    mr8, mg8 = np.mean(ring), np.mean(g8)
    # Beside an edge of a clearly coloured area: the greens on the site's side stand for the mean.
    across = False
    if mr8 > 0 and not (0.8 * mr8 < mg8 < 1.25 * mr8):
        sided = edge_aware_green_mean(own, [at(-2, 0), at(2, 0), at(0, -2), at(0, 2)], g4)
        if not (own / 2.0 < sided < own * 2.0):
            across = sided < m4 / (4.0 / 3.0) or sided > m4 * (4.0 / 3.0)
            m4 = sided
    k_own = np.mean(g12) / (mr8 if mr8 >= 1.0 else 1 / 65535.0)
    k_oth = np.mean(g12) / (np.mean(b4) if np.mean(b4) >= 1.0 else 1 / 65535.0)
    # Near samples step one way from the site; far samples two steps, or the greens beside them.
    dirs = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]
    Y, X = [], []
    for dy, dx in dirs:
        diag = dy != 0 and dx != 0
        Y.append(at(dy, dx) * (k_oth if diag else 1.0))
        X.append(at(2 * dy, 2 * dx) * k_own)
    for (ny, nx), (fy, fx) in [((-1, -1), (-2, -1)), ((-1, 1), (-2, 1)), ((-1, -1), (-1, -2)), ((-1, 1), (-1, 2)),
                               ((1, -1), (1, -2)), ((1, 1), (1, 2)), ((1, -1), (2, -1)), ((1, 1), (2, 1))]:
        Y.append(at(ny, nx) * k_oth)
        X.append(at(fy, fx))
    X, Y = np.array(X), np.array(Y)
    vx, vy = np.var(X), np.var(Y)
    cov = np.mean((X - X.mean()) * (Y - Y.mean()))
    if vx < 1e-5 and vy < 1e-5:
        rho = 1.0
    elif vx < 1e-5 or vy < 1e-5:
        rho = 0.0
    elif math.sqrt(vx * vy) < 1e-5:
        rho = 1.0
    else:
        rho = float(np.clip(cov / math.sqrt(vx * vy), -1.0, 1.0))
    r2 = math.sqrt(2.0)
    y8 = Y[:8]
    my8, sy8 = y8.mean(), y8.std()
    mx16, sx16 = X.mean(), X.std()
    n = my8 - mx16
    if sy8 + sx16 > 1:
        n /= sy8 + sx16
    G, T = 0.0, 65536.0
    for k in range(8):
        if Y[k] != 0:
            G += (X[k] - Y[k]) * (1 / r2 if k % 2 == 0 else 1.0)
            T = min(T, 2 * Y[k] - X[k])
    est = my8 * (1 - 0.26 * (1 + rho)) - 0.125 * (2 * r2 - 2) * n * G
    lo = (my8 - sy8 - sx16 + T) / 2
    L = min(lo, est, y8.min())
    if L <= p42:
        L = p43

    def trimmed(v):
        nz = [x for x in v if x != 0]
        if not nz:
            return 0.0, -1.0
        if len(nz) >= 4:
            nz.remove(min(nz))
            nz.remove(max(nz))
        a = np.array(nz)
        return a.mean(), a.std()

    myt, syt = trimmed(list(y8))
    mxt, sxt = trimmed(list(X))
    z = int(np.sum(y8 == 0))
    nt = myt - mxt
    if syt + sxt > 1:
        nt /= syt + sxt
    # Ridge figures over the directions whose far sample is at least 1.
    u = np.zeros(8)
    Gp, drop, maxY, maxX, maxT = 0.0, 0.0, Y[0], X[0], 1.0
    for k in range(8):
        if X[k] >= 1:
            u[k] = X[k] - Y[k]
            Gp += u[k] * (1 / r2 if k % 2 == 0 else 1.0)
            drop = max(drop, Y[k] - X[k])
            maxY, maxX = max(maxY, Y[k]), max(maxX, X[k])
            maxT = max(maxT, 2 * Y[k] - X[k])
    neg = sum(1 for a, b in ((0, 7), (1, 6), (2, 5), (3, 4)) if u[a] < 0 and u[b] < 0)
    pos = sum(1 for a, b in ((0, 7), (1, 6), (2, 5), (3, 4)) if u[a] > 0 and u[b] > 0)
    S = u.sum()
    if neg > pos:
        rT = min(p45 * maxT, maxT + abs(S * neg))
    elif pos > neg:
        rT = maxT - abs(S * pos)
    else:
        rT = maxT
    upper = max(maxX, maxY) + (2 * drop if drop > 0 else 0)
    Gb = Gp / 8
    c3 = (1 + r2) / 2
    if z > 0:
        e = max(myt - nt * Gb / c3, myt + syt + sxt)
        h = e + (rho + 2) * 2.5 * myt
        if k_own > 0.001:
            H = h / k_own
        else:
            H = 2 * p42 if 1000 * h > 65535 else 1000 * h
    else:
        upper = max(upper, rT)
        if rho > 0:
            e = max(myt - 5 * nt * nt * Gb / c3, upper)
            w = 9 * nt * nt + 10 * rho
        else:
            e = max(2 * myt, upper)
            w = 9 * nt * nt
        h = 10 * w * myt + e
        H = h / k_own if k_own > EPS else min(65535.0, 100 * h)
    # A clipped own sample in the ring understates its colour: such a ring is coloured.
    coloured = mg8 > 1.5 * mr8 or mr8 > 1.5 * mg8 or (max(ring) >= 65535 and mr8 > mg8)
    line = coloured and thin_dark_line(own, ring)
    use = H > own and (own > L or line) and matched
    if not use:
        green, code = m4, 32
    elif moire > 0:
        green, code = moire_bounds(own * moire, own, ring, [at(-1, 0), at(1, 0), at(0, -1), at(0, 1)], moire), 33
    elif not mr8 > p43:
        green, code = own, 33
    else:
        ring_g, ring_r = own_side_ring(at, own, mg8, mr8)
        a, b, c, e = m4 / own, m4 / ring_g, ring_g / ring_r, own / ring_r
        bright_line = thin_bright_line_ratio(at, own) if coloured else 0.0
        if bright_line > 0:
            r = bright_line
        elif across:
            r = a
        elif line:
            r = c
        elif (b > 1 and e > 1) or (b < 1 and e < 1):
            r = c if abs(c - 1) < abs(a - 1) else a
        else:
            r = (a + c) / 2
        nearest = [at(-1, 0), at(1, 0), at(0, -1), at(0, 1)]
        capped = peak_ceiling(r * own, own, ring, nearest) if coloured else r * own
        green, code = dip_floor(capped, own, ring, nearest,
                                DIP_RANK_THIN_LINE if line else DIP_RANK_PASSES), 33
    return [rho, L, H, myt, syt, mxt, sxt, float(z), float(use), green, float(code)]


# ---- Green at a red or blue site ----
def ratio_match(nb):
    """nb: 11 x 11, the site at (5, 5). (matched, ratio, direction)."""
    def at(dy, dx):
        return float(nb[5 + dy, 5 + dx])
    # Per direction group: the own samples, the greens along the line, the side shift (row, column).
    groups = []
    for h, (rows, step, side) in enumerate([((-2, 0, 2), (1, 0), (0, -1)), ((-2, 0, 2), (0, 1), (-1, 0)),
                                             ((-4, -2, 0), (1, 0), (0, -1)), ((-4, -2, 0), (0, 1), (-1, 0)),
                                             ((0, 2, 4), (0, 1), (-1, 0)), ((0, 2, 4), (1, 0), (0, -1))]):
        e = [(k * step[0], k * step[1]) for k in rows]
        xs = [rows[0] - 1, rows[0] + 1, rows[1] + 1, rows[2] + 1]
        x = [(k * step[0], k * step[1]) for k in xs]
        groups.append((e, x, side))

    def stats(v):
        v = np.array(v, dtype=np.float64)
        m = v.sum() / 3
        var = (v * v).sum() / 3 - m * m
        return m, (math.sqrt(var) if var > 0 else 0.0)

    def variation(m, sd, at_most):
        if m > 0.001:
            return sd / m
        return 1.0 if (sd <= 0.001 if at_most else sd < 0.001) else 1000 * sd

    sets = []
    for e, x, side in groups:
        ev = [at(*p) for p in e]
        xv = [at(*p) for p in x]
        for s in (0, 1):
            sets.append(stats([xv[j + s] / ev[j] if ev[j] > 0.5 else xv[j + s] for j in range(3)]))
    var = [variation(m, sd, True) for m, sd in sets]
    b = int(np.argmin(var))
    if var[b] > 0.004:
        return False, 0.0, 0
    m, sd = sets[b]
    e, x, side = groups[b // 2]
    u = [at(*x[j + b % 2]) for j in range(3)]
    v = [at(e[j][0] + side[0], e[j][1] + side[1]) for j in range(3)]
    w = [at(e[j][0] - side[0], e[j][1] - side[1]) for j in range(3)]
    U = stats(u)
    UV = stats([u[j] / v[j] if v[j] > 0.1 else u[j] for j in range(3)])
    UW = stats([u[j] / w[j] if w[j] > 0.1 else u[j] for j in range(3)])
    DV = stats([abs(u[j] - v[j]) for j in range(3)])
    DW = stats([abs(u[j] - w[j]) for j in range(3)])
    if var[b] > variation(*UV, False) or var[b] > variation(*UW, False):
        return False, m, 0
    lo, hi = m - sd, m + sd
    for band, early in ((UV, True), (UW, False)):
        a, d = band
        if a - d < lo < a + d or a - d < hi < a + d:
            return False, m, 0
        if lo < a - d and a + d < hi:
            return (True, m, 0) if early else (False, m, 0)
    if not U[0] > 0 or (DV[0] / U[0] < 0.15 and DW[0] / U[0] < 0.15):
        return False, m, 0
    return True, m, b // 2


def blend2(g, rg, alpha):
    if alpha > 0.1:
        return rg if rg >= 0 else g
    return g if g >= 0 else rg


def green_at_red(nb, ratio, weight, clip, clip2, p42, p43, p45):
    """nb: 11 x 11, the site at (5, 5). (green, code A, code B, other slot or -1 when untouched)."""
    nb = np.asarray(nb, dtype=np.float64)
    own = nb[5, 5]
    g4 = np.array([nb[4, 5], nb[6, 5], nb[5, 4], nb[5, 6]])
    if (g4 >= clip).all():
        return clamp16(clip2), 32, 32, -1
    rg = moire_bounds(own * ratio if weight > 0.1 and ratio > 1e-5 else -1, own,
                      [nb[5 + dy, 5 + dx] for dy, dx in RING2], list(g4), ratio)
    if weight > 0.9:
        return clamp16(rg), 34, 34, -1
    other = 0
    d4 = np.array([nb[4, 4], nb[4, 6], nb[6, 4], nb[6, 6]])
    m4 = g4.mean()
    rough = ((d4.std() / d4.mean() if d4.mean() > 0 else 0) + (g4.std() / m4 if m4 > 0 else 0)) / 2
    block = nb[3:8, 3:8]
    if own == 0:
        r = fallback(block, False, ratio, p42, p43, p45)
        g, code = r[9], int(r[10])
        codes = (code, code)
    else:
        ok, lr, d = ratio_match(nb)
        if ok:
            g, codes = own * lr, (d, d)
        else:
            decided, sg, c0, c1, E = stick_stages(nb, rough)
            if decided:
                g, codes = sg, (c0, c1)
                if E >= 0:
                    other = E
            else:
                r = fallback(block, all(MATCHED), ratio, p42, p43, p45)
                g, code = r[9], int(r[10])
                codes = (code, code)
    return clamp16(blend2(g, rg, weight)), codes[0], codes[1], other


# ---- The third colour of a red or blue site ----
def desat(v, g, rB, rC):
    if rC > rB and rB < 1.04 and rC > 0.96:
        q = rC / (rB + EPS)
    elif rB > rC and rC < 1.04 and rB > 0.96:
        q = rB / (rC + EPS)
    else:
        return v
    f = min((q - 1) * 1.5, 1.0)
    return (1 - f) * v + f * g


def other_chroma(mos, grn, code, ratio, weight, p43):
    """mos: 11 x 11 mosaic, grn: 11 x 11 greens of the RGB image, the site at (5, 5)."""
    mos = np.asarray(mos, dtype=np.float64)
    grn = np.asarray(grn, dtype=np.float64)

    def green(dy, dx):   # mosaic green at green sites, the RGB image's green elsewhere
        return mos[5 + dy, 5 + dx] if (dy + dx) % 2 != 0 else grn[5 + dy, 5 + dx]

    g = grn[5, 5]
    mb = moire_bounds(g / ratio if weight > 0.1 and ratio > 1e-5 else -1, mos[5, 5],
                      [mos[5 + dy, 5 + dx] for dy, dx in RING2], [mos[5 + dy, 5 + dx] for dy in (-1, 1) for dx in (-1, 1)], ratio)
    if code == 34 and weight > 0.1 and mb >= 0:
        return clamp16(mb)
    if code in (14, 15, 34) or code > 34:
        code = 32
    diag = [(-1, -1), (-1, 1), (1, -1), (1, 1)]
    if code == 32:
        v = np.mean([mos[5 + dy, 5 + dx] for dy, dx in diag])
    elif code == 33:
        mB = np.mean([mos[5 + dy, 5 + dx] for dy, dx in diag])
        mG = np.mean([grn[5 + dy, 5 + dx] for dy, dx in diag])
        if not mB > p43:
            return clamp16(g)
        v = g * mB / mG if mG > 0 else mB
    else:
        line, (sy, sx) = (SHORT[code - 16], SSHIFT[code - 16]) if code >= 16 else (STRAIGHT[code], SHIFT[code])
        n = len(line)
        A = np.array([green(dy, dx) for dy, dx in line])
        B = np.array([green(dy + sy, dx + sx) for dy, dx in line])
        C = np.array([green(dy - sy, dx - sx) for dy, dx in line])
        D = [mos[5 + dy + sy, 5 + dx + sx] for dy, dx in line if (dy + sy + dx + sx) % 2 == 0]
        E = [mos[5 + dy - sy, 5 + dx - sx] for dy, dx in line if (dy - sy + dx - sx) % 2 == 0]
        k = len(D)
        assert k == (3 if 6 <= code <= 13 else 2)
        dB, dC = dissim(A, B), dissim(A, C)
        alpha = dB / (dB + dC) if dB + dC > EPS else 0.5
        rB = n * sum(D) / (k * B.sum() + 0.5)
        rC = n * sum(E) / (k * C.sum() + 0.5)
        v = place_between_lines(g * ((1 - alpha) * rB + alpha * rC), g, B.sum() / n, sum(D) / k, C.sum() / n,
                                sum(E) / k)
        v = desat(v, g, rB, rC)
    if code != 32:
        v = dip_floor(v, g, [grn[5 + dy, 5 + dx] for dy, dx in diag], [mos[5 + dy, 5 + dx] for dy, dx in diag],
                      DIP_RANK_PASSES)
    return clamp16(blend2(v, mb, weight))


# ---- The choice at a green site; offsets (dx, dy) ----
GR_LINES = [  # greens u, reds c, side greens L, side greens R
    ([(0, -2), (0, 0), (0, 2)], [(0, -3), (0, -1), (0, 1), (0, 3)], [(-1, -3), (-1, -1), (-1, 1), (-1, 3)],
     [(1, -3), (1, -1), (1, 1), (1, 3)]),
    ([(-2, 0), (0, 0), (2, 0)], [(-3, 0), (-1, 0), (1, 0), (3, 0)], [(-3, -1), (-1, -1), (1, -1), (3, -1)],
     [(-3, 1), (-1, 1), (1, 1), (3, 1)]),
    ([(0, -4), (0, -2), (0, 0)], [(0, -5), (0, -3), (0, -1), (0, 1)], [(-1, -5), (-1, -3), (-1, -1), (-1, 1)],
     [(1, -5), (1, -3), (1, -1), (1, 1)]),
    ([(-4, 0), (-2, 0), (0, 0)], [(-5, 0), (-3, 0), (-1, 0), (1, 0)], [(-5, -1), (-3, -1), (-1, -1), (1, -1)],
     [(-5, 1), (-3, 1), (-1, 1), (1, 1)]),
    ([(0, 0), (2, 0), (4, 0)], [(-1, 0), (1, 0), (3, 0), (5, 0)], [(-1, -1), (1, -1), (3, -1), (5, -1)],
     [(-1, 1), (1, 1), (3, 1), (5, 1)]),
    ([(0, 0), (0, 2), (0, 4)], [(0, -1), (0, 1), (0, 3), (0, 5)], [(-1, -1), (-1, 1), (-1, 3), (-1, 5)],
     [(1, -1), (1, 1), (1, 3), (1, 5)]),
]
G_STICKS = [[(0, 0), (0, -2), (0, 2), (0, -1), (0, 1)], [(0, 0), (-2, 0), (2, 0), (-1, 0), (1, 0)],
            [(0, 0), (0, -2), (0, -4), (0, -1), (0, -3)], [(0, 0), (-2, 0), (-4, 0), (-1, 0), (-3, 0)],
            [(0, 0), (2, 0), (4, 0), (1, 0), (3, 0)], [(0, 0), (0, 2), (0, 4), (0, 1), (0, 3)],
            [(0, 0), (0, -2), (-2, 0), (0, -1), (-1, 0)], [(0, 0), (0, -2), (2, 0), (0, -1), (1, 0)],
            [(0, 0), (0, 2), (-2, 0), (0, 1), (-1, 0)], [(0, 0), (0, 2), (2, 0), (0, 1), (1, 0)],
            [(0, 0), (0, -2), (0, -3), (0, -1), (0, 1)], [(0, 0), (-2, 0), (-3, 0), (-1, 0), (1, 0)],
            [(0, 0), (2, 0), (-1, 0), (1, 0), (3, 0)], [(0, 0), (0, 2), (0, -1), (0, 1), (0, 3)]]
G_SIDES = {0: (-1, 0), 2: (-1, 0), 5: (-1, 0), 10: (-1, 0), 13: (-1, 0), 1: (0, -1), 3: (0, -1), 4: (0, -1),
           11: (0, -1), 12: (0, -1), 6: (-1, -1), 9: (-1, -1), 7: (1, -1), 8: (1, -1)}


class GreenSite:
    def __init__(self, mos, grn, red, red_row):
        self.mos, self.grn, self.red, self.red_row = mos, grn, red, red_row

    def green(self, dx, dy):
        img = self.mos if (dx + dy) % 2 == 0 else self.grn
        return float(img[5 + dy, 5 + dx])

    def colour(self, dx, dy):
        red_site = (dx % 2 == 1 and dy % 2 == 0) if self.red_row else (dx % 2 == 0 and dy % 2 == 1)
        return float((self.mos if red_site else self.red)[5 + dy, 5 + dx])


def stats3(v):
    v = np.array(v, dtype=np.float64)
    m = v.sum() / 3
    var = (v * v).sum() / 3 - m * m
    return m, (math.sqrt(var) if var > 0 else 0.0)


def variation_gr(m, sd):
    if m > 0.001:
        return sd / m
    return 1.0 if sd < 0.001 else sd * 1000


def ratio_match_gr(site):
    """(matched, line, ratio, set)."""
    sets, var = [], []
    for k in range(12):
        u, c, _, _ = GR_LINES[k // 2]
        s = k % 2
        vals = []
        for m in range(3):
            g = site.green(*u[m])
            g = g if g > 0.1 else 1.0
            col = site.colour(*c[m + s])
            vals.append(g / col if col > 0.5 else g)
        sets.append(stats3(vals))
        var.append(variation_gr(*sets[-1]))
    b = int(np.argmin(var))
    V = var[b]
    if V > 0.004:
        return False, -1, 0.0, b
    u, _, L, R = GR_LINES[b // 2]
    s = b % 2
    g = [site.green(*u[m]) for m in range(3)]
    l = [site.green(*L[m + s]) for m in range(3)]
    r = [site.green(*R[m + s]) for m in range(3)]
    lr = stats3([g[m] / l[m] if l[m] > 0.5 else g[m] for m in range(3)])
    rr = stats3([g[m] / r[m] if r[m] > 0.5 else g[m] for m in range(3)])
    lg = stats3([abs(g[m] - l[m]) for m in range(3)])
    rg = stats3([abs(g[m] - r[m]) for m in range(3)])
    ls, rs, gs = stats3(l), stats3(r), stats3(g)
    if lr[0] < EPS or V > lr[1] / lr[0] or V > variation_gr(*rr):
        return False, -1, 0.0, b
    if ls[0] - ls[1] < gs[0] < ls[0] + ls[1] or rs[0] - rs[1] < gs[0] < rs[0] + rs[1]:
        return False, -1, 0.0, b
    if gs[1] * 2.5 > lg[0] or gs[1] * 2.5 > rg[0]:
        return False, -1, 0.0, b
    if not gs[0] > 0 or (lg[0] / gs[0] < 0.15 and rg[0] / gs[0] < 0.15):
        return False, -1, 0.0, b
    return True, b // 2, sets[b][0], b


def line_distance(S, T):
    if not (S.sum() + T.sum()) > 0:
        return 1.0
    return dissim(S, T)


def stick_choice(site, codes):
    """(best, second, best cost, weight, trusted, the 14 costs)."""
    sticks = np.array([[site.green(dx, dy) for dx, dy in G_STICKS[i]] for i in range(14)])
    sides = []
    for i in range(14):
        sx, sy = G_SIDES[i]
        sides.append([site.green(dx + sx, dy + sy) for dx, dy in G_STICKS[i]])
        sides.append([site.green(dx - sx, dy - sy) for dx, dy in G_STICKS[i]])
    sides = np.array(sides)
    _, cv, _, _, _ = variation(1, sticks.reshape(-1))
    _, cvT, _, _, _ = variation(2, sides.reshape(-1))
    cv = cv.copy()
    if list(codes).count(0) >= 3:
        cv[0] /= 2
    elif list(codes).count(1) >= 3:
        cv[1] /= 2
    costs = np.zeros(14)
    for i in range(14):
        d0, d1 = line_distance(sticks[i], sides[2 * i]), line_distance(sticks[i], sides[2 * i + 1])
        j = 2 * i if d0 < d1 else 2 * i + 1
        costs[i] = min(d0, d1) + cvT[j] + cv[i]
        if cv.max() < 0.1 or cv[i] >= 0.11:
            costs[i] += 10
    value, lo, sec, alpha = select(1, sticks.reshape(-1), costs, 0.17)
    _, alpha = resolve(sticks.reshape(-1), costs, lo, sec, alpha, value)
    return lo, sec, costs[lo], alpha, costs[lo] <= 0.17, costs


# Red and blue at a green site, without moire guidance. The lines beside each stick for a colour
# whose samples lie left and right: greens A and B, colour positions C and D, as (dx, dy).
def _col(x, ys):
    return [(x, y) for y in ys]


def _row(xs, y=0):
    return [(x, y) for x in xs]


SIDE_LINES = {
    0: (_col(-1, range(-2, 3)), _col(1, range(-2, 3)), _col(-1, [-2, 0, 2]), _col(1, [-2, 0, 2])),
    1: (_row(range(-2, 3)), _row(range(-2, 3)), _row([-1, 1]), _row([-1, 1])),
    2: (_col(-1, range(-4, 1)), _col(1, range(-4, 1)), _col(-1, [0, -2, -4]), _col(1, [0, -2, -4])),
    3: (_row(range(-4, 1)), _row(range(-4, 1)), _row([-3, -1]), _row([-3, -1])),
    4: (_row(range(4, -1, -1)), _row(range(4, -1, -1)), _row([3, 1]), _row([3, 1])),
    5: (_col(-1, range(4, -1, -1)), _col(1, range(4, -1, -1)), _col(-1, [2, 4, 0]), _col(1, [2, 4, 0])),
    6: ([(0, -2), (0, -1), (0, 0), (-1, 0), (-2, 0)],) * 2 + ([(-1, 0)],) * 2,
    7: ([(0, -2), (0, -1), (0, 0), (1, 0), (2, 0)],) * 2 + ([(1, 0)],) * 2,
    8: ([(0, 2), (0, 1), (0, 0), (-1, 0), (-2, 0)],) * 2 + ([(-1, 0)],) * 2,
    9: ([(0, 2), (0, 1), (0, 0), (1, 0), (2, 0)],) * 2 + ([(1, 0)],) * 2,
    10: (_col(-1, range(-3, 2)), _col(1, range(-3, 2)), _col(-1, [-2, 0]), _col(1, [-2, 0])),
    11: (_row(range(-3, 2)), _row(range(-3, 2)), _row([-3, -1]), _row([-3, -1])),
    12: (_row(range(3, -2, -1)), _row(range(3, -2, -1)), _row([3, 1]), _row([3, 1])),
    13: (_col(-1, range(3, -2, -1)), _col(1, range(3, -2, -1)), _col(-1, [2, 0]), _col(1, [2, 0])),
}
TAU = [1, 0, 3, 2, 5, 4, 6, 8, 7, 9, 11, 10, 13, 12]


def _mos(site, dx, dy):
    return float(site.mos[5 + dy, 5 + dx])


def side_estimate(site, k, stick, horizontal):
    lines = SIDE_LINES[k if horizontal else TAU[k]]
    if not horizontal:
        lines = [[(y, x) for x, y in part] for part in lines]
    A, B, C, D = lines
    a = np.array([site.green(*p) for p in A])
    b = np.array([site.green(*p) for p in B])
    n = len(C)
    dA, dB = line_distance(np.array(stick), a), line_distance(np.array(stick), b)
    aN = dA / (dA + dB) if dA + dB > EPS else 0.5
    rC = 5 * sum(_mos(site, *p) for p in C) / (n * a.sum() + 0.5)
    rD = 5 * sum(_mos(site, *p) for p in D) / (n * b.sum() + 0.5)
    g0 = _mos(site, 0, 0)
    est = place_between_lines(g0 * (aN * rD + (1 - aN) * rC), g0, a.sum() / 5, sum(_mos(site, *p) for p in C) / n,
                              b.sum() / 5, sum(_mos(site, *p) for p in D) / n)
    return desat(est, g0, rC, rD)


def green_site_fallback(site, code, horizontal):
    dx, dy = (1, 0) if horizontal else (0, 1)
    m = (_mos(site, -dx, -dy) + _mos(site, dx, dy)) / 2
    if code == 32:
        return m
    g0 = _mos(site, 0, 0)
    if not m > 20:
        return g0
    before, after = site.green(-dx, -dy), site.green(dx, dy)
    greens = (before + after) / 2
    if not greens > 0:
        return m
    v = g0 / (greens / m)
    c_before, c_after = _mos(site, -dx, -dy), _mos(site, dx, dy)
    v = place_between_lines(v, g0, before, c_before, after, c_after)
    if v < min(c_before, c_after) or v > max(c_before, c_after):
        # Outside both colour samples: each neighbour's ratio by how near its green lies to the
        # site's, where the site's side so found is clearly coloured.
        wb, wa = level_weight(before, g0), level_weight(after, g0)
        side = (wb * c_before + wa * c_after) / (wb * before + wa * after)
        if side > CLEAR_COLOUR_RATIO or CLEAR_COLOUR_RATIO * side < 1:
            v = g0 * side
    return v


def clamp16(v):
    return 0 if not v > 0 else (65535 if v > 65535 else int(v))


def red_blue_at_green(site, codes):
    """(red, blue, first code, second code) of the site without moire guidance."""
    g0 = _mos(site, 0, 0)
    red_h = bool(site.red_row)
    stick = lambda k: [site.green(dx, dy) for dx, dy in G_STICKS[k]]
    ok, line, ratio, _ = ratio_match_gr(site)
    q = 1.0
    if ok and ratio > 0:
        first = second = line
        red = g0 / ratio
        record = stick(line)
    else:
        lo, sec, _, w, trusted, _ = stick_choice(site, codes)
        q = w
        if not trusted:
            first = 33 if g0 > 20 else 32
            return (clamp16(green_site_fallback(site, first, red_h)),
                    clamp16(green_site_fallback(site, first, not red_h)), first, -1)
        s = sec if 0 <= sec < 14 else lo
        if s == lo:
            q = 0.0
        first, second = lo, s
        red = (1 - q) * side_estimate(site, lo, stick(lo), red_h) + q * side_estimate(site, s, stick(s), red_h)
        record = stick(s)
    blue = (1 - q) * side_estimate(site, first, record, not red_h) + q * side_estimate(site, second, record, not red_h)
    return clamp16(red), clamp16(blue), first, second


# ---- The green-site pass over a whole mosaic, with moire guidance (area at rotation 0) ----
def grid_value(grid, cell, y, x, ch, flags):
    """The grid's value of channel ch at mosaic (y, x) over the flagged cells, and the count of
    cells used; flags (a list of four) lose the cells whose value is not above epsilon."""
    gh, gw = grid.shape[:2]
    off = cell // 2
    sy, sx = y + off, x + off
    r = min(sy // cell, gh - 1)
    r1 = r + 1 if r + 1 < gh else r
    q0 = min(sx // cell, gw - 1)
    q1 = q0 + 1 if q0 + 1 < gw else q0
    wt = min(1.0, 1.0 - (sy % cell) / cell)
    wb = 1.0 - wt
    fx = min(1.0, 1.0 - (sx % cell) / cell)
    vals = [float(grid[r, q0, ch]), float(grid[r, q1, ch]), float(grid[r1, q0, ch]), float(grid[r1, q1, ch])]
    w = [wt * fx, wt * (1 - fx), wb * fx, wb * (1 - fx)]
    usable = [False] * 4
    for k in range(4):
        if flags[k] and vals[k] > EPS:
            usable[k] = True
        elif flags[k]:
            flags[k] = 0
    n = sum(1 for k in range(4) if usable[k] and w[k] > EPS)
    if not any(usable):
        return 0.0, n
    w = [w[k] if usable[k] else 0.0 for k in range(4)]
    s = w[0] + w[1] + w[2] + w[3]
    if n < 4 and s > 0:
        w = [v / s for v in w]
    res = vals[0] * w[0] + vals[1] * w[1] + vals[2] * w[2] + vals[3] * w[3]
    return float(np.float32(res)), n   # the grid answers in single precision


LOW_IN = math.nextafter(0.001, 1.0)
HIGH_IN = math.nextafter(16.0, 0.0)


def green_site_guidance(mask, grid, chroma, cell, y, x):
    """(mGR, mGB, alpha) of green site (y, x)."""
    cy, cx = y // cell, x // cell
    mh, mw = mask.shape

    def level(r, q):
        return int(mask[r, q]) if 0 <= r < mh and 0 <= q < mw else 0
    V = level(cy, cx)
    if V == 0:
        return 0.0, 0.0, 0.0
    alpha = 1.0 if V > 26 else (0.0 if V < 20 else (V - 19) * 0.125)
    flags = [1, int(level(cy, cx + 1) > 19), int(level(cy + 1, cx) > 19), int(level(cy + 1, cx + 1) > 19)]
    r, _ = grid_value(grid, cell, y, x, 0, flags)
    b, n = grid_value(grid, cell, y, x, 1, flags)
    fr, fb = float(chroma[cy, cx, 0]), float(chroma[cy, cx, 1])
    if n <= 0:
        r, b = fr, fb
    else:
        r = r if 0.001 <= r <= 16 else fr
        b = b if 0.001 <= b <= 16 else fb
        if n < 3:
            alpha = min(alpha, 0.25 * n)
    if n >= 3 or alpha > 0.9:
        r = r if 0.001 < r < 16 else (1.0 if math.isnan(r) else min(max(r, LOW_IN), HIGH_IN))
        b = b if 0.001 < b < 16 else (1.0 if math.isnan(b) else min(max(b, LOW_IN), HIGH_IN))
    return r, b, alpha


def fallback_blend(site, code, horizontal, ret, alpha):
    dx, dy = (1, 0) if horizontal else (0, 1)
    m = (_mos(site, -dx, -dy) + _mos(site, dx, dy)) / 2
    if code == 32:
        return clamp16(blend2(m, ret, alpha))
    if not m > 20:
        return clamp16(_mos(site, 0, 0))
    return clamp16(blend2(green_site_fallback(site, code, horizontal), ret, alpha))


def moire_bounds_at_green(estimate, site, horizontal, ratio):
    nearest = [_mos(site, -1, 0), _mos(site, 1, 0)] if horizontal else [_mos(site, 0, -1), _mos(site, 0, 1)]
    ring = [_mos(site, dx, dy) for dx, dy in ((-1, -1), (1, -1), (-1, 1), (1, 1), (0, -2), (0, 2), (-2, 0), (2, 0))]
    return moire_bounds(estimate, _mos(site, 0, 0), ring, nearest, ratio)


def green_site_pass(mos, rgb, codes, mask, grid, chroma, cell, xoff, yoff):
    """The pass over an area of rgb's size at (xoff, yoff) of the mosaic, at rotation 0; rgb and
    codes are changed in place."""
    H, W = mos.shape
    h, w = rgb.shape[:2]
    r0, rend = yoff + 6, yoff + h - 6   # at rotation 0 the walk keeps 6 rows from the area's edges
    grn = np.zeros((H, W))
    red = np.zeros((H, W))
    grn[yoff:yoff + h, xoff:xoff + w] = rgb[:, :, 1]
    red[yoff:yoff + h, xoff:xoff + w] = rgb[:, :, 0]
    for y in range(r0, rend):
        red_row = y % 2 == 0
        par = 1 if red_row else 0
        xs = xoff + 6
        x = xs if xs % 2 == par else xs + 1
        xe = xoff + w - 6
        xe = xe if xe % 2 == par else xe - 1
        while x < xe:
            px = rgb[y - yoff, x - xoff]
            if px[0] != 0:
                x += 2
                continue
            mGR, mGB, alpha = green_site_guidance(mask, grid, chroma, cell, y, x)
            win = (slice(y - 5, y + 6), slice(x - 5, x + 6))
            site = GreenSite(mos[win], grn[win], red[win], red_row)
            nb = [int(codes[y - 1, x, 0]), int(codes[y, x - 1, 0]), int(codes[y, x + 1, 0]), int(codes[y + 1, x, 0])]
            g0 = _mos(site, 0, 0)
            stick = lambda k: [site.green(dx, dy) for dx, dy in G_STICKS[k]]
            # red
            ret = moire_bounds_at_green(g0 / mGR if alpha > 0.1 and mGR > 0.00001 else -1, site, red_row, mGR)
            q = 1.0
            record = None
            if alpha > 0.9:
                first = second = 34
                rv = clamp16(ret)
            else:
                ok, line, ratio, _ = ratio_match_gr(site)
                if ok:
                    first = second = line
                    record = stick(line)
                    rv = clamp16(blend2(g0 / ratio, ret, alpha))
                else:
                    lo, sec, _, wq, trusted, _ = stick_choice(site, nb)
                    q = wq
                    if not trusted:
                        first, second = (33 if g0 > 20 else 32), int(codes[y, x, 1])
                        rv = fallback_blend(site, first, red_row, ret, alpha)
                    else:
                        s = sec if 0 <= sec < 14 else lo
                        if s == lo:
                            q = 0.0
                        first, second = lo, s
                        eb = side_estimate(site, lo, stick(lo), red_row)
                        es = side_estimate(site, s, stick(s), red_row)
                        record = stick(s)
                        rv = clamp16(blend2((1 - q) * eb + q * es, ret, alpha))
            codes[y, x, 0], codes[y, x, 1] = first, second
            px[0] = rv
            # blue
            if px[2] == 0:
                retb = moire_bounds_at_green(g0 / mGB if alpha > 0.1 and mGB > 0.00001 else -1, site, not red_row, mGB)
                if alpha > 0.9:
                    bv = clamp16(retb)
                else:
                    est, bv = [], None
                    for c in (first, second):
                        if c in (32, 33):
                            bv = fallback_blend(site, c, not red_row, retb, alpha)
                            break
                        est.append(side_estimate(site, c, record, not red_row))
                    if bv is None:
                        bv = clamp16(blend2((1 - q) * est[0] + q * est[1], retb, alpha))
                px[2] = bv
            x += 2


# ---- The desaturation of high chroma gradients over a whole area (rotation 0) ----
DESAT_GROUPS = [({0, 2, 5, 10, 13}, ((-1, 0), (1, 0))), ({16, 19, 20, 23}, ((-1, 0), (1, 0))),
                ({1, 3, 4, 11, 12}, ((0, -1), (0, 1))), ({17, 18, 21, 22}, ((0, -1), (0, 1))),
                ({6}, ((-1, -1), (1, 1))), ({9}, ((-1, -1), (1, 1))),
                ({7}, ((1, -1), (-1, 1))), ({8}, ((1, -1), (-1, 1)))]


def desat_group(code):
    for group, steps in DESAT_GROUPS:
        if code in group:
            return group, steps
    return None, None


def desat_site(copy, rgb, codes, y, x, xoff, yoff):
    w = int(codes[y, x, 0])
    group, steps = desat_group(w)
    if group is None:
        return
    m = [int(codes[y + dy, x + dx, 0]) in group for dx, dy in steps]
    if not any(m):
        return
    pix = lambda dx, dy: copy[y + dy - yoff, x + dx - xoff].astype(np.float64)
    R, G, B = pix(0, 0)
    N = [pix(*steps[i]) if m[i] else np.zeros(3) for i in range(2)]
    ok = list(m)
    if abs(G - N[1][1]) <= abs(G - N[0][1]):
        p = 1 if m[1] else 0
    else:
        p = 0 if m[0] else 1
    for i in range(2):
        gi = N[i][1]
        gr = gi / (G + EPS) if G > gi else (G / (gi + EPS) if gi > G else 1.0)
        if gr < 0.2:
            ok[i] = False
    if not any(ok):
        return
    rS = R / (B + 1)
    r = [N[i][0] / (N[i][2] + 1) for i in range(2)]
    for i in range(2):
        if (r[i] > rS and (rS > 1.0 or r[i] < 1.0)) or (rS > r[i] and (rS < 1.0 or r[i] > 1.0)):
            ok[i] = False
    if not any(ok):
        return
    pr = [r[i] * rS for i in range(2)]
    for i in range(2):
        if pr[i] < 0.5 or pr[i] > 2.0:
            ok[i] = False
    if not any(ok):
        return
    c = p if ok[0] and ok[1] else (0 if ok[0] else 1)
    rc, pc = r[c], pr[c]
    f = rc if (rc > rS and pc < 1) or (rc <= rS and pc >= 1) else rS
    up, dn = (f, 1 / (f + EPS)) if f > 1 else (1 / (f + EPS), f)

    def change(r0, b0):
        if abs(G - b0) > abs(G - r0):
            return r0, (b0 * up if b0 <= r0 else b0 * dn)
        return (r0 * up if r0 <= b0 else r0 * dn), b0
    nR, nB = change(R, B)
    Rc, Gc, Bc = N[c]
    nRc, nBc = change(Rc, Bc)
    dist = lambda g, a, b: math.sqrt((g - a) ** 2 + (g - b) ** 2)
    if dist(G, nR, nB) > dist(G, R, B) or dist(Gc, nRc, nBc) > dist(Gc, Rc, Bc):
        return
    bs = (0.3 * R + 0.5 * G + 0.2 * B) / (0.3 * nR + 0.5 * G + 0.2 * nB + 1)
    bc = (0.3 * Rc + 0.5 * Gc + 0.2 * Bc) / (0.3 * nRc + 0.5 * Gc + 0.2 * nBc + 1)
    if not (0.5 <= bs <= 2.0 and 0.5 <= bc <= 2.0):
        return
    dx, dy = steps[c]
    rgb[y + dy - yoff, x + dx - xoff, 0] = clamp16(nRc)
    rgb[y + dy - yoff, x + dx - xoff, 2] = clamp16(nBc)
    rgb[y - yoff, x - xoff, 0] = clamp16(nR)
    rgb[y - yoff, x - xoff, 2] = clamp16(nB)


def desat_pass(rgb, codes, xoff, yoff):
    """The pass over an area of rgb's size at (xoff, yoff), rotation 0; rgb changes in place."""
    h, w = rgb.shape[:2]
    copy = rgb.copy()
    y, R, rend, REnd = yoff + 6, 6, yoff + h - 6, h - 6
    while y < rend and R != REnd:
        red_row = y % 2 == 0
        x = xoff + 2
        if x % 2 != (1 if red_row else 0):
            x += 1
        while x < xoff + w - 3:
            desat_site(copy, rgb, codes, y, x, xoff, yoff)
            x += 1
        if red_row and R + 1 == REnd - 1:
            break
        y, R = y + 1, R + 1
