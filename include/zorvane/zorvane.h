/* Chief header of the library's entry points for a host application.
 *
 * The host calls zorvane_initialize once at start (again after a failure),
 * then hands each request to zorvane_run_trans from any thread; every call
 * blocks until its answer is ready. The working directory is
 * "~/Library/Application Support/Zorvane": the merchant's settings
 * ("zorvane.ini"), the database of sales not yet uploaded ("data"), logs
 * and the CA certificates copied from the application bundle. */
#ifndef ZORVANE_ZORVANE_H
#define ZORVANE_ZORVANE_H

#include <quarnix/base/m_defs.h>
#include <zorvane/zv_dict.h>

M_BEGIN_IMPORTS

/* Where the shipped resources are: "<dir>/Zorvane/<name>", else
 * "<dir>/zorvane.bundle/<name>". Without a call: $ZORVANE_BUNDLE, else the
 * directory of the running program. */
M_API void zorvane_set_bundle_dir(const char *dir);

/* Prepares the working directory from the bundle and starts the library
 * (once per process). False when the working directory or a shipped file
 * cannot be prepared, or when logging cannot be set up. */
M_API bool zorvane_initialize(void);

/* Starts over from the shipped files: deletes the working directory and
 * initializes again. Refused (false, nothing deleted) while the database
 * holds transactions not yet uploaded; after the library has started in
 * this process the database files are kept. */
M_API bool zorvane_reinitialize(void);

/* Runs one request. Values must be texts or numbers; anything else, an
 * empty or NULL dictionary gives NULL. The answer holds texts only; free it
 * with zv_dict_destroy. */
M_API zv_dict_t *zorvane_run_trans(const zv_dict_t *request) M_MALLOC;

/* Applies a configuration change; true when it was answered SUCCESS. */
M_API bool zorvane_modify_config(const zv_dict_t *dict);

/* TIFF (CCITT Group 4) image of a packed bit string, and the bit string of
 * a PBM, PNG or TIFF image. The result is a block from malloc (the host
 * frees it with free()), or NULL. */
M_API unsigned char *zorvane_bitstring_to_tiffimage(const unsigned char *bits, size_t bits_len, size_t width,
                                                    size_t height, size_t *out_len);
M_API unsigned char *zorvane_tiffimage_to_bitstring(const unsigned char *image, size_t image_len, size_t *width,
                                                    size_t *height, size_t *out_len);

/* "a - b" in the library's log, about the system. */
M_API void zorvane_log_external_message(const char *a, const char *b);

M_END_IMPORTS

#endif
