// Audit mode of the database driver (driver type 8): table actions and
// buffered updates are not applied but appended to a journal table of the
// audit database, and the transaction steps move a session's entries from
// open to staged to durable, or discard them.
#pragma once

#include <cstdint>
#include <string>

// Global transaction id of a request: time, random number, timestamp.
struct AuditGati {
    int32_t time = 0;
    int32_t random = 0;
    std::string stamp;
};

// Entry states of the journal.
enum AuditState { AUDIT_OPEN = 0, AUDIT_STAGED = 1, AUDIT_DURABLE = 2 };

// Opens (and makes) the journal in the SQLite database at path; once per
// process. 0, or -1 with the catalogue number in *error.
int audit_open(const std::string &path, int *error);
void audit_close();

// Appends a table action (create/clear/drop) of a session.
int audit_table_action(int32_t session, const std::string &session_name, const std::string &table, int compnr,
                       int32_t action, int32_t argument, int32_t seq, const AuditGati &gati, int *error);
// Appends one table's block of an EXE_UPDATE list as it came (the RDS
// block: row count and reduced rows). The gati follows with the commit.
int audit_update(int32_t session, const std::string &session_name, const std::string &table, int compnr,
                 int32_t rows, const uint8_t *data, size_t size, int *error);

// prepare_commit: open entries become staged and get the commit's gati.
int audit_stage(int32_t session, const AuditGati &gati, int *error);
// audit_2ph_commit, or commit_trans with no prepare before it: what is open
// or staged becomes durable (open entries get gati when they have none).
int audit_make_durable(int32_t session, const AuditGati &gati, int *error);
// audit_2ph_abort, abort, or the session going away: open and staged
// entries are deleted.
int audit_discard(int32_t session, int *error);
