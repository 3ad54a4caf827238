// StringBuffer and number text (integers, doubles, SimpleDecimal, Hexify).
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>

#include "kov_except.h"
#include "kov_strings.h"

namespace {

#include "data/double_near_half.inc"
#include "data/double_text.inc"

using kov::SimpleDecimal;
using kov::StringBuffer;

// The length comes from the buffer and not from the terminator, so NUL bytes inside the text
// survive.
std::string text(const StringBuffer& b) { return std::string(b.c_str(), static_cast<size_t>(b.Length())); }

// The type of the argument picks the operator<< under test, so callers cast to reach a certain
// overload.
template <class T>
std::string textOf(T value) {
  StringBuffer b;
  b << value;
  return text(b);
}

// The format has to fit the type of the value, since snprintf cannot check it. Output longer than
// the array would be cut and not overflow it.
std::string printed(const char* format, auto value) {
  char out[64];
  snprintf(out, sizeof(out), format, value);
  return out;
}

// The hook's text is "ASSERT: <expression> in <function> at <path>:<line>".
void expectAssertion(const std::function<void()>& f, const std::string& expression) {
  try {
    f();
    ADD_FAILURE() << "no assertion, expected " << expression;
  } catch (const kov::Exception& e) {
    std::string what = e.what();
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message.
    EXPECT_EQ(what.rfind("ASSERT: " + expression + " in ", 0), 0u) << what;
    EXPECT_NE(what.find(" at src/kov/kov_strings"), std::string::npos) << what;
  }
}

TEST(StringBufferTest, EmptyBufferOwnsNothing) {
  StringBuffer a, b;
  EXPECT_EQ(a.c_str(), b.c_str());  // both on the shared static byte
  EXPECT_STREQ(a.c_str(), "");
  EXPECT_EQ(a.Length(), 0);
  EXPECT_EQ(a.FreeCount(), 0);
  a.Clear();
  a.Append(nullptr);
  a.Append("abc", 0);
  // Neither call adds anything to an empty text. Together with the null and zero-length appends
  // above, this must leave the buffer on the static byte without an allocation.
  a.Space().Delimiter();
  StringBuffer copy(a);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(copy.c_str(), b.c_str());
  EXPECT_EQ(a.FreeCount(), 0);
}

TEST(StringBufferTest, GrowthIsTwiceTheNeedPlusTwoAndAtLeast128) {
  struct Case {
    int firstAppend;
    int freeAfter;
  };
  // The free count is the allocation less the text and its NUL. For 10 bytes, 2 x 10 + 2 is below
  // 128, so 128 - 10 - 1 = 117 are free. For 63 the formula gives exactly 128 and leaves 64, and
  // for 100 it gives 202 and leaves 101.
  for (Case c : {Case{10, 117}, Case{100, 101}, Case{63, 64}, Case{200, 201}}) {
    StringBuffer b;
    std::string bytes(static_cast<size_t>(c.firstAppend), 'x');
    b.Append(bytes.data(), bytes.size());
    EXPECT_EQ(b.Length(), c.firstAppend);
    EXPECT_EQ(b.FreeCount(), c.freeAfter) << c.firstAppend;
    EXPECT_EQ(b.c_str()[c.firstAppend], '\0');
  }

  StringBuffer b;
  std::string bytes(117, 'y');
  b.Append("0123456789").Append(bytes.data(), bytes.size());  // fills the 128 bytes exactly
  EXPECT_EQ(b.FreeCount(), 0);
  b << 'z';  // need 128: 2 x 128 + 2 = 258 bytes
  EXPECT_EQ(b.Length(), 128);
  EXPECT_EQ(b.FreeCount(), 258 - 128 - 1);
  EXPECT_EQ(text(b), "0123456789" + bytes + "z");

  // A requested size follows the same rule as an append: 50 gives the minimum of 128 bytes, and
  // 100 below gives 202, each less one for the NUL.
  StringBuffer sized(50);
  EXPECT_EQ(sized.Length(), 0);
  EXPECT_EQ(sized.FreeCount(), 127);
  StringBuffer big(100);
  EXPECT_EQ(big.FreeCount(), 201);
}

TEST(StringBufferTest, AppendForms) {
  StringBuffer b;
  b.Append("a\0b", 3);
  EXPECT_EQ(b.Length(), 3);
  EXPECT_EQ(b, kov::StringView("a\0b", 3));
  b.Clear();

  // The buffer now has storage but no text, so the decision must rest on the length and not on
  // whether memory was allocated.
  b.Space().Delimiter();
  EXPECT_EQ(b.Length(), 0);
  b << 'a';
  b.Space();
  EXPECT_EQ(text(b), "a ");
  b.Clear();
  b << 'a';
  b.Delimiter();
  EXPECT_EQ(text(b), "a\n");

  b << '\0' << kov::LongString("x\0y", 3);
  EXPECT_EQ(b.Length(), 6);
  // Seven bytes are compared, the six of the text and the terminator after them.
  EXPECT_EQ(memcmp(b.c_str(), "a\n\0x\0y", 7), 0);
  b[0] = 'A';
  EXPECT_EQ(b[0], 'A');
  // Index 6 is the place of the terminator, which the operator refuses like any other index
  // outside the text.
  expectAssertion([&] { b[6] = 'x'; }, "index>=0 && index<Length()");
  // as_const picks the const overload, so that both versions of the operator are checked.
  expectAssertion([&] { (void)std::as_const(b)[-1]; }, "index>=0 && index<Length()");
}

TEST(StringBufferTest, CopySwapAndCompare) {
  StringBuffer a;
  a.Append("hello");
  StringBuffer copy(a);
  EXPECT_NE(copy.c_str(), a.c_str());
  EXPECT_TRUE(copy.Equals(a));
  // The copy allocates by the growth rule for its five bytes: 128 less one for the NUL and five
  // for the text.
  EXPECT_EQ(copy.FreeCount(), 127 - 5);

  StringBuffer other;
  other.Append("x");
  other = a;
  EXPECT_TRUE(other.Equals(a));
  // Assigning a buffer to itself must not release or clear the text before it has been copied.
  other = other;
  EXPECT_EQ(text(other), "hello");

  StringBuffer nul;
  // The length is five as in "hello", so the comparison has to look at the bytes to tell them
  // apart.
  nul.Append("hel\0o", 5);
  EXPECT_FALSE(nul.Equals(a));
  EXPECT_FALSE(a == kov::StringView("hell"));
  EXPECT_TRUE(a == kov::StringView("hello"));
  // A buffer without storage and a view without text are equal, as both have length zero.
  EXPECT_TRUE(StringBuffer() == kov::StringView());

  StringBuffer empty;
  // The text goes over to the other buffer, and this one takes the empty state in return, with no
  // free room.
  empty.Swap(a);
  EXPECT_EQ(text(empty), "hello");
  EXPECT_EQ(a.Length(), 0);
  EXPECT_EQ(a.FreeCount(), 0);
  a.Append("again");  // a now stands on the static byte and must allocate
  EXPECT_EQ(text(a), "again");
}

TEST(StringBufferTest, LengthsPastThe32BitRangeThrowAndKeepTheText) {
  static const char bytes[16] = "0123456789abcde";
  StringBuffer b;
  b.Append("keep");
  // Checked before any byte is read: no truncated count is appended.
  EXPECT_THROW(b.Append(bytes, (size_t{1} << 32) + 3), std::bad_alloc);
  EXPECT_THROW(b.Append(bytes, size_t{INT32_MAX} + 1), std::bad_alloc);
  // INT32_MAX fits into an int by itself, but not on top of the four bytes already in the buffer.
  EXPECT_THROW(b.Append(bytes, INT32_MAX), std::bad_alloc);
  EXPECT_THROW(b.ReallocBuffer(INT32_MAX), std::bad_alloc);
  EXPECT_THROW(StringBuffer{INT32_MAX}, std::bad_alloc);
  EXPECT_EQ(text(b), "keep");
  // The allocation is still the first one of 128 bytes: 128 - 4 - 1 = 123.
  EXPECT_EQ(b.FreeCount(), 123);

  // The buffer already holds room for 4 + 123 = 127 characters, and a request must exceed that.
  // The smallest one accepted is therefore 128, as used below.
  expectAssertion([&] { b.ReallocBuffer(50); }, "minLen>0 && minLen>(_usedCount+_freeCount)");
  expectAssertion([&] { b.ReallocBuffer(0); }, "minLen>0 && minLen>(_usedCount+_freeCount)");
  b.ReallocBuffer(128);
  EXPECT_EQ(b.FreeCount(), 258 - 4 - 1);
  EXPECT_EQ(text(b), "keep");
}

TEST(StringBufferTest, NullTextsAndNegativeLengthsAppendNothing) {
  // Once on the static empty byte (the growing path), once with room to spare
  // (the inline path).
  for (const char* start : {"", "abc"}) {
    StringBuffer b;
    b.Append(start);
    const char* storage = b.c_str();
    const int freeCount = b.FreeCount();
    b.Append(nullptr, 5);
    // As size_t a negative number becomes a huge one with the top bit set; -1 turns into 2^64 - 1.
    // Such lengths are ignored, while the large lengths without that bit in the test above throw.
    // INT64_MIN below becomes 2^63, the lowest value with the bit set.
    for (int n : {-1, -5, INT_MIN}) b.Append("xyz", static_cast<size_t>(n));
    b.Append("xyz", static_cast<size_t>(static_cast<long long>(INT64_MIN)));
    EXPECT_EQ(text(b), start);
    // The same pointer and the same free count show that no growth took place, not even one
    // without new text.
    EXPECT_EQ(b.c_str(), storage);
    EXPECT_EQ(b.FreeCount(), freeCount);
  }
}

// Growth moves the storage: a source inside the buffer must be read from
// where its bytes are afterwards.
TEST(StringBufferTest, AppendingItsOwnTextWhileGrowing) {
  struct Case {
    int offset;
    int length;
  };
  // The full text is 257 bytes long. The cases take all of it, a stretch inside it, a single early
  // byte and the very last byte.
  for (Case c : {Case{0, 257}, Case{100, 28}, Case{5, 1}, Case{256, 1}}) {
    StringBuffer b;
    for (int i = 0; i < 128; ++i) b << static_cast<char>('a' + i % 26);
    // Fill the 258 bytes (257 and the NUL), so that the append has to grow.
    std::string filler(static_cast<size_t>(b.FreeCount()), '-');
    b.Append(filler.data(), filler.size());
    ASSERT_EQ(b.FreeCount(), 0);
    // The expected text is built from a separate copy before the append, since the storage may
    // move during it.
    std::string expected = text(b);
    expected += expected.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length));
    b.Append(b.c_str() + c.offset, static_cast<size_t>(c.length));
    EXPECT_EQ(text(b), expected) << c.offset << "+" << c.length;
  }
  StringBuffer whole;
  whole.Append("abc");
  // The first copied byte overwrites the terminator of the source, so the length has to be known
  // before the copying starts.
  whole.Append(whole.c_str());  // fits: the inline path
  whole.Append(whole.c_str(), static_cast<size_t>(whole.Length()));
  EXPECT_EQ(text(whole), "abcabcabcabc");
}

TEST(NumberTextTest, IntegersMatchPrintf) {
  EXPECT_EQ(textOf(-5), "-5");
  EXPECT_EQ(textOf(18446744073709551615ULL), "18446744073709551615");

  // The fixed seed gives the same numbers on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Spread over every digit count, not only the long numbers.
    uint64_t v = rng() >> (rng() % 64);
    // The casts keep only the low bits, so the signed types also get negative numbers.
    EXPECT_EQ(textOf(static_cast<int>(v)), printed("%d", static_cast<int>(v)));
    EXPECT_EQ(textOf(static_cast<unsigned>(v)), printed("%u", static_cast<unsigned>(v)));
    EXPECT_EQ(textOf(static_cast<long>(v)), printed("%ld", static_cast<long>(v)));
    EXPECT_EQ(textOf(static_cast<unsigned long>(v)), printed("%lu", static_cast<unsigned long>(v)));
    EXPECT_EQ(textOf(static_cast<long long>(v)), printed("%lld", static_cast<long long>(v)));
    EXPECT_EQ(textOf(static_cast<unsigned long long>(v)), printed("%llu", static_cast<unsigned long long>(v)));
  }
  // These are the borders between digit counts and the ends of the range. The magnitude of
  // LLONG_MIN does not fit into a long long, so simply negating it would overflow.
  for (long long v : {0LL, 9LL, 10LL, 99LL, 100LL, -1LL, -10LL, LLONG_MAX, LLONG_MIN, 1000000000000000000LL}) {
    EXPECT_EQ(textOf(v), printed("%lld", v));
    EXPECT_EQ(textOf(static_cast<long>(v)), printed("%ld", static_cast<long>(v)));
  }
  EXPECT_EQ(textOf(INT_MIN), "-2147483648");
  EXPECT_EQ(textOf(INT_MAX), "2147483647");
  EXPECT_EQ(textOf(UINT_MAX), "4294967295");
  EXPECT_EQ(textOf(0u), "0");
}

TEST(NumberTextTest, DoublesOfTheEdgeCases) {
  struct Case {
    double x;
    const char* text;
  };
  // Minus zero, infinity and NaN lose their sign. The number -2^63 still fits into 64 bits and
  // keeps all its digits, while +2^63 is one too large and is rounded to 15 digits, with zeros
  // filling the rest.
  const Case cases[] = {{0.0, "0"},
                        {-0.0, "0"},
                        {std::numeric_limits<double>::infinity(), "Inf"},
                        {-std::numeric_limits<double>::infinity(), "Inf"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {0.1, "0.1"},
                        {1.0 / 3.0, "0.333333333333333"},
                        {2.0 / 3.0, "0.666666666666667"},
                        {-2.5, "-2.5"},
                        {100.0, "100"},
                        {1e19, "10000000000000000000"},
                        {0.001, "0.001"},
                        {123.45, "123.45"},
                        {-9223372036854775808.0, "-9223372036854775808"},
                        {9223372036854775808.0, "9223372036854780000"},
                        {1e20, "100000000000000000000"},
                        {1e-20, "0.00000000000000000001"}};
  for (const Case& c : cases) EXPECT_EQ(textOf(c.x), c.text) << printed("%.17g", c.x);

  // These values are outside the range written positionally, which still includes 1e20 and 1e-20
  // above. They must match the %.17g form of printf.
  for (double x : {1e21, 1e-25, 5e-324, 2.2250738585072009e-308, -1e300, 1.7976931348623157e308}) {
    EXPECT_EQ(textOf(x), printed("%.17g", x));
  }
  EXPECT_EQ(textOf(1e21), "1e+21");

  StringBuffer b;
  b.Append("x=");
  // The number goes after the text already in the buffer and does not replace it.
  kov::doubleToString(b, 0.5);
  EXPECT_EQ(text(b), "x=0.5");
}

TEST(NumberTextTest, DoublesMatchTheExactRationalReference) {
  for (const DoubleText& row : DOUBLE_TEXTS) {
    // The table holds the bits of each double, so no parsing of decimal text can change the value
    // under test.
    double x = std::bit_cast<double>(row.bits);
    EXPECT_EQ(textOf(x), row.text) << printed("%.17g", x);
  }
}

// Rounding decides on the exact scaled value, where a floating product lands
// on the tie or across it.
TEST(NumberTextTest, NearTiesRoundOnTheExactValue) {
  EXPECT_EQ(textOf(0.4107020349857885), "0.410702034985788");  // x 10^15 is ...788.49998779
  // The 16th digit is a 5, but the stored double lies just below the tie. It therefore rounds down
  // to 324160560002980, and the final zero is not shown.
  EXPECT_EQ(textOf(3.241605600029805e-12), "0.0000000000032416056000298");
  int wrong = 0;
  for (const NearHalf& row : NEAR_HALF) {
    double x = std::bit_cast<double>(row.bits);
    SimpleDecimal d(x);
    std::string t = textOf(x);
    // Mantissa, exponent and text must all agree, and a row with several differences counts once.
    if (d.mantissa() == row.mantissa && d.exponent() == row.exponent && t == row.text) continue;
    // The first few in full; a broken rounding would flood the output.
    if (++wrong <= 10) {
      ADD_FAILURE() << printed("%a", x) << ": " << d.mantissa() << "e" << d.exponent() << " \"" << t
                    << "\", expected " << row.mantissa << "e" << row.exponent << " \"" << row.text << "\"";
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << std::size(NEAR_HALF);
}

TEST(SimpleDecimalTest, DecimalOfADouble) {
  struct Case {
    double x;
    int64_t mantissa;
    int exponent;
  };
  // Zeros at the end of a fraction are dropped, so 0.1 is 1 with exponent -1. A whole number that
  // fits into 64 bits keeps exponent 0, which is why 1000 stays 1000, while 1e19 is too large and
  // becomes 1 with exponent 19.
  const Case cases[] = {{0.5, 5, -1},
                        {1000.0, 1000, 0},
                        {-0.0, 0, 0},
                        {0.1, 1, -1},
                        {-2.5, -25, -1},
                        {1e19, 1, 19},
                        {-9223372036854775808.0, INT64_MIN, 0},
                        {1.0 / 3.0, 333333333333333, -15},
                        {5e-324, 494065645841247, -338},
                        {1.7976931348623157e308, 1797693134862316, 293}};
  for (const Case& c : cases) {
    SimpleDecimal d(c.x);
    EXPECT_EQ(d.mantissa(), c.mantissa) << c.x;
    EXPECT_EQ(d.exponent(), c.exponent) << c.x;
  }

  SimpleDecimal d;
  d = 1000.0;
  StringBuffer b;
  d.toString(b);
  EXPECT_EQ(text(b), "1000");
  d.assign(0.25);
  EXPECT_DOUBLE_EQ(d.toDouble(), 0.25);
}

TEST(SimpleDecimalTest, InfinityAndNaNCodes) {
  SimpleDecimal inf(-std::numeric_limits<double>::infinity());
  EXPECT_FALSE(inf.isFinite());
  EXPECT_FALSE(inf.isNaN());
  // The largest value of a short marks infinity, so a finite decimal has to stay below it.
  EXPECT_EQ(inf.exponent(), 0x7FFF);
  EXPECT_EQ(inf.toDouble(), std::numeric_limits<double>::infinity());  // the sign is not kept
  SimpleDecimal nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(nan.isNaN());
  EXPECT_FALSE(nan.isFinite());
  EXPECT_TRUE(std::isnan(nan.toDouble()));

  StringBuffer b;
  inf.toString(b);
  b << ' ';
  nan.toString(b);
  EXPECT_EQ(text(b), "Inf NaN");
}

TEST(SimpleDecimalTest, PositionalTextAndNormalize) {
  struct Case {
    long mantissa;
    short exponent;
    const char* text;
  };
  // The digits of the mantissa are written as they stand, so 500 with exponent -2 keeps its zeros
  // as "5.00". When the exponent reaches past the first digit, zeros are filled in after "0.", as
  // in "0.005". A zero mantissa gives "0" whatever the exponent.
  const Case cases[] = {{0, 0, "0"},
                        {0, -3, "0"},
                        {5, 2, "500"},
                        {12345, -2, "123.45"},
                        {5, -3, "0.005"},
                        {123, -3, "0.123"},
                        {500, -2, "5.00"},
                        {-7, -1, "-0.7"},
                        {INT64_MIN, 0, "-9223372036854775808"},
                        {INT64_MIN, -19, "-0.9223372036854775808"},
                        {INT64_MAX, -19, "0.9223372036854775807"}};
  for (const Case& c : cases) {
    StringBuffer b;
    SimpleDecimal(c.mantissa, c.exponent).finiteToString(b);
    EXPECT_EQ(text(b), c.text) << c.mantissa << "e" << c.exponent;
  }
  StringBuffer zeros;
  // The number of zeros follows the exponent and goes well beyond the 19 digits a 64-bit integer
  // can have.
  SimpleDecimal(1, 70).finiteToString(zeros);
  EXPECT_EQ(text(zeros), "1" + std::string(70, '0'));

  SimpleDecimal d(500, -2);
  // Each zero taken off the mantissa raises the exponent by one: 500 with -2 becomes 50 with -1
  // and then 5 with 0.
  d.normalize();
  EXPECT_EQ(d.mantissa(), 5);
  EXPECT_EQ(d.exponent(), 0);
  StringBuffer b;
  d.toString(b);
  EXPECT_EQ(text(b), "5");

  // Zero can be divided by ten without end, so its exponent is set to 0 directly.
  SimpleDecimal zero(0, 5);
  zero.normalize();
  EXPECT_EQ(zero.exponent(), 0);
  // With exponent 0 the mantissa is left alone although it ends in zeros.
  SimpleDecimal atZero(1200, 0);
  atZero.normalize();
  EXPECT_EQ(atZero.mantissa(), 1200);
  // Eighteen zeros are removed, which raises the exponent from -20 to -2.
  SimpleDecimal many(1000000000000000000L, -20);
  many.normalize();
  EXPECT_EQ(many.mantissa(), 1);
  EXPECT_EQ(many.exponent(), -2);
  // Normalising never turns a finite value into the infinity code.
  SimpleDecimal high(1000, 32765);
  high.normalize();
  EXPECT_TRUE(high.isFinite());
  EXPECT_EQ(high.mantissa(), 100);
  EXPECT_EQ(high.exponent(), 32766);
}

TEST(HexifyTest, MatchesPrintf) {
  EXPECT_STREQ(kov::Hexify(255).c_str(), "ff");
  EXPECT_STREQ(kov::Hexify(0).c_str(), "0");
  // The largest value needs all eight digits, which must fit into the array together with the
  // terminator.
  EXPECT_STREQ(kov::Hexify(0xFFFFFFFFu).text, "ffffffff");
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    // The random shift spreads the values over short and long numbers, so every digit count can
    // occur.
    unsigned v = rng() >> (rng() % 32);
    // The right side is a std::string, so the texts are compared and not the pointers.
    EXPECT_EQ(kov::Hexify(v).c_str(), printed("%x", v));
  }
}

}  // namespace
