// Time parsing and conversion against the C library.
#include <benchmark/benchmark.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_time.h>

#include <cstdlib>
#include <ctime>
#include <cstring>

namespace {

const char *k_zoned = "2024-01-15 12:30:45 +01:00";
const char *k_local = "2024-01-15 12:30:45";

void pin_tz()
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

void BM_quarnix_from_str_zoned(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state)
        benchmark::DoNotOptimize(M_time_from_str(k_zoned, nullptr, false));
}
BENCHMARK(BM_quarnix_from_str_zoned);

void BM_strptime_timegm_zoned(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        strptime(k_zoned, "%Y-%m-%d %H:%M:%S %z", &tm);
        benchmark::DoNotOptimize(timegm(&tm) - tm.tm_gmtoff);
    }
}
BENCHMARK(BM_strptime_timegm_zoned);

/* A US date with a four-digit year and a zone: one of the common shapes
 * answered before the format table. */
const char *k_us = "12/31/2020 23:59:59 -0500";

void BM_quarnix_from_str_us_table(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state)
        benchmark::DoNotOptimize(M_time_from_str(k_us, nullptr, false));
}
BENCHMARK(BM_quarnix_from_str_us_table);

void BM_strptime_timegm_us(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        strptime(k_us, "%m/%d/%Y %H:%M:%S %z", &tm);
        benchmark::DoNotOptimize(timegm(&tm) - tm.tm_gmtoff);
    }
}
BENCHMARK(BM_strptime_timegm_us);

/* A two-digit year goes through the date forms of the format table (the
 * third one matches); the time and zone are a common shape. */
const char *k_us2 = "12/31/20 23:59:59 -0500";

void BM_quarnix_from_str_table(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state)
        benchmark::DoNotOptimize(M_time_from_str(k_us2, nullptr, false));
}
BENCHMARK(BM_quarnix_from_str_table);

void BM_strptime_timegm_table(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        strptime(k_us2, "%m/%d/%y %H:%M:%S %z", &tm);
        benchmark::DoNotOptimize(timegm(&tm) - tm.tm_gmtoff);
    }
}
BENCHMARK(BM_strptime_timegm_table);

/* An am/pm time after a two-digit-year date, local time: the date goes
 * through the table's date forms, the time (the 23rd form, " %H:%M:%S %P")
 * is read as a common shape. */
const char *k_ampm = "12/31/20 11:59:59 PM";

void BM_quarnix_from_str_table_ampm(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state)
        benchmark::DoNotOptimize(M_time_from_str(k_ampm, nullptr, false));
}
BENCHMARK(BM_quarnix_from_str_table_ampm);

void BM_strptime_mktime_table_ampm(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        strptime(k_ampm, "%m/%d/%y %I:%M:%S %p", &tm);
        tm.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&tm));
    }
}
BENCHMARK(BM_strptime_mktime_table_ampm);

void BM_quarnix_from_str_local(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state)
        benchmark::DoNotOptimize(M_time_from_str(k_local, nullptr, false));
}
BENCHMARK(BM_quarnix_from_str_local);

void BM_strptime_mktime_local(benchmark::State &state)
{
    pin_tz();
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        strptime(k_local, "%Y-%m-%d %H:%M:%S", &tm);
        tm.tm_isdst = -1;
        benchmark::DoNotOptimize(mktime(&tm));
    }
}
BENCHMARK(BM_strptime_mktime_local);

void BM_quarnix_parsefmt(benchmark::State &state)
{
    for (auto _ : state) {
        M_time_tm_t tm;
        std::memset(&tm, 0, sizeof(tm));
        benchmark::DoNotOptimize(M_time_parsefmt(k_local, "%Y-%m-%d %H:%M:%S", &tm));
    }
}
BENCHMARK(BM_quarnix_parsefmt);

void BM_strptime(benchmark::State &state)
{
    for (auto _ : state) {
        struct tm tm;
        std::memset(&tm, 0, sizeof(tm));
        benchmark::DoNotOptimize(strptime(k_local, "%Y-%m-%d %H:%M:%S", &tm));
    }
}
BENCHMARK(BM_strptime);

void BM_quarnix_togm(benchmark::State &state)
{
    M_time_t t = 1700000000;
    for (auto _ : state) {
        M_time_tm_t tm;
        M_time_togm(t++, &tm);
        benchmark::DoNotOptimize(tm);
    }
}
BENCHMARK(BM_quarnix_togm);

void BM_gmtime_r(benchmark::State &state)
{
    time_t t = 1700000000;
    for (auto _ : state) {
        struct tm tm;
        gmtime_r(&t, &tm);
        t++;
        benchmark::DoNotOptimize(tm);
    }
}
BENCHMARK(BM_gmtime_r);

} // namespace

BENCHMARK_MAIN();
