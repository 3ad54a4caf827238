#include "ini_file.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include "kov_assert.h"
#include "kov_except.h"
#include "kov_log.h"

namespace common {

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kDefault[] = "default";

// A '#' not at the start of a line opens a comment only before a blank or a
// line end, so colours such as "#FF0000" stay values.
bool hashOpensComment(const char* p, const char* end) {
  // A '#' as the very last byte has no follower and stays text here.
  return p + 1 < end && (p[1] == ' ' || p[1] == '\r' || p[1] == '\n');
}

kov::StringView between(const char* from, const char* to) {
  return kov::StringView(from, static_cast<size_t>(to - from));
}

uint32_t parseColor(const char* value) {
  KOV_ASSERT(value);
  while (*value == ' ') ++value;
  if (*value == '#') ++value;
  // The digits land in the upper three bytes: "#FF0000" gives 0xFF000000.
  return static_cast<uint32_t>(strtoul(value, nullptr, 16) << 8);
}

void warnNotFound(const char* what, const kov::LongString& name) {
  kov::StringBuffer text;
  text.Append(what).Append(name.c_str()).Append(" not found");
  kov::WriteLog(kov::WARN, text.c_str());
}

}  // namespace

IniFile::IniFile(const char* text, IniOptions options) : _content(text), _options(options) { rewind(); }

// The byte-order mark is skipped for reading only; it stays in _content and is saved again.
const char* IniFile::textStart() const {
  const char* start = _content.c_str();
  return kov::StringView(_content).startsWith(kByteOrderMark) ? start + kByteOrderMark.size() : start;
}

// Leaves _section, _key and _value as they were; a caller that compares them must clear them
// first.
void IniFile::rewind() {
  _cursor = textStart();
  _lineStart = _cursor;
  _lineNo = 0;
}

void IniFile::loadFromFile(const char* path) {
  KOV_ASSERT(_content.IsEmpty());
  kov::File file;
  file.OpenRegular(path);
  const unsigned long size = file.Size();
  if (size > static_cast<unsigned long>(INT_MAX)) kov::ThrowStorageError();
  _content.SetLength(static_cast<int>(size));
  // One read may return less than asked for (large files, files that shrink).
  unsigned long got = 0;
  while (got < size) {
    const unsigned n = file.Read(_content.data() + got, static_cast<unsigned>(size - got));
    if (n == 0) break;
    got += n;
  }
  if (got < size) _content.SetLength(static_cast<int>(got));
  rewind();
}

// Returns the number of bytes passed, line end included; 0 means that the cursor cannot move on.
// LF, CR and CR LF each end a line.
size_t IniFile::loadLine() {
  const char* end = contentEnd();
  const char* p = _cursor;
  _lineStart = p;
  _line = kov::StringView(p, 0);
  _comment = kov::StringView(p, 0);
  if (p == end) return 0;
  // A lone '#' at the end of the text leaves the cursor in place, so readNext reports kEnd.
  if (*p == '#' && p + 1 == end) {
    _comment = kov::StringView(p, 1);
    return 0;
  }
  // In the first column '#' makes the whole line a comment, whatever follows it.
  const char* commentStart = *p == '#' ? p : nullptr;
  const char* textEnd = nullptr;
  while (p < end) {
    const char c = *p;
    if (c == '\n') {
      if (textEnd == nullptr) textEnd = p;
      ++_lineNo;
      ++p;
      break;
    }
    if (c == '\r') {
      if (textEnd == nullptr) textEnd = p;
      ++p;
      continue;
    }
    // After a CR the next ordinary character starts the next line.
    if (textEnd != nullptr) break;
    if (commentStart == nullptr) {
      if (_options.slashComments && c == '/' && p + 1 < end && p[1] == '/') {
        commentStart = p;
      } else if (c == '#' && hashOpensComment(p, end)) {
        commentStart = p;
      }
    }
    ++p;
  }
  if (textEnd == nullptr) textEnd = p;
  if (commentStart == nullptr) commentStart = textEnd;
  // "a=1 # b" is split into "a=1 " and "# b".
  _line = between(_lineStart, commentStart);
  _comment = between(commentStart, textEnd);
  const size_t consumed = static_cast<size_t>(p - _cursor);
  _cursor = p;
  return consumed;
}

int IniFile::readNext() {
  for (;;) {
    const size_t consumed = loadLine();
    _line.trimLeft();
    if (!_line.empty()) break;
    // Blank and comment lines also leave _line empty but consume bytes, so only a stopped cursor
    // ends the loop.
    if (consumed == 0) return kEnd;
  }
  const char* text = _line.data();
  const char* textEnd = text + _line.size();
  if (*text == '[') {
    const kov::StringView inner = between(text + 1, textEnd);
    const char* close = inner.find(']');
    // The cursor is already past the bad line and _section is unchanged, so a caller may read on.
    if (close == nullptr) return kBadSection;
    setValue(_section, between(text + 1, close));
    return kSection;
  }
  // The first separator splits the line: with '=', "a=b=c" has the key "a" and the value "b=c".
  const char* separator = _line.find(_options.separator);
  if (separator == nullptr) {
    setValue(_key, _line);
    _value.Clear();
    _rawValue = kov::StringView();
    return kParameter;
  }
  setValue(_key, between(text, separator));
  setParamValue(between(separator + 1, textEnd));
  return kParameter;
}

void IniFile::setValue(kov::LongString& target, kov::StringView text) {
  text.trim();
  if (text.empty()) {
    target.Clear();
  } else {
    target = kov::LongString(text);
  }
}

// _value is a trimmed copy without the comment, _rawValue a view that includes it: "title=a # b"
// gives "a" and "a # b".
void IniFile::setParamValue(kov::StringView rest) {
  if (rest.empty()) {
    _value.Clear();
    _rawValue = kov::StringView();
    return;
  }
  // The comment lies right behind the line's text.
  _rawValue = kov::StringView(rest.data(), rest.size() + _comment.size());
  _rawValue.trim();
  setValue(_value, rest);
}

int IniFile::parse(const IniSection* sections, int sectionCount) {
  // Parameters read before a section line, or in a section that the table lacks, match nothing and
  // are only logged.
  const IniSection* current = nullptr;
  for (;;) {
    const int result = readNext();
    if (result == kSection) {
      current = nullptr;
      for (int i = 0; i < sectionCount && current == nullptr; ++i) {
        if (strcasecmp(sections[i].name, _section.c_str()) == 0) current = &sections[i];
      }
      if (current == nullptr) warnNotFound("int section ", _section);
    } else if (result == kParameter) {
      const IniParam* param = nullptr;
      for (int i = 0; current != nullptr && i < current->paramCount && param == nullptr; ++i) {
        if (strcasecmp(current->params[i].key, _key.c_str()) == 0) param = &current->params[i];
      }
      if (param == nullptr) {
        warnNotFound("int param ", _key);
      } else {
        assignParam(*param);
      }
    } else {
      // Either the end or a bad section line; targets assigned before it keep their new values.
      return result;
    }
  }
}

void IniFile::assignParam(const IniParam& param) {
  const kov::LongString text = param.type == kIniRawText ? kov::LongString(_rawValue) : _value;
  // An empty value or "default" leaves the target alone, so the caller sets its defaults before
  // parsing.
  if (text.IsEmpty() || strcasecmp(text.c_str(), kDefault) == 0) return;
  char* end = nullptr;
  switch (param.type) {
    case kIniInteger: {
      if (param.intTarget == nullptr) return;
      const long number = strtol(text.c_str(), &end, 10);
      // `end` still at the start means no digits: "12abc" stores 12, "abc" stores nothing.
      if (end != text.c_str()) *param.intTarget = static_cast<int32_t>(number);
      return;
    }
    case kIniBoolean: {
      if (param.intTarget == nullptr) return;
      if (strcasecmp(text.c_str(), "false") == 0) {
        *param.intTarget = 0;
      } else if (strcasecmp(text.c_str(), "true") == 0) {
        *param.intTarget = 1;
      } else {
        const long number = strtol(text.c_str(), &end, 10);
        // Numbers are stored as they are, so "2" gives 2; "-1" and "yes" change nothing.
        if (end != text.c_str() && number >= 0) *param.intTarget = static_cast<int32_t>(number);
      }
      return;
    }
    case kIniColor:
      if (param.colorTarget != nullptr) *param.colorTarget = parseColor(text.c_str());
      return;
    case kIniText:
    case kIniRawText:
      if (param.textTarget != nullptr) *param.textTarget = text;
      return;
  }
}

// Replaces the first matching parameter, else adds it at the end of the first section of that
// name, else appends a new section. The arguments are separate objects because the search
// overwrites _section and _key.
void IniFile::changeParamValue(kov::LongString section, kov::LongString key, kov::LongString value) {
  if (key.IsEmpty()) return;
  rewind();
  _section.Clear();
  _key.Clear();
  // Parameters before the first section line belong to the section "".
  bool entered = section.IsEmpty();
  const char* insertAt = nullptr;
  const char* replaceEnd = nullptr;
  for (;;) {
    const int result = readNext();
    if (result == kSection) {
      if (_section.Equals(section)) {
        entered = true;
      } else if (entered && insertAt == nullptr) {
        // The first section line after the wanted section marks where its block ends. The search
        // goes on, since a later block of the same name may hold the key.
        insertAt = _lineStart;
      }
    } else if (result == kParameter) {
      if (_section.Equals(section) && _key.Equals(key)) {
        insertAt = _lineStart;
        // The cursor is past the line end, so the old line goes as a whole, its comment included.
        replaceEnd = _cursor;
        entered = true;
        break;
      }
    } else if (result == kEnd) {
      if (insertAt == nullptr) insertAt = contentEnd();
      break;
    } else {
      // A bad section line ends the search; without a place found before it the text stays
      // unchanged.
      if (insertAt == nullptr) return;
      break;
    }
  }
  const bool inserting = replaceEnd == nullptr;
  if (inserting) replaceEnd = insertAt;
  // Built apart, because insertAt and replaceEnd point into _content until it is replaced.
  kov::StringBuffer text;
  text.Append(_content.c_str(), static_cast<size_t>(insertAt - _content.c_str()));
  // Only the end of the text can lie inside a line; the new lines must not
  // run into it.
  if (inserting && insertAt != textStart() && insertAt[-1] != '\n' && insertAt[-1] != '\r') text.Append(kLineEnd);
  if (!entered) text.Append("[").Append(section.c_str()).Append("]").Append(kLineEnd);
  text.Append(key.c_str()).Append(&_options.separator, 1).Append(value.c_str()).Append(kLineEnd);
  text.Append(replaceEnd, static_cast<size_t>(contentEnd() - replaceEnd));
  _content = text;
  forgetViews();
}

// Puts the cursor at the end of the new text, so readNext gives kEnd until rewind is called.
void IniFile::forgetViews() {
  _cursor = contentEnd();
  _lineStart = _cursor;
  _line = kov::StringView();
  _comment = kov::StringView();
  _rawValue = kov::StringView();
}

void IniFile::saveToFile(kov::File& file) const {
  file.Write(_content.c_str(), static_cast<unsigned>(_content.Length()));
}

}  // namespace common
