"""A first look at kelvaran: what the module offers today.

Run with `make demo`.
"""

import kelvaran


def main() -> None:
    print("kelvaran exports:", ", ".join(kelvaran.__all__))

    # Settings are chosen before a store is opened; the object is immutable.
    config = kelvaran.StoreConfig(
        flush_interval=5,
        cache_max_memory=64 << 20,
        compress_level=12,  # clamped to the highest level, 9
        read_only=False,
    )
    print("flush_interval:", config.flush_interval, "s")
    print("cache_max_memory:", config.cache_max_memory, "bytes")
    print("compress_level:", config.compress_level)
    print("read_only:", config.read_only)

    defaults = kelvaran.StoreConfig.default()
    print("default data_segment_size:", defaults.data_segment_size)

    # Every engine failure derives from one exception class.
    try:
        kelvaran.StoreConfig(flush_interval="soon")
    except TypeError as exc:
        print("refused:", exc)
    assert issubclass(kelvaran.KvarIoError, kelvaran.KvarError)


if __name__ == "__main__":
    main()
