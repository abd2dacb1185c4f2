// Project files: every composition with its color settings, its layers and their effect stacks, each
// instance with its parameter values and its (flattened) sequence data in base64. JSON, versioned.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/host/AtomicFile.h"
#include "platform/host/HostInternal.h"

namespace corvane {
namespace {

using nlohmann::json;

constexpr const char* kFormat = "corvane-project";
// OpenProject accepts 1 up to this number: a higher one is refused as saved by a newer version, a
// lower one as damage.
constexpr int kVersion = 1;
// Far more than any project holds (its records carry a few ICC profiles at most).
constexpr std::uintmax_t kMaxProjectBytes = std::uintmax_t(256) << 20;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into a 24-bit word and writes it as four 6-bit digits. A tail of one or two
// bytes is filled with zero bits and padded with '='. The single byte 0x4D gives the word
// 0x4D0000, digits 19 and 16, so "TQ==".
std::string EncodeBase64(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict: only the alphabet, padding only at the end, length a multiple of four.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& bytes) {
  // Cleared first, so nothing of an earlier call stays. After a false return the vector may hold
  // the groups decoded so far.
  bytes.clear();
  // An empty text passes here and decodes to no bytes with success.
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + std::size_t(k)];
      // Padding counts only in the third and fourth place of the last group. Anywhere else '='
      // falls through to value(), which gives -1, and a letter after '=' is refused by the pad
      // test.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad != 0) return false;
        v[k] = value(c);
        if (v[k] < 0) return false;
      }
    }
    // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000. With two pads only the top byte, 0x4D, is kept.
    const uint32_t word = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    bytes.push_back(uint8_t(word >> 16));
    if (pad < 2) bytes.push_back(uint8_t(word >> 8));
    if (pad < 1) bytes.push_back(uint8_t(word));
  }
  return true;
}

// Saving and opening share these names. A kind that gets nullptr is left out by SaveProject and
// refused by OpenProject, so a new kind also needs its value handled in both.
const char* TypeName(ParamKind type) {
  switch (type) {
    case PF_Param_POPUP:
      return "popup";
    case PF_Param_CHECKBOX:
      return "checkbox";
    case ParamKind_FloatSlider:
      return "float_slider";
    default:
      return nullptr;
  }
}

// What one instance of the file says, checked before anything is made.
struct SavedParam {
  // Position in the effect's param_defs, 1 or higher once checked.
  ParamIndex index;
  ParamKind type;
  // A double holds all three kinds exactly: a menu item as a whole int32, a checkbox as 0 or 1, a
  // slider as it is.
  double value;
};
struct SavedInstance {
  // Not owned. It comes from FindEffect and is not null by the time the instance joins its layer.
  Effect* effect;
  std::vector<SavedParam> params;
  // Without a value the instance is set up afresh with SequenceSetup; with one, even of zero
  // bytes, it goes through Resetup.
  std::optional<std::vector<uint8_t>> sequence_data;
};
struct SavedLayer {
  std::string name;
  std::vector<SavedInstance> effects;
};
struct SavedComp {
  std::string name;
  ColorSettings settings;
  std::vector<SavedLayer> layers;
};

// Throws on every call, so callers may use what they tested without another branch. The reason is
// given without a full stop, which is added here.
[[noreturn]] void Damaged(const std::filesystem::path& path, const std::string& why) {
  throw ProjectError("The project file \"" + path.string() + "\" is damaged: " + why + ".");
}

// Looks up a required member and checks its type. The result points into the object passed in, so
// it stays usable only while that document lives and is not changed.
const json& Member(const std::filesystem::path& path, const json& object, const char* key, json::value_t type,
                   const std::string& where) {
  if (!object.is_object()) Damaged(path, where + " is not an object");
  auto it = object.find(key);
  if (it == object.end()) Damaged(path, where + " has no \"" + key + "\"");
  // The parser stores 3 as an unsigned integer and 3.0 as a float, so an exact comparison of types
  // would refuse good files. A float member takes any number; an integer member takes signed and
  // unsigned but not 3.0.
  const bool ok = it->type() == type ||
                  (type == json::value_t::number_float && it->is_number()) ||
                  (type == json::value_t::number_integer && it->is_number_integer());
  if (!ok) Damaged(path, "\"" + std::string(key) + "\" of " + where + " has the wrong type");
  return *it;
}

}  // namespace

// The whole document is built in memory before the disk is touched, so an effect that fails to
// flatten its data stops the save with the old file unchanged.
void Host::SaveProject(Project& project, const std::filesystem::path& path) {
  // Made an array explicitly, here and for the lists below: a default json is null, and an empty
  // list written as null would be refused by Member on opening.
  json comps = json::array();
  for (auto& comp : project.compositions()) {
    const ColorSettings settings = comp->Settings();
    json layers = json::array();
    for (auto& layer : comp->layers()) {
      json effects = json::array();
      for (auto& instance : layer->effects()) {
        Effect& effect = instance->effect();
        std::optional<std::vector<uint8_t>> bytes;
        if (instance->SequenceData() != nullptr) {
          // Data with this flag may hold pointers or handles that mean nothing in another run, so
          // the effect has to flatten it first. Other data is stored byte for byte.
          if ((effect.reply_flags & PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING) != 0) {
            PF_Err err = PF_Err_NONE;
            bytes = instance->Flatten(&err);
            if (err != PF_Err_NONE) {
              std::string message = instance->LastMessage();
              throw ProjectError("The project could not be saved: the effect \"" + effect.display_name +
                                 "\" on layer \"" + layer->name() + "\" could not store its settings (error " +
                                 std::to_string(err) + (message.empty() ? "" : ": " + message) + ").");
            }
          } else {
            bytes = instance->SequenceBytes();
          }
        }
        json params = json::array();
        // Parameter 0 is not stored, and OpenProject refuses an index below 1.
        for (int32_t i = 1; i < instance->NumParams(); ++i) {
          const PF_ParamDef def = instance->Param(i);
          const char* type = TypeName(def.kind);
          // Skipped kinds leave gaps in the numbering, which is why each entry carries its own
          // index instead of relying on its place in the list.
          if (type == nullptr) continue;
          json param = {{"index", i}, {"type", type}};
          if (def.kind == ParamKind_FloatSlider) {
            param["value"] = def.slider.value;
          } else {
            // Only popups and checkboxes get here, since TypeName names no other kind besides the
            // slider.
            param["value"] = def.popup.value;
          }
          params.push_back(std::move(param));
        }
        json entry = {{"match_name", effect.match_name}, {"params", std::move(params)}};
        // No sequence data is written as null, which differs from data of zero bytes, written as
        // an empty text.
        entry["sequence_data"] = bytes ? json(EncodeBase64(*bytes)) : json(nullptr);
        effects.push_back(std::move(entry));
      }
      layers.push_back({{"name", layer->name()}, {"effects", std::move(effects)}});
    }
    json color = {{"working_gamma", int(settings.working_gamma)}, {"scene_referred", settings.scene_referred}};
    color["working_space"] = settings.working_space ? json(*settings.working_space) : json(nullptr);
    comps.push_back({{"name", comp->name()}, {"color_settings", std::move(color)}, {"layers", std::move(layers)}});
  }
  json document = {{"format", kFormat}, {"version", kVersion}, {"name", project.name()},
                   {"compositions", std::move(comps)}};
  // The strings must be valid UTF-8, or dump throws, still before the file is touched.
  const std::string text = document.dump(2) + "\n";

  // Written next to the target and renamed over it, so that a failed save leaves the old file whole.
  try {
    AtomicOutput output(path);
    output.Write(text);
    output.Commit();
  } catch (const FileWriteError& error) {
    throw ProjectError(std::string("The project could not be saved: ") + error.what() + ".");
  }
  // Reached only after Commit, so a save that throws leaves the project marked as changed.
  project.ClearDirty();
}

// Works in two passes. The first reads the file into plain Saved records and throws ProjectError
// at the first thing wrong; the second builds the project from them. An effect that then cannot
// restore its settings is only reported, and the project is still returned.
Project& Host::OpenProject(const std::filesystem::path& path) {
  std::error_code ec;
  // POSIX lets a folder be opened for reading and fails only at the read, which would end in the
  // misleading message that the file is empty.
  if (std::filesystem::is_directory(path, ec)) {
    throw ProjectError("\"" + path.string() + "\" is a folder, not a project file.");
  }
  const auto size = std::filesystem::file_size(path, ec);
  // Tested before the content is loaded into memory. If the size cannot be had, as for a missing
  // file, the open below gives the fitting message.
  if (!ec && size > kMaxProjectBytes) {
    throw ProjectError("The project file \"" + path.string() + "\" is too large (" + std::to_string(size) +
                       " bytes) to be a project.");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProjectError("The project file \"" + path.string() + "\" cannot be opened.");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) Damaged(path, "it is empty");
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    // Where reading stopped, as a person finds it in an editor.
    const std::size_t stop = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < stop; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    Damaged(path, "it cannot be read past line " + std::to_string(line) + ", column " + std::to_string(column));
  } catch (const json::exception&) {
    // A number too large for a double, such as 1e999, arrives here: the parser throws out_of_range
    // for it, not parse_error.
    Damaged(path, "it cannot be read");
  }
  if (!document.is_object()) Damaged(path, "it does not hold a project");
  const json& format = Member(path, document, "format", json::value_t::string, "the file");
  if (format.get<std::string>() != kFormat) Damaged(path, "it is not a project file");
  const json& version = Member(path, document, "version", json::value_t::number_integer, "the file");
  // Tested before the contents, since a newer layout could otherwise be reported as damage.
  if (version.get<long long>() > kVersion) {
    throw ProjectError("The project file \"" + path.string() + "\" was saved by a newer version (" +
                       std::to_string(version.get<long long>()) + ") and cannot be opened.");
  }
  if (version.get<long long>() < 1) Damaged(path, "its version is not valid");
  std::string name = "Untitled";
  // The project's name is optional: if missing or not a text, "Untitled" stays. Compositions and
  // layers must have theirs.
  if (auto it = document.find("name"); it != document.end() && it->is_string()) name = it->get<std::string>();

  // Check everything first: nothing of a damaged file is made.
  std::vector<SavedComp> saved;
  const json& comps = Member(path, document, "compositions", json::value_t::array, "the file");
  for (std::size_t c = 0; c < comps.size(); ++c) {
    const std::string comp_where = "composition " + std::to_string(c + 1);
    SavedComp comp;
    comp.name = Member(path, comps[c], "name", json::value_t::string, comp_where).get<std::string>();
    const json& color = Member(path, comps[c], "color_settings", json::value_t::object, comp_where);
    // The key is looked for first because operator[] on a const json requires it to exist. A
    // missing key counts as null, meaning no working space. The reference keeps the temporary copy
    // alive.
    const json& space = color.contains("working_space") ? color["working_space"] : json(nullptr);
    if (space.is_string()) {
      comp.settings.working_space = space.get<std::string>();
    } else if (!space.is_null()) {
      Damaged(path, "the working space of " + comp_where + " is not a text");
    }
    const long long gamma =
        Member(path, color, "working_gamma", json::value_t::number_integer, comp_where).get<long long>();
    // Compared as a plain integer before the cast, so no unknown value gets into the enum.
    if (gamma != OCH_KRO_WorkingGamma_2_2 && gamma != OCH_KRO_WorkingGamma_2_4) {
      Damaged(path, "the working gamma of " + comp_where + " is not a known value");
    }
    comp.settings.working_gamma = OCH_KRO_WorkingGamma(gamma);
    comp.settings.scene_referred =
        Member(path, color, "scene_referred", json::value_t::boolean, comp_where).get<bool>();
    const json& layers = Member(path, comps[c], "layers", json::value_t::array, comp_where);
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const std::string layer_where = "layer " + std::to_string(l + 1) + " of " + comp_where;
      SavedLayer layer;
      layer.name = Member(path, layers[l], "name", json::value_t::string, layer_where).get<std::string>();
      const json& effects = Member(path, layers[l], "effects", json::value_t::array, layer_where);
      for (std::size_t e = 0; e < effects.size(); ++e) {
        const std::string where = "effect " + std::to_string(e + 1) + " of " + layer_where;
        const std::string match =
            Member(path, effects[e], "match_name", json::value_t::string, where).get<std::string>();
        SavedInstance instance;
        instance.effect = FindEffect(match);
        // One effect that is not installed refuses the whole project, before any of it is made.
        if (instance.effect == nullptr) {
          throw ProjectError("The project file \"" + path.string() + "\" uses the effect \"" + match +
                             "\", which is not installed.");
        }
        // The effect must be set up before its param_defs are used to check the stored parameters.
        if (instance.effect->EnsureSetup() != PF_Err_NONE) {
          throw ProjectError("The project file \"" + path.string() + "\" uses the effect \"" + match +
                             "\", which could not be started.");
        }
        const auto& defs = instance.effect->param_defs;
        const json& params = Member(path, effects[e], "params", json::value_t::array, where);
        for (const json& param : params) {
          const long long index = Member(path, param, "index", json::value_t::number_integer, where).get<long long>();
          const std::string type = Member(path, param, "type", json::value_t::string, where).get<std::string>();
          const double value = Member(path, param, "value", json::value_t::number_float, where).get<double>();
          // With four definitions, 1 to 3 pass. The test also covers both casts of the index
          // below.
          if (index < 1 || std::size_t(index) >= defs.size()) {
            Damaged(path, "parameter " + std::to_string(index) + " of " + where + " does not exist");
          }
          const PF_ParamDef& def = defs[std::size_t(index)];
          const char* expected = TypeName(def.kind);
          // The installed effect decides the kind: a file whose parameter has another type is
          // refused, not converted.
          if (expected == nullptr || type != expected) {
            Damaged(path, "parameter " + std::to_string(index) + " of " + where + " is not a " + type);
          }
          // Differs from the stored value only for a menu that has become shorter: item 7 of a
          // menu now holding 5 becomes its default item.
          double kept = value;
          if (def.kind == PF_Param_POPUP) {
            // The range is tested before the cast, because converting a double outside int32_t is
            // undefined. The last comparison refuses fractions: 2.5 becomes 2 and no longer
            // matches.
            if (value < 1 || value > double(INT32_MAX) || value != double(int32_t(value))) {
              Damaged(path, "parameter " + std::to_string(index) + " of " + where + " holds a menu item that does not exist");
            }
            // Menus built from what is installed may be shorter on this machine: such a choice starts
            // from the menu's default, and the effect brings it up to date when the project opens.
            if (value > def.popup.item_count) kept = def.popup.default_value;
          }
          if (def.kind == PF_Param_CHECKBOX && value != 0 && value != 1) {
            Damaged(path, "parameter " + std::to_string(index) + " of " + where + " is neither on nor off");
          }
          if (def.kind == ParamKind_FloatSlider && !std::isfinite(value)) {
            Damaged(path, "parameter " + std::to_string(index) + " of " + where + " is not a finite number");
          }
          // Parameters the file does not mention get no record, and no setter is called for them
          // later.
          instance.params.push_back(SavedParam{ParamIndex(index), def.kind, kept});
        }
        const json& data = effects[e].contains("sequence_data") ? effects[e]["sequence_data"] : json(nullptr);
        if (data.is_string()) {
          std::vector<uint8_t> bytes;
          if (!DecodeBase64(data.get<std::string>(), bytes)) {
            Damaged(path, "the stored settings of " + where + " are not valid base64");
          }
          instance.sequence_data = std::move(bytes);
        } else if (!data.is_null()) {
          Damaged(path, "the stored settings of " + where + " are not a text");
        }
        layer.effects.push_back(std::move(instance));
      }
      comp.layers.push_back(std::move(layer));
    }
    saved.push_back(std::move(comp));
  }

  // Every check of the file's content is done by now, so from here on a bad value can no longer
  // leave a half-built project.
  Project& project = NewProject(name);
  for (SavedComp& saved_comp : saved) {
    Composition& comp = project.AddComposition(saved_comp.name, saved_comp.settings);
    for (SavedLayer& saved_layer : saved_comp.layers) {
      Layer& layer = comp.AddLayer(saved_layer.name);
      for (SavedInstance& saved_instance : saved_layer.effects) {
        // The sequence call is made further down, after the parameters, so the effect meets it
        // with the saved values in place.
        EffectInstance& instance = layer.AddEffect(*saved_instance.effect, false);
        for (const SavedParam& param : saved_instance.params) {
          switch (param.type) {
            case PF_Param_POPUP:
              // Exact, since the first pass let through only whole numbers within int32_t.
              instance.SetPopup(param.index, int32_t(param.value));
              break;
            case PF_Param_CHECKBOX:
              instance.SetCheckbox(param.index, param.value != 0);
              break;
            default:
              // Only the float slider is left: TypeName let no other kind into the records.
              instance.SetFloat(param.index, param.value);
              break;
          }
        }
        PF_Err err = PF_Err_NONE;
        if (saved_instance.sequence_data) {
          err = instance.Resetup(*saved_instance.sequence_data);
        } else {
          err = instance.SequenceSetup();
          if (err == PF_Err_NONE) err = instance.UpdateParamsUI();
        }
        // Reported and not thrown, so one failing effect does not cost the user the rest of the
        // project. The instance stays in its layer.
        if (err != PF_Err_NONE) {
          const PF_OutData out = instance.OutOf(saved_instance.sequence_data ? PF_Cmd_SEQUENCE_RESETUP
                                                                             : PF_Cmd_SEQUENCE_SETUP);
          // The message is a fixed array that may be filled to its end without a terminator, so
          // the length is bounded by its size.
          std::string message(out.message, strnlen(out.message, sizeof out.message));
          ReportError("The effect \"" + saved_instance.effect->display_name + "\" on layer \"" + layer.name() +
                      "\" could not restore its settings (error " + std::to_string(err) +
                      (message.empty() ? "" : ": " + message) + ").");
        }
      }
    }
  }
  // Done last, so changes marked while building do not count as unsaved work.
  project.ClearDirty();
  return project;
}

}  // namespace corvane
