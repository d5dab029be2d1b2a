/* Syntax checks for domain names and e-mail addresses. Only the text is
 * looked at; nothing is resolved or contacted. */
#ifndef QUARNIX_TEXT_M_VERIFY_H
#define QUARNIX_TEXT_M_VERIFY_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* Delimiter of an address list. */
typedef enum {
    M_VERIFY_EMAIL_LISTDELIM_AUTO      = 0, /* comma or semicolon, not both */
    M_VERIFY_EMAIL_LISTDELIM_SEMICOLON = 1,
    M_VERIFY_EMAIL_LISTDELIM_COMMA     = 2
} M_verify_email_listdelim_t;

/* Domain name: at most 253 characters, labels of 1 to 63 letters, digits and
 * "-" (not first or last); a single label is accepted. */
M_API bool M_verify_domain(const char *d);

/* One address, optionally with a display name: "Name <local@domain>". */
M_API bool M_verify_email_address(const char *addr);

/* A list of at most 100 addresses separated by the delimiter. */
M_API bool M_verify_email_address_list(const char *addr_list, M_verify_email_listdelim_t delim_type);

M_END_IMPORTS

#endif
