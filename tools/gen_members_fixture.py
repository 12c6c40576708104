"""Records what upstream torch answers for tensor members, subscripting and printing.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_members_fixture.py
Writes tests/module/fixtures/members_upstream.json from the cases of
tests/module/members_cases.py.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "module"))

import members_cases  # noqa: E402

env = {}
exec(members_cases.SETUP, env)
answers = env["run"](members_cases.ALL)
out = os.path.join(HERE, "..", "tests", "module", "fixtures", "members_upstream.json")
with open(out, "w") as f:
    json.dump(answers, f, indent=0, sort_keys=True)
    f.write("\n")
print(f"{len(answers)} cases -> {out}")
