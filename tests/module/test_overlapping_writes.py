"""In-place operators whose operands share memory with the tensor they write,
against upstream: an operand that overlaps the receiver in part (or, for the
index family, at all) is refused with upstream's words; an operand that is
the receiver itself, a disjoint part of its storage, or a layout with gaps is
computed. A receiver whose own elements share memory (overlapping windows of
unfold or as_strided) is refused by name here: upstream updates such windows
one after another in an order its kernels choose."""
from views_harness import table_test, statements_case


_case = statements_case


X = "x = torch.arange(9.).reshape(3, 3); "
V = "x = torch.arange(6.); "
W = "x = torch.tensor([1., 2., 3.]); "

CASES = [
    # refused: some elements of an operand are elements of the receiver elsewhere
    _case("add-transpose", X + "x.add_(x.t()); res = x"),
    _case("mul-row", X + "x.mul_(x[0]); res = x"),
    _case("add-element", X + "x.add_(x[0, 0]); res = x"),
    _case("sub-shifted-rows", X + "x[1:].sub_(x[:2]); res = x"),
    _case("copy-transpose", X + "x.copy_(x.t()); res = x"),
    _case("setitem-shifted", V + "x[1:] = x[:-1]; res = x"),
    _case("index-add-self", X + "x.index_add_(0, torch.tensor([0, 1, 2]), x); res = x"),
    _case("index-add-row", X + "x.index_add_(0, torch.tensor([0]), x[1:2]); res = x"),
    _case("index-copy-self", X + "x.index_copy_(0, torch.tensor([2, 1, 0]), x); res = x"),
    _case("scatter-self", X + "x.scatter_(0, torch.tensor([[2, 1, 0]]), x); res = x"),
    _case("scatter-rows", X + "x.scatter_(0, torch.tensor([[2, 1, 0]]), x[1:]); res = x"),
    _case("index-put-self", X + "x.index_put_((torch.tensor([0, 1, 2]),), x); res = x"),
    _case("setitem-index-rows", X + "x[[1, 2]] = x[:2]; res = x"),
    _case("setitem-shifted-in-graph", "w = torch.arange(6., requires_grad=True); y = w * 1; y[1:] = y[:-1]; res = y"),
    _case("iadd-shifted-in-graph", "w = torch.arange(6., requires_grad=True); y = w * 1; y[1:] += y[:-1]; res = y"),
    # the tape's refusal of a leaf write comes first
    _case("leaf-add-transpose", "w = torch.zeros(3, 3, requires_grad=True); w.add_(w.t()); res = w"),
    # computed: the receiver itself, disjoint parts, layouts with gaps
    _case("add-self", X + "x.add_(x); res = x"),
    _case("add-same-view", X + "x.add_(x.view(3, 3)); res = x"),
    _case("mul-element-itself", X + "x[0, 0].mul_(x[0, 0]); res = x"),
    _case("mul-disjoint-rows", X + "x[1:].mul_(x[0]); res = x"),
    _case("copy-self", X + "x.copy_(x); res = x"),
    _case("copy-same-view", X + "x.copy_(x[:]); res = x"),
    _case("setitem-self", V + "x[...] = x; res = x"),
    _case("iadd-row-in-graph", "w = torch.arange(6., requires_grad=True); y = w * 1; y[2:4] += 1; res = y"),
    _case("setitem-disjoint", V + "x[3:] = x[:3]; res = x"),
    _case("index-add-disjoint", X + "x[:2].index_add_(0, torch.tensor([0]), x[2:3]); res = x"),
    _case("fill-own-element", X + "x.fill_(x[1, 1]); res = x"),
    _case("stepped-halves", V + "x[::2].add_(x[1::2]); res = x"),
    _case("window-operand", W + "x[:2].add_(x.unfold(0, 2, 1)[0]); res = x"),
    _case("flip-copy-operand", X + "x.div_(x.flip(0) + 1); res = x"),
    _case("empty-parts", V + "x[:0].add_(x[:0]); res = x"),
    _case("optimizer-step", "p = torch.nn.Parameter(torch.ones(3)); p.grad = torch.full((3,), 0.5); "
                            "opt = torch.optim.SGD([p], lr=0.1, momentum=0.9); opt.step(); opt.step(); res = p.detach()"),
    # receivers whose elements share memory
    _case("expanded-add", W + "x.expand(2, 3).add_(1); res = x"),
    _case("expanded-fill", W + "x.expand(2, 3).fill_(1); res = x"),
    _case("windows-fill", W + "x.unfold(0, 2, 1).fill_(2); res = x"),
    _case("windows-add", W + "x.unfold(0, 2, 1).add_(1); res = x"),
    _case("windows-mul", W + "x.unfold(0, 2, 1).mul_(2); res = x"),
    _case("windows-sigmoid", W + "x.unfold(0, 2, 1).sigmoid_(); res = x"),
    _case("as-strided-windows-add", W + "x.as_strided((2, 2), (1, 1)).add_(1); res = x"),
    _case("as-strided-interleaved-add", "x = torch.arange(6.); x.as_strided((3, 2), (2, 3)).add_(1); res = x"),
]

# Named refusals here where upstream updates the shared elements in its
# kernels' order.
WINDOWS = ("NotImplementedError", "whose elements share memory")
REFUSED = {"windows-add": WINDOWS, "windows-mul": WINDOWS, "windows-sigmoid": WINDOWS,
           "as-strided-windows-add": WINDOWS}

test_case = table_test(CASES, REFUSED.get)
