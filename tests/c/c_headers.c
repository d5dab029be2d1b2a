/* Compiled as plain C11 by the test suite: every chief header must be C. */
#include <quarnix/quarnix.h>
#include <zorvane/enc_dict.h>
#include <zorvane/validator.h>

int main(void)
{
    return 0;
}
