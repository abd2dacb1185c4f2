/*
 * Runs the tintwell subcommands by loading the effect module into an in-process host and driving
 * its effects the way a user of the host would. Convert, Hdr and Demo build a composition and add
 * effect instances to it, while Render takes a stack from a saved project. Each puts that stack
 * into a Pipeline with the ICC bytes for the output. Convert, Hdr and Render pass it to RenderJob,
 * where workers read, render and write frames, and Demo renders its chart directly. Failures
 * travel as CliError with an exit status, and TakeErrorLog hands each host log entry out once.
 */
#include "tools/tintwell/Session.h"


#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "platform/host/Host.h"
#include "tools/tintwell/Chart.h"
#include "tools/tintwell/Engine.h"
#include "tools/tintwell/Pixels.h"
#include "tools/tintwell/Progress.h"
#include "tools/tintwell/Sequence.h"
#include "tools/tintwell/WorkPool.h"

namespace tintwell::cli {

namespace {

// 128 plus SIGINT's number 2, the status a shell reports for a program ended by Ctrl-C. RenderJob
// also compares against it to tell a cancelled run from a failed one.
constexpr int kExitCancelled = 130;
constexpr ParamIndex kHdrAmountParam = 1;

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Levenshtein distance with one row of the table instead of the whole of it: row[j] is the number
// of edits that turn the first i characters of a into the first j of b. "srgb" against "srbg"
// gives 2, since a swap counts as two substitutions.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The cell up and to the left is about to be overwritten, so it is carried in a variable.
    // Without it the substitution case would read a value of the current row.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Letters and digits only: "Rec. ITU-R BT.2020" and "bt2020" meet as "recriturbt2020" and "bt2020".
std::string Compact(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a whole file into memory. Missing files and folders are tested first so that each gets its
// own message, rather than whatever errno a failed open leaves. An empty file yields an empty
// vector, not an error.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw CliError("cannot read " + Quoted(path) + ": no such file");
  if (std::filesystem::is_directory(path, ec)) throw CliError("cannot read " + Quoted(path) + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CliError("cannot read " + Quoted(path) + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw CliError("cannot read " + Quoted(path) + ": read error");
  return bytes;
}

// Makes no bounds check: the caller must know that at + 3 lies inside the vector. The bytes 00 00
// 02 0C give 524.
uint32_t ReadBigEndian32(const std::vector<uint8_t>& bytes, std::size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// A profile menu as the effect declared it: item i has popup value i + 1.
std::vector<std::string> MenuItems(const corvane::EffectInstance& fx, ParamIndex index) {
  const PF_ParamDef def = fx.Param(index);
  // Another kind of parameter, or a popup without text, gives an empty list, which ResolveProfile
  // then rejects as too short.
  std::vector<std::string> items;
  if (def.kind != PF_Param_POPUP || !def.popup.items) return items;
  std::string names = def.popup.items;
  std::size_t start = 0;
  // Splits at each bar and keeps empty pieces and separators, because dropping one would shift the
  // popup values behind it. "A|B|(-|C" gives four items, and C keeps popup value 4.
  while (true) {
    const std::size_t bar = names.find('|', start);
    items.push_back(names.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return items;
}

// Separators take up a place in the menu and count in the popup values, so callers skip them when
// matching but never remove them from the list.
bool IsSeparator(const std::string& item) { return item == "(-"; }

// One side's profile as the user named it.
struct SideChoice {
  // kWorking leaves the control as a new instance has it, kMenu is sent as a popup pick, and
  // kBytes goes in through the flattened record that Convert builds. Only the fields marked for
  // the chosen kind mean anything.
  enum class Kind { kWorking, kMenu, kBytes } kind = Kind::kWorking;
  int32_t popup = 1;                 // kMenu: the popup value
  std::vector<uint8_t> icc;         // kBytes: the ICC profile
  std::string source;               // kBytes: where the bytes came from, for messages
  std::string description;          // kBytes: the profile's description
};

// Builds the tail of an "unknown profile" message from up to three menu entries, best match first.
// It is used for profile names by ResolveProfile and for working spaces by NewComposition.
std::string ClosestEntries(const std::vector<std::string>& menu, const std::string& wanted) {
  // Ranked by the words of the wanted name that the entry holds, then by how few edits turn the name
  // into the entry's beginning.
  const std::string key = Lower(wanted);
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so no separate flush is needed after the loop. "Display
  // P3" gives "display" and "p3".
  for (char c : key + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  std::vector<std::pair<std::size_t, std::string>> scored;
  // The first two and the last two menu items are not offered as profiles; ResolveProfile uses the
  // same bounds. Writing i + 2 < size, not i < size - 2, keeps a menu of fewer than two items from
  // wrapping the unsigned subtraction.
  for (std::size_t i = 2; i + 2 < menu.size(); ++i) {
    if (IsSeparator(menu[i]) || menu[i].empty()) continue;
    const std::string item = Lower(menu[i]);
    std::size_t missing = words.size();
    for (const auto& w : words)
      if (item.find(w) != std::string::npos) --missing;
    // The compact comparison lets punctuation differ: "bt2020" is not in "rec. itu-r bt.2020" as
    // written, but it is in "recriturbt2020". That entry misses one word and has distance 0, so it
    // scores 1000.
    const bool contained = item.find(key) != std::string::npos || Compact(item).find(Compact(key)) != std::string::npos;
    // Only the start of the entry, two characters longer than the name, is compared, so a long
    // entry is not punished for its length. The added 1 keeps an entry that merely resembles the
    // name behind one that contains it.
    const std::size_t distance = contained ? 0 : 1 + EditDistance(key, item.substr(0, key.size() + 2));
    // An entry listed twice in the menu is suggested once. The weight of 1000 a missing word makes
    // the word count decide before the edit distance does, as long as distances stay below it.
    if (std::none_of(scored.begin(), scored.end(), [&](const auto& s) { return s.second == menu[i]; }))
      scored.emplace_back(missing * 1000 + distance, menu[i]);
  }
  // The sort is stable, so entries with equal scores keep their menu order and the message is the
  // same on every run.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) text += (i ? ", '" : "'") + scored[i].second + "'";
  return text.empty() ? "the menu lists no profiles" : "closest menu entries: " + text;
}

// Turns the text of --from or --to into a choice, trying in this order: the working space,
// "embedded", a menu entry, a file. A menu entry therefore wins over a file of the same name,
// which can still be reached by writing it with a slash, as in "./name". Reading a file here does
// not check that it holds a profile; Convert does that.
SideChoice ResolveProfile(const std::vector<std::string>& menu, const std::string& text, bool input_side,
                          const Image* input_image, const std::string& input_name) {
  const char* side = input_side ? "input" : "output";
  SideChoice choice;
  // The match loop below leaves out two items at each end, so a menu under four items cannot be
  // one this code understands. The check also makes menu.front() valid.
  if (menu.size() < 4) throw CliError(std::string("the converter declared no ") + side + " profile menu");
  if (Lower(text) == "working" || text == menu.front()) return choice;
  if (Lower(text) == "embedded") {
    if (!input_side) throw CliError("--to embedded is not possible: only the input image carries a profile");
    // input_image is null unless the caller read the first frame, which Convert does just for
    // "embedded".
    if (!input_image || input_image->icc.empty())
      throw CliError(Quoted(input_name) + " has no embedded ICC profile, so --from embedded cannot be used");
    choice.kind = SideChoice::Kind::kBytes;
    choice.icc = input_image->icc;
    choice.source = "the ICC profile embedded in " + Quoted(input_name);
    return choice;
  }
  const std::string menu_text = MenuText(text);
  for (std::size_t i = 2; i + 2 < menu.size(); ++i) {
    if (IsSeparator(menu[i])) continue;
    if (menu[i] == text || menu[i] == menu_text) {
      choice.kind = SideChoice::Kind::kMenu;
      // Popup values count from 1 and include separators, so the entry at index 5 is picked with
      // value 6.
      choice.popup = int32_t(i + 1);
      return choice;
    }
  }
  const std::filesystem::path path(text);
  const std::string ext = Lower(path.extension().string());
  std::error_code ec;
  // Text that looks like a path is read even if no such file exists. The user then gets "no such
  // file" from ReadFileBytes instead of a list of menu entries for a mistyped path.
  if (std::filesystem::is_regular_file(path, ec) || ext == ".icc" || ext == ".icm" ||
      text.find('/') != std::string::npos) {
    choice.kind = SideChoice::Kind::kBytes;
    choice.icc = ReadFileBytes(path);
    choice.source = Quoted(path);
    return choice;
  }
  throw CliError(std::string("unknown ") + side + " profile '" + text + "'; " + ClosestEntries(menu, text) +
                 " (see 'tintwell profiles')");
}

// Frames of a job: numbers and file names.
struct FramePlan {
  // number is what the effects are given as the frame to render and what error messages name; it
  // is 0 for a single image.
  struct Frame {
    int number = 0;
    std::filesystem::path input, output;
  };
  std::vector<Frame> frames;
  bool sequence = false;
  FrameRange range;
};

// Checks the file arguments and lists the frames without touching the disk. Hdr and Render call it
// only for its errors, before any host work, and RenderJob calls it again for the plan itself. The
// returned plan holds at least one frame, which later code relies on when it takes frames.front().
FramePlan PlanFrames(const FrameJob& job) {
  FramePlan plan;
  const bool in_pattern = IsFramePattern(job.input), out_pattern = IsFramePattern(job.output);
  if (in_pattern != out_pattern)
    throw CliError("IN and OUT must both be frame patterns (like shot.%04d.exr), or both plain file names");
  FormatFromPath(FormatFrame(job.output, 0));   // an unsupported output format fails before any work
  if (!in_pattern) {
    if (job.frames) throw CliError("--frames needs IN and OUT as frame patterns (like shot.%04d.exr)");
    // A plain name makes a plan of one frame numbered 0, with sequence left false, so that
    // messages speak of an image and not of frames.
    plan.frames.push_back({0, job.input, job.output});
    return plan;
  }
  if (!job.frames) throw CliError("a frame pattern needs --frames A-B");
  plan.sequence = true;
  plan.range = ParseFrameRange(*job.frames);
  // Both ends belong to the range: "1-48" makes 48 frames, numbered 1 to 48.
  for (int f = plan.range.first; f <= plan.range.last; ++f)
    plan.frames.push_back({f, FormatFrame(job.input, f), FormatFrame(job.output, f)});
  return plan;
}

void CheckOutputFolder(const std::filesystem::path& output) {
  std::filesystem::path folder = output.parent_path();
  // A bare file name has no parent path and goes to the current folder, so there is nothing to
  // test.
  if (folder.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw CliError("cannot write " + Quoted(output) + ": the folder " + Quoted(folder) + " does not exist");
}

std::string DepthName(SampleType type) {
  switch (type) {
    case SampleType::kU8: return "8-bit";
    case SampleType::kU16: return "16-bit";
    case SampleType::kF16: return "half-float";
    default: return "float";
  }
}

// Writes a record in the flattened form the module stores in projects: header fields big-endian.
void StoreFlattenedHeader(ConverterSequenceData& header) {
  uint32_t* fields[] = {&header.reserved, &header.flattened, reinterpret_cast<uint32_t*>(&header.inputChoice),
                        reinterpret_cast<uint32_t*>(&header.outputChoice), &header.embeddedSize1, &header.embeddedSize2};
  // Swaps the fields in place, so it must run last, after the sizes and choices have been set as
  // ordinary numbers. A second call on a little-endian machine would turn them back.
  for (uint32_t* field : fields) *field = Xo_LongSwap(*field);
}

}  // namespace

// The effects a frame goes through, in order, and what the output file carries.
struct Session::Pipeline {
  // The effects belong to the project that made them, not to the pipeline. The instances must
  // outlive the rendering.
  std::vector<corvane::EffectInstance*> stack;
  std::vector<uint8_t> output_icc;
  // Shown on the progress bar while RenderJob runs; it has no effect on the result.
  std::string label;
};

// Looks in three places: the TINTWELL_MODULE variable if it is set and not empty, the installed
// place relative to the running executable, and the build tree. The variable and the build path
// are returned without testing that they exist, which the constructor does for whichever path it
// ends up with.
std::filesystem::path DefaultModulePath() {
  if (const char* env = std::getenv("TINTWELL_MODULE"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path installed = self.parent_path() / TINTWELL_INSTALLED_MODULE_RELPATH;
    if (std::filesystem::exists(installed, ec)) return installed.lexically_normal();
  }
  return TINTWELL_BUILD_MODULE_PATH;
}

// Makes the host and loads the module, throwing CliError if either cannot be used. Profile folders
// are checked before the host is made, so a mistyped folder is named in the message.
Session::Session(const HostSetup& setup) : setup_(setup) {
  for (const auto& dir : setup.profile_dirs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
      throw CliError("the profile folder " + Quoted(dir) + " does not exist");
  }
  corvane::HostOptions options;
  options.profile_directories = setup.profile_dirs;
  // Naming any profile folder replaces the system's folders instead of adding to them, so the
  // menus then depend only on the folders given.
  options.add_system_directories = setup.profile_dirs.empty();
  host_ = std::make_unique<corvane::Host>(options);
  // Nothing here reads the host's log of calls: kept, it would take a lock and a string for every
  // row's progress call of every frame, and grow for as long as the run.
  host_->SetCallLogging(false);
  module_ = setup.module.empty() ? DefaultModulePath() : setup.module;
  const std::filesystem::path& module = module_;
  std::error_code ec;
  if (!std::filesystem::exists(module, ec)) throw CliError("cannot load the module " + Quoted(module) + ": no such file");
  PF_Err err = PF_Err_NONE;
  // Loading can fail in two ways, and both become a CliError: an exception, whose text is passed
  // on, or an error code from the registration of the effects.
  try {
    err = host_->LoadModule(module);
  } catch (const std::exception& error) {
    throw CliError("cannot load the module " + Quoted(module) + ": " + error.what());
  }
  if (err != PF_Err_NONE)
    throw CliError("the module " + Quoted(module) + " failed to register its effects (error " + std::to_string(err) + ")");
}

Session::~Session() {
  try {
    // An exception leaving a destructor would end the program, so errors are swallowed here. The
    // leak status is lost too: a caller that wants it must call Close itself.
    Close();
  } catch (...) {
  }
}

// Shuts the host down once and returns the exit status: 0, or 3 if check_leaks is set and host
// objects are still alive. Later calls return 0 whatever the first one found.
int Session::Close() {
  if (closed_ || !host_) return 0;
  closed_ = true;
  // The order matters: the hook goes first so that shutdown cannot call into it, and the log and
  // the live counts are read after Shutdown so that they include what it reports and what it
  // releases.
  host_->SetProgressHook(nullptr);
  host_->Shutdown();
  const std::string log = TakeErrorLog();
  if (!log.empty()) std::fprintf(stderr, "tintwell: %s\n", log.c_str());
  const corvane::LiveCounts live = host_->Live();
  if (setup_.check_leaks && live.total() != 0) {
    std::fprintf(stderr, "tintwell: internal error: %zu host objects left alive:\n%s\n", live.total(),
                 host_->Describe().c_str());
    return 3;
  }
  return 0;
}

// Returns the host's log entries that no earlier call has returned, joined into one line, and
// remembers how far it got. An entry thus appears in one message only, even when the caller drops
// the text. "a." and "b" join as "a. b", while "a" and "b" join as "a; b".
std::string Session::TakeErrorLog() {
  std::lock_guard<std::mutex> lock(log_mutex_);   // frames fail on several threads at once
  const std::vector<std::string> log = host_->ErrorLog();
  std::string text;
  for (std::size_t i = errors_printed_; i < log.size(); ++i) {
    if (!text.empty()) text += text.back() == '.' ? " " : "; ";
    text += log[i];
  }
  errors_printed_ = log.size();
  return text;
}

// A registered effect may still lack its entry point in the module, so the two cases get messages
// of their own. Callers may use the returned effect's entry without testing it.
corvane::Effect& Session::EffectNamed(const char* match_name) {
  corvane::Effect* effect = host_->FindEffect(match_name);
  if (!effect) throw CliError(std::string("the module registered no effect '") + match_name + "'");
  if (!effect->entry) throw CliError("the module does not export the entry point '" + effect->entry_point_name + "'");
  return *effect;
}

// Makes a fresh project named "tintwell" with one composition in the given color settings. Without
// a working space only the gamma is set, and the output profile later comes from DefaultProfile
// for that gamma.
corvane::Composition& Session::NewComposition(const ProjectSettings& settings) {
  corvane::ColorSettings color;
  color.working_gamma = settings.working_gamma;
  if (settings.working_space) {
    // Only a profile the engine knows can be a working space: check it now, with a helpful message.
    try {
      ProfileFromDescription(*settings.working_space);
    } catch (const CliError&) {
      // The suggestions come from the converter's own menu, which can only be read from an
      // instance. This second project is made for that alone, and only when the name is unknown.
      corvane::Composition& probe = host_->NewProject("menu").AddComposition("Comp 1");
      corvane::EffectInstance& fx = AddInstance(probe, kConverterMatchName);
      throw CliError("unknown working space '" + *settings.working_space + "'; " +
                     ClosestEntries(MenuItems(fx, PARAM_INPUT_PROFILE), *settings.working_space));
    }
    color.working_space = settings.working_space;
  }
  return host_->NewProject("tintwell").AddComposition("Comp 1", color);
}

// Puts each effect on a layer of its own, named by its position, so the two instances that Demo
// adds sit on "Layer 1" and "Layer 2" and neither feeds the other.
corvane::EffectInstance& Session::AddInstance(corvane::Composition& comp, const char* match_name) {
  corvane::Effect& effect = EffectNamed(match_name);
  corvane::Layer& layer = comp.AddLayer("Layer " + std::to_string(comp.layers().size() + 1));
  corvane::EffectInstance& fx = layer.AddEffect(effect);
  // The effect's global setup is checked before the instance, because an effect that could not be
  // set up explains the failure better than the instance's own error would.
  if (effect.global_setup_result != PF_Err_NONE) {
    std::string message = effect.global_setup_out.message;
    const std::string log = TakeErrorLog();
    if (message.empty()) message = log;
    throw CliError(effect.display_name + " could not be set up" + (message.empty() ? "" : ": " + message) + " (error " +
                   std::to_string(effect.global_setup_result) + ")");
  }
  if (fx.LastErr() != PF_Err_NONE) {
    const std::string message = fx.LastMessage();
    throw CliError(effect.display_name + " could not make its instance" + (message.empty() ? "" : ": " + message) +
                   " (error " + std::to_string(fx.LastErr()) + ")");
  }
  return fx;
}

// A command whose result is not 0 ends the run with the module's message and the host's error log.
static void CheckCommand(corvane::EffectInstance& fx, PF_Err err, const std::string& what, std::string log) {
  if (err == PF_Err_NONE) return;
  std::string message;
  // The module's message is used only if it asked for one to be shown. The log is the second
  // choice, and with neither the error number stands alone.
  if (fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) message = fx.LastMessage();
  if (message.empty()) message = log;
  throw CliError(what + " failed" + (message.empty() ? "" : ": " + message) + " (error " + std::to_string(err) + ")");
}

// ---- Rendering ----------------------------------------------------------------------------------

// What one worker keeps from frame to frame, so that a sequence allocates its images and worlds once
// instead of mapping, clearing and unmapping them for every frame.
struct Session::FrameBuffers {
  Image input;
  std::vector<corvane::World> worlds;   // the input world, then the output of each effect
  Image rendered;
  Image converted;
};

// Renders one image with buffers that live only for this call. Demo uses it; RenderJob keeps its
// buffers per worker and calls the other overload.
Image Session::RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame) {
  FrameBuffers buffers;
  Image result;
  RenderImage(pipeline, input, depth, frame, buffers, result);
  return result;
}

// Copies the input into the first world, runs the stack over it in strips and copies the last
// world into result. The input must not be the same image as result, which is resized and
// overwritten. Any failure is thrown after all strips have ended.
void Session::RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame, FrameBuffers& buffers,
                          Image& result) {
  const PixelFormat format = corvane::PixelFormatForDepth(depth);
  std::vector<corvane::World>& worlds = buffers.worlds;
  // One world more than there are effects: effect i reads world i and writes world i + 1. Two
  // effects need three worlds, and the last one holds the finished frame.
  worlds.resize(pipeline.stack.size() + 1);
  for (corvane::World& world : worlds) {
    // Every effect writes all of its output, so a world of the same size and format serves again.
    if (world && world->width == input.width && world->height == input.height && world.format() == format) continue;
    // The old world is let go before the new one is requested, so that both need not be held at
    // once when the frame size changes.
    world = corvane::World();
    world = host_->NewWorld(input.width, input.height, format, false);
    if (!world) throw CliError("the host could not make a " + std::to_string(depth) + "-bit world");
  }
  ImageToWorld(input, {worlds[0]->data, worlds[0]->rowbytes, worlds[0]->width, worlds[0]->height, depth});
  // Both effects work pixel by pixel, so the frame goes through the stack in strips of rows rendered
  // at once, each strip shown to the effects as a layer of its own: one frame keeps every core busy.
  // Without a pool the whole frame is one strip.
  std::mutex failure_mutex;
  // Strips may run on pool threads, so a failure is stored here and thrown by the calling thread
  // once ParallelRows returns. The first one stored is kept.
  std::optional<CliError> failure;
  // Each strip goes through the whole stack without waiting for the others. That is correct only
  // while no effect reads rows outside its strip; an effect that looks at neighboring rows would
  // need the complete output of the one before it.
  ParallelRows(std::size_t(input.height), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = 0; i < pipeline.stack.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(failure_mutex);
        // Once a strip has failed the frame is lost, so the others stop before their next effect
        // instead of finishing.
        if (failure) return;
      }
      const auto strip = [&](const corvane::World& world) {
        PF_EffectWorld view = *world;
        // The view points into the world's memory and copies no pixels. For rows 100 to 149 with
        // 30720 bytes a row, data moves 3,072,000 bytes on and height is 50. The offset is
        // computed signed because rowbytes is a signed stride.
        view.data = reinterpret_cast<void*>(reinterpret_cast<char*>(world->data) + std::ptrdiff_t(first) * world->rowbytes);
        view.height = int32_t(last - first);
        // The rectangle is set to the strip's own size, since the copied one describes the full
        // frame and would lead an effect past the strip's end.
        view.valid_rect = HostRect{0, 0, view.width, view.height};
        return view;
      };
      const PF_EffectWorld in_view = strip(worlds[i]);
      PF_EffectWorld out_view = strip(worlds[i + 1]);
      corvane::EffectInstance* fx = pipeline.stack[i];
      corvane::RenderResult render;
      const PF_Err err = fx->Render(in_view, out_view, &render, frame);
      if (err == PF_Err_NONE) continue;
      std::string message;
      if (render.out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) message = render.out.message;
      const std::string log = TakeErrorLog();
      if (message.empty()) message = log;
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (failure) return;
      // A cancel code counts as Ctrl-C only if the run was really interrupted. An effect that
      // returns it for another reason is reported as a failed render with its error number.
      if (err == Err_Cancelled && Interrupted()) failure.emplace("cancelled", kExitCancelled);
      else
        failure.emplace(fx->effect().display_name + " failed to render" + (message.empty() ? "" : ": " + message) +
                        " (error " + std::to_string(err) + ")");
      return;
    }
  });
  if (failure) throw *failure;
  const corvane::World& last = worlds.back();
  result.width = input.width;
  result.height = input.height;
  result.channels = input.channels;
  result.icc = pipeline.output_icc;
  // Depth 8 and 16 keep integer samples and any other depth gives float. The size, channels and
  // type must be set before Allocate, which takes no arguments. Setting the type for every frame
  // also undoes the half-float label ForOutput may have left on a reused image.
  result.type = depth == 8 ? SampleType::kU8 : depth == 16 ? SampleType::kU16 : SampleType::kF32;
  result.Allocate();
  WorldToImage({last->data, last->rowbytes, last->width, last->height, depth}, result);
}

// The image the output file takes: `rendered` itself when its samples suit the format, else `rendered`
// converted into `converted`.
static const Image& ForOutput(Image& rendered, Image& converted, FileFormat format, int depth, SampleType source_type) {
  const SampleType type = OutputSampleType(format, depth, source_type);
  // A float image going to a half-float file needs no conversion here, only the other label. The
  // returned reference points to one of the two buffers, so it must be used before the next frame
  // is rendered into them.
  if (type == rendered.type || (type == SampleType::kF16 && rendered.type == SampleType::kF32)) {
    rendered.type = type;   // half samples are held as float
    return rendered;
  }
  Image& out = converted;
  out.width = rendered.width;
  out.height = rendered.height;
  out.channels = rendered.channels;
  out.type = type;
  out.icc = rendered.icc;
  out.Allocate();
  // Row by row through a float world row: exact for 8 to 16 bits and for 16 bits to float.
  std::vector<float> row(std::size_t(rendered.width) * 4);
  // A world one row high with four floats a pixel: 1920 pixels take 7680 floats, or 30720 bytes.
  const WorldPixels world{row.data(), std::ptrdiff_t(row.size() * sizeof(float)), rendered.width, 1, 32};
  Image src_row;
  src_row.width = rendered.width;
  src_row.height = 1;
  src_row.channels = rendered.channels;
  src_row.type = rendered.type;
  src_row.Allocate();
  Image dst_row;
  dst_row.width = rendered.width;
  dst_row.height = 1;
  dst_row.channels = out.channels;
  dst_row.type = type;
  dst_row.Allocate();
  for (int32_t y = 0; y < rendered.height; ++y) {
    // ImageToWorld and WorldToImage work on whole images, so each row is copied into a one-row
    // image, converted through the float row and copied out. Only three single rows are needed
    // beyond the output.
    std::memcpy(src_row.data.data(), rendered.Row<uint8_t>(y), rendered.RowBytes());
    ImageToWorld(src_row, world);
    WorldToImage(world, dst_row);
    std::memcpy(out.Row<uint8_t>(y), dst_row.data.data(), out.RowBytes());
  }
  return out;
}

// Renders every frame of the job through the pipeline and prints one line on success. Workers draw
// frame indexes from a shared counter, so no frame is done twice, though frames may finish out of
// order. It returns only if every frame was written; otherwise it throws, and frames already
// written stay on disk.
void Session::RenderJob(const Pipeline& pipeline, const FrameJob& job) {
  const FramePlan plan = PlanFrames(job);
  // The folder part of a pattern can hold the frame number too, so each frame's folder is checked.
  // A missing folder late in the sequence then stops the job before the first frame is rendered.
  for (const auto& frame : plan.frames) CheckOutputFolder(frame.output);
  const FileFormat out_format = FormatFromPath(plan.frames.front().output);

  // hardware_concurrency may return 0 when the count is unknown, and then one thread is used.
  const std::size_t threads = job.jobs > 0 ? std::size_t(job.jobs) : std::max(1u, std::thread::hardware_concurrency());
  // OpenEXR files decode and encode on the pool, and every frame renders in strips on it, so a few
  // frames at once keep all threads busy; fewer frames in flight touch less fresh memory. PNG and TIFF
  // files are read and written by one thread each: there every thread takes frames of its own.
  const FileFormat in_format = FormatFromPath(plan.frames.front().input);
  const bool pooled_files = in_format == FileFormat::kExr && out_format == FileFormat::kExr;
  // A quarter of the threads, rounded to the nearest number and at least 2: 16 threads work on 4
  // frames at once, 8 threads on 2. With other formats, 16 threads take 16 frames. The next line
  // limits this to the number of frames there are.
  const std::size_t frames_at_once = pooled_files ? std::max<std::size_t>(2, (threads + 2) / 4) : threads;
  const std::size_t workers = std::min(frames_at_once, plan.frames.size());

  ProgressBar bar(setup_.progress);
  // One unit a row as the module reports its progress; the total is known once the first frame is read.
  bar.Start(pipeline.label, 0);
  std::once_flag sized;
  std::atomic<std::size_t> rows_seen{0};
  // The hook is called from any thread that renders, so the row count is atomic. It refers to
  // local variables of this function and must be removed before they go out of scope.
  host_->SetProgressHook([&](int32_t, int32_t) -> PF_Err {
    const std::size_t seen = rows_seen.fetch_add(1);
    bar.Advance(1);
    // Raises a real SIGINT when the given row is reached, counting from 0 over all frames and
    // effects, so that cancelling can be tried at a repeatable point. A negative value turns this
    // off.
    if (setup_.interrupt_at_row >= 0 && seen == std::size_t(setup_.interrupt_at_row)) std::raise(SIGINT);
    // Returning the cancel code is how an interrupt reaches an effect in the middle of a frame;
    // otherwise the frame would render to its end first.
    return Interrupted() ? Err_Cancelled : PF_Err_NONE;
  });

  std::atomic<std::size_t> next{0}, written{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<CliError> first_error;
  std::string detail;
  // Keeps the first error and drops later ones, which are often its consequences. Setting stop
  // keeps workers from taking another frame, while frames already begun run on to their end.
  const auto fail = [&](CliError error) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!first_error) first_error = std::move(error);
    stop = true;
  };
  const auto work = [&] {
    const ComputeSlot slot;   // with a pool: one of the job's compute slots
    // The buffers belong to one worker and are reused for each of its frames, so the workers need
    // no lock on them.
    FrameBuffers buffers;
    while (!stop.load() && !Interrupted()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= plan.frames.size()) break;
      const auto& frame = plan.frames[i];
      try {
        const Image& input = buffers.input;
        ReadImage(frame.input, buffers.input);
        // Done once, by whichever worker reads an image first. The total takes every frame to be
        // as high as that one: 48 frames of 1080 rows through 2 effects make 103,680 units.
        std::call_once(sized, [&] { bar.SetTotal(uint64_t(plan.frames.size()) * uint64_t(input.height) * pipeline.stack.size()); });
        // Without --depth the depth follows each file's own samples, so it can differ between the
        // frames of a sequence.
        const int depth = job.depth.value_or(DepthForSampleType(input.type));
        RenderImage(pipeline, input, depth, frame.number, buffers, buffers.rendered);
        // An interrupt may come after the last row's progress call, when the render still counts
        // as successful. Checking again here keeps such a frame from being written.
        if (Interrupted()) throw CliError("cancelled", kExitCancelled);
        const Image& output = ForOutput(buffers.rendered, buffers.converted, out_format, depth, input.type);
        WriteImageAtomic(frame.output, output);
        // Written without a lock: outside a sequence there is one frame and so one worker, and the
        // text is read after that worker has ended.
        if (!plan.sequence)
          detail = DepthName(output.type) + " " + FormatName(out_format) + ", " + std::to_string(output.width) + "x" +
                   std::to_string(output.height) +
                   (output.icc.empty() || out_format == FileFormat::kExr ? "" : ", with its ICC profile");
        const std::size_t done = written.fetch_add(1) + 1;
        if (plan.sequence) bar.SetNote(std::to_string(done) + "/" + std::to_string(plan.frames.size()) + " frames");
      } catch (const CliError& error) {
        // In a sequence, a failure that does not name its file says which frame it was.
        const std::string what = error.what();
        // Cancelling concerns no single frame, and a message that already holds a file name needs
        // no other. The rest gain a prefix such as "frame 12 ('shot.0012.exr'): " and keep their
        // exit status.
        if (!plan.sequence || error.exit_code() == kExitCancelled || what.find(frame.input.string()) != std::string::npos ||
            what.find(frame.output.string()) != std::string::npos)
          fail(error);
        else
          fail(CliError("frame " + std::to_string(frame.number) + " (" + Quoted(frame.input) + "): " + what, error.exit_code()));
      } catch (const std::bad_alloc&) {
        fail(CliError("out of memory while rendering " + Quoted(frame.input)));
      } catch (const std::exception& error) {
        fail(CliError(std::string("rendering ") + Quoted(frame.input) + " failed: " + error.what()));
      }
    }
  };
  // With one thread everything runs on the calling thread and no pool is installed, so each frame
  // renders as a single strip.
  if (threads <= 1) {
    work();
  } else {
    // The frames' workers and the pool's threads together compute on at most `threads` cores: the
    // pool takes the OpenEXR line buffers and pixel bands of every frame, so that the cores stay busy
    // when fewer frames than threads are left.
    WorkPool pool{int(threads)};
    // The second argument is the threads divided among the workers, rounded up: 16 threads and 3
    // workers give 6. The installation is declared after the pool, so it is undone before the pool
    // is destroyed.
    const PoolInstallation installed(pool, int((threads + workers - 1) / workers));
    std::vector<std::thread> workers_running;
    for (std::size_t t = 0; t < workers; ++t) workers_running.emplace_back(work);
    // After the joins no worker is left, so first_error and detail can be read below without a
    // lock.
    for (auto& thread : workers_running) thread.join();
  }
  host_->SetProgressHook(nullptr);
  bar.Finish();

  // An interrupt takes precedence over any other error, so Ctrl-C ends with status 130 even if a
  // frame had failed as well.
  if (Interrupted() || (first_error && first_error->exit_code() == kExitCancelled)) {
    throw CliError("cancelled; " + std::to_string(written.load()) + " of " + std::to_string(plan.frames.size()) +
                       (plan.sequence ? " frames written" : " images written") + ", no partial file left",
                   kExitCancelled);
  }
  if (first_error) throw *first_error;
  if (plan.sequence)
    std::printf("Wrote %zu frames: %s (frames %d-%d)\n", written.load(), job.output.c_str(), plan.range.first,
                plan.range.last);
  else
    std::printf("Wrote %s (%s)\n", job.output.c_str(), detail.c_str());
}

// The ICC bytes the converter writes into its output: those the module itself stores for its output
// side when the project is saved (flatten), the working space for "Project Working Space", and their
// linear variant when the output is linearized.
std::vector<uint8_t> Session::ConverterOutputProfile(corvane::EffectInstance& fx, const corvane::Composition& comp) {
  PF_Err err = PF_Err_NONE;
  const std::vector<uint8_t> flat = fx.Flatten(&err, true);
  if (err != PF_Err_NONE) {
    std::string message = fx.LastMessage();
    if (message.empty()) message = TakeErrorLog();
    throw CliError("the converter could not store its profiles" + (message.empty() ? "" : ": " + message) + " (error " +
                   std::to_string(err) + ")");
  }
  std::vector<uint8_t> bytes;
  // The record is used only if it holds a full header and bytes 4 to 7 are not all zero, the place
  // where the flattened mark is looked for.
  if (flat.size() >= kSequenceHeaderSize && (flat[4] | flat[5] | flat[6] | flat[7]) != 0) {
    // The sizes are widened to 64 bits so that adding them to the header size cannot wrap and slip
    // through the length test below.
    const uint64_t size1 = ReadBigEndian32(flat, 528), size2 = ReadBigEndian32(flat, 532);
    if (size2 != 0 && kSequenceHeaderSize + size1 + size2 <= flat.size())
      bytes.assign(flat.begin() + std::ptrdiff_t(kSequenceHeaderSize + size1),
                   flat.begin() + std::ptrdiff_t(kSequenceHeaderSize + size1 + size2));
  }
  if (bytes.empty()) {
    const corvane::ColorSettings settings = comp.Settings();
    bytes = ProfileBytes(settings.working_space ? ProfileFromDescription(*settings.working_space)
                                                : DefaultProfile(settings.working_gamma));
  }
  // Applied last, so that it covers both sources: a profile stored in the record and the working
  // space used in its place.
  if (fx.CheckboxValue(PARAM_LINEARIZE_OUTPUT))
    bytes = ProfileBytes(LinearProfile(ProfileFromBytes(bytes, "the output profile")));
  return bytes;
}

// Used where a converter is not the last effect, so that the file is labelled with the
// composition's own space. It makes the same choice between a named space and the default for the
// gamma as ConverterOutputProfile.
static std::vector<uint8_t> WorkingSpaceProfile(const corvane::Composition& comp) {
  const corvane::ColorSettings settings = comp.Settings();
  return ProfileBytes(settings.working_space ? ProfileFromDescription(*settings.working_space)
                                             : DefaultProfile(settings.working_gamma));
}

// ---- Subcommands --------------------------------------------------------------------------------

int Session::Effects() {
  std::printf("Module: %s\n\n", module_.string().c_str());
  for (const auto& effect : host_->effects()) {
    const PF_Err err = effect->EnsureSetup();
    std::printf("%s\n", effect->display_name.c_str());
    std::printf("  match name:    %s\n", effect->match_name.c_str());
    std::printf("  category:      %s\n", effect->category.c_str());
    std::printf("  entry point:   %s%s\n", effect->entry_point_name.c_str(), effect->entry ? "" : " (not exported)");
    // The kind is four characters packed into one number, highest byte first; the closing 0 makes
    // it printable as a string.
    char kind[5] = {char(effect->kind >> 24), char(effect->kind >> 16), char(effect->kind >> 8), char(effect->kind), 0};
    std::printf("  kind:          '%s', effect API %d.%d\n", kind, effect->api_major, effect->api_minor);
    if (err != PF_Err_NONE) {
      std::printf("  setup failed:  error %d %s\n", err, effect->global_setup_out.message);
    } else {
      const uint32_t v = effect->effect_version;
      // The major number is read from bits 19 to 21 and the minor from bits 15 to 18, so 0x88000
      // prints as 1.1. The full value follows in hex because the other bits are not shown
      // otherwise.
      std::printf("  version:       %u.%u (0x%X)\n", (v >> 19) & 0x7, (v >> 15) & 0xF, v);
      std::printf("  out flags:     0x%08X, out flags 2: 0x%08X\n", uint32_t(effect->reply_flags), uint32_t(effect->reply_flags2));
      std::printf("  parameters:    %d (input layer included)\n", effect->param_count);
      if (!effect->options_button_name.empty())
        std::printf("  options:       \"%s\"\n", effect->options_button_name.c_str());
    }
    std::printf("\n");
  }
  return 0;
}

int Session::About() {
  std::printf("tintwell %s, the command-line host of the Tintwell module\n\n", TINTWELL_VERSION);
  for (const auto& effect : host_->effects()) {
    effect->EnsureSetup();
    PF_Err err = PF_Err_NONE;
    // The error is not looked at: an effect that returns no text is shown by its display name.
    const std::string text = effect->About(&err);
    std::printf("%s\n\n", text.empty() ? effect->display_name.c_str() : text.c_str());
  }
  return 0;
}

// Prints the menus of a newly made converter with default project settings. The headings and the
// blank line appear only when both sides are listed, so a single side gives plain menu lines.
int Session::Profiles(const std::optional<std::string>& side) {
  corvane::Composition& comp = NewComposition({});
  corvane::EffectInstance& fx = AddInstance(comp, kConverterMatchName);
  const auto print = [&](ParamIndex index, const char* title, bool heading) {
    const std::vector<std::string> items = MenuItems(fx, index);
    if (heading) std::printf("%s:\n", title);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Separators are numbered as well, so that each printed number equals the entry's popup
      // value.
      if (IsSeparator(items[i])) std::printf("%4zu  ----------------\n", i + 1);
      else std::printf("%4zu  %s\n", i + 1, items[i].c_str());
    }
  };
  if (!side || *side == "input") print(PARAM_INPUT_PROFILE, "Input Profile", !side);
  if (!side) std::printf("\n");
  if (!side || *side == "output") print(PARAM_OUTPUT_PROFILE, "Output Profile", !side);
  return 0;
}

// Sets up one converter from the options, renders the job through it and saves the project if
// asked. The order is fixed: resolve both profiles, send the picks, load ICC bytes, then ask for
// the output profile. Each step builds on the state the one before it left in the instance.
int Session::Convert(const ConvertOptions& options, const FrameJob& job) {
  const FramePlan plan = PlanFrames(job);
  std::optional<Image> first;
  // Read here only for its profile, which then serves for the whole sequence, whatever the later
  // frames carry. RenderJob reads the file again for its pixels.
  if (Lower(options.from) == "embedded") first = ReadImage(plan.frames.front().input);

  corvane::Composition& comp = NewComposition(options.project);
  corvane::EffectInstance& fx = AddInstance(comp, kConverterMatchName);
  const std::vector<std::string> in_menu = MenuItems(fx, PARAM_INPUT_PROFILE);
  const std::vector<std::string> out_menu = MenuItems(fx, PARAM_OUTPUT_PROFILE);
  SideChoice from = ResolveProfile(in_menu, options.from, true, first ? &*first : nullptr, plan.frames.front().input.string());
  SideChoice to = ResolveProfile(out_menu, options.to, false, nullptr, "");
  for (SideChoice* choice : {&from, &to})
    if (choice->kind == SideChoice::Kind::kBytes) {
      // Parsing the bytes now reports an unreadable profile under its file name, before any of it
      // reaches the module. The description found here is stored later as the name in the record.
      const EngineProfile profile = ProfileFromBytes(choice->icc, choice->source);
      choice->description = ProfileDescription(profile);
      if (choice->description.empty())   // a profile without a description is named by its file
        choice->description = std::filesystem::path(choice == &from && Lower(options.from) == "embedded"
                                                        ? plan.frames.front().input
                                                        : std::filesystem::path(choice == &from ? options.from : options.to))
                                  .filename()
                                  .string();
    }

  // The user's picks, as the effect's controls would send them.
  const auto pick = [&](ParamIndex index, const SideChoice& choice, const char* what) {
    // A new instance already shows "Project Working Space"; only another pick is sent.
    if (choice.kind != SideChoice::Kind::kMenu) return;
    CheckCommand(fx, fx.PickPopup(index, choice.popup), std::string("choosing the ") + what, TakeErrorLog());
    // The pick can succeed and still not hold: the converter puts the popup back when it cannot
    // open the profile. Without this test the run would convert with the working space and report
    // success.
    if (fx.PopupValue(index) != choice.popup) {
      const std::vector<std::string> menu = MenuItems(fx, index);
      throw CliError(std::string("the ") + what + " '" + menu[std::size_t(choice.popup - 1)] +
                     "' is listed but cannot be opened; the converter fell back to the project working space");
    }
  };
  pick(PARAM_INPUT_PROFILE, from, "input profile");
  pick(PARAM_OUTPUT_PROFILE, to, "output profile");
  CheckCommand(fx, fx.PickCheckbox(PARAM_LINEARIZE_INPUT, options.linearize_input), "setting Linearize Input", TakeErrorLog());
  CheckCommand(fx, fx.PickCheckbox(PARAM_LINEARIZE_OUTPUT, options.linearize_output), "setting Linearize Output", TakeErrorLog());
  CheckCommand(fx, fx.PickPopup(PARAM_INTENT, options.intent), "setting the intent", TakeErrorLog());
  CheckCommand(fx, fx.PickCheckbox(PARAM_BLACK_POINT_COMPENSATION, options.black_point_compensation),
               "setting black point compensation", TakeErrorLog());
  CheckCommand(fx, fx.PickPopup(PARAM_SCENE_REFERRED_COMPENSATION, options.scene_referred),
               "setting scene-referred compensation", TakeErrorLog());

  // Profiles given as ICC bytes enter the way a reopened project brings them: a flattened record
  // carrying the bytes, handed back through sequence re-setup.
  if (from.kind == SideChoice::Kind::kBytes || to.kind == SideChoice::Kind::kBytes) {
    // Starts from the instance's present data, not an empty record, so what the header holds for a
    // side not given as bytes is carried over. This is why the picks are sent first.
    const std::vector<uint8_t> memory = fx.SequenceBytes();
    if (memory.size() < kSequenceHeaderSize) throw CliError("the converter instance has no sequence data");
    ConverterSequenceData header{};
    std::memcpy(&header, memory.data(), kSequenceHeaderSize);
    // The fields below are set as ordinary numbers and swapped once by StoreFlattenedHeader. Data
    // that is already flattened would hold swapped fields, and the second swap would spoil them.
    if (header.flattened != 0) throw CliError("the converter instance holds unexpected sequence data");
    const std::vector<uint8_t>* slot1 = nullptr;
    const std::vector<uint8_t>* slot2 = nullptr;
    if (from.kind == SideChoice::Kind::kBytes) {
      slot1 = &from.icc;
      header.inputChoice = kChoiceEmbeddedSlot1;
      // snprintf cuts a long description to the size of the field and always ends it with a zero
      // byte.
      std::snprintf(header.inputName, sizeof header.inputName, "%s", MenuText(from.description).c_str());
    }
    if (to.kind == SideChoice::Kind::kBytes) {
      slot2 = &to.icc;
      header.outputChoice = kChoiceEmbeddedSlot2;
      std::snprintf(header.outputName, sizeof header.outputName, "%s", MenuText(to.description).c_str());
    }
    // A side not given as bytes gets size 0, and nothing is appended for it.
    header.embeddedSize1 = slot1 ? uint32_t(slot1->size()) : 0;
    header.embeddedSize2 = slot2 ? uint32_t(slot2->size()) : 0;
    header.flattened = 1;
    StoreFlattenedHeader(header);
    std::vector<uint8_t> record(kSequenceHeaderSize);
    std::memcpy(record.data(), &header, kSequenceHeaderSize);
    // The order must match the sizes in the header, input first and output second, since the
    // reader finds the second profile by skipping the first one's size.
    if (slot1) record.insert(record.end(), slot1->begin(), slot1->end());
    if (slot2) record.insert(record.end(), slot2->begin(), slot2->end());
    CheckCommand(fx, fx.Resetup(record), "loading the ICC profile", TakeErrorLog());
  }

  Pipeline pipeline;
  pipeline.stack = {&fx};
  pipeline.output_icc = ConverterOutputProfile(fx, comp);
  pipeline.label = "converting";
  RenderJob(pipeline, job);
  // Reached only when every frame was written, because RenderJob throws otherwise; a failed run
  // leaves no new project file.
  SaveProjectIfAsked(comp, job);
  return 0;
}

void Session::SaveProjectIfAsked(corvane::Composition& comp, const FrameJob& job) {
  if (!job.save_project) return;
  try {
    host_->SaveProject(comp.project(), *job.save_project);
  } catch (const std::exception& error) {
    throw CliError("cannot save the project " + Quoted(*job.save_project) + ": " + error.what());
  }
}

// The same path as Convert with the HDR effect and a single control. The output is labelled with
// the working space.
int Session::Hdr(const HdrOptions& options, const FrameJob& job) {
  PlanFrames(job);
  corvane::Composition& comp = NewComposition(options.project);
  corvane::EffectInstance& fx = AddInstance(comp, kHdrMatchName);
  CheckCommand(fx, fx.PickFloat(kHdrAmountParam, options.amount), "setting the amount", TakeErrorLog());
  Pipeline pipeline;
  pipeline.stack = {&fx};
  pipeline.output_icc = WorkingSpaceProfile(comp);
  pipeline.label = "compressing";
  RenderJob(pipeline, job);
  SaveProjectIfAsked(comp, job);
  return 0;
}

// Opens a project and treats anything in the host's log as a failure to open it, so callers get a
// project whose stored profiles were all accepted.
corvane::Project& Session::OpenProjectFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw CliError("cannot open the project " + Quoted(path) + ": no such file");
  corvane::Project* project = nullptr;
  try {
    project = &host_->OpenProject(path);
  } catch (const std::exception& error) {
    throw CliError("cannot open the project " + Quoted(path) + ": " + error.what());
  }
  // A re-setup that failed (stored profile bytes the engine cannot read) reports only to the error log.
  const std::string log = TakeErrorLog();
  if (!log.empty()) throw CliError("cannot open the project " + Quoted(path) + ": " + log);
  return *project;
}

// The Info text of every converter of the project, and the amount of every HDR effect.
static std::string ProjectInfo(const std::vector<corvane::EffectInstance*>& instances) {
  std::string text;
  for (corvane::EffectInstance* fx : instances) {
    if (!text.empty()) text += "\n";
    if (fx->effect().match_name == kConverterMatchName) {
      PF_Err err = PF_Err_NONE;
      text += fx->DoDialog(&err);
    } else if (fx->effect().match_name == kHdrMatchName) {
      char line[96];
      // %g drops trailing zeros, so an amount of 50 ends the line with "Amount 50%" and 12.5 with
      // "Amount 12.5%". A line too long for the buffer is cut.
      std::snprintf(line, sizeof line, "%s: Amount %g%%", fx->effect().display_name.c_str(), fx->FloatValue(kHdrAmountParam));
      text += line;
    } else {
      text += fx->effect().display_name;
    }
  }
  return text;
}

// Renders files through the effects stored in a project, with the settings they were saved with.
// Only one layer's stack is used, even if the project holds more, and its Info text is printed
// after the frames are written.
int Session::Render(const std::filesystem::path& project_path, const FrameJob& job) {
  PlanFrames(job);
  corvane::Project& project = OpenProjectFile(project_path);
  // The first layer that holds effects is rendered, through its stack in order.
  Pipeline pipeline;
  const corvane::Composition* comp = nullptr;
  for (const auto& composition : project.compositions()) {
    for (const auto& layer : composition->layers())
      if (!layer->effects().empty() && pipeline.stack.empty()) {
        for (const auto& fx : layer->effects()) pipeline.stack.push_back(fx.get());
        comp = composition.get();
      }
  }
  if (pipeline.stack.empty()) throw CliError("the project " + Quoted(project_path) + " holds no effect to render");
  for (corvane::EffectInstance* fx : pipeline.stack)
    CheckCommand(*fx, fx->LastErr(), "opening " + fx->effect().display_name, TakeErrorLog());
  corvane::EffectInstance* last = pipeline.stack.back();
  // The last effect decides what the file carries, because its output is what gets written. A
  // converter earlier in the stack has no say in the label.
  pipeline.output_icc = last->effect().match_name == kConverterMatchName ? ConverterOutputProfile(*last, *comp)
                                                                          : WorkingSpaceProfile(*comp);
  pipeline.label = "rendering";
  RenderJob(pipeline, job);
  std::printf("%s\n", ProjectInfo(pipeline.stack).c_str());
  return 0;
}

// Prints the settings of every effect in the project, on all layers, where Render reports only the
// stack it used. An instance that did not open cleanly ends the command before anything is
// printed.
int Session::Info(const std::filesystem::path& project_path) {
  corvane::Project& project = OpenProjectFile(project_path);
  const std::vector<corvane::EffectInstance*> instances = project.Instances();
  if (instances.empty()) throw CliError("the project " + Quoted(project_path) + " holds no effect");
  for (corvane::EffectInstance* fx : instances)
    CheckCommand(*fx, fx->LastErr(), "opening " + fx->effect().display_name, TakeErrorLog());
  std::printf("%s\n", ProjectInfo(instances).c_str());
  return 0;
}

// Writes a chart, its result through each effect, a sheet comparing them and the project into one
// folder, replacing files of the same names. Both effects start from the chart itself and are not
// chained.
int Session::Demo(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Whether the folder exists now decides, not the result of creating it, so a folder that was
  // already there is fine.
  if (!std::filesystem::is_directory(folder, ec))
    throw CliError("cannot make the folder " + Quoted(folder) + (ec ? ": " + ec.message() : ""));
  corvane::Composition& comp = NewComposition({});
  corvane::EffectInstance& converter = AddInstance(comp, kConverterMatchName);
  corvane::EffectInstance& hdr = AddInstance(comp, kHdrMatchName);
  const std::vector<uint8_t> working = WorkingSpaceProfile(comp);

  Image chart = MakeDemoChart();
  // The chart's values are taken to be in the working space, so it carries that profile, as do the
  // HDR result and the contact sheet.
  chart.icc = working;
  Pipeline through_converter{{&converter}, ConverterOutputProfile(converter, comp), "converter"};
  Pipeline through_hdr{{&hdr}, working, "hdr"};
  // Rendered as 32-bit float, so the chart's values above 1 reach the effects instead of being cut
  // off by an integer format.
  const Image converted = RenderImage(through_converter, chart, 32, 0);
  const Image compressed = RenderImage(through_hdr, chart, 32, 0);

  std::vector<std::string> written;
  const auto write = [&](const std::string& name, const Image& image) {
    WriteImageAtomic(folder / name, image);
    written.push_back(name);
  };
  write("chart.exr", chart);
  write("color-profile-converter.exr", converted);
  write("hdr-highlight-compression.exr", compressed);
  Image sheet = MakeContactSheet({{"BEFORE (HDR RAMP TO 16)", &chart},
                                  {"COLOR PROFILE CONVERTER", &converted},
                                  {"HDR HIGHLIGHT COMPRESSION", &compressed}});
  sheet.icc = working;
  write("contact-sheet.png", sheet);
  try {
    // Saved after the images, so a project that cannot be saved still leaves the pictures in the
    // folder; the command then fails with the project's name.
    host_->SaveProject(comp.project(), folder / "demo.tintwell");
    written.push_back("demo.tintwell");
  } catch (const std::exception& error) {
    throw CliError("cannot save the project " + Quoted(folder / "demo.tintwell") + ": " + error.what());
  }
  std::string list;
  for (const auto& name : written) list += (list.empty() ? "" : ", ") + name;
  std::printf("Wrote %zu files to %s: %s\n", written.size(), folder.string().c_str(), list.c_str());
  return 0;
}

}  // namespace tintwell::cli
