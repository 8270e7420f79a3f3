"""Stress tests, bounded in time: many Python threads calling at once, process pools of every
start method, and forks while other threads are inside calls. Every answer is compared with
the one a serial run gave. RWR_STRESS_SECONDS sets the length of the threaded run (20 s)."""

import multiprocessing as mp
import os
import random
import signal
import threading
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import pytest

import cases
from cases import CASES, failing, outcome

THREADS = 16
SECONDS = float(os.environ.get("RWR_STRESS_SECONDS", "20"))


@pytest.fixture(scope="module")
def serial():
    """Each case's outcome from one thread, one call after the other."""
    return [outcome(i) for i in range(len(CASES))]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def call_until(stop, seed, serial, tally):
    """Calls random cases until stop() holds; appends (calls, failing calls, mismatches)."""
    rng = random.Random(seed)
    calls = failed = 0
    mismatches = []
    while not stop():
        i = rng.randrange(len(CASES))
        got = outcome(i)
        if got != serial[i]:
            mismatches.append((i, got))
        calls += 1
        failed += failing(got)
    tally.append((calls, failed, mismatches))


def test_threads_agree_with_a_serial_run(serial, capsys):
    tally = []
    barrier = threading.Barrier(THREADS + 1)
    start = [0.0]

    def worker(seed):
        barrier.wait()
        call_until(lambda: time.monotonic() - start[0] > SECONDS, seed, serial, tally)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    start[0] = time.monotonic()
    barrier.wait()
    # The resident size once every case has run on every thread for a while, and at the end:
    # results and intermediates are all released, so it stays flat.
    time.sleep(SECONDS / 4)
    warm = resident_bytes()
    for t in threads:
        t.join()
    grown = resident_bytes() - warm
    calls = sum(c for c, _, _ in tally)
    failed = sum(f for _, f, _ in tally)
    with capsys.disabled():
        print(f"\n{THREADS} threads x {SECONDS:g} s: {calls} calls, {failed} failing, "
              f"resident size {warm / 2**20:.0f} MiB -> {(warm + grown) / 2**20:.0f} MiB")
    assert len(tally) == THREADS and all(c > 0 for c, _, _ in tally)
    assert [m for _, _, m in tally if m] == []
    assert grown < 64 << 20


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_process_pool_workers_agree_with_a_serial_run(method, serial):
    # Processes times threads stay within the processors this process may use.
    workers = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
    tasks = [i % len(CASES) for i in range(300)]
    with warnings.catch_warnings():
        # This process has pool threads; forking it is what is being tested.
        warnings.simplefilter("ignore", DeprecationWarning)
        with ProcessPoolExecutor(workers, mp_context=mp.get_context(method),
                                 initializer=cases.init_worker) as pool:
            results = list(pool.map(cases.run_in_worker, tasks, chunksize=5))
    assert all(built for built, _ in results), "an initializer did not build its own pool"
    assert [got for _, got in results] == [serial[i] for i in tasks]


def wait_or_kill(pid, timeout):
    """The child's exit status, or None after killing it when it outlives `timeout`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_fork_while_other_threads_are_inside_calls(serial):
    # Long calls only, so that a fork almost always lands inside one.
    stop = threading.Event()
    tally = []
    threads = [threading.Thread(target=call_until, args=(stop.is_set, k, serial, tally))
               for k in range(8)]
    for t in threads:
        t.start()
    statuses = []
    rng = random.Random(0)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for _ in range(20):
                time.sleep(rng.uniform(0.01, 0.1))
                pid = os.fork()
                if pid == 0:
                    # The child has none of the parent's threads and builds a fresh pool.
                    status = 1
                    try:
                        status = 0 if all(outcome(i) == serial[i]
                                          for i in range(len(CASES))) else 3
                    finally:
                        os._exit(status)
                statuses.append(wait_or_kill(pid, 60))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert statuses == [0] * 20, "exit status per child (None: hung and killed)"
    assert [m for _, _, m in tally if m] == []
    assert all(c > 0 for c, _, _ in tally)
