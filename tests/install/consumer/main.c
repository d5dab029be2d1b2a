#include <quarnix/quarnix.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    char *s  = M_strdup("123456789");
    int   ok = s != NULL && M_mem_calc_crc32(s, strlen(s)) == 0xCBF43926u;
    M_free(s);
    puts(ok ? "ok" : "wrong");
    return ok ? 0 : 1;
}
