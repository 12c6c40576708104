"""Writes a C++ source that embeds files as byte arrays.

Usage: embed_resources.py OUT.cpp PATH...

Each file becomes one entry of `torch_c::embedded_resources()`, keyed by its
base name, so the module can find "surface.json". A directory NAME becomes
one entry "NAME.py": its *.py files joined in file-name order, so the
bootstrap can be kept as small section files but runs as one module.
"""
import os
import sys


def read(path: str) -> bytes:
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return f.read()
    parts = []
    for name in sorted(n for n in os.listdir(path) if n.endswith(".py")):
        with open(os.path.join(path, name), "rb") as f:
            parts.append(b"# ---- " + name.encode() + b" ----\n" + f.read().rstrip(b"\n") + b"\n\n")
    return b"".join(parts)


def entry_name(path: str) -> str:
    base = os.path.basename(path.rstrip("/"))
    return base + ".py" if os.path.isdir(path) else base


def main() -> None:
    out, files = sys.argv[1], sorted(sys.argv[2:], key=entry_name)
    blobs = [read(p) for p in files]
    lines = ['#include "resources.hpp"', "", "namespace torch_c {", "namespace {"]
    for i, data in enumerate(blobs):
        lines.append(f"alignas(8) const unsigned char res_{i}[] = {{")
        for off in range(0, len(data), 32):
            lines.append(",".join(str(b) for b in data[off:off + 32]) + ",")
        lines.append("0};")
    lines.append("const Resource table[] = {")
    for i, path in enumerate(files):
        name, size = entry_name(path), len(blobs[i])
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
