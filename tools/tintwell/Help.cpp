/*
 * Turns the option definitions held by a CLI11 app into two texts, a roff manual page and a bash
 * completion script. Both builders only read the app, which must have its subcommands and options
 * defined before the call, and append to a string stream in output order. They fetch options
 * through one filter, so an option hidden from the help is not taken from the app for either text.
 * The page descends into nested subcommands, while the script looks at the first level only.
 * Environment variables, folders and lists of fixed values are spelled out here and must be edited
 * by hand when they change.
 */
#include "tools/tintwell/Help.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace tintwell::cli {
namespace {

// Text as roff shows it: backslashes and hyphens escaped, no line starting with a control character.
std::string Roff(const std::string& text) {
  std::string out;
  // Starts true because the text may open a line of the page. In the middle of a line the extra \&
  // is harmless, since it prints nothing.
  bool line_start = true;
  for (char c : text) {
    // roff takes a leading dot or apostrophe as a request and would swallow the line: ".5 stops"
    // has to become "\&.5 stops".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

// CLI11 marks a hidden option by an empty group name, which is what the filter tests. The pointers
// belong to the app and are valid only while it lives.
std::vector<const CLI::Option*> VisibleOptions(const CLI::App& app) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return !o->get_group().empty(); }))
    options.push_back(opt);
  return options;
}

// Builds the label of an option, short names first: "-o, --output TEXT" for one that takes a
// value, "-q, --quiet" for a flag, the bare name for a positional.
std::string OptionSynopsis(const CLI::Option* opt) {
  if (opt->get_positional()) return opt->get_name();
  std::string names;
  for (const std::string& s : opt->get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const std::string& l : opt->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  // A flag has type size 0 and gets no value name.
  if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) names += " " + opt->get_type_name();
  return names;
}

const char* kIntro =
    "tintwell loads the Tintwell module (Tintwell.so) and drives its two effects, Color Profile Converter and "
    "HDR Highlight Compression, exactly as the host application does.";

}  // namespace

std::string ManPage(const CLI::App& app, const std::string& version) {
  std::ostringstream man;
  // Text from outside passes through Roff, so version "1.2-rc" is written "1.2\-rc". The literals
  // here are already roff, and escaping them again would print their markup.
  man << ".TH TINTWELL 1 \"\" \"tintwell " << Roff(version) << "\" \"User Commands\"\n";
  man << ".SH NAME\ntintwell \\- color profile conversion and HDR highlight compression with the Tintwell effects\n";
  man << ".SH SYNOPSIS\n.B tintwell\n.RI [ OPTIONS ] \" SUBCOMMAND \" [ ARGUMENTS ]\n";
  man << ".SH DESCRIPTION\n" << Roff(kIntro) << "\n";
  man << ".PP\nEvery subcommand has \\fB\\-\\-help\\fR. Exit status: 0 success, 1 an error, 2 a usage error, "
         "130 cancelled.\n";
  man << ".SH OPTIONS\n";
  for (const CLI::Option* opt : VisibleOptions(app))
    man << ".TP\n.B " << Roff(OptionSynopsis(opt)) << "\n" << Roff(opt->get_description()) << "\n";
  man << ".SH SUBCOMMANDS\n";
  // Subcommands of subcommands (farm submit convert) follow their parent, named in full.
  const std::function<void(const CLI::App&, const std::string&)> section = [&](const CLI::App& parent, const std::string& prefix) {
    // The filter that accepts everything matters: it selects the subcommands defined, whereas
    // CLI11's call without a filter gives those found on the parsed command line.
    for (const CLI::App* sub : parent.get_subcommands([](const CLI::App*) { return true; })) {
      // The prefix carries the parents' names and a trailing space: "farm " and then "farm submit
      // " lead to the heading "farm submit convert".
      const std::string name = prefix + sub->get_name();
      man << ".SS " << Roff(name);
      for (const CLI::Option* opt : VisibleOptions(*sub))
        if (opt->get_positional()) man << " " << Roff(opt->get_name());
      man << "\n" << Roff(sub->get_description()) << "\n";
      for (const CLI::Option* opt : VisibleOptions(*sub)) {
        // The description section already says that every subcommand has --help, so it is not
        // repeated under each one.
        if (opt->get_name() == "--help") continue;
        man << ".TP\n.B " << Roff(OptionSynopsis(opt)) << "\n" << Roff(opt->get_description()) << "\n";
      }
      section(*sub, name + " ");
    }
  };
  section(app, "");
  man << ".SH ENVIRONMENT\n.TP\n.B TINTWELL_MODULE\nThe module to load when \\-\\-module is not given.\n"
      << ".TP\n.B TINTWELL_THREADS\nThe default of \\-\\-jobs. Without it the processors this process may run on, "
         "lowered by SLURM_CPUS_PER_TASK and OMP_NUM_THREADS when they are set.\n"
      << ".TP\n.B TINTWELL_OPENIMAGEIO_FORMATS\nFormats that OpenImageIO reads and writes although the tool has a "
         "library of its own for them: tiff, png or openexr, separated by commas, or all.\n";
  man << ".SH FILES\n.TP\n.I ../lib/tintwell/Tintwell.so\nThe module, next to the installed binary.\n"
      << ".TP\n.I $XDG_DATA_HOME/color/icc, ~/.color/icc, /usr/local/share/color/icc, /usr/share/color/icc\n"
         "The profile folders searched without \\-\\-profile\\-dir.\n";
  return man.str();
}

std::string BashCompletion(const CLI::App& app) {
  // Options whose values come from a fixed list, are folders, files or profile names.
  const std::map<std::string, std::string> values = {
      {"--side", "input output"},
      {"--intent", "perceptual saturation relative absolute"},
      {"--scene-referred", "project on off"},
      {"--depth", "8 16 32"},
      {"--compression", "none lzw zip deflate packbits rle zips piz pxr24 b44 b44a dwaa dwab"},
      {"--working-gamma", "2.2 2.4"},
  };
  std::ostringstream sh;
  sh << "# bash completion of tintwell: made by 'tintwell --completion bash' from its own options.\n"
        "# Profile names are asked of 'tintwell profiles --names' with the --profile-dir and --module\n"
        "# options already typed.\n"
        "_tintwell_profile_names() {\n"
        "  local side=$1 i args=()\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    case ${COMP_WORDS[i]} in\n"
        "      --profile-dir|--module) args+=(\"${COMP_WORDS[i]}\" \"${COMP_WORDS[i + 1]}\") ;;\n"
        "    esac\n"
        "  done\n"
        "  \"${COMP_WORDS[0]}\" profiles --names --side \"$side\" --no-progress \"${args[@]}\" 2>/dev/null\n"
        "}\n"
        "_tintwell_profiles() {\n"
        "  local side=$1 working=$2 typed=${cur#[\\\"\\']} name\n"
        "  typed=${typed//\\\\/}\n"
        "  COMPREPLY=()\n"
        "  while IFS= read -r name; do\n"
        "    [[ $working == working && ( $name == working || $name == embedded || $name == *#[0-9]* ) ]] && continue\n"
        "    [[ $name == \"$typed\"* ]] && COMPREPLY+=(\"$name\")\n"
        "  done < <(_tintwell_profile_names \"$side\")\n"
        "  compopt -o filenames 2>/dev/null\n"
        "}\n"
        "_tintwell() {\n"
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} sub= i\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    case ${COMP_WORDS[i]} in\n      ";
  // The names become one case pattern such as "a|b", so the app needs at least one subcommand: an
  // empty pattern is a syntax error in bash. The first word that matches sets sub.
  std::string subs;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) subs += (subs.empty() ? "" : "|") + sub->get_name();
  sh << subs << ") sub=${COMP_WORDS[i]}; break ;;\n    esac\n  done\n";
  sh << "  case $prev in\n"
        "    --from) _tintwell_profiles input; return ;;\n"
        "    --to) _tintwell_profiles output; return ;;\n"
        "    --working-space) _tintwell_profiles input working; return ;;\n"
        "    --profile-dir) COMPREPLY=($(compgen -d -- \"$cur\")); compopt -o filenames 2>/dev/null; return ;;\n"
        "    --module|--save-project) COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null; return ;;\n";
  // The words land inside double quotes in the script and are split at spaces, so they must hold
  // no quotes, dollar signs or inner spaces.
  for (const auto& [option, words] : values)
    sh << "    " << option << ") COMPREPLY=($(compgen -W \"" << words << "\" -- \"$cur\")); return ;;\n";
  // Long options that take a value but have no arm above. Their arm returns without candidates;
  // otherwise the word after them would fall through to the file names at the end. The set keeps
  // an option shared by several subcommands from being listed twice.
  std::set<std::string> free_values;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    for (const CLI::Option* opt : VisibleOptions(*sub))
      if (!opt->get_positional() && opt->get_type_size() != 0)
        for (const std::string& l : opt->get_lnames())
          if (!values.count("--" + l) && l != "from" && l != "to" && l != "working-space" && l != "profile-dir" &&
              l != "module" && l != "save-project")
            free_values.insert("--" + l);
  // Without this check an empty list would leave a case arm with no pattern, which bash rejects.
  if (!free_values.empty()) {
    std::string list;
    for (const std::string& o : free_values) list += (list.empty() ? "" : "|") + o;
    sh << "    " << list << ") return ;;\n";
  }
  sh << "  esac\n";
  std::string top;
  for (const CLI::Option* opt : VisibleOptions(app))
    for (const std::string& l : opt->get_lnames()) top += " --" + l;
  sh << "  if [[ -z $sub ]]; then\n";
  sh << "    COMPREPLY=($(compgen -W \"";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) sh << sub->get_name() << " ";
  // Each option in top starts with a space and the first is dropped, as the subcommand names
  // already end with one. The test for empty is needed because substr(1) on an empty string
  // throws.
  sh << top.substr(top.empty() ? 0 : 1) << "\" -- \"$cur\"))\n    return\n  fi\n";
  sh << "  if [[ $cur == -* ]]; then\n    local options\n    case $sub in\n";
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    std::string options;
    for (const CLI::Option* opt : VisibleOptions(*sub)) {
      if (opt->get_positional()) continue;
      for (const std::string& s : opt->get_snames()) options += " -" + s;
      for (const std::string& l : opt->get_lnames()) options += " --" + l;
    }
    sh << "      " << sub->get_name() << ") options=\"" << options.substr(options.empty() ? 0 : 1) << "\" ;;\n";
  }
  sh << "    esac\n    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n    return\n  fi\n";
  // Reached when no earlier branch returned: a subcommand is known and the word does not start
  // with a hyphen, so it is completed as a file name.
  sh << "  COMPREPLY=($(compgen -f -- \"$cur\"))\n  compopt -o filenames 2>/dev/null\n}\n";
  sh << "complete -F _tintwell tintwell\n";
  return sh.str();
}

}  // namespace tintwell::cli
