"""A fixed-seed generated comparison with upstream of torch.tensor and
torch.as_tensor of nested lists and tuples mixing Python numbers, numpy
scalars and arrays and tensors of every rank (nested_data_programs.py): the
result's dtype, shape, strides and values, or upstream's exception type.
The draws reach the edges of the data walk: a tensor read as a number on
the data's first path and as a sequence of its rows after it, 0-dim blocks
above the numbers, ragged rows, empty lists, tensors and arrays, and
iterators, generators, sets, dicts and None in the data before and after a
ragged row (refused before the shape is judged, as upstream infers the
dtype of the whole data first)."""
from conftest import generated_comparison, reproducer_comparison
from convert_programs import script
from nested_data_programs import programs
from program_draws import call_line, family_count
from test_convert_generated import classify

SEED, COUNT = 20261217, family_count(400)
PROGRAMS = programs(SEED, COUNT)

(answers, test_generated_calls_reach_every_class_of_answer,
 test_generated_nested_data_matches_upstream) = generated_comparison(
    PROGRAMS, script, lambda p, a, b: classify(a, b),
    ("equal", "both-refuse", "refused-by-name", "size1-strides"),
    COUNT // 3, COUNT // 10,
    lambda p: call_line(p)[6:60])


# Rows that are tensors or numpy arrays, where the data's first path has a
# list: read as sequences of their rows (upstream's [[1, 2], [3, 4]]); a
# numpy array on the first path is a sequence too, empty ones included.
NP = "__import__('numpy')"
REPRODUCERS = [
    "torch.tensor([[1, 2], torch.tensor([3, 4])])",
    "torch.as_tensor([[1, 2], torch.tensor([3, 4])])",
    f"torch.tensor([[1, 2], {NP}.array([3, 4])])",
    f"torch.tensor([{NP}.array([3, 4]), [1, 2]])",
    "torch.tensor([[1.5, 2], torch.tensor([3, 4], dtype=torch.float64)])",
    "torch.tensor([[[1, 2]], torch.tensor([[3, 4]])], dtype=torch.float16)",
    f"torch.tensor([{NP}.zeros(0), {NP}.zeros(0)])",
    f"torch.tensor([[{NP}.zeros(0)], [[]]])",
    f"torch.tensor([1, {NP}.array(3)])",
]


reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
