#pragma once
// Subcommands of hloomctl register themselves: a cmd_*.cpp file defines one static
// CommandRegistrar whose function adds its subcommand(s) to the application.
//
// What every command gets from main() without a line of its own:
//   - Log lines (hl::Log, LogToMainWindow) are echoed as they are written: on standard output, on
//     standard error under --json, not at all under --quiet (the event log gets them all the same).
//   - Progress: the calls of core/progress.h (ShowProgress, UpdateProgress, EndProgress), which
//     drive the monitor's progress window, draw a progress line on standard error when it is a
//     terminal (cli/terminal_progress.h). A long command reports through them and draws nothing.
//   - --json: standard output then holds exactly one JSON document, which main() writes after the
//     command has run: the command's data (SetJsonData in cli/json_output.h) and
//       "ok" (exit code 0), "exitCode", "log" (the lines logged meanwhile), "error" (on failure).
//     Whatever else is written to standard output meanwhile (by the command, a library or a child
//     process) goes to standard error. A failure, a usage error found by the command, or an
//     exception out of the callback still ends in the document; a command line the parser refuses
//     runs no command, and its document (when --json is among the arguments) holds only the
//     outcome: exit code 2 and the reason, which standard error shows too.
//   - --quiet, --yes, --demo, --version and --help.
//
// Declaring --json: a command whose output is data offers it itself, saying what the document
// holds, and fills the document instead of printing its text:
//
//   auto* cmd = app.add_subcommand("tables", "List the tables of an alias of the database server");
//   hlctl::OfferJson(cmd, "Print the table names as JSON");
//   cmd->callback([] {
//     ...
//     if (hlctl::JsonOutput()) hlctl::SetJsonData({{"tables", list}});
//     else for (const auto& name : names) std::cout << name << '\n';
//   });
//
// main() gives every other command a --json of its own whose document holds the outcome alone.
// A failure is reported with Fail(text): standard error, the document's "error", exit code 1.
// (A --json flag added with add_flag instead of OfferJson leaves the JSON to the command: its log
// lines still go to standard error, but main() writes no document and keeps standard output open.)

#include <CLI/CLI.hpp>

#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace hlctl {

using CommandSetup = std::function<void(CLI::App& app)>;

struct CommandRegistrar {
  explicit CommandRegistrar(CommandSetup setup);
};

std::vector<CommandSetup>& RegisteredCommands();

// Exit codes: 0 success, 1 the command reported a failure, 2 bad usage.
enum ExitCode { kSuccess = 0, kFailed = 1, kUsage = 2 };

// The exit code a command's callback leaves for main() to return.
int& CommandResult();

// Adds --json to a command whose output is data; `description` says what the document holds.
CLI::Option* OfferJson(CLI::App* command, const std::string& description);
// True when the command declared --json with OfferJson.
bool OffersJson(const CLI::App* command);
// True while a command runs whose document main() writes (--json given).
bool JsonOutput();

// Ends the command with a failure: `message` on standard error (and in the JSON document), and
// `code` as the exit code.
void Fail(const QString& message, ExitCode code = kFailed);
void Fail(const std::string& message, ExitCode code = kFailed);
void Fail(const char* message, ExitCode code = kFailed);
// The message of the last Fail; empty when none.
const QString& FailureMessage();
// Sets the document's "error" for a failure the command has already shown in its own way; the
// exit code is the command's to set.
void SetFailureMessage(const QString& message);

}  // namespace hlctl
