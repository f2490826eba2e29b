/*
 * Converts time points to the fixed UTC+8 calendar and does month arithmetic with std::chrono
 * calendar types; every function is stateless.
 */
#include "core/clock.h"

#include <cstdio>

namespace vorlane::clock {

using namespace std::chrono;

Utc8 utc8(system_clock::time_point t) {
  // Truncated to whole seconds, then shifted eight hours, so flooring to days gives the UTC+8
  // date: 17:30 UTC on one day becomes 01:30 of the next, which gives the next day and hour 1.
  auto shifted = time_point_cast<seconds>(t) + hours(8);
  Days day = floor<days>(shifted);
  int hour = static_cast<int>(duration_cast<hours>(shifted - day).count());
  return {day, hour};
}

std::string dateText(Days day) {
  year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

int year(Days day) {
  return static_cast<int>(year_month_day{day}.year());
}
int month(Days day) {
  return static_cast<int>(static_cast<unsigned>(year_month_day{day}.month()));
}
int dayOfMonth(Days day) {
  return static_cast<int>(static_cast<unsigned>(year_month_day{day}.day()));
}

// Only the year and month of the input are used, so any day of the month works.
Days addMonths(Days firstOfMonth, int offset) {
  year_month_day ymd{firstOfMonth};
  year_month ym = ymd.year() / ymd.month();
  // year_month addition carries across years, e.g. November 2023 plus 3 gives 1 February 2024.
  ym += months(offset);
  return sys_days{ym / std::chrono::day(1)};
}

int daysInMonth(int y, int m) {
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last{std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(m)) / last}.day()));
}

}  // namespace vorlane::clock
