// The program's title and version.
#pragma once

#include <cstdint>

#include "kov_strings.h"

struct AppConst {
  // "Zelkara".
  static const char* const ApplicationTitle;

  // The version's four numbers, as the login challenge sends them; the
  // printed form leaves the build number out.
  static constexpr uint32_t VersionMajor = 6;
  static constexpr uint32_t VersionMinor = 0;
  static constexpr uint32_t VersionBuild = 0;
  static constexpr uint32_t VersionRelease = 1;

  // Appends the version, "6.0r1".
  static void appendVersion(kov::StringBuffer& out);
};
