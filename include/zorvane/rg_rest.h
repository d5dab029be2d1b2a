/* REST route map: an HTTP request below "/api/" and the version marker v1
 * becomes the request dictionary of one API operation. The method and the
 * path choose the operation, the caller's credentials come from the HTTP
 * headers (Basic or API key), the parameters from path placeholders, the
 * query string or the body, and the operation's fixed "u_action" (and
 * "u_tab", "u_standin" or "u_sysinfo") is added. The request checks and the
 * operation's validator then apply as to any other request.
 *
 * rg_rest_init builds the map once (the parse calls build it on first use
 * too); afterwards any number of threads may parse at once. Every failure is
 * a result number with one text in the caller's error buffer; nothing is
 * logged here. */
#ifndef ZORVANE_RG_REST_H
#define ZORVANE_RG_REST_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/formats/m_http.h>

M_BEGIN_IMPORTS

#define REST_URL_PREFIX "/api/"

/* Parse results (HTTP status of each by rg_rest_result_to_http_code). */
typedef enum {
    RG_REST_SUCCESS          = 0,  /* 200 */
    RG_REST_MOREDATA         = 1,  /* 400: more bytes needed (raw-bytes entry only) */
    RG_REST_INVALIDUSE       = 2,  /* 400 "Invalid use" */
    RG_REST_NOT_REST         = 3,  /* 400 "Not a rest API location" */
    RG_REST_VERSION          = 4,  /* 404 "API version (%llu) not supported" */
    RG_REST_ENDPOINT         = 5,  /* 404 "Endpoint not supported", "Endpoint not found" */
    RG_REST_HTTP             = 6,  /* 400 "Failed to parse HTTP data: %s" */
    RG_REST_METHOD           = 7,  /* 405 "HTTP method %s not supported for this endpoint" */
    RG_REST_ENDPOINT_PARSE   = 8,  /* 400 "Failed to parse endpoint" */
    RG_REST_AUTH_MISSING     = 9,  /* 401 */
    RG_REST_AUTH_TYPE        = 10, /* 401 "Authorization type '%s', not supported" */
    RG_REST_AUTH_INVALID     = 11, /* 401 */
    RG_REST_CONTENT_TYPE     = 12, /* 415 "Content Type not supported" */
    RG_REST_BODY             = 13  /* 401 */
} rg_rest_result_t;

/* Parse flag: the operation answers with a report (no operation does). */
#define RG_REST_FLAG_REPORT 0x1u

/* Builds the operation registry and the route table (true). */
M_API bool rg_rest_init(void);
/* Frees them; parses must not run at the same time. */
M_API void rg_rest_deinit(void);

/* One parsed HTTP request -> *out (a new case-insensitive dictionary the
 * caller frees) on 0; *out is left alone on any other result. flags may be
 * NULL. A NULL or zero-length error buffer drops the text. */
M_API int rg_rest_parse_request(M_hash_dict_t **out, uint32_t *flags, const M_http_simple_read_t *request,
                                char *error, size_t error_len);
/* The same from raw bytes; *len_used gets the bytes of the HTTP request
 * read. 1 when more bytes are needed, 6 when they are no HTTP request. */
M_API int rg_rest_parse_request_data(M_hash_dict_t **out, const unsigned char *data, size_t len,
                                     size_t *len_used, char *error, size_t error_len);

/* 0 when the request's path lies under the prefix, 1 when not. */
M_API int rg_rest_request_is_rest(const M_http_simple_read_t *request);
/* 0 when the text starts with a method word, one blank and a path under the
 * prefix; 1 when not; 2 when it is too short to tell. */
M_API int rg_rest_request_is_rest_data(const char *text);
/* Consumes the prefix (ASCII case-insensitive; leading "/" of the input
 * skipped) and any "/" after it; false (nothing consumed) when it is not
 * there. */
M_API bool rg_rest_validate_url(M_parser_t *parser);

M_API uint32_t rg_rest_result_to_http_code(int result);

/* "Basic <base64 user:password>" -> *user, *password (new, M_free) on 0;
 * 10 for another scheme, 11 for undecodable data or no colon. A "|" in the
 * user name stands for ":". */
M_API int rg_rest_parse_basic_auth(const char *value, char **user, char **password, char *error,
                                   size_t error_len);

M_END_IMPORTS

#endif
