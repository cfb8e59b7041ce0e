"""Child processes of the tests, owned: each is ended and waited for on
every way out of a test, a failed assertion included, and every wait for
something that must happen has a generous bound that a loaded machine never
meets (the wait ends as soon as the thing happens)."""
import select
import subprocess

# The bound on a wait for something that must happen.
WAIT = 30.0


def reap(proc, threads=()):
    """Kills proc if it still runs, waits for it, and joins the threads that
    read its output (they end with it). Safe to call again."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for thread in threads:
        thread.join(timeout=WAIT)


def wait_or_reap(proc, threads=(), timeout=WAIT):
    """proc's exit code once it has ended by itself; one that has not ended
    within timeout is killed and waited for, and AssertionError raised."""
    try:
        code = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        reap(proc, threads)
        raise AssertionError(f"{proc.args[0]} did not end within {timeout:.0f} s and was killed") from None
    for thread in threads:
        thread.join(timeout=WAIT)
    return code


def readline_within(stream, timeout=WAIT):
    """The next line of a child's output, or an empty one when none comes in
    time (or the output ends). For the first line: a text stream's buffer
    may hold more after it, which select() does not see."""
    if not select.select([stream], [], [], timeout)[0]:
        return stream.read(0)
    return stream.readline()
