// import tintwell: the Tintwell effects hosted exactly as the command line hosts them, on NumPy arrays.
// The bindings parse, call the host-side library (tools/studio) and report; what they do is the
// library's. Every render releases the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/Host.h"
#include "tools/python/Arrays.h"
#include "tools/python/PythonSession.h"
#include "tools/studio/base/Installation.h"
#include "tools/studio/base/Processors.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Values.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/lut/Bake.h"
#include "tools/studio/profiles/Engine.h"
#include "tools/studio/profiles/Profiles.h"
#include "tools/studio/session/Render.h"
#include "tools/studio/session/Work.h"

namespace py = pybind11;
using namespace py::literals;

namespace tintwell::python {
namespace {

using studio::SampleType;

// A failure of a call that reads or writes a file the caller named: raised as tintwell.FileError.
class FileFailure : public studio::Error {
 public:
  explicit FileFailure(const studio::Error& error) : studio::Error(error.what(), error.exit_code()) {}
};

// Runs a call that reads or writes the caller's files: its failures (not its usage errors) are
// FileFailures.
template <class F>
auto FileCall(F&& call) {
  try {
    return call();
  } catch (const FileFailure&) {
    throw;
  } catch (const studio::Error& error) {
    if (error.exit_code() == studio::kExitUsage) throw;
    throw FileFailure(error);
  }
}

// The module's exception and warning classes, alive as long as the interpreter (never released: the
// process may end after the interpreter has gone).
py::handle g_error, g_usage_error, g_file_error, g_warning;

[[noreturn]] void Raise(py::handle kind, const std::string& message, int exit_code) {
  py::object error = py::reinterpret_borrow<py::object>(kind)(message);
  error.attr("exit_code") = exit_code;
  PyErr_SetObject(kind.ptr(), error.ptr());
  throw py::error_already_set();
}

// What the library told while the call ran, as tintwell.Warning warnings.
void WarnKept(Core& core) {
  for (const std::string& line : core.messages().Take())
    if (PyErr_WarnEx(g_warning.ptr(), line.c_str(), 2) != 0) throw py::error_already_set();
}

studio::ProjectSettings ProjectOf(const std::optional<std::string>& working_space, const std::string& working_gamma) {
  studio::ProjectSettings project;
  if (working_space && working_space->empty()) throw studio::UsageError("working_space needs a profile description");
  project.working_space = working_space;
  project.working_gamma = studio::ParseChoice("working_gamma", working_gamma, studio::kWorkingGammaWords) == 0
                              ? OCH_KRO_WorkingGamma_2_2
                              : OCH_KRO_WorkingGamma_2_4;
  return project;
}

// bytes, bytearray or memoryview as the bytes they hold.
std::string BytesOf(const py::object& value) {
  return py::bytes(py::module_::import("builtins").attr("bytes")(value)).cast<std::string>();
}

// A profile given to from_ or to: a name or a path (str or os.PathLike) as --from and --to take them,
// or ICC bytes (such as read_image_info(path)["icc"]), which enter as an ICC file of those bytes does:
// written to a temporary file for the set-up, which is removed with this object.
class ProfileGiven {
 public:
  ProfileGiven(const py::object& value, const char* what) : what_(std::string("the ICC bytes given as ") + what) {
    if (py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value) ||
        py::isinstance<py::memoryview>(value)) {
      bytes_ = BytesOf(value);
      if (bytes_->empty()) throw studio::UsageError(std::string(what) + " is empty ICC bytes");
      return;
    }
    if (py::isinstance<py::str>(value) || py::hasattr(value, "__fspath__")) {
      name_ = py::str(py::module_::import("os").attr("fspath")(value)).cast<std::string>();
      return;
    }
    throw studio::UsageError(std::string(what) + " must be a profile name, the path of an ICC file or ICC bytes, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  ~ProfileGiven() {
    std::error_code ec;
    if (!temp_.empty()) std::filesystem::remove(temp_, ec);
  }
  ProfileGiven(const ProfileGiven&) = delete;
  ProfileGiven& operator=(const ProfileGiven&) = delete;

  // The name the settings take: for bytes, the temporary file (written on first use, without the GIL).
  const std::string& Name() {
    if (bytes_ && temp_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "tintwell-profile-XXXXXX").string();
      const int fd = mkstemp(pattern.data());
      if (fd < 0) throw studio::Error("cannot write a temporary ICC file: " + std::string(std::strerror(errno)));
      temp_ = pattern;
      const char* at = bytes_->data();
      for (std::size_t left = bytes_->size(); left > 0;) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fd);
          throw studio::Error("cannot write a temporary ICC file: " + std::string(std::strerror(errno)));
        }
        at += n;
        left -= std::size_t(n);
      }
      ::close(fd);
      name_ = temp_.string();
    }
    return name_;
  }
  // A message that names the temporary file, naming what it holds instead.
  std::string Named(std::string message) const {
    if (temp_.empty()) return message;
    const std::string file = "'" + temp_.string() + "'";
    for (std::size_t at = message.find(file); at != std::string::npos; at = message.find(file, at))
      message.replace(at, file.size(), what_);
    return message;
  }
  // What stands for the profile among the kept effects: the bytes themselves, not the file's name.
  std::optional<std::string> Key() const {
    return bytes_ ? std::optional<std::string>("icc\x1e" + *bytes_) : std::nullopt;
  }

 private:
  std::string what_;
  std::string name_;
  std::optional<std::string> bytes_;
  std::filesystem::path temp_;
};

studio::ConversionSettings ConversionOf(const std::string& from, const std::string& to, const std::string& intent,
                                        bool bpc, bool linearize_input, bool linearize_output,
                                        const std::string& scene_referred,
                                        const std::optional<std::string>& working_space,
                                        const std::string& working_gamma) {
  studio::ConversionSettings s;
  if (from.empty()) throw studio::UsageError("from_ needs a profile name");
  if (to.empty()) throw studio::UsageError("to needs a profile name");
  s.from = from;
  s.to = to;
  s.intent = int(studio::ParseChoice("intent", intent, studio::kIntentWords)) + 1;
  s.black_point_compensation = bpc;
  s.linearize_input = linearize_input;
  s.linearize_output = linearize_output;
  s.scene_referred = int(studio::ParseChoice("scene_referred", scene_referred, studio::kSceneReferredWords)) + 1;
  s.project = ProjectOf(working_space, working_gamma);
  return s;
}

double AmountOf(double amount) {
  if (!std::isfinite(amount) || amount < 0 || amount > 100) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", amount);
    throw studio::UsageError(std::string("amount must be a number from 0 to 100, not ") + text);
  }
  return amount;
}

// The array a render writes: `out` when given (checked against the input), else a new one of the
// input's size and channels, of `dtype` or the type the command line's output file would take.
py::array ResultArray(const ArrayPixels& in, SampleType default_type, const py::object& dtype,
                      const std::optional<py::array>& out) {
  if (out) {
    if (!dtype.is_none()) throw studio::UsageError("give dtype or out, not both (out's dtype is the result's)");
    const ArrayPixels o = DescribeArray(*out, "out", true);
    if (o.height != in.height || o.width != in.width || o.channels != in.channels)
      throw studio::UsageError("out must have the image's shape, " + std::to_string(in.height) + "x" +
                               std::to_string(in.width) + "x" + std::to_string(in.channels) + ", not " +
                               std::to_string(o.height) + "x" + std::to_string(o.width) + "x" + std::to_string(o.channels));
    return *out;
  }
  const SampleType type = dtype.is_none() ? default_type : SampleTypeOf(dtype);
  return NewArray(in.height, in.width, in.channels, type);
}

// Renders the image through prepared effects, the GIL released.
py::array RenderArray(Core& core, const std::shared_ptr<const Prepared>& prepared, const py::array& image,
                      std::optional<int> depth, const py::object& dtype, const std::optional<py::array>& out,
                      std::optional<int> bits) {
  ArrayPixels in = DescribeArray(image, "the image", false);
  if (bits) {
    if (*bits != 10 && *bits != 12 && *bits != 16)
      throw studio::UsageError("bits must be 10, 12 or 16, not " + std::to_string(*bits));
    if (in.type != SampleType::kU16 && *bits != 16)
      throw studio::UsageError("bits goes with uint16 images (the 10- and 12-bit codes read_image gives)");
    in.bits = *bits;
  }
  py::array result = ResultArray(in, core.ResultType(*prepared, in, depth), dtype, out);
  const ArrayPixels o = DescribeArray(result, "out", true);
  {
    py::gil_scoped_release unlocked;
    core.Render(*prepared, in, o, depth);
  }
  WarnKept(core);
  return result;
}

// A LUT's report as `tintwell lut --json` gives it.
py::dict LutReportDict(const studio::LutReport& report) {
  const auto path_or_none = [](const std::optional<std::filesystem::path>& path) -> py::object {
    return path ? py::object(py::str(path->string())) : py::object(py::none());
  };
  py::list luts, checks, profiles;
  for (const studio::LutFileReport& lut : report.luts) {
    py::list files;
    for (const std::filesystem::path& file : lut.files) files.append(file.string());
    luts.append(py::dict("files"_a = files, "format"_a = lut.format, "shaper"_a = lut.shaper,
                         "ffmpeg"_a = lut.ffmpeg.empty() ? py::object(py::none()) : py::object(py::str(lut.ffmpeg))));
  }
  for (const studio::LutCheckReport& c : report.checks)
    checks.append(py::dict("file"_a = c.file.string(), "pixels"_a = c.pixels, "inside"_a = c.inside, "low"_a = c.low,
                           "high"_a = c.high, "max_error"_a = c.max_error, "mean_error"_a = c.mean_error,
                           "max_relative"_a = c.max_relative, "mean_relative"_a = c.mean_relative));
  for (const studio::ProfileReport& p : report.profiles)
    profiles.append(py::dict("role"_a = p.role, "description"_a = p.description, "file"_a = p.file, "id"_a = p.id,
                             "source"_a = p.source));
  return py::dict("conversion"_a = report.conversion, "size"_a = report.size, "luts"_a = luts,
                  "config"_a = path_or_none(report.config), "config_input"_a = report.config_input,
                  "config_output"_a = report.config_output, "profiles"_a = profiles,
                  "image"_a = path_or_none(report.image), "checks"_a = checks, "warnings"_a = report.warnings);
}

// The Python Session: the shared core, which projects opened through it keep alive.
class Session {
 public:
  Session(std::optional<int> threads, const std::vector<std::filesystem::path>& profile_dirs,
          const std::optional<std::filesystem::path>& module, bool check_leaks) {
    studio::HostSetup setup;
    setup.profile_dirs = profile_dirs;
    setup.module = module.value_or(std::filesystem::path());
    setup.check_leaks = check_leaks;
    setup.progress = false;
    py::gil_scoped_release unlocked;   // the profile catalogue is read meanwhile
    core_ = std::make_shared<Core>(setup, threads);
  }

  const std::shared_ptr<Core>& core() const { return core_; }

  void Close() {
    std::string failure;
    {
      py::gil_scoped_release unlocked;
      failure = core_->Close();
    }
    if (!failure.empty()) throw studio::Error(failure);
  }

  py::list Profiles(const std::string& side) {
    const bool input = studio::ParseChoice("side", side, {"input", "output"}) == 0;
    studio::MenuReport menu;
    {
      py::gil_scoped_release unlocked;
      const auto lock = core_->Lock();
      studio::Session& session = core_->session();
      corvane::Composition& comp = session.NewComposition({});
      corvane::Project& project = comp.project();
      try {
        corvane::EffectInstance& fx = session.AddInstance(comp, studio::kConverterMatchName);
        menu = studio::ReadProfileMenu(fx, input).report;
      } catch (...) {
        session.host().CloseProject(project);
        throw;
      }
      session.host().CloseProject(project);
    }
    static const char* const kinds[] = {"working", "separator", "profile", "embedded"};
    py::list entries;
    for (const studio::MenuEntry& e : menu.entries) {
      const auto none_if_empty = [](const std::string& text) -> py::object {
        return text.empty() ? py::object(py::none()) : py::object(py::str(text));
      };
      entries.append(py::dict("value"_a = e.value, "kind"_a = kinds[int(e.kind)], "text"_a = e.text,
                              "name"_a = none_if_empty(e.name), "group"_a = none_if_empty(e.group),
                              "file"_a = none_if_empty(e.file), "id"_a = none_if_empty(e.id)));
    }
    return entries;
  }

  py::bytes Icc(const std::string& name, bool linear) {
    std::vector<uint8_t> bytes;
    {
      py::gil_scoped_release unlocked;
      const auto lock = core_->Lock();
      studio::EngineProfile profile;
      std::error_code ec;
      if (std::filesystem::is_regular_file(name, ec)) {
        std::ifstream file(name, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        profile = studio::ProfileFromBytes(data, "'" + name + "'");
      } else {
        profile = studio::ProfileFromDescription(name);
      }
      if (linear) profile = studio::LinearProfile(profile);
      bytes = studio::ProfileBytes(profile);
    }
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  std::shared_ptr<const Prepared> Conversion(studio::ConversionSettings settings, ProfileGiven& from, ProfileGiven& to,
                                             const std::optional<std::filesystem::path>& embedded_from) {
    std::shared_ptr<const Prepared> prepared;
    {
      py::gil_scoped_release unlocked;
      settings.from = from.Name();
      settings.to = to.Name();
      const auto lock = core_->Lock();
      // The file "embedded" reads is the caller's: its failures are file errors.
      try {
        prepared = embedded_from ? FileCall([&] { return core_->Conversion(settings, embedded_from, from.Key(), to.Key()); })
                                 : core_->Conversion(settings, embedded_from, from.Key(), to.Key());
      } catch (const FileFailure&) {
        throw;
      } catch (const studio::Error& error) {
        throw studio::Error(to.Named(from.Named(error.what())), error.exit_code());
      }
    }
    WarnKept(*core_);
    return prepared;
  }

  std::shared_ptr<const Prepared> Compression(double amount, const studio::ProjectSettings& project) {
    std::shared_ptr<const Prepared> prepared;
    {
      py::gil_scoped_release unlocked;
      const auto lock = core_->Lock();
      prepared = core_->Compression(amount, project);
    }
    WarnKept(*core_);
    return prepared;
  }

  // Bakes a conversion set up anew, or a saved project's effects, as `tintwell lut` does.
  studio::LutReport BakeLut(const studio::BakeSettings& settings,
                            const std::optional<studio::ConversionSettings>& conversion,
                            const std::optional<std::filesystem::path>& project) {
    studio::LutReport report;
    {
      py::gil_scoped_release unlocked;
      FileCall([&] {
        studio::CheckBakeDestinations(settings);
        return 0;
      });
      const auto lock = core_->Lock();
      studio::Session& session = core_->session();
      studio::PreparedWork work = project ? FileCall([&] { return studio::OpenProjectWork(session, project->string()); })
                                          : studio::PrepareConversion(session, *conversion, nullptr);
      try {
        report = FileCall([&] { return studio::BakeLut(session, work, settings); });
      } catch (...) {
        session.host().CloseProject(*work.project);
        throw;
      }
      session.host().CloseProject(*work.project);
    }
    WarnKept(*core_);
    if (report.status == "error") throw studio::Error(report.error, report.exit_status);
    return report;
  }

  // Saves a project of one effect set up anew: the converter (from_ and to) or the HDR effect (amount).
  void SaveProject(const std::filesystem::path& path, const std::optional<studio::ConversionSettings>& conversion,
                   std::optional<double> amount, const studio::ProjectSettings& project) {
    {
      py::gil_scoped_release unlocked;
      const auto lock = core_->Lock();
      studio::Session& session = core_->session();
      studio::PreparedWork work = conversion ? studio::PrepareConversion(session, *conversion, nullptr)
                                             : studio::PrepareCompression(session, *amount, project);
      try {
        FileCall([&] {
          studio::SaveProjectFile(session, *work.project, path);
          return 0;
        });
      } catch (...) {
        session.host().CloseProject(*work.project);
        throw;
      }
      session.host().CloseProject(*work.project);
    }
    WarnKept(*core_);
  }

 private:
  std::shared_ptr<Core> core_;
};

// A saved project opened in a session: its effects render arrays; closed with the object.
class Project {
 public:
  Project(std::shared_ptr<Core> core, const std::filesystem::path& path) : core_(std::move(core)), path_(path) {
    {
      py::gil_scoped_release unlocked;
      const auto lock = core_->Lock();
      prepared_ = FileCall([&] { return core_->OpenProject(path.string()); });
    }
    WarnKept(*core_);
  }
  ~Project() { Close(); }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  void Close() {
    if (!prepared_) return;
    corvane::Project* project = prepared_->work.project;
    prepared_.reset();
    core_->CloseProject(project);
  }

  const std::shared_ptr<const Prepared>& prepared() const {
    if (!prepared_) throw studio::UsageError("the project " + path_.string() + " is closed");
    return prepared_;
  }
  const std::shared_ptr<Core>& core() const { return core_; }
  const std::filesystem::path& path() const { return path_; }

  std::vector<studio::InstanceReport> Effects() {
    const std::shared_ptr<const Prepared> prepared = this->prepared();
    py::gil_scoped_release unlocked;
    const auto lock = core_->Lock();
    return core_->session().DescribeInstances(prepared->work.pipeline.stack);
  }

 private:
  std::shared_ptr<Core> core_;
  std::filesystem::path path_;
  std::shared_ptr<const Prepared> prepared_;
};

// Image files are read and written on threads, as the command line's jobs read theirs: one pool for
// the process, as many threads as --jobs would take, installed at the first file call (OpenEXR's line
// buffers, TIFF strips and the bands of every file call run on it). Renders keep to their session's
// threads. Never given back: the process may end after the interpreter has gone.
void FilesOnThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int threads = studio::DefaultJobs().jobs;
    if (threads < 2) return;
    auto* pool = new studio::WorkPool(threads);
    new studio::PoolInstallation(*pool, threads);
    studio::SetFileThreads(threads);
  });
}

// An image file's pixels into a new array, through the command line's image code; the GIL is taken
// only to make the array.
py::array ReadImage(const std::filesystem::path& path, const std::string& layer) {
  studio::Image image;
  image.layer = layer;
  std::optional<py::array> array;
  ArrayPixels pixels;
  {
    py::gil_scoped_release unlocked;
    FilesOnThreads();
    studio::RowsReader reader;
    reader.begin = [&](const studio::Image& header) {
      py::gil_scoped_acquire locked;
      array = NewArray(header.height, header.width, header.channels,
                       header.type == SampleType::kF16 ? SampleType::kF32 : header.type);
      pixels = DescribeArray(*array, "the image", true);
    };
    reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) { RowsToArray(rows, first, count, pixels); };
    FileCall([&] {
      studio::ReadImageRows(path, image, reader);
      return 0;
    });
  }
  if (!array) throw FileFailure(studio::Error("cannot read " + path.string() + ": it holds no image"));
  return *array;
}

py::dict ReadImageInfo(const std::filesystem::path& path, const std::string& layer) {
  studio::Image image;
  image.layer = layer;
  {
    py::gil_scoped_release unlocked;
    FileCall([&] {
      studio::ReadImageInfo(path, image);
      return 0;
    });
  }
  py::object icc = py::none();
  if (!image.icc.empty()) icc = py::bytes(reinterpret_cast<const char*>(image.icc.data()), image.icc.size());
  py::object chromaticities = py::none();
  if (image.chromaticities) chromaticities = py::cast(std::vector<float>(image.chromaticities->begin(), image.chromaticities->end()));
  const char* type = image.type == SampleType::kU8 ? "uint8" : image.type == SampleType::kU16 ? "uint16"
                     : image.type == SampleType::kF16                               ? "float16"
                                                                                    : "float32";
  return py::dict("width"_a = image.width, "height"_a = image.height, "channels"_a = image.channels,
                  "samples"_a = type, "bits"_a = image.type == SampleType::kU16 ? image.bits
                                                 : image.type == SampleType::kU8 ? 8
                                                 : image.type == SampleType::kF16 ? 16
                                                                                  : 32,
                  "dtype"_a = DtypeName(image.type == SampleType::kF16 ? SampleType::kF32 : image.type),
                  "format"_a = studio::FormatName(studio::FormatFromPath(path)), "icc"_a = icc,
                  "chromaticities"_a = chromaticities);
}

std::vector<uint8_t> ProfileArgument(const py::object& profile) {
  if (profile.is_none()) return {};
  if (py::isinstance<py::bytes>(profile) || py::isinstance<py::bytearray>(profile) ||
      py::isinstance<py::memoryview>(profile)) {
    const std::string bytes = BytesOf(profile);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  const std::filesystem::path path = py::cast<std::filesystem::path>(profile);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw studio::UsageError("cannot read the ICC profile '" + path.string() + "'");
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteImage(const std::filesystem::path& path, const py::array& array, const py::object& profile,
                std::optional<int> bits, std::optional<std::string> compression, std::optional<int> quality) {
  const ArrayPixels a = DescribeArray(array, "the image", false);
  studio::Image image = a.Layout();
  image.icc = ProfileArgument(profile);
  studio::WriteOptions options;
  if (bits) {
    if (*bits != 8 && *bits != 10 && *bits != 12 && *bits != 16 && *bits != 32)
      throw studio::UsageError("bits must be 8, 10, 12, 16 or 32, not " + std::to_string(*bits));
    options.bits = *bits;
  }
  if (quality) {
    if (*quality < 1 || *quality > 100)
      throw studio::UsageError("quality must be a whole number from 1 to 100, not " + std::to_string(*quality));
    options.quality = *quality;
  }
  py::gil_scoped_release unlocked;
  FilesOnThreads();
  FileCall([&] {
    const studio::FileFormat format = studio::OutputFormatFromPath(path);
    if (compression) options.compression = studio::ParseCompression(format, *compression);
    std::vector<uint8_t> band;
    studio::WriteImageAtomicRows(path, image, options,
                                 [&](int32_t first, int32_t count) { return ArrayRows(a, first, count, band); });
    return 0;
  });
}

}  // namespace
}  // namespace tintwell::python

using namespace tintwell::python;
namespace studio = tintwell::studio;

PYBIND11_MODULE(tintwell, m) {
  m.doc() = R"(Tintwell's effects from Python, on NumPy arrays.

The module hosts Tintwell.so exactly as the tintwell command line does: the same session, the same
effect set-up from the same settings, the same pixel moves between arrays and the host's worlds, so
that the results equal the command line's byte for byte.

    import numpy as np, tintwell
    img = tintwell.read_image("in.exr")                 # float32, H x W x 4
    with tintwell.Session() as tw:                      # loads Tintwell.so
        tw.profiles("input")                            # the menu: names, popup values, files, IDs
        out = tw.convert(img, "sRGB IEC61966-2.1", "Display P3", intent="relative", bpc=True)
        hot = tw.hdr(img, amount=80, working_space="ACEScg")
        tw.save_project("p3.tintwell", "sRGB IEC61966-2.1", "Display P3")
        prj = tw.open_project("p3.tintwell"); again = prj.render(img); print(prj.info())
        tw.bake_lut("p3.cube", "sRGB IEC61966-2.1", "Display P3")
        tintwell.write_image("out.tif", out, profile=tw.icc("Display P3"))

Arrays are height x width x 3 (RGB) or 4 (RGBA), of uint8 (0..255), uint16 (0..65535, as in files) or
float32 (white 1.0, unclamped), with any strides. They enter the host's worlds as a file of that sample
type does on the command line: 8-bit in 8-bit worlds, 16-bit and float in float worlds (depth= picks
another). Alpha is kept as the effects keep it (bit for bit). Results are new arrays of the sample type
the command line's output file would have (the image's; depth='s when given; float32 when the
conversion decodes or encodes PQ or HLG, which renders in float worlds), or of dtype=, or are written
into out=. The GIL is released while a frame renders, on the session's
threads; several Python threads may render at once.

Errors raise tintwell.Error with the sentence the command line prints: tintwell.UsageError for a wrong
request (a name, a value, an array of the wrong kind), tintwell.FileError for a file that cannot be read
or written. What the effects report without failing comes as tintwell.Warning warnings.)";

  g_error = py::handle(PyErr_NewExceptionWithDoc(
      "tintwell.Error", "A failure, with the sentence the command line prints; exit_code is the command line's status.",
      PyExc_RuntimeError, nullptr));
  g_usage_error = py::handle(PyErr_NewExceptionWithDoc(
      "tintwell.UsageError", "A wrong request: an unknown name, a value out of range, an array of the wrong kind.",
      py::make_tuple(g_error, py::handle(PyExc_ValueError)).ptr(), nullptr));
  g_file_error = py::handle(PyErr_NewExceptionWithDoc(
      "tintwell.FileError", "A file that cannot be read or written (an image, a project, a profile).", g_error.ptr(), nullptr));
  g_warning = py::handle(PyErr_NewExceptionWithDoc(
      "tintwell.Warning", "What the effects or the files report without failing.", PyExc_UserWarning, nullptr));
  g_error.attr("exit_code") = 1;
  m.attr("Error") = g_error;
  m.attr("UsageError") = g_usage_error;
  m.attr("FileError") = g_file_error;
  m.attr("Warning") = g_warning;
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const FileFailure& error) {
      Raise(g_file_error, error.what(), error.exit_code());
    } catch (const studio::Error& error) {
      Raise(error.exit_code() == studio::kExitUsage ? g_usage_error : g_error, error.what(), error.exit_code());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    } catch (const corvane::ProjectError& error) {
      Raise(g_file_error, error.what(), studio::kExitFailed);
    } catch (const py::error_already_set&) {
      throw;   // Python's own, and pybind11's, for the next translator
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& error) {
      // Any other failure on the way (the system's, a library's) is still one of ours, never a crash.
      Raise(g_error, error.what(), studio::kExitFailed);
    }
  });

  // The installed module finds Tintwell.so and the image library from its own folder.
  studio::SetFrontEndInstallDir(TINTWELL_PYTHON_INSTALL_DIR);
  m.attr("__version__") = TINTWELL_VERSION;

  py::class_<Project>(m, "Project", "A saved project opened in a session (Session.open_project).")
      .def(
          "render",
          [](Project& self, const py::array& image, std::optional<int> depth, const py::object& dtype,
             std::optional<py::array> out, std::optional<int> bits) {
            return RenderArray(*self.core(), self.prepared(), image, depth, dtype, out, bits);
          },
          "image"_a, py::kw_only(), "depth"_a = py::none(), "dtype"_a = py::none(), "out"_a = py::none(),
          "bits"_a = py::none(),
          R"(Renders the image through the effects of the project's first layer that holds any, in order, as
`tintwell render PROJECT IN OUT` does. Returns a new array (of dtype, or the image's sample type) or out.
The image is not modified unless it is out.)")
      .def(
          "info", [](Project& self) {
            std::string text;
            for (const studio::InstanceReport& i : self.Effects()) text += (text.empty() ? "" : "\n") + i.text;
            return text;
          },
          "The Info text of the project's effects, as `tintwell info PROJECT` prints it.")
      .def(
          "effects", [](Project& self) {
            py::list list;
            for (const studio::InstanceReport& i : self.Effects())
              list.append(py::dict("name"_a = i.effect, "match_name"_a = i.match_name, "info"_a = i.text,
                                   "amount"_a = i.amount ? py::object(py::float_(*i.amount)) : py::object(py::none())));
            return list;
          },
          "Each effect of the project as `tintwell info --json` gives it: name, match_name, info, amount.")
      .def_property_readonly("path", [](const Project& self) { return self.path(); }, "The project file.")
      .def("close", &Project::Close, "Gives the project's effects back to the host (also when the object goes).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Project& self, py::args) { self.Close(); });

  py::class_<Session> session(m, "Session", R"(One host with Tintwell.so loaded, as one run of the command line.

Only one Session can be open at a time in a process (the host runtime runs one host); close it with
close() or use it in a with block.)");
  session
      .def(py::init<std::optional<int>, const std::vector<std::filesystem::path>&,
                    const std::optional<std::filesystem::path>&, bool>(),
           py::kw_only(), "threads"_a = py::none(), "profile_dirs"_a = std::vector<std::filesystem::path>(),
           "module"_a = py::none(), "check_leaks"_a = false,
           R"(Loads the module and reads the profile catalogue.

threads: the threads every render runs on (default: as the command line's --jobs, from the processors
this process may use or TINTWELL_THREADS). profile_dirs: folders of ICC profiles, searched recursively
(default: the system's color folders), as --profile-dir. module: a build of Tintwell.so to load instead
of the installed one. check_leaks: close() fails when the host has objects left alive.)")
      .def_property_readonly("threads", [](const Session& self) { return self.core()->threads(); },
                             "The threads renders run on.")
      .def_property_readonly("module", [](const Session& self) { return self.core()->session().module(); },
                             "The Tintwell.so that was loaded.")
      .def_property_readonly("kept_effects", [](const Session& self) { return self.core()->KeptCount(); },
                             "How many effects set up for earlier calls are kept for later ones with the same settings.")
      .def("close", &Session::Close,
           "Sends the setdowns and closes the host; raises Error when the module reported a failure on the way "
           "(or, with check_leaks, when objects were left alive). Later calls raise UsageError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Session& self, py::args) { self.Close(); })
      .def("profiles", &Session::Profiles, "side"_a = "input",
           R"(The converter's profile menu of that side ("input" or "output") as the effect builds it, as
`tintwell profiles --json` lists it: a dict per item with value (the popup value), kind ("working",
"separator", "profile", "embedded"), text, name (what from_ and to take), group ("built-in",
"motion-picture", "installed"), file and id.)")
      .def("icc", &Session::Icc, "name"_a, py::kw_only(), "linear"_a = false,
           "The ICC bytes of a profile named by its description or given as an ICC file (its linear variant with "
           "linear=True), e.g. for write_image(profile=).")
      .def(
          "convert",
          [](Session& self, const py::array& image, const py::object& from, const py::object& to,
             const std::string& intent, bool bpc, bool linearize_input, bool linearize_output,
             const std::string& scene_referred, const std::optional<std::string>& working_space,
             const std::string& working_gamma, std::optional<int> depth, const py::object& dtype,
             std::optional<py::array> out, const std::optional<std::filesystem::path>& embedded_from,
             std::optional<int> bits) {
            DescribeArray(image, "the image", false);   // refused before any effect is set up
            ProfileGiven from_profile(from, "from_"), to_profile(to, "to");
            // The names are the profiles' own once given (a temporary file for bytes): checked there.
            const std::shared_ptr<const Prepared> prepared =
                self.Conversion(ConversionOf("-", "-", intent, bpc, linearize_input, linearize_output, scene_referred,
                                             working_space, working_gamma),
                                from_profile, to_profile, embedded_from);
            return RenderArray(*self.core(), prepared, image, depth, dtype, out, bits);
          },
          "image"_a, "from_"_a, "to"_a, py::kw_only(), "intent"_a = "relative", "bpc"_a = true,
          "linearize_input"_a = false, "linearize_output"_a = false, "scene_referred"_a = "project",
          "working_space"_a = py::none(), "working_gamma"_a = "2.2", "depth"_a = py::none(), "dtype"_a = py::none(),
          "out"_a = py::none(), "embedded_from"_a = py::none(), "bits"_a = py::none(),
          R"(Converts the image from one profile to another through "Color Profile Converter", as
`tintwell convert IN OUT --from FROM_ --to TO` does with the same options.

from_, to: a menu entry's text (or TEXT#N, the Nth entry of that text), "working" (the project working
space), the path of an ICC file, or ICC bytes (such as read_image_info(path)["icc"]); from_ may be
"embedded", the profile of the image file embedded_from names, as --from embedded takes IN's (its ICC
profile, PNG's cICP chunk, OpenEXR's chromaticities). intent: "perceptual", "saturation", "relative" or "absolute". bpc:
black point compensation. scene_referred: "project", "on" or "off". working_space, working_gamma
("2.2" or "2.4"): the project's color settings. depth: the host world's bits (8, 16, 32); by default
as the command line picks it for a file of the image's samples (float for PQ and HLG). dtype: the
result's sample type (uint8, uint16, float32; default: as the command line's output file). out: an array of the image's shape to write the result
into. bits: for uint16 images of 10- or 12-bit codes as read_image gives them (read_image_info's bits),
so that they enter the worlds by their codes, as the command line's files do. Returns the result; the
image is not modified unless it is out. The effect set up for these
settings is kept for the next call with the same ones.)")
      .def(
          "hdr",
          [](Session& self, const py::array& image, double amount, const std::optional<std::string>& working_space,
             const std::string& working_gamma, std::optional<int> depth, const py::object& dtype,
             std::optional<py::array> out, std::optional<int> bits) {
            DescribeArray(image, "the image", false);
            const std::shared_ptr<const Prepared> prepared =
                self.Compression(AmountOf(amount), ProjectOf(working_space, working_gamma));
            return RenderArray(*self.core(), prepared, image, depth, dtype, out, bits);
          },
          "image"_a, py::kw_only(), "amount"_a = 100.0, "working_space"_a = py::none(), "working_gamma"_a = "2.2",
          "depth"_a = py::none(), "dtype"_a = py::none(), "out"_a = py::none(), "bits"_a = py::none(),
          R"(Compresses the image's highlights in the project's working space through "HDR Highlight
Compression", as `tintwell hdr IN OUT --amount AMOUNT` does. amount: the blend with the input, 0 to 100
percent. depth, dtype and out as for convert.)")
      .def(
          "open_project",
          [](Session& self, const std::filesystem::path& path) { return std::make_unique<Project>(self.core(), path); },
          "path"_a,
          R"(Opens a project saved by the command line (--save-project) or by save_project, as `tintwell render`
and `tintwell info` open it (sequence re-setup, update-params-UI). Returns a Project.)")
      .def(
          "save_project",
          [](Session& self, const std::filesystem::path& path, std::optional<std::string> from,
             std::optional<std::string> to, std::optional<double> amount, const std::string& intent, bool bpc,
             bool linearize_input, bool linearize_output, const std::string& scene_referred,
             const std::optional<std::string>& working_space, const std::string& working_gamma) {
            if ((from || to) == amount.has_value())
              throw studio::UsageError("save_project takes from_ and to (a converter) or amount (HDR highlight compression)");
            if (from.has_value() != to.has_value()) throw studio::UsageError("save_project takes both from_ and to");
            std::optional<studio::ConversionSettings> conversion;
            if (from)
              conversion = ConversionOf(*from, *to, intent, bpc, linearize_input, linearize_output, scene_referred,
                                        working_space, working_gamma);
            self.SaveProject(path, conversion, amount ? std::optional<double>(AmountOf(*amount)) : std::nullopt,
                             ProjectOf(working_space, working_gamma));
          },
          "path"_a, "from_"_a = py::none(), "to"_a = py::none(), py::kw_only(), "amount"_a = py::none(),
          "intent"_a = "relative", "bpc"_a = true, "linearize_input"_a = false, "linearize_output"_a = false,
          "scene_referred"_a = "project", "working_space"_a = py::none(), "working_gamma"_a = "2.2",
          R"(Saves a project of one effect set up from these settings, as --save-project saves it (written whole,
then renamed into place): the converter when from_ and to are given, HDR Highlight Compression when
amount is. The project carries the converter's ICC profiles, so that it converts the same elsewhere.)");

  session.def(
      "bake_lut",
      [](Session& self, std::optional<std::filesystem::path> path, std::optional<std::string> from,
         std::optional<std::string> to, std::optional<std::filesystem::path> project,
         std::optional<std::filesystem::path> ocio, int size, const std::string& shaper,
         std::optional<std::pair<double, double>> range, std::optional<std::string> cube_style,
         const std::string& clf_depth, std::optional<std::filesystem::path> verify, const std::string& intent, bool bpc,
         bool linearize_input, bool linearize_output, const std::string& scene_referred,
         const std::optional<std::string>& working_space, const std::string& working_gamma) {
        studio::BakeSettings settings;
        settings.output = path;
        settings.ocio = ocio;
        if (size < studio::kLutMinSize || size > studio::kLutMaxSize)
          throw studio::UsageError("size must be a whole number from " + std::to_string(studio::kLutMinSize) + " to " +
                                   std::to_string(studio::kLutMaxSize) + ", not " + std::to_string(size));
        settings.size = size;
        settings.shaper = studio::kShaperWords[studio::ParseChoice("shaper", shaper, studio::kShaperWords)];
        if (range && (!std::isfinite(range->first) || !std::isfinite(range->second)))
          throw studio::UsageError("range must be two finite numbers");
        settings.range = range;
        if (cube_style) {
          if (!path || studio::LutFormatFromPath(*path) != studio::LutFormat::kCube)
            throw studio::UsageError("cube_style goes with a .cube path");
          settings.cube_style =
              studio::ParseChoice("cube_style", *cube_style, studio::kCubeStyleWords) == 1 ? studio::CubeStyle::kCombined
                                                                                         : studio::CubeStyle::kSplit;
        }
        settings.clf_half = studio::ParseChoice("clf_depth", clf_depth, studio::kClfDepthWords) == 0;
        settings.verify = verify;
        studio::CheckBakeSettings(settings);
        std::optional<studio::ConversionSettings> conversion;
        if (project) {
          if (from || to) throw studio::UsageError("bake_lut takes from_ and to, or project, not both");
        } else {
          if (!from || !to) throw studio::UsageError("bake_lut needs from_ and to, or project");
          conversion = ConversionOf(*from, *to, intent, bpc, linearize_input, linearize_output, scene_referred,
                                    working_space, working_gamma);
          if (conversion->FromEmbedded())
            throw studio::UsageError("from_ 'embedded' needs an image; name the profile, or give its ICC file");
        }
        return LutReportDict(self.BakeLut(settings, conversion, project));
      },
      "path"_a = py::none(), "from_"_a = py::none(), "to"_a = py::none(), py::kw_only(), "project"_a = py::none(),
      "ocio"_a = py::none(), "size"_a = 65, "shaper"_a = "auto", "range"_a = py::none(), "cube_style"_a = py::none(),
      "clf_depth"_a = "float", "verify"_a = py::none(), "intent"_a = "relative", "bpc"_a = true,
      "linearize_input"_a = false, "linearize_output"_a = false, "scene_referred"_a = "project",
      "working_space"_a = py::none(), "working_gamma"_a = "2.2",
      R"(Bakes a conversion (from_, to and the convert options) or a saved project's effects (project=) into
a 3D LUT, as `tintwell lut` does: path is a .cube (with a .shaper.cube beside it where the conversion
needs a shaper), .spi3d (with its .spi1d) or .clf file; ocio a folder for an OpenColorIO config with
the LUT. size: lattice points per axis (17 to 129). shaper: "auto", "none", "curve" or "log2". range:
(min, max) of the inputs covered. cube_style: "split" or "combined". clf_depth: "half" or "float".
verify: an image the written LUTs are checked on with OpenColorIO. Every file lands, or none changes.
Returns the report as `tintwell lut --json` gives it (files, shaper, warnings, checks); what the LUT
will not do well also comes as tintwell.Warning warnings.)");

  m.def("read_image", &ReadImage, "path"_a, py::kw_only(), "layer"_a = "",
        R"(Reads an image file through the command line's image code (PNG, TIFF, OpenEXR, DPX, ... as
`tintwell formats` lists them) into a new array: uint8, uint16 (10- and 12-bit files as 16-bit samples)
or float32 (half-float files too), height x width x 3 or 4. layer: the OpenEXR layer taken as the color.)");
  m.def("read_image_info", &ReadImageInfo, "path"_a, py::kw_only(), "layer"_a = "",
        R"(What an image file says of itself without reading its pixels: width, height, channels, samples
("uint8", "uint16", "float16", "float32"), bits, dtype (what read_image returns), format, icc (the
embedded ICC profile's bytes, or None) and chromaticities (OpenEXR's, or None).)");
  m.def("write_image", &WriteImage, "path"_a, "image"_a, py::kw_only(), "profile"_a = py::none(),
        "bits"_a = py::none(), "compression"_a = py::none(), "quality"_a = py::none(),
        R"(Writes the array as an image file through the command line's image code, of the format its
extension names, written to a temporary file and renamed into place. profile: ICC bytes or the path of an
ICC file, embedded where the format carries one. bits: the file's sample depth (8, 10, 12, 16, 32),
as --bits; compression and quality as --compression and --quality.)");
}
