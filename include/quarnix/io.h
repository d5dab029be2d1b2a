/* Chief header of the quarnix io modules. */
#ifndef QUARNIX_IO_H
#define QUARNIX_IO_H

#include <quarnix/base/m_defs.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io_net.h>
#include <quarnix/io/m_io_buffer.h>
#include <quarnix/io/m_io_proxy_protocol.h>
#include <quarnix/io/m_dns.h>
#include <quarnix/io/m_io_serial.h>
#include <quarnix/io/m_io_hid.h>
#include <quarnix/io/m_io_bluetooth.h>
#include <quarnix/io/m_io_mfi.h>
#include <quarnix/io/m_io_ble.h>

#endif
