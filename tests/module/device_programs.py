"""Seeded straight-line programs for the device comparisons: a first line
makes a tensor, each later step either adds a line (a view, an in-place
write, a result) or deletes a live tensor, and the program returns every
live tensor."""
import random

# What a step gives to delete a live tensor (when another stays).
DELETE = object()


def straight_line_programs(seed, count, start, step, steps, returned):
    """`count` programs from `random.Random(seed)`. `start(rng)` gives the
    first line and the live tensors (a dict of name to facts); each step draws
    a live tensor and `step(rng, name, facts, live, new)` gives a line (and
    records a tensor it makes under `new` in `live`), None for nothing, or
    DELETE. `steps` bounds the number of steps as rng.randint(*steps) - 1;
    `returned(names)` is the last line."""
    rng = random.Random(seed)
    programs = []
    for _ in range(count):
        first, live = start(rng)
        lines = [first]
        for n in range(1, rng.randint(*steps)):
            name, facts = rng.choice(sorted(live.items()))
            line = step(rng, name, facts, live, f"t{n}")
            if line is DELETE:
                if len(live) > 1:
                    victim = rng.choice(sorted(live))
                    lines.append(f"del {victim}")
                    del live[victim]
            elif line is not None:
                lines.append(line)
        lines.append(returned(sorted(live)))
        programs.append("\n".join(lines))
    return programs
