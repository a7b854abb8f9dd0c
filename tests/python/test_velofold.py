"""The Python module against velofold-cli of the same build: same numbers, same refusals."""

import gc
import json
import os
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import velofold

CLI = os.environ.get("VELOFOLD_CLI", "velofold-cli")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cli(*args, expect=0):
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == expect, done.stderr
    return done


def cli_error(*args):
    """The message velofold-cli prints for a failure (exit 1), without its prefix."""
    err = cli(*args, expect=1).stderr
    assert err.startswith("velofold-cli: "), err
    return err[len("velofold-cli: "):].rstrip("\n")


def summary(text):
    return dict(line.split(": ", 1) for line in text.splitlines())


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Two simulated runs of one measurement at shift 7 and a simulated alpha-iron calibration run."""
    folder = tmp_path_factory.mktemp("runs")
    paths = {}
    for name, settings in {"a": ["--seed", 11, "--shift", 7, "--counts", 20_000_000],
                           "b": ["--seed", 12, "--shift", 7, "--counts", 20_000_000],
                           "iron": ["--seed", 2]}.items():
        paths[name] = folder / f"{name}.big"
        cli("simulate", *settings, "-o", paths[name])
    return paths


SIMULATIONS = [
    ("defaults", {}, []),
    ("every setting", dict(seed=18446744073709551615, shift=-33, counts=12345, lines="doublet", vmax=4.5,
                           drift=-20, gain=0.75),
     ["--seed", "18446744073709551615", "--shift", "-33", "--counts", "12345", "--lines", "doublet",
      "--vmax", "4.5", "--drift", "-20", "--gain", "0.75"]),
    ("singlet", dict(seed=0, lines="singlet", counts=0), ["--seed", "0", "--lines", "singlet", "--counts", "0"]),
    ("sites", dict(seed=5, counts=10**7, sites=["doublet:is=0.35,qs=0.7,area=0.4", "sextet:bhf=30"], depth=0.35),
     ["--seed", "5", "--counts", "10000000", "--site", "doublet:is=0.35,qs=0.7,area=0.4", "--site", "sextet:bhf=30",
      "--depth", "0.35"]),
]


@pytest.mark.parametrize("name,kwargs,args", SIMULATIONS, ids=[s[0] for s in SIMULATIONS])
def test_simulate_and_read_big_give_the_cli_file_bytes(tmp_path, name, kwargs, args):
    path = tmp_path / "run.big"
    cli("simulate", *args, "-o", path)
    simulated = velofold.simulate(**kwargs)
    assert simulated.dtype == np.uint32 and simulated.shape == (129, 1024)
    assert simulated.tobytes() == path.read_bytes()
    read = velofold.read_big(path)
    assert read.tobytes() == path.read_bytes()


def test_read_big_keeps_row_128_and_reads_a_longer_file_from_its_start(tmp_path):
    # Row 128 lies outside every sum, but read_big gives the file as it is.
    matrix = np.arange(129 * 1024, dtype=np.uint32).reshape(129, 1024)
    path = tmp_path / "long.big"
    path.write_bytes(matrix.astype("<u4").tobytes() + b"tail")
    assert np.array_equal(velofold.read_big(path), matrix)


FOLDS = [
    ("defaults", {}, []),
    ("window and shift", dict(window=(40, 70), shift=7), ["-w", "40:70", "-s", "7"]),
    ("reversed window, negative shift", dict(window=(90, 12), shift=-505), ["-w", "90:12", "-s", "-505"]),
    ("negative bound beyond every row", dict(window=(-3, 50)), ["-w", "-3:50"]),
    ("automatic shift", dict(shift="auto"), ["-s", "auto"]),
    ("best window", dict(best_window=True, shift=7), ["--best-window", "-s", "7"]),
    ("best window, automatic shift", dict(best_window=True, shift="auto"), ["--best-window", "-s", "auto"]),
]


@pytest.mark.parametrize("name,kwargs,args", FOLDS, ids=[f[0] for f in FOLDS])
def test_fold_equals_the_cli(tmp_path, runs, name, kwargs, args):
    files = [runs["a"], runs["b"]]
    spc, dat, big = tmp_path / "f.spc", tmp_path / "f.dat", tmp_path / "f.big"
    printed = summary(cli("fold", *files, *args, "--spc", spc, "--dat", dat, "--big", big).stdout)
    # Paths, arrays, and both at once give the same fold.
    arrays = [velofold.read_big(f) for f in files]
    for given in (files, arrays, [files[0], arrays[1]]):
        result = velofold.fold(given, **kwargs)
        spectrum = [int(line) for line in spc.read_text().splitlines()[7:-1]]
        assert result.folded.dtype == np.uint64 and result.folded.shape == (512,)
        assert result.folded.tolist() == spectrum
        table = [line.split() for line in dat.read_text().splitlines()[:-1]]
        assert len(table) == 129
        for column, values in ((1, result.baseline), (2, result.area), (3, result.effect)):
            assert values.dtype == np.float32 and values.shape == (129,)
            assert ["%.3f" % v for v in values] == [row[column] for row in table]
        assert result.matrix.tobytes() == big.read_bytes()
        assert printed["files"] == str(result.files) == "2"
        assert printed["window"] == "%d %d" % result.window
        assert printed["shift"] == str(result.shift)
        assert printed["folded-counts"] == str(result.total)
        assert printed.get("significance") == (None if result.significance is None else "%.3f" % result.significance)
        assert printed.get("chi2") == (None if result.chi2 is None else "%.3f" % result.chi2)
        assert printed.get("fold-offset") == (None if result.fold_offset is None else "%.2f" % result.fold_offset)
    # The simulated runs were made at shift 7.
    if kwargs.get("shift") == "auto":
        assert result.shift == 7


@pytest.mark.parametrize("window", [(1, 128), (40, 70), (0, 0), (128, 128)])
def test_fold_at_shift_0_adds_every_column_to_its_mirror(runs, window):
    matrix = velofold.read_big(runs["a"]).astype(np.uint64)
    matrix[128] = 0  # never summed
    rows = matrix[window[0]:window[1] + 1]
    expected = (rows[:, :512] + rows[:, :511:-1]).sum(axis=0)[::-1]
    result = velofold.fold(runs["a"], window=window)
    assert np.array_equal(result.folded, expected)
    assert result.total == int(rows.sum())


def test_results_are_views_that_keep_their_fold_alive(runs):
    result = velofold.fold(runs["a"])
    folded = result.folded
    assert folded.ctypes.data == result.folded.ctypes.data  # no copy per access
    assert not folded.flags.writeable
    expected = folded.copy()
    del result
    gc.collect()
    velofold.fold(runs["b"])  # would reuse a freed store
    assert np.array_equal(folded, expected)


def test_the_interpreter_runs_during_a_fold(runs):
    many = [runs["a"]] * 3000
    start = time.perf_counter()
    velofold.fold(many)
    alone = time.perf_counter() - start

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        worker = threading.Thread(target=velofold.fold, args=(many,))
        worker.start()
        longest, last = 0.0, time.perf_counter()
        while worker.is_alive():
            now = time.perf_counter()
            longest, last = max(longest, now - last), now
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    # Holding the lock while the files are read and folded would stop this loop for about as long.
    assert longest < alone / 2, (longest, alone)


def test_a_thousand_folds_do_not_grow_memory(runs):
    run = velofold.read_big(runs["a"])

    def resident():
        gc.collect()
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * PAGE

    for _ in range(20):
        velofold.fold(run).folded.sum()
    before = resident()
    for _ in range(1000):
        velofold.fold(run).folded.sum()
    # A leaked store is 2 MB a fold: 2 GB over the loop.
    assert resident() - before < 64 * 1024 * 1024


def test_refused_files_raise_the_cli_message(tmp_path, runs):
    short = tmp_path / "short.big"
    short.write_bytes(b"\0" * 1000)
    full = tmp_path / "full.big"
    full.write_bytes(np.full((129, 1024), 0xFFFFFFFF, dtype="<u4").tobytes())
    one = tmp_path / "one.big"
    one.write_bytes(np.ones((129, 1024), dtype="<u4").tobytes())
    cases = [
        ("missing", [tmp_path / "missing.big"], OSError),
        ("folder", [tmp_path], OSError),
        ("short", [runs["a"], short], ValueError),
        ("overflow", [full, one], ValueError),
    ]
    for name, files, error in cases:
        message = cli_error("fold", *files)
        with pytest.raises(error) as raised:
            velofold.fold(files)
        assert str(raised.value) == message, name
        if len(files) == 1:
            with pytest.raises(error) as raised:
                velofold.read_big(files[0])
            assert str(raised.value) == message, name

def test_a_path_with_a_null_byte_is_refused_not_cut_short(tmp_path, runs, fit_runs):
    # Cut at the null byte, each path names a decoy that would be read in its place.
    decoy = tmp_path / "decoy"
    decoy.write_bytes(runs["iron"].read_bytes())
    decoy_fit = tmp_path / "decoy-fit"
    decoy_fit.write_bytes(fit_runs["doublet"].read_bytes())
    decoy_cal = tmp_path / "decoy.cal"
    decoy_cal.write_bytes(fit_runs["cal"].read_bytes())
    calls = [
        ("read_big", lambda p: velofold.read_big(p), decoy),
        ("fold", lambda p: velofold.fold(p), decoy),
        ("fold, second run", lambda p: velofold.fold([runs["a"], p]), decoy),
        ("calibrate", lambda p: velofold.calibrate(p), decoy),
        ("Calibration.load", lambda p: velofold.Calibration.load(p), decoy_cal),
        ("fit's runs", lambda p: velofold.fit(p, fit_runs["cal"], "doublet"), decoy_fit),
        ("fit's calibration", lambda p: velofold.fit(fit_runs["doublet"], p, "doublet"), decoy_cal),
    ]
    for name, call, target in calls:
        for path in (str(target) + "\0x", os.fsencode(target) + b"\0x", PathLike(str(target) + "\0x")):
            try:
                call(path)
            except ValueError as error:
                assert "embedded null byte" in str(error), (name, path, error)
            else:
                pytest.fail(f"{name}: {path!r} was read")
    # Bytes that are no UTF-8 name a file as the system spells it.
    odd = tmp_path / os.fsdecode(b"run\xff.big")
    odd.write_bytes(runs["a"].read_bytes())
    assert np.array_equal(velofold.read_big(os.fsencode(odd)), velofold.read_big(runs["a"]))
    assert velofold.fold(odd).total == velofold.fold(runs["a"]).total
    odd_iron = tmp_path / os.fsdecode(b"iron\xfe.big")
    odd_iron.write_bytes(runs["iron"].read_bytes())
    assert velofold.calibrate(odd_iron).runs == [str(odd_iron)]
    with pytest.raises(OSError, match=r"missing\\xff\.big$"):
        velofold.read_big(tmp_path / os.fsdecode(b"missing\xff.big"))


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path



def test_refused_arguments(runs):
    run = velofold.read_big(runs["a"])
    cases = [
        (dict(runs=[run, np.ones((129, 1024), dtype=np.uint32) * 0xFFFFFFFF]), ValueError,
         "Count overflow adding file runs[1] (row "),
        (dict(runs=run.astype(np.int64)), TypeError, "runs[0]: counts of dtype int64, not uint32"),
        (dict(runs=run[:128]), ValueError, "runs[0]: shape (128, 1024), not (129, 1024)"),
        (dict(runs=[run, 3]), TypeError, "runs[1]: int is neither a path nor a numpy array"),
        (dict(runs=[]), OSError, "No file to open"),
        (dict(runs=run, shift="7"), ValueError, "shift: '7' is neither an integer nor auto"),
        (dict(runs=run, shift=2**31), OverflowError, "shift: 2147483648 is not from -2147483648 to 2147483647"),
        (dict(runs=run, shift=True), TypeError, "shift: True is not an integer"),
        (dict(runs=run, window=(1, 2, 3)), ValueError, "window: (1, 2, 3) is not a pair (low, high)"),
    ]
    for kwargs, error, start in cases:
        with pytest.raises(error) as raised:
            velofold.fold(**kwargs)
        assert str(raised.value).startswith(start)
    # A non-contiguous array is folded as its values.
    transposed = np.ascontiguousarray(run.T).T
    assert np.array_equal(velofold.fold(transposed).folded, velofold.fold(run).folded)

def equal_results(a, b):
    if isinstance(a, dict):
        return a == b
    return np.array_equal(np.ma.getdata(a), np.ma.getdata(b)) and np.array_equal(np.ma.getmaskarray(a),
                                                                                 np.ma.getmaskarray(b))


def test_integers_are_taken_as_numpy_takes_them(runs, fit_runs):
    run, cal = velofold.read_big(runs["a"]), velofold.Calibration.load(fit_runs["cal"])
    # numpy's integers, a 0-d array and the ends of each range stand for the Python ints they equal.
    same = [
        (lambda: velofold.fold(run, shift=np.int64(3)).folded, lambda: velofold.fold(run, shift=3).folded),
        (lambda: velofold.fold(run, shift=np.array(-2**31)).folded, lambda: velofold.fold(run, shift=-2**31).folded),
        (lambda: velofold.fold(run, window=(np.uint8(40), np.int32(70))).folded,
         lambda: velofold.fold(run, window=(40, 70)).folded),
        (lambda: velofold.fold(run, window=np.array([40, 2**31 - 1])).folded,
         lambda: velofold.fold(run, window=(40, 2**31 - 1)).folded),
        (lambda: velofold.simulate(seed=np.uint64(2**64 - 1), shift=np.int16(-33), counts=np.int64(10**12),
                                   drift=np.int8(-20), lines="doublet"),
         lambda: velofold.simulate(seed=2**64 - 1, shift=-33, counts=10**12, drift=-20, lines="doublet")),
        (lambda: velofold.calibrate(runs["iron"], window=np.array([40, 70]), shift=np.uint16(0)).zero_channel,
         lambda: velofold.calibrate(runs["iron"], window=(40, 70), shift=0).zero_channel),
        (lambda: velofold.fit(fit_runs["doublet"], cal, "doublet", shift=np.int64(FIT_SHIFT),
                              window=(np.int64(40), 70), start={"site1.is": np.int64(0)}).parameters,
         lambda: velofold.fit(fit_runs["doublet"], cal, "doublet", shift=FIT_SHIFT, window=(40, 70),
                              start={"site1.is": 0}).parameters),
        (lambda: cal.velocities(np.int32(FIT_SHIFT)), lambda: cal.velocities(FIT_SHIFT)),
    ]
    for numpy_call, int_call in same:
        assert equal_results(numpy_call(), int_call())

    # Too large for the integer that keeps it: OverflowError; not an integer: TypeError; outside what the setting
    # takes: ValueError.
    refused = [
        (lambda: velofold.fold(run, window=(1, 2**70)), OverflowError,
         "window: 1180591620717411303424 is not from -2147483648 to 2147483647"),
        (lambda: velofold.fold(run, shift=2**31), OverflowError, "shift: 2147483648 is not from -2147483648 to "),
        (lambda: velofold.fold(run, shift=np.uint64(2**64 - 1)), OverflowError, "shift: 18446744073709551615 "),
        (lambda: velofold.fold(run, shift=-2**31 - 1), OverflowError, "shift: -2147483649 is not from"),
        (lambda: velofold.fold(run, shift=3.0), TypeError, "shift: 3.0 is not an integer"),
        (lambda: velofold.fold(run, shift=np.float64(3)), TypeError, "shift: 3.0 is not an integer"),
        (lambda: velofold.fold(run, shift=np.True_), TypeError, "shift: True is not an integer"),
        (lambda: velofold.fold(run, shift=np.array([3])), TypeError, "shift: array([3]) is not an integer"),
        (lambda: velofold.fold(run, window=3), TypeError, "window: 3 is not a pair (low, high)"),
        (lambda: velofold.fold(run, window=(1, "2")), TypeError, "window: '2' is not an integer"),
        (lambda: velofold.calibrate(runs["iron"], window=(1, 2**70)), OverflowError, "window: "),
        (lambda: velofold.calibrate(runs["iron"], shift=2**70), OverflowError, "shift: "),
        (lambda: velofold.fit(fit_runs["doublet"], cal, "doublet", shift=2**70), OverflowError, "shift: "),
        (lambda: velofold.fit(fit_runs["doublet"], cal, "doublet", window=(0.5, 9)), TypeError, "window: 0.5 is"),
        (lambda: cal.velocities(2**70), OverflowError, "shift: "),
        (lambda: cal.velocities("5"), TypeError, "shift: '5' is not an integer"),
        (lambda: velofold.simulate(lines=5), TypeError, "lines: 5 is not a string"),
        (lambda: velofold.simulate(sites=b"singlet"), TypeError, "sites: b'singlet' is not a string"),
        (lambda: velofold.simulate(seed=-1), OverflowError, "seed: -1 is not from 0 to 18446744073709551615"),
        (lambda: velofold.simulate(seed=2**64), OverflowError, "seed: 18446744073709551616 is not from 0 to "),
        (lambda: velofold.simulate(seed=1.5), TypeError, "seed: 1.5 is not an integer"),
        (lambda: velofold.simulate(counts=10**12 + 1), ValueError,
         "counts: 1000000000001 is not from 0 to 1000000000000"),
        (lambda: velofold.simulate(counts=-1), OverflowError, "counts: -1 is not from 0 to 1000000000000"),
        (lambda: velofold.simulate(shift=2**70), OverflowError, "shift: "),
        (lambda: velofold.simulate(drift=np.int64(-513)), ValueError, "drift: -513 is not from -512 to 512"),
        (lambda: velofold.simulate(drift=2**40), OverflowError, "drift: 1099511627776 is not from -512 to 512"),
        (lambda: velofold.simulate(drift="1"), TypeError, "drift: '1' is not an integer"),
    ]
    for call, error, start in refused:
        with pytest.raises(Exception) as raised:
            call()
        assert raised.type is error and str(raised.value).startswith(start), (start, raised)



@pytest.mark.parametrize("kwargs,start", [
    (dict(lines="quartet"), "lines: 'quartet' is not sextet"),
    (dict(vmax=0.0), "vmax: 0.0 is not a velocity"),
    (dict(drift=513), "drift: 513 is not from -512 to 512"),
    (dict(gain=4.5), "gain: 4.5 is not a decimal number"),
    (dict(sites=["doublet:is=0.3"], lines="doublet"), "lines and sites cannot be given together"),
    (dict(sites=["quartet:is=0"]), "sites: "),
    (dict(sites=["doublet:area=1", "singlet"]), "sites: "),
    (dict(sites=["doublet"], depth=0.6), "depth: 0.6 is not a decimal number above 0 and at most 0.5"),
    (dict(sites=["singlet:width=1e-320"]), "sites: 'width=1e-320' does not fit a singlet: keys are is, width >= 0.194"),
    (dict(sites=["singlet:is=1,is=2"]), "sites: 'is' is given twice in the site 'singlet:is=1,is=2'"),
    # 3 x 0.5 at the line centre, 1.49 at the channel nearest it (0.012 mm/s off a line 0.28 wide).
    (dict(sites=["singlet"] * 3, depth=0.5), "depth: the lines overlap to absorb 1.49 of the resonant photons"),
])
def test_simulate_refuses_what_the_cli_refuses(kwargs, start):
    with pytest.raises(ValueError, match="^" + start.replace("(", r"\(").replace(".", r"\.")):
        velofold.simulate(**kwargs)


FIGURES = ["velocity_per_channel", "velocity_per_channel_sigma", "zero_channel", "zero_channel_sigma", "vmax",
           "vmax_sigma", "amplitude", "amplitude_sigma", "phase_channel", "phase_channel_sigma", "source_shift",
           "source_shift_sigma", "drive_amplitude", "drive_amplitude_sigma", "linearity", "line_width", "chi2"]


CALIBRATIONS = [
    ("linear", {}, []),
    # On the sine run below: a sine fit of the simulated, linear, drive cannot place its turns.
    ("sine", dict(drive="sine", rising=True, window=(40, 70), shift=0),
     ["--drive", "sine", "--rising", "-w", "40:70", "-s", "0"]),
]


def sine_run(path):
    """Alpha-iron in rows 40..70 under a sine drive (the simulator's is linear): column c sees
    10 sin(2 pi (c - 255.5) / 1024) mm/s, so folded channel k sees -10 sin(2 pi (k - 255.5) / 1024)."""
    lines = np.array([-5.3285, -3.0835, -0.8385, 0.8385, 3.0835, 5.3285])
    depths = 0.035 * np.array([3, 2, 1, 1, 2, 3])
    v = 10 * np.sin(2 * np.pi * (np.arange(1024) - 255.5) / 1024)
    absorption = (depths / (1 + ((v[:, None] + 0.11 - lines) / 0.14) ** 2)).sum(axis=1)
    matrix = np.zeros((129, 1024), dtype="<u4")
    matrix[40:71] = np.round(20000 * (1 - absorption))
    path.write_bytes(matrix.tobytes())
    return path


@pytest.mark.parametrize("drive,kwargs,args", CALIBRATIONS, ids=[c[0] for c in CALIBRATIONS])
def test_calibrate_equals_the_cli_file(tmp_path, runs, drive, kwargs, args):
    path = tmp_path / "iron.cal"
    run = runs["iron"] if drive == "linear" else sine_run(tmp_path / "sine.big")
    cli("calibrate", *args, "-o", path, run)
    written = velofold.Calibration.load(path)
    fitted = velofold.calibrate(run, **kwargs)
    # The file keeps every double exactly.
    for figure in FIGURES:
        assert getattr(fitted, figure) == getattr(written, figure), figure
    assert (fitted.drive, fitted.window, fitted.shift, fitted.runs) == (drive, written.window, written.shift,
                                                                        [str(run)])
    # The simulated drive: v(k) = (k - 255.5) * -10/256 mm/s from the source; the centroid at -0.11 mm/s.
    if drive == "linear":
        assert abs(fitted.velocity_per_channel + 10 / 256) < 3 * fitted.velocity_per_channel_sigma + 1e-6
        assert abs(fitted.zero_channel - (255.5 + 0.11 * 256 / 10)) < 3 * fitted.zero_channel_sigma + 0.05
        k = np.arange(512)
        assert np.allclose(fitted.velocities(), (k - fitted.zero_channel) * fitted.velocity_per_channel,
                           rtol=0, atol=1e-12)
    if drive == "sine":
        # The run's velocity falls; taken as rising, the axis turns round and A with it.
        assert abs(fitted.amplitude - 10) < 0.01 and abs(fitted.phase_channel - 255.5) < 0.05
    assert fitted.velocities(fitted.shift).shape == (512,)


def test_calibration_refusals_raise_the_cli_message(tmp_path, runs):
    singlet = tmp_path / "singlet.big"
    cli("simulate", "--lines", "singlet", "-o", singlet)
    with pytest.raises(ValueError) as raised:
        velofold.calibrate(singlet)
    assert str(raised.value) == cli_error("calibrate", singlet)

    truncated = tmp_path / "truncated.cal"
    cli("calibrate", "-o", truncated, runs["iron"])
    truncated.write_bytes(truncated.read_bytes()[:-1])
    missing = tmp_path / "missing.cal"
    for path, error in ((truncated, ValueError), (missing, OSError)):
        with pytest.raises(error) as raised:
            velofold.Calibration.load(path)
        assert str(raised.value) == cli_error("fold", "--calibration", path, "--table", tmp_path / "t.txt",
                                              runs["iron"])

    made = velofold.calibrate(runs["iron"])
    assert made.shift == 0
    # The rotation is named, as the fit's refusal names it: 519 is the rotation 7.
    for shift in (7, 519):
        with pytest.warns(UserWarning, match="the calibration was made at shift 0, this fold uses 7$"):
            made.velocities(shift)

@pytest.mark.parametrize("shift,wrapped", [
    (None, range(507, 512)),  # the calibration's own shift, FIT_SHIFT
    (0, []),
    (3, range(509, 512)),
    (-3, range(0, 3)),
    (509, range(0, 3)),
    (255, range(257, 512)),
    (256, range(0, 256)),
    (-2**31, []),
])
def test_velocities_mask_the_channels_where_the_fold_wraps(tmp_path, fit_runs, shift, wrapped):
    cal = velofold.Calibration.load(fit_runs["cal"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if shift not in (None, FIT_SHIFT) else "error")
        velocities = cal.velocities(shift)
    assert isinstance(velocities, np.ma.MaskedArray) and velocities.shape == (512,)
    assert velocities.mask.shape == (512,) and np.flatnonzero(velocities.mask).tolist() == list(wrapped)
    # The linear drive by hand: folded channel k at (k - zero_channel) * velocity_per_channel.
    k = np.arange(512)
    assert np.allclose(velocities.data, (k - cal.zero_channel) * cal.velocity_per_channel, rtol=0, atol=1e-12)
    # The table of the same fold leaves out the masked channels and lists the others.
    if shift is not None:
        table = tmp_path / "table.txt"
        cli("fold", "-s", shift, "--calibration", fit_runs["cal"], "--table", table, fit_runs["iron"])
        listed = [float(line.split()[0]) for line in table.read_text().splitlines() if not line.startswith("#")]
        assert listed == [float("%.4f" % v) for v in np.sort(velocities.compressed())]



# Low-count alpha-iron runs simulated at shift 5 with 2e7 counts: seeds 2, 3 and 4 leave the shift undecided between
# 5 and its neighbour, seed 5 decides it. The module returned shift 6 or 4 for the first three without a word, and
# for seed 5 another window and shift than the command, a calibration off by half a channel.
LOW_COUNT_SEEDS = [(2, "cannot decide between shift 5 and 6"), (3, "cannot decide between shift 5 and 4"),
                   (4, "cannot decide between shift 5 and 6"), (5, None)]


@pytest.mark.parametrize("seed,refusal", LOW_COUNT_SEEDS, ids=[f"seed {s[0]}" for s in LOW_COUNT_SEEDS])
def test_calibrate_refuses_or_answers_as_the_cli_on_low_counts(tmp_path, seed, refusal):
    run = tmp_path / "iron.big"
    cli("simulate", "--shift", 5, "--counts", 20_000_000, "--seed", seed, "-o", run)
    in_memory = velofold.simulate(shift=5, counts=20_000_000, seed=seed)
    if refusal:
        message = cli_error("calibrate", run)
        assert refusal in message
        for given in (run, in_memory):
            with pytest.raises(ValueError) as raised:
                velofold.calibrate(given)
            assert str(raised.value) == message
        return
    path = tmp_path / "iron.cal"
    printed = summary(cli("calibrate", run).stdout)
    cli("calibrate", "-o", path, run)
    written = velofold.Calibration.load(path)
    assert (int(printed["shift"]), printed["window"]) == (5, "51 66")
    for given in (run, in_memory):
        fitted = velofold.calibrate(given)
        assert (fitted.window, fitted.shift) == (written.window, written.shift) == ((51, 66), 5)
        for figure in FIGURES:
            assert getattr(fitted, figure) == getattr(written, figure), figure


# The truth the fit runs are simulated with, at the calibration's shift.
FIT_SHIFT = 5
DOUBLET = "doublet:is=0.35,qs=0.7,width=0.3"
SEXTET = "sextet:is=0.2,bhf=45,qs=-0.1,width=0.3"
TRUTH = {
    "doublet": {"site1.isomer-shift": 0.35, "site1.quadrupole-splitting": 0.7, "site1.width": 0.3},
    "sextet": {"site1.isomer-shift": 0.2, "site1.hyperfine-field": 45.0, "site1.quadrupole-shift": -0.1,
               "site1.width": 0.3, "site1.line-ratio": 2.0},
}


@pytest.mark.parametrize("site,kwargs,name,truth", [
    ("sextet:is=0.2,bhf=45,qs=-0.1,width=0.3,texture=0.9", dict(texture=True), "site1.texture", 0.9),
    ("sextet:is=0.2,bhf=45,qs=-0.1,width=0.3,outer=2.5", dict(free_outer_ratio=True), "site1.outer-ratio", 2.5),
    ("doublet:is=0.35,qs=0.7,width=0.3,ratio=1.4", dict(free_ratio=True), "site1.line-ratio", 1.4),
])
def test_fit_frees_the_intensities_it_is_asked_to(fit_runs, tmp_path, site, kwargs, name, truth):
    run = tmp_path / "textured.big"
    matrix = velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, seed=7, sites=[site])
    run.write_bytes(matrix.astype("<u4").tobytes())
    kind = site.split(":")[0]
    result = velofold.fit(run, fit_runs["cal"], kind, **kwargs)
    p = result.parameters[name]
    assert p.sigma > 0 and abs(p.value - truth) < 3 * p.sigma, (p, truth)
    # Held at a powder's, the same spectrum is not described.
    with pytest.warns(UserWarning, match="above what counting noise gives"):
        held = velofold.fit(run, fit_runs["cal"], kind)
    assert name not in held.parameters


def test_texture_is_refused_beside_free_ratio(fit_runs):
    with pytest.raises(ValueError, match="texture sets the line ratios"):
        velofold.fit(fit_runs["sextet"], fit_runs["cal"], "sextet", texture=True, free_ratio=True)


def test_doubtful_calibrations_are_warned_of_as_the_cli_does(runs, fit_runs, tmp_path):
    # The simulator's source sits at +0.11 mm/s of alpha-iron, as one in rhodium does: turned round by rising, -0.11.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert abs(velofold.calibrate(runs["iron"]).source_shift - 0.11) < 0.005
    with pytest.warns(UserWarning, match=r"^the calibration has source-shift -0\.11 mm/s.*again without --rising"):
        velofold.calibrate(runs["iron"], rising=True)
    exact = tmp_path / "exact.cal"
    lines = fit_runs["cal"].read_text().splitlines(keepends=True)
    zeroed = [line.split("=")[0] + "= 0\n" if line.startswith(("velocity-per-channel-sigma", "zero-channel-sigma"))
              else line for line in lines]
    exact.write_text("".join(zeroed))
    with pytest.warns(UserWarning, match="carries no uncertainty"):
        result = velofold.fit(fit_runs["doublet"], str(exact), "doublet")
    assert all(p.sigma_calibration == 0 for p in result.parameters.values())


@pytest.fixture(scope="module")
def fit_runs(tmp_path_factory):
    """A doublet and a sextet run, an alpha-iron run and its calibration file, all at FIT_SHIFT."""
    folder = tmp_path_factory.mktemp("fit")
    paths = {}
    for name, kwargs in {"doublet": dict(seed=3, sites=[DOUBLET]), "sextet": dict(seed=4, sites=[SEXTET]),
                         "iron": dict(seed=2)}.items():
        paths[name] = folder / f"{name}.big"
        matrix = velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, **kwargs)
        paths[name].write_bytes(matrix.astype("<u4").tobytes())
    paths["cal"] = folder / "iron.cal"
    cli("calibrate", "-o", paths["cal"], paths["iron"])
    return paths


@pytest.mark.parametrize("run,kwargs", [
    ("doublet", {}),
    ("sextet", dict(free_ratio=True)),
])
def test_fit_finds_the_simulated_parameters(fit_runs, run, kwargs):
    calibration = velofold.calibrate(fit_runs["iron"])
    result = velofold.fit(fit_runs[run], calibration, run, **kwargs)
    assert result.model == run and result.shift == FIT_SHIFT
    assert 0.7 < result.chi2 < 1.3 and result.dof > 400
    for name, truth in TRUTH[run].items():
        p = result.parameters[name]
        assert p.sigma > 0 and not p.fixed, name
        assert abs(p.value - truth) < 3 * p.sigma, (name, p, truth)
        # The parts add in quadrature; the field's scale comes from the calibration's velocity per channel.
        assert p.sigma == pytest.approx((p.sigma_statistical ** 2 + p.sigma_calibration ** 2) ** 0.5, rel=1e-9)
    assert result.parameters["site1.area"].value == pytest.approx(1.0)
    assert list(result.parameters) == result.names and result.names[0] == "baseline-counts"
    assert result.units["site1.isomer-shift"] == "mm/s" and result.units["baseline-counts"] == "counts"
    n = len(result.names)
    assert result.correlation.shape == (n, n)
    assert np.allclose(result.correlation, result.correlation.T)
    # A held isomer shift: its value as given, no sigma, and the others still free.
    with pytest.warns(UserWarning, match="^chi2 per degree of freedom .* is above what counting noise gives"):
        held = velofold.fit(fit_runs[run], calibration, run, fix={"site1.is": 0.25}, **kwargs)
    assert held.parameters["site1.isomer-shift"] == (0.25, 0.0, 0.0, 0.0, True)
    assert not held.parameters["site1.width"].fixed and held.chi2 > result.chi2


def test_fit_gives_its_curve_as_its_printed_parameters_make_it(fit_runs):
    """The model's counts, the site's part and the lines against numpy's evaluation of the printed parameters; the
    total absorption area against the curve's absorption integrated by the trapezoid rule, the lines' Lorentzian
    tails beyond the measured range added by hand."""
    result = velofold.fit(fit_runs["doublet"], fit_runs["cal"], "doublet")
    p = {name: q.value for name, q in result.parameters.items()}
    v = result.velocity
    assert v.shape == result.counts.shape == result.model_counts.shape == result.baseline_curve.shape == (
        result.channels,)
    area, width, baseline = result.total_area.value, p["site1.width"], p["baseline-counts"]
    centres = p["site1.isomer-shift"] + np.array([-0.5, 0.5]) * p["site1.quadrupole-splitting"]
    depth = (area / 2) * 2 / (np.pi * width)
    lines = result.lines
    assert lines["site"].tolist() == [1, 1]
    order = np.argsort(lines["position"])
    assert np.allclose(lines["position"][order], centres, rtol=0, atol=1e-12)
    assert np.allclose(lines["width"], width, rtol=1e-12) and np.allclose(lines["depth"], depth, rtol=1e-12)
    absorption = sum(depth / (1 + (2 * (v - c) / width) ** 2) for c in centres)
    assert np.allclose(result.baseline_curve, baseline, rtol=1e-12)
    assert np.allclose(result.model_counts, baseline * (1 - absorption), rtol=1e-12)
    assert result.site_counts.shape == (1, v.size)
    assert np.allclose(result.site_counts[0], result.model_counts, rtol=1e-12)  # one site: all of it
    # The fit's points are the calibration's velocities at the channels the shift keeps, in their order.
    velocities = velofold.Calibration.load(fit_runs["cal"]).velocities(result.shift)
    assert np.array_equal(v, velocities.data[~velocities.mask])

    by_velocity = np.argsort(v)
    inside = np.trapz((1 - result.model_counts / result.baseline_curve)[by_velocity], v[by_velocity])
    low, high, half = v.min(), v.max(), width / 2
    tails = sum(area / 2 * (1 - (np.arctan((high - c) / half) + np.arctan((c - low) / half)) / np.pi)
                for c in centres)
    assert inside + tails == pytest.approx(area, rel=1e-4)
    assert result.total_area.sigma > 0 and result.total_area.fixed is False


def combined_lines(isomer_shift, field, splitting, eta, theta, phi, beam=None):
    """A combined site's eight lines by numpy.linalg.eigh: the spin-3/2 and spin-1/2 Hamiltonians in the gradient's
    principal axes, the levels' splittings per unit m from alpha-iron's lines (3.922 and 2.245 mm/s at 33 T), each
    line's intensity the squared dipole amplitudes summed over the photon's three components (a powder's), or over
    the two across a beam of direction (theta, phi) in the gradient's axes."""
    def spin(j):
        m = np.arange(j, -j - 1, -1)
        plus = np.diag(np.sqrt(j * (j + 1) - m[1:] * (m[1:] + 1)), 1).astype(complex)
        return (plus + plus.T) / 2, (plus - plus.T) / 2j, np.diag(m).astype(complex)
    t, p = np.radians(theta), np.radians(phi)
    n = np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])
    ex, gr = spin(1.5), spin(0.5)
    quadrupole = splitting / 6 * (3 * ex[2] @ ex[2] - 3.75 * np.eye(4) + eta * (ex[0] @ ex[0] - ex[1] @ ex[1]))
    excited = quadrupole + (5.3285 - 3.0835) * field / 33 * sum(c * e for c, e in zip(n, ex))
    ground = -(3.0835 + 0.8385) * field / 33 * sum(c * g for c, g in zip(n, gr))
    ee, ve = np.linalg.eigh(excited)
    eg, vg = np.linalg.eigh(ground)
    # <1/2 mg; 1 q | 3/2 me> squared: 1, 2/3, 1/3 as |me| and q allow.
    me, mg = np.arange(1.5, -2, -1)[:, None], np.array([0.5, -0.5])[None, :]
    coupling = np.where(np.abs(me) == 1.5, 1.0, np.where(np.abs(me - mg) == 1, np.sqrt(1 / 3), np.sqrt(2 / 3)))
    coupling = np.where(np.abs(me - mg) <= 1, coupling, 0.0)
    spherical = {q: np.where(me - mg == q, coupling, 0.0) for q in (-1, 0, 1)}
    cartesian = [(spherical[-1] - spherical[1]) / np.sqrt(2), 1j * (spherical[-1] + spherical[1]) / np.sqrt(2),
                 spherical[0]]
    if beam is None:
        operators = list(spherical.values())
    else:
        bt, bp = np.radians(beam[0]), np.radians(beam[1])
        k = np.array([np.sin(bt) * np.cos(bp), np.sin(bt) * np.sin(bp), np.cos(bt)])
        first = np.cross(k, [1.0, 0.0, 0.0] if abs(k[0]) < 0.9 else [0.0, 1.0, 0.0])
        first /= np.linalg.norm(first)
        operators = [sum(c * t for c, t in zip(u, cartesian)) for u in (first, np.cross(k, first))]
    positions, intensities = [], []
    for a in range(4):
        for b in range(2):
            strength = 0.0
            for operator in operators:
                strength += abs(ve[:, a].conj() @ operator @ vg[:, b]) ** 2
            positions.append(isomer_shift + ee[a] - eg[b])
            intensities.append(strength)
    return np.array(positions), np.array(intensities) / sum(intensities)


def assert_lines_are(result, positions, intensities):
    """The fit's lines, in order of place, are the reference's to 1e-9: places, and depths as shares of the whole."""
    order = np.argsort(positions)
    lines = result.lines
    mine = np.argsort(lines["position"])
    assert np.allclose(lines["position"][mine], positions[order], rtol=0, atol=1e-9)
    depths = lines["depth"][mine]
    assert np.allclose(depths / depths.sum(), intensities[order], rtol=0, atol=1e-9)


def test_a_combined_site_against_numpy(tmp_path, fit_runs):
    """The fitted lines of a combined site against numpy's diagonalisation at the printed parameters, its
    combinations against the same parameters by hand, the simulated truth within 3 sigma; with nothing held the fit
    is refused, naming the family."""
    run = tmp_path / "combined.big"
    site = "combined:is=1.0,bhf=20,qs=3,eta=0.3,theta=90,phi=30,width=0.3"
    run.write_bytes(velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, seed=9, sites=[site]).astype(
        "<u4").tobytes())
    with pytest.raises(Exception, match="but not quadrupole-splitting, asymmetry, theta and phi apart"):
        velofold.fit(run, fit_runs["cal"], "combined")
    result = velofold.fit(run, fit_runs["cal"], "combined", fix={"site1.theta": 90})
    p = {name: q.value for name, q in result.parameters.items()}
    raw = [p["site1." + k] for k in ("isomer-shift", "hyperfine-field", "quadrupole-splitting", "asymmetry",
                                     "theta", "phi")]
    assert_lines_are(result, *combined_lines(*raw))
    qs, eta, t, ph = raw[2], raw[3], np.radians(raw[4]), np.radians(raw[5])
    n = np.array([np.sin(t) * np.cos(ph), np.sin(t) * np.sin(ph), np.cos(t)])
    v = np.diag([qs * (eta - 1) / 2, -qs * (eta + 1) / 2, qs])
    by_hand = {"quadrupole-energy": abs(qs) * np.sqrt(1 + eta ** 2 / 3), "quadrupole-shift": n @ v @ n,
               "quadrupole-mixing": n @ v @ v @ n - (n @ v @ n) ** 2}
    truth = {"quadrupole-energy": 3 * np.sqrt(1 + 0.09 / 3), "quadrupole-shift": 3 * (-1 + 0.3 * 0.5) / 2,
             "quadrupole-mixing": 0.25 * 9 * 0.09 * 0.75}
    for name, value in by_hand.items():
        c = result.combinations["site1." + name]
        assert c.value == pytest.approx(value, abs=1e-12), name
        assert abs(c.value - truth[name]) < 3 * c.sigma, name
    for name, value in {"isomer-shift": 1.0, "hyperfine-field": 20, "quadrupole-splitting": 3, "asymmetry": 0.3,
                        "phi": 30}.items():
        q = result.parameters["site1." + name]
        assert abs(q.value - value) < 3 * q.sigma, name


def test_a_combined_site_in_a_single_crystals_beam_against_numpy(tmp_path, fit_runs):
    """With the beam given the fit holds its angles and a texture of 1 and fits all four quadrupole parameters,
    each within 3 sigma of the simulated single crystal's; its lines are numpy's for that beam, at the printed
    parameters. A model without a combined site is refused the beam."""
    run = tmp_path / "crystal.big"
    site = "combined:is=0.4,bhf=25,qs=-1.8,eta=0.6,theta=55,phi=35,texture=1,beam-theta=70,beam-phi=-40,width=0.3"
    run.write_bytes(velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, seed=10, sites=[site]).astype(
        "<u4").tobytes())
    result = velofold.fit(run, fit_runs["cal"], "combined", beam=(70, -40))
    for name, held in {"beam-theta": 70, "beam-phi": -40, "texture": 1}.items():
        q = result.parameters["site1." + name]
        assert q.fixed and q.value == held, name
    truth = {"isomer-shift": 0.4, "hyperfine-field": 25, "quadrupole-splitting": -1.8, "asymmetry": 0.6,
             "theta": 55, "phi": 35}
    for name, value in truth.items():
        q = result.parameters["site1." + name]
        assert abs(q.value - value) < 3 * q.sigma, (name, q)
    raw = [result.parameters["site1." + k].value for k in truth]
    assert_lines_are(result, *combined_lines(*raw, beam=(70, -40)))
    with pytest.raises(ValueError, match="has no combined site"):
        velofold.fit(run, fit_runs["cal"], "doublet", beam=(70, -40))
    with pytest.raises(ValueError, match="two angles"):
        velofold.fit(run, fit_runs["cal"], "combined", beam=70)


FITS = [
    ("doublet", "doublet", {}, []),
    ("sextet, free ratio, start", "sextet", dict(free_ratio=True, start={"site1.bhf": 44, "site1.is": 0.1}),
     ["--free-ratio", "--start", "site1.bhf=44.0", "--start", "site1.is=0.1"]),
    ("ranked, typed window, fixed width", "doublet", dict(model=["sextet", "doublet", "singlet"], window=(40, 70),
                                                          fix={"site1.width": 0.3}),
     ["-m", "sextet", "-m", "doublet", "-m", "singlet", "-w", "40:70", "--fix", "site1.width=0.3"]),
    ("parabolic, automatic shift", "sextet", dict(baseline="parabolic", shift="auto", best_window=True),
     ["--baseline", "parabolic", "-s", "auto", "--best-window"]),
    ("voigt lines", "sextet", dict(lineshape="voigt", fix={"site1.gwidth": 0.1}),
     ["--lineshape", "voigt", "--fix", "site1.gwidth=0.1"]),
    ("field distribution, coupled", "sextet", dict(model="bdist", couple="site1", fix={"site1.sd": 0.5}),
     ["-m", "bdist", "--couple", "site1", "--fix", "site1.sd=0.5"]),
]


@pytest.mark.parametrize("name,run,kwargs,args", FITS, ids=[f[0] for f in FITS])
def test_fit_equals_the_cli(tmp_path, fit_runs, name, run, kwargs, args):
    kwargs = dict(kwargs)
    model = kwargs.pop("model", run)
    models = [] if "-m" in args else ["-m", run]
    json_path = tmp_path / "fit.json"
    cli("fit", "--calibration", fit_runs["cal"], *models, *args, "--json", json_path, fit_runs[run])
    written = json.loads(json_path.read_text())
    printed = cli("fit", "--calibration", fit_runs["cal"], *models, *args, fit_runs[run]).stdout
    lines = printed.splitlines()
    fields = dict(line.split(": ", 1) for line in lines if not line.startswith("rank: "))
    for calibration in (fit_runs["cal"], velofold.Calibration.load(fit_runs["cal"])):
        result = velofold.fit(velofold.read_big(fit_runs[run]), calibration, model, **kwargs)
        assert fields["model"] == result.model == written["model"]
        assert fields["chi2"] == "%.3f" % result.chi2 and fields["dof"] == str(result.dof)
        assert (fields["aic"], fields["bic"]) == ("%.2f" % result.aic, "%.2f" % result.bic)
        assert fields["window"] == "%d %d" % result.window and fields["shift"] == str(result.shift)
        for p in written["parameters"]:
            printed_name = p["name"]  # one name in the summary, the JSON and the module
            mine = result.parameters[printed_name]
            assert (mine.value, mine.sigma, mine.sigma_statistical, mine.sigma_calibration, mine.fixed) == (
                p["value"], p["sigma"], p["statistical-sigma"], p["calibration-sigma"], p["fixed"]), printed_name
            assert fields[printed_name + "-sigma"] == ("fixed" if mine.fixed else "%.3g" % mine.sigma)
        total = result.total_area
        assert (total.value, total.sigma, total.sigma_statistical, total.sigma_calibration) == tuple(
            written["total-area"][key] for key in ("value", "sigma", "statistical-sigma", "calibration-sigma"))
        assert (fields["total-area"], fields["total-area-sigma"]) == ("%.4f" % total.value, "%.3g" % total.sigma)
        assert written["total-area"]["unit"] == "mm/s"
        assert np.array_equal(result.correlation, np.array(written["correlation"]["matrix"]))
        assert [r.model for r in result.ranking] == [r["model"] for r in written["ranking"]]
        for mine, theirs in zip(result.ranking, written["ranking"]):
            assert mine.ok == theirs["ok"] and mine.reason == theirs.get("reason")
            assert (mine.bic, mine.aic, mine.delta_bic, mine.delta_aic) == (
                theirs.get("bic"), theirs.get("aic"), theirs.get("delta-bic"), theirs.get("delta-aic"))
        ranks = [line for line in lines if line.startswith("rank: ")]
        assert len(ranks) == (len(result.ranking) if len(result.ranking) > 1 else 0)
    # Three models of a doublet run: the doublet wins.
    if isinstance(model, list):
        assert result.ranking[0].model == "doublet" and result.ranking[0].delta_bic == 0.0


DISTRIBUTIONS = [
    ("fields", ["bdist:is=0.3,mean=45,sd=2.3,area=0.8", "doublet:is=0.35,qs=0.7"],
     dict(model="bdist+doublet", dist="site1.field=30:60:0.5"), ["-m", "bdist+doublet", "--dist", "site1.field=30:60:0.5"]),
    ("splittings", ["qsdist:is=0.35,mean=0.9,sd=0.3,area=0.8", "sextet:is=0.3,bhf=50"],
     dict(model="qsdist+sextet", dist=["site1.quadrupole-splitting=0:2.5:0.05"]),
     ["-m", "qsdist+sextet", "--dist", "site1.quadrupole-splitting=0:2.5:0.05"]),
    ("components", ["bdist:is=0.3,mean=48,sd=1.0,area=0.6", "bdist:is=0.3,mean=42,sd=1.5"],
     dict(model="bdist", components=2), ["-m", "bdist", "--components", "2"]),
]


@pytest.mark.parametrize("name,sites,kwargs,args", DISTRIBUTIONS, ids=[d[0] for d in DISTRIBUTIONS])
def test_distributions_equal_the_cli(tmp_path, fit_runs, name, sites, kwargs, args):
    """dist and components give what fit --dist and --components write: the histograms' figures with their sigmas'
    parts and their rows, the mixture's figures among the combinations and its P(B)'s rows."""
    run = tmp_path / "run.big"
    matrix = velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, seed=9, sites=sites)
    run.write_bytes(matrix.astype("<u4").tobytes())
    json_path = tmp_path / "fit.json"
    cli("fit", "--calibration", fit_runs["cal"], *args, "--json", json_path, run)
    written = json.loads(json_path.read_text())
    printed = dict(line.split(": ", 1) for line in
                   cli("fit", "--calibration", fit_runs["cal"], *args, run).stdout.splitlines())
    result = velofold.fit(run, fit_runs["cal"], **kwargs)
    if name == "components":
        assert result.histograms == []
        assert [r[0] for r in written["mixture"]["rows"]] == list(result.mixture["field"])
        for key, column in (("probability", 1), ("sigma", 2)):
            assert list(result.mixture[key]) == [r[column] for r in written["mixture"]["rows"]]
        for c in ("hyperfine-field", "hyperfine-field-sd", "most-probable-field"):
            mine = result.combinations["mixture." + c]
            assert mine.sigma == pytest.approx(np.hypot(mine.sigma_statistical, mine.sigma_calibration), rel=1e-12)
            assert mine.sigma_calibration > 0
            assert printed["mixture." + c + "-sigma"] == "%.3g" % mine.sigma
        return
    assert result.mixture is None
    [histogram] = result.histograms
    [theirs] = written["histograms"]
    assert histogram["site"] == theirs["site"] == "site1"
    key = theirs["columns"][0]
    assert list(histogram[key]) == [r[0] for r in theirs["rows"]]
    assert list(histogram["probability"]) == [r[1] for r in theirs["rows"]]
    assert list(histogram["sigma"]) == [r[2] for r in theirs["rows"]]
    assert histogram["dof"] == theirs["dof"] and histogram["smoothing"] == theirs["smoothing"]
    assert histogram["smoothing_rule"] == theirs["smoothing-rule"]
    for figure, p in histogram["figures"].items():
        short = figure[len("site1.histogram."):]
        assert (p.value, p.sigma, p.sigma_statistical, p.sigma_calibration) == tuple(
            theirs[short][k] for k in ("value", "sigma", "statistical-sigma", "calibration-sigma")), figure
        assert printed[figure + "-sigma"] == "%.3g" % p.sigma
    # The truth's sd, 2.3 T or 0.3 mm/s, within 3 sigma.
    sd = histogram["figures"]["site1.histogram." + theirs["distributed"] + "-sd"]
    assert abs(sd.value - (2.3 if name == "fields" else 0.3)) < 3 * sd.sigma


def test_distributions_are_refused_as_the_cli_refuses(fit_runs):
    run, cal = fit_runs["doublet"], fit_runs["cal"]
    with pytest.raises(ValueError, match="^dist: site1 of model doublet is no bdist, whose fit a histogram"):
        velofold.fit(run, cal, "doublet", dist="site1.field=30:60:0.5")
    with pytest.raises(ValueError, match="^dist and components are two forms of one distribution"):
        velofold.fit(run, cal, "bdist", dist="site1.field=30:60:0.5", components=2)
    with pytest.raises(ValueError, match="^components splits a bdist site, which the model has not"):
        velofold.fit(run, cal, "doublet", components=2)
    with pytest.raises(TypeError, match="^components: 2.0 is not an int"):
        velofold.fit(run, cal, "bdist", components=2.0)
    with pytest.raises(ValueError, match="^dist is for runs"):
        velofold.fit(velocity=np.linspace(-5, 5, 100), counts=np.full(100, 1000.0), model="doublet",
                     dist="site1.quadrupole-splitting=0:2:0.1")


def test_refused_fits_raise_the_cli_reason(tmp_path, fit_runs):
    cal, run = fit_runs["cal"], fit_runs["sextet"]
    cases = [
        ("a line outside the velocities", dict(model="sextet", fix={"site1.bhf": 80}), ["-m", "sextet", "--fix",
                                                                                      "site1.bhf=80.0"]),
        ("another shift", dict(model="sextet", shift=3), ["-m", "sextet", "-s", "3"]),
    ]
    for name, kwargs, args in cases:
        message = cli_error("fit", "--calibration", cal, *args, run)
        with pytest.raises(ValueError) as raised:
            velofold.fit(run, cal, **kwargs)
        assert str(raised.value) == message, name
    # A calibration given as an object has no file to name.
    with pytest.raises(ValueError, match="^the calibration was made at shift 5, this fold uses 3: its velocities"):
        velofold.fit(run, velofold.Calibration.load(cal), "sextet", shift=3)
    # Refusing every model names each.
    with pytest.raises(ValueError) as raised:
        velofold.fit(run, cal, ["sextet", "doublet"], fix={"site1.is": 15})
    assert str(raised.value) == "\n".join(cli_error("fit", "--calibration", cal, "-m", "sextet", "-m", "doublet",
                                                    "--fix", "site1.is=15.0", run).split("\nvelofold-cli: "))
    # A refused model beside the best and a chi2 above noise are warned of, as the command does.
    with pytest.warns(UserWarning) as warned:
        velofold.fit(run, cal, ["sextet", "singlet"], fix={"site1.width": 1.5})
    assert any(str(w.message).startswith("chi2 per degree of freedom ") for w in warned)


def test_solutions_that_fit_equally_well_are_raised_and_written(tmp_path):
    """Ferric and ferrous doublets of equal areas and widths (0.35/0.60 and 1.05/2.60 mm/s) at a +-6 mm/s drive and
    3 10^7 counts: their four lines pair into two doublets three ways, each fitting within the stated delta chi2 of
    the others. The fit is refused, and every pairing comes back with its figures, in Python and in the JSON."""
    iron, run, written = tmp_path / "iron.big", tmp_path / "run.big", tmp_path / "fit.json"
    cal = tmp_path / "iron.cal"
    cli("simulate", "--seed", 5, "--vmax", 6, "-o", iron)
    cli("calibrate", "-o", cal, iron)
    cli("simulate", "--seed", 1, "--vmax", 6, "--counts", 30_000_000, "--site",
        "doublet:is=0.35,qs=0.60,width=0.28,area=0.5", "--site", "doublet:is=1.05,qs=2.60,width=0.28,area=0.5",
        "-o", run)
    with pytest.raises(velofold.FitRefused) as raised:
        velofold.fit(run, cal, "doublet+doublet")
    assert isinstance(raised.value, ValueError)
    message = cli_error("fit", "--calibration", cal, "-m", "doublet+doublet", "--json", written, run)
    assert str(raised.value) == message and "two solutions fit equally well" in message
    solutions = raised.value.solutions
    assert len(solutions) >= 2
    truth = sorted([0.35 - 0.30, 0.35 + 0.30, 1.05 - 1.30, 1.05 + 1.30])
    right = 0
    for s in solutions:
        assert s.model == "doublet+doublet"
        assert solutions[0].chi2 <= s.chi2 <= solutions[0].chi2 + 4.0
        p = s.parameters
        # Each pairing puts its lines where the spectrum has them.
        lines = sorted(p[f"site{k}.isomer-shift"].value + sign * p[f"site{k}.quadrupole-splitting"].value / 2
                       for k in (1, 2) for sign in (-1, 1))
        assert lines == pytest.approx(truth, abs=0.03), lines
        # Sites numbered by rising isomer shift, in every solution.
        assert p["site1.isomer-shift"].value < p["site2.isomer-shift"].value
        right += all(abs(p[name].value - value) < 4 * p[name].sigma for name, value in
                     {"site1.isomer-shift": 0.35, "site1.quadrupole-splitting": 0.60,
                      "site2.isomer-shift": 1.05, "site2.quadrupole-splitting": 2.60}.items())
    assert right == 1, "the truth is one of the solutions"
    # The command writes the same solutions to its JSON, refused.
    document = json.loads(written.read_text())
    assert document["ok"] is False and document["reason"] == message
    (rank,) = document["ranking"]
    assert rank["ok"] is False and len(rank["solutions"]) == len(solutions)
    for mine, theirs in zip(solutions, rank["solutions"]):
        assert theirs["chi2"] == mine.chi2 and theirs["chi2-per-dof"] == mine.chi2_per_dof
        assert [q["name"] for q in theirs["parameters"]] == list(mine.parameters)
        for q in theirs["parameters"]:
            assert (q["value"], q["sigma"]) == (mine.parameters[q["name"]].value, mine.parameters[q["name"]].sigma)


def test_points_and_joint_fits_start_from_the_search(tmp_path):
    """Two doublets whose lines cross (0.35/0.70 and 1.10/1.60 mm/s, shares 0.6 and 0.4, at a +-4 mm/s drive, 3 10^7
    counts; of equal shares they pair two ways that fit equally well), which the fit's own start alone put with a
    line thousands of mm/s away: fit on velocity and counts and fit_series sharing a width start from the search, as
    fit on runs does, and come out right."""
    iron, cal = tmp_path / "iron.big", tmp_path / "iron.cal"
    cli("simulate", "--seed", 5, "--vmax", 4, "-o", iron)
    cli("calibrate", "-o", cal, iron)
    runs = []
    for seed in (1, 2):
        runs.append(tmp_path / f"crossed{seed}.big")
        cli("simulate", "--seed", seed, "--vmax", 4, "--counts", 30_000_000, "--site",
            "doublet:is=0.35,qs=0.70,width=0.28,area=0.6", "--site", "doublet:is=1.10,qs=1.60,width=0.28,area=0.4",
            "-o", runs[-1])
    table = tmp_path / "crossed1.txt"
    cli("fold", "--calibration", cal, "--best-window", "--table", table, runs[0])
    velocity, counts = velofold.read_table(table)
    truth = {"site1.isomer-shift": 0.35, "site1.quadrupole-splitting": 0.70, "site2.isomer-shift": 1.10,
             "site2.quadrupole-splitting": 1.60}
    points = velofold.fit(velocity=velocity, counts=counts, model="doublet+doublet")
    for name, value in truth.items():
        p = points.parameters[name]
        assert abs(p.value - value) < 4 * p.sigma, (name, p)
    joint = velofold.fit_series(runs, cal, "doublet+doublet", share="site1.width")
    assert [row["status"] for row in joint["table"]] == ["ok", "ok"], joint["table"]
    for name, value in truth.items():
        values, sigmas = joint["columns"][name], joint["columns"][name + "-sigma"]
        assert np.all(np.abs(values - value) < 4 * sigmas), (name, values, sigmas)


def test_fit_refuses_bad_arguments(tmp_path, fit_runs):
    cal, run = fit_runs["cal"], fit_runs["doublet"]
    cases = [
        (dict(model=3), TypeError, "model: a string or a sequence of strings"),
        (dict(model=["doublet", 3]), TypeError, "model: 3 is not a string"),
        # bytes iterate as integers: the refusal named 100, the 'd' of b"doublet", which was never given.
        (dict(model=b"doublet"), TypeError, "model: b'doublet' is not a string"),
        (dict(model=[]), ValueError, "model: no model given"),
        (dict(model="quartet"), ValueError, "model: "),
        (dict(baseline="cubic"), ValueError, "baseline: 'cubic' is not flat or parabolic"),
        (dict(start=[("site1.is", 0.3)]), TypeError, "start: a dict"),
        (dict(fix={1: 0.3}), TypeError, "fix: 1 is not a name"),
        (dict(start={"site1.is": "0.3"}), TypeError, "start: site1.is: '0.3' is not a number"),
        (dict(start={"site1.is": True}), TypeError, "start: site1.is: True is not a number"),
        (dict(fix={"site1.is": float("nan")}), ValueError, "--fix: 'site1.is=nan': 'nan' is not a number"),
        (dict(start={"site2.is": 0.3}), ValueError, "--start/--fix: "),
        (dict(window=(40, 70), best_window=True), ValueError, "window and best_window cannot be given together"),
        (dict(window=(1, 2, 3)), ValueError, "window: (1, 2, 3) is not a pair (low, high)"),
        (dict(shift="7"), ValueError, "shift: '7' is neither an integer nor auto"),
        (dict(calibration=3), TypeError, "calibration: int is neither a Calibration nor a path"),
        (dict(calibration=tmp_path / "missing.cal"), OSError, ""),
        (dict(runs=[run, 3]), TypeError, "runs[1]: int is neither a path nor a numpy array"),
        (dict(runs=tmp_path / "missing.big"), OSError, ""),
    ]
    for kwargs, error, start in cases:
        arguments = dict(runs=run, calibration=cal, model="doublet")
        arguments.update(kwargs)
        with pytest.raises(error) as raised:
            velofold.fit(**arguments)
        assert str(raised.value).startswith(start), (kwargs, str(raised.value))
    with pytest.raises(TypeError):
        velofold.fit(run, cal, "doublet", None)  # the settings are keywords only


def test_fit_of_a_thick_absorber_finds_its_thickness(tmp_path, fit_runs):
    """A doublet of t_a 4 with lines of 0.15 mm/s, narrower than any thin fit may go: the thick fit's thickness,
    width and shift lie within 3 sigma of the truth; the options refuse as the command's do."""
    path = tmp_path / "thick.big"
    matrix = velofold.simulate(shift=FIT_SHIFT, counts=200_000_000, seed=5,
                               sites=["doublet:is=0.35,qs=0.7,width=0.15"], thickness=4.0)
    path.write_bytes(matrix.astype("<u4").tobytes())
    thick = velofold.fit(path, fit_runs["cal"], "doublet", absorber="thick")
    for name, truth in {"absorber.thickness": 4.0, "site1.width": 0.15, "site1.isomer-shift": 0.35}.items():
        p = thick.parameters[name]
        assert abs(p.value - truth) < 3 * p.sigma, (name, p)
    assert 0.0 < thick.parameters["absorber.resonant-fraction"].value <= 1.0
    with pytest.raises(ValueError, match="^source-width: only a thick absorber"):
        velofold.fit(path, fit_runs["cal"], "doublet", source_width=0.2)
    with pytest.raises(ValueError, match="^absorber: 'heavy'"):
        velofold.fit(path, fit_runs["cal"], "doublet", absorber="heavy")
    with pytest.raises(ValueError, match="^lineshape: 'gauss' is not lorentzian or voigt"):
        velofold.fit(path, fit_runs["cal"], "doublet", lineshape="gauss")
    with pytest.raises(ValueError, match="^couple: 'site1' names no field distribution"):
        velofold.fit(path, fit_runs["cal"], "doublet", couple=["site1"])
    with pytest.raises(ValueError, match="^thickness:"):
        velofold.simulate(thickness=3.0)


def test_calibrate_of_a_thick_foil_names_it_when_thin_and_fits_it_thick(tmp_path):
    """An alpha-iron foil of t_a 8, which the thin fit takes: warned of by the keyword; thick, the foil's figures are
    the command's to its printed digits and t_a within 3 sigma of the truth; the file keeps them as comments only."""
    path = tmp_path / "foil.big"
    matrix = velofold.simulate(counts=200_000_000, seed=1, sites=["sextet:is=0,bhf=33,qs=0,width=0.097"],
                               thickness=8.0)
    path.write_bytes(matrix.astype("<u4").tobytes())
    with pytest.warns(UserWarning, match=r'the foil looks thick.*calibrate it with absorber="thick"'):
        assert velofold.calibrate(path).thick_foil is None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        thick = velofold.calibrate(path, absorber="thick", source_width=0.097)
    printed = summary(cli("calibrate", "--absorber", "thick", "-o", tmp_path / "foil.cal", path).stdout)
    foil = thick.thick_foil
    assert foil["source_width"] == 0.097
    for key in ("thickness", "resonant_fraction", "width", "line_ratio"):
        name = "absorber." + key.replace("_", "-")
        assert float(printed[name]) == pytest.approx(foil[key], abs=0.6 * 10 ** -len(printed[name].split(".")[1]))
        assert float(printed[name + "-sigma"]) == pytest.approx(foil[key + "_sigma"], rel=0.01)
    assert abs(foil["thickness"] - 8.0) < 3 * foil["thickness_sigma"]
    assert thick.line_width == foil["width"]
    assert velofold.Calibration.load(tmp_path / "foil.cal").thick_foil is None
    with pytest.raises(ValueError, match="^absorber: 'heavy' is not thin or thick"):
        velofold.calibrate(path, absorber="heavy")
    with pytest.raises(ValueError, match="^source-width: only a thick absorber"):
        velofold.calibrate(path, source_width=0.2)


def second_order_doppler(t, theta):
    """The Debye solid's second-order Doppler shift (mm/s) by scipy's quadrature, the constants written out."""
    from scipy.integrate import quad
    k_over_mc = 1.380649e-23 / (56.9353928 * 1.66053906660e-27 * 299792458.0) * 1e3
    integral = quad(lambda x: x ** 3 / np.expm1(x), 0, theta / t)[0]
    return -4.5 * k_over_mc * t * (t / theta) ** 3 * integral


def test_fit_series_shares_as_numpy_combines_and_equals_the_cli(tmp_path, fit_runs):
    """Six doublet runs whose isomer shift follows a Debye solid of 450 K: fit_series's rows hold what series
    --fit's do, a shared width is the runs' separate widths combined by inverse variance, and the law's figures are
    the command's."""
    temperatures = [50, 100, 150, 200, 250, 300]
    paths = []
    for k, t in enumerate(temperatures):
        shift = 0.48 + second_order_doppler(t, 450.0)
        paths.append(tmp_path / f"d{t}K.big")
        matrix = velofold.simulate(shift=FIT_SHIFT, counts=100_000_000, seed=40 + k,
                                   sites=[f"doublet:is={shift:.8f},qs=0.8,width=0.3"])
        paths[-1].write_bytes(matrix.astype("<u4").tobytes())
    cal = fit_runs["cal"]
    separate = velofold.fit_series(paths, cal, "doublet")
    assert [row["status"] for row in separate["table"]] == ["ok"] * 6 and separate["shared"] is None
    widths = separate["columns"]["site1.width"]
    sigmas = separate["columns"]["site1.width-sigma"]
    assert widths.shape == (6,) and np.all(sigmas > 0)
    weights = 1 / sigmas ** 2
    combined, combined_sigma = np.sum(weights * widths) / np.sum(weights), np.sum(weights) ** -0.5

    joint = velofold.fit_series(paths, cal, "doublet", share="site1.width", law="site1.is=debye",
                                temperatures=temperatures)
    width = joint["shared"]["parameters"]["site1.width"]
    assert width.sigma == pytest.approx(combined_sigma, rel=0.05)
    assert abs(width.value - combined) < 0.3 * combined_sigma
    assert np.all(joint["columns"]["site1.width"] == width.value)
    law = joint["laws"]["site1.isomer-shift"]
    assert law["ok"] and law["dof"] == 4 and law["runs"] == 6
    theta = law["parameters"]["theta-m"]
    assert abs(theta.value - 450.0) < 3 * theta.sigma, theta

    done = cli("series", "--calibration", cal, "--fit", "doublet", "--share", "site1.width", "--law",
               "site1.is=debye", "--x-from-name", "d([0-9]+)K", *paths)
    head = {}
    for line in done.stdout.splitlines():
        if line.startswith("# ") and not line.startswith(("# law:", "# joint-fit:")):
            name, value = line[2:].split(": ")
            head[name] = float(value)
    assert head["site1.width"] == pytest.approx(width.value, abs=5e-5)
    assert head["site1.width-sigma"] == pytest.approx(width.sigma, rel=5e-3)
    assert head["chi2"] == pytest.approx(joint["shared"]["chi2"], abs=5e-4)
    assert head["site1.isomer-shift.theta-m"] == pytest.approx(theta.value, abs=0.05)
    assert head["site1.isomer-shift.theta-m-sigma"] == pytest.approx(theta.sigma, rel=5e-3)
    csv = done.stdout.splitlines()[len([l for l in done.stdout.splitlines() if l.startswith("#")]):]
    header = csv[0].split(",")
    for row, line in zip(joint["table"], csv[1:]):
        fields = dict(zip(header, line.split(",")))
        for column in ("site1.isomer-shift", "site1.quadrupole-splitting", "total-area", "fit_dof"):
            assert float(fields[column]) == pytest.approx(row[column], abs=5e-4), column

    with pytest.raises(ValueError, match="is shared"):
        velofold.fit_series(paths, cal, "doublet", share="site1.is", law="site1.is=debye", temperatures=temperatures)
    with pytest.raises(ValueError, match="one a run"):
        velofold.fit_series(paths, cal, "doublet", law="site1.is=debye", temperatures=[1, 2])
    with pytest.raises(ValueError, match="cannot be shared"):
        velofold.fit_series(paths, cal, "doublet", share="site1.area")


def test_fit_each_json_holds_the_joint_fit_of_fit_series(tmp_path, fit_runs):
    """fit --each --json: the shared width, each run's parameters and the whole's chi2 as fit_series's joint fit gives
    them, named by run, each run's own chi2 and dof beside its file."""
    paths = []
    for k, shift in enumerate([0.2, 0.35, 0.5]):
        paths.append(tmp_path / f"e{k}.big")
        matrix = velofold.simulate(shift=FIT_SHIFT, counts=100_000_000, seed=60 + k,
                                   sites=[f"doublet:is={shift},qs=0.8,width=0.3"])
        paths[-1].write_bytes(matrix.astype("<u4").tobytes())
    cal = fit_runs["cal"]
    out = tmp_path / "each.json"
    cli("fit", "--each", "--share", "site1.width", "--calibration", cal, "--model", "doublet", "--json", out, *paths)
    each = json.loads(out.read_text())
    joint = velofold.fit_series(paths, cal, "doublet", share="site1.width")
    parameters = {p["name"]: p for p in each["parameters"]}
    width = joint["shared"]["parameters"]["site1.width"]
    assert parameters["site1.width"]["value"] == pytest.approx(width.value, rel=1e-12)
    assert parameters["site1.width"]["sigma"] == pytest.approx(width.sigma, rel=1e-12)
    assert each["shared"] == ["site1.width"] and each["chi2-per-dof"] == pytest.approx(joint["shared"]["chi2"], abs=5e-4)
    assert [run["file"] for run in each["runs"]] == [str(p) for p in paths]
    assert sum(run["dof"] for run in each["runs"]) - 1 == each["dof"]
    for k, row in enumerate(joint["table"]):
        for column in ("site1.isomer-shift", "site1.quadrupole-splitting"):
            assert parameters[f"run{k + 1}.{column}"]["value"] == pytest.approx(row[column], abs=5e-4)
        assert each[f"run{k + 1}.total-area"]["value"] == pytest.approx(row["total-area"], abs=5e-4)
        assert each["runs"][k]["dof"] == row["fit_dof"]
    names = each["correlation"]["names"]
    matrix = np.array(each["correlation"]["matrix"])
    assert matrix.shape == (len(names), len(names)) and np.allclose(matrix, matrix.T)
