# LUTs baked from Python are the command line's files, byte for byte; their warnings come as warnings.
import json
from pathlib import Path
import warnings

import numpy as np
import pytest

import tintwell
from conftest import P3, SRGB, cli_error, picture, run_cli

CASES = [
    ("p3.cube", ["--from", SRGB, "--to", P3, "--size", "17"], dict(from_=SRGB, to=P3, size=17)),
    ("aces.spi3d", ["--from", "ACEScg", "--to", SRGB, "--size", "17", "--intent", "perceptual"],
     dict(from_="ACEScg", to=SRGB, size=17, intent="perceptual")),
    ("pq.cube", ["--from", "Rec. ITU-R BT.2100 PQ", "--to", SRGB, "--size", "17", "--cube-style", "combined"],
     dict(from_="Rec. ITU-R BT.2100 PQ", to=SRGB, size=17, cube_style="combined")),
    ("linear.clf", ["--from", "ACEScg", "--to", P3, "--size", "17", "--shaper", "none", "--clf-depth", "half"],
     dict(from_="ACEScg", to=P3, size=17, shaper="none", clf_depth="half")),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_same_files_as_the_command_line(tw, tmp_path, case):
    name, cli_args, kwargs = case
    (tmp_path / "cli").mkdir()
    (tmp_path / "py").mkdir()
    cli = json.loads(run_cli("lut", tmp_path / "cli" / name, *cli_args, "--json").stdout.strip().splitlines()[-1])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        report = tw.bake_lut(tmp_path / "py" / name, **kwargs)
    assert report["warnings"] == [str(w.message) for w in caught if issubclass(w.category, tintwell.Warning)]
    assert report["warnings"] == cli.get("warnings", [])
    files = [f for lut in report["luts"] for f in lut["files"]]
    assert files
    for file in files:
        mine = Path(file).read_bytes()
        theirs = (tmp_path / "cli" / Path(file).name).read_bytes()
        assert mine == theirs, file


def test_a_projects_effects_and_a_config(tw, tmp_path):
    tw.save_project(tmp_path / "p.tintwell", "ACEScg", SRGB)
    (tmp_path / "cli").mkdir()
    (tmp_path / "py").mkdir()
    run_cli("lut", tmp_path / "cli" / "a.cube", "--project", tmp_path / "p.tintwell", "--size", "17")
    report = tw.bake_lut(tmp_path / "py" / "a.cube", project=tmp_path / "p.tintwell", size=17, ocio=tmp_path / "ocio")
    files = [f for lut in report["luts"] for f in lut["files"] if "/py/" in f]
    assert files
    for file in files:
        assert Path(file).read_bytes() == Path(file.replace("/py/", "/cli/")).read_bytes()
    assert (tmp_path / "ocio" / "config.ocio").exists() and report["config"].endswith("config.ocio")


def test_refusals(tw, tmp_path):
    cases = [
        (dict(path=tmp_path / "a.cube", from_=SRGB, to=P3, size=5), "size must be a whole number from 17 to 129, not 5"),
        (dict(path=tmp_path / "a.cube", from_=SRGB), "bake_lut needs from_ and to, or project"),
        (dict(path=tmp_path / "a.clf", from_=SRGB, to=P3, cube_style="combined"), "cube_style goes with a .cube path"),
        (dict(path=tmp_path / "a.cube", from_=SRGB, to=P3, shaper="cubic"),
         "shaper must be auto, none, curve or log2, not 'cubic'"),
    ]
    for kwargs, sentence in cases:
        with pytest.raises(tintwell.UsageError) as caught:
            tw.bake_lut(**kwargs)
        assert str(caught.value) == sentence
    # What the library itself refuses carries the command line's sentence.
    sentence, status = cli_error("lut", tmp_path / "a.txt", "--from", SRGB, "--to", P3)
    with pytest.raises(tintwell.UsageError) as caught:
        tw.bake_lut(tmp_path / "a.txt", SRGB, P3)
    assert (str(caught.value), caught.value.exit_code) == (sentence, status)
    sentence, status = cli_error("lut", tmp_path / "missing" / "a.cube", "--from", SRGB, "--to", P3)
    with pytest.raises(tintwell.Error) as caught:
        tw.bake_lut(tmp_path / "missing" / "a.cube", SRGB, P3)
    assert (str(caught.value), caught.value.exit_code) == (sentence, status)
