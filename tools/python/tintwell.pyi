"""Tintwell's effects from Python, on NumPy arrays (see help(tintwell) and the README's Python section)."""

from os import PathLike
from typing import Any, Literal, Optional, Sequence, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, PathLike[str]]
_Array = npt.NDArray[Union[np.uint8, np.uint16, np.float32]]
_DType = Union[type[np.uint8], type[np.uint16], type[np.float32], np.dtype[Any], str]
_Intent = Literal["perceptual", "saturation", "relative", "absolute"]
_Scene = Literal["project", "on", "off"]
_Gamma = Literal["2.2", "2.4"]

class Error(RuntimeError):
    """A failure, with the sentence the command line prints; exit_code is the command line's status."""
    exit_code: int

class UsageError(Error, ValueError):
    """A wrong request: an unknown name, a value out of range, an array of the wrong kind."""

class FileError(Error):
    """A file that cannot be read or written (an image, a project, a profile)."""

class Warning(UserWarning):
    """What the effects or the files report without failing."""

class MenuItem(TypedDict):
    value: int
    kind: Literal["working", "separator", "profile", "embedded"]
    text: str
    name: Optional[str]
    group: Optional[str]
    file: Optional[str]
    id: Optional[str]

class EffectInfo(TypedDict):
    name: str
    match_name: str
    info: str
    amount: Optional[float]

class ImageInfo(TypedDict):
    width: int
    height: int
    channels: int
    samples: Literal["uint8", "uint16", "float16", "float32"]
    bits: int
    dtype: Literal["uint8", "uint16", "float32"]
    format: str
    icc: Optional[bytes]
    chromaticities: Optional[list[float]]

class Project:
    """A saved project opened in a session (Session.open_project)."""
    @property
    def path(self) -> PathLike[str]: ...
    def render(self, image: _Array, *, depth: Optional[Literal[8, 16, 32]] = None, dtype: Optional[_DType] = None,
               out: Optional[_Array] = None, bits: Optional[Literal[10, 12, 16]] = None) -> _Array:
        """Renders the image through the project's effects, as `tintwell render PROJECT IN OUT` does."""
    def info(self) -> str:
        """The Info text of the project's effects, as `tintwell info PROJECT` prints it."""
    def effects(self) -> list[EffectInfo]:
        """Each effect of the project as `tintwell info --json` gives it."""
    def close(self) -> None:
        """Gives the project's effects back to the host (also when the object goes)."""
    def __enter__(self) -> Project: ...
    def __exit__(self, *args: object) -> None: ...

class Session:
    """One host with Tintwell.so loaded, as one run of the command line; one at a time in a process."""
    def __init__(self, *, threads: Optional[int] = None, profile_dirs: Sequence[_Path] = (),
                 module: Optional[_Path] = None, check_leaks: bool = False) -> None:
        """Loads the module and reads the profile catalogue."""
    @property
    def threads(self) -> int: ...
    @property
    def module(self) -> PathLike[str]: ...
    @property
    def kept_effects(self) -> int: ...
    def close(self) -> None:
        """Sends the setdowns and closes the host; later calls raise UsageError."""
    def __enter__(self) -> Session: ...
    def __exit__(self, *args: object) -> None: ...
    def profiles(self, side: Literal["input", "output"] = "input") -> list[MenuItem]:
        """The converter's profile menu of that side, as `tintwell profiles --json` lists it."""
    def icc(self, name: str, *, linear: bool = False) -> bytes:
        """The ICC bytes of a profile named by its description or given as an ICC file."""
    def convert(self, image: _Array, from_: Union[str, _Path, bytes], to: Union[str, _Path, bytes], *,
                intent: _Intent = "relative", bpc: bool = True,
                linearize_input: bool = False, linearize_output: bool = False, scene_referred: _Scene = "project",
                working_space: Optional[str] = None, working_gamma: _Gamma = "2.2",
                depth: Optional[Literal[8, 16, 32]] = None, dtype: Optional[_DType] = None,
                out: Optional[_Array] = None, embedded_from: Optional[_Path] = None,
                bits: Optional[Literal[10, 12, 16]] = None) -> _Array:
        """Converts the image through "Color Profile Converter", as `tintwell convert` does."""
    def hdr(self, image: _Array, *, amount: float = 100.0, working_space: Optional[str] = None,
            working_gamma: _Gamma = "2.2", depth: Optional[Literal[8, 16, 32]] = None,
            dtype: Optional[_DType] = None, out: Optional[_Array] = None,
            bits: Optional[Literal[10, 12, 16]] = None) -> _Array:
        """Compresses highlights through "HDR Highlight Compression", as `tintwell hdr` does."""
    def open_project(self, path: _Path) -> Project:
        """Opens a saved project, as `tintwell render` and `tintwell info` open it."""
    def save_project(self, path: _Path, from_: Optional[str] = None, to: Optional[str] = None, *,
                     amount: Optional[float] = None, intent: _Intent = "relative", bpc: bool = True,
                     linearize_input: bool = False, linearize_output: bool = False,
                     scene_referred: _Scene = "project", working_space: Optional[str] = None,
                     working_gamma: _Gamma = "2.2") -> None:
        """Saves a project of the converter (from_, to) or of HDR Highlight Compression (amount)."""
    def bake_lut(self, path: Optional[_Path] = None, from_: Optional[str] = None, to: Optional[str] = None, *,
                 project: Optional[_Path] = None, ocio: Optional[_Path] = None, size: int = 65,
                 shaper: Literal["auto", "none", "curve", "log2"] = "auto",
                 range: Optional[tuple[float, float]] = None, cube_style: Optional[Literal["split", "combined"]] = None,
                 clf_depth: Literal["half", "float"] = "float", verify: Optional[_Path] = None,
                 intent: _Intent = "relative", bpc: bool = True, linearize_input: bool = False,
                 linearize_output: bool = False, scene_referred: _Scene = "project",
                 working_space: Optional[str] = None, working_gamma: _Gamma = "2.2") -> LutReport:
        """Bakes a conversion or a saved project's effects into a 3D LUT, as `tintwell lut` does."""

class LutFile(TypedDict):
    files: list[str]
    format: str
    shaper: str
    ffmpeg: Optional[str]

class LutCheck(TypedDict):
    file: str
    pixels: int
    inside: int
    low: float
    high: float
    max_error: float
    mean_error: float
    max_relative: float
    mean_relative: float

class ProfileUsed(TypedDict):
    role: str
    description: str
    file: str
    id: str
    source: str

class LutReport(TypedDict):
    conversion: str
    size: int
    luts: list[LutFile]
    config: Optional[str]
    config_input: str
    config_output: str
    profiles: list[ProfileUsed]
    image: Optional[str]
    checks: list[LutCheck]
    warnings: list[str]

def read_image(path: _Path, *, layer: str = "") -> _Array:
    """Reads an image file through the command line's image code into a new array."""

def read_image_info(path: _Path, *, layer: str = "") -> ImageInfo:
    """What an image file says of itself without reading its pixels."""

def write_image(path: _Path, image: _Array, *, profile: Union[bytes, _Path, None] = None,
                bits: Optional[Literal[8, 10, 12, 16, 32]] = None, compression: Optional[str] = None,
                quality: Optional[int] = None) -> None:
    """Writes the array as an image file through the command line's image code."""
