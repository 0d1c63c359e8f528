#!/usr/bin/env python3
"""Optimal Huffman tables of lossless JPEG differences, written from ITU-T T.81: the predictions
of Table H.1 (with the first line and the first column of Annex H.1.2.1), the difference
categories of Table H.2, the code sizes of Figure K.1, the BITS adjustment of Figure K.3 and the
ordering of Figure K.4.

Input file: "x y nf" on the first line, the listed predictors on the second, then the samples
(rows of x * nf values, components interleaved). Output: one line per listed predictor,
"p total BITS... | HUFFVAL...", then "chosen p" (the fewest bits, the first listed on ties).
"""
import sys


def predictions(samples, x, y, nf, p):
    row_len = x * nf
    for r in range(y):
        for i in range(row_len):
            s = samples[r * row_len + i]
            if r == 0:
                pred = 1 << 15 if i < nf else samples[i - nf]
            elif i < nf:
                pred = samples[(r - 1) * row_len + i]
            else:
                ra = samples[r * row_len + i - nf]
                rb = samples[(r - 1) * row_len + i]
                rc = samples[(r - 1) * row_len + i - nf]
                pred = {1: ra, 2: rb, 3: rc, 4: ra + rb - rc, 5: ra + ((rb - rc) >> 1),
                        6: rb + ((ra - rc) >> 1), 7: (ra + rb) >> 1}[p]
            d = (s - pred) % 65536
            if d >= 32768:
                d -= 65536
            yield d


def ssss(d):
    return abs(d).bit_length()


def code_sizes(freq):
    freq = list(freq) + [1]          # the reserved code point: one symbol more with count 1
    codesize = [0] * 257
    others = [-1] * 257
    while True:
        v1 = None
        for v in range(257):
            if freq[v] > 0 and (v1 is None or freq[v] <= freq[v1]):
                v1 = v
        v2 = None
        for v in range(257):
            if v != v1 and freq[v] > 0 and (v2 is None or freq[v] <= freq[v2]):
                v2 = v
        if v2 is None:
            return codesize
        freq[v1] += freq[v2]
        freq[v2] = 0
        codesize[v1] += 1
        while others[v1] != -1:
            v1 = others[v1]
            codesize[v1] += 1
        others[v1] = v2
        codesize[v2] += 1
        while others[v2] != -1:
            v2 = others[v2]
            codesize[v2] += 1


def table(freq):
    codesize = code_sizes(freq)
    bits = [0] * 33
    for v in range(257):
        if codesize[v]:
            if codesize[v] > 32:
                raise SystemExit("overflow")
            bits[codesize[v]] += 1
    i = 32
    while i > 16:
        while bits[i] > 0:
            j = i - 2
            while bits[j] == 0:
                j -= 1
            bits[i] -= 2
            bits[i - 1] += 1
            bits[j + 1] += 2
            bits[j] -= 1
        i -= 1
    while bits[i] == 0:
        i -= 1
    bits[i] -= 1
    huffval = [v for length in range(1, 33) for v in range(256) if codesize[v] == length]
    return bits[1:17], huffval


def main():
    with open(sys.argv[1]) as f:
        x, y, nf = map(int, f.readline().split())
        listed = list(map(int, f.readline().split()))
        samples = list(map(int, f.read().split()))
    best = None
    for p in listed:
        freq = [0] * 256
        for d in predictions(samples, x, y, nf, p):
            freq[ssss(d)] += 1
        bits, huffval = table(freq)
        length = {}
        k = 0
        for n in range(16):
            for _ in range(bits[n]):
                length[huffval[k]] = n + 1
                k += 1
        total = sum(freq[s] * (length[s] + (s if s < 16 else 0)) for s in range(17) if freq[s])
        print(p, total, " ".join(map(str, bits)), "|", " ".join(map(str, huffval)))
        if best is None or total < best[1]:
            best = (p, total)
    print("chosen", best[0])


main()
