/*
 * Parses decimal or rational text with exact big-number arithmetic from GMP and MPFR and rounds
 * once to a double. The private syntax checks run first. The library parsers then only see strings
 * already known to be well formed. Nothing is rounded before the final step.
 */
#include "core/decimal.h"

#include <gmp.h>
#include <mpfr.h>

#include <string>

namespace vorlane::decimal {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes digits from s at i; answers how many.
std::size_t digits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i - start;
}

bool decimalSyntax(std::string_view s) {
  std::size_t i = 0;
  // Only one side of the point needs digits, so ".5" and "5." pass, while "." alone and an
  // exponent with no digits after it fail.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits(s, i), frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits(s, i);
  }
  if (whole + frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(s, i) == 0) return false;
  }
  return i == s.size();
}

bool integerSyntax(std::string_view s, bool signAllowed) {
  std::size_t i = 0;
  if (signAllowed && i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return digits(s, i) > 0 && i == s.size();
}

}  // namespace

std::optional<double> toDouble(std::string_view text) {
  auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view num = text.substr(0, slash), den = text.substr(slash + 1);
    if (!integerSyntax(num, true) || !integerSyntax(den, false)) return std::nullopt;
    // A leading plus is removed, so only digits or a minus sign reach mpz_set_str; the denominator
    // has no sign at all.
    std::string n(num[0] == '+' ? num.substr(1) : num), d(den);
    mpq_t q;
    mpq_init(q);
    mpz_set_str(mpq_numref(q), n.c_str(), 10);
    mpz_set_str(mpq_denref(q), d.c_str(), 10);
    if (mpz_sgn(mpq_denref(q)) == 0) {
      mpq_clear(q);
      return std::nullopt;
    }
    // Canonicalising reduces the fraction and keeps the denominator positive, as GMP's rational
    // functions expect; e.g. "10/4" becomes 5/2 and then 2.5.
    mpq_canonicalize(q);
    mpfr_t f;
    // 53 bits match a double's mantissa, so the rounding in mpfr_set_q is the one rounding, and
    // mpfr_get_d converts it exactly within the normal double range.
    mpfr_init2(f, 53);
    mpfr_set_q(f, q, MPFR_RNDN);
    double out = mpfr_get_d(f, MPFR_RNDN);
    mpfr_clear(f);
    mpq_clear(q);
    return out;
  }
  if (!decimalSyntax(text)) return std::nullopt;
  std::string s(text);
  mpfr_t f;
  mpfr_init2(f, 53);
  mpfr_strtofr(f, s.c_str(), nullptr, 10, MPFR_RNDN);
  double out = mpfr_get_d(f, MPFR_RNDN);
  mpfr_clear(f);
  return out;
}

}  // namespace vorlane::decimal
