// Helpers shared by the units of the dictionary library (reader, lookups,
// column operations) and by nothing else: dictionary memory, registration,
// name checks and the binary searches over sorted columns and domains.
#pragma once

#include "dd.h"

#include <cstddef>

// Zeroed memory from the registry's allocation function; none when the
// registry is not set up or memory runs out.
void *dd_alloc(size_t size);

// The field part of a column name (after "table."), "" for a shorter name.
const char *dd_field_part(const char *column_name);

// A column of table named by its full name ("table.field"); none when the
// name belongs to another table or the table has no such field.
DdColumn *dd_find_own_column(const DdTable *table, const char *name);

// Composite columns and index columns carry a child list.
inline bool dd_has_children(const DdColumn *column)
{
    return column->type == DDT_COMPOSITE && column->children != nullptr;
}

// Whether a table or package name may go into an object name: characters
// that would select another file ("/", "!", ";", "${", "{", "}"), blanks and
// control characters are refused.
bool dd_name_is_safe(const char *name, size_t length);

// Registration under the current mode bits.
void dd_register_table(DdTableEntry *entry);
void dd_unregister_table(DdTableEntry *entry);
void dd_register_list(DdDomainList *list);

// Binary search of a list for a full domain name (package included).
DdDomain *dd_search_domain(const DdDomainList *list, const char *name);

// The domains of the extra columns, "Dom.dlock" and "Dom.compnr"; they belong
// to this list, which is never registered.
extern DdDomainList dd_extra_domains;
