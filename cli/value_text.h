#pragma once
// Field values typed as text (on the command line, in a script) read into the value of a field:
// the table engine takes values of their own kinds and reads no text.
//
//   whole numbers ("-12", " +7 ") for integer and AutoInc fields, "true"/"false" (any of three
//   spellings) or a whole number for Booleans, decimal numbers for Double fields, dates
//   "yyyy-mm-dd" with " hh:nn[:ss[.zzz]]" (or "T" for the space) for DateTime fields, and text as
//   it stands for Text and BLOB fields. An empty text is null.

#include "ff2/dictionary.h"
#include "ff2/value.h"

#include <string>

namespace hlctl {

// Throws hlff2::Error "Field "<name>": "<text>" is not ..." when the text does not read as a value
// of the field's kind.
hlff2::Value ParseFieldValue(const hlff2::FieldDef& field, const std::string& text);

}  // namespace hlctl
