/*
 * Checks kov's calendar and clock code from both directions: dates are encoded to day numbers or
 * fractional-day values, decoded again, and compared with fixture tables, std::chrono and fixed
 * texts. Many tests build a record with Make and compare records through Text, so one string
 * comparison covers date and time together. Later tests carry the same values on to Unix seconds,
 * Windows file times and local zones, and then time a scoped checker with a fake clock. The
 * fixtures swap process-wide state (log writer, TZ, the Clock64 pointer) in SetUp or the test body
 * and put it back in TearDown, so these tests cannot share a process in parallel.
 */
#include "kov_calendar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kov_except.h"
#include "kov_log.h"
#include "kov_unix.h"

namespace {

#include "data/calendar.inc"

using kov::Date;
using kov::DateTime;
using kov::TimeInfo;

// Day numbers count from 1899-12-30, which is day 0, so earlier dates are negative. Both bounds
// are inclusive in the chrono sweep, which makes 2958465 + 693593 + 1 = 3652059 days.
constexpr int kFirstDay = -693593;  // 0001-01-01
constexpr int kLastDay = 2958465;   // 9999-12-31
// Day number of 1970-01-01. Subtracting it turns a kov day into the count that
// std::chrono::sys_days uses: 25569 becomes 0.
constexpr long long kUnixEpochDay = 25569;

// Nothing is validated, so tests can also pass dates that do not exist. The time parts default to
// midnight for tests that only care about the date.
TimeInfo Make(int year, int month, int day, int hour = 0, int min = 0, int sec = 0, int msec = 0) {
  TimeInfo ti;
  ti.year = year;
  ti.month = month;
  ti.day = day;
  ti.hour = hour;
  ti.min = min;
  ti.sec = sec;
  ti.msec = msec;
  return ti;
}

// Widths are minimums: year 1 prints as 0001, while year 5881510 keeps its seven digits.
std::string Text(const TimeInfo& ti) {
  // snprintf stops at the buffer's end, so wild field values from a failed decode cannot overrun
  // it.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", ti.year, ti.month, ti.day, ti.hour, ti.min,
                ti.sec, ti.msec);
  return buf;
}

// Writes the day number straight into the field, so decoding is tested without relying on the
// encoders.
TimeInfo DecodeDays(int days) {
  Date d;
  d.days = days;
  TimeInfo ti;
  d.Decode(&ti);
  return ti;
}

// The whole part of the value is the day and the size of its fraction the time, also below zero:
// -1.25 is day -1 at 06:00, not day -2 at 18:00.
TimeInfo DecodeValue(double value) {
  DateTime dt;
  dt.value = value;
  TimeInfo ti;
  dt.Decode(&ti);
  return ti;
}

// Drops log output for the tests around tm, which include deliberate assertion failures.
class CalendarTmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kov::SetLogWriter([](kov::LogLevel, const char*) {});
  }
  void TearDown() override { kov::SetLogWriter(nullptr); }
};

// ---------------------------------------------------------------------------
// Day numbers

TEST(CalendarTest, DayNumbersOfKnownDates) {
  struct Case {
    int year, month, day, days;
  };
  // The rows sit on day 0, right before it, at the Unix epoch and at the start of year 1.
  // 1899-12-31 is day 1, hence 2 for 1900-01-01.
  const Case cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2}, {1970, 1, 1, 25569}, {1, 1, 1, -693593}, {1899, 12, 29, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Date(c.year, c.month, c.day).days, c.days) << c.year << "-" << c.month << "-" << c.day;
    const TimeInfo ti = DecodeDays(c.days);
    EXPECT_EQ(Text(ti), Text(Make(c.year, c.month, c.day))) << c.days;
  }
}

// A row holds year, month, day, day number and weekday. The constructor, CreateDate and Set must
// agree on the number, and the accessors must lead back to the date.
TEST(CalendarTest, DayNumbersMatchPythonFixture) {
  for (const auto& row : DAY_NUMBERS) {
    const int year = row[0], month = row[1], day = row[2], days = row[3], weekday = row[4];
    SCOPED_TRACE(Text(Make(year, month, day)));
    EXPECT_EQ(Date(year, month, day).days, days);
    // The late hour would show up as the next day if the time were rounded into the date.
    EXPECT_EQ(kov::CreateDate(Make(year, month, day, 23, 59)), days);
    Date set;
    // Set takes the day first, while the constructor takes the year first.
    set.Set(day, month, year);
    EXPECT_EQ(set.days, days);
    Date d;
    d.days = days;
    EXPECT_EQ(d.Year(), year);
    EXPECT_EQ(d.Month(), month);
    EXPECT_EQ(d.Day(), day);
    EXPECT_EQ(d.DayOfWeek(), weekday);
  }
}

// Plain comparisons guard FAIL, which returns from the test: the first wrong day ends the sweep
// instead of flooding the output, and the texts are built only then.
TEST(CalendarTest, EveryDayAgreesWithStdChrono) {
  namespace chr = std::chrono;
  for (int n = kFirstDay; n <= kLastDay; ++n) {
    const chr::sys_days sd{chr::days{n - kUnixEpochDay}};
    const chr::year_month_day ymd{sd};
    const int y = static_cast<int>(ymd.year());
    // chrono's month and day convert explicitly to unsigned, not to int, hence the two casts.
    const int m = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const TimeInfo ti = DecodeDays(n);
    if (ti.year != y || ti.month != m || ti.day != d || Date(y, m, d).days != n) {
      FAIL() << "day " << n << ": decoded " << Text(ti) << ", chrono " << Text(Make(y, m, d));
    }
    Date date;
    date.days = n;
    // ISO numbering runs from Monday = 1 to Sunday = 7, and DayOfWeek has to follow it.
    if (date.DayOfWeek() != static_cast<int>(chr::weekday{sd}.iso_encoding())) FAIL() << "weekday of day " << n;
  }
}

TEST(CalendarTest, BeforeYearOneDecodesToZeroedRecord) {
  // Filled with fives so that a field Decode leaves untouched shows up in the comparison with a
  // zeroed record.
  TimeInfo ti = Make(5, 5, 5, 5, 5, 5, 5);
  Date d;
  d.days = kFirstDay - 1;
  d.Decode(&ti);
  EXPECT_EQ(Text(ti), Text(TimeInfo{}));
  EXPECT_EQ(d.Day(), 0);
  EXPECT_EQ(d.Month(), 0);
  EXPECT_EQ(d.Year(), 0);
  d.Decode(nullptr);  // ignored
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  // A century year is a leap year only when 400 divides it, so 1900 and 2000 differ.
  EXPECT_FALSE(kov::LeapYear(1900));
  EXPECT_TRUE(kov::LeapYear(2000));
  EXPECT_TRUE(kov::LeapYear(2024));
  EXPECT_FALSE(kov::LeapYear(2023));
  EXPECT_EQ(kov::DaysInMonth(2, 1900), 28);
  EXPECT_EQ(kov::DaysInMonth(2, 2000), 29);
  EXPECT_EQ(kov::DaysInMonth(4, 2000), 30);
  EXPECT_EQ(kov::DaysInMonth(12, 2000), 31);
  // Months outside 1 to 12 have no days; the call answers 0 rather than failing.
  EXPECT_EQ(kov::DaysInMonth(0, 2000), 0);
  EXPECT_EQ(kov::DaysInMonth(13, 2000), 0);
  // The day numbers must contain the leap day too: 29 February lies between these dates in 2000
  // but not in 1900.
  EXPECT_EQ(Date(2000, 3, 1).days - Date(2000, 2, 28).days, 2);
  EXPECT_EQ(Date(1900, 3, 1).days - Date(1900, 2, 28).days, 1);
}

TEST(CalendarTest, ValidDate) {
  struct Case {
    int day, month, year;
    bool valid;
  };
  // The month is checked at both ends and the day against the month's length in that year. The
  // year itself has no lower bound here, so -5 passes.
  const Case cases[] = {
      {29, 2, 2023, false}, {29, 2, 2024, true}, {1, 13, 2024, false}, {0, 1, 2024, false},
      {31, 12, 2024, true}, {31, 4, 2024, false}, {1, 0, 2024, false},  {1, 1, -5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kov::ValidDate(c.day, c.month, c.year), c.valid) << c.day << "." << c.month << "." << c.year;
  }
}

TEST(CalendarTest, MonthNames) {
  EXPECT_STREQ(kov::MonthName(1), "Январь");
  EXPECT_STREQ(kov::MonthName(5), "Май");
  EXPECT_STREQ(kov::MonthName(9), "Сентябрь");
  EXPECT_STREQ(kov::MonthName(12), "Декабрь");
  // Outside 1 to 12 the function returns an empty string, which can be printed as it is.
  EXPECT_STREQ(kov::MonthName(0), "");
  EXPECT_STREQ(kov::MonthName(13), "");
  // The raw table differs from MonthName(0): its slot 0 is null, so code that indexes it directly
  // has to keep to 1 and above.
  EXPECT_EQ(kov::month_names[0], nullptr);
}

// Encoding does plain day arithmetic and reports no error. Callers that need a real date have to
// ask ValidDate first.
TEST(CalendarTest, EncodersAcceptWhatValidDateRejects) {
  // Out-of-range months count only the days, without the leap correction.
  EXPECT_EQ(Date(2024, 13, 40).days, Date(2024, 2, 9).days);
  // Month 0 adds no days, so this is day 61 of 2024: 31 + 29 + 1 gives 1 March.
  EXPECT_EQ(Date(2024, 0, 61).days, Date(2024, 3, 1).days);
  // Days past the month's end run on into the next month.
  EXPECT_EQ(Date(2023, 2, 29).days, Date(2023, 3, 1).days);
  // Day 0 is the day before the first of the month, even across the year's end.
  EXPECT_EQ(Date(2023, 1, 0).days, Date(2022, 12, 31).days);
}

TEST(CalendarTest, DayOfWeekAroundDayZero) {
  struct Case {
    int days, weekday;
  };
  // Day 0 is a Saturday, 6. The C++ remainder of a negative number is not positive, so the rows
  // cross the week's edge below zero: -6 must match day 1, -7 day 0 and -8 day -1.
  const Case cases[] = {{0, 6}, {1, 7}, {-1, 5}, {2, 1}, {-6, 7}, {-7, 6}, {-8, 5}, {9, 1}};
  for (const Case& c : cases) {
    Date d;
    d.days = c.days;
    EXPECT_EQ(d.DayOfWeek(), c.weekday) << c.days;
  }
}

TEST(CalendarTest, DateFromTmAndTimeInfo) {
  tm t{};
  // tm counts years from 1900 and months from 0, so 124, 1 and 29 mean 2024-02-29.
  t.tm_year = 124;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 18;
  EXPECT_EQ(Date(t).days, Date(2024, 2, 29).days);
  EXPECT_EQ(Date(Make(2024, 2, 29, 18)).days, Date(2024, 2, 29).days);
  Date d;
  d.Set(Make(1970, 1, 1));
  EXPECT_EQ(d.days, 25569);
}

// ---------------------------------------------------------------------------
// Dates with time

TEST(CalendarTest, DateTimeEncodingAndDecoding) {
  struct Case {
    double value;
    const char* text;
  };
  // 1e-11 of a day is less than a microsecond, so such values round to the next millisecond and
  // may change the day. -2 + 1e-11 is day -1 with almost 24 hours, which carries into day 0.
  const Case cases[] = {
      {0.0, "1899-12-30 00:00:00.000"},
      {0.5, "1899-12-30 12:00:00.000"},
      {-1.25, "1899-12-29 06:00:00.000"},
      {2.75, "1900-01-01 18:00:00.000"},
      {1 - 1e-11, "1899-12-31 00:00:00.000"},      // rounds up to a whole day
      {-2 + 1e-11, "1899-12-30 00:00:00.000"},     // ... also counting backwards
      {kFirstDay - 1 - 0.5, "0000-00-00 12:00:00.000"},  // before year 1: time only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(DecodeValue(c.value)), c.text) << c.value;
  }
  DateTime dt;
  dt.value = 1 - 1e-11;
  EXPECT_EQ(dt.DateOf(), 1);
  // 1e-7 of a day is 8.64 ms, too much to round away, so the value stays on day 0. DateOf has to
  // carry exactly where Decode does, or the date and the time would disagree.
  dt.value = 1 - 1e-7;
  EXPECT_EQ(dt.DateOf(), 0);
  dt.value = -1.25;
  EXPECT_EQ(dt.DateOf(), -1);
}

TEST(CalendarTest, DateTimeRoundTripsToTheMillisecond) {
  // Near 9999-12-31 neighbouring doubles lie about 0.04 ms apart, so decoding has to round to the
  // nearest millisecond; cutting could come out one short.
  const TimeInfo cases[] = {
      Make(2024, 2, 29, 23, 59, 59, 999), Make(1970, 1, 1, 0, 0, 0, 1), Make(1899, 12, 29, 6, 0, 0, 0),
      Make(1, 1, 1, 12, 34, 56, 789),     Make(9999, 12, 31, 23, 59, 59, 999), Make(1899, 12, 30, 0, 0, 0, 500),
  };
  for (const TimeInfo& ti : cases) {
    const DateTime dt(ti);
    EXPECT_EQ(Text(DecodeValue(dt.value)), Text(ti));
    EXPECT_DOUBLE_EQ(kov::CreateDateTime(ti), dt.value);
  }
  // Before day 0 the time is subtracted from the day number: -1 for the date and 0.25 for six
  // hours give -1.25. Adding it would give -0.75, which decodes to another date.
  EXPECT_DOUBLE_EQ(DateTime(Make(1899, 12, 29, 6)).value, -1.25);
  EXPECT_DOUBLE_EQ(DateTime(Make(1899, 12, 30, 12)).value, 0.5);
  DateTime set;
  set.Set(Make(1900, 1, 1, 18));
  EXPECT_DOUBLE_EQ(set.value, 2.75);
}

TEST(CalendarTest, TotalsScaleTheValue) {
  DateTime dt;
  dt.value = 1.5;
  // Totals count from day 0, not from 1970: 1.5 days times 86400 is 129600 seconds.
  EXPECT_DOUBLE_EQ(dt.TotalSeconds(), 129600.0);
  EXPECT_DOUBLE_EQ(dt.TotalMillis(), 129600000.0);
  EXPECT_DOUBLE_EQ(DateTime::TotalMillis(0.25), 21600000.0);
}

TEST_F(CalendarTmTest, DecodeIntoTm) {
  tm t;
  // Starts with a non-zero pattern in each byte, so the zeros expected below must have been
  // written by Decode.
  std::memset(&t, 0x5A, sizeof t);
  DateTime(Make(2024, 7, 1, 13, 14, 15, 999)).Decode(&t);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 6);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_hour, 13);
  EXPECT_EQ(t.tm_min, 14);
  EXPECT_EQ(t.tm_sec, 15);  // milliseconds dropped, not rounded
  // Weekday and day of the year are cleared, not computed: 2024-07-01 was a Monday, which would be
  // 1. Callers cannot take them from this tm.
  EXPECT_EQ(t.tm_wday, 0);
  EXPECT_EQ(t.tm_yday, 0);
  EXPECT_EQ(t.tm_isdst, 0);
  EXPECT_EQ(t.tm_gmtoff, 0);
  EXPECT_EQ(t.tm_zone, nullptr);

  DateTime early;
  // The zeroed record still goes through tm's offsets, so month 0 becomes -1 and year 0 becomes
  // -1900.
  early.value = kFirstDay - 1;
  early.Decode(&t);
  EXPECT_EQ(t.tm_mday, 0);
  EXPECT_EQ(t.tm_mon, -1);
  EXPECT_EQ(t.tm_year, -1900);

  // And back: DateTime from tm keeps the time, without milliseconds.
  t = tm{};
  t.tm_year = 100;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 12;
  t.tm_min = 30;
  EXPECT_EQ(Text(DecodeValue(DateTime(t).value)), "2000-02-29 12:30:00.000");
}

TEST_F(CalendarTmTest, NullRecordsAreAssertionFailures) {
  try {
    // The cast picks the tm overload, which asserts; the TimeInfo overload ignores null, as the
    // last line of the test shows.
    DateTime().Decode(static_cast<tm*>(nullptr));
    FAIL() << "no assertion";
  } catch (const kov::Exception& e) {
    // rfind with position 0 tests for a prefix. The file name and what follows it stay open, so
    // moving the code does not break the test.
    EXPECT_EQ(std::string(e.what()).rfind("ASSERT: rec in void kov::DateTime::Decode(tm*) const at src/kov/", 0), 0u)
        << e.what();
  }
  try {
    kov::ConvertFromTm(nullptr, tm{});
    FAIL() << "no assertion";
  } catch (const kov::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ASSERT: ti in void kov::ConvertFromTm(TimeInfo*, const tm&) at src/kov/", 0),
              0u)
        << e.what();
  }
  DateTime().Decode(static_cast<TimeInfo*>(nullptr));  // ignored
}

// ---------------------------------------------------------------------------
// Unix and Windows file times

TEST(CalendarTest, UnixTimestampsMatchPythonFixture) {
  // Columns 0 to 5 hold the UTC date and time, column 6 the expected Unix seconds.
  for (const auto& row : UTC_TIMES) {
    const TimeInfo ti = Make(int(row[0]), int(row[1]), int(row[2]), int(row[3]), int(row[4]), int(row[5]));
    SCOPED_TRACE(Text(ti));
    const DateTime dt(ti);
    // The argument tells whether the value is local time; false reads it as UTC, so TZ does not
    // matter here.
    EXPECT_EQ(dt.asUnixTimestamp(false), row[6]);
    EXPECT_EQ(dt.asWindowsFileEpochTimestamp(false), DateTime::unixTimestampToWindowsFileEpochTimestamp(row[6]));
  }
}

TEST(CalendarTest, FileTimesKeepMilliseconds) {
  const DateTime dt(Make(1970, 1, 1, 0, 0, 1, 234));
  EXPECT_EQ(dt.asUnixTimestamp(false), 1);
  // File times count 100 ns steps from 1601, so 1.234 s adds 12340000 to the value of the Unix
  // epoch. The Unix timestamp above drops the 234 ms.
  EXPECT_EQ(dt.asWindowsFileEpochTimestamp(false), 116444736000000000ULL + 12340000ULL);
  DateTime start1601;
  // 1601-01-01, where file times start. It lies 25569 + 109205 = 134774 days before 1970, which is
  // 11644473600 seconds.
  start1601.value = -109205;
  EXPECT_EQ(start1601.asWindowsFileEpochTimestamp(false), 0u);
  EXPECT_EQ(start1601.asUnixTimestamp(false), -11644473600LL);
}

TEST(CalendarTest, UnixAndWindowsFileTimesConvertBothWays) {
  EXPECT_EQ(DateTime::unixTimestampToWindowsFileEpochTimestamp(0), 116444736000000000ULL);
  EXPECT_EQ(DateTime::windowsFileEpochTimestampToUnixTimestamp(116444736000000000UL), 0);
  EXPECT_EQ(DateTime::windowsFileEpochTimestampToUnixTimestamp(116444736009999999UL), 0);  // truncates
  // Covers the first two seconds of the file time range, both sides of 1970 and the last second of
  // year 9999.
  const long times[] = {-11644473600L, -11644473599L, -1L, 0L, 1L, 1700000000L, 253402300799L, 900000000000L};
  for (long t : times) {
    EXPECT_EQ(DateTime::windowsFileEpochTimestampToUnixTimestamp(DateTime::unixTimestampToWindowsFileEpochTimestamp(t)),
              t);
  }
  // Far outside the file time range the result wraps, as before 1601 it does.
  using Unix = std::numeric_limits<long>;
  // The arithmetic is modulo 2^64. The maximum is 2^63 - 1; times 10^7 the 2^63 part vanishes,
  // which leaves the epoch offset less 10^7. For the minimum nothing but the offset remains.
  EXPECT_EQ(DateTime::unixTimestampToWindowsFileEpochTimestamp(Unix::max()), 116444735990000000ULL);
  EXPECT_EQ(DateTime::unixTimestampToWindowsFileEpochTimestamp(Unix::min()), 116444736000000000ULL);
}

// Sets TZ for one test and restores the previous zone afterwards.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library picks up the changed variable only when the zone is read again.
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  // Empty when TZ was not set at all, which is not the same as TZ set to an empty string.
  std::optional<std::string> saved;
};

// Zones west of UTC are positive, so New York gives 18000 and Moscow -10800. The standard offset
// ignores summer time, so the result does not depend on the day the test runs.
TEST_F(TimeZoneTest, StandardOffsetIsSecondsWestOfUtc) {
  Use("America/New_York");
  EXPECT_EQ(kov::TimeZoneDeltaSeconds(), 5 * 3600);
  Use("Europe/Moscow");
  EXPECT_EQ(kov::TimeZoneDeltaSeconds(), -3 * 3600);
}

TEST_F(TimeZoneTest, LocalTimesUseTheOffsetInForceThen) {
  for (const LocalTime& c : LOCAL_TIMES) {
    // The zone changes from row to row and has to be in place before the conversion, which looks
    // up the offset for that local moment.
    Use(c.zone);
    const DateTime dt(Make(c.year, c.month, c.day, c.hour, c.min, c.sec));
    SCOPED_TRACE(std::string(c.zone) + " " + Text(Make(c.year, c.month, c.day, c.hour, c.min, c.sec)));
    EXPECT_EQ(dt.asUnixTimestamp(true), c.unixSeconds);
    EXPECT_EQ(dt.asWindowsFileEpochTimestamp(true), DateTime::unixTimestampToWindowsFileEpochTimestamp(c.unixSeconds));
  }
}

TEST_F(TimeZoneTest, ValuesBeyondTheDayRangeAreClamped) {
  // NaN and values before day INT32_MIN give that day's start, which decodes
  // to the zeroed record; values after day INT32_MAX give its last
  // millisecond.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr const char* kNoDate = "0000-00-00 00:00:00.000";
  constexpr const char* kLastMoment = "5881510-07-10 23:59:59.999";
  // (-2147483648 - 25569) * 86400. The last second below is (2147483647 - 25569 + 1) * 86400 - 1.
  constexpr long long kFirstSecond = -185544796348800LL;  // day INT32_MIN 00:00:00
  constexpr long long kLastSecond = 185540378025599LL;    // day INT32_MAX 23:59:59
  struct Case {
    double value;
    const char* text;
    int32_t date;
    long long unixSeconds;
  };
  // A fraction on the outermost days is still in range: kMin - 0.5 is noon of day INT32_MIN.
  // Clamping starts one whole day out, at kMin - 1 and kMax + 1.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), kNoDate, INT32_MIN, kFirstSecond},
      {-kInf, kNoDate, INT32_MIN, kFirstSecond},
      {-1e300, kNoDate, INT32_MIN, kFirstSecond},
      {kMin - 1, kNoDate, INT32_MIN, kFirstSecond},
      {kMin - 0.5, "0000-00-00 12:00:00.000", INT32_MIN, kFirstSecond + 43200},
      {kMin, kNoDate, INT32_MIN, kFirstSecond},
      {kMax + 0.5, "5881510-07-10 12:00:00.000", INT32_MAX, kLastSecond - 43199},
      {kMax + 1, kLastMoment, INT32_MAX, kLastSecond},
      {1e300, kLastMoment, INT32_MAX, kLastSecond},
      {kInf, kLastMoment, INT32_MAX, kLastSecond},
  };
  // With UTC as the zone, the local and the UTC conversion must give the same result.
  Use("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DateTime dt;
    dt.value = c.value;
    const TimeInfo ti = DecodeValue(c.value);
    EXPECT_EQ(Text(ti), c.text);
    EXPECT_EQ(dt.DateOf(), c.date);
    // DateOf and Decode have to clamp to the same day, or a date taken alone would differ from the
    // full record.
    EXPECT_EQ(Text(DecodeDays(dt.DateOf())), Text(Make(ti.year, ti.month, ti.day)));
    tm t;
    dt.Decode(&t);
    EXPECT_EQ(t.tm_year, ti.year - 1900);
    EXPECT_EQ(t.tm_mday, ti.day);
    EXPECT_EQ(t.tm_hour, ti.hour);
    EXPECT_EQ(t.tm_sec, ti.sec);
    // A millisecond is 10000 file time steps. For these extreme days the sum wraps modulo 2^64,
    // and the tested call has to wrap in the same way.
    const uint64_t fileTime = DateTime::unixTimestampToWindowsFileEpochTimestamp(c.unixSeconds) + ti.msec * 10000ULL;
    for (bool local : {false, true}) {
      EXPECT_EQ(dt.asUnixTimestamp(local), c.unixSeconds) << local;
      EXPECT_EQ(dt.asWindowsFileEpochTimestamp(local), fileTime) << local;
    }
  }
}

TEST_F(TimeZoneTest, CurrentTimeIsLocalWallClock) {
  Use("America/New_York");
  TimeInfo ti;
  kov::CurrentTimeInfo(&ti);
  const long long now = std::time(nullptr);
  EXPECT_TRUE(kov::ValidDate(ti.day, ti.month, ti.year)) << Text(ti);
  EXPECT_LE(ti.msec, 999);
  // Reading the record back as local time leads to the current Unix time. A UTC record would be
  // off by four or five hours, far beyond the two seconds allowed for the separate clock reads.
  EXPECT_NEAR(static_cast<double>(DateTime(ti).asUnixTimestamp(true)), static_cast<double>(now), 2.0) << Text(ti);
  EXPECT_NEAR(kov::CurrentDateTime(), DateTime(ti).value, 2.0 / 86400);
  kov::CurrentTimeInfo(nullptr);  // ignored
}

// ---------------------------------------------------------------------------
// Clocks

TEST(CalendarTest, ClocksReadTheSameMonotonicTime) {
  // The order of the readings matters: each difference below is later minus earlier, so the
  // unsigned result stays small. If c32 is 0xFFFFFFF0 and the next reading ends in 0x10, it is 32.
  const uint32_t c32 = kov::Clock();
  const uint64_t c64 = kov::Clock64();
  const uint32_t later = kov::Clock();
  EXPECT_LT(static_cast<uint32_t>(c64) - c32, 60000u);  // modular: survives a wrap
  EXPECT_LT(later - c32, 60000u);
  EXPECT_LT(kov::GetInitialRandomValue(), 1000000000u);
}

// Runs the checker against a hand-driven Clock64 and keeps every log line.
class ExecutionTimeCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedClock = kov::Clock64;
    // Clock64 is a plain function pointer, so the lambda cannot capture anything; `now` is static
    // for that reason.
    kov::Clock64 = [] { return now; };
    lines.clear();
    kov::SetLogWriter([](kov::LogLevel level, const char* text) {
      // A line logged at another level gets a different prefix and so fails the exact comparisons.
      lines.push_back((level == kov::WARN ? "WARN " : "other ") + std::string(text));
    });
  }
  void TearDown() override {
    kov::Clock64 = savedClock;
    kov::SetLogWriter(nullptr);
  }

  // The start time has to be set before the checker is built. The inner block ends before `lines`
  // is returned, because the warning comes from the checker's destructor.
  static std::vector<std::string> Run(uint64_t startAt, uint64_t elapsed, int64_t limit, double value) {
    lines.clear();
    now = startAt;
    {
      kov::ExecutionTimeChecker checker("Load settings", limit, value);
      now += elapsed;
    }
    return lines;
  }

  static inline uint64_t now = 0;
  static inline std::vector<std::string> lines;
  uint64_t (*savedClock)() = nullptr;
};

// The limit itself is still allowed: 1000 of 1000 ms is silent and 1001 warns. With limit 0, a
// call that took 0 ms is silent as well.
TEST_F(ExecutionTimeCheckerTest, WarnsOnlyPastTheLimit) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Run(5000, 1000, 1000, 0), Lines{});
  EXPECT_EQ(Run(5000, 1001, 1000, 0), Lines{"WARN Load settings 1001 (1000) msec"});
  EXPECT_EQ(Run(5000, 0, 0, 0), Lines{});
  EXPECT_EQ(Run(5000, 1, 0, 0), Lines{"WARN Load settings 1 (0) msec"});
}

// The bracketed value is left out only for zero. NaN does not equal zero, so it is shown.
TEST_F(ExecutionTimeCheckerTest, ShowsANonZeroValue) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Run(0, 1500, 1000, 2.5), Lines{"WARN Load settings [2.5] 1500 (1000) msec"});
  EXPECT_EQ(Run(0, 1500, 1000, -3), Lines{"WARN Load settings [-3] 1500 (1000) msec"});
  EXPECT_EQ(Run(0, 1500, 1000, std::numeric_limits<double>::quiet_NaN()),
            Lines{"WARN Load settings [NaN] 1500 (1000) msec"});
}

TEST_F(ExecutionTimeCheckerTest, SlowCallAcrossA32BitWrapIsReported) {
  // Clock() would wrap from 0xFFFFFF00 to 0x6D0 here.
  EXPECT_EQ(Run(0xFFFFFF00ULL, 2000, 1000, 0), std::vector<std::string>{"WARN Load settings 2000 (1000) msec"});
  // The elapsed time itself exceeds 32 bits here; cut to 32 bits it would read 705032704.
  EXPECT_EQ(Run(0xFFFFFFFFULL * 3, 5000000000ULL, 1000, 0),
            std::vector<std::string>{"WARN Load settings 5000000000 (1000) msec"});
}

TEST_F(ExecutionTimeCheckerTest, AFailingWarningDoesNotLeaveTheDestructor) {
  // Logging may fail with std::bad_alloc; a checker unwinding with an
  // exception of its own would end the process.
  kov::SetLogWriter([](kov::LogLevel, const char*) { throw std::bad_alloc(); });
  now = 0;
  // The body's runtime_error must arrive, not the writer's bad_alloc.
  EXPECT_THROW(
      {
        kov::ExecutionTimeChecker checker("Load settings", 1000, 0);
        now += 1001;
        throw std::runtime_error("body failed");
      },
      std::runtime_error);
  // The same failure with no other exception in flight. Destructors are noexcept by default, so an
  // escaping bad_alloc would end the process here too.
  now = 0;
  EXPECT_NO_THROW({
    kov::ExecutionTimeChecker checker("Load settings", 1000, 0);
    now += 1001;
  });
}

}  // namespace
