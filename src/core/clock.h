#pragma once
// Local usage dates and hours use the fixed zone UTC+8, whatever the computer's own zone.
#include <chrono>
#include <string>

namespace vorlane::clock {

using Days = std::chrono::sys_days;

struct Utc8 {
  Days day;  // the calendar day in UTC+8
  int hour;  // 0 to 23
};

// The day and hour in UTC+8 of a point in time.
Utc8 utc8(std::chrono::system_clock::time_point t);

// "YYYY-MM-DD"
std::string dateText(Days day);
int year(Days day);
int month(Days day);       // 1 to 12
int dayOfMonth(Days day);  // 1 to 31
// The first day of the month `offset` months after the month of `day`.
Days addMonths(Days firstOfMonth, int offset);
int daysInMonth(int year, int month);

}  // namespace vorlane::clock
