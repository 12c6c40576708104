"""Per-stage times of a test run (tools/run_tests.sh, which .ci/run calls).

Each stage of the run prints a line
    == stage NAME: 123.4 s wall, 234.5 s cpu
and the run ends with its own wall-clock time, `== run: 1234.5 s wall`
(less than the stages' total: some run side by side). This reads those
lines from saved logs of runs and prints one table: the wall
clock and processor seconds (user + system, every process the stage ran) per
stage and in total, and the run's wall-clock time, one pair of columns per log. On a machine shared with
other work the processor time is the steadier measure; on an otherwise idle
machine with N cores a compile stage's wall time is about its processor time
divided by N.

    tools/run_tests.sh 2>&1 | tee run.log
    python bench/ci_stages.py run.log [other-run.log ...]

A cold run (a fresh clone, an empty compiler cache) on a two-core machine,
from stages measured pinned to two cores (December 2026), in processor
seconds: the builds 1,400 host (1,540 before the test programs compiled at
-O0), 1,070 ASan/UBSan, 660 TSan, 850 arm64 (about 34 minutes of two cores
together); the tests about 1,300 module and engine (an estimate: 2,050 on
eight cores, where the workers crowd each other, and an earlier suite took
0.64 of its eight-core time on two), 160 ASan (its two suites side by side),
120 TSan, 270 arm64 under qemu. With the set-up of a fresh machine (about 3
minutes in front of the build; the oracle environment and the arm64 packages
install in its background) that is an estimated 53 minutes of wall-clock
time, 56 before; the compiler cache's own cost on a miss is under 1%.

Since then Error and CpuStorage copy, move and destroy out of line (their
variants' machinery compiles once, not in every file; CpuStorage's went back
inline, as it is on every call's path, so the figures below are a little
low) and the test programs compile in batches of 24 files. Measured cold on
two cores of a machine crowded by other work (so on the high side): ASan/UBSan 920 processor-seconds;
the host build 1,140 for all but the platform and Metal-kernel files (about
100, unchanged) with the test programs still in batches of 8, which the
batches of 24 cut by about 0.4 (24 test files: 58 s in three batches, 36 s
in one), so about 1,150. TSan and arm64 were not rebuilt whole: five of their
heaviest files (three engine, two test) compile in 0.68 (TSan) and 0.56
(arm64) of the time they took, so about 450 and 480-650. The builds then take
about 3,100 processor-seconds, 26 minutes of two cores, and with the tests
(not changed) and the set-up an estimated 44 minutes.

Later (measured pinned to two cores of the busy machine, processor seconds):
the host's copies of the Metal kernels at -O1 took the cold host build from
887 to 835 (the kernel texts 77 to 29; the arm64 tree saves about as much:
its heaviest kernel text went from 19 to 5); a set of mps, device, parallel
and robustness module tests from 170 to 134, mostly the Metal commands'
fence search; the parallel comparison's runner from 30 to 18 on its two
sides. About 160 in all, a minute and a half of two cores: an estimated 42
to 43 minutes.
"""
import re
import sys

LINE = re.compile(r"^== stage (\S+): ([0-9.]+) s wall, ([0-9.]+) s cpu")
RUN = re.compile(r"^== run: ([0-9.]+) s wall")


def stages(path):
    """The stages of a log, and the run's own wall-clock time (None in a log
    of before it was printed)."""
    found, run = {}, None
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                found[m.group(1)] = (float(m.group(2)), float(m.group(3)))
            m = RUN.match(line)
            if m:
                run = float(m.group(1))
    return found, run


def main(paths):
    if not paths:
        print(__doc__.strip())
        return 2
    logs = [stages(p) for p in paths]
    runs = [found for found, _ in logs]
    names = []
    for run in runs:
        names += [n for n in run if n not in names]
    head = f"{'stage':<14}" + "".join(f"{'wall s':>10}{'cpu s':>10}" for _ in runs)
    print(head)
    for name in names + ["total"]:
        row = f"{name:<14}"
        for run in runs:
            if name == "total":
                w, c = sum(v[0] for v in run.values()), sum(v[1] for v in run.values())
            else:
                w, c = run.get(name, (float("nan"), float("nan")))
            row += f"{w:>10.1f}{c:>10.1f}"
        print(row)
    # Stages run side by side (the set-up's rest, each check tree's compile
    # behind the tests before it): the run's own wall-clock time is less
    # than the column's total.
    if any(run is not None for _, run in logs):
        print(f"{'run':<14}" + "".join(f"{run:>10.1f}{'':>10}" if run is not None else f"{'':>20}"
                                       for _, run in logs))
    if len(runs) > 1:
        print("columns: " + "  |  ".join(paths))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
