#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "gui/services/clocks.hpp"
#include "gui/services/text_format.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the life of the object; POSIX zone strings need no time-zone database.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Unix milliseconds of a UTC calendar time.
std::uint64_t utc_ms(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::uint64_t>(::timegm(&tm)) * 1000;
}

const UtcOffsetAt kLocal = local_utc_offset;

TEST(MessageTime, LabelsInUtc) {
  ZoneScope zone("UTC0");
  struct Case {
    std::uint64_t time;
    std::uint64_t now;
    std::string label;
  };
  const Case cases[] = {
      // ten minutes ago today
      {utc_ms(2024, 3, 5, 14, 3), utc_ms(2024, 3, 5, 14, 13), "14:03"},
      {utc_ms(2024, 3, 5, 9, 5), utc_ms(2024, 3, 5, 14, 13), "09:05"},
      {utc_ms(2024, 3, 4, 23, 59), utc_ms(2024, 3, 5, 0, 1), "Yesterday 23:59"},
      // New Year's Eve from New Year's Day
      {utc_ms(2023, 12, 31, 22, 0), utc_ms(2024, 1, 1, 10, 0), "Yesterday 22:00"},
      // the leap day is the day before 1 March in a leap year, 28 February otherwise
      {utc_ms(2024, 2, 29, 20, 0), utc_ms(2024, 3, 1, 8, 0), "Yesterday 20:00"},
      {utc_ms(2024, 2, 28, 20, 0), utc_ms(2024, 3, 1, 8, 0), "28 Feb 20:00"},
      {utc_ms(2023, 2, 28, 20, 0), utc_ms(2023, 3, 1, 8, 0), "Yesterday 20:00"},
      {utc_ms(2024, 1, 5, 9, 5), utc_ms(2024, 3, 5, 14, 13), "5 Jan 09:05"},
      {utc_ms(2023, 3, 5, 14, 3), utc_ms(2024, 3, 5, 14, 13), "5 Mar 2023 14:03"},
      {utc_ms(2023, 12, 30, 14, 3), utc_ms(2024, 1, 1, 0, 0), "30 Dec 2023 14:03"},
      // a future day, and tomorrow, take the date form
      {utc_ms(2024, 3, 7, 10, 0), utc_ms(2024, 3, 5, 14, 13), "7 Mar 10:00"},
      {utc_ms(2024, 3, 6, 0, 0), utc_ms(2024, 3, 5, 23, 59), "6 Mar 00:00"},
      {0, utc_ms(2024, 3, 5, 14, 13), "1 Jan 1970 00:00"},
      {kLocalTimeLimitMs - 1, utc_ms(2024, 3, 5, 14, 13), "31 Dec 9999 23:59"},
      {kLocalTimeLimitMs, utc_ms(2024, 3, 5, 14, 13), "--:--"},
      {~std::uint64_t{0}, utc_ms(2024, 3, 5, 14, 13), "--:--"},
      // no local form of now: the clock alone
      {utc_ms(2024, 3, 5, 14, 3), kLocalTimeLimitMs, "14:03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message_time(c.time, c.now, kLocal), c.label) << c.time << " at " << c.now;
  }
}

TEST(MessageTime, LabelsFollowTheLocalZoneAndItsSummerTime) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    std::uint64_t time;
    std::uint64_t now;
    std::string label;
  };
  const Case cases[] = {
      // 00:30 local is today although it is yesterday in UTC
      {utc_ms(2024, 3, 4, 23, 30), utc_ms(2024, 3, 5, 12, 0), "00:30"},
      {utc_ms(2024, 3, 4, 22, 59), utc_ms(2024, 3, 5, 8, 0), "Yesterday 23:59"},
      // New Year's Eve at 23:59 local, seen at 01:30 local on 1 January
      {utc_ms(2023, 12, 31, 22, 59), utc_ms(2024, 1, 1, 0, 30), "Yesterday 23:59"},
      {utc_ms(2023, 12, 31, 23, 30), utc_ms(2024, 1, 1, 0, 30), "00:30"},
      {utc_ms(2023, 12, 31, 22, 59), utc_ms(2024, 1, 2, 0, 30), "31 Dec 2023 23:59"},
      // leap day evening in local time
      {utc_ms(2024, 2, 29, 22, 30), utc_ms(2024, 3, 1, 6, 0), "Yesterday 23:30"},
      // each instant takes the offset in effect at that instant: before and after the
      // change to summer time on 31 March 2024 (01:00 UTC)
      {utc_ms(2024, 3, 31, 0, 30), utc_ms(2024, 3, 31, 10, 0), "01:30"},
      {utc_ms(2024, 3, 31, 1, 30), utc_ms(2024, 3, 31, 10, 0), "03:30"},
      {utc_ms(2024, 7, 1, 21, 59), utc_ms(2024, 7, 2, 6, 0), "Yesterday 23:59"},
      {kLocalTimeLimitMs, utc_ms(2024, 3, 5, 14, 13), "--:--"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message_time(c.time, c.now, kLocal), c.label) << c.time << " at " << c.now;
  }
}

TEST(LocalDateTime, CalendarFieldsWithTheOffsetAdded) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const auto leap = to_local_datetime(utc_ms(2024, 2, 29, 23, 30, 15) + 250, kLocal);
  ASSERT_TRUE(leap);
  EXPECT_EQ(*leap, (LocalDateTime{2024, 3, 1, 0, 30, 15, 250}));
  const auto summer = to_local_datetime(utc_ms(2024, 8, 1, 12, 0), kLocal);
  ASSERT_TRUE(summer);
  EXPECT_EQ(summer->hour, 14u);
  EXPECT_FALSE(to_local_datetime(kLocalTimeLimitMs, kLocal));
  // A zone that cannot tell gives UTC.
  const auto unknown = to_local_datetime(utc_ms(2024, 8, 1, 12, 0), [](std::int64_t) { return 0; });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->hour, 12u);
}

TEST(ByteSize, PowersOf1024WithTheirRounding) {
  struct Case {
    std::uint64_t size;
    std::string text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: ties go to even
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {5368709120 + 10737418, "5.01 GB"},
      {~std::uint64_t{0}, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.size), c.text) << c.size;
}

TEST(RelativeAge, WholeSecondsThenWholeMinutes) {
  const Instant now = Instant(1000h);
  struct Case {
    std::optional<Instant> instant;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "never"},   {now + 5s, "just now"}, {now, "just now"},
      {now - 999ms, "just now"}, {now - 1s, "1s ago"},   {now - 59900ms, "59s ago"},
      {now - 60s, "1m ago"},     {now - 3h, "180m ago"}, {now - 2h - 5min - 59s, "125m ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_relative_age(c.instant, now), c.text) << c.text;
}

TEST(OneLinePreview, LineFeedsAndCutsOnCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string preview;
  };
  const Case cases[] = {
      {"a\nb", 10, "a b"},
      {"a\r\nb", 10, "a\r b"},
      {"abcdef", 3, "abc..."},
      {"abc", 3, "abc"},
      {"", 1, ""},
      {"\n\n", 1, " ..."},
      // two-, three- and four-byte characters count one each
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z", 3, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80..."},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z", 4, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z"},
      {"\xe6\x97\xa5\xe6\x9c\xac", 1, "\xe6\x97\xa5..."},
      // bytes that are not UTF-8 count one each and stay as given
      {"\xff\xfe\x41", 2, "\xff\xfe..."},
      {"a\xe6\x97", 2, "a\xe6..."},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_preview(c.text, c.max), c.preview) << c.text;
  const std::string hundred(100, 'x');
  EXPECT_EQ(one_line_preview(hundred, 72), std::string(72, 'x') + "...");
}

TEST(StripWhitespace, TheWhiteSpaceSetOnly) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      // a pasted code: leading blank, no-break space inside, trailing line feed
      {" ABCD\xc2\xa0"
       "EFGH\n",
       "ABCDEFGH"},
      {"\t\v\f\r a", "a"},
      {"a\xc2\x85"
       "b\xe1\x9a\x80"
       "c\xe2\x80\x80"
       "d\xe2\x80\x8a"
       "e",
       "abcde"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xaf"
       "d\xe2\x81\x9f"
       "e\xe3\x80\x80",
       "abcde"},
      // not White_Space: zero width space, Mongolian vowel separator, the byte-order mark
      {"a\xe2\x80\x8b"
       "b\xe1\xa0\x8e"
       "c\xef\xbb\xbf",
       "a\xe2\x80\x8b"
       "b\xe1\xa0\x8e"
       "c\xef\xbb\xbf"},
      {"\xe6\x97\xa5 \xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_whitespace(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace vovere::gui
