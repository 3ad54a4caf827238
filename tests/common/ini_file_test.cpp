/*
 * Pins down how IniFile splits a text into sections and parameters, edits one value, fills typed
 * variables and goes to and from disk. Most tests are tables: readAll drives readNext to the end
 * or to a malformed section line and turns each result into a string, which is compared with the
 * expected list. The parts returned by section, key, value and rawValue belong to the latest
 * readNext, so they are copied out before the next call. One IniFile keeps a reading position and
 * a line count, which is why each table row gets a fresh one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../kov/failure_capture.h"
#include "ini_file.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "test_files.h"

namespace {

using common::IniFile;

// A view without data may carry a null pointer, which std::string must not be given, so it is read
// as the empty text.
std::string str(kov::StringView v) { return std::string(v.data() == nullptr ? "" : v.data(), v.size()); }
std::string str(const kov::LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

// Every result of readNext up to the end or a malformed section line:
// "[name]", "key|value|raw value", "bad".
std::vector<std::string> readAll(IniFile& ini) {
  std::vector<std::string> out;
  for (;;) {
    switch (ini.readNext()) {
      case IniFile::kEnd: return out;
      // Reading stops here, so whatever follows a malformed section line never shows in the list:
      // "[x\nafter=2" gives "bad" and no "after".
      case IniFile::kBadSection: out.push_back("bad"); return out;
      case IniFile::kSection: out.push_back("[" + str(ini.section()) + "]"); break;
      case IniFile::kParameter: out.push_back(str(ini.key()) + "|" + str(ini.value()) + "|" + str(ini.rawValue())); break;
    }
  }
}

std::vector<std::string> readAll(const std::string& text, common::IniOptions options = {}) {
  IniFile ini(text.c_str(), options);
  return readAll(ini);
}

using Lines = std::vector<std::string>;

// In the middle of a line a '#' opens a comment when a blank or a line end follows, and is text
// before other characters or at the end of the text. That keeps colours such as #FF0000 whole. The
// value loses the comment and the blanks around it, while the raw value keeps the comment: "key =
// value # note" gives "value" and "value # note".
TEST(IniFile, LinesAndTheirParts) {
  const std::pair<std::string, Lines> cases[] = {
      {"a=1", {"a|1|1"}},
      {"", {}},
      {"key = value # note", {"key|value|value # note"}},
      {"key=#FF0000", {"key|#FF0000|#FF0000"}},
      {"key=value#note", {"key|value#note|value#note"}},
      {"key=a ; b", {"key|a ; b|a ; b"}},  // ';' is text
      {"key=v\t# c", {"key|v\t|v\t# c"}},  // trims blanks only
      {"k=v #\nn=1", {"k|v|v #", "n|1|1"}},  // '#' before a line end
      {"k=v #", {"k|v #|v #"}},              // '#' before the end of the text is text
      {"k=  # c", {"k||# c"}},
      {"k=", {"k||"}},
      {"=5", {"|5|5"}},
      {"justakey", {"justakey||"}},
      {"a=b=c", {"a|b=c|b=c"}},
      {"  \t spaced  =  x  ", {"spaced|x|x"}},
      {"# whole line\n   \nk=v", {"k|v|v"}},
      {"#abc=1\nk=v", {"k|v|v"}},   // a '#' that starts the line needs no blank
      {"  #abc=1", {"#abc|1|1"}},  // ... but only at the very start
      {"#", {}},
      {"a=1\n#", {"a|1|1"}},
      {"[ common ] extra\nk=v", {"[common]", "k|v|v"}},
      {"[]\nk=v", {"[]", "k|v|v"}},
      {"[s]\nk=1\n[x\nafter=2", {"[s]", "k|1|1", "bad"}},
      {"[", {"bad"}},
      {"[common", {"bad"}},
      {"[a # b]", {"bad"}},  // the ']' is in the comment
      // A leading UTF-8 byte-order mark is not text; anywhere else it is.
      {"\xEF\xBB\xBF[common]\r\nk=v", {"[common]", "k|v|v"}},
      {"\xEF\xBB\xBFk=v", {"k|v|v"}},
      {"\xEF\xBB\xBF#abc=1\nk=v", {"k|v|v"}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBFk=v", {"\xEF\xBB\xBFk|v|v"}},
      {"\xEF\xBB[s]", {"\xEF\xBB[s]||"}},
      {"k=v\n\xEF\xBB\xBF[s]", {"k|v|v", "\xEF\xBB\xBF[s]||"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(readAll(text), expected) << text;
}

// All four texts hold the same three parameters, but lineNo counts LFs, so it is 0 for the text
// with CRs alone. In the last row the CR after the second LF adds neither a parameter nor a count.
TEST(IniFile, LineEndsOfEveryKindReadAlikeAndOnlyLfIsCounted) {
  const std::pair<std::string, int> cases[] = {
      {"a=1\nb=2\nc=3\n", 3},
      {"a=1\r\nb=2\r\nc=3\r\n", 3},
      {"a=1\rb=2\rc=3\r", 0},
      {"a=1\r\r\nb=2\n\rc=3", 2},  // a run of CRs and its LF end one line
  };
  for (const auto& [text, lfs] : cases) {
    IniFile ini(text.c_str());
    EXPECT_EQ(readAll(ini), (Lines{"a|1|1", "b|2|2", "c|3|3"})) << text;
    EXPECT_EQ(ini.lineNo(), lfs) << text;
  }
}

TEST(IniFile, SlashCommentsOnlyWhenSwitchedOn) {
  EXPECT_EQ(readAll("x=1 // c"), Lines{"x|1 // c|1 // c"});
  EXPECT_EQ(readAll("x=1 // c", {'=', true}), Lines{"x|1|1 // c"});
  // Unlike '#', the two slashes need no blank around them, so an address loses everything after
  // "http:" in value() and stays whole only in rawValue().
  EXPECT_EQ(readAll("x=http://h", {'=', true}), Lines{"x|http:|http://h"});
  EXPECT_EQ(readAll("x:1", {':', false}), Lines{"x|1|1"});
}

TEST(IniFile, LoadLineCountsWhatItConsumed) {
  IniFile ini("ab # c\r\nd\r\r\ne\n#");
  // The comment and the line end count too: "ab # c" is 6 characters and CR LF 2 more. The next
  // line, "d" with CR CR LF, makes 4.
  EXPECT_EQ(ini.loadLine(), 8u);
  // The blank before the '#' is still there at this level, whereas readNext returns trimmed
  // values.
  EXPECT_EQ(str(ini.line()), "ab ");
  EXPECT_EQ(str(ini.comment()), "# c");
  EXPECT_EQ(ini.loadLine(), 4u);
  EXPECT_EQ(str(ini.line()), "d");
  EXPECT_EQ(ini.loadLine(), 2u);
  EXPECT_EQ(ini.loadLine(), 0u);  // a final '#'
  EXPECT_EQ(str(ini.comment()), "#");
  EXPECT_EQ(str(ini.line()), "");
  EXPECT_EQ(ini.lineNo(), 3);
}

// One edit: the text before it, the section and key to set to "9", and the whole text expected
// after it.
struct Change {
  std::string before;
  const char* section;
  const char* key;
  std::string after;
};

// A found key has its whole line replaced, comment included, and the new line ends in CR LF even
// in a text that uses LF. A missing key goes to the end of its section, in front of the next
// header; a missing section is appended with its key. An empty section name means the lines before
// the first header. When a malformed header is met before the end of the wanted section is known,
// the text stays as it was.
TEST(IniFile, ChangeParamValueRewritesInsertsOrAppendsWithCrLf) {
  const Change cases[] = {
      {"[s]\r\nk=1 # c\r\nm=2\r\n", "s", "k", "[s]\r\nk=9\r\nm=2\r\n"},
      {"[s]\nk=1", "s", "k", "[s]\nk=9\r\n"},
      {"[s]\r\na=1\r\n[t]\r\nb=2\r\n", "s", "k", "[s]\r\na=1\r\nk=9\r\n[t]\r\nb=2\r\n"},
      {"[s]\r\na=1\r\n", "t", "k", "[s]\r\na=1\r\n[t]\r\nk=9\r\n"},
      // A last line without its line end gets one first.
      {"[s]\na=1", "t", "k", "[s]\na=1\r\n[t]\r\nk=9\r\n"},
      {"[s]\na=1", "s", "k", "[s]\na=1\r\nk=9\r\n"},
      {"a=1", "", "k", "a=1\r\nk=9\r\n"},
      {"[s]\r\nk=1 # c", "t", "k", "[s]\r\nk=1 # c\r\n[t]\r\nk=9\r\n"},
      {"[s]\r\na=1\r", "s", "k", "[s]\r\na=1\rk=9\r\n"},  // a lone CR is a line end
      {"a=1\r\n[s]\r\nk=1\r\n", "", "k", "a=1\r\nk=9\r\n[s]\r\nk=1\r\n"},
      {"[S]\r\nK=1\r\n", "s", "K", "[S]\r\nK=1\r\n[s]\r\nK=9\r\n"},  // exact names
      {"", "s", "k", "[s]\r\nk=9\r\n"},
      {"[s]\r\na=1\r\n[bad\r\n", "s", "k", "[s]\r\na=1\r\n[bad\r\n"},  // no insertion point
      {"[s]\r\na=1\r\n[t]\r\n[bad\r\n", "s", "k", "[s]\r\na=1\r\nk=9\r\n[t]\r\n[bad\r\n"},
      {"[s]\r\na=1\r\n", "s", "", "[s]\r\na=1\r\n"},  // empty key
      // A byte-order mark stays first.
      {"\xEF\xBB\xBF[s]\r\nk=1\r\n", "s", "k", "\xEF\xBB\xBF[s]\r\nk=9\r\n"},
      {"\xEF\xBB\xBFk=1\r\n", "", "k", "\xEF\xBB\xBFk=9\r\n"},
      {"\xEF\xBB\xBF", "s", "k", "\xEF\xBB\xBF[s]\r\nk=9\r\n"},
  };
  for (const Change& c : cases) {
    IniFile ini(c.before.c_str());
    ini.changeParamValue(c.section, c.key, "9");
    EXPECT_EQ(str(ini.content()), c.after) << c.before;
    // After an edit the reader stands at the end of the text, so readNext finds nothing more; rows
    // that change nothing make no statement about the position.
    if (c.after != c.before) {
      EXPECT_EQ(ini.readNext(), IniFile::kEnd) << c.before;
    }
  }
}

TEST(IniFile, ParseAssignsTypedTargetsAndWarnsAboutUnknownNames) {
  int32_t number = -1, badNumber = -1, flagFalse = -1, flagTrue = -1, flagNumber = -1, flagNegative = -1;
  // Starts at a value of its own, so that 42 afterwards proves that "Default" leaves the variable
  // alone.
  int32_t kept = 42;
  uint32_t color = 0;
  kov::LongString text, raw;
  // The kind decides which of the three pointers is used: integers and booleans the first, colours
  // the second, both text kinds the third. The row "nothing" has no target; its value is dropped
  // without a warning because the name is known.
  const common::IniParam params[] = {
      {"number", common::kIniInteger, &number, nullptr, nullptr},
      {"badNumber", common::kIniInteger, &badNumber, nullptr, nullptr},
      {"kept", common::kIniInteger, &kept, nullptr, nullptr},
      {"flagFalse", common::kIniBoolean, &flagFalse, nullptr, nullptr},
      {"flagTrue", common::kIniBoolean, &flagTrue, nullptr, nullptr},
      {"flagNumber", common::kIniBoolean, &flagNumber, nullptr, nullptr},
      {"flagNegative", common::kIniBoolean, &flagNegative, nullptr, nullptr},
      {"color", common::kIniColor, nullptr, &color, nullptr},
      {"text", common::kIniText, nullptr, nullptr, &text},
      {"raw", common::kIniRawText, nullptr, nullptr, &raw},
      {"nothing", common::kIniText, nullptr, nullptr, nullptr},
  };
  // Spelled unlike the "[main]" of the text on purpose: parse ignores case in section and
  // parameter names, whereas changeParamValue needs exact ones.
  const common::IniSection sections[] = {{"Main", params, static_cast<int>(std::size(params))}};
  IniFile ini(
      "orphan=1\n"
      "[main]\n"
      "NUMBER=12x\nbadNumber=abc\nkept=Default\n"
      "flagFalse=FALSE\nflagTrue=True\nflagNumber=7\nflagNegative=-1\n"
      "color=#FF8000\ntext=hello # note\nraw=hello # note\nnothing=x\nunknown=1\n"
      "[other]\nnumber=99\n");
  kov_test::LogCapture log;
  EXPECT_EQ(ini.parse(sections, static_cast<int>(std::size(sections))), IniFile::kEnd);
  // "12x" yields its leading digits. The 99 in the unknown section must not get here although the
  // name matches.
  EXPECT_EQ(number, 12);
  EXPECT_EQ(badNumber, -1);
  EXPECT_EQ(kept, 42);
  EXPECT_EQ(flagFalse, 0);
  EXPECT_EQ(flagTrue, 1);
  // A numeric boolean keeps its number and is not reduced to 1.
  EXPECT_EQ(flagNumber, 7);
  EXPECT_EQ(flagNegative, -1);
  // The six digits fill the upper three bytes and the lowest byte is zero: FF8000 becomes
  // FF800000.
  EXPECT_EQ(color, 0xFF800000u);
  EXPECT_STREQ(text.c_str(), "hello");
  EXPECT_STREQ(raw.c_str(), "hello # note");
  // The warnings come in the order of the text. A parameter outside a known section is reported
  // like an unknown one, so "[other]" causes two lines: one for itself and one for its number.
  const std::vector<std::pair<kov::LogLevel, std::string>> expected = {
      {kov::WARN, "int param orphan not found"},
      {kov::WARN, "int param unknown not found"},
      {kov::WARN, "int section other not found"},
      {kov::WARN, "int param number not found"},
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST(IniFile, FileRoundTrip) {
  service_test::ScratchDir dir;
  const std::string path = dir.file("settings.ini");
  service_test::writeFile(path, "[common]\r\nclient_port=4997\r\n");
  IniFile ini;
  ini.loadFromFile(path.c_str());
  EXPECT_EQ(readAll(ini), (Lines{"[common]", "client_port|4997|4997"}));
  // Loading needs an empty object, so a second load into the same one fails its assertion; the
  // later loads each use a new IniFile.
  EXPECT_EQ(kov_test::failedAssertion([&] { ini.loadFromFile(path.c_str()); }), "_content.IsEmpty()");

  // readAll has left the reader at the end, yet the edit still finds the existing [common] and
  // adds the key there instead of appending a second section.
  ini.changeParamValue("common", "ip_mask", "10.*.*.*");
  {
    // The inner block ends the life of the File before the text is read back from disk.
    kov::File out(path.c_str(), kov::File::modeWrite | kov::File::createAlways);
    ini.saveToFile(out);
  }
  EXPECT_EQ(service_test::readFile(path), "[common]\r\nclient_port=4997\r\nip_mask=10.*.*.*\r\n");

  // An editor's byte-order mark: skipped by the reader, kept in the text.
  const std::string marked = "\xEF\xBB\xBF[common]\r\nclient_port=4997\r\n";
  service_test::writeFile(path, marked);
  IniFile withMark;
  withMark.loadFromFile(path.c_str());
  EXPECT_EQ(readAll(withMark), (Lines{"[common]", "client_port|4997|4997"}));
  EXPECT_EQ(str(withMark.content()), marked);

  IniFile missing;
  EXPECT_THROW(missing.loadFromFile(dir.file("none.ini").c_str()), kov::LastError);
  // A failed load leaves the object empty, so it still meets the condition for loading.
  EXPECT_TRUE(missing.isEmpty());
}

}  // namespace
