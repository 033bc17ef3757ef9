// How bytes that come from outside the program are shown in its messages and result lines: the
// tokens of a test, file names and options. Printable ASCII stays as it is; every other byte
// (controls such as CR, LF and ESC, DEL, and every byte from 0x80 up), the double quote and the
// backslash become \xNN with two lowercase hexadecimal digits. So what is shown never moves a
// terminal's cursor or starts an escape sequence, stays on its line, and reads back to its bytes
// without doubt.
#pragma once

#include <string>
#include <string_view>

namespace velkarin {

// `bytes` as it is shown.
std::string escaped(std::string_view bytes);

// A file name as it is shown: escaped, and the empty name, which would leave nothing to see, as
// two apostrophes, '', as the shell writes it.
std::string escaped_name(std::string_view name);

}  // namespace velkarin
