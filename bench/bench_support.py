"""Shared parts of the launcher benchmarks: a private X display, loopback
servers, the launcher as a measured child process, and /proc readings.

Every process started here is registered with a Cleanup and stopped by it,
also when the benchmark is interrupted (SIGINT, SIGTERM, SIGHUP).
"""

import datetime
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
TEST_SERVER = SOURCE_DIR / "tests" / "support" / "test_server.py"
PUBLISH_BUILD = SOURCE_DIR / "scripts" / "publish-build"
WINDOW_TITLE = "Quill Moor launcher"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
POLL = 0.02


class BenchFailure(Exception):
    """The benchmark could not measure what it set out to measure."""


def fail(message):
    raise BenchFailure(message)


def interrupted(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def run_main(main):
    """Runs `main` so that SIGTERM and SIGHUP unwind through its `finally`
    blocks like Ctrl-C does; returns the process exit status."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    try:
        return main()
    except BenchFailure as error:
        print(f"{Path(sys.argv[0]).name}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{Path(sys.argv[0]).name}: interrupted", file=sys.stderr)
        return 130


class Cleanup:
    """Stops the processes and removes the folders it was given, newest first."""

    def __init__(self):
        self._actions = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        while self._actions:
            action = self._actions.pop()
            try:
                action()
            except Exception as error:  # one failed stop must not leave the rest running
                print(f"cleanup: {error}", file=sys.stderr)

    def process(self, proc):
        self._actions.append(lambda: stop_process(proc))
        return proc

    def folder(self, path):
        self._actions.append(lambda: shutil.rmtree(path, ignore_errors=True))
        return path


def stop_process(proc, grace=3.0):
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_until(condition, limit, what):
    deadline = time.monotonic() + limit
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() >= deadline:
            fail(f"timed out after {limit:g} s waiting for {what}")
        time.sleep(POLL)


def scratch_folder(cleanup, parent=None, prefix="quillmoor-bench-"):
    if parent is not None:
        Path(parent).mkdir(parents=True, exist_ok=True)
    return cleanup.folder(Path(tempfile.mkdtemp(prefix=prefix, dir=parent)))


def binaries(build_dir_argument, targets):
    """The bin folder holding `targets`. A build folder given on the command line
    is used as it is; otherwise build-bench (or $QUILLMOOR_BENCH_BUILD_DIR) is
    configured for Release without the tests and the targets are built."""
    if build_dir_argument:
        folder = Path(build_dir_argument).resolve() / "bin"
    else:
        build = Path(os.environ.get("QUILLMOOR_BENCH_BUILD_DIR") or SOURCE_DIR / "build-bench").resolve()
        configure = ["cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DQUILLMOOR_BUILD_TESTS=OFF"]
        if subprocess.run(configure, stdout=subprocess.DEVNULL).returncode != 0:
            fail("configuring the build failed")
        if subprocess.run(["cmake", "--build", str(build), f"-j{os.cpu_count()}", "--target", *targets],
                          stdout=subprocess.DEVNULL).returncode != 0:
            fail("building " + " ".join(targets) + " failed")
        folder = build / "bin"
    require_files(*(folder / target for target in targets))
    return folder


def require_programs(*names):
    missing = [name for name in names if shutil.which(name) is None]
    if missing:
        fail("missing programs: " + ", ".join(missing) + " (run scripts/setup)")


def require_files(*paths):
    for path in paths:
        if not Path(path).is_file():
            fail(f"{path} is missing; build it first (see bench/README.md)")


# --- the display ---------------------------------------------------------------


class Display:
    """Xvfb on a free display number with openbox managing it."""

    def __init__(self, cleanup):
        read_end, write_end = os.pipe()
        self.server = cleanup.process(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            fail("Xvfb did not report a display")
        self.name = ":" + number
        self.window_manager = cleanup.process(subprocess.Popen(
            ["openbox", "--sm-disable"], env=self.environment(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(self._managed, 15, "openbox to manage the display")

    def environment(self, extra=None):
        environment = dict(os.environ, DISPLAY=self.name)
        environment.update(extra or {})
        return environment

    def _managed(self):
        if self.window_manager.poll() is not None:
            fail("openbox stopped at start")
        return "window id" in self.query(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])

    def query(self, argv):
        done = subprocess.run(argv, env=self.environment(), capture_output=True, text=True, timeout=10)
        return done.stdout if done.returncode == 0 else ""

    def window_shown(self, title=WINDOW_TITLE):
        return self.query(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"]).strip()


# --- servers -------------------------------------------------------------------


def first_line_of(proc, what, limit=20):
    """The first line a starting server prints (its port), read with a deadline."""
    deadline = time.monotonic() + limit
    line = b""
    fd = proc.stdout.fileno()
    os.set_blocking(fd, False)
    while not line.endswith(b"\n"):
        if proc.poll() is not None:
            fail(f"{what} stopped at start")
        if time.monotonic() >= deadline:
            fail(f"{what} did not report its port")
        try:
            piece = os.read(fd, 256)
        except BlockingIOError:
            piece = None
        if piece:
            line += piece
        else:
            time.sleep(POLL)
    return line.decode().strip()


class TestServer:
    """tests/support/test_server.py on 127.0.0.1: answers from query parameters
    (status, body, stalls), so one server gives every fault a benchmark needs."""

    def __init__(self, cleanup, files=None):
        argv = [sys.executable, str(TEST_SERVER)] + (["--files", str(files)] if files else [])
        self.proc = cleanup.process(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        self.port = int(first_line_of(self.proc, "the test server"))

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class StaticServer:
    """python3 -m http.server over a site folder; it streams files, so a
    multi-GiB archive costs the server no memory."""

    def __init__(self, cleanup, root):
        argv = [sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", str(root)]
        self.proc = cleanup.process(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
        banner = first_line_of(self.proc, "the static server")  # "Serving HTTP on 127.0.0.1 port N (...) ..."
        self.port = int(banner.split(" port ")[1].split()[0])

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


# --- the published site and the launcher -----------------------------------------


VERSION_DOCUMENT = "/WindowsPlayer_version.config.json"
ARCHIVE_FORMAT = "/builds/StandaloneWindows/%VERSION%/Quillmoor.zip"


def publish(game_build, version, site):
    done = subprocess.run(["bash", str(PUBLISH_BUILD), str(game_build), version, str(site)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        fail("publish-build failed: " + done.stderr.strip())


def install_sample_game(binaries, game_build):
    game_build.mkdir(parents=True, exist_ok=True)
    shutil.copy2(binaries / "sample_game", game_build / "Quillmoor.exe")
    os.chmod(game_build / "Quillmoor.exe", 0o755)


class LauncherRun:
    """One launcher process with its own data home and temporary folder, its
    standard error in a file. `finish` reaps it with its resource usage."""

    def __init__(self, cleanup, launcher, arguments, display, home, log_name="launcher.log"):
        self.home = Path(home)
        (self.home / "data").mkdir(parents=True, exist_ok=True)
        (self.home / "tmp").mkdir(parents=True, exist_ok=True)
        self.log_path = self.home / log_name
        environment = display.environment({"XDG_DATA_HOME": str(self.home / "data"),
                                           "TMPDIR": str(self.home / "tmp")})
        environment.pop("QUILLMOOR_LOG", None)
        with open(self.log_path, "wb") as log:
            self.started = time.perf_counter()
            self.wall_started = time.time()
            self.proc = cleanup.process(subprocess.Popen(
                [str(launcher)] + arguments, env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log))
        self.pid = self.proc.pid
        self.seconds = None
        self.peak_kib = None
        self.status = None

    @property
    def install_folder(self):
        return self.home / "data" / "tarnwick" / "QLR" / "data"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, text, limit):
        def seen():
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                fail(f"the launcher ended (status {self.proc.returncode}) before logging {text!r}:\n{self.log()}")
            return False
        wait_until(seen, limit, f"the launcher to log {text!r}")

    def logged_at(self, text):
        """Wall-clock time (seconds since the epoch) of the first log line holding `text`."""
        for line in self.log().splitlines():
            if text in line and line.startswith("["):
                stamp = line[1:].split(" ", 1)[0]
                moment = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
                return moment.replace(tzinfo=datetime.timezone.utc).timestamp()
        fail(f"no log line holds {text!r}:\n{self.log()}")

    def finish(self, limit):
        """Waits for the exit; records wall time, exit status and peak RSS (wait4).
        A failure stays on screen until closed, so it ends the wait at once."""
        deadline = time.monotonic() + limit
        exited = wait_for_exit(self.pid, deadline, lambda: "core event: Failed" in self.log())
        self.seconds = exited - self.started
        self.wall_exited = self.wall_started + self.seconds
        if exited < 0:
            fail(f"the launcher shows a failure or still runs after {limit:g} s:\n{self.log()[-3000:]}")
        _, raw_status, usage = os.wait4(self.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(raw_status)
        self.status = self.proc.returncode
        self.peak_kib = usage.ru_maxrss
        return self


def wait_for_exit(pid, deadline, given_up=lambda: False):
    """The perf_counter time at which child `pid` exited, left unreaped so that
    wait4 can still read its resource usage; -1 past `deadline` or once
    `given_up()` holds. A pidfd wakes the wait the moment the child ends."""
    pidfd = os.pidfd_open(pid)
    try:
        while True:
            readable, _, _ = select.select([pidfd], [], [], 0.1)
            if readable:
                return time.perf_counter()
            if time.monotonic() >= deadline or given_up():
                return -1
    finally:
        os.close(pidfd)


def launcher_arguments(version_url, archive_format):
    return ["--current-version-url", version_url, "--download-version-location-format", archive_format]


# --- /proc readings ------------------------------------------------------------


def cpu_seconds(pid):
    """User plus system CPU time of every thread of `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3 of stat), so utime (14) and stime (15) sit at 11 and 12.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kib(pid):
    """VmRSS and VmHWM of `pid`, in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# --- reporting -----------------------------------------------------------------


def verdict(passed):
    return "PASS" if passed else "MISS"


def machine_note():
    load = os.getloadavg()
    return f"{os.cpu_count()} cores, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def median(values):
    return statistics.median(values)


def mib(kib):
    return kib / 1024.0
