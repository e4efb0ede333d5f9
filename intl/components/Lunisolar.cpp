/*
 * Converts between Gregorian days and dates of the Chinese and Dangi calendars by computing new
 * moons and the sun's longitude. The series work in dynamical time, which is turned into universal
 * time and then into a whole local day counted from 1970-01-01. Year combines these days into
 * month starts and month codes and keeps the result in a small cache shared by later calls.
 * DateFromCodes and DateFromIso search such a year and return a date holding its own copy of it,
 * so the date outlives the cache slot.
 */
#include "intl/components/Lunisolar.h"

#include <math.h>

#include <algorithm>

namespace halvane::intl::calendar {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSynodicMonth = 29.530588861;
constexpr double kTropicalYear = 365.242189623;
// The Julian day at which day 0 (1970-01-01) begins in universal time.
constexpr double kEpochJulianDay = 2440587.5;
// Secular terms are held at their values 100 centuries from 2000.
constexpr double kCenturyClamp = 100.0;

double Radians(double aDegrees) { return aDegrees * kPi / 180.0; }

// fmod keeps the sign of its argument, so -30 becomes 330; a tiny negative value can still round
// up to exactly 360.
double NormalizeDegrees(double aDegrees) {
  double value = fmod(aDegrees, 360.0);
  return value < 0 ? value + 360.0 : value;
}

double Clamp(double aValue, double aLimit) { return std::clamp(aValue, -aLimit, aLimit); }

// Terrestrial minus universal time, in seconds, for a decimal year: polynomial fits to the
// observed values, a parabola outside them, held beyond 10000 years either side of year 0.
double DeltaTSeconds(double aYear) {
  double y = std::clamp(aYear, -10000.0, 10000.0);
  if (y < -500 || y >= 2150) {
    double u = (y - 1820) / 100;
    return -20 + 32 * u * u;
  }
  if (y < 500) {
    double u = y / 100;
    return 10583.6 + u * (-1014.41 + u * (33.78311 + u * (-5.952053 + u * (-0.1798452 +
                     u * (0.022174192 + u * 0.0090316521)))));
  }
  if (y < 1600) {
    double u = (y - 1000) / 100;
    return 1574.2 + u * (-556.01 + u * (71.23472 + u * (0.319781 + u * (-0.8503463 +
                    u * (-0.005050998 + u * 0.0083572073)))));
  }
  if (y < 1700) {
    double t = y - 1600;
    return 120 + t * (-0.9808 + t * (-0.01532 + t / 7129));
  }
  if (y < 1800) {
    double t = y - 1700;
    return 8.83 + t * (0.1603 + t * (-0.0059285 + t * (0.00013336 - t / 1174000)));
  }
  if (y < 1860) {
    double t = y - 1800;
    return 13.72 + t * (-0.332447 + t * (0.0068612 + t * (0.0041116 + t * (-0.00037436 +
                   t * (0.0000121272 + t * (-0.0000001699 + t * 0.000000000875))))));
  }
  if (y < 1900) {
    double t = y - 1860;
    return 7.62 + t * (0.5737 + t * (-0.251754 + t * (0.01680668 + t * (-0.0004473624 +
                  t / 233174))));
  }
  if (y < 1920) {
    double t = y - 1900;
    return -2.79 + t * (1.494119 + t * (-0.0598939 + t * (0.0061966 - t * 0.000197)));
  }
  if (y < 1941) {
    double t = y - 1920;
    return 21.20 + t * (0.84493 + t * (-0.076100 + t * 0.0020936));
  }
  if (y < 1961) {
    double t = y - 1950;
    return 29.07 + t * (0.407 + t * (-1.0 / 233 + t / 2547));
  }
  if (y < 1986) {
    double t = y - 1975;
    return 45.45 + t * (1.067 + t * (-1.0 / 260 - t / 718));
  }
  if (y < 2005) {
    double t = y - 2000;
    return 63.86 + t * (0.3345 + t * (-0.060374 + t * (0.0017275 + t * (0.000651814 +
                   t * 0.00002373599))));
  }
  if (y < 2050) {
    double t = y - 2000;
    return 62.92 + t * (0.32217 + t * 0.005589);
  }
  // The last term fades to nothing at 2150, where the plain parabola takes over; at 2050 this
  // gives about 93.0 seconds, as the fit before it does.
  double u = (y - 1820) / 100;
  return -20 + 32 * u * u - 0.5628 * (2150 - y);
}

double DecimalYear(double aJulianDay) { return 2000.0 + (aJulianDay - 2451545.0) / kTropicalYear; }

// The year for the correction is read from the dynamical day itself; the two scales lie at most
// about 5.2 days apart, which hardly moves a value fitted in years.
double UniversalFromDynamical(double aJde) {
  return aJde - DeltaTSeconds(DecimalYear(aJde)) / 86400.0;
}

double DynamicalFromUniversal(double aJd) { return aJd + DeltaTSeconds(DecimalYear(aJd)) / 86400.0; }

// The sun's apparent geocentric longitude, in degrees, at a dynamical-time Julian day.
double SolarLongitude(double aJde) {
  double t = (aJde - 2451545.0) / 36525.0;
  // The squared terms and the amplitudes use the clamped time. The large linear terms keep the
  // true one, so the sun goes on circling at its mean rate in far years.
  double tn = Clamp(t, kCenturyClamp);
  double l0 = 280.46646 + 36000.76983 * t + 0.0003032 * tn * tn;
  double m = Radians(NormalizeDegrees(357.52911 + 35999.05029 * t - 0.0001537 * tn * tn));
  double c = (1.914602 - 0.004817 * tn - 0.000014 * tn * tn) * sin(m) +
             (0.019993 - 0.000101 * tn) * sin(2 * m) + 0.000289 * sin(3 * m);
  double omega = Radians(NormalizeDegrees(125.04 - 1934.136 * t));
  return NormalizeDegrees(l0 + c - 0.00569 - 0.00478 * sin(omega));
}

// The dynamical-time Julian day of new moon number aK, counted from the one of 2000-01-06.
double NewMoonJde(int64_t aK) {
  double k = double(aK);
  // k itself stays unclamped in the linear terms, so months keep their mean length beyond the
  // clamp; t, in centuries, feeds only the slow corrections.
  double t = Clamp(k / 1236.85, kCenturyClamp);
  double t2 = t * t, t3 = t2 * t, t4 = t3 * t;
  double jde = 2451550.09766 + kSynodicMonth * k + 0.00015437 * t2 - 0.000000150 * t3 +
               0.00000000073 * t4;
  double e = 1 - 0.002516 * t - 0.0000074 * t2;
  double m = Radians(NormalizeDegrees(2.5534 + 29.10535670 * k - 0.0000014 * t2 - 0.00000011 * t3));
  double mp = Radians(NormalizeDegrees(201.5643 + 385.81693528 * k + 0.0107582 * t2 +
                                       0.00001238 * t3 - 0.000000058 * t4));
  double f = Radians(NormalizeDegrees(160.7108 + 390.67050284 * k - 0.0016118 * t2 -
                                      0.00000227 * t3 + 0.000000011 * t4));
  double omega =
      Radians(NormalizeDegrees(124.7746 - 1.56375588 * k + 0.0020672 * t2 + 0.00000215 * t3));
  double correction =
      -0.40720 * sin(mp) + 0.17241 * e * sin(m) + 0.01608 * sin(2 * mp) + 0.01039 * sin(2 * f) +
      0.00739 * e * sin(mp - m) - 0.00514 * e * sin(mp + m) + 0.00208 * e * e * sin(2 * m) -
      0.00111 * sin(mp - 2 * f) - 0.00057 * sin(mp + 2 * f) + 0.00056 * e * sin(2 * mp + m) -
      0.00042 * sin(3 * mp) + 0.00042 * e * sin(m + 2 * f) + 0.00038 * e * sin(m - 2 * f) -
      0.00024 * e * sin(2 * mp - m) - 0.00017 * sin(omega) - 0.00007 * sin(mp + 2 * m) +
      0.00004 * sin(2 * mp - 2 * f) + 0.00004 * sin(3 * m) + 0.00003 * sin(mp + m - 2 * f) +
      0.00003 * sin(2 * mp + 2 * f) - 0.00003 * sin(mp + m + 2 * f) +
      0.00003 * sin(mp - m + 2 * f) - 0.00002 * sin(mp - m - 2 * f) - 0.00002 * sin(3 * mp + m) +
      0.00002 * sin(4 * mp);
  // The planetary arguments.
  static constexpr double kPlanetary[14][3] = {
      {299.77, 0.107408, 0.000325}, {251.88, 0.016321, 0.000165}, {251.83, 26.651886, 0.000164},
      {349.42, 36.412478, 0.000126}, {84.66, 18.206239, 0.000110},  {141.74, 53.303771, 0.000062},
      {207.14, 2.453732, 0.000060},  {154.84, 7.306860, 0.000056},  {34.52, 27.261239, 0.000047},
      {207.19, 0.121824, 0.000042},  {291.34, 1.844379, 0.000040},  {161.72, 24.198154, 0.000037},
      {239.56, 25.513099, 0.000035}, {331.55, 3.592518, 0.000023},
  };
  for (int i = 0; i < 14; ++i) {
    // Each row holds a starting angle, its advance per lunation in degrees, and an amplitude in
    // days.
    double argument = kPlanetary[i][0] + kPlanetary[i][1] * k;
    if (i == 0) argument -= 0.009173 * t2;
    correction += kPlanetary[i][2] * sin(Radians(NormalizeDegrees(argument)));
  }
  return jde + correction;
}

// Hours east of universal time in which the kind's days are reckoned, at a universal Julian day.
double ZoneHours(int32_t aKind, double aJd) {
  if (aKind == kChineseCalendarKind) return 8;
  // 1912-01-01 00:00 at UTC+8.
  constexpr double k1912 = kEpochJulianDay + -21185.0 - 8.0 / 24;
  return aJd < k1912 ? 8 : 9;
}

int64_t LocalDay(int32_t aKind, double aJd) {
  // floor rather than a cast, since days before 1970 are negative. In the Chinese calendar 17:00
  // universal time on 1970-01-01 is 0.708 + 0.333 = 1.04, day 1.
  return int64_t(floor(aJd - kEpochJulianDay + ZoneHours(aKind, aJd) / 24.0));
}

// The universal Julian day at which local day aDay begins.
double LocalMidnight(int32_t aKind, int64_t aDay) {
  double jd = kEpochJulianDay + double(aDay);
  // The zone depends on the moment sought, so midnight at UTC+8 serves as the probe. For Dangi day
  // -21185 it equals k1912 exactly, and that day already begins at UTC+9.
  return jd - ZoneHours(aKind, jd - 8.0 / 24) / 24.0;
}

int64_t NewMoonDay(int32_t aKind, int64_t aK) {
  return LocalDay(aKind, UniversalFromDynamical(NewMoonJde(aK)));
}

// The index of the last new moon whose local day is on or before aDay.
int64_t NewMoonOnOrBefore(int32_t aKind, int64_t aDay) {
  double jd = kEpochJulianDay + double(aDay);
  // A guess from the mean month length. True new moons stray from the mean, so the loops below
  // step back and then forward until moon k is the last one not after aDay.
  int64_t k = int64_t(floor((jd - 2451550.09766) / kSynodicMonth));
  while (NewMoonDay(aKind, k) > aDay) --k;
  while (NewMoonDay(aKind, k + 1) <= aDay) ++k;
  return k;
}

// The local day of the December solstice of Gregorian year aYear.
int64_t WinterSolsticeDay(int32_t aKind, int32_t aYear) {
  double jde = 2451900.05952 + kTropicalYear * (double(aYear) - 2000.0);
  // Each pass turns the missing angle into days at the sun's mean speed: at 269 degrees the step
  // is 1 degree, about 1.01 days.
  for (int i = 0; i < 6; ++i) {
    double delta = NormalizeDegrees(270.0 - SolarLongitude(jde));
    // Past the solstice the angle is taken backwards: at 271 degrees the normalized 359 becomes
    // -1, where otherwise the search would run on to the next year's solstice.
    if (delta > 180) delta -= 360;
    jde += delta * kTropicalYear / 360.0;
  }
  return LocalDay(aKind, UniversalFromDynamical(jde));
}

// The number of the 30-degree sector the sun is in when local day aDay begins.
int32_t MajorTerm(int32_t aKind, int64_t aDay) {
  double jde = DynamicalFromUniversal(LocalMidnight(aKind, aDay));
  // The remainder folds a longitude rounded up to 360 into sector 0.
  return int32_t(SolarLongitude(jde) / 30.0) % 12;
}

}  // namespace

// Counts years from March, so that a leap day falls at the end of its year and the month offsets
// stay fixed. 2000-02-05 has y 1999, era 4, year of era 399 and day of year 341, which gives
// 584388 + 146072 - 719468 = 10992. Nothing is checked: a day past the month's end runs on into
// the next month.
int64_t EpochDayFromIso(int32_t aYear, int32_t aMonth, int32_t aDay) {
  int64_t y = int64_t(aYear) - (aMonth <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and year
  // of era 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yearOfEra = y - era * 400;
  int64_t monthFromMarch = aMonth > 2 ? aMonth - 3 : aMonth + 9;
  int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + aDay - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

IsoDate IsoFromEpochDay(int64_t aDay) {
  int64_t z = aDay + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last divisor matters only on an era's last
  // day, 146096, which would otherwise count as year 400 instead of 399.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  IsoDate date;
  date.mDay = int32_t(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  date.mMonth = int32_t(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  date.mYear = int32_t(yearOfEra + era * 400 + (date.mMonth <= 2 ? 1 : 0));
  return date;
}

void LunisolarDate::MonthCode(std::string& aSink) const {
  int32_t number = MonthCodeNumber();
  // Codes 14 to 25 are leap months: 17 becomes "M04L".
  bool leap = number > 13;
  if (leap) number -= 13;
  aSink.assign("M");
  aSink.push_back(char('0' + number / 10));
  aSink.push_back(char('0' + number % 10));
  if (leap) aSink.push_back('L');
}

int32_t LunisolarDate::DaysInMonth() const {
  // For the last month this reads the next year's first day, which mStarts holds as its extra
  // entry.
  return int32_t(mYear.mStarts[mOrdinal] - mYear.mStarts[mOrdinal - 1]);
}

int32_t LunisolarDate::DaysInYear() const {
  return int32_t(mYear.mStarts[mYear.mMonthCount] - mYear.mStarts[0]);
}

int32_t LunisolarDate::DayOfYear() const {
  return int32_t(mYear.mStarts[mOrdinal - 1] - mYear.mStarts[0]) + mDay;
}

int64_t LunisolarDate::EpochDay() const { return mYear.mStarts[mOrdinal - 1] + mDay - 1; }

IsoDate LunisolarDate::ToIso() const { return IsoFromEpochDay(EpochDay()); }

std::unique_ptr<LunisolarCalendar> LunisolarCalendar::Create(int32_t aKind) {
  if (aKind != kChineseCalendarKind && aKind != kDangiCalendarKind) return nullptr;
  return std::unique_ptr<LunisolarCalendar>(new LunisolarCalendar(aKind));
}

// The reference points into the cache, where slots are reused in turn, so it must not be kept
// across further calls for other years. aYear is not range-checked here.
const LunisolarYear& LunisolarCalendar::Year(int32_t aYear) {
  for (int i = 0; i < kCacheSize; ++i) {
    if (mCached[i] && mCache[i].mYear == aYear) return mCache[i];
  }
  // The eleventh months of the three solstice years around aYear, as new-moon indexes.
  int64_t eleventh[3];
  // The year sought starts in the first span and ends in the second, so both spans must be known
  // to place its leap month.
  for (int i = 0; i < 3; ++i) {
    eleventh[i] = NewMoonOnOrBefore(mKind, WinterSolsticeDay(mKind, aYear - 1 + i));
  }
  // Local days on which the months begin, from the first eleventh month to the last.
  int64_t count = eleventh[2] - eleventh[0];
  int64_t starts[28];
  for (int64_t i = 0; i <= count && i < 28; ++i) starts[i] = NewMoonDay(mKind, eleventh[0] + i);
  // In a solstice year of thirteen months the first month without a major term is a leap month.
  bool leap[27] = {};
  for (int span = 0; span < 2; ++span) {
    int64_t first = eleventh[span] - eleventh[0];
    int64_t last = eleventh[span + 1] - eleventh[0];
    if (last - first != 13) continue;
    for (int64_t i = first; i < last; ++i) {
      // Equal sectors at the starts of this month and the next mean that the sun crossed no
      // multiple of 30 degrees in between.
      if (MajorTerm(mKind, starts[i]) == MajorTerm(mKind, starts[i + 1])) {
        leap[i] = true;
        break;
      }
    }
  }
  // Number the months from the first eleventh month on; the year runs from the first month
  // numbered 1 to the next.
  uint8_t numbers[27];
  int32_t number = 11;
  numbers[0] = 11;
  int64_t firstMonth = -1, nextYear = -1;
  for (int64_t i = 1; i < count && i < 27; ++i) {
    if (!leap[i]) number = number % 12 + 1;
    // A leap month leaves the running number alone and stores it plus 13, so a leap first month is
    // 14 and is not taken for a new year by the test below.
    numbers[i] = uint8_t(leap[i] ? number + 13 : number);
    if (numbers[i] == 1) {
      if (firstMonth < 0) {
        firstMonth = i;
      } else if (nextYear < 0) {
        nextYear = i;
      }
    }
  }
  LunisolarYear& year = mCache[mNextSlot];
  mCached[mNextSlot] = true;
  mNextSlot = (mNextSlot + 1) % kCacheSize;
  year.mYear = aYear;
  year.mMonthCount = int32_t(nextYear - firstMonth);
  for (int32_t i = 0; i <= year.mMonthCount; ++i) year.mStarts[i] = starts[firstMonth + i];
  // Entries past the month count may be left from the slot's former year, so readers must stop at
  // mMonthCount.
  for (int32_t i = 0; i < year.mMonthCount; ++i) year.mCodes[i] = numbers[firstMonth + i];
  return year;
}

std::optional<LunisolarDate> LunisolarCalendar::DateFromCodes(std::string_view aEra,
                                                             int32_t aYear,
                                                             std::string_view aMonthCode,
                                                             int32_t aDay) {
  if (!aEra.empty() || aYear < kLunisolarMinYear || aYear > kLunisolarMaxYear) return std::nullopt;
  if ((aMonthCode.size() != 3 && aMonthCode.size() != 4) || aMonthCode[0] != 'M' ||
      aMonthCode[1] < '0' || aMonthCode[1] > '9' || aMonthCode[2] < '0' || aMonthCode[2] > '9' ||
      (aMonthCode.size() == 4 && aMonthCode[3] != 'L')) {
    return std::nullopt;
  }
  int32_t number = (aMonthCode[1] - '0') * 10 + (aMonthCode[2] - '0');
  if (number < 1 || number > 12) return std::nullopt;
  if (aMonthCode.size() == 4) number += 13;
  const LunisolarYear& year = Year(aYear);
  for (int32_t i = 0; i < year.mMonthCount; ++i) {
    if (year.mCodes[i] != number) continue;
    if (aDay < 1 || aDay > year.mStarts[i + 1] - year.mStarts[i]) return std::nullopt;
    return LunisolarDate(year, i + 1, aDay);
  }
  return std::nullopt;
}

std::optional<LunisolarDate> LunisolarCalendar::DateFromIso(int32_t aYear, int32_t aMonth,
                                                           int32_t aDay) {
  if (aMonth < 1 || aMonth > 12 || aDay < 1 || aDay > 31) return std::nullopt;
  if (aYear <= kLunisolarMinYear || aYear > kLunisolarMaxYear) return std::nullopt;
  int64_t day = EpochDayFromIso(aYear, aMonth, aDay);
  IsoDate check = IsoFromEpochDay(day);
  // Catches days the month does not have: 2001-02-30 comes back as 2 March.
  if (check.mMonth != aMonth || check.mDay != aDay) return std::nullopt;
  // Years are counted in solstice years, which the Gregorian year outlasts by a day in about
  // 3,200 years: far from the present a lunisolar year is not named after the Gregorian year it
  // begins in, so the year is found from the count rather than from the Gregorian year.
  constexpr int64_t kNewYear2000 = 10992;  // 2000-02-05
  // floor puts day 10991, the eve of that new year, in 1999, where a cast would give 2000.
  int64_t estimate = 2000 + int64_t(floor(double(day - kNewYear2000) / kTropicalYear));
  int32_t yearNumber = int32_t(std::clamp<int64_t>(estimate, kLunisolarMinYear, kLunisolarMaxYear));
  const LunisolarYear* year = &Year(yearNumber);
  while (day < year->mStarts[0] && yearNumber > kLunisolarMinYear) year = &Year(--yearNumber);
  // New year's day moves against the mean year, so the estimate can miss; this loop and the one
  // before it correct it and stop at the range's limits.
  while (day >= year->mStarts[year->mMonthCount] && yearNumber < kLunisolarMaxYear) {
    year = &Year(++yearNumber);
  }
  if (day < year->mStarts[0]) return std::nullopt;
  for (int32_t i = 0; i < year->mMonthCount; ++i) {
    // day is not before the first start, so the first month whose successor begins later holds it.
    if (day < year->mStarts[i + 1]) {
      return LunisolarDate(*year, i + 1, int32_t(day - year->mStarts[i]) + 1);
    }
  }
  return std::nullopt;
}

}  // namespace halvane::intl::calendar
