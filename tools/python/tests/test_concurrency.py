# Python threads using one session at once: renders of several effects, projects and files at the same
# time give what they give one at a time, and a session closed meanwhile ends cleanly.
import concurrent.futures
import threading

import numpy as np
import pytest

import tintwell
from conftest import P3, SRGB, picture, same_bits


def test_two_python_threads_render_at_once(tw, tmp_path):
    tw.save_project(tmp_path / "p.tintwell", SRGB, "ACEScg", intent="perceptual")
    prj = tw.open_project(tmp_path / "p.tintwell")
    calls = [
        lambda img: tw.convert(img, SRGB, P3),
        lambda img: tw.hdr(img, amount=70),
        lambda img: prj.render(img),
        lambda img: tw.convert(img, P3, SRGB, depth=16),
    ]
    images = [picture(131, 67, 4, t, seed=s, hdr=True) for s, t in enumerate([np.uint8, np.uint16, np.float32] * 4)]
    serial = [calls[i % len(calls)](img) for i, img in enumerate(images)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(calls[i % len(calls)], img) for i, img in enumerate(images)]
        # files meanwhile, on the main thread
        for i, img in enumerate(images[:4]):
            tintwell.write_image(tmp_path / f"f{i}.tif", img)
            assert same_bits(tintwell.read_image(tmp_path / f"f{i}.tif"), img)
        for future, expected in zip(futures, serial):
            assert same_bits(future.result(), expected)
    prj.close()


def test_close_while_another_thread_renders():
    tw = tintwell.Session(threads=2, check_leaks=True)
    img = picture(256, 256, 4, np.float32)
    started = threading.Event()
    outcome = []

    def render():
        try:
            while True:
                tw.convert(img, SRGB, P3)
                started.set()
        except tintwell.UsageError as error:
            outcome.append(str(error))

    thread = threading.Thread(target=render)
    thread.start()
    started.wait(30)
    tw.close()   # waits for the render in flight; the next one is refused
    thread.join(30)
    assert outcome == ["the session is closed"]
