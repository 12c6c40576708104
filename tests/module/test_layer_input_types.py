"""The layer functions given an input that is no tensor (a dict a data
loader yields, None, a number, a list, a string) refuse it by its type, with
upstream's TypeError, before reading it as a tensor."""
from conftest import reproducer_comparison

D = "{'input': torch.ones(2, 3)}"
REPRODUCERS = [
    f"F.linear({D}, torch.ones(2, 3), torch.ones(2))", "F.linear(None, torch.ones(2, 3), torch.ones(2))",
    f"F.conv1d({D}, torch.ones(4, 3, 2))", "F.conv2d(3, torch.ones(4, 3, 2, 2))",
    "F.conv_transpose1d([1.0], torch.ones(3, 4, 2))", f"F.batch_norm({D}, torch.zeros(3), torch.ones(3))",
    f"F.group_norm({D}, 1)", f"F.dropout({D})", f"torch.dropout_({D}, 0.5, True)", "F.avg_pool1d('x', 2)",
]

reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)
