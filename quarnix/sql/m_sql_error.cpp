// SQL result codes: texts and classes.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_printf.h>

#include <stdarg.h>

// Turns SQL result codes into fixed English texts and sorts them into classes that callers can act
// on. The error test lists the codes that count as success, the disconnect test is a plain range,
// and the rollback and fatal tests are built on those, so a change to a lower class shifts the
// ones above it. A small formatter fills message buffers owned by the caller.
void M_sql_set_error(char *error, size_t error_size, const char *fmt, ...)
{
    if (error == NULL || error_size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(error, error_size, fmt, ap);
    va_end(ap);
}

extern "C" const char *M_sql_error_string(M_sql_error_code err)
{
    switch (err) {
        case 0: return "Success";
        case 1: return "Success, rows may be available to fetch";
        case 100: return "Driver not found for specified driver name";
        case 101: return "Failed to dynamically load driver module";
        case 102: return "Driver version invalid";
        case 103: return "Driver connection string parameter validation failed";
        case 104: return "Failed to establish connection to server";
        case 105: return "Failed to authenticate against server";
        case 106: return "Connection to server has been lost";
        case 200: return "Invalid query format";
        case 201: return "A string was detected in the query, all strings must be bound";
        case 202: return "Multiple requests in a single query are not allowed";
        case 300: return "Can't execute query as statement hasn't been prepared";
        case 301: return "Wrong number of bound parameters provided for query";
        case 302: return "DB Driver failed to prepare the query for execution";
        case 400: return "Deadlock";
        case 410: return "Constraint failed";
        case 499: return "Failure (uncategorized)";
        case 500: return "Resource in use, invalid action";
        case 600: return "Invalid use";
        case 601: return "Invalid Data Type Conversion";
        case 700: return "Success - User Notification";
        case 701: return "Retry - User Notification";
        case 702: return "Failure - User Notification";
        case 703: return "Bypass - User Notification";
        case 999: return "UNSET. INTERNAL ONLY.";
        default: break;
    }
    // A code without a text ends up here, and the test below counts it as an error.
    return "UNKNOWN";
}

extern "C" bool M_sql_error_is_error(M_sql_error_code err)
{
    return !(err == 0 || err == 1 || err == 700 || err == 703);
}

extern "C" bool M_sql_error_is_disconnect(M_sql_error_code err)
{
    return err >= 100 && err <= 106;
}

extern "C" bool M_sql_error_is_rollback(M_sql_error_code err)
{
    // Code 701, the user's retry, ranks with a deadlock and the whole 100 to 106 range.
    return err == 400 || err == 701 || M_sql_error_is_disconnect(err);
}

extern "C" bool M_sql_error_is_fatal(M_sql_error_code err)
{
    // Errors that a rollback does not answer: 410 gives true, while 400 and 106 give false, as do
    // the success codes 0, 1, 700 and 703.
    return M_sql_error_is_error(err) && !M_sql_error_is_rollback(err);
}
