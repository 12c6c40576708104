"""Source of R(*shape): a deterministic tensor of sine values, the same on
our side and upstream's, for tests that run one script on both."""

SINE_INPUTS = r'''
def R(*shape, dtype="float32", seed=0):
    n = 1
    for s in shape:
        n *= s
    vals = [math.sin(i * 0.37 + seed * 1.3) * 2 for i in range(n)]
    def nest(flat, shape):
        if len(shape) == 1:
            return flat
        step = len(flat) // shape[0] if shape[0] else 0
        return [nest(flat[i * step:(i + 1) * step], shape[1:]) for i in range(shape[0])]
    if not shape:
        return torch.tensor(vals[0], dtype=getattr(torch, dtype))
    return torch.tensor(nest(vals, list(shape)), dtype=getattr(torch, dtype))
'''
