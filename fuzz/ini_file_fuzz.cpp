// The INI reader (common::IniFile) on settings text as a peer sends it.
//
// Input: [options][choice][word length n][n word bytes][text]. Options: bit 0
// turns "//" comments on, bit 1 makes ':' the separator instead of '='. The
// words are "value|key|section"; the choice picks the parameter to change:
// an existing one, a new key in an existing section, in the part before the
// first section, or in a new section.
//
// Checked: keys and values come out trimmed, without line ends, keys without
// the separator, each value the start of its raw value; loadLine consumes the
// whole text and counts its LF characters; the typed reading gives a text
// target the last value set for it; and after changeParamValue with a key,
// value and section that a line can hold, the text reads again to the same
// parameters, the changed key with its new value (or added once), and the
// reader is at the end of the text.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ini_file.h"

namespace {

using common::IniFile;
using kov_fuzz::Check;

struct Entry {
  std::string section;
  bool inSection;  // after a section line
  std::string key;
  std::string value;

  bool operator==(const Entry& other) const {
    return section == other.section && key == other.key && value == other.value;
  }
};

struct Reading {
  std::vector<Entry> entries;
  std::vector<std::string> sections;
  bool endedBad = false;
};

std::string Str(const kov::LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }
std::string Str(kov::StringView v) { return v.empty() ? std::string() : std::string(v.data(), v.size()); }

bool Trimmed(const std::string& s) {
  return s.empty() || (static_cast<unsigned char>(s.front()) > ' ' && s.back() != ' ');
}

bool HasLineEnd(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

Reading ReadAll(IniFile& ini, char separator) {
  Reading r;
  bool inSection = false;
  for (;;) {
    const int result = ini.readNext();
    if (result == IniFile::kEnd) return r;
    if (result == IniFile::kBadSection) {
      r.endedBad = true;
      return r;
    }
    if (result == IniFile::kSection) {
      const std::string name = Str(ini.section());
      Check(Trimmed(name) && !HasLineEnd(name) && name.find(']') == std::string::npos, "section name");
      r.sections.push_back(name);
      inSection = true;
      continue;
    }
    Entry e{Str(ini.section()), inSection, Str(ini.key()), Str(ini.value())};
    Check(Trimmed(e.key) && !HasLineEnd(e.key) && e.key.find(separator) == std::string::npos, "key");
    Check(Trimmed(e.value) && !HasLineEnd(e.value), "value");
    Check(Str(ini.rawValue()).compare(0, e.value.size(), e.value) == 0, "the value starts the raw value");
    r.entries.push_back(std::move(e));
  }
}

void CheckLoadLine(const std::string& text, common::IniOptions options) {
  IniFile ini(text.c_str(), options);
  size_t consumed = 0;
  while (size_t n = ini.loadLine()) {
    consumed += n;
    Check(Str(ini.line()).find_first_of("\r\n") == std::string::npos, "loadLine keeps line ends out");
  }
  // A '#' that ends the text is the one character left unconsumed.
  if (Str(ini.comment()) == "#") ++consumed;
  const size_t mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  Check(consumed + mark == text.size(), "loadLine consumes the text");
  Check(ini.lineNo() == std::count(text.begin(), text.end(), '\n'), "lineNo counts LF");
}

// parse with a text, a raw text and the other types on the keys of the text.
void CheckParse(const std::string& text, common::IniOptions options, const Reading& reading) {
  const Entry* named = nullptr;
  for (const Entry& e : reading.entries) {
    if (e.inSection && !e.key.empty()) {
      named = &e;
      break;
    }
  }
  if (named == nullptr) return;
  auto keyAt = [&reading](size_t i) { return i < reading.entries.size() ? reading.entries[i].key.c_str() : "none"; };
  int32_t number = 0;
  int32_t flag = 0;
  uint32_t color = 0;
  kov::LongString textTarget("unset");
  kov::LongString raw;
  const common::IniParam params[] = {
      {named->key.c_str(), common::kIniText, nullptr, nullptr, &textTarget},
      {keyAt(1), common::kIniInteger, &number, nullptr, nullptr},
      {keyAt(2), common::kIniBoolean, &flag, nullptr, nullptr},
      {keyAt(3), common::kIniColor, nullptr, &color, nullptr},
      {keyAt(4), common::kIniRawText, nullptr, nullptr, &raw},
  };
  const common::IniSection sections[] = {{named->section.c_str(), params, static_cast<int>(std::size(params))}};
  IniFile ini(text.c_str(), options);
  const int result = ini.parse(sections, 1);
  Check(result == (reading.endedBad ? IniFile::kBadSection : IniFile::kEnd), "parse ends as readNext does");

  // The text descriptor comes first, so it takes its key.
  std::string expected = "unset";
  for (const Entry& e : reading.entries) {
    if (e.inSection && strcasecmp(e.section.c_str(), named->section.c_str()) == 0 &&
        strcasecmp(e.key.c_str(), named->key.c_str()) == 0 && !e.value.empty() &&
        strcasecmp(e.value.c_str(), "default") != 0) {
      expected = e.value;
    }
  }
  Check(Str(textTarget) == expected, "parse gives a text target its last value");
}

// Whether `s` reads back as itself where changeParamValue writes it.
bool Writable(const std::string& s, common::IniOptions options) {
  if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos || !Trimmed(s)) return false;
  if (s.find("# ") != std::string::npos) return false;
  return !options.slashComments || s.find("//") == std::string::npos;
}

bool WritableValue(const std::string& v, common::IniOptions options) {
  // The line end follows the value: "#\r" opens a comment.
  return Writable(v, options) && (v.empty() || v.back() != '#');
}

// A key may start the text, where a byte-order mark is skipped.
bool WritableKey(const std::string& k, common::IniOptions options) {
  return !k.empty() && Writable(k, options) && k.find(options.separator) == std::string::npos && k[0] != '#' &&
         k[0] != '[' && k.compare(0, IniFile::kByteOrderMark.size(), IniFile::kByteOrderMark.data()) != 0;
}

bool WritableSection(const std::string& s, common::IniOptions options) {
  return Writable(s, options) && s.find(']') == std::string::npos;
}

void CheckChange(const std::string& text, common::IniOptions options, const Reading& before, const std::string& section,
                 const std::string& key, const std::string& value) {
  IniFile ini(text.c_str(), options);
  ini.changeParamValue(section.c_str(), key.c_str(), value.c_str());
  const std::string changed = Str(ini.content());
  if (changed != text) Check(ini.readNext() == IniFile::kEnd, "after a change the reader is at the end");

  const bool entered =
      section.empty() || std::find(before.sections.begin(), before.sections.end(), section) != before.sections.end();
  if (!WritableKey(key, options) || !WritableValue(value, options) ||
      (!entered && !WritableSection(section, options))) {
    return;
  }
  IniFile again(changed.c_str(), options);
  const Reading after = ReadAll(again, options.separator);
  Check(after.endedBad == before.endedBad, "a change keeps the end of the reading");
  const Entry target{section, true, key, value};
  auto match = std::find_if(before.entries.begin(), before.entries.end(),
                            [&](const Entry& e) { return e.section == section && e.key == key; });
  if (match != before.entries.end()) {
    std::vector<Entry> expected = before.entries;
    expected[static_cast<size_t>(match - before.entries.begin())].value = value;
    Check(after.entries == expected, "a changed key has its new value, the rest keep theirs");
    return;
  }
  if (changed == text) {
    Check(before.endedBad, "a new key is added unless a malformed section line ends the search");
    return;
  }
  // A '#' that ends the text is text, and a comment once a line end follows:
  // no addition can keep that last line as it was.
  if (!text.empty() && text.back() == '#') return;
  Check(after.entries.size() == before.entries.size() + 1, "a new key adds one parameter");
  size_t at = 0;
  while (at < before.entries.size() && after.entries[at] == before.entries[at]) ++at;
  Check(after.entries[at] == target, "the added parameter has the key and value");
  Check(std::equal(before.entries.begin() + static_cast<std::ptrdiff_t>(at), before.entries.end(),
                   after.entries.begin() + static_cast<std::ptrdiff_t>(at) + 1),
        "the other parameters keep their values");
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  size_t from = 0;
  for (;;) {
    const size_t bar = s.find('|', from);
    words.push_back(s.substr(from, bar - from));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  words.resize(std::max<size_t>(words.size(), 3));
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  constexpr size_t kPrefix = 3;
  if (size < kPrefix || size > kov_fuzz::kMaxInput) return 0;
  const common::IniOptions options{(data[0] & 2) != 0 ? ':' : '=', (data[0] & 1) != 0};
  const uint8_t choice = data[1];
  const size_t wordLength = std::min<size_t>(data[2], size - kPrefix);
  const std::vector<std::string> words = Words(std::string(reinterpret_cast<const char*>(data + kPrefix), wordLength));
  // The reader takes NUL-terminated text.
  const std::string text(
      reinterpret_cast<const char*>(data + kPrefix + wordLength),
      strnlen(reinterpret_cast<const char*>(data + kPrefix + wordLength), size - kPrefix - wordLength));

  IniFile ini(text.c_str(), options);
  const Reading before = ReadAll(ini, options.separator);
  CheckLoadLine(text, options);
  CheckParse(text, options, before);

  const std::string& value = words[0];
  std::string key = words[1];
  std::string section = words[2];
  const Entry* picked = before.entries.empty() ? nullptr : &before.entries[(choice >> 2) % before.entries.size()];
  switch (choice & 3) {
    case 0:
      if (picked != nullptr) key = picked->key;
      [[fallthrough]];
    case 1:
      if (picked != nullptr) section = picked->section;
      break;
    case 2:
      section.clear();
      break;
    default:
      break;
  }
  CheckChange(text, options, before, section, key, value);
  return 0;
}
