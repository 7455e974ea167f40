#pragma once
// Text from outside (a table's values, file names, the server's rows, a log file's lines) as it may
// go to a terminal: control characters, which a terminal would act on (an escape sequence can move
// the cursor, retitle the window or hide what follows), are written out as "\t", "\n", "\r" or
// "\xNN", so that a value also stays on its line and in its column. The characters U+0080 to
// U+009F count as control characters too; every other byte passes as it is.

#include <string>
#include <string_view>

namespace hlctl {

std::string Printable(std::string_view text);

// Printable of a text of several lines (a report line, a failure message): its line breaks ("\n",
// or "\r\n") stay, written as "\n".
std::string PrintableLines(std::string_view text);

}  // namespace hlctl
