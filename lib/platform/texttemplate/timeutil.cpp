/*
 * Formats and parses times with layouts written as an example date, in the manner of Go's time
 * package, and moves instants between UTC, the local zone and named zones. NextChunk cuts a layout
 * into literal text and one element at a time; FormatTime and ParseTime both loop over it, so they
 * agree on what a layout means. TimeValue holds seconds since 1970 in UTC plus an offset, and the
 * offset is applied when ToCivil derives the calendar fields. DaysFromCivil is the reverse step
 * that ParseTime uses to get back to seconds. LocalAt attaches the system's local offset, while
 * LoadZone supplies offsets for InZone.
 */
#include "lib/platform/texttemplate/timeutil.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "lib/platform/format/format.h"

namespace vexo::texttemplate {

namespace {

// Indexed by month - 1. The short forms are the first three letters of these names, so there is no
// second table.
const char* const kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
// Sunday is index 0, matching the wday that ToCivil computes.
const char* const kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Layout elements. The order matters: FormatTime and ParseTime test for the Z-style zones with a
// range check from kISO8601TZ to kISO8601ColonSecondsTZ, so those five must stay contiguous and
// nothing else may be placed among them.
enum Std {
  kNone,
  kLongMonth_,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFrac0,
  kFrac9,
};

// One step through a layout: literal text, the element after it, and what remains. The views point
// into the layout passed to NextChunk, so its storage must outlive the Chunk.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  // Meaningful for kFrac0 and kFrac9: the number of 0s or 9s after the separator, and below it the
  // separator as written, '.' or ','.
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

// Tells a short name from the start of an ordinary word: "Jan" in "Janet" is followed by a
// lower-case letter and stays literal. An empty rest returns false, so a name ending the layout
// still counts.
bool StartsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
// substr clips at the end, so a pattern longer than the rest compares unequal; i itself must not
// exceed s.size(), or substr throws.
bool Has(std::string_view s, size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

// Finds the leftmost layout element by scanning for a character that can start one and then
// testing the candidates there. Where one pattern begins another, the longer is tested first, or
// its tail would leak out as literal text. With no element left, the whole input comes back as
// prefix with kNone, which is how both callers know to stop.
Chunk NextChunk(std::string_view l) {
  auto ret = [&](size_t i, Std s, size_t len) { return Chunk{l.substr(0, i), s, 0, '.', l.substr(i + len)}; };
  for (size_t i = 0; i < l.size(); ++i) {
    char c = l[i];
    switch (c) {
      case 'J':
        if (Has(l, i, "Jan")) {
          if (Has(l, i, "January")) return ret(i, kLongMonth_, 7);
          if (!StartsLower(l.substr(i + 3))) return ret(i, kMonth, 3);
        }
        break;
      case 'M':
        if (Has(l, i, "Mon")) {
          if (Has(l, i, "Monday")) return ret(i, kLongWeekDay, 6);
          if (!StartsLower(l.substr(i + 3))) return ret(i, kWeekDay, 3);
        }
        if (Has(l, i, "MST")) return ret(i, kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          // Indexed by the second digit, so "01" gives the month, "02" the day, and so on up to
          // "06" for the two-digit year.
          static const Std k0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return ret(i, k0x[l[i + 1] - '1'], 2);
        }
        if (Has(l, i, "002")) return ret(i, kZeroYearDay, 3);
        break;
      case '1':
        if (Has(l, i, "15")) return ret(i, kHour, 2);
        // A 1 that does not begin "15" is taken as the month, so a layout cannot carry a literal
        // 1; "10" means the month followed by a literal 0.
        return ret(i, kNumMonth, 1);
      case '2':
        if (Has(l, i, "2006")) return ret(i, kLongYear, 4);
        return ret(i, kDay, 1);
      case '_':
        if (Has(l, i, "_2")) {
          // "_2006" is a literal underscore and then the long year, not a padded day followed by
          // "006". The prefix therefore runs one past i and the suffix starts five past it.
          if (Has(l, i + 1, "2006")) return Chunk{l.substr(0, i + 1), kLongYear, 0, '.', l.substr(i + 5)};
          return ret(i, kUnderDay, 2);
        }
        if (Has(l, i, "__2")) return ret(i, kUnderYearDay, 3);
        break;
      case '3': return ret(i, kHour12, 1);
      case '4': return ret(i, kMinute, 1);
      case '5': return ret(i, kSecond, 1);
      case 'P':
        if (Has(l, i, "PM")) return ret(i, kPM, 2);
        break;
      case 'p':
        if (Has(l, i, "pm")) return ret(i, kpm, 2);
        break;
      case '-':
        // "-0700" is a prefix of "-070000", and "-07" of all the others, so the longest forms must
        // be tried first. A minus that matches none stays literal.
        if (Has(l, i, "-070000")) return ret(i, kNumSecondsTz, 7);
        if (Has(l, i, "-07:00:00")) return ret(i, kNumColonSecondsTZ, 9);
        if (Has(l, i, "-0700")) return ret(i, kNumTZ, 5);
        if (Has(l, i, "-07:00")) return ret(i, kNumColonTZ, 6);
        if (Has(l, i, "-07")) return ret(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (Has(l, i, "Z070000")) return ret(i, kISO8601SecondsTZ, 7);
        if (Has(l, i, "Z07:00:00")) return ret(i, kISO8601ColonSecondsTZ, 9);
        if (Has(l, i, "Z0700")) return ret(i, kISO8601TZ, 5);
        if (Has(l, i, "Z07:00")) return ret(i, kISO8601ColonTZ, 6);
        if (Has(l, i, "Z07")) return ret(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // A run followed by another digit is not a fraction: ".000" gives three digits, while
          // ".0001" is left as literal text up to the "01", which then reads as the month.
          if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
            Chunk k{l.substr(0, i), ch == '0' ? kFrac0 : kFrac9, static_cast<int>(j - i - 1), c, l.substr(j)};
            return k;
          }
        }
        break;
      default: break;
    }
  }
  return Chunk{l, kNone, 0, '.', {}};
}

// Appends x in decimal, padded with zeros to width digits. The sign is not counted in the width:
// -5 with width 4 gives "-0005". Width 0 means no padding.
void AppendInt(std::string& b, int64_t x, int width) {
  bool neg = x < 0;
  // Negating in unsigned arithmetic keeps the most negative int64_t well defined, where -x would
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  char buf[24];
  int n = 0;
  do {
    // Digits come out lowest first and are appended in reverse below; do-while makes zero yield
    // one digit.
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) b += '-';
  for (int k = n; k < width; ++k) b += '0';
  while (n) b += buf[--n];
}

}  // namespace

// Returns days since 1970-01-01 in the proleptic Gregorian calendar. The year is counted from
// March, so the leap day falls at its end and month lengths follow one linear formula. Example:
// 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
// 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted by 399 first to get the floor; this
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Splits an instant into calendar fields as seen at t.offset. This inverts DaysFromCivil: days are
// grouped into 400-year eras of 146097 days, then year, March-based month and day are peeled off.
Civil ToCivil(const TimeValue& t) {
  int64_t s = t.sec + t.offset;
  // Rounds down, not toward zero, so rem is never negative: s = -1 gives day -1 and rem 86399,
  // which is 23:59:59 on 1969-12-31.
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.min = static_cast<int>(rem % 3600 / 60);
  c.sec = static_cast<int>(rem % 60);
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The correction terms take out the leap days before dividing by 365; without them the last days
  // of a leap cycle would land in the following year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February,
  // which belong to the next civil year; hence the increment below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  c.year = y + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  // One-based: 1 January is day 1.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder takes the sign of days + 4, so dates before 1970 may need 7 added: day -5 gives
  // -1, which becomes 6, Saturday.
  c.wday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

// Renders t by walking the layout: each pass copies the literal prefix, writes one element and
// continues with the suffix. Text after the last element arrives as the prefix of a kNone chunk,
// so it must be appended before the break.
std::string FormatTime(const TimeValue& t, std::string_view layout) {
  Civil c = ToCivil(t);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk k = NextChunk(layout);
    b.append(k.prefix);
    if (k.std == kNone) break;
    layout = k.suffix;
    switch (k.std) {
      // Adding 100 keeps the two digits non-negative for negative years: -1 gives 99.
      case kYear: AppendInt(b, (c.year % 100 + 100) % 100, 2); break;
      case kLongYear: AppendInt(b, c.year, 4); break;
      case kMonth: b.append(kLongMonth[c.month - 1], 3); break;
      case kLongMonth_: b += kLongMonth[c.month - 1]; break;
      case kNumMonth: AppendInt(b, c.month, 0); break;
      case kZeroMonth: AppendInt(b, c.month, 2); break;
      case kWeekDay: b.append(kLongDay[c.wday], 3); break;
      case kLongWeekDay: b += kLongDay[c.wday]; break;
      case kDay: AppendInt(b, c.day, 0); break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay: AppendInt(b, c.day, 2); break;
      case kUnderYearDay:
        if (c.yday < 100) b += ' ';
        if (c.yday < 10) b += ' ';
        AppendInt(b, c.yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, c.yday, 3); break;
      case kHour: AppendInt(b, c.hour, 2); break;
      // Midnight and noon both show as 12: hour 0 gives 12, 13 gives 1.
      case kHour12: AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case kZeroHour12: AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case kMinute: AppendInt(b, c.min, 0); break;
      case kZeroMinute: AppendInt(b, c.min, 2); break;
      case kSecond: AppendInt(b, c.sec, 0); break;
      case kZeroSecond: AppendInt(b, c.sec, 2); break;
      case kPM: b += c.hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += c.hour >= 12 ? "pm" : "am"; break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        // The Z-style elements print a bare Z at offset zero; the numeric ones print +00 forms
        // instead.
        bool iso = k.std >= kISO8601TZ && k.std <= kISO8601ColonSecondsTZ;
        if (iso && t.offset == 0) {
          b += 'Z';
          break;
        }
        // Works in whole minutes, with the sign written first and the rest printed from
        // magnitudes: -12600 gives -210, so '-', then 03 and 30.
        int zone = t.offset / 60;
        int absoff = t.offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoff = -absoff;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (k.std == kISO8601ColonTZ || k.std == kNumColonTZ || k.std == kISO8601ColonSecondsTZ ||
            k.std == kNumColonSecondsTZ)
          b += ':';
        if (k.std != kNumShortTZ && k.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (k.std == kISO8601SecondsTZ || k.std == kNumSecondsTz || k.std == kNumColonSecondsTZ ||
            k.std == kISO8601ColonSecondsTZ) {
          if (k.std == kNumColonSecondsTZ || k.std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoff % 60, 2);
        }
        break;
      }
      case kTZ:
        // Without a zone name the offset stands in for it, as in +0530.
        if (!t.zone.empty()) {
          b += t.zone;
        } else {
          int zone = t.offset / 60;
          if (zone < 0) {
            b += '-';
            zone = -zone;
          } else {
            b += '+';
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case kFrac0:
      case kFrac9: {
        std::string digits;
        AppendInt(digits, t.nsec, 9);
        // Cuts rather than rounds, at nine digits at most: nsec 987654321 under ".000" gives
        // "987".
        digits.resize(static_cast<size_t>(k.frac_digits > 9 ? 9 : k.frac_digits));
        if (k.std == kFrac9) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        b += k.frac_sep;
        b += digits;
        break;
      }
      default: break;
    }
  }
  return b;
}

namespace {

// Builds a local TimeValue, looking up the offset and abbreviation in force at that very second,
// so daylight saving is reflected. If localtime_r fails, offset and zone keep their defaults, but
// local is still set.
TimeValue LocalAt(int64_t sec, int32_t nsec) {
  TimeValue t;
  t.sec = sec;
  t.nsec = nsec;
  t.local = true;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) != nullptr) {
    t.offset = static_cast<int32_t>(tm.tm_gmtoff);
    t.zone = tm.tm_zone != nullptr ? tm.tm_zone : "UTC";
  }
  return t;
}

// A zone from the system's zone database (TZif, version 2 data).
struct ZoneInfo {
  // Transition times in UTC seconds, as stored in the file. idx runs parallel to it and gives the
  // entry of types that takes effect at each one.
  std::vector<int64_t> trans;
  std::vector<uint8_t> idx;
  struct Type {
    // Seconds to add to UTC to get local time.
    int32_t off;
    std::string abbr;
  };
  std::vector<Type> types;
};

// Reads a zone file into z and returns false if the name is refused or the file is missing or
// malformed; z may then be partly filled and should be discarded. On success types is not empty
// and each idx entry is within it, which InZone relies on when indexing.
bool LoadZone(std::string_view name, ZoneInfo& z) {
  // The name is joined to a directory path, so absolute names, ".." and backslashes are refused to
  // keep the lookup beneath that directory.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  std::ifstream f("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!f) return false;
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // TZif numbers are big-endian. Reads past the end give 0 instead of touching memory outside the
  // buffer.
  auto be32 = [&](size_t p) -> int64_t {
    if (p + 4 > d.size()) return 0;
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(d[p])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(d[p + 1])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(d[p + 2])) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(d[p + 3])));
  };
  auto be64 = [&](size_t p) -> int64_t {
    return static_cast<int64_t>((static_cast<uint64_t>(be32(p)) << 32) | static_cast<uint32_t>(be32(p + 4)));
  };
  if (d.size() < 44 || d.compare(0, 4, "TZif") != 0) return false;
  auto counts = [&](size_t p, int64_t c[6]) {
    // The six counts follow the magic, version byte and reserved bytes, which take up the first 20
    // of the 44 header bytes.
    for (int k = 0; k < 6; ++k) c[k] = be32(p + 20 + 4 * k);
  };
  int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  counts(0, c);
  // Size of the first data block, which uses 32-bit times: 5 bytes per transition (time and type
  // index), 6 per type, 8 per leap second, and 1 for each remaining item. With 2 transitions, 1
  // type and 4 abbreviation bytes it is 20, so the second header starts at 64.
  size_t v1len = static_cast<size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
  size_t p = 44;
  int tsize = 4;
  // From version 2 on, the same data is repeated after the first block with 64-bit times, under
  // its own header and counts. Older files are read from the first block.
  if (d[4] >= '2') {
    p = 44 + v1len;
    if (p + 44 > d.size() || d.compare(p, 4, "TZif") != 0) return false;
    counts(p, c);
    p += 44;
    tsize = 8;
  }
  // Covers the parts read below. Checking it up front is what lets the loops index d directly. At
  // least one type is required, since InZone falls back to type 0.
  size_t need = static_cast<size_t>(c[3] * (tsize + 1) + c[4] * 6 + c[5]);
  if (c[3] < 0 || c[4] <= 0 || c[5] < 0 || p + need > d.size()) return false;
  for (int64_t k = 0; k < c[3]; ++k) z.trans.push_back(tsize == 8 ? be64(p + k * 8) : be32(p + k * 4));
  p += static_cast<size_t>(c[3] * tsize);
  for (int64_t k = 0; k < c[3]; ++k) z.idx.push_back(static_cast<uint8_t>(d[p + k]));
  p += static_cast<size_t>(c[3]);
  // Abbreviations sit after the 6-byte type records as one pool of NUL-terminated strings; byte 5
  // of a record is an offset into that pool.
  size_t abbrs = p + static_cast<size_t>(c[4] * 6);
  for (int64_t k = 0; k < c[4]; ++k) {
    ZoneInfo::Type t;
    t.off = static_cast<int32_t>(be32(p + k * 6));
    size_t ai = static_cast<uint8_t>(d[p + k * 6 + 5]);
    size_t a = abbrs + ai;
    while (a < abbrs + c[5] && d[a] != 0) t.abbr += d[a++];
    z.types.push_back(std::move(t));
  }
  for (uint8_t i : z.idx) {
    if (i >= z.types.size()) return false;
  }
  return true;
}

}  // namespace

// Same instant with local offset and zone. LocalAt builds a fresh value, so the monotonic reading
// has to be carried over by hand.
TimeValue InLocal(const TimeValue& t) {
  TimeValue r = LocalAt(t.sec, t.nsec);
  r.mono = t.mono;
  return r;
}

TimeValue Now() {
  // Set once, on the first call, and the base for each later monotonic reading in the process.
  static const auto start = std::chrono::steady_clock::now();
  auto now = std::chrono::system_clock::now();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Rounds down so nsec stays within 0 to 999999999 even before 1970: ns = -1 gives sec -1 and
  // nsec 999999999.
  int64_t sec = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  TimeValue t = LocalAt(sec, static_cast<int32_t>(ns - sec * 1000000000));
  // Adding 1 keeps the reading above zero even on the first call.
  t.mono = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() + 1;
  return t;
}

// Re-expresses the same instant in another zone: offset, zone and local change, while the rest is
// copied from t. Empty and "UTC" mean UTC, "Local" the system zone; other names are read from the
// zone database on each call, and an unknown one is an error.
errors::Result<TimeValue> InZone(const TimeValue& t, std::string_view zone) {
  if (zone.empty() || zone == "UTC") {
    TimeValue r = t;
    r.offset = 0;
    r.zone = "UTC";
    r.local = false;
    return r;
  }
  if (zone == "Local") return InLocal(t);
  ZoneInfo z;
  if (!LoadZone(zone, z)) return errors::Fail(Error::New("unknown time zone " + std::string(zone)));
  TimeValue r = t;
  r.local = false;
  // Type 0 is the starting choice, which also covers a zone with no transitions.
  size_t ti = 0;
  // Before the first transition the first standard type applies.
  for (size_t k = 0; k < z.trans.size(); ++k) {
    // The last transition at or before t wins, and stopping early relies on ascending times. With
    // transitions at 100 and 200, t.sec 150 uses the type set at 100.
    if (z.trans[k] <= t.sec) ti = z.idx[k];
    else break;
  }
  if (!z.trans.empty() && t.sec < z.trans[0]) ti = 0;
  r.offset = z.types[ti].off;
  r.zone = z.types[ti].abbr;
  return r;
}

// ---- parsing -------------------------------------------------------------

namespace {

// Two message forms: an empty msg names the layout element and the text that failed it; otherwise
// elem and valueElem are ignored and msg is appended directly, so callers begin it with ": ".
std::string ParseErr(std::string_view layout, std::string_view value, std::string_view elem,
                     std::string_view valueElem, std::string_view msg) {
  if (msg.empty()) {
    return "parsing time " + format::Quote(value) + " as " + format::Quote(layout) + ": cannot parse " +
           format::Quote(valueElem) + " as " + format::Quote(elem);
  }
  return "parsing time " + format::Quote(value) + std::string(msg);
}

// Takes two digits if present, or a single one unless fixed is set, and advances s past them. From
// "7:30" it reads 7 when not fixed and fails when fixed. On failure s and out are untouched.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  if (s.size() < 2 || s[1] < '0' || s[1] > '9') {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Takes exactly n digits; s and out change only if all of them are digits.
bool GetDigits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// Matches the start of s against the table without regard to ASCII case and consumes the match. A
// non-zero len compares just that many letters of each name, 3 for the short forms. Returns the
// index, or -1 with s unchanged.
int Lookup(std::string_view& s, const char* const* tab, int n, size_t len) {
  for (int i = 0; i < n; ++i) {
    std::string_view name = tab[i];
    if (len) name = name.substr(0, len);
    if (s.size() >= name.size()) {
      bool eq = true;
      for (size_t k = 0; k < name.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(s[k])) != std::tolower(static_cast<unsigned char>(name[k]))) {
          eq = false;
          break;
        }
      }
      if (eq) {
        s.remove_prefix(name.size());
        return i;
      }
    }
  }
  return -1;
}

}  // namespace

// Parses in two phases: the loop consumes value in step with the layout and gathers raw fields,
// then the code after it settles AM/PM, day of year, defaults and zone, which may depend on
// elements in any order. Fields the layout lacks default to year 1, January, the 1st, midnight.
errors::Result<TimeValue> ParseTime(std::string_view layout0, std::string_view value0) {
  std::string_view layout = layout0, value = value0;
  // -1 marks month, day and yday as not seen, so defaults and the day-of-year conversion can be
  // decided after the loop.
  int year = 1, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pmSet = false, amSet = false;
  int zoneOffset = -1;
  bool haveZone = false;
  std::string zoneName;
  while (true) {
    Chunk k = NextChunk(layout);
    // The element as spelled in the layout, kept for error messages; hold below keeps the value
    // text from before the element consumed any of it.
    std::string_view stdstr = layout.substr(k.prefix.size(), layout.size() - k.prefix.size() - k.suffix.size());
    // The literal prefix must match, with runs of spaces treated loosely as Go does not.
    if (value.substr(0, k.prefix.size()) != k.prefix) {
      return errors::Fail(Error::New(ParseErr(layout0, value0, k.prefix, value, "")));
    }
    value.remove_prefix(k.prefix.size());
    if (k.std == kNone) {
      if (!value.empty()) {
        return errors::Fail(Error::New(ParseErr(layout0, value0, "", "", ": extra text: " + format::Quote(value))));
      }
      break;
    }
    layout = k.suffix;
    std::string_view hold = value;
    bool ok = true;
    std::string rangeErr;
    switch (k.std) {
      case kYear: {
        int y;
        ok = GetDigits(value, 2, y);
        // Two-digit years pivot at 69: 69 is 1969 and 68 is 2068.
        if (ok) year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear: ok = GetDigits(value, 4, year); break;
      case kMonth:
        // Adding 1 turns the index into a month number and a miss into 0, which the next line
        // rejects.
        month = Lookup(value, kLongMonth, 12, 3) + 1;
        ok = month > 0;
        break;
      case kLongMonth_:
        month = Lookup(value, kLongMonth, 12, 0) + 1;
        ok = month > 0;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, k.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) rangeErr = "month";
        break;
      // The weekday must be a valid name but is then dropped; it is not compared with the date.
      case kWeekDay: ok = Lookup(value, kLongDay, 7, 3) >= 0; break;
      case kLongWeekDay: ok = Lookup(value, kLongDay, 7, 0) >= 0; break;
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (k.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, k.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay: {
        while (k.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetDigits(value, k.std == kZeroYearDay ? 3 : std::min<size_t>(3, value.size()), yday);
        break;
      }
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) rangeErr = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, k.std == kZeroHour12, hour);
        if (ok && (hour < 0 || hour > 12)) rangeErr = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, k.std == kZeroMinute, min);
        if (ok && (min < 0 || min >= 60)) rangeErr = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, k.std == kZeroSecond, sec);
        if (ok && (sec < 0 || sec >= 60)) rangeErr = "second";
        // A fractional second may follow even when the layout has none.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && value[1] >= '0' && value[1] <= '9') {
          Chunk nk = NextChunk(layout);
          // When the layout's very next element is a fraction, the digits are left for that case.
          // Otherwise they are absorbed here: "07.25" against "05" gives 7 seconds and nsec
          // 250000000.
          if (nk.prefix.empty() && (nk.std == kFrac0 || nk.std == kFrac9)) break;
          size_t n = 1;
          while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
          std::string frac(value.substr(1, n - 1));
          // Pads or cuts to nine digits, which makes the number nanoseconds and keeps it small
          // enough for stoi.
          frac.resize(9, '0');
          nsec = std::stoi(frac.substr(0, 9));
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        // The hour may not have been read yet, so only a flag is set here. The letter case must
        // match the layout's.
        if (value.substr(0, 2) == (k.std == kPM ? "PM" : "pm")) pmSet = true;
        else if (value.substr(0, 2) == (k.std == kPM ? "AM" : "am")) amSet = true;
        else ok = false;
        if (ok) value.remove_prefix(2);
        break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        bool iso = k.std >= kISO8601TZ && k.std <= kISO8601ColonSecondsTZ;
        if (iso && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          haveZone = true;
          zoneOffset = 0;
          zoneName = "UTC";
          break;
        }
        if (value.empty() || (value[0] != '+' && value[0] != '-')) {
          ok = false;
          break;
        }
        int sign = value[0] == '-' ? -1 : 1;
        value.remove_prefix(1);
        int hh = 0, mm = 0, ss = 0;
        bool colon = k.std == kISO8601ColonTZ || k.std == kNumColonTZ || k.std == kISO8601ColonSecondsTZ ||
                     k.std == kNumColonSecondsTZ;
        // Hours are always present, minutes unless the short form is used, and seconds just in the
        // seconds forms; each later part needs a colon before it if the layout has one.
        ok = GetDigits(value, 2, hh);
        if (ok && k.std != kNumShortTZ && k.std != kISO8601ShortTZ) {
          if (colon) {
            ok = !value.empty() && value[0] == ':';
            if (ok) value.remove_prefix(1);
          }
          ok = ok && GetDigits(value, 2, mm);
        }
        if (ok && (k.std == kISO8601SecondsTZ || k.std == kNumSecondsTz || k.std == kNumColonSecondsTZ ||
                   k.std == kISO8601ColonSecondsTZ)) {
          if (colon) {
            ok = !value.empty() && value[0] == ':';
            if (ok) value.remove_prefix(1);
          }
          ok = ok && GetDigits(value, 2, ss);
        }
        if (ok) {
          haveZone = true;
          // The sign applies to the whole sum: "-03:30" is -(10800 + 1800), or -12600.
          zoneOffset = sign * (hh * 3600 + mm * 60 + ss);
        }
        break;
      }
      case kTZ: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          haveZone = true;
          zoneOffset = 0;
          zoneName = "UTC";
          break;
        }
        size_t n = 0;
        while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') ++n;
        // A name other than UTC gives no offset, so haveZone stays as it was and the name is
        // resolved after the loop. Three capitals are the minimum; a longer run such as "CEST" is
        // taken whole.
        ok = n >= 3;
        if (ok) {
          zoneName = std::string(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case kFrac0: {
        // This form demands as many digits as the layout has zeros, plus the separator, which may
        // be '.' or ',' whichever the layout uses.
        size_t ndigit = 1 + static_cast<size_t>(k.frac_digits);
        if (value.size() < ndigit || (value[0] != '.' && value[0] != ',')) {
          ok = false;
          break;
        }
        std::string frac(value.substr(1, ndigit - 1));
        for (char ch : frac) {
          if (ch < '0' || ch > '9') ok = false;
        }
        if (!ok) break;
        frac.resize(9, '0');
        nsec = std::stoi(frac.substr(0, 9));
        value.remove_prefix(ndigit);
        break;
      }
      case kFrac9: {
        // This form is optional: with no fraction in the value, nothing is consumed and parsing
        // goes on.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || value[1] < '0' || value[1] > '9') break;
        size_t n = 1;
        while (n < value.size() && n < 10 && value[n] >= '0' && value[n] <= '9') ++n;
        std::string frac(value.substr(1, n - 1));
        frac.resize(9, '0');
        nsec = std::stoi(frac);
        value.remove_prefix(n);
        break;
      }
      default: break;
    }
    if (!rangeErr.empty()) {
      return errors::Fail(Error::New(ParseErr(layout0, value0, "", "", ": " + rangeErr + " out of range")));
    }
    if (!ok) {
      return errors::Fail(Error::New(ParseErr(layout0, value0, stdstr, hold, "")));
    }
  }
  // 12 PM stays 12 and 12 AM becomes 0, while 3 PM becomes 15.
  if (pmSet && hour < 12) hour += 12;
  else if (amSet && hour == 12) hour = 0;
  // Day of year is used when no month was given. Day 60 is 29 February in 2024 but 1 March in
  // 2023.
  if (yday >= 0 && month < 0) {
    int64_t d0 = DaysFromCivil(year, 1, 1) + yday - 1;
    TimeValue tmp;
    tmp.sec = d0 * 86400;
    Civil c = ToCivil(tmp);
    month = c.month;
    day = c.day;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // February is listed with 29 days; the leap test below rejects the 29th in other years. month is
  // 1 to 12 by now, which keeps the index in bounds.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) {
    return errors::Fail(Error::New(ParseErr(layout0, value0, "", "", ": day out of range")));
  }
  // Seconds as if the wall time were UTC. The branches below subtract whichever offset applies.
  int64_t wall = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + min * 60 + sec;
  TimeValue t;
  t.nsec = nsec;
  if (haveZone) {
    t.sec = wall - zoneOffset;
    TimeValue local = LocalAt(t.sec, nsec);
    // If the local zone has the same offset at that instant, and any name given agrees, the local
    // value is returned, so it carries the local abbreviation. Otherwise the value keeps a fixed
    // offset; if its zone is empty, FormatTime prints the offset for MST.
    if (local.offset == zoneOffset && (zoneName.empty() || zoneName == local.zone)) return local;
    t.offset = zoneOffset;
    t.zone = zoneName;
    if (zoneOffset == 0 && zoneName.empty()) t.zone = "";
    if (zoneOffset == 0 && zoneName == "UTC") t.zone = "UTC";
    return t;
  }
  if (!zoneName.empty()) {
    // A zone abbreviation alone: the local zone when it matches, else that name at offset zero.
    TimeValue local = LocalAt(wall, nsec);
    // The first lookup treats the wall time as UTC to get a likely offset; this one looks again at
    // the corrected instant, so the abbreviation compared is the one in force there.
    local = LocalAt(wall - local.offset, nsec);
    if (local.zone == zoneName) return local;
    t.sec = wall;
    t.offset = 0;
    t.zone = zoneName;
    return t;
  }
  // No zone: the wall time in the local zone.
  TimeValue guess = LocalAt(wall, nsec);
  TimeValue r = LocalAt(wall - guess.offset, nsec);
  // Near a daylight saving change the guess may fall on the wrong side. For 03:30 on 2024-03-10 in
  // New York the guess is -5 h, but the instant it yields is already at -4 h, so the conversion is
  // redone with that offset and gives 03:30 again.
  if (r.offset != guess.offset) r = LocalAt(wall - r.offset, nsec);
  return r;
}

}  // namespace vexo::texttemplate
