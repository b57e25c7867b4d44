"""Straightforward forms of the passes, in plain Python floats (IEEE doubles,
one rounding per operation), with every sum in ascending order and a division
per entry: the results the library must reproduce to the bit.  0-based."""

import math


def _log(x):
    return -math.inf if x == 0.0 else math.log(x)


def _ordered_sum(values):
    total = 0.0
    for v in values:
        total = total + v
    return total


def forward(model, obs):
    """(alpha rows, scale factors, log-likelihood)."""
    A, B, pi = model.A.tolist(), model.B.tolist(), model.pi.tolist()
    N = len(pi)
    row = [pi[i] * B[i][obs[0]] for i in range(N)]
    scale = [_ordered_sum(row)]
    alpha = [[v / scale[0] for v in row]]
    for t in range(1, len(obs)):
        prev = alpha[-1]
        row = [_ordered_sum(prev[i] * A[i][j] for i in range(N)) * B[j][obs[t]]
               for j in range(N)]
        scale.append(_ordered_sum(row))
        alpha.append([v / scale[-1] for v in row])
    return alpha, scale, _ordered_sum(math.log(s) for s in scale)


def backward(model, obs, scale):
    A, B = model.A.tolist(), model.B.tolist()
    N, T = model.n_states, len(obs)
    beta = [None] * T
    beta[T - 1] = [1.0 / scale[T - 1]] * N
    for t in range(T - 2, -1, -1):
        beta[t] = [_ordered_sum((A[i][j] * B[j][obs[t + 1]]) * beta[t + 1][j] for j in range(N))
                   / scale[t] for i in range(N)]
    return beta


def posterior(model, obs):
    alpha, scale, _ = forward(model, obs)
    beta = backward(model, obs, scale)
    gamma = []
    for a, b in zip(alpha, beta):
        products = [x * y for x, y in zip(a, b)]
        denominator = _ordered_sum(products)
        gamma.append([p / denominator for p in products])
    return gamma


def viterbi(model, obs):
    """(path, log-probability): ties go to the lowest state."""
    lA = [[_log(x) for x in row] for row in model.A.tolist()]
    lB = [[_log(x) for x in row] for row in model.B.tolist()]
    lpi = [_log(x) for x in model.pi.tolist()]
    N = len(lpi)
    delta = [lpi[j] + lB[j][obs[0]] for j in range(N)]
    back = []
    for t in range(1, len(obs)):
        args, row = [], []
        for j in range(N):
            best, arg = delta[0] + lA[0][j], 0
            for i in range(1, N):
                v = delta[i] + lA[i][j]
                if v > best:
                    best, arg = v, i
            args.append(arg)
            row.append(best + lB[j][obs[t]])
        back.append(args)
        delta = row
    last = 0
    for j in range(1, N):
        if delta[j] > delta[last]:
            last = j
    path = [last]
    for args in reversed(back):
        path.append(args[path[-1]])
    return path[::-1], delta[last]
