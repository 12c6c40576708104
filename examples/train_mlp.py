"""A two-layer MLP trained with SGD on a fixed synthetic data set.

`train(torch)` returns the loss of every step, so the same function can run
on our torch._C and on upstream torch and the two loss curves be compared.
Run with build/host on PYTHONPATH to see the loss fall.
"""


def train(torch, steps=40, lr=0.1):
    torch.manual_seed(0)
    # 64 points in 8 dimensions; the targets are a fixed smooth function of them.
    x = torch.randn(64, 8)
    teacher = torch.randn(8, 3)
    y = torch.tanh(x @ teacher)
    fc1, fc2 = torch.nn.Linear(8, 32), torch.nn.Linear(32, 3)
    params = list(fc1.parameters()) + list(fc2.parameters())
    opt = torch.optim.SGD(params, lr=lr)
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        hidden = torch.relu(x @ fc1.weight.t() + fc1.bias)
        out = hidden @ fc2.weight.t() + fc2.bias
        loss = ((out - y) ** 2).mean()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses


if __name__ == "__main__":
    import torch

    for step, loss in enumerate(train(torch)):
        if step % 5 == 0 or step == 39:
            print("step %2d  loss %.4f" % (step, loss))
