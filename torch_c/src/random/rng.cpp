/*
 * Lets Python seed, create, free, save and restore random streams. One process stream is made on
 * first use; the others sit in a registry under ids taken from a counter. Functions that take
 * arguments check them first, then reach a stream through default_generator() or stream(), whose
 * guard keeps that stream's mutex locked while the generator is read or changed. The registry has
 * a mutex of its own, which covers the id map and not the generators in it.
 */
#include "random/rng.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace torch_c::rng {

// ---- where streams live ----

namespace {

// The registry holds these by unique_ptr, so a stream keeps its address when the map rehashes; a
// StreamGuard points into it.
struct Stream {
  std::mutex mutex;
  CpuGenerator gen;
  explicit Stream(uint64_t seed) : gen(seed) {}
};

// The static local is set up once even if threads race to it, and the object is never deleted, so
// it stays usable while other statics are destroyed at exit.
Stream& process_stream() {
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

// The atomic increment gives concurrent callers different ids, and freeing a stream does not put
// its id back into use.
std::atomic<uint64_t> g_next_id{1};

}  // namespace

// XORs three sources, so that processes started at the same clock reading still differ by pid,
// which sits in the upper half: pid 5 contributes 0x500000000.
uint64_t nondeterministic_seed() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before the epoch gives a negative count, replaced here by a fixed constant.
  uint64_t t = ns < 0 ? 0x123456789abcdef0ULL : static_cast<uint64_t>(ns);
  uint64_t p = static_cast<uint64_t>(getpid()) << 32;
  auto block = std::make_unique<char>(0);
  uint64_t a = reinterpret_cast<uintptr_t>(block.get());
  block.reset();
  // A rotation by 17 bits moves the address up without losing the bits pushed off the top.
  a = (a << 17) | (a >> 47);
  return t ^ p ^ a;
}

// std::mutex is not recursive, so a thread must drop this guard before it asks for the process
// stream again.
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

// A bool passes PyLong_Check, so True means id 1. Negative or too large ints leave Python's own
// exception set, which PyErrSet passes on.
uint64_t id_arg(PyObject* o) {
  if (!PyLong_Check(o)) raise(PyExc_TypeError, "argument 'id': an int is required");
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  // All ones is also the valid value 2^64 - 1, so only PyErr_Occurred tells an error from a
  // result.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

// The seed's low 64 bits. Only a Python int is a seed (a bool, float or
// string is refused as upstream refuses it); ValueError outside
// [-2^63, 2^64 - 1].
uint64_t seed_arg(PyObject* o) {
  // bool is a subclass of int, so it needs its own test to be refused.
  if (!PyLong_Check(o) || PyBool_Check(o)) {
    PyRef name = PyRef::checked(PyType_GetName(Py_TYPE(o)));
    raise(PyExc_RuntimeError, "manual_seed expected a long, but got " + str_of(name.get()));
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  // The cast wraps modulo 2^64: a seed of -1 becomes 18446744073709551615, which is also what the
  // seeding functions return to Python.
  if (overflow == 0) return static_cast<uint64_t>(v);
  // Values from 2^63 to 2^64 - 1 only fit the unsigned conversion. At 2^64 that fails too, and its
  // exception is cleared so the ValueError below takes its place; a seed under -2^63 goes straight
  // there.
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return u;
    PyErr_Clear();
  }
  raise(PyExc_ValueError, "Overflow when unpacking long long");
}

PyRef py_u64(uint64_t v) { return PyRef::checked(PyLong_FromUnsignedLongLong(v)); }

PyObject* f_reseed(PyObject*, PyObject*) {
  return guarded([] {
    uint64_t s = nondeterministic_seed();
    // The guard is a temporary, so the lock is held through the reseed and released at the end of
    // this statement.
    default_generator()->reseed(s);
    return py_u64(s);
  });
}

// Each new stream starts from kDefaultSeed, so two fresh generators produce the same draws until
// one is reseeded. The engine is seeded before the registry lock is taken, which keeps that work
// out of the locked section.
PyObject* f_gen_new(PyObject*, PyObject*) {
  return guarded([] {
    uint64_t id = g_next_id.fetch_add(1);
    auto s = std::make_unique<Stream>(kDefaultSeed);
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.streams.emplace(id, std::move(s));
    }
    return py_u64(id);
  });
}

// An id that is not in the map is ignored, so freeing the same id twice returns None both times.
PyObject* f_gen_free(PyObject*, PyObject* arg) {
  return guarded([&] {
    uint64_t id = id_arg(arg);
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

// The seed is parsed before the stream is locked, so a refused seed leaves the stream as it was.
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
    uint64_t s = seed_arg(seed_obj);
    stream(id)->reseed(s);
    return py_u64(s);
  });
}

// None is refused by id_arg here, unlike in the state functions, which read it as the process
// stream.
PyObject* f_gen_initial_seed(PyObject*, PyObject* arg) {
  return guarded([&] { return py_u64(stream(id_arg(arg))->engine.seed); });
}

// The state layout upstream's CPU generator reports: the engine (seed, left,
// seeded, next, the 624 words widened to 64 bits), the double normal pair
// slots, then the float normal; 5056 bytes, little-endian host order.
constexpr std::size_t kStateBytes = 5056;
// The words fill bytes 24 to 24 + 624 * 8 = 5016. Bytes that no put reaches, such as 5016 to 5023,
// stay zero in a saved state.
constexpr std::size_t kWordsAt = 24, kNormalYAt = 5024, kNormalValidAt = 5040, kFloatNormalAt = 5048,
                      kFloatValidAt = 5052;

// memcpy avoids alignment and aliasing trouble in a char buffer. Nothing checks the range: the
// caller must keep at + sizeof v within the buffer. Callers name T because it sets the width
// written.
template <class T>
void put(std::string& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T get(const char* b, std::size_t at) {
  T v;
  std::memcpy(&v, b + at, sizeof v);
  return v;
}

// Maps None to an empty optional, which stream() turns into the process stream.
std::optional<uint64_t> optional_id(PyObject* o) {
  if (o == Py_None) return std::nullopt;
  return id_arg(o);
}

// The buffer is allocated before the guard is taken and the Python bytes are made after it is
// gone, so the stream is locked only while its fields are copied.
PyObject* f_gen_get_state(PyObject*, PyObject* arg) {
  return guarded([&] {
    std::string b(kStateBytes, '\0');
    {
      StreamGuard g = stream(optional_id(arg));
      const Mt19937& e = g->engine;
      put<uint64_t>(b, 0, e.seed);
      put<int32_t>(b, 8, static_cast<int32_t>(e.left));
      put<int32_t>(b, 12, e.seeded ? 1 : 0);
      put<uint64_t>(b, 16, e.next);
      for (std::size_t i = 0; i < 624; ++i) put<uint64_t>(b, kWordsAt + 8 * i, e.state[i]);
      // Without a cached value the slot and its flag keep the buffer's zeros, which set_state
      // reads as absent.
      if (g->cached_normal) {
        put<double>(b, kNormalYAt, *g->cached_normal);
        put<int32_t>(b, kNormalValidAt, 1);
      }
      if (g->cached_normal_f32) {
        put<float>(b, kFloatNormalAt, *g->cached_normal_f32);
        b[kFloatValidAt] = 1;
      }
    }
    return PyRef::checked(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
  });
}

// Every check comes before the guard, so a rejected state changes nothing in the stream.
PyObject* f_gen_set_state(PyObject*, PyObject* args) {
  return guarded([&] {
    PyObject *id_obj = nullptr, *state = nullptr;
    if (!PyArg_UnpackTuple(args, "_shim_gen_set_state", 2, 2, &id_obj, &state)) throw PyErrSet{};
    std::optional<uint64_t> id = optional_id(id_obj);
    if (!PyBytes_Check(state)) raise(PyExc_TypeError, "argument 'state': bytes are required");
    Py_ssize_t n = PyBytes_Size(state);
    // The exact size is what keeps the fixed offsets read below inside the buffer.
    if (n != static_cast<Py_ssize_t>(kStateBytes))
      raise(PyExc_RuntimeError, "Expected a CPUGeneratorImplState of size " + std::to_string(kStateBytes) +
                                    " but found the input RNG state size to be " + std::to_string(n));
    const char* b = PyBytes_AsString(state);
    // Besides the ranges, next and left must add up to 625 unless left is 1: left=600 with next=25
    // passes, next=26 is refused, and left=1 with next=0 passes.
    int32_t left = get<int32_t>(b, 8);
    uint64_t next = get<uint64_t>(b, 16);
    if (left < 1 || left > 624 || next > 624 || get<int32_t>(b, 12) == 0)
      raise(PyExc_RuntimeError, "Invalid mt19937 state");
    // The engine reads word `next` while words are left: a position past the
    // words still unread would read beyond the state.
    if (next + static_cast<uint64_t>(left) != 625 && left != 1)
      raise(PyExc_RuntimeError, "torch._C shim: this RNG state is not one a generator can be in (left=" +
                                    std::to_string(left) + ", next=" + std::to_string(next) + ")");
    StreamGuard g = stream(id);
    Mt19937& e = g->engine;
    e.seed = get<uint64_t>(b, 0);
    e.left = static_cast<uint32_t>(left);
    e.seeded = get<int32_t>(b, 12) != 0;
    e.next = next;
    // Only the low 32 bits of each stored word are kept; get_state writes zeros in the upper half.
    for (std::size_t i = 0; i < 624; ++i) e.state[i] = static_cast<uint32_t>(get<uint64_t>(b, kWordsAt + 8 * i));
    // Clearing first matters when the saved state has no cached normal: otherwise the stream's old
    // one would survive and be handed out after the restore.
    g->cached_normal.reset();
    g->cached_normal_f32.reset();
    if (get<int32_t>(b, kNormalValidAt) != 0) g->cached_normal = get<double>(b, kNormalYAt);
    if (b[kFloatValidAt] != 0) g->cached_normal_f32 = get<float>(b, kFloatNormalAt);
    return PyRef::borrow(Py_None);
  });
}

// CPython function objects keep a pointer to their PyMethodDef, so this table needs static
// lifetime. The part of each docstring before the "--" line is what Python shows as the signature.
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
    {"_shim_gen_get_state", f_gen_get_state, METH_O,
     "_shim_gen_get_state(id)\n--\n\n`Generator.get_state()` on stream id (None: the default stream), as the "
     "bytes of upstream's CPU generator state."},
    {"_shim_gen_set_state", f_gen_set_state, METH_VARARGS,
     "_shim_gen_set_state(id, state)\n--\n\n`Generator.set_state(state)` on stream id (None: the default stream) "
     "from those bytes."},
};

}  // namespace

// Walks the array by its own length, so the table needs no null entry at its end.
void register_module(PyObject* module) {
  for (PyMethodDef& def : kFunctions) module_add(module, def.ml_name, make_function(&def, module));
}

}  // namespace torch_c::rng
