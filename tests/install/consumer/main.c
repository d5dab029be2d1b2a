#include <quarnix/quarnix.h>
#include <zorvane/enc_dict.h>

#include <stdio.h>
#include <string.h>

int main(void)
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
    puts(ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
