// Calendar and clocks.
//
// A date is a whole number of days since 1899-12-30 (day 0; 1900-01-01 is 2,
// 1970-01-01 is 25569, 0001-01-01 is -693593), on the proleptic Gregorian
// calendar. A date with time is a double: the day number plus the elapsed part
// of the day; for negative values the fraction counts as its absolute value
// (-1.25 is 1899-12-29 06:00). Day numbers before 0001-01-01 decode to a zeroed
// TimeInfo. A date with time whose day lies outside int32 is clamped: NaN and
// earlier values read as the start of day INT32_MIN (a zeroed TimeInfo),
// later ones as the last millisecond of day INT32_MAX. The arithmetic is pure
// and thread-safe; encoders do not reject invalid days (ValidDate is the
// check) and ignore months outside 1-12.
#pragma once

#include <cstdint>
#include <ctime>

#include "kov_strings.h"

namespace kov {

// Broken-down time; all fields zero means "no date".
struct TimeInfo {
  int32_t msec = 0;   // 0-999
  int32_t sec = 0;    // 0-59
  int32_t min = 0;    // 0-59
  int32_t hour = 0;   // 0-23
  int32_t day = 0;    // 1-31
  int32_t month = 0;  // 1-12
  int32_t year = 0;   // full year, e.g. 2024
};

// Indexed by month 1-12; entry 0 is a placeholder. Common-year values.
extern const int32_t days_since_year[13];
extern const uint8_t days_in_month[13];
extern const char* const month_names[13];

bool LeapYear(int year);
// 0 when month is outside 1-12.
int DaysInMonth(int month, int year);
// Month 1-12 and day 1..DaysInMonth; any year.
bool ValidDate(int day, int month, int year);
// "" outside 1-12.
const char* MonthName(int month);

// Day number of day/month/year; the time fields are ignored.
int CreateDate(const TimeInfo& ti);
// Day number plus day fraction.
double CreateDateTime(const TimeInfo& ti);
// Copies the date and time of `t` (msec 0). Asserts that ti is not null.
void ConvertFromTm(TimeInfo* ti, const tm& t);

// Local date and time now, with milliseconds; null is ignored.
void CurrentTimeInfo(TimeInfo* ti) noexcept;
int CurrentDate();
double CurrentDateTime();

// Monotonic milliseconds cut to 32 bits (wraps after about 49.7 days); use
// kov::Clock64 (kov_unix.h) for spans that may be long.
uint32_t Clock() noexcept;
// Nanoseconds part of a monotonic reading, as a random seed. Throws
// kov::LastError if the clock cannot be read.
uint32_t GetInitialRandomValue();
// Standard offset of the local zone in seconds west of UTC (the C library's
// `timezone`; negative east of Greenwich). Call tzset() after changing TZ.
long TimeZoneDeltaSeconds();
// Offset in seconds west of UTC in force at a local wall-clock time, summer
// time included. `localSeconds` counts from 1970-01-01 00:00 local time.
// Falls back to TimeZoneDeltaSeconds() outside the system's time range.
long TimeZoneDeltaSecondsAt(int64_t localSeconds);

class Date {
 public:
  Date() = default;
  explicit Date(const TimeInfo& ti);
  Date(int year, int month, int day);
  explicit Date(const tm& t);

  // Note the order: day first, unlike the constructor.
  void Set(int day, int month, int year);
  void Set(const TimeInfo& ti);

  // Zeroes all seven fields, then fills day, month and year; null is ignored.
  void Decode(TimeInfo* ti) const;
  // Each 0 before 0001-01-01.
  int Day() const;
  int Month() const;
  int Year() const;
  // 1 Monday ... 7 Sunday.
  int DayOfWeek() const;

  int32_t days = 0;
};

class DateTime {
 public:
  DateTime() = default;
  explicit DateTime(const TimeInfo& ti);
  explicit DateTime(const tm& t);

  void Set(const TimeInfo& ti);

  // Day number, rounded as Decode rounds (a time within half a millisecond of
  // midnight belongs to the next day).
  int DateOf() const;
  // Rounds to the millisecond; null is ignored.
  void Decode(TimeInfo* ti) const;
  // Milliseconds dropped; wday, yday, isdst, gmtoff and zone zeroed.
  // Asserts that rec is not null.
  void Decode(tm* rec) const;

  // Seconds since 1970-01-01 UTC, truncated toward zero from the time rounded
  // to the millisecond as Decode rounds it. With `local`, the value is local
  // time and the offset in force at that moment (summer time included) is
  // applied.
  int64_t asUnixTimestamp(bool local) const;
  // 100-nanosecond units since 1601-01-01, to the millisecond; `local` as for
  // asUnixTimestamp.
  uint64_t asWindowsFileEpochTimestamp(bool local) const;
  // Exact inverses for Unix times from -11644473600 (1601-01-01) on, up to
  // the end of the file time range; beyond it the file time wraps.
  static uint64_t unixTimestampToWindowsFileEpochTimestamp(long t);
  static long windowsFileEpochTimestampToUnixTimestamp(unsigned long ft);

  double TotalSeconds() const;
  double TotalMillis() const;
  static double TotalMillis(double days);

  double value = 0;
};

// Writes a WARN line when it lives longer than `limit` milliseconds:
// "<name>[ [<value>]] <elapsed> (<limit>) msec"; a value of 0 is not shown.
// Elapsed time is read from kov::Clock64, so a wrap of Clock cannot hide it.
class ExecutionTimeChecker {
 public:
  ExecutionTimeChecker(const char* name, int64_t limit, double value = 0);
  ~ExecutionTimeChecker();

  ExecutionTimeChecker(const ExecutionTimeChecker&) = delete;
  ExecutionTimeChecker& operator=(const ExecutionTimeChecker&) = delete;

 private:
  LongString name;
  double value;
  int64_t limit;
  int64_t start;
};

}  // namespace kov
