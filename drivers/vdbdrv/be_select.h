// Which backend keeps a server's tables, and where: decided once from the
// argument text of the server specification (EXE_SYSTEM code 6).
#pragma once

#include <string>

#include "backend.h"

// The PostgreSQL backend: location is a connection text (key=value pairs or
// a postgresql:// URI); each connection takes the database's write lock
// when it starts a writing transaction.
extern const Backend pg_backend;

// arguments "postgresql://..." or "postgres://..." (a URI, kept whole) and
// "pg:<connection text>" select PostgreSQL (byte 1, which the table
// definitions put for a comma between arguments, is a comma again there,
// as in "host=a,b port=5432,5433"); anything else is the SQLite
// database file: the argument text with "${VSE}" expanded, relative paths
// taken below the product root, or "$VSE/data/<server_name>.db" when the
// text is empty (the data directory is then created, mode 0750). Leading
// and trailing blanks, newlines and NULs of the text do not count.
const Backend *select_backend(const std::string &arguments, std::string *location,
                              const std::string &server_name = "visam");
