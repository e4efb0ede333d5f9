/*
 * Checks the runtime's conversions between numbers and text: digits from doubles, doubles from
 * text, and a narrow integer scan. The digit tests go through one wrapper that prepares the buffer
 * and gathers the outputs. Fixed tables cover the edge cases, and a larger sweep compares the
 * results with the C library's printf. The parsing tests also check how much text was consumed and
 * that a decimal comma in the locale changes nothing.
 */
#include <gtest/gtest.h>
#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/wardlock3/kerntime.h"

namespace {

// The value described is 0.digits times 10 to the power decpt: "15" with decpt 1 is 1.5, and "5"
// with decpt 0 is 0.5.
struct DtoaResult {
  KTStatus status;
  std::string digits;
  int32_t decpt;
  int32_t sign;
};

// Calls KT_dtoa with outputs preset to unlikely values, so a result that was not written shows up
// in the comparison. The buffer is filled with 'X' for the same reason: a missing terminator makes
// the end check fail. aBufferSize must not exceed the 1024 bytes of the local buffer. On failure
// the outputs are not looked at.
DtoaResult Dtoa(double aValue, int32_t aMode, int32_t aDigits, size_t aBufferSize = 256) {
  char buffer[1024];
  memset(buffer, 'X', sizeof(buffer));
  int32_t decpt = -12345;
  int32_t sign = -1;
  char* end = nullptr;
  KTStatus status = KT_dtoa(aValue, aMode, aDigits, &decpt, &sign, &end, buffer, aBufferSize);
  if (status != KT_SUCCESS) {
    return {status, "", 0, 0};
  }
  EXPECT_EQ(end, buffer + strlen(buffer)) << "end must point at the terminator";
  return {status, buffer, decpt, sign};
}

struct DtoaCase {
  double value;
  int32_t mode;
  int32_t digits;
  const char* expected;
  int32_t decpt;
  int32_t sign;
};

TEST(KTDtoa, ModesTwoAndThree) {
  // In mode 2 the digit count means significant digits; in mode 3 it means places after the point,
  // and a negative count rounds to the left of it. So 123456.0 with -2 is rounded to hundreds,
  // 123500, which gives "1235" with decpt 6. Trailing zeros are dropped, and negative zero keeps
  // its sign.
  const DtoaCase kCases[] = {
      {0.0, 2, 6, "0", 1, 0},
      {-0.0, 2, 6, "0", 1, 1},
      {1.0, 2, 6, "1", 1, 0},
      {0.5, 2, 6, "5", 0, 0},
      {1e21, 2, 6, "1", 22, 0},
      {1e-7, 2, 6, "1", -6, 0},
      {-1.5, 2, 6, "15", 1, 1},
      {1.0 / 3, 2, 5, "33333", 0, 0},
      {123456789.0, 2, 0, "1", 9, 0},  // 0 digits counts as one
      {0.0, 3, 2, "0", 1, 0},
      {-0.0, 3, 2, "0", 1, 1},
      {1.0, 3, 2, "1", 1, 0},
      {0.5, 3, 2, "5", 0, 0},
      {1e21, 3, 2, "1", 22, 0},
      {1e-7, 3, 7, "1", -6, 0},
      {1e-7, 3, 3, "", -3, 0},  // rounds to nothing: the point after the last place asked
      {1234.5678, 3, 2, "123457", 4, 0},
      {123456.0, 3, -2, "1235", 6, 0},
  };
  for (const DtoaCase& c : kCases) {
    DtoaResult r = Dtoa(c.value, c.mode, c.digits);
    SCOPED_TRACE(testing::Message() << c.value << " mode " << c.mode << " digits " << c.digits);
    EXPECT_EQ(r.status, KT_SUCCESS);
    EXPECT_EQ(r.digits, c.expected);
    EXPECT_EQ(r.decpt, c.decpt);
    EXPECT_EQ(r.sign, c.sign);
  }
}

TEST(KTDtoa, InfinityAndNaNMarkTheirPointWith9999) {
  const struct {
    double value;
    const char* text;
    int32_t sign;
  } kCases[] = {
      {INFINITY, "Infinity", 0},
      {-INFINITY, "Infinity", 1},
      {NAN, "NaN", 0},
  };
  for (const auto& c : kCases) {
    for (int32_t mode : {2, 3}) {
      DtoaResult r = Dtoa(c.value, mode, 6);
      EXPECT_EQ(r.status, KT_SUCCESS);
      EXPECT_EQ(r.digits, c.text);
      EXPECT_EQ(r.decpt, 9999);
      EXPECT_EQ(r.sign, c.sign) << c.text;
    }
  }
}

// At the last digit kept: nearest, an exact halfway case to even (as printf does), carries that
// ripple into a new leading digit.
TEST(KTDtoa, RoundsAtTheDigitLimit) {
  // A carry moves the point as well: 9.9999 to 3 digits becomes 10.0, so the digits are "1" and
  // decpt goes from 1 to 2.
  const DtoaCase kCases[] = {
      {0.125, 3, 2, "12", 0, 0},  // exact tie, even stays
      {0.375, 3, 2, "38", 0, 0},  // exact tie, odd goes up
      {0.5, 3, 0, "", 0, 0},      // 0.5 to units: 0
      {1.5, 3, 0, "2", 1, 0},
      {2.5, 3, 0, "2", 1, 0},
      {2.5, 2, 1, "2", 1, 0},
      {3.5, 2, 1, "4", 1, 0},
      {125.0, 3, -1, "12", 3, 0},  // tie at the tens
      {1.005, 3, 2, "1", 1, 0},    // really 1.00499999...: down, zeros dropped
      {0.15, 3, 1, "1", 0, 0},     // really 0.1499999...
      {9.9999, 2, 3, "1", 2, 0},   // carry out of every digit
      {999.96, 3, 1, "1", 4, 0},
      {0.000123456, 2, 3, "123", -3, 0},
      {0.000123456, 2, 2, "12", -3, 0},
  };
  for (const DtoaCase& c : kCases) {
    DtoaResult r = Dtoa(c.value, c.mode, c.digits);
    SCOPED_TRACE(testing::Message() << c.value << " mode " << c.mode << " digits " << c.digits);
    EXPECT_EQ(r.status, KT_SUCCESS);
    EXPECT_EQ(r.digits, c.expected);
    EXPECT_EQ(r.decpt, c.decpt);
  }
}

// The C library's printf is exact; KT_dtoa must give the same digits for "%e" and "%f".
TEST(KTDtoa, AgreesWithPrintf) {
  std::vector<double> values = {
      0.1,           0.2,   0.3,    2.0 / 3,    1e-300, 5e-324, 1.7976931348623157e308,
      123.456,       9.5,   0.0625, 1e15 + 0.5, 4.35,   2.675,  1e23,
      6.02214076e23, 0.045, 7.0e-10};
  // Multiples of 1/64 are full of exact halfway cases.
  for (int i = 1; i < 400; i += 3) {
    // Dividing by 64 is exact in binary. For i = 1 the value is 0.015625, which at five places is
    // a true tie and goes to the even digit, 0.01562.
    values.push_back(i / 64.0);
  }
  // Arbitrary bit patterns over a wide range of exponents.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 200; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Builds a positive double by hand: 52 mantissa bits from the generator and an exponent field
    // from 900 to below 1200. With the bias of 1023 the values lie between 2^-123 and 2^177, and
    // never become infinity or NaN. The seed is fixed, so every run tests the same values.
    uint64_t bits = (state >> 12) | (static_cast<uint64_t>(900 + (i * 7) % 300) << 52);
    double value;
    memcpy(&value, &bits, sizeof(value));
    values.push_back(value);
  }
  for (double value : values) {
    for (int32_t digits = 1; digits <= 20; ++digits) {
      char printed[512];
      // "%e" prints one digit before the point, so digits - 1 places give the wanted number of
      // significant digits.
      snprintf(printed, sizeof(printed), "%.*e", digits - 1, value);
      std::string expected;
      const char* p = printed;
      for (; *p && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') expected += *p;
      }
      int exponent = atoi(p + 1);
      while (expected.size() > 1 && expected.back() == '0') expected.pop_back();
      DtoaResult r = Dtoa(value, 2, digits);
      EXPECT_EQ(r.digits, expected) << printed;
      // printf puts the point after the first digit and KT_dtoa before it, hence the 1. For
      // 123.456 and 3 digits, printf gives 1.23e+02, so "123" and decpt 3 are expected.
      EXPECT_EQ(r.decpt, exponent + 1) << printed;
    }
    for (int32_t digits = 0; digits <= 20; ++digits) {
      // Mode 3 writes every digit before the point, and the largest values here have over 300 of
      // them, more than the wrapper's default 256 bytes.
      if (value > 1e30) continue;
      char printed[512];
      snprintf(printed, sizeof(printed), "%.*f", digits, value);
      std::string all;
      int beforePoint = 0;
      bool seenPoint = false;
      for (const char* p = printed; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
          all += *p;
          if (!seenPoint) ++beforePoint;
        } else {
          seenPoint = true;
        }
      }
      size_t lead = all.find_first_not_of('0');
      DtoaResult r = Dtoa(value, 3, digits);
      if (lead == std::string::npos) {
        // Everything was rounded away. Only the empty digit string is checked here, as printf
        // gives no position to compare with.
        EXPECT_EQ(r.digits, "") << printed;
        continue;
      }
      std::string expected = all.substr(lead);
      while (!expected.empty() && expected.back() == '0') expected.pop_back();
      EXPECT_EQ(r.digits, expected) << printed;
      // Leading zeros move the point to the left. For 0.0625 at four places, all is "00625",
      // beforePoint is 1 and lead is 2, so decpt is -1.
      EXPECT_EQ(r.decpt, beforePoint - static_cast<int>(lead)) << printed;
    }
  }
}

// Mode 0 gives the fewest digits that read back as the same double, so 0.1 is just "1" although
// the stored value is not exactly 0.1. 5e-324 is the smallest positive double.
TEST(KTDtoa, ShortestModeReadsBack) {
  EXPECT_EQ(Dtoa(0.1, 0, 0).digits, "1");
  EXPECT_EQ(Dtoa(0.1, 0, 0).decpt, 0);
  EXPECT_EQ(Dtoa(5e-324, 0, 0).digits, "5");
  EXPECT_EQ(Dtoa(5e-324, 0, 0).decpt, -323);
}

TEST(KTDtoa, FailsWhenTheDigitsCannotFit) {
  EXPECT_EQ(Dtoa(1.0 / 3, 2, 20, 8).status, KT_FAILURE);
  EXPECT_EQ(Dtoa(1e300, 3, 2, 256).status, KT_FAILURE);  // 301 digits before the point
  // "Infinity" takes 9 bytes with its terminator, so the size limit holds for the special texts
  // too.
  EXPECT_EQ(Dtoa(INFINITY, 2, 6, 4).status, KT_FAILURE);
  EXPECT_EQ(Dtoa(1.0, 4, 6).status, KT_FAILURE);
  EXPECT_EQ(Dtoa(1.0, -1, 6).status, KT_FAILURE);
  EXPECT_EQ(Dtoa(1.0 / 3, 2, 5, 6).status, KT_SUCCESS);  // exactly fits with its terminator
}

TEST(KTStrtod, ReportsWhatItConsumed) {
  // The consumed count includes leading spaces, as in "  -2e3" with 6. An exponent without digits
  // is given back, so "1e+" consumes only the 1. Hexadecimal is not read: "0x10" stops after the
  // 0. Text without a number consumes nothing.
  const struct {
    const char* text;
    double value;
    int consumed;
  } kCases[] = {
      {"1.5x", 1.5, 3},  {"x", 0.0, 0},
      {"", 0.0, 0},      {"  -2e3", -2000.0, 6},
      {"+7", 7.0, 2},    {".25", 0.25, 3},
      {"1e", 1.0, 1},    {"1e+", 1.0, 1},
      {"3.", 3.0, 2},    {"1,5", 1.0, 1},
      {"0x10", 0.0, 1},  {"-", 0.0, 0},
      {"1e-2", 0.01, 4}, {"12345678901234567890", 12345678901234567890.0, 20},
  };
  for (const auto& c : kCases) {
    char* end = nullptr;
    double value = KT_strtod(c.text, &end);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(end - c.text, c.consumed) << c.text;
  }
  char* end = nullptr;
  EXPECT_TRUE(isinf(KT_strtod("1e400", &end)));
  EXPECT_EQ(KT_strtod("0.1", nullptr), 0.1);
}

TEST(KTStrtod, IgnoresTheLocale) {
  const char* kCommaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  const char* chosen = nullptr;
  for (const char* name : kCommaLocales) {
    if (setlocale(LC_NUMERIC, name)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) {
    GTEST_SKIP() << "no locale with a decimal comma installed";
  }
  char* end = nullptr;
  // These checks are EXPECT and not ASSERT, so the test always reaches the line that restores the
  // process-wide locale.
  EXPECT_EQ(KT_strtod("1.5", &end), 1.5);
  DtoaResult r = Dtoa(1.5, 2, 6);
  EXPECT_EQ(r.digits, "15");
  setlocale(LC_NUMERIC, "C");
}

}  // namespace

TEST(KTSscanf, ReadsOnlySignedDecimal64) {
  struct Row {
    const char* mText;
    int mStored;
    long long mValue;
  } const kRows[] = {
      {"1024", 1, 1024},
      {"  -17 tail", 1, -17},
      {"9223372036854775807", 1, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
  };
  for (const Row& row : kRows) {
    // A row that stores nothing expects 0, so the initial value doubles as the check that a failed
    // scan wrote nothing. One past INT64_MAX is refused, not clamped.
    long long value = 0;
    EXPECT_EQ(KT_sscanf(row.mText, "%lld", &value), row.mStored) << row.mText;
    EXPECT_EQ(value, row.mValue) << row.mText;
  }
  // Preset to 5 so that a write through the unsupported "%d" format would be seen.
  long long value = 5;
  EXPECT_EQ(KT_sscanf("12", "%d", &value), 0);
  EXPECT_EQ(value, 5);
}
