/* A host program outside the tree, built only against the installed headers
 * and libraries. It checks the base library and a payment routine, then
 * starts the library in a scratch home directory (argv[1]) with a bundle of
 * its own and runs version, ping and a configuration change through the
 * exported calls. */
#define _POSIX_C_SOURCE 200809L

#include <quarnix/quarnix.h>
#include <zorvane/enc_dict.h>
#include <zorvane/zorvane.h>
#include <zorvane/zv_dict.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int write_text(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    if (f == NULL)
        return 0;
    int ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok;
}

static int make_dirs(const char *base, const char *const *names)
{
    char path[1024];
    for (; *names != NULL; names++) {
        snprintf(path, sizeof(path), "%s/%s", base, *names);
        if (mkdir(path, 0700) != 0)
            return 0;
    }
    return 1;
}

/* The answer's u_errorcode and verbiage equal the ones given. */
static int answers(const char *action, const char *errorcode, const char *verbiage)
{
    zv_dict_t *req = zv_dict_create();
    zv_dict_set_string(req, "u_action", action);
    zv_dict_t *ans = zorvane_run_trans(req);
    zv_dict_destroy(req);
    int ok = ans != NULL && M_str_eq(zv_dict_get_string(ans, "u_errorcode"), errorcode) &&
             M_str_eq(zv_dict_get_string(ans, "verbiage"), verbiage);
    if (!ok)
        fprintf(stderr, "%s: %s %s\n", action, ans != NULL ? zv_dict_get_string(ans, "u_errorcode") : "<nil>",
                ans != NULL ? zv_dict_get_string(ans, "verbiage") : "");
    zv_dict_destroy(ans);
    return ok;
}

static int run_library(const char *dir)
{
    static const char *const dirs[] = {"", "home", "bundle", "bundle/Zorvane", "bundle/Zorvane/caroots", NULL};
    char                     path[1024];
    if (!make_dirs(dir, dirs))
        return 0;
    snprintf(path, sizeof(path), "%s/bundle/Zorvane/zorvane.ini", dir);
    if (!write_text(path, "[payment_server]\nhost=127.0.0.1\nport=8665\n\n[logging]\nsystem=console\nlevel=ERROR\n"))
        return 0;
    snprintf(path, sizeof(path), "%s/bundle/Zorvane/caroots/ca.pem", dir);
    if (!write_text(path, "ca\n"))
        return 0;
    snprintf(path, sizeof(path), "%s/home", dir);
    setenv("HOME", path, 1);
    snprintf(path, sizeof(path), "%s/bundle", dir);
    zorvane_set_bundle_dir(path);

    if (!zorvane_initialize())
        return 0;
    int ok = answers("version", "SUCCESS", "9.27.0 BUILD 250205001 (linux)") && answers("ping", "SUCCESS", "PONG");
    zv_dict_t *change = zv_dict_create();
    zv_dict_set_string(change, "zorvane.password_iterations", "20000");
    ok = ok && zorvane_modify_config(change);
    zv_dict_destroy(change);
    /* Still answering after the change. */
    return ok && answers("ping", "SUCCESS", "PONG");
}

int main(int argc, char **argv)
{
    /* The base library alone, then a payment routine that needs it and
     * OpenSSL underneath. */
    char *s  = M_strdup("123456789");
    int   ok = s != NULL && M_mem_calc_crc32(s, strlen(s)) == 0xCBF43926u;
    char *h  = u_sha256("abc");
    ok       = ok && h != NULL &&
         M_str_eq(h, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    M_free(h);
    M_free(s);
    ok = ok && argc == 2 && run_library(argv[1]);
    puts(ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
