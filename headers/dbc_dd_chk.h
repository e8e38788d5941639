// Domain checks: before an insert or an update leaves the client, every
// column of the row image is held against its dictionary domain (mandatory
// filling, the range expression, allowed and forbidden characters, case,
// digits before the decimal point). The first failure is described in one
// process-wide message, logged under "Check dd" by vdb_dd_check.
#pragma once

#include <cstdint>

struct DdColumn;
struct DdDomain;
struct DdTable;

// Error kinds of one value.
inline constexpr int DOMA_OK = 0;
inline constexpr int DOMA_FILL = 1;    // mandatory column left empty
inline constexpr int DOMA_RANG = 2;    // range expression false
inline constexpr int DOMA_ILCH = 3;    // a forbidden character
inline constexpr int DOMA_LECH = 4;    // a character outside the allowed ones
inline constexpr int DOMA_CONV_U = 5;  // lower case in an upper-case domain
inline constexpr int DOMA_CONV_L = 6;  // upper case in a lower-case domain
inline constexpr int DOMA_DIGV = 7;    // too many digits before the point

// The name of an error kind ("FILL", "RANG", ...); "?" outside 0-7.
const char *vdb_dd_error_name(int kind);
// The message of the last failed check ("" before any).
const char *vdb_dd_message();

// 1 when every column of row passes, or when the user setting domaincheck
// is 0; else 0, with the message logged under "Check dd".
int vdb_dd_check(const DdTable *table, const unsigned char *row);
// The same for one column of the row image (a composite through its
// children, each failing child logged too).
int vdb_dd_check_column(const DdColumn *column, const unsigned char *row);
// The name of the first failing column of row, or nullptr; neither logs nor
// looks at domaincheck (the message is set).
const char *vdb_domain_check(const DdTable *table, const unsigned char *row);
// 1 when the column's domain holds a constraint the checks would test.
int vdb_dd_column_has_domain_constraints(const DdColumn *column);

// The error kind of one value of the column (strings: at most the domain's
// length, in the internal form for the multibyte variant).
int vdb_dd_check_integer(const DdColumn *column, int32_t value);
int vdb_dd_check_real(const DdColumn *column, double value);
int vdb_dd_check_str(const DdColumn *column, const char *text);
int vdb_dd_check_mbstr(const DdColumn *column, const char *text);

// The five attribute texts of a domain (allowed characters, forbidden
// characters and three more), each zero-ended; empty texts when the domain
// has none.
void extract_dom_attributes(const DdDomain *domain, const char *texts[5]);
