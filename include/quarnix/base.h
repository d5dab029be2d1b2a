/* Chief header of the quarnix base modules. */
#ifndef QUARNIX_BASE_H
#define QUARNIX_BASE_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/base/m_bits.h>
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_hash_multi.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_queue.h>
#include <quarnix/base/m_cache.h>
#include <quarnix/base/m_state_machine.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_time.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/base/m_fs.h>

#endif
