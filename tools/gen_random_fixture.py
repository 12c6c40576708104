"""Records what upstream torch draws for seeded random calls.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_random_fixture.py
Writes tests/module/fixtures/random_upstream.json in the form of
tools/gen_factories_fixture.py: {case: result}, floats as hex text. Most
cases end with a draw from the stream as well, so that how many draws a call
took is compared too.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from gen_factories_fixture import write_fixture  # noqa: E402

SEEDS = (0, 1, 42, 2**40 + 7)
AFTER = "[{}, torch.rand(3)]"

DRAWS = []
for s in SEEDS:
    seeded = f"torch.manual_seed({s}); "
    DRAWS += [seeded + AFTER.format(c) for c in (
        "torch.rand(5)", "torch.rand(20)", "torch.rand(2, 3, dtype=torch.float64)", "torch.rand(7, dtype=torch.float16)",
        "torch.rand(7, dtype=torch.bfloat16)", "torch.randn(5)", "torch.randn(15)", "torch.randn(16)", "torch.randn(17)",
        "torch.randn(4, 8)", "torch.randn(5, dtype=torch.float64)", "torch.randn(33, dtype=torch.float64)",
        "torch.randn(20, dtype=torch.float16)", "torch.randn(32, dtype=torch.bfloat16)", "torch.randn(())",
        "torch.randint(0, 10, (10,))", "torch.randint(-5, 5, (3, 4), dtype=torch.int32)", "torch.randint(3, (6,))",
        "torch.randint(0, 2**40, (4,))", "torch.randint(0, 2**28, (3,))", "torch.randint(0, 2**28 - 1, (3,))",
        "torch.randint(0, 256, (5,), dtype=torch.uint8)", "torch.randint(0, 2, (6,), dtype=torch.bool)",
        "torch.randint(-100, 100, (5,), dtype=torch.float32)", "torch.randint(0, 9000, (5,), dtype=torch.float16)",
        "torch.randint(0, 10, (0, 3))",
        "torch.randperm(10)", "torch.randperm(1)", "torch.randperm(0)", "torch.randperm(2)",
        "torch.randperm(300, dtype=torch.int16)", "torch.randperm(7, dtype=torch.float32)",
        "torch.empty(20).normal_(2.0, 3.0)", "torch.empty(5).normal_(2.0, 0.0)", "torch.empty(0).normal_()",
        "torch.empty(10).uniform_(-2, 5)", "torch.empty(10, dtype=torch.bfloat16).uniform_()",
        "torch.empty(6, dtype=torch.float16).uniform_(1, 1)", "torch.empty(6, dtype=torch.float64).uniform_(-1, 1)",
        "torch.empty(20).bernoulli_(0.3)", "torch.empty(6, dtype=torch.int64).bernoulli_(0.5)",
        "torch.empty(6, dtype=torch.bool).bernoulli_(0.5)", "torch.empty(4).bernoulli_(0.0)",
        "torch.multinomial(torch.tensor([0.1, 0.2, 0.7]), 5, replacement=True)",
        "torch.multinomial(torch.tensor([0.1, 0.2, 0.3, 0.4]), 4)",
        "torch.multinomial(torch.tensor([1.0, 2.0, 3.0, 4.0, 5.0]), 1)",
        "torch.multinomial(torch.tensor([1.0, 2.0, 3.0, 4.0, 5.0]), 1, replacement=True)",
        "torch.multinomial(torch.tensor([[1.0, 0.0, 3.0], [0.5, 0.5, 0.0]]), 2)",
        "torch.multinomial(torch.tensor([[1.0, 0.0, 3.0], [0.5, 0.5, 0.0]], dtype=torch.float64), 6, True)",
        "torch.multinomial(torch.tensor([0.0, 0.0, 1.0]), 1)",
        "torch.multinomial(torch.tensor([0.2, 0.3, 0.5], dtype=torch.float16), 3)",
        "torch.normal(2.0, 3.0, size=(5,))", "torch.normal(torch.zeros(3), torch.ones(3))",
        "torch.normal(torch.zeros(3, 1), torch.ones(1, 4))", "torch.normal(torch.zeros(20), 2.0)",
        "torch.normal(1.0, torch.ones(4))", "torch.rand_like(torch.zeros(2, 3))",
        "torch.randn_like(torch.zeros(5, dtype=torch.float64))",
    )]

MISC = [
    "g = torch.Generator().manual_seed(5); [torch.rand(5, generator=g), torch.randn(3, generator=g), g.initial_seed()]",
    "g = torch.Generator(); g.initial_seed()",
    "g = torch.Generator('cpu'); h = torch.Generator(device=torch.device('cpu')); [g.manual_seed(3) is g, h.initial_seed()]",
    "a = torch.Generator().manual_seed(9); b = torch.Generator().manual_seed(9); torch.rand(100); "
    "[torch.randint(0, 100, (5,), generator=a), torch.rand(7), torch.randint(0, 100, (5,), generator=b)]",
    "g = torch.Generator().manual_seed(2); [torch.randperm(8, generator=g), torch.multinomial(torch.ones(6), 3, generator=g)]",
    "g = torch.Generator().manual_seed(2); x = torch.empty(20); [x.normal_(generator=g), x.uniform_(generator=g)]",
    # Receivers that are a part of their storage: a contiguous run from an
    # offset (filled in place) and a strided view (written through it).
    "torch.manual_seed(0); x = torch.zeros(40, dtype=torch.float64); [x[3:23].normal_(1.0, 2.0), x, torch.rand(3)]",
    "torch.manual_seed(0); x = torch.zeros(30); [x[5:25].uniform_(-2, 5), x, torch.rand(3)]",
    "torch.manual_seed(0); x = torch.zeros(4, 6); [x[:, 1:4].uniform_(-1, 1), x, torch.rand(3)]",
    "torch.manual_seed(5); a = torch.rand(4); torch.manual_seed(5 + 2**32); [a, torch.rand(4)]",
    "torch.manual_seed(-1); torch.initial_seed()", "torch.manual_seed(2**64 - 1); torch.initial_seed()",
    "torch.manual_seed(2**64)", "torch.manual_seed(-2**63 - 1)", "torch.default_generator.manual_seed(7).initial_seed()",
    "torch.manual_seed(3) is torch.default_generator",
    "torch.manual_seed(0); a = torch.randn(1); b = torch.randn(1); torch.manual_seed(0); [a, b, torch.randn(2)]",
    "torch.manual_seed(0); torch.randn(1); torch.manual_seed(0); torch.randn(1)",
    "torch.manual_seed(0); w = torch.empty(32, 64); torch.nn.init.kaiming_uniform_(w, a=5 ** 0.5); w",
    "torch.manual_seed(0); m = torch.nn.Linear(64, 32); [m.weight, m.bias, torch.rand(2)]",
    "torch.manual_seed(7); m = torch.nn.Conv2d(3, 8, 3); [m.weight, m.bias]",
    "torch.manual_seed(0); b = torch.empty(32); torch.nn.init.uniform_(b, -0.125, 0.125); b",
    "torch.manual_seed(0); torch.rand(2, 3, requires_grad=True)",
    "torch.manual_seed(0); torch.rand([2, 3])", "torch.manual_seed(0); torch.randn((2, 3))", "torch.rand(())",
    "torch.manual_seed(3); torch.randn(1); s = torch.get_rng_state(); [s, torch.rand(4)]",
    "torch.manual_seed(3); torch.rand(700); s = torch.get_rng_state(); a = torch.randn(3); torch.rand(5); "
    "torch.set_rng_state(s); [a, torch.randn(3), torch.initial_seed()]",
    "g = torch.Generator().manual_seed(11); torch.rand(2, generator=g); s = g.get_state(); "
    "h = torch.Generator().set_state(s); [torch.rand(3, generator=h), torch.rand(3, generator=g), h.initial_seed()]",
    "torch.manual_seed(0); torch.randn(1); s = torch.get_rng_state(); torch.manual_seed(1); torch.set_rng_state(s); "
    "torch.randn(1)",
    "torch.set_rng_state(torch.zeros(10, dtype=torch.uint8))", "torch.set_rng_state(torch.zeros(5056))",
    # bad input
    "torch.rand(-1)", "torch.randn(2, -3)", "torch.randint(5, 5, (2,))", "torch.randint(0, 300, (2,), dtype=torch.uint8)",
    "torch.randint(-1, 3, (2,), dtype=torch.uint8)", "torch.randint(0, 10, (-2,))", "torch.randperm(-1)",
    "torch.randperm(257, dtype=torch.uint8)", "torch.randperm(256, dtype=torch.uint8)", "torch.randperm(3, dtype=torch.bool)",
    "torch.randperm(2050, dtype=torch.float16)", "torch.empty(3).normal_(0, -1)", "torch.empty(3).uniform_(2, 1)",
    "torch.empty(3).bernoulli_(1.5)", "torch.empty(3, dtype=torch.int64).normal_()",
    "torch.empty(3, dtype=torch.int32).uniform_()",
    "torch.multinomial(torch.tensor([0.5, -0.1]), 1)", "torch.multinomial(torch.tensor([0.5, -0.1]), 2, True)",
    "torch.multinomial(torch.tensor([0.0, 0.0]), 1)", "torch.multinomial(torch.tensor([0.0, 0.0]), 2, True)",
    "torch.multinomial(torch.tensor([1.0, float('nan')]), 2, True)", "torch.multinomial(torch.tensor([1, 2]), 1)",
    "torch.multinomial(torch.tensor(1.0), 1)", "torch.multinomial(torch.tensor([1.0, 2.0]), 0)",
    "torch.multinomial(torch.tensor([1.0, 2.0]), 3)", "torch.normal(0.0, 1.0)",
    "torch.normal(torch.zeros(3), torch.ones(4))", "torch.Generator(device='mps')",
]

CASES = DRAWS + MISC


def main():
    write_fixture(CASES, "random_upstream.json")


if __name__ == "__main__":
    sys.exit(main())
