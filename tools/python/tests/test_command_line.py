# The module's results, files and sentences against the command line's for the same inputs: the same
# bytes, the same errors.
import numpy as np
import pytest

import tintwell
from conftest import P3, SRGB, cli_error, picture, run_cli, same_bits

# (file, array type, channels, what the command line is asked, the same for the module)
CASES = [
    ("png", np.uint8, 4, ["convert", "--from", SRGB, "--to", P3], lambda tw, a: tw.convert(a, SRGB, P3)),
    ("png", np.uint8, 3, ["convert", "--from", SRGB, "--to", P3, "--intent", "perceptual", "--no-bpc"],
     lambda tw, a: tw.convert(a, SRGB, P3, intent="perceptual", bpc=False)),
    ("tif", np.uint16, 4, ["convert", "--from", SRGB, "--to", "ACEScg", "--linearize-input"],
     lambda tw, a: tw.convert(a, SRGB, "ACEScg", linearize_input=True)),
    ("tif", np.uint16, 3, ["convert", "--from", P3, "--to", SRGB, "--depth", "16"],
     lambda tw, a: tw.convert(a, P3, SRGB, depth=16)),
    ("tif", np.uint8, 4, ["convert", "--from", SRGB, "--to", P3, "--depth", "16"],
     lambda tw, a: tw.convert(a, SRGB, P3, depth=16)),
    ("exr", np.float32, 4, ["convert", "--from", "ACEScg", "--to", "Rec. ITU-R BT.2100 PQ"],
     lambda tw, a: tw.convert(a, "ACEScg", "Rec. ITU-R BT.2100 PQ")),
    ("exr", np.float32, 3, ["convert", "--from", "Rec. ITU-R BT.709 (camera)", "--to", SRGB, "--scene-referred", "off",
                            "--working-gamma", "2.4"],
     lambda tw, a: tw.convert(a, "Rec. ITU-R BT.709 (camera)", SRGB, scene_referred="off", working_gamma="2.4")),
    ("tif", np.uint16, 4, ["convert", "--from", "Rec. ITU-R BT.2100 PQ", "--to", "ACEScg"],
     lambda tw, a: tw.convert(a, "Rec. ITU-R BT.2100 PQ", "ACEScg")),
    ("tif", np.uint8, 3, ["convert", "--from", SRGB, "--to", P3, "--bits", "16"],
     lambda tw, a: tw.convert(a, SRGB, P3, dtype=np.uint16)),
    ("tif", np.uint16, 3, ["convert", "--from", SRGB, "--to", P3, "--depth", "8", "--bits", "16"],
     lambda tw, a: tw.convert(a, SRGB, P3, depth=8, dtype=np.uint16)),
    ("exr", np.float32, 4, ["hdr", "--amount", "80", "--working-space", "ACEScg"],
     lambda tw, a: tw.hdr(a, amount=80, working_space="ACEScg")),
    ("tif", np.uint16, 4, ["hdr", "--amount", "35.5"], lambda tw, a: tw.hdr(a, amount=35.5)),
    ("png", np.uint8, 4, ["hdr"], lambda tw, a: tw.hdr(a)),
]


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]}-{np.dtype(c[1]).name}-{c[2]}-{' '.join(c[3])}" for c in CASES])
def test_same_bytes_as_the_command_line(tw, tmp_path, case):
    ext, dtype, channels, args, module_call = case
    source = tmp_path / f"in.{ext}"
    tintwell.write_image(source, picture(41, 67, channels, dtype, hdr=True))
    img = tintwell.read_image(source)
    assert img.dtype == dtype and img.shape == (41, 67, channels)
    run_cli(args[0], source, tmp_path / f"cli.{ext}", *args[1:], "--check-leaks")
    expected = tintwell.read_image(tmp_path / f"cli.{ext}")
    got = module_call(tw, img)
    assert same_bits(got, expected)


def test_projects_render_and_report_as_the_command_line(tw, tmp_path):
    source = tmp_path / "in.tif"
    tintwell.write_image(source, picture(30, 40, 4, np.uint16))
    img = tintwell.read_image(source)
    # A project saved by the command line, opened here; and one saved here, rendered by the command line.
    run_cli("convert", source, tmp_path / "first.tif", "--from", SRGB, "--to", P3, "--intent", "absolute",
            "--save-project", tmp_path / "cli.tintwell")
    tw.save_project(tmp_path / "module.tintwell", SRGB, P3, intent="absolute")
    for project in ["cli.tintwell", "module.tintwell"]:
        run_cli("render", tmp_path / project, source, tmp_path / f"{project}.tif")
        expected = tintwell.read_image(tmp_path / f"{project}.tif")
        with tw.open_project(tmp_path / project) as prj:
            assert same_bits(prj.render(img), expected)
            assert prj.info() + "\n" == run_cli("info", tmp_path / project).stdout
            (effect,) = prj.effects()
            assert effect["name"] == "Color Profile Converter" and effect["amount"] is None
    tw.save_project(tmp_path / "hdr.tintwell", amount=60, working_space="ACEScg")
    run_cli("render", tmp_path / "hdr.tintwell", source, tmp_path / "hdr.tif")
    with tw.open_project(tmp_path / "hdr.tintwell") as prj:
        assert same_bits(prj.render(img), tintwell.read_image(tmp_path / "hdr.tif"))
        assert prj.effects()[0]["amount"] == 60
        assert prj.info() == "HDR Highlight Compression: Amount 60%"


def test_profile_menu_as_the_command_line_lists_it(tw):
    import json
    listing = json.loads(run_cli("profiles", "--json").stdout)
    for side in ["input", "output"]:
        menu = tw.profiles(side)
        assert [e["value"] for e in menu] == [e["value"] for e in listing[side]]
        assert [e["text"] for e in menu] == [e["text"] for e in listing[side]]
        assert [e["kind"] for e in menu] == [e["kind"] for e in listing[side]]
        assert [e.get("name") for e in menu if e["kind"] == "profile"] == [e["name"] for e in listing[side] if e["kind"] == "profile"]


def test_errors_carry_the_command_lines_sentence(tw, tmp_path):
    source = tmp_path / "in.png"
    img = picture(8, 8, 4, np.uint8)
    tintwell.write_image(source, img)
    out = tmp_path / "out.png"
    cases = [
        (lambda: tw.convert(img, "No Such Profile", P3), ["convert", source, out, "--from", "No Such Profile", "--to", P3],
         tintwell.UsageError),
        (lambda: tw.convert(img, SRGB, P3, working_space="Nowhere"),
         ["convert", source, out, "--from", SRGB, "--to", P3, "--working-space", "Nowhere"], tintwell.UsageError),
        (lambda: tw.convert(img, str(tmp_path / "missing.icc"), P3),
         ["convert", source, out, "--from", tmp_path / "missing.icc", "--to", P3], tintwell.UsageError),
        (lambda: tw.open_project(tmp_path / "missing.tintwell"), ["render", tmp_path / "missing.tintwell", source, out],
         tintwell.FileError),
        (lambda: tintwell.read_image(tmp_path / "missing.png"),
         ["convert", tmp_path / "missing.png", out, "--from", SRGB, "--to", P3], tintwell.FileError),
    ]
    (tmp_path / "damaged.tintwell").write_text("{ not a project")
    cases.append((lambda: tw.open_project(tmp_path / "damaged.tintwell"), ["info", tmp_path / "damaged.tintwell"],
                  tintwell.FileError))
    (tmp_path / "damaged.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 40)
    cases.append((lambda: tintwell.read_image(tmp_path / "damaged.png"),
                  ["convert", tmp_path / "damaged.png", out, "--from", SRGB, "--to", P3], tintwell.FileError))
    for call, args, kind in cases:
        sentence, status = cli_error(*args)
        with pytest.raises(kind) as caught:
            call()
        assert str(caught.value) == sentence, args
        assert caught.value.exit_code == status, args
        assert isinstance(caught.value, tintwell.Error)


def test_embedded_profiles_and_icc_bytes(tw, tmp_path):
    # A TIFF that carries Display P3: "embedded" takes it from the file, as --from embedded does, and its
    # bytes given as from_ convert the same.
    source = tmp_path / "in.tif"
    tintwell.write_image(source, picture(23, 31, 4, np.uint16), profile=tw.icc(P3))
    img = tintwell.read_image(source)
    run_cli("convert", source, tmp_path / "cli.tif", "--from", "embedded", "--to", "ACEScg")
    expected = tintwell.read_image(tmp_path / "cli.tif")
    assert same_bits(tw.convert(img, "embedded", "ACEScg", embedded_from=source), expected)
    icc = tintwell.read_image_info(source)["icc"]
    assert same_bits(tw.convert(img, icc, "ACEScg"), expected)
    (tmp_path / "p3.icc").write_bytes(icc)
    assert same_bits(tw.convert(img, tmp_path / "p3.icc", "ACEScg"), expected)   # os.PathLike
    with pytest.raises(tintwell.UsageError, match="^an array carries no profile of its own"):
        tw.convert(img, "embedded", "ACEScg")
    with pytest.raises(tintwell.UsageError, match="^from_ must be a profile name, the path of an ICC file or ICC bytes, not int$"):
        tw.convert(img, 3, "ACEScg")
    with pytest.raises(tintwell.FileError):
        tw.convert(img, "embedded", "ACEScg", embedded_from=tmp_path / "missing.tif")
    with pytest.raises(tintwell.Error) as caught:
        tw.convert(img, b"not a profile", "ACEScg")
    assert "the ICC bytes given as from_" in str(caught.value) and "tintwell-profile-" not in str(caught.value)


def test_ten_bit_codes_as_the_command_line_maps_them(tw, tmp_path):
    # A 10-bit DPX: read_image gives its codes as 16-bit samples; with bits=10 they enter the worlds by
    # their codes, and the result written at 10 bits is the command line's file.
    source = tmp_path / "in.dpx"
    tintwell.write_image(source, picture(19, 27, 3, np.uint16), bits=10)
    info = tintwell.read_image_info(source)
    assert info["bits"] == 10 and info["dtype"] == "uint16"
    img = tintwell.read_image(source)
    run_cli("convert", source, tmp_path / "cli.dpx", "--from", SRGB, "--to", P3)
    tintwell.write_image(tmp_path / "py.dpx", tw.convert(img, SRGB, P3, bits=info["bits"]), bits=10)
    assert same_bits(tintwell.read_image(tmp_path / "py.dpx"), tintwell.read_image(tmp_path / "cli.dpx"))
    with pytest.raises(tintwell.UsageError, match="^bits goes with uint16 images"):
        tw.convert(picture(4, 4, 3, np.uint8), SRGB, P3, bits=10)
    with pytest.raises(tintwell.UsageError, match="^bits must be 10, 12 or 16, not 9$"):
        tw.convert(img, SRGB, P3, bits=9)
