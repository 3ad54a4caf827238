// Service helpers: the IP masks that decide which peers may connect, and the
// login account.
#pragma once

#include <cstdint>

#include "kov_array.h"
#include "kov_fileio_unix.h"
#include "kov_netio.h"
#include "kov_strings.h"
#include "sec_passwd.h"

// ---- IP masks ---------------------------------------------------------------

// One IPv4 range with its sense. The range is a box, not an interval: an
// address lies in it when each of its four octets lies between the same
// octets of `from` and `to` (10.1-2.0.* holds 10.1.0.x and 10.2.0.x only).
struct InetMask {
  // The range of one octet while parsing.
  struct Number {
    int32_t from;
    int32_t to;
  };

  // True for a refusing mask ("ban_mask"), false for an allowing one.
  bool ban = false;
  // Network byte order: the lower and the upper bound of each octet.
  uint32_t from = 0;
  uint32_t to = 0;

  // Reads one mask of the form "10.1-3.*.*" into from/to (`ban` is the
  // caller's). Characters other than digits, '*', '-', '.' and ';' are
  // skipped; octets past the fourth are dropped; missing ones become 0-255
  // for a refusing mask and 0-0 for an allowing one; a value above 255 turns
  // that bound into 255.255.255.255. Returns the ';' that ended the mask, or
  // the end of the text. Never fails on content.
  const char* parse(const char* text);
  // Appends the octets of one mask; stops at ';' or the end.
  static const char* parseNumbers(const char* text, kov::Array<Number>& numbers);
  // Reads one octet at a digit: "N", "N-M" or "N-"; returns the position
  // after it.
  static const char* parseNumber(const char* text, Number& number);
  // The first digit, '*', '-', '.' or ';' at or after `text`, or its end.
  static const char* nextToken(const char* text);

  bool inRange(const kov::SocketAddress& a) const;
  // An allowing mask accepts what it holds, a refusing one the rest.
  bool accept(const kov::SocketAddress& a) const;
  bool operator==(const InetMask& other) const;
  // Narrower first: by (to - from) with the first octet as the least
  // significant byte; at equal width refusing before allowing.
  bool operator<(const InetMask& other) const;
};

// The masks of the settings file, kept in InetMask order.
//
// parse only appends; the first look at the set (accept, items) puts the new
// masks in their place with one sort and one merge, so a settings file of n
// masks costs O(n log n) however many lines it spreads them over. Because
// that look reorders, even the const operations must not run on two threads
// at once.
class InetMaskSet {
 public:
  // Adds every mask of a ';'-separated list; items without any octet add
  // nothing. A null text adds nothing. Among equal masks the newest comes
  // first. O(length of the text).
  void parse(const char* text, bool ban);
  // An empty set accepts everyone. Otherwise the first mask in order that
  // holds the address decides; an address no mask holds is refused when the
  // set has an allowing mask and accepted when it has only refusing ones.
  bool accept(const kov::SocketAddress& a) const;
  // Same masks on both sides, order and repetitions aside.
  bool operator==(const InetMaskSet& other) const;
  void clear() {
    masks.clear();
    ordered = 0;
  }

  // The masks in order.
  const kov::Array<InetMask>& items() const {
    order();
    return masks;
  }

 private:
  // Moves the masks appended since the last look to their places:
  // O(k log k + n) for k new masks among n.
  void order() const;

  mutable kov::Array<InetMask> masks;
  // The masks before this index are in order; the rest in reading order.
  mutable size_t ordered = 0;
};

// ---- end of IP masks --------------------------------------------------------

// ---- Login account ----------------------------------------------------------

// The service's one login account and its file ("<executable>.sec").
//
// The file is one line: the name, '=', 32 lower-case hexadecimal digits of the
// 16 salt bytes and 64 of the 32-byte hash H1 (security::Sha256CalculateH1),
// then LF; a lone LF when no account exists. It is read as INI text: lines
// before any section and in the section "users" are account lines, the last
// one wins, other sections are ignored.
//
// The file holds what is as good as the password: it is written with mode
// 0600 and replaced atomically. Used on the event-loop thread only.
class LoginSettings {
 public:
  static constexpr size_t kHashLength = security::kSha256HashLength;
  static constexpr size_t kSaltLength = security::kSha256SaltLength;

  struct User {
    // Empty: no account.
    kov::LongString name;
    // H1 of the account.
    uint8_t hash[kHashLength] = {};
    // Any 16 bytes; the service's own are 16 hexadecimal characters.
    uint8_t salt[kSaltLength] = {};
    // The account's line, or the whole file, could not be read: no proof
    // opens it, and no open login is offered either.
    bool locked = false;

    // True when `proof` is SHA-256(hash ":" challenge) and the account is not
    // locked; compares in constant time.
    bool check(const uint8_t (&proof)[kHashLength], const uint8_t (&challenge)[kSaltLength]) const;
    // A fresh random salt, and hash = H1 of name, `password` and that salt;
    // unlocks the account.
    void setPassword(const char* password);
  };

  LoginSettings() = default;

  // Remembers `path` and reads the login file there. Only a file that is not
  // there (ENOENT) leaves the account as it was, and logs nothing. A file
  // that cannot be looked at (a link loop, a folder that cannot be searched, a
  // file where a folder should be) or read, what is no regular file (a
  // FIFO: it is not waited for), a link that another user planted, another
  // user's file in a folder that others may write (their account could be
  // anyone's), and an account line whose value is not 96 hexadecimal digits,
  // lock the account
  // and write an ERR line naming the file.
  void load(const kov::LongString& path);

  // Writes the account to the file of `load` with mode 0600, replacing it
  // as kov::File::ReplaceContents does with kov::File::Owner::kProcess: the
  // file is this process's own, whoever owned the old one, and a failure at
  // any step leaves the old file whole; the result says whether other hard
  // links keep the old file.
  // A name that would not read back the same (containing '=', "# ", CR, LF or
  // NUL, starting with '#', '[', a byte up to 0x20 or a UTF-8 byte-order mark,
  // or ending in a blank) throws kov::Exception and writes nothing; the empty
  // name writes the lone LF. File errors throw kov::LastError. A locked
  // account fails the assertion "!_user.locked".
  kov::ReplaceResult store() const;

  // Decides a login. With an account: `name` must equal the stored name
  // (byte for byte) and `proof` must be SHA-256(stored hash ":" challenge);
  // `salt` is not used. Both are always checked, the names as digests, so
  // the time of the verdict shows neither where a wrong name differs nor
  // the stored name's length. Without one (empty name), the open login is
  // offered to a loopback `peer` (127.0.0.0/8) only: any name whose proof is
  // made with an empty password and `salt`. A locked account refuses
  // everything. Costs three SHA-256 computations with an account.
  bool check(const char* name, const uint8_t (&proof)[kHashLength], const uint8_t (&salt)[kSaltLength],
             const uint8_t (&challenge)[kSaltLength], const kov::SocketAddress& peer) const;

  // True when `proof` = SHA-256(H1(name, password, salt) ":" challenge).
  static bool checkPassword(const char* name, const char* password, const uint8_t (&proof)[kHashLength],
                            const uint8_t (&salt)[kSaltLength], const uint8_t (&challenge)[kSaltLength]);

  // True for 127.0.0.0/8.
  static bool isLoopback(const kov::SocketAddress& peer);

  // The account, to read or change in place (changes in place keep
  // `locked`).
  User& user() { return _user; }
  const User& user() const { return _user; }
  // Replaces the whole account, `locked` included.
  void user(const User& u) { _user = u; }
  // The login file's path as `load` was given it.
  const kov::LongString& path() const { return _path; }

 private:
  void takeAccountLine(const kov::LongString& name, const kov::LongString& value);
  void lockWithError(const char* reason);

  kov::LongString _path;
  kov::LongString _osPath;
  User _user;
};

// ---- end of login account ---------------------------------------------------
