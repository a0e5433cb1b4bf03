import os

class Base:
    pass

class Shape(Base, abc.ABC, metaclass=Meta):
    @property
    def area(self):
        return 0

    def _area(self):
        def helper():
            pass
        return helper()

    if DEBUG:
        def dump(self):
            pass


def build(kind: str) -> Shape:
    return Shape()


class Shape:
    pass
