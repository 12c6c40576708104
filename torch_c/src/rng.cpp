/*
 * Draws 32-bit words from a Mersenne Twister and manages the streams that own such engines: one
 * for the whole process and others registered under integer ids. The Python functions convert
 * their arguments first, then reach a generator through a StreamGuard built from that stream's
 * mutex and generator. The registry has a separate mutex, which covers only lookup, insertion or
 * removal and is released before a stream's mutex is taken, so waiting for a busy stream does not
 * block access to the others.
 */
#include "rng.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace torch_c::rng {

// ---- the engine ----

void Mt19937::reseed(uint64_t s) {
  // All 64 bits are kept for reporting, but only the low 32 enter the state: seeds 1 and 2^32 + 1
  // give the same words yet report differently.
  seed = s;
  state[0] = static_cast<uint32_t>(s);
  for (uint32_t i = 1; i < 624; ++i) state[i] = 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30)) + i;
  // The first next_u32 decrements this to 0 and so twists before it outputs anything; the freshly
  // seeded words are never returned untwisted.
  left = 1;
  next = 0;
  seeded = true;
}

namespace {
// Joins the top bit of u to the low 31 bits of v, halves the result, and applies the constant when
// v is odd. For u = 0x80000000 and v = 3: 0x80000003 becomes 0x40000001, then 0xd908b0de.
inline uint32_t twisted(uint32_t u, uint32_t v) {
  return (((u & 0x80000000u) | (v & 0x7fffffffu)) >> 1) ^ ((v & 1u) ? 0x9908b0dfu : 0u);
}
}  // namespace

void Mt19937::twist() {
  int i = 0;
  for (; i < 624 - 397; ++i) state[i] = state[i + 397] ^ twisted(state[i], state[i + 1]);
  // The update is in place and its order matters: from index 227 on, the word 227 places back has
  // already been renewed, and the last word below likewise reads the new state[396] and state[0].
  for (; i < 623; ++i) state[i] = state[i + 397 - 624] ^ twisted(state[i], state[i + 1]);
  state[623] = state[396] ^ twisted(state[623], state[0]);
}

uint32_t Mt19937::next_u32() {
  // A twist supplies 624 words, the first of them to the call that triggered it, so `next` stays
  // within the array.
  if (--left == 0) {
    left = 624;
    next = 0;
    twist();
  }
  uint32_t y = state[next++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// ---- where streams live ----

namespace {

struct Stream {
  std::mutex mutex;
  CpuGenerator gen;
  explicit Stream(uint64_t seed) : gen(seed) {}
};

Stream& process_stream() {
  // Never deleted, so code that runs during process exit can still use it. The seed is drawn once,
  // on first use.
  static Stream* s = new Stream(nondeterministic_seed());
  return *s;
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::unique_ptr<Stream>> streams;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Ids only count up, so a freed id does not come to name a newer stream.
std::atomic<uint64_t> g_next_id{1};

}  // namespace

uint64_t nondeterministic_seed() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint64_t t = ns < 0 ? 0x123456789abcdef0ULL : static_cast<uint64_t>(ns);
  uint64_t p = static_cast<uint64_t>(getpid()) << 32;
  auto block = std::make_unique<char>(0);
  uint64_t a = reinterpret_cast<uintptr_t>(block.get());
  block.reset();
  // Rotates left by 17 (17 + 47 = 64), so no address bit is lost. The byte was allocated only for
  // its address.
  a = (a << 17) | (a >> 47);
  return t ^ p ^ a;
}

StreamGuard default_generator() {
  Stream& s = process_stream();
  return StreamGuard(s.mutex, s.gen);
}

StreamGuard stream(std::optional<uint64_t> id) {
  if (!id) return default_generator();
  Stream* found = nullptr;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.streams.find(*id);
    if (it != r.streams.end()) found = it->second.get();
  }
  if (!found) raise(PyExc_RuntimeError, "torch._C shim: generator stream " + std::to_string(*id) + " was freed");
  return StreamGuard(found->mutex, found->gen);
}

// ---- module functions ----

namespace {

uint64_t id_arg(PyObject* o) {
  if (!PyLong_Check(o)) raise(PyExc_TypeError, "argument 'id': an int is required");
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // 2^64 - 1 is a valid id and equals the error value, so only a pending exception marks failure,
  // as for a negative int.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

// The seed's low 64 bits; RuntimeError outside [-2^63, 2^64 - 1].
uint64_t seed_arg(PyObject* o) {
  if (!PyLong_Check(o)) raise(PyExc_TypeError, "argument 'seed': an int is required");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  // A negative seed wraps modulo 2^64: -1 becomes 2^64 - 1.
  if (overflow == 0) return static_cast<uint64_t>(v);
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return u;
    // Drops Python's OverflowError so that the RuntimeError below replaces it. Seeds under -2^63
    // skip the unsigned attempt and arrive there directly.
    PyErr_Clear();
  }
  PyRef text = PyRef::checked(PyObject_Str(o));
  raise(PyExc_RuntimeError, "Overflow when unpacking long: " + str_of(text.get()) +
                                " is outside the inclusive range [-0x8000_0000_0000_0000, 0xffff_ffff_ffff_ffff]");
}

PyRef py_u64(uint64_t v) { return PyRef::checked(PyLong_FromUnsignedLongLong(v)); }

PyObject* f_reseed(PyObject*, PyObject*) {
  return guarded([] {
    uint64_t s = nondeterministic_seed();
    default_generator()->reseed(s);
    return py_u64(s);
  });
}

PyObject* f_gen_new(PyObject*, PyObject*) {
  return guarded([] {
    uint64_t id = g_next_id.fetch_add(1);
    // Each new generator starts from the same constant seed, unlike the process stream, whose
    // first seed varies.
    auto s = std::make_unique<Stream>(kDefaultSeed);
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.streams.emplace(id, std::move(s));
    }
    return py_u64(id);
  });
}

PyObject* f_gen_free(PyObject*, PyObject* arg) {
  return guarded([&] {
    uint64_t id = id_arg(arg);
    // Declared outside the lock's block so that the stream is destroyed after the registry is
    // unlocked. An unknown id is ignored.
    std::unique_ptr<Stream> gone;
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      auto it = r.streams.find(id);
      if (it != r.streams.end()) {
        gone = std::move(it->second);
        r.streams.erase(it);
      }
    }
    return PyRef::borrow(Py_None);
  });
}

PyObject* f_gen_reseed(PyObject*, PyObject* arg) {
  return guarded([&] {
    uint64_t id = id_arg(arg);
    uint64_t s = nondeterministic_seed();
    stream(id)->reseed(s);
    return py_u64(s);
  });
}

PyObject* f_manual_seed(PyObject*, PyObject* arg) {
  return guarded([&] {
    uint64_t s = seed_arg(arg);
    default_generator()->reseed(s);
    return py_u64(s);
  });
}

PyObject* f_initial_seed(PyObject*, PyObject*) {
  return guarded([] { return py_u64(default_generator()->engine.seed); });
}

PyObject* f_gen_manual_seed(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *id_obj = nullptr, *seed_obj = nullptr;
    if (!PyArg_UnpackTuple(args, "_shim_gen_manual_seed", 2, 2, &id_obj, &seed_obj)) throw PyErrSet{};
    uint64_t id = id_arg(id_obj);
    // Both arguments are converted before the stream is looked up, so a bad seed leaves its state
    // untouched.
    uint64_t s = seed_arg(seed_obj);
    stream(id)->reseed(s);
    return py_u64(s);
  });
}

PyObject* f_gen_initial_seed(PyObject*, PyObject* arg) {
  return guarded([&] { return py_u64(stream(id_arg(arg))->engine.seed); });
}

PyMethodDef kFunctions[] = {
    {"_shim_reseed", f_reseed, METH_NOARGS,
     "_shim_reseed()\n--\n\n`torch.seed()` -- reseed non-deterministically and report the seed used."},
    {"_shim_gen_new", f_gen_new, METH_NOARGS,
     "_shim_gen_new()\n--\n\n`torch.Generator()` -- a new independent stream; returns its id."},
    {"_shim_gen_free", f_gen_free, METH_O, "_shim_gen_free(id)\n--\n\n"},
    {"_shim_gen_reseed", f_gen_reseed, METH_O, "_shim_gen_reseed(id)\n--\n\n"},
    {"_shim_manual_seed", f_manual_seed, METH_O,
     "_shim_manual_seed(seed)\n--\n\nBehind `torch.default_generator.manual_seed(...)`: reseeds the process "
     "stream with the seed's low 64 bits (see the bootstrap's default-generator section)."},
    {"_shim_initial_seed", f_initial_seed, METH_NOARGS, "_shim_initial_seed()\n--\n\n`torch.initial_seed()`."},
    {"_shim_gen_manual_seed", f_gen_manual_seed, METH_VARARGS,
     "_shim_gen_manual_seed(id, seed)\n--\n\n`Generator.manual_seed(seed)` on stream id: the same seed remap as "
     "the default generator's (a negative seed is stored as seed + 2**64) and the same refusal outside the 64-bit "
     "range."},
    {"_shim_gen_initial_seed", f_gen_initial_seed, METH_O, "_shim_gen_initial_seed(id)\n--\n\n"},
};

}  // namespace

void register_module(PyObject* module) {
  // Iterates by reference because a Python function object keeps the pointer to its PyMethodDef,
  // which must therefore outlive it.
  for (PyMethodDef& def : kFunctions) module_add(module, def.ml_name, make_function(&def, module));
}

}  // namespace torch_c::rng
