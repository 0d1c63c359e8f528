#!/usr/bin/env python3
"""The browser model's file order, written independently: reads documents, prints their order.

    CompareFilesModel.py KIND DESCENDING BY_RATING < documents

Each input line is "name<TAB>year month day hour minute second offset<TAB>rating", in the list's
order; the output is the input positions in sorted order, one per line. Python's sort is stable,
so documents with equal keys keep their order, as the model's merge sort keeps them.
"""
import functools
import sys

UNKNOWN_OFFSET = 90000


def moment(date):
    # The day as the number YYYYMMDD and the second of the day, moved to GMT by the offset; a
    # move past midnight steps the day number by one (not across months: only the order counts).
    year, month, day, hour, minute, second, offset = date
    number = year * 10000 + month * 100 + day
    seconds = hour * 3600 + minute * 60 + second
    if offset != UNKNOWN_OFFSET:
        seconds -= offset
        if seconds < 0:
            seconds += 86400
            number -= 1
        elif seconds >= 86400:
            seconds -= 86400
            number += 1
    return (number, seconds)


def main():
    kind, descending, by_rating = (int(value) for value in sys.argv[1:4])
    documents = []
    for line in sys.stdin.read().splitlines():
        name, date, rating = line.split("\t")
        documents.append((name.encode()[:255].upper(), tuple(int(v) for v in date.split()), int(rating)))

    def before(a, b):
        if by_rating and a[2] != b[2]:
            return a[2] > b[2]
        if kind == 1:
            if a[1] == b[1]:
                return False
            return moment(a[1]) > moment(b[1]) if descending else moment(b[1]) > moment(a[1])
        if kind == 0:
            if a[0] == b[0]:
                return False
            return a[0] > b[0] if descending else a[0] < b[0]
        return False

    def compare(i, j):
        return -1 if before(documents[i], documents[j]) else 1 if before(documents[j], documents[i]) else 0

    # Kind 2 is not sorted at all: the rating does not count either.
    order = range(len(documents)) if kind == 2 else sorted(range(len(documents)), key=functools.cmp_to_key(compare))
    for position in order:
        print(position)


if __name__ == "__main__":
    main()
