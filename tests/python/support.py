"""Helpers shared by the Python tests."""

import os


class Index:
    """An int stand-in; runs `hook` first when converted."""

    def __init__(self, value, hook=None):
        self.value, self.hook = value, hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.value


def model_seeds():
    """The seeds of a seeded model run: three by default; KELVARAN_MODEL_SEEDS
    widens a local hunt to a count (seeds 0 .. N-1) or a range "A-B"."""
    spec = os.environ.get("KELVARAN_MODEL_SEEDS")
    if not spec:
        return [0, 1, 2]
    if "-" in spec:
        first, last = spec.split("-")
        return list(range(int(first), int(last) + 1))
    return list(range(int(spec)))
