/*
 * Holds the title's definition and builds the printed version from constants.
 */
#include "app_consts.h"

const char* const AppConst::ApplicationTitle = "Zelkara";

void AppConst::appendVersion(kov::StringBuffer& out) {
  out << VersionMajor << '.' << VersionMinor;
  out.Append("r");
  out << VersionRelease;
}
