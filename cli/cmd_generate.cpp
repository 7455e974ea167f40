// hloomctl __generate bash-completion|man-commands FILE: writes the bash completion script, or the
// commands section of the manual page, read from the command tree itself, so neither can fall
// behind the commands. The build runs it; it is left out of the help.
#include "cli/command.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A command and the words that select it after the program name ("" for the program itself).
struct CommandNode {
  std::string path;
  const CLI::App* app;
};

// A name written into the shell script unquoted must be a plain word.
const std::string& PlainWord(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
  if (!plain) throw std::runtime_error("command or option name is not a plain word: " + name);
  return name;
}

// The program's own name: the parser names the application after the path it was started by.
std::string ProgramName(const CLI::App& root) {
  const std::string& name = root.get_name();
  return PlainWord(name.substr(name.find_last_of('/') + 1));
}

bool Visible(const CLI::App* app) { return !app->get_group().empty(); }

std::vector<const CLI::App*> VisibleSubcommands(const CLI::App* app) {
  auto subcommands = app->get_subcommands([](const CLI::App* sub) { return Visible(sub); });
  std::sort(subcommands.begin(), subcommands.end(),
            [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
  return subcommands;
}

// Every visible command, parents before their subcommands, in name order.
void Collect(const CLI::App* app, const std::string& path, std::vector<CommandNode>& out) {
  out.push_back({path, app});
  for (const CLI::App* sub : VisibleSubcommands(app))
    Collect(sub, path.empty() ? PlainWord(sub->get_name()) : path + " " + PlainWord(sub->get_name()), out);
}

std::vector<const CLI::Option*> VisibleOptions(const CLI::App* app) {
  return app->get_options([](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty(); });
}

bool TakesValue(const CLI::Option* option) { return option->get_items_expected_max() > 0; }

// The name of an option's value: its type, without the checks the parser appends to it.
std::string ValueName(const CLI::Option* option) {
  std::string type = option->get_type_name();
  type = type.substr(0, type.find(':'));
  return type.empty() ? "VALUE" : type;
}

std::vector<std::string> Spellings(const CLI::Option* option) {
  std::vector<std::string> names;
  for (const auto& s : option->get_snames()) names.push_back("-" + PlainWord(s));
  for (const auto& l : option->get_lnames()) names.push_back("--" + PlainWord(l));
  return names;
}

// The options a command accepts: its own, and those of its parents that unmatched words fall through to.
std::vector<const CLI::Option*> OptionsInScope(const CLI::App* app) {
  std::vector<const CLI::Option*> options;
  for (const CLI::App* level = app; level != nullptr; level = level->get_parent()) {
    auto own = VisibleOptions(level);
    options.insert(options.end(), own.begin(), own.end());
    if (!level->get_fallthrough()) break;
  }
  return options;
}

std::string Join(const std::set<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// One shell function answering, for a command path, a list of words.
void WriteCaseFunction(std::ostream& out, const std::string& function, const std::vector<CommandNode>& commands,
                       const std::function<std::set<std::string>(const CLI::App*)>& words) {
  out << function << "() {\n  case \"$1\" in\n";
  for (const auto& command : commands) {
    auto list = words(command.app);
    if (!list.empty()) out << "    \"" << command.path << "\") echo \"" << Join(list) << "\" ;;\n";
  }
  out << "  esac\n}\n\n";
}

void WriteBashCompletion(std::ostream& out, const CLI::App& root) {
  std::vector<CommandNode> commands;
  Collect(&root, "", commands);
  const std::string program = ProgramName(root);
  std::string fn = "_" + program;
  std::replace(fn.begin(), fn.end(), '-', '_');

  out << "# bash completion for " << program << ": subcommands and options.\n"
      << "# Written by `" << program << " __generate bash-completion` from its own command tree; do not edit.\n\n";
  WriteCaseFunction(out, fn + "_subcommands", commands, [](const CLI::App* app) {
    std::set<std::string> names;
    for (const CLI::App* sub : VisibleSubcommands(app)) names.insert(sub->get_name());
    return names;
  });
  WriteCaseFunction(out, fn + "_options", commands, [](const CLI::App* app) {
    std::set<std::string> names;
    for (const CLI::Option* option : OptionsInScope(app))
      for (const auto& name : Spellings(option)) names.insert(name);
    return names;
  });
  WriteCaseFunction(out, fn + "_value_options", commands, [](const CLI::App* app) {
    std::set<std::string> names;
    for (const CLI::Option* option : OptionsInScope(app))
      if (TakesValue(option))
        for (const auto& name : Spellings(option)) names.insert(name);
    return names;
  });
  out << fn << "() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" word i\n"
      << "  COMPREPLY=()\n"
      << "  # Walk the words before the cursor: subcommand names select the command, an option that\n"
      << "  # takes a value written apart takes the next word with it.\n"
      << "  for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      << "    word=${COMP_WORDS[i]}\n"
      << "    if [[ $word == -* ]]; then\n"
      << "      if [[ $word != *=* && \" $(" << fn << "_value_options \"$path\") \" == *\" $word \"* ]]; then\n"
      << "        (( i++ ))\n"
      << "      fi\n"
      << "    elif [[ \" $(" << fn << "_subcommands \"$path\") \" == *\" $word \"* ]]; then\n"
      << "      path=${path:+$path }$word\n"
      << "    fi\n"
      << "  done\n"
      << "  # The word under the cursor is an option's value: left to the shell (file names).\n"
      << "  (( i > COMP_CWORD )) && return 0\n"
      << "  if [[ $cur == -* ]]; then\n"
      << "    COMPREPLY=( $(compgen -W \"$(" << fn << "_options \"$path\")\" -- \"$cur\") )\n"
      << "  else\n"
      << "    COMPREPLY=( $(compgen -W \"$(" << fn << "_subcommands \"$path\")\" -- \"$cur\") )\n"
      << "  fi\n"
      << "  return 0\n"
      << "}\n\n"
      << "complete -o bashdefault -o default -F " << fn << " " << program << "\n";
}

// Text for a roff line: backslashes and hyphens escaped, no request at the start of the line.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string OptionSynopsis(const CLI::Option* option) {
  std::string text;
  for (const auto& name : Spellings(option)) text += (text.empty() ? "" : ", ") + ("\\fB" + Roff(name) + "\\fR");
  if (TakesValue(option)) text += " \\fI" + Roff(ValueName(option)) + "\\fR";
  return text;
}

// The commands section of the manual page, in help2man's include form.
void WriteManCommands(std::ostream& out, const CLI::App& root) {
  std::vector<CommandNode> commands;
  Collect(&root, "", commands);
  out << "[COMMANDS]\n";
  for (const auto& command : commands) {
    if (command.path.empty()) continue;
    const CLI::App* app = command.app;
    std::string synopsis = "\\fB" + Roff(ProgramName(root) + " " + command.path) + "\\fR";
    if (!VisibleSubcommands(app).empty()) synopsis += " \\fICOMMAND\\fR";
    for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      std::string name = "\\fI" + Roff(option->get_name(true)) + "\\fR";
      synopsis += " " + (option->get_required() ? name : "[" + name + "]");
    }
    if (!VisibleOptions(app).empty()) synopsis += " [\\fIOPTIONS\\fR]";
    out << ".TP\n" << synopsis << "\n" << Roff(app->get_description()) << "\n";
    std::vector<const CLI::Option*> described;
    for (const CLI::Option* option : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
      described.push_back(option);
    for (const CLI::Option* option : VisibleOptions(app))
      if (option != app->get_help_ptr()) described.push_back(option);
    if (described.empty()) continue;
    out << ".RS\n";
    for (const CLI::Option* option : described) {
      std::string head = option->get_positional() ? "\\fI" + Roff(option->get_name(true)) + "\\fR" : OptionSynopsis(option);
      out << ".TP\n" << head << "\n" << Roff(option->get_description()) << "\n";
    }
    out << ".RE\n";
  }
}

hlctl::CommandRegistrar reg([](CLI::App& app) {
  struct Args {
    std::string what;
    std::string file;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("__generate", "Write the completion script or the manual's commands");
  cmd->group("");
  cmd->add_option("WHAT", args->what)->required()->check(CLI::IsMember({"bash-completion", "man-commands"}));
  cmd->add_option("FILE", args->file)->required();
  CLI::App* root = &app;
  cmd->callback([args, root] {
    std::ostringstream text;
    try {
      if (args->what == "bash-completion") WriteBashCompletion(text, *root);
      else WriteManCommands(text, *root);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
      return;
    }
    std::ofstream file(args->file, std::ios::binary | std::ios::trunc);
    file << text.str();
    file.close();
    if (!file) {
      std::cerr << "Cannot write " << args->file << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
    }
  });
});

}  // namespace
