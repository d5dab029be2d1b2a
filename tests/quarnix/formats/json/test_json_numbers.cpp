// JSON numbers against python's json module reading them as exact Decimals.
// Python decides what each text means; the test checks that the reader keeps
// every value the decimal type can hold exactly, and that the truncating flag
// keeps the most fraction digits the type holds without touching the integer
// part.
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/formats.h>

#include "quarnix/base/fs/fs_scratch.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* For each line: "EXACT <value>" when the value fits a signed 64-bit number
 * with at most 255 places (18 for text without an exponent), "TRUNC <value>"
 * with the value cut toward zero at the most places that fit, or "OVER" when
 * even the integer part does not fit. */
const char *const oracle_py = R"PY(
import json, sys
from decimal import Decimal, getcontext, ROUND_DOWN
getcontext().prec = 2000
getcontext().Emax = 999999999
getcontext().Emin = -999999999
LO, HI = -2**63, 2**63 - 1
def text(v):
    if v == 0:
        return "0"
    return format(v.normalize(), "f")
for line in open(sys.argv[1]):
    s = line.strip()
    v = json.loads("[" + s + "]", parse_float=Decimal, parse_int=Decimal)[0]
    maxk = 255 if ("e" in s or "E" in s) else 18
    if not (LO <= int(v) <= HI):
        print("OVER")
        continue
    exp = v.normalize().as_tuple().exponent
    places = 0 if v == 0 else max(0, -exp)
    k = min(maxk, places)
    while True:
        t = v.quantize(Decimal(1).scaleb(-k), rounding=ROUND_DOWN)
        if LO <= int(t.scaleb(k)) <= HI:
            break
        k -= 1
    print(("EXACT " if t == v else "TRUNC ") + text(t))
)PY";

std::string digits(std::mt19937_64 &rng, size_t n, bool first_nonzero)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        int d = static_cast<int>(rng() % 10);
        /* Runs of zeros and nines are where carries and cuts go wrong. */
        switch (rng() % 6) {
        case 0: d = 0; break;
        case 1: d = 9; break;
        default: break;
        }
        if (i == 0 && first_nonzero && d == 0)
            d = 1 + static_cast<int>(rng() % 9);
        s += static_cast<char>('0' + d);
    }
    return s;
}

std::string make_number(std::mt19937_64 &rng)
{
    std::string s;
    if (rng() % 2)
        s += '-';
    const size_t int_len = rng() % 4 == 0 ? 1 : 1 + rng() % 24;
    if (int_len == 1 && rng() % 3 == 0)
        s += '0';
    else
        s += digits(rng, int_len, true);
    if (rng() % 3 != 0)
        s += "." + digits(rng, 1 + rng() % 26, false);
    if (rng() % 4 != 0) {
        s += (rng() % 2) ? 'e' : 'E';
        switch (rng() % 3) {
        case 0: s += '-'; break;
        case 1: s += '+'; break;
        default: break;
        }
        const uint64_t pick = rng() % 10;
        uint64_t       ex   = pick < 6 ? rng() % 20 : (pick < 9 ? rng() % 60 : rng() % 400);
        if (rng() % 8 == 0)
            s += '0';
        s += std::to_string(ex);
    }
    return s;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE       *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        out.clear();
    return out;
}

/* The reader's text of a one-number array, or "ERR <code>". */
std::string read_one(const std::string &num, uint32_t flags)
{
    const std::string doc = "[" + num + "]";
    M_json_error_t    err = M_JSON_ERROR_SUCCESS;
    M_json_node_t    *n   = M_json_read(doc.data(), doc.size(), flags, nullptr, &err, nullptr, nullptr);
    if (n == nullptr)
        return "ERR " + std::to_string(static_cast<int>(err));
    char buf[512];
    std::string out = M_json_get_value(M_json_array_at(n, 0), buf, sizeof(buf)) ? buf : "<novalue>";
    M_json_node_destroy(n);
    return out;
}

/* M_decimal_from_str's code and text. */
std::string from_str(const std::string &num)
{
    M_decimal_t        d;
    const char        *end = nullptr;
    M_decimal_retval_t rv  = M_decimal_from_str(num.data(), num.size(), &d, &end);
    if (rv != M_DECIMAL_SUCCESS && rv != M_DECIMAL_TRUNCATION)
        return "CODE " + std::to_string(static_cast<int>(rv));
    if (end != num.data() + num.size())
        return "<short end>";
    char buf[512];
    if (M_decimal_to_str(&d, buf, sizeof(buf)) != M_DECIMAL_SUCCESS)
        return "<to_str failed>";
    return std::string(rv == M_DECIMAL_TRUNCATION ? "TRUNC " : "EXACT ") + buf;
}

TEST(JsonNumbers, AgreeWithPythonDecimal)
{
    if (run("python3 -c 'print(1)'") != "1\n")
        GTEST_SKIP() << "python3 is not available";

    std::mt19937_64          rng(20261215);
    std::vector<std::string> nums = {
        "1.23456789E7", "2.5e+17", "0.12345678901e8", "123456789012345e-5", "1e-19", "5e18", "0.5e19",
        "-9223372036854775808", "9223372036854775808", "-0.000000000000000000001e21", "1e-255", "1e-256",
        "12345678901234567890123e-300", "0.99999999999999999999999", "99999999999999999999e-2",
    };
    for (int i = 0; i < 3000; i++)
        nums.push_back(make_number(rng));

    fs_scratch  tmp;
    std::string list;
    for (const auto &n : nums)
        list += n + "\n";
    tmp.write("nums.txt", list);
    tmp.write("oracle.py", oracle_py);
    std::istringstream expect(run("python3 " + tmp.path("oracle.py") + " " + tmp.path("nums.txt")));

    size_t      checked = 0;
    std::string line;
    for (const auto &n : nums) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(std::getline(expect, line));
        const bool  over  = line == "OVER";
        const bool  exact = line.rfind("EXACT ", 0) == 0;
        std::string value = over ? "" : line.substr(6);
        const std::string err22 = "ERR " + std::to_string(static_cast<int>(M_JSON_ERROR_INVALID_NUMBER));

        EXPECT_EQ(read_one(n, 0), exact ? value : err22);
        EXPECT_EQ(read_one(n, M_JSON_READER_ALLOW_DECIMAL_TRUNCATION), over ? err22 : value);
        EXPECT_EQ(from_str(n), over ? "CODE " + std::to_string(static_cast<int>(M_DECIMAL_OVERFLOW)) : line);
        checked++;
    }
    EXPECT_EQ(checked, nums.size());
}

} // namespace

namespace {

/* The longest decimal text there is (255 places) is written and given back. */
TEST(JsonNumbers, LongestDecimalWritten)
{
    const std::string doc = "[-1e-255]";
    M_json_node_t    *n   = M_json_read(doc.data(), doc.size(), 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(n, nullptr);
    const std::string text = "-0." + std::string(254, '0') + "1";
    size_t            len  = 0;
    char             *out  = M_json_write(n, 0, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "[\"" + text + "\"]");
    M_free(out);
    char *dup = M_json_get_value_dup(M_json_array_at(n, 0));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup), text);
    M_free(dup);
    M_json_node_destroy(n);
}

} // namespace
