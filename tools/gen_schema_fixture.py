"""Writes tests/module/fixtures/native_functions_printed.json.

For every `- func:` line of torch 2.13.0's native_functions.yaml, in file
order, the schema string upstream torch prints for it (str of the parsed
schema, asked of upstream torch in the oracle environment). The schema tests
compare the bootstrap's own re-printing of each line against it.

Usage: gen_schema_fixture.py [--yaml PATH] [--oracle PYTHON] [--out PATH]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_overload_tables import YAML_RELATIVE, read_yaml  # noqa: E402
from load_bootstrap import ROOT  # noqa: E402


def func_lines(yaml_text):
    return [line[len("- func:"):].strip() for line in yaml_text.splitlines() if line.startswith("- func:")]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--yaml", default=os.path.join(ROOT, "build", "host", YAML_RELATIVE))
    ap.add_argument("--oracle", default=os.path.join(ROOT, "build", "oracle", "bin", "python"))
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "module", "fixtures",
                                                  "native_functions_printed.json"))
    args = ap.parse_args(argv)
    lines = func_lines(read_yaml(args.yaml))
    code = ("import json, sys, torch\n"
            "json.dump([str(torch._C.parse_schema('aten::' + t)) for t in json.load(sys.stdin)], sys.stdout)\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([args.oracle, "-c", code], input=json.dumps(lines), capture_output=True, text=True,
                       env=env, check=False)
    if r.returncode != 0:
        raise SystemExit("gen_schema_fixture: the oracle failed:\n" + r.stderr)
    printed = json.loads(r.stdout)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(printed, f, indent=0)
        f.write("\n")
    print("wrote", args.out, len(printed), "schemas")


if __name__ == "__main__":
    main()
