#!/usr/bin/env bash
# Builds everything and runs examples/quickstart.py on our torch._C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/build.sh"
PYTHONPATH="$root/build/host" "$root/build/py313/bin/python" "$root/examples/quickstart.py"
