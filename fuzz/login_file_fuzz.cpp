// The login file reader (LoginSettings::load) on "<executable>.sec" as anyone
// who can edit the files beside the executable writes it. The input is the
// whole file; it is written to a scratch folder (in /dev/shm when there is
// one, so that the syncs of store cost nothing) and loaded from there.
//
// Reference, from the file format: the file is INI text; its account lines
// are the parameters before the first section line and in sections named
// exactly "users"; the last one gives the name; its value, when it is 96
// hexadecimal digits, gives the salt (the first 32, high nibble first) and
// the hash (the other 64), else it locks the account and the salt and hash
// of the last good line stay.
//
// Checked: load never throws and gives the reference's account; a locked
// account refuses every login, an open one takes the proof made with its hash
// and refuses another name, no account opens the empty password on loopback
// only; store of an open account either refuses a name that a line cannot
// hold (with '=', "# ", CR, LF or NUL, starting with '#', '[', a byte up to
// 0x20 or a byte-order mark, ending in a blank) or writes exactly the account
// line, which loads back the same account.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "ini_file.h"
#include "kov_except.h"
#include "sec_passwd.h"
#include "utils.h"

namespace {

using kov_fuzz::Check;
using User = LoginSettings::User;

const uint8_t kChallenge[LoginSettings::kSaltLength] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                        '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
const kov::SocketAddress kLoopback{htonl(INADDR_LOOPBACK), 0};
const kov::SocketAddress kRemote{htonl(0x0A000007), 0};  // 10.0.0.7

struct Scratch {
  std::string folder;
  std::string file;

  Scratch() {
    const char* base =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string pattern = std::string(base) + "/login_file_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) kov_fuzz::Fail("a scratch folder");
    folder = pattern;
    file = folder + "/deze.sec";
  }
  ~Scratch() {
    unlink(file.c_str());
    unlink((file + ".tmp").c_str());
    rmdir(folder.c_str());
  }
};

const Scratch& ScratchFolder() {
  static const Scratch scratch;
  return scratch;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) kov_fuzz::Fail("writing the login file");
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) kov_fuzz::Fail("writing the login file");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) kov_fuzz::Fail("reading the login file");
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) != 0;) out.append(chunk, n);
  std::fclose(f);
  return out;
}

std::string Str(const kov::LongString& s) { return std::string(s.c_str(), static_cast<size_t>(s.Length())); }

int Digit(char c) {
  const char* digits = "0123456789abcdef";
  const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  const char* at = lower == '\0' ? nullptr : std::strchr(digits, lower);
  return at == nullptr ? -1 : static_cast<int>(at - digits);
}

bool FromHex(const std::string& digits, uint8_t* out, size_t n) {
  for (char c : digits) {
    if (Digit(c) < 0) return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(Digit(digits[2 * i]) * 16 + Digit(digits[2 * i + 1]));
  return true;
}

std::string ToHex(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += "0123456789abcdef"[bytes[i] >> 4];
    out += "0123456789abcdef"[bytes[i] & 15];
  }
  return out;
}

// The account that the file at `path` holds, read by the format's rules.
User Expected(const std::string& path) {
  User user;
  common::IniFile ini;
  ini.loadFromFile(path.c_str());
  bool accounts = true;
  for (;;) {
    const int result = ini.readNext();
    if (result == common::IniFile::kSection) {
      accounts = Str(ini.section()) == "users";
    } else if (result == common::IniFile::kParameter) {
      if (!accounts) continue;
      user.name = ini.key();
      const std::string value = Str(ini.value());
      constexpr size_t kSaltDigits = 2 * LoginSettings::kSaltLength;
      uint8_t salt[LoginSettings::kSaltLength];
      uint8_t hash[LoginSettings::kHashLength];
      user.locked = !(value.size() == kSaltDigits + 2 * LoginSettings::kHashLength &&
                      FromHex(value.substr(0, kSaltDigits), salt, sizeof(salt)) &&
                      FromHex(value.substr(kSaltDigits), hash, sizeof(hash)));
      if (!user.locked) {
        std::memcpy(user.salt, salt, sizeof(salt));
        std::memcpy(user.hash, hash, sizeof(hash));
      }
    } else {
      return user;
    }
  }
}

bool SameValues(const User& a, const User& b) {
  return std::memcmp(a.salt, b.salt, sizeof(a.salt)) == 0 && std::memcmp(a.hash, b.hash, sizeof(a.hash)) == 0;
}

// Salt and hash mean something only with a name.
bool SameAccount(const User& a, const User& b) {
  return Str(a.name) == Str(b.name) && a.locked == b.locked && (a.name.IsEmpty() || SameValues(a, b));
}

bool LineHolds(const std::string& name) {
  if (name.empty()) return true;
  const auto first = static_cast<unsigned char>(name[0]);
  return first > ' ' && first != '#' && first != '[' && name.compare(0, 3, "\xEF\xBB\xBF") != 0 && name.back() != ' ' &&
         name.find_first_of(std::string("=\r\n\0", 4)) == std::string::npos && name.find("# ") == std::string::npos;
}

void CheckLogins(const LoginSettings& settings) {
  const User& user = settings.user();
  uint8_t proof[LoginSettings::kHashLength];
  if (user.name.IsEmpty() && !user.locked) {
    uint8_t h1[LoginSettings::kHashLength];
    security::Sha256CalculateH1(h1, "x", "", kChallenge);
    security::Sha256CalculateH2(proof, h1, kChallenge);
    Check(settings.check("x", proof, kChallenge, kChallenge, kLoopback), "no account opens the empty password");
    Check(!settings.check("x", proof, kChallenge, kChallenge, kRemote), "the open login is for loopback only");
    return;
  }
  security::Sha256CalculateH2(proof, user.hash, kChallenge);
  const bool opened = settings.check(user.name.c_str(), proof, user.salt, kChallenge, kRemote);
  Check(opened == !user.locked, user.locked ? "a locked account refuses its proof" : "the account takes its proof");
  const std::string other = std::string(user.name.c_str()) + "x";
  Check(!settings.check(other.c_str(), proof, user.salt, kChallenge, kRemote), "another name is refused");
}

void CheckStore(const LoginSettings& loaded, const std::string& path) {
  const User& user = loaded.user();
  if (user.locked) return;
  try {
    loaded.store();
  } catch (const kov::LastError&) {
    kov_fuzz::Fail("store could not write the scratch file");
  } catch (const kov::Exception&) {
    Check(!LineHolds(Str(user.name)), "store refuses only names a line cannot hold");
    return;
  }
  Check(LineHolds(Str(user.name)), "store refuses a name a line cannot hold");
  const std::string line = user.name.IsEmpty() ? "\n"
                                               : Str(user.name) + "=" + ToHex(user.salt, sizeof(user.salt)) +
                                                     ToHex(user.hash, sizeof(user.hash)) + "\n";
  Check(ReadFile(path) == line, "store writes the account line");
  LoginSettings back;
  back.load(kov::LongString(path.c_str()));
  Check(SameAccount(back.user(), user), "a stored account loads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kov_fuzz::QuietLog();
  if (size > kov_fuzz::kMaxInput) return 0;
  const std::string& path = ScratchFolder().file;
  WriteFile(path, data, size);

  LoginSettings settings;
  try {
    settings.load(kov::LongString(path.c_str()));
  } catch (...) {
    kov_fuzz::Fail("load throws");
  }
  const User expected = Expected(path);
  Check(SameAccount(settings.user(), expected) && SameValues(settings.user(), expected),
        "load gives the account of the last account line");
  CheckLogins(settings);
  CheckStore(settings, path);
  return 0;
}
