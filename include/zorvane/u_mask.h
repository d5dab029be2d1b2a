/* The application core's names for the shared list of secret keys, which
 * lives with the card library (<zorvane/qz_mask.h>) so that the device
 * framework below the core uses the same list. */
#ifndef ZORVANE_U_MASK_H
#define ZORVANE_U_MASK_H

#include <zorvane/qz_mask.h>

#define u_mask_keys              QZ_mask_keys
#define u_mask_key_is_secret     QZ_mask_key_is_secret
#define u_mask_account_is_masked QZ_mask_account_is_masked
#define u_mask_value_hidden      QZ_mask_value_hidden
#define u_mask_add_hidden        QZ_mask_add_hidden

#endif
