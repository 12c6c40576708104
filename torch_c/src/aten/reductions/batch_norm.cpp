// Batch normalisation over the channels (dimension 1): batch statistics in
// training mode, with the running statistics updated in place; the running
// statistics in evaluation mode.
#include <cmath>
#include <limits>
#include <string>

#include "aten/elementwise/arith.hpp"
#include "aten/dispatch/binding.hpp"
#include "aten/dispatch/host_values.hpp"
#include "ondrel/cpu_backend/reductions/batch_norm.hpp"
#include "ondrel/float_types.hpp"
#include "ondrel/cpu_backend/memory/row_major_values.hpp"
#include "aten/dispatch/promotion_rules.hpp"
#include "aten/reductions/reduce_support.hpp"
#include "aten/shape/memory_format.hpp"
#include "tensor/reduced.hpp"
#include "autograd/rules/rules.hpp"

namespace torch_c::aten::red {
namespace {

using ondrel::DType;
using ondrel::Tensor;
using tensor::PyTensorBase;

// A running statistic: the receiver object itself, or nothing.
PyRef optional_tensor_receiver(std::string_view op, PyObject* args, PyObject* kwargs, Py_ssize_t pos,
                               std::string_view name) {
  PyRef v = optional(args, kwargs, pos, name);
  // Left out and None both become a null PyRef, which the callers test as "no running statistics".
  if (!v || v.get() == Py_None) return PyRef();
  if (!tensor::is_tensor(v.get()))
    raise(PyExc_TypeError, std::string(op) + ": argument '" + std::string(name) + "' must be a torch._C.TensorBase or None");
  // The Python object is handed back, not its tensor, because the training update is written into
  // this very object.
  return v;
}

// A per-channel vector as host values of the compute type.
template <class T>
std::vector<T> channel_values(std::string_view op, const Tensor& t) {
  return ok(op, ondrel::cpu::row_major_values<T>(t));
}

// Builds a CPU tensor from values of the compute type, converts it to `storage` while still on the
// host, and then moves it if the target is another device.
template <class T>
Tensor on(std::string_view op, std::vector<T> v, std::vector<std::size_t> shape, DType storage,
          const ondrel::Device& device) {
  Tensor t = ok(op, Tensor::from_vec(std::move(v), ondrel::Shape(std::move(shape)), ondrel::Device::cpu()));
  t = ok(op, reduced::to_dtype(t, storage));
  return device.is_cpu() ? t : ok(op, t.to_device(device));
}

// The parsed call. Before compute() sees it, native_batch_norm_default has made sure that the
// running statistics are both set or both null, that they are set in evaluation mode, and that
// each parameter present is a vector with one entry per channel.
struct Args {
  PyTensorBase input;
  std::optional<PyTensorBase> weight, bias;
  PyRef running_mean, running_var;
  bool training;
  double momentum, eps;
};

// A float value rounded to float16 or bfloat16 and widened again.
template <class T>
T rounded_to(Tag reduced, T v) {
  // A tag other than kFloat16 is taken as bfloat16, so the caller must have checked that `reduced`
  // is one of the two. For float16, 0.1 comes back as 0.0999755859375.
  const float f = static_cast<float>(v);
  return static_cast<T>(reduced == tag::kFloat16 ? ondrel::f16::from_f32(f).to_f32() : ondrel::bf16::from_f32(f).to_f32());
}

// Runs the normalisation in T. `own` and `storage` describe the main result; `param` and
// `pstorage` describe the statistics, both those returned and those written back.
template <class T>
PyRef compute(std::string_view op, const Args& a, Tag own, Tag param, DType storage, DType pstorage) {
  const Tensor& t = a.input.tensor();
  const std::vector<std::size_t>& dims = t.dims();
  const std::size_t n_ = dims[0], c = dims[1];
  // s is the number of positions per channel in one sample, 1 for a rank-2 input. An input of {8,
  // 3, 4, 4} gives n_ = 8, c = 3, s = 16, and so n = 128 values behind each channel's statistics.
  std::size_t s = 1;
  for (std::size_t i = 2; i < dims.size(); ++i) s *= dims[i];
  const ondrel::Device& device = t.device();
  // `var` is filled in training mode alone, where the running variance is updated from it. In
  // evaluation mode mean and invstd come from the running statistics instead.
  std::vector<T> mean(c, T(0)), invstd(c, T(0)), var(c, T(0));
  if (!a.training) {
    mean = channel_values<T>(op, tensor::borrow(a.running_mean.get())->tensor());
    std::vector<T> rv = channel_values<T>(op, tensor::borrow(a.running_var.get())->tensor());
    ondrel::cpu::batch_norm_running_invstd(rv.data(), c, a.eps, invstd.data());
  }
  std::vector<T> w, b;
  if (a.weight) w = channel_values<T>(op, a.weight->tensor());
  if (a.bias) b = channel_values<T>(op, a.bias->tensor());
  Tensor x = host_compute_copy(op, t);
  const std::size_t n = n_ * s;
  ondrel::HostVec<T> y(x.elem_count());
  // An empty input can arrive here in evaluation mode; it skips the kernels and returns an empty
  // result. Training mode has refused it already.
  if (x.elem_count() > 0)
    with_elements<T>(op, x, [&](std::span<const T> xs) {
      if (a.training) ondrel::cpu::batch_norm_batch_stats(xs.data(), n_, c, s, a.eps, mean.data(), var.data(), invstd.data());
      // Batch statistics kept in a reduced-precision parameter dtype are
      // rounded to it before they normalise, as upstream's are (the running
      // statistics take them unrounded).
      std::vector<T> kept_mean, kept_invstd;
      // The rounded copies are kept apart from mean and invstd because the unrounded ones are
      // still needed for the running update and for the returned statistics. Evaluation mode does
      // not round.
      const bool rounds = a.training && (param == tag::kFloat16 || param == tag::kBFloat16);
      if (rounds)
        for (std::size_t ch = 0; ch < c; ++ch) {
          kept_mean.push_back(rounded_to(param, mean[ch]));
          kept_invstd.push_back(rounded_to(param, invstd[ch]));
        }
      ondrel::cpu::batch_norm_apply(xs.data(), n_, c, s, rounds ? kept_mean.data() : mean.data(),
                                    rounds ? kept_invstd.data() : invstd.data(), a.weight ? w.data() : nullptr,
                                    a.bias ? b.data() : nullptr, y.data());
    });
  if (a.training && a.running_mean) {
    // Bessel's factor n/(n-1), passed along with the batch variance; the mean goes with a factor
    // of 1. For n = 128 it is about 1.00787. A single value per channel has no such factor and
    // takes infinity.
    const T f = n >= 2 ? static_cast<T>(static_cast<double>(n) / (static_cast<double>(n) - 1.0))
                       : std::numeric_limits<T>::infinity();
    for (int which = 0; which < 2; ++which) {
      PyObject* recv = which == 0 ? a.running_mean.get() : a.running_var.get();
      // Each statistic is read, updated on the host and written back before the next one is read.
      std::vector<T> r = channel_values<T>(op, tensor::borrow(recv)->tensor());
      ondrel::cpu::batch_norm_update_running(r.data(), which == 0 ? mean.data() : var.data(), c, which == 0 ? T(1) : f,
                                             a.momentum);
      // The running statistic may live on another device than the input, so it goes back to its
      // own.
      const ondrel::Device rd = tensor::borrow(recv)->tensor().device();
      write_back(op, recv, tagged(on(op, std::move(r), {c}, pstorage, rd), param));
    }
  }
  // A channels-last input gives a channels-last result, as upstream's.
  Tensor yt = keep_memory_format(op, ok(op, reduced::to_dtype(host_tensor(op, std::move(y), dims), storage)), t);
  PyRef out = finish(device.is_cpu() ? yt : ok(op, yt.to_device(device)), own);
  PyRef sm, si;
  if (a.training) {
    // mean and invstd are moved from here, so this must stay after the running update, which still
    // reads mean. These are the unrounded batch values, converted to the parameter dtype by on().
    sm = finish(on(op, std::move(mean), {c}, pstorage, device), param);
    si = finish(on(op, std::move(invstd), {c}, pstorage, device), param);
  } else {
    // Evaluation mode has no batch statistics to return; two zero-length tensors of the parameter
    // dtype keep the result a triple.
    sm = finish(ok(op, Tensor::zeros_impl(ondrel::Shape({0}), pstorage, device, false)), param);
    si = finish(ok(op, Tensor::zeros_impl(ondrel::Shape({0}), pstorage, device, false)), param);
  }
  PyRef po = tensor::promote(std::move(out)), pm = tensor::promote(std::move(sm)), pi = tensor::promote(std::move(si));
  // PyTuple_Pack takes its own references, so the three PyRefs release theirs on return as usual.
  return PyRef::checked(PyTuple_Pack(3, po.get(), pm.get(), pi.get()));
}

// Reads the arguments, settles the parameter dtype, checks shapes and mode, and then picks the
// compute type. The order of the checks decides which error a call with several faults reports,
// and compute() indexes and divides on the strength of them.
PyRef native_batch_norm_default(std::string_view op, PyObject* args, PyObject* kwargs, uint32_t) {
  Args a{tensor_arg(op, args, kwargs, 0, "input"), std::nullopt, std::nullopt, PyRef(), PyRef(), false, 0, 0};
  a.weight = optional_tensor_arg(op, args, kwargs, 1, "weight");
  a.bias = optional_tensor_arg(op, args, kwargs, 2, "bias");
  a.running_mean = optional_tensor_receiver(op, args, kwargs, 3, "running_mean");
  a.running_var = optional_tensor_receiver(op, args, kwargs, 4, "running_var");
  std::optional<bool> training = bool_arg(op, args, kwargs, 5, "training");
  if (!training) throw missing(op, "training");
  a.training = *training;
  a.momentum = required_number(op, args, kwargs, 6, "momentum");
  a.eps = required_number(op, args, kwargs, 7, "eps");
  // With the pair known to agree, the later code tests running_mean alone.
  if (static_cast<bool>(a.running_mean) != static_cast<bool>(a.running_var))
    raise(PyExc_ValueError, "running_mean and running_var must either both be None or neither be None");
  const Tensor& t = a.input.tensor();
  // Called for its check of dimension 1 against the rank; the result is dropped. It has to come
  // before dims()[1] is read below.
  normalise_dim(op, 1, t.rank());
  Tag own = tag_of(a.input);
  if (!is_float_kind(own))
    refuse_dtype("batch_norm", own);
  // Parameter dtypes in the order weight, bias, running_mean, running_var.
  std::vector<Tag> tags;
  std::vector<std::pair<std::vector<std::size_t>, const char*>> shapes;
  // Keeps tags and shapes in step, in the order the parameters are noted, so that the first
  // parameter of a wrong shape is the one named in the error.
  auto note = [&](const PyTensorBase& p, const char* name) {
    tags.push_back(tag_of(p));
    shapes.emplace_back(std::vector<std::size_t>(p.dims().begin(), p.dims().end()), name);
  };
  if (a.weight) note(*a.weight, "weight");
  if (a.bias) note(*a.bias, "bias");
  if (a.running_mean) note(*tensor::borrow(a.running_mean.get()), "running_mean");
  if (a.running_var) note(*tensor::borrow(a.running_var.get()), "running_var");
  const std::string mixed = own == tag::kFloat64 ? "mixed dtype (CPU): all inputs must share same datatype."
                                                 : "mixed dtype (CPU): expect parameter to have scalar type of Float";
  // Comparing neighbours is enough to show that all tags are equal, after which tags[0] speaks for
  // every parameter.
  for (std::size_t i = 1; i < tags.size(); ++i)
    if (tags[i] != tags[i - 1]) raise(PyExc_RuntimeError, mixed);
  Tag param = own;
  // The one mix accepted is float32 parameters with a float16 or bfloat16 input; the statistics
  // are then float32 while the result keeps the input's dtype. With no parameters at all, the
  // statistics take the input's dtype.
  if (!tags.empty() && tags[0] != own) {
    if (!(tags[0] == tag::kFloat32 && (own == tag::kFloat16 || own == tag::kBFloat16))) raise(PyExc_RuntimeError, mixed);
    param = tag::kFloat32;
  }
  const std::size_t c = t.dims()[1];
  for (auto& [shape, name] : shapes)
    if (shape.size() != 1 || shape[0] != c)
      err::raise(err::not_implemented(
          std::string(op) + ": " + name + " has shape " + bracketed(shape) + " where the input has " +
          std::to_string(c) +
          " channel(s). Upstream does not refuse this -- it reads past the end of the buffer and returns whatever was "
          "there (measured: a length-2 weight against 3 channels returns bit-identical numbers to the correct "
          "length-3 call, having found the third float in uninitialised heap). `torch.batch_norm` refuses it above "
          "this layer with upstream's own message, which is what every real caller meets"));
  // This also guarantees compute() at least one value per channel whenever it forms batch
  // statistics.
  if (a.training && t.elem_count() == 0)
    raise(PyExc_RuntimeError, "input tensor must have at least one element, but got input_sizes = " + bracketed(t.dims()));
  if (!a.training && !a.running_mean) raise(PyExc_RuntimeError, "running_mean must be defined in evaluation mode");
  DType storage = storage_of(op, own), pstorage = storage_of(op, param);
  // Float64 storage computes in double and every other storage in float, so half inputs are
  // widened and converted back at the end.
  if (storage == DType::F64) return compute<double>(op, a, own, param, storage, pstorage);
  return compute<float>(op, a, own, param, storage, pstorage);
}

}  // namespace

// The table is static, so the returned span stays valid for the life of the program. The
// fixed_operands positions 3 and 4 must match those at which the function reads running_mean and
// running_var.
std::span<const OpRow> batch_norm_rows() {
  static constexpr OpRow kRows[] = {
      {.key = "aten.native_batch_norm.default", .fn = native_batch_norm_default,
        .float8 = "batch_norm", .readback = HostReadback::Refused, .capture = CaptureRefusal::RunningStats, .rule = autograd::batch_norm_backward,
        .reads = autograd::Reads::LaterResults,
        .fixed_operands = {{{3, "running_mean"}, {4, "running_var"}}}},
  };
  return kRows;
}

}  // namespace torch_c::aten::red
