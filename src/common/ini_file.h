// common::IniFile: a reader of INI text, one logical line at a time.
//
// Syntax: "[name]" opens a section; "key<separator>value" is a parameter (a
// line without the separator is a key with an empty value). A '#' that starts
// a physical line, or one followed by a blank, CR or LF, starts a comment
// that runs to the line end, so "#FF0000" stays in a value; "//" starts one
// too when the options turn it on. ';' is ordinary text. LF, CR LF and a lone
// CR each end a line. Keys, values and section names keep their case; there
// is no quoting, escape or continuation. A UTF-8 byte-order mark at the start
// of the text is skipped by the reader and kept in the text.
//
// The reader keeps the whole text; line(), comment() and rawValue() are views
// into it and stay valid until the text changes (changeParamValue). Not
// synchronised: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kov_fileio_unix.h"
#include "kov_strings.h"

namespace common {

struct IniOptions {
  char separator = '=';
  bool slashComments = false;  // "//" starts a comment
};

// Types of IniParam.
enum IniParamType : int32_t {
  kIniInteger = 0,  // strtol base 10 into intTarget
  kIniBoolean = 1,  // "false", "true" or a non-negative number into intTarget
  kIniColor = 2,    // hexadecimal, an optional leading '#', shifted left by 8 into colorTarget
  kIniText = 3,     // the value into textTarget
  kIniRawText = 4,  // the value with its trailing comment into textTarget
};

// One key of a typed reading; a null target is skipped.
struct IniParam {
  const char* key;
  int32_t type;  // IniParamType
  int32_t* intTarget;
  uint32_t* colorTarget;
  kov::LongString* textTarget;
};

struct IniSection {
  const char* name;
  const IniParam* params;
  int paramCount;
};

class IniFile {
 public:
  // Results of readNext.
  static constexpr int kEnd = 0;
  static constexpr int kBadSection = 1;  // "[" without "]": readers stop here
  static constexpr int kSection = 2;
  static constexpr int kParameter = 3;

  // What some editors put before the first line of a UTF-8 file; skipped
  // there, text anywhere else.
  static constexpr kov::StringView kByteOrderMark{"\xEF\xBB\xBF", 3};

  // Reads `text` (null gives the empty text); the text is copied.
  explicit IniFile(const char* text = nullptr, IniOptions options = IniOptions());
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads the whole file at `path` into a reader without text (else the
  // assertion "_content.IsEmpty()" fails). It is opened with
  // kov::File::OpenRegular: what is no regular file, a link that another
  // user planted, and another user's file in a folder that other users may
  // write are refused without blocking. Errors of kov::File propagate
  // (kov::LastError, kov::IOException); a file above 2,147,483,647 bytes
  // throws std::bad_alloc.
  void loadFromFile(const char* path);

  // The next section or parameter: kEnd, kBadSection (section() unchanged),
  // kSection (section() set) or kParameter (key(), value(), rawValue() set).
  // Lines without text are skipped.
  int readNext();

  // Splits the next physical line into line() and comment(), untrimmed, and
  // returns the characters consumed, line ends included: 0 at the end of the
  // text and for a '#' that is the text's last character.
  size_t loadLine();

  // Typed reading of the rest of the text: each section found by name and
  // each key in the current section (both ignoring ASCII case) is assigned
  // from its value (kIniRawText: its raw value); "default" and empty values
  // change nothing. Unknown sections and keys are WARN lines ("int section
  // <name> not found", "int param <key> not found"). Returns the last result
  // of readNext (kEnd or kBadSection).
  int parse(const IniSection* sections, int sectionCount);

  // Sets `key` in `section` ("" is the part before the first section line):
  // an existing line becomes "key<separator>value\r\n" (its comment goes);
  // a new key goes just before the section's successor; a new section is
  // appended with its line; text added at the end first ends a last line
  // that has no line end with CR LF. An empty key changes nothing; a
  // malformed section line stops the search. Afterwards the reader is at the
  // end of the text.
  void changeParamValue(kov::LongString section, kov::LongString key, kov::LongString value);

  // Writes the whole text with the file's Write.
  void saveToFile(kov::File& file) const;

  bool isEmpty() const { return _content.IsEmpty(); }
  const kov::LongString& content() const { return _content; }

  // The current line: its text before the comment (readNext left-trims it)
  // and the comment from its mark to the line end.
  kov::StringView line() const { return _line; }
  kov::StringView comment() const { return _comment; }
  const kov::LongString& section() const { return _section; }
  const kov::LongString& key() const { return _key; }
  // Trimmed, without the comment.
  const kov::LongString& value() const { return _value; }
  // Trimmed, with the comment that follows the value.
  kov::StringView rawValue() const { return _rawValue; }
  // LF characters passed so far.
  int64_t lineNo() const { return _lineNo; }

 private:
  // The start of the first line, past a byte-order mark.
  const char* textStart() const;
  // The read position to the first line; no line counted.
  void rewind();
  // target = text trimmed.
  static void setValue(kov::LongString& target, kov::StringView text);
  // value and raw value from the text after the separator.
  void setParamValue(kov::StringView rest);
  void assignParam(const IniParam& param);
  void forgetViews();
  const char* contentEnd() const { return _content.c_str() + _content.Length(); }

  const char* _lineStart;
  const char* _cursor;
  kov::StringView _line;
  kov::StringView _comment;
  kov::StringView _rawValue;
  kov::LongString _content;
  kov::LongString _section;
  kov::LongString _key;
  kov::LongString _value;
  int64_t _lineNo = 0;
  IniOptions _options;
};

}  // namespace common
