// Profile names as the user gives them to --from, --to and --working-space, resolved in one place:
// the converter's menus read from an instance and told apart (built-in, motion-picture or installed,
// with the file and profile ID of each entry), and a name turned into what the effect's controls or a
// project would send.
//
// A name is, in this order: "working" or "Project Working Space"; "embedded" (input side: the input
// image's own profile); a menu entry's text (the first of several equal ones, as the host picks it);
// "TEXT#N", the Nth menu entry of that text; or the path of an ICC file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/session/Listener.h"
#include "tools/studio/session/Reports.h"

namespace corvane {
class EffectInstance;
}

namespace tintwell::studio {

struct Image;

struct ProfileMenu {
  bool input_side = true;
  MenuReport report;                       // every item, with its popup value
};

// The menu of one side as the instance declared it, each profile entry with its group, file and ID.
ProfileMenu ReadProfileMenu(const corvane::EffectInstance& fx, bool input_side);

// One side's profile as the user named it.
struct SideChoice {
  enum class Kind { kWorking, kMenu, kBytes } kind = Kind::kWorking;
  int32_t popup = 1;                       // kMenu: the popup value
  std::vector<uint8_t> icc;                // kBytes: the ICC profile
  std::string source;                      // kBytes: where the bytes came from, for messages
  std::string file;                        // kBytes from a file: its path
  bool from_image = false;                 // kBytes: the input image's own profile
  bool menu_entry = false;                 // kBytes: a menu entry named NAME#N
  std::string description;                 // kBytes: the profile's description
};

// Throws a usage error with the closest menu entries for a name that is none of the above. The input
// image is needed only for "embedded".
SideChoice ResolveProfileName(const ProfileMenu& menu, const std::string& name, const Image* input_image,
                              const std::string& input_name, Listener& listener);

// "closest menu entries: 'A', 'B', 'C'" for a name that is not in the menu.
std::string ClosestEntries(const ProfileMenu& menu, const std::string& wanted);

// The names that choose each entry, for completion and scripts: "working", "embedded" (input side),
// then every entry's unambiguous name.
std::vector<std::string> ProfileNames(const ProfileMenu& menu);

// What a run reports of a profile it uses, from the ICC bytes it uses: description, ID, and the
// installed file of that ID (given `file` when the bytes came from one).
ProfileReport ReportProfile(const std::string& role, const std::vector<uint8_t>& icc, const std::string& source,
                            const std::string& file = {});

}  // namespace tintwell::studio
