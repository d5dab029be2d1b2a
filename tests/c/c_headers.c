/* Compiled as plain C11 by the test suite: every chief header must be C. */
#include <quarnix/quarnix.h>
#include <zorvane/qx_load.h>
#include <zorvane/qx_names.h>
#include <zorvane/qx_zip.h>
#include <zorvane/qx_dev.h>
#include <zorvane/devices.h>
#include <zorvane/u_vocab.h>
#include <zorvane/tlv.h>
#include <zorvane/card.h>
#include <zorvane/receipt.h>
#include <zorvane/bilevel.h>
#include <zorvane/enc_dict.h>
#include <zorvane/validator.h>
#include <zorvane/pellorn.h>
#include <zorvane/u_txn.h>
#include <zorvane/zorvane.h>

int main(void)
{
    return 0;
}
