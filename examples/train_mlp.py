"""A two-layer MLP trained with SGD on a fixed synthetic data set.

`train(torch)` returns the loss of every step, so the same function can run
on our torch._C and on upstream torch and the two loss curves be compared.
Run with build/host on PYTHONPATH to see the loss fall.
"""


def train(torch, steps=40, lr=0.5):
    torch.manual_seed(0)
    # 64 points in 8 dimensions, labelled by which of 3 fixed directions they lean to.
    x = torch.randn(64, 8)
    directions = torch.randn(8, 3)
    y = torch.argmax(x @ directions, dim=1)
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 3))
    opt = torch.optim.SGD(model.parameters(), lr=lr)
    loss_fn = torch.nn.CrossEntropyLoss()
    losses = []
    for _ in range(steps):
        opt.zero_grad()
        loss = loss_fn(model(x), y)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    return losses


if __name__ == "__main__":
    import torch

    for step, loss in enumerate(train(torch)):
        if step % 5 == 0 or step == 39:
            print("step %2d  loss %.4f" % (step, loss))
