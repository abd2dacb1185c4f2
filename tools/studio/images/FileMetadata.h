// What a file said beyond its pixels, in a form every image-file backend reads and writes: attributes
// named as OpenImageIO names them ("DateTime", "FramesPerSecond", "smpte:TimeCode", "Exif:..."), so
// that a file read by one backend is written by another with the same fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tintwell::studio {

struct FileAttribute {
  enum class Base : uint8_t { kUInt8, kInt8, kUInt16, kInt16, kUInt32, kInt32, kUInt64, kInt64, kHalf, kFloat, kDouble, kString };
  // What a group of values means beyond its numbers, where a writer needs to know.
  enum class Meaning : uint8_t { kPlain, kTimeCode, kKeyCode, kRational, kColor, kPoint, kVector, kNormal, kBox };
  std::string name;
  Base base = Base::kString;
  uint8_t aggregate = 1;               // values per element: 1, or 2..16 for vectors and matrices
  Meaning meaning = Meaning::kPlain;
  int count = 1;                       // elements
  bool array = false;                  // an array (of `count`, which may be 1) rather than one element
  std::vector<uint8_t> bytes;          // the values, host order (not for strings)
  std::vector<std::string> strings;    // Base::kString: `count` strings

  static std::size_t BaseBytes(Base base) noexcept {
    switch (base) {
      case Base::kUInt8: case Base::kInt8: return 1;
      case Base::kUInt16: case Base::kInt16: case Base::kHalf: return 2;
      case Base::kUInt32: case Base::kInt32: case Base::kFloat: return 4;
      case Base::kUInt64: case Base::kInt64: case Base::kDouble: return 8;
      case Base::kString: return 0;
    }
    return 0;
  }
  std::size_t Values() const noexcept { return std::size_t(aggregate) * std::size_t(count > 0 ? count : 1); }

  static FileAttribute Text(std::string name, std::string value) {
    FileAttribute a;
    a.name = std::move(name);
    a.strings.push_back(std::move(value));
    return a;
  }
  template <class T>
  static FileAttribute Numbers(std::string name, Base base, const std::vector<T>& values, uint8_t aggregate = 1,
                               Meaning meaning = Meaning::kPlain) {
    FileAttribute a;
    a.name = std::move(name);
    a.base = base;
    a.aggregate = aggregate;
    a.meaning = meaning;
    a.count = int(values.size() / aggregate);
    a.bytes.resize(values.size() * sizeof(T));
    std::memcpy(a.bytes.data(), values.data(), a.bytes.size());
    return a;
  }
  // The first value as a number (integers, floats); none for strings and empty attributes.
  std::optional<double> Number(std::size_t i = 0) const noexcept {
    const std::size_t size = BaseBytes(base);
    if (!size || bytes.size() < (i + 1) * size) return std::nullopt;
    const uint8_t* p = bytes.data() + i * size;
    const auto get = [p](auto v) { std::memcpy(&v, p, sizeof v); return double(v); };
    switch (base) {
      case Base::kUInt8: return get(uint8_t());
      case Base::kInt8: return get(int8_t());
      case Base::kUInt16: return get(uint16_t());
      case Base::kInt16: return get(int16_t());
      case Base::kUInt32: return get(uint32_t());
      case Base::kInt32: return get(int32_t());
      case Base::kUInt64: return get(uint64_t());
      case Base::kInt64: return get(int64_t());
      case Base::kFloat: return get(float());
      case Base::kDouble: return get(double());
      default: return std::nullopt;
    }
  }
};

// The attributes of the input that the output carries (everything but the pixel layout, the
// compression and the color, which the output sets itself), and what the writers need to know of the
// input file.
struct FileMetadata {
  std::vector<FileAttribute> attributes;
  int source_bits = 0;   // the input file's integer sample depth, kept where the output format holds it
  // The input file's modification time as TIFF writes dates ("YYYY:MM:DD HH:MM:SS"): the date of an
  // output whose input carried none, where a writer would stamp the time of writing instead, so that
  // the same input gives the same file on every run.
  std::string file_date;
  // The input file's format (the format table's library name, "tiff") and compression ("lzw", "zip",
  // "none"; its level where the file says it): a TIFF output of a TIFF input keeps that compression.
  std::string source_format;
  std::string compression;
  std::optional<int> compression_level;

  const FileAttribute* Find(std::string_view name) const noexcept {
    for (const FileAttribute& a : attributes)
      if (a.name.size() == name.size() && strncasecmp(a.name.c_str(), name.data(), name.size()) == 0) return &a;
    return nullptr;
  }
  std::string Text(std::string_view name) const {
    const FileAttribute* a = Find(name);
    return a && a->base == FileAttribute::Base::kString && !a->strings.empty() ? a->strings[0] : std::string();
  }
  void Set(FileAttribute attribute) {
    for (FileAttribute& a : attributes)
      if (strcasecmp(a.name.c_str(), attribute.name.c_str()) == 0) {
        a = std::move(attribute);
        return;
      }
    attributes.push_back(std::move(attribute));
  }
};

}  // namespace tintwell::studio
