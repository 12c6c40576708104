"""Bad arguments to bootstrap members raise a clear exception of the documented type
(bootstrap loaded alone)."""
import threading
import types

import pytest

from bootstrap_fakes import fresh_bootstrap, make_module


@pytest.fixture(scope="module")
def env():
    module = make_module()
    return module, fresh_bootstrap(module)


def _fftn_bad_norm(module, boot):
    fftn = boot._make_fft_fftn(module, lambda key, *args, **kwargs: args[0])
    fftn(module.TensorBase((4,)), norm="bogus")


def _tls_absent_key(module, boot):
    target = types.ModuleType("torch._C")
    boot._install_thread_local_store(target)
    target._get_obj_in_tls("nope")


def _guard_exit_without_enter(module, boot):
    guard = boot._raii_guard_class(module, "_DisableFuncTorch", "test guard")
    guard().__exit__(None, None, None)


def _key_state_guard_exit_without_enter(module, boot):
    guard = boot._raii_guard_class(module, "_AutoDispatchBelowAutograd", "test guard")
    guard().__exit__(None, None, None)


CASES = [
    ("fftn norm", _fftn_bad_norm, RuntimeError, 'Invalid normalization mode: "bogus"'),
    ("tls absent key", _tls_absent_key, RuntimeError, "no object stored under key 'nope'"),
    ("ReduceOp str", lambda m, b: b.ReduceOp("x"), TypeError, "expects a ReduceOp.RedOpType, got str"),
    ("ReduceOp int", lambda m, b: b.ReduceOp(3), TypeError, "expects a ReduceOp.RedOpType, got int"),
    ("parse_schema int", lambda m, b: b._Schema.parse(3), TypeError, "expected a str schema, got int"),
    ("_SchemaInfo str", lambda m, b: b._SchemaInfo("x"), TypeError, "expected a FunctionSchema, got str"),
    ("guard stray exit", _guard_exit_without_enter, RuntimeError, "without a matching __enter__"),
    ("key-state guard stray exit", _key_state_guard_exit_without_enter, RuntimeError,
     "without a matching __enter__"),
]


@pytest.mark.parametrize("case, call, exc, message", CASES, ids=[c[0] for c in CASES])
def test_bad_input_raises_clear_error(env, case, call, exc, message):
    module, boot = env
    with pytest.raises(exc) as info:
        call(module, boot)
    assert message in str(info.value)
    assert type(info.value) is exc


def test_guard_exit_on_another_thread_is_refused(env):
    module, boot = env
    guard = boot._raii_guard_class(module, "_DisablePythonDispatcher", "test guard")()
    guard.__enter__()
    seen = []

    def other():
        try:
            guard.__exit__(None, None, None)
        except RuntimeError as e:
            seen.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(seen) == 1 and "without a matching __enter__" in seen[0]
    # The entering thread's count is untouched: its own exit still balances, and a second does not.
    assert guard.__exit__(None, None, None) is False
    with pytest.raises(RuntimeError):
        guard.__exit__(None, None, None)
