#!/usr/bin/python3
"""Distributions of the round trips of braid-bench's lossy test, from latency.csv.

usage: plot_lossy.py latency.csv lossy.png
One panel per loss rate: for each path, the share of round trips slower than
x (1 - CDF), both axes logarithmic, so that the tail (the 200 ms waits of a
retransmission) shows as clearly as the median.
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLE = {
    "tcp-2hop": ("tab:gray", "one TCP connection, two HAProxies"),
    "mptcp-3subflows": ("tab:purple", "MPTCP, three subflows"),
    "braid": ("tab:orange", "braid, one link"),
    "braid-3links": ("tab:blue", "braid, three links"),
}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    runs = defaultdict(list)
    with open(sys.argv[1], newline="") as f:
        for row in csv.DictReader(f):
            runs[(float(row["loss_percent"]), row["path"])].append(float(row["rtt_us"]) / 1000)
    rates = sorted({rate for rate, _ in runs})
    fig, axes = plt.subplots(1, len(rates), figsize=(4 * len(rates), 3.6), sharey=True,
                             squeeze=False)
    for ax, rate in zip(axes[0], rates):
        for path, (colour, label) in STYLE.items():
            values = sorted(runs.get((rate, path), []))
            if not values:
                continue
            n = len(values)
            slower = [1 - (i + 1) / n for i in range(n)]
            # The last point (share 0) cannot show on a log axis: end at 1/n.
            ax.step(values[:-1], slower[:-1], where="post", color=colour, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(f"{rate:g} % of the segments lost")
        ax.set_xlabel("round trip (ms)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("share of round trips slower")
    axes[0][-1].legend(fontsize=8, loc="lower left")
    fig.suptitle("64 B round trips on lossy links: braid-bench --tests lossy")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
