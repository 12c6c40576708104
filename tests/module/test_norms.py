"""Softmax, log-softmax, vector norms, histograms, the normalisation layers and
the negative log-likelihood loss against upstream torch, called through
torch.ops.aten (one batched process per side)."""
import pytest

from reduce_cases import compare, evaluate

A = "A = torch.ops.aten; "
NI = "float('-inf')"
GROUPS = {
    "softmax": [
        A + "A._softmax(R(2, 3, 4), d, False)" .replace("d", str(d)) for d in (0, 1, 2, -1)
    ] + [
        A + "A._softmax(R(5), 0, False)", A + "A._log_softmax(R(5), 0, False)",
        A + "A._log_softmax(R(2, 3, 4), 1, False)", A + "A._log_softmax(R(2, 3, 4), 0, False)",
        A + "A._log_softmax(R(2, 3, 4), -1, False)", A + "A._log_softmax(R(2, 3, 4, 2), 2, False)",
        A + "A._softmax(R(2, 3, 4, 2), 3, False)", A + "A._softmax(T(3.0), 0, False)",
        A + "A._softmax(T(nan), -1, False)", A + "A._log_softmax(T(2.0), 0, False)",
        A + "A._softmax(T([[-inf, -inf], [-inf, 0.0]]), 1, False)",
        A + "A._safe_softmax(T([[-inf, -inf], [-inf, 0.0]]), 1)",
        A + "A._log_softmax(T([[-inf, -inf], [-inf, 0.0]]), 1, False)",
        A + "A._softmax(T([1000.0, 1000.0]), 0, False)", A + "A._log_softmax(T([1000.0, -1000.0]), 0, False)",
        A + "A._softmax(T([1.0, inf]), 0, False)", A + "A._softmax(T([1.0, nan]), 0, False)",
        A + "A._softmax(R(3, 4), 1, True)", A + "A._log_softmax(R(3, 4), 1, True)",
        A + "A._softmax(T([1, 2]), 0, False)", A + "A._softmax(T([[1, 2]]), 0, False)",
        A + "A._log_softmax(T([[1, 2]]), 0, False)", A + "A._log_softmax(T([[1, 2]]), 1, False)",
        A + "A._safe_softmax(T([1, 2]), 0, dtype=torch.float32)", A + "A._safe_softmax(T([1, 2]), 0)",
        A + "A._softmax(R(3, 4), 2, False)", A + "A._softmax(T([[], []]), 1, False)",
        A + "A._softmax(R(3, 4, dtype='float16'), 1, False)", A + "A._softmax(R(3, 4, dtype='bfloat16'), 0, False)",
        A + "A._log_softmax(R(3, 4, dtype='float16'), 1, False)", A + "A._log_softmax(R(3, 4, dtype='bfloat16'), 0, False)",
        A + "A._softmax(R(3, 4, dtype='float64'), 1, False)", A + "A._log_softmax(R(3, 4, dtype='float64'), 0, False)",
        A + "A._safe_softmax(R(3, 4, dtype='float16'), 1, dtype=torch.float32)",
        A + "[A._softmax(R(3, 50), 1, False), A._log_softmax(R(3, 50), 1, False), A._softmax(R(50, 3), 0, False)]",
        A + "[A._log_softmax(R(50, 3, dtype='float64'), 0, False), A._softmax(R(4, 50, dtype='float64'), 1, False)]",
    ],
    "vector_norm": [
        A + "A.linalg_vector_norm(T([3.0, -7.0, 2.0]), " + o + ")" for o in ("0", "1", "2", "3", "0.5", "inf", "-inf", "-1")
    ] + [
        A + "A.linalg_vector_norm(T([nan, 1.0]), inf)", A + "A.linalg_vector_norm(T([1.0, nan]), inf)",
        A + "A.linalg_vector_norm(T([0.0, nan, 2.0]), 0)", A + "A.linalg_vector_norm(R(3, 4), 2, [1])",
        A + "A.linalg_vector_norm(R(3, 4), 2, [1], True)", A + "A.linalg_vector_norm(R(2, 3, 4), 3, [0, 2])",
        A + "A.linalg_vector_norm(R(2, 3, 4), 1, [-1, 0], True)", A + "A.linalg_vector_norm(R(3, 4), 2, [1, -1])",
        A + "A.linalg_vector_norm(R(3, 4), 2, [2])", A + "A.linalg_vector_norm(T([1, 2]))",
        A + "A.linalg_vector_norm(R(3, 4, dtype='float16'), dtype=torch.float32)",
        A + "A.linalg_vector_norm(R(3, 4, dtype='float16'), dtype=torch.bfloat16)",
        A + "A.linalg_vector_norm(R(3, 4), dtype=torch.float64)", A + "A.linalg_vector_norm(R(3, 4), dtype=torch.float32)",
        A + "A.linalg_vector_norm(R(3, 4, dtype='float64'), dtype=torch.float32)",
        A + "A.linalg_vector_norm(T([[], []]).t(), inf)", A + "A.linalg_vector_norm(T([[], [], []]), inf, [1])",
        A + "A.linalg_vector_norm(T([[], [], []]), -inf, [0])", A + "A.linalg_vector_norm(T([[], [], []]), inf)",
        A + "A.linalg_vector_norm(T([[], [], []]), 2)", A + "A.linalg_vector_norm(T(-3.0), 1)",
        A + "A.norm.ScalarOpt_dim(R(3, 4), 2, [1])", A + "A.norm.ScalarOpt_dim(R(3, 4), 1, [])",
        A + "A.norm.ScalarOpt_dim(R(3, 4), inf, [0], True)", A + "A.norm.ScalarOpt_dim(T(-3.0), 1, [])",
        A + "A.norm.ScalarOpt_dim(T([1, 2]), 2, [0])", A + "A.norm.ScalarOpt_dim(T([[], [], []]), inf, [1])",
        A + "A.norm.ScalarOpt_dim(R(3, 4, dtype='bfloat16'), 2, [1])", A + "A.norm.ScalarOpt_dim(R(3, 4), None, [0])",
        A + "A.linalg_vector_norm(R(64, 64), 2)",
    ],
    "histc": [
        A + "A.histc(T([1.0, 2.0, 1.0]), 4, 0, 3)", A + "A.histc(T([1.0, 2.0, 3.0]))", A + "A.histc(T([5.0, 5.0, 5.0]))",
        A + "A.histc(T([1.0, 2.0, 7.0]), 3, 5, 5)", A + "A.histc(T([-1.0, 0.5, 2.0, 9.0, nan]), 4, 0, 2)",
        A + "A.histc(T([nan, nan]))", A + "A.histc(T([]), 5)", A + "A.histc(T([1.0]), 0)", A + "A.histc(T([1, 2]))",
        A + "A.histc(T([1.0, 2.0]), 4, 3, 1)", A + "A.histc(T([1.0, inf]))", A + "A.histc(T([1.0, 2.0]), 2, 0, inf)", A + "A.histc(R(10, 10), 7, -5, 5)",
        A + "A.histc(R(10, 10, dtype='float16'), 3)", A + "A.histc(R(4, 4, dtype='float64'), bins=5, min=-2, max=2.5)",
    ],
    "rms_norm": [
        A + "A.rms_norm(R(2, 3, 4), [4])", A + "A.rms_norm(R(2, 3, 4), [3, 4], T([[1.0, 2.0, 3.0, 4.0]] * 3))",
        A + "A.rms_norm(R(2, 3), [3], T([1.0, 0.5, 2.0]), 1e-3)", A + "A.rms_norm(R(2, 3), [])",
        A + "A.rms_norm(R(3), [2, 3])", A + "A.rms_norm(R(2, 5), [3, 4])", A + "A.rms_norm(T([[1, 2]]), [2])",
        A + "A.rms_norm(T([[1, 2]]), [3])", A + "A.rms_norm(R(2, 3), [3], T([1.0, 2.0]))",
        A + "A.rms_norm(T([[], []]), [0])", A + "A.rms_norm(R(2, 3, dtype='bfloat16'), [3])",
        A + "A.rms_norm(R(2, 3, dtype='float16'), [3], T([1.0, 2.0, 3.0], 'float64'))",
        A + "A.rms_norm(R(2, 3, dtype='float64'), [3])", A + "A.rms_norm(T([[0.0, 0.0]]), [2], None, 0)",
    ],
    "batch_norm": [
        A + "rm = T([0.5, -1.0, 2.0]); rv = T([1.0, 2.0, 0.5]); r = A.native_batch_norm(R(4, 3), T([1.0, 2.0, 3.0]), T([0.1, 0.2, 0.3]), rm, rv, True, 0.1, 1e-5); [r, rm, rv]",
        A + "rm = T([0.5, -1.0, 2.0]); rv = T([1.0, 2.0, 0.5]); r = A.native_batch_norm(R(4, 3), None, None, rm, rv, False, 0.1, 1e-5); [r, rm, rv]",
        A + "A.native_batch_norm(R(2, 3, 5, 4), R(3, seed=2), R(3, seed=3), None, None, True, 0.1, 1e-5)",
        A + "rm = T([0.0, 0.0]); rv = T([1.0, 1.0]); r = A.native_batch_norm(R(1, 2), None, None, rm, rv, True, 0.3, 1e-5); [r, rm, rv]",
        A + "rm = T([0.0, 0.0]); rv = T([1.0, 1.0]); r = A.native_batch_norm(R(3, 2, 4), None, None, rm, rv, True, 0, 1e-5); [r, rm, rv]",
        A + "A.native_batch_norm(T([[], [], []]).t(), None, None, None, None, True, 0.1, 1e-5)",
        A + "A.native_batch_norm(R(2, 3), None, None, T([0.0, 0.0, 0.0]), None, True, 0.1, 1e-5)",
        A + "A.native_batch_norm(R(3), None, None, None, None, True, 0.1, 1e-5)",
        A + "A.native_batch_norm(T([[1, 2]]), None, None, None, None, True, 0.1, 1e-5)",
        A + "A.native_batch_norm(R(2, 3), T([1.0, 2.0, 3.0], 'float16'), None, None, None, True, 0.1, 1e-5)",
        A + "rm = T([0.0, 0.0, 0.0]); rv = T([1.0, 1.0, 1.0]); r = A.native_batch_norm(R(4, 3, dtype='float16'), T([1.0, 2.0, 3.0]), T([0.0, 1.0, 0.0]), rm, rv, True, 0.1, 1e-5); [r, rm, rv]",
        A + "A.native_batch_norm(R(4, 3, 6, dtype='float64'), None, None, None, None, True, 0.1, 1e-3)",
        A + "A.native_batch_norm(R(4, 3, dtype='bfloat16'), None, None, None, None, True, 0.1, 1e-5)",
    ],
    "layer_norm": [
        A + "A.native_layer_norm(R(2, 3), [3], None, None, 1e-5)", A + "A.native_layer_norm(R(2, 3, 4), [3, 4], None, None, 1e-5)",
        A + "A.native_layer_norm(R(2, 3, 4), [4], R(4, seed=1), R(4, seed=2), 1e-5)",
        A + "A.native_layer_norm(R(5, 7), [7], R(7, seed=1), None, 0.1)", A + "A.native_layer_norm(R(2, 5), [3, 4], None, None, 1e-5)",
        A + "A.native_layer_norm(R(4), [3, 4], None, None, 1e-5)", A + "A.native_layer_norm(R(2, 3), [], None, None, 1e-5)",
        A + "A.native_layer_norm(T([[1, 2]]), [2], None, None, 1e-5)", A + "A.native_layer_norm(R(2, 3), [3], R(4), None, 1e-5)",
        A + "A.native_layer_norm(R(2, 3, dtype='float16'), [3], R(3), R(3), 1e-5)",
        A + "A.native_layer_norm(R(2, 3), [3], R(3, dtype='float16'), None, 1e-5)",
        A + "A.native_layer_norm(R(2, 3, dtype='float64'), [3], R(3), None, 1e-5)",
        A + "A.native_layer_norm(R(2, 3, dtype='bfloat16'), [3], None, None, 1e-5)",
        A + "A.native_layer_norm(T([[], []]).t(), [2], None, None, 1e-5)",
        A + "A.native_layer_norm(R(64, 256, dtype='float64'), [256], None, None, 1e-5)",
    ],
    "group_norm": [
        A + "A.native_group_norm(R(2, 6, 5), None, None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), R(6, seed=1), R(6, seed=2), 2, 6, 5, 2, 1e-5)",
        A + "A.native_group_norm(R(60), None, None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), None, None, 2, 6, 5, 0, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), None, None, 2, 6, 5, 4, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), None, None, 2, 6, 4, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), R(6, 1), None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5), R(6, dtype='float64'), None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5, dtype='float64'), R(6), None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 4, 3, dtype='float16'), R(4), R(4), 2, 4, 3, 2, 1e-5)",
        A + "A.native_group_norm(T([1, 2]), None, None, 1, 2, 1, 1, 1e-5)",
        # The operator takes only inputs dense in the format their strides
        # suggest; torch.group_norm makes any other input dense first.
        A + "A.native_group_norm(R(2, 5, 6).transpose(1, 2), None, None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 10)[:, :, ::2], R(6), None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 10)[:, :, ::2], None, None, 2, 6, 5, 4, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 10)[:, :, ::2], None, None, 2, 6, 7, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 10, dtype='int64')[:, :, ::2], None, None, 2, 6, 5, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 4, 3, 5).permute(0, 2, 3, 1), None, None, 2, 3, 20, 3, 1e-5)",
        A + "A.native_group_norm(R(2, 4, 3, 5)[:, :, :, ::2], None, None, 2, 4, 9, 2, 1e-5)",
        A + "A.native_group_norm(R(2, 4, 3, 1).transpose(2, 3), None, None, 2, 4, 3, 2, 1e-5)",
        A + "A.native_group_norm(R(2, 4, 3, 5).contiguous(memory_format=torch.channels_last), R(4), R(4, seed=1), "
            "2, 4, 15, 2, 1e-5)",
        "torch.group_norm(R(2, 5, 6).transpose(1, 2), 3, R(6), R(6, seed=1))",
        "torch.group_norm(R(2, 6, 10)[:, :, ::2], 2)",
        "torch.nn.functional.group_norm(R(2, 4, 3, 5).permute(0, 2, 3, 1), 3)",
        "torch.nn.functional.group_norm(R(2, 4, 3, 5).contiguous(memory_format=torch.channels_last), 2)",
    ],
    "nll_loss": [
        A + "A.nll_loss_forward(R(3, 5), T([1, 4, -100]), None, " + str(r) + ", -100)" for r in (0, 1, 2)
    ] + [
        A + "A.nll_loss_forward(R(3, 5), T([1, 4, 0]), R(5, seed=3), " + str(r) + ", -100)" for r in (0, 1, 2)
    ] + [
        A + "A.nll_loss_forward(R(5), T([2]), None, 0, -100)", A + "A.nll_loss_forward(R(5), T(2), R(5, seed=1), 1, -100)",
        A + "A.nll_loss_forward(R(5), T(2), None, 0, 2)", A + "A.nll_loss_forward(R(3, 5), T([1, 1, 1]), None, 1, 1)",
        A + "A.nll_loss_forward(T([[], []]).t(), T([], 'int64'), None, 1, -100)",
        A + "A.nll_loss_forward(T([[], []]).t(), T([], 'int64'), None, 2, -100)",
        A + "A.nll_loss_forward(T([[], []]).t(), T([], 'int64'), None, 0, -100)",
        A + "A.nll_loss_forward(R(3, 5), T([1, 5, 0]), None, 1, -100)", A + "A.nll_loss_forward(R(3, 5), T([1, -3, 0]), None, 0, -100)",
        A + "A.nll_loss_forward(R(3, 5), T([1, 2, 0], 'int32'), None, 1, -100)", A + "A.nll_loss_forward(R(3, 5), T([1, 2, 0], 'uint8'), None, 1, -100)",
        A + "A.nll_loss_forward(R(5), T([1, 2, 0]), None, 1, -100)", A + "A.nll_loss_forward(R(3, 5), T([1, 2]), None, 1, -100)",
        A + "A.nll_loss_forward(R(3, 5), T([1, 2, 0]), R(5, dtype='float64'), 1, -100)",
        A + "A.nll_loss_forward(R(3, 5), T([1, 2, 0]), R(4), 1, -100)", A + "A.nll_loss_forward(T([[1, 2]]), T([1]), None, 1, -100)",
        A + "A.nll_loss_forward(R(2, 3, 4), T([1, 2]), None, 1, -100)", A + "A.nll_loss_forward(R(3, 5), T([[1, 2, 0]]), None, 1, -100)",
        A + "A.nll_loss_forward(R(3, 5, dtype='bfloat16'), T([1, 2, 0]), R(5, dtype='bfloat16'), 1, -100)",
        A + "A.nll_loss_forward(R(3, 5, dtype='float16'), T([1, 2, 0]), None, 2, -100)",
        A + "A.nll_loss_forward(R(17, 4, dtype='float64'), T([i % 4 for i in range(17)]), R(4, dtype='float64'), 1, -100)",
        A + "A.nll_loss_forward(R(40, 7), T([i % 7 for i in range(40)]), None, 1, 3)",
        # a transposed input, an ignored row before a bad target, a wide input
        A + "A.nll_loss_forward(R(5, 3).t(), T([4, 0, 2]), R(5, seed=2), 1, -100)",
        A + "A.nll_loss_forward(R(5, 3).t(), T([4, 0, 2]), None, 0, 0)",
        A + "A.nll_loss_forward(R(3, 5), T([-100, 7, 0]), None, 1, -100)",
        A + "A.nll_loss_forward(R(64, 1000), T([(i * 37) % 1000 for i in range(64)]), None, 1, 5)",
    ],
    # Strided, half, float64, empty and non-finite inputs of the engine's
    # norm and loss kernels.
    "layouts_and_dtypes": [
        A + "A.nll_loss_forward(R(5, 3).t()[0], T([2]), None, 1, -100)",
        A + "A.nll_loss_forward(R(5, 3, dtype='float64').t()[1], T(4), R(5, dtype='float64'), 1, -100)",
        A + "A.nll_loss_forward(R(4, 6, dtype='bfloat16')[:, ::2], T([0, 1, 2, -100]), None, 0, -100)",
        A + "A.nll_loss_forward(R(4, 6, dtype='float16')[:, ::2], T([0, 1, 2, 1]), R(3, dtype='float16'), 1, -100)",
        A + "A.nll_loss_forward(T([[1.0, inf], [nan, 2.0]]), T([1, 0]), None, 2, -100)",
        A + "A.linalg_vector_norm(R(4, 6).t(), 3, [0])",
        A + "A.linalg_vector_norm(R(3, 4, dtype='float64')[:, ::2], 0.5, [0], True)",
        A + "A.linalg_vector_norm(R(3, 8, dtype='float16').t(), 2, [1], True)",
        A + "A.linalg_vector_norm(R(3, 8, dtype='bfloat16'), 0, [1])",
        A + "A.linalg_vector_norm(T([[1.0, inf], [nan, 2.0]]), 2, [1])",
        A + "A.linalg_vector_norm(T([[1.0, inf], [nan, 2.0]]), 1, [0])",
        A + "A.linalg_vector_norm(T([[], [], []]), -1, [1])", A + "A.linalg_vector_norm(T([[], [], []]), 3, [1])",
        A + "A.linalg_vector_norm(T([[], [], []]), -0.5)", A + "A.linalg_vector_norm(T([[], [], []]), -2.5, [0, 1])",
        A + "A.norm.ScalarOpt_dim(T([[], [], []]), -1, [1])", A + "A.linalg_vector_norm(T([[], [], []]), -1, [0])",
        A + "A.linalg_vector_norm(R(2, 3, 4).transpose(0, 2), 2, [0, 1])",
        A + "A.rms_norm(R(3, 8).t(), [3])", A + "A.rms_norm(R(3, 8, dtype='float64').t(), [3], R(3, dtype='float64'))",
        A + "A.rms_norm(T([[1.0, inf, 2.0], [nan, 1.0, 0.0]]), [3], T([1.0, 2.0, 3.0]))",
        A + "A.rms_norm(R(2, 40, dtype='float16'), [40], R(40, dtype='float16'), 1e-5)",
        A + "A.native_batch_norm(R(4, 5, 3).transpose(1, 2), R(3), R(3, seed=1), None, None, True, 0.1, 1e-5)",
        A + "rm = T([0.5, -1.0], 'float64'); rv = T([1.0, 2.0], 'float64'); r = A.native_batch_norm(R(3, 2, 5, dtype='float64'), None, None, rm, rv, False, 0.1, 1e-5); [r, rm, rv]",
        A + "rm = T([0.0, 0.0]); rv = T([1.0, 1.0]); r = A.native_batch_norm(T([[1.0, nan], [2.0, 3.0], [inf, 1.0]]), None, None, rm, rv, True, 0.1, 1e-5); [r, rm, rv]",
        A + "A.native_group_norm(R(2, 6, 5), R(6), R(6, seed=2), 2, 6, 5, 6, 1e-5)",
        A + "A.native_group_norm(R(2, 6, 5, dtype='float64'), None, R(6, dtype='float64'), 2, 6, 5, 2, 1e-5)",
        A + "A.native_group_norm(T([[[1.0, inf], [2.0, 3.0]], [[nan, 1.0], [0.0, 2.0]]]), R(2), R(2, seed=1), 2, 2, 2, 1, 1e-5)",
        A + "A.native_layer_norm(R(8, 6).t(), [8], R(8), R(8, seed=1), 1e-5)",
    ],
}

# Where this module answers differently on purpose: (exception type, text in its message).
OWN = {
    # A zero-extent normalised shape is refused rather than guessed.
    A + "A.rms_norm(T([[], []]), [0])": ("value", {"dtype": "torch.float32", "shape": [2, 0], "values": [[], []]}),
}

# Rows the normalisation layers cannot normalise: inf, -inf or NaN somewhere
# (upstream's mean depends on where), squares or spreads past the dtype's range
# (its answer depends on the row length against its block of 8 float32, 4
# float64 or 16 half lanes), and near-constant rows of large float64 values.
# Large finite float32 rows with a spread, and large finite rows in group norm,
# are left out: there upstream's answers are rounding artefacts of its own
# arithmetic (outputs of 1e15 for a constant row, say), not a rule.
def _bad_rows(n, big=None):
    def at(i, v):
        row = [float(k % 5) - 2.0 for k in range(n)]
        row[i] = v
        return row
    last = n // 8 * 8 - 1 if n >= 8 else 0
    rows = [at(0, "inf"), at(n - 1, "-inf"), at(last, "inf"), at(n // 2, "nan"), at(n - 1, "nan")]
    if big == "spread":
        rows += [[1e200] * n, [1e200 if k % 2 else -1e200 for k in range(n)], [1e199 * (k + 1) for k in range(n)],
                 [3e38] * n, [1e308 if k % 2 else -1e308 for k in range(n)]]
    elif big == "constant":
        rows += [[2e19] * n, [3e38] * n, [1.8e19] * n, [3e38 if k % 2 else -3e38 for k in range(n)]]
    return rows


def _rows_code(rows):
    return "[" + ", ".join("[" + ", ".join(str(v) for v in r) + "]" for r in rows) + "]"


GROUPS["norm_unnormalisable_rows"] = [
    A + f"A.native_layer_norm(T({_rows_code(_bad_rows(n, big))}, '{dt}'), [{n}], R({n}, dtype='{dt}'), "
    f"R({n}, seed=1, dtype='{dt}'), 1e-5)"
    for dt, big in (("float32", "constant"), ("float64", "spread"), ("bfloat16", None))
    for n in (1, 3, 4, 8, 9, 12, 16, 17, 33)
] + [
    A + f"A.native_group_norm(T({_rows_code(_bad_rows(n, big))}, '{dt}').reshape(-1, 2, {n // 2}), "
    f"R(2, dtype='{dt}'), R(2, seed=1, dtype='{dt}'), {len(_bad_rows(n, big))}, 2, {n // 2}, 1, 1e-5)"
    for dt, big in (("float32", None), ("float64", None)) for n in (4, 8, 16, 18, 34)
]


ALL = [c for cases in GROUPS.values() for c in cases]

# Calls that end upstream's process (it reads absent running statistics or
# past a short weight) or that it refuses in its allocator: ours refuses them
# with a Python exception.
OURS_ONLY = {
    # Sizes whose product overflows 64 bits never match the input.
    A + "A.native_group_norm(R(60), None, None, 2**62, 2**62, 2**62, 1, 1e-5)":
        ("RuntimeError", "Expected X.numel() == N * C * HxW to be true, but got false."),
    A + "A.native_batch_norm(R(2, 3), None, None, None, None, False, 0.1, 1e-5)":
        ("RuntimeError", "running_mean must be defined in evaluation mode"),
    A + "A.native_batch_norm(R(2, 3), R(2), None, None, None, True, 0.1, 1e-5)":
        ("NotImplementedError", "aten.native_batch_norm.default: weight has shape [2] where the input has 3 channel(s)."),
    A + "A.native_batch_norm(R(2, 3), R(3, 1), None, None, None, True, 0.1, 1e-5)":
        ("NotImplementedError", "weight has shape [3, 1] where the input has 3 channel(s)."),
}


def test_refusals_where_upstream_ends_the_process():
    ours = evaluate(list(OURS_ONLY))
    for code, (kind, text) in OURS_ONLY.items():
        assert ours[code]["error"] == kind and text in ours[code]["msg"], (code, ours[code])


@pytest.fixture(scope="module")
def answers():
    return evaluate(ALL), evaluate(ALL, oracle=True)


@pytest.mark.parametrize("group", list(GROUPS))
def test_matches_upstream(answers, group):
    ours, theirs = answers
    # Normalised values near 0 carry upstream's rounding of the mean.
    atol = 1e-4 if group == "batch_norm" else 1e-5
    failures = compare(GROUPS[group], ours, theirs, own=OWN, rtol=2e-5, atol=atol)
    assert not failures, "\n".join(failures)


# A channels-last input keeps its layout through group normalisation; any
# other input the operator takes is row-major, and so is its result.
GROUP_NORM_LAYOUT = [
    "torch.native_group_norm(R(2, 4, 3, 5).contiguous(memory_format=torch.channels_last), None, None, 2, 4, 15, 2, 1e-5)",
    "torch.native_group_norm(R(2, 4, 3, 5, 2).contiguous(memory_format=torch.channels_last_3d), None, None, 2, 4, 30, "
    "2, 1e-5)",
    "torch.native_group_norm(R(2, 4, 1, 3), None, None, 2, 4, 3, 2, 1e-5)",
    "torch.group_norm(R(2, 4, 3, 5).contiguous(memory_format=torch.channels_last), 2)",
    "torch.group_norm(R(2, 4, 3, 5).permute(0, 2, 3, 1), 3)",
    "torch.group_norm(R(2, 5, 6).transpose(1, 2), 3)",
]


@pytest.mark.parametrize("code", GROUP_NORM_LAYOUT)
def test_group_norm_result_layout_matches_upstream(group_norm_layouts, code):
    ours, theirs = group_norm_layouts
    assert ours[code] == theirs[code]


@pytest.fixture(scope="module")
def group_norm_layouts():
    code = "[list(t.stride()) for t in (lambda r: r if isinstance(r, tuple) else (r,))(CODE)]"
    exprs = {c: code.replace("CODE", c) for c in GROUP_NORM_LAYOUT}
    ours, theirs = evaluate(list(exprs.values())), evaluate(list(exprs.values()), oracle=True)
    return {c: ours[e] for c, e in exprs.items()}, {c: theirs[e] for c, e in exprs.items()}
