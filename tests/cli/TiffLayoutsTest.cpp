// TIFF layouts of packed samples (1 to 12 bits), white at zero and palettes, read by the direct TIFF
// backend with the pixels libtiff's own RGBA reader (or OpenImageIO, for codes wider than 8 bits)
// gives, whole, in bands, and through the built tintwell; and files whose strips decode short, which
// are refused in a sentence whichever library reads their layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/images/Image.h"

namespace clitest {
namespace {

using tintwell::studio::Error;
using tintwell::studio::FileFormat;
using tintwell::studio::ReadImage;

struct Layout {
  const char* name;
  uint16_t bits, photometric, samples;
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false;
  bool wide_map = true;   // a palette's entries as 16-bit values (else below 256, as some writers give)
};

constexpr int32_t kWidth = 37, kHeight = 21;   // rows of whole and partial bytes; several strips and tiles

// The file's codes: a deterministic spread over every code of the depth, corners at 0 and max.
std::vector<uint16_t> Codes(const Layout& l) {
  const uint32_t max = (uint32_t(1) << l.bits) - 1;
  std::vector<uint16_t> codes(std::size_t(kWidth) * kHeight * l.samples);
  uint32_t state = 12345u + l.bits * 31u + l.photometric;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    codes[i] = uint16_t((state >> 9) & max);
  }
  codes[0] = 0;
  codes[codes.size() - 1] = uint16_t(max);
  return codes;
}

// `count` codes packed most significant bit first into whole bytes (TIFF's packing of a row).
std::vector<uint8_t> Pack(const uint16_t* codes, std::size_t count, uint16_t bits) {
  std::vector<uint8_t> out((count * bits + 7) / 8, 0);
  if (bits == 16) {   // whole 16-bit samples: in the byte order of the file libtiff writes (the host's)
    std::memcpy(out.data(), codes, out.size());
    return out;
  }
  std::size_t bit = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (int b = bits - 1; b >= 0; --b, ++bit)
      if (codes[i] >> b & 1) out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
  return out;
}

void WriteTiff(const fs::path& path, const Layout& l, const std::vector<uint16_t>& codes) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  const int color = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (l.samples > color) {
    // Associated alpha: the readers compared with give the color samples as they are.
    const uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  }
  std::vector<uint16_t> map[3];
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    const std::size_t entries = std::size_t(1) << l.bits;
    for (int k = 0; k < 3; ++k) {
      map[k].resize(entries);
      for (std::size_t i = 0; i < entries; ++i) {
        const uint16_t v = uint16_t((i * (53 + 71 * k) + 17 * k) % 256);
        map[k][i] = l.wide_map ? uint16_t(v * 257 + (i % 3) * 40) : v;
      }
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  const std::size_t row_codes = std::size_t(kWidth) * l.samples;
  if (l.tiled) {
    const uint32_t tw = 16, th = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
    std::vector<uint16_t> tile_row(std::size_t(tw) * l.samples);
    for (uint32_t ty = 0; ty < uint32_t(kHeight); ty += th)
      for (uint32_t tx = 0; tx < uint32_t(kWidth); tx += tw) {
        std::vector<uint8_t> tile;
        for (uint32_t y = 0; y < th; ++y) {
          std::fill(tile_row.begin(), tile_row.end(), 0);
          for (uint32_t x = 0; x < tw && ty + y < uint32_t(kHeight) && tx + x < uint32_t(kWidth); ++x)
            for (uint16_t s = 0; s < l.samples; ++s)
              tile_row[std::size_t(x) * l.samples + s] = codes[(std::size_t(ty + y) * kWidth + tx + x) * l.samples + s];
          const std::vector<uint8_t> packed = Pack(tile_row.data(), tile_row.size(), l.bits);
          tile.insert(tile.end(), packed.begin(), packed.end());
        }
        ASSERT_GT(TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(), tmsize_t(tile.size())), 0);
      }
  } else {
    const uint32_t strip_rows = 3;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip_rows);
    for (uint32_t y = 0; y < uint32_t(kHeight); y += strip_rows) {
      std::vector<uint8_t> strip;
      for (uint32_t r = y; r < std::min<uint32_t>(y + strip_rows, kHeight); ++r) {
        const std::vector<uint8_t> packed = Pack(&codes[std::size_t(r) * row_codes], row_codes, l.bits);
        strip.insert(strip.end(), packed.begin(), packed.end());
      }
      ASSERT_GT(TIFFWriteEncodedStrip(tif, y / strip_rows, strip.data(), tmsize_t(strip.size())), 0);
    }
  }
  ASSERT_TRUE(TIFFWriteDirectory(tif));
  TIFFClose(tif);
}

// libtiff's own reading of the file as 8-bit RGBA, top row first.
std::vector<uint32_t> LibtiffRgba(const fs::path& path) {
  std::vector<uint32_t> raster(std::size_t(kWidth) * kHeight);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  EXPECT_EQ(TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
  TIFFClose(tif);
  return raster;
}

// OpenImageIO's reading of the file as 16-bit samples, in the file's channels.
std::vector<uint16_t> LibraryU16(const fs::path& path, int& channels) {
  auto in = OIIO::ImageInput::open(path.string());
  EXPECT_TRUE(in) << OIIO::geterror();
  if (!in) return {};
  channels = in->spec().nchannels;
  std::vector<uint16_t> out(std::size_t(kWidth) * kHeight * std::size_t(channels));
  EXPECT_TRUE(in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT16, out.data())) << in->geterror();
  in->close();
  return out;
}

uint16_t U16(const Image& image, std::size_t i) {
  uint16_t v;
  std::memcpy(&v, image.data.data() + 2 * i, 2);
  return v;
}

class TiffLayoutsTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (tintwell::studio::ServedByOpenImageIO(FileFormat::kTiff)) GTEST_SKIP() << "OpenImageIO serves TIFF";
  }
};

// Every layout reads with the pixels of libtiff's RGBA reader (8-bit codes and fewer) or of
// OpenImageIO (wider codes, their bits repeated into 16), as a whole image and through tintwell in
// bands of two rows, which cut across strips and tiles.
TEST_F(TiffLayoutsTest, PackedGrayAndPaletteLayoutsReadAsLibtiffReadsThem) {
  const std::vector<Layout> layouts = {
      {"gray1", 1, PHOTOMETRIC_MINISBLACK, 1},
      {"gray1-white-zero", 1, PHOTOMETRIC_MINISWHITE, 1},
      {"gray2", 2, PHOTOMETRIC_MINISBLACK, 1},
      {"gray2-white-zero", 2, PHOTOMETRIC_MINISWHITE, 1},
      {"gray4", 4, PHOTOMETRIC_MINISBLACK, 1},
      {"gray4-white-zero", 4, PHOTOMETRIC_MINISWHITE, 1},
      {"gray8", 8, PHOTOMETRIC_MINISBLACK, 1},
      {"gray8-white-zero", 8, PHOTOMETRIC_MINISWHITE, 1},
      {"gray8-white-zero-alpha", 8, PHOTOMETRIC_MINISWHITE, 2},
      {"gray1-deflate", 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_ADOBE_DEFLATE},
      {"gray1-packbits", 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_PACKBITS},
      {"gray1-fax4", 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4},
      {"gray1-fax3", 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_CCITTFAX3},
      {"gray2-lzw", 2, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_LZW},
      {"gray1-tiled", 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE, true},
      {"gray4-tiled-deflate", 4, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_ADOBE_DEFLATE, true},
      {"palette1", 1, PHOTOMETRIC_PALETTE, 1},
      {"palette2", 2, PHOTOMETRIC_PALETTE, 1},
      {"palette4", 4, PHOTOMETRIC_PALETTE, 1},
      {"palette8", 8, PHOTOMETRIC_PALETTE, 1},
      {"palette8-narrow-entries", 8, PHOTOMETRIC_PALETTE, 1, COMPRESSION_NONE, false, false},
      {"palette4-tiled-lzw", 4, PHOTOMETRIC_PALETTE, 1, COMPRESSION_LZW, true},
      // Wider codes: compared with OpenImageIO.
      {"gray10", 10, PHOTOMETRIC_MINISBLACK, 1},
      {"gray12-white-zero", 12, PHOTOMETRIC_MINISWHITE, 1},
      {"rgb10", 10, PHOTOMETRIC_RGB, 3},
      {"rgba12-deflate", 12, PHOTOMETRIC_RGB, 4, COMPRESSION_ADOBE_DEFLATE},
      {"rgb12-tiled", 12, PHOTOMETRIC_RGB, 3, COMPRESSION_NONE, true},
      {"gray16-white-zero", 16, PHOTOMETRIC_MINISWHITE, 1},
  };
  ::setenv("TINTWELL_BAND_ROWS", "2", 1);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const fs::path in = Path(std::string(l.name) + ".tif");
    const std::vector<uint16_t> codes = Codes(l);
    WriteTiff(in, l, codes);
    Image image;
    ASSERT_NO_THROW(image = ReadImage(in));
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    const bool alpha = l.samples == (l.photometric == PHOTOMETRIC_RGB ? 4 : 2);
    ASSERT_EQ(image.channels, alpha ? 4 : 3);
    const std::size_t pixels = std::size_t(kWidth) * kHeight;
    int bad = 0;
    if (l.bits <= 8) {
      ASSERT_EQ(image.type, SampleType::kU8);
      const std::vector<uint32_t> rgba = LibtiffRgba(in);
      ASSERT_EQ(rgba.size(), pixels);
      for (std::size_t p = 0; p < pixels && bad < 5; ++p) {
        const uint8_t want[4] = {uint8_t(TIFFGetR(rgba[p])), uint8_t(TIFFGetG(rgba[p])), uint8_t(TIFFGetB(rgba[p])),
                                 uint8_t(TIFFGetA(rgba[p]))};
        for (int c = 0; c < image.channels; ++c)
          if (image.data[p * std::size_t(image.channels) + std::size_t(c)] != want[c]) {
            ADD_FAILURE() << "pixel " << p << " channel " << c << ": " << int(image.data[p * image.channels + c])
                          << ", libtiff gives " << int(want[c]);
            ++bad;
          }
      }
    } else {
      ASSERT_EQ(image.type, SampleType::kU16);
      EXPECT_EQ(image.bits, l.bits == 10 || l.bits == 12 ? l.bits : 16);
      int channels = 0;
      std::vector<uint16_t> library = LibraryU16(in, channels);
      ASSERT_EQ(library.size(), pixels * std::size_t(channels));
      // OpenImageIO keeps white-at-zero codes as they are: inverted here to compare.
      if (l.photometric == PHOTOMETRIC_MINISWHITE)
        for (uint16_t& v : library) v = uint16_t(65535 - v);
      for (std::size_t p = 0; p < pixels && bad < 5; ++p)
        for (int c = 0; c < image.channels; ++c) {
          const int from = channels >= 3 ? c : (c < 3 ? 0 : 1);
          const uint16_t want = library[p * std::size_t(channels) + std::size_t(from)];
          const uint32_t code = codes[p * l.samples + std::size_t(from)];
          const uint16_t repeated = l.bits == 16 ? uint16_t(code) : uint16_t(code << (16 - l.bits) | code >> (2 * l.bits - 16));
          const uint16_t mine = l.photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(65535 - repeated) : repeated;
          const uint16_t got = U16(image, p * std::size_t(image.channels) + std::size_t(c));
          // OpenImageIO scales codes to the nearest 16-bit value: the same codes.
          const auto code_of = [&](uint16_t v) { return (uint32_t(v) * ((1u << l.bits) - 1) + 32767) / 65535; };
          if (code_of(got) != code_of(want) || got != mine) {
            ADD_FAILURE() << "pixel " << p << " channel " << c << ": " << got << ", OpenImageIO gives " << want
                          << ", the code repeated " << mine;
            ++bad;
          }
        }
    }
    // The same through tintwell, read in bands: an identity conversion into a TIFF of the image's depth.
    const fs::path out = Path(std::string(l.name) + "-out.tif");
    const RunResult r = Run({"convert", in.string(), out.string(), "--from", "working", "--to", "working"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image back = ReadImage(out);
    EXPECT_EQ(back.channels, image.channels);
    ASSERT_EQ(back.data.size(), image.data.size());
    if (image.bits == 16) {
      EXPECT_TRUE(back.data == image.data) << "the converted file's pixels differ";
    } else {
      // A 16-bit output holds the codes scaled to the nearest 16-bit value.
      for (std::size_t i = 0; i < back.data.size() / 2 && bad < 5; ++i) {
        const auto code_of = [&](uint16_t v) { return (uint32_t(v) * ((1u << l.bits) - 1) + 32767) / 65535; };
        if (code_of(U16(back, i)) != code_of(U16(image, i))) {
          ADD_FAILURE() << "sample " << i << " of the converted file: " << U16(back, i) << ", read " << U16(image, i);
          ++bad;
        }
      }
    }
  }
  ::unsetenv("TINTWELL_BAND_ROWS");
}

// A strip that decodes to fewer bytes than its rows hold is refused in one sentence naming the file,
// read whole or in bands, and tintwell exits 1 writing nothing: for layouts read directly and for one
// left to OpenImageIO (YCbCr), whose read would report such a file as complete.
TEST_F(TiffLayoutsTest, StripsThatDecodeShortAreRefused) {
  struct Damage {
    const char* name;
    Layout layout;
    // Rewrites the raw bytes of strip `strip` (of all `strips`) of the file.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& raw, uint32_t strip, uint32_t strips)> raw;
  };
  const auto cut_last = [](const std::vector<uint8_t>& raw, uint32_t strip, uint32_t strips) {
    return strip + 1 == strips ? std::vector<uint8_t>(raw.begin(), raw.begin() + std::ptrdiff_t(raw.size() / 2)) : raw;
  };
  // The first strip cut short and the second as long again: the file holds as many bytes as its
  // rows need, but not where they belong. (Compressed only: of uncompressed strips of unequal byte
  // counts, libtiff takes the counts from the rows instead, as a repair.)
  const auto cut_first_pad_second = [](const std::vector<uint8_t>& raw, uint32_t strip, uint32_t) {
    std::vector<uint8_t> bytes = raw;
    if (strip == 0) bytes.resize(raw.size() / 2);
    if (strip == 1) bytes.resize(raw.size() * 2, 0x55);
    return bytes;
  };
  const std::vector<Damage> damages = {
      {"gray1 deflate, last strip cut", {"gray1", 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_ADOBE_DEFLATE}, cut_last},
      {"gray1 uncompressed, last strip cut", {"gray1", 1, PHOTOMETRIC_MINISWHITE, 1}, cut_last},
      // libtiff's fax decoders give rows cut short as warnings, with the rest of the strip never written.
      {"gray1 fax4, last strip cut", {"gray1", 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4}, cut_last},
      {"gray1 fax3, first strip short", {"gray1", 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX3}, cut_first_pad_second},
      {"gray2 packbits, first strip short", {"gray2", 2, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_PACKBITS}, cut_first_pad_second},
      {"palette4 lzw, first strip short", {"palette4", 4, PHOTOMETRIC_PALETTE, 1, COMPRESSION_LZW}, cut_first_pad_second},
      {"palette8 deflate, last strip cut", {"palette8", 8, PHOTOMETRIC_PALETTE, 1, COMPRESSION_ADOBE_DEFLATE}, cut_last},
      {"gray12 uncompressed, last strip cut", {"gray12", 12, PHOTOMETRIC_MINISBLACK, 1}, cut_last},
      {"rgb8 deflate, last strip cut", {"rgb8", 8, PHOTOMETRIC_RGB, 3, COMPRESSION_ADOBE_DEFLATE}, cut_last},
      {"ycbcr deflate (OpenImageIO's), last strip cut", {"ycbcr", 8, PHOTOMETRIC_YCBCR, 3, COMPRESSION_ADOBE_DEFLATE}, cut_last},
      {"ycbcr lzw (OpenImageIO's), first strip short", {"ycbcr", 8, PHOTOMETRIC_YCBCR, 3, COMPRESSION_LZW}, cut_first_pad_second},
      {"ycbcr uncompressed (OpenImageIO's), last strip cut", {"ycbcr", 8, PHOTOMETRIC_YCBCR, 3}, cut_last},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const fs::path sound = Path("sound.tif");
    const fs::path damaged = Path("damaged.tif");
    Layout l = d.layout;
    if (l.photometric == PHOTOMETRIC_YCBCR) {
      // libtiff writes YCbCr samples as given: one of every pixel (no subsampling).
      TIFF* tif = TIFFOpen(sound.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_YCBCR));
      TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
      TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(3));
      std::vector<uint8_t> row(std::size_t(kWidth) * 3);
      for (int32_t y = 0; y < kHeight; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = i % 3 ? uint8_t(128 + (i + y) % 9) : uint8_t(i * 5 + y);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), uint32_t(y), 0), 1);
      }
      TIFFClose(tif);
    } else {
      WriteTiff(sound, l, Codes(l));
    }
    // The sound file reads (so the refusal below is the damage's).
    ASSERT_NO_THROW(ReadImage(sound));
    {
      TIFF* in = TIFFOpen(sound.c_str(), "r");
      ASSERT_NE(in, nullptr);
      TIFF* out = TIFFOpen(damaged.c_str(), "w");
      ASSERT_NE(out, nullptr);
      for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) {
        uint32_t v = 0;
        TIFFGetField(in, tag, &v);
        TIFFSetField(out, tag, v);
      }
      for (ttag_t tag : {TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_BITSPERSAMPLE, TIFFTAG_PHOTOMETRIC, TIFFTAG_COMPRESSION,
                         TIFFTAG_PLANARCONFIG}) {
        uint16_t v = 0;
        TIFFGetField(in, tag, &v);
        TIFFSetField(out, tag, v);
      }
      if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(out, TIFFTAG_YCBCRSUBSAMPLING, uint16_t(1), uint16_t(1));
      uint16_t *red, *green, *blue;
      if (TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue)) TIFFSetField(out, TIFFTAG_COLORMAP, red, green, blue);
      const uint32_t strips = TIFFNumberOfStrips(in);
      const uint64_t* counts = nullptr;
      TIFFGetField(in, TIFFTAG_STRIPBYTECOUNTS, &counts);
      for (uint32_t s = 0; s < strips; ++s) {
        std::vector<uint8_t> raw(std::size_t(counts[s]));
        ASSERT_EQ(TIFFReadRawStrip(in, s, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
        const std::vector<uint8_t> bytes = d.raw(raw, s, strips);
        ASSERT_EQ(TIFFWriteRawStrip(out, s, const_cast<uint8_t*>(bytes.data()), tmsize_t(bytes.size())), tmsize_t(bytes.size()));
      }
      TIFFClose(out);
      TIFFClose(in);
    }
    try {
      ReadImage(damaged);
      ADD_FAILURE() << "read whole without error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot read '" + damaged.string() + "'"));
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    for (const char* band : {"2", "0"}) {
      SCOPED_TRACE(std::string("bands of ") + band + " rows");
      fs::remove(Path("out.tif"));
      if (*band != '0') ::setenv("TINTWELL_BAND_ROWS", band, 1);
      const RunResult r = Run({"convert", damaged.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
      ::unsetenv("TINTWELL_BAND_ROWS");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("tintwell: cannot read '" + damaged.string() + "'", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(Path("out.tif")));
    }
  }
}

// Layouts the direct backend neither reads nor hands on are refused by what they are.
TEST_F(TiffLayoutsTest, LayoutsReadByNeitherLibraryAreRefusedByName) {
  struct Refused {
    const char* name;
    uint16_t bits, format, photometric;
    const char* message;
    uint16_t samples = 1;
  };
  const std::vector<Refused> cases = {
      {"palette16", 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE, "palette image of 16-bit indexes"},
      {"float-white-zero", 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISWHITE, "float samples with white at zero"},
      // Handed to OpenImageIO before, which read it leaving rows unwritten and reported it complete.
      {"rgb-of-one-sample", 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, "is an RGB image of 1 sample a pixel"},
      {"gray-uint32", 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, "32-bit samples of unsigned integers"},
      {"mask", 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MASK, "color encoding this build does not read (photometric 4"},
      // 1-bit gray of 16385 samples a pixel, 31253 pixels wide: a strip of 11 rows asked for 700 MB.
      {"gray-of-many-samples", 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, "has 17 samples a pixel (up to 16 are read)", 17},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = Path(std::string(c.name) + ".tif");
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(4));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(2));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(2));
    std::vector<uint16_t> map(std::size_t(1) << 16, 0);
    if (c.photometric == PHOTOMETRIC_PALETTE) TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    std::vector<uint8_t> rows((4 * c.samples * c.bits + 7) / 8 * 2, 0);
    TIFFWriteEncodedStrip(tif, 0, rows.data(), tmsize_t(rows.size()));
    TIFFClose(tif);
    const RunResult r = Run({"convert", path.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("unsupported format: '" + path.string() + "'"));
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(Path("out.tif")));
  }
}

// Inputs the TIFF fuzz target found (kept in its corpus, which CI replays), each refused in one line
// naming the file, with exit status 1 and no output: before, OpenImageIO read the first two leaving
// rows unwritten with exit status 0, the third asked for 4.6 GB, the fourth's refusal held a line
// break of libtiff's message, and the fax file read in bands gave other rows than read whole.
TEST_F(TiffLayoutsTest, InputsTheFuzzerFoundAreRefusedInOneLine) {
  struct Found {
    const char* file;
    const char* message;
  };
  const std::vector<Found> cases = {
      {"rgb-of-one-1-bit-sample-left-rows-unwritten", "is an RGB image of 1 sample a pixel"},
      {"image-branch-fallback-to-library-icc-overflow", "is an RGB image of 1 sample a pixel"},
      {"gray-of-16385-samples-a-pixel-asked-for-gigabytes", "has 16385 samples a pixel (up to 16 are read)"},
      {"libtiff-message-of-two-lines", "Tag InkNames: Value 1 of NumberOfInks is different"},
      {"deflate-strip-short-reported-complete", "Decoding error"},
      // libtiff's fax decoder returned the strip whole, with rows never written, and a warning only.
      {"fax4-rows-cut-short-reported-whole", "Premature EOL at line 1 of strip 0"},
      {"16000x16000-header-on-236-bytes", "the file ends before its pixels do"},
  };
  const fs::path corpus = fs::path(TINTWELL_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_image_tiff";
  for (const Found& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path in = Path("found.tif");
    WriteBytes(in, ReadBytes(corpus / c.file));
    ASSERT_GT(fs::file_size(in), 0u);
    const RunResult r = Run({"convert", in.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("tintwell: ", 0), 0u) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("'" + in.string() + "'"));
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.tif")));
  }
}

// With OpenImageIO serving TIFF (TINTWELL_OPENIMAGEIO_FORMATS=tiff), the files it reads short are
// refused as the direct backend refuses them, before the library reads them; sound files of every
// layout the library reads still convert. Before, these three converted with exit status 0, their
// rows never written.
TEST_F(CliTest, WithOpenImageIOServingTiffFilesItReadsShortAreRefused) {
  struct Found {
    const char* file;
    const char* message;
  };
  const std::vector<Found> damaged = {
      {"deflate-strip-short-reported-complete", "Decoding error"},
      {"fax4-rows-cut-short-reported-whole", "Premature EOL at line 1 of strip 0"},
      {"rgb-of-one-1-bit-sample-left-rows-unwritten", "is an RGB image of 1 sample a pixel"},
  };
  const std::vector<Layout> sound = {
      {"rgb8", 8, PHOTOMETRIC_RGB, 3},
      {"rgb16-deflate", 16, PHOTOMETRIC_RGB, 3, COMPRESSION_ADOBE_DEFLATE},
      {"gray8-tiled", 8, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_LZW, true},
      {"gray1-fax4", 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_CCITTFAX4},
  };
  const fs::path corpus = fs::path(TINTWELL_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_image_tiff";
  ::setenv("TINTWELL_OPENIMAGEIO_FORMATS", "tiff", 1);
  for (const Found& c : damaged) {
    SCOPED_TRACE(c.file);
    const fs::path in = Path("found.tif");
    WriteBytes(in, ReadBytes(corpus / c.file));
    const RunResult r = Run({"convert", in.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("'" + in.string() + "'"));
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.tif")));
  }
  for (const Layout& l : sound) {
    SCOPED_TRACE(l.name);
    const fs::path in = Path(std::string(l.name) + ".tif");
    WriteTiff(in, l, Codes(l));
    const RunResult r = Run({"convert", in.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(Path("out.tif")));
    fs::remove(Path("out.tif"));
  }
  ::unsetenv("TINTWELL_OPENIMAGEIO_FORMATS");
}

// TIFF bytes under a PNG name and PNG bytes under a TIFF name are read by the backend of their bytes,
// with the pixels they give under their own name; damaged ones are refused in one line. (Before,
// OpenImageIO read them: its PNG reader leaks on damaged rows, and it reads some TIFF layouts leaving
// rows unwritten.)
TEST_F(TiffLayoutsTest, BytesOfTheOtherDirectFormatAreReadByTheirOwnBackend) {
  const fs::path seeds = fs::path(TINTWELL_SOURCE_DIR) / "fuzz" / "corpus";
  struct Swapped {
    const char* seed;     // under fuzz/corpus
    const char* own;      // the extension of its bytes
    const char* other;    // the extension it is read under
    const char* refusal;  // null: reads
  };
  const std::vector<Swapped> cases = {
      {"fuzz_image_png/rgba16-interlaced", ".png", ".tif", nullptr},
      {"fuzz_image_png/palette8-trns", ".png", ".tiff", nullptr},
      {"fuzz_image_tiff/gray1-white-zero-fax4", ".tif", ".png", nullptr},
      {"fuzz_image_tiff/rgba8-planar-tiles", ".tif", ".png", nullptr},
      {"fuzz_image_tiff/png-bytes-of-damaged-rows", ".png", ".tif", "the file ends before its pixels do"},
  };
  for (const Swapped& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::vector<uint8_t> bytes = ReadBytes(seeds / c.seed);
    ASSERT_FALSE(bytes.empty());
    const fs::path own = Path(std::string("own") + c.own);
    const fs::path other = Path(std::string("other") + c.other);
    WriteBytes(own, bytes);
    WriteBytes(other, bytes);
    const RunResult r = Run({"convert", other.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
    if (c.refusal) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, ::testing::HasSubstr("tintwell: cannot read '" + other.string() + "': " + c.refusal));
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(Path("out.tif")));
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const Image read_own = ReadImage(own);
    const Image read_other = ReadImage(other);
    EXPECT_EQ(read_other.width, read_own.width);
    EXPECT_EQ(read_other.channels, read_own.channels);
    EXPECT_TRUE(read_other.data == read_own.data) << "other pixels under the other name";
    EXPECT_TRUE(ReadImage(Path("out.tif")).data == read_own.data) << "the converted file's pixels differ";
    fs::remove(Path("out.tif"));
  }
}

}  // namespace
}  // namespace clitest
