#!/usr/bin/python3
"""Round-trip time by payload size per path, from braid-bench's results.csv.

usage: plot.py results.csv rtt.png
Solid lines: median over the repetitions of each repetition's p50; dashed: p99.
"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PATHS = ["direct", "haproxy-1hop", "haproxy-2hop", "braid", "braid-3links"]


def size_name(size):
    if size == 65519:
        return "64 KB"
    if size >= 1024 and size % 1024 == 0:
        return f"{size // 1024} KB"
    return f"{size} B"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    values = defaultdict(list)
    with open(sys.argv[1], newline="") as f:
        for row in csv.DictReader(f):
            if row["test"] == "rtt" and row["metric"] in ("p50_us", "p99_us"):
                key = (row["path"], int(row["size"]), row["metric"])
                values[key].append(float(row["value"]))
    sizes = sorted({size for (_, size, _) in values})
    if not sizes:
        sys.exit("no round-trip samples in " + sys.argv[1])
    fig, ax = plt.subplots(figsize=(7.5, 4.8))
    x = range(len(sizes))
    for index, path in enumerate(p for p in PATHS if any(k[0] == p for k in values)):
        color = f"C{index}"
        for metric, style in (("p50_us", "-o"), ("p99_us", "--")):
            ys = [statistics.median(values[(path, s, metric)]) if values[(path, s, metric)]
                  else float("nan") for s in sizes]
            ax.plot(x, ys, style, color=color,
                    label=path if metric == "p50_us" else None,
                    alpha=1.0 if metric == "p50_us" else 0.5)
    ax.set_xticks(list(x))
    ax.set_xticklabels([size_name(s) for s in sizes])
    ax.set_yscale("log")
    ax.set_xlabel("payload per frame")
    ax.set_ylabel("round trip, µs (solid p50, dashed p99)")
    ax.set_title("Echo round trip on 127.0.0.1, median of repetitions")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
