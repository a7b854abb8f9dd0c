"""velofold.read_table against the tables velofold-cli writes and the refusals of its reader."""

import json
import os
import subprocess

import numpy as np
import pytest

import velofold

CLI = os.environ.get("VELOFOLD_CLI", "velofold-cli")


def run_cli(*args):
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def test_read_table_gives_back_what_fold_table_wrote(tmp_path):
    run, calibration, table = tmp_path / "iron.big", tmp_path / "iron.cal", tmp_path / "iron.txt"
    run_cli("simulate", "--seed", 3, "--shift", 4, "-o", run)
    run_cli("calibrate", "-o", calibration, run)
    run_cli("fold", "--shift", 4, "--calibration", calibration, "--table", table, run)
    rows = [line.split() for line in table.read_text().splitlines() if not line.startswith("#")]
    velocity, counts = velofold.read_table(table)
    assert velocity.dtype == np.float64 and counts.dtype == np.float64
    # shift 4 leaves out the four channels where it wraps
    assert len(rows) == 508 and velocity.shape == counts.shape == (508,)
    assert velocity.tolist() == [float(row[0]) for row in rows]
    assert counts.tolist() == [int(row[1]) for row in rows]


def test_read_table_takes_the_chosen_columns(tmp_path):
    path = tmp_path / "five.csv"
    path.write_text("channel;x;velocity;counts;flag\n" + "".join(
        "%d;0;%.2f;%d;1\n" % (k, -3 + 0.1 * k, 1000 - k) for k in range(64)))
    velocity, counts = velofold.read_table(path, columns=(3, 4))
    assert velocity[0] == -3.0 and velocity[63] == pytest.approx(3.3)
    assert counts.tolist() == [1000 - k for k in range(64)]
    with pytest.raises(ValueError, match=r"five.csv: line 2: 5 columns: which are the velocity and the counts"):
        velofold.read_table(path)


def test_read_table_refuses_naming_the_line(tmp_path):
    good = ["%.1f %d" % (-5 + 0.1 * k, 100 + k) for k in range(70)]
    cases = [
        ("a negative count", 10, "-4.0 -1", r"line 11: negative count -1"),
        ("a repeated velocity", 20, "-3.1 5", r"line 21: velocity -3.1 repeats line 20's"),
        ("a word", 30, "-2.0 many", r"line 31: column 2: 'many' is not a number"),
    ]
    for fault, index, line, message in cases:
        lines = list(good)
        lines[index] = line
        path = tmp_path / "bad.txt"
        path.write_text("\n".join(lines) + "\n")
        with pytest.raises(ValueError, match="bad.txt: " + message):
            velofold.read_table(path)
    with pytest.raises(OSError, match="cannot open"):
        velofold.read_table(tmp_path / "none.txt")
    with pytest.raises(ValueError, match="not a regular file"):
        velofold.read_table(tmp_path)
    for columns, kind in (("3,4", TypeError), ((1,), TypeError), ((2, 2), ValueError), ((0, 1), ValueError)):
        with pytest.raises(kind):
            velofold.read_table(tmp_path / "bad.txt", columns=columns)


def test_fit_on_arrays_equals_the_cli_fit_of_the_table(tmp_path):
    iron, sample, calibration, table = (tmp_path / n for n in ("iron.big", "sample.big", "iron.cal", "sample.txt"))
    run_cli("simulate", "--seed", 8, "--shift", 2, "-o", iron)
    run_cli("simulate", "--seed", 9, "--shift", 2, "--counts", 100_000_000, "--site", "doublet:is=0.4,qs=0.8",
            "-o", sample)
    run_cli("calibrate", "-o", calibration, iron)
    run_cli("fold", "--shift", 2, "--best-window", "--calibration", calibration, "--table", table, sample)
    printed = json.loads(run_cli("fit", "--model", "doublet", "--json", "-", table).stdout)
    velocity, counts = velofold.read_table(table)
    result = velofold.fit(velocity=velocity, counts=counts, model="doublet")
    assert result.shift is None and result.window is None
    assert result.channels == printed["channels"] == len(velocity)
    for item in printed["parameters"]:
        parameter = result.parameters[item["name"]]
        assert parameter.value == item["value"]
        assert parameter.sigma_statistical == item["statistical-sigma"]
        assert item["calibration-sigma"] is None and parameter.sigma_calibration is None
    assert abs(result.parameters["site1.isomer-shift"].value - 0.4) < 3 * result.parameters["site1.isomer-shift"].sigma
    # The curve at the points given, the total area without the calibration's part, which is not known.
    assert np.array_equal(result.velocity, velocity) and np.array_equal(result.counts, counts)
    assert result.model_counts.shape == velocity.shape and result.site_counts.shape == (1, len(velocity))
    assert printed["total-area"]["value"] == result.total_area.value and result.total_area.sigma_calibration is None


def test_fit_on_arrays_refuses_what_a_table_refuses():
    velocity = np.linspace(-5, 5, 100)
    counts = np.full(100, 1000.0)
    turned = velocity.copy()
    turned[50] = turned[48]
    for v, n, message in ((turned, counts, r"point 50: velocity .* turns back after .* on point 49"),
                          (velocity, np.where(np.arange(100) == 7, -1.0, counts), r"point 7: negative count -1"),
                          (velocity[:63], counts[:63], r"63 points; a folded spectrum needs at least 64"),
                          (velocity, counts[:99], r"100 velocities and 99 counts")):
        with pytest.raises(ValueError, match="velocity, counts: " + message):
            velofold.fit(velocity=v, counts=n, model="doublet")
    for kwargs in (dict(velocity=velocity), dict(velocity=velocity, counts=counts, shift=3),
                   dict(runs="a.big", velocity=velocity, counts=counts), dict(runs="a.big")):
        with pytest.raises(TypeError):
            velofold.fit(model="doublet", **kwargs)


def test_one_row_spectra_fold_calibrate_and_fit_as_the_big_of_their_counts(tmp_path):
    iron, sample = tmp_path / "iron.big", tmp_path / "sample.big"
    run_cli("simulate", "--seed", 4, "--shift", 5, "-o", iron)
    run_cli("simulate", "--seed", 6, "--shift", 5, "--counts", 100_000_000, "--site", "doublet:is=0.4,qs=0.8",
            "-o", sample)
    raw = {}
    for name, path in (("iron", iron), ("sample", sample)):
        # One detector's sweep: the rows summed, one count a line; beside it the .big holding it in row 60.
        row = velofold.read_big(path)[1:128].sum(axis=0, dtype=np.uint64)
        raw[name] = tmp_path / f"{name}.txt"
        raw[name].write_text("".join("%d\n" % count for count in row))
        matrix = np.zeros((129, 1024), dtype=np.uint32)
        matrix[60] = row
        raw[name + "-row"] = matrix
    one = velofold.fold(raw["iron"], shift=5)
    assert one.window == (1, 1)
    assert one.folded.tolist() == velofold.fold(raw["iron-row"], shift=5).folded.tolist()
    with pytest.warns(UserWarning, match="the window is moot for raw one-row spectra"):
        assert velofold.fold(raw["iron"], shift=5, window=(10, 20)).folded.tolist() == one.folded.tolist()
    calibration = velofold.calibrate(raw["iron"])
    assert calibration.velocity_per_channel == velofold.calibrate(raw["iron-row"]).velocity_per_channel
    fitted = velofold.fit(raw["sample"], calibration, "doublet")
    from_big = velofold.fit(raw["sample-row"], calibration, "doublet")
    assert fitted.window == (1, 1)
    assert fitted.parameters == from_big.parameters
