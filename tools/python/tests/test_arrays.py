# Arrays in and out: the three sample types, RGB and RGBA, any strides, out=, and arrays refused by name.
import numpy as np
import pytest

import tintwell
from conftest import P3, SRGB, picture, same_bits

TYPES = [np.uint8, np.uint16, np.float32]


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("channels", [3, 4])
def test_result_keeps_type_shape_and_alpha(tw, dtype, channels):
    img = picture(37, 53, channels, dtype, hdr=True)
    before = img.copy()
    out = tw.convert(img, SRGB, P3)
    assert out.dtype == img.dtype and out.shape == img.shape
    assert same_bits(img, before), "the input was modified"
    assert not np.array_equal(out[..., :3], img[..., :3]), "nothing was converted"
    if channels == 4:
        assert same_bits(out[..., 3:], img[..., 3:]), "alpha changed"
    # The same profile on both sides leaves the colors too, in the worlds the command line picks.
    if dtype != np.float32 or channels == 4:
        assert same_bits(tw.convert(img, SRGB, SRGB), img)


@pytest.mark.parametrize("dtype", TYPES)
def test_hdr_keeps_alpha(tw, dtype):
    img = picture(20, 30, 4, dtype, hdr=True)
    out = tw.hdr(img, amount=80, working_space="ACEScg")
    assert same_bits(out[..., 3:], img[..., 3:])


VIEWS = {
    "every second row and third column": lambda a: a[::2, ::3],
    "rows upside down": lambda a: a[::-1],
    "channels of a wider array": lambda a: np.concatenate([a, a[..., :1]], axis=2)[..., :a.shape[2]],
    "Fortran order": lambda a: np.asfortranarray(a),
    "transposed twice": lambda a: a.transpose(1, 0, 2).copy().transpose(1, 0, 2),
}


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("view", VIEWS, ids=list(VIEWS))
def test_any_strides(tw, dtype, view):
    base = picture(48, 61, 4, dtype, hdr=True)
    img = VIEWS[view](base)
    expected = tw.convert(np.ascontiguousarray(img), SRGB, P3)
    assert same_bits(tw.convert(img, SRGB, P3), expected)
    # and into an out= of the same odd layout
    out = VIEWS[view](np.zeros_like(base))
    got = tw.convert(img, SRGB, P3, out=out)
    assert got is out
    assert same_bits(np.ascontiguousarray(out), expected)


def test_out_in_place_and_other_dtype(tw):
    img = picture(16, 24, 4, np.float32)
    expected = tw.convert(img, SRGB, P3)
    inplace = img.copy()
    assert tw.convert(inplace, SRGB, P3, out=inplace) is inplace
    assert same_bits(inplace, expected)
    as16 = tw.convert(img, SRGB, P3, dtype=np.uint16)
    out16 = np.empty(img.shape, np.uint16)
    tw.convert(img, SRGB, P3, out=out16)
    assert as16.dtype == np.uint16 and same_bits(as16, out16)


def test_uint16_maps_as_the_host_maps_16_bit_files(tw):
    # White and black come back exactly in every world; in 16-bit worlds only every second value of a
    # 16-bit file survives, in float worlds (the default for 16-bit samples) every one.
    ramp = np.arange(65536, dtype=np.uint16).reshape(256, 256, 1).repeat(4, axis=2)
    assert same_bits(tw.convert(ramp, SRGB, SRGB), ramp)
    in16 = tw.convert(ramp, SRGB, SRGB, depth=16)
    assert in16[0, 0, 0] == 0 and in16[-1, -1, 0] == 65535
    assert np.count_nonzero(in16 != ramp) > 30000


BAD = [
    (np.zeros((4, 4, 3), np.float64), "the image must be uint8, uint16 or float32, not float64"),
    (np.zeros((4, 4, 3), np.int16), "the image must be uint8, uint16 or float32, not int16"),
    (np.zeros((4, 4, 2), np.uint8), "the image must have 3 (RGB) or 4 (RGBA) channels, not 2"),
    (np.zeros((4, 4), np.uint8), "the image must be an array of height x width x 3 (RGB) or 4 (RGBA) samples, not of shape 4x4"),
    (np.zeros((0, 4, 3), np.uint8), "the image is empty (0x4 pixels)"),
    (np.zeros((4, 4, 3), ">f4"), "the image must be in this machine's byte order"),
]


@pytest.mark.parametrize("array,sentence", BAD, ids=[s for _, s in BAD])
def test_bad_arrays_refused_by_name(tw, array, sentence):
    with pytest.raises(tintwell.UsageError) as caught:
        tw.convert(array, SRGB, P3)
    assert str(caught.value) == sentence
    assert caught.value.exit_code == 2
    with pytest.raises(tintwell.UsageError):
        tw.hdr(array)


def test_bad_out_and_values_refused(tw):
    img = picture(8, 8, 3, np.uint8)
    cases = [
        (dict(out=np.zeros((8, 9, 3), np.uint8)), "out must have the image's shape, 8x8x3, not 8x9x3"),
        (dict(out=np.zeros((8, 8, 3), np.uint8), dtype=np.uint8), "give dtype or out, not both (out's dtype is the result's)"),
        (dict(dtype=np.float64), "dtype must be uint8, uint16 or float32, not float64"),
        (dict(depth=12), "depth must be 8, 16 or 32, not 12"),
        (dict(intent="vivid"), "intent must be perceptual, saturation, relative or absolute, not 'vivid'"),
        (dict(scene_referred="maybe"), "scene_referred must be project, on or off, not 'maybe'"),
        (dict(working_gamma="1.8"), "working_gamma must be 2.2 or 2.4, not '1.8'"),
    ]
    read_only = np.zeros((8, 8, 3), np.uint8)
    read_only.flags.writeable = False
    cases.append((dict(out=read_only), "out is read-only"))
    for kwargs, sentence in cases:
        with pytest.raises(tintwell.UsageError) as caught:
            tw.convert(img, SRGB, P3, **kwargs)
        assert str(caught.value) == sentence, kwargs
    for amount in [float("nan"), float("inf"), -1, 100.5]:
        with pytest.raises(tintwell.UsageError, match="^amount must be a number from 0 to 100"):
            tw.hdr(img, amount=amount)
    assert isinstance(tintwell.UsageError("x"), ValueError)
