// Writes the seed corpora of the image-file fuzz targets into fuzz/corpus/fuzz_image_<family>/ (run
// from the fuzz build: `fuzz_make_image_seeds <source>/fuzz/corpus`). Each seed is a small valid file
// of one layout the tests and users give the tool, made by an independent writer (libtiff, libpng,
// OpenImageIO for OpenEXR and DPX, and this program's own few lines for Cineon), so that the fuzzer
// starts from every path a reader takes. The seeds are committed; this program remakes them.
#include <lcms2.h>
#include <OpenImageIO/imageio.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main, before the first seed function runs; SeedPath reads it for each path it
// builds, so no writer may run earlier.
fs::path g_root;
// Counts failed checks rather than files: a seed whose write failed and whose file is then missing
// adds two. A nonzero value makes main return 1.
int g_failures = 0;

// Seeds stay well under the fuzzer's input limit (scripts/fuzz: -max_len=16384).
constexpr std::size_t kMaxSeedBytes = 12 * 1024;

// Creates the family's directory on the way, which does nothing when it already exists, so a
// writer can open the returned path at once. This overload of create_directories throws when the
// directory can't be made.
fs::path SeedPath(const std::string& family, const std::string& name) {
  fs::create_directories(g_root / ("fuzz_image_" + family));
  return g_root / ("fuzz_image_" + family) / name;
}

// Reports a failure and carries on, so that one run shows the trouble with several seeds; main
// turns the count into the exit code.
void Check(bool ok, const fs::path& path, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", path.string().c_str(), what.c_str());
  ++g_failures;
}

// Call it once the file is closed, as buffered bytes don't count in the size on disk until then.
// The error_code overload turns a missing file into a failed check instead of an exception.
void CheckSize(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  Check(!ec && size <= kMaxSeedBytes, path, "missing or larger than " + std::to_string(kMaxSeedBytes) + " bytes");
}

// Truncates what an earlier run left, so that a shorter seed doesn't keep the tail of a longer
// one. The stream closes when the function returns, and CheckSize can follow.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  Check(bool(out), path, "cannot write");
}

// A smooth pattern with edges, as normalized samples (0..1; float layouts go beyond).
float Sample(int x, int y, int c, int w, int h, bool beyond) {
  // The sine keeps v between 0.05 and 0.95, so the callers can scale it to an integer code without
  // clamping. The factor c + 1 gives the channels different horizontal frequencies, which makes
  // swapped or shifted channels differ; at x = 0 and y = 0 each channel is 0.5.
  const float v = 0.5f + 0.45f * std::sin(float(x * (c + 1)) / float(w) * 3.0f + float(y) / float(h) * 2.0f);
  // With `beyond` set, the top right pixel alone leaves the unit range: 4.0 in channel 0, 5.0 in
  // channel 1, and so on.
  return beyond && x == w - 1 && y == 0 ? 4.0f + float(c) : v;
}

// The bytes of a profile, its creation date fixed (the header's bytes 24 to 35), so that the seeds
// come out the same on every run.
Bytes Saved(cmsHPROFILE p) {
  // Takes over the profile: the caller must not use or close p afterwards. The first call, with no
  // buffer, asks for the size; the second fills a buffer of that size.
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  // Six big-endian 16-bit numbers, as ICC stores a date, starting with the year: the bytes 0x07,
  // 0xEA read as 0x07EA.
  const uint8_t date[12] = {0x07, 0xEA, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5};
  // Patched in the saved bytes, since lcms puts the current time into a profile it creates, and
  // two runs would otherwise differ.
  std::memcpy(bytes.data() + 24, date, sizeof date);
  return bytes;
}

Bytes IccSrgb() { return Saved(cmsCreate_sRGBProfile()); }

// The profile for gray images; an sRGB profile describes three channels and would not match them.
// The curve is freed before saving because the profile keeps its own copy, while the profile
// itself is closed by Saved.
Bytes IccGray() {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), g);
  cmsFreeToneCurve(g);
  return Saved(p);
}

// ---- TIFF (libtiff) -------------------------------------------------------------------------------

struct TiffSeed {
  // Also the file's name, without an extension; two seeds of one family with the same name would
  // overwrite each other.
  const char* name;
  int channels;        // 1, 2 (gray + alpha), 3, 4
  int bits;            // 8, 16, 32
  int format;          // SAMPLEFORMAT_UINT, _IEEEFP, _INT
  int compression;     // COMPRESSION_*
  // True stores each channel as its own plane, one sample per pixel, instead of interleaving the
  // channels.
  bool planar;
  // The side of a square tile in pixels. TIFF wants a multiple of 16.
  int tile;            // 0: strips
  // Read only when tile is 0, so the tiled seeds leave it at 0.
  int rows_per_strip;
  bool icc;
  // 1 means none, 2 differences neighboring samples, 3 is the floating-point predictor and needs
  // IEEE samples. It belongs to the LZW and Deflate codecs, so leave it at 1 with other
  // compressions.
  int predictor = 1;
  int photometric = -1;   // -1: from the channels
};

// Sets the tags first, since libtiff needs the layout before it accepts pixels, then sends tiles
// or rows through one shared `fill`. The first refused write stops further writes through `ok`,
// but the file is still closed and then checked.
void WriteTiff(const TiffSeed& s) {
  const fs::path path = SeedPath("tiff", s.name);
  // Neither side is a multiple of 16, so tiled seeds have partly filled tiles: two across and one
  // down, the second tile holding just columns 16 to 18.
  const int w = 19, h = 13;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  Check(tif != nullptr, path, "cannot open");
  if (!tif) return;
  // An explicit photometric wins; otherwise one or two channels mean gray and three or four mean
  // RGB.
  const int photometric = s.photometric >= 0 ? s.photometric : s.channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  // Must follow the compression tag: libtiff knows the predictor tag only once a codec that
  // supports it has been chosen.
  if (s.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  // A channel beyond those the photometric accounts for must be declared as extra. Gray uses one
  // and RGB three, so the second or fourth is alpha here; in CMYK the fourth channel is an ink,
  // and so the photometric is tested too.
  if (s.channels == 2 || (s.channels == 4 && photometric == PHOTOMETRIC_RGB)) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (s.icc) {
    // The profile's color space has to match the image's. libtiff copies the bytes, so the vector
    // may end with this block.
    const Bytes icc = s.channels <= 2 ? IccGray() : IccSrgb();
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  }
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "fuzz seed");
  TIFFSetField(tif, TIFFTAG_DATETIME, "2026:01:02 03:04:05");
  // Interleaved RGB gives one plane of three samples per pixel; planar RGB gives three planes of
  // one. The loops below serve both cases through these two counts.
  const int planes = s.planar ? s.channels : 1;
  const int per_pixel = s.planar ? 1 : s.channels;
  const std::size_t sample = std::size_t(s.bits / 8);
  // Writes one sample at `out` in the file's sample type, in host byte order, which is what
  // libtiff expects. In a planar file c stays 0, so the plane number stands in as the channel;
  // without that, the planes would be identical.
  const auto fill = [&](uint8_t* out, int x, int y, int plane, int c) {
    const float v = Sample(x, y, s.planar ? plane : c, w, h, s.format == SAMPLEFORMAT_IEEEFP);
    if (s.format == SAMPLEFORMAT_IEEEFP && s.bits == 32) {
      std::memcpy(out, &v, 4);
    } else if (s.format == SAMPLEFORMAT_IEEEFP && s.bits == 16) {
      // 0x3800 is 0.5 as a half, and adding less than 1024 changes only the mantissa. v = 0.5
      // gives 511 and so 0x39FF, about 0.75. The remainder also folds the out-of-range pixel back:
      // 4.0 gives 4092 % 1024 = 1020, so these halves stay below 1.
      const uint16_t half = uint16_t(0x3800 + uint16_t(v * 1023.0f) % 1024);   // values of 0.5 .. 1
      std::memcpy(out, &half, 2);
    } else if (s.bits == 16) {
      // The signed 16-bit seed comes through here too, so its codes above 32767 are negative
      // numbers to a reader.
      const uint16_t u = uint16_t(std::lround(v * 65535.0f));
      std::memcpy(out, &u, 2);
    } else {
      out[0] = uint8_t(std::lround(v * 255.0f));
    }
  };
  bool ok = true;
  if (s.tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    // A tile is handed over at full size even where it hangs over the image's edge, so the buffer
    // depends on the tile's side and not on w and h.
    std::vector<uint8_t> tile(std::size_t(s.tile) * std::size_t(s.tile) * std::size_t(per_pixel) * sample);
    for (int plane = 0; plane < planes; ++plane)
      for (int ty = 0; ty < h; ty += s.tile)
        for (int tx = 0; tx < w; tx += s.tile) {
          // Cleared for each tile, so that the part beyond the image holds zeros and not samples
          // left from the tile before.
          std::fill(tile.begin(), tile.end(), 0);
          for (int y = 0; y < s.tile; ++y)
            for (int x = 0; x < s.tile; ++x)
              for (int c = 0; c < per_pixel; ++c)
                if (tx + x < w && ty + y < h)
                  fill(&tile[((std::size_t(y) * std::size_t(s.tile) + std::size_t(x)) * std::size_t(per_pixel) + std::size_t(c)) * sample],
                       tx + x, ty + y, plane, c);
          ok = ok && TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(plane)) >= 0;
        }
  } else {
    // The height needn't divide evenly: 5 rows per strip splits the 13 rows into strips of 5, 5
    // and 3.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
    std::vector<uint8_t> row(std::size_t(w) * std::size_t(per_pixel) * sample);
    // The plane is the outer loop because compressed strips have to be written in order, top to
    // bottom, one plane after the other.
    for (int plane = 0; plane < planes; ++plane)
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < per_pixel; ++c) fill(&row[(std::size_t(x) * std::size_t(per_pixel) + std::size_t(c)) * sample], x, y, plane, c);
        ok = ok && TIFFWriteScanline(tif, row.data(), uint32_t(y), uint16_t(plane)) >= 0;
      }
  }
  // Closing writes the last buffered strip and the directory, so the size can't be checked before
  // it.
  TIFFClose(tif);
  Check(ok, path, "libtiff refused a write");
  CheckSize(path);
}

// A palette image: the tool reads it as RGB or refuses it in a sentence.
void WritePaletteTiff() {
  const fs::path path = SeedPath("tiff", "palette-8");
  const int w = 17, h = 9;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return Check(false, path, "cannot open");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
  std::vector<uint16_t> r(256), g(256), b(256);
  // Colormap entries are 16 bits wide, and a factor of 257 spreads 0 to 255 exactly over 0 to
  // 65535. Red rises, green falls and blue wraps, as in i = 40: 280 % 256 = 24. The distinct ramps
  // show a mixed-up order of the three tables.
  for (int i = 0; i < 256; ++i) r[i] = uint16_t(i * 257), g[i] = uint16_t((255 - i) * 257), b[i] = uint16_t((i * 7 % 256) * 257);
  TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  std::vector<uint8_t> row(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    // The largest index is 16 * 13 + 8 * 3 = 232, so the sum fits a byte without wrapping.
    for (int x = 0; x < w; ++x) row[std::size_t(x)] = uint8_t(x * 13 + y * 3);
    TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
  }
  TIFFClose(tif);
  CheckSize(path);
}

// Samples of 1 to 16 bits packed most significant bit first, each row from a byte's start (gray of
// both photometrics, palettes, 10- and 12-bit RGB), in strips or tiles.
struct PackedTiffSeed {
  const char* name;
  // One interleaved plane: `samples` counts the channels of a pixel and `bits` the width of each,
  // which need not divide 8.
  int samples, bits, photometric, compression;
  int tile;   // 0: strips of 3 rows
};

// Works like WriteTiff, except that samples don't start on byte boundaries, so whole rows are
// built by `packed_row` instead of placing one sample at a time.
void WritePackedTiff(const PackedTiffSeed& s) {
  const fs::path path = SeedPath("tiff", s.name);
  const int w = 21, h = 11;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return Check(false, path, "cannot open");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
  // The same rule as in WriteTiff: a fourth channel beside RGB, or a second beside gray, has to be
  // declared as alpha.
  if ((s.photometric == PHOTOMETRIC_RGB && s.samples == 4) || (s.photometric != PHOTOMETRIC_RGB && s.samples == 2)) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::vector<uint16_t> map[3];
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    for (int k = 0; k < 3; ++k) {
      // A colormap needs exactly one entry per possible code: 2 for 1 bit, 16 for 4 bits. libtiff
      // takes the length from BITSPERSAMPLE, so a shorter table would be read past its end.
      map[k].resize(std::size_t(1) << s.bits);
      // The three tables step by 40, 120 and 200, modulo 256, then widen to 16 bits. Entry 7 of
      // the first is 280 % 256 = 24, stored as 24 * 257 = 6168.
      for (std::size_t i = 0; i < map[k].size(); ++i) map[k][i] = uint16_t((i * (40 + 80 * std::size_t(k)) % 256) * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  const uint32_t max = (1u << s.bits) - 1;
  // A row of `columns` pixels from column x0 of row y, packed.
  const auto packed_row = [&](int x0, int columns, int y) {
    // Rounds up to whole bytes, and the spare bits at the end stay zero. 21 one-bit pixels take
    // (21 + 7) / 8 = 3 bytes; 21 pixels of 10-bit RGB are 630 bits, or 79 bytes.
    std::vector<uint8_t> out((std::size_t(columns) * std::size_t(s.samples) * std::size_t(s.bits) + 7) / 8, 0);
    std::size_t bit = 0;
    for (int x = x0; x < x0 + columns; ++x)
      for (int c = 0; c < s.samples; ++c) {
        // Pixels past the right or bottom edge, which occur only in tiles, are coded as 0. At 1
        // bit the rounding acts as a threshold at one half.
        const uint32_t code = x < w && y < h ? uint32_t(std::lround(Sample(x, y, c, w, h, false) * float(max))) & max : 0;
        // Walks the code from its top bit down while `bit` runs on through the row, so a sample
        // may cross a byte boundary. A 4-bit code 0101 starting at bit 4 sets bits 5 and 7, which
        // are 0x04 and 0x01 of the first byte.
        for (int b = s.bits - 1; b >= 0; --b, ++bit)
          if (code >> b & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      }
    return out;
  };
  bool ok = true;
  if (s.tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tile);
    for (int ty = 0; ty < h; ty += s.tile)
      for (int tx = 0; tx < w; tx += s.tile) {
        std::vector<uint8_t> tile;
        // Rows of a tile are packed separately, so each starts on a byte as TIFF requires. Sixteen
        // pixels of 12-bit RGBA make 96 bytes a row and 1536 bytes a tile.
        for (int y = ty; y < ty + s.tile; ++y) {
          const std::vector<uint8_t> row = packed_row(tx, s.tile, y);
          tile.insert(tile.end(), row.begin(), row.end());
        }
        // This call wants the tile's number rather than its position, so TIFFComputeTile derives
        // it; that depends on the tile size set above.
        ok = ok && TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, uint32_t(tx), uint32_t(ty), 0, 0), tile.data(),
                                        tmsize_t(tile.size())) >= 0;
      }
  } else {
    // Eleven rows make strips of 3, 3, 3 and 2, so the last one is short.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
    for (int y = 0; y < h; ++y) {
      std::vector<uint8_t> row = packed_row(0, w, y);
      ok = ok && TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) >= 0;
    }
  }
  TIFFClose(tif);
  Check(ok, path, "libtiff refused a write");
  CheckSize(path);
}

// YCbCr, a layout the tool leaves to OpenImageIO: samples of every pixel (no subsampling), and JPEG
// with the chroma halved both ways.
void WriteYcbcrTiff(const char* name, int compression) {
  const fs::path path = SeedPath("tiff", name);
  const int w = 16, h = 8;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return Check(false, path, "cannot open");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  // Eight rows is the full height, so there is a single strip. With chroma halved vertically, a
  // JPEG strip other than the last has to hold a multiple of 16 rows, which matters if the image
  // is made taller.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<uint8_t> row(std::size_t(w) * 3);
  bool ok = true;
  if (compression == COMPRESSION_JPEG) {
    // The JPEG codec takes RGB rows and makes the subsampled YCbCr itself.
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    // A setting of the JPEG codec and not a tag in the file; libtiff accepts it only after the
    // compression has been set to JPEG.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
  } else {
    // Has to be written out, because TIFF's default is 2, 2. Under the default, rows of three
    // bytes per pixel would not be the layout libtiff expects.
    TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
  }
  for (int y = 0; y < h; ++y) {
    // The same pattern serves both cases: without compression the three bytes are stored directly
    // as Y, Cb and Cr, while the JPEG codec takes them as RGB and converts them.
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[std::size_t(x) * 3 + std::size_t(c)] = uint8_t(std::lround(Sample(x, y, c, w, h, false) * 255.0f));
    ok = ok && TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) >= 0;
  }
  TIFFClose(tif);
  Check(ok, path, "libtiff refused a write");
  CheckSize(path);
}

// Runs the tables of seeds through their writers. To add a layout, add a row with a new name and
// keep the file small, as CheckSize fails a seed above the limit.
void TiffSeeds() {
  // Columns follow the fields of TiffSeed, and rows may stop after `icc` to take the defaults. The
  // CMYK row has to spell out predictor 1 to reach the photometric behind it.
  const TiffSeed seeds[] = {
      {"rgb8-none-strips", 3, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, 4, false},
      {"rgb8-lzw-icc", 3, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, 5, true},
      {"rgba8-deflate-predictor", 4, 8, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 0, 13, false, 2},
      {"rgb16-packbits", 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_PACKBITS, false, 0, 3, false},
      {"rgba16-tiles", 4, 16, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, false, 16, 0, false},
      {"rgb16-planar", 3, 16, SAMPLEFORMAT_UINT, COMPRESSION_NONE, true, 0, 6, true},
      {"rgba8-planar-tiles", 4, 8, SAMPLEFORMAT_UINT, COMPRESSION_LZW, true, 16, 0, false},
      {"rgbhalf-deflate", 3, 16, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE, false, 0, 7, false},
      {"rgbafloat-none", 4, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, false, 0, 2, false},
      {"rgbfloat-predictor3-tiles", 3, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_ADOBE_DEFLATE, false, 16, 0, false, 3},
      {"gray8-strips-icc", 1, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, 2, true},
      {"gray16-lzw", 1, 16, SAMPLEFORMAT_UINT, COMPRESSION_LZW, false, 0, 4, false},
      {"grayalpha8", 2, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, 13, false},
      {"grayfloat-tiles", 1, 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE, false, 16, 0, false},
      // Layouts the tool refuses, in a sentence: CMYK, signed samples.
      {"cmyk8", 4, 8, SAMPLEFORMAT_UINT, COMPRESSION_NONE, false, 0, 13, false, 1, PHOTOMETRIC_SEPARATED},
      {"rgb16-signed", 3, 16, SAMPLEFORMAT_INT, COMPRESSION_NONE, false, 0, 13, false},
  };
  for (const TiffSeed& s : seeds) WriteTiff(s);
  WritePaletteTiff();
  // CCITT fax coding works on 1-bit images only, so its row must keep one sample of one bit.
  const PackedTiffSeed packed[] = {
      {"gray1-none", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0},
      {"gray1-white-zero-packbits", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, 0},
      {"gray1-white-zero-fax4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 0},
      {"gray2-lzw", 1, 2, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 0},
      {"gray4-white-zero-deflate-tiles", 1, 4, PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE, 16},
      {"grayalpha4-none", 2, 4, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0},
      {"palette1-none", 1, 1, PHOTOMETRIC_PALETTE, COMPRESSION_NONE, 0},
      {"palette4-lzw", 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW, 0},
      {"gray12-none", 1, 12, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 0},
      {"rgb10-deflate", 3, 10, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0},
      {"rgba12-tiles", 4, 12, PHOTOMETRIC_RGB, COMPRESSION_NONE, 16},
  };
  for (const PackedTiffSeed& s : packed) WritePackedTiff(s);
  WriteYcbcrTiff("ycbcr-none", COMPRESSION_NONE);
  WriteYcbcrTiff("ycbcr-jpeg", COMPRESSION_JPEG);
}

// ---- PNG (libpng) ---------------------------------------------------------------------------------

struct PngSeed {
  const char* name;
  // Must form a pair that PNG allows with `bits`: RGB and the alpha types take 8 or 16, a palette
  // at most 8.
  int color_type;      // PNG_COLOR_TYPE_*
  int bits;            // 1, 2, 4, 8, 16
  bool interlaced;
  bool icc;
  bool chunks;         // gAMA, cHRM, tEXt, pHYs, and a cICP chunk
  bool transparency;   // tRNS
};

// The order of calls matters: the header and ancillary data are set on `info`, png_write_info
// emits them, the extra chunk and the byte swap come next, and the pixels go last.
void WritePng(const PngSeed& s) {
  const fs::path path = SeedPath("png", s.name);
  const int w = 21, h = 11;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Check(false, path, "cannot open");
  // With no error handler given, libpng prints its message and jumps to the setjmp point below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error in the calls below resumes here with a nonzero value. The write struct and the
  // file are then released, and the seed counts as failed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return Check(false, path, "libpng refused a write");
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, w, h, s.bits, s.color_type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    // The largest index is 15, giving 240, 15 and 105, so no component wraps.
    for (int i = 0; i < 16; ++i) palette[i] = {png_byte(i * 16), png_byte(255 - i * 16), png_byte(i * 7)};
    // 2 bits give 4 entries and 4 bits give 16. 8 bits are capped at the 16 colors that exist, and
    // for that reason the pixel loop keeps its 8-bit indexes below 16.
    png_set_PLTE(png, info, palette, 1 << std::min(s.bits, 4));
    if (s.transparency) {
      // Covers just the first four palette entries; PNG treats the entries after them as opaque.
      png_byte alpha[4] = {0, 64, 128, 200};
      png_set_tRNS(png, info, alpha, 4, nullptr);
    }
  } else if (s.transparency) {
    // Without a palette, tRNS names one color that is fully transparent, here code 1 in each
    // channel. PNG forbids the chunk in types that have an alpha channel, so the table sets it for
    // plain gray and RGB only.
    png_color_16 key{};
    key.red = key.green = key.blue = key.gray = 1;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (s.icc) {
    // The mask's bit is set for palettes as well as RGB, so a palette image gets the sRGB profile:
    // its colors are RGB even though it stores one index per pixel.
    const Bytes icc = (s.color_type & PNG_COLOR_MASK_COLOR) ? IccSrgb() : IccGray();
    png_set_iCCP(png, info, "seed", PNG_COMPRESSION_TYPE_BASE, icc.data(), png_uint_32(icc.size()));
  }
  if (s.chunks) {
    png_set_gAMA(png, info, 1.0 / 2.2);
    // The white point comes first, then red, green and blue, as x and y pairs.
    png_set_cHRM(png, info, 0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06);
    // Pixels per metre: 2835 * 0.0254 is about 72 per inch.
    png_set_pHYs(png, info, 2835, 2835, PNG_RESOLUTION_METER);
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("Description");
    text.text = const_cast<char*>("fuzz seed");
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  if (s.chunks) {
    // Coding-independent code points (BT.709 primaries, sRGB transfer, RGB, full range), before IDAT.
    const png_byte cicp[4] = {1, 13, 0, 1};
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("cICP"), cicp, 4);
  }
  // PNG stores 16-bit samples big-endian, so libpng swaps them on the way out. As a write
  // transformation it has to be set after png_write_info.
  if (s.bits == 16) png_set_swap(png);   // rows below are little-endian 16-bit samples
  const int channels = png_get_channels(png, info);
  // libpng rounds a row up to whole bytes: 21 pixels of 1 bit take 3 bytes, and of 2 bits take 6.
  // Palettes count as one channel.
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Starts as zeros, which the branch for depths below 8 relies on, since it ORs its codes in. The
  // whole image is kept because png_write_image goes over the rows once per pass when interlacing.
  std::vector<png_byte> image(row_bytes * std::size_t(h));
  std::vector<png_bytep> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    png_bytep row = image.data() + std::size_t(y) * row_bytes;
    rows[std::size_t(y)] = row;
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const float v = Sample(x, y, c, w, h, false);
        const std::size_t i = std::size_t(x) * std::size_t(channels) + std::size_t(c);
        if (s.bits == 16) {
          const uint16_t u = uint16_t(std::lround(v * 65535.0f));
          std::memcpy(row + 2 * i, &u, 2);
        } else if (s.bits == 8) {
          row[i] = png_byte(s.color_type == PNG_COLOR_TYPE_PALETTE ? (x + y) % 16 : std::lround(v * 255.0f));
        } else {
          const int max = (1 << s.bits) - 1;
          // Palette indexes wrap at max + 1, so they stay within the entries written above; gray
          // is scaled to the full range of the depth.
          const int code = s.color_type == PNG_COLOR_TYPE_PALETTE ? (x + y) % (max + 1) : int(std::lround(v * float(max)));
          const std::size_t bit = i * std::size_t(s.bits);
          // The leftmost pixel takes the high bits. At 2 bits, sample 5 starts at bit 10: byte 1,
          // shifted by 8 - 2 - 2 = 4, so code 3 sets 0x30. Depths 1, 2 and 4 divide 8, so a sample
          // stays within one byte.
          row[bit / 8] = png_byte(row[bit / 8] | (code << (8 - s.bits - int(bit % 8))));
        }
      }
  }
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  CheckSize(path);
}

void PngSeeds() {
  // After the depth the flags are interlaced, icc, chunks and transparency, in that order; for
  // instance, rgb8-interlaced-icc sets the first three.
  const PngSeed seeds[] = {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false, false, false},
      {"rgba8-icc", PNG_COLOR_TYPE_RGBA, 8, false, true, false, false},
      {"rgb16-chunks", PNG_COLOR_TYPE_RGB, 16, false, false, true, false},
      {"rgba16-interlaced", PNG_COLOR_TYPE_RGBA, 16, true, false, false, false},
      {"rgb8-interlaced-icc", PNG_COLOR_TYPE_RGB, 8, true, true, true, false},
      {"gray1", PNG_COLOR_TYPE_GRAY, 1, false, false, false, false},
      {"gray4-transparent", PNG_COLOR_TYPE_GRAY, 4, false, false, false, true},
      {"gray8-icc", PNG_COLOR_TYPE_GRAY, 8, false, true, false, false},
      {"gray16-interlaced", PNG_COLOR_TYPE_GRAY, 16, true, false, false, false},
      {"grayalpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false, false, false},
      {"grayalpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false, true, false},
      {"palette2", PNG_COLOR_TYPE_PALETTE, 2, false, false, false, false},
      {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, false, false, false, true},
      {"palette4-interlaced", PNG_COLOR_TYPE_PALETTE, 4, true, false, true, true},
      {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, false, false, false, true},
  };
  for (const PngSeed& s : seeds) WritePng(s);
}

// ---- OpenEXR and DPX (OpenImageIO's writers) --------------------------------------------------------

// A file of one or more parts (OpenEXR multi-part), each filled with the pattern.
void WriteParts(const char* format, const fs::path& path, std::vector<OIIO::ImageSpec> specs) {
  // A fixed date, so that the seeds come out the same on every run.
  for (OIIO::ImageSpec& spec : specs) spec.attribute("DateTime", "2026:01:02 03:04:05");
  auto out = OIIO::ImageOutput::create(format);
  if (!out) return Check(false, path, "no writer: " + OIIO::geterror());
  const bool multi = specs.size() > 1;
  // OpenEXR needs the headers of all parts before the first pixel, so a multi-part file is opened
  // with the whole array. This also opens the first part for writing.
  bool ok = multi ? out->open(path.string(), int(specs.size()), specs.data()) : out->open(path.string(), specs[0]);
  for (std::size_t p = 0; ok && p < specs.size(); ++p) {
    const OIIO::ImageSpec& spec = specs[p];
    // Moves on to the next part, in the order in which the parts were declared at the first open;
    // the first part needs no second open.
    if (p > 0) ok = out->open(path.string(), spec, OIIO::ImageOutput::AppendSubimage);
    // Interleaved floats whatever the file stores. OpenImageIO converts them to the file's types
    // and cuts them into tiles where the spec asks for them, so this one loop serves every layout.
    // Integer formats get values within 0 to 1.
    std::vector<float> samples(std::size_t(spec.width) * std::size_t(spec.height) * std::size_t(spec.nchannels));
    for (int y = 0; y < spec.height; ++y)
      for (int x = 0; x < spec.width; ++x)
        for (int c = 0; c < spec.nchannels; ++c)
          samples[(std::size_t(y) * std::size_t(spec.width) + std::size_t(x)) * std::size_t(spec.nchannels) + std::size_t(c)] =
              Sample(x, y, c, spec.width, spec.height, spec.format.is_floating_point());
    ok = ok && out->write_image(OIIO::TypeDesc::FLOAT, samples.data());
  }
  // The message is fetched before closing, while it still tells about the writes.
  const std::string error = out->geterror();
  // close stands on the left so that it runs even after a failed write; the other way round, &&
  // would skip it.
  ok = out->close() && ok;
  Check(ok, path, "write failed: " + error);
  CheckSize(path);
}

// Builds a spec with named channels. The constructor assigns alpha from the channel count alone,
// so both special channels are reset and looked up by exact name: in R, G, B, id the fourth
// channel is not alpha.
OIIO::ImageSpec Spec(int w, int h, std::vector<std::string> channels, OIIO::TypeDesc type) {
  OIIO::ImageSpec spec(w, h, int(channels.size()), type);
  spec.channelnames = std::move(channels);
  spec.alpha_channel = -1;
  for (int c = 0; c < spec.nchannels; ++c)
    if (spec.channelnames[std::size_t(c)] == "A") spec.alpha_channel = c;
  spec.z_channel = -1;
  for (int c = 0; c < spec.nchannels; ++c)
    if (spec.channelnames[std::size_t(c)] == "Z") spec.z_channel = c;
  return spec;
}

void ExrSeeds() {
  const auto path = [](const std::string& name) { return SeedPath("exr", name); };
  const std::vector<std::string> rgb{"R", "G", "B"}, rgba{"R", "G", "B", "A"};
  // Every compression, scanline, half RGBA (and float RGB for a few).
  for (const char* compression : {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"}) {
    // Twelve rows fit one block of the compressors that pack 16 or more lines together, while
    // none, rle and zips store a line at a time.
    OIIO::ImageSpec spec = Spec(16, 12, rgba, OIIO::TypeDesc::HALF);
    spec.attribute("compression", compression);
    WriteParts("openexr", path(std::string("half-rgba-") + compression), {spec});
  }
  for (const char* compression : {"none", "zip", "piz", "pxr24"}) {
    OIIO::ImageSpec spec = Spec(13, 9, rgb, OIIO::TypeDesc::FLOAT);
    spec.attribute("compression", compression);
    WriteParts("openexr", path(std::string("float-rgb-") + compression), {spec});
  }
  {
    // Tiled, with a data window inside a larger display window, and mip levels.
    OIIO::ImageSpec spec = Spec(18, 14, rgba, OIIO::TypeDesc::HALF);
    // Tiles of 8 over 18 by 14 make three across and two down; the last column is 2 pixels wide
    // and the lower row 6 high.
    spec.tile_width = spec.tile_height = 8;
    spec.attribute("compression", "zip");
    WriteParts("openexr", path("half-rgba-tiled-zip"), {spec});
    OIIO::ImageSpec windowed = Spec(12, 10, rgb, OIIO::TypeDesc::FLOAT);
    // The data window covers columns 3 to 14 and rows 2 to 11 of a 20 by 16 display window.
    windowed.x = 3, windowed.y = 2;
    windowed.full_x = 0, windowed.full_y = 0, windowed.full_width = 20, windowed.full_height = 16;
    // Larger than the 12 by 10 data window, so the image is one partly filled tile.
    windowed.tile_width = windowed.tile_height = 16;
    windowed.attribute("compression", "rle");
    WriteParts("openexr", path("float-rgb-tiled-data-window"), {windowed});
  }
  {
    // Chromaticities, and the attributes a pipeline's files carry (carried through to outputs).
    OIIO::ImageSpec spec = Spec(10, 8, rgb, OIIO::TypeDesc::HALF);
    spec.attribute("compression", "zip");
    // The x and y pairs of red, green, blue and then white, the order of OpenEXR's chromaticities
    // attribute; the PNG call above puts white first.
    const float acescg[8] = {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};
    spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), acescg);
    spec.attribute("owner", "fuzz seed");
    spec.attribute("capDate", "2026:01:02 03:04:05");
    // 24000/1001 is about 23.976. The temporary vector lives until the call returns, which is long
    // enough because the spec keeps a copy.
    spec.attribute("framesPerSecond", OIIO::TypeRational, std::vector<int>{24000, 1001}.data());
    const unsigned timecode[2] = {0x01020304u, 0u};
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
    spec.attribute("custom:exposure", 1.5f);
    spec.attribute("custom:frame", 1001);
    const float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    spec.attribute("worldToCamera", OIIO::TypeMatrix, matrix);
    WriteParts("openexr", path("half-rgb-chromaticities-attributes"), {spec});
  }
  // Channels beside the color: depth, render layers, a luminance-only file, mixed types.
  WriteParts("openexr", path("half-rgbaz"), {Spec(9, 7, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::HALF)});
  WriteParts("openexr", path("half-layers"), {Spec(9, 7, {"diffuse.R", "diffuse.G", "diffuse.B", "specular.R", "specular.G",
                                               "specular.B"}, OIIO::TypeDesc::HALF)});
  WriteParts("openexr", path("half-y"), {Spec(11, 6, {"Y"}, OIIO::TypeDesc::HALF)});
  {
    OIIO::ImageSpec mixed = Spec(8, 6, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::HALF);
    // One type per channel, in the order of the names, so the list must be as long as the channel
    // list. The samples still go in as floats and are converted channel by channel.
    mixed.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF,
                            OIIO::TypeDesc::FLOAT};
    WriteParts("openexr", path("mixed-rgbaz"), {mixed});
    OIIO::ImageSpec uints = Spec(8, 6, {"R", "G", "B", "id"}, OIIO::TypeDesc::HALF);
    uints.channelformats = {OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::HALF, OIIO::TypeDesc::UINT32};
    WriteParts("openexr", path("half-rgb-uint-id"), {uints});
  }
  {
    // Multi-part: the beauty, then a depth part and a smaller part of float samples; and two tiled parts.
    OIIO::ImageSpec beauty = Spec(10, 8, rgba, OIIO::TypeDesc::HALF);
    // OpenEXR requires a distinct name for each part of a multi-part file.
    beauty.attribute("name", "beauty");
    beauty.attribute("compression", "zip");
    OIIO::ImageSpec depth = Spec(10, 8, {"Z"}, OIIO::TypeDesc::FLOAT);
    depth.attribute("name", "depth");
    OIIO::ImageSpec small = Spec(5, 4, rgb, OIIO::TypeDesc::FLOAT);
    small.attribute("name", "small");
    small.full_width = 10, small.full_height = 8;   // every part shares the display window
    WriteParts("openexr", path("multipart"), {beauty, depth, small});
    OIIO::ImageSpec tiled = Spec(10, 8, rgb, OIIO::TypeDesc::HALF);
    // Ten columns over tiles of 8 give a second tile just 2 pixels wide.
    tiled.tile_width = tiled.tile_height = 8;
    tiled.attribute("name", "rgb");
    OIIO::ImageSpec tiled_depth = Spec(10, 8, {"Z"}, OIIO::TypeDesc::FLOAT);
    tiled_depth.tile_width = tiled_depth.tile_height = 8;
    tiled_depth.attribute("name", "depth");
    WriteParts("openexr", path("multipart-tiled"), {tiled, tiled_depth});
  }
}

void DpxSeeds() {
  const auto path = [](const std::string& name) { return SeedPath("dpx", name); };
  struct DpxSeed {
    const char* name;
    int channels;
    OIIO::TypeDesc type;
    // The depth stored in the file. 10 and 12 bits travel in UINT16 samples, so `type` alone can't
    // tell them apart.
    int bits;
    // An empty string leaves the packing to the writer.
    const char* packing;
    const char* transfer;
  };
  const DpxSeed seeds[] = {
      {"rgb8", 3, OIIO::TypeDesc::UINT8, 8, "", "Linear"},
      {"rgb10-filled-a", 3, OIIO::TypeDesc::UINT16, 10, "Filled, method A", "Printing density"},
      {"rgb10-filled-b", 3, OIIO::TypeDesc::UINT16, 10, "Filled, method B", "Logarithmic"},
      {"rgb10-packed", 3, OIIO::TypeDesc::UINT16, 10, "Packed", "ITU-R 709-4"},
      {"rgba10-packed", 4, OIIO::TypeDesc::UINT16, 10, "Packed", "ITU-R 709-4"},
      {"rgb12-filled-a", 3, OIIO::TypeDesc::UINT16, 12, "Filled, method A", "Unspecified video"},
      {"rgba12-packed", 4, OIIO::TypeDesc::UINT16, 12, "Packed", "Linear"},
      {"rgb16", 3, OIIO::TypeDesc::UINT16, 16, "", "ITU-R 709-4"},
      {"rgba16", 4, OIIO::TypeDesc::UINT16, 16, "", "User defined"},
      {"rgbfloat", 3, OIIO::TypeDesc::FLOAT, 32, "", "Linear"},
      {"luma10", 1, OIIO::TypeDesc::UINT16, 10, "Filled, method A", "Printing density"},
  };
  for (const DpxSeed& s : seeds) {
    OIIO::ImageSpec spec(11, 7, s.channels, s.type);
    if (s.channels == 4) spec.alpha_channel = 3;
    if (s.channels == 1) spec.channelnames = {"Y"};
    // For 8 and 32 the sample type already fixes the depth, so the attribute is left out.
    if (s.bits != 8 && s.bits != 32) spec.attribute("oiio:BitsPerSample", s.bits);
    if (*s.packing) spec.attribute("dpx:Packing", s.packing);
    spec.attribute("dpx:Transfer", s.transfer);
    // The colorimetric field takes the same text as the transfer, so one column of the table
    // drives both.
    spec.attribute("dpx:Colorimetric", s.transfer);
    spec.attribute("dpx:FrameRate", 24.0f);
    spec.attribute("smpte:TimeCode", OIIO::TypeTimeCode, std::vector<unsigned>{0x10203040u, 0u}.data());
    spec.attribute("ImageDescription", "fuzz seed");
    WriteParts("dpx", path(s.name), {spec});
  }
  {
    // Differs from rgb10-filled-a mainly in its byte order, so that a reader's swapping path gets
    // a seed too.
    OIIO::ImageSpec little(9, 5, 3, OIIO::TypeDesc::UINT16);
    little.attribute("oiio:BitsPerSample", 10);
    little.attribute("oiio:Endian", "little");
    little.attribute("dpx:Packing", "Filled, method A");
    WriteParts("dpx", path("rgb10-little-endian"), {little});
  }
}

// ---- Cineon (its header written here, big-endian, 10-bit samples three to a 32-bit word) --------

void Put32(Bytes& b, std::size_t at, uint32_t v) {
  // Shifts by 24, 16, 8 and 0, so the result is big-endian on any host: 2048 becomes 00 00 08 00.
  // The caller makes sure that at + 4 is within the buffer.
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// Stores the float's IEEE bits in the same byte order; memcpy reads them without breaking the
// aliasing rules.
void PutF(Bytes& b, std::size_t at, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  Put32(b, at, v);
}

// Cineon: a 1024-byte generic header, a 1024-byte film header, then the pixels at offset 2048.
Bytes Cineon(int w, int h, int channels, int bits) {
  constexpr std::size_t kDataOffset = 2048;
  // Rows are padded to whole 32-bit words. At 10 bits, 12 RGB pixels are 36 samples, or 12 words;
  // at 8 bits, 7 RGB pixels are 21 bytes, rounded up to 6 words with 3 bytes of padding.
  const std::size_t words_per_row = bits == 10 ? (std::size_t(w) * std::size_t(channels) + 2) / 3
                                               : (std::size_t(w) * std::size_t(channels) * std::size_t(bits / 8) + 3) / 4;
  // Filled with zeros, so header fields not set below, the ends of the text fields and the row
  // padding are 0. The RGB 10-bit seed comes to 2048 + 12 * 4 * 6 = 2336 bytes.
  Bytes b(kDataOffset + words_per_row * 4 * std::size_t(h), 0);
  Put32(b, 0, 0x802A5FD7u);                       // magic
  Put32(b, 4, uint32_t(kDataOffset));             // offset of the pixels
  Put32(b, 8, 1024);                              // generic header length
  Put32(b, 12, 1024);                             // industry header length
  Put32(b, 16, 0);                                // user data length
  Put32(b, 20, uint32_t(b.size()));               // file size
  std::memcpy(&b[24], "V4.5", 4);
  std::memcpy(&b[32], "seed.cin", 8);
  std::memcpy(&b[132], "2026:01:02", 10);
  std::memcpy(&b[144], "03:04:05", 8);
  b[192] = 0;                                     // orientation: left to right, top to bottom
  b[193] = uint8_t(channels);
  for (int c = 0; c < channels; ++c) {
    // One 28-byte record per channel. Eight of them would end at 196 + 8 * 28 = 420, where the
    // chromaticities start, so `channels` must not exceed 8.
    const std::size_t at = 196 + std::size_t(c) * 28;
    b[at] = 0;                                    // universal metric
    b[at + 1] = uint8_t(channels == 1 ? 0 : c + 1);   // gray, or red, green, blue
    b[at + 2] = uint8_t(bits);
    Put32(b, at + 4, uint32_t(w));
    Put32(b, at + 8, uint32_t(h));
    PutF(b, at + 12, 0.0f);
    PutF(b, at + 16, 0.0f);
    // The highest code at this depth, 1023 for 10 bits and 255 for 8; the quantity it stands for
    // follows.
    PutF(b, at + 20, float((1 << bits) - 1));
    PutF(b, at + 24, 2.048f);
  }
  const float xy[8] = {0.3127f, 0.3290f, 0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f};
  // Eight floats fill bytes 420 to 451, right up to the text at 452.
  for (int i = 0; i < 8; ++i) PutF(b, 420 + std::size_t(i) * 4, xy[i]);
  std::memcpy(&b[452], "fuzz seed", 9);
  b[680] = 0;                                     // interleave: pixels
  b[681] = 5;                                     // packing: 32-bit words, samples left-justified
  b[682] = 0;                                     // unsigned
  b[683] = 0;                                     // positive image
  // The sum is 1048, which is 24 bytes into the film header.
  PutF(b, 712 + 200 + 64 + 32 + 32 + 8, 1.0f);   // gamma
  for (int y = 0; y < h; ++y) {
    uint8_t* row = &b[kDataOffset + std::size_t(y) * words_per_row * 4];
    if (bits == 10) {
      for (std::size_t word = 0; word < words_per_row; ++word) {
        uint32_t v = 0;
        for (int k = 0; k < 3; ++k) {
          const std::size_t i = word * 3 + std::size_t(k);
          // Samples run on from word to word, so the index gives both pixel and channel. RGB puts
          // one pixel in a word; gray puts three pixels there, as word 1 with k = 2 is pixel 5.
          const int x = int(i / std::size_t(channels)), c = int(i % std::size_t(channels));
          // Slots after the last pixel of a row are 0, for widths whose samples don't fill the
          // last word.
          const uint32_t code = x < w ? uint32_t(std::lround(Sample(x, y, c, w, h, false) * 1023.0f)) : 0;
          // The shifts are 22, 12 and 2, which leaves the two lowest bits 0. Codes 1023, 0 and 1
          // give 0xFFC00004.
          v |= code << (22 - 10 * k);
        }
        row[word * 4] = uint8_t(v >> 24), row[word * 4 + 1] = uint8_t(v >> 16);
        row[word * 4 + 2] = uint8_t(v >> 8), row[word * 4 + 3] = uint8_t(v);
      }
    } else {
      // Bytes go in directly and end where the pixels do; the padding keeps its zeros.
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < channels; ++c) row[std::size_t(x) * std::size_t(channels) + std::size_t(c)] =
            uint8_t(std::lround(Sample(x, y, c, w, h, false) * 255.0f));
    }
  }
  return b;
}

// The sizes cover a row of exactly full words for RGB and gray at 10 bits, and a padded row at 8
// bits. The list of names in the last loop must match the files written above it.
void CineonSeeds() {
  WriteBytes(SeedPath("cineon", "rgb10"), Cineon(12, 6, 3, 10));
  WriteBytes(SeedPath("cineon", "gray10"), Cineon(9, 5, 1, 10));
  WriteBytes(SeedPath("cineon", "rgb8"), Cineon(7, 4, 3, 8));
  for (const char* name : {"rgb10", "gray10", "rgb8"}) CheckSize(SeedPath("cineon", name));
}

}  // namespace

// Returns 0 when the checks passed, 1 when some failed and 2 for a wrong number of arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // Turns off libtiff's warnings only; its errors still reach stderr beside the lines from Check.
  TIFFSetWarningHandler(nullptr);
  TiffSeeds();
  PngSeeds();
  ExrSeeds();
  DpxSeeds();
  CineonSeeds();
  if (g_failures) {
    std::fprintf(stderr, "%d seed(s) not written\n", g_failures);
    return 1;
  }
  std::printf("image seeds written to %s\n", g_root.string().c_str());
  return 0;
}
