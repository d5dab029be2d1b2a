/* Everything of the quarnix base library. */
#ifndef QUARNIX_QUARNIX_H
#define QUARNIX_QUARNIX_H

#include <quarnix/base.h>
#include <quarnix/text.h>
#include <quarnix/thread.h>
#include <quarnix/io.h>
#include <quarnix/tls.h>
#include <quarnix/formats.h>
#include <quarnix/sql.h>
#include <quarnix/log.h>

#endif
