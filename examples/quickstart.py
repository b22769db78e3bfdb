"""A short session with kelvaran: a store, a dataset, a query both ways, a
queue with a consumer group, and the store's change journal read back.

Run with `make demo`.
"""

import tempfile

import kelvaran

# The first byte of every journal record says what changed.
CHANGE_KINDS = {1: "create dataset", 2: "drop dataset", 17: "write", 18: "delete", 19: "append"}


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kelvaran-demo-") as data_dir:
        # No background thread: this short session flushes by itself.
        config = kelvaran.StoreConfig(enable_background_thread=False)
        with kelvaran.Store.open(data_dir, config) as store:
            print("opened a store in", data_dir)

            # A dataset maps int64 timestamps to bytes. This one is journaled:
            # each change is also recorded in the store-wide journal.
            temps = store.create_dataset("kitchen", "temperature", enable_journal=True)
            readings = {1_000: b"20.5", 2_000: b"20.9", 3_000: b"21.4", 4_000: b"21.1"}
            for ts, value in readings.items():
                temps.write(ts, value)
            temps.append(4_000, b" C")
            temps.delete(2_000)
            temps.flush()
            print("wrote", len(readings), "readings; latest timestamp:", temps.latest_timestamp)
            print("read(3000) ->", temps.read(3_000))
            print("read(2000) after delete ->", temps.read(2_000))

            print("forward: ", list(temps.query(0, 10_000)))
            print("backward:", list(temps.query(0, 10_000).reverse()))
            print("lengths: ", temps.query_length_all(0, 10_000))

            # A queue gives each pushed record to one consumer of a group,
            # which acknowledges it once done.
            jobs = store.create_dataset("jobs", "queue")
            queue = store.open_queue(jobs.id)
            workers = queue.open_consumer("workers")
            for job in (b"resize photo", b"send mail"):
                print("pushed", job, "at timestamp", queue.push(job))
            while (item := workers.poll(100)) is not None:
                ts, job = item
                print("worker got", job, "- acknowledging", ts)
                workers.ack(ts)
            state = workers.inspect().state
            print("consumer group after acks: processed up to", state.processed_ts,
                  "with", len(state.pending_entries), "pending")
            queue.close()

            # The journal holds every change of the journaled dataset in order.
            last = store.journal_latest_sequence()
            assert last is not None, "the journaled writes above went into the journal"
            print("journal holds", last, "changes:")
            for sequence, record in store.journal_query(1, last):
                print(f"  {sequence}: {CHANGE_KINDS.get(record[0], 'unknown')} ({len(record)} bytes)")

            print("datasets:", store.get_dataset_names())
        print("store closed")


if __name__ == "__main__":
    main()
