// The error catalogue of the database client interface and its lookups.
// The table order matters: the first row with a number wins, so the range
// markers (stored before the row of the same number) answer for 600 and 850.
#include "vdb_errno.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Keeps the client's last error number in a global and turns error numbers into texts. A table
// pairs each number with a symbolic name and a message and ends with a zero row; find_row scans
// it, and vdb_error_message, vdberrorstr and vdberrorname build on that scan. vdberrorstr and
// errorstr fall back to formatted text in static buffers, so each such call overwrites the text
// the previous one returned. vdb_error and vdb_get_vdb_errno write and read the same global.
int vdb_errno = 0;

namespace {

// One row of the catalogue: the error number, its symbolic name as text, and the message shown to
// users.
struct VdbError {
    int number;
    const char *name;
    const char *message;
};

// find_row returns the first matching row, so editing the repeated rows for 100-113 further down
// changes nothing any lookup answers. The final {0, nullptr, nullptr} row ends every scan and must
// stay last.
const VdbError vdberrors[] = {
    {100, "E_VDB_DUPL", "Duplicate value"},
    {101, "E_VDB_NOTOPEN", "Table is not open"},
    {102, "E_VDB_BADARG", "Illegal argument"},
    {103, "E_VDB_BADKEY", "Illegal key description"},
    {104, "E_VDB_TOOMANY", "Too many tables open"},
    {105, "E_VDB_BADFILE", "Bad KELDAR Base file format or file not closed correctly"},
    {106, "E_VDB_NOTEXCL", "Table is not exclusively locked"},
    {107, "E_VDB_LOCKED", "Record is locked"},
    {108, "E_VDB_KEYEXISTS", "Key already exists"},
    {109, "E_VDB_PRIMKEY", "Is primary key; illegal action"},
    {110, "E_VDB_ENDFILE", "End of file reached"},
    {111, "E_VDB_NOREC", "No record found"},
    {112, "E_VDB_NOCURR", "No current record"},
    {113, "E_VDB_FLOCKED", "Table is locked"},
    {114, "E_VDB_FNAME", "File name too long"},
    {116, "E_VDB_NOMEM", "Cannot allocate memory"},
    {117, "E_VDB_BADCOLL", "Bad custom collating"},
    {123, "E_VDB_NOSHMEM", "No shared memory initialized"},
    {124, "E_VDB_NOTRANS", "No transaction started"},
    {125, "E_VDB_NFS", "Cannot use nfs"},
    {126, "E_VDB_BADROWID", "Bad row identification"},
    {127, "E_VDB_NOPRIMKEY", "No primary key specified"},
    {128, "E_VDB_NOLOG", "No logging"},
    {129, "E_VDB_USERS", "Too many users"},
    {130, "E_VDB_NODBSPACE", "No such dbspace defined"},
    {131, "E_VDB_DISKFULL", "No free disk space"},
    {132, "E_VDB_ROWSIZE", "Row size too big"},
    {133, "E_VDB_AUDITON", "Audit trail option on"},
    {134, "E_VDB_NOLOCKS", "No more locks"},
    {135, "E_VDB_COMMITTABLES", "No more tables for commit"},
    {136, "E_VDB_SHMFULL", "No space in shared memory"},
    {137, "E_VDB_ADDRFULL", "No space in address table"},
    {138, "E_VDB_TABLEFULL", "No space for table entry"},
    {139, "E_VDB_NOCOMMITS", "No free commits available"},
    {140, "E_VDB_TRANS_ON", "Invalid operation when transaction is on"},
    {141, "E_VDB_TRANS_OFF", "Invalid operation when transaction is off"},
    {142, "E_VDB_ADMIN", "Some administration process is running"},
    {143, "E_VDB_NOFLUSHER", "No flusher entry available"},
    {144, "E_VDB_BADCONFIG", "Bad entry in visamconfig file"},
    {145, "E_VDB_NOLOGON", "Not logged on"},
    {146, "E_VDB_SNAPSHOT", "Cannot take snapshot of DB; probably locked by another user"},
    {147, "E_VDB_RESLIMIT", "Resource limit is reached"},
    {148, "E_VDB_RANGECHECK", "Error in datatype range check"},
    {149, "E_VDB_NOTREG", "Table not registered"},
    {150, "E_VDB_TABLE_RO", "Table in Read Only mode"},
    {151, "E_VDB_USERMISMATCH", "User mismatch with KELDAR Base user"},
    {152, "E_VDB_BADREG", "Bad registration information"},
    {153, "E_VDB_CATALOG", "Catalog related error"},
    // The drivers' storage errors that reports name are stored a second time here.
    {100, "E_VDB_DUPL", "Duplicate value"},
    {101, "E_VDB_NOTOPEN", "Table is not open"},
    {102, "E_VDB_BADARG", "Illegal argument"},
    {103, "E_VDB_BADKEY", "Illegal key description"},
    {106, "E_VDB_NOTEXCL", "Table is not exclusively locked"},
    {107, "E_VDB_LOCKED", "Record is locked"},
    {108, "E_VDB_KEYEXISTS", "Key already exists"},
    {110, "E_VDB_ENDFILE", "End of file reached"},
    {111, "E_VDB_NOREC", "No record found"},
    {112, "E_VDB_NOCURR", "No current record"},
    {113, "E_VDB_FLOCKED", "Table is locked"},
    {201, "E_VDB_ROW_CHANGED", "Record changed after delayed lock"},
    {202, "E_VDB_DB_LOCKED", "Database is locked"},
    {203, "E_VDB_TRANSACTION_IS_ON", "Action not allowed within transaction"},
    {204, "E_VDB_IS_READONLY", "Transaction is read only"},
    {205, "E_VDB_NOT_IN_RANGE", "Out of range"},
    {206, "E_VDB_NOT_LOCKED", "Record is not locked"},
    {207, "E_VDB_AUDIT", "Error of audit trailer"},
    {208, "E_VDB_NO_PERMISSION", "Permission denied"},
    {209, "E_VDB_MIRROR", "Error on mirroring databases"},
    {210, "E_VDB_MIRROR_LOCKED", "Record is locked in mirrored database"},
    {213, "E_VDB_NOT_UPDATED", "Transaction is started but not updated"},
    {214, "E_VDB_MAPPED_COMPNR", "Unallowed operation for mapping company numbers"},
    {215, "E_VDB_ILLEGAL_STATE", "Illegal state"},
    {251, "E_VDB_AUDIT_SETUP", "The audit server setup is not correct"},
    {252, "E_VDB_AUDIT_CORRUPT", "An audit file is corrupt"},
    {253, "E_VDB_AUDIT_LOCKED", "Audit file is locked by another user"},
    {254, "E_VDB_AUDIT_COMMIT", "Commit transaction has failed in the audit server"},
    {301, "E_VDB_QUERY", "Query not correct"},
    {302, "E_VDB_SQL_SYNTAX", "SQL syntax not correct"},
    {303, "E_VDB_QUERY_REF", "Reference in query not found"},
    {304, "E_VDB_SQL", "General SQL error"},
    {305, "E_VDB_WRONG_ROW", "Wrong row returned"},
    {313, "E_VDB_QUERY_TIMEOUT", "Query time out error"},
    {401, "E_VDB_CONFIG_CORRUPT", "A configuration file is corrupt"},
    {402, "E_VDB_CONFIG", "Configuration error detected"},
    {501, "E_VDB_MEMORY", "Memory error"},
    {502, "E_VDB_ON", "Already logged on"},
    {503, "E_VDB_BAD_ADRS", "Illegal address"},
    {504, "E_VDB_BAD_FLD", "Undefined column"},
    {505, "E_VDB_NO_SERVER", "No server specified in tabledef6.1 or server cannot be started"},
    {506, "E_VDB_NO_TABLE", "Table does not exist"},
    {507, "E_VDB_TABLE_EXISTS", "Table already exists"},
    {508, "E_VDB_NOT_ON", "Not logged on to a database"},
    {509, "E_VDB_BAD_CURSOR", "Bad memory cursor; bad table pointer specified"},
    {510, "E_VDB_DB_NOT_ON", "Database not on"},
    {511, "E_VDB_VERSION", "Version of client versus server not correct"},
    {512, "E_VDB_DD_CORRUPT", "Corrupted data dictionary"},
    {513, "E_VDB_NO_DD", "Data dictionary not found"},
    {514, "E_VDB_SECURITY", "Security error; probably no permission"},
    {516, "E_VDB_ROLLBACK", "Error during making/filling rollback segments; probably disk full"},
    {517, "E_VDB_DLOCK", "General error for delayed locking"},
    {518, "E_VDB_BAD_SESSION", "Invalid session code specified"},
    {519, "E_VDB_NO_COMPNR", "No company number specified or illegal company number"},
    {520, "E_VDB_BUFFERED", "Error during buffered updates"},
    {521, "E_VDB_NO_SHM", "Shared memory not loaded"},
    {522, "E_VDB_LOST_CONNECTION", "Database driver lost connection to the database"},
    {523, "E_VDB_DB_FULL", "Database full, please contact your system administrator"},
    {540, "E_VDB_LOGON_DENIED", "Database logon denied, please contact your system administrator"},
    {600, "E_VDB_REFERENCE_START", "E_VDB_REFERENCE_START"},
    {600, "E_VDB_REFERENCE", "General reference error"},
    {601, "E_VDB_REF_LOCKED", "Reference table is locked"},
    {602, "E_VDB_REF_UNDEFINED", "Reference is not defined"},
    {604, "E_VDB_REF_UPDATE", "Cannot update reference"},
    {605, "E_VDB_REF_EXISTS", "Cannot delete record, because reference exists"},
    {606, "E_VDB_REF_NOT_EXIST", "Reference does not exist"},
    {607, "E_VDB_REF_TABLE", "Reference table not found"},
    {608, "E_VDB_NO_REFCOUNT", "No reference counter present"},
    {609, "E_VDB_REFCOUNT_UPDATE", "Error when updating reference counter"},
    {649, "E_VDB_REFERENCE_END", "E_VDB_REFERENCE_END"},
    {700, "E_VDB_LOCALE", "Error when setting locale"},
    {850, "E_VDB_FATAL_START", "E_VDB_FATAL_START"},
    {850, "E_VDB_TRANS_ABORTED", "Current transaction is aborted"},
    {899, "E_VDB_FATAL_END", "E_VDB_FATAL_END"},
    {0, nullptr, nullptr},
};

// Linear scan from the top, stopping at the zero sentinel; nullptr for a number with no row. For
// example, 601 yields the "E_VDB_REF_LOCKED" row, and 603 yields nullptr because no row carries
// it.
const VdbError *find_row(int number)
{
    for (const VdbError *e = vdberrors; e->number != 0; ++e)
        if (e->number == number)
            return e;
    return nullptr;
}

} // namespace

const char *vdb_error_message(int number)
{
    // Zero means no error, so there is no message, not even an empty one.
    if (number == 0)
        return nullptr;
    // Numbers above 1000 are folded by integer division before the lookup: 11100 becomes (11100 -
    // 1000) / 100 = 101, "Table is not open". 1001 folds to 0, which the sentinel makes
    // unfindable, so it gets nullptr.
    if (number > 1000)
        number = (number - 1000) / 100;
    const VdbError *e = find_row(number);
    return e ? e->message : nullptr;
}

const char *vdberrorstr(int number)
{
    // Shared by every call that falls back, so a returned fallback text is valid only until the
    // next such call.
    static char fallback[32];
    // Unlike vdb_error_message, zero gives an empty string rather than nullptr, so callers can
    // print the result directly.
    if (number == 0)
        return "";
    // A known number, including a folded one above 1000, returns the catalogue's static message
    // text.
    if (const char *message = vdb_error_message(number))
        return message;
    std::snprintf(fallback, sizeof fallback, "vdb_errno %d", vdb_errno);
    return fallback;
}

const char *vdberrorname(int number)
{
    // No folding of numbers above 1000 happens here, so 11100 finds no name and the result is
    // nullptr.
    const VdbError *e = number == 0 ? nullptr : find_row(number);
    return e ? e->name : nullptr;
}

const char *errorstr()
{
    static char buf[64];
    // errno is saved and then cleared, so that an EINVAL set by strerror itself can be told apart
    // from a value left over from earlier work.
    int saved = errno;
    errno = 0;
    const char *text = std::strerror(saved);
    // An unknown errno value gives a text such as "Error 9999". So does an empty or null result
    // from strerror, or one where strerror reported EINVAL.
    if (text == nullptr || *text == '\0' || errno == EINVAL) {
        std::snprintf(buf, sizeof buf, "Error %d", saved);
        text = buf;
    }
    // The caller's errno is restored, so asking for the text never changes errno.
    errno = saved;
    return text;
}

// Sets the same global that the client's own failures set.
void vdb_error(int number) { vdb_errno = number; }

int vdb_get_vdb_errno() { return vdb_errno; }
