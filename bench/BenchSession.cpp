/*
 * Sets up, once per run, all that the benchmarks measure against and tears it down in order. The
 * session is built lazily behind one static pointer: its constructor makes the lcms2 profiles,
 * starts the host on a folder of LUT profiles, then loads the module and adds its effect
 * instances. Benchmarks then ask it for the frames of one depth, for lcms2 transforms and for a
 * cached engine transform, all sharing the same buffers. Exactness reads the module's last output
 * from those buffers, so it must run directly after a render of the same pair and depth. Finish
 * gives everything back before it counts what is still alive.
 */
#include "bench/BenchSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "converter/ConverterParams.h"
#include "host/OCH.h"
#include "platform/kro/KROProcs.h"

namespace bench {
namespace {

// Index of the HDR effect's parameter that SetUpModule sets to 100.
constexpr ParamIndex kHdrAmount = 1;

// The one owner of the session. It is a pointer rather than a static object so that Finish can
// destroy the session at a chosen moment and look at the host first.
std::unique_ptr<Session>& Instance() {
  static std::unique_ptr<Session> session;
  return session;
}

// Engine errors may pack four characters into one number, high byte first. 0x70726F66 gives
// "engine error 1886547814 'prof'", while 1 has unprintable bytes and gives only the number.
std::string EngineErrorText(KRO_Error error) {
  char text[5] = {char(error >> 24), char(error >> 16), char(error >> 8), char(error), 0};
  std::ostringstream out;
  out << "engine error " << error;
  if (std::all_of(text, text + 4, [](char c) { return c >= 0x20 && c < 0x7f; })) out << " '" << text << "'";
  return out.str();
}

// The text in double quotes (built by appending: gcc 12 warns falsely on "\"" + string).
std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted.append(text);
  quoted += '"';
  return quoted;
}

// An engine string that is given back when the scope ends.
class EngineString {
 public:
  // Each char becomes one UTF-16 unit without any decoding, so the text must be plain ASCII. A
  // failure is kept in error_ for the caller to check, as the constructor does not throw for it.
  explicit EngineString(std::string_view ascii) {
    const std::u16string units(ascii.begin(), ascii.end());
    error_ = KRO_MakeStringUTF16Proc(&string_, units.data(), static_cast<uint32_t>(units.size()));
  }
  ~EngineString() {
    if (string_) KRO_UnReferenceStringProc2(string_);
  }
  // Two copies would give the same engine reference back twice.
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  KROString get() const noexcept { return string_; }
  KRO_Error error() const noexcept { return error_; }

 private:
  KROString string_ = nullptr;
  KRO_Error error_ = kKRO_Err_None;
};

// A new reference to the installed profile with that description; null and a reason otherwise.
KROProfile EngineProfile(std::string_view description, std::string* why) {
  EngineString name(description);
  KROProfile profile = nullptr;
  // A string that could not be made stops here with its own error, and the profile lookup is not
  // tried.
  KRO_Error error = name.error() ? name.error() : KRO_ProfileFromDescriptionProc2(&profile, name.get());
  if (error != kKRO_Err_None) {
    if (profile) KRO_UnReferenceProfileProc2(profile);
    *why = Quoted(description) + ": " + EngineErrorText(error);
    return nullptr;
  }
  return profile;
}

// Copies the ICC bytes of an installed profile: the size is asked first, then a buffer of that
// size is filled. The reference is given back before the result is checked, so both outcomes
// release it. A size of 0 counts as a failure even when the engine reports no error.
std::optional<std::vector<uint8_t>> EngineProfileBytes(std::string_view description, std::string* why) {
  KROProfile profile = EngineProfile(description, why);
  if (!profile) return std::nullopt;
  uint32_t size = 0;
  KRO_Error error = KRO_ProfileSizeProc2(profile, &size);
  std::vector<uint8_t> bytes(size);
  if (error == kKRO_Err_None && size > 0) error = KRO_ProfileDataProc2(profile, bytes.data());
  KRO_UnReferenceProfileProc2(profile);
  if (error != kKRO_Err_None || size == 0) {
    *why = Quoted(description) + " bytes: " + EngineErrorText(error);
    return std::nullopt;
  }
  return bytes;
}

// The 1-based popup value of the item with this text, from the item string the host stored.
int32_t PopupValueOf(const corvane::EffectInstance& fx, ParamIndex index, std::string_view item) {
  // Looking items up by text keeps the bench independent of where a profile stands in the list.
  // With "A|B|C" and "C", start moves 0, 2, 4 while value counts 1, 2, 3, so 3 is returned. An
  // item must match in full; a mere prefix does not count.
  const PF_ParamDef def = fx.Param(index);
  if (def.kind != PF_Param_POPUP || def.popup.items == nullptr) {
    throw std::runtime_error("Parameter " + std::to_string(index) + " is not a popup with items.");
  }
  const std::string_view names(def.popup.items);
  int32_t value = 1;
  for (std::size_t start = 0;; ++value) {
    const std::size_t bar = names.find('|', start);
    // For the last item bar is npos, and the huge length that results is cut by substr to the end
    // of the text.
    if (names.substr(start, bar - start) == item) return value;
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  throw std::runtime_error("The popup \"" + std::string(def.name) + "\" has no item \"" + std::string(item) +
                           "\"; its items are: " + std::string(names));
}

// Turns a host or module error code into an exception, with the effect's last message added when
// there is one. During setup the Session constructor catches it and keeps the text.
void Require(PF_Err err, const std::string& what, const corvane::EffectInstance* fx = nullptr) {
  if (err == PF_Err_NONE) return;
  std::string message = what + " failed with error " + std::to_string(err);
  if (fx && !fx->LastMessage().empty()) message += ": " + fx->LastMessage();
  throw std::runtime_error(message + ".");
}

// Adds a converter and sets it up to do the same work as the lcms2 peers: the same profile pair
// and intent, with the extra processing turned off. A setting changed here alone would make the
// speed ratios and the Exactness figures compare different conversions.
corvane::EffectInstance& NewConverter(corvane::Host& host, std::string_view from, std::string_view to) {
  corvane::EffectInstance& fx = host.NewInstance("VRNT Tintwell");
  Require(fx.LastErr(), "Adding the converter", &fx);
  Require(fx.PickPopup(PARAM_INPUT_PROFILE, PopupValueOf(fx, PARAM_INPUT_PROFILE, from)),
          "Choosing the input profile", &fx);
  Require(fx.PickPopup(PARAM_OUTPUT_PROFILE, PopupValueOf(fx, PARAM_OUTPUT_PROFILE, to)),
          "Choosing the output profile", &fx);
  fx.SetCheckbox(PARAM_LINEARIZE_INPUT, false);
  fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, false);
  fx.SetPopup(PARAM_INTENT, 3);                       // "Relative Colorimetric"
  fx.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, false);   // lcms2's default flags carry none
  fx.SetPopup(PARAM_SCENE_REFERRED_COMPENSATION, 3);  // "Off": the peers do no compensation
  return fx;
}

// A 64-bit xorshift step: cheap, and the same sequence on every run. A state of 0 would stay 0 for
// good, so the seed must not be 0.
uint64_t Next(uint64_t& state) noexcept {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Fills the input with noise that depends only on the depth, so that runs can be compared.
// Neighbouring pixels mostly differ, which gives a cache of the last pixel little to reuse.
void Fill(Frames& frames) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ uint64_t(frames.depth);
  auto* in = static_cast<uint8_t*>(frames.in->data);
  const std::size_t channels = kPixels * 4;
  switch (frames.depth) {
    case 8:
      for (std::size_t i = 0; i < channels; ++i) in[i] = static_cast<uint8_t>(Next(state) >> 56);
      break;
    case 16: {
      auto* host = reinterpret_cast<uint16_t*>(in);
      frames.peer_in16.resize(channels * 2);
      auto* peer = reinterpret_cast<uint16_t*>(frames.peer_in16.data());
      for (std::size_t i = 0; i < channels; ++i) {
        // The modulus is one more than the maximum, so that white itself, 32768, can occur.
        const uint32_t v = static_cast<uint32_t>(Next(state) % (kMaxChannel16 + 1));
        host[i] = static_cast<uint16_t>(v);
        // Scales with rounding to the nearest: 16384 becomes 32768 and 32768 becomes 65535. The
        // largest intermediate, 32768 * 65535 + 16384, still fits in 32 unsigned bits.
        peer[i] = static_cast<uint16_t>((v * 65535u + kMaxChannel16 / 2) / kMaxChannel16);
      }
      break;
    }
    default: {
      // A scene-referred plate: mostly 0..1, highlights up to 16, some values below 0 (out of gamut,
      // grain under black), a few NaNs (a bad render); alpha stays within 0..1.
      auto* host = reinterpret_cast<float*>(in);
      for (std::size_t i = 0; i < channels; ++i) {
        const uint64_t r = Next(state);
        // The top 24 bits give a value from 0 to just under 1 that a float holds exactly. The kind
        // comes from the low 16 bits, so the two do not share bits.
        const float unit = float(r >> 40) / float(1 << 24);
        const uint32_t kind = uint32_t(r & 0xFFFF);
        // Channel 0 of each pixel is alpha and takes this branch whatever its kind. Among the
        // kinds, 0x2000 of 0x10000 is the 1/8 left for the special values; squaring unit below
        // crowds highlights toward 1, so 0.5 gives 4.75 rather than 8.5.
        if (i % 4 == 0 || kind >= 0x2000) host[i] = unit;                      // 7/8 of the values
        else if (kind >= 0x0C00) host[i] = 1.0f + 15.0f * unit * unit;         // highlights above 1
        else if (kind >= 0x0004) host[i] = -0.25f * unit;                      // negatives
        else host[i] = std::numeric_limits<float>::quiet_NaN();                // 1 in 16384
      }
      break;
    }
  }
}

}  // namespace

// Here and in the two functions below, a depth other than 8 or 16 is taken as 32-bit float.
int PixelBytes(int depth) noexcept { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

uint32_t LcmsFormat(int depth) noexcept {
  return depth == 8 ? TYPE_ARGB_8 : depth == 16 ? TYPE_ARGB_16 : TYPE_ARGB_FLT;
}

uint32_t EngineLayout(int depth) noexcept {
  return depth == 8 ? kKRO_Layout_ARGB8 : depth == 16 ? kKRO_Layout_ARGB16 : kKRO_Layout_ARGBFloat;
}

// At 8 and 32 bits the peers read the host's own input memory; only 16 bits needs the rescaled
// copy that Fill makes.
const uint8_t* Frames::peer_input() const noexcept {
  return depth == 16 ? peer_in16.data() : static_cast<const uint8_t*>(in->data);
}

// The constructor is private, so make_unique cannot be used. If it throws, the pointer stays empty
// and Finish has nothing to do. Creation takes no lock of its own here.
Session& Session::Get() {
  auto& session = Instance();
  if (!session) session.reset(new Session());
  return *session;
}

Session::Session() {
  // The LUT pair samples matrix-shaper models made here, so it does not depend on the engine.
  srgb_ = MakeSrgb();
  p3_ = MakeDisplayP3();
  // With 33 points per axis a three-channel table has 33 * 33 * 33 = 35937 nodes.
  const auto lut_srgb = MakeLutProfileBytes(srgb_.get(), kLutSrgbDescription, 33);
  const auto lut_p3 = MakeLutProfileBytes(p3_.get(), kLutDisplayP3Description, 33);
  // Both files are written before the host is made with this folder, since NewConverter later
  // looks for their descriptions in the popups.
  WriteFile(folder_.path() / "bench-srgb-lut.icc", lut_srgb);
  WriteFile(folder_.path() / "bench-display-p3-lut.icc", lut_p3);
  // The peers open the same bytes that were written for the host, so both sides work from
  // identical tables.
  lut_srgb_ = OpenFromMemory(lut_srgb);
  lut_p3_ = OpenFromMemory(lut_p3);

  corvane::HostOptions options;
  options.profile_directories = {folder_.path()};
  host_ = std::make_unique<corvane::Host>(options);
  host_->SetCallLogging(false);

  // The peers use the engine's own bytes of the built-in pair when it can give them.
  std::string why;
  auto srgb_bytes = EngineProfileBytes(kSrgbDescription, &why);
  auto p3_bytes = srgb_bytes ? EngineProfileBytes(kDisplayP3Description, &why) : std::nullopt;
  // Both profiles are replaced or neither, so the pair never mixes two origins. The LUT tables
  // were already sampled from the earlier models and are not affected.
  if (srgb_bytes && p3_bytes) {
    srgb_ = OpenFromMemory(*srgb_bytes);
    p3_ = OpenFromMemory(*p3_bytes);
    profile_source_ = "the engine's built-in profiles (their ICC bytes)";
  } else {
    profile_source_ = "profiles made by the bench from the same primaries and curves (engine: " + why + ")";
  }

  // A module that fails to load does not end the run: its message is kept, the module benchmarks
  // skip themselves with it, and the lcms2, memcpy and engine ones can still be measured.
  try {
    SetUpModule();
  } catch (const std::exception& e) {
    module_error_ = e.what();
  }

  // Starts from the host's default options and sets the scene-referred entry to 0, in line with
  // the "Off" that NewConverter picks. The loop bound also holds if count is larger than the
  // array.
  engine_.options = OCH_GetDefaultKROOptions(nullptr);
  for (uint32_t i = 0; i < std::min<uint32_t>(engine_.options.count, kKRO_Options_MaxPairs); ++i) {
    if (engine_.options.pairs[i].selector == kKRO_Option_SceneReferred) {
      engine_.options.pairs[i].value = 0;
      break;
    }
  }
}

void Session::SetUpModule() {
  Require(host_->LoadModule(TINTWELL_MODULE_PATH), std::string("Loading ") + TINTWELL_MODULE_PATH);
  // The session keeps plain pointers and does not delete them, so it relies on the host to keep
  // each instance at its address while more are added and until the shutdown.
  converter_matrix_ = &NewConverter(*host_, kSrgbDescription, kDisplayP3Description);
  converter_lut_ = &NewConverter(*host_, kLutSrgbDescription, kLutDisplayP3Description);
  delivery_ = &NewConverter(*host_, "ACEScg", "Rec. ITU-R BT.2100 PQ");
  converter_lut_to_matrix_ = &NewConverter(*host_, kLutSrgbDescription, kDisplayP3Description);
  converter_matrix_to_lut_ = &NewConverter(*host_, kSrgbDescription, kLutDisplayP3Description);
  corvane::EffectInstance& hdr = host_->NewInstance("VRNT HDR ToneMap");
  Require(hdr.LastErr(), "Adding the HDR effect", &hdr);
  hdr.SetFloat(kHdrAmount, 100.0);
  hdr_ = &hdr;
}

// The source is the matrix-shaper sRGB for Matrix and MatrixToLut, and the LUT one for the other
// two pairs. The profile stays owned by the session.
cmsHPROFILE Session::lcms_source(Pair pair) const noexcept {
  return pair == Pair::Matrix || pair == Pair::MatrixToLut ? srgb_.get() : lut_srgb_.get();
}

cmsHPROFILE Session::lcms_destination(Pair pair) const noexcept {
  return pair == Pair::Lut || pair == Pair::MatrixToLut ? lut_p3_.get() : p3_.get();
}

Transform Session::MakeLcmsTransform(Pair pair, int depth, uint32_t flags) const {
  // Without cmsFLAGS_COPY_ALPHA lcms2 leaves the alpha bytes of the output untouched, so the peer
  // would do less work than the module.
  Transform transform(cmsCreateTransform(lcms_source(pair), LcmsFormat(depth), lcms_destination(pair),
                                         LcmsFormat(depth), INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA | flags));
  if (!transform) throw std::runtime_error("lcms2 could not make the transform.");
  return transform;
}

Frames& Session::FramesFor(int depth) {
  // Benchmarks of the same depth share one set of frames. A change of depth destroys the old set,
  // so a Frames reference from an earlier call is no longer valid after it.
  if (frames_ && frames_->depth == depth) return *frames_;
  // Let go before the new frames are made, so that two depths are never held together: one float
  // buffer alone takes 3840 * 2160 * 16 = 132710400 bytes.
  frames_.reset();
  Frames& frames = frames_.emplace();
  // Set first, because row_bytes(), Fill and the size of peer_out all depend on it.
  frames.depth = depth;
  const PixelFormat format = corvane::PixelFormatForDepth(depth);
  frames.in = host_->NewWorld(kWidth, kHeight, format, false);
  frames.out = host_->NewWorld(kWidth, kHeight, format, true);
  // Fill and memcpy treat the frame as one unbroken run, and the row loops step by row_bytes(), so
  // padding at the row ends would put them out of place. At 16 bits a row must be 3840 * 8 = 30720
  // bytes.
  if (!frames.in || !frames.out || std::size_t(frames.in->rowbytes) != frames.row_bytes() ||
      std::size_t(frames.out->rowbytes) != frames.row_bytes()) {
    throw std::runtime_error("The host gave no contiguous " + std::to_string(depth) + "-bit world.");
  }
  Fill(frames);
  frames.peer_out.assign(kPixels * PixelBytes(depth), 0);
  return frames;
}

KROTransform Session::EngineTransform(int depth, std::string* error) {
  // The session owns the returned transform until ReleaseEngine, so callers must not give it back.
  // The depth only serves as the key here; the pixel layout is passed with each apply.
  if (auto found = engine_.transforms.find(depth); found != engine_.transforms.end()) return found->second;
  if (!engine_.source) engine_.source = EngineProfile(kSrgbDescription, error);
  // The destination is tried only once the source exists, so that error keeps the first reason. A
  // source already fetched is kept for the next call.
  if (engine_.source && !engine_.destination) engine_.destination = EngineProfile(kDisplayP3Description, error);
  if (!engine_.source || !engine_.destination) return nullptr;
  KROTransform transform = nullptr;
  const KRO_Error made = KRO_MakeColorTransformProc2(&transform, engine_.source, engine_.destination,
                                                     kKRO_Intent_RelativeColorimetric, &engine_.options);
  if (made != kKRO_Err_None) {
    if (transform) KRO_UnReferenceTransformProc2(transform);
    *error = "MakeColorTransform: " + EngineErrorText(made);
    return nullptr;
  }
  engine_.transforms[depth] = transform;
  return transform;
}

// Gives back the transforms first and then their profiles. The map is cleared and the pointers are
// set to null, so a second call finds nothing to release.
void Session::ReleaseEngine() noexcept {
  for (auto& [depth, transform] : engine_.transforms) KRO_UnReferenceTransformProc2(transform);
  engine_.transforms.clear();
  if (engine_.destination) KRO_UnReferenceProfileProc2(engine_.destination);
  if (engine_.source) KRO_UnReferenceProfileProc2(engine_.source);
  engine_.source = engine_.destination = nullptr;
}

int Session::Finish() {
  auto& session = Instance();
  if (!session) return 0;
  // The bench's own worlds and handles must go before the host shuts down and counts, or they
  // would be reported as left alive.
  session->frames_.reset();
  session->ReleaseEngine();
  session->host_->Shutdown();
  const corvane::LiveCounts live = session->host_->Live();
  int rc = 0;
  if (live.total() != 0) {
    std::fprintf(stderr, "Left alive after the run (%zu):\n%s\n", live.total(), session->host_->Describe().c_str());
    rc = 1;
  }
  // Members are destroyed in reverse order, so the temporary folder, declared first, is removed
  // after the host is gone.
  session.reset();
  return rc;
}

namespace {

constexpr double kWhite16 = kMaxChannel16;

// Channel c (0 alpha, 1..3 color) of pixel i of a frame buffer, as a value where 1.0 is white.
double Channel(const uint8_t* data, int depth, std::size_t i, int c, double white16) {
  // The caller picks white16 by buffer: 32768 for the host's worlds, 65535 for what lcms2 wrote.
  // It has no effect at the other depths.
  const std::size_t k = i * 4 + c;
  if (depth == 8) return data[k] / 255.0;
  if (depth == 16) return reinterpret_cast<const uint16_t*>(data)[k] / white16;
  return reinterpret_cast<const float*>(data)[k];
}

// Alpha is the first channel, 1, 2 or 4 bytes wide. The bytes are compared rather than the values,
// so even a float 0 turned into -0 counts as a change.
bool SameAlpha(const uint8_t* a, const uint8_t* b, int depth, std::size_t i) {
  const std::size_t width = std::size_t(PixelBytes(depth)) / 4;
  return std::memcmp(a + i * PixelBytes(depth), b + i * PixelBytes(depth), width) == 0;
}

std::string InCodes(double error, int depth) {
  std::ostringstream text;
  text.precision(3);
  if (depth == 8) text << error * 255.0 << " of 255";
  else if (depth == 16) text << error * kWhite16 << " of 32768";
  else text << error;
  return text.str();
}

}  // namespace

std::string Exactness(Session& session, Pair pair, int depth) {
  // The depth is the one just rendered, so this returns the existing frames with the module's
  // output still in them. Another benchmark that writes to frames.out in between, such as
  // EngineApply, would be judged in its place.
  Frames& frames = session.FramesFor(depth);
  const std::size_t row_bytes = frames.row_bytes();
  // lcms2 direct on the same frame, as the peer ran.
  Transform direct = session.MakeLcmsTransform(pair, depth);
  // The oracle: lcms2 unoptimized, in double precision, on the module's input values.
  Transform exact(cmsCreateTransform(session.lcms_source(pair), TYPE_RGB_DBL, session.lcms_destination(pair),
                                     TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE));
  if (!exact) return "lcms2 could not make the double-precision transform";
  const auto* in = static_cast<const uint8_t*>(frames.in->data);
  const auto* out = static_cast<const uint8_t*>(frames.out->data);

  // Integer outputs are compared inside the range they can hold; float ones relative to the value
  // beyond 1 (a highlight at 16 holds 4 bits less below the point).
  const bool clamp = depth != 32;
  // Sixteen rows are 61440 pixels, about 1.5 MB of doubles per buffer, where the whole frame would
  // need about 199 MB.
  constexpr int kBlockRows = 16;
  const std::size_t block_pixels = std::size_t(kBlockRows) * kWidth;
  std::vector<double> rgb(block_pixels * 3), expected(block_pixels * 3);
  double module_error = 0, lcms_error = 0;
  std::size_t alpha_changed = 0, nan_in = 0, nan_kept = 0, module_not_finite = 0, lcms_not_finite = 0;
  for (int top = 0; top < kHeight; top += kBlockRows) {
    const int rows = std::min(kBlockRows, kHeight - top);
    const std::size_t first = std::size_t(top) * kWidth, pixels = std::size_t(rows) * kWidth;
    for (int r = top; r < top + rows; ++r) {
      // Run again here because peer_out may hold the result of a memcpy or of another pair.
      cmsDoTransform(direct.get(), frames.peer_input() + r * row_bytes, frames.peer_out.data() + r * row_bytes,
                     kWidth);
    }
    for (std::size_t i = 0; i < pixels; ++i) {
      for (int c = 0; c < 3; ++c) {
        const double v = Channel(in, depth, first + i, c + 1, kWhite16);
        rgb[i * 3 + c] = std::isnan(v) ? 0.0 : v;
      }
    }
    cmsDoTransform(exact.get(), rgb.data(), expected.data(), static_cast<cmsUInt32Number>(pixels));
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::size_t p = first + i;
      alpha_changed += !SameAlpha(in, out, depth, p);
      bool has_nan = false;
      for (int c = 0; c < 3; ++c) has_nan |= std::isnan(Channel(in, depth, p, c + 1, kWhite16));
      if (has_nan) {
        // A NaN channel stays NaN and the pixel's other channels stay finite or NaN, never infinite.
        ++nan_in;
        bool kept = true;
        for (int c = 0; c < 3; ++c) {
          const double in_value = Channel(in, depth, p, c + 1, kWhite16);
          const double module_value = Channel(out, depth, p, c + 1, kWhite16);
          if (std::isnan(in_value) && !std::isnan(module_value)) kept = false;
          if (std::isinf(module_value)) kept = false;
        }
        nan_kept += kept;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        double want = expected[i * 3 + c];
        if (clamp) want = std::clamp(want, 0.0, 1.0);
        // Up to 1 the error is absolute; above it, relative: a miss of 0.004 at 16 counts as
        // 0.00025.
        const double scale = clamp ? 1.0 : std::max(1.0, std::fabs(want));
        const double module_value = Channel(out, depth, p, c + 1, kWhite16);
        const double lcms_value = Channel(frames.peer_out.data(), depth, p, c + 1, 65535.0);
        // Counted apart, since std::max would silently drop a NaN and an infinity would hide every
        // other error.
        if (!std::isfinite(module_value)) ++module_not_finite;
        else module_error = std::max(module_error, std::fabs(module_value - want) / scale);
        if (!std::isfinite(lcms_value)) ++lcms_not_finite;
        else lcms_error = std::max(lcms_error, std::fabs(lcms_value - want) / scale);
      }
    }
  }
  std::ostringstream text;
  text << "largest error against double-precision lcms2 (unoptimized), the whole frame" << (clamp ? "" : " (relative above 1)")
       << ": module " << InCodes(module_error, depth) << ", lcms2 direct " << InCodes(lcms_error, depth);
  text << (alpha_changed ? "; ALPHA CHANGED in " + std::to_string(alpha_changed) + " pixels" : "; alpha kept");
  if (nan_in) text << "; NaN kept in " << nan_kept << " of " << nan_in << " pixels with one";
  if (module_not_finite) text << "; " << module_not_finite << " NON-FINITE module values from finite input";
  if (lcms_not_finite) text << "; lcms2 direct: " << lcms_not_finite << " non-finite values from finite input";
  return text.str();
}

}  // namespace bench
