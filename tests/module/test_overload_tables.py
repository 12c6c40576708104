"""The committed overload tables are exactly what their generator produces from torch 2.13.0."""
import os
import subprocess
import sys

from conftest import ORACLE_PYTHON, ROOT


def test_generator_reproduces_committed_tables(tmp_path):
    # The oracle environment is part of the set-up (tools/setup_env.sh): required, not optional.
    assert os.path.exists(ORACLE_PYTHON), "oracle environment missing: run tools/setup_env.sh"
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_overload_tables.py"),
                        "--out-dir", str(tmp_path), "--oracle", ORACLE_PYTHON],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    for name in ("overloads.json", "methods.json"):
        with open(os.path.join(ROOT, "torch_c", "bootstrap", name), encoding="utf-8") as f:
            committed = f.read()
        with open(tmp_path / name, encoding="utf-8") as f:
            generated = f.read()
        assert generated == committed, name + " differs from its generator's output"
