/* Chief header of the quarnix sql modules. */
#ifndef QUARNIX_SQL_H
#define QUARNIX_SQL_H

#include <quarnix/base/m_defs.h>
#include <quarnix/sql/m_sql.h>
#include <quarnix/sql/m_sql_connpool.h>
#include <quarnix/sql/m_sql_stmt.h>
#include <quarnix/sql/m_sql_trans.h>
#include <quarnix/sql/m_sql_table.h>
#include <quarnix/sql/m_sql_trace.h>
#include <quarnix/sql/m_sql_driver.h>
#include <quarnix/sql/m_sql_report.h>

#endif
