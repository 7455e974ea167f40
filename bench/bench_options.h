#pragma once
// Shared by every benchmark: its options, given as "--name value" pairs, and the head of its output.
//
//   hlbench::Options options("backup_bench", "a whole backup ... beside ...");
//   options.Add("--mb", megabytes, "N", "database size in MB");
//   options.Parse(argc, argv);
//   ...                      (settle the values: limits, temporary folders)
//   options.PrintHead();     (what it measures, and the options with the values in use)
//
// --help or -h prints the usage (one line for each option, with its default) and exits 0. An
// unknown option, an option without its value, or a value that is not a number where a number is
// wanted prints the error and the usage on standard error and exits 2.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace hlbench {

class Options {
 public:
  // program: the benchmark's name; measures: what it measures, and beside what (a line or more).
  Options(std::string program, std::string measures) : program_(std::move(program)), measures_(std::move(measures)) {}

  // Each option is bound to the variable that holds its default and receives its value. placeholder
  // names the value in the usage (N, S, DIR, FILE); defaultText, when given, is shown in place of
  // the variable's value as the default.
  template <typename T>
  Options& Add(const char* name, T& value, const char* placeholder, const char* help,
               const char* defaultText = nullptr) {
    Option o{name, placeholder, help, defaultText ? defaultText : "", &value};
    if (!defaultText) o.defaultText = Show(o);
    options_.push_back(std::move(o));
    return *this;
  }

  void Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (name == "--help" || name == "-h") {
        PrintUsage(stdout);
        std::exit(0);
      }
      Option* option = Find(name);
      if (!option) Fail("unknown option: " + name);
      // A value that begins with "--" is the next option: this one was given without its value.
      if (i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0) Fail(name + " needs a value");
      const std::string text = argv[++i];
      const std::string error = Set(*option, text);
      if (!error.empty()) Fail(name + " " + error + ", not '" + text + "'");
    }
  }

  // The first lines of the output: what the benchmark measures, and every option with its value.
  void PrintHead() const {
    std::printf("%s: %s\noptions:", program_.c_str(), measures_.c_str());
    for (const Option& o : options_) std::printf(" %s %s", o.name.c_str(), Show(o).c_str());
    std::printf("%s\n", options_.empty() ? " none" : "");
    std::fflush(stdout);
  }

  void PrintUsage(std::FILE* to) const {
    // The usage line, folded before 100 columns under the program's name.
    std::string usage = "usage: " + program_, line = usage;
    for (const Option& o : options_) {
      const std::string item = " [" + o.name + " " + o.placeholder + "]";
      if (line.size() + item.size() > 100 && line.size() > usage.size()) {
        std::fprintf(to, "%s\n", line.c_str());
        line = std::string(usage.size(), ' ');
      }
      line += item;
    }
    std::fprintf(to, "%s\n%s\n\n", line.c_str(), measures_.c_str());
    size_t width = std::string("-h, --help").size();
    for (const Option& o : options_) width = std::max(width, o.name.size() + 1 + o.placeholder.size());
    for (const Option& o : options_) {
      const std::string left = o.name + " " + o.placeholder;
      std::fprintf(to, "  %-*s  %s (default: %s)\n", static_cast<int>(width), left.c_str(), o.help.c_str(),
                   o.defaultText.c_str());
    }
    std::fprintf(to, "  %-*s  this text\n", static_cast<int>(width), "-h, --help");
  }

 private:
  struct Option {
    std::string name, placeholder, help, defaultText;
    std::variant<int*, int64_t*, double*, std::string*> value;
  };

  Option* Find(const std::string& name) {
    for (Option& o : options_)
      if (o.name == name) return &o;
    return nullptr;
  }

  [[noreturn]] void Fail(const std::string& error) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), error.c_str());
    PrintUsage(stderr);
    std::exit(2);
  }

  // Sets the option's variable from the text; returns what it wants when the text will not do.
  // Whole numbers are decimal and in the range of the variable; other numbers finite. Anything
  // after the number makes it no number.
  static std::string Set(Option& o, const std::string& text) {
    if (auto* s = std::get_if<std::string*>(&o.value)) {
      **s = text;
      return "";
    }
    char* end = nullptr;
    errno = 0;
    if (auto* d = std::get_if<double*>(&o.value)) {
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return "wants a number";
      **d = v;
      return "";
    }
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return "wants a whole number";
    if (auto* i = std::get_if<int*>(&o.value)) {
      if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return "wants a whole number from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
               std::to_string(std::numeric_limits<int>::max());
      **i = static_cast<int>(v);
    } else {
      if (errno == ERANGE) return "wants a whole number of at most 19 digits";
      *std::get<int64_t*>(o.value) = v;
    }
    return "";
  }

  // A value as it would be typed; a text that is empty or holds a blank in quotes.
  static std::string Show(const Option& o) {
    if (auto* s = std::get_if<std::string*>(&o.value)) {
      const std::string& v = **s;
      return v.empty() || v.find_first_of(" \t") != std::string::npos ? "'" + v + "'" : v;
    }
    if (auto* d = std::get_if<double*>(&o.value)) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", **d);
      return text;
    }
    if (auto* i = std::get_if<int*>(&o.value)) return std::to_string(**i);
    return std::to_string(*std::get<int64_t*>(o.value));
  }

  std::string program_, measures_;
  std::vector<Option> options_;
};

}  // namespace hlbench
