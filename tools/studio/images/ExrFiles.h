// OpenEXR files read and written directly with the OpenEXR library: scanline and tiled parts, every
// compression, half and float, single- and multi-part files. One layer is the image's color (by
// default R, G, B and A of the unnamed layer, else the only RGB layer; Image::layer picks another);
// every other channel of its part and every other part is carried from an OpenEXR input into an
// OpenEXR output unchanged, with its names, types, sampling and attributes. The functions mirror
// Image.h's and throw Error with a sentence naming the file.
#pragma once

#include <filesystem>
#include <string>

#include "tools/studio/images/Image.h"

namespace tintwell::studio::exr {

// What the file says of its image without reading pixels: size, channels, sample type, chromaticities,
// and the headers and layout that an OpenEXR output carries through (Image::exr).
void ReadImageInfo(const std::filesystem::path& path, Image& image);

// Reads the color layer a band of whole line blocks at a time (about 8 MiB of samples) into the
// reader's buffers, or all at once straight into the float world that `reader.float_world` gives. Fails before `reader.begin` when the file is far shorter than its header's image.
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);

// Writes the image (rows from `source`, top to bottom in bands). An image read from an OpenEXR file
// keeps that file's headers, its other channels and its other parts; the color part is written as
// scanlines in the depth and compression asked for. With `world`, the color samples come from there
// (the same rows as `source` gives, as a float world holds them) instead.
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source);
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source, FloatWorldRows world);

// The sample depth the OpenEXR file of that image gets ("half-float" or "float"); empty when the
// options ask for a depth OpenEXR does not hold.
std::string WrittenDepthName(const Image& image, const WriteOptions& options);

// What the image's OpenEXR input holds besides its color layer, as a message names it ("the channel
// Z and the part 'depth'"); empty when it holds nothing else or the image came from no OpenEXR file.
std::string OtherData(const Image& image);

// Throws a usage error (exit status 2) when a file of `format` written at `output` would lose what
// the image's OpenEXR input holds besides the color layer: only OpenEXR files keep it.
void CheckOutputKeepsAll(const Image& image, FileFormat format, const std::filesystem::path& output);

// The OpenEXR file the image was read from; empty for an image of another file or none.
std::filesystem::path SourcePath(const Image& image);

}  // namespace tintwell::studio::exr
