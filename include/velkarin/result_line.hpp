// The one line that the program prints.
#pragma once

#include <string>

namespace velkarin {

// `ans` with 15 significant digits, as printf's "%.15g" writes it, followed by a line end.
std::string result_line(double ans);

}  // namespace velkarin
