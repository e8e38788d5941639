// The start of a client case in a child of a driver root: the user's
// settings, the local dictionary and a logon under the test driver's logon
// name, with the log messages caught for fixture::logged. Called as
// ASSERT_NO_FATAL_FAILURE(client_logon()), so that a case stops where its
// logon failed.
#pragma once

#include "../al_1/product_root_fixture.h"

#include "al_env.h"
#include "al_log.h"
#include "dbc.h"
#include "dd.h"
#include "vdb_errno.h"

inline void client_logon()
{
    log_set_log_hook([](const char *text) { fixture::messages().push_back(text); });
    init_user();
    ASSERT_EQ(init_local_dd(), 0);
    ASSERT_EQ(vdb_logon("pt-test"), 0) << vdb_errno;
}
