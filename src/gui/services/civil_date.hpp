/*
 * Converts both ways between a calendar date and a day count, using years that start on 1 March,
 * grouped into 400-year eras of 146097 days.
 */
#pragma once
// Day counts of the proleptic Gregorian calendar from 1970-01-01.

#include <cstdint>

namespace vovere::gui::civil {

struct Date {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

constexpr std::int64_t days_from_date(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the shifted year before, which puts the leap day last:
  // 2000-02-29 uses 1999.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are lowered first: -1 gives era -1 and
  // year-of-era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr Date date_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_date(1970, 1, 1) == 0);
static_assert(days_from_date(2000, 3, 1) == 11017);
static_assert(date_from_days(11016).month == 2 && date_from_days(11016).day == 29);

}  // namespace vovere::gui::civil
