"""The one wait helper of the Python test code: the e2e tests, their fixtures and the sandbox."""

import time


def wait_until(check, timeout=20.0, what="the condition", interval=0.05, *, tolerate=(),
               before_each=None, error=AssertionError):
    """Polls check() until it returns a true value, which is returned.

    After `timeout` seconds raises `error` naming `what`. Exceptions of the types in `tolerate`
    count as "not yet" (a service that is still starting), and the last one is named in the
    failure; `before_each` runs before every poll (say, to fail at once when a process died).
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        if before_each is not None:
            before_each()
        try:
            value = check()
            if value:
                return value
        except tolerate as caught:  # noqa: PERF203 - polling a service that is not up yet
            last_error = caught
        if time.monotonic() >= deadline:
            raise error("timed out after %.1f s waiting for %s%s" % (
                timeout, what, " (%s)" % last_error if last_error else ""))
        time.sleep(interval)
