// tintwell chart: the demo chart, or a sequence of it, at any size. No module is loaded.
#include "tools/tintwell/commands/Commands.h"

#include <cstring>

#include "tools/studio/charts/Chart.h"
#include "tools/studio/images/Pixels.h"

namespace tintwell::cli {
namespace {

// Draws the test chart once and writes it to one file, or to one file per listed frame with its
// rows turned sideways. Validate checks the options against each other, and Run parses the same
// strings again for their values. Run then works in three passes: it checks every destination,
// brings the chart into the sample type of the output format, and turns and writes the frames that
// are not skipped. The skip list filled in the first pass steers both the writing and the final
// report.
class ChartCommand final : public Command {
 public:
  const char* Name() const override { return "chart"; }
  const char* Summary() const override { return "Write the built-in test chart (or a sequence of it) at any size"; }
  bool TouchesImages() const override { return true; }
  bool TakesProfileDirs() const override { return false; }
  void Define(CLI::App& app) override {
    app.add_option("OUT", output_, "Output image or frame pattern (chart.%04d.exr, chart.#.exr)")->required();
    app.add_option("--size", size_, "Width and height (default: 768x432)")->type_name("WxH");
    app.add_option("--frames", frames_, "Frames of a frame pattern (1-48, 1-99x2, 1,5,9-12); frame f is turned by 8f pixels")
        ->type_name("LIST");
    app.add_flag("--skip-existing", skip_existing_, "Leave every frame whose file exists");
    app.add_flag("--no-clobber", no_clobber_, "Refuse to replace any existing file");
    DefineCompressionOption(app, compression_);
  }
  // The parsers are called for the errors they raise; their results are dropped. OUT and --frames
  // must agree: chart.%04d.exr without a list names no frames, and chart.exr with --frames 1-5
  // would send five frames to one file.
  void Validate() override {
    ParseSize("--size", size_);
    const bool pattern = IsFramePattern(output_);
    if (pattern && !frames_) throw UsageError("OUT is a frame pattern, so --frames must say which frames to write");
    if (!pattern && frames_) throw UsageError("--frames needs OUT as a frame pattern (like chart.%04d.exr)");
    if (frames_) ParseFrameList(*frames_);
    if (compression_) ParseOutputCompression(*compression_, output_);
  }
  // Frame f is the chart turned f * 8 pixels to the left, so that every frame differs.
  int Run(const CommonOptions&, Reporter& reporter) override {
    const auto [width, height] = ParseSize("--size", size_);
    const FileFormat format = OutputFormatFromPath(FormatFrame(output_, 0));
    // A plain OUT counts as frame 0, whose shift is 0, so the single image is the unturned chart.
    const std::vector<int> frames = frames_ ? ParseFrameList(*frames_) : std::vector<int>{0};
    // Every destination first: a missing folder or --no-clobber stops before the first file.
    std::vector<bool> skip(frames.size(), false);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::filesystem::path path = FormatFrame(output_, frames[i]);
      // A bare file name such as chart.exr has an empty parent path, so the current folder is
      // tested instead.
      const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
      // With an error code these calls do not throw: a folder that cannot be examined is reported
      // as not existing.
      std::error_code ec;
      if (!std::filesystem::is_directory(folder, ec))
        throw Error("cannot write '" + path.string() + "': the folder '" + folder.string() + "' does not exist");
      if (std::filesystem::exists(path, ec)) {
        // --skip-existing is tested first, so it wins when both flags are given.
        if (skip_existing_) skip[i] = true;
        else if (no_clobber_) throw Error("'" + path.string() + "' exists and --no-clobber keeps it; nothing was written");
      }
    }
    WriteOptions options;
    if (compression_) options.compression = ParseOutputCompression(*compression_, output_);
    // The frames are written one after the other: a TIFF file's strips are compressed on every thread.
    if (format == FileFormat::kTiff) SetFileThreads(DefaultJobs().jobs);
    Image chart = MakeDemoChart(width, height);
    const SampleType file_type = OutputSampleType(format, 16, SampleType::kF32);
    if (file_type == SampleType::kU8 || file_type == SampleType::kU16) {
      // Integer formats: the chart clipped to 0..1 in their depth.
      std::vector<float> world(std::size_t(width) * std::size_t(height) * 4);
      // A row holds four 32-bit floats a pixel, hence 16 bytes times the width: 12288 bytes at
      // width 768.
      const WorldPixels pixels{world.data(), std::ptrdiff_t(width) * 16, width, height, 32};
      // The float values must be taken out before the type changes and Allocate sets up the
      // chart's rows for the new type; WorldToImage then fills them again.
      ImageToWorld(chart, pixels);
      chart.type = file_type;
      chart.Allocate();
      WorldToImage(pixels, chart);
    }
    Image frame = chart;
    // Taken after the conversion above, because the bytes of a pixel follow the chart's final
    // type.
    const std::size_t pixel = Image::SampleBytes(chart.type) * std::size_t(chart.channels);
    std::size_t written = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (skip[i]) continue;
      const int f = frames[i];
      // The inner remainder wraps large frame numbers and the added width keeps the result from
      // being negative. At width 768, frame 3 starts at pixel 24, frame 100 at 800 - 768 = 32, and
      // a frame of -1 would start at 760.
      const std::size_t shift = std::size_t(int64_t(f) * 8 % width + width) % std::size_t(width) * pixel;
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = chart.Row<uint8_t>(y);
        uint8_t* dst = frame.Row<uint8_t>(y);
        // The row from the shift to its end comes first, then the pixels cut off at the left fill
        // the right end. Each frame is turned from the chart itself, so shifts do not add up from
        // frame to frame.
        std::memcpy(dst, src + shift, chart.RowBytes() - shift);
        std::memcpy(dst + chart.RowBytes() - shift, src, shift);
      }
      WriteImageAtomic(FormatFrame(output_, f), frame, options);
      ++written;
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (!skip[i]) files.push_back(FormatFrame(output_, frames[i]));
    reporter.Wrote(std::filesystem::path(output_).parent_path(), files,
                   frames_ ? "Wrote " + std::to_string(written) + " charts of " + size + ": " + output_ + " (frames " +
                                 DescribeFrames(frames) + ")"
                           : "Wrote a chart of " + size + ": " + output_);
    return 0;
  }

 private:
  std::string output_;
  std::string size_ = "768x432";
  // Without a value the option was not given: no --frames means a single image, no --compression
  // leaves the default of WriteOptions.
  std::optional<std::string> frames_, compression_;
  bool skip_existing_ = false, no_clobber_ = false;
};

}  // namespace

// The class sits in an unnamed namespace, so other files get the command through this maker.
std::unique_ptr<Command> MakeChartCommand() { return std::make_unique<ChartCommand>(); }

}  // namespace tintwell::cli
