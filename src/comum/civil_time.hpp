#pragma once

#include <chrono>

namespace chancela {

// A moment as a calendar and a clock read it at `utc_offset` from UTC: the one breakdown behind
// every date the service writes (the record's time, the signature's /M, the seal's date).
struct CivilTime {
    int year;
    unsigned month;
    unsigned day;
    int hour;
    int minute;
    int second;
    int millisecond;
};

inline CivilTime civil_time(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utc_offset = {}) {
    using namespace std::chrono;
    const auto local = floor<milliseconds>(when) + utc_offset;
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss time(local - day);
    return {int(date.year()),
            unsigned(date.month()),
            unsigned(date.day()),
            int(time.hours().count()),
            int(time.minutes().count()),
            int(time.seconds().count()),
            int(time.subseconds().count())};
}

} // namespace chancela
