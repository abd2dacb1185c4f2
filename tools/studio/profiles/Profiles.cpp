/*
 * Turns a profile name typed by the user into a popup value or ICC bytes, and reports on the
 * profiles a run uses. ReadProfileMenu comes first: it splits the effect's popup into entries and,
 * when the engine's own lists agree with them item by item, adds group, file and ID.
 * ResolveProfileName then tries the meanings of a name in a fixed order against that menu, reading
 * files through FromFile and quoting ClosestEntries when nothing fits. ReportProfile needs no
 * menu, just ICC bytes and the engine's lists.
 */
#include "tools/studio/profiles/Profiles.h"

#include "tools/studio/profiles/HdrDelivery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "converter/ConverterParams.h"
#include "platform/host/Host.h"
#include "platform/kro/Engine.h"
#include "platform/kro/Store.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/images/FormatTable.h"
#include "tools/studio/profiles/Engine.h"

namespace tintwell::studio {
namespace {

namespace fs = std::filesystem;

// Counts the insertions, deletions and substitutions that turn a into b, by the usual table kept
// as one row: after pass i, row[j] is the distance from the first i characters of a to the first j
// of b. For "p3" and "p4" it is 1.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value at j - 1, which row[j - 1] no longer has once it is
    // overwritten.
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

std::string Hex(const std::array<uint8_t, 16>& id) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : id) text += {digits[b >> 4], digits[b & 15]};
  return text;
}

// The popup's items as the effect declared them: item i has popup value i + 1.
std::vector<std::string> MenuItems(const corvane::EffectInstance& fx, ParamIndex index) {
  const PF_ParamDef def = fx.Param(index);
  std::vector<std::string> items;
  if (def.kind != PF_Param_POPUP || !def.popup.items) return items;
  const std::string names = def.popup.items;
  std::size_t start = 0;
  while (true) {
    // Empty items between two bars are kept: dropping one would shift the popup values of those
    // after it.
    const std::size_t bar = names.find('|', start);
    items.push_back(names.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return items;
}

// The engine's profiles behind the catalogue entries, in catalogue order, as the module builds the
// catalogue from the engine's lists (separators without a profile). Empty when there is no engine.
struct CatalogueProfile {
  std::optional<corvane::kro::ListedProfile> profile;
  const char* group = "";
};

std::vector<CatalogueProfile> EngineCatalogue(bool input_side) {
  std::vector<CatalogueProfile> entries;
  corvane::kro::Engine* engine = corvane::kro::Engine::Current();
  if (!engine) return entries;
  corvane::kro::ProfileStore& store = engine->Store();
  const auto add = [&](uint32_t selector, const char* group) {
    for (auto& listed : store.List(selector)) entries.push_back({std::move(listed), group});
  };
  add(kKRO_List_Standard, "built-in");
  entries.push_back({});
  const std::size_t group2 = entries.size();
  if (input_side) {
    for (uint32_t s : {kKRO_List_FilmScannerInput, kKRO_List_CameraInput, kKRO_List_FilmRecorderInput})
      add(s, "motion-picture");
  } else {
    for (uint32_t s : {kKRO_List_FilmScannerOutput, kKRO_List_ProjectorOutput}) add(s, "motion-picture");
  }
  // With no motion-picture profile listed, the group is the store's Dpx profile alone, with no
  // file path. Its place matters, since ReadProfileMenu compares the catalogue with the menu item
  // by item.
  if (entries.size() == group2) {
    const corvane::kro::CorePtr& dpx = store.Dpx();
    entries.push_back({corvane::kro::ListedProfile{dpx->description, {}, dpx->id}, "motion-picture"});
  }
  entries.push_back({});
  add(input_side ? kKRO_List_Input : kKRO_List_Output, "installed");
  return entries;
}

// Finds the occurrence-th profile entry of exactly that text, counting from 1; 0 matches nothing.
// The pointer is into the menu's own entries and lasts only as long as they do.
const MenuEntry* FindEntry(const ProfileMenu& menu, const std::string& text, int occurrence) {
  int seen = 0;
  for (const MenuEntry& e : menu.report.entries)
    if (e.kind == MenuEntry::Kind::kProfile && e.text == text && ++seen == occurrence) return &e;
  return nullptr;
}

int CountEntries(const ProfileMenu& menu, const std::string& text) {
  int count = 0;
  for (const MenuEntry& e : menu.report.entries) count += e.kind == MenuEntry::Kind::kProfile && e.text == text;
  return count;
}

// Reads a whole ICC file into a kBytes choice. A missing, unreadable, oversized or unparsable file
// ends in a usage error, since the user named it.
SideChoice FromFile(const fs::path& path, const std::string& source) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw UsageError("cannot read " + Quoted(path.string()) + ": no such file");
  if (fs::is_directory(path, ec)) throw UsageError("cannot read " + Quoted(path.string()) + ": it is a folder");
  SideChoice choice;
  choice.kind = SideChoice::Kind::kBytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw UsageError("cannot read " + Quoted(path.string()) + ": " + std::strerror(errno));
  uint8_t buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    choice.icc.insert(choice.icc.end(), buffer, buffer + n);
    // Checked after each chunk of up to 64 KB, so an endless source such as a device stops soon
    // after 67108864 bytes rather than filling memory.
    if (choice.icc.size() > (64u << 20)) {
      std::fclose(file);
      throw UsageError(Quoted(path.string()) + " is not a valid ICC profile: it is larger than 64 MB");
    }
  }
  // fread returns 0 at the end and on an error alike; ferror tells them apart and must be asked
  // before the file is closed.
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw UsageError("cannot read " + Quoted(path.string()) + ": read error");
  choice.source = source;
  choice.file = path.string();
  try {
    choice.description = ProfileDescription(ProfileFromBytes(choice.icc, source));
  } catch (const Error& error) {
    throw UsageError(error.what());   // a file named on the command line that is no usable profile
  }
  if (choice.description.empty()) choice.description = path.filename().string();
  return choice;
}

}  // namespace

// Reads the popup by position: item 0 is the working space, the last item is the embedded entry,
// and the catalogue has two items before it and two after it. With 10 items the catalogue must
// hold 6 entries, compared with items 2 to 7.
ProfileMenu ReadProfileMenu(const corvane::EffectInstance& fx, bool input_side) {
  ProfileMenu menu;
  menu.input_side = input_side;
  menu.report.side = input_side ? "input" : "output";
  menu.report.title = input_side ? "Input Profile" : "Output Profile";
  const std::vector<std::string> items = MenuItems(fx, input_side ? PARAM_INPUT_PROFILE : PARAM_OUTPUT_PROFILE);
  // Too short to hold the four fixed items; the empty report makes ResolveProfileName refuse the
  // menu.
  if (items.size() < 4) return menu;
  const std::vector<CatalogueProfile> catalogue = EngineCatalogue(input_side);
  // The engine's profiles annotate the entries only when they are what the menu lists.
  bool matches = catalogue.size() + 4 == items.size();
  // One difference drops the annotations of the whole menu, because entries are paired by index
  // and a shifted pairing would give a name another profile's file.
  for (std::size_t i = 0; matches && i < catalogue.size(); ++i) {
    const std::string text = catalogue[i].profile ? MenuText(Utf16ToUtf8(catalogue[i].profile->description)) : "(-";
    matches = text == items[i + 2];
  }
  std::map<std::string, int> counts;
  // Totals are needed before the naming loop, so that the first of several equal entries already
  // gets its number.
  for (std::size_t i = 2; i + 2 < items.size(); ++i) ++counts[items[i]];
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    MenuEntry e;
    e.value = int(i + 1);
    e.text = items[i];
    if (i == 0) {
      e.kind = MenuEntry::Kind::kWorking;
      e.name = "working";
    } else if (i + 1 == items.size()) {
      e.kind = MenuEntry::Kind::kEmbedded;
      e.name = input_side ? "embedded" : "";
    } else if (items[i] == "(-") {
      e.kind = MenuEntry::Kind::kSeparator;
    } else {
      e.kind = MenuEntry::Kind::kProfile;
      const int n = ++seen[items[i]];
      // A unique text keeps occurrence 0 and its plain name; two entries "Film" become "Film#1"
      // and "Film#2", the form ResolveProfileName reads back.
      e.occurrence = counts[items[i]] > 1 ? n : 0;
      e.name = e.occurrence ? items[i] + "#" + std::to_string(n) : items[i];
      if (matches && i >= 2 && catalogue[i - 2].profile) {
        const corvane::kro::ListedProfile& listed = *catalogue[i - 2].profile;
        e.group = catalogue[i - 2].group;
        e.file = listed.file.string();
        e.id = Hex(listed.id);
      }
    }
    menu.report.entries.push_back(std::move(e));
  }
  return menu;
}

std::string ClosestEntries(const ProfileMenu& menu, const std::string& wanted) {
  // Ranked by the words of the wanted name that the entry holds, then by how few edits turn the name
  // into the entry's beginning.
  const std::string key = Lower(wanted);
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, which would otherwise not be stored.
  for (char c : key + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const MenuEntry& e : menu.report.entries) {
    if (e.kind != MenuEntry::Kind::kProfile || e.text.empty()) continue;
    const std::string item = Lower(e.text);
    std::size_t missing = words.size();
    for (const auto& w : words)
      if (item.find(w) != std::string::npos) --missing;
    // The compacted forms let "bt2020" match an entry written "BT.2020".
    const bool contained = item.find(key) != std::string::npos || Compact(item).find(Compact(key)) != std::string::npos;
    // Only as much of the entry as the key's length plus two is compared, so a long name is not
    // punished for its tail. For "srgb v4" against "sRGB IEC61966-2.1" the distance is 1 + 4,
    // measured to "srgb iec6"; the missing word "v4" adds 1000, giving 1005.
    const std::size_t distance = contained ? 0 : 1 + EditDistance(key, item.substr(0, key.size() + 2));
    if (std::none_of(scored.begin(), scored.end(), [&](const auto& s) { return s.second == e.text; }))
      scored.emplace_back(missing * 1000 + distance, e.text);
  }
  // Stable, so equal scores stay in menu order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) text += (i ? ", '" : "'") + scored[i].second + "'";
  return text.empty() ? "the menu lists no profiles" : "closest menu entries: " + text;
}

// Tries the meanings one after another and returns at the first that fits, after a note to the
// listener saying what was chosen. The order is a rule: a menu entry hides a file of the same
// name, which can still be reached with a path such as "./name".
SideChoice ResolveProfileName(const ProfileMenu& menu, const std::string& name, const Image* input_image,
                              const std::string& input_name, Listener& listener) {
  const char* side = menu.input_side ? "input" : "output";
  const std::string option = menu.input_side ? "--from" : "--to";
  if (menu.report.entries.size() < 4) throw Error(std::string("the converter declared no ") + side + " profile menu");
  SideChoice choice;
  if (Lower(name) == "working" || name == menu.report.entries.front().text) {
    listener.Note(std::string(side) + " profile: Project Working Space");
    return choice;
  }
  if (Lower(name) == "embedded") {
    if (!menu.input_side)
      throw UsageError("--to embedded is not possible: on the output side \"Embedded\" stands for a profile that came "
                       "with a project or an ICC file, so give the file itself with --to FILE");
    if (!input_image || (input_image->icc.empty() && !input_image->cicp))
      throw UsageError(Quoted(input_name) + " has no embedded ICC profile, so --from embedded cannot be used");
    // A Rec. 2100 signal, named by PNG's cICP chunk (which comes before an ICC profile) or by the cicp
    // tag of the profile, is converted by the built-in of that signal, which computes it exactly (ICC
    // engines take the cicp tag as information only).
    const std::optional<Cicp> cicp = input_image->cicp ? input_image->cicp : CicpOfProfile(input_image->icc);
    // Where the file keeps its code points: HEIF in its nclx colour box, PNG in its cICP chunk.
    const std::string points = format_table::TableFormatOf(input_name) == FileFormat::kHeif ? "nclx colour box" : "cICP chunk";
    const std::string builtin = cicp ? BuiltinOfSignal(*cicp) : std::string();
    // No entry is found when the signal has no built-in or this menu does not list it; the
    // embedded ICC bytes, if there are some, are then used as they are.
    if (const MenuEntry* entry = builtin.empty() ? nullptr : FindEntry(menu, builtin, 1)) {
      listener.Note(std::string(side) + " profile: '" + builtin + "' (value " + std::to_string(entry->value) + "), for " +
                    (input_image->cicp ? "the " + points + " of " + Quoted(input_name)
                                       : "the ICC profile embedded in " + Quoted(input_name) + ", whose cicp tag names it"));
      choice.kind = SideChoice::Kind::kMenu;
      choice.popup = entry->value;
      return choice;
    }
    // Only code points brought the image this far, and they led to no entry, so there are no bytes
    // to fall back on.
    if (input_image->icc.empty())
      throw UsageError(Quoted(input_name) + " has no embedded ICC profile, and its " + points +
                       " names no signal of a built-in profile, so --from embedded cannot be used");
    choice.kind = SideChoice::Kind::kBytes;
    choice.icc = input_image->icc;
    choice.from_image = true;
    choice.source = "the ICC profile embedded in " + Quoted(input_name);
    try {
      choice.description = ProfileDescription(ProfileFromBytes(choice.icc, choice.source));
    } catch (const Error& error) {
      throw Error(error.what());   // the input file's fault, not the command line's
    }
    if (choice.description.empty()) choice.description = fs::path(input_name).filename().string();
    listener.Note(std::string(side) + " profile: '" + choice.description + "', " + choice.source);
    return choice;
  }
  // A menu entry's text; "TEXT#N" for the Nth of equal ones.
  const std::string menu_text = MenuText(name);
  // The name as typed goes first, then as MenuText spells it, the form in which engine
  // descriptions are compared with the menu.
  for (const std::string& text : {name, menu_text}) {
    const int count = CountEntries(menu, text);
    if (count == 0) continue;
    const MenuEntry& first = *FindEntry(menu, text, 1);
    if (count > 1)
      listener.Note(std::to_string(count) + " menu entries are named '" + text + "'; " + option +
                    " takes the first, as the host does (value " + std::to_string(first.value) +
                    (first.file.empty() ? std::string(", built-in") : ", " + first.file) + "); choose another with '" +
                    text + "#N' or its file");
    else
      listener.Note(std::string(side) + " profile: '" + text + "' (value " + std::to_string(first.value) + ", " +
                    (first.file.empty() ? first.group : first.file) + ")");
    choice.kind = SideChoice::Kind::kMenu;
    choice.popup = first.value;
    return choice;
  }
  // The last '#' splits, since a text may hold one itself: "Film#2#3" asks for the third "Film#2".
  // Whole texts were tried above, so an entry really called "Film#2" wins over the second "Film".
  if (const std::size_t hash = name.rfind('#'); hash != std::string::npos && hash + 1 < name.size()) {
    const std::string text = name.substr(0, hash), number = name.substr(hash + 1);
    const int count = CountEntries(menu, text);
    if (count > 0 && std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); })) {
      // More than six digits become 0, which FindEntry never matches; std::stoi is thus kept from
      // overflowing and the user gets the message below.
      const int n = number.size() > 6 ? 0 : std::stoi(number);
      const MenuEntry* entry = FindEntry(menu, text, n);
      if (!entry)
        throw UsageError("the " + std::string(side) + " menu holds " + std::to_string(count) + " entries named '" + text +
                         "', so '" + name + "' names none of them");
      // The popup value will do for the first of equal entries, and is all there is for an entry
      // without a file.
      if (n == 1 || entry->file.empty()) {
        choice.kind = SideChoice::Kind::kMenu;
        choice.popup = entry->value;
        listener.Note(std::string(side) + " profile: '" + name + "' (value " + std::to_string(entry->value) + ")");
        return choice;
      }
      // Not the first of its name: the host would find the first by that name, so its own bytes go in.
      choice = FromFile(entry->file, Quoted(entry->file));
      // Set after FromFile, whose result replaces the whole choice.
      choice.menu_entry = true;
      listener.Note(std::string(side) + " profile: '" + name + "' from " + entry->file);
      return choice;
    }
  }
  const fs::path path(name);
  const std::string ext = Lower(path.extension().string());
  std::error_code ec;
  // A slash or a profile extension marks the name as a path even if nothing is there, so a
  // mistyped path gets FromFile's message and not a list of menu entries.
  if (fs::is_regular_file(path, ec) || ext == ".icc" || ext == ".icm" || name.find('/') != std::string::npos) {
    choice = FromFile(path, Quoted(path.string()));
    listener.Note(std::string(side) + " profile: '" + choice.description + "' from " + path.string());
    return choice;
  }
  throw UsageError(std::string("unknown ") + side + " profile '" + name + "'; " + ClosestEntries(menu, name) +
                   " (see 'tintwell profiles')");
}

// Starts with the reserved words and adds entry names in menu order; a name already present is
// left out, so no entry repeats one.
std::vector<std::string> ProfileNames(const ProfileMenu& menu) {
  std::vector<std::string> names{"working"};
  if (menu.input_side) names.push_back("embedded");
  for (const MenuEntry& e : menu.report.entries)
    if (e.kind == MenuEntry::Kind::kProfile && std::find(names.begin(), names.end(), e.name) == names.end())
      names.push_back(e.name);
  return names;
}

ProfileReport ReportProfile(const std::string& role, const std::vector<uint8_t>& icc, const std::string& source,
                            const std::string& file) {
  ProfileReport report;
  report.role = role;
  report.source = source;
  report.file = file;
  const EngineProfile profile = ProfileFromBytes(icc, "the " + role + " profile");
  report.description = ProfileDescription(profile);
  report.id = ProfileId(profile);
  // Bytes taken from the engine: the installed file with that description and ID, if any.
  if (report.file.empty() && source != "embedded") {
    // A source of "embedded" is left out of this search, and without a current engine the file
    // stays empty.
    if (corvane::kro::Engine* engine = corvane::kro::Engine::Current()) {
      const std::u16string wide = Utf8ToUtf16(report.description);
      // Description and ID must both agree. The input list is searched first, and the first match
      // with a file path stays, as later ones count only while the path is empty.
      for (uint32_t selector : {kKRO_List_Input, kKRO_List_Output})
        for (const auto& listed : engine->Store().List(selector))
          if (report.file.empty() && listed.description == wide && Hex(listed.id) == report.id) report.file = listed.file.string();
    }
  }
  return report;
}

}  // namespace tintwell::studio
