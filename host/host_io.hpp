// Requests and answers of the command-line host as text: key=value lines
// (a blank line ends a request; a value in double quotes may hold anything,
// an inner quote doubled) or JSON objects of text and number values.
#ifndef ZORVANE_HOST_HOST_IO_HPP
#define ZORVANE_HOST_HOST_IO_HPP

#include <zorvane/zv_dict.h>

#include <cstddef>

namespace zorvane::host {

// The next request in text from *pos on; *pos moves past it. NULL with
// err[0] == '\0' when only blank lines and comments ("#" lines) are left,
// NULL with the reason in err for malformed input.
zv_dict_t *read_request(const char *text, size_t len, size_t *pos, char *err, size_t err_len);

// One request from "key=value" command-line words; NULL with the reason in
// err for a word without "=" or with an empty key.
zv_dict_t *request_from_words(const char *const *words, size_t num, char *err, size_t err_len);

// Answer text (M_free): key=value lines in key order, or one JSON object.
char *write_kv(const zv_dict_t *d);
char *write_json(const zv_dict_t *d);

} // namespace zorvane::host

#endif
