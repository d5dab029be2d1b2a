/* Time: wall clock, calendar breakdown in UTC and local time, monotonic
 * elapsed-time measurement, and conversion of time to and from text.
 *
 * Times are signed 64-bit seconds since 1970-01-01T00:00:00Z (proleptic
 * Gregorian calendar, no leap seconds). Elapsed times and differences are
 * milliseconds. Every text returned here belongs to the caller (M_free). */
#ifndef QUARNIX_BASE_M_TIME_H
#define QUARNIX_BASE_M_TIME_H

#include <quarnix/base/m_defs.h>

#include <sys/time.h>
#include <time.h>

M_BEGIN_IMPORTS

/* Seconds since the epoch. */
typedef int64_t M_time_t;

/* Seconds and microseconds. */
typedef struct {
    M_time_t tv_sec;
    int64_t  tv_usec;
} M_timeval_t;

/* Broken-down time. */
typedef struct {
    int64_t month;  /* 1 to 12 */
    int64_t day;    /* 1 to 31 */
    int64_t year;   /* full year */
    int64_t year2;  /* year mod 100 */
    int64_t hour;   /* 0 to 23 */
    int64_t min;    /* 0 to 59 */
    int64_t sec;    /* 0 to 60 */
    int64_t wday;   /* 0 = Sunday to 6 */
    int64_t yday;   /* 0 to 365 */
    int64_t isdst;  /* -1 unknown, 0 no, 1 yes */
    int64_t gmtoff; /* seconds east of UTC */
    char    abbr[32];
} M_time_tm_t;

/* Time-zone object. Functions that take one also accept NULL, meaning the
 * operating system's local zone. The library only calls the two adjust
 * callbacks; how objects are made (and what `type` and `data` mean) is up to
 * their maker. */
typedef M_time_t (*M_time_tz_adjust_fromlocal_t)(const void *data, const M_time_tm_t *tm);
typedef M_time_t (*M_time_tz_adjust_tolocal_t)(const void *data, M_time_t gmt, int64_t *isdst, const char **abbr);

typedef struct M_time_tz {
    uint32_t                     type;
    void                        *data;
    void                       (*destroy)(void *data);
    /* Seconds to add to the UTC reading of a local broken-down time. */
    M_time_tz_adjust_fromlocal_t adjust_fromlocal;
    /* Seconds east of UTC at the given instant; sets the daylight-saving flag
     * and, optionally, the zone abbreviation. */
    M_time_tz_adjust_tolocal_t   adjust_tolocal;
} M_time_tz_t;

M_API M_time_t M_time(void);
M_API bool M_time_gettimeofday(M_timeval_t *tv);

M_API void M_time_elapsed_start(M_timeval_t *start_tv);
M_API uint64_t M_time_elapsed(const M_timeval_t *start_tv);
M_API int64_t M_time_timeval_diff(const M_timeval_t *start_tv, const M_timeval_t *end_tv);

M_API time_t M_time_M_time_t_to_time_t(M_time_t t);
M_API void M_time_M_timeval_t_to_struct_timeval(const M_timeval_t *mtv, struct timeval *tv, bool allow_negative);

M_API int32_t M_time_days_in_month(int64_t year, int64_t month);
M_API bool M_time_is_valid_day(int64_t year, int64_t month, int64_t day);
M_API void M_time_normalize_tm(M_time_tm_t *tm);

M_API void M_time_togm(M_time_t t, M_time_tm_t *tm);
M_API M_time_t M_time_fromgm(M_time_tm_t *tm);
M_API void M_time_tolocal(M_time_t t, M_time_tm_t *ltime, const M_time_tz_t *tz);
M_API M_time_t M_time_fromlocal(M_time_tm_t *ltime, const M_time_tz_t *tz);

M_API char *M_time_to_str(const char *fmt, const M_time_tm_t *tm) M_WARN_UNUSED_RESULT M_MALLOC;
M_API const char *M_time_parsefmt(const char *s, const char *fmt, M_time_tm_t *tm);
M_API M_time_t M_time_from_str(const char *timestr, const M_time_tz_t *tz, bool default_end_of_day);

M_END_IMPORTS

#endif
