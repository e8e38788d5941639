// Error numbers of the database client interface: the process-wide
// vdb_errno, the catalogue of numbers and their E_VDB_* names, and the message
// lookup. Drivers answer with numbers of the same catalogue.
#pragma once

extern int vdb_errno;

inline constexpr int E_VDB_DUPL = 100;
inline constexpr int E_VDB_NOTOPEN = 101;
inline constexpr int E_VDB_BADARG = 102;
inline constexpr int E_VDB_BADKEY = 103;
inline constexpr int E_VDB_TOOMANY = 104;
inline constexpr int E_VDB_BADFILE = 105;
inline constexpr int E_VDB_NOTEXCL = 106;
inline constexpr int E_VDB_LOCKED = 107;
inline constexpr int E_VDB_KEYEXISTS = 108;
inline constexpr int E_VDB_PRIMKEY = 109;
inline constexpr int E_VDB_ENDFILE = 110;
inline constexpr int E_VDB_NOREC = 111;
inline constexpr int E_VDB_NOCURR = 112;
inline constexpr int E_VDB_FLOCKED = 113;
inline constexpr int E_VDB_FNAME = 114;
inline constexpr int E_VDB_NOMEM = 116;
inline constexpr int E_VDB_BADCOLL = 117;
inline constexpr int E_VDB_NOSHMEM = 123;
inline constexpr int E_VDB_NOTRANS = 124;
inline constexpr int E_VDB_NFS = 125;
inline constexpr int E_VDB_BADROWID = 126;
inline constexpr int E_VDB_NOPRIMKEY = 127;
inline constexpr int E_VDB_NOLOG = 128;
inline constexpr int E_VDB_USERS = 129;
inline constexpr int E_VDB_NODBSPACE = 130;
inline constexpr int E_VDB_DISKFULL = 131;
inline constexpr int E_VDB_ROWSIZE = 132;
inline constexpr int E_VDB_AUDITON = 133;
inline constexpr int E_VDB_NOLOCKS = 134;
inline constexpr int E_VDB_COMMITTABLES = 135;
inline constexpr int E_VDB_SHMFULL = 136;
inline constexpr int E_VDB_ADDRFULL = 137;
inline constexpr int E_VDB_TABLEFULL = 138;
inline constexpr int E_VDB_NOCOMMITS = 139;
inline constexpr int E_VDB_TRANS_ON = 140;
inline constexpr int E_VDB_TRANS_OFF = 141;
inline constexpr int E_VDB_ADMIN = 142;
inline constexpr int E_VDB_NOFLUSHER = 143;
inline constexpr int E_VDB_BADCONFIG = 144;
inline constexpr int E_VDB_NOLOGON = 145;
inline constexpr int E_VDB_SNAPSHOT = 146;
inline constexpr int E_VDB_RESLIMIT = 147;
inline constexpr int E_VDB_RANGECHECK = 148;
inline constexpr int E_VDB_NOTREG = 149;
inline constexpr int E_VDB_TABLE_RO = 150;
inline constexpr int E_VDB_USERMISMATCH = 151;
inline constexpr int E_VDB_BADREG = 152;
inline constexpr int E_VDB_CATALOG = 153;
inline constexpr int E_VDB_ROW_CHANGED = 201;
inline constexpr int E_VDB_DB_LOCKED = 202;
inline constexpr int E_VDB_TRANSACTION_IS_ON = 203;
inline constexpr int E_VDB_IS_READONLY = 204;
inline constexpr int E_VDB_NOT_IN_RANGE = 205;
inline constexpr int E_VDB_NOT_LOCKED = 206;
inline constexpr int E_VDB_AUDIT = 207;
inline constexpr int E_VDB_NO_PERMISSION = 208;
inline constexpr int E_VDB_MIRROR = 209;
inline constexpr int E_VDB_MIRROR_LOCKED = 210;
inline constexpr int E_VDB_NOT_UPDATED = 213;
inline constexpr int E_VDB_MAPPED_COMPNR = 214;
inline constexpr int E_VDB_ILLEGAL_STATE = 215;
inline constexpr int E_VDB_AUDIT_SETUP = 251;
inline constexpr int E_VDB_AUDIT_CORRUPT = 252;
inline constexpr int E_VDB_AUDIT_LOCKED = 253;
inline constexpr int E_VDB_AUDIT_COMMIT = 254;
inline constexpr int E_VDB_QUERY = 301;
inline constexpr int E_VDB_SQL_SYNTAX = 302;
inline constexpr int E_VDB_QUERY_REF = 303;
inline constexpr int E_VDB_SQL = 304;
inline constexpr int E_VDB_WRONG_ROW = 305;
inline constexpr int E_VDB_QUERY_TIMEOUT = 313;
inline constexpr int E_VDB_CONFIG_CORRUPT = 401;
inline constexpr int E_VDB_CONFIG = 402;
inline constexpr int E_VDB_MEMORY = 501;
inline constexpr int E_VDB_ON = 502;
inline constexpr int E_VDB_BAD_ADRS = 503;
inline constexpr int E_VDB_BAD_FLD = 504;
inline constexpr int E_VDB_NO_SERVER = 505;
inline constexpr int E_VDB_NO_TABLE = 506;
inline constexpr int E_VDB_TABLE_EXISTS = 507;
inline constexpr int E_VDB_NOT_ON = 508;
inline constexpr int E_VDB_BAD_CURSOR = 509;
inline constexpr int E_VDB_DB_NOT_ON = 510;
inline constexpr int E_VDB_VERSION = 511;
inline constexpr int E_VDB_DD_CORRUPT = 512;
inline constexpr int E_VDB_NO_DD = 513;
inline constexpr int E_VDB_SECURITY = 514;
inline constexpr int E_VDB_ROLLBACK = 516;
inline constexpr int E_VDB_DLOCK = 517;
inline constexpr int E_VDB_BAD_SESSION = 518;
inline constexpr int E_VDB_NO_COMPNR = 519;
inline constexpr int E_VDB_BUFFERED = 520;
inline constexpr int E_VDB_NO_SHM = 521;
inline constexpr int E_VDB_LOST_CONNECTION = 522;
inline constexpr int E_VDB_DB_FULL = 523;
inline constexpr int E_VDB_LOGON_DENIED = 540;
inline constexpr int E_VDB_REFERENCE_START = 600;
inline constexpr int E_VDB_REFERENCE = 600;
inline constexpr int E_VDB_REF_LOCKED = 601;
inline constexpr int E_VDB_REF_UNDEFINED = 602;
inline constexpr int E_VDB_REF_UPDATE = 604;
inline constexpr int E_VDB_REF_EXISTS = 605;
inline constexpr int E_VDB_REF_NOT_EXIST = 606;
inline constexpr int E_VDB_REF_TABLE = 607;
inline constexpr int E_VDB_NO_REFCOUNT = 608;
inline constexpr int E_VDB_REFCOUNT_UPDATE = 609;
inline constexpr int E_VDB_REFERENCE_END = 649;
inline constexpr int E_VDB_LOCALE = 700;
inline constexpr int E_VDB_FATAL_START = 850;
inline constexpr int E_VDB_TRANS_ABORTED = 850;
inline constexpr int E_VDB_FATAL_END = 899;

// Message text of an error number: "" for 0, the first matching catalogue row,
// else "vdb_errno %d" of the current vdb_errno in a static buffer that the next
// call overwrites. Numbers above 1000 look up (number - 1000) / 100.
const char *vdberrorstr(int number);

// The E_VDB_* name of a catalogue number (the first row with that number, so a
// range marker for 600 and 850), or nullptr for a number without a row.
const char *vdberrorname(int number);

// The message text of a catalogue row, or nullptr for 0 and for a number
// without a row; no buffer and no formatting, so a signal handler may call it.
// Numbers above 1000 look up (number - 1000) / 100, as in vdberrorstr.
const char *vdb_error_message(int number);

// Text of the system's current errno; errno is unchanged by the call.
const char *errorstr();

void vdb_error(int number);
int vdb_get_vdb_errno();
