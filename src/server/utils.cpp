#include "utils.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "ini_file.h"
#include "kov_assert.h"
#include "kov_except.h"
#include "kov_fileio_unix.h"
#include "kov_log.h"
#include "kov_pathutils.h"

// ---- IP masks ---------------------------------------------------------------

namespace {

constexpr int kOctets = 4;
constexpr int32_t kMaxOctet = 255;
// Digits past this value cannot change the outcome (above 255).
constexpr int32_t kValueCap = kMaxOctet + 1;
// Reads the same in either byte order, so it needs no conversion.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isToken(char c) { return isDigit(c) || c == '*' || c == '-' || c == '.' || c == ';'; }

// Network-order address of four octet values, or 255.255.255.255 when one
// is above 255 (what inet_addr makes of such a dotted text).
uint32_t packOctets(const int32_t (&values)[kOctets]) {
  uint8_t bytes[kOctets];
  for (int i = 0; i < kOctets; ++i) {
    if (values[i] > kMaxOctet) return kAllOnes;
    bytes[i] = static_cast<uint8_t>(values[i]);
  }
  // Copying the bytes as they lie gives network order whatever the host's byte order is.
  uint32_t address;
  memcpy(&address, bytes, sizeof(address));
  return address;
}

// The pointer leads into the argument itself, so it must not be given a temporary that ends before
// the pointer is used.
const uint8_t* octetsOf(const uint32_t& address) { return reinterpret_cast<const uint8_t*>(&address); }

// The address as a number whose least significant byte is its first octet.
uint32_t widthValue(uint32_t address) {
  const uint8_t* b = octetsOf(address);
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// Sort key in which the last octet weighs most: 10.0.0.* gives 0xFF000000 and 10.*.*.* gives
// 0xFFFFFF00, so the narrower mask has the smaller key.
uint32_t widthKey(const InetMask& m) { return widthValue(m.to) - widthValue(m.from); }

// True when [begin, end) makes at least one octet.
bool holdsOctet(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (isDigit(*p) || *p == '*') return true;
  }
  return false;
}

}  // namespace

const char* InetMask::nextToken(const char* text) {
  while (*text != '\0' && !isToken(*text)) ++text;
  return text;
}

// Reads one octet, a single value or a range, and stops at '.', ';', the end or after two values.
// "7" gives 7 to 7, "1-5" gives 1 to 5 and "1*" gives 1 to 255.
const char* InetMask::parseNumber(const char* text, Number& number) {
  int32_t* current = &number.from;
  int read = 0;
  while (read < 2 && *text != '\0' && *text != '.' && *text != ';') {
    if (isDigit(*text)) {
      int32_t value = 0;
      // The cap also keeps a long run of digits from overflowing: the largest intermediate value
      // is 256 * 10 + 9.
      for (; isDigit(*text); ++text) value = std::min(value * 10 + (*text - '0'), kValueCap);
      // The upper bound follows the first value too, so a lone number becomes a range of one; a
      // second value after '-' then overwrites only this bound.
      number.to = value;
      *current = value;
      ++read;
    } else if (*text == '-') {
      current = &number.to;
      ++text;
    } else if (*text == '*') {
      // "1*" and "2-*" open the octet upwards.
      number.to = kMaxOctet;
      ++read;
      ++text;
    } else {
      ++text;
    }
  }
  return text;
}

// Collects octets up to the next ';' or the end and leaves that character unread for the caller.
// The count is not limited here; parse uses the first four.
const char* InetMask::parseNumbers(const char* text, kov::Array<Number>& numbers) {
  text = nextToken(text);
  if (*text == ';') return text;
  for (;;) {
    text = nextToken(text);
    if (*text == '\0' || *text == ';') return text;
    if (isDigit(*text)) {
      Number number{0, 0};
      text = parseNumber(text, number);
      numbers.pushBack(number);
    } else if (*text == '*') {
      numbers.pushBack(Number{0, kMaxOctet});
      ++text;
    } else {
      // '-' and '.' only separate octets.
      ++text;
    }
  }
}

const char* InetMask::parse(const char* text) {
  KOV_ASSERT_TEXT(text != nullptr, "v");
  text = nextToken(text);
  while (*text == ';') text = nextToken(text + 1);
  kov::Array<Number> numbers;
  const char* end = parseNumbers(text, numbers);
  const Number missing{0, ban ? kMaxOctet : 0};
  int32_t lower[kOctets];
  int32_t upper[kOctets];
  for (int i = 0; i < kOctets; ++i) {
    const Number& n = static_cast<size_t>(i) < numbers.count() ? numbers[i] : missing;
    lower[i] = n.from;
    upper[i] = n.to;
  }
  from = packOctets(lower);
  to = packOctets(upper);
  return end;
}

bool InetMask::inRange(const kov::SocketAddress& a) const {
  const uint8_t* address = octetsOf(a.address);
  const uint8_t* low = octetsOf(from);
  const uint8_t* high = octetsOf(to);
  for (int i = 0; i < kOctets; ++i) {
    if (address[i] < low[i] || address[i] > high[i]) return false;
  }
  return true;
}

bool InetMask::accept(const kov::SocketAddress& a) const { return ban ? !inRange(a) : inRange(a); }

bool InetMask::operator==(const InetMask& other) const {
  return ban == other.ban && from == other.from && to == other.to;
}

bool InetMask::operator<(const InetMask& other) const {
  const uint32_t mine = widthKey(*this);
  const uint32_t theirs = widthKey(other);
  if (mine != theirs) return mine < theirs;
  return ban && !other.ban;
}

void InetMaskSet::parse(const char* text, bool ban) {
  if (text == nullptr) return;
  while (*text != '\0') {
    InetMask mask;
    mask.ban = ban;
    const char* begin = text;
    text = mask.parse(text);
    // A piece without an octet, as after a trailing ';', must be dropped: parse has filled it with
    // the missing values, which for a ban would cover every address.
    if (!holdsOctet(begin, text)) continue;
    masks.pushBack(mask);
  }
}

// Rearranges the masks despite being const, so accept must not run on two threads at once. The
// first `ordered` masks are already sorted and only those added since are sorted and merged in.
void InetMaskSet::order() const {
  if (ordered == masks.count()) return;
  InetMask* first = masks.begin();
  InetMask* fresh = first + ordered;
  InetMask* last = masks.end();
  // Newest first among equal masks: the new ones reversed, then each sort
  // and the merge keep equal masks as they stand, new ones ahead of old ones.
  std::reverse(fresh, last);
  std::stable_sort(fresh, last);
  std::rotate(first, fresh, last);
  std::inplace_merge(first, first + (last - fresh), last);
  ordered = masks.count();
}

bool InetMaskSet::accept(const kov::SocketAddress& a) const {
  order();
  bool anyAllowing = false;
  for (const InetMask& mask : masks) {
    if (mask.inRange(a)) return !mask.ban;
    anyAllowing = anyAllowing || !mask.ban;
  }
  return !anyAllowing;
}

// Compares both ways as sets, so order and repeated masks do not count.
bool InetMaskSet::operator==(const InetMaskSet& other) const {
  auto covered = [](const kov::Array<InetMask>& some, const kov::Array<InetMask>& all) {
    for (const InetMask& mask : some) {
      bool found = false;
      for (const InetMask& candidate : all) found = found || candidate == mask;
      if (!found) return false;
    }
    return true;
  };
  return covered(masks, other.masks) && covered(other.masks, masks);
}

// ---- end of IP masks --------------------------------------------------------

// ---- Login account ----------------------------------------------------------

namespace {

constexpr char kAccountSection[] = "users";
constexpr int kLoginFileMode = 0600;
// Two digits a byte, salt first, then hash. The log text in takeAccountLine names the total, 96,
// and must change along with these lengths.
constexpr size_t kAccountValueLength = (LoginSettings::kSaltLength + LoginSettings::kHashLength) * 2;
constexpr uint8_t kLoopbackNet = 127;
constexpr char kBadNameText[] =
    "Недопустимое имя пользователя: оно не может содержать '=', \"# \", перевод строки или нулевой байт, "
    "начинаться с '#', '[', пробела или маркера последовательности байтов и заканчиваться пробелом";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills out[outLength] only when `text` is exactly 2 x outLength hexadecimal
// digits; otherwise false, out untouched.
bool decode_hex(kov::StringView text, uint8_t* out, size_t outLength) {
  if (text.size() != outLength * 2) return false;
  // All digits are checked before the first write, which keeps `out` untouched on failure and the
  // -1 of hexValue out of the shifts below.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text.data()[i]) < 0) return false;
  }
  for (size_t i = 0; i < outLength; ++i) {
    out[i] = static_cast<uint8_t>(hexValue(text.data()[2 * i]) << 4 | hexValue(text.data()[2 * i + 1]));
  }
  return true;
}

void encode_hex(const uint8_t* data, size_t length, kov::StringBuffer& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    out << kDigits[data[i] >> 4] << kDigits[data[i] & 15];
  }
}

// Whether the name reads back unchanged as the key of an account line.
bool nameFitsLine(const kov::LongString& name) {
  const int n = name.Length();
  // An empty name stands for no account, and store then writes no account line.
  if (n == 0) return true;
  // Without the unsigned cast, bytes above 127, as in Cyrillic UTF-8 names, could be negative and
  // fail the comparison with a space.
  const auto first = static_cast<unsigned char>(name[0]);
  if (first <= ' ' || first == '#' || first == '[' || name[n - 1] == ' ') return false;
  // The account line starts the file, where the reader skips a byte-order mark.
  if (kov::StringView(name).startsWith(common::IniFile::kByteOrderMark)) return false;
  for (int i = 0; i < n; ++i) {
    const char c = name[i];
    if (c == '=' || c == '\r' || c == '\n' || c == '\0') return false;
    // Only '#' followed by a space is refused: "a#b" passes, "a# b" does not.
    if (c == '#' && i + 1 < n && name[i + 1] == ' ') return false;
  }
  return true;
}

}  // namespace

bool LoginSettings::User::check(const uint8_t (&proof)[kHashLength], const uint8_t (&challenge)[kSaltLength]) const {
  if (locked) return false;
  uint8_t expected[kHashLength];
  security::Sha256CalculateH2(expected, hash, challenge);
  return security::Sha256HashEquals(expected, proof);
}

// The name enters the hash, so it must be set before this call, and changing it later makes the
// old password fail. The salt has to be generated before the hash that uses it.
void LoginSettings::User::setPassword(const char* password) {
  security::Sha256GenerateSalt(salt);
  security::Sha256CalculateH1(hash, name.c_str(), password, salt);
  locked = false;
}

void LoginSettings::load(const kov::LongString& path) {
  // Both paths are set before anything can fail, since lockWithError prints one and store writes
  // to the other.
  _path = path;
  kov::FilePath::encodeForOs(path, _osPath);
  try {
    // Only a file that is certainly not there means no account: one behind a
    // link loop, or in a folder that cannot be searched, may hold one.
    // ENOTDIR too locks: the file's folder is the executable's own.
    if (!kov::File::ExistsOrThrow(_osPath.c_str())) return;
    common::IniFile ini;
    ini.loadFromFile(_osPath.c_str());
    // Lines ahead of any section header count as accounts, because store writes its line without a
    // header.
    bool inAccounts = true;
    for (;;) {
      const int result = ini.readNext();
      if (result == common::IniFile::kSection) {
        inAccounts = kov::StringView(ini.section()) == kAccountSection;
      } else if (result == common::IniFile::kParameter) {
        if (inAccounts) takeAccountLine(ini.key(), ini.value());
      } else {
        break;
      }
    }
  } catch (const std::exception& e) {
    lockWithError(e.what());
  }
}

// Runs once for each account line, so with several the last one decides both the account and the
// lock.
void LoginSettings::takeAccountLine(const kov::LongString& name, const kov::LongString& value) {
  _user.name = name;
  uint8_t salt[kSaltLength];
  uint8_t hash[kHashLength];
  const kov::StringView digits(value);
  // Decoding into copies keeps a bad line from changing the stored values.
  if (digits.size() == kAccountValueLength && decode_hex(digits.first(kSaltLength * 2), salt, kSaltLength) &&
      decode_hex(digits.substr(kSaltLength * 2, kHashLength * 2), hash, kHashLength)) {
    memcpy(_user.salt, salt, kSaltLength);
    memcpy(_user.hash, hash, kHashLength);
    _user.locked = false;
    return;
  }
  kov::StringBuffer reason;
  reason.Append("the account line of \"").Append(name.c_str()).Append("\" does not hold 96 hexadecimal digits");
  lockWithError(reason.c_str());
}

void LoginSettings::lockWithError(const char* reason) {
  _user.locked = true;
  kov::StringBuffer text;
  text.Append("Login file \"").Append(_path.c_str()).Append("\": ").Append(reason).Append("; every login is refused");
  kov::WriteLog(kov::ERR, text.c_str());
}

kov::ReplaceResult LoginSettings::store() const {
  KOV_ASSERT(!_user.locked);
  if (!nameFitsLine(_user.name)) throw kov::Exception(kBadNameText);
  kov::StringBuffer text;
  if (!_user.name.IsEmpty()) {
    text << _user.name << '=';
    encode_hex(_user.salt, kSaltLength, text);
    encode_hex(_user.hash, kHashLength, text);
  }
  text << '\n';

  // The account is as good as the password: the file is the service's own,
  // whoever made the old one.
  return kov::File::ReplaceContents(_osPath.c_str(), text.c_str(), static_cast<size_t>(text.Length()), kLoginFileMode,
                                    kov::File::Owner::kProcess);
}

bool LoginSettings::check(const char* name, const uint8_t (&proof)[kHashLength], const uint8_t (&salt)[kSaltLength],
                          const uint8_t (&challenge)[kSaltLength], const kov::SocketAddress& peer) const {
  if (_user.locked) return false;
  if (!_user.name.IsEmpty()) {
    // Both are always decided, so the time of the verdict tells nothing of
    // the name: the names are compared as digests of a fixed size, which
    // takes the same work wherever they differ and whatever the stored
    // name's length.
    uint8_t given[kHashLength];
    uint8_t stored[kHashLength];
    security::Sha256CalculateH2(given, name, strlen(name), challenge);
    security::Sha256CalculateH2(stored, _user.name.c_str(), strlen(_user.name.c_str()), challenge);
    const bool sameName = security::Sha256HashEquals(given, stored);
    const bool proven = _user.check(proof, challenge);
    return sameName & proven;
  }
  // Setting up the first account is open only on the machine itself.
  return isLoopback(peer) && checkPassword(name, "", proof, salt, challenge);
}

// Repeats both hashing steps from a plain password, using no stored account; check calls it with
// an empty one.
bool LoginSettings::checkPassword(const char* name, const char* password, const uint8_t (&proof)[kHashLength],
                                  const uint8_t (&salt)[kSaltLength], const uint8_t (&challenge)[kSaltLength]) {
  uint8_t h1[kHashLength];
  uint8_t expected[kHashLength];
  security::Sha256CalculateH1(h1, name, password, salt);
  security::Sha256CalculateH2(expected, h1, challenge);
  return security::Sha256HashEquals(expected, proof);
}

bool LoginSettings::isLoopback(const kov::SocketAddress& peer) { return ntohl(peer.address) >> 24 == kLoopbackNet; }

// ---- end of login account ---------------------------------------------------
