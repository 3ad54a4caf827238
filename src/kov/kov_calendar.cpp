#include "kov_calendar.h"

#include <cmath>

#include "kov_assert.h"
#include "kov_log.h"
#include "kov_unix.h"

namespace kov {

const int32_t days_since_year[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const uint8_t days_in_month[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const month_names[13] = {nullptr,  "Январь", "Февраль", "Март",     "Апрель",  "Май",    "Июнь",
                                     "Июль",   "Август", "Сентябрь", "Октябрь", "Ноябрь", "Декабрь"};

namespace {

constexpr int kFirstDay = -693593;  // 0001-01-01
constexpr int kDaysPer400Years = 146097;
constexpr int kDaysPer100Years = 36524;
constexpr int kDaysPer4Years = 1461;
constexpr int kMsPerDay = 86400000;
constexpr int kSecondsPerDay = 86400;
constexpr int kUnixEpochDay = 25569;                 // 1970-01-01
constexpr int kDaysFrom1601 = 109205;                // 1601-01-01 to 1899-12-30
constexpr int64_t kSecondsFrom1601 = 11644473600LL;  // 1601-01-01 to 1970-01-01
constexpr uint64_t kTicksPerSecond = 10000000;       // 100 ns units
constexpr uint64_t kTicksPerMs = 10000;
// Bounds, both excluded, of the values whose day number is an int32.
constexpr double kBeforeFirstValue = INT32_MIN - 1.0;
constexpr double kAfterLastValue = INT32_MAX + 1.0;

// 64-bit inside so that absurd years wrap instead of overflowing.
int EncodeDays(int day, int month, int year) {
  const int64_t y = static_cast<int64_t>(year) - 1;
  int64_t n = 365 * y + y / 4 - y / 100 + y / 400;
  if (month >= 1 && month <= 12) {
    n += days_since_year[month] + day + kFirstDay - 1;
    if (month > 2 && LeapYear(year)) n += 1;
  } else {
    n += day + kFirstDay - 1;
  }
  return static_cast<int>(n);
}

// Callers only pass days >= kFirstDay.
void DecodeDate(int days, TimeInfo* ti) {
  int64_t t = static_cast<int64_t>(days) - kFirstDay;
  int64_t y = 1 + 400 * (t / kDaysPer400Years);
  t %= kDaysPer400Years;
  int64_t i = t / kDaysPer100Years;
  int64_t d = t % kDaysPer100Years;
  if (i == 4) {  // last day of a 400-year cycle
    i = 3;
    d += kDaysPer100Years;
  }
  y += 100 * i;
  y += 4 * (d / kDaysPer4Years);
  d %= kDaysPer4Years;
  i = d / 365;
  d %= 365;
  if (i == 4) {  // last day of a leap cycle
    i = 3;
    d += 365;
  }
  y += i;
  int m = 1;
  while (d >= DaysInMonth(m, static_cast<int>(y))) {
    d -= DaysInMonth(m, static_cast<int>(y));
    ++m;
  }
  ti->year = static_cast<int32_t>(y);
  ti->month = m;
  ti->day = static_cast<int32_t>(d + 1);
}

TimeInfo DecodedDate(int days) {
  TimeInfo ti;
  if (days >= kFirstDay) DecodeDate(days, &ti);
  return ti;
}

// Day number and milliseconds into the day; a fraction that rounds to a whole
// day moves to the next day at 0 ms. Values whose day is no int32 are clamped:
// NaN and those before the first day to its start (the zeroed record once
// decoded), those after the last day to its last millisecond.
void SplitDateTime(double value, int* date, int* ms) {
  if (!(value > kBeforeFirstValue)) {
    *date = INT32_MIN;
    *ms = 0;
    return;
  }
  if (!(value < kAfterLastValue)) {
    *date = INT32_MAX;
    *ms = kMsPerDay - 1;
    return;
  }
  // n + 1 below stays in range: near 2^31 a double's fraction is too coarse
  // to round up to a whole day.
  const int n = static_cast<int>(value);
  const int m = static_cast<int>(std::fabs(value - n) * kMsPerDay + 0.5);
  if (m > kMsPerDay - 1) {
    *date = n + 1;
    *ms = 0;
  } else {
    *date = n;
    *ms = m;
  }
}

// Milliseconds since 1899-12-30 00:00 on a straight time line, rounded as
// Decode rounds. Reading the value itself as a line would misplace the time of
// day before day 0 (its fraction counts forward there) and lose a second to
// binary rounding, e.g. 05:31:20 becoming 05:31:19.
int64_t MillisSinceDayZero(double value) {
  int date, ms;
  SplitDateTime(value, &date, &ms);
  return static_cast<int64_t>(date) * kMsPerDay + ms;
}

}  // namespace

bool LeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int month, int year) {
  if (month < 1 || month > 12) return 0;
  if (month == 2 && LeapYear(year)) return 29;
  return days_in_month[month];
}

bool ValidDate(int day, int month, int year) {
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(month, year);
}

const char* MonthName(int month) { return month >= 1 && month <= 12 ? month_names[month] : ""; }

int CreateDate(const TimeInfo& ti) { return EncodeDays(ti.day, ti.month, ti.year); }

double CreateDateTime(const TimeInfo& ti) {
  const int n = CreateDate(ti);
  const double f = (ti.hour * 3600000.0 + ti.min * 60000.0 + ti.sec * 1000.0 + ti.msec) / kMsPerDay;
  return n < 0 ? n - f : n + f;
}

void ConvertFromTm(TimeInfo* ti, const tm& t) {
  KOV_ASSERT(ti);
  ti->msec = 0;
  ti->sec = t.tm_sec;
  ti->min = t.tm_min;
  ti->hour = t.tm_hour;
  ti->day = t.tm_mday;
  ti->month = t.tm_mon + 1;
  ti->year = t.tm_year + 1900;
}

int CurrentDate() {
  TimeInfo ti;
  CurrentTimeInfo(&ti);
  return CreateDate(ti);
}

double CurrentDateTime() {
  TimeInfo ti;
  CurrentTimeInfo(&ti);
  return CreateDateTime(ti);
}

// ---------------------------------------------------------------------------
// Date

Date::Date(const TimeInfo& ti) : days(CreateDate(ti)) {}

Date::Date(int year, int month, int day) : days(EncodeDays(day, month, year)) {}

Date::Date(const tm& t) : days(EncodeDays(t.tm_mday, t.tm_mon + 1, t.tm_year + 1900)) {}

void Date::Set(int day, int month, int year) { days = EncodeDays(day, month, year); }

void Date::Set(const TimeInfo& ti) { days = CreateDate(ti); }

void Date::Decode(TimeInfo* ti) const {
  if (ti) *ti = DecodedDate(days);
}

int Date::Day() const { return DecodedDate(days).day; }

int Date::Month() const { return DecodedDate(days).month; }

int Date::Year() const { return DecodedDate(days).year; }

int Date::DayOfWeek() const {
  const int64_t a = static_cast<int64_t>(days) - 2;  // day 2, 1900-01-01, was a Monday
  if (a >= 0) return static_cast<int>(a % 7 + 1);
  return static_cast<int>(7 - (-a - 1) % 7);
}

// ---------------------------------------------------------------------------
// DateTime

DateTime::DateTime(const TimeInfo& ti) : value(CreateDateTime(ti)) {}

DateTime::DateTime(const tm& t) {
  TimeInfo ti;
  ConvertFromTm(&ti, t);
  value = CreateDateTime(ti);
}

void DateTime::Set(const TimeInfo& ti) { value = CreateDateTime(ti); }

int DateTime::DateOf() const {
  int date, ms;
  SplitDateTime(value, &date, &ms);
  return date;
}

void DateTime::Decode(TimeInfo* ti) const {
  if (!ti) return;
  int date, ms;
  SplitDateTime(value, &date, &ms);
  *ti = DecodedDate(date);
  ti->hour = ms / 3600000;
  ti->min = ms / 60000 - ti->hour * 60;
  ti->sec = ms % 60000 / 1000;
  ti->msec = ms % 60000 % 1000;
}

void DateTime::Decode(tm* rec) const {
  KOV_ASSERT(rec);
  TimeInfo ti;
  Decode(&ti);
  *rec = tm{};
  rec->tm_sec = ti.sec;
  rec->tm_min = ti.min;
  rec->tm_hour = ti.hour;
  rec->tm_mday = ti.day;
  rec->tm_mon = ti.month - 1;
  rec->tm_year = ti.year - 1900;
}

int64_t DateTime::asUnixTimestamp(bool local) const {
  const int64_t t = (MillisSinceDayZero(value) - kUnixEpochDay * int64_t{kMsPerDay}) / 1000;
  return local ? t + TimeZoneDeltaSecondsAt(t) : t;
}

uint64_t DateTime::asWindowsFileEpochTimestamp(bool local) const {
  const int64_t ms = MillisSinceDayZero(value);
  uint64_t ft = static_cast<uint64_t>(ms + kDaysFrom1601 * int64_t{kMsPerDay}) * kTicksPerMs;
  if (local) {
    const int64_t t = (ms - kUnixEpochDay * int64_t{kMsPerDay}) / 1000;
    // Modular addition: a negative offset (east of Greenwich) subtracts.
    ft += static_cast<uint64_t>(static_cast<int64_t>(TimeZoneDeltaSecondsAt(t))) * kTicksPerSecond;
  }
  return ft;
}

uint64_t DateTime::unixTimestampToWindowsFileEpochTimestamp(long t) {
  // Unsigned: outside the file time range the result wraps, never overflows.
  return (static_cast<uint64_t>(t) + static_cast<uint64_t>(kSecondsFrom1601)) * kTicksPerSecond;
}

long DateTime::windowsFileEpochTimestampToUnixTimestamp(unsigned long ft) {
  return static_cast<long>(ft / kTicksPerSecond) - kSecondsFrom1601;
}

double DateTime::TotalSeconds() const { return value * kSecondsPerDay; }

double DateTime::TotalMillis() const { return value * kMsPerDay; }

double DateTime::TotalMillis(double days) { return days * kMsPerDay; }

// ---------------------------------------------------------------------------
// ExecutionTimeChecker

ExecutionTimeChecker::ExecutionTimeChecker(const char* name, int64_t limit, double value)
    : name(name), value(value), limit(limit), start(static_cast<int64_t>(Clock64())) {}

ExecutionTimeChecker::~ExecutionTimeChecker() {
  const int64_t elapsed = static_cast<int64_t>(Clock64()) - start;
  if (elapsed <= limit) return;
  // A destructor must not throw (it may run during unwinding): a warning
  // that cannot be built or written is dropped.
  try {
    StringBuffer line;
    line << name;
    if (value != 0) line.Append(" [") << value << ']';
    line << ' ' << static_cast<long long>(elapsed);
    line.Append(" (") << static_cast<long long>(limit);
    line.Append(") msec");
    WriteLog(LogLevel::WARN, line.c_str());
  } catch (...) {
  }
}

}  // namespace kov
