"""Generates torch_c/bootstrap/overloads.json and methods.json.

Each table maps a public name (a `torch.<name>` function, or a TensorBase
method or operator dunder) to the aten overloads that name may reach, in
binding order: the first schema that binds a call wins. The lists below fix
names, overloads and order; the schema strings come from torch 2.13.0 itself:
the printed schema of every overload as upstream prints it (asked of upstream
torch in the oracle environment), cross-checked against re-printing the
`- func:` line of torchgen's native_functions.yaml with the bootstrap's own
schema printer. The two must agree, or generation fails.

Usage: gen_overload_tables.py [--out-dir DIR] [--yaml PATH] [--oracle PYTHON]
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_bootstrap import ROOT, load_bootstrap  # noqa: E402

YAML_RELATIVE = "torchgen/packaged/ATen/native/native_functions.yaml"

# "name: overload, overload; ...": an overload without a point belongs to the
# operator of the same name; "op.overload" names another operator; "default"
# is the overload without a name.
FUNCTIONS = """
as_strided: default; arange: start_out, out, start, start_step, default; argmax: out, default;
amax: default; _safe_softmax: default; _log_softmax: default; tril: default; triu: default;
topk: default; sort: stable, default; squeeze: default, dim, dims; multinomial: out, default;
select: int;
scatter: src_out, reduce_out, value_out, value_reduce_out, src, reduce, value, value_reduce;
gather: out, default; masked_scatter: default; bucketize: Tensor, Scalar; prod: default, dim_int;
split: Tensor; split_with_sizes: default; native_layer_norm: default; native_group_norm: default;
cat: out, default; embedding: out, default; empty: out, memory_format; empty_like: out, default;
empty_strided: out, default; zeros_like: out, default; full: out, default; full_like: out, default;
is_floating_point: default;
isin: Tensor_Tensor_out, Tensor_Scalar_out, Scalar_Tensor_out, Tensor_Tensor, Tensor_Scalar, Scalar_Tensor;
mm: out, default; addmm: out, dtype_out, dtype, default; one_hot: default; ones: out, default;
ones_like: out, default;
pow: Tensor_Tensor_out, Tensor_Scalar_out, Scalar_out, Tensor_Tensor, Tensor_Scalar, Scalar;
randint: low_generator_out, generator_out, low_out, out, low_generator, generator, low, default;
randperm: generator_out, out, generator, default; rsqrt: out, default; rsqrt_: default;
sqrt: out, default; sqrt_: default; sigmoid: out, default; sigmoid_: default; sign: out, default;
flip: out, default; remainder: Scalar_out, Tensor_out, Tensor, Scalar; tanh: out, default;
tanh_: default; relu: default; relu_: default; zeros: out, default; add: out, Tensor, Scalar;
bmm: out, dtype_out, dtype, default; matmul: out, default; _grouped_mm: default;
floor_divide: out, Scalar_out, default, Scalar; cumsum: out, default; detach: default;
detach_: default; histc: out, default; baddbmm: out, dtype_out, dtype, default;
div: out, out_mode, Scalar_out, Scalar_mode_out, Tensor_mode, Scalar_mode, Tensor, Scalar;
any: all_out, dims_out, out, default, dims, dim; all: all_out, dims_out, out, default, dims, dim;
equal: default; allclose: default; mean: dtype_out, out, default, dim;
sum: IntList_out, default, dim_IntList; unsqueeze: default; neg: out, default; neg_: default;
t: default; rsub: Tensor, Scalar; where: self_out, self, ScalarSelf, ScalarOther, Scalar, default;
zero_: default; fill_: Tensor, Scalar; ceil: out, default; ceil_: default; floor: out, default;
floor_: default; masked_select: out, default; masked_fill: Tensor, Scalar; transpose: int;
permute: default; sub: out, Tensor, Scalar; log: out, default; log_: default; exp: out, default;
exp_: default; erf: out, default; erfinv: default; eye: m, default; index_add: default;
scatter_reduce: two; erf_: default; log2: out, default; log2_: default; expm1: out, default;
expm1_: default; stack: out, default; constant_pad_nd: default; abs: default; abs_: default;
cos: default; cos_: default; sin: default; sin_: default; reciprocal: default; reciprocal_: default;
clone: default; clamp: Tensor, default; clamp_min: Tensor, default; clamp_min_: Tensor, default;
clamp_: Tensor, default; eq: Tensor, Scalar; ne: Tensor, Scalar; lt: Tensor, Scalar;
le: Tensor, Scalar; gt: Tensor, Scalar; ge: Tensor, Scalar; max_pool2d: default; maximum: default;
max: default, other, dim; min: default, other, dim; mul: Tensor, Scalar; reshape: default;
unbind: int; bitwise_and: Tensor, Scalar; bitwise_xor: Tensor, Scalar; bitwise_or: Tensor, Scalar;
bitwise_not: default; scalar_tensor: default; convolution: default; linspace: out, default;
linalg_vector_norm: out, default; hardtanh: default; adaptive_avg_pool1d: default;
adaptive_avg_pool2d: default; greater: Tensor, Scalar; roll: default; fmod: Tensor, Scalar;
multiply: Tensor, Scalar; lstm: data, input; logical_and: default; argsort: stable, default;
diff: default; chunk: default; acos: default; broadcast_tensors: default; max_pool1d: default;
_is_all_true: default; hann_window: periodic, default; sinc: default; clip: default;
cumprod: default; view_as_complex: default; view_as_real: default; polar: default;
complex: default; real: default; imag: default; rms_norm: default; stft: center, default;
diag: default; i0: default; var: default, dim, correction; var_mean: default, dim, correction;
kaiser_window: beta, periodic, default; _unique2: default; std: default, dim, correction;
round: decimals, default; round_: decimals, default; logsumexp: default; index_copy: default;
index_select: default; logical_not: default
"""

METHODS = """
mul: Tensor, Scalar; __mul__: mul.Tensor, mul.Scalar; __rmul__: mul.Tensor, mul.Scalar;
div: Tensor_mode, Scalar_mode, Tensor, Scalar; __truediv__: div.Tensor, div.Scalar;
div_: Tensor_mode, Scalar_mode, Tensor, Scalar; __idiv__: div_.Tensor, div_.Scalar;
add: Tensor, Scalar; __add__: add.Tensor, add.Scalar; __radd__: add.Tensor, add.Scalar;
sub: Tensor, Scalar; __sub__: sub.Tensor, sub.Scalar; __rsub__: rsub.Tensor, rsub.Scalar;
neg: default; __neg__: neg.default; matmul: default; __matmul__: matmul.default; bmm: default;
mm: default; addmm: default; baddbmm: default; t: default; eq: Tensor, Scalar;
__eq__: eq.Tensor, eq.Scalar; ne: Tensor, Scalar; __ne__: ne.Tensor, ne.Scalar;
lt: Tensor, Scalar; __lt__: lt.Tensor, lt.Scalar; gt: Tensor, Scalar; __gt__: gt.Tensor, gt.Scalar;
le: Tensor, Scalar; __le__: le.Tensor, le.Scalar; ge: Tensor, Scalar; __ge__: ge.Tensor, ge.Scalar;
bitwise_and: Tensor, Scalar; __and__: bitwise_and.Tensor, bitwise_and.Scalar;
bitwise_or: Tensor, Scalar; bitwise_xor: Tensor, Scalar;
__xor__: bitwise_xor.Tensor, bitwise_xor.Scalar; __or__: bitwise_or.Tensor, bitwise_or.Scalar;
bitwise_not: default; __invert__: bitwise_not.default; pow: Tensor_Tensor, Tensor_Scalar;
sum: default, dim_IntList; mean: default, dim; max: default, other, dim; min: default, other, dim;
abs: default; abs_: default; ceil: default; ceil_: default; floor: default; floor_: default;
index_add_: default; index_add: default; unbind: int; masked_select: default;
any: default, dims, dim; all: default, dims, dim; cumsum: default; cos: default; cos_: default;
sin: default; sin_: default; reciprocal: default; reciprocal_: default; rsqrt: default;
rsqrt_: default; sqrt: default; sqrt_: default; sigmoid: default; sigmoid_: default;
sign: default; flip: default; repeat: default; remainder: Tensor, Scalar;
__mod__: remainder.Tensor, remainder.Scalar; log: default; log_: default; exp: default;
erf: default; erf_: default; erfinv: default; log2: default; log2_: default; expm1: default;
expm1_: default; tanh: default; tanh_: default; relu: default; masked_fill: Tensor, Scalar;
masked_fill_: Tensor, Scalar; argmax: default; amax: default; tril: default; triu: default;
topk: default; sort: stable, default; squeeze: default, dim, dims; multinomial: default;
select: int; gather: default; scatter_reduce: two; as_strided: default;
scatter: src, reduce, value_reduce, value; scatter_: src, value; masked_scatter: default;
prod: default, dim_int; split: Tensor, split_with_sizes.default; split_with_sizes: default;
expand: default; reshape: default; view: dtype, default; transpose: int; permute: default;
unsqueeze: default; contiguous: default; clone: default; detach: default; detach_: default;
maximum: default; new_empty: default; new_ones: default; new_zeros: default; fill_: Tensor, Scalar;
copy_: default; uniform_: default; normal_: default; bernoulli_: Tensor, float; zero_: default;
clamp_: Tensor, default; clamp: Tensor, default; clamp_min: Tensor, default;
clamp_min_: Tensor, default; add_: Tensor, Scalar; __iadd__: add_.Tensor, add_.Scalar;
sub_: Tensor, Scalar; __isub__: sub_.Tensor, sub_.Scalar; mul_: Tensor, Scalar;
__imul__: mul_.Tensor, mul_.Scalar; neg_: default; exp_: default; relu_: default;
greater: Tensor, Scalar; roll: default; floor_divide: default, Scalar; histc: default;
index_select: default; new_full: default; unflatten: int; unfold: default;
argsort: stable, default; reshape_as: default; view_as: default; acos: default;
logical_and: default; _is_all_true: default; clip: default; sinc: default; cumprod: default;
diag: default; i0: default; var: default, dim, correction; std: default, dim, correction;
round: decimals, default; round_: decimals, default; logsumexp: default; index_copy: default;
index_copy_: default; t_: default; logical_not: default; equal: default; allclose: default;
diff: default; fmod: Tensor, Scalar; multiply: Tensor, Scalar
"""

# (names, schemas) each table must hold.
EXPECTED_SIZES = {"overloads.json": (179, 336), "methods.json": (176, 259)}

README = {
    "overloads.json": [
        "torch.<name> -> the aten overloads the name may reach, in binding order.",
        "The first schema that binds a call wins; .out variants come first because their",
        "keyword-only out argument is required. Generated by tools/gen_overload_tables.py.",
    ],
    "methods.json": [
        "Tensor.<name> (methods and operator dunders) -> the aten overloads the member may",
        "reach, in binding order; the receiver binds to each schema's first argument, self.",
        "Generated by tools/gen_overload_tables.py.",
    ],
}


def parse_listing(text):
    """[(name, [(operator, overload), ...]), ...] from a "name: ov, ov; ..." listing."""
    entries = []
    for item in " ".join(text.split()).split(";"):
        item = item.strip()
        if not item:
            continue
        name, _, overloads = item.partition(":")
        name = name.strip()
        pairs = []
        for ov in overloads.split(","):
            ov = ov.strip()
            op, dot, overload = ov.rpartition(".")
            pairs.append((op, overload) if dot else (name, ov))
        entries.append((name, pairs))
    return entries


def upstream_schemas(oracle, pairs):
    """Printed schema of each (operator, overload), asked of upstream torch."""
    code = (
        "import json, sys, torch\n"
        "out = {}\n"
        "for op, ov in json.load(sys.stdin):\n"
        "    packet = getattr(torch.ops.aten, op)\n"
        "    out[op + '.' + ov] = str(getattr(packet, ov)._schema)\n"
        "json.dump(out, sys.stdout)\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    r = subprocess.run([oracle, "-c", code], input=json.dumps(sorted(pairs)), capture_output=True,
                       text=True, env=env, check=False)
    if r.returncode != 0:
        raise SystemExit("gen_overload_tables: the oracle failed:\n" + r.stderr)
    return json.loads(r.stdout)


def read_yaml(path):
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            return f.read()
    wheels = sorted(glob.glob(os.path.join(ROOT, "build", "wheel", "torch-2.13.0*.whl")))
    if not wheels:
        raise SystemExit("gen_overload_tables: no native_functions.yaml (build/host) and no torch wheel")
    with zipfile.ZipFile(wheels[0]) as z:
        return z.read(YAML_RELATIVE).decode("utf-8")


def declared_entries(yaml_text):
    """(operator, overload or "") -> the `- func:` text of that entry.

    Out variants that the file only names on an `autogen:` line of their
    functional entry are derived from it the way torchgen derives them: the
    tensor-options arguments (dtype, layout, device, pin_memory) dropped, a
    keyword-only `Tensor(a!) out` appended, and `Tensor(a!)` returned.
    """
    entries = {}
    autogen = set()
    current = None
    for line in yaml_text.splitlines():
        if line.startswith("- func:"):
            current = line[len("- func:"):].strip()
            head = current[:current.index("(")]
            op, _, overload = head.partition(".")
            entries[(op, overload)] = current
        elif current is not None and line.startswith("  autogen:"):
            for name in line[len("  autogen:"):].split(","):
                autogen.add(name.strip())
    for name in autogen:
        op, _, overload = name.partition(".")
        base = "" if overload == "out" else overload[:-len("_out")] if overload.endswith("_out") else None
        functional = entries.get((op, base))
        if (op, overload) not in entries and functional is not None:
            entries[(op, overload)] = derive_out_variant(functional, overload)
    return entries


def derive_out_variant(functional, overload):
    open_at = functional.index("(")
    close_at = functional.rindex(")", 0, functional.index("->"))
    head = functional[:open_at].partition(".")[0] + "." + overload
    chunks = [c.strip() for c in functional[open_at + 1:close_at].split(",")]
    options = {"dtype", "layout", "device", "pin_memory"}
    kept = [c for c in chunks if c.split("=")[0].split()[-1] not in options]
    if "*" not in kept:
        kept.append("*")
    kept.append("Tensor(a!) out")
    return head + "(" + ", ".join(kept) + ") -> Tensor(a!)"


def build_tables(oracle, yaml_path):
    boot = load_bootstrap()
    listings = {"overloads.json": parse_listing(FUNCTIONS), "methods.json": parse_listing(METHODS)}
    pairs = {p for entries in listings.values() for _, ps in entries for p in ps}
    printed = upstream_schemas(oracle, pairs)
    declared = declared_entries(read_yaml(yaml_path))
    problems = []
    for op, ov in sorted(pairs):
        upstream = printed[op + "." + ov]
        text = declared.get((op, "" if ov == "default" else ov))
        if text is None:
            problems.append("{}.{}: not declared in native_functions.yaml".format(op, ov))
            continue
        ours = boot._normalise_schema_text("aten::" + text)
        if ours != upstream:
            problems.append("{}.{}: upstream prints\n  {}\nthe re-printed declaration is\n  {}".format(
                op, ov, upstream, ours))
    if problems:
        raise SystemExit("gen_overload_tables: sources disagree:\n" + "\n".join(problems))
    tables = {}
    for filename, entries in listings.items():
        table = {"_README": README[filename]}
        for name, ps in entries:
            if name in table:
                raise SystemExit("gen_overload_tables: {} listed twice in {}".format(name, filename))
            table[name] = [printed[op + "." + ov] for op, ov in ps]
        names = [k for k in table if not k.startswith("_README")]
        count = sum(len(table[k]) for k in names)
        if (len(names), count) != EXPECTED_SIZES[filename]:
            raise SystemExit("gen_overload_tables: {} has {} names and {} schemas, expected {}".format(
                filename, len(names), count, EXPECTED_SIZES[filename]))
        if filename == "methods.json":
            for k in names:
                for s in table[k]:
                    if not boot._Schema.parse(s).arguments or boot._Schema.parse(s).arguments[0].name != "self":
                        raise SystemExit("gen_overload_tables: method {} has no self: {}".format(k, s))
        tables[filename] = json.dumps(table, indent=1) + "\n"
    return tables


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out-dir", default=os.path.join(ROOT, "torch_c", "bootstrap"))
    ap.add_argument("--yaml", default=os.path.join(ROOT, "build", "host", YAML_RELATIVE))
    ap.add_argument("--oracle", default=os.path.join(ROOT, "build", "oracle", "bin", "python"))
    args = ap.parse_args(argv)
    for filename, text in build_tables(args.oracle, args.yaml).items():
        with open(os.path.join(args.out_dir, filename), "w", encoding="utf-8") as f:
            f.write(text)
        print("wrote", os.path.join(args.out_dir, filename))


if __name__ == "__main__":
    main()
