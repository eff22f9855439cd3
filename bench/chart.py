"""The chart of bench/README.md: the time per file of each scanner under each
condition that the scan sections measured, on one logarithmic axis, as the
conditions span a few hundred nanoseconds to a few hundred microseconds."""

from pathlib import Path

from common import FIGURES, shown

CHART = Path(__file__).parent / "scan-times.png"


def draw_scan_chart() -> None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(chart skipped: matplotlib is not installed)")
        return
    scanners = list(dict.fromkeys(label for _, times in FIGURES.values() for label in times))
    scanners = [label for label in scanners if "os.walk" not in label]
    conditions = list(FIGURES)
    height = 0.8 / len(conditions)
    figure, axis = plt.subplots(figsize=(10, 1.5 + 0.3 * len(scanners) * len(conditions) / 2))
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
    figure.tight_layout()
    figure.savefig(CHART, dpi=110)
    print(f"\n(chart written to {shown(CHART)})")
