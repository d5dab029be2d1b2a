/* Compiled as plain C11 by the test suite: every chief header must be C. */
#include <quarnix/quarnix.h>
#include <zorvane/bilevel.h>

int main(void)
{
    return 0;
}
