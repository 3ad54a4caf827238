#include <time.h>

#include "kov_calendar.h"
#include "kov_except.h"

namespace kov {

namespace {

// Seconds east of UTC at the UTC instant `t`; false outside the system's range.
bool OffsetEastAt(int64_t t, long* offset) {
  const time_t tt = static_cast<time_t>(t);
  tm local;
  if (!localtime_r(&tt, &local)) return false;
  *offset = local.tm_gmtoff;
  return true;
}

}  // namespace

void CurrentTimeInfo(TimeInfo* ti) noexcept {
  if (!ti) return;
  timespec ts;
  // Linux does not fail this reading; if it ever does, the process ends.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) ThrowLastErrorFmt("clock_gettime(CLOCK_REALTIME, &ts)");
  tm t;
  if (!localtime_r(&ts.tv_sec, &t)) {
    *ti = TimeInfo{};
    return;
  }
  ti->year = t.tm_year + 1900;
  ti->month = t.tm_mon + 1;
  ti->day = t.tm_mday;
  ti->hour = t.tm_hour;
  ti->min = t.tm_min;
  ti->sec = t.tm_sec;
  ti->msec = static_cast<int32_t>(ts.tv_nsec / 1000000.0);
}

uint32_t Clock() noexcept {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) ThrowLastErrorFmt("clock_gettime(CLOCK_MONOTONIC, &ts)");
  return static_cast<uint32_t>(
      static_cast<uint64_t>(static_cast<double>(ts.tv_sec * 1000) + ts.tv_nsec / 1000000.0));
}

uint32_t GetInitialRandomValue() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) ThrowLastErrorFmt("clock_gettime(CLOCK_MONOTONIC, &ts)");
  return static_cast<uint32_t>(ts.tv_nsec);
}

long TimeZoneDeltaSeconds() {
  if (timezone != 0) return timezone;
  tzset();
  return timezone;
}

long TimeZoneDeltaSecondsAt(int64_t localSeconds) {
  // Guess the instant with the offset at the wall-clock reading taken as UTC,
  // then take the offset at that instant. A wall time repeated or skipped by a
  // change of offset gets one of the two.
  long offset;
  if (!OffsetEastAt(localSeconds, &offset) || !OffsetEastAt(localSeconds - offset, &offset)) {
    return TimeZoneDeltaSeconds();
  }
  return -offset;
}

}  // namespace kov
