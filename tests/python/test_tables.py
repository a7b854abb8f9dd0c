"""velofold.read_table against the tables velofold-cli writes and the refusals of its reader."""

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
