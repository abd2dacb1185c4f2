# The session: what it loads and from where, its lifetime, its threads, and what it reports.
import os
import warnings
from pathlib import Path

import numpy as np
import pytest

import tintwell
from conftest import P3, SRGB, picture, same_bits


def test_the_command_line_alike_finds_its_own(tw):
    # The command line of the same tree (build or installed) finds the same module from its own file.
    import json
    from conftest import run_cli
    version = json.loads(run_cli("--version", "--json").stdout)
    assert Path(version["module"]["path"]).resolve() == Path(tw.module).resolve()


def test_loads_the_module_next_to_itself(tw, tmp_path):
    # Through the build tree: the build's module; installed: the installed one, found from the
    # extension's own file (not from the interpreter's).
    assert Path(tw.module).resolve() == Path(os.environ["TINTWELL_MODULE_EXPECTED"]).resolve()
    # The image library (OpenImageIO's formats) likewise, loaded on the first DPX file.
    tintwell.write_image(tmp_path / "a.dpx", picture(4, 4, 3, np.uint16))
    loaded = {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
              if line.endswith("libtintwell_images.so")}
    assert loaded == {Path(os.environ["TINTWELL_IMAGE_LIBRARY_EXPECTED"]).resolve()}


def test_one_session_at_a_time_and_closed_means_closed():
    with tintwell.Session(check_leaks=True) as first:
        with pytest.raises(tintwell.UsageError, match="already open"):
            tintwell.Session()
        prj_path = None
    with pytest.raises(tintwell.UsageError, match="^the session is closed$"):
        first.convert(picture(2, 2, 3, np.uint8), SRGB, P3)
    first.close()   # twice is fine
    with tintwell.Session(check_leaks=True) as again:
        assert again.convert(picture(2, 2, 3, np.uint8), SRGB, SRGB).shape == (2, 2, 3)
    assert prj_path is None


def test_projects_outlive_nothing(tmp_path):
    # A project left open when the session closes is given back with it; its later calls are refused.
    with tintwell.Session(check_leaks=True) as tw:
        tw.save_project(tmp_path / "p.tintwell", SRGB, P3)
        prj = tw.open_project(tmp_path / "p.tintwell")
        assert prj.render(picture(3, 3, 4, np.float32)).shape == (3, 3, 4)
    with pytest.raises(tintwell.UsageError, match="^the session is closed$"):
        prj.render(picture(3, 3, 4, np.float32))
    prj.close()
    with pytest.raises(tintwell.UsageError, match="is closed$"):
        prj.info()


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_threads_give_the_same_result(threads):
    img = picture(301, 77, 4, np.float32, hdr=True)
    with tintwell.Session(threads=1) as one:
        expected = one.convert(img, SRGB, P3)
    with tintwell.Session(threads=threads, check_leaks=True) as tw:
        assert tw.threads == threads
        assert same_bits(tw.convert(img, SRGB, P3), expected)


def test_threads_refused_by_name():
    for threads in [0, -3, 5000]:
        with pytest.raises(tintwell.UsageError, match="^threads must be a whole number from 1 to 1024"):
            tintwell.Session(threads=threads)
    with pytest.raises(tintwell.UsageError, match="^the profile folder '/nowhere/at/all' does not exist$"):
        tintwell.Session(profile_dirs=["/nowhere/at/all"])
    with pytest.raises(tintwell.Error, match="^cannot load the module '/nowhere.so': no such file$"):
        tintwell.Session(module="/nowhere.so")


def test_profile_folders_and_icc(tmp_path):
    with tintwell.Session(check_leaks=True) as tw:
        p3 = tw.icc(P3)
        (tmp_path / "icc").mkdir()
        (tmp_path / "icc" / "p3.icc").write_bytes(p3)
        linear = tw.icc(P3, linear=True)
        assert linear != p3 and len(linear) > 100
    with tintwell.Session(profile_dirs=[tmp_path / "icc"], check_leaks=True) as tw:
        installed = [e for e in tw.profiles("output") if e["group"] == "installed"]
        assert [(e["text"], Path(e["file"]).name) for e in installed] == [(P3, "p3.icc")]
        # a profile given as a file converts as its description does
        img = picture(9, 9, 4, np.uint16)
        assert same_bits(tw.convert(img, SRGB, str(tmp_path / "icc" / "p3.icc")), tw.convert(img, SRGB, P3))
        with pytest.raises(tintwell.UsageError, match="^side must be input or output, not 'middle'$"):
            tw.profiles("middle")


def test_kept_effects_are_given_back_and_made_again(tw):
    # Every distinct setting sets up an effect, kept for the next call; past a few dozen, those that no
    # render holds are given back (the session's close checks that nothing is left alive).
    img = picture(6, 5, 4, np.float32, hdr=True)
    first = [tw.hdr(img, amount=a) for a in range(0, 100, 2)]
    assert 1 <= tw.kept_effects <= 32
    for to in ["Display P3", "ACEScg", "DCI-P3", "ROMM RGB"] * 10:
        tw.convert(img, "sRGB IEC61966-2.1", to)
    assert tw.kept_effects <= 32
    again = [tw.hdr(img, amount=a) for a in range(0, 100, 2)]
    for a, b in zip(first, again):
        assert same_bits(a, b)
    assert not same_bits(first[0], first[-1])


def test_docstrings_and_stub_name_every_call():
    stub = (Path(tintwell.__file__).parent / "tintwell.pyi").read_text()
    public = [n for n in dir(tintwell) if not n.startswith("_")]
    assert {"Session", "Project", "Error", "UsageError", "FileError", "Warning", "read_image", "read_image_info",
            "write_image"} <= set(public)
    for name in public:
        item = getattr(tintwell, name)
        assert item.__doc__ and len(item.__doc__) > 20, name
        assert f"def {name}(" in stub or f"class {name}(" in stub or f"class {name}:" in stub, name
        for member in dir(item) if isinstance(item, type) and not issubclass(item, BaseException) else []:
            if member.startswith("_"):
                continue
            assert getattr(item, member).__doc__, f"{name}.{member}"
            assert f"def {member}(" in stub, f"{name}.{member}"
    assert "Tintwell's effects from Python" in tintwell.__doc__
