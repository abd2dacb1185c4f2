# The README's Python section: its scripts run as written, on files made here, and the sequence script
# writes what the command line writes for the same frames.
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tintwell
from conftest import picture, run_cli, same_bits

README = Path(__file__).resolve().parents[3] / "README.md"


def scripts():
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture
def plates(tmp_path):
    (tmp_path / "plates").mkdir()
    for frame in (1, 2, 3):
        tintwell.write_image(tmp_path / "plates" / f"shot.{frame:04d}.exr", picture(24, 32, 4, np.float32, seed=frame, hdr=True))
    tintwell.write_image(tmp_path / "plate.tif", picture(24, 32, 4, np.uint16))
    return tmp_path


def run_script(code, cwd):
    done = subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def test_readme_scripts_run(plates):
    found = scripts()
    assert len(found) == 3
    first, sequence, with_oiio = found
    assert run_script(first, plates).stdout == "Input Profile: sRGB IEC61966-2.1\nOutput Profile: Display P3\n"
    assert (plates / "plate-p3.tif").exists()
    run_script(sequence, plates)
    for frame in (1, 2, 3):
        run_cli("convert", plates / "plates" / f"shot.{frame:04d}.exr", plates / "cli.tif", "--from", "ACEScg",
                "--to", "Display P3", "--intent", "perceptual", "--bits", "16")
        got = tintwell.read_image(plates / "p3" / f"shot.{frame:04d}.tif")
        assert same_bits(got, tintwell.read_image(plates / "cli.tif"))
        assert tintwell.read_image_info(plates / "p3" / f"shot.{frame:04d}.tif")["icc"] == \
            tintwell.read_image_info(plates / "cli.tif")["icc"]
    run_script(with_oiio, plates)
    info = tintwell.read_image_info(plates / "shot.0001.png")
    assert (info["width"], info["height"], info["channels"], info["dtype"]) == (32, 24, 4, "uint16")
