"""Writes a C++ source that embeds files as byte arrays.

Usage: embed_resources.py OUT.cpp FILE...

Each file becomes one entry of `torch_c::embedded_resources()`, keyed by its
base name, so the module can find "torch_c_bootstrap.py" or "surface.json".
"""
import os
import sys


def main() -> None:
    out, files = sys.argv[1], sorted(sys.argv[2:], key=os.path.basename)
    lines = ['#include "resources.hpp"', "", "namespace torch_c {", "namespace {"]
    for i, path in enumerate(files):
        with open(path, "rb") as f:
            data = f.read()
        lines.append(f"alignas(8) const unsigned char res_{i}[] = {{")
        for off in range(0, len(data), 32):
            lines.append(",".join(str(b) for b in data[off:off + 32]) + ",")
        lines.append("0};")
    lines.append("const Resource table[] = {")
    for i, path in enumerate(files):
        name = os.path.basename(path)
        size = os.path.getsize(path)
        lines.append(f'  {{"{name}", reinterpret_cast<const char*>(res_{i}), {size}u}},')
    lines.append("  {nullptr, nullptr, 0u}};")
    lines.append("}  // namespace")
    lines.append("const Resource* embedded_resources() { return table; }")
    lines.append("}  // namespace torch_c")
    text = "\n".join(lines) + "\n"
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
