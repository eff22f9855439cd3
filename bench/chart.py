"""The charts of bench/README.md. The first: the time per file of each
scanner under each condition that the scan sections measured, on one
logarithmic axis, as the conditions span a few hundred nanoseconds to a few
hundred microseconds; and below it, when the memory section ran too, the
bytes that each store holds per record. The second, when the scaling
section ran: the speedup on k CPUs against one of our scan, of fd and of the
machine's limit, a panel for each tree."""

from pathlib import Path

from common import FIGURES, MEMORY_FIGURES, SCALING_FIGURES, shown

CHART = Path(__file__).parent / "scan-times.png"
SCALING_CHART = Path(__file__).parent / "scaling.png"


def pyplot():
    """matplotlib's pyplot, drawing to files only, or None (and a note) where
    it is not installed."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(chart skipped: matplotlib is not installed)")
        return None
    return plt


def draw_scan_chart() -> None:
    if (plt := pyplot()) is None:
        return
    scanners = list(dict.fromkeys(label for _, times in FIGURES.values() for label in times))
    scanners = [label for label in scanners if "os.walk" not in label]
    conditions = list(FIGURES)
    height = 0.8 / len(conditions)
    time_height = 1.5 + 0.3 * len(scanners) * len(conditions) / 2
    if MEMORY_FIGURES:
        memory_height = 1.0 + 0.3 * len(MEMORY_FIGURES)
        figure, (axis, memory_axis) = plt.subplots(
            2,
            1,
            figsize=(10, time_height + memory_height),
            gridspec_kw={"height_ratios": [time_height, memory_height]},
        )
    else:
        figure, axis = plt.subplots(figsize=(10, time_height))
    for number, condition in enumerate(conditions):
        count, times = FIGURES[condition]
        present = [i for i, label in enumerate(scanners) if label in times]
        positions = [i + number * height for i in present]
        per_file = [times[scanners[i]] / count * 1e9 for i in present]
        bars = axis.barh(positions, per_file, height, label=condition.replace("BENCH_TMP/", ""))
        axis.bar_label(bars, fmt="%.0f", padding=3, fontsize="xx-small")
    axis.set_xscale("log")
    axis.set_yticks([i + height * (len(conditions) - 1) / 2 for i in range(len(scanners))])
    axis.set_yticklabels(scanners)
    axis.invert_yaxis()
    axis.set_xlabel("nanoseconds per file, logarithmic (shorter is faster)")
    axis.margins(x=0.1)
    axis.set_title("Scanning a tree: time per file")
    axis.legend(loc="lower right", fontsize="x-small")
    axis.grid(axis="x", alpha=0.3, which="both")
    if MEMORY_FIGURES:
        draw_memory(memory_axis)
    figure.tight_layout()
    figure.savefig(CHART, dpi=110)
    print(f"\n(chart written to {shown(CHART)})")


def draw_memory(axis) -> None:
    labels = list(MEMORY_FIGURES)
    bars = axis.barh(range(len(labels)), [MEMORY_FIGURES[label] for label in labels], 0.6)
    axis.bar_label(bars, fmt="%.0f", padding=3, fontsize="x-small")
    axis.set_yticks(range(len(labels)))
    axis.set_yticklabels([label.replace("BENCH_TMP/", "") for label in labels])
    axis.invert_yaxis()
    axis.set_xlabel("bytes per record held after a scan (shorter is leaner)")
    axis.margins(x=0.1)
    axis.set_title("Memory per record")
    axis.grid(axis="x", alpha=0.3)


def draw_scaling_chart() -> None:
    if (plt := pyplot()) is None:
        return
    trees = list(SCALING_FIGURES)
    figure, axes = plt.subplots(1, len(trees), figsize=(5 * len(trees), 4.2), squeeze=False)
    for axis, tree in zip(axes[0], trees, strict=True):
        counts, speedups = SCALING_FIGURES[tree]
        axis.plot(counts, counts, linestyle=":", color="grey", label="k (perfect)")
        for (label, by_count), marker in zip(speedups.items(), "osD", strict=False):
            measured = [k for k in counts if by_count.get(k) is not None]
            axis.plot(measured, [by_count[k] for k in measured], marker=marker, label=label)
        axis.set_xscale("log", base=2)
        axis.set_yscale("log", base=2)
        axis.set_xticks(counts, [str(k) for k in counts])
        axis.set_yticks(counts, [str(k) for k in counts])
        axis.minorticks_off()
        axis.set_xlabel("CPUs (k)")
        axis.set_ylabel("speedup against one CPU, warm")
        axis.set_title(tree.replace("BENCH_TMP/", ""))
        axis.legend(loc="upper left", fontsize="x-small")
        axis.grid(alpha=0.3)
    figure.suptitle("A warm scan on the first k CPUs: how it scales")
    figure.tight_layout()
    figure.savefig(SCALING_CHART, dpi=110)
    print(f"\n(chart written to {shown(SCALING_CHART)})")
