"""Helpers shared by the Python tests."""


class Index:
    """An int stand-in; runs `hook` first when converted."""

    def __init__(self, value, hook=None):
        self.value, self.hook = value, hook

    def __index__(self):
        if self.hook:
            self.hook()
        return self.value
