#pragma once
// Exact decimal and rational text to the nearest double.
#include <optional>
#include <string_view>

namespace vorlane::decimal {

// Reads an optional sign and decimal digits with an optional fraction and exponent ("-12.5e3"), or a
// fraction of two integers around a slash ("5/2"), and rounds it exactly once to the nearest double.
// Anything else, and a zero denominator, gives nothing.
std::optional<double> toDouble(std::string_view text);

}  // namespace vorlane::decimal
